#pragma once
// The record-reader framework: a record is described once, as a constexpr
// table of its fields, and that table reads it (object form and array form, on
// the text, parsed-value and buffered paths) and writes it.
//
//   struct ByteSpan { std::uint64_t start = 0; std::uint64_t length = 0; };
//   constexpr auto json_record(json::Tag<ByteSpan>) {
//     return json::record<ByteSpan>("ByteSpan", json::UnknownKeys::ignore,
//                                   json::field("start", &ByteSpan::start),
//                                   json::field("length", &ByteSpan::length));
//   }
//   auto span = json::read_text<ByteSpan>(R"({"start":3,"length":9})");
//   std::string text = json::to_json(*span);
//
// `json_record` (or `json_kind` for any other kind) is found by argument-
// dependent lookup, so it lives next to the type. A field's kind comes from
// its member type (u32, u64, bool, std::string, std::optional, std::vector,
// Value, records and enumerations with their own hooks) unless one is given:
// `json::field("root", &RunConfig::root, json::path)`.
//
// Presence: a std::optional member is nullable (absent key or null: none; the
// array form still needs its element); `json::defaulted` makes an absent key or
// a missing trailing element keep the member's value in `T{}`; `json::required`
// keeps an optional member's key required; every other field is required. `json::omit_when_empty` makes the writer
// leave out the key when the value is empty or absent, `json::omit_when_default` when it equals its type's value
// `M{}` (the pair of a defaulted field that is written only when it says something).
//
// `json::flatten` on a record member puts that record's keys at this level
// (object form only): keys that name none of the outer fields are held, in
// visiting order, until the object closes; then the outer missing fields are
// settled, the held entries are read as the inner record's fields on the
// buffered path (repeats are duplicate-field errors, missing ones
// missing-field errors), and a held key that neither takes fails with the
// short "unknown field `k`".
//
// Reading follows the record conventions exactly: a repeated key fails with
// "duplicate field", an unknown key is skipped (any depth, no recursion) or
// refused with "unknown field `k`, expected ...", missing fields are settled in
// field order after the object closes, a short array fails with "invalid
// length j, expected struct Name with N elements", a long one with the path's
// error. No partial record is ever returned.
//
// Other pieces: `.checked(fn)` runs a check after reading (its message becomes
// the error), `.accept_object_only()`, `.as_variant_payload()` and
// `.without_length_in_description()` adjust forms and wordings; kinds.hpp has
// the value kinds (u32 ... nonzero_usize, i128, path, list, optional,
// any_value, raw_text), enumeration.hpp the enumeration forms. An internally
// tagged value is read by buffering it (`read_tree(reader, Path::buffered)`),
// taking its tag (`take_member`) and reading the rest with `read_buffered`;
// `TextReader::locate` gives such errors the text position.

#include <array>
#include <bit>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/enumeration.hpp"
#include "json/kinds.hpp"

namespace zorbek::json {

template <class T>
struct Tag {};

enum class UnknownKeys : std::uint8_t { ignore, reject };
enum class Presence : std::uint8_t { required, nullable, defaulted, nullable_defaulted };

struct DefaultedOption {};
inline constexpr DefaultedOption defaulted{};
struct OmitWhenEmptyOption {};
inline constexpr OmitWhenEmptyOption omit_when_empty{};
struct OmitWhenDefaultOption {};
inline constexpr OmitWhenDefaultOption omit_when_default{};
// The member is a record whose keys stand at this record's own level.
struct FlattenOption {};
inline constexpr FlattenOption flatten{};
// The key must be present even though the member is a std::optional (whose
// kind then decides what null means, see `json::present`).
struct RequiredOption {};
inline constexpr RequiredOption required{};

template <class T>
concept HasRecord = requires {
  json_record(Tag<T>{});
};
template <class T>
concept HasKind = requires {
  json_kind(Tag<T>{});
};

template <class T>
struct RecordKind;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using inner = T;
};
}  // namespace detail

