/*
 * Turns the inputs of a run into one byte string, so that equal inputs give equal bytes, and
 * digests it with BLAKE3. canonical_encoding_bytes gets the content of most fields from a payload
 * helper and wraps it with put_field, while texts and lists carry their own length or count in
 * front. Target hashes, targets, operators and input files are sorted and rid of duplicates first;
 * argv, environment names and path lists keep the given order. Apart from that, a configuration is
 * collected into a FingerprintRecord, and path texts are folded to upper case through a table of
 * code point runs.
 */
#include "core/canonical.hpp"

#include <algorithm>

#include "util/le_bytes.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorbek::core {
namespace {

using util::put_u16;
using util::put_u32;
using util::put_u64;

// The length in front keeps neighbouring texts apart: "ab" then "c" and "a" then "bc" would
// otherwise give the same bytes.
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

// Takes 12 bytes, eight for the seconds and four for the nanoseconds, and needs no length because
// the size is fixed.
void put_duration(std::string& out, Duration d) {
  put_u64(out, d.secs);
  put_u32(out, d.nanos);
}

// Order and repeats are part of the encoding, so swapping two different items gives other bytes.
// An empty list is just the zero count.
void put_ordered_list(std::string& out, const std::vector<std::string>& list) {
  put_u64(out, list.size());
  for (const auto& item : list) {
    put_text(out, item);
  }
}

// Elements already encoded one by one; sorted by their bytes, duplicates
// dropped, each written as a text.
void put_canonical_set(std::string& out, std::vector<std::string> elements) {
  // Compares bytes as unsigned, so that 0x80 and above sort after ASCII whether or not char is
  // signed. The order, and with it the digest, must not depend on the platform.
  std::sort(elements.begin(), elements.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  // std::unique drops only equal neighbours, so it relies on the sort above. The count is written
  // afterwards and must match the elements that are left.
  elements.erase(std::unique(elements.begin(), elements.end()), elements.end());
  put_u64(out, elements.size());
  for (const auto& element : elements) {
    put_text(out, element);
  }
}

// The payload has to be complete before this call, because its byte length goes in front of it. A
// one-byte payload under tag 6 becomes ten bytes: the tag, eight bytes of length and the byte
// itself.
void put_field(std::string& out, std::uint8_t tag, const std::string& payload) {
  out.push_back(static_cast<char>(tag));
  put_u64(out, payload.size());
  out.append(payload);
}

std::string target_hashes_payload(const std::vector<TargetHash>& hashes) {
  std::vector<FingerprintEntry> entries;
  entries.reserve(hashes.size());
  for (const auto& h : hashes) {
    // The 0 only fills `kind`, which the entry encoder leaves out of the bytes.
    entries.push_back({h.path, 0, h.hash});
  }
  std::vector<std::string> elements;
  canonical_entry_list_encode(entries, elements);
  std::string payload;
  // An element starts with its little-endian path length, so the order is not alphabetical: "b"
  // with length 1 comes before "aa" with length 2. It only has to be the same for the same set.
  put_canonical_set(payload, std::move(elements));
  return payload;
}

// Ranges and symbols are put in a fixed order inside a target before the targets themselves are
// sorted as a set. Two targets that differ only in the order of these lists therefore become equal
// elements, and one of them is dropped.
std::string targets_payload(const std::vector<ResolvedTarget>& targets) {
  std::vector<std::string> elements;
  elements.reserve(targets.size());
  for (const auto& t : targets) {
    // A copy is sorted, as the record is const. Repeated or overlapping ranges are not merged and
    // still count in the encoding, whereas repeated symbols are dropped below.
    auto ranges = t.line_ranges;
    std::sort(ranges.begin(), ranges.end(), [](const LineRange& a, const LineRange& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    auto symbols = t.symbols;
    std::sort(symbols.begin(), symbols.end());
    symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
    std::string element;
    put_text(element, t.path);
    put_u64(element, ranges.size());
    for (const auto& r : ranges) {
      put_u32(element, r.start);
      put_u32(element, r.end);
    }
    put_u64(element, symbols.size());
    for (const auto& s : symbols) {
      put_text(element, s);
    }
    elements.push_back(std::move(element));
  }
  std::string payload;
  put_canonical_set(payload, std::move(elements));
  return payload;
}

// Arguments keep their order and repeats, since both change what a command line means.
std::string test_argv_payload(const std::vector<CommandArg>& argv) {
  std::string payload;
  put_u64(payload, argv.size());
  for (const auto& arg : argv) {
    // The leading byte tells the two forms apart. The number after it counts 16-bit units for a
    // Windows argument and bytes otherwise: two units take 1 + 8 + 4 = 13 bytes, two plain bytes
    // take 1 + 8 + 2 = 11.
    if (arg.kind == CommandArg::Kind::Windows) {
      payload.push_back('\x01');
      put_u64(payload, arg.units.size());
      for (std::uint16_t unit : arg.units) {
        put_u16(payload, unit);
      }
    } else {
      payload.push_back('\x00');
      put_text(payload, arg.bytes);
    }
  }
  return payload;
}

// The values carry no tags of their own, so their order and widths are the format, and moving one
// can change the digest of an unchanged run. The payload is 85 bytes long, or 97 with a fixed
// mutant timeout.
std::string limits_payload(const RunLimits& limits) {
  std::string payload;
  put_u64(payload, limits.max_candidates);
  put_duration(payload, limits.analyzer_timeout);
  put_duration(payload, limits.baseline_timeout);
  // The duration is written only for the fixed kind, so a value left in `fixed` under another kind
  // does not affect the digest.
  if (limits.mutant_timeout.kind == MutantTimeout::Kind::Fixed) {
    payload.push_back('\x01');
    put_duration(payload, limits.mutant_timeout.fixed);
  } else {
    payload.push_back('\x00');
  }
  put_duration(payload, limits.total_timeout);
  put_u64(payload, limits.max_memory);
  put_u64(payload, limits.max_copy_size);
  put_u64(payload, limits.max_workspace_size);
  put_u64(payload, limits.min_free_space);
  put_u64(payload, limits.max_processes);
  return payload;
}

std::string fingerprint_inputs_payload(std::vector<FingerprintInputFile> inputs) {
  std::sort(inputs.begin(), inputs.end(), [](const FingerprintInputFile& a, const FingerprintInputFile& b) {
    // Equal paths fall back to the hash, because std::sort does not keep the input order of ties.
    // A path listed with two different hashes stays in the list twice.
    const auto order = util::manifest_path_order(a.path, b.path);
    return order != 0 ? order < 0 : a.hash < b.hash;
  });
  inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());
  std::string payload;
  put_u64(payload, inputs.size());
  for (const auto& input : inputs) {
    put_text(payload, input.path);
    put_text(payload, input.hash);
  }
  return payload;
}

std::string environment_payload(const std::vector<std::string>& names, const std::optional<std::string>& hash) {
  std::string list;
  put_ordered_list(list, names);
  std::string payload;
  // This is the byte length of the encoded list, its own count included. With no names and no hash
  // the list takes 8 bytes and the whole payload 8 + 8 + 1 = 17.
  put_u64(payload, list.size());
  payload.append(list);
  // The marker byte keeps a missing hash distinct from an empty one, which is written as 1
  // followed by a zero length.
  if (hash) {
    payload.push_back('\x01');
    put_text(payload, *hash);
  } else {
    payload.push_back('\x00');
  }
  return payload;
}

std::string ordered_list_payload(const std::vector<std::string>& list) {
  std::string payload;
  put_ordered_list(payload, list);
  return payload;
}

// Single-character upper-case mappings of U+00B5..U+1FFFF, as runs of code
// points `first`, `first + stride`, ... `last` that all move by `delta`.
// Generated from the Unicode character database (full upper-case forms of
// one character only).
struct UpperRun {
  char32_t first;
  char32_t last;
  // A stride of 2 fits stretches where upper and lower case alternate, and leaves the code points
  // in between untouched.
  std::uint8_t stride;
  // Signed and wider than 16 bits, because the moves go both ways and reach 42319.
  std::int32_t delta;
};

// Runs must stay in ascending order and must not overlap, since to_upper_scalar does a binary
// search on `last`.
constexpr UpperRun k_upper_runs[] = {
    {0x000B5, 0x000B5, 1, 743},   {0x000E0, 0x000F6, 1, -32},    {0x000F8, 0x000FE, 1, -32},
    {0x000FF, 0x000FF, 1, 121},   {0x00101, 0x0012F, 2, -1},     {0x00131, 0x00131, 1, -232},
    {0x00133, 0x00137, 2, -1},    {0x0013A, 0x00148, 2, -1},     {0x0014B, 0x00177, 2, -1},
    {0x0017A, 0x0017E, 2, -1},    {0x0017F, 0x0017F, 1, -300},   {0x00180, 0x00180, 1, 195},
    {0x00183, 0x00185, 2, -1},    {0x00188, 0x00188, 1, -1},     {0x0018C, 0x0018C, 1, -1},
    {0x00192, 0x00192, 1, -1},    {0x00195, 0x00195, 1, 97},     {0x00199, 0x00199, 1, -1},
    {0x0019A, 0x0019A, 1, 163},   {0x0019E, 0x0019E, 1, 130},    {0x001A1, 0x001A5, 2, -1},
    {0x001A8, 0x001A8, 1, -1},    {0x001AD, 0x001AD, 1, -1},     {0x001B0, 0x001B0, 1, -1},
    {0x001B4, 0x001B6, 2, -1},    {0x001B9, 0x001B9, 1, -1},     {0x001BD, 0x001BD, 1, -1},
    {0x001BF, 0x001BF, 1, 56},    {0x001C5, 0x001C5, 1, -1},     {0x001C6, 0x001C6, 1, -2},
    {0x001C8, 0x001C8, 1, -1},    {0x001C9, 0x001C9, 1, -2},     {0x001CB, 0x001CB, 1, -1},
    {0x001CC, 0x001CC, 1, -2},    {0x001CE, 0x001DC, 2, -1},     {0x001DD, 0x001DD, 1, -79},
    {0x001DF, 0x001EF, 2, -1},    {0x001F2, 0x001F2, 1, -1},     {0x001F3, 0x001F3, 1, -2},
    {0x001F5, 0x001F5, 1, -1},    {0x001F9, 0x0021F, 2, -1},     {0x00223, 0x00233, 2, -1},
    {0x0023C, 0x0023C, 1, -1},    {0x0023F, 0x00240, 1, 10815},  {0x00242, 0x00242, 1, -1},
    {0x00247, 0x0024F, 2, -1},    {0x00250, 0x00250, 1, 10783},  {0x00251, 0x00251, 1, 10780},
    {0x00252, 0x00252, 1, 10782}, {0x00253, 0x00253, 1, -210},   {0x00254, 0x00254, 1, -206},
    {0x00256, 0x00257, 1, -205},  {0x00259, 0x00259, 1, -202},   {0x0025B, 0x0025B, 1, -203},
    {0x0025C, 0x0025C, 1, 42319}, {0x00260, 0x00260, 1, -205},   {0x00261, 0x00261, 1, 42315},
    {0x00263, 0x00263, 1, -207},  {0x00265, 0x00265, 1, 42280},  {0x00266, 0x00266, 1, 42308},
    {0x00268, 0x00268, 1, -209},  {0x00269, 0x00269, 1, -211},   {0x0026A, 0x0026A, 1, 42308},
    {0x0026B, 0x0026B, 1, 10743}, {0x0026C, 0x0026C, 1, 42305},  {0x0026F, 0x0026F, 1, -211},
    {0x00271, 0x00271, 1, 10749}, {0x00272, 0x00272, 1, -213},   {0x00275, 0x00275, 1, -214},
    {0x0027D, 0x0027D, 1, 10727}, {0x00280, 0x00280, 1, -218},   {0x00282, 0x00282, 1, 42307},
    {0x00283, 0x00283, 1, -218},  {0x00287, 0x00287, 1, 42282},  {0x00288, 0x00288, 1, -218},
    {0x00289, 0x00289, 1, -69},   {0x0028A, 0x0028B, 1, -217},   {0x0028C, 0x0028C, 1, -71},
    {0x00292, 0x00292, 1, -219},  {0x0029D, 0x0029D, 1, 42261},  {0x0029E, 0x0029E, 1, 42258},
    {0x00345, 0x00345, 1, 84},    {0x00371, 0x00373, 2, -1},     {0x00377, 0x00377, 1, -1},
    {0x0037B, 0x0037D, 1, 130},   {0x003AC, 0x003AC, 1, -38},    {0x003AD, 0x003AF, 1, -37},
    {0x003B1, 0x003C1, 1, -32},   {0x003C2, 0x003C2, 1, -31},    {0x003C3, 0x003CB, 1, -32},
    {0x003CC, 0x003CC, 1, -64},   {0x003CD, 0x003CE, 1, -63},    {0x003D0, 0x003D0, 1, -62},
    {0x003D1, 0x003D1, 1, -57},   {0x003D5, 0x003D5, 1, -47},    {0x003D6, 0x003D6, 1, -54},
    {0x003D7, 0x003D7, 1, -8},    {0x003D9, 0x003EF, 2, -1},     {0x003F0, 0x003F0, 1, -86},
    {0x003F1, 0x003F1, 1, -80},   {0x003F2, 0x003F2, 1, 7},      {0x003F3, 0x003F3, 1, -116},
    {0x003F5, 0x003F5, 1, -96},   {0x003F8, 0x003F8, 1, -1},     {0x003FB, 0x003FB, 1, -1},
    {0x00430, 0x0044F, 1, -32},   {0x00450, 0x0045F, 1, -80},    {0x00461, 0x00481, 2, -1},
    {0x0048B, 0x004BF, 2, -1},    {0x004C2, 0x004CE, 2, -1},     {0x004CF, 0x004CF, 1, -15},
    {0x004D1, 0x0052F, 2, -1},    {0x00561, 0x00586, 1, -48},    {0x010D0, 0x010FA, 1, 3008},
    {0x010FD, 0x010FF, 1, 3008},  {0x013F8, 0x013FD, 1, -8},     {0x01C80, 0x01C80, 1, -6254},
    {0x01C81, 0x01C81, 1, -6253}, {0x01C82, 0x01C82, 1, -6244},  {0x01C83, 0x01C84, 1, -6242},
    {0x01C85, 0x01C85, 1, -6243}, {0x01C86, 0x01C86, 1, -6236},  {0x01C87, 0x01C87, 1, -6181},
    {0x01C88, 0x01C88, 1, 35266}, {0x01D79, 0x01D79, 1, 35332},  {0x01D7D, 0x01D7D, 1, 3814},
    {0x01D8E, 0x01D8E, 1, 35384}, {0x01E01, 0x01E95, 2, -1},     {0x01E9B, 0x01E9B, 1, -59},
    {0x01EA1, 0x01EFF, 2, -1},    {0x01F00, 0x01F07, 1, 8},      {0x01F10, 0x01F15, 1, 8},
    {0x01F20, 0x01F27, 1, 8},     {0x01F30, 0x01F37, 1, 8},      {0x01F40, 0x01F45, 1, 8},
    {0x01F51, 0x01F57, 2, 8},     {0x01F60, 0x01F67, 1, 8},      {0x01F70, 0x01F71, 1, 74},
    {0x01F72, 0x01F75, 1, 86},    {0x01F76, 0x01F77, 1, 100},    {0x01F78, 0x01F79, 1, 128},
    {0x01F7A, 0x01F7B, 1, 112},   {0x01F7C, 0x01F7D, 1, 126},    {0x01FB0, 0x01FB1, 1, 8},
    {0x01FBE, 0x01FBE, 1, -7205}, {0x01FD0, 0x01FD1, 1, 8},      {0x01FE0, 0x01FE1, 1, 8},
    {0x01FE5, 0x01FE5, 1, 7},     {0x0214E, 0x0214E, 1, -28},    {0x02170, 0x0217F, 1, -16},
    {0x02184, 0x02184, 1, -1},    {0x024D0, 0x024E9, 1, -26},    {0x02C30, 0x02C5F, 1, -48},
    {0x02C61, 0x02C61, 1, -1},    {0x02C65, 0x02C65, 1, -10795}, {0x02C66, 0x02C66, 1, -10792},
    {0x02C68, 0x02C6C, 2, -1},    {0x02C73, 0x02C73, 1, -1},     {0x02C76, 0x02C76, 1, -1},
    {0x02C81, 0x02CE3, 2, -1},    {0x02CEC, 0x02CEE, 2, -1},     {0x02CF3, 0x02CF3, 1, -1},
    {0x02D00, 0x02D25, 1, -7264}, {0x02D27, 0x02D27, 1, -7264},  {0x02D2D, 0x02D2D, 1, -7264},
    {0x0A641, 0x0A66D, 2, -1},    {0x0A681, 0x0A69B, 2, -1},     {0x0A723, 0x0A72F, 2, -1},
    {0x0A733, 0x0A76F, 2, -1},    {0x0A77A, 0x0A77C, 2, -1},     {0x0A77F, 0x0A787, 2, -1},
    {0x0A78C, 0x0A78C, 1, -1},    {0x0A791, 0x0A793, 2, -1},     {0x0A794, 0x0A794, 1, 48},
    {0x0A797, 0x0A7A9, 2, -1},    {0x0A7B5, 0x0A7C3, 2, -1},     {0x0A7C8, 0x0A7CA, 2, -1},
    {0x0A7D1, 0x0A7D1, 1, -1},    {0x0A7D7, 0x0A7D9, 2, -1},     {0x0A7F6, 0x0A7F6, 1, -1},
    {0x0AB53, 0x0AB53, 1, -928},  {0x0AB70, 0x0ABBF, 1, -38864}, {0x0FF41, 0x0FF5A, 1, -32},
    {0x10428, 0x1044F, 1, -40},   {0x104D8, 0x104FB, 1, -40},    {0x10597, 0x105A1, 1, -39},
    {0x105A3, 0x105B1, 1, -39},   {0x105B3, 0x105B9, 1, -39},    {0x105BB, 0x105BC, 1, -39},
    {0x10CC0, 0x10CF2, 1, -64},   {0x118C0, 0x118DF, 1, -32},    {0x16E60, 0x16E7F, 1, -32},
    {0x1E922, 0x1E943, 1, -34},
};

char32_t to_upper_scalar(char32_t c) {
  // Finds the first run that ends at or after `c`, the only one that can contain it.
  const auto* run = std::lower_bound(std::begin(k_upper_runs), std::end(k_upper_runs), c,
                                     [](const UpperRun& r, char32_t v) { return r.last < v; });
  // A `c` below `first` lies in a gap between runs. That test must come before the subtraction,
  // which is unsigned and would wrap around. In the run 0x101..0x12F with stride 2, 0x103 has
  // offset 2 and is mapped, while 0x102 has offset 1 and is returned as it is.
  if (run == std::end(k_upper_runs) || c < run->first || (c - run->first) % run->stride != 0) {
    return c;
  }
  // Adding in signed 64 bits lets `delta` be negative: 0x103 with -1 gives 0x102, and 0xFF with
  // 121 gives 0x178.
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

}  // namespace

// Appends to `out` without clearing it, and neither sorts nor drops duplicates;
// target_hashes_payload leaves that to put_canonical_set.
void canonical_entry_list_encode(std::span<const FingerprintEntry> entries, std::vector<std::string>& out) {
  for (const auto& entry : entries) {
    std::string bytes;
    // 48 is the two 8-byte lengths plus the 32 hash bytes.
    bytes.reserve(48 + entry.path.size());
    put_u64(bytes, entry.path.size());
    bytes.append(entry.path);
    put_u64(bytes, entry.hash.size());
    bytes.append(reinterpret_cast<const char*>(entry.hash.data()), entry.hash.size());
    out.push_back(std::move(bytes));
  }
}

// `entries` and `requested_sources` are taken by value and moved into the record, so a caller that
// still needs its lists passes copies. The order of the entries is kept as given.
FingerprintRecord build_fingerprint_record(const RunConfig& config, std::vector<FingerprintEntry> entries,
                                           std::vector<std::string> requested_sources, std::uint8_t flag) {
  FingerprintRecord record;
  record.entries = std::move(entries);
  record.fingerprint_inputs = config.fingerprint_inputs;
  record.fingerprint_env = config.fingerprint_env;
  record.requested_sources = std::move(requested_sources);
  record.import_roots = config.import_roots;
  record.sources = config.selection.sources;
  record.includes = config.selection.includes;
  record.excludes = config.selection.excludes;
  operator_set_names(config.operators, record.operators);
  record.test_argv = config.test_argv;
  record.fingerprint_env_hash = config.fingerprint_env_hash;
  record.limits = config.limits;
  record.profile = config.profile;
  record.flag = flag;
  return record;
}

std::string uppercase_path_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto scalar = util::decode_utf8_scalar(text);
    // On an ill-formed sequence a single byte is copied and decoding starts again at the next one,
    // so one bad byte does not stop the folding of the text after it.
    if (!scalar) {
      out.push_back(text.front());
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = scalar->value;
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    } else if (c < 0xB5) {
      out.append(text.substr(0, scalar->length));
    } else {
      // The encoded length may change: U+0131 takes two bytes and becomes the one-byte I, while
      // U+0250 grows from two bytes to three. The reserved size is therefore only an estimate.
      util::append_utf8(out, to_upper_scalar(c));
    }
    // Advances by the length of the character read, not of the one written, as the two can differ.
    text.remove_prefix(scalar->length);
  }
  return out;
}

// Fields are written in ascending tag order, and both tags and order belong to the format. A
// change to either, or to a payload's layout, gives other digests for the same run, so stored
// fingerprints would no longer match.
std::string canonical_encoding_bytes(const RunFingerprintRecord& fingerprint) {
  std::string out;
  // The schema number comes first, so encodings made under different schemas differ from their
  // first byte on.
  out.push_back(static_cast<char>(k_run_fingerprint_schema));
  put_field(out, 1, target_hashes_payload(fingerprint.target_hashes));
  put_field(out, 2, targets_payload(fingerprint.targets));
  {
    std::string payload;
    // Names go in as raw texts, and the set adds their lengths. The vector is copied for the
    // parameter, so sorting leaves the record alone.
    put_canonical_set(payload, fingerprint.operators);
    put_field(out, 3, payload);
  }
  put_field(out, 4, test_argv_payload(fingerprint.test_argv));
  put_field(out, 5, limits_payload(fingerprint.limits));
  put_field(out, 6, std::string(1, static_cast<char>(fingerprint.preflight_flag)));
  // The profile is spelled out as 1 or 0 instead of being cast, which keeps the bytes independent
  // of how the enumerators are numbered.
  put_field(out, 7, std::string(1, static_cast<char>(fingerprint.profile == MutationProfile::focused ? 1 : 0)));
  put_field(out, 8, fingerprint_inputs_payload(fingerprint.fingerprint_inputs));
  // These four path lists are not sorted: the same roots or patterns in another order give another
  // fingerprint.
  put_field(out, 9, ordered_list_payload(fingerprint.import_roots));
  put_field(out, 10, ordered_list_payload(fingerprint.includes));
  put_field(out, 11, ordered_list_payload(fingerprint.excludes));
  put_field(out, 12, ordered_list_payload(fingerprint.sources));
  put_field(out, 13, environment_payload(fingerprint.fingerprint_env, fingerprint.fingerprint_env_hash));
  return out;
}

// The digest covers the whole encoding, schema byte included, which is first built in memory.
util::Digest32 canonical_encoding_write(const RunFingerprintRecord& fingerprint) {
  return util::blake3(canonical_encoding_bytes(fingerprint));
}

}  // namespace zorbek::core
