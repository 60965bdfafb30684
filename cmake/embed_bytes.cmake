# Writes a file's bytes into a C++ source as an array, so that a program built
# at build time can be carried inside the library. Run as a script:
#
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=dir/name.hpp
#         -DNAMESPACE=ns -DFUNCTION=name -P embed_bytes.cmake
#
# The source includes HEADER and defines
#   std::span<const unsigned char> NAMESPACE::FUNCTION()
# which returns the bytes.
foreach(_variable INPUT OUTPUT HEADER NAMESPACE FUNCTION)
  if(NOT DEFINED ${_variable})
    message(FATAL_ERROR "embed_bytes.cmake: ${_variable} is not set")
  endif()
endforeach()
file(READ "${INPUT}" _hex HEX)
if(_hex STREQUAL "")
  message(FATAL_ERROR "embed_bytes.cmake: ${INPUT} is empty")
endif()
string(REGEX REPLACE "(..)" "0x\\1," _bytes "${_hex}")
# Sixteen to a line (CMake's expressions know no counted repetition).
string(REPEAT "0x..," 16 _row)
string(REGEX REPLACE "(${_row})" "\\1\n    " _bytes "${_bytes}")
file(WRITE "${OUTPUT}.new" "// Generated at build time by embed_bytes.cmake; not edited by hand.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::span<const unsigned char> ${FUNCTION}() {
  static constexpr unsigned char k_bytes[] = {
    ${_bytes}
  };
  return k_bytes;
}

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
