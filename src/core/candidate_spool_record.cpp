#include "core/candidate_spool_record.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "core/candidate_json.hpp"
#include "json/writer.hpp"
#include "util/expected.hpp"
#include "util/overloaded.hpp"

namespace zorbek::core {
namespace {

using Error = CandidateSpoolError;

// Counts the bytes of a record instead of keeping them; fails rather than
// wrap around.
class CandidateSizeCounter final : public json::Sink {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - total_) {
      overflowed_ = true;
      return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
    total_ += bytes.size();
    return {};
  }
  [[nodiscard]] std::uint64_t total() const noexcept { return total_; }
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }

 private:
  std::uint64_t total_ = 0;
  bool overflowed_ = false;
};

// At most the length of a candidate's record line: the writer turns a text
// byte into at most six (\u00XX), and the keys, punctuation, five numbers of
// at most 20 digits, a null and the line feed take well under 512 bytes.
std::uint64_t record_size_bound(const MutationCandidate& c) {
  std::uint64_t text = c.id.size() + c.path.size() + c.original.size() + c.replacement.size() + c.operator_name.size() +
                       c.file_hash.size();
  if (c.symbol) {
    text += c.symbol->size();
  }
  return 6 * text + 512;
}

}  // namespace

std::string candidate_spool_error_text(const CandidateSpoolError& error) {
  return std::visit(
      util::Overloaded{
          [](const Error::CandidateLimit& e) { return fmt::format("candidate limit {} exceeded", e.limit); },
          [](const Error::SequenceMismatch& e) {
            return fmt::format("candidate sequence mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const Error::RecordTooLarge& e) {
            return fmt::format("candidate spool record exceeds {} bytes", e.limit);
          },
          [](const Error::InvalidOffset& e) { return fmt::format("invalid candidate spool offset {}", e.offset); },
          [](const Error::EndedEarly& e) {
            return fmt::format("candidate spool ended before all records: expected {}, got {}", e.expected, e.got);
          },
          [](const Error::Io& e) { return "candidate spool I/O failed: " + e.message; },
          [](const Error::Corrupt& e) { return "candidate spool record is corrupt: " + e.message; },
      },
      error.value);
}

std::expected<std::uint64_t, CandidateSpoolError> candidate_spool_record_size(const MutationCandidate& candidate) {
  CandidateSizeCounter counter;
  // Measured for every candidate: a small buffer keeps the writer's own
  // allocation cheap; the counter takes the bytes in a few more pieces.
  json::Writer w(counter, 512);
  candidate_to_json(w, candidate);
  if (auto finished = w.finish(); !finished) {
    return std::unexpected(Error{Error::Corrupt{counter.overflowed() ? std::string("serialized record size overflow")
                                                                     : finished.error().message()}});
  }
  if (counter.total() >= k_spool_record_limit) {
    return std::unexpected(Error{Error::RecordTooLarge{k_spool_record_limit}});
  }
  return counter.total() + 1;
}

std::expected<void, CandidateSpoolError> candidate_spool_record_fits(const MutationCandidate& candidate) {
  if (record_size_bound(candidate) <= k_spool_record_limit) {
    return {};
  }
  ZORBEK_TRY(candidate_spool_record_size(candidate));
  return {};
}

}  // namespace zorbek::core
