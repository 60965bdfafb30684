/*
 * Checks the JSON form of mutation candidates, their descriptors and byte spans in both
 * directions. Fixed texts pin the writers' key order and the readers' error messages, while a
 * seeded random test writes records and reads them back. The readers take an object or a
 * positional array, and they judge shape and number ranges rather than whether the values make
 * sense. One sample candidate and its exact text are shared by the writer test and the reading
 * rules, so a change to either must be matched in the other.
 */
#include "core/candidate_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace zorbek::core {
namespace {

// The symbol is absent here and is written as an explicit null rather than left out.
const MutationCandidate k_candidate{
    "m1_x", 7, "src/a.py", {10, 2}, "==", "!=", "compare_eq_ne", 3, 4, std::nullopt, "ff"};

constexpr std::string_view k_candidate_json =
    R"({"id":"m1_x","sequence":7,"path":"src/a.py","span":{"start":10,"length":2},"original":"==",)"
    R"("replacement":"!=","operator":"compare_eq_ne","line":3,"column":4,"symbol":null,"file_hash":"ff"})";

TEST(CandidateJson, WritersKeepKeyOrder) {
  std::string out;
  json::Writer w(out);
  candidate_to_json(w, k_candidate);
  EXPECT_EQ(out, k_candidate_json);

  std::string flat;
  // candidate_fields_to_json writes the members without braces, so the caller must open and close
  // the object and can append keys of its own. The expected text is therefore the sample without
  // its final brace, followed by the rank.
  json::Writer fw(flat);
  fw.begin_object();
  candidate_fields_to_json(fw, k_candidate);
  fw.key("rank");
  fw.u64(1);
  fw.end_object();
  EXPECT_EQ(flat, std::string(k_candidate_json.substr(0, k_candidate_json.size() - 1)) + R"(,"rank":1})");

  // The descriptor drops the id and sequence and starts with a schema version of 1.
  auto d = candidate_descriptor_of(k_candidate);
  d.symbol = "C.f";
  std::string desc;
  json::Writer dw(desc);
  candidate_descriptor_to_json(dw, d);
  EXPECT_EQ(desc,
            R"({"schema_version":1,"path":"src/a.py","span":{"start":10,"length":2},"original":"==",)"
            R"("replacement":"!=","operator":"compare_eq_ne","line":3,"column":4,"symbol":"C.f","file_hash":"ff"})");
}

// Unknown keys are skipped whatever they contain, key order is free and an absent symbol means
// none. A repeated known key or a missing required one is an error. When several are missing, the
// first in declared order is named: a text holding just file_hash reports `id`.
TEST(CandidateJson, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: reads as k_candidate (symbol as given)
  };
  // The sample without its outer braces, so cases can put extra keys before or after it.
  const std::string body = std::string(k_candidate_json.substr(1, k_candidate_json.size() - 2));
  const std::string without_symbol = [&] {
    std::string s(k_candidate_json);
    // The erased text `"symbol":null,` is 14 characters with its comma, which leaves valid JSON
    // behind.
    s.erase(s.find(R"("symbol":null,)"), 14);
    return s;
  }();
  const Case cases[] = {
      {"as written", std::string(k_candidate_json), ""},
      {"symbol absent", without_symbol, ""},
      {"extra key skipped", "{\"extra\":{\"deep\":[1,{}]}," + body + "}", ""},
      {"keys in another order",
       R"({"file_hash":"ff","symbol":null,"column":4,"line":3,"operator":"compare_eq_ne",)"
       R"("replacement":"!=","original":"==","span":{"length":2,"start":10},"path":"src/a.py",)"
       R"("sequence":7,"id":"m1_x"})",
       ""},
      {"array form", R"(["m1_x",7,"src/a.py",[10,2],"==","!=","compare_eq_ne",3,4,null,"ff"])", ""},
      {"duplicate id", "{" + body + R"(,"id":"m1_y"})", "duplicate field `id`"},
      {"missing file_hash",
       [&] {
         std::string s(k_candidate_json);
         s.erase(s.find(R"(,"file_hash":"ff")"), 17);
         return s;
       }(),
       "missing field `file_hash`"},
      {"first missing in declared order", R"({"file_hash":"ff"})", "missing field `id`"},
      {"array of ten", R"(["m1_x",7,"src/a.py",[10,2],"==","!=","compare_eq_ne",3,4,null])",
       "invalid length 10, expected struct MutationCandidate with 11 elements"},
      {"not a record", "7", "invalid type: integer `7`, expected struct MutationCandidate"},
      {"line beyond 32 bits",
       [&] {
         std::string s(k_candidate_json);
         // 4294967296 is 2^32, one more than a 32-bit line number can hold; it is refused rather
         // than cut down to 0.
         s.replace(s.find(R"("line":3)"), 8, R"("line":4294967296)");
         return s;
       }(),
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::TextReader reader(c.text);
    auto read = deserialize_mutation_candidate(reader);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().render();
      EXPECT_EQ(*read, k_candidate);
      EXPECT_TRUE(reader.finish());
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
      // A position is required for missing fields too, although no single token in the text is at
      // fault there.
      EXPECT_TRUE(read.error().position.has_value());
    }
  }
}

