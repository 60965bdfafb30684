#pragma once
// System calls without libc, for code that must not touch libc's state: a
// child that shares its parent's memory until it execs, and the held-child
// program, which has no libc at all. Includes only kernel and compiler
// headers, so that the freestanding program can use it too.

#include <asm/unistd.h>

namespace zorbek::platform {

// Never instrumented by the sanitizers, whose runtime a child between clone
// and exec must not enter; under clang not by the fuzzer's coverage hooks
// either (calls into that runtime and writes to the thread's storage).
#if defined(__clang__)
#define ZORBEK_UNINSTRUMENTED no_sanitize("address", "undefined", "coverage")
#else
#define ZORBEK_UNINSTRUMENTED no_sanitize("address", "undefined")
#endif

// Inlined wherever it is called, and never instrumented.
#define ZORBEK_RAW_CODE [[gnu::always_inline]] inline __attribute__((ZORBEK_UNINSTRUMENTED))

// A system call without errno: the result, or -error.
#if defined(__x86_64__)
ZORBEK_RAW_CODE long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
ZORBEK_RAW_CODE long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}
#else
#error "held children need raw system calls for this architecture"
#endif

#undef ZORBEK_RAW_CODE

}  // namespace zorbek::platform
