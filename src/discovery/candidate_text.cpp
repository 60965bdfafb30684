/*
 * Builds, compares and hashes texts that read as a head piece followed by a tail piece, so a slice
 * of a shared string, or the string with a range cut out, needs no copy of its bytes. Comparison
 * works on the joined bytes, wherever the split falls.
 */
#include "discovery/candidate_text.hpp"

#include <algorithm>
#include <utility>

namespace zorbek::discovery {

namespace {

// An odd multiplier: the hash is a polynomial in it, modulo 2^64.
constexpr std::uint64_t k_text_hash_base = 0x100000001b3ULL;

// The byte at `i` of a text made of two pieces.
char text_byte(std::string_view head, std::string_view tail, std::size_t i) noexcept {
  return i < head.size() ? head[i] : tail[i - head.size()];
}

}  // namespace

// Feeding a text piece by piece gives the same value as feeding it whole, because each byte
// depends only on the hash so far.
std::uint64_t text_hash_extend(std::uint64_t h, std::string_view bytes) noexcept {
  for (const char c : bytes) {
    // Plus one, so that a zero byte still moves the hash.
    h = h * k_text_hash_base + static_cast<unsigned char>(c) + 1;
  }
  return h;
}

// Raises the base to the power `length` by repeated squaring, modulo 2^64. For length 5 (binary
// 101) it multiplies in base^1 and base^4; length 0 gives 1.
std::uint64_t text_hash_shift(std::uint64_t length) noexcept {
  std::uint64_t result = 1;
  std::uint64_t power = k_text_hash_base;
  for (; length != 0; length >>= 1U) {
    if ((length & 1U) != 0) {
      result *= power;
    }
    power *= power;
  }
  return result;
}

CandidateText CandidateText::slice(std::shared_ptr<const std::string> base, std::size_t start, std::size_t end) {
  CandidateText text;
  text.shared_ = std::move(base);
  text.head_start_ = start;
  text.head_length_ = end - start;
  text.tail_start_ = end;
  return text;
}

// Cutting [2, 4) from "abcdef" gives head length 2, tail start 4 and tail length 6 - 4 = 2, so
// "abef". cut_end must not exceed the size, or the subtraction wraps. content_hash is stored
// unchecked and must equal the hash of the joined text.
CandidateText CandidateText::cut(std::shared_ptr<const std::string> base, std::size_t cut_start, std::size_t cut_end,
                                 std::uint64_t content_hash) {
  CandidateText text;
  const std::size_t size = base->size();
  text.shared_ = std::move(base);
  text.head_length_ = cut_start;
  text.tail_start_ = cut_end;
  text.tail_length_ = size - cut_end;
  text.hash_ = content_hash;
  text.hash_known_ = true;
  return text;
}

bool CandidateText::starts_with(std::string_view prefix) const {
  if (prefix.size() > size()) {
    return false;
  }
  const std::string_view h = head();
  if (prefix.size() <= h.size()) {
    return h.starts_with(prefix);
  }
  return prefix.starts_with(h) && tail().starts_with(prefix.substr(h.size()));
}

std::string CandidateText::str() const {
  std::string out;
  out.reserve(size());
  out.append(head()).append(tail());
  return out;
}

std::uint64_t CandidateText::content_hash() const noexcept {
  if (hash_known_) {
    return hash_;
  }
  return text_hash_extend(text_hash_extend(0, head()), tail());
}

bool operator==(const CandidateText& a, const CandidateText& b) noexcept { return (a <=> b) == 0; }

bool operator==(const CandidateText& a, std::string_view b) noexcept {
  const std::string_view h = a.head();
  // starts_with also ensures that h is no longer than b, so substr cannot throw in this noexcept
  // function.
  return a.size() == b.size() && b.starts_with(h) && b.substr(h.size()) == a.tail();
}

std::strong_ordering operator<=>(const CandidateText& a, const CandidateText& b) noexcept {
  if (a.tail_length_ == 0 && b.tail_length_ == 0) {
    return a.head() <=> b.head();
  }
  const std::string_view ah = a.head();
  const std::string_view at = a.tail();
  const std::string_view bh = b.head();
  const std::string_view bt = b.tail();
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Unsigned, to agree with the string_view order of the shortcut above; as signed chars, bytes
    // from 0x80 up would sort first.
    const auto x = static_cast<unsigned char>(text_byte(ah, at, i));
    const auto y = static_cast<unsigned char>(text_byte(bh, bt, i));
    if (x != y) {
      return x <=> y;
    }
  }
  return a.size() <=> b.size();
}

std::string operator+(const CandidateText& text, std::string_view suffix) {
  std::string out = text.str();
  out.append(suffix);
  return out;
}

std::string operator+(std::string prefix, const CandidateText& text) {
  prefix.append(text.head()).append(text.tail());
  return prefix;
}

}  // namespace zorbek::discovery
