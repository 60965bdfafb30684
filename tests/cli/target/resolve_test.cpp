/*
 * Checks the path rules and the selection logic of target resolution on literal data, without
 * touching a file system or git. The first tests cover the building blocks: making a path relative
 * to the root, testing it against a source root, ordering paths and merging line ranges. The later
 * ones feed a selection and a made-up list of discovered files to resolve_selection_targets, where
 * those rules combine into sorted targets or a single error.
 */
#include "cli/target/resolve.hpp"

#include <gtest/gtest.h>

namespace zorbek::cli::target {
namespace {

// An empty `expected` is a success and means the path is the root itself, so it must stay distinct
// from nullopt.
struct RelativeCase {
  std::string_view name, root, path;
  std::optional<std::string_view> expected;  // nullopt: PathEscapesRoot
};

TEST(TargetRootRelativePath, Table) {
  // Paths are resolved by their text alone. `/proj/src/../lib/a.py` loses `src/..` and gives
  // `lib/a.py`, while `src/../../a.py` climbs one level above the root and fails. A backslash
  // counts as a separator, so a leading one makes the path absolute and puts it outside `/proj`.
  const RelativeCase cases[] = {
      {"absolute under root with ..", "/proj", "/proj/src/../lib/a.py", "lib/a.py"},
      {"case differs on Linux", "/proj", "/Proj/src/a.py", std::nullopt},
      {"other absolute", "/proj", "/other/a.py", std::nullopt},
      {"equal to root", "/proj", "/proj", ""},
      {"trailing slash root", "/proj/", "/proj/a.py", "a.py"},
      {"doubled separator", "/proj", "/proj//a.py", "a.py"},
      {"dot prefix", "/proj", "./src/a.py", "src/a.py"},
      {"backslashes typed", "/proj", "src\\pkg\\a.py", "src/pkg/a.py"},
      {"leading dot dot", "/proj", "../a.py", std::nullopt},
      {"dot dot past root", "/proj", "src/../../a.py", std::nullopt},
      {"leading backslash is a root", "/proj", "\\a.py", std::nullopt},
      {"dot", "/proj", ".", ""},
      {"src then up", "/proj", "src/..", ""},
      {"drive-like name is a name here", "/proj", "D:a.py", "D:a.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = target_root_relative_path(c.root, c.path);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      // The message quotes the path as it was typed, not its normalised form.
      EXPECT_EQ(got.error().display(), "target path escapes root: " + std::string(c.path));
    }
  }
}

TEST(PathRules, SourceRootsAndOrder) {
  EXPECT_TRUE(path_within_source_root("src/a.py", "src"));
  EXPECT_TRUE(path_within_source_root("src", "src"));
  // Containment goes by whole components; a bare string prefix test would wrongly accept `srcx`.
  EXPECT_FALSE(path_within_source_root("srcx/a.py", "src"));
  EXPECT_TRUE(path_within_source_root("anything", ""));
  // Components are compared one at a time, so `a` against `a-b` decides, and the shorter name
  // comes first. Comparing the raw strings would give the opposite answer, because `-` and `.`
  // both sort before `/` in ASCII.
  EXPECT_TRUE(PathComponentLess{}("a/b", "a-b"));
  EXPECT_TRUE(PathComponentLess{}("a/b", "a.b"));
  EXPECT_TRUE(PathComponentLess{}("a/b.py", "a.py"));
  EXPECT_FALSE(PathComponentLess{}("a.py", "a/b.py"));
  EXPECT_TRUE(PathComponentLess{}("a", "a/b"));
}

TEST(MergeLineRanges, SortsAndMergesAdjacent) {
  // 1-3 and 4-6 share no line but touch, so they join to 1-6, and 2-3 vanishes inside. 7 to 9 are
  // missing, so 10-12 stays apart. 4294967295 is the largest 32-bit unsigned value: adding 1 to
  // such an end would wrap to 0, so the adjacency check has to cope with it.
  std::vector<LineRange> ranges{
      {10, 12}, {4, 6}, {1, 3}, {2, 3}, {4294967295u, 4294967295u}, {4294967290u, 4294967295u}};
  merge_line_ranges(ranges);
  EXPECT_EQ(ranges, (std::vector<LineRange>{{1, 6}, {10, 12}, {4294967290u, 4294967295u}}));
}

// Builds the discovery input. The second field says whether the file counts as Python, decided
// here by a `.py` or `.PY` ending.
std::vector<DiscoveredFile> files(std::initializer_list<std::string_view> paths) {
  std::vector<DiscoveredFile> out;
  for (auto p : paths) {
    const std::string s(p);
    out.push_back({s, s.ends_with(".py") || s.ends_with(".PY")});
  }
  return out;
}

Selection selection_at(std::string root) {
  Selection s;
  s.root = std::move(root);
  return s;
}

TEST(ResolveSelectionTargets, SourcesFilesLinesAndSymbols) {
  Selection s = selection_at("/proj");
  s.sources = {"src", "tools"};
  // Three entries for one file: the absolute path reduces to the same `src/a.py`, so its range
  // joins the others, and 1-3 with 4-6 merges to 1-6.
  s.lines = {{"src/a.py", {1, 3}}, {"src/a.py", {4, 6}}, {"/proj/src/a.py", {10, 12}}};
  // The repeated Foo collapses into one, and the symbols come out sorted, Bar before Foo.
  s.symbols = {{"pkg.mod", "Foo"}, {"pkg.mod", "Foo"}, {"pkg.mod", "Bar"}};
  const auto discovered =
      files({"src/a.py", "src/pkg/mod.py", "src/pkg/mod/__init__.py", "tools/x.py", "README.md", "other/o.py"});
  auto got = resolve_selection_targets(s, discovered);
  ASSERT_TRUE(got) << got.error().display();
  // The package file precedes `mod.py` because the component `mod` sorts before `mod.py`. With
  // both forms present under one source root, the symbols go to `mod.py`. README.md is not Python
  // and other/o.py lies outside the sources, so neither appears.
  EXPECT_EQ(*got, (std::vector<ResolvedTarget>{
                      {"src/a.py", {{1, 6}, {10, 12}}, {}},
                      {"src/pkg/mod/__init__.py", {}, {}},
                      {"src/pkg/mod.py", {}, {"Bar", "Foo"}},
                      {"tools/x.py", {}, {}},
                  }));
}

TEST(ResolveSelectionTargets, ModuleLookupTriesBothFormsPerSourceRoot) {
  Selection s = selection_at("/proj");
  s.sources = {"a", "b"};
  s.symbols = {{"pkg.mod", "f"}};
  // The first source root has only the package form and the second only the module form. The
  // symbol must land in `a`, so both forms are tried in one root before the next root is
  // considered.
  auto got = resolve_selection_targets(s, files({"a/pkg/mod/__init__.py", "b/pkg/mod.py"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].path, "a/pkg/mod/__init__.py");
  EXPECT_EQ((*got)[0].symbols, std::vector<std::string>{"f"});
}

TEST(ResolveSelectionTargets, Errors) {
  struct Case {
    std::string_view name;
    Selection selection;
    std::string_view message;
  };
  Selection outside = selection_at("/proj");
  outside.sources = {"src"};
  outside.files = {"tests/t.py"};
  // Both the range and the path are bad here; the range must be the one reported. Line numbers
  // start at 1, which is why the 0 in the next selection is refused too.
  Selection bad_range = selection_at("/proj");
  bad_range.lines = {{"../bad.py", {7, 3}}};
  Selection zero_range = selection_at("/proj");
  zero_range.lines = {{"a.py", {0, 3}}};
  Selection not_python = selection_at("/proj");
  not_python.files = {"README.md"};
  Selection missing = selection_at("/proj");
  missing.files = {"./nope.py"};
  Selection module = selection_at("/proj");
  module.sources = {"src"};
  module.symbols = {{"pkg.absent", "f"}};
  // The source and the file are both wrong, and the source is reported because sources are checked
  // first.
  Selection bad_source = selection_at("/proj");
  bad_source.sources = {"../x"};
  bad_source.files = {"README.md"};
  const Case cases[] = {
      {"outside sources", outside, "file is outside all source roots: tests/t.py"},
      {"range before path", bad_range, "invalid line range: LineRange { start: 7, end: 3 }"},
      {"zero start", zero_range, "invalid line range: LineRange { start: 0, end: 3 }"},
      {"not python", not_python, "target is missing or is not a Python file: README.md"},
      {"missing shows relative form", missing, "target is missing or is not a Python file: nope.py"},
      {"module", module, "symbol module cannot be resolved: pkg.absent"},
      {"source first", bad_source, "target path escapes root: ../x"},
  };
  const auto discovered = files({"a.py", "README.md", "tests/t.py", "src/s.py"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_selection_targets(c.selection, discovered);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), c.message);
  }
}

TEST(ResolveSelectionTargets, CaseIsExactAndEmptySelectionGivesNothing) {
  Selection s = selection_at("/proj");
  // An empty source root covers the whole project. `a.py` is selected twice, through the source
  // and by name, but counts once; `A.py` is a different file, which makes 2.
  s.sources = {""};
  s.files = {"a.py"};
  auto got = resolve_selection_targets(s, files({"A.py", "a.py"}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  // Selecting nothing yields no targets rather than every discovered file.
  EXPECT_EQ(resolve_selection_targets(selection_at("/proj"), files({"a.py"}))->size(), 0u);
}

}  // namespace
}  // namespace zorbek::cli::target
