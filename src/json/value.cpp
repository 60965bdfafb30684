#include "json/value.hpp"

#include <algorithm>

#include "json/writer.hpp"
#include "util/fatal.hpp"

namespace zorbek::json {

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) {
    return nullptr;
  }
  for (const Member& m : as_object()) {
    if (m.key == key) {
      return &m.value;
    }
  }
  return nullptr;
}

Unexpected Value::unexpected() const {
  switch (kind()) {
    case Kind::null: return Unexpected::null_value();
    case Kind::boolean: return Unexpected::of_bool(as_bool());
    case Kind::number: return as_number().unexpected();
    case Kind::string: return Unexpected::of_string(as_string());
    case Kind::array: return Unexpected::sequence();
    case Kind::object: return Unexpected::map();
  }
  return Unexpected::null_value();
}

namespace {

// Sorts by key bytes and keeps the last of repeated keys.
void settle_parsed(Value::Object& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
      continue;
    }
    if (out != i) {
      members[out] = std::move(members[i]);
    }
    ++out;
  }
  members.resize(out);
}

}  // namespace

// Recursion is bounded by the reader's nesting limit (127 levels).
Result<Value> read_tree(TextReader& reader, Path form) {
  ZORBEK_TRY_ASSIGN(Kind kind, reader.peek());
  if (kind == Kind::object) {
    ZORBEK_TRY(reader.begin_object());
    Value::Object members;
    for (;;) {
      ZORBEK_TRY_ASSIGN(auto key, reader.next_key());
      if (!key) {
        break;
      }
      std::string k(*key);
      ZORBEK_TRY_ASSIGN(Value v, read_tree(reader, form));
      members.push_back(Member{std::move(k), std::move(v)});
    }
    if (form == Path::parsed) {
      settle_parsed(members);
    }
    return Value(std::move(members));
  }
  if (kind == Kind::array) {
    ZORBEK_TRY(reader.begin_array());
    Value::Array items;
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, reader.next_element());
      if (!more) {
        break;
      }
      ZORBEK_TRY_ASSIGN(Value v, read_tree(reader, form));
      items.push_back(std::move(v));
    }
    return Value(std::move(items));
  }
  ZORBEK_TRY_ASSIGN(Scalar s, reader.scalar());
  switch (s.kind) {
    case Kind::null: return Value();
    case Kind::boolean: return Value(s.boolean);
    case Kind::number: return Value(s.number);
    case Kind::string: return Value(std::string(s.string));
    default: break;
  }
  fatal_internal("json: scalar of container kind");
}

Result<Value> parse_document(std::string_view text) {
  TextReader reader(text);
  ZORBEK_TRY_ASSIGN(Value v, read_tree(reader, Path::parsed));
  ZORBEK_TRY(reader.finish());
  return v;
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::null: w.null(); return;
    case Kind::boolean: w.boolean(v.as_bool()); return;
    case Kind::number: w.number(v.as_number()); return;
    case Kind::string: w.string(v.as_string()); return;
    case Kind::array:
      w.begin_array();
      for (const Value& item : v.as_array()) {
        write_value(w, item);
      }
      w.end_array();
      return;
    case Kind::object:
      w.begin_object();
      for (const Member& m : v.as_object()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      return;
  }
}

Result<std::optional<Value>> take_member(Value& object, std::string_view key) {
  auto& members = object.as_object();
  std::optional<Value> found;
  for (auto it = members.begin(); it != members.end();) {
    if (it->key != key) {
      ++it;
      continue;
    }
    if (found) {
      return std::unexpected(ReadError{duplicate_field(key), std::nullopt});
    }
    found = std::move(it->value);
    it = members.erase(it);
  }
  return found;
}

ValueCursor::ValueCursor(const Value& root, Path path) : path_(path), current_(&root) {
  ZORBEK_ASSERT(path != Path::text);
}

Result<Kind> ValueCursor::peek() { return current_->kind(); }

Result<Scalar> ValueCursor::scalar() {
  Scalar s;
  s.kind = current_->kind();
  switch (s.kind) {
    case Kind::null: break;
    case Kind::boolean: s.boolean = current_->as_bool(); break;
    case Kind::number: s.number = current_->as_number(); break;
    case Kind::string: s.string = current_->as_string(); break;
    case Kind::array:
    case Kind::object: fatal_internal("json: scalar() called on a container");
  }
  return s;
}

Result<Unexpected> ValueCursor::describe() { return current_->unexpected(); }

Result<void> ValueCursor::begin_object() {
  ZORBEK_ASSERT(current_->kind() == Kind::object);
  frames_.push_back(Frame{current_, 0});
  return {};
}

Result<std::optional<std::string_view>> ValueCursor::next_key() {
  Frame& f = frames_.back();
  const auto& members = f.container->as_object();
  if (f.next >= members.size()) {
    current_ = f.container;
    frames_.pop_back();
    return std::optional<std::string_view>();
  }
  const Member& m = members[f.next++];
  current_ = &m.value;
  return std::optional<std::string_view>(m.key);
}

Result<void> ValueCursor::begin_array() {
  ZORBEK_ASSERT(current_->kind() == Kind::array);
  frames_.push_back(Frame{current_, 0});
  return {};
}

Result<bool> ValueCursor::next_element() {
  Frame& f = frames_.back();
  const auto& items = f.container->as_array();
  if (f.next >= items.size()) {
    current_ = f.container;
    frames_.pop_back();
    return false;
  }
  current_ = &items[f.next++];
  return true;
}

Result<void> ValueCursor::end_array_exact(std::size_t fields) {
  Frame f = frames_.back();
  frames_.pop_back();
  current_ = f.container;
  std::size_t length = f.container->as_array().size();
  if (f.next >= length) {
    return {};
  }
  if (path_ == Path::parsed) {
    return std::unexpected(error(invalid_length(length, "fewer elements in array")));
  }
  std::string expected = fields == 1 ? std::string("1 element in sequence")
                                     : std::to_string(fields) + " elements in sequence";
  return std::unexpected(error(invalid_length(length, expected)));
}

Result<VariantHead> ValueCursor::variant_begin() {
  VariantHead head;
  switch (current_->kind()) {
    case Kind::string: head.name = current_->as_string(); return head;
    case Kind::object: {
      const auto& members = current_->as_object();
      if (members.size() != 1) {
        return std::unexpected(error(invalid_value(Unexpected::map(), "map with a single key")));
      }
      frames_.push_back(Frame{current_, 1});
      head.name = members[0].key;
      head.in_map = true;
      current_ = &members[0].value;
      return head;
    }
    default: return std::unexpected(error(invalid_type(current_->unexpected(), "string or map")));
  }
}

Result<void> ValueCursor::variant_unit(const VariantHead& head) {
  if (!head.in_map || current_->is_null()) {
    return {};
  }
  if (path_ == Path::buffered && current_->kind() == Kind::object && current_->as_object().empty()) {
    return {};
  }
  return std::unexpected(error(invalid_type(current_->unexpected(), "unit")));
}

Result<void> ValueCursor::variant_end(const VariantHead& head) {
  if (head.in_map) {
    current_ = frames_.back().container;
    frames_.pop_back();
  }
  return {};
}

}  // namespace zorbek::json
