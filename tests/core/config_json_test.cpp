// The JSON forms of the configuration records: reading errors of every
// record, one table per record, each row read from text (with position) and,
// where the two settings differ, from a parsed tree; the conditional keys and
// asymmetric defaults of the two configurations.
#include "core/config_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config_fixture.hpp"
#include "record_cases.hpp"

namespace zorbek::core {
namespace {

using testing::run_table;
using testing::Setting;

// The limits tests edit this text by position, so the order of its first keys and the single digit
// of jobs must stay as they are.
constexpr std::string_view k_limits =
    R"({"jobs":2,"max_mutants":10,"max_candidates":100,"analyzer_timeout":{"secs":30,"nanos":0},)"
    R"("baseline_timeout":{"secs":60,"nanos":0},"mutant_timeout":"auto","total_timeout":{"secs":600,"nanos":0},)"
    R"("max_memory":1024,"max_output":2048,"max_copy_size":4096,"max_workspace_size":8192,"min_free_space":1,)"
    R"("max_processes":64})";

// A row is a name, the input and the expected message; an empty message means the input must be
// accepted. Durations read from an object or a two-element array, and unlike most records here
// they refuse unknown keys.
TEST(DurationRecord, Errors) {
  run_table<Duration>(
      {
          {"plain", R"({"secs":1,"nanos":2})", ""},
          {"array", "[1,2]", ""},
          {"carry", R"({"secs":1,"nanos":1500000000})", ""},
          {"overflow", R"({"secs":18446744073709551615,"nanos":1000000000})", "overflow deserializing Duration"},
          {"missing secs first", R"({})", "missing field `secs`"},
          {"missing nanos", R"({"secs":1})", "missing field `nanos`"},
          {"unknown key", R"({"secs":1,"nanos":0,"x":1})", "unknown field `x`, expected `secs` or `nanos`"},
          {"duplicate", R"({"secs":1,"secs":2,"nanos":0})", "duplicate field `secs`"},
          {"short array", "[1]", "invalid length 1, expected struct Duration"},
          {"negative secs", R"({"secs":-1,"nanos":0})", "invalid value: integer `-1`, expected u64"},
          {"wrong kind", "7", "invalid type: integer `7`, expected struct Duration"},
      },
      Setting::text);
  // The table row for this input only says that it reads. Here the value is checked: 1500000000
  // nanoseconds carry one second over, giving 2 s and 500000000 ns. The same carry on the largest
  // u64 number of seconds is the overflow row.
  auto d = json::read_text<Duration>(R"({"secs":1,"nanos":1500000000})");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Duration{2, 500000000}));
}

// Both variants have a capitalized and a lowercase spelling, but no other case is accepted. The
// automatic form carries no value, so it may be a bare string or a map to null, while the fixed
// form needs a duration.
TEST(MutantTimeoutRecord, Errors) {
  run_table<MutantTimeout>(
      {
          {"auto", R"("auto")", ""},
          {"Auto", R"("Auto")", ""},
          {"auto map", R"({"auto":null})", ""},
          {"fixed", R"({"fixed":{"secs":90,"nanos":0}})", ""},
          {"Fixed array duration", R"({"Fixed":[90,0]})", ""},
          {"AUTO", R"("AUTO")", "unknown variant `AUTO`, expected one of `Auto`, `auto`, `Fixed`, `fixed`"},
          {"bare fixed", R"("fixed")", "invalid type: unit variant, expected newtype variant"},
          {"auto with value", R"({"auto":5})", "invalid type: integer `5`, expected unit"},
          {"number", "5", "expected value"},
      },
      Setting::text);
  // The same number fails differently by source: the text reader only says that it expected a
  // value, while the tree reader knows the kind it found and names it.
  run_table<MutantTimeout>(
      {
          {"number", "5", "invalid type: integer `5`, expected string or map"},
          {"two keys", R"({"auto":null,"fixed":null})", "invalid value: map, expected map with a single key"},
      },
      Setting::tree);
}

