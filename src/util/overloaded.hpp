#pragma once
// One visitor from several lambdas, for std::visit:
//   std::visit(util::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace zorbek::util {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace zorbek::util
