#pragma once
// The JSON document tree, and the cursor that lets record readers read from it.
//
// A tree comes in two flavours:
// - parsed (`parse_document`): the objects hold each key once (the last of
//   repeated keys wins) in ascending byte order of the keys;
// - buffered (`read_tree(reader, Path::buffered)`): a copy of one value taken from a text reader
//   while, say, the tag of an internally tagged record is looked up; objects
//   keep their members in document order, repeated keys included.
// Both are built by the text reader, with its syntax errors and its nesting
// limit of 127 open arrays and objects.
//
// `ValueCursor` walks a tree with the cursor operations of source.hpp, on the
// parsed or the buffered path (tree_cursor.hpp); its errors carry no position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/source.hpp"
#include "json/text_reader.hpp"
#include "json/tree_cursor.hpp"

namespace zorbek::json {

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined below `Member`: building the variant needs every alternative
  // complete, which some compilers require as soon as the body is seen.
  Value();
  Value(std::nullptr_t);
  explicit Value(bool b);
  explicit Value(Number n);
  explicit Value(std::string s);
  explicit Value(Array a);
  explicit Value(Object o);

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  // Accessors; each requires the matching kind.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(data_); }
  [[nodiscard]] const Number& as_number() const { return std::get<Number>(data_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(data_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(data_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(data_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(data_); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(data_); }

  // The member's value under `key` (the first one in a buffered object), or null.
  [[nodiscard]] const Value* find(std::string_view key) const;
  // What this value is named as in an invalid-type or invalid-value message.
  [[nodiscard]] Unexpected unexpected() const;

  friend bool operator==(const Value&, const Value&);

 private:
  // Index order matches `Kind`.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(Number n) : data_(n) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// Parses a whole document (only white space may follow the value).
[[nodiscard]] Result<Value> parse_document(std::string_view text);
// Reads the next value of `reader` as a tree, in parsed or buffered form.
[[nodiscard]] Result<Value> read_tree(TextReader& reader, Path form);
// Writes a tree compactly (object members in the tree's order).
class Writer;
void write_value(Writer& w, const Value& v);

// Removes the member `key` from a buffered object and returns its value: none
// when absent, a duplicate-field error when it occurs twice.
[[nodiscard]] Result<std::optional<Value>> take_member(Value& object, std::string_view key);

// How a cursor looks at a `Value` tree.
struct ValueTree {
  using Node = Value;
  static Kind kind(const Value& v) { return v.kind(); }
  static bool boolean(const Value& v) { return v.as_bool(); }
  static Number number(const Value& v) { return v.as_number(); }
  static std::string_view string(const Value& v) { return v.as_string(); }
  static std::size_t size(const Value& v) {
    return v.kind() == Kind::object ? v.as_object().size() : v.as_array().size();
  }
  static const Value& element(const Value& v, std::size_t i) { return v.as_array()[i]; }
  static std::pair<std::string_view, const Value*> member(const Value& v, std::size_t i) {
    const Member& m = v.as_object()[i];
    return {m.key, &m.value};
  }
  static Unexpected unexpected(const Value& v) { return v.unexpected(); }
};

extern template class TreeCursor<ValueTree>;

class ValueCursor : public TreeCursor<ValueTree> {
 public:
  // `root` must outlive the cursor. `path_form` is Path::parsed or Path::buffered.
  ValueCursor(const Value& root, Path path_form) : TreeCursor(ValueTree{}, root, path_form) {}
};

}  // namespace zorbek::json