TEST(RunLimitsRecord, Errors) {
  // Index 1 is just after the opening brace. The nested value makes the reader skip a whole
  // structure, not just a scalar.
  const std::string extra = std::string(k_limits).insert(1, R"("zz":{"a":[1,{"b":2}]},)");
  // Index 8 is the digit of jobs, after the eight characters of {"jobs":.
  const std::string zero_jobs = std::string(k_limits).replace(8, 1, "0");
  std::string no_jobs_memory(k_limits);
  // 18 is the length of the max_memory member with its comma, and the 9 characters removed next
  // are "jobs":2, at the front. With both gone, the error must name jobs, the earlier field.
  no_jobs_memory.replace(no_jobs_memory.find(R"("max_memory":1024,)"), 18, "");
  no_jobs_memory.replace(1, 9, "");
  // A bad value is reported as soon as it is met, so the rows for the fraction and for zero memory
  // can leave out the other keys without getting a missing-field error.
  run_table<RunLimits>(
      {
          {"complete", k_limits, ""},
          {"unknown key skipped", extra, ""},
          {"zero jobs", zero_jobs, "invalid value: integer `0`, expected a nonzero usize"},
          {"first missing in field order", no_jobs_memory, "missing field `jobs`"},
          {"fraction", R"({"jobs":1.0})", "invalid type: floating point `1.0`, expected a nonzero usize"},
          {"zero memory", R"({"max_memory":0})", "invalid value: integer `0`, expected a nonzero u64"},
          {"short array", "[1,1,1,[1,0],[1,0],\"auto\",[1,0],1,1,1,1,1]",
           "invalid length 12, expected struct RunLimits with 13 elements"},
      },
      Setting::text);
  // Fourteen elements are one more than the record has; the tree reader knows the full length and
  // reports it.
  run_table<RunLimits>({{"long array", "[1,1,1,[1,0],[1,0],\"auto\",[1,0],1,1,1,1,1,1,1]",
                         "invalid length 14, expected fewer elements in array"}},
                       Setting::tree);
}

TEST(OutputSessionFingerprintRecords, Errors) {
  // metrics may be absent, null or cut off the end of the array, but format is required in both
  // forms. Format names are matched exactly, so "JSON" is refused.
  run_table<OutputConfig>(
      {
          {"format only", R"({"format":"json"})", ""},
          {"metrics null", R"({"format":"json","metrics":null})", ""},
          {"single element", R"(["jsonl"])", ""},
          {"format as map", R"({"format":{"jsonl":null}})", ""},
          {"missing format", R"({"metrics":"/m"})", "missing field `format`"},
          {"empty array", "[]", "invalid length 0, expected struct OutputConfig with 2 elements"},
          {"long array", R"(["json",null,1])", "trailing characters"},
          {"metrics number", R"({"format":"json","metrics":5})",
           "invalid type: integer `5`, expected a UTF-8 path string"},
          {"capital format", R"({"format":"JSON"})",
           "unknown variant `JSON`, expected one of `json`, `jsonl`, `human`"},
          {"format number", R"({"format":1})", "expected value"},
      },
      Setting::text);
  // The text reader stops after two elements and finds something other than the closing bracket,
  // hence "trailing characters" above; the tree reader can count all three.
  run_table<OutputConfig>({{"long array", R"(["json",null,1])", "invalid length 3, expected fewer elements in array"}},
                          Setting::tree);
  run_table<SessionConfig>(
      {
          {"object", R"({"path":"/s.db","x":1})", ""},
          {"missing", R"({})", "missing field `path`"},
          {"empty array", "[]", "invalid length 0, expected struct SessionConfig with 1 element"},
      },
      Setting::text);
  // The hash is read as a plain string, so even an empty one is accepted at this level.
  run_table<FingerprintInputFile>(
      {
          {"empty hash", R"({"path":"a","hash":""})", ""},
          {"hash number", R"({"path":"a","hash":7})", "invalid type: integer `7`, expected a string"},
          {"path first", R"({})", "missing field `path`"},
          {"one element", R"(["a"])", "invalid length 1, expected struct FingerprintInputFile with 2 elements"},
      },
      Setting::text);
}

