# Compiler settings every zorbek target carries, as one INTERFACE target.
add_library(zorbek_settings INTERFACE)
target_include_directories(zorbek_settings INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(zorbek_settings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>)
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
endif()
