#include "cli/commands/command_body.hpp"
#include "cli/main/entry.hpp"

int main(int argc, char** argv) {
  zorbek::cli::main::program_main(argc, argv, zorbek::cli::commands::run_command_body);
}
