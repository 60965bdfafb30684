/*
 * Derives dotted module names from file paths and relative imports, and answers membership
 * questions against two fixed name lists. A path becomes a name only if it lies under the root and
 * its first component is not a reserved standard-library root. That form of name is what relative
 * imports are resolved against and what the package check looks up, ancestor by ancestor, in a map
 * from names to paths. Paths are compared by component, so root `src` does not match `srcs/a.py`.
 * The functions keep no state, and an empty result means no name or, for the package check, no
 * conflict.
 */
#include "discovery/hierarchy_naming.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "util/text.hpp"

namespace zorbek::discovery {
namespace {

// One line per root, CR LF terminated, in byte order, after two comment
// lines; scanned line by line, so the comment lines never match.
constexpr std::string_view k_stdlib_roots =
    "# CPython 3.14 standard-library and frozen module roots, plus __main__.\r\n"
    "# Conservatively reserve these names across interpreter builds/platforms.\r\n"
    "__future__\r\n__hello__\r\n__hello_alias__\r\n__hello_only__\r\n__main__\r\n__phello__\r\n"
    "__phello_alias__\r\n_abc\r\n_aix_support\r\n_android_support\r\n_apple_support\r\n_ast\r\n"
    "_ast_unparse\r\n_asyncio\r\n_bisect\r\n_blake2\r\n_bz2\r\n_codecs\r\n_codecs_cn\r\n_codecs_hk\r\n"
    "_codecs_iso2022\r\n_codecs_jp\r\n_codecs_kr\r\n_codecs_tw\r\n_collections\r\n_collections_abc\r\n"
    "_colorize\r\n_compat_pickle\r\n_contextvars\r\n_csv\r\n_ctypes\r\n_curses\r\n_curses_panel\r\n"
    "_datetime\r\n_dbm\r\n_decimal\r\n_elementtree\r\n_frozen_importlib\r\n_frozen_importlib_external\r\n"
    "_functools\r\n_gdbm\r\n_hashlib\r\n_heapq\r\n_hmac\r\n_imp\r\n_interpchannels\r\n_interpqueues\r\n"
    "_interpreters\r\n_io\r\n_ios_support\r\n_json\r\n_locale\r\n_lsprof\r\n_lzma\r\n_markupbase\r\n_md5\r\n"
    "_multibytecodec\r\n_multiprocessing\r\n_opcode\r\n_opcode_metadata\r\n_operator\r\n_osx_support\r\n"
    "_overlapped\r\n_pickle\r\n_posixshmem\r\n_posixsubprocess\r\n_py_abc\r\n_py_warnings\r\n_pydatetime\r\n"
    "_pydecimal\r\n_pyio\r\n_pylong\r\n_pyrepl\r\n_queue\r\n_random\r\n_remote_debugging\r\n_scproxy\r\n"
    "_sha1\r\n_sha2\r\n_sha3\r\n_signal\r\n_sitebuiltins\r\n_socket\r\n_sqlite3\r\n_sre\r\n_ssl\r\n_stat\r\n"
    "_statistics\r\n_string\r\n_strptime\r\n_struct\r\n_suggestions\r\n_symtable\r\n_sysconfig\r\n_thread\r\n"
    "_threading_local\r\n_tkinter\r\n_tokenize\r\n_tracemalloc\r\n_types\r\n_typing\r\n_uuid\r\n_warnings\r\n"
    "_weakref\r\n_weakrefset\r\n_winapi\r\n_wmi\r\n_zoneinfo\r\n_zstd\r\nabc\r\nannotationlib\r\n"
    "antigravity\r\nargparse\r\narray\r\nast\r\nasyncio\r\natexit\r\nbase64\r\nbdb\r\nbinascii\r\nbisect\r\n"
    "builtins\r\nbz2\r\ncProfile\r\ncalendar\r\ncmath\r\ncmd\r\ncode\r\ncodecs\r\ncodeop\r\ncollections\r\n"
    "colorsys\r\ncompileall\r\ncompression\r\nconcurrent\r\nconfigparser\r\ncontextlib\r\ncontextvars\r\n"
    "copy\r\ncopyreg\r\ncsv\r\nctypes\r\ncurses\r\ndataclasses\r\ndatetime\r\ndbm\r\ndecimal\r\ndifflib\r\n"
    "dis\r\ndoctest\r\nemail\r\nencodings\r\nensurepip\r\nenum\r\nerrno\r\nfaulthandler\r\nfcntl\r\n"
    "filecmp\r\nfileinput\r\nfnmatch\r\nfractions\r\nftplib\r\nfunctools\r\ngc\r\ngenericpath\r\ngetopt\r\n"
    "getpass\r\ngettext\r\nglob\r\ngraphlib\r\ngrp\r\ngzip\r\nhashlib\r\nheapq\r\nhmac\r\nhtml\r\nhttp\r\n"
    "idlelib\r\nimaplib\r\nimportlib\r\ninspect\r\nio\r\nipaddress\r\nitertools\r\njson\r\nkeyword\r\n"
    "linecache\r\nlocale\r\nlogging\r\nlzma\r\nmailbox\r\nmarshal\r\nmath\r\nmimetypes\r\nmmap\r\n"
    "modulefinder\r\nmsvcrt\r\nmultiprocessing\r\nnetrc\r\nnt\r\nntpath\r\nnturl2path\r\nnumbers\r\nopcode\r\n"
    "operator\r\noptparse\r\nos\r\npathlib\r\npdb\r\npickle\r\npickletools\r\npkgutil\r\nplatform\r\n"
    "plistlib\r\npoplib\r\nposix\r\nposixpath\r\npprint\r\nprofile\r\npstats\r\npty\r\npwd\r\npy_compile\r\n"
    "pyclbr\r\npydoc\r\npydoc_data\r\npyexpat\r\nqueue\r\nquopri\r\nrandom\r\nre\r\nreadline\r\nreprlib\r\n"
    "resource\r\nrlcompleter\r\nrunpy\r\nsched\r\nsecrets\r\nselect\r\nselectors\r\nshelve\r\nshlex\r\n"
    "shutil\r\nsignal\r\nsite\r\nsmtplib\r\nsocket\r\nsocketserver\r\nsqlite3\r\nsre_compile\r\n"
    "sre_constants\r\nsre_parse\r\nssl\r\nstat\r\nstatistics\r\nstring\r\nstringprep\r\nstruct\r\n"
    "subprocess\r\nsymtable\r\nsys\r\nsysconfig\r\nsyslog\r\ntabnanny\r\ntarfile\r\ntempfile\r\ntermios\r\n"
    "textwrap\r\nthis\r\nthreading\r\ntime\r\ntimeit\r\ntkinter\r\ntoken\r\ntokenize\r\ntomllib\r\ntrace\r\n"
    "traceback\r\ntracemalloc\r\ntty\r\nturtle\r\nturtledemo\r\ntypes\r\ntyping\r\nunicodedata\r\nunittest\r\n"
    "urllib\r\nuuid\r\nvenv\r\nwarnings\r\nwave\r\nweakref\r\nwebbrowser\r\nwinreg\r\nwinsound\r\nwsgiref\r\n"
    "xml\r\nxmlrpc\r\nzipapp\r\nzipfile\r\nzipimport\r\nzlib\r\nzoneinfo\r\n";

// Ordered by length rather than alphabetically, so a binary search by name would not work.
// BaseException, SystemExit, KeyboardInterrupt and GeneratorExit are not listed, and a lookup of
// them gives false. The array size must follow the number of entries: a larger size would add
// empty entries that match an empty name.
constexpr std::array<std::string_view, 63> k_builtin_exceptions = {
    "OSError",
    "Warning",
    "IOError",
    "EOFError",
    "KeyError",
    "TabError",
    "Exception",
    "NameError",
    "TypeError",
    "ValueError",
    "IndexError",
    "BufferError",
    "ImportError",
    "LookupError",
    "MemoryError",
    "SyntaxError",
    "SystemError",
    "UserWarning",
    "RuntimeError",
    "TimeoutError",
    "UnicodeError",
    "BytesWarning",
    "StopIteration",
    "OverflowError",
    "FutureWarning",
    "ImportWarning",
    "SyntaxWarning",
    "AssertionError",
    "AttributeError",
    "ReferenceError",
    "RecursionError",
    "RuntimeWarning",
    "UnicodeWarning",
    "ArithmeticError",
    "BlockingIOError",
    "ConnectionError",
    "FileExistsError",
    "PermissionError",
    "BrokenPipeError",
    "EncodingWarning",
    "ResourceWarning",
    "InterruptedError",
    "IndentationError",
    "EnvironmentError",
    "ZeroDivisionError",
    "UnboundLocalError",
    "ChildProcessError",
    "FileNotFoundError",
    "IsADirectoryError",
    "StopAsyncIteration",
    "FloatingPointError",
    "NotADirectoryError",
    "ProcessLookupError",
    "UnicodeDecodeError",
    "UnicodeEncodeError",
    "DeprecationWarning",
    "ModuleNotFoundError",
    "NotImplementedError",
    "ConnectionResetError",
    "UnicodeTranslateError",
    "ConnectionAbortedError",
    "ConnectionRefusedError",
    "PendingDeprecationWarning",
};

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view part : util::path_components(path, util::PathSeparators::Slash)) {
    out.push_back(part);
  }
  return out;
}

