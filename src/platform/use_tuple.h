// The completion token of our coroutines' socket, timer and stream
// operations: an awaited operation hands back its error code (and its
// result) as a tuple instead of throwing, so that a peer's failure stays a
// value. For sources only: it brings in Asio.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dz {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace dz
