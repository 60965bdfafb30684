#pragma once
// Value kinds: how one field value is read (on any path, see source.hpp) and
// written. A kind is a small constexpr object with
//   using value_type = V;
//   template <class Src> Result<V> read(Src&) const;
//   void write(Writer&, const V&) const;
// and names itself in error messages the way the record conventions say
// ("u32", "a string", "a sequence", "struct ByteSpan", ...).
//
// Own kinds follow the same shape; `mismatch()` builds the invalid-type error
// for a value of the wrong JSON kind.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/source.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "util/expected.hpp"

namespace zorbek::json {

template <class K>
concept ValueKindLike = requires {
  typename K::value_type;
};

// Reads a value of `kind` into `target`, in place when the kind can (records
// do: no temporary record is built and moved).
template <class K, class Src>
Result<void> read_into(const K& kind, Src& src, typename K::value_type& target) {
  if constexpr (requires { kind.read_into(src, target); }) {
    return kind.read_into(src, target);
  } else {
    ZORBEK_TRY_ASSIGN(target, kind.read(src));
    return {};
  }
}

// The invalid-type error for the next value, which is not `expecting`.
template <class Src>
ReadError mismatch(Src& src, std::string_view expecting) {
  auto found = src.describe();
  if (!found) {
    return std::move(found).error();
  }
  return src.error(invalid_type(*found, expecting));
}

// Reads a number that must be a JSON integer (no fraction, no exponent).
template <class Src>
Result<Number> read_integer(Src& src, std::string_view expecting) {
  ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
  if (kind != Kind::number) [[unlikely]] {
    return std::unexpected(mismatch(src, expecting));
  }
  ZORBEK_TRY_ASSIGN(Scalar s, src.scalar());
  if (s.number.kind == Number::Kind::floating && !s.number.wide) [[unlikely]] {
    return std::unexpected(src.error(invalid_type(s.number.unexpected(), expecting)));
  }
  return s.number;
}

// Unsigned integers up to 64 bits; `nonzero` refuses 0 as an invalid value.
template <class U>
struct UnsignedKind {
  using value_type = U;
  std::string_view expecting;
  bool nonzero = false;

  template <class Src>
  Result<U> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Number n, read_integer(src, expecting));
    if (n.kind == Number::Kind::floating) {
      return std::unexpected(src.error(invalid_type(n.unexpected(), expecting)));
    }
    if (n.kind == Number::Kind::signed_int || n.unsigned_int > std::numeric_limits<U>::max() ||
        (nonzero && n.unsigned_int == 0)) [[unlikely]] {
      return std::unexpected(src.error(invalid_value(n.unexpected(), expecting)));
    }
    return static_cast<U>(n.unsigned_int);
  }
  void write(Writer& w, U v) const { w.u64(v); }
};

template <class I>
struct SignedKind {
  using value_type = I;
  std::string_view expecting;

  template <class Src>
  Result<I> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Number n, read_integer(src, expecting));
    if (n.kind == Number::Kind::floating) {
      return std::unexpected(src.error(invalid_type(n.unexpected(), expecting)));
    }
    if (n.kind == Number::Kind::unsigned_int
            ? n.unsigned_int > static_cast<std::uint64_t>(std::numeric_limits<I>::max())
            : n.signed_int < std::numeric_limits<I>::min()) {
      return std::unexpected(src.error(invalid_value(n.unexpected(), expecting)));
    }
    return n.kind == Number::Kind::unsigned_int ? static_cast<I>(n.unsigned_int) : static_cast<I>(n.signed_int);
  }
  void write(Writer& w, I v) const { w.i64(v); }
};

// 128-bit integers, read exactly from their decimal text.
struct Int128Kind {
  using value_type = Int128;
  std::string_view expecting = "i128";
  template <class Src>
  Result<Int128> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Number n, read_integer(src, expecting));
    auto v = n.as_int128();
    if (!v) {
      return std::unexpected(src.error(invalid_value(n.unexpected(), expecting)));
    }
    return *v;
  }
  void write(Writer& w, Int128 v) const { w.i128(v); }
};

