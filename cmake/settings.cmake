# Compiler settings every zorbek target carries, as one INTERFACE target.

# The LLVM linker links the test programs in about a third of the time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ZORBEK_HAVE_LLD)
if(ZORBEK_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_library(zorbek_settings INTERFACE)
target_include_directories(zorbek_settings INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(zorbek_settings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wsign-conversion -Wno-missing-field-initializers>
  # A function with external linkage is declared in a header; one a file
  # keeps to itself lives in an anonymous namespace.
  $<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>)
target_compile_definitions(zorbek_settings INTERFACE
  ZORBEK_VERSION="${PROJECT_VERSION}"
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
if(ZORBEK_WERROR)
  target_compile_options(zorbek_settings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
if(ZORBEK_SANITIZE)
  string(REPLACE "," ";" _zorbek_sanitizers "${ZORBEK_SANITIZE}")
  foreach(_s IN LISTS _zorbek_sanitizers)
    add_compile_options(-fsanitize=${_s})
    add_link_options(-fsanitize=${_s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Locals stay on the real stack, as GCC's address sanitizer keeps them by
  # default: clang's would move them to a stack of its own on the heap to
  # catch a use after return, which blinds the parser's watch of the stack
  # room it has left.
  if("address" IN_LIST _zorbek_sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-address-use-after-return=never)
  endif()
  # GCC's thread sanitizer does not model std::atomic_thread_fence, and warns
  # wherever one is inlined (Asio's handler queues, the standard library's
  # shared pointers). The orderings it guards are still checked through the
  # atomic operations and locks around it.
  if("thread" IN_LIST _zorbek_sanitizers AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  # A sanitized build is a test build, optimised as ZORBEK_SANITIZE_OPTIMIZATION
  # says: -O1 by default, for the thread sanitizer's suite, whose randomized
  # runs need the speed; the address sanitizer's job builds at -O0
  # (scripts/sanitize-options). Line tables (-g1) are all a report needs.
  separate_arguments(_zorbek_sanitize_optimization UNIX_COMMAND "${ZORBEK_SANITIZE_OPTIMIZATION}")
  add_compile_options(${_zorbek_sanitize_optimization})
  # GCC 12 with the address sanitizer reports members of std::variant
  # alternatives (and, at -O2, of the std::function inside std::regex) as "may
  # be used uninitialized" where they are not. The normal build keeps this
  # warning as an error, so nothing goes unchecked; this is the one place it is
  # silenced.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(zorbek_settings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
endif()

# Test sources are most of the compile time and gain little from the build
# type's -O2 and full debug information when they run, so they are compiled at
# -Og with line tables only (half the compile time, a quarter under the
# sanitizers); the product libraries they test keep their flags. Empty: tests
# are compiled like the product.
set(ZORBEK_TEST_OPTIMIZATION "-Og -g1" CACHE STRING "Optimisation flags for test sources")
separate_arguments(_zorbek_test_optimization UNIX_COMMAND "${ZORBEK_TEST_OPTIMIZATION}")
add_library(zorbek_test_settings INTERFACE)
target_compile_options(zorbek_test_settings INTERFACE ${_zorbek_test_optimization})
# GCC warns when a type without linkage (a lambda of a test's anonymous
# namespace, say) ends up in a coroutine frame instantiated from a header,
# unless the file holding it is the one being compiled; in a unity batch every
# file but the batch itself counts as a header. Test programs instantiate the
# runtime's templates that way; the build without batches keeps the check, and
# a library whose coroutines meet it turns it off for its batches too
# (zorbek_asio_coroutines).
if(ZORBEK_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(zorbek_test_settings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
# The fuzzer's coverage hooks serve the code a fuzz target drives, not the
# test programs, which no fuzz target links.
if(ZORBEK_SANITIZE MATCHES "fuzzer-no-link")
  target_compile_options(zorbek_test_settings INTERFACE -fno-sanitize=fuzzer-no-link)
endif()
