# Every dependency comes from a Debian 12 package that scripts/setup installs.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)

# BLAKE3: the official C sources that librust-blake3-dev ships, built here with
# the x86-64 assembly. The sources are read from the installed package and never
# copied into the repository.
file(GLOB _zorbek_blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT _zorbek_blake3_dirs)
list(POP_BACK _zorbek_blake3_dirs ZORBEK_BLAKE3_DIR)
if(NOT ZORBEK_BLAKE3_DIR OR NOT EXISTS ${ZORBEK_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (package librust-blake3-dev)")
endif()
set(_b ${ZORBEK_BLAKE3_DIR})
add_library(zorbek_blake3 STATIC
  ${_b}/blake3.c ${_b}/blake3_dispatch.c ${_b}/blake3_portable.c
  ${_b}/blake3_sse2_x86-64_unix.S ${_b}/blake3_sse41_x86-64_unix.S
  ${_b}/blake3_avx2_x86-64_unix.S ${_b}/blake3_avx512_x86-64_unix.S)
target_include_directories(zorbek_blake3 SYSTEM PUBLIC ${_b})
set_target_properties(zorbek_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
