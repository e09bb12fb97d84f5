#include "platform/process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "platform/any_error.h"
#include "platform/blocking_pool.h"
#include "platform/deadline.h"
#include "platform/use_tuple.h"

namespace dz {

namespace asio = boost::asio;
using StreamDescriptor = asio::posix::stream_descriptor;

namespace {

// Hands a descriptor to the reactor; closes it when that fails.
std::optional<StreamDescriptor> adopt(const Executor& executor, UniqueFd fd, int& error) {
  StreamDescriptor desc(executor);
  boost::system::error_code ec;
  desc.assign(fd.get(), ec);
  if (ec) {
    error = ec.value();
    return std::nullopt;
  }
  fd.release();
  return desc;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

ExitStatus exit_status_from_wait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// Blocks until `pid` has been reaped. Runs on the blocking pool only.
void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- Errors and statuses ---------------------------------------------------

std::string ExitStatus::display() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "signal " + std::to_string(*signal);
  return "unknown exit status";
}

std::string PipeError::debug() const { return "PipeError(" + debug_quote(message) + ")"; }

// ---- PipeReader --------------------------------------------------------------

struct PipeReader::Impl {
  explicit Impl(StreamDescriptor d) : desc(std::move(d)) {}
  StreamDescriptor desc;
  // Bytes read but not yet handed out live in buf[begin, end).
  std::vector<char> buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  // buf[begin, scanned) is known to hold no line feed.
  std::size_t scanned = 0;
  bool at_eof = false;
};

PipeReader::PipeReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

void PipeReader::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->desc.close(ignored);
}

Task<LineRead> PipeReader::read_line(std::size_t max_bytes) {
  constexpr std::size_t kReadChunk = 64 * 1024;
  if (!impl_) co_return LineRead{LineRead::Status::Failed, "reader was moved from"};
  Impl& s = *impl_;
  for (;;) {
    const char* base = s.buf.data();
    const void* lf = s.scanned < s.end ? std::memchr(base + s.scanned, '\n', s.end - s.scanned) : nullptr;
    if (lf != nullptr) {
      std::size_t pos = static_cast<const char*>(lf) - base;
      if (pos - s.begin > max_bytes) co_return LineRead{LineRead::Status::TooLong, {}};
      LineRead line{LineRead::Status::Line, std::string(base + s.begin, pos - s.begin)};
      s.begin = s.scanned = pos + 1;
      co_return line;
    }
    s.scanned = s.end;
    if (s.end - s.begin > max_bytes) co_return LineRead{LineRead::Status::TooLong, {}};
    if (s.at_eof) {
      if (s.begin == s.end) co_return LineRead{LineRead::Status::End, {}};
      LineRead line{LineRead::Status::Line, std::string(base + s.begin, s.end - s.begin)};
      s.begin = s.scanned = s.end;
      co_return line;
    }
    // Make room: drop what was handed out, then grow if still short.
    if (s.begin > 0) {
      std::copy(s.buf.begin() + static_cast<std::ptrdiff_t>(s.begin),
                s.buf.begin() + static_cast<std::ptrdiff_t>(s.end), s.buf.begin());
      s.end -= s.begin;
      s.scanned -= s.begin;
      s.begin = 0;
    }
    if (s.buf.size() - s.end < kReadChunk) s.buf.resize(s.end + kReadChunk);
    auto [ec, n] = co_await s.desc.async_read_some(asio::buffer(s.buf.data() + s.end, s.buf.size() - s.end),
                                                   use_tuple);
    s.end += n;
    if (ec == asio::error::eof) {
      s.at_eof = true;
    } else if (ec) {
      co_return LineRead{LineRead::Status::Failed, ec.message()};
    }
  }
}

// ---- PipeWriter --------------------------------------------------------------

struct PipeWriter::Impl {
  explicit Impl(StreamDescriptor d) : desc(std::move(d)) {}
  StreamDescriptor desc;
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

void PipeWriter::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->desc.close(ignored);
}

namespace {

// The empty cancellation slot detaches the write from the awaiting
// coroutine's cancellation: a cancelled caller still gets its bytes written
// whole (see PipeWriter::write_all).
template <class Buffers>
Task<Result<void, PipeError>> write_uncut(StreamDescriptor& desc, const Buffers& buffers) {
  auto [ec, n] = co_await asio::async_write(desc, buffers,
                                            asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
  (void)n;
  if (ec) co_return fail(PipeError{ec.message()});
  co_return Result<void, PipeError>{};
}

}  // namespace

Task<Result<void, PipeError>> PipeWriter::write_all(std::string_view data) {
  if (!impl_) co_return fail(PipeError{"writer was moved from"});
  co_return co_await write_uncut(impl_->desc, asio::buffer(data));
}

Task<Result<void, PipeError>> PipeWriter::write_line(std::string_view line) {
  if (!impl_) co_return fail(PipeError{"writer was moved from"});
  static constexpr char kLineFeed = '\n';
  std::array<asio::const_buffer, 2> parts{asio::buffer(line), asio::buffer(&kLineFeed, 1)};
  co_return co_await write_uncut(impl_->desc, parts);
}

// ---- ChildProcess ------------------------------------------------------------

struct ChildProcess::Impl {
  Executor executor;
  pid_t pid = -1;
  // Readable once the child has exited. Absent on kernels without
  // pidfd_open; wait_for then polls.
  std::optional<StreamDescriptor> exit_watch;
  std::optional<ExitStatus> status;
  bool detached = false;
  std::optional<PipeWriter> stdin_pipe;
  std::optional<PipeReader> stdout_pipe;
  std::optional<PipeReader> stderr_pipe;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->status) return;
  pid_t pid = impl_->pid;
  if (!impl_->detached) {
    kill();
    if (try_wait()) return;
  }
  // SIGKILL is not instant (the child may be in the middle of a system
  // call) and a detached child may run for hours: waiting here would stall
  // an async worker, so a pool thread collects the exit.
  BlockingPool::instance().post([pid] { reap_blocking(pid); });
}

int ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

std::optional<PipeWriter> ChildProcess::take_stdin() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->stdin_pipe, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stdout() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->stdout_pipe, std::nullopt);
}
std::optional<PipeReader> ChildProcess::take_stderr() {
  if (!impl_) return std::nullopt;
  return std::exchange(impl_->stderr_pipe, std::nullopt);
}

