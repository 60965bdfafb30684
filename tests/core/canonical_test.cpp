/*
 * Checks how run fingerprints are built and turned into bytes: length-prefixed entry lists,
 * one-to-one uppercasing of UTF-8 path text, the settings that enter a fingerprint record, and the
 * record's binary encoding and BLAKE3 digest. Expected encodings are written by hand as hex, so a
 * changed byte layout shows up even when encoder and digest still agree with each other. The
 * digest tests change copies of one filled record and compare digests, which separates sorted sets
 * from ordered lists and encoded fields from ignored ones.
 */
#include "core/canonical.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/run_config_rules.hpp"
#include "util/hash.hpp"
#include "util/hex.hpp"

namespace zorbek::core {
namespace {

using namespace std::string_literals;

// Consecutive byte values (seed 9 gives 09, 0a, up to 28) make a reordered or shifted hash compare
// unequal.
util::Digest32 hash_of(std::uint8_t seed) {
  util::Digest32 h{};
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i] = static_cast<std::uint8_t>(seed + i);
  }
  return h;
}

// The number in an entry (3 in the first) does not appear in the expected bytes, and entries keep
// their given order: the empty path stays second.
TEST(CanonicalEntryListEncode, ByteForm) {
  std::vector<FingerprintEntry> entries{{"a/b.py", 3, hash_of(1)}, {"", 0, hash_of(9)}};
  // The element already present shows that the encoder appends instead of clearing, which is why
  // the results are read at indices 1 and 2.
  std::vector<std::string> out{"kept"};
  canonical_entry_list_encode(entries, out);
  ASSERT_EQ(out.size(), 3u);
  const std::string h1(reinterpret_cast<const char*>(hash_of(1).data()), 32);
  const std::string h9(reinterpret_cast<const char*>(hash_of(9).data()), 32);
  // Lengths are little-endian u64, so the sizes are 8+6+8+32 = 54 and 8+0+8+32 = 48. The s suffix
  // is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(out[1], "\x06\0\0\0\0\0\0\0"s + "a/b.py" + "\x20\0\0\0\0\0\0\0"s + h1);
  EXPECT_EQ(out[1].size(), 54u);
  EXPECT_EQ(out[2], "\0\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0"s + h9);
  EXPECT_EQ(out[2].size(), 48u);
}

// Only mappings from one character to one character are applied; a character whose uppercase form
// is several characters stays as it is, and so does a byte that is not valid UTF-8, without
// stopping the folding around it.
TEST(UppercasePathText, Folding) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The sharp s literals are split because a hex escape takes every hex digit that follows, so the
  // "e" of "e.py" would become part of \x9f.
  const Case cases[] = {
      {"", ""},
      {"src/Stra\xc3\x9f"
       "e.py",
       "SRC/STRA\xc3\x9f"
       "E.PY"},                                  // U+00DF kept
      {"\xc2\xb5", "\xce\x9c"},                  // U+00B5 -> U+039C
      {"\xc3\xa9", "\xc3\x89"},                  // e acute
      {"\xc2\xaa\xc2\xb4", "\xc2\xaa\xc2\xb4"},  // U+00AA, U+00B4 kept
      {"\xc3\xbf", "\xc5\xb8"},                  // U+00FF -> U+0178
      {"\xc4\x81\xc4\x80", "\xc4\x80\xc4\x80"},  // stride-2 run
      {"\xd0\xb6", "\xd0\x96"},                  // Cyrillic zhe
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret, plane 1
      {"\xef\xac\x80", "\xef\xac\x80"},          // ligature ff: several characters, kept
      {"a\xffz", "A\xffZ"},                      // ill-formed byte kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uppercase_path_text(c.input), c.expected) << c.input;
  }
}

RunConfig config() {
  RunRequest r;
  r.root = "/proj";
  r.sources = {"src"};
  r.test_argv = {CommandArg{CommandArg::Kind::Unix, "pytest", {}}};
  r.limits.jobs = 1;
  r.limits.max_mutants = r.limits.max_candidates = 1;
  r.limits.analyzer_timeout = r.limits.baseline_timeout = r.limits.total_timeout = Duration::seconds(9);
  r.limits.max_memory = r.limits.max_output = r.limits.max_copy_size = 1;
  r.limits.max_workspace_size = r.limits.min_free_space = r.limits.max_processes = 1;
  // The result is dereferenced at once, so the request built above has to remain one that
  // normalize_run_config accepts.
  return *normalize_run_config(std::move(r));
}

