/*
 * Makes random UUID text and checks such text position by position; a std::exception from the draw
 * comes back as the error string.
 */
#include "util/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <exception>

namespace zorbek::util {

std::expected<std::string, std::string> random_uuid_v4() {
  try {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool is_uuid_v4_text(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') {
        return false;
      }
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit, and the digit at index 19 starts with the variant bits 10,
  // which leaves 8, 9, a and b.
  char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace zorbek::util
