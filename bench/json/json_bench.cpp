// Reads and writes a ~50 MB array of candidate-like records with our pull
// reader and writer and with Boost.JSON, and prints the throughput ratios.
// Usage: zorbek_json_bench [megabytes] [repetitions]

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace bench {
namespace {

namespace json = zorbek::json;

// Times two JSON codecs over one generated set of records and compares them. The record types
// carry two descriptions, field lists for our reader and writer and conversion hooks for
// Boost.JSON, and both must name the same keys. main makes the records, writes them once with our
// writer, and has both readers parse that text, while both writers start from the same records.
// Each timed step adds a size to a shared counter, which also decides the exit code.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
constexpr auto json_record(json::Tag<Span>) {
  return json::record<Span>("ByteSpan", json::UnknownKeys::ignore, json::field("start", &Span::start),
                            json::field("length", &Span::length));
}

struct Candidate {
  std::string id;
  std::string path;
  Span span;
  std::string original;
  std::string replacement;
  std::string op;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> symbol;
  std::string file_hash;
};
// The key for op is "operator", a C++ keyword that cannot name a member. A key changed here must
// change in both Boost conversions below too.
constexpr auto json_record(json::Tag<Candidate>) {
  return json::record<Candidate>("MutationCandidate", json::UnknownKeys::ignore, json::field("id", &Candidate::id),
                                 json::field("path", &Candidate::path, json::path),
                                 json::field("span", &Candidate::span), json::field("original", &Candidate::original),
                                 json::field("replacement", &Candidate::replacement),
                                 json::field("operator", &Candidate::op), json::field("line", &Candidate::line),
                                 json::field("column", &Candidate::column), json::field("symbol", &Candidate::symbol),
                                 json::field("file_hash", &Candidate::file_hash));
}

// Boost.JSON conversions of the same records.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const Candidate& c) {
  boost::json::object o;
  o["id"] = c.id;
  o["path"] = c.path;
  // Boost.JSON turns a braced list of pairs that each begin with a string into an object, so this
  // gives {"start": ..., "length": ...} and not nested arrays.
  o["span"] = {{"start", c.span.start}, {"length", c.span.length}};
  o["original"] = c.original;
  o["replacement"] = c.replacement;
  o["operator"] = c.op;
  o["line"] = c.line;
  o["column"] = c.column;
  // Both arms are made json values because the conditional needs one common type. A missing symbol
  // is written as null, so the key is present in every record.
  o["symbol"] = c.symbol ? boost::json::value(*c.symbol) : boost::json::value(nullptr);
  o["file_hash"] = c.file_hash;
  v = std::move(o);
}

// Called for each array element by value_to. at() throws on a missing key and to_number on a value
// that does not fit, and main catches neither.
Candidate tag_invoke(const boost::json::value_to_tag<Candidate>&, const boost::json::value& v) {
  const auto& o = v.as_object();
  Candidate c;
  c.id = o.at("id").as_string();
  c.path = o.at("path").as_string();
  const auto& s = o.at("span").as_object();
  c.span.start = s.at("start").to_number<std::uint64_t>();
  c.span.length = s.at("length").to_number<std::uint64_t>();
  c.original = o.at("original").as_string();
  c.replacement = o.at("replacement").as_string();
  c.op = o.at("operator").as_string();
  c.line = o.at("line").to_number<std::uint32_t>();
  c.column = o.at("column").to_number<std::uint32_t>();
  // The key must exist even for a candidate without a symbol; only a null value leaves the
  // optional empty.
  if (const auto& sym = o.at("symbol"); !sym.is_null()) {
    c.symbol = std::string(sym.as_string());
  }
  c.file_hash = o.at("file_hash").as_string();
  return c;
}

std::string hex64(std::mt19937_64& rng) {
  static const char k_digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 64; ++i) {
    s += k_digits[rng() % 16];
  }
  return s;
}

