# zorbek_layer(NAME SOURCES ... DEPS ...): one static library per layer.
function(zorbek_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC zorbek_settings ${L_DEPS})
endfunction()