TEST(SelectionRecords, Errors) {
  // changed_context and diff_base are left out here, so the row that uses this text shows that
  // both may be absent.
  constexpr std::string_view base =
      R"({"root":"/p","sources":["src"],"files":[],"lines":[],"symbols":[],"changed":false,"includes":[],"excludes":[]})";
  // Six and seven elements give the same message: a missing changed_context at index 6 is filled
  // with its default, so the first element that cannot be supplied is diff_base at index 7. In the
  // object form 4294967296 is refused because it is one above the largest u32.
  run_table<Selection>(
      {
          {"defaults", base, ""},
          {"changed_context too big",
           R"({"root":"/p","sources":[],"files":[],"lines":[],"symbols":[],"changed":true,"changed_context":4294967296,"includes":[],"excludes":[]})",
           "invalid value: integer `4294967296`, expected u32"},
          {"changed_context fraction", R"({"changed_context":2.5})",
           "invalid type: floating point `2.5`, expected u32"},
          {"lines null", R"({"lines":null})", "invalid type: null, expected a sequence"},
          {"root number", R"({"root":1})", "invalid type: integer `1`, expected a UTF-8 path string"},
          {"missing changed",
           R"({"root":"/p","sources":[],"files":[],"lines":[],"symbols":[],"includes":[],"excludes":[]})",
           "missing field `changed`"},
          {"missing root and changed", R"({"sources":[]})", "missing field `root`"},
          {"six elements", R"(["/p",[],[],[],[],false])",
           "invalid length 7, expected struct Selection with 10 elements"},
          {"seven elements", R"(["/p",[],[],[],[],false,2])",
           "invalid length 7, expected struct Selection with 10 elements"},
          {"ten elements", R"(["/p",[],[],[],[],true,2,null,[],[]])", ""},
      },
      Setting::text);
  // Reading checks only the shape and the number type: a range from 0 to 0 is accepted here.
  run_table<LineRange>(
      {
          {"zero range reads", R"({"start":0,"end":0})", ""},
          {"array", "[3,9]", ""},
          {"one element", "[3]", "invalid length 1, expected struct LineRange with 2 elements"},
          {"three elements", "[3,9,1]", "trailing characters"},
      },
      Setting::text);
  // An error inside the nested range names LineRange, not the record that holds it.
  run_table<LineSelection>(
      {
          {"range wrong kind", R"({"path":"a","range":5})", "invalid type: integer `5`, expected struct LineRange"},
          {"path first", R"({})", "missing field `path`"},
      },
      Setting::text);
  // The unknown key x is skipped, and the complaint is then about the first missing field.
  run_table<SymbolSelection>({{"module first", R"({"x":[]})", "missing field `module`"}}, Setting::text);
}

