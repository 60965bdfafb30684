#pragma once
// The output of a test process: both pipes read on the loop into one spool,
// chunk by chunk in the order they come, and drained within one deadline
// once the process has ended.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cli/process/lifecycle_context.hpp"
#include "cli/process/output_spool.hpp"
#include "cli/process/process_error.hpp"
#include "cli/wait/one_shot.hpp"

namespace zorbek::cli::process::lifecycle {

// Bytes of one read from one pipe; one chunk of the interleaved output.
inline constexpr std::size_t k_pipe_read_size = 8192;

// The spool both readers feed, chunk by chunk in the order they arrive.
struct SharedSpool {
  std::mutex mutex;
  OutputSpool spool;
  SharedSpool(std::string path, std::string token, std::uint64_t limit)
      : spool(std::move(path), std::move(token), limit) {}
};

using ReadResult = std::expected<void, IoFailure>;

asio::awaitable<ReadResult> read_process_pipe(std::shared_ptr<Descriptor> pipe, std::shared_ptr<SharedSpool> spool);

struct Reader {
  std::shared_ptr<Descriptor> pipe;
  wait::JobReceiver<ReadResult> done;
};

// Stops a reader at its next read and waits for its actual end.
asio::awaitable<void> stop_reader(Reader& reader);

Failure close_timeout(core::EffectId id);

asio::awaitable<Result<void>> drain_process_pipe(const Context& ctx, wait::Instant deadline, std::string_view label,
                                                 Reader& reader);

struct CaptureOutcome {
  Result<core::OutputSpoolRef> result;
  bool completed = false;
};

// Puts the spool in order on the blocking pool, within the drain deadline. A
// finish that outlasts it still runs to its end; its reference is dropped.
asio::awaitable<CaptureOutcome> finish_output_capture(const Context& ctx, wait::Instant deadline,
                                                      std::shared_ptr<SharedSpool> spool);

// The output of a running process: both pipes feed one spool under a fresh
// token.
struct Capture {
  std::string token;
  std::shared_ptr<SharedSpool> spool;
  Reader out;
  Reader err;
};

// The drain: one deadline for both readers and the spool's finish. The first
// failure of a reader is the output's; a failed stdout stops the stderr
// reader at once.
asio::awaitable<CaptureOutcome> drain_output(const Context& ctx, Capture& capture);

}  // namespace zorbek::cli::process::lifecycle