TEST(CandidateJson, DescriptorAndSpanReaders) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;
  };
  // The last row has an unsupported version, an absolute path, an empty operator and an uppercase
  // hash, and still reads. Anything that takes descriptors from JSON has to validate them
  // separately.
  const Case cases[] = {
      {"descriptor array of nine", R"([1,"a",[0,0],"","x","op",1,0,null])",
       "invalid length 9, expected struct CandidateDescriptor with 10 elements"},
      {"descriptor of wrong type", R"("x")", R"(invalid type: string "x", expected struct CandidateDescriptor)"},
      {"schema version is not checked here", R"([2,"/abs",[0,0],"","x","",1,0,null,"HASH"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::TextReader reader(c.text);
    auto read = json::read<CandidateDescriptor>(reader);
    EXPECT_EQ(read ? "" : read.error().message, c.error);
  }
  // A span follows the same rules as the larger records: two elements in array form, unknown keys
  // ignored, and -1 rejected because the fields are unsigned.
  const std::pair<std::string, std::string> spans[] = {
      {R"([3])", "invalid length 1, expected struct ByteSpan with 2 elements"},
      {R"(null)", "invalid type: null, expected struct ByteSpan"},
      {R"({"start":1})", "missing field `length`"},
      {R"({"start":-1,"length":0})", "invalid value: integer `-1`, expected u64"},
      {R"({"start":1,"length":2,"x":3})", ""},
  };
  for (const auto& [text, error] : spans) {
    json::TextReader reader(text);
    auto read = json::read<ByteSpan>(reader);
    EXPECT_EQ(read ? "" : read.error().message, error) << text;
  }
}

// Matching is case-sensitive, and a name that is not a field maps to skip instead of failing. The
// key schema_version is known to the descriptor alone and id to the candidate alone, so each
// reader ignores the other's key.
TEST(CandidateJson, FieldMatchersAreExact) {
  EXPECT_EQ(mutation_candidate_field("operator"), MutationCandidateField::operator_name);
  EXPECT_EQ(mutation_candidate_field("file_hash"), MutationCandidateField::file_hash);
  EXPECT_EQ(mutation_candidate_field("Id"), MutationCandidateField::skip);
  EXPECT_EQ(mutation_candidate_field("schema_version"), MutationCandidateField::skip);
  EXPECT_EQ(candidate_descriptor_field("schema_version"), CandidateDescriptorField::schema_version);
  EXPECT_EQ(candidate_descriptor_field("id"), CandidateDescriptorField::skip);
}

// Random texts, including control characters, quotes and non-ASCII.
std::string random_text(std::mt19937_64& rng) {
  // Each piece is a whole character, so any concatenation is valid UTF-8 while still needing
  // escapes and two-byte or four-byte sequences.
  static const std::string pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xc3\xa9", "\xf0\x9f\x98\x80", "/", " "};
  std::string s;
  const auto n = rng() % 6;
  for (std::uint64_t i = 0; i < n; ++i) {
    s += pieces[rng() % std::size(pieces)];
  }
  return s;
}

TEST(CandidateJson, WriterThenReaderGivesTheSameRecord) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937_64 rng(99);
  for (int round = 0; round < 500; ++round) {
    MutationCandidate c;
    c.id = random_text(rng);
    // Full 64-bit values go beyond what a double holds exactly, so a reader that went through
    // floating point would fail here.
    c.sequence = rng();
    c.path = random_text(rng);
    // Start plus length may exceed 64 bits; the JSON layer stores the two numbers without adding
    // them.
    c.span = {rng(), rng() % 3 == 0 ? 0 : rng()};
    c.original = random_text(rng);
    c.replacement = random_text(rng);
    c.operator_name = random_text(rng);
    // Keeping the low 32 bits stays within the range the reader accepts for lines and columns.
    c.line = static_cast<std::uint32_t>(rng());
    c.column = static_cast<std::uint32_t>(rng());
    if (rng() % 2 == 0) {
      c.symbol = random_text(rng);
    }
    c.file_hash = random_text(rng);
    const auto text = json::to_json(c);
    json::TextReader reader(text);
    auto read = deserialize_mutation_candidate(reader);
    ASSERT_TRUE(read) << text << ": " << read.error().render();
    EXPECT_EQ(*read, c);
    const auto descriptor = candidate_descriptor_of(c);
    const auto dtext = json::to_json(descriptor);
    json::TextReader dreader(dtext);
    auto dread = json::read<CandidateDescriptor>(dreader);
    ASSERT_TRUE(dread);
    EXPECT_EQ(*dread, descriptor);
  }
}

}  // namespace
}  // namespace zorbek::core
