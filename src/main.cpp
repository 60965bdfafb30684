/*
 * Program entry point: passes the arguments and command body to `program_main`.
 */
#include "cli/commands/command_body.hpp"
#include "cli/entry/entry.hpp"

int main(int argc, char** argv) {
  zorbek::cli::entry::program_main(argc, argv, zorbek::cli::commands::run_command_body);
}
