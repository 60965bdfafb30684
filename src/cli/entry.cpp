/*
 * Drives one command coroutine to its end on this thread and exits with its code, or 2 if it
 * threw.
 */
#include "cli/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/command_body.hpp"

namespace zorbek::cli {

void program_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, run_command_body(std::move(args)), boost::asio::use_future);
  io.run();
  int code = 2;
  try {
    code = result.get();
  } catch (const std::exception&) {
    code = 2;
  }
  // _Exit runs no destructors or exit handlers, so buffered output must be flushed first.
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace zorbek::cli
