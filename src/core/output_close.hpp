#pragma once
// The code of the diagnostic that says a process's output collection timed
// out after its termination was classified: the process layer raises it, the
// run machine adds it to the mutant's result and the report sequence checks
// where it may stand.

#include <string_view>

namespace zorbek::core {

inline constexpr std::string_view k_output_close_timeout_code = "process.output.close.timeout";

}  // namespace zorbek::core
