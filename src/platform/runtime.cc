#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include "platform/blocking_pool.h"
#include "platform/log.h"

namespace dz {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<std::thread> workers;

  void shut_down() {
    guard.reset();
    ioc.stop();
    for (auto& t : workers) {
      if (t.joinable()) t.join();
    }
    // Blocking jobs still running hold completions of this context; they
    // must hand them over before the context goes. Bounded: the jobs are
    // store and file work, which SQLite's 5 s busy time-out bounds.
    wait_for_blocking_jobs(ioc, std::chrono::seconds(10));
  }
};

namespace {

// A handler that throws would end the worker thread and, with it, the
// process (an exception leaving a thread's function calls std::terminate).
// The failure is reported and the worker goes back to work.
void run_worker(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::kDaemon, "runtime worker caught an exception from a task",
                 {log::field("error", std::string_view(e.what()))});
    } catch (...) {
      log::error(log::kDaemon, "runtime worker caught an exception from a task");
    }
  }
}

}  // namespace

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_->workers.reserve(workers);
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      impl_->workers.emplace_back([ioc = &impl_->ioc] { run_worker(*ioc); });
    }
  } catch (...) {
    // A thread that cannot be started must not leave the ones already
    // running joinable: destroying them would call std::terminate.
    impl_->shut_down();
    throw;
  }
}

Runtime::~Runtime() { impl_->shut_down(); }

Executor Runtime::executor() { return impl_->ioc.get_executor(); }
asio::io_context& Runtime::context() { return impl_->ioc; }

void Runtime::block_on(Task<void> main) {
  // The completion handler runs on a worker and may still be inside
  // set_value() when get() returns here; shared ownership keeps the promise
  // alive until it is done with it.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(impl_->ioc, std::move(main), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  finished.get();
}

}  // namespace dz
