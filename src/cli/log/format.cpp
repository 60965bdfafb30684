/*
 * Turns an event, its chain of spans and a time into one line ending in a newline, as text or as
 * JSON. Each layout has its own builder, which appends to a single string and visits the field
 * values by type. Names, messages and string values pass through an escaper, while punctuation and
 * numbers are written directly. No state is kept between calls, so several threads may format at
 * once.
 */
#include "cli/log/format.hpp"

#include <ctime>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "util/escape.hpp"

namespace zorbek::cli::log {
namespace {

// Field values of events and spans seen alike: the text of an owned field is
// viewed in place.
using ValueView = FieldValue;

// The returned text points into `field`, so it must not outlive the span node that owns it. The
// lambda's explicit return type lets its branches, which yield different types, share one result.
ValueView view_of(const OwnedField& field) {
  return std::visit(
      [](const auto& v) -> ValueView {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return std::string_view(v);
        } else {
          return v;
        }
      },
      field.value);
}

void append_text_value(std::string& out, const ValueView& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          util::append_escaped(out, v, util::k_log_text_quoted);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void append_json_value(std::string& out, const ValueView& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          out.push_back('"');
          util::append_escaped(out, v, util::k_log_json);
          out.push_back('"');
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

// Writes the key and its colon but no comma; separators are left to the callers.
void append_json_key(std::string& out, std::string_view key) {
  out.push_back('"');
  util::append_escaped(out, key, util::k_log_json);
  out.append("\":");
}

// Parent links lead from the innermost span outwards, so the chain is collected that way and then
// reversed. A null span gives an empty chain. The plain pointers stay valid while the caller keeps
// the innermost node alive, because each node shares ownership of its parent.
std::vector<const SpanNode*> outermost_first(const SpanNode* span) {
  std::vector<const SpanNode*> chain;
  for (const SpanNode* s = span; s != nullptr; s = s->parent.get()) {
    chain.push_back(s);
  }
  return {chain.rbegin(), chain.rend()};
}

// Adds no space after the colon, so nested spans join up: `run` with field `id` 7 around a `test`
// without fields gives `run{id=7}:test:`.
void append_text_span(std::string& out, const SpanNode& span) {
  util::append_escaped(out, span.name, util::k_log_text);
  if (!span.fields.empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& f : span.fields) {
      if (!first) {
        out.push_back(' ');
      }
      first = false;
      util::append_escaped(out, f.name, util::k_log_text);
      out.push_back('=');
      append_text_value(out, view_of(f));
    }
    out.push_back('}');
  }
  out.push_back(':');
}

// For an Info event with target `zorbek_cli`, message `done`, field `exit_code` 0 and span `run`,
// the timestamp is followed by two spaces and `INFO run: zorbek_cli: done exit_code=0`. The level
// is right-aligned to five characters, so the text after it starts in the same column for every
// level.
std::string format_text(const Event& event, const SpanNode* span, std::chrono::system_clock::time_point at) {
  std::string out = format_timestamp(at);
  fmt::format_to(std::back_inserter(out), " {:>5} ", level_name(event.level));
  auto chain = outermost_first(span);
  for (const SpanNode* s : chain) {
    append_text_span(out, *s);
  }
  // The space sets the spans off from the target. Without spans, the one after the level already
  // does that.
  if (!chain.empty()) {
    out.push_back(' ');
  }
  util::append_escaped(out, event.target, util::k_log_text);
  out.append(": ");
  util::append_escaped(out, event.message, util::k_log_text);
  for (const auto& f : event.fields) {
    out.push_back(' ');
    util::append_escaped(out, f.name, util::k_log_text);
    out.push_back('=');
    append_text_value(out, f.value);
  }
  out.push_back('\n');
  return out;
}

void append_json_span(std::string& out, const SpanNode& span) {
  out.push_back('{');
  append_json_key(out, "name");
  append_json_value(out, std::string_view(span.name));
  for (const auto& f : span.fields) {
    out.push_back(',');
    append_json_key(out, f.name);
    append_json_value(out, view_of(f));
  }
  out.push_back('}');
}

std::string format_json(const Event& event, const SpanNode* span, std::chrono::system_clock::time_point at) {
  std::string out = "{";
  append_json_key(out, "timestamp");
  // The timestamp string is a temporary that lives until the end of this statement, so the view of
  // it holds during the append.
  append_json_value(out, std::string_view(format_timestamp(at)));
  out.push_back(',');
  append_json_key(out, "level");
  append_json_value(out, level_name(event.level));
  out.push_back(',');
  append_json_key(out, "fields");
  out.push_back('{');
  append_json_key(out, "message");
  append_json_value(out, event.message);
  // The message is already in the object, so each field can start with a comma without a test for
  // the first.
  for (const auto& f : event.fields) {
    out.push_back(',');
    append_json_key(out, f.name);
    append_json_value(out, f.value);
  }
  out.append("},");
  append_json_key(out, "target");
  append_json_value(out, event.target);
  // `span` holds the innermost span, and `spans` the whole chain from the outermost, with the
  // innermost repeated at its end. An event at the root has neither key.
  if (span != nullptr) {
    out.push_back(',');
    append_json_key(out, "span");
    append_json_span(out, *span);
    out.push_back(',');
    append_json_key(out, "spans");
    out.push_back('[');
    bool first = true;
    for (const SpanNode* s : outermost_first(span)) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      append_json_span(out, *s);
    }
    out.push_back(']');
  }
  out.append("}\n");
  return out;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point at) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative fraction. One microsecond
  // before the epoch gives 0 seconds and -1, corrected to -1 seconds and 999999, which prints as
  // 1969-12-31T23:59:59.999999Z.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Fills the caller's own struct instead of a shared static one, which matters because events are
  // formatted on the threads that emit them. The years in it count from 1900 and the months from
  // 0, hence the additions below.
  gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

std::string format_event(Layout layout, const Event& event, const SpanNode* span,
                         std::chrono::system_clock::time_point at) {
  return layout == Layout::Text ? format_text(event, span, at) : format_json(event, span, at);
}

}  // namespace zorbek::cli::log
