/*
 * Turns logging calls into single lines on a file descriptor. A filter string is parsed into
 * directives, and install() publishes the filter and an spdlog logger together through one atomic
 * pointer. A call first asks enabled(), then write() builds the message and fields as a body, and
 * the sink's formatter puts the time and level in front. Until install() has run, the pointer is
 * null and events are dropped.
 */
#include "platform/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/any_error.h"
#include "platform/rfc3339.h"

namespace dz::log {

// ---- Field values -----------------------------------------------------------

namespace detail {

void append_quoted(std::string& out, std::string_view text) { out += debug_quote(text); }

void append_signed(std::string& out, long long v) {
  // A 64-bit value needs at most 20 characters, sign included, so to_chars cannot run out of room;
  // it adds no terminator, hence the explicit end.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_unsigned(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_double(std::string& out, double v) {
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double: 0.1
  // prints as 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace detail

// ---- Filter -------------------------------------------------------------------

namespace {

// Folds only the first argument, so the second must already be lower case, as the level names are.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "off" ranks above every level: nothing reaches it.
constexpr int kOff = 5;

// Index of a level name (trace .. error, off), any case; nullopt otherwise.
std::optional<int> parse_level(std::string_view text) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  // The index doubles as the Level value, so the order of the names must match the enum;
  // parse_filter casts it back.
  for (int i = 0; i <= kOff; ++i) {
    if (ascii_iequal(text, kNames[i])) return i;
  }
  return std::nullopt;
}

// Module-path-like names only: a target with spaces, quotes or non-ASCII
// bytes is a typo, and the rule is to fall back rather than guess.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string FilterError::debug() const {
  return "InvalidDirective(" + debug_quote(directive) + ")";
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const Directive& d : directives_) {
    // The floor is the minimum over directives that have a level: for a=warn,b=debug it is debug,
    // so trace events are refused without a scan. An off directive does not touch it.
    if (d.level && (!floor_ || *d.level < *floor_)) floor_ = d.level;
  }
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (!floor_ || level < *floor_) return false;
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A plain text prefix, not cut at "::", so diverez also matches diverez_x. The >= lets a later
    // directive replace an earlier one of equal length.
    if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  // Only the winner counts. With diverez=info,diverez::e2ee_peer=off, an error from
  // diverez::e2ee_peer is suppressed although the shorter directive would pass it.
  return best && best->level && level >= *best->level;
}

Result<Filter, FilterError> parse_filter(std::string_view text) {
  std::vector<Directive> out;
  while (true) {
    std::size_t comma = text.find(',');
    // With no comma left, find gives npos and substr takes the whole remainder; the loop ends
    // after that item.
    std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      // A bare level such as info has no '=' and is refused, which fails the whole filter.
      if (eq == std::string_view::npos) return fail(FilterError{std::string(item)});
      std::string_view target = item.substr(0, eq);
      // Splits at the first '=', so a=b=info looks up the level b=info and fails.
      auto level = parse_level(item.substr(eq + 1));
      if (!valid_target(target) || !level) return fail(FilterError{std::string(item)});
      std::optional<Level> floor;
      // Off must not reach the cast, as Level has no enumerator for 5; it is kept as an empty
      // level.
      if (*level != kOff) floor = static_cast<Level>(*level);
      out.push_back(Directive{std::string(target), floor});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(out));
}

Filter filter_from_env_value(std::optional<std::string_view> value) {
  if (value) {
    auto parsed = parse_filter(*value);
    // A variable set to an empty string parses to a filter without directives, which suppresses
    // everything; the default applies only when the value is absent or malformed.
    if (parsed) return std::move(*parsed);
  }
  // Dereferenced without a check, so kDefaultFilter must remain a string that parse_filter
  // accepts.
  return std::move(*parse_filter(kDefaultFilter));
}

// ---- Line format --------------------------------------------------------------

namespace {

// Every name is padded to five characters so that messages line up.
std::string_view level_column(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    // spdlog levels with no counterpart here, such as critical, print as errors.
    default: return Level::Error;
  }
}

void append_header(std::string& out, std::int64_t unix_micros, Level level) {
  append_rfc3339_micros(out, unix_micros);
  out.push_back(' ');
  out += level_column(level);
}

// Message and fields, each preceded by one space.
void append_body(std::string& out, std::string_view message, std::initializer_list<Field> fields) {
  if (!message.empty()) {
    out.push_back(' ');
    out += message;
  }
  for (const Field& f : fields) {
    out.push_back(' ');
    out += f.name;
    out.push_back('=');
    f.append(out, f.value);
  }
}

// Puts the time stamp and level in front of the body that write() built.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch());
    std::string head;
    append_header(head, micros.count(), from_spdlog(msg.level));
    dest.append(head.data(), head.data() + head.size());
    // No separator is added here, because append_body starts the message and each field with its
    // own space.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

// Plain file-descriptor sink. spdlog's own console sinks are avoided on
// purpose: the colour ones look at the terminal and TERM, and the plain one
// drops write errors silently; ours never colours and reports each failed
// write on standard error, then carries on.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  // base_sink calls this with its mutex held, so lines from different threads do not mix. The loop
  // goes on after short writes and signals; any other failure gives up the rest of the line.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so EIO is reported in its place.
        report_failure(n < 0 ? errno : EIO);
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing to flush: sink_it_ hands each line straight to write(2).
  void flush_() override {}

