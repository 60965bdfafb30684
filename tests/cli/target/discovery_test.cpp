/*
 * Builds small project trees on disk and checks which files target discovery returns, in what
 * order, and with what error text. The first tests drive the directory walk with sources, files,
 * symbols, include and exclude globs, links and odd file names. The later ones cover the checks
 * around it: whether source roots exist, how a file is read for symbol checking, and whether
 * requested symbols are defined in the Python source. FIFOs stand in for files that are neither
 * regular files nor directories.
 */
#include "cli/target/discovery.hpp"
#include "cli/target/checks.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "platform/fd/rooted_file.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::target {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Passed to each discovery call here, so the tests run under the same setup.
const DiscoverySetup k_isolated{std::string()};

std::vector<std::string> paths_of(const std::vector<DiscoveredFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    out.push_back(f.path);
  }
  return out;
}

// Creates the listed files with one line of Python each and points the selection at their
// directory. Tests then change the selection between calls on the same tree.
struct Fixture {
  TempDir dir;
  Selection selection;
  Fixture(std::initializer_list<std::string_view> files) {
    for (auto f : files) {
      dir.write(f, "x = 1\n");
    }
    selection.root = dir.path().string();
  }
  // Runs without a file limit. An error is recorded as a test failure and an empty list is
  // returned, so the caller's comparison still runs.
  std::vector<std::string> discover() {
    auto got = discover_python_files(selection, std::nullopt, k_isolated);
    EXPECT_TRUE(got) << (got ? "" : got.error().display());
    return got ? paths_of(*got) : std::vector<std::string>{};
  }
};

TEST(Discovery, TargetFilterKeepsTheWalkToReachableParts) {
  Fixture f({"src/a.py", "src/deep/b.py", "tools/x.py", "tools/y.py", "setup.py", "a/b/c.py", "a/d.py", "srcx/s.py"});
  f.selection.sources = {"src"};
  f.selection.files = {"tools/x.py"};
  // Sources match whole path components, so src does not take in srcx/s.py. The directory tools is
  // entered for the one named file, and its neighbour y.py stays out.
  EXPECT_EQ(f.discover(), (std::vector<std::string>{"src/a.py", "src/deep/b.py", "tools/x.py"}));
  f.selection.sources.clear();
  f.selection.files = {"a/b/c.py"};
  EXPECT_EQ(f.discover(), (std::vector<std::string>{"a/b/c.py"}));
  f.selection.sources = {"."};  // the whole root: no filter
  EXPECT_EQ(f.discover().size(), 8u);
  f.selection.sources.clear();
  f.selection.files.clear();
  f.selection.symbols = {{"m", "f"}};
  // Symbols alone do not narrow the walk, so the eight files come back as they do for the whole
  // root.
  EXPECT_EQ(f.discover().size(), 8u);
}

TEST(Discovery, IgnoreRulesIncludesExcludesAndPolicy) {
  Fixture f({"a.py", "gen/g.py", ".hidden/h.py", ".venv/lib/v.py", "__pycache__/c.py", "Env/e.py", "tests/t.py",
             "tests/conf.py", "X.PY", "x.pyc", "x.py.bak"});
  f.dir.write(".gitignore", "gen/\n");
  f.selection.sources = {""};
  // Hidden entries (the .gitignore itself included) stay out of the first walk.
  EXPECT_EQ(f.discover(),
            (std::vector<std::string>{"X.PY", "a.py", "tests/conf.py", "tests/t.py", "x.py.bak", "x.pyc"}));
  // Includes bring back a hidden file and one that .gitignore drops, but the file under .venv
  // stays out even when a pattern names it.
  f.selection.includes = {".hidden/*.py", "gen/**", ".venv/**", "tests/conf.py"};
  // An exclude beats an include: tests/conf.py matches both lists and is left out.
  f.selection.excludes = {"tests/"};
  // Paths sort by byte value, so the capital X of X.PY comes before a.py. The checks by index
  // below rely on this order.
  EXPECT_EQ(f.discover(), (std::vector<std::string>{".hidden/h.py", "X.PY", "a.py", "gen/g.py", "x.py.bak", "x.pyc"}));
  auto got = discover_python_files(f.selection, std::nullopt, k_isolated);
  ASSERT_TRUE(got);
  // The extension is compared without regard to case, and it must be the last one: x.py.bak is
  // listed but not marked as Python.
  EXPECT_TRUE(got->at(1).is_python);   // X.PY
  EXPECT_FALSE(got->at(4).is_python);  // x.py.bak
}

