// What a set of threads spent between two looks: processor time, context
// switches and futex calls. A round trip that is handed from thread to
// thread shows it here (a futex call and a switch per hand-off) before it
// shows in its latency, so the benchmarks that time a round trip print
// these per round trip beside it.
//
// Processor time (user + system) and switches come from each thread's own
// counters in /proc; futex calls from the kernel's syscall tracepoint
// through perf_event_open, which needs the right to trace the process (root
// or a low perf_event_paranoid) and a mounted tracefs: without them the
// futex count is reported as -1. Threads started after the set was taken
// (a blocking-pool thread, say) are not counted.
#pragma once

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dz::bench {

struct ThreadCounts {
  double cpu_us = 0;
  double context_switches = 0;
  double futex_calls = 0;  // negative: not available
  ThreadCounts operator-(const ThreadCounts& o) const {
    return {cpu_us - o.cpu_us, context_switches - o.context_switches,
            futex_calls < 0 ? -1 : futex_calls - o.futex_calls};
  }
  ThreadCounts& operator+=(const ThreadCounts& o) {
    cpu_us += o.cpu_us;
    context_switches += o.context_switches;
    futex_calls = futex_calls < 0 || o.futex_calls < 0 ? -1 : futex_calls + o.futex_calls;
    return *this;
  }
};

class ThreadCounters {
 public:
  /// Every thread of process `pid` alive now.
  static ThreadCounters of_process(pid_t pid) {
    ThreadCounters out(pid);
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') out.add(static_cast<pid_t>(std::atoi(e->d_name)));
      }
      closedir(d);
    }
    return out;
  }
  /// One thread `tid` of process `pid`.
  static ThreadCounters of_thread(pid_t pid, pid_t tid) {
    ThreadCounters out(pid);
    out.add(tid);
    return out;
  }

  ThreadCounters(ThreadCounters&&) = default;
  ~ThreadCounters() {
    for (int fd : futex_fds_) close(fd);
  }

  ThreadCounts read() const {
    ThreadCounts c;
    for (pid_t tid : tids_) {
      const std::string base = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid);
      std::ifstream schedstat(base + "/schedstat");
      double ns = 0;
      if (schedstat >> ns) c.cpu_us += ns / 1000.0;
      std::ifstream status(base + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          c.context_switches += std::atof(line.substr(line.find(':') + 1).c_str());
        }
      }
    }
    if (futex_fds_.empty() || futex_fds_.size() != tids_.size()) {
      c.futex_calls = -1;
    } else {
      for (int fd : futex_fds_) {
        std::uint64_t n = 0;
        if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) c.futex_calls += static_cast<double>(n);
      }
    }
    return c;
  }

 private:
  explicit ThreadCounters(pid_t pid) : pid_(pid), futex_id_(futex_tracepoint_id()) {}

  static long futex_tracepoint_id() {
    for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream in(std::string(root) + "/events/syscalls/sys_enter_futex/id");
      long id = -1;
      if (in >> id) return id;
    }
    return -1;
  }

  void add(pid_t tid) {
    tids_.push_back(tid);
    if (futex_id_ < 0) return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<std::uint64_t>(futex_id_);
    attr.sample_period = 0;
    const long fd = syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0);
    if (fd >= 0) futex_fds_.push_back(static_cast<int>(fd));
  }

  pid_t pid_;
  long futex_id_;
  std::vector<pid_t> tids_;
  std::vector<int> futex_fds_;
};

}  // namespace dz::bench
