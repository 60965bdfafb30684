#include "cli/entry.hpp"

int main(int argc, char** argv) { zorbek::cli::program_main(argc, argv); }