// The kind used for a member of type M when the field names none.
template <class M>
constexpr auto default_kind() {
  if constexpr (HasKind<M>) {
    return json_kind(Tag<M>{});
  } else if constexpr (HasRecord<M>) {
    return RecordKind<M>{};
  } else if constexpr (std::is_same_v<M, bool>) {
    return boolean;
  } else if constexpr (std::is_same_v<M, std::uint8_t>) {
    return u8;
  } else if constexpr (std::is_same_v<M, std::uint16_t>) {
    return u16;
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return u32;
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return u64;
  } else if constexpr (std::is_same_v<M, std::int32_t>) {
    return i32;
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return i64;
  } else if constexpr (std::is_same_v<M, Int128>) {
    return i128;
  } else if constexpr (std::is_same_v<M, UInt128>) {
    return u128;
  } else if constexpr (std::is_same_v<M, double>) {
    return f64;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<M, Value>) {
    return any_value;
  } else if constexpr (detail::IsOptional<M>::value) {
    return optional(default_kind<typename detail::IsOptional<M>::inner>());
  } else if constexpr (detail::IsVector<M>::value) {
    return list(default_kind<typename detail::IsVector<M>::inner>());
  } else {
    static_assert(sizeof(M) == 0, "no JSON kind for this type: give one to json::field or define json_kind");
  }
}

// A member of a member: `json::via(&Event::header, &Header::sequence)` lets a
// record's table name the fields of a nested struct as its own keys.
template <class T, class Mid, class M>
struct MemberPath {
  Mid T::*outer;
  M Mid::*inner;
};
template <class T, class Mid, class M>
constexpr MemberPath<T, Mid, M> via(Mid T::*outer, M Mid::*inner) {
  return {outer, inner};
}

namespace detail {
template <class T, class M>
constexpr M& member_ref(T& t, M T::*m) {
  return t.*m;
}
template <class T, class M>
constexpr const M& member_ref(const T& t, M T::*m) {
  return t.*m;
}
template <class T, class Mid, class M>
constexpr M& member_ref(T& t, const MemberPath<T, Mid, M>& p) {
  return (t.*(p.outer)).*(p.inner);
}
template <class T, class Mid, class M>
constexpr const M& member_ref(const T& t, const MemberPath<T, Mid, M>& p) {
  return (t.*(p.outer)).*(p.inner);
}
}  // namespace detail

template <class T, class M, class K, bool Flat = false, class Access = M T::*>
struct Field {
  static constexpr bool flattened = Flat;
  std::string_view key;
  Access member;
  K kind;
  Presence presence;
  bool omit_empty;
  bool omit_default = false;
};

namespace detail {
template <class T, class M, class Access, class... Opts>
constexpr auto make_field(std::string_view key, Access member, Opts... opts) {
  constexpr bool has_defaulted = (std::is_same_v<Opts, DefaultedOption> || ...);
  constexpr bool has_required = (std::is_same_v<Opts, RequiredOption> || ...);
  constexpr bool has_omit = (std::is_same_v<Opts, OmitWhenEmptyOption> || ...);
  constexpr bool has_omit_default = (std::is_same_v<Opts, OmitWhenDefaultOption> || ...);
  constexpr bool has_flatten = (std::is_same_v<Opts, FlattenOption> || ...);
  static_assert(!has_flatten || HasRecord<M>, "only a record member can be flattened");
  constexpr std::size_t kinds = (std::size_t{ValueKindLike<Opts>} + ... + 0);
  static_assert(kinds <= 1, "a field takes at most one kind");
  static_assert(!(has_required && has_defaulted), "a field is either required or defaulted");
  constexpr bool nullable = IsOptional<M>::value;
  constexpr Presence presence = has_required ? Presence::required
                                : nullable   ? (has_defaulted ? Presence::nullable_defaulted : Presence::nullable)
                                             : (has_defaulted ? Presence::defaulted : Presence::required);
  auto given = [&] {
    if constexpr (kinds == 0) {
      return default_kind<M>();
    } else {
      auto pick = [](auto... o) {
        return std::get<0>(std::tuple_cat([](auto x) {
          if constexpr (ValueKindLike<decltype(x)>) {
            return std::tuple<decltype(x)>(x);
          } else {
            return std::tuple<>();
          }
        }(o)...));
      };
      return pick(opts...);
    }
  }();
  using Given = decltype(given);
  if constexpr (std::is_same_v<typename Given::value_type, M>) {
    return Field<T, M, Given, has_flatten, Access>{key, member, given, presence, has_omit, has_omit_default};
  } else {
    // A kind of V given for a std::optional<V> member reads null as none.
    static_assert(nullable && std::is_same_v<std::optional<typename Given::value_type>, M>,
                  "the field's kind does not produce the member's type");
    return Field<T, M, OptionalKind<Given>, false, Access>{key,      member,   OptionalKind<Given>{given},
                                                           presence, has_omit, has_omit_default};
  }
}
}  // namespace detail

