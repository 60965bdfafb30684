#pragma once
// The yardstick of the analysis benches: CPython's own `ast.parse` over the
// same files, timed in the same run on the same machine, so that a figure
// taken on a loaded machine still says something as a ratio. The files are
// read into memory first; the best of three passes counts.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zorbek::bench {

// Seconds CPython's ast.parse takes over `paths` (best of three), or none
// when python3 could not run.
inline std::optional<double> cpython_ast_parse_seconds(const std::vector<std::string>& paths) {
  char list_name[] = "/tmp/zorbek-bench-files-XXXXXX";
  const int fd = ::mkstemp(list_name);
  if (fd < 0) {
    return std::nullopt;
  }
  ::close(fd);
  {
    std::ofstream list(list_name, std::ios::binary);
    for (const std::string& p : paths) {
      list << p << '\n';
    }
  }
  const std::string command =
      "python3 -c \""
      "import ast, sys, time, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "srcs = [open(p, 'rb').read() for p in open(sys.argv[1]).read().splitlines()]\n"
      "best = float('inf')\n"
      "for _ in range(3):\n"
      "    t = time.perf_counter()\n"
      "    for s in srcs:\n"
      "        try:\n"
      "            ast.parse(s)\n"
      "        except (SyntaxError, ValueError):\n"
      "            pass\n"
      "    best = min(best, time.perf_counter() - t)\n"
      "print(best)\n"
      "\" '" +
      std::string(list_name) + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::optional<double> seconds;
  if (pipe != nullptr) {
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, pipe) != nullptr) {
      char* end = nullptr;
      const double value = std::strtod(buf, &end);
      if (end != buf && value > 0) {
        seconds = value;
      }
    }
    if (::pclose(pipe) != 0) {
      seconds.reset();
    }
  }
  std::remove(list_name);
  return seconds;
}

// The 1-, 5- and 15-minute load averages as text, for the bench's note.
inline std::string machine_load_text() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) {
    return "unknown";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return buf;
}

}  // namespace zorbek::bench
