/*
 * Collects the events of a run and writes them as one JSON object when run_finished arrives.
 * JsonReportWriter::create opens an unlinked spool file, and write_event then routes each event:
 * the first two kinds are kept as serialized strings, finished mutants go through pending_ into
 * the spool, and the last kind makes write_document join the pieces. state_ guards the sequence:
 * it is open between good calls, poisoned after a failed spool or document step, and finished
 * after success. run_started must arrive before run_finished, while a missing baseline is allowed.
 */
#include "cli/report/json_document.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/report_json.hpp"
#include "json/writer.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::report {
namespace {

constexpr std::string_view k_alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Must be called before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<std::string, std::error_code> random_spool_name() {
  std::array<unsigned char, 6> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop goes on from
  // the bytes it already has.
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error());
    }
    got += static_cast<std::size_t>(n);
  }
  std::string name = ".tmp";
  for (unsigned char b : bytes) {
    // The remainder keeps the index inside the 62 characters: byte 61 gives '9', 62 wraps to 'a'
    // and 200 gives 'o'.
    name.push_back(k_alphabet[b % k_alphabet.size()]);
  }
  return name;
}

JsonReportError io_error(std::string_view operation, std::error_code ec) {
  return {JsonReportError::Kind::Io, std::string(operation), ec, ec.message()};
}

JsonReportError state_error(std::string_view message) {
  return {JsonReportError::Kind::State, {}, {}, std::string(message)};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) { return json::FdSink(fd).write(bytes); }

// The result owns its bytes, so a stored event does not depend on the caller's object living on.
std::string serialize(const core::OutputEvent& event) {
  std::string text;
  text.reserve(128);
  json::Writer w(text);
  core::write_output_event(w, event);
  return text;
}

}  // namespace