// A field of record T: key, member (or a `json::via` path), then optionally a
// kind and the options json::defaulted, json::required and
// json::omit_when_empty (or json::omit_when_default), in any order.
template <class T, class M, class... Opts>
constexpr auto field(std::string_view key, M T::*member, Opts... opts) {
  return detail::make_field<T, M>(key, member, opts...);
}
template <class T, class Mid, class M, class... Opts>
constexpr auto field(std::string_view key, MemberPath<T, Mid, M> member_path, Opts... opts) {
  static_assert(!(std::is_same_v<Opts, FlattenOption> || ...), "a member path cannot be flattened");
  return detail::make_field<T, M>(key, member_path, opts...);
}

template <class T, class... F>
struct Record {
  using Check = std::expected<void, std::string> (*)(T&);
  static constexpr std::size_t size = sizeof...(F);

  std::string_view name;
  UnknownKeys unknown = UnknownKeys::ignore;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys{};
  std::array<Presence, sizeof...(F)> presence{};
  std::string_view prefix = "struct ";
  bool count_in_length = true;
  bool object_only = false;
  Check check = nullptr;

  // Runs after a successful read; its message becomes the reading error.
  constexpr Record checked(Check c) const {
    Record r = *this;
    r.check = c;
    return r;
  }
  // Named "struct variant Enum::Variant" in errors (payload records).
  constexpr Record as_variant_payload() const {
    Record r = *this;
    r.prefix = "struct variant ";
    return r;
  }
  // The too-short description is the short one ("struct Duration").
  constexpr Record without_length_in_description() const {
    Record r = *this;
    r.count_in_length = false;
    return r;
  }
  // The array form is refused (invalid type: sequence).
  constexpr Record accept_object_only() const {
    Record r = *this;
    r.object_only = true;
    return r;
  }

  [[nodiscard]] std::string short_description() const { return fmt::format("{}{}", prefix, name); }
  [[nodiscard]] std::string long_description() const {
    if (!count_in_length) {
      return short_description();
    }
    return fmt::format("{}{} with {} element{}", prefix, name, size, size == 1 ? "" : "s");
  }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, UnknownKeys unknown, F... fields) {
  static_assert(sizeof...(F) <= 64, "records hold at most 64 fields");
  Record<T, F...> r{name, unknown, std::tuple<F...>(fields...)};
  r.keys = {fields.key...};
  r.presence = {fields.presence...};
  return r;
}

namespace detail {

constexpr bool has_default(Presence p) { return p == Presence::defaulted || p == Presence::nullable_defaulted; }

template <class V>
bool is_empty_value(const V& v) {
  if constexpr (IsOptional<V>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class Src, class T, class R, std::size_t... I>
Result<void> read_field_at(Src& src, const R& rec, T& out, std::size_t index, std::index_sequence<I...>) {
  Result<void> result;
  auto one = [&](const auto& f) -> Result<void> { return read_into(f.kind, src, member_ref(out, f.member)); };
  (void)((I == index ? (result = one(std::get<I>(rec.fields)), true) : false) || ...);
  return result;
}

template <std::size_t N>
std::size_t find_key(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i].size() == key.size() && keys[i] == key) {
      return i;
    }
  }
  return N;
}

// Index of the flattened field, or the field count when there is none.
template <class... F>
constexpr std::size_t flatten_index() {
  constexpr bool flags[] = {F::flattened..., false};
  static_assert((std::size_t{F::flattened} + ... + 0) <= 1, "a record flattens at most one member");
  for (std::size_t i = 0; i < sizeof...(F); ++i) {
    if (flags[i]) {
      return i;
    }
  }
  return sizeof...(F);
}

struct HeldEntry {
  std::string key;
  Value value;
  bool claimed = false;
};

// Reads the flattened record from the held entries (see `json::flatten`).
template <class Src, class T, class Fl>
Result<void> claim_flattened(Src& src, const Fl& f, std::vector<HeldEntry>& held, T& out) {
  using M = std::remove_cvref_t<decltype(member_ref(out, f.member))>;
  static constexpr auto inner = json_record(Tag<M>{});
  constexpr std::size_t n = decltype(inner)::size;
  M& target = member_ref(out, f.member);
  auto positioned = [&](ReadError e) { return std::unexpected(src.error(std::move(e.message))); };
  std::uint64_t seen = 0;
  for (HeldEntry& entry : held) {
    std::size_t i = find_key(inner.keys, entry.key);
    if (i == n) {
      continue;
    }
    if ((seen >> i) & 1U) {
      return std::unexpected(src.error(duplicate_field(entry.key)));
    }
    seen |= std::uint64_t{1} << i;
    entry.claimed = true;
    ValueCursor cursor(entry.value, Path::buffered);
    auto r = read_field_at(cursor, inner, target, i, std::make_index_sequence<n>{});
    if (!r) {
      return positioned(std::move(r).error());
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!((seen >> i) & 1U) && inner.presence[i] == Presence::required) {
      return std::unexpected(src.error(missing_field(inner.keys[i])));
    }
  }
  for (const HeldEntry& entry : held) {
    if (!entry.claimed) {
      return std::unexpected(src.error(fmt::format("unknown field `{}`", entry.key)));
    }
  }
  if (inner.check != nullptr) {
    auto checked = inner.check(target);
    if (!checked) {
      return std::unexpected(src.error(std::move(checked).error()));
    }
  }
  return {};
}

