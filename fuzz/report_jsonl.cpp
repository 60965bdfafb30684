// The JSON Lines report reader with its line-by-line checks and the
// validation of what it assembles, both ways the loader and the document
// path take.

#include <string>

#include "cli/progress/read_jsonl.hpp"
#include "core/report/report_input_error.hpp"
#include "core/report/validate_report.hpp"
#include "fuzz_support.hpp"

using namespace zorbek;
using namespace zorbek::cli;

namespace {

class MemoryLines final : public progress::ReportLineReader {
 public:
  // The view walks the text without copying it, so the text must outlive the reader.
  explicit MemoryLines(std::string_view text) : rest_(text) {}
  platform::IoResult<bool> read_line(std::string& line) override {
    // False marks the end of the input. An empty line is never mistaken for it, because its '\n'
    // is still in `rest_`.
    if (rest_.empty()) {
      return false;
    }
    const std::size_t end = rest_.find('\n');
    // The line break stays with its line: "a\nb" gives "a\n" and then "b", the last line having
    // none to keep.
    const std::size_t taken = end == std::string_view::npos ? rest_.size() : end + 1;
    // The bytes are added to what `line` already holds; emptying it between lines is the caller's
    // part.
    line.append(rest_.substr(0, taken));
    rest_.remove_prefix(taken);
    return true;
  }

 private:
  std::string_view rest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string path = "report.jsonl";
  {
    MemoryLines lines(text);
    std::string line;
    auto found = progress::read_nonblank_line(path, lines, line);
    // The first test is for a failed read, the second for the value it gave. The line found is
    // handed on in `line`, since `lines` has already moved past it.
    if (found && *found) {
      auto read = progress::read_jsonl_report(path, lines, line);
      if (read) {
        auto validated = core::report::validate_jsonl_structure(path, std::move(*read));
        if (!validated) {
          (void)validated.error().display();
        }
      } else {
        (void)read.error().display();
      }
    }
  }
  {
    // The first pass has used up its reader, so the second starts again from a new one.
    MemoryLines lines(text);
    std::string line;
    auto found = progress::read_nonblank_line(path, lines, line);
    if (found && *found) {
      auto document = progress::validate_jsonl_report(path, lines, line);
      if (document) {
        auto validated = core::report::validate_structure(path, std::move(*document));
        if (!validated) {
          (void)validated.error().display();
        }
      } else {
        (void)document.error().display();
      }
    }
  }
  return 0;
}
