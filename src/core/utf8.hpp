#pragma once
// The UTF-8 helpers the core model uses (scalar stepping, fault search, Unicode
// White_Space) under their core names; the one implementation lives in util.

#include "util/utf8.hpp"

namespace zorbek::core {

using util::Utf8Fault;
using util::Utf8Scalar;
using util::append_utf8;
using util::decode_utf8_scalar;
using util::find_utf8_fault;
using util::is_unicode_white_space;
using util::trim_unicode_white_space;

}  // namespace zorbek::core
