// The `progress` series over two reports, the input split at its first line
// "----": both files loaded the way the command loads them (every format),
// compared, and the outcome rendered in both formats with details.

#include <string>

#include "cli/args/records.hpp"
#include "cli/progress/progress_command.hpp"
#include "fuzz_support.hpp"
#include "platform/fd/sys.hpp"

using namespace zorbek;
using namespace zorbek::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile before("before.json");
  static const fuzz::ScratchFile after("after.json");
  const auto [first, second] = fuzz::split_two(fuzz::as_text(data, size));
  before.write(first);
  after.write(second);
  for (const args::ProgressFormat format : {args::ProgressFormat::Human, args::ProgressFormat::Json}) {
    args::RawProgressArgs args;
    args.fail_on_regression = true;
    args.format = format;
    args.details = true;
    args.details_limit = 3;
    args.reports = {before.path(), after.path()};
    fuzz::NullSink out;
    fuzz::NullSink err;
    auto result = progress::progress_command(args, platform::real_sys(), out, err);
    if (!result) {
      (void)result.error().display();
    }
  }
  return 0;
}
