#pragma once
// Log events, their fields and spans.
//
// An event is formatted on the thread that emits it, so its fields may point
// at the caller's data. A span is the context events happen in; it is a value
// that the code carrying it passes along (a coroutine keeps it in its frame),
// never a thread-local stack, so it stays right when a coroutine resumes on
// another thread.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/log/filter.hpp"

namespace zorbek::cli::log {

// Targets of the system's events; every target begins with "zorbek_cli".
inline constexpr std::string_view k_root_target = "zorbek_cli";
inline constexpr std::string_view k_progress_target = "zorbek_cli::progress";
inline constexpr std::string_view k_analyzer_target = "zorbek_cli::analyzer";
inline constexpr std::string_view k_plan_target = "zorbek_cli::plan";

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, std::string_view>;

// One name=value pair of an event. Integers keep their signedness; anything
// convertible to a string view is text.
struct Field {
  std::string_view name;
  FieldValue value;

  Field(std::string_view field_name, bool v) : name(field_name), value(v) {}
  template <std::signed_integral T>
  Field(std::string_view field_name, T v) : name(field_name), value(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Field(std::string_view field_name, T v)
      : name(field_name), value(static_cast<std::uint64_t>(v)) {}
  template <typename T>
  requires std::convertible_to<const T&, std::string_view> Field(std::string_view field_name, const T& v)
      : name(field_name), value(std::string_view(v)) {}
};

// A field whose text is owned, as a span keeps it for its lifetime.
struct OwnedField {
  std::string name;
  std::variant<bool, std::int64_t, std::uint64_t, std::string> value;
};

// One enabled span: its identity, its fields and the span it was opened in.
struct SpanNode {
  Level level;
  std::string target;
  std::string name;
  std::vector<OwnedField> fields;
  std::shared_ptr<const SpanNode> parent;
};

// A handle to the innermost enabled span, or to none (the root). Cheap to
// copy; safe to use from any thread.
class Span {
 public:
  Span() = default;

  // Opens a span inside `parent`. When no layer wants a span of this level and
  // target, the result is `parent` itself, so events inside still carry the
  // enclosing enabled spans.
  [[nodiscard]] static Span open(Level level, std::string_view target, std::string_view name, const Span& parent,
                                 std::initializer_list<Field> fields = {});

  // This span with the value of one of its fields replaced by `field`'s: a
  // span is never changed in place, so events already made keep what they
  // carried. A field the span was not opened with is not added, and the
  // root stays the root.
  [[nodiscard]] Span record(Field field) const;

  [[nodiscard]] const SpanNode* node() const noexcept { return node_.get(); }
  [[nodiscard]] bool is_root() const noexcept { return node_ == nullptr; }

  // Builds a span node directly; for layers and tests.
  [[nodiscard]] static Span make(Level level, std::string_view target, std::string_view name, const Span& parent,
                                 std::initializer_list<Field> fields);

 private:
  explicit Span(std::shared_ptr<const SpanNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const SpanNode> node_;
};

// An event as the formatters see it.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

}  // namespace zorbek::cli::log
