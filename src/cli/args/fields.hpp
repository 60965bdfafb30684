#pragma once
// One field list per argument record: each entry is the argument's definition
// together with the place its value goes in the record, so the definition
// (name, kind) and the reading back cannot drift apart. A field's kind decides
// how its text is read; its destination's type decides how many values it
// takes (one, an optional one, or a list).

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/args/byte_size.hpp"
#include "cli/args/cli_error.hpp"
#include "cli/args/command_def.hpp"
#include "cli/args/enums.hpp"
#include "cli/args/option_values.hpp"
#include "cli/args/text.hpp"
#include "core/run_config.hpp"
#include "util/expected.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::args {

// When a field is read while the parse result becomes a command. The first
// failure in this order is the one reported, whatever the order of the
// options in the table or on the command line; within a step, table order.
enum class CheckStep : std::uint8_t {
  Parsed,       // already judged by the parser: reading cannot fail
  Targets,      // the project root and the target selectors
  Session,      // the session database path
  Output,       // the metrics path
  Limits,       // durations and byte sizes
  WorkerPaths,  // the worker's import directories
};

template <class Record>
struct Field {
  ArgDef def;
  CheckStep step = CheckStep::Parsed;
  bool selects_target = false;  // giving it counts as choosing a target
  std::function<std::expected<void, CliError>(const Matches&, Record&)> read;
};

// A destination inside a member: `record.*outer.*inner`.
template <class Record, class Outer, class T>
struct Nested {
  Outer Record::*outer;
  T Outer::*inner;
};

template <class Record, class Outer, class T>
Nested<Record, Outer, T> nested(Outer Record::*outer, T Outer::*inner) {
  return {outer, inner};
}

// A destination that is not a plain member: `set` receives the value read.
template <class Record, class T>
struct Store {
  void (*set)(Record&, T);
};

namespace fields_detail {

template <class Target>
struct TargetTraits;
template <class Record, class T>
struct TargetTraits<T Record::*> {
  using record = Record;
  using value = T;
};
template <class Record, class Outer, class T>
struct TargetTraits<Nested<Record, Outer, T>> {
  using record = Record;
  using value = T;
};
template <class Record, class T>
struct TargetTraits<Store<Record, T>> {
  using record = Record;
  using value = T;
};

template <class Record, class T, class V>
void put(T Record::*member, Record& record, V&& value) {
  record.*member = std::forward<V>(value);
}
template <class Record, class Outer, class T, class V>
void put(const Nested<Record, Outer, T>& target, Record& record, V&& value) {
  (record.*target.outer).*target.inner = std::forward<V>(value);
}
template <class Record, class T, class V>
void put(const Store<Record, T>& target, Record& record, V&& value) {
  target.set(record, std::forward<V>(value));
}

enum class Shape { One, Optional, List };

template <class T>
struct ShapeOf {
  static constexpr Shape shape = Shape::One;
  using element = T;
};
template <class T>
struct ShapeOf<std::optional<T>> {
  static constexpr Shape shape = Shape::Optional;
  using element = T;
};
template <class T>
struct ShapeOf<std::vector<T>> {
  static constexpr Shape shape = Shape::List;
  using element = T;
};

template <ValueKind>
inline constexpr bool k_kind_without_reader = false;

inline CliError missing(const std::string& id) {
  return CliError{CliError::Parse{raw_parse_error(ParseErrorKind::MissingRequiredArgument,
                                                  "the following required argument was not provided: " + id)}};
}

[[noreturn]] inline void mismatch(const std::string& id) {
  util::fatal_internal("command line: value of " + id + " does not match its definition");
}

// One typed text read as a value of kind `K` into a `T`. The parser has
// judged the first six kinds already, so a refusal there is an internal fault.
template <ValueKind K, class T>
std::expected<T, CliError> read_value(const std::string& text, const std::string& id, const std::string& option) {
  if constexpr (K == ValueKind::Flag) {
    static_assert(std::is_same_v<T, bool>);
    return text == "true";
  } else if constexpr (K == ValueKind::Unsigned) {
    static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
    std::optional<std::uint64_t> value = parse_unsigned_decimal(text);
    if (!value || *value > static_cast<std::uint64_t>(static_cast<T>(-1))) {
      mismatch(id);
    }
    return static_cast<T>(*value);
  } else if constexpr (K == ValueKind::Choice) {
    static_assert(std::is_enum_v<T>);
    std::optional<T> value = enum_from_name<T>(text);
    if (!value) {
      mismatch(id);
    }
    return *value;
  } else if constexpr (K == ValueKind::NativeString && std::is_same_v<T, core::CommandArg>) {
    return core::CommandArg{core::CommandArg::Kind::Unix, text, {}};
  } else if constexpr (K == ValueKind::Text || K == ValueKind::Path || K == ValueKind::NativeString) {
    static_assert(std::is_same_v<T, std::string>);
    return text;
  } else if constexpr (K == ValueKind::TextPath) {
    return path_text_option(text, option);
  } else if constexpr (K == ValueKind::AbsolutePath) {
    return resolve_metrics_path(text, option);
  } else if constexpr (K == ValueKind::LineRange) {
    return parse_line_selection(text, option);
  } else if constexpr (K == ValueKind::Symbol) {
    return parse_symbol_selection(text, option);
  } else if constexpr (K == ValueKind::Duration) {
    return parse_duration_option(text, option);
  } else if constexpr (K == ValueKind::DurationOrAuto) {
    return parse_mutant_timeout_option(text, option);
  } else if constexpr (K == ValueKind::ByteSize) {
    return parse_byte_size(text, option);
  } else {
    static_assert(k_kind_without_reader<K>);
  }
}

}  // namespace fields_detail

