#pragma once
// What the record readers see of their input, whichever path it comes from:
// JSON text read directly (`TextReader`), a parsed document tree, or a
// buffered copy of a value (`ValueCursor`). Both sources offer the same
// cursor operations, so one record-reading core serves all three paths:
//
//   peek()            kind of the next value (text: skips white space)
//   scalar()          consumes a null, boolean, number or string
//   describe()        what the next value is, for an invalid-type message
//                     (consumes a scalar; leaves an array or object)
//   begin_object()    enters an object; next_key() gives each key in turn and
//                     std::nullopt after the last, leaving the object
//   begin_array()     enters an array; next_element() is true while another
//                     element follows, false once the array is left
//   end_array_exact() after a record's last field: leaves the array or fails
//                     with the path's too-long error
//   skip()            drops one value of any depth, without recursion
//   variant_begin() / variant_unit() / variant_end(): enumeration shapes
//   error(message)    a reading error at the current place
//
// A value is always read or skipped after each key or element.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/number.hpp"
#include "util/expected.hpp"

namespace zorbek::json {

template <class T>
using Result = std::expected<T, ReadError>;

// The JSON kind of a value.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// Which of the three reading paths a source is.
enum class Path : std::uint8_t { text, parsed, buffered };

// A consumed scalar. `string` stays valid until the next call on the source.
struct Scalar {
  Kind kind = Kind::null;
  bool boolean = false;
  Number number;
  std::string_view string;

  [[nodiscard]] Unexpected unexpected() const {
    switch (kind) {
      case Kind::null: return Unexpected::null_value();
      case Kind::boolean: return Unexpected::of_bool(boolean);
      case Kind::number: return number.unexpected();
      case Kind::string: return Unexpected::of_string(string);
      case Kind::array: return Unexpected::sequence();
      case Kind::object: return Unexpected::map();
    }
    return Unexpected::null_value();
  }
};

// The start of an enumeration value: its name, and whether it came as the
// single key of an object (then the payload follows and variant_end() closes).
struct VariantHead {
  std::string name;
  bool in_map = false;
};

}  // namespace zorbek::json
