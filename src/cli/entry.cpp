#include "cli/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zorbek::cli {
namespace {

constexpr std::string_view k_about = "Bounded mutation testing for focused Python changes";

[[noreturn]] void finish(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace

void program_main(int argc, char** argv) {
  std::string_view arg = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (argc == 2 && (arg == "-V" || arg == "--version")) {
    std::printf("zorbek %s\n", ZORBEK_VERSION);
    finish(0);
  }
  if (argc == 2 && (arg == "-h" || arg == "--help")) {
    std::printf("%.*s\n\nUsage: zorbek <COMMAND>\n\nOptions:\n  -h, --help     Print help\n"
                "  -V, --version  Print version\n",
                static_cast<int>(k_about.size()), k_about.data());
    finish(0);
  }
  std::fprintf(stderr, "%.*s\n\nUsage: zorbek <COMMAND>\n\nFor more information, try '--help'.\n",
               static_cast<int>(k_about.size()), k_about.data());
  finish(2);
}

}  // namespace zorbek::cli