// The field of kind `K` whose value goes to `target`: a data member, a
// `nested` member or a `Store`. One value must be there (a default or
// `required` guarantees it); an optional is left empty when the argument is
// absent; a list takes every value in command-line order.
template <ValueKind K, class Target>
Field<typename fields_detail::TargetTraits<Target>::record> field(Target target, ArgDef def) {
  using Record = typename fields_detail::TargetTraits<Target>::record;
  using Value = typename fields_detail::TargetTraits<Target>::value;
  using Element = typename fields_detail::ShapeOf<Value>::element;
  constexpr fields_detail::Shape shape = fields_detail::ShapeOf<Value>::shape;
  def.kind = K;
  if constexpr (K == ValueKind::Choice) {
    def.possible_values = enum_value_names<Element>();
  }
  if constexpr (shape == fields_detail::Shape::List) {
    def.occurrence = Occurrence::Repeated;
  }
  std::string id = def.id;
  std::string option = option_name(def);
  Field<Record> result{std::move(def), CheckStep::Parsed, false, {}};
  result.read = [target, id, option](const Matches& m, Record& r) -> std::expected<void, CliError> {
    const ArgMatch* match = m.find(id);
    bool present = match != nullptr && !match->values.empty();
    if constexpr (shape == fields_detail::Shape::List) {
      Value values;
      if (match != nullptr) {
        for (const std::string& text : match->values) {
          ZORBEK_TRY_ASSIGN(Element value, (fields_detail::read_value<K, Element>(text, id, option)));
          values.push_back(std::move(value));
        }
      }
      fields_detail::put(target, r, std::move(values));
    } else if constexpr (shape == fields_detail::Shape::Optional) {
      if (present) {
        ZORBEK_TRY_ASSIGN(Element value, (fields_detail::read_value<K, Element>(match->values.front(), id, option)));
        fields_detail::put(target, r, Value(std::move(value)));
      }
    } else {
      if (!present) {
        return std::unexpected(fields_detail::missing(id));
      }
      ZORBEK_TRY_ASSIGN(Value value, (fields_detail::read_value<K, Value>(match->values.front(), id, option)));
      fields_detail::put(target, r, std::move(value));
    }
    return {};
  };
  return result;
}

// The field, read at `step` instead of with the parsed values.
template <class Record>
Field<Record> in_step(CheckStep step, Field<Record> field) {
  field.step = step;
  return field;
}

// The field, counted among the target selectors.
template <class Record>
Field<Record> target_selector(Field<Record> field) {
  field.selects_target = true;
  return field;
}

// Adds the record's group (named after the record, members in field order
// unless `with_members` is false) and then its arguments.
template <class Record>
void add_fields(CommandDef& command, const std::string& group_id, const std::vector<Field<Record>>& fields,
                bool with_members = true) {
  GroupDef group{group_id, {}, false, true};
  for (const Field<Record>& field : fields) {
    if (with_members) {
      group.members.push_back(field.def.id);
    }
    command.args.push_back(field.def);
  }
  command.groups.push_back(std::move(group));
}

// Reads every field in step order (table order within a step); the first
// failure is returned and nothing after it is read.
template <class Record>
std::expected<void, CliError> read_fields(const Matches& matches, const std::vector<Field<Record>>& fields,
                                          Record& record) {
  std::vector<const Field<Record>*> ordered;
  for (const Field<Record>& field : fields) {
    ordered.push_back(&field);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Field<Record>* a, const Field<Record>* b) { return a->step < b->step; });
  for (const Field<Record>* field : ordered) {
    ZORBEK_TRY(field->read(matches, record));
  }
  return {};
}

// True when any target selector among `fields` was given explicitly.
template <class Record>
bool target_selector_given(const Matches& matches, const std::vector<Field<Record>>& fields) {
  return std::any_of(fields.begin(), fields.end(), [&](const Field<Record>& field) {
    const ArgMatch* match = matches.find(field.def.id);
    return field.selects_target && match != nullptr && match->explicit_given;
  });
}

}  // namespace zorbek::cli::args
