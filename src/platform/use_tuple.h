// The door's and its handlers' completion token: an awaited operation hands
// back its error code (and its result) as a tuple instead of throwing, so
// that a client's failure stays a value. Internal to the API's sources.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dz::api {

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace dz::api
