# The gitignore-aware directory walker, glob sets and rooted file reads.
list(APPEND ZORBEK_PLATFORM_SOURCES
  walk/glob.cpp
  walk/ignore.cpp
  walk/walker.cpp
  walk/rooted_file.cpp)