struct UInt128Kind {
  using value_type = UInt128;
  std::string_view expecting = "u128";
  template <class Src>
  Result<UInt128> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Number n, read_integer(src, expecting));
    auto v = n.as_uint128();
    if (!v) {
      return std::unexpected(src.error(invalid_value(n.unexpected(), expecting)));
    }
    return *v;
  }
  void write(Writer& w, UInt128 v) const { w.u128(v); }
};

// Any JSON number, kept as a double.
struct FloatKind {
  using value_type = double;
  std::string_view expecting = "f64";
  template <class Src>
  Result<double> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
    if (kind != Kind::number) {
      return std::unexpected(mismatch(src, expecting));
    }
    ZORBEK_TRY_ASSIGN(Scalar s, src.scalar());
    switch (s.number.kind) {
      case Number::Kind::unsigned_int: return static_cast<double>(s.number.unsigned_int);
      case Number::Kind::signed_int: return static_cast<double>(s.number.signed_int);
      case Number::Kind::floating: break;
    }
    return s.number.floating;
  }
  void write(Writer& w, double v) const { w.f64(v); }
};

struct BoolKind {
  using value_type = bool;
  template <class Src>
  Result<bool> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
    if (kind != Kind::boolean) {
      return std::unexpected(mismatch(src, "a boolean"));
    }
    ZORBEK_TRY_ASSIGN(Scalar s, src.scalar());
    return s.boolean;
  }
  void write(Writer& w, bool v) const { w.boolean(v); }
};

// A JSON string; `expecting` tells plain texts ("a string") from paths.
struct TextKind {
  using value_type = std::string;
  std::string_view expecting = "a string";
  template <class Src>
  Result<std::string> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
    if (kind != Kind::string) [[unlikely]] {
      return std::unexpected(mismatch(src, expecting));
    }
    ZORBEK_TRY_ASSIGN(Scalar s, src.scalar());
    return std::string(s.string);
  }
  void write(Writer& w, const std::string& v) const { w.string(v); }
};

// null gives none; anything else is read by the inner kind.
template <class K>
struct OptionalKind {
  using value_type = std::optional<typename K::value_type>;
  K inner;
  template <class Src>
  Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
    if (kind == Kind::null) {
      ZORBEK_TRY(src.scalar());
      return value_type();
    }
    ZORBEK_TRY_ASSIGN(auto v, inner.read(src));
    return value_type(std::move(v));
  }
  void write(Writer& w, const value_type& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.null();
    }
  }
};

// A std::optional member whose value may not be null where its key stands:
// null goes to the inner kind and fails there. Only an absent key (with
// json::defaulted) leaves the member none; written as null when none.
template <class K>
struct PresentKind {
  using value_type = std::optional<typename K::value_type>;
  K inner;
  template <class Src>
  Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto v, inner.read(src));
    return value_type(std::move(v));
  }
  void write(Writer& w, const value_type& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.null();
    }
  }
};

// A JSON array of the inner kind ("a sequence").
template <class K>
struct ListKind {
  using value_type = std::vector<typename K::value_type>;
  K inner;
  // Straight from text the length is not known up front. For a long list of
  // records of about one size, room is made after the first element for as
  // many as the rest of the text could hold at some three quarters of its
  // size: a list regrown at every doubling touches about twice its final
  // size in fresh memory, and room reserved but never used is never touched.
  bool reserve_from_text = false;
  template <class Src>
  Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(Kind kind, src.peek());
    if (kind != Kind::array) {
      return std::unexpected(mismatch(src, "a sequence"));
    }
    value_type out;
    if constexpr (requires { src.current().as_array().size(); }) {
      // A tree knows the length up front: the list is built in place, never
      // moved to a larger block as it grows.
      out.reserve(src.current().as_array().size());
    }
    ZORBEK_TRY(src.begin_array());
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, src.next_element());
      if (!more) {
        return out;
      }
      out.emplace_back();
      if constexpr (std::is_same_v<Src, TextReader>) {
        const std::size_t start = src.offset();
        ZORBEK_TRY(read_into(inner, src, out.back()));
        if (reserve_from_text && out.size() == 1) {
          const std::size_t used = src.offset() - start;
          const std::size_t rest = src.source().size() - src.offset();
          out.reserve(1 + rest / std::max<std::size_t>(1, used - used / 4));
        }
      } else {
        ZORBEK_TRY(read_into(inner, src, out.back()));
      }
    }
  }
  void write(Writer& w, const value_type& v) const {
    w.begin_array();
    for (const auto& item : v) {
      inner.write(w, item);
    }
    w.end_array();
  }
};

