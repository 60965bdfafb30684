// Entry point: tokenizes, then runs the parser on a dedicated thread whose
// stack is large (reserved lazily by the system, so untouched pages cost
// nothing) and watched: the parser stops with NestingLimit before it runs
// out of stack or past the nesting guard.

#include "python/parse.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include "python/parser_internal.hpp"
#include "python/tokenizer.hpp"

namespace zorbek::python {
namespace detail {

namespace {
constexpr std::size_t k_parse_stack = std::size_t{512} << 20;
constexpr std::size_t k_stack_margin = std::size_t{1} << 20;
}  // namespace

Parser::Parser(std::string_view text, const std::vector<Token>& tokens, Arena& arena,
               std::vector<UnsupportedSyntax>& unsupported, std::uintptr_t stack_low)
    : src_(text), t_(tokens), arena_(arena), unsupported_(unsupported), stack_low_(stack_low) {
  scratch_.reserve(256);
}

Parser::Depth::Depth(Parser& p) : p_(p) {
  char probe = 0;
  if (++p.depth_ > k_nesting_guard || reinterpret_cast<std::uintptr_t>(&probe) < p.stack_low_) {
    --p.depth_;
    throw NestingFailure{};
  }
}

const Token& Parser::expect(TokenKind k, const char* what) {
  if (!at(k)) {
    fail(fmt::format("expected {}", what));
  }
  advance();
  return t_[i_ - 1];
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
};

void run_parser(Job& job) {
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
}

void* thread_main(void* arg) {
  auto& job = *static_cast<Job*>(arg);
  char top = 0;
  job.stack_low = reinterpret_cast<std::uintptr_t>(&top) - (k_parse_stack - k_stack_margin);
  run_parser(job);
  return nullptr;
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
