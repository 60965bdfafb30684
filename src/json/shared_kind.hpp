#pragma once
// A record kind whose reading and writing are compiled once. The tables of a
// large record (the run configuration, a report event) instantiate the whole
// framework for every nested field, on each source; left to
// implicit instantiation, every file that reads or writes the record, or a
// record holding it, compiles all of that again.
//
// A family's header names its big records' kinds as shared and declares their
// instantiation extern:
//
//   constexpr auto json_kind(json::Tag<RunConfig>) { return json::SharedRecordKind<RunConfig>{}; }
//   ...
//   namespace zorbek::json { extern template struct SharedRecordKind<core::RunConfig>; }
//
// and one file of the family includes shared_kind_impl.hpp and instantiates
// them: `template struct json::SharedRecordKind<core::RunConfig>;`. Reading
// and writing are the record table's (`RecordKind`), with the same results
// and errors. The sources are the text reader and the value cursor, the two
// that read these records.

#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace zorbek::json {

template <class T>
struct SharedRecordKind {
  using value_type = T;
  Result<T> read(TextReader& src) const;
  Result<T> read(ValueCursor& src) const;
  // `target` must hold the defaults (a fresh `T{}`).
  Result<void> read_into(TextReader& src, T& target) const;
  Result<void> read_into(ValueCursor& src, T& target) const;
  void write(Writer& w, const T& v) const;
};

}  // namespace zorbek::json
