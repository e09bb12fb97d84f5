// Structured logging: events with a level, a target, an English message and
// named fields, written one line each to standard output.
//
//   dz::log::info(dz::log::kDaemon, "diverez service ready",
//                 {dz::log::field("address", addr), dz::log::debug_field("version", "1.0.52")});
//
// The filter is checked before anything is formatted, so a suppressed event
// costs one atomic load and a short scan. Fields refer to their values
// without copying them: build them only inside the logging call.
//
// Line format (UTC, never coloured):
//   2024-05-01T12:00:00.123456Z  WARN message name=value other="quoted"
// The target selects the filter directive but is not printed.
//
// Thread rule: install() runs once, before tasks start (tests may call it
// again); every other function may be called from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/result.h"

namespace dz::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// One target per module. The bridge client deliberately sits outside the
/// "diverez" prefix so that the default filter hides its warnings.
inline constexpr std::string_view kDaemon = "diverez";
inline constexpr std::string_view kE2eeApi = "diverez::e2ee_api";
inline constexpr std::string_view kEventApi = "diverez::event_api";
inline constexpr std::string_view kRemoteRelay = "diverez::remote_relay";
inline constexpr std::string_view kE2eePeer = "diverez::e2ee_peer";
inline constexpr std::string_view kBridgeClient = "tavrin_wsl_bridge_client";

/// The filter used when the environment gives none (or an unusable one).
inline constexpr std::string_view kDefaultFilter = "diverez=info";
/// The environment variable the filter is read from.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// ---- Fields ---------------------------------------------------------------

/// A named value and how to print it. Holds a pointer to the value, so it
/// must not outlive the full expression that logs it.
struct Field {
  std::string_view name;
  const void* value;
  void (*append)(std::string& out, const void* value);
};

namespace detail {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept HasDisplay = requires(const T& v) {
  { v.display() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebug = requires(const T& v) {
  { v.debug() } -> std::convertible_to<std::string>;
};
void append_quoted(std::string& out, std::string_view text);
void append_signed(std::string& out, long long v);
void append_unsigned(std::string& out, unsigned long long v);
void append_double(std::string& out, double v);

template <class T>
void append_scalar(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    append_double(out, static_cast<double>(v));
  } else if constexpr (std::is_signed_v<T>) {
    append_signed(out, static_cast<long long>(v));
  } else {
    append_unsigned(out, static_cast<unsigned long long>(v));
  }
}

template <class T>
void append_display(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (TextLike<T>) {
    out += std::string_view(v);
  } else if constexpr (HasDisplay<T>) {
    out += v.display();
  } else {
    append_scalar(out, v);
  }
}

template <class T>
void append_debug(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (TextLike<T>) {
    append_quoted(out, std::string_view(v));
  } else if constexpr (HasDebug<T>) {
    out += v.debug();
  } else {
    append_scalar(out, v);
  }
}

template <class T>
concept Displayable = TextLike<T> || HasDisplay<T> || std::is_arithmetic_v<T>;
template <class T>
concept Debuggable = TextLike<T> || HasDebug<T> || std::is_arithmetic_v<T>;

}  // namespace detail

/// A field printed in its display form: text as is, an error's display().
template <detail::Displayable T>
Field field(std::string_view name, const T& value) {
  return Field{name, &value, &detail::append_display<T>};
}

/// A field printed in its debug form: text in double quotes, an error's
/// debug(). Numbers and booleans print the same in both forms.
template <detail::Debuggable T>
Field debug_field(std::string_view name, const T& value) {
  return Field{name, &value, &detail::append_debug<T>};
}

// ---- Filter ---------------------------------------------------------------

/// "target=level": events whose target starts with `target` pass from
/// `level` up. `level` empty means "off".
struct Directive {
  std::string target;
  std::optional<Level> level;
};

/// A parsed filter. When several directives match a target the longest
/// target wins (the later one among equals); no match means suppressed.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  // Lowest level any directive lets through; events below it are refused
  // without scanning. Absent when every directive is "off" (or none exist).
  std::optional<Level> floor_;
};

struct FilterError {
  std::string directive;
  std::string display() const { return "invalid log filter directive: " + directive; }
  std::string debug() const;
};

/// Parses comma-separated "target=level" directives. Empty items are
/// skipped; any other malformed item fails the whole filter. Levels are
/// trace, debug, info, warn, error or off, in any case.
Result<Filter, FilterError> parse_filter(std::string_view directives);

/// The filter for a value of the environment variable: the value's own when
/// present and every directive parses, else kDefaultFilter. Never fails.
Filter filter_from_env_value(std::optional<std::string_view> value);

// ---- Output ---------------------------------------------------------------

/// Installs the process-wide logger: `filter`, writing to file descriptor
/// `fd` (standard output unless a test says otherwise). Replaces any earlier
/// installation.
void install(Filter filter, int fd = 1);

/// Installs the logger with the filter read from kFilterVariable.
void install_from_env();

/// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

/// Writes the event without checking the filter (callers check first).
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields);

/// The text of one line, without the trailing line feed, for a time given
/// as microseconds since the Unix epoch. Exposed for tests.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view message,
                        std::initializer_list<Field> fields);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) write(level, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}

}  // namespace dz::log
