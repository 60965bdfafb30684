#pragma once
// The pull reader that works straight on JSON text (one forward pass, no tree).
// Every failure carries the 1-based line and byte column at which reading
// stopped. Arrays and objects that are read may nest at most 127 deep (the
// outermost counted); values dropped by skip() are exempt and are scanned with
// a stack of their own, so any depth is fine there.
//
// The text must outlive the reader. One reader reads one document; it is not
// thread-safe. See source.hpp for the cursor operations.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/source.hpp"

namespace zorbek::json {

class TextReader {
 public:
  [[nodiscard]] static constexpr Path path() { return Path::text; }
  static constexpr int k_max_depth = 127;

  explicit TextReader(std::string_view text) : text_(text) {}

  Result<Kind> peek();
  Result<Scalar> scalar();
  Result<Unexpected> describe();
  Result<void> begin_object();
  Result<std::optional<std::string_view>> next_key();
  Result<void> begin_array();
  Result<bool> next_element();
  // `fields` is the number of elements read; unused on the text path.
  Result<void> end_array_exact(std::size_t fields);
  Result<void> skip();
  // The exact text of the next value (validated, nesting limit applies).
  Result<std::string_view> raw();

  Result<VariantHead> variant_begin();
  Result<void> variant_unit(const VariantHead& head);
  Result<void> variant_end(const VariantHead& head);

  // After the top-level value: only white space may follow.
  Result<void> finish();

  // A reading error positioned at the last byte consumed.
  [[nodiscard]] ReadError error(std::string message) const;
  // Gives an error raised off the text (say, while reading a buffered copy of
  // a value this reader produced) the reader's current position.
  [[nodiscard]] ReadError locate(ReadError e) const {
    if (!e.position) {
      e.position = error(std::string()).position;
    }
    return e;
  }
  // The position of a byte offset (the end of the text is allowed).
  [[nodiscard]] Position position_of(std::size_t offset) const;
  [[nodiscard]] std::size_t offset() const { return pos_; }
  // The whole text being read (offsets index into it).
  [[nodiscard]] std::string_view source() const { return text_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  unsigned char byte() const { return static_cast<unsigned char>(text_[pos_]); }
  void skip_ws();
  Result<void> value_start();
  ReadError fail(Syntax s, std::size_t offset) const;
  ReadError fail(Syntax s) const { return fail(s, pos_); }
  Result<void> enter();
  void leave() {
    ++remaining_depth_;
    first_ = false;
  }
  Result<std::string_view> string_token();
  Result<void> hex_escape(std::string& out);
  Result<Number> number_token();
  Result<void> ident(std::string_view word);
  Result<void> skip_limited(int depth_budget);
  Result<bool> skip_open(int depth_budget);
  Result<bool> skip_close();
  Result<void> skip_key();
  Result<void> colon();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = k_max_depth + 1;
  bool first_ = false;
  bool colon_pending_ = false;
  std::string scratch_;
  std::vector<char> skip_stack_;
};

}  // namespace zorbek::json
