#pragma once
// Enumeration values: a bare name ("circle"), or an object with exactly one
// key, the name, holding the payload (null for a variant without one). Names
// are exact; the table lists aliases too, which are accepted when read, named
// in the unknown-variant list in table order, and never written.
//
//   enum class Shape { circle, square };
//   inline constexpr auto shape_kind = json::enumeration<Shape>({
//       {"circle", Shape::circle}, {"square", Shape::square}, {"box", Shape::square, true}});
//
// Variants with a payload are read with read_variant_name() and then
// read_unit() or read_payload() (see the mutant-timeout example in the tests).

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "json/kinds.hpp"

namespace zorbek::json {

// Reads the name of an enumeration value and finds it in `names`; an unknown
// name fails with the unknown-variant error listing `names`.
template <class Src>
Result<std::pair<std::size_t, VariantHead>> read_variant_name(Src& src, std::span<const std::string_view> names) {
  ZORBEK_TRY_ASSIGN(VariantHead head, src.variant_begin());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == head.name) {
      return std::pair<std::size_t, VariantHead>(i, std::move(head));
    }
  }
  return std::unexpected(src.error(unknown_variant(head.name, names)));
}

// Completes a variant without payload: null (or, buffered, {}) under its key.
template <class Src>
Result<void> read_unit(Src& src, const VariantHead& head) {
  ZORBEK_TRY(src.variant_unit(head));
  return src.variant_end(head);
}

// Completes a variant with a payload of `kind`; a bare name fails with
// "invalid type: unit variant, expected newtype variant".
template <class Src, ValueKindLike K>
Result<typename K::value_type> read_payload(Src& src, const VariantHead& head, const K& kind) {
  if (!head.in_map) {
    return std::unexpected(src.error(invalid_type(Unexpected::phrase("unit variant"), "newtype variant")));
  }
  ZORBEK_TRY_ASSIGN(auto value, kind.read(src));
  ZORBEK_TRY(src.variant_end(head));
  return value;
}

// Writes a variant with a payload as {"name":payload}.
template <ValueKindLike K>
void write_payload(Writer& w, std::string_view name, const K& kind, const typename K::value_type& v) {
  w.begin_object();
  w.key(name);
  kind.write(w, v);
  w.end_object();
}

template <class E>
struct EnumName {
  std::string_view name;
  E value;
  bool alias = false;
};

// An enumeration whose variants carry no payload.
template <class E, std::size_t N>
struct EnumKind {
  using value_type = E;
  std::array<EnumName<E>, N> entries;
  std::array<std::string_view, N> names;

  template <class Src>
  Result<E> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto found, read_variant_name(src, std::span<const std::string_view>(names)));
    ZORBEK_TRY(read_unit(src, found.second));
    return entries[found.first].value;
  }
  // The written name: the first entry that is not an alias.
  [[nodiscard]] constexpr std::string_view name_of(E v) const {
    for (const auto& e : entries) {
      if (e.value == v && !e.alias) {
        return e.name;
      }
    }
    return {};
  }
  void write(Writer& w, E v) const { w.string(name_of(v)); }
};

template <class E, std::size_t N>
constexpr EnumKind<E, N> enumeration(const EnumName<E> (&entries)[N]) {
  EnumKind<E, N> k{};
  for (std::size_t i = 0; i < N; ++i) {
    k.entries[i] = entries[i];
    k.names[i] = entries[i].name;
  }
  return k;
}

}  // namespace zorbek::json