 private:
  static void report_failure(int err) {
    char line[160];
    int n = std::snprintf(line, sizeof line, "failed to write a log event to standard output: %s\n",
                          std::strerror(err));
    if (n > 0) {
      // Goes directly to descriptor 2; logging the failure would come back to the same sink.
      ssize_t ignored = ::write(2, line, static_cast<std::size_t>(n));
      (void)ignored;
    }
  }
  int fd_;
};

// Never changed once published, so readers need no lock and see a filter and logger that belong
// together.
struct State {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

std::atomic<const State*> g_state{nullptr};

}  // namespace

// Shares its helpers with the live path, so its text matches what LineFormatter and write()
// produce between them.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::string out;
  append_header(out, unix_micros, level);
  append_body(out, message, fields);
  return out;
}

void install(Filter filter, int fd) {
  auto sink = std::make_shared<FdSink>(fd);
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto logger = std::make_shared<spdlog::logger>("diverez", std::move(sink));
  // Filtering happens before formatting, in enabled(); spdlog sees only
  // events that already passed.
  logger->set_level(spdlog::level::trace);
  const State* fresh = new State{std::move(filter), std::move(logger)};
  // A replaced state may still be in use by a thread that loaded it just
  // before; it is kept alive for the rest of the process (only tests install
  // more than once).
  static std::vector<const State*>* retired = new std::vector<const State*>;
  static std::mutex retired_mu;
  std::lock_guard lock(retired_mu);
  // The release half makes the finished State visible to threads that load the pointer with
  // acquire. The mutex guards only the retired list.
  if (const State* old = g_state.exchange(fresh, std::memory_order_acq_rel)) retired->push_back(old);
}

void install_from_env() {
  // The view points into the environment; parsing copies the targets into strings, so nothing
  // refers to it afterwards.
  const char* raw = std::getenv(kFilterVariable);
  install(filter_from_env_value(raw ? std::optional<std::string_view>(raw) : std::nullopt));
}

bool enabled(Level level, std::string_view target) {
  const State* s = g_state.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void write(Level level, std::string_view /*target*/, std::string_view message,
           std::initializer_list<Field> fields) {
  const State* s = g_state.load(std::memory_order_acquire);
  if (!s) return;
  std::string body;
  // A guess of 16 bytes a field that spares most regrowth; longer values simply reallocate.
  body.reserve(message.size() + 16 * fields.size() + 1);
  append_body(body, message, fields);
  // Passed as a ready string rather than a format string, so braces in a message or value are
  // printed as they are.
  s->logger->log(spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(body.data(), body.size()));
}

}  // namespace dz::log
