#pragma once
// A parsed JSON document that owns its text: every node lives in one block,
// and strings and keys are views into the text (or, for a string with
// escapes, into one arena of decoded copies the document also owns). Built
// for reading large documents once: parsing allocates a handful of blocks,
// not one object per value.
//
// Objects hold each key once (the last of repeated keys wins) in ascending
// byte order of the keys, as a parsed `Value` tree does; the syntax errors
// and the nesting limit are the text reader's. `DocumentCursor` walks a
// document with the cursor operations of source.hpp, on the parsed or the
// buffered path, as `ValueCursor` walks a `Value` (tree_cursor.hpp); its
// errors carry no position.
//
// A document is never changed after parsing; views into it live as long as
// the document.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/source.hpp"
#include "json/text_reader.hpp"
#include "json/tree_cursor.hpp"

namespace zorbek::json {

class Document;

namespace detail {
// Append-only storage in blocks of a fixed size, indexed like an array.
// Growing never moves or copies what is stored, and a block is touched only
// as it fills: fresh memory is the dearest part of building a large
// document, so it is written once, in order, and no more of it than used.
template <class T, unsigned BlockBits>
class BlockList {
  static_assert(std::is_trivially_destructible_v<T>, "blocks are released without destroying their elements");

 public:
  static constexpr std::size_t k_block = std::size_t{1} << BlockBits;

  [[nodiscard]] std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return blocks_[i >> BlockBits].get()[i & (k_block - 1)]; }
  const T& operator[](std::size_t i) const { return blocks_[i >> BlockBits].get()[i & (k_block - 1)]; }
  T& emplace_back() {
    if ((size_ >> BlockBits) == blocks_.size()) {
      blocks_.emplace_back(std::allocator<T>().allocate(k_block));
    }
    return *std::construct_at(&(*this)[size_++]);
  }
  void push_back(const T& v) { emplace_back() = v; }

 private:
  struct Release {
    void operator()(T* block) const { std::allocator<T>().deallocate(block, k_block); }
  };
  std::vector<std::unique_ptr<T, Release>> blocks_;
  std::size_t size_ = 0;
};
}  // namespace detail

// One value. Containers list their children in the document's child block.
// A node is a string or not, so a string's text shares its room with the
// two counters that only containers and numbers use: a large document holds
// millions of nodes, and every byte of one is fresh memory touched.
struct Node {
  union {
    std::string_view text{};  // strings: the decoded value
    struct {
      // Numbers: an unsigned 64-bit integer is held in `first` (low half)
      // and `count` (high half); any other number is in the number block at
      // `first`.
      std::uint32_t first;  // containers: index of the first child entry
      std::uint32_t count;  // containers: number of children
    };
  };
  std::string_view key;  // members of an object: the decoded key
  Kind kind = Kind::null;
  bool boolean = false;
  bool inline_number = false;

  // How many elements an array holds (for readers that reserve).
  struct Extent {
    std::size_t n = 0;
    [[nodiscard]] std::size_t size() const { return n; }
  };
  [[nodiscard]] Extent as_array() const { return {count}; }
};

class Document {
 public:
  // Parses `text` whole (only white space may follow the value).
  [[nodiscard]] static Result<Document> parse(std::string text);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  [[nodiscard]] const Node& root() const { return nodes_[0]; }
  [[nodiscard]] std::string_view text() const { return *text_; }
  [[nodiscard]] const Node& child(const Node& container, std::size_t i) const {
    return nodes_[children_[container.first + i]];
  }
  [[nodiscard]] Number number(const Node& n) const {
    return n.inline_number ? Number::of_unsigned((std::uint64_t{n.count} << 32) | n.first) : numbers_[n.first];
  }
  // The member under `key` of an object, or null.
  [[nodiscard]] const Node* find(const Node& object, std::string_view key) const;
  // What a node is named as in an invalid-type or invalid-value message.
  [[nodiscard]] Unexpected unexpected(const Node& n) const;

 private:
  Document() = default;
  friend class DocumentBuilder;

  std::unique_ptr<const std::string> text_;        // on the heap: views survive a move
  detail::BlockList<Node, 14> nodes_;              // 768 KiB blocks
  detail::BlockList<std::uint32_t, 16> children_;  // 256 KiB blocks
  std::vector<Number> numbers_;
  std::deque<std::string> decoded_;  // strings and keys that held escapes
};

// How a cursor looks at the nodes of a `Document`.
struct DocumentTree {
  using Node = json::Node;
  const Document* document;
  [[nodiscard]] Kind kind(const Node& n) const { return n.kind; }
  [[nodiscard]] bool boolean(const Node& n) const { return n.boolean; }
  [[nodiscard]] Number number(const Node& n) const { return document->number(n); }
  [[nodiscard]] std::string_view string(const Node& n) const { return n.text; }
  [[nodiscard]] std::size_t size(const Node& n) const { return n.count; }
  [[nodiscard]] const Node& element(const Node& n, std::size_t i) const { return document->child(n, i); }
  [[nodiscard]] std::pair<std::string_view, const Node*> member(const Node& n, std::size_t i) const {
    const Node& m = document->child(n, i);
    return {m.key, &m};
  }
  [[nodiscard]] Unexpected unexpected(const Node& n) const { return document->unexpected(n); }
};

extern template class TreeCursor<DocumentTree>;

class DocumentCursor : public TreeCursor<DocumentTree> {
 public:
  // `document` must outlive the cursor. `path_form` is Path::parsed or Path::buffered.
  DocumentCursor(const Document& document, Path path_form) : DocumentCursor(document, document.root(), path_form) {}
  DocumentCursor(const Document& document, const Node& start, Path path_form)
      : TreeCursor(DocumentTree{&document}, start, path_form) {}

  [[nodiscard]] const Document& document() const { return *tree().document; }
};

}  // namespace zorbek::json
