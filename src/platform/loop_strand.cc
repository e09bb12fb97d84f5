/*
 * Looks inside the erased executor for an exact concrete type, then builds or reuses a strand
 * accordingly.
 */
#include "platform/loop_strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace dz {

namespace asio = boost::asio;

Executor make_loop_strand(const Executor& ex) {
  if (const auto* loop = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*loop);
  return asio::make_strand(ex);
}

Executor serial_executor(const Executor& ex) {
  // Both strand types that make_loop_strand can return are tested.
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<Executor>>() != nullptr) {
    return ex;
  }
  return make_loop_strand(ex);
}

}  // namespace dz
