#pragma once
// The streams a report is written to. One boxed type serves both delivery
// modes: the sink owns its two streams and can be moved to a pool thread.

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "json/writer.hpp"

namespace zorbek::cli::report {

// A byte stream. `write` takes all the bytes or fails; `flush` pushes what
// the stream holds (nothing for an unbuffered stream).
class ReportStream {
 public:
  virtual ~ReportStream() = default;
  virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
  virtual std::expected<void, std::error_code> flush() = 0;
};

// An unbuffered stream over a descriptor it does not own (standard output or
// error). A closed reader shows as EPIPE: the program handles SIGPIPE, so a
// write to `| head -1` fails instead of killing the process.
class FdReportStream final : public ReportStream {
 public:
  explicit FdReportStream(int fd) : sink_(fd) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override { return sink_.write(bytes); }
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  json::FdSink sink_;
};

// The JSON writer's view of a stream.
class StreamSink final : public json::Sink {
 public:
  explicit StreamSink(ReportStream& stream) : stream_(&stream) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override { return stream_->write(bytes); }

 private:
  ReportStream* stream_;
};

// The process-wide lock of the diagnostics stream (recursive: a holder may
// take it again). Report writers hold it across one event's diagnostic lines
// when they write from a pool thread, so those lines are never interleaved
// with other report writes.
std::recursive_mutex& diagnostics_stream_lock();

}  // namespace zorbek::cli::report
