// Which strand a unit of work on a loop gets: a connection takes a new
// strand of its loop's own executor, and a phone's session inside it takes
// the connection's strand rather than one nested in it.
#include "platform/loop_strand.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>
#include <vector>

namespace dz {
namespace {

namespace asio = boost::asio;
using LoopStrand = asio::strand<asio::io_context::executor_type>;
using ErasedStrand = asio::strand<Executor>;

enum class Gives {
  Itself,        // the executor passed in
  NewLoopStrand, // a new strand of the io_context's own executor
  NewStrandOver, // a new strand over the executor passed in, as it is
};

// What `out` is, made from `in`.
void expect_gives(const Executor& in, const Executor& out, Gives gives, const std::string& label) {
  SCOPED_TRACE(label);
  switch (gives) {
    case Gives::Itself:
      EXPECT_TRUE(out == in);
      break;
    case Gives::NewLoopStrand: {
      const auto* strand = out.target<LoopStrand>();
      ASSERT_NE(strand, nullptr) << "not a strand of the loop's own executor";
      const auto* loop = in.target<asio::io_context::executor_type>();
      ASSERT_NE(loop, nullptr);
      EXPECT_TRUE(strand->get_inner_executor() == *loop);
      EXPECT_FALSE(out == in);
      break;
    }
    case Gives::NewStrandOver: {
      const auto* strand = out.target<ErasedStrand>();
      ASSERT_NE(strand, nullptr) << "not a strand over the executor";
      EXPECT_TRUE(strand->get_inner_executor() == in);
      break;
    }
  }
}

TEST(LoopStrandTest, EachExecutorGetsItsStrand) {
  asio::io_context loop;
  asio::thread_pool pool(1);
  const Executor on_loop = loop.get_executor();
  const Executor loop_strand = asio::make_strand(loop.get_executor());
  const Executor erased_strand = asio::make_strand(on_loop);
  const Executor on_pool = pool.get_executor();
  struct Case {
    std::string label;
    Executor in;
    Gives loop_strand;  // what make_loop_strand gives
    Gives serial;       // what serial_executor gives
  };
  const std::vector<Case> cases = {
      {"a loop's executor", on_loop, Gives::NewLoopStrand, Gives::NewLoopStrand},
      {"a strand of a loop (a connection's)", loop_strand, Gives::NewStrandOver, Gives::Itself},
      {"a strand over an erased executor", erased_strand, Gives::NewStrandOver, Gives::Itself},
      {"another executor (a thread pool's)", on_pool, Gives::NewStrandOver, Gives::NewStrandOver},
  };
  for (const Case& c : cases) {
    const Executor made = make_loop_strand(c.in);
    expect_gives(c.in, made, c.loop_strand, c.label + ": make_loop_strand");
    expect_gives(c.in, serial_executor(c.in), c.serial, c.label + ": serial_executor");
    // Each call is a strand of its own: two connections on one loop never
    // wait for each other's handlers.
    EXPECT_FALSE(make_loop_strand(c.in) == made) << c.label;
  }
  pool.join();
}

}  // namespace
}  // namespace dz