TEST(CommandArgRecord, Errors) {
  // Units are range-checked by kind, up to 255 for Unix and 65535 for Windows. 55296 (D800) is
  // half of a surrogate pair and still accepted, since Windows arguments need not be valid UTF-16.
  run_table<CommandArg>(
      {
          {"unix", R"({"unix":[112,121]})", ""},
          {"Windows", R"({"Windows":[55296]})", ""},
          {"capital", R"({"UNIX":[]})", "unknown variant `UNIX`, expected one of `Unix`, `unix`, `Windows`, `windows`"},
          {"bare", R"("windows")", "invalid type: unit variant, expected newtype variant"},
          {"u16 range", R"({"windows":[65536]})", "invalid value: integer `65536`, expected u16"},
          {"u16 negative", R"({"windows":[-1]})", "invalid value: integer `-1`, expected u16"},
          {"u8 range", R"({"unix":[256]})", "invalid value: integer `256`, expected u8"},
          {"fraction", R"({"unix":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
          {"not array", R"({"unix":"ab"})", "invalid type: string \"ab\", expected a sequence"},
      },
      Setting::text);
  run_table<CommandArg>({{"number", "3", "invalid type: integer `3`, expected string or map"}}, Setting::tree);
}

TEST(CommandArgRecord, RoundTripsUnitsAndRefusesWindowsFormOnLinux) {
  // The explicit length 4 keeps the byte after the embedded zero; without it the string would end
  // at "a\xff".
  CommandArg unix_arg{CommandArg::Kind::Unix, std::string("a\xff\0b", 4), {}};
  // 55357 and 56832 form a surrogate pair and the last 55296 stands alone, so a detour through
  // ordinary text could not bring back the same units.
  CommandArg win_arg{CommandArg::Kind::Windows, {}, {55357, 56832, 55296}};
  CommandArg empty_win{CommandArg::Kind::Windows, {}, {}};
  for (const auto& arg : {unix_arg, win_arg, empty_win}) {
    const std::string text = json::to_json(arg);
    EXPECT_EQ(json::read_text<CommandArg>(text).value(), arg) << text;
  }
  EXPECT_EQ(json::to_json(unix_arg), R"({"unix":[97,255,0,98]})");
  // An empty argument still writes its kind, otherwise it could not be told from an empty Unix one
  // when read back.
  EXPECT_EQ(json::to_json(empty_win), R"({"windows":[]})");
  // One Windows element makes the whole conversion fail, and the message gives its position
  // counted from zero.
  auto argv = unix_argv({unix_arg, win_arg});
  ASSERT_FALSE(argv);
  EXPECT_EQ(argv.error().code, "process.argv.invalid");
  EXPECT_NE(argv.error().message.find("element 1"), std::string::npos);
  EXPECT_EQ(unix_argv({unix_arg}).value(), std::vector<std::string>{unix_arg.bytes});
}

TEST(EnumerationNames, OperatorsProfilesFormats) {
  run_table<OperatorSet>(
      {
          {"alias", R"(["type_mapping"])", ""},
          {"map form", R"([{"identity":null}])", ""},
          {"not array", R"("identity")", "invalid type: string \"identity\", expected a sequence"},
      },
      Setting::text);
  const auto unknown = json::read_text<OperatorSet>(R"(["compare-eq-ne"])");
  ASSERT_FALSE(unknown);
  // Only the start, one stretch from the middle and the end of the list of names are compared, so
  // adding an operator elsewhere does not break the test. The middle part shows the alias
  // type_mapping listed right after type_dict_mapping.
  EXPECT_TRUE(
      unknown.error().message.starts_with("unknown variant `compare-eq-ne`, expected one of `compare_eq_ne`, "));
  EXPECT_NE(unknown.error().message.find("`type_dict_mapping`, `type_mapping`, `type_iterable_iterator`"),
            std::string::npos);
  EXPECT_TRUE(unknown.error().message.ends_with("`stdlib_conversion_call_remove`"));

  // Five names become three: the repeated identity collapses, and type_mapping is the same
  // operator as type_dict_mapping. Output uses the main name and a fixed order, not the order of
  // the input.
  auto set =
      json::read_text<OperatorSet>(R"(["identity","type_mapping","compare_eq_ne","type_dict_mapping","identity"])");
  ASSERT_TRUE(set);
  EXPECT_EQ(json::to_json(*set), R"(["compare_eq_ne","identity","type_dict_mapping"])");

  // Collecting the operators from operator_rows makes the round trip cover a newly added row
  // without an edit here.
  OperatorSet all;
  for (const auto& row : operator_rows()) {
    all.insert(row.op);
  }
  EXPECT_EQ(json::read_text<OperatorSet>(json::to_json(all)).value(), all);

  // Profile names have one spelling each, so "Full" is refused, unlike "Auto" for the mutant
  // timeout. The map form takes null as its value and exactly one member.
  run_table<MutationProfile>(
      {
          {"focused map", R"({"focused":null})", ""},
          {"used", R"("used")", "unknown variant `used`, expected `full` or `focused`"},
          {"Full", R"("Full")", "unknown variant `Full`, expected `full` or `focused`"},
          {"value 0", R"({"focused":0})", "invalid type: integer `0`, expected unit"},
          {"two members", R"({"full":null,"focused":null})", "expected value"},
      },
      Setting::text);
  run_table<MutationProfile>({{"null", "null", "invalid type: null, expected string or map"}}, Setting::tree);

  // Every value is written as its table name and read back from it.
  for (const auto& row : k_output_format_names) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(json::to_json(row.value), "\"" + std::string(row.name) + "\"");
    EXPECT_EQ(json::read_text<OutputFormat>(json::to_json(row.value)).value(), row.value);
  }
  for (const auto& row : k_mutation_profile_names) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(json::to_json(row.value), "\"" + std::string(row.name) + "\"");
    EXPECT_EQ(json::read_text<MutationProfile>(json::to_json(row.value)).value(), row.value);
  }
}

