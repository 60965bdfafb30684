// The except-handler operators through the whole discovery of a file, one
// table per operator.

#include <gtest/gtest.h>

#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// Two lines long, so the handler that follows starts on row 3, and its type at column 7, right
// after "except ". Changing this text shifts the positions expected in the tables below.
constexpr std::string_view k_try = "try:\n    f()\n";

// Builds a whole module from one or more handlers written at column 0. Rows that put a binding in
// front push the handler down by one, hence positions like 4:7. An except* clause or an indented
// try is written out by hand.
std::string handlers(std::string_view text) { return std::string(k_try) + std::string(text); }

// The edit covers just the keyword, and the colon and body stay. When the module binds Exception
// itself the inserted name would no longer mean the builtin class, so nothing is proposed.
TEST(HandlerOperators, BareToException) {
  run_bed_table(MutationOperator::exception_bare_to_exception,
                {
                    {"the keyword is replaced", handlers("except:\n    pass\n"), {"3:0 except -> except Exception"}},
                    {"a module binding Exception", "Exception = 1\n" + handlers("except:\n    pass\n"), {}},
                    {"a typed handler", handlers("except ValueError:\n    pass\n"), {}},
                });
}

// The type is replaced by nothing, which leaves "except :" and is still valid Python. The silent
// rows are those where that fails or means something else: a bare handler must come last, an
// as-name cannot stand without a type, except* requires one, and a parameter named Exception hides
// the builtin. Parentheses around the type are removed along with it, since empty ones would be an
// empty tuple.
TEST(HandlerOperators, ExceptionToBare) {
  run_bed_table(
      MutationOperator::exception_exception_to_bare,
      {
          {"last handler",
           handlers("except KeyError:\n    pass\nexcept Exception:\n    pass\n"),
           {"5:7 Exception -> "}},
          {"parentheses go with it", handlers("except (Exception):\n    pass\n"), {"3:7 (Exception) -> "}},
          {"not the last handler", handlers("except Exception:\n    pass\nexcept:\n    pass\n"), {}},
          {"an as-name needs the type", handlers("except Exception as e:\n    pass\n"), {}},
          {"a shadowed Exception",
           "def g(Exception):\n" + std::string("    try:\n        f()\n") + "    except Exception:\n        pass\n",
           {}},
          {"an except* group is left alone", "try:\n    f()\nexcept* Exception:\n    pass\n", {}},
      });
}

// The two names turn into each other. Only the type is replaced, so "as e" survives the change,
// unlike in the operator that drops the type.
TEST(HandlerOperators, BaseBoundary) {
  run_bed_table(
      MutationOperator::exception_base_boundary,
      {
          {"Exception widens", handlers("except Exception as e:\n    pass\n"), {"3:7 Exception -> BaseException"}},
          {"BaseException narrows", handlers("except BaseException:\n    pass\n"), {"3:7 BaseException -> Exception"}},
          {"other classes", handlers("except KeyError:\n    pass\n"), {}},
      });
}

// One proposal is made per related class, in the order of the operator's table rather than by
// alphabet: KeyError gives IndexError, then AttributeError. A related name that the module rebinds
// is left out while the others remain, so with IndexError = None only AttributeError is offered.
// The type must be a bare name; errors.KeyError is not matched.
TEST(HandlerOperators, TypePair) {
  run_bed_table(
      MutationOperator::exception_type_pair,
      {
          {"table order",
           handlers("except KeyError:\n    pass\n"),
           {"3:7 KeyError -> IndexError", "3:7 KeyError -> AttributeError"}},
          {"a user class", handlers("except MyError:\n    pass\n"), {}},
          {"an attribute", handlers("except errors.KeyError:\n    pass\n"), {}},
          {"except* handlers too", "try:\n    f()\nexcept* TypeError:\n    pass\n", {"3:8 TypeError -> ValueError"}},
          {"a related name bound in the module",
           "IndexError = None\n" + handlers("except KeyError:\n    pass\n"),
           {"4:7 KeyError -> AttributeError"}},
      });
}

// New members are appended before the closing parenthesis, reusing a trailing comma: (KeyError,)
// becomes (KeyError, IndexError). Names already in the tuple are not added again, so ValueError
// with TypeError gives nothing. KeyboardInterrupt adds no partner but does not stop ValueError
// from adding TypeError, whereas one unknown member silences the whole tuple.
TEST(HandlerOperators, TupleAddPair) {
  run_bed_table(
      MutationOperator::exception_tuple_add_pair,
      {
          {"one related name proposed once",
           handlers("except (IndexError, AttributeError):\n    pass\n"),
           {"3:7 (IndexError, AttributeError) -> (IndexError, AttributeError, KeyError)"}},
          {"after a trailing comma",
           handlers("except (KeyError,):\n    pass\n"),
           {"3:7 (KeyError,) -> (KeyError, IndexError)", "3:7 (KeyError,) -> (KeyError, AttributeError)"}},
          {"members already present are skipped", handlers("except (ValueError, TypeError):\n    pass\n"), {}},
          {"an exit class has no partner",
           handlers("except (ValueError, KeyboardInterrupt):\n    pass\n"),
           {"3:7 (ValueError, KeyboardInterrupt) -> (ValueError, KeyboardInterrupt, TypeError)"}},
          {"an unknown member", handlers("except (KeyError, MyError):\n    pass\n"), {}},
          {"no own parentheses", handlers("except KeyError, IndexError:\n    pass\n"), {}},
      });
}

// A member goes with the comma after it, the last one with the comma before it, and blanks are
// kept. So dropping TypeError from the middle leaves two blanks, and dropping the last member
// leaves one before the parenthesis. A removal that would leave only an exit class such as
// KeyboardInterrupt is skipped, and a single member is never removed, as an empty tuple catches
// nothing.
TEST(HandlerOperators, TupleRemoveMember) {
  run_bed_table(MutationOperator::exception_tuple_remove_member,
                {
                    {"each member in turn",
                     handlers("except (IndexError, AttributeError):\n    pass\n"),
                     {"3:7 (IndexError, AttributeError) -> ( AttributeError)",
                      "3:7 (IndexError, AttributeError) -> (IndexError )"}},
                    {"three members",
                     handlers("except (KeyError, TypeError, ValueError):\n    pass\n"),
                     {"3:7 (KeyError, TypeError, ValueError) -> ( TypeError, ValueError)",
                      "3:7 (KeyError, TypeError, ValueError) -> (KeyError,  ValueError)",
                      "3:7 (KeyError, TypeError, ValueError) -> (KeyError, TypeError )"}},
                    {"an exit class is never left alone",
                     handlers("except (ValueError, KeyboardInterrupt):\n    pass\n"),
                     {"3:7 (ValueError, KeyboardInterrupt) -> (ValueError )"}},
                    {"two exit classes", handlers("except (SystemExit, GeneratorExit):\n    pass\n"), {}},
                    {"a single member", handlers("except (KeyError,):\n    pass\n"), {}},
                });
}

// Python accepts a tuple of classes in a handler but raises TypeError for a list, so the type must
// not be rewritten like an ordinary display. The tuple at 4:8 in the body shows that the operator
// is still active inside the handler.
TEST(HandlerOperators, HandlerTypeIsNoDisplay) {
  run_bed_table(MutationOperator::collection_list_tuple,
                {
                    {"the type is left alone, the body is not",
                     handlers("except (KeyError, ValueError):\n    x = (1, 2)\n"),
                     {"4:8 (1, 2) -> [1, 2]"}},
                });
}

}  // namespace
}  // namespace zorbek::discovery
