#include "agent_commands/project_directory.h"

#include <unicode/uchar.h>

#include "control/unicode_text.h"

namespace dz {

namespace {

// True when every code point is well-formed UTF-8 and none is a control
// character (general category Cc: below U+0020 and U+007F to U+009F). The
// C1 range arrives as two-byte sequences such as C2 85 (U+0085), which a
// byte-wise check would miss.
bool is_utf8_without_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text, i);
    // Ill-formed text cannot name a Linux folder the bridge reported as
    // JSON text; refusing it keeps the check total.
    if (step.cp < 0) return false;
    if (u_charType(step.cp) == U_CONTROL_CHAR) return false;
    i += step.len;
  }
  return true;
}

}  // namespace

bool is_linux_path(std::string_view path) {
  return !path.empty() && path.size() <= kLinuxPathMaxBytes && path.front() == '/' &&
         path.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

Result<void, BridgeRequestError> validate_project_directory(std::string_view path) {
  auto refuse = [] { return fail(BridgeRequestError::Kind::InvalidProjectDirectory); };
  if (!is_linux_path(path)) return refuse();
  if (path == "/" || path.back() == '/') return refuse();
  if (path.find("//") != std::string_view::npos) return refuse();
  if (path.find('\\') != std::string_view::npos) return refuse();
  if (!is_utf8_without_controls(path)) return refuse();
  // Pieces after the leading "/": "//" and a trailing "/" are already out,
  // so only "." and ".." remain to be found.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == "..") return refuse();
    start = end + 1;
  }
  return {};
}

}  // namespace dz
