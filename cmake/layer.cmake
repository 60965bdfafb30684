# zorbek_layer(NAME SOURCES ... DEPS ...): one static library per layer.
# Sub-libraries of the program layer (zorbek_cli_*) register themselves so that
# zorbek_cli links them all.
function(zorbek_layer name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_link_libraries(${name} PUBLIC zorbek_settings ${L_DEPS})
  if(name MATCHES "^zorbek_cli_")
    set_property(GLOBAL APPEND PROPERTY ZORBEK_CLI_LIBRARIES ${name})
  endif()
endfunction()