TEST(Discovery, LinksAreNotFollowed) {
  Fixture f({"real/a.py"});
  fs::create_symlink(f.dir.path() / "real/a.py", f.dir.path() / "link.py");
  fs::create_directory_symlink(f.dir.path() / "real", f.dir.path() / "linkdir");
  // Following the links would list the same source again as link.py and linkdir/a.py.
  EXPECT_EQ(f.discover(), (std::vector<std::string>{"real/a.py"}));
}

TEST(Discovery, Errors) {
  Fixture f({"a.py", "b.py", "c.py"});
  // Three files against a limit of 2 make the call fail instead of returning a shortened list.
  std::optional<DiscoveryLimit> limit = DiscoveryLimit{2, [] { return false; }};
  auto limited = discover_python_files(f.selection, limit, k_isolated);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().display(), "exception hierarchy input discovery cancelled or exceeded its file limit");

  // The pattern is a followed by one backslash that escapes nothing. The message shows it with a
  // leading ! because excludes are reported in negated form.
  f.selection.excludes = {"a\\"};
  auto glob = discover_python_files(f.selection, std::nullopt, k_isolated);
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().display(), "invalid include/exclude glob: glob `!a\\` ends with a lone backslash");
  // Has to be cleared, or the bad pattern would fail the calls that follow.
  f.selection.excludes.clear();

  // The byte 0xff never occurs in UTF-8, although Linux accepts it in a file name.
  f.dir.write(std::string("bad\xff.py"), "");
  auto utf8 = discover_python_files(f.selection, std::nullopt, k_isolated);
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().display(), "target path must be valid UTF-8");
  // The walk covers the whole root, so a bad name left behind would fail the next cases with the
  // wrong message.
  fs::remove(f.dir.path() / "bad\xff.py");

  // On Linux a backslash is an ordinary character in a name, while elsewhere it separates
  // directories, so the path would not mean the same thing on both.
  f.dir.write("we\\ird.py", "");
  auto portable = discover_python_files(f.selection, std::nullopt, k_isolated);
  ASSERT_FALSE(portable);
  EXPECT_EQ(portable.error().display(), "target path cannot be represented portably: we\\ird.py");
  fs::remove(f.dir.path() / "we\\ird.py");

  ASSERT_EQ(::mkfifo((f.dir.path() / "pipe.py").c_str(), 0600), 0);
  EXPECT_TRUE(discover_python_files(f.selection, std::nullopt, k_isolated));  // not a target: left out
  // The walk passes over the same FIFO silently, but a file the caller names must be usable, so
  // here it is an error.
  f.selection.files = {"pipe.py"};
  auto fifo = discover_python_files(f.selection, std::nullopt, k_isolated);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(), "target path is not a regular file (FIFO, socket or device): pipe.py");
}

TEST(CheckSourceRoots, Table) {
  TempDir dir;
  dir.write("src/a.py", "");
  dir.write("file.py", "");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view source;
    std::optional<std::string_view> message;
  };
  // A case without a message must be accepted. A single regular file is as good a source as a
  // directory, and a path that leaves the root gets its own message, not the one for a missing
  // source.
  const Case cases[] = {
      {"src", std::nullopt},
      {"file.py", std::nullopt},
      {"lib", "target discovery failed: source lib does not exist"},
      {"../out", "target path escapes root: ../out"},
      {"pipe", "target discovery failed: source pipe is a FIFO, not a directory or regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    Selection s;
    s.root = dir.path().string();
    s.sources = {std::string(c.source)};
    auto got = check_source_roots_exist(s);
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), *c.message);
    } else {
      EXPECT_TRUE(got);
    }
  }
}

}  // namespace
}  // namespace zorbek::cli::target

namespace zorbek::cli::target {
namespace {

TEST(SymbolCheckPieces, RequestsReadsAndMessages) {
  Selection s;
  s.symbols = {{"pkg.mod", "Foo.baz"}, {"other", "Foo.baz"}, {"pkg.mod", "Foo"}};
  const auto requests = build_symbol_requests(s);
  // Requests are matched by symbol and not by module, so both modules that asked for Foo.baz are
  // listed, in the order they were given. The request for plain Foo is not mentioned.
  EXPECT_EQ(missing_symbol_error("src/pkg/mod.py", "Foo.baz", requests).display(),
            "target discovery failed: src/pkg/mod.py: symbol definition not found: Foo.baz "
            "(requested --symbol pkg.mod:Foo.baz, other:Foo.baz)");

  testing::TempDir dir;
  dir.write("ok.py", "x = 1\n");
  dir.write("bad.py", "# -*- coding: klingon -*-\n");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.py").c_str(), 0600), 0);
  // The reads below take this open directory and a relative name, so the error messages show the
  // relative name.
  auto root = platform::open_directory(dir.path().string());
  ASSERT_TRUE(root);
  EXPECT_EQ(read_symbol_target_source(root->get(), "ok.py").value(), "x = 1\n");
  EXPECT_EQ(read_symbol_target_source(root->get(), "gone.py").error().display(),
            "target discovery failed: gone.py: root-relative file was not found");
  EXPECT_EQ(read_symbol_target_source(root->get(), "pipe.py").error().display(),
            "target discovery failed: pipe.py: is a FIFO, not a regular file");
  // Pins the message up to the encoding name and leaves the reason after it open.
  EXPECT_TRUE(read_symbol_target_source(root->get(), "bad.py")
                  .error()
                  .display()
                  .starts_with("target discovery failed: bad.py: source encoding 'klingon': "));
}

}  // namespace
}  // namespace zorbek::cli::target

