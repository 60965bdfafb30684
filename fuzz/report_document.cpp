// The run report document reader and its validation, the legacy schema-2
// reader, and the look at the first object that picks between them: any
// bytes give a report or one of the texts of a refused input.

#include <string>

#include "cli/progress/load_report.hpp"
#include "core/report/read_report.hpp"
#include "core/report/report_input_error.hpp"
#include "core/report/validate_report.hpp"
#include "fuzz_support.hpp"

using namespace zorbek;
using namespace zorbek::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string path = "report.json";
  (void)progress::classify_report_text(text);
  auto document = core::report::read_run_report_document(text);
  if (document) {
    auto validated = core::report::validate_structure(path, std::move(*document));
    if (!validated) {
      (void)validated.error().display();
    }
  } else {
    (void)core::report::ReportInputError::json_error(path, std::move(document).error()).display();
  }
  auto legacy = core::report::read_legacy_report_document(text);
  if (!legacy) {
    (void)legacy.error().render();
  }
  return 0;
}
