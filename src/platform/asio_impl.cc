// The one translation unit that compiles Asio, Beast and Asio's SSL support
// (separate compilation keeps them out of every other object file).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
