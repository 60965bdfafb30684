#pragma once
// The program's entry: everything `main` does, so that `main.cpp` holds only
// `main`. Never returns: the process ends with the command's exit code.

namespace zorbek::cli {

[[noreturn]] void program_main(int argc, char** argv);

}  // namespace zorbek::cli