// The JSON of `value` with `key` removed (or replaced by `member` text).
template <class T>
std::string edited(const T& value, std::string_view key, std::string_view member = {}) {
  // Editing the parsed tree removes a member by key wherever it stands, without depending on its
  // text. An empty key matches no member of these records, so the call then only adds.
  json::Value tree = json::parse_document(json::to_json(value)).value();
  std::erase_if(tree.as_object(), [&](const json::Member& m) { return m.key == key; });
  std::string out;
  json::Writer w(out);
  json::write_value(w, tree);
  if (!member.empty()) {
    // The new member goes in as raw text right after the opening brace, which allows unknown keys
    // and wrong values. The comma needs at least one member left after it.
    out.insert(1, std::string(member) + ",");
  }
  return out;
}

RunConfig run_config() {
  // Deriving the run configuration from the plan fixture keeps the shared fields equal, so
  // differences between the two readers come from their rules and not from the data.
  RunConfig r = run_config_from_plan_config(testing::plan_config(), {});
  return r;
}

// Writes the values of the first count keys as an array in the order of keys, turning an object
// into the positional form. Every key used must exist in the tree, because the lookup is
// dereferenced directly; a count above the number of keys gives all of them.
std::string array_of(const json::Value& object_tree, const std::vector<std::string_view>& keys, std::size_t count) {
  std::string out = "[";
  std::size_t n = 0;
  for (auto key : keys) {
    if (n == count) {
      break;
    }
    std::string v;
    json::Writer w(v);
    json::write_value(w, *object_tree.find(key));
    out += (n++ == 0 ? "" : ",") + v;
  }
  return out + "]";
}

