# The descriptor owner and close-on-exec pipes every platform area uses.
list(APPEND ZORBEK_PLATFORM_SOURCES
  unique_fd.cpp)
