# Child processes: spawn held behind a gate, release, drain, reap through pidfds.
list(APPEND ZORBEK_PLATFORM_SOURCES
  spawn/spawn.cpp
  spawn/program_path.cpp)
