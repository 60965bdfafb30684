#pragma once
// One visitor from several lambdas, for std::visit:
//   std::visit(util::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace zorbek::util {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without class template argument deduction of
// aggregates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace zorbek::util
