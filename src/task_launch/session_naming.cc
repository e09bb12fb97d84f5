/*
 * Derives a tmux session name from a working directory: its last component becomes a project name,
 * that becomes an ASCII slug, and the provider prefix and, if needed, a number are added. A
 * component that leaves no slug is replaced by a hash of the whole directory, so a name can still
 * be formed. Nothing here reserves the result, so the caller must keep `taken` valid until the
 * session is recorded.
 */
#include "task_launch/session_naming.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "control/unicode_text.h"
#include "platform/blake3.h"

namespace dz {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Code points of `text`; an ill-formed byte counts as one U+FFFD.
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text, i);
    // U+FFFD is no ASCII letter or digit, so in a slug a bad byte acts as a separator.
    out.push_back(step.cp < 0 ? 0xFFFD : step.cp);
    i += step.len;
  }
  return out;
}

// The first `max_chars` characters of `text`, cut at a character boundary.
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) i += next_utf8(text, i).len;
  return text.substr(0, i);
}

// The full lower-case mapping of one character (one or more characters).
// The root locale: no Turkish or Lithuanian special cases.
std::vector<UChar32> full_lower(UChar32 c) {
  // A code point needs at most two UTF-16 units, which is what the unchecked append relies on.
  UChar in[2];
  std::int32_t in_len = 0;
  U16_APPEND_UNSAFE(in, in_len, c);
  UChar out[8];
  UErrorCode err = U_ZERO_ERROR;
  const std::int32_t out_len = u_strToLower(out, 8, in, in_len, "", &err);
  std::vector<UChar32> mapped;
  // If the mapping fails, the character goes through unchanged and session_slug judges it as it
  // stands.
  if (U_FAILURE(err) || out_len > 8) {
    mapped.push_back(c);
    return mapped;
  }
  for (std::int32_t i = 0; i < out_len;) {
    UChar32 m;
    U16_NEXT(out, i, out_len, m);
    mapped.push_back(m);
  }
  return mapped;
}

// Four digest bytes give eight hex digits, plus the terminator. The input is the directory text as
// given, so "/a" and "/a/" get different slugs.
std::string workspace_slug(std::string_view working_directory) {
  const Blake3Digest digest = blake3_hash(working_directory);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]);
  return std::string("workspace-") + hex;
}

}  // namespace

std::string default_project_name(std::string_view working_directory) {
  std::string_view path = working_directory;
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // For "/home/me/app/" the trailing separator is already gone and the scan stops at 9, just after
  // the last slash, leaving "app". For "/" nothing is left, which leads to "workspace".
  std::size_t cut = path.size();
  while (cut > 0 && !is_separator(path[cut - 1])) --cut;
  std::string_view last = path.substr(cut);
  if (last.empty() || last == "..") return "workspace";
  return std::string(first_chars(last, kDefaultProjectNameMaxChars));
}

std::string session_slug(std::string_view project_name) {
  std::string slug;
  for (UChar32 c : code_points(project_name)) {
    for (UChar32 m : full_lower(c)) {
      if (slug.size() >= kSessionSlugMaxChars) break;
      const bool ascii_alnum = (m >= 'a' && m <= 'z') || (m >= '0' && m <= '9');
      if (ascii_alnum) {
        slug.push_back(static_cast<char>(m));
      } else if (!slug.empty() && slug.back() != '-') {
        // Skipped while the slug is empty or ends in a hyphen, which prevents leading and doubled
        // hyphens. "My App!" becomes "my-app-" and loses its last hyphen below; "İstanbul" gives
        // "i-stanbul", as the combining dot of the mapping counts as a separator.
        slug.push_back('-');
      }
    }
    // The inner break leaves only the mapping of one character; this one ends the walk over the
    // name.
    if (slug.size() >= kSessionSlugMaxChars) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

std::optional<std::string> choose_session_name(AgentProvider provider, std::string_view working_directory,
                                               const std::set<std::string>& taken) {
  std::string slug = session_slug(default_project_name(working_directory));
  // Reached by names without ASCII letters or digits, such as "项目".
  if (slug.empty()) slug = workspace_slug(working_directory);
  const std::string prefix = std::string(wire_name(provider)) + "-";
  // With the prefix "codex-", both "ui" and "codex-ui" lead to "codex-ui", so the prefix is not
  // doubled. A slug of just "codex" lacks the hyphen and becomes "codex-codex".
  std::string candidate = slug.starts_with(prefix) ? slug : prefix + slug;
  // Every character is ASCII by now, so characters and bytes agree.
  const std::string base = candidate.substr(0, kSessionNameBaseChars);
  if (!taken.contains(base)) return base;
  const std::string stem = base.substr(0, kSessionNameStemChars);
  // Numbering starts at 2 because the plain base counts as the first. The lowest gap is used: with
  // the base and -2 taken, the result ends in -3.
  for (int n = 2; n <= 999; ++n) {
    std::string name = stem + "-" + std::to_string(n);
    if (!taken.contains(name)) return name;
  }
  return std::nullopt;
}

}  // namespace dz
