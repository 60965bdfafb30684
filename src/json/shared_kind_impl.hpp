#pragma once
// The definitions behind `SharedRecordKind` (shared_kind.hpp), for the one
// file of a family that instantiates its shared kinds; no other file includes
// this header.

#include "json/shared_kind.hpp"

namespace zorbek::json {

template <class T>
Result<T> SharedRecordKind<T>::read(TextReader& src) const {
  return RecordKind<T>{}.read(src);
}
template <class T>
Result<T> SharedRecordKind<T>::read(ValueCursor& src) const {
  return RecordKind<T>{}.read(src);
}
template <class T>
Result<void> SharedRecordKind<T>::read_into(TextReader& src, T& target) const {
  return RecordKind<T>{}.read_into(src, target);
}
template <class T>
Result<void> SharedRecordKind<T>::read_into(ValueCursor& src, T& target) const {
  return RecordKind<T>{}.read_into(src, target);
}
template <class T>
void SharedRecordKind<T>::write(Writer& w, const T& v) const {
  RecordKind<T>{}.write(w, v);
}

}  // namespace zorbek::json