template <class Src, class T, class... F>
Result<void> read_object_form(Src& src, const Record<T, F...>& rec, T& out) {
  constexpr std::size_t n = sizeof...(F);
  constexpr std::size_t flat = flatten_index<F...>();
  ZORBEK_TRY(src.begin_object());
  std::uint64_t seen = 0;
  std::vector<HeldEntry> held;
  for (;;) {
    ZORBEK_TRY_ASSIGN(std::optional<std::string_view> key, src.next_key());
    if (!key) {
      break;
    }
    std::size_t i = find_key(rec.keys, *key);
    if constexpr (flat < n) {
      if (i == n || i == flat) {
        HeldEntry entry{std::string(*key), Value(), false};
        if constexpr (std::is_same_v<Src, TextReader>) {
          ZORBEK_TRY_ASSIGN(entry.value, read_tree(src, Path::buffered));
        } else {
          entry.value = src.current();
        }
        held.push_back(std::move(entry));
        continue;
      }
    }
    if (i == n) {
      if (rec.unknown == UnknownKeys::reject) {
        return std::unexpected(src.error(unknown_field(*key, rec.keys)));
      }
      ZORBEK_TRY(src.skip());
      continue;
    }
    if ((seen >> i) & 1U) {
      return std::unexpected(src.error(duplicate_field(*key)));
    }
    seen |= std::uint64_t{1} << i;
    ZORBEK_TRY(read_field_at(src, rec, out, i, std::index_sequence_for<F...>{}));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i != flat && !((seen >> i) & 1U) && rec.presence[i] == Presence::required) {
      return std::unexpected(src.error(missing_field(rec.keys[i])));
    }
  }
  if constexpr (flat < n) {
    return claim_flattened(src, std::get<flat>(rec.fields), held, out);
  }
  return {};
}

template <class Src, class T, class... F>
Result<void> read_array_form(Src& src, const Record<T, F...>& rec, T& out) {
  constexpr std::size_t n = sizeof...(F);
  ZORBEK_TRY(src.begin_array());
  for (std::size_t i = 0; i < n; ++i) {
    ZORBEK_TRY_ASSIGN(bool more, src.next_element());
    if (!more) {
      for (std::size_t j = i; j < n; ++j) {
        if (!has_default(rec.presence[j])) {
          return std::unexpected(src.error(invalid_length(j, rec.long_description())));
        }
      }
      return {};
    }
    ZORBEK_TRY(read_field_at(src, rec, out, i, std::index_sequence_for<F...>{}));
  }
  return src.end_array_exact(n);
}

}  // namespace detail

// Reads one record of table `rec` from `src` (any path) into `out`, which
// must hold the defaults (a fresh `T{}`); on failure `out` is unspecified.
template <class Src, class T, class... F>
Result<void> read_record_into(Src& src, const Record<T, F...>& rec, T& out) {
  ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
  if (kind == Kind::object) {
    ZORBEK_TRY(detail::read_object_form(src, rec, out));
  } else if (kind == Kind::array && !rec.object_only) {
    ZORBEK_TRY(detail::read_array_form(src, rec, out));
  } else {
    return std::unexpected(mismatch(src, rec.short_description()));
  }
  if (rec.check != nullptr) {
    auto checked = rec.check(out);
    if (!checked) {
      return std::unexpected(src.error(std::move(checked).error()));
    }
  }
  return {};
}

// Reads one record of table `rec` from `src` (any path).
template <class Src, class T, class... F>
Result<T> read_record(Src& src, const Record<T, F...>& rec) {
  T out{};
  ZORBEK_TRY(read_record_into(src, rec, out));
  return out;
}

