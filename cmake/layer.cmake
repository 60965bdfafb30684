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

# Keeps files out of a target's unity batches (see ZORBEK_UNITY): each defines
# at namespace scope (often in an anonymous namespace) a name that another file
# of the same target defines too, so the two cannot share a batch.
#
#   zorbek_unity_alone(TARGET file...)
function(zorbek_unity_alone target)
  zorbek_property_scopes(_scopes ${target})
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${_scopes} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The targets whose folders see a source property set for `target`'s files:
# its own, and for a program-layer area (zorbek_cli_<area>) the layer's folder
# too, where the thread-sanitizer build's part of the layer lists some of the
# same files (src/cli/CMakeLists.txt) and must batch them the same way.
function(zorbek_property_scopes out target)
  set(_scopes ${target})
  get_target_property(_dir ${target} SOURCE_DIR)
  if(_dir MATCHES "^${CMAKE_SOURCE_DIR}/src/cli/" AND TARGET zorbek_cli)
    list(APPEND _scopes zorbek_cli)
  endif()
  set(${out} ${_scopes} PARENT_SCOPE)
endfunction()

# GCC 12 takes the frame allocator of Asio's awaitables for a mismatched
# new/delete pair once a coroutine is inlined at -O2 (a known false positive).
# The files that hold such coroutines are built without that one warning.
# A file with its own compile options is kept out of the unity batches; with
# every compiler, so that the batches, and the names that meet in them, are
# the same whichever compiles them.
#
#   zorbek_asio_coroutine_sources(TARGET file...)
function(zorbek_asio_coroutine_sources target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    zorbek_property_scopes(_scopes ${target})
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${_scopes} PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  endif()
  zorbek_unity_alone(${target} ${ARGN})
endfunction()
