# quillmere_library(<name> FOLDER <dir> [DEPS <targets>...] [PCH <headers>...])
#
# Collects every source below <dir> by globbing, so that adding a file never
# means editing a shared list. Files named *_test.cpp go into one GoogleTest
# binary per library (<name>_tests); *_fuzz.cpp and *_bench.cpp are left to
# their own targets.
function(quillmere_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "DEPS;PCH;TEST_DEPS" ${ARGN})
  set(dir "${CMAKE_SOURCE_DIR}/${ARG_FOLDER}")
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests "${src}")
    elseif(src MATCHES "_(fuzz|bench)\\.cpp$" OR src MATCHES "/testdata/")
      # built by their own targets
    elseif(src MATCHES "/main\\.cpp$" AND ARG_FOLDER STREQUAL "app" AND src STREQUAL "${dir}/main.cpp")
      # the executable's entry
    else()
      list(APPEND sources "${src}")
    endif()
  endforeach()

  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
    target_compile_options(${name} PRIVATE -Wall -Wextra)
    if(ARG_PCH)
      target_precompile_headers(${name} PRIVATE ${ARG_PCH})
    endif()
  else()
    # A layer with no sources yet still offers its include path and dependencies.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
    set(ARG_PCH "")
  endif()
  target_include_directories(${name} ${scope} "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/generated")
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads)

  if(QUILLMERE_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE -Wall -Wextra)
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(ARG_PCH)
      target_precompile_headers(${name}_tests REUSE_FROM ${name})
    endif()
    gtest_discover_tests(${name}_tests
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QUILLMERE_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUILLMERE_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
