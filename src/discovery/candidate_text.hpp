#pragma once
// CandidateText: the text of a discovered candidate (its original or its
// replacement) without a copy of its own where it can share one. A text is
// either owned, or a stretch of a shared base with one cut taken out of it:
// base[start, cut_start) followed by base[cut_end, end). The originals of one
// file share a single copy of the source; the element deletions of one
// display share that display, each with its element cut out. So a literal of
// n elements costs its display once, not n times.
//
// Texts compare and hash by content, whatever their form: the content hash
// is a polynomial one, so the hash of a cut text follows from hashes of its
// two pieces, which an emitter computes once per display.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace zorbek::discovery {

// The content hash of `bytes` continued from `h` (0 for an empty text).
[[nodiscard]] std::uint64_t text_hash_extend(std::uint64_t h, std::string_view bytes) noexcept;
// The factor that shifts a hash past `length` more bytes: the hash of a + b
// is hash(a) * text_hash_shift(b.size()) + hash(b).
[[nodiscard]] std::uint64_t text_hash_shift(std::uint64_t length) noexcept;

class CandidateText {
 public:
  CandidateText() = default;
  // Owns `owned`: every text an emitter builds for a single candidate.
  CandidateText(std::string owned) : owned_(std::move(owned)), head_length_(owned_.size()) {}
  CandidateText(const char* owned) : CandidateText(std::string(owned)) {}
  explicit CandidateText(std::string_view text) : CandidateText(std::string(text)) {}

  // base[start, end) of a shared base.
  [[nodiscard]] static CandidateText slice(std::shared_ptr<const std::string> base, std::size_t start, std::size_t end);
  // base[0, cut_start) + base[cut_end, size) of a shared base, with the
  // content hash the caller computed from the two pieces.
  [[nodiscard]] static CandidateText cut(std::shared_ptr<const std::string> base, std::size_t cut_start,
                                         std::size_t cut_end, std::uint64_t content_hash);

  [[nodiscard]] std::string_view head() const noexcept { return base().substr(head_start_, head_length_); }
  [[nodiscard]] std::string_view tail() const noexcept { return base().substr(tail_start_, tail_length_); }
  [[nodiscard]] std::size_t size() const noexcept { return head_length_ + tail_length_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] bool starts_with(std::string_view prefix) const;
  // The text as one string of its own.
  [[nodiscard]] std::string str() const;
  [[nodiscard]] std::uint64_t content_hash() const noexcept;

  friend bool operator==(const CandidateText& a, const CandidateText& b) noexcept;
  friend bool operator==(const CandidateText& a, std::string_view b) noexcept;
  friend bool operator==(const CandidateText& a, const std::string& b) noexcept { return a == std::string_view(b); }
  friend bool operator==(const CandidateText& a, const char* b) noexcept { return a == std::string_view(b); }
  friend std::strong_ordering operator<=>(const CandidateText& a, const CandidateText& b) noexcept;
  friend std::ostream& operator<<(std::ostream& out, const CandidateText& text) {
    return out << text.head() << text.tail();
  }

 private:
  [[nodiscard]] std::string_view base() const noexcept {
    return shared_ != nullptr ? std::string_view(*shared_) : std::string_view(owned_);
  }

  std::shared_ptr<const std::string> shared_;  // none: the text is `owned_`
  std::string owned_;
  std::size_t head_start_ = 0;
  std::size_t head_length_ = 0;
  std::size_t tail_start_ = 0;
  std::size_t tail_length_ = 0;
  std::uint64_t hash_ = 0;
  bool hash_known_ = false;
};

// The text followed by `suffix`, as a string (for messages and tests).
[[nodiscard]] std::string operator+(const CandidateText& text, std::string_view suffix);
[[nodiscard]] std::string operator+(std::string prefix, const CandidateText& text);

}  // namespace zorbek::discovery
