#pragma once
// Escaping of texts that go into log lines. A log line never carries control
// characters or invalid UTF-8 as they are: text lines show them escaped so that
// a message or a path cannot rewrite the user's terminal, JSON lines escape them
// as JSON does, so every line is one valid JSON value.

#include <string>
#include <string_view>

namespace zorbek::cli::log {

// Appends `text` for a text line: C0 and C1 controls and DEL become "\n",
// "\r", "\t", "\x1b" or "\u{85}"; bytes that are not UTF-8 become "\xNN".
// With `quote`, the text is put in double quotes and '"' and '\' are escaped.
void append_text_escaped(std::string& out, std::string_view text, bool quote);

// Appends `text` as the body of a JSON string (without the quotes): controls,
// DEL and C1 controls included, become escapes; invalid UTF-8 becomes U+FFFD.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace zorbek::cli::log