namespace detail {

// The members of a record, each value written by `hook(w, &member)` when it
// returns true and by the field's kind otherwise.
template <class T, class H, class... F>
void write_fields_hooked(Writer& w, const Record<T, F...>& rec, const T& v, const H& hook) {
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fl) {
          const auto& member = detail::member_ref(v, fl.member);
          using M = std::remove_cvref_t<decltype(member)>;
          if constexpr (std::remove_cvref_t<decltype(fl)>::flattened) {
            static constexpr auto inner = json_record(Tag<M>{});
            write_fields_hooked(w, inner, member, hook);
            return;
          }
          if (fl.omit_empty && detail::is_empty_value(member)) {
            return;
          }
          if constexpr (std::equality_comparable<M>) {
            if (fl.omit_default && member == M{}) {
              return;
            }
          }
          w.key(fl.key);
          if (!hook(w, static_cast<const void*>(&member))) {
            fl.kind.write(w, member);
          }
        };
        (one(f), ...);
      },
      rec.fields);
}

}  // namespace detail

// Writes the members of a record into an object the caller has opened.
template <class T, class... F>
void write_fields(Writer& w, const Record<T, F...>& rec, const T& v) {
  detail::write_fields_hooked(w, rec, v, [](Writer&, const void*) { return false; });
}

// Writes a record compactly, keys in field order.
template <class T, class... F>
void write_record(Writer& w, const Record<T, F...>& rec, const T& v) {
  w.begin_object();
  write_fields(w, rec, v);
  w.end_object();
}

// The same, except that the value of the member at `special` (the address of
// a member of `v`) is written by `write_special(w)`, key and commas placed as
// for any member.
template <class T, class S, class... F>
void write_record_with(Writer& w, const Record<T, F...>& rec, const T& v, const void* special, const S& write_special) {
  w.begin_object();
  detail::write_fields_hooked(w, rec, v, [&](Writer& out, const void* member) {
    if (member != special) {
      return false;
    }
    write_special(out);
    return true;
  });
  w.end_object();
}

// The kind of a type with a json_record hook.
template <class T>
struct RecordKind {
  using value_type = T;
  template <class Src>
  Result<T> read(Src& src) const {
    static constexpr auto rec = json_record(Tag<T>{});
    return read_record(src, rec);
  }
  // `target` must hold the defaults (a fresh `T{}`).
  template <class Src>
  Result<void> read_into(Src& src, T& target) const {
    static constexpr auto rec = json_record(Tag<T>{});
    return read_record_into(src, rec, target);
  }
  void write(Writer& w, const T& v) const {
    static constexpr auto rec = json_record(Tag<T>{});
    write_record(w, rec, v);
  }
};

// ---- Tagged values ----------------------------------------------------------

// A copy of the next value, consumed: the members of a tagged value are held
// as the buffered path keeps them (document order, repeats included) until
// the tag is known.
template <class Src>
Result<Value> hold_value(Src& src) {
  if constexpr (std::is_same_v<Src, TextReader>) {
    return read_tree(src, Path::buffered);
  } else {
    Value copy = src.current();
    ZORBEK_TRY(src.skip());
    return copy;
  }
}

// An error raised while reading held members, placed where `src` stands (on
// the text path: the end of the tagged value).
template <class Src>
ReadError relocate(const Src& src, ReadError e) {
  if constexpr (std::is_same_v<Src, TextReader>) {
    return src.locate(std::move(e));
  } else {
    return e;
  }
}

// ---- Entry points -----------------------------------------------------------

// Reads a T (by its default kind) from a source positioned at its value.
template <class T, class Src>
Result<T> read(Src& src) {
  return default_kind<T>().read(src);
}

// Reads a whole text document holding one T; only white space may follow.
template <class T, ValueKindLike K>
Result<T> read_text(std::string_view document, const K& kind) {
  TextReader reader(document);
  ZORBEK_TRY_ASSIGN(T value, kind.read(reader));
  ZORBEK_TRY(reader.finish());
  return value;
}
template <class T>
Result<T> read_text(std::string_view document) {
  return read_text<T>(document, default_kind<T>());
}

// Reads a T from a parsed document tree (errors carry no position).
template <class T>
Result<T> read_value(const Value& v) {
  ValueCursor cursor(v, Path::parsed);
  return read<T>(cursor);
}

// Reads a T from a buffered copy of a value (see value.hpp).
template <class T>
Result<T> read_buffered(const Value& v) {
  ValueCursor cursor(v, Path::buffered);
  return read<T>(cursor);
}

// Writes a T by its default kind.
template <class T>
void write(Writer& w, const T& v) {
  default_kind<T>().write(w, v);
}

// Writes one object member, `"key":value`, by the value's default kind.
template <class T>
void write_field(Writer& w, std::string_view key, const T& v) {
  w.key(key);
  write(w, v);
}

// The compact JSON text of a T.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

}  // namespace zorbek::json
