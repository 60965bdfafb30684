/*
 * Turns JSON text into an in-memory tree, and searches, edits, compares and writes such trees.
 * `parse_document` reads one value through `read_tree`, then requires the text to end. The builder
 * recurses through `read()`, and the chosen form decides, as each object closes, whether its
 * members are sorted and stripped of repeated keys or kept in document order. `write_value`
 * follows the stored order and sorts nothing itself.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "json/writer.hpp"
#include "util/fatal.hpp"

namespace zorbek::json {

// Kinds must match, then contents. Objects compare as vectors, so the same members in another
// order make two buffered objects unequal.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// Scans from the front instead of bisecting, since a buffered object is unsorted. The pointer
// leads into this value's members, so changing them can invalidate it.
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

// Builds a tree on two shared stacks, one of object members and one of array
// items: a container's entries are gathered above its parent's and moved into
// a vector of the final size once it closes, so no container grows step by
// step. Recursion is bounded by the reader's nesting limit (127 levels).
class TreeBuilder {
 public:
  TreeBuilder(TextReader& reader, Path form) : reader_(reader), form_(form) {}

  Result<Value> read() {
    ZORBEK_TRY_ASSIGN(Kind kind, reader_.peek());
    if (kind == Kind::object) {
      return read_object();
    }
    if (kind == Kind::array) {
      return read_array();
    }
    ZORBEK_TRY_ASSIGN(Scalar s, reader_.scalar());
    switch (s.kind) {
      case Kind::null: return Value();
      case Kind::boolean: return Value(s.boolean);
      case Kind::number: return Value(s.number);
      case Kind::string: return Value(std::string(s.string));
      default: break;
    }
    util::fatal_internal("json: scalar of container kind");
  }

 private:
  Result<Value> read_object() {
    ZORBEK_TRY(reader_.begin_object());
    // Entries from `base` up belong to this object. If the parent has gathered 2 members when its
    // third value opens, `base` is 2; three inner members take slots 2 to 4, and resizing back to
    // 2 leaves the parent's untouched.
    const std::size_t base = members_.size();
    for (;;) {
      ZORBEK_TRY_ASSIGN(auto key, reader_.next_key());
      if (!key) {
        break;
      }
      // The key is only a view, so it is copied before `read()` moves the reader on.
      std::string k(*key);
      ZORBEK_TRY_ASSIGN(Value v, read());
      members_.push_back(Member{std::move(k), std::move(v)});
    }
    Value::Object out = form_ == Path::parsed ? settle_parsed(base) : take_members(base);
    members_.resize(base);
    return Value(std::move(out));
  }

  Result<Value> read_array() {
    ZORBEK_TRY(reader_.begin_array());
    const std::size_t base = items_.size();
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, reader_.next_element());
      if (!more) {
        break;
      }
      ZORBEK_TRY_ASSIGN(Value v, read());
      items_.push_back(std::move(v));
    }
    Value::Array out(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                     std::make_move_iterator(items_.end()));
    items_.resize(base);
    return Value(std::move(out));
  }

  // The members from `base` on, in document order.
  Value::Object take_members(std::size_t base) {
    return Value::Object(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(base)),
                         std::make_move_iterator(members_.end()));
  }

  // The members from `base` on sorted by key bytes (stably), keeping the last
  // of repeated keys.
  Value::Object settle_parsed(std::size_t base) {
    // Sorts indices, so members move only once, into the result. Keys b, a, b give the order 1, 0,
    // 2; index 0 is dropped because an equal key follows it, leaving a from 1 and b from 2.
    // `order_` can be shared by all objects because the nested ones are finished by now.
    const std::size_t n = members_.size() - base;
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      order_[i] = i;
    }
    const Member* m = members_.data() + base;
    auto less = [m](std::size_t a, std::size_t b) { return m[a].key < m[b].key; };
    if (n <= 32) {
      for (std::size_t i = 1; i < n; ++i) {
        const std::size_t moving = order_[i];
        std::size_t j = i;
        // The strict comparison stops at an equal key, so repeated keys stay in document order and
        // the last one can win.
        for (; j > 0 && less(moving, order_[j - 1]); --j) {
          order_[j] = order_[j - 1];
        }
        order_[j] = moving;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Counts the last entry of each run of equal keys; testing `i + 1 == n` first keeps the
      // lookup inside `order_`.
      kept += i + 1 == n || m[order_[i + 1]].key != m[order_[i]].key ? 1u : 0u;
    }
    Value::Object out;
    out.reserve(kept);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && m[order_[i + 1]].key == m[order_[i]].key) {
        continue;
      }
      // Later steps compare keys from `order_[i + 1]` on, so the key emptied here is not read
      // again.
      out.push_back(std::move(members_[base + order_[i]]));
    }
    return out;
  }

  TextReader& reader_;
  Path form_;
  std::vector<Member> members_;
  std::vector<Value> items_;
  std::vector<std::size_t> order_;
};

}  // namespace

Result<Value> read_tree(TextReader& reader, Path form) { return TreeBuilder(reader, form).read(); }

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

// `object` must hold an object, or `as_object()` throws. The scan goes on after a match to detect
// a second one; on that error the first has already been removed.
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
    // `erase` returns the member after the removed one, so the iterator must not be advanced as
    // well.
    it = members.erase(it);
  }
  return found;
}

// Pairs with the `extern template` declaration in value.hpp, which keeps other files from
// instantiating the cursor implicitly.
template class TreeCursor<ValueTree>;

}  // namespace zorbek::json
