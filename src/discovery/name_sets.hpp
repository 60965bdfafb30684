#pragma once
// Sets of identifier texts that the visitors watch or collect; looked up by
// string_view without copying.

#include <set>
#include <string>

namespace zorbek::discovery {

using NameSet = std::set<std::string, std::less<>>;

}  // namespace zorbek::discovery
