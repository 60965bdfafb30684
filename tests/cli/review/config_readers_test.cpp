// Every reader of a normalized configuration over the same edits of it: the
// run reports `progress` loads (JSON Lines, the document, the schema-2
// document), the report `review` loads, and the saved plan as `review` and
// `verify` read it. One rule holds in all of them: a repeated key is
// refused by name, and an unknown member is skipped however deep it nests.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../progress/report_fixture.hpp"
#include "cli/plan/consistency.hpp"
#include "cli/progress/load_report.hpp"
#include "cli/review/input.hpp"
#include "core/config_fixture.hpp"
#include "platform/fd/sys.hpp"
#include "support/string_sink.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::review {
namespace {

namespace fixture = progress::testing;

// The value of `"key":` (an object or array) within `text`: its offset and
// length. The configuration's values hold no brackets inside strings.
std::pair<std::size_t, std::size_t> value_at(const std::string& text, std::string_view key) {
  const std::string member = "\"" + std::string(key) + "\":";
  const std::size_t start = text.find(member);
  EXPECT_NE(start, std::string::npos) << key;
  const std::size_t open = start + member.size();
  int depth = 0;
  std::size_t at = open;
  do {
    depth += text[at] == '{' || text[at] == '[' ? 1 : text[at] == '}' || text[at] == ']' ? -1 : 0;
    ++at;
  } while (depth > 0 && at < text.size());
  return {open, at - open};
}

// `member` inserted as the first member of the object under `key`.
std::string with_first_member(const std::string& text, std::string_view key, const std::string& member) {
  std::string out = text;
  out.insert(value_at(text, key).first + 1, member + ",");
  return out;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) {
    out += R"({"a":)";
  }
  out += "null";
  out += std::string(depth, '}');
  return out;
}

struct Edit {
  std::string name;
  // Edits a document whose configuration stands under "normalized_config".
  std::function<std::string(const std::string&)> apply;
  // Refusals, by the kind of configuration: none when the edit reads. Both
  // name the key as it stands the second time (or the unknown key), where a
  // reader of text places the error.
  struct Refusal {
    std::string message;
    std::string key;
  };
  std::optional<Refusal> in_run_config;
  std::optional<Refusal> in_plan_config;
};

