#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <stdexcept>

namespace dz {
namespace {

Task<void> set_to(int* out, int value) {
  co_await current_executor();
  *out = value;
}

Task<void> throw_now() {
  co_await current_executor();
  throw std::runtime_error("boom");
}

TEST(RuntimeTest, BlockOnRunsToCompletionAndRethrows) {
  Runtime rt(2);
  int v = 0;
  rt.block_on(set_to(&v, 7));
  EXPECT_EQ(v, 7);
  EXPECT_THROW(rt.block_on(throw_now()), std::runtime_error);
}

TEST(RuntimeTest, AThrowingHandlerDoesNotEndItsWorker) {
  // One worker: if the exception killed it, the block_on below would hang
  // (and std::terminate would have ended the process first).
  Runtime rt(1);
  boost::asio::post(rt.executor(), [] { throw std::runtime_error("handler failed"); });
  int v = 0;
  rt.block_on(set_to(&v, 1));
  EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace dz
