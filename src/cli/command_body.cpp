/*
 * Answers a lone version or help flag on standard output with exit code 0. Everything else,
 * including no argument at all, gets the usage text on standard error and exit code 2.
 */
#include "cli/command_body.hpp"

#include <cstdio>
#include <string_view>

namespace zorbek::cli {
namespace {

constexpr std::string_view k_about = "Bounded mutation testing for focused Python changes";

}  // namespace

boost::asio::awaitable<int> run_command_body(std::vector<std::string> args) {
  std::string_view arg = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  // A size of 2 is the program path plus one argument, so a flag followed by anything more falls
  // through to the usage error.
  if (args.size() == 2 && (arg == "-V" || arg == "--version")) {
    std::printf("zorbek %s\n", ZORBEK_VERSION);
    co_return 0;
  }
  if (args.size() == 2 && (arg == "-h" || arg == "--help")) {
    std::printf("%.*s\n\nUsage: zorbek <COMMAND>\n\nOptions:\n  -h, --help     Print help\n"
                "  -V, --version  Print version\n",
                static_cast<int>(k_about.size()), k_about.data());
    co_return 0;
  }
  std::fprintf(stderr, "%.*s\n\nUsage: zorbek <COMMAND>\n\nFor more information, try '--help'.\n",
               static_cast<int>(k_about.size()), k_about.data());
  co_return 2;
}

}  // namespace zorbek::cli