// The record leaves out where the project lies, how results are printed and whether the run
// resumes, so changing those must give an equal record.
TEST(BuildFingerprintRecord, WhatEntersIt) {
  const auto base = build_fingerprint_record(config(), {}, {"src"}, 1);
  EXPECT_EQ(base.operators.front(), "compare_eq_ne");
  EXPECT_EQ(base.sources, std::vector<std::string>{"src"});
  auto other = config();
  other.root = "/elsewhere";
  other.selection.root = "/elsewhere";
  other.output.format = OutputFormat::human;
  other.resume = true;
  EXPECT_EQ(build_fingerprint_record(other, {}, {"src"}, 1), base);
  auto limit = config();
  // max_output counts when records are compared, although the encoding leaves it out, as the last
  // check on digests below shows.
  limit.limits.max_output = 2;
  EXPECT_NE(build_fingerprint_record(limit, {}, {"src"}, 1), base);
  auto ops = config();
  // This relies on normalization having put identity into the set, since the request names no
  // operators; erasing an absent one would leave the records equal.
  ops.operators.erase(MutationOperator::identity);
  EXPECT_NE(build_fingerprint_record(ops, {}, {"src"}, 1), base);
}

// A text that resolves to an empty optional is passed over within the same step, while an error
// ends the sequence and is stored in failure.
TEST(ResolveTargetTextsStep, SkipsNothingAndStopsAtFailure) {
  const std::vector<std::string> texts{"a", "skip", "b", "bad", "c"};
  auto resolve = [](std::string_view root,
                    std::string_view text) -> std::expected<std::optional<std::string>, std::string> {
    if (text == "skip") {
      return std::optional<std::string>{};
    }
    if (text == "bad") {
      return std::unexpected("cannot resolve " + std::string(text));
    }
    return std::string(root) + "/" + std::string(text);
  };
  std::size_t position = 0;
  std::optional<std::string> failure;
  std::vector<std::string> got;
  // The loop ends both at the end of the texts and at an error, so a caller has to look at failure
  // to tell them apart.
  while (auto next = resolve_target_texts_step<std::string, std::string>("/r", texts, position, failure, resolve)) {
    got.push_back(*next);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_EQ(failure, "cannot resolve bad");
  // Another call after the failure yields nothing, so "c" is not resolved. The extra parentheses
  // keep the comma in the template arguments from splitting the macro argument.
  EXPECT_FALSE((resolve_target_texts_step<std::string, std::string>("/r", texts, position, failure, resolve)));
}

// Hex digits written by hand, spaces and '|' only for reading.
std::string bytes(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '|' && c != '\n') {
      digits.push_back(c);
    }
  }
  const auto decoded = util::from_hex(digits);
  // A fatal ASSERT cannot be used in a function that returns a value, so bad hex is reported here
  // and an empty string goes on to the comparison.
  EXPECT_TRUE(decoded.has_value()) << hex;
  return decoded ? std::string(decoded->begin(), decoded->end()) : std::string();
}

util::Digest32 filled(std::uint8_t byte) {
  util::Digest32 d;
  d.fill(byte);
  return d;
}

TEST(RunFingerprintEncoding, AnEmptyFingerprintEncodesEveryFieldAsItsEmptyForm) {
  // After the first byte, each field is a number byte, a u64 payload length and the payload. An
  // empty list still writes its zero count, hence length 8. Field 5 has 0x55 = 85 bytes: three
  // u64-sized groups around durations of 12 bytes (u64 seconds, u32 nanoseconds) and one byte for
  // the automatic mutant timeout.
  const std::string expected = bytes(
      "0b"
      "01 0800000000000000 0000000000000000"
      "02 0800000000000000 0000000000000000"
      "03 0800000000000000 0000000000000000"
      "04 0800000000000000 0000000000000000"
      "05 5500000000000000"
      "   0000000000000000 | 0000000000000000 00000000 | 0000000000000000 00000000 | 00"
      "   0000000000000000 00000000 | 0000000000000000 0000000000000000 0000000000000000"
      "   0000000000000000 0000000000000000"
      "06 0100000000000000 00"
      "07 0100000000000000 00"
      "08 0800000000000000 0000000000000000"
      "09 0800000000000000 0000000000000000"
      "0a 0800000000000000 0000000000000000"
      "0b 0800000000000000 0000000000000000"
      "0c 0800000000000000 0000000000000000"
      "0d 1100000000000000 0800000000000000 0000000000000000 00");
  EXPECT_EQ(canonical_encoding_bytes(RunFingerprintRecord{}), expected);
  // The digest is the BLAKE3 hash of exactly the bytes compared above, so both functions must
  // follow one layout.
  EXPECT_EQ(canonical_encoding_write(RunFingerprintRecord{}), util::blake3(expected));
}

