# quillmere_header_check(<target> FOLDERS <dir>... DEPS <targets>...)
#
# Compiles every header below the folders alone, twice in one file: a header that leans on
# something its includer happened to include first, or that lacks its include guard, fails
# here rather than in the next file that reorders its includes. One small object per header,
# so the build tool and the compiler cache redo only the headers an edit reaches. No
# sanitizers, no debug information, no precompiled header: only whether the header stands alone.
function(quillmere_header_check target)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  set(sources "")
  foreach(folder IN LISTS ARG_FOLDERS)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/${folder}/*.h")
    foreach(header IN LISTS headers)
      if(header MATCHES "/testdata/")
        continue()
      endif()
      set(source "${CMAKE_BINARY_DIR}/generated/header_check/${header}.cpp")
      set(text "#include \"${header}\"\n#include \"${header}\"\n")
      # Rewritten only when it would change, so that a configure run recompiles nothing.
      set(old "")
      if(EXISTS "${source}")
        file(READ "${source}" old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE "${source}" "${text}")
      endif()
      list(APPEND sources "${source}")
    endforeach()
  endforeach()
  add_library(${target} OBJECT ${sources})
  # The folder-wide options carry the sanitizers and split debug information; none is wanted.
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "" UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -Wall -Wextra -g0)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()
