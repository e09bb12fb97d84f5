// Child processes with piped standard streams, driven by the runtime.
//
// Used for the task bridge (stdin and stdout piped, stderr inherited) and the
// Codex app-server (stdin and stdout piped, stderr on /dev/null); the
// terminal window uses the same layer with every stream on /dev/null and
// `detach()`.
//
//   ProcessOptions opts{.program = "cat"};
//   opts.stdin_mode = StdioMode::Pipe;
//   opts.stdout_mode = StdioMode::Pipe;
//   auto child = ChildProcess::spawn(co_await current_executor(), opts);
//   if (!child) ...                         // ProcessError, a value
//   PipeWriter in = *child->take_stdin();
//   PipeReader out = *child->take_stdout();
//   co_await in.write_line("hello");
//   LineRead line = co_await out.read_line(1 << 20);
//
// Guarantees:
//  - The child is started by spawn_child (platform/spawn.h): a process group
//    of its own, default signals, no descriptor but 0, 1 and 2.
//  - Dropping a ChildProcess that has not been seen to exit kills its whole
//    process group (SIGKILL) and reaps it: no zombie, no stray grandchild
//    holding a pipe open. Reaping that cannot happen at once is finished on
//    the blocking pool, never on an async worker.
//  - The first spawn makes the process ignore SIGPIPE: a write into a pipe
//    whose reader has gone must come back as an error value, not end the
//    daemon. Children get SIGPIPE back at its default.
//
// Thread rule: a ChildProcess, PipeReader or PipeWriter is used by one
// coroutine at a time; different objects may be used concurrently. They are
// movable, not copyable, and must not outlive the runtime whose executor
// they were spawned on.
//
// Line protocols write with PipeWriter::write_line (one line and its line
// feed as one uncut write) and read with PipeReader::read_line.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/spawn.h"
#include "platform/task.h"

namespace dz {

/// How a child ended: `code` for a normal exit, `signal` when a signal ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code == 0; }
  std::string display() const;  // "exit status 3" or "signal 9"
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

/// The outcome of one PipeReader::read_line.
struct LineRead {
  enum class Status {
    /// `text` holds the line without its line feed. A carriage return before
    /// the line feed is kept; line protocols strip it themselves. At end of
    /// input a final unterminated line is delivered as a Line too.
    Line,
    /// End of input, nothing left.
    End,
    /// More than `max_bytes` bytes came before a line feed. The reader's
    /// position is then unspecified: stop reading.
    TooLong,
    /// A read error; `text` holds its description. Also the outcome when the
    /// awaiting coroutine is cancelled.
    Failed,
  };

  Status status = Status::End;
  std::string text;
};

struct PipeError {
  std::string message;  // the operating system's text, e.g. "Broken pipe"

  std::string display() const { return "pipe I/O failed: " + message; }
  std::string debug() const;
};

/// The daemon's end of a child's output pipe, with a line buffer.
class PipeReader {
 public:
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  /// Reads up to the next line feed. A line may hold at most `max_bytes`
  /// bytes before its line feed (a carriage return counts).
  Task<LineRead> read_line(std::size_t max_bytes);

  /// Closes the pipe; later reads fail.
  void close();

  struct Impl;
  explicit PipeReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// The daemon's end of a child's input pipe.
class PipeWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  /// Writes all of `data`. Cancelling the awaiting coroutine does not cut
  /// the write short: a pipe shared by several requests must never carry
  /// half a message followed by the next one. Completes when every byte is
  /// in the pipe (there is no user-space buffer to flush) or on error.
  Task<Result<void, PipeError>> write_all(std::string_view data);

  /// `line` followed by one line feed, written as one uncut unit like
  /// write_all. `line` must not contain a line feed of its own.
  Task<Result<void, PipeError>> write_line(std::string_view line);

  /// Closes the pipe, so the child reads end of input.
  void close();

  struct Impl;
  explicit PipeWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  /// Starts the child. Pipes are bound to `executor`. Fails with a
  /// ProcessError value; nothing is left running then.
  static Result<ChildProcess, ProcessError> spawn(const Executor& executor, const ProcessOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  /// Kills the process group and reaps the child unless its exit has been
  /// collected or it was detached.
  ~ChildProcess();

  int pid() const;

  /// The pipe ends, each available once (none when the stream was not
  /// piped or has been taken already).
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  /// Sends SIGKILL to the child's process group. No effect once the exit has
  /// been collected. Never fails.
  void kill();

  /// Asks the child to end: SIGTERM to the child alone, which may clean up
  /// and end its own children as it sees fit. No effect once the exit has
  /// been collected. Never fails.
  void terminate();

  /// The exit status when the child has exited (collecting it), else none.
  std::optional<ExitStatus> try_wait();

  /// Waits up to `limit` for the child to exit; none when it is still
  /// running then. Cancelling the awaiting coroutine ends the wait early
  /// with none.
  Task<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  /// Lets the child outlive this handle: dropping it neither kills nor
  /// waits; a blocking-pool thread reaps it when it exits, so it never stays
  /// a zombie.
  void detach();

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};


}  // namespace dz