// A JSON array read as an ordered set: elements sorted by value, repeats
// folded into one ("a sequence" in errors). Written in that order.
template <class K>
struct SortedSetKind {
  using value_type = std::vector<typename K::value_type>;
  ListKind<K> list;
  template <class Src>
  Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(value_type out, list.read(src));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  void write(Writer& w, const value_type& v) const { list.write(w, v); }
};

// Any well-formed JSON value, kept as a tree (keys sorted, last repeat wins).
struct AnyKind {
  using value_type = Value;
  template <class Src>
  Result<Value> read(Src& src) const {
    if constexpr (std::is_same_v<Src, TextReader>) {
      return read_tree(src, Path::parsed);
    } else {
      return src.current();
    }
  }
  void write(Writer& w, const Value& v) const { write_value(w, v); }
};

// A value handed over as its exact text (re-written compactly from a tree).
struct RawKind {
  using value_type = std::string;
  template <class Src>
  Result<std::string> read(Src& src) const {
    if constexpr (std::is_same_v<Src, TextReader>) {
      ZORBEK_TRY_ASSIGN(std::string_view raw, src.raw());
      return std::string(raw);
    } else {
      std::string out;
      Writer w(out);
      write_value(w, src.current());
      return out;
    }
  }
  void write(Writer& w, const std::string& v) const { w.raw(v); }
};

inline constexpr UnsignedKind<std::uint8_t> u8{"u8"};
inline constexpr UnsignedKind<std::uint16_t> u16{"u16"};
inline constexpr UnsignedKind<std::uint32_t> u32{"u32"};
inline constexpr UnsignedKind<std::uint64_t> u64{"u64"};
inline constexpr UnsignedKind<std::size_t> usize{"usize"};
inline constexpr UnsignedKind<std::uint64_t> nonzero_u64{"a nonzero u64", true};
inline constexpr UnsignedKind<std::size_t> nonzero_usize{"a nonzero usize", true};
inline constexpr SignedKind<std::int32_t> i32{"i32"};
inline constexpr SignedKind<std::int64_t> i64{"i64"};
inline constexpr Int128Kind i128{};
inline constexpr UInt128Kind u128{};
inline constexpr FloatKind f64{};
inline constexpr BoolKind boolean{};
inline constexpr TextKind text{};
inline constexpr TextKind path{"a UTF-8 path string"};
inline constexpr AnyKind any_value{};
inline constexpr RawKind raw_text{};

template <ValueKindLike K>
constexpr OptionalKind<K> optional(K inner) {
  return OptionalKind<K>{inner};
}
template <ValueKindLike K>
constexpr PresentKind<K> present(K inner) {
  return PresentKind<K>{inner};
}
template <ValueKindLike K>
constexpr ListKind<K> list(K inner) {
  return ListKind<K>{inner};
}
// A list of many records of about one size (see ListKind::reserve_from_text).
template <ValueKindLike K>
constexpr ListKind<K> long_list(K inner) {
  return ListKind<K>{inner, true};
}
template <ValueKindLike K>
constexpr SortedSetKind<K> sorted_set(K inner) {
  return SortedSetKind<K>{ListKind<K>{inner}};
}

}  // namespace zorbek::json