// Returns views into `name`, which must outlive them. Empty parts are kept, so even an empty name
// gives one part and the result is never empty; resolve_relative_import relies on that when it
// decrements its count.
std::vector<std::string_view> split_dotted(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      return out;
    }
    start = dot + 1;
  }
}

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_stdlib_module_root(std::string_view component) noexcept {
  std::string_view rest = k_stdlib_roots;
  // Compares whole lines with case, so `cProfile` matches but `cprofile` and `os.path` do not;
  // callers pass a single component. The list ends with a line break, so no empty last line is
  // compared and an empty component is not found.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.starts_with('#') && line == component) {
      return true;
    }
  }
  return false;
}

bool is_builtin_exception_class(std::string_view name) noexcept {
  return std::ranges::find(k_builtin_exceptions, name) != k_builtin_exceptions.end();
}

std::optional<std::string> module_name_for_path(std::string_view path, std::string_view root) {
  std::vector<std::string_view> parts = split_path(path);
  const std::vector<std::string_view> root_parts = split_path(root);
  // An empty root or `.` means that the path already starts at the root, so nothing is stripped.
  const bool unchanged = root.empty() || root_parts == std::vector<std::string_view>{"."};
  if (!unchanged) {
    // The size test must come first, since std::equal reads as many parts of the path as the root
    // has.
    if (root_parts.size() > parts.size() || !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  }
  if (parts.empty()) {
    return std::nullopt;
  }
  std::string_view& last = parts.back();
  // Drops only the last suffix, whatever it is, so `a.b.py` becomes `a.b`. A name whose only dot
  // comes first, such as `.hidden`, is kept whole.
  if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) {
    last = last.substr(0, dot);
  }
  // A package is named after its directory: `src/pkg/__init__.py` under root `src` gives `pkg`. An
  // `__init__.py` directly in the root leaves no parts and gets no name. After the pop, `last`
  // refers to a removed element and must not be used.
  if (last == "__init__") {
    parts.pop_back();
  }
  if (parts.empty() || is_stdlib_module_root(parts.front())) {
    return std::nullopt;
  }
  return util::join(parts, ".");
}

