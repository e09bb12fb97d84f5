// Task<T>: the coroutine type of every asynchronous operation in diverez.
//
// An alias of Asio's awaitable so that coroutines compose with timers,
// sockets and channels without adapters. Only the light awaitable header is
// pulled in here; the I/O machinery stays in the .cc files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace dz {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

/// The executor of the running coroutine.
Task<Executor> current_executor();

}  // namespace dz
