# What the program's executables need of the desktop layer's build: the window module's presence,
# the list of what it needs exported, and the asset tables. Here rather than in desktop/ because the
# application is declared before the desktop layer (the order of the build's compiles,
# CMakeLists.txt) and asks for them.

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
  # Only the link waits for the list (and for the module's copy): a target-level dependency held
  # every compile of <executable> back until the module was built, whose compiles a cold build
  # starts among the last, and the test batches held back then were the end of the build.
  # The file holds compiler-driver arguments (-Wl,...): both GCC's and Clang's drivers read a
  # response file themselves, and Clang does so even after -Xlinker.
  target_link_options(${target} PRIVATE "@${exports}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${exports}")
  if(ARG_COPY_BESIDE)
    # One copy per folder, whichever executables of it ask.
    get_target_property(folder ${target} BINARY_DIR)
    file(RELATIVE_PATH where "${CMAKE_BINARY_DIR}" "${folder}")
    string(MAKE_C_IDENTIFIER "quillmere_window_copy_${where}" copier)
    set(copy "${folder}/libquillmere_window.so")
    if(NOT TARGET ${copier})
      add_custom_command(OUTPUT "${copy}"
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:quillmere_window> "${copy}"
        DEPENDS quillmere_window
        VERBATIM)
      add_custom_target(${copier} DEPENDS "${copy}")
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${copy}")
  endif()
endfunction()

# quillmere_embed_assets(<target> <function> <folder> [DEPENDS <files or targets>...])
# Builds a static library whose one function returns the asset table of <folder>.
function(quillmere_embed_assets target function_name folder)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${folder}/*")
  set(out "${CMAKE_BINARY_DIR}/generated/desktop/${function_name}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND embed_assets --input "${folder}" --output "${out}" --function ${function_name}
    DEPENDS embed_assets ${inputs} ${ARG_DEPENDS}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_include_directories(${target} PRIVATE "${CMAKE_BINARY_DIR}/layers/desktop")
endfunction()

# Declared before the layers: every compile of the application's and the desktop layer's tests
# waits for these tables to be written (a linked library's generated sources could be headers),
# and a cold build starts the ready steps in the order they are declared. Declared with the desktop
# layer, these steps of a second each ran after most of the build, holding those compiles back
# until then.
set(QUILLMERE_FIXTURE_FRONTEND "${CMAKE_SOURCE_DIR}/desktop/testdata/fixture_frontend")
# The unit tests read the fixture pages as they are.
quillmere_embed_assets(quillmere_fixture_assets fixture_asset_table "${QUILLMERE_FIXTURE_FRONTEND}")

# The program embeds the built front end; until there is one, the fixture pages.
set(frontend_dist "${CMAKE_SOURCE_DIR}/frontend/dist")
file(GLOB_RECURSE dist_probe CONFIGURE_DEPENDS "${frontend_dist}/index.html")
if(dist_probe)
  quillmere_embed_assets(quillmere_product_assets product_asset_table "${frontend_dist}")
else()
  quillmere_embed_assets(quillmere_product_assets product_asset_table "${QUILLMERE_FIXTURE_FRONTEND}")
endif()