std::optional<std::string> resolve_relative_import(std::string_view file_path, std::string_view module_name,
                                                   std::string_view text, std::uint32_t level) {
  std::vector<std::string_view> parts = split_dotted(module_name);
  std::size_t keep = parts.size();
  // The first dot means the containing package. For an `__init__.py` that is the module name
  // itself; for another file its own last part has to go.
  if (file_name(file_path) != "__init__.py") {
    --keep;
  }
  // Starts at 1 because the first dot is dealt with above. For `pkg.sub.mod` in `mod.py` with
  // level 2 and text `errors`, keep goes from 3 to 2 to 1 and the result is `pkg.errors`. Level 0
  // would act like level 1, so absolute imports must not be passed in.
  for (std::uint32_t i = 1; i < level; ++i) {
    if (keep == 0) {
      return std::nullopt;
    }
    --keep;
  }
  // Reached, for example, by a top-level module using `from . import x`, which has no package to
  // start from.
  if (keep == 0) {
    return std::nullopt;
  }
  std::string out = util::join(std::span(parts).first(keep), ".");
  // With no text the result is the package itself.
  if (!text.empty()) {
    out += '.';
    out += text;
  }
  return out;
}

std::optional<std::string> package_chain_conflict(const std::map<std::string, ModulePath, std::less<>>& names,
                                                  std::string_view module_name, std::string_view path) {
  const std::vector<std::string_view> module_parts = split_path(path);
  std::string_view ancestor = module_name;
  // Each pass cuts off the last component, so the loop ends at a name without dots. The module
  // itself is not looked up, only its ancestors.
  while (true) {
    const std::size_t dot = ancestor.rfind('.');
    if (dot == std::string_view::npos) {
      return std::nullopt;
    }
    ancestor = ancestor.substr(0, dot);
    const auto found = names.find(ancestor);
    // An ancestor without an entry is no conflict; the search simply moves further up.
    if (found == names.end()) {
      continue;
    }
    const std::vector<std::string_view> package_parts = split_path(found->second);
    const bool is_package = !package_parts.empty() && package_parts.back() == "__init__.py";
    // The number of directory components before the file name. It wraps around for an empty path,
    // but `is_package` is then false and the test below stops before using it.
    const std::size_t directory = package_parts.size() - 1;
    // The ancestor must be an `__init__.py` whose directory also contains the module. For `a.b.c`
    // at `src/a/b/c.py`, an `a.b` at `src/a/b/__init__.py` has 3 directory parts that all match,
    // whereas an `a.b` at `src/a/b.py` is a conflict.
    const bool inside =
        is_package && directory < module_parts.size() &&
        std::equal(package_parts.begin(), package_parts.begin() + static_cast<std::ptrdiff_t>(directory),
                   module_parts.begin());
    if (!inside) {
      // Reports the module that was asked about, not the ancestor that clashes with it.
      return std::string(module_name);
    }
  }
}

}  // namespace zorbek::discovery
