#include "json/document.hpp"

#include <algorithm>

#include "util/fatal.hpp"

namespace zorbek::json {

// Builds a document in one pass of the text reader. Nodes are appended in
// document order (the root first); a container's children gather on a
// shared stack and are written to the child block, in their final order,
// once the container closes. Recursion is bounded by the reader's nesting
// limit (127 levels).
class DocumentBuilder {
 public:
  DocumentBuilder(Document& doc, TextReader& reader) : doc_(doc), reader_(reader) {}

  Result<std::uint32_t> read() {
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    doc_.nodes_.emplace_back();
    ZORBEK_TRY_ASSIGN(Kind kind, reader_.peek());
    if (kind == Kind::object) {
      ZORBEK_TRY(read_object(index));
      return index;
    }
    if (kind == Kind::array) {
      ZORBEK_TRY(read_array(index));
      return index;
    }
    ZORBEK_TRY_ASSIGN(Scalar s, reader_.scalar());
    Node& n = doc_.nodes_[index];
    n.kind = s.kind;
    switch (s.kind) {
      case Kind::null: break;
      case Kind::boolean: n.boolean = s.boolean; break;
      case Kind::number:
        // Most numbers of a record are small counts: they stay in the node.
        if (s.number == Number::of_unsigned(s.number.unsigned_int)) {
          n.inline_number = true;
          n.first = static_cast<std::uint32_t>(s.number.unsigned_int);
          n.count = static_cast<std::uint32_t>(s.number.unsigned_int >> 32);
        } else {
          n.first = static_cast<std::uint32_t>(doc_.numbers_.size());
          doc_.numbers_.push_back(s.number);
        }
        break;
      case Kind::string: n.text = keep(s.string); break;
      default: util::fatal_internal("json: scalar of container kind");
    }
    return index;
  }

 private:
  // A view into the text when the reader handed one out, else a copy the
  // document owns (the reader decodes escapes into its own scratch space).
  std::string_view keep(std::string_view s) {
    const std::string& text = *doc_.text_;
    const char* begin = text.data();
    if (s.data() >= begin && s.data() + s.size() <= begin + text.size()) {
      return s;
    }
    return doc_.decoded_.emplace_back(s);
  }

  Result<void> read_object(std::uint32_t index) {
    ZORBEK_TRY(reader_.begin_object());
    const std::size_t base = pending_.size();
    for (;;) {
      ZORBEK_TRY_ASSIGN(auto key, reader_.next_key());
      if (!key) {
        break;
      }
      const std::string_view k = keep(*key);
      ZORBEK_TRY_ASSIGN(std::uint32_t child, read());
      doc_.nodes_[child].key = k;
      pending_.push_back(child);
    }
    // Sorted by key bytes (stably), keeping the last of repeated keys.
    const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto& nodes = doc_.nodes_;
    auto less = [&nodes](std::uint32_t a, std::uint32_t b) { return nodes[a].key < nodes[b].key; };
    const std::ptrdiff_t count = pending_.end() - first;
    if (count > 32) {
      std::stable_sort(first, pending_.end(), less);
    } else if (count > 1) {
      // Records are small: an insertion sort, stable and without allocation.
      for (auto i = first + 1; i < pending_.end(); ++i) {
        const std::uint32_t moving = *i;
        auto j = i;
        for (; j > first && less(moving, *(j - 1)); --j) {
          *j = *(j - 1);
        }
        *j = moving;
      }
    }
    const auto start = static_cast<std::uint32_t>(doc_.children_.size());
    for (auto it = first; it != pending_.end(); ++it) {
      if (it + 1 != pending_.end() && nodes[*(it + 1)].key == nodes[*it].key) {
        continue;
      }
      doc_.children_.push_back(*it);
    }
    pending_.resize(base);
    Node& n = doc_.nodes_[index];
    n.kind = Kind::object;
    n.first = start;
    n.count = static_cast<std::uint32_t>(doc_.children_.size() - start);
    return {};
  }

  Result<void> read_array(std::uint32_t index) {
    ZORBEK_TRY(reader_.begin_array());
    const std::size_t base = pending_.size();
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, reader_.next_element());
      if (!more) {
        break;
      }
      ZORBEK_TRY_ASSIGN(std::uint32_t child, read());
      pending_.push_back(child);
    }
    const auto start = static_cast<std::uint32_t>(doc_.children_.size());
    for (auto it = pending_.begin() + static_cast<std::ptrdiff_t>(base); it != pending_.end(); ++it) {
      doc_.children_.push_back(*it);
    }
    pending_.resize(base);
    Node& n = doc_.nodes_[index];
    n.kind = Kind::array;
    n.first = start;
    n.count = static_cast<std::uint32_t>(doc_.children_.size() - start);
    return {};
  }

  Document& doc_;
  TextReader& reader_;
  std::vector<std::uint32_t> pending_;
};

Result<Document> Document::parse(std::string text) {
  Document doc;
  doc.text_ = std::make_unique<const std::string>(std::move(text));
  TextReader reader(*doc.text_);
  DocumentBuilder builder(doc, reader);
  ZORBEK_TRY(builder.read());
  ZORBEK_TRY(reader.finish());
  return doc;
}

const Node* Document::find(const Node& object, std::string_view key) const {
  if (object.kind != Kind::object) {
    return nullptr;
  }
  for (std::size_t i = 0; i < object.count; ++i) {
    const Node& m = child(object, i);
    if (m.key == key) {
      return &m;
    }
  }
  return nullptr;
}

Unexpected Document::unexpected(const Node& n) const {
  switch (n.kind) {
    case Kind::null: return Unexpected::null_value();
    case Kind::boolean: return Unexpected::of_bool(n.boolean);
    case Kind::number: return number(n).unexpected();
    case Kind::string: return Unexpected::of_string(n.text);
    case Kind::array: return Unexpected::sequence();
    case Kind::object: return Unexpected::map();
  }
  return Unexpected::null_value();
}

template class TreeCursor<DocumentTree>;

}  // namespace zorbek::json