std::vector<Edit> edits() {
  const auto limits_twice = [](const std::string& text) {
    const auto [at, size] = value_at(text, "limits");
    std::string out = text;
    out.insert(at - std::string(R"("limits":)").size(), R"("limits":)" + text.substr(at, size) + ",");
    return out;
  };
  const auto jobs_twice = [](const std::string& text) { return with_first_member(text, "limits", R"("jobs":2)"); };
  const auto deep_in_limits = [](std::string nested) {
    return [nested](const std::string& text) { return with_first_member(text, "limits", R"("zz":)" + nested); };
  };
  const Edit::Refusal limits{"duplicate field `limits`", "limits"};
  const Edit::Refusal jobs{"duplicate field `jobs`", "jobs"};
  const Edit::Refusal unknown_in_plan{
      "unknown field `zz`, expected one of `root`, `selection`, `import_roots`, `limits`, `test_argv`, `output`, "
      "`operators`, `allow_best_effort_memory`, `profile`, `fingerprint_includes`, `fingerprint_files`, "
      "`fingerprint_env`, `fingerprint_inputs`, `fingerprint_env_hash`",
      "zz"};
  return {
      {"as written", [](const std::string& text) { return text; }, std::nullopt, std::nullopt},
      {"limits given twice", limits_twice, limits, limits},
      {"jobs given twice inside limits", jobs_twice, jobs, jobs},
      {"an unknown member of limits nesting 500 objects", deep_in_limits(nested_objects(500)), std::nullopt,
       std::nullopt},
      {"an unknown member of limits nesting 100,000 arrays", deep_in_limits(nested_arrays(100'000)), std::nullopt,
       std::nullopt},
      // A plan's configuration refuses unknown keys: by name, not by depth.
      {"an unknown member of the configuration nesting 500 arrays",
       [](const std::string& text) {
         return with_first_member(text, "normalized_config", R"("zz":)" + nested_arrays(500));
       },
       std::nullopt, unknown_in_plan},
  };
}

// One reader: what it says about a document (empty when it reads) and the
// prefix its failures carry.
struct Reader {
  std::string name;
  bool reads_plans = false;
  std::string prefix;
  std::function<std::string(const std::string&)> outcome;
};

class ConfigurationReaders : public ::testing::Test {
 protected:
  ConfigurationReaders() {
    fixture::RunShape shape;
    shape.mutants = {{"m1_a", core::MutationStatus::Killed, "a", 1}, {"m1_b", core::MutationStatus::Survived, "b"}};
    events_ = fixture::run_events(shape);
    auto& started = std::get<core::report::RunStarted>(events_.front());
    started.normalized_config.root = dir_.path().string();  // review opens the run's root

    plan::PlanManifest manifest;
    manifest.normalized_config = core::testing::plan_config();
    manifest.fingerprint_inputs = manifest.normalized_config.fingerprint_inputs;
    zorbek::testing::StringSink sink;
    EXPECT_TRUE(plan::write_plan_manifest_line(sink, manifest).has_value());
    plan_ = sink.text;
  }

  std::vector<Reader> readers() {
    const std::string report_path = (dir_.path() / "r.json").string();
    const std::string parse_failure = "could not parse progress report " + report_path + ": ";
    auto progress = [this, report_path](std::string (*form)(const std::vector<core::OutputEvent>&)) {
      return [this, report_path, form](const std::string& edit_name) {
        return loaded(dir_.write("r.json", edited(form(events_), edit_name)).string());
      };
    };
    return {
        {"progress, JSON Lines", false, parse_failure, progress(&fixture::as_jsonl)},
        {"progress, document", false, parse_failure, progress(&fixture::as_document)},
        {"progress, schema-2 document", false, parse_failure, progress(&fixture::as_legacy_document)},
        {"review, report", false, parse_failure,
         [this, report_path](const std::string& edit_name) {
           auto read = load_review_report(report_path, edited(fixture::as_document(events_), edit_name));
           return read ? std::string() : read.error().display();
         }},
        {"review, plan", true, "plan.manifest.invalid: ",
         [this](const std::string& edit_name) {
           auto read = plan::read_review_plan_manifest(edited(plan_, edit_name));
           return read ? std::string() : read.error().display();
         }},
        {"verify, plan", true, "plan.manifest.invalid: ",
         [this](const std::string& edit_name) {
           auto read = plan::read_saved_plan_manifest(edited(plan_, edit_name));
           return read ? std::string() : read.error().display();
         }},
    };
  }

  // The document with the named edit applied (kept for the expectation).
  std::string edited(const std::string& text, const std::string& edit_name) {
    for (const Edit& e : edits()) {
      if (e.name == edit_name) {
        last_ = e.apply(text);
        return last_;
      }
    }
    ADD_FAILURE() << "no edit " << edit_name;
    return text;
  }

  static std::string loaded(const std::string& path) {
    auto read = progress::load_progress_report(platform::real_sys(), path);
    if (!read) {
      return read.error().display();
    }
    EXPECT_TRUE(read->report.usable());
    return std::string();
  }

  zorbek::testing::TempDir dir_;
  std::vector<core::OutputEvent> events_;
  std::string plan_;
  std::string last_;  // the document the last outcome was read from
};

TEST_F(ConfigurationReaders, RefuseRepeatedKeysAndSkipUnknownMembersAtAnyDepth) {
  for (const Reader& reader : readers()) {
    for (const Edit& edit : edits()) {
      SCOPED_TRACE(reader.name + ": " + edit.name);
      const std::string got = reader.outcome(edit.name);
      const auto& refusal = reader.reads_plans ? edit.in_plan_config : edit.in_run_config;
      if (!refusal) {
        EXPECT_EQ(got.substr(0, 300), "");
        continue;
      }
      // Every document here is one line until the run event ends; the error
      // stands on the key's closing quote, its second occurrence when it is
      // repeated.
      const std::string quoted = "\"" + refusal->key + "\"";
      std::size_t at = last_.find(quoted);
      if (refusal->message.starts_with("duplicate")) {
        at = last_.find(quoted, at + 1);
      }
      EXPECT_EQ(got, reader.prefix + refusal->message + " at line 1 column " + std::to_string(at + quoted.size()));
    }
  }
}

}  // namespace
}  // namespace zorbek::cli::review