void ChildProcess::kill() {
  if (!impl_ || impl_->status) return;
  // Until the child is reaped its pid (and so its group id) cannot be
  // reused, so the group signal reaches only our child and its
  // descendants. The direct signal covers a child that left the group.
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::terminate() {
  if (!impl_ || impl_->status) return;
  ::kill(impl_->pid, SIGTERM);
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (!impl_) return std::nullopt;
  if (impl_->status) return impl_->status;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(impl_->pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == impl_->pid) {
    impl_->status = exit_status_from_wait(status);
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (someone called waitpid(-1)); nothing to kill.
    impl_->status = ExitStatus{};
  }
  return impl_->status;
}

Task<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  // The pidfd wakes us at once in the usual case. It is edge-triggered in
  // the reactor, so an exit that lands just before the wait is queued can
  // go unseen: waiting in short slices bounds that miss.
  constexpr std::chrono::milliseconds kSlice(50);
  if (!impl_) co_return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) co_return s;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    const auto slice_end = std::min(deadline, now + kSlice);
    if (impl_->exit_watch) {
      Task<std::tuple<boost::system::error_code>> exit_seen =
          impl_->exit_watch->async_wait(StreamDescriptor::wait_read, use_tuple);
      (void)co_await with_deadline(std::move(exit_seen), slice_end);
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return try_wait();
    } else {
      asio::steady_timer tick(impl_->executor, slice_end);
      auto [ec] = co_await tick.async_wait(use_tuple);
      if (ec) co_return try_wait();
    }
  }
}

void ChildProcess::detach() {
  if (impl_) impl_->detached = true;
}

Result<ChildProcess, ProcessError> ChildProcess::spawn(const Executor& executor, const ProcessOptions& options) {
  const std::string& program = options.program;
  ignore_sigpipe_once();
  auto spawned = spawn_child(options);
  if (!spawned) return fail(std::move(spawned).error());
  const pid_t pid = spawned->pid;
  UniqueFd parent_end[3] = {std::move(spawned->stdin_pipe), std::move(spawned->stdout_pipe),
                            std::move(spawned->stderr_pipe)};

  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->pid = pid;
  ChildProcess child(std::move(impl));
  // From here on the handle owns the child: any failure below kills it.
  int error = 0;
  // glibc 2.36 declares pidfd_open without C linkage, so call it directly.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by design
  if (pidfd >= 0) child.impl_->exit_watch = adopt(executor, UniqueFd(pidfd), error);
  if (parent_end[0].get() >= 0) {
    auto desc = adopt(executor, std::move(parent_end[0]), error);
    if (!desc) return fail(ProcessError{ProcessError::Kind::Pipe, program, error});
    child.impl_->stdin_pipe.emplace(std::make_unique<PipeWriter::Impl>(std::move(*desc)));
  }
  for (int fd : {1, 2}) {
    if (parent_end[fd].get() < 0) continue;
    auto desc = adopt(executor, std::move(parent_end[fd]), error);
    if (!desc) return fail(ProcessError{ProcessError::Kind::Pipe, program, error});
    (fd == 1 ? child.impl_->stdout_pipe : child.impl_->stderr_pipe)
        .emplace(std::make_unique<PipeReader::Impl>(std::move(*desc)));
  }
  return child;
}

}  // namespace dz
