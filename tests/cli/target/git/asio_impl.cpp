// This suite links the Git side without the whole program, so it compiles
// Asio's separately built implementation itself.
#include <boost/asio/impl/src.hpp>
