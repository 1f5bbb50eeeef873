# BLAKE3 is compiled from the C sources that Debian's librust-blake3-dev
# installs; nothing of it lives in this tree.
file(GLOB BLAKE3_C_DIRS LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
list(SORT BLAKE3_C_DIRS)
list(POP_BACK BLAKE3_C_DIRS BLAKE3_C_DIR)
if(NOT BLAKE3_C_DIR OR NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup (package librust-blake3-dev)")
endif()

add_library(blake3 STATIC
  "${BLAKE3_C_DIR}/blake3.c"
  "${BLAKE3_C_DIR}/blake3_dispatch.c"
  "${BLAKE3_C_DIR}/blake3_portable.c"
  "${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S"
  "${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S"
  "${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S"
  "${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S")
target_include_directories(blake3 SYSTEM PUBLIC "${BLAKE3_C_DIR}")
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
# The assembly needs no sanitizer instrumentation and the C parts are third-party.
set_source_files_properties(
  "${BLAKE3_C_DIR}/blake3.c" "${BLAKE3_C_DIR}/blake3_dispatch.c" "${BLAKE3_C_DIR}/blake3_portable.c"
  PROPERTIES COMPILE_OPTIONS "-w")