std::expected<JsonReportWriter, std::error_code> JsonReportWriter::create(const std::filesystem::path& report_dir) {
  // Holding the directory open makes the create and the unlink below act on the same directory
  // even if the path is renamed between them. O_NOFOLLOW refuses a report_dir whose last component
  // is a symbolic link.
  platform::UniqueFd dir(::open(report_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.valid()) {
    return std::unexpected(last_error());
  }
  // A name taken by someone else is drawn again; O_EXCL never opens theirs.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto name = random_spool_name();
    if (!name) {
      return std::unexpected(name.error());
    }
    platform::UniqueFd fd(::openat(dir.get(), name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) {
        continue;
      }
      return std::unexpected(last_error());
    }
    if (::unlinkat(dir.get(), name->c_str(), 0) != 0) {
      return std::unexpected(last_error());
    }
    return JsonReportWriter(std::move(fd), std::move(*name));
  }
  // Reached only when all 16 names were taken; any other open error has returned at once.
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

std::expected<void, JsonReportError> JsonReportWriter::write_event(const core::OutputEvent& event, ReportStream& out) {
  if (state_ == State::poisoned) {
    return std::unexpected(state_error("JSON report is poisoned after a partial write"));
  }
  if (state_ == State::finished) {
    return std::unexpected(state_error("JSON report is already finished"));
  }
  // The cases are positions in the OutputEvent variant, so reordering its alternatives would send
  // events to the wrong branch without a compile error.
  switch (event.index()) {
    case 0:
      // A repeated event is refused, but the first copy is kept and the writer stays open.
      if (run_started_) {
        return std::unexpected(state_error("run_started was emitted more than once"));
      }
      run_started_ = serialize(event);
      return {};
    case 1:
      if (baseline_) {
        return std::unexpected(state_error("baseline_finished was emitted more than once"));
      }
      baseline_ = serialize(event);
      return {};
    case 3: {
      // Poisoned before the work starts, so that each early return leaves the writer closed to
      // further events. Only success opens it again, because after a failed write the spool may
      // end in the middle of a record.
      state_ = State::poisoned;
      auto spooled = spool_mutant(event);
      if (spooled) {
        state_ = State::open;
      }
      return spooled;
    }
    case 5: {
      state_ = State::poisoned;
      auto written = write_document(event, out);
      if (written) {
        state_ = State::finished;
      }
      return written;
    }
    default: return {};  // mutant_started and diagnostic are not part of the document
  }
}

std::expected<void, JsonReportError> JsonReportWriter::spool_mutant(const core::OutputEvent& event) {
  const std::size_t start = pending_.size();
  // Depends on has_records_ and not on pending_, which is also empty right after a flush, when the
  // next record still needs its comma.
  if (has_records_) {
    pending_.push_back(',');
  }
  json::Writer w(pending_);
  core::write_output_event(w, event);
  has_records_ = true;
  // Records are appended whole to a bounded buffer and reach the spool in
  // whole records: the comma belongs to the record after it, so the spool is
  // a valid list after every flush. One write per 64 KiB, not per record.
  if (pending_.size() >= k_spool_buffer && start != 0) {
    std::string record = pending_.substr(start);
    pending_.resize(start);
    ZORBEK_TRY(flush_spool());
    pending_ = std::move(record);
  }
  // Catches a record that reaches the limit by itself, which then goes to the spool at once.
  if (pending_.size() >= k_spool_buffer) {
    ZORBEK_TRY(flush_spool());
  }
  return {};
}

std::expected<void, JsonReportError> JsonReportWriter::flush_spool() {
  if (auto r = write_all(spool_.get(), pending_); !r) {
    return std::unexpected(io_error("write mutant record", r.error()));
  }
  pending_.clear();
  if (pending_.capacity() > 4 * k_spool_buffer) {
    std::string().swap(pending_);  // one huge record does not pin its buffer
  }
  return {};
}

std::expected<void, JsonReportError> JsonReportWriter::write_document(const core::OutputEvent& run_finished,
                                                                      ReportStream& out) {
  if (!run_started_) {
    return std::unexpected(state_error("run_finished preceded run_started"));
  }
  auto step = [&out](std::string_view bytes, std::string_view operation) -> std::expected<void, JsonReportError> {
    if (auto r = out.write(bytes); !r) {
      return std::unexpected(io_error(operation, r.error()));
    }
    return {};
  };
  ZORBEK_TRY(step(R"({"schema_version":4,"run":)", "write report header"));
  ZORBEK_TRY(step(*run_started_, "write report header"));
  ZORBEK_TRY(step(R"(,"baseline":)", "write report header"));
  ZORBEK_TRY(step(baseline_ ? std::string_view(*baseline_) : std::string_view("null"), "write baseline"));
  ZORBEK_TRY(step(R"(,"mutants":[)", "write baseline"));
  // The last records are usually still below the flush limit. They must be in the spool before the
  // rewind, or the copy would miss them.
  if (!pending_.empty()) {
    if (auto r = write_all(spool_.get(), pending_); !r) {
      return std::unexpected(io_error("rewind mutant spool", r.error()));
    }
    pending_.clear();
  }
  if (::lseek(spool_.get(), 0, SEEK_SET) < 0) {
    return std::unexpected(io_error("rewind mutant spool", last_error()));
  }
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    // The spool already holds comma-separated JSON, so its bytes are copied without parsing. With
    // no mutants the first read returns 0 and the list stays empty.
    ssize_t n = ::read(spool_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(io_error("copy mutant spool", last_error()));
    }
    if (n == 0) {
      break;
    }
    ZORBEK_TRY(step(std::string_view(chunk.data(), static_cast<std::size_t>(n)), "copy mutant spool"));
  }
  ZORBEK_TRY(step(R"(],"summary":)", "write summary prefix"));
  {
    StreamSink sink(out);
    json::Writer w(sink, 8192);
    core::write_output_event(w, run_finished);
    // The writer buffers its output, so finish() has to succeed before the closing brace is
    // written. It also returns an error the stream gave earlier, hence the code stored beside the
    // Serialization kind.
    if (auto r = w.finish(); !r) {
      return std::unexpected(JsonReportError{JsonReportError::Kind::Serialization, {}, r.error(), r.error().message()});
    }
  }
  ZORBEK_TRY(step("}\n", "finish JSON report"));
  if (auto r = out.flush(); !r) {
    return std::unexpected(io_error("finish JSON report", r.error()));
  }
  return {};
}

}  // namespace zorbek::cli::report