namespace zorbek::cli::target {
namespace {

TEST(SymbolCheck, DefinitionsAreDottedQualifiedNamesAtAnyDepth) {
  // Names are joined by dots without the <locals> part that Python's own qualified names carry.
  // Blocks such as if and try add no component, a lambda is not a definition, and fast counts
  // because of its def, not its import.
  const auto names = collect_symbol_definitions(
      "class Foo:\n"
      "    def bar(self):\n"
      "        def helper(): pass\n"
      "    x = lambda: 1\n"
      "def outer():\n"
      "    class Inner: pass\n"
      "    def inner(): pass\n"
      "if True:\n"
      "    async def guarded(): pass\n"
      "try:\n"
      "    import fast\n"
      "except ImportError:\n"
      "    def fast(): pass\n");
  ASSERT_TRUE(names) << names.error();
  const std::set<std::string, std::less<>> expected = {"Foo",         "Foo.bar",     "Foo.bar.helper", "outer",
                                                       "outer.Inner", "outer.inner", "guarded",        "fast"};
  EXPECT_EQ(*names, expected);
}

TEST(SymbolCheck, UnknownDefinitionsCannotBeValidated) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view message;
  };
  // A definition ahead of the syntax error is not enough, since the whole text has to parse. The
  // second case nests 200 unary minus signs, more than the limit of 128.
  const Case cases[] = {
      {"syntax error after the definition", "def f(): pass\nx = = 1\n",
       "invalid Python syntax; cannot validate symbol definitions"},
      {"nesting beyond the analyzer's depth", "x = " + std::string(200, '-') + "1\n",
       "cannot validate symbol definitions: DepthExceeded { limit: 128 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = collect_symbol_definitions(c.text);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error(), c.message);
  }
}

TEST(SymbolCheck, ValidatesOnlyTargetsThatCarrySymbols) {
  testing::TempDir dir;
  dir.write("src/pkg/mod.py", "class Foo:\n    def bar(self): pass\n");
  dir.write("src/pkg/broken.py", "def (:\n");
  Selection s;
  s.root = dir.path().string();
  s.symbols = {{"pkg.mod", "Foo.bar"}, {"pkg.mod", "Foo"}};
  std::vector<ResolvedTarget> targets = {{"src/pkg/broken.py", {}, {}}, {"src/pkg/mod.py", {}, {"Foo", "Foo.bar"}}};
  // broken.py cannot be parsed, yet the check passes because that target carries no symbols and is
  // skipped.
  EXPECT_TRUE(validate_symbol_targets(s, targets));

  s.symbols.push_back({"pkg.mod", "Foo.baz"});
  // The target's list decides what is looked up, and the selection supplies the request text in
  // the message, so both are extended.
  targets[1].symbols = {"Foo", "Foo.bar", "Foo.baz"};
  EXPECT_EQ(validate_symbol_targets(s, targets).error().display(),
            "target discovery failed: src/pkg/mod.py: symbol definition not found: Foo.baz "
            "(requested --symbol pkg.mod:Foo.baz)");

  // Foo.baz is still missing in mod.py, but targets are checked in order and the first failure is
  // the one returned.
  targets[0].symbols = {"anything"};
  EXPECT_EQ(validate_symbol_targets(s, targets).error().display(),
            "target discovery failed: src/pkg/broken.py: invalid Python syntax; cannot validate symbol definitions");

  Selection without;
  // The root does not exist, so success shows that an empty symbol list ends the check before the
  // file system is touched, even though the targets still carry symbols.
  without.root = (dir.path() / "missing-root").string();
  EXPECT_TRUE(validate_symbol_targets(without, targets)) << "nothing is opened without symbols";
}

}  // namespace
}  // namespace zorbek::cli::target
