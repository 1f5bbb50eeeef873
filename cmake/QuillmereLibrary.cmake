# quillmere_library(<name> FOLDER <dir> [DEPS <targets>...] [LINK_ONLY <targets>...]
#                   [TEST_DEPS <targets>...] [NO_PCH] [THREAD_FLAG] [SHARDS <n>] [BATCH_SIZE <n>]
#                   [ISOLATED <Suite.Test>...])
#
# Collects every source below <dir> by globbing, so that adding a file never
# means editing a shared list. Files named *_test.cpp go into one GoogleTest
# binary per library (<name>_tests); *_fuzz.cpp and *_bench.cpp are left to
# their own targets.
#
# The shared precompiled headers are only valid where the compile definitions they were built
# with (those of QUILLMERE_PCH_DEPS) are defined too; a library below those uses NO_PCH.
# THREAD_FLAG: the library's dependencies compile it with -pthread, which defines _REENTRANT; a
# header precompiled without that macro is refused there (and one with it everywhere else), so
# such a library and its tests use the headers precompiled with the flag.
#
# LINK_ONLY: libraries the library's code calls but whose headers and generated sources it does not
# need: its users link them. A dependency in DEPS holds back every compile of the library until
# that dependency's generated sources are written; a generated table only the link needs (the
# embedded front end) would otherwise hold the library's compiles back for half a cold build.
#
# EXCLUDE: sub-folders of <dir> whose sources are built by a target of their own.
#
# BATCH_SIZE: files per compile batch of the library (not of its tests), for a library whose files
# are so heavy that one batch of the usual size would be the longest compile of a cold build.
#
# The test binary runs as <n> processes (GoogleTest shards, default 1): starting
# a sanitizer binary costs far more than most tests, so one process per test
# would spend the run loading. Most tests wait (on the processes they start, on
# deadlines) far more than they compute, so the run ends with its longest shard
# rather than at its work divided by the cores: a binary whose shards take much
# longer than the others' gets more of them. A test that forks, changes signal
# dispositions or other process-wide state that the rest could notice is listed
# under ISOLATED and runs in a process of its own.
#
# SHARD_SECONDS: about how long one of its shards runs in a whole test run (seconds, from the
# run's own table). ctest starts the costliest runs first; a run with no timing of its own (a
# fresh clone) otherwise starts them in the order they are declared, and the longest shards,
# declared last, end the unit tests minutes after the rest.
# Which layers the code of each layer may include, as the layering check has them (every layer
# may use base; desktop may use platform and base only).
set(QUILLMERE_LAYERS_base base)
set(QUILLMERE_LAYERS_catalog catalog base)
set(QUILLMERE_LAYERS_platform platform catalog base)
set(QUILLMERE_LAYERS_core core platform catalog base)
set(QUILLMERE_LAYERS_desktop desktop platform base)
set(QUILLMERE_LAYERS_app app desktop core platform catalog base)

# quillmere_layer_view(<view> <layer>...)
# A folder of the build tree holding a link to each named layer folder and nothing else: on a
# library's include path instead of the whole source tree, it makes an include of a layer the
# library may not use fail to compile.
function(quillmere_layer_view view)
  file(MAKE_DIRECTORY "${view}")
  foreach(layer IN LISTS ARGN)
    if(NOT IS_SYMLINK "${view}/${layer}")
      file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${layer}" "${view}/${layer}" SYMBOLIC)
    endif()
  endforeach()
endfunction()

