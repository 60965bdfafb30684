// Entry point: tokenizes, then runs the parser on a large stack of its own
// (reserved once per calling thread, committed lazily by the system, so
// untouched pages cost nothing) whose remaining room the parser watches: it
// stops with NestingLimit before it runs out of stack or past the nesting
// guard. The stack is entered with swapcontext, in builds with
// AddressSanitizer too, which is told of each switch; a thread with a large
// stack is the fallback when the stack cannot be mapped.

#include "python/parse.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <fmt/format.h>

#include "python/parser_internal.hpp"
#include "python/tokenizer.hpp"
#include "util/fatal.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define ZORBEK_PARSE_SWITCH_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZORBEK_PARSE_SWITCH_FIBERS 1
#endif
#endif
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
#include <sanitizer/common_interface_defs.h>
#endif

namespace zorbek::python {
namespace detail {

namespace {
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
// AddressSanitizer unpoisons at most 64 MiB of stack when an exception
// leaves deep frames; a smaller stack keeps its bookkeeping exact.
constexpr std::size_t k_parse_stack = std::size_t{48} << 20;
#else
constexpr std::size_t k_parse_stack = std::size_t{512} << 20;
#endif
constexpr std::size_t k_stack_margin = std::size_t{1} << 20;
}  // namespace

Parser::Parser(std::string_view text, const std::vector<Token>& tokens, Arena& arena,
               std::vector<UnsupportedSyntax>& unsupported, std::uintptr_t stack_low)
    : src_(text), t_(tokens), arena_(arena), unsupported_(unsupported), stack_low_(stack_low) {
  scratch_.reserve(256);
}

Parser::Depth::Depth(Parser& p) : p_(p) {
  char probe = 0;
  p.deepest_ = std::max(p.deepest_, p.depth_ + 1);
  if (++p.depth_ > k_nesting_guard || reinterpret_cast<std::uintptr_t>(&probe) < p.stack_low_) {
    --p.depth_;
    throw NestingFailure{};
  }
}

const Token& Parser::expect(TokenKind k, const char* what) {
  if (!at(k)) {
    fail(fmt::format("expected {}", what));
  }
  // The token itself: the end of the file is never stepped past, so there
  // may be no token before the current one.
  const Token& token = cur();
  advance();
  return token;
}

void Parser::fail(std::string message) { fail_at(std::move(message), cur().range.start); }

void Parser::fail_at(std::string message, std::uint32_t offset) {
  if (message == "invalid syntax" || message.starts_with("expected ")) {
    message = message == "invalid syntax" ? message : "invalid syntax: " + message;
  }
  error_ = SyntaxError{std::move(message), offset};
  throw SyntaxFailure{};
}

namespace {

struct Job {
  std::string_view text;
  TokenizeResult* tokens;
  ParseResult* result;
  std::uintptr_t stack_low;
  bool deep = false;
};

void run_parser_unguarded(Job& job) {
  ParseResult& r = *job.result;
  Parser parser(job.text, job.tokens->significant, *r.arena, r.unsupported_syntax, job.stack_low);
  try {
    r.module = parser.parse_file();
    r.outcome = ParseOutcome::Parsed;
  } catch (const SyntaxFailure&) {
    r.outcome = ParseOutcome::SyntaxErrors;
    r.syntax_errors.push_back(*parser.error());
  } catch (const NestingFailure&) {
    r.outcome = ParseOutcome::NestingLimit;
  }
  job.deep = parser.deepest() > 2000;
}

// The entry of the parser on its stack or thread. Only the parser's own
// failures are expected; anything else thrown there (a failed allocation,
// say) cannot travel back across the stack switch, so it ends the process
// as an internal error with its text.
void run_parser(Job& job) noexcept {
  try {
    run_parser_unguarded(job);
  } catch (const std::exception& error) {
    util::fatal_internal_exception("parser failed", error);
  } catch (...) {
    util::fatal_internal("parser failed");
  }
}

void* thread_main(void* arg) {
  auto& job = *static_cast<Job*>(arg);
  char top = 0;
  job.stack_low = reinterpret_cast<std::uintptr_t>(&top) - (k_parse_stack - k_stack_margin);
  run_parser(job);
  return nullptr;
}

// The calling thread's parse stack, mapped on first use and kept for the
// thread's lifetime.
struct ParseStack {
  void* base = nullptr;
  ~ParseStack() {
    if (base != nullptr) {
      munmap(base, k_parse_stack);
    }
  }
};
thread_local ParseStack t_stack;
thread_local Job* t_job = nullptr;
thread_local ucontext_t t_caller;
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
// The calling thread's stack, as the sanitizer gives it on the way in.
thread_local const void* t_caller_bottom = nullptr;
thread_local std::size_t t_caller_size = 0;
#endif

void context_main() {
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
  __sanitizer_finish_switch_fiber(nullptr, &t_caller_bottom, &t_caller_size);
#endif
  Job& job = *t_job;
  job.stack_low = reinterpret_cast<std::uintptr_t>(t_stack.base) + k_stack_margin;
  run_parser(job);
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
  // Back to the caller for good: this stack's frames are done with.
  __sanitizer_start_switch_fiber(nullptr, t_caller_bottom, t_caller_size);
#endif
}

bool run_on_parse_stack(Job& job) {
  if (t_stack.base == nullptr) {
    void* p = mmap(nullptr, k_parse_stack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) {
      return false;
    }
    mprotect(p, 4096, PROT_NONE);  // guard page
    t_stack.base = p;
  }
  ucontext_t ctx;
  if (getcontext(&ctx) != 0) {
    return false;
  }
  ctx.uc_stack.ss_sp = t_stack.base;
  ctx.uc_stack.ss_size = k_parse_stack;
  ctx.uc_link = &t_caller;
  makecontext(&ctx, context_main, 0);
  t_job = &job;
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, t_stack.base, k_parse_stack);
#endif
  const int switched = swapcontext(&t_caller, &ctx);
#if defined(ZORBEK_PARSE_SWITCH_FIBERS)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  if (switched != 0) {
    return false;
  }
  if (job.deep) {
    // Give back the pages a deep parse touched, except the top of the stack.
    madvise(static_cast<char*>(t_stack.base) + 4096, k_parse_stack - 4096 - (8 << 20), MADV_DONTNEED);
  }
  return true;
}

// Runs the parser on the calling thread when no thread can be created,
// with the limit taken from the thread's own stack.
void run_inline(Job& job) {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  char top = 0;
  job.stack_low = addr != nullptr && size > 2 * k_stack_margin
                      ? reinterpret_cast<std::uintptr_t>(addr) + k_stack_margin
                      : reinterpret_cast<std::uintptr_t>(&top) - (std::size_t{1} << 20);
  run_parser(job);
}

}  // namespace
}  // namespace detail

ParseResult parse_module(std::string_view text) {
  ParseResult result;
  result.arena = std::make_unique<Arena>();
  TokenizeResult tokens = tokenize(text);
  result.unsupported_syntax = std::move(tokens.unsupported);
  if (tokens.error) {
    result.tokens = std::move(tokens.tokens);
    result.outcome = ParseOutcome::SyntaxErrors;
    result.syntax_errors.push_back(std::move(*tokens.error));
    return result;
  }
  detail::Job job{text, &tokens, &result, 0};
  if (detail::run_on_parse_stack(job)) {
    result.tokens = std::move(tokens.tokens);
    if (result.outcome != ParseOutcome::Parsed) {
      result.module = nullptr;
    }
    return result;
  }
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, detail::k_parse_stack) == 0 &&
        pthread_create(&thread, &attr, detail::thread_main, &job) == 0) {
      started = true;
    }
    pthread_attr_destroy(&attr);
  }
  if (started) {
    pthread_join(thread, nullptr);
  } else {
    detail::run_inline(job);
  }
  result.tokens = std::move(tokens.tokens);
  if (result.outcome != ParseOutcome::Parsed) {
    result.module = nullptr;
  }
  return result;
}

}  // namespace zorbek::python
