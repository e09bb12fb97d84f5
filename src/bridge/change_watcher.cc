#include "bridge/change_watcher.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <vector>

#include "platform/clock.h"

namespace dz::bridge {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t next_sequence() {
  // Seeded with the wall clock in microseconds so that numbers handed out by
  // an earlier bridge process are never handed out again.
  static std::atomic<std::uint64_t> counter{static_cast<std::uint64_t>(now_unix_ms()) * 1000};
  return counter.fetch_add(1) + 1;
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

struct ChangeWatcher::Watch {
  std::uint64_t id = 0;
  std::string session;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t sequence = 0;
  std::uint64_t hash = 0;
  bool has_hash = false;
  // A capture is due: the pipe hung up (the pane may be gone), or the
  // session was resized or detached.
  bool dirty = false;
  // Output moved the sequence since the last capture, so a different hash
  // at the next capture is no news.
  bool hash_stale = false;
  bool capturing = false;
  bool gone = false;
  int waiters = 0;
  Clock::time_point next_check{};
  Clock::time_point last_used = Clock::now();
  // Pipe state; changed only by a thread holding `pipe_mu`.
  std::mutex pipe_mu;
  bool piped = false;
  int fifo_fd = -1;
  std::string fifo_path;
  Clock::time_point next_pipe_attempt{};
};

ChangeWatcher::ChangeWatcher(const Tmux& tmux, std::filesystem::path fifo_dir, Options options)
    : tmux_(tmux), fifo_dir_(std::move(fifo_dir)), options_(options) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
  poller_ = std::thread([this] { poll_loop(); });
}

ChangeWatcher::~ChangeWatcher() {
  shutdown();
  if (poller_.joinable()) poller_.join();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ChangeWatcher::shutdown() {
  if (stopping_.exchange(true)) return;
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  std::vector<std::shared_ptr<Watch>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [_, w] : watches_) all.push_back(w);
  }
  for (auto& w : all) {
    {
      std::lock_guard l(w->mu);
      w->cv.notify_all();
    }
    release_pipe(*w, true);
  }
}

void ChangeWatcher::touch(const std::string& session) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(session);
    if (it == watches_.end()) return;
    w = it->second;
  }
  std::lock_guard l(w->mu);
  w->dirty = true;
  w->cv.notify_all();
}

std::shared_ptr<ChangeWatcher::Watch> ChangeWatcher::acquire(const std::string& session) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(session);
  if (it != watches_.end()) return it->second;
  auto w = std::make_shared<Watch>();
  w->id = next_id_++;
  w->session = session;
  watches_.emplace(session, w);
  by_id_.emplace(w->id, w);
  return w;
}

void ChangeWatcher::forget(const std::shared_ptr<Watch>& w) {
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(w->session);
    if (it != watches_.end() && it->second == w) watches_.erase(it);
    by_id_.erase(w->id);
  }
  // The pane is gone, so there is no pipe left to close inside tmux.
  release_pipe(*w, false);
}

void ChangeWatcher::ensure_pipe(Watch& w) {
  std::lock_guard pl(w.pipe_mu);
  if (w.piped || stopping_ || epoll_fd_ < 0 || Clock::now() < w.next_pipe_attempt) return;
  // Until the pipe proves itself, waiters poll; try again after a while.
  w.next_pipe_attempt = Clock::now() + std::chrono::seconds(10);
  if (w.fifo_fd >= 0) {
    // An earlier attempt that never said hello.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fifo_fd, nullptr);
    ::close(w.fifo_fd);
    w.fifo_fd = -1;
  }
  std::string path = (fifo_dir_ / ("w" + std::to_string(w.id) + ".fifo")).string();
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) return;
  // Opened before tmux starts the writer and kept open from then on, so the
  // writer's open never blocks, even if it comes late.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(path.c_str());
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = w.id;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return;
  }
  w.fifo_fd = fd;
  w.fifo_path = path;
  // A pane has one output pipe. One that someone else put there (the
  // user's own logging, say) is left alone and we poll instead: pipe-pane
  // would close it, even with -o. Our writer announces itself with one byte,
  // and the poller counts the pipe as ours only once that byte arrives.
  auto busy = tmux_.run({"display-message", "-p", "-t", Tmux::pane_target(w.session), "#{pane_pipe}"});
  if (!busy || busy->exit_code != 0 || busy->out.rfind("0", 0) != 0) return;
  // Fixed shell text around a path of ours (checked to hold no quote, '#'
  // or ';'); tmux runs it with /bin/sh.
  (void)tmux_.run({"pipe-pane", "-O", "-t", Tmux::pane_target(w.session), "{ printf .; exec cat; } > '" + path + "'"});
}

void ChangeWatcher::release_pipe(Watch& w, bool tell_tmux) {
  std::lock_guard pl(w.pipe_mu);
  if (w.fifo_fd >= 0) {
    if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w.fifo_fd, nullptr);
    ::close(w.fifo_fd);
    w.fifo_fd = -1;
  }
  if (!w.fifo_path.empty()) ::unlink(w.fifo_path.c_str());
  w.fifo_path.clear();
  if (w.piped && tell_tmux) {
    // pipe-pane without a command closes the pane's pipe.
    (void)tmux_.run({"pipe-pane", "-t", Tmux::pane_target(w.session)});
  }
  w.piped = false;
}