// The two records differ in strictness. A plan refuses unknown keys, needs import_roots and may
// lack fingerprint_files; a run ignores unknown keys, may lack import_roots and needs
// fingerprint_files.
TEST(ConfigRecords, ConditionalKeysAndAsymmetricDefaults) {
  const PlanConfig plan = testing::plan_config();
  const RunConfig run = run_config();
  const std::string plan_keys =
      "unknown field `session`, expected one of `root`, `selection`, `import_roots`, `limits`, `test_argv`, "
      "`output`, `operators`, `allow_best_effort_memory`, `profile`, `fingerprint_includes`, `fingerprint_files`, "
      "`fingerprint_env`, `fingerprint_inputs`, `fingerprint_env_hash`";
  run_table<PlanConfig>(
      {
          {"no fingerprint_files", edited(plan, "fingerprint_files"), ""},
          {"no import_roots", edited(plan, "import_roots"), "missing field `import_roots`"},
          {"extra key refused", edited(plan, "", R"("session":null)"), plan_keys},
          {"env hash null", edited(plan, "fingerprint_env_hash", R"("fingerprint_env_hash":null)"), ""},
      },
      Setting::tree);
  // A plan's JSON is refused as a run only because resume is missing: session may be absent, and
  // the remaining keys are shared. A default applies to an absent key only, so import_roots set to
  // null is still an error.
  run_table<RunConfig>(
      {
          {"no import_roots", edited(run, "import_roots"), ""},
          {"no fingerprint_files", edited(run, "fingerprint_files"), "missing field `fingerprint_files`"},
          {"no session", edited(run, "session"), ""},
          {"extra key ignored", edited(run, "", R"("zz":{"deep":[[[1]]]})"), ""},
          {"plan object", json::to_json(plan), "missing field `resume`"},
          {"import_roots null", edited(run, "import_roots", R"("import_roots":null)"),
           "invalid type: null, expected a sequence"},
      },
      Setting::tree);
  // The fixture has one import root, so the empty list shows that the default was used.
  EXPECT_EQ(json::read_value<RunConfig>(json::parse_document(edited(run, "import_roots")).value())->import_roots,
            std::vector<std::string>{});

  const std::string run_text = json::to_json(run);
  // A run writes session even when there is none, as null and just before operators.
  EXPECT_NE(run_text.find(R"("session":null,"operators")"), std::string::npos);
  RunConfig bare = run;
  bare.fingerprint_env.clear();
  bare.fingerprint_env_hash.reset();
  const std::string bare_text = json::to_json(bare);
  // The closing quote in the search text limits the match to the fingerprint_env key itself;
  // fingerprint_env_hash would not match.
  EXPECT_EQ(bare_text.find("fingerprint_env\""), std::string::npos);
  EXPECT_EQ(deserialize_run_config(bare_text).value(), bare);
  bare.session = SessionConfig{"/s.db"};
  EXPECT_NE(json::to_json(bare).find(R"("session":{"path":"/s.db"})"), std::string::npos);
  EXPECT_EQ(deserialize_run_config(json::to_json(bare)).value(), bare);

  // Array forms: a PlanConfig of 13 elements lacks only the digest.
  const std::vector<std::string_view> plan_order = {"root",
                                                    "selection",
                                                    "import_roots",
                                                    "limits",
                                                    "test_argv",
                                                    "output",
                                                    "operators",
                                                    "allow_best_effort_memory",
                                                    "profile",
                                                    "fingerprint_includes",
                                                    "fingerprint_files",
                                                    "fingerprint_env",
                                                    "fingerprint_inputs",
                                                    "fingerprint_env_hash"};
  // The order differs from the plan's: here the fingerprint fields come before limits, so an array
  // of one record cannot be read as the other.
  const std::vector<std::string_view> run_order = {"root",
                                                   "selection",
                                                   "import_roots",
                                                   "fingerprint_includes",
                                                   "fingerprint_files",
                                                   "fingerprint_env",
                                                   "fingerprint_inputs",
                                                   "fingerprint_env_hash",
                                                   "limits",
                                                   "test_argv",
                                                   "output",
                                                   "session",
                                                   "operators",
                                                   "allow_best_effort_memory",
                                                   "profile",
                                                   "resume"};
  const json::Value plan_tree = json::parse_document(json::to_json(plan)).value();
  const json::Value run_tree = json::parse_document(run_text).value();
  // The digest is last and optional, so 13 of 14 elements are enough and leave it unset. With 12,
  // fingerprint_inputs is missing as well and has no default.
  auto plan13 = json::read_text<PlanConfig>(array_of(plan_tree, plan_order, 13));
  ASSERT_TRUE(plan13) << plan13.error().render();
  EXPECT_FALSE(plan13->fingerprint_env_hash);
  run_table<PlanConfig>(
      {
          {"12 elements", array_of(plan_tree, plan_order, 12),
           "invalid length 12, expected struct PlanConfig with 14 elements"},
          {"not a record", "true", "invalid type: boolean `true`, expected struct PlanConfig"},
      },
      Setting::text);
  // Two elements report length 3 because import_roots at index 2 gets its default and
  // fingerprint_includes at index 3 is the first that cannot. With 15, the missing one is resume.
  run_table<RunConfig>(
      {
          {"16 elements", array_of(run_tree, run_order, 16), ""},
          {"15 elements", array_of(run_tree, run_order, 15),
           "invalid length 15, expected struct RunConfig with 16 elements"},
          {"root and selection", array_of(run_tree, run_order, 2),
           "invalid length 3, expected struct RunConfig with 16 elements"},
      },
      Setting::text);
  std::string plan15 = array_of(plan_tree, plan_order, 14);
  // Inserting before the closing bracket adds a fifteenth element to a complete array.
  plan15.insert(plan15.size() - 1, ",1");
  run_table<PlanConfig>({{"15 elements", plan15, "invalid length 15, expected fewer elements in array"}},
                        Setting::tree);
}

TEST(ConfigRecords, PlanConfigLeavesOutEmptyFingerprintEnvironment) {
  PlanConfig p = testing::plan_config();
  p.fingerprint_env.clear();
  p.fingerprint_env_hash.reset();
  const std::string text = json::to_json(p);
  // Without a closing quote the search also matches fingerprint_env_hash, so one check covers both
  // keys.
  EXPECT_EQ(text.find("fingerprint_env"), std::string::npos);
  EXPECT_EQ(deserialize_plan_config(text).value(), p);
  // Writing the value read back must give the same text, so leaving the keys out loses nothing and
  // brings in no defaults.
  EXPECT_EQ(json::to_json(deserialize_plan_config(text).value()), text);
}

}  // namespace
}  // namespace zorbek::core
