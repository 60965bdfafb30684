/*
 * Ties command-line arguments to struct members through pairs of a definition and a reader
 * closure. The factory functions build these pairs from a pointer to member; add_fields copies the
 * definitions into a CommandDef, and read_fields later runs the closures of the same list over the
 * Matches to fill a record. The argument's id links the two halves. An absent required value comes
 * back as a ParseError, while text that does not convert is treated as an internal failure,
 * because the definition should already have ruled it out.
 */
#pragma once
// One field list per argument record: each entry is the argument's definition
// together with the way its value moves back into the record, so adding the
// arguments and reading them back cannot drift apart.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/args/command_def.hpp"
#include "cli/args/enums.hpp"
#include "cli/args/text.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::args {

template <class Record>
struct Field {
  ArgDef def;
  // Holds its own copies of the id and the member pointer, so it does not depend on the factory's
  // locals or on `def`.
  std::function<std::expected<void, ParseError>(const Matches&, Record&)> read;
};

namespace fields_detail {

inline ParseError missing(const std::string& id) {
  return raw_parse_error(ParseErrorKind::MissingRequiredArgument,
                         "the following required argument was not provided: " + id);
}

// The one value of a single-valued argument, or none when it is absent.
inline const std::string* single(const Matches& m, const std::string& id) {
  const ArgMatch* match = m.find(id);
  // A match without values counts as absent, just like no match.
  if (match == nullptr || match->values.empty()) {
    return nullptr;
  }
  return &match->values.front();
}

// N must be an unsigned type: casting -1 to it gives its largest value, which serves as the upper
// bound. For an 8-bit N that is 255, so "256" ends in the fatal branch instead of being cut down
// to 0.
template <class N>
N number(const std::string& text, const std::string& id) {
  std::optional<std::uint64_t> value = parse_unsigned_decimal(text);
  if (!value || *value > static_cast<std::uint64_t>(static_cast<N>(-1))) {
    util::fatal_internal("command line: value of " + id + " does not match its definition");
  }
  return static_cast<N>(*value);
}

// Looks the text up in the same name table that fills possible_values in the enum factories, so a
// miss means that definition and reader disagree.
template <class E>
E choice(const std::string& text, const std::string& id) {
  std::optional<E> value = enum_from_name<E>(text);
  if (!value) {
    util::fatal_internal("command line: value of " + id + " does not match its definition");
  }
  return *value;
}

}  // namespace fields_detail

// A single value that the definition guarantees (a default or `required`).
template <class Record>
Field<Record> text_field(std::string Record::*member, ArgDef def) {
  // The id is copied before `def` is moved from; the initializers in the braces run left to right,
  // so the closure could no longer take it from there.
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            if (value == nullptr) {
              return std::unexpected(fields_detail::missing(id));
            }
            r.*member = *value;
            return {};
          }};
}

// An absent argument is no error here: it resets the member to nullopt, replacing whatever the
// record held before.
template <class Record>
Field<Record> optional_text_field(std::optional<std::string> Record::*member, ArgDef def) {
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            r.*member = value == nullptr ? std::nullopt : std::optional<std::string>(*value);
            return {};
          }};
}

template <class Record>
Field<Record> list_field(std::vector<std::string> Record::*member, ArgDef def) {
  // Set here whatever the caller chose, since the reader takes over the whole list of values. An
  // absent argument leaves an empty vector.
  def.occurrence = Occurrence::Repeated;
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const ArgMatch* match = m.find(id);
            r.*member = match == nullptr ? std::vector<std::string>{} : match->values;
            return {};
          }};
}

// A flag is read from text like other values, and only "true" sets it. Absence is an error, not
// false, so the matches must hold a value even for a flag that was not given.
template <class Record>
Field<Record> flag_field(bool Record::*member, ArgDef def) {
  def.kind = ValueKind::Flag;
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            if (value == nullptr) {
              return std::unexpected(fields_detail::missing(id));
            }
            r.*member = *value == "true";
            return {};
          }};
}

template <class Record, class N>
Field<Record> number_field(N Record::*member, ArgDef def) {
  // Overrides the caller's kind, so that the definition agrees with the numeric conversion in the
  // reader.
  def.kind = ValueKind::Unsigned;
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            if (value == nullptr) {
              return std::unexpected(fields_detail::missing(id));
            }
            r.*member = fields_detail::number<N>(*value, id);
            return {};
          }};
}

template <class Record, class N>
Field<Record> optional_number_field(std::optional<N> Record::*member, ArgDef def) {
  def.kind = ValueKind::Unsigned;
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            // The conversion runs only when a value is present, so absence never reaches the fatal
            // branch in number.
            r.*member = value == nullptr ? std::nullopt : std::optional<N>(fields_detail::number<N>(*value, id));
            return {};
          }};
}

template <class Record, class E>
Field<Record> enum_field(E Record::*member, ArgDef def) {
  def.kind = ValueKind::Choice;
  // Any list the caller put in `def` is replaced by the names of E, the ones choice matches
  // against.
  def.possible_values = enum_value_names<E>();
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            if (value == nullptr) {
              return std::unexpected(fields_detail::missing(id));
            }
            r.*member = fields_detail::choice<E>(*value, id);
            return {};
          }};
}

template <class Record, class E>
Field<Record> optional_enum_field(std::optional<E> Record::*member, ArgDef def) {
  def.kind = ValueKind::Choice;
  def.possible_values = enum_value_names<E>();
  std::string id = def.id;
  return {std::move(def), [member, id](const Matches& m, Record& r) -> std::expected<void, ParseError> {
            const std::string* value = fields_detail::single(m, id);
            // As in enum_field, the text must be one of E's names; only absence gives nullopt.
            r.*member = value == nullptr ? std::nullopt : std::optional<E>(fields_detail::choice<E>(*value, id));
            return {};
          }};
}

// Adds the record's group (named after the record, members in field order
// unless `with_members` is false) and then its arguments.
template <class Record>
void add_fields(CommandDef& command, const std::string& group_id, const std::vector<Field<Record>>& fields,
                bool with_members = true) {
  GroupDef group{group_id, {}, false, true};
  for (const Field<Record>& field : fields) {
    // Without members the group is still added, just empty, and the arguments are defined either
    // way.
    if (with_members) {
      group.members.push_back(field.def.id);
    }
    // Copied rather than moved, because read_fields needs the same list, closures included, after
    // parsing.
    command.args.push_back(field.def);
  }
  command.groups.push_back(std::move(group));
}

// Runs the readers in list order and stops at the first error. Fields read before it stay written,
// so the record is complete only when the result holds no error.
template <class Record>
std::expected<void, ParseError> read_fields(const Matches& matches, const std::vector<Field<Record>>& fields,
                                            Record& record) {
  for (const Field<Record>& field : fields) {
    if (auto read = field.read(matches, record); !read) {
      return read;
    }
  }
  return {};
}

}  // namespace zorbek::cli::args
