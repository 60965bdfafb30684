// The same run, its workers finishing in different orders, gives the same
// report in every format apart from the order of the mutant events and the
// fields that record it (each event's "sequence") or time ("elapsed_ms"):
// the run machine is driven by a seeded random driver that answers its
// outstanding effects in any order (report writes in the order issued, as the
// one writer does), and the events it emits are written through each
// format's sink. Reports keep delivery order, so the comparison sorts lines
// and mutant records after dropping those fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../core/machine_fixture.hpp"
#include "core/machine.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "report_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::report {
namespace {

using namespace zorbek::core;

// The run's fixed facts: three workers, eight candidates whose results follow
// from their identity alone (survived, killed, timed out in turn).
core::testing::World fixed_world() {
  core::testing::World world;
  world.jobs = 3;
  for (std::uint64_t n = 0; n < 8; ++n) {
    world.spool.push_back(core::testing::candidate(n));
  }
  world.mutant = [](const ProcessRequest& request) {
    const std::uint64_t n = request.mutant ? std::stoull(request.mutant->substr(3), nullptr, 16) : 0;
    switch (n % 3) {
      case 0: return ProcessTermination::exit(0);
      case 1: return ProcessTermination::exit(1);
      default: return ProcessTermination::of(ProcessTermination::Kind::Timeout);
    }
  };
  return world;
}

struct Driven {
  std::vector<OutputEvent> events;
  std::vector<std::string> finish_order;  // mutant ids in the order their processes ended
};

Driven drive(std::uint32_t seed) {
  std::mt19937 rng(seed);
  core::testing::World world = fixed_world();
  core::testing::Script script(
      new_run_machine(core::testing::small_config(world.jobs), "run-d", core::testing::hard_control()));
  Driven driven;
  std::vector<RunEffect> outstanding = script.step(Start{});
  for (int steps = 0; steps < 10000 && !outstanding.empty() && !::testing::Test::HasFailure(); ++steps) {
    std::erase_if(outstanding, [&](const RunEffect& e) { return script.machine().retired.contains(run_effect_id(e)); });
    if (outstanding.empty()) {
      break;
    }
    auto index = std::uniform_int_distribution<std::size_t>(0, outstanding.size() - 1)(rng);
    if (std::holds_alternative<EmitReport>(outstanding[index])) {
      index = static_cast<std::size_t>(
          std::find_if(outstanding.begin(), outstanding.end(),
                       [](const RunEffect& e) { return std::holds_alternative<EmitReport>(e); }) -
          outstanding.begin());
    }
    RunEffect effect = std::move(outstanding[index]);
    outstanding.erase(outstanding.begin() + static_cast<std::ptrdiff_t>(index));
    if (const auto* run = std::get_if<RunMutant>(&effect); run != nullptr && run->request.mutant) {
      driven.finish_order.push_back(*run->request.mutant);
    }
    for (auto& next : script.step(world.answer(effect))) {
      outstanding.push_back(std::move(next));
    }
  }
  EXPECT_EQ(script.machine().phase, RunPhase::Finished) << "seed " << seed << "\n" << script.log();
  driven.events = script.reports();
  return driven;
}

// An event object without the fields of report order and timing, as text.
std::string event_without_order(json::Value event) {
  if (event.kind() == json::Kind::object) {
    std::erase_if(event.as_object(),
                  [](const json::Member& m) { return m.key == "sequence" || m.key == "elapsed_ms"; });
  }
  std::string out;
  json::Writer w(out);
  json::write_value(w, event);
  return out;
}

// The report's lines, sorted; JSON lines are read and written back without
// their order and timing fields, and a JSON document's mutant records are
// sorted the same way.
std::vector<std::string> comparable(const std::string& text, OutputFormat format) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (format == OutputFormat::human) {
      lines.push_back(line);
      continue;
    }
    auto parsed = json::parse_document(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (!parsed) {
      continue;
    }
    json::Value value = std::move(*parsed);
    const json::Value* mutants = value.find("mutants");
    if (format == OutputFormat::json && mutants != nullptr && mutants->kind() == json::Kind::array) {
      for (auto& member : value.as_object()) {
        if (member.key == "mutants") {
          for (auto& mutant : member.value.as_array()) {
            lines.push_back(event_without_order(std::move(mutant)));
          }
          member.value = json::Value(json::Value::Array{});
        } else {
          member.value = json::Value(event_without_order(std::move(member.value)));
        }
      }
    }
    lines.push_back(event_without_order(std::move(value)));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(ReportDeterminism, WorkerFinishOrderDoesNotChangeTheReport) {
  const Driven first = drive(1);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::size_t finished = 0;
  for (const auto& event : first.events) {
    if (std::holds_alternative<core::report::MutantFinished>(event)) {
      ++finished;
    }
  }
  ASSERT_EQ(finished, 8U);

  zorbek::testing::TempDir dir;
  const OutputFormat formats[] = {OutputFormat::jsonl, OutputFormat::json, OutputFormat::human};
  std::vector<testing::Written> expected;
  for (OutputFormat format : formats) {
    expected.push_back(testing::write_all_events(format, first.events, dir.path().string()));
  }

  bool order_differed = false;
  for (std::uint32_t seed = 2; seed <= 40 && !::testing::Test::HasFailure(); ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const Driven other = drive(seed);
    order_differed = order_differed || other.finish_order != first.finish_order;
    for (std::size_t f = 0; f < std::size(formats); ++f) {
      const auto written = testing::write_all_events(formats[f], other.events, dir.path().string());
      EXPECT_EQ(comparable(written.out, formats[f]), comparable(expected[f].out, formats[f]));
      EXPECT_EQ(comparable(written.diagnostics, formats[f]), comparable(expected[f].diagnostics, formats[f]));
    }
  }
  // Otherwise the test proves nothing about finish order.
  EXPECT_TRUE(order_differed);
}

}  // namespace
}  // namespace zorbek::cli::report