function(quillmere_library name)
  cmake_parse_arguments(ARG "NO_PCH;THREAD_FLAG" "FOLDER;SHARDS;SHARD_SECONDS;BATCH_SIZE" "DEPS;LINK_ONLY;TEST_DEPS;ISOLATED;EXCLUDE" ${ARGN})
  set(pch quillmere_pch)
  set(test_pch quillmere_test_pch)
  if(ARG_THREAD_FLAG)
    set(pch quillmere_threaded_pch)
    set(test_pch quillmere_threaded_test_pch)
  endif()
  set(dir "${CMAKE_SOURCE_DIR}/${ARG_FOLDER}")
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(FILTER all_sources EXCLUDE REGEX "^${dir}/${excluded}/")
  endforeach()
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
    quillmere_use_unity(${name} ${ARG_BATCH_SIZE})
    if(NOT ARG_NO_PCH)
      quillmere_use_pch(${name} ${pch})
    endif()
  else()
    # A layer with no sources yet still offers its include path and dependencies.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  # The library's own sources see the layers below it; a user of the library sees its folder, and
  # those of the libraries it links, each through its own view.
  set(layers ${QUILLMERE_LAYERS_${ARG_FOLDER}})
  if(NOT layers)
    message(FATAL_ERROR "quillmere_library(${name}): no layers are known for the folder ${ARG_FOLDER}")
  endif()
  quillmere_layer_view("${CMAKE_BINARY_DIR}/layers/${ARG_FOLDER}" ${layers})
  quillmere_layer_view("${CMAKE_BINARY_DIR}/layers/${ARG_FOLDER}.public" ${ARG_FOLDER})
  if(scope STREQUAL "PUBLIC")
    target_include_directories(${name} PRIVATE "${CMAKE_BINARY_DIR}/layers/${ARG_FOLDER}")
  endif()
  target_include_directories(${name} ${scope} "${CMAKE_BINARY_DIR}/layers/${ARG_FOLDER}.public"
                                              "${CMAKE_BINARY_DIR}/generated")
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads)
  if(ARG_LINK_ONLY)
    target_link_libraries(${name} INTERFACE ${ARG_LINK_ONLY})
  endif()

  if(QUILLMERE_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE -Wall -Wextra)
    quillmere_use_unity(${name}_tests ${QUILLMERE_UNITY_TEST_BATCH_SIZE})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} quillmere_test_support GTest::gmock)
    if(NOT ARG_NO_PCH)
      quillmere_use_pch(${name}_tests ${test_pch})
    endif()
    # A binary with death-test suites (named *DeathTest) runs them in a process of their own.
    set(death_tests "")
    foreach(test_source IN LISTS tests)
      file(STRINGS "${test_source}" death_test_lines REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+DeathTest,")
      if(death_test_lines)
        set(death_tests DEATH_TESTS)
      endif()
    endforeach()
    quillmere_add_gtest_runs(${name}_tests SHARDS ${ARG_SHARDS} SHARD_SECONDS ${ARG_SHARD_SECONDS} ISOLATED ${ARG_ISOLATED}
                             ${death_tests})
  endif()
endfunction()

# Every library and every test binary reuses one of two precompiled headers, built once each,
# instead of one per target. The header shapes only what all of them include anyway.
set(QUILLMERE_PCH_HEADERS <string> <vector> <expected> <filesystem> <nlohmann/json.hpp>)
set(QUILLMERE_PCH_DEPS fmt::fmt nlohmann_json::nlohmann_json TBB::tbb Threads::Threads)

function(quillmere_shared_pch target)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS;OPTIONS" ${ARGN})
  set(source "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  if(NOT EXISTS "${source}")
    file(WRITE "${source}" "// Only the precompiled header of this target is used.\n")
  endif()
  add_library(${target} OBJECT "${source}")
  target_compile_options(${target} PRIVATE -Wall -Wextra ${ARG_OPTIONS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${target} PRIVATE ${ARG_HEADERS})
endfunction()

function(quillmere_use_pch target pch)
  if(QUILLMERE_SHARED_PCH)
    target_precompile_headers(${target} REUSE_FROM ${pch})
  endif()
endfunction()

# Batches of files compiled as one: the heavy headers are parsed, and the library templates they
# share are generated, once per batch instead of once per file (eight of the stand-in's files:
# 22 CPU-s together against 85+ apart; batches of 32 instead of 8 cut a cold build by about a fifth,
# as most of a batch's code is the same standard-library instantiations). Names at
# namespace scope in unnamed namespaces must then differ between the files of a target.
# Files with compile definitions or include folders of their own (the toolkit's) stay apart.
# An edit recompiles the file's whole batch, so -DQUILLMERE_UNITY_BUILD=OFF suits a long
# edit-compile loop on one file.
#
# The batch files are written here rather than by CMake's own unity build, which includes each
# file by its absolute path: a batch then differs between two checkouts and the compiler cache
# could never serve a second checkout. Here a batch names its files relative to the source
# folder's layer, whose view every target has on its include path.
set(QUILLMERE_UNITY_BATCH_SIZE 32)
# Test files are heavier per byte (every assertion is a macro and a template instantiation), and
# a test binary's batches are the last compiles to start: batches of 32 made the core tests' five
# compiles of 160-217 s each the end of a cold build, with the other processors idle. Batches of
# 12 cut each to about a third, so the build ends near its work divided by the processors.
set(QUILLMERE_UNITY_TEST_BATCH_SIZE 12)

# quillmere_use_unity(<target> [<files per batch>])
function(quillmere_use_unity target)
  set(size ${QUILLMERE_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1 AND ARGV1)
    set(size ${ARGV1})
  endif()
  if(QUILLMERE_UNITY_BUILD)
    # After the rest of the folder's CMakeLists.txt, whose source properties decide what stays apart.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL quillmere_write_unity_batches [[${target}]] ${size})")
  endif()
endfunction()

function(quillmere_write_unity_batches target batch_size)
  get_target_property(sources ${target} SOURCES)
  set(batched "")
  foreach(src IN LISTS sources)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT path MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE built)
    if(NOT inside OR built)
      continue()
    endif()
    set(apart FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY COMPILE_DEFINITIONS COMPILE_OPTIONS
                     INCLUDE_DIRECTORIES)
      get_source_file_property(value "${src}" ${property})
      if(value)
        set(apart TRUE)
      endif()
    endforeach()
    if(NOT apart)
      list(APPEND batched "${path}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  # As many batches as the batch size asks for, cut where the sources' sizes balance rather than
  # every <batch size> files: one batch holding the heaviest files would otherwise be the longest
  # compile, still running when every other slot of a cold build is free. Files keep their order,
  # so neighbours that share headers stay together.
  math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
  set(total 0)
  set(sizes "")
  foreach(path IN LISTS batched)
    file(SIZE "${path}" size)
    list(APPEND sizes ${size})
    math(EXPR total "${total} + ${size}")
  endforeach()
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/unity")
  set(index 0)
  set(written 0)
  set(before 0)
  set(content "")
  set(batch_files "")
  foreach(path size IN ZIP_LISTS batched sizes)
    # The batch the middle of this file falls in.
    math(EXPR wanted "((${before} * 2 + ${size}) * ${batches}) / (${total} * 2 + 1)")
    if(NOT wanted EQUAL index AND NOT content STREQUAL "")
      quillmere_write_unity_batch("${folder}/${target}_${written}.cpp" "${content}")
      list(APPEND batch_files "${folder}/${target}_${written}.cpp")
      math(EXPR written "${written} + 1")
      set(content "")
    endif()
    set(index ${wanted})
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR before "${before} + ${size}")
  endforeach()
  quillmere_write_unity_batch("${folder}/${target}_${written}.cpp" "${content}")
  list(APPEND batch_files "${folder}/${target}_${written}.cpp")
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  # The batches come first in the build's order: a cold build starts the ready compiles in the
  # order they are declared, and the long ones should not be the last to start.
  get_target_property(rest ${target} SOURCES)
  set_property(TARGET ${target} PROPERTY SOURCES ${batch_files} ${rest})
endfunction()

# Rewrites a batch only when its text changes, so a new configure does not rebuild it.
function(quillmere_write_unity_batch file content)
  set(text "// Generated: the files of one compile batch.\n${content}")
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${text}")
endfunction()

# quillmere_test_starts(<test target> <program target>...)
# The tests start these programs (their paths are compiled in with $<TARGET_FILE>): the programs
# must exist when the tests run, not when they compile. Only the test binary's link waits for
# them, so a cold build compiles the test batches beside the programs' libraries; a target-level
# dependency held every compile of the tests back until the whole program was linked, and those
# compiles were then the end of the build.
function(quillmere_test_starts target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${program}>")
  endforeach()
endfunction()

# quillmere_add_gtest_runs(<test target> [SHARDS <n>] [SHARD_SECONDS <s>] [ISOLATED <Suite.Test>...] [DEATH_TESTS])
# DEATH_TESTS runs the *DeathTest suites together in one process that runs nothing else: there
# a death test can fork its child instead of starting the binary again
# (test_support/death_test_style.h).
function(quillmere_add_gtest_runs target)
  cmake_parse_arguments(ARG "DEATH_TESTS" "SHARDS;SHARD_SECONDS" "ISOLATED" ${ARGN})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_SHARD_SECONDS)
    set(ARG_SHARD_SECONDS 0)
  endif()
  set(environment "QUILLMERE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "QUILLMERE_BINARY_DIR=${CMAKE_BINARY_DIR}")
  # Death tests re-run the binary for the one test instead of forking a process with threads.
  set(common --gtest_death_test_style=threadsafe --gtest_print_time=1)
  foreach(test IN LISTS ARG_ISOLATED)
    add_test(NAME ${target}.${test} COMMAND ${target} "--gtest_filter=${test}" ${common})
    set_tests_properties(${target}.${test} PROPERTIES ENVIRONMENT "${environment}" LABELS unit)
  endforeach()
  set(excluded ${ARG_ISOLATED})
  if(ARG_DEATH_TESTS)
    add_test(NAME ${target}.death_tests COMMAND ${target} "--gtest_filter=*DeathTest.*" ${common})
    set_tests_properties(${target}.death_tests PROPERTIES ENVIRONMENT "${environment}" LABELS unit)
    list(APPEND excluded "*DeathTest.*")
  endif()
  set(filter "*")
  if(excluded)
    list(JOIN excluded ":" excluded)
    set(filter "*-${excluded}")
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(run ${target})
    if(ARG_SHARDS GREATER 1)
      math(EXPR number "${index} + 1")
      set(run "${target}.shard${number}of${ARG_SHARDS}")
    endif()
    add_test(NAME ${run} COMMAND ${target} "--gtest_filter=${filter}" ${common})
    set_tests_properties(${run} PROPERTIES
      ENVIRONMENT "${environment};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}"
      LABELS unit COST ${ARG_SHARD_SECONDS})
  endforeach()
endfunction()
