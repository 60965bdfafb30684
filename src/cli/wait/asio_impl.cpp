// The one translation unit that compiles Boost.Asio's implementation; every
// other file that includes Asio sees only its declarations.
#include <boost/asio/impl/src.hpp>