Result<ChangeWatcher::Outcome, BridgeFault> ChangeWatcher::wait(const std::string& session,
                                                                std::uint64_t after_sequence,
                                                                std::chrono::milliseconds wait) {
  std::shared_ptr<Watch> w = acquire(session);
  ensure_pipe(*w);
  auto deadline = Clock::now() + wait;
  std::unique_lock l(w->mu);
  ++w->waiters;
  w->last_used = Clock::now();
  struct Leave {
    Watch& w;
    ~Leave() {
      --w.waiters;
      w.last_used = Clock::now();
    }
  } leave{*w};

  for (;;) {
    auto now = Clock::now();
    if (w->gone) return Outcome{w->sequence, false, false};
    bool need_capture = !w->has_hash || w->dirty || now >= w->next_check;
    if (need_capture && !w->capturing && !stopping_) {
      w->capturing = true;
      w->dirty = false;
      l.unlock();
      auto out = tmux_.run({"capture-pane", "-p", "-t", Tmux::pane_target(session)});
      bool piped;
      {
        std::lock_guard pl(w->pipe_mu);
        piped = w->piped;
      }
      l.lock();
      w->capturing = false;
      w->cv.notify_all();
      if (!out) return std::move(out).failure();
      if (out->exit_code != 0) {
        if (!Tmux::missing_target(*out)) return fail(fault(Errc::TmuxFailed, out->err));
        w->gone = true;
        l.unlock();
        forget(w);
        l.lock();
        return Outcome{w->sequence, false, false};
      }
      std::uint64_t h = fnv1a(out->out);
      bool changed = !w->has_hash || (h != w->hash && !w->hash_stale);
      w->hash = h;
      w->has_hash = true;
      w->hash_stale = false;
      if (changed) {
        w->sequence = next_sequence();
        w->cv.notify_all();
      }
      w->next_check = Clock::now() + (piped ? options_.safety_interval : options_.poll_interval);
      if (!piped) {
        l.unlock();
        ensure_pipe(*w);
        l.lock();
      }
      continue;
    }
    if (w->has_hash && w->sequence != after_sequence) return Outcome{w->sequence, true, true};
    if (now >= deadline || stopping_) return Outcome{w->sequence, false, true};
    auto wake = w->capturing ? deadline : std::min(deadline, w->next_check);
    w->cv.wait_until(l, wake);
  }
}

void ChangeWatcher::poll_loop() {
  if (epoll_fd_ < 0) return;
  epoll_event events[32];
  char sink[4096];
  auto last_collect = Clock::now();
  while (!stopping_) {
    int n = ::epoll_wait(epoll_fd_, events, 32, 5000);
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      if (id == 0) continue;  // shutdown wake-up
      std::shared_ptr<Watch> w;
      {
        std::lock_guard lock(mu_);
        auto it = by_id_.find(id);
        if (it != by_id_.end()) w = it->second;
      }
      if (!w) continue;
      bool hung_up = false;
      std::size_t output = 0;
      {
        std::lock_guard pl(w->pipe_mu);
        if (w->fifo_fd < 0) continue;
        for (;;) {
          ssize_t got = ::read(w->fifo_fd, sink, sizeof sink);
          if (got > 0) {
            std::size_t hello = 0;
            if (!w->piped) {
              // The first byte of a new pipe is our writer's hello.
              w->piped = true;
              hello = 1;
            }
            output += static_cast<std::size_t>(got) - hello;
            continue;
          }
          if (got == 0) hung_up = true;  // the writer (cat) went away
          break;
        }
      }
      if (hung_up) {
        // Someone replaced or closed our pipe, or the pane ended. Drop it;
        // the next waiter pipes again or learns that the session is gone.
        std::lock_guard pl(w->pipe_mu);
        if (w->fifo_fd >= 0) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, w->fifo_fd, nullptr);
          ::close(w->fifo_fd);
          w->fifo_fd = -1;
          ::unlink(w->fifo_path.c_str());
          w->fifo_path.clear();
        }
        w->piped = false;
        w->next_pipe_attempt = Clock::now();
      }
      std::lock_guard l(w->mu);
      if (output > 0 && w->has_hash) {
        // Output is a change: answer waiters at once rather than after a
        // capture (a tmux client each time) proves it. The next capture only
        // refreshes the hash.
        w->sequence = next_sequence();
        w->hash_stale = true;
      }
      if (hung_up) w->dirty = true;
      w->cv.notify_all();
    }
    if (Clock::now() - last_collect > std::chrono::seconds(5)) {
      last_collect = Clock::now();
      collect_idle();
    }
  }
}

void ChangeWatcher::collect_idle() {
  std::vector<std::shared_ptr<Watch>> idle;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    for (auto it = watches_.begin(); it != watches_.end();) {
      Watch& w = *it->second;
      std::unique_lock l(w.mu, std::try_to_lock);
      if (l.owns_lock() && w.waiters == 0 && now - w.last_used > options_.idle_release) {
        idle.push_back(it->second);
        by_id_.erase(w.id);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : idle) release_pipe(*w, true);
}

}  // namespace dz::bridge
