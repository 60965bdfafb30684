/*
 * Covers how a mutation candidate gets its stable identifier and how it is validated against
 * source bytes. An identifier is "m1_" plus the BLAKE3 digest of a binary record built from the
 * descriptor's identity fields. Validation works on a prepared source, which holds the file hash,
 * the decoding result and a line index, and it returns that identifier on success. Spans count raw
 * bytes while the original text is compared in decoded form, so many cases turn on where those two
 * differ. A random test finally ties location lookup and validation together.
 */
#include "core/candidate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>

#include "core/mutant_id.hpp"
#include "util/hash.hpp"

namespace zorbek::core {
namespace {

using namespace std::string_literals;

// 32 times "ab" gives 64 hex digits, the length of a BLAKE3 digest in hex.
const std::string k_hash_ab = [] {
  std::string h;
  for (int i = 0; i < 32; ++i) {
    h += "ab";
  }
  return h;
}();

// The original text, line, column and symbol are not part of an identity.
MutantIdentity golden_identity() {
  return MutantIdentity{1, k_hash_ab, "src/pkg/mod.py", {10, 2}, "compare_eq_ne", "!="};
}

// Digests computed independently with the b3sum tool over the record bytes
// written with printf.
TEST(StableMutantId, GoldenVectors) {
  // These values freeze the record layout. Any change to the bytes gives existing mutants new
  // identifiers.
  const auto identity = golden_identity();
  EXPECT_EQ(mutant_id_record(identity).size(), 308u);
  EXPECT_EQ(stable_mutant_id(identity), "m1_9e60efd63812e2636569e4ea666ad13697f5810c7608b55d67cd4c4d5194d267");
  auto empty = identity;
  empty.replacement.clear();
  EXPECT_EQ(stable_mutant_id(empty), "m1_1500c6bad689fb932d6a406e4c9d62d3278dc3c388a653241142c9c5590fc158");
  // Each part is an 8-byte little-endian length followed by its bytes: 6, "schema", 4, then the
  // version 1 as four bytes, which makes 8 + 6 + 8 + 4 = 26. The explicit length is needed because
  // the literal contains zero bytes and would otherwise end at the first.
  const std::string schema_field("\x06\0\0\0\0\0\0\0schema\x04\0\0\0\0\0\0\0\x01\0\0\0", 26);
  EXPECT_EQ(mutant_id_record(identity).substr(20, 26), schema_field);
}

TEST(StableMutantId, WhatEntersTheIdentity) {
  const CandidateDescriptor base{1, "src/pkg/mod.py", {10, 2},  "==", "!=", "compare_eq_ne", 3,
                                 4, std::nullopt,     k_hash_ab};
  const auto id = stable_mutant_id(mutant_identity_of(base));
  EXPECT_EQ(id, stable_mutant_id(golden_identity()));
  struct Case {
    std::string_view name;
    std::function<void(CandidateDescriptor&)> change;
    bool same;
  };
  // Path spelling and hash case are normalized before hashing, so they keep the identifier. Start
  // and length are separate fields, so {2, 10} differs from {10, 2}. The 3000-byte replacement
  // checks that the two ways of computing the identifier also agree on a long record.
  const Case cases[] = {
      {"original", [](CandidateDescriptor& d) { d.original = "<"; }, true},
      {"line and column",
       [](CandidateDescriptor& d) {
         d.line = 9;
         d.column = 1;
       },
       true},
      {"symbol", [](CandidateDescriptor& d) { d.symbol = "f"; }, true},
      {"uppercase hash",
       [](CandidateDescriptor& d) {
         for (auto& c : d.file_hash) c = static_cast<char>(std::toupper(c));
       },
       true},
      {"backslash path", [](CandidateDescriptor& d) { d.path = "src\\pkg\\mod.py"; }, true},
      {"dotted path", [](CandidateDescriptor& d) { d.path = "./src//pkg/mod.py/"; }, true},
      {"schema 2", [](CandidateDescriptor& d) { d.schema_version = 2; }, false},
      {"swapped span",
       [](CandidateDescriptor& d) {
         d.span = {2, 10};
       },
       false},
      {"operator", [](CandidateDescriptor& d) { d.operator_name = "compare_order"; }, false},
      {"replacement", [](CandidateDescriptor& d) { d.replacement = "<"; }, false},
      {"replacement longer than a record on the stack",
       [](CandidateDescriptor& d) { d.replacement = std::string(3000, 'x'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = base;
    c.change(changed);
    const auto other = stable_mutant_id(mutant_identity_of(changed));
    EXPECT_EQ(other == id, c.same);
    // Read from the descriptor's texts or from an identity's copies, the ID
    // is the digest of the one record.
    EXPECT_EQ(descriptor_mutant_id(changed), other);
    EXPECT_EQ(other, "m1_" + util::blake3_hex(mutant_id_record(mutant_identity_of(changed))));
    // Three characters of prefix plus 64 hex digits.
    EXPECT_EQ(other.size(), 67u);
    EXPECT_TRUE(other.starts_with("m1_"));
    EXPECT_EQ(other.find_first_not_of("0123456789abcdef", 3), std::string::npos);
  }
}

// Backslashes become slashes, and empty and "." segments disappear, but a leading slash is kept.
// ".." is not resolved, so "a/../b" and "b" give different identifiers.
TEST(StableMutantId, PathNormalization) {
  const std::pair<std::string, std::string> cases[] = {
      {"src\\pkg\\mod.py", "src/pkg/mod.py"},
      {"./src//pkg/mod.py/", "src/pkg/mod.py"},
      {"a/../b", "a/../b"},
      {"/x//y", "/x/y"},
      {"", ""},
      {"/./", "/"},
      {"./.", ""},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(normalize_mutant_id_path(path), expected) << path;
  }
}

// A descriptor for `original` at its first occurrence in `raw`.
CandidateDescriptor descriptor_for(const std::string& raw, std::uint64_t start, std::string original,
                                   std::uint32_t line, std::uint32_t column) {
  // The schema version keeps its default, which validation accepts. The start, line and column are
  // taken as given, so cases can pass wrong ones on purpose.
  CandidateDescriptor d;
  d.path = "pkg/mod.py";
  // The length must be read before the next line moves the text away. It is the UTF-8 size of the
  // text, which is too long for a non-ASCII character in a Latin-1 source.
  d.span = {start, original.size()};
  d.original = std::move(original);
  d.replacement = "X";
  d.operator_name = "compare_eq_ne";
  d.line = line;
  d.column = column;
  // Hashing the raw bytes lets a descriptor pass the hash check unless a case alters it.
  d.file_hash = util::blake3_hex(raw);
  return d;
}

TEST(ValidateCandidate, ChecksInOrder) {
  constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
  // The two-byte character fills bytes 0 and 1, "=" is at byte 3, "==" at byte 9 and the size is
  // 14. The first "=" is thus at column 2 when counting characters and 3 when counting bytes; the
  // cases accept 2.
  const std::string utf8 = "\xc3\xa9 = 1\nx == y\n";
  // The mark takes three bytes but no column, so "x" is at byte 3, column 0.
  const std::string bom = "\xEF\xBB\xBFx = 1\n";
  // The first line is 18 bytes long, which puts the accented character at byte 23, column 5, and
  // "==" at byte 26, column 8.
  const std::string latin1 = "# coding: latin-1\nv = '\xe9' == 1\n";
  const std::string invalid = "x = '\xff'\n";
  const std::string ascii = "# coding: ascii\nx == y\n";
  const std::string cp1252 = "# coding: cp1252\nx == y\n";
  struct Case {
    std::string_view name;
    // A null pointer selects an empty source.
    const std::string* raw;
    std::function<CandidateDescriptor()> make;
    std::string message;  // empty: validates
  };
  // Rows with more than one defect fix the order of the checks. The schema version comes before
  // path and hash, and a span outside the file is reported before a decoding failure, as the row
  // with offset 100 shows.
  const Case cases[] = {
      {"empty file insertion", nullptr,
       [] {
         auto d = descriptor_for("", 0, "", 1, 0);
         return d;
       },
       ""},
      {"schema 2 first", &utf8,
       [&] {
         auto d = descriptor_for(utf8, 0, "", 0, 0);
         d.schema_version = 2;
         d.path = "/abs";
         d.file_hash = "x";
         return d;
       },
       "unsupported candidate schema version"},
      {"absolute path", &utf8,
       [&] {
         auto d = descriptor_for(utf8, 9, "==", 2, 2);
         d.path = "/x.py";
         return d;
       },
       "candidate path is not a normalized relative path"},
      {"uppercase hash", &utf8,
       [&] {
         auto d = descriptor_for(utf8, 9, "==", 2, 2);
         // The hash must match exactly here, although uppercase digits would still give the same
         // identifier.
         for (auto& c : d.file_hash) c = static_cast<char>(std::toupper(c));
         return d;
       },
       "candidate file hash does not match the source"},
      {"unchanged replacement", &utf8,
       [&] {
         auto d = descriptor_for(utf8, 9, "==", 2, 2);
         d.replacement = "==";
         return d;
       },
       "candidate operator is empty or replacement is unchanged"},
      {"empty operator", &utf8,
       [&] {
         auto d = descriptor_for(utf8, 9, "==", 2, 2);
         d.operator_name.clear();
         return d;
       },
       "candidate operator is empty or replacement is unchanged"},
      {"span ends at file end", &utf8, [&] { return descriptor_for(utf8, utf8.size() - 1, "\n", 2, 6); }, ""},
      {"span one past the end", &utf8, [&] { return descriptor_for(utf8, utf8.size(), "\n", 3, 0); },
       "candidate span is outside the source"},
      {"overflowing span", &utf8,
       [&] {
         // Start plus length is 2^64 - 2 + 2, which wraps to 0. A bounds check on the plain sum
         // would let this span through.
         auto d = descriptor_for(utf8, k_max - 1, "ab", 1, 0);
         return d;
       },
       "candidate span is outside the source"},
      {"original differs", &utf8, [&] { return descriptor_for(utf8, 9, "!=", 2, 2); },
       "candidate original text does not match the source span"},
      {"start inside a character", &utf8, [&] { return descriptor_for(utf8, 1, "\xa9", 1, 0); },
       "candidate original text does not match the source span"},
      {"column in characters", &utf8, [&] { return descriptor_for(utf8, 3, "=", 1, 2); }, ""},
      {"column in bytes refused", &utf8, [&] { return descriptor_for(utf8, 3, "=", 1, 3); },
       "candidate line or column does not match its byte span"},
      {"insertion on empty last line", &utf8, [&] { return descriptor_for(utf8, utf8.size(), "", 3, 0); }, ""},
      {"after the mark", &bom, [&] { return descriptor_for(bom, 3, "x", 1, 0); }, ""},
      {"latin-1 column in bytes", &latin1, [&] { return descriptor_for(latin1, 26, "==", 2, 8); }, ""},
      {"latin-1 original compared as one byte", &latin1,
       [&] {
         auto d = descriptor_for(latin1, 23, "\xc3\xa9", 2, 5);
         // The original is two bytes in UTF-8 but one byte in the source, so the length set by the
         // helper has to be corrected.
         d.span.length = 1;
         return d;
       },
       ""},
      {"invalid utf-8", &invalid, [&] { return descriptor_for(invalid, 0, "x", 1, 0); },
       "candidate source is not valid UTF-8"},
      {"invalid utf-8, span outside first", &invalid, [&] { return descriptor_for(invalid, 100, "x", 1, 0); },
       "candidate span is outside the source"},
      {"declared unsupported codec", &cp1252, [&] { return descriptor_for(cp1252, 0, "#", 1, 0); },
       "candidate source encoding 'cp1252': unsupported or unknown codec; supported codecs are UTF-8, ASCII and "
       "Latin-1"},
      {"ascii replacement", &ascii,
       [&] {
         auto d = descriptor_for(ascii, 18, "==", 2, 2);
         // A replacement must be expressible in the file's declared encoding. A non-ASCII original
         // in the same file is reported as a text mismatch instead.
         d.replacement = "\xc3\xa9";
         return d;
       },
       "candidate source encoding 'ascii': mutation text contains a non-ASCII character"},
      {"ascii original", &ascii, [&] { return descriptor_for(ascii, 18, "\xc3\xa9", 2, 2); },
       "candidate original text does not match the source span"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    static const std::string empty;
    const std::string& raw = c.raw ? *c.raw : empty;
    auto source = prepare_candidate_source(raw);
    // Preparation succeeds even for the undecodable sources; their failure surfaces during
    // validation.
    ASSERT_TRUE(source);
    const auto descriptor = c.make();
    auto result = validate_candidate(*source, descriptor);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << candidate_error_display(result.error());
      EXPECT_EQ(*result, stable_mutant_id(mutant_identity_of(descriptor)));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(candidate_error_display(result.error()), c.message);
    }
  }
  // No row can reach this error without a source of 4 GiB, so its text is checked on its own.
  EXPECT_EQ(candidate_error_display({CandidateError::Kind::SourceTooLarge}),
            "candidate source exceeds the maximum supported length of 4294967295 bytes");
}

TEST(PrepareCandidateSource, KeepsDecodingFailureAndIndexForm) {
  const std::string invalid = "\xff";
  auto source = prepare_candidate_source(invalid);
  ASSERT_TRUE(source);
  // The failure is stored inside the prepared source, and the line index stays empty because there
  // is no decoded text to index.
  EXPECT_FALSE(source->decoding);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(source->line_index));
  const std::string latin1 = "# coding: latin-1\n\xe9";
  auto prepared = prepare_candidate_source(latin1);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(std::holds_alternative<LineStarts>(prepared->line_index));
  // The hash covers the raw file, not the decoded text, which is one byte longer here.
  EXPECT_EQ(prepared->file_hash, util::blake3_hex(latin1));
  // The decoded text must remain readable after the prepared source is moved.
  auto moved = std::move(*prepared);
  EXPECT_EQ(moved.decoding->text, "# coding: latin-1\n\xc3\xa9");
}

// A candidate located the way discovery locates it (decoded offsets through
// the line index of the decoded text, or byte columns for Latin-1) always
// validates, for every character boundary of random sources.
TEST(ValidateCandidate, DiscoveredLocationsAlwaysValidate) {
  std::mt19937_64 rng(7);
  // Lone carriage returns and CRLF pairs sit beside characters of one to four bytes, so line
  // counting and column counting are both put under strain.
  const std::string pieces[] = {"a", "=", "\n", "\r", "\r\n", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (int round = 0; round < 300; ++round) {
    // Rounds rotate through a Latin-1 file, a UTF-8 file with a byte order mark and one without.
    const bool latin1 = round % 3 == 0;
    std::string raw = latin1 ? "# coding: latin-1\n" : (round % 3 == 1 ? "\xEF\xBB\xBF" : "");
    const auto n = rng() % 12;
    for (std::uint64_t i = 0; i < n; ++i) {
      raw += latin1 ? std::string(1, static_cast<char>(rng() % 2 ? 'b' : 0xE9)) : pieces[rng() % std::size(pieces)];
    }
    auto source = prepare_candidate_source(raw);
    ASSERT_TRUE(source);
    // Whole characters are appended, so the source has to decode.
    ASSERT_TRUE(source->decoding);
    const auto& decoded = *source->decoding;
    // The end of the file is included, because an insertion may be placed there.
    for (std::uint64_t start = 0; start <= raw.size(); ++start) {
      // The order of the conditions matters: the decoded offset is dereferenced once it is known
      // to exist, and std::get would throw for the Latin-1 index form.
      const auto dstart = decoded_offset(decoded, start);
      if (!dstart || (std::holds_alternative<SourceLineIndex>(source->line_index) &&
                      !source_line_column(std::get<SourceLineIndex>(source->line_index), *dstart))) {
        continue;  // inside a character (or the mark): discovery never starts there
      }
      // The original is the decoded text of one character (or nothing at the end).
      std::uint64_t end = start;
      // Advances while the next byte offset is still inside the character; the step below then
      // includes its last byte. For a three-byte character at 0, offsets 1 and 2 have no decoded
      // position, so the end stops at 2 and becomes 3. At the end of the file nothing moves and
      // the span is empty.
      while (end < raw.size() && !decoded_offset(decoded, end + 1)) {
        ++end;
      }
      if (end < raw.size()) {
        ++end;
      }
      const auto dend = *decoded_offset(decoded, end);
      const auto location = *prepared_line_column(source->line_index, start, *dstart);
      CandidateDescriptor d;
      d.path = "m.py";
      // The span is measured in raw bytes and the original in decoded text. A Latin-1 byte 0xE9
      // therefore has length 1 and a two-byte original.
      d.span = {start, end - start};
      d.original = std::string(decoded.text.substr(*dstart, dend - *dstart));
      // Appending a letter guarantees a changed replacement, even for an empty original, and it
      // can be encoded in both codecs used here.
      d.replacement = d.original + "x";
      d.operator_name = "compare_eq_ne";
      d.line = location.line;
      d.column = location.column;
      d.file_hash = source->file_hash;
      auto id = validate_candidate(*source, d);
      ASSERT_TRUE(id) << "offset " << start << ": " << candidate_error_display(id.error());
    }
  }
}

TEST(PrepareCandidateSource, RefusesSourcesBeyondFourGibibytes) {
  // The length is checked before any byte is read, so a view that only
  // claims the size is enough here.
  static const char byte = 'x';
  // 2^32 is one more than the largest accepted length, 4294967295. Just one byte really exists
  // behind the view, so reading further would go out of bounds.
  const std::string_view huge(&byte, std::size_t{4294967296});
  auto source = prepare_candidate_source(huge);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().kind, CandidateError::Kind::SourceTooLarge);
}

// Conversion drops the id and sequence, sets the schema version to 1 and carries the remaining
// fields over unchanged.
TEST(CandidateDescriptor, OfCandidate) {
  MutationCandidate c{"m1_x", 7, "a.py", {1, 2}, "==", "!=", "compare_eq_ne", 1, 1, "f", k_hash_ab};
  const auto d = candidate_descriptor_of(c);
  EXPECT_EQ(d, (CandidateDescriptor{1, "a.py", {1, 2}, "==", "!=", "compare_eq_ne", 1, 1, "f", k_hash_ab}));
}

}  // namespace
}  // namespace zorbek::core
