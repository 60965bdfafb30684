#pragma once
// Runs the flow pass over a source and renders every reported annotation
// site as one line: "<annotation text> @<symbol>: <facts>", the facts sorted
// and written as "Name=typing.Member" (member aliases), "name:typing"
// (module aliases) and "~T" (type variables); and runs tables of such
// sources against the sites expected of each. Also a source whose analysis
// multiplies with every nesting level, for the work budgets.

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/flow_pass.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery::testing {

inline std::string render_flow_facts(const FlowFacts& facts) {
  std::vector<std::string> parts;
  facts.typing_member_aliases.for_each(
      [&](const std::string& name, const std::string& value) { parts.push_back(name + "=" + value); });
  facts.typing_module_aliases.for_each(
      [&](const std::string& name, const std::string& value) { parts.push_back(name + ":" + value); });
  facts.typevar_names.for_each([&](const std::string& name, std::monostate) { parts.push_back("~" + name); });
  std::ranges::sort(parts);
  std::string out;
  for (const std::string& part : parts) {
    out += out.empty() ? "" : " ";
    out += part;
  }
  return out;
}

inline std::vector<std::string> flow_sites(const std::string& text) {
  const ParsedSource parsed = parse_source(text);
  std::vector<std::string> sites;
  static const std::atomic<std::uint8_t> never{0};
  FlowContext context(
      [&](const python::Expr& annotation, const AnnotationSite& site) {
        std::string line(parsed.slice(annotation.range));
        if (site.symbol) {
          line += " @" + *site.symbol;
        }
        line += ": " + render_flow_facts(site.facts);
        sites.push_back(std::move(line));
      },
      AnalysisCancellation(never));
  (void)flow_visit_body(context, parsed.body());
  return sites;
}

// A for loop holding `levels` try statements, each nested in the finally
// body of the one before; each level may import an alias of its own and
// then break, continue or raise, so each finally body is entered in more
// distinct states than the one around it and its analysis multiplies with
// every level. An annotated assignment stands at the innermost level.
inline std::string nested_finally_loop(int levels, std::string indent) {
  std::string text = indent + "for item in items:\n";
  indent += "    ";
  for (int level = 0; level < levels; ++level) {
    const std::string body = indent + "    ";
    const std::string n = std::to_string(level);
    text += indent + "try:\n";
    text += body + "if a:\n" + body + "    import typing as t" + n + "\n" + body + "    break\n";
    text += body + "if b:\n" + body + "    import typing as u" + n + "\n" + body + "    continue\n";
    text += body + "if c:\n" + body + "    import typing as v" + n + "\n" + body + "    raise E\n";
    text += indent + "finally:\n";
    indent = body;
  }
  return text + indent + "x: int = 0\n";
}

struct FlowCase {
  std::string_view name;
  std::string source;
  std::vector<std::string> expected;
};

inline void run_flow_table(const std::vector<FlowCase>& cases) {
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flow_sites(c.source), c.expected);
  }
}

}  // namespace zorbek::discovery::testing