// Every field holding something, with duplicates and out-of-order elements
// where the encoding sorts, and the limits that are not encoded set.
RunFingerprintRecord full_fingerprint() {
  RunFingerprintRecord f;
  f.target_hashes = {{"a.py", filled(0x11)}, {"a.py", filled(0x11)}};
  // Ranges and symbols are out of order and "f" occurs twice, so the encoder has to sort both and
  // drop the repeated symbol.
  ResolvedTarget t{"a.py", {{5, 6}, {1, 2}}, {"f", "C", "f"}};
  f.targets = {t, t};
  f.operators = {"zz", "a"};
  f.test_argv = {CommandArg{CommandArg::Kind::Unix, "py", {}},
                 CommandArg{CommandArg::Kind::Windows, "", {0x0041, 0x1234}}};
  f.limits.max_candidates = 7;
  f.limits.analyzer_timeout = {2, 3};
  f.limits.mutant_timeout = MutantTimeout::of({4, 5});
  // Two different bytes reveal the byte order: little-endian gives 02 01.
  f.limits.max_memory = 0x0102;
  f.limits.min_free_space = 9;
  f.limits.max_processes = 1;
  // These three hold distinct values that would be visible in the buffer if the encoder wrote
  // them.
  f.limits.jobs = 99;
  f.limits.max_mutants = 98;
  f.limits.max_output = 97;
  f.preflight_flag = 0x2a;
  f.profile = MutationProfile::focused;
  // "b/x" and "b.txt" tell the two orders apart: by bytes '.' (2e) comes before '/' (2f), but by
  // path component "b" comes before "b.txt".
  f.fingerprint_inputs = {{"b/x", "h2"}, {"a", "h1"}, {"b/x", "h2"}, {"b.txt", "h3"}};
  f.import_roots = {"src"};
  f.excludes = {"b", "a"};
  f.fingerprint_env = {"HOME"};
  f.fingerprint_env_hash = "q";
  return f;
}

TEST(RunFingerprintEncoding, AFullFingerprintMatchesTheHandWrittenBuffer) {
  const std::string hash11 = "1111111111111111111111111111111111111111111111111111111111111111";
  // Lengths nest: the target in field 2 takes 8+4+8+16+8+9+9 = 62 (3e) bytes, and with the element
  // length and the count the field has 78 (4e). A Windows argument's length counts 16-bit units,
  // not bytes, so 2 stands before four bytes.
  const std::string expected = bytes(
      "0b"
      // 1: one element (duplicate dropped): text(a.py), u64 32, the hash
      "01 4400000000000000 0100000000000000 3400000000000000"
      "   0400000000000000 612e7079 2000000000000000 " +
      hash11 +
      // 2: one element: text(a.py), ranges sorted, symbols sorted and unique
      "02 4e00000000000000 0100000000000000 3e00000000000000"
      "   0400000000000000 612e7079 0200000000000000 01000000 02000000 05000000 06000000"
      "   0200000000000000 0100000000000000 43 0100000000000000 66"
      // 3: "a" before "zz"
      "03 1b00000000000000 0200000000000000 0100000000000000 61 0200000000000000 7a7a"
      // 4: Unix "py", Windows [0x41, 0x1234]
      "04 2000000000000000 0200000000000000 00 0200000000000000 7079"
      "   01 0200000000000000 4100 3412"
      // 5: fixed mutant timeout: 97 bytes
      "05 6100000000000000 0700000000000000 | 0200000000000000 03000000 | 0000000000000000 00000000"
      "   | 01 0400000000000000 05000000 | 0000000000000000 00000000 | 0201000000000000"
      "   0000000000000000 0000000000000000 0900000000000000 0100000000000000"
      "06 0100000000000000 2a"
      "07 0100000000000000 01"
      // 8: a, b/x, b.txt (component order, not byte order); duplicate dropped
      "08 4700000000000000 0300000000000000"
      "   0100000000000000 61 0200000000000000 6831"
      "   0300000000000000 622f78 0200000000000000 6832"
      "   0500000000000000 622e747874 0200000000000000 6833"
      "09 1300000000000000 0100000000000000 0300000000000000 737263"
      "0a 0800000000000000 0000000000000000"
      // 11: order kept
      "0b 1a00000000000000 0200000000000000 0100000000000000 62 0100000000000000 61"
      "0c 0800000000000000 0000000000000000"
      "0d 2600000000000000 1400000000000000 0100000000000000 0400000000000000 484f4d45"
      "   01 0100000000000000 71");
  EXPECT_EQ(canonical_encoding_bytes(full_fingerprint()), expected);
}

