// The JSON text reader: any text is either a document or a positioned
// error. A document read into a tree and into a block document agree on
// success, and what the writer writes of a tree reads back and is written
// the same again.

#include <string>

#include "fuzz_support.hpp"
#include "json/document.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

using namespace zorbek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  auto tree = json::parse_document(text);
  auto document = json::Document::parse(std::string(text));
  if (tree.has_value() != document.has_value()) {
    fuzz::fault("the tree and the block document disagree on whether the text is JSON");
  }
  if (!tree) {
    (void)tree.error().render();
  } else {
    std::string written;
    {
      json::Writer writer(written);
      json::write_value(writer, *tree);
    }
    // What the writer writes reads back and is written the same again. (Not
    // the same tree: "-0" is written as 0.)
    auto again = json::parse_document(written);
    std::string rewritten;
    if (again) {
      json::Writer writer(rewritten);
      json::write_value(writer, *again);
    }
    if (!again || rewritten != written) {
      fuzz::fault("a written tree does not read back as written: " + written);
    }
  }

  // Skipping scans with a stack of its own and no nesting limit; taking the
  // raw text validates under the limit.
  json::TextReader skipper(text);
  if (skipper.skip()) {
    (void)skipper.finish();
  }
  json::TextReader raw(text);
  if (auto value = raw.raw()) {
    if (!json::parse_document(*value)) {
      if (tree) {
        fuzz::fault("raw() gave text that does not parse");
      }
    }
  }
  return 0;
}
