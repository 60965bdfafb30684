# One static library per layer. The CMakeLists.txt of the layer's folder
# creates it with zorbek_layer and adds its sub-folders explicitly; every
# folder, the layer's own and each sub-folder, lists its own files with
# zorbek_sources. There is no other way a source reaches the build.
#
#   zorbek_layer(NAME DEPS lib...)
#   zorbek_sources(NAME file...)
function(zorbek_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  add_library(${name} STATIC)
  target_link_libraries(${name} PUBLIC zorbek_settings ${L_DEPS})
endfunction()

function(zorbek_sources name)
  target_sources(${name} PRIVATE ${ARGN})
endfunction()

# GCC 12 takes the frame allocator of Asio's awaitables for a mismatched
# new/delete pair once a coroutine is inlined at -O2 (a known false positive).
# A target whose files hold such coroutines is built without that one warning:
# as the target's option, not its files', because a file with options of its
# own is compiled alone, outside the unity batches, and these are the costliest
# files to compile. In a batch, GCC also warns of a coroutine frame that holds
# a lambda or an anonymous-namespace type of another file of the batch, which
# it takes for a header (see zorbek_test_settings): that warning is off there
# too, and the build without batches keeps it.
#
#   zorbek_asio_coroutines(TARGET...)
function(zorbek_asio_coroutines)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(_target IN LISTS ARGN)
      target_compile_options(${_target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
      if(ZORBEK_UNITY)
        target_compile_options(${_target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
      endif()
    endforeach()
  endif()
endfunction()