TEST(RunFingerprintEncoding, SetsIgnoreOrderAndListsKeepIt) {
  const auto base = canonical_encoding_write(full_fingerprint());
  auto reordered = full_fingerprint();
  std::reverse(reordered.operators.begin(), reordered.operators.end());
  std::reverse(reordered.fingerprint_inputs.begin(), reordered.fingerprint_inputs.end());
  // The filled record has two equal targets, so reversing it alone would prove nothing; a
  // different element makes the order matter.
  reordered.targets.push_back({"b.py", {}, {}});
  reordered.target_hashes.push_back({"b.py", filled(2)});
  auto other_order = reordered;
  std::reverse(other_order.targets.begin(), other_order.targets.end());
  std::reverse(other_order.target_hashes.begin(), other_order.target_hashes.end());
  EXPECT_EQ(canonical_encoding_write(reordered), canonical_encoding_write(other_order));
  auto ops_only = full_fingerprint();
  std::reverse(ops_only.operators.begin(), ops_only.operators.end());
  EXPECT_EQ(canonical_encoding_write(ops_only), base);

  struct Case {
    const char* name;
    void (*change)(RunFingerprintRecord&);
  };
  // Each change is applied to a fresh copy and must alter the digest. Changing one of two equal
  // targets or hashes also ends their being duplicates, so both are then encoded.
  const Case ordered[] = {
      {"test_argv", [](RunFingerprintRecord& f) { std::swap(f.test_argv[0], f.test_argv[1]); }},
      {"import_roots", [](RunFingerprintRecord& f) { f.import_roots.push_back("lib"); }},
      {"excludes", [](RunFingerprintRecord& f) { std::swap(f.excludes[0], f.excludes[1]); }},
      {"includes",
       [](RunFingerprintRecord& f) {
         f.includes = {"x", "y"};
       }},
      {"sources", [](RunFingerprintRecord& f) { f.sources = {"s"}; }},
      {"fingerprint_env", [](RunFingerprintRecord& f) { f.fingerprint_env.push_back("PATH"); }},
      {"env hash absent", [](RunFingerprintRecord& f) { f.fingerprint_env_hash.reset(); }},
      {"mutant timeout", [](RunFingerprintRecord& f) { f.limits.mutant_timeout = MutantTimeout::automatic(); }},
      {"min_free_space", [](RunFingerprintRecord& f) { f.limits.min_free_space = 10; }},
      {"flag", [](RunFingerprintRecord& f) { f.preflight_flag = 0; }},
      {"profile", [](RunFingerprintRecord& f) { f.profile = MutationProfile::full; }},
      {"target hash", [](RunFingerprintRecord& f) { f.target_hashes[0].hash[31] = 0; }},
      {"symbol", [](RunFingerprintRecord& f) { f.targets[0].symbols.push_back("g"); }},
  };
  for (const auto& c : ordered) {
    SCOPED_TRACE(c.name);
    auto changed = full_fingerprint();
    c.change(changed);
    EXPECT_NE(canonical_encoding_write(changed), base);
  }
  // The counterpart of the table: these limits may change without altering the digest.
  auto unencoded = full_fingerprint();
  unencoded.limits.jobs = 1;
  unencoded.limits.max_mutants = 1;
  unencoded.limits.max_output = 1;
  EXPECT_EQ(canonical_encoding_write(unencoded), base);
}

}  // namespace
}  // namespace zorbek::core
