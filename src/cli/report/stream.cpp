#include "cli/report/stream.hpp"

namespace zorbek::cli::report {

std::recursive_mutex& diagnostics_stream_lock() {
  // Never destroyed: pool threads may still write while the process ends.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace zorbek::cli::report
