#pragma once
// The cursor operations of source.hpp over a JSON tree held in memory, for
// any tree that says how to look at its nodes: `ValueCursor` walks a `Value`
// tree, `DocumentCursor` a `Document`. The cursor is on the parsed or the
// buffered path (never on the text path), and its errors carry no position.
//
// A tree view `T` offers, for a node `n` of type `T::Node`:
//   kind(n), boolean(n), number(n), string(n)  what a scalar holds
//   size(n)                                     members of an object, elements of an array
//   element(n, i)                               the i-th element of an array
//   member(n, i)                                the i-th member of an object: key and value
//   unexpected(n)                               how an invalid-type message names it
// The view is held by value: it is small (empty, or a pointer to its tree).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/source.hpp"
#include "util/fatal.hpp"

namespace zorbek::json {

template <class Tree>
class TreeCursor {
 public:
  using Node = typename Tree::Node;

  // The nodes of `tree` must outlive the cursor. `path_form` is Path::parsed or
  // Path::buffered.
  TreeCursor(Tree tree, const Node& start, Path path_form)
      : tree_(std::move(tree)), path_(path_form), current_(&start) {
    ZORBEK_ASSERT(path_form != Path::text);
  }

  [[nodiscard]] Path path() const { return path_; }

  Result<Kind> peek() { return tree_.kind(*current_); }
  Result<Scalar> scalar();
  Result<Unexpected> describe() { return tree_.unexpected(*current_); }
  Result<void> begin_object();
  Result<std::optional<std::string_view>> next_key();
  Result<void> begin_array();
  Result<bool> next_element();
  Result<void> end_array_exact(std::size_t fields);
  Result<void> skip() { return {}; }
  // The current node itself (what skip() passes over).
  [[nodiscard]] const Node& current() const { return *current_; }

  Result<VariantHead> variant_begin();
  Result<void> variant_unit(const VariantHead& head);
  Result<void> variant_end(const VariantHead& head);

  [[nodiscard]] ReadError error(std::string message) const { return ReadError{std::move(message), std::nullopt}; }

 protected:
  [[nodiscard]] const Tree& tree() const { return tree_; }

 private:
  struct Frame {
    const Node* container;
    std::size_t next;
  };
  // The open containers: the first few inline (a cursor costs no allocation
  // on shallow values), deeper ones spill into `deep_`.
  static constexpr std::size_t k_inline_frames = 6;
  void push_frame(Frame f) {
    if (depth_ < k_inline_frames) {
      near_[depth_] = f;
    } else {
      deep_.push_back(f);
    }
    ++depth_;
  }
  void pop_frame() {
    --depth_;
    if (depth_ >= k_inline_frames) {
      deep_.pop_back();
    }
  }
  Frame& top_frame() { return depth_ <= k_inline_frames ? near_[depth_ - 1] : deep_.back(); }

  Tree tree_;
  Path path_;
  const Node* current_;
  std::size_t depth_ = 0;
  std::array<Frame, k_inline_frames> near_{};
  std::vector<Frame> deep_;
};

template <class Tree>
Result<Scalar> TreeCursor<Tree>::scalar() {
  Scalar s;
  s.kind = tree_.kind(*current_);
  switch (s.kind) {
    case Kind::null: break;
    case Kind::boolean: s.boolean = tree_.boolean(*current_); break;
    case Kind::number: s.number = tree_.number(*current_); break;
    case Kind::string: s.string = tree_.string(*current_); break;
    case Kind::array:
    case Kind::object: util::fatal_internal("json: scalar() called on a container");
  }
  return s;
}

template <class Tree>
Result<void> TreeCursor<Tree>::begin_object() {
  ZORBEK_ASSERT(tree_.kind(*current_) == Kind::object);
  push_frame(Frame{current_, 0});
  return {};
}

template <class Tree>
Result<std::optional<std::string_view>> TreeCursor<Tree>::next_key() {
  Frame& f = top_frame();
  if (f.next >= tree_.size(*f.container)) {
    current_ = f.container;
    pop_frame();
    return std::optional<std::string_view>();
  }
  const auto [key, value] = tree_.member(*f.container, f.next++);
  current_ = value;
  return std::optional<std::string_view>(key);
}

template <class Tree>
Result<void> TreeCursor<Tree>::begin_array() {
  ZORBEK_ASSERT(tree_.kind(*current_) == Kind::array);
  push_frame(Frame{current_, 0});
  return {};
}

template <class Tree>
Result<bool> TreeCursor<Tree>::next_element() {
  Frame& f = top_frame();
  if (f.next >= tree_.size(*f.container)) {
    current_ = f.container;
    pop_frame();
    return false;
  }
  current_ = &tree_.element(*f.container, f.next++);
  return true;
}

template <class Tree>
Result<void> TreeCursor<Tree>::end_array_exact(std::size_t fields) {
  Frame f = top_frame();
  pop_frame();
  current_ = f.container;
  const std::size_t length = tree_.size(*f.container);
  if (f.next >= length) {
    return {};
  }
  if (path_ == Path::parsed) {
    return std::unexpected(error(invalid_length(length, "fewer elements in array")));
  }
  std::string expected =
      fields == 1 ? std::string("1 element in sequence") : std::to_string(fields) + " elements in sequence";
  return std::unexpected(error(invalid_length(length, expected)));
}

template <class Tree>
Result<VariantHead> TreeCursor<Tree>::variant_begin() {
  VariantHead head;
  switch (tree_.kind(*current_)) {
    case Kind::string: head.name = tree_.string(*current_); return head;
    case Kind::object: {
      if (tree_.size(*current_) != 1) {
        return std::unexpected(error(invalid_value(Unexpected::map(), "map with a single key")));
      }
      push_frame(Frame{current_, 1});
      const auto [key, value] = tree_.member(*current_, 0);
      head.name = key;
      head.in_map = true;
      current_ = value;
      return head;
    }
    default: return std::unexpected(error(invalid_type(tree_.unexpected(*current_), "string or map")));
  }
}

template <class Tree>
Result<void> TreeCursor<Tree>::variant_unit(const VariantHead& head) {
  const Kind kind = tree_.kind(*current_);
  if (!head.in_map || kind == Kind::null) {
    return {};
  }
  if (path_ == Path::buffered && kind == Kind::object && tree_.size(*current_) == 0) {
    return {};
  }
  return std::unexpected(error(invalid_type(tree_.unexpected(*current_), "unit")));
}

template <class Tree>
Result<void> TreeCursor<Tree>::variant_end(const VariantHead& head) {
  if (head.in_map) {
    current_ = top_frame().container;
    pop_frame();
  }
  return {};
}

}  // namespace zorbek::json