// The record count comes from an estimated size, not from the text: 50,000,000 bytes at 330 each
// stop the loop after 151,516 records. A target of 0 gives an empty vector.
std::vector<Candidate> make_candidates(std::size_t target_bytes) {
  static const char* k_ops[] = {"compare_eq_ne", "arith_add_sub", "bool_and_or", "return_none", "const_int_plus_one"};
  static const char* k_originals[] = {"==", "a + b", "x and y", "return value", "\"quoted\\path\""};
  // The fixed seed gives repeated runs of one build the same records, so their timings can be
  // compared.
  std::mt19937_64 rng(42);
  std::vector<Candidate> out;
  std::size_t bytes = 0;
  while (bytes < target_bytes) {
    Candidate c;
    c.id = "m1_" + hex64(rng);
    c.path = "src/package_" + std::to_string(rng() % 50) + "/module_" + std::to_string(rng() % 400) + ".py";
    c.span = {rng() % 200000, 1 + rng() % 40};
    // One index picks both the original text and the operator, so the two stay paired. Index 4
    // holds quotes and a backslash, which makes the writers escape and the readers unescape.
    std::size_t k = rng() % 5;
    c.original = k_originals[k];
    c.replacement = k == 0 ? "!=" : "None";
    c.op = k_ops[k];
    c.line = static_cast<std::uint32_t>(1 + rng() % 5000);
    c.column = static_cast<std::uint32_t>(rng() % 120);
    // About one record in three keeps an empty symbol, so the null path is timed as well.
    if (rng() % 3 != 0) {
      c.symbol = "Class" + std::to_string(rng() % 100) + ".method_" + std::to_string(rng() % 100);
    }
    c.file_hash = hex64(rng);
    bytes += 330;
    out.push_back(std::move(c));
  }
  return out;
}

// Keeps the fastest round, the one least disturbed by other load. With reps at 0 or below f never
// runs and the result stays 1e30.
template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  using namespace bench;
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  auto candidates = make_candidates(megabytes * 1000 * 1000);
  const std::string text = json::to_json(candidates);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %zu records, %.1f MB\n", candidates.size(), mb);

  std::size_t sink = 0;
  double ours_read = best_seconds(reps, [&] {
    auto r = json::read_text<std::vector<Candidate>>(text);
    if (!r) {
      std::fprintf(stderr, "read failed: %s\n", r.error().render().c_str());
      std::exit(1);
    }
    sink += r->size();
  });
  double boost_read = best_seconds(reps, [&] {
    // Boost.JSON builds a whole value tree first and then copies it into records; the parse-only
    // figure below leaves out that second step.
    auto v = boost::json::parse(text);
    auto r = boost::json::value_to<std::vector<Candidate>>(v);
    sink += r.size();
  });
  double boost_parse_only = best_seconds(reps, [&] { sink += boost::json::parse(text).as_array().size(); });

  double ours_write = best_seconds(reps, [&] {
    // A fresh string each round makes our writer pay for growing its buffer, as serialize does for
    // the string it returns.
    std::string out;
    json::Writer w(out);
    json::write(w, candidates);
    sink += out.size();
  });
  double boost_write = best_seconds(reps, [&] {
    std::string out = boost::json::serialize(boost::json::value_from(candidates));
    sink += out.size();
  });
  // Built outside the timed call, so that the next figure covers serialization alone.
  const boost::json::value tree = boost::json::value_from(candidates);
  double boost_serialize_only = best_seconds(reps, [&] { sink += boost::json::serialize(tree).size(); });

  std::printf("read  ours: %7.1f MB/s   boost (parse + convert): %7.1f MB/s   boost parse only: %7.1f MB/s\n",
              mb / ours_read, mb / boost_read, mb / boost_parse_only);
  std::printf("write ours: %7.1f MB/s   boost (convert + serialize): %7.1f MB/s   boost serialize only: %7.1f MB/s\n",
              mb / ours_write, mb / boost_write, mb / boost_serialize_only);
  // Both times are for the same text, so Boost's time over ours is the ratio of throughputs: 0.2 s
  // against 0.1 s prints 2.00, ours being twice as fast.
  std::printf("ratio read  ours/boost: %.2f (against parse only: %.2f)\n", boost_read / ours_read,
              boost_parse_only / ours_read);
  std::printf("ratio write ours/boost: %.2f (against serialize only: %.2f)\n", boost_write / ours_write,
              boost_serialize_only / ours_write);
  // Using the counter in the exit code keeps the timed results observable, so the optimizer cannot
  // drop the work. If no round ran, it is still 0 and the program returns 1.
  return sink == 0 ? 1 : 0;
}
