# What the program's executables need of the desktop layer's build: the window module's presence
# and the list of what it needs exported. Here rather than in desktop/ because the application is
# declared before the desktop layer (the order of the build's compiles, CMakeLists.txt) and asks
# for it.

# The window module (desktop/window_module) needs GTK 3 and WebKitGTK; without them the program
# serves browsers only.
pkg_check_modules(WEBKIT QUIET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
set(QUILLMERE_WINDOW_MODULE_EXPORTS "${CMAKE_BINARY_DIR}/generated/desktop/window_module_exports.rsp")

# quillmere_export_to_window_module(<executable> [COPY_BESIDE])
# Makes <executable> keep and export what the window module calls, and builds the module with it.
# COPY_BESIDE: the executable is built in another folder than the program, and gets a copy of the
# module beside it, where it looks for it.
function(quillmere_export_to_window_module target)
  if(NOT WEBKIT_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "COPY_BESIDE" "" "" ${ARGN})
  set(exports "${QUILLMERE_WINDOW_MODULE_EXPORTS}")
  add_dependencies(${target} quillmere_window_exports)
  target_link_options(${target} PRIVATE "LINKER:@${exports}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${exports}")
  if(ARG_COPY_BESIDE)
    # One copy per folder, whichever executables of it ask.
    get_target_property(folder ${target} BINARY_DIR)
    file(RELATIVE_PATH where "${CMAKE_BINARY_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "quillmere_window_copy_${where}" copier)
    if(NOT TARGET ${copier})
      set(copy "${folder}/libquillmere_window.so")
      add_custom_command(OUTPUT "${copy}"
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillmere_window> "${copy}"
        DEPENDS quillmere_window
        VERBATIM)
      add_custom_target(${copier} DEPENDS "${copy}")
    endif()
    add_dependencies(${target} ${copier})
  endif()
endfunction()
