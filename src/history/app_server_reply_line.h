// The reader of one line of the Codex app-server's output, apart from the
// connection that owns the pipe so that it can be exercised on its own.
//
// Internal to history: app_server_connection.cc is its one caller.
#pragma once

#include <optional>
#include <string_view>

#include "control/json.h"

namespace dz::history {

/// One line read at its top level only: "id" and "error" are built (small),
/// "result" and everything else have their syntax checked and are left as
/// text. A repeated key keeps its later value, as a built object would.
struct ReplyLine {
  std::optional<json::Value> id;
  std::optional<json::Value> error;
  /// The result's text within the line (the line must outlive it).
  std::optional<std::string_view> result;
};

/// nullopt when the line is not one JSON value (a blank line included).
/// A value that is not an object reads as a line with none of the three.
std::optional<ReplyLine> read_reply_line(std::string_view text);

}  // namespace dz::history
