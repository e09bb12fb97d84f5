// How a launch names its tmux session: the provider, a hyphen and a slug of
// the working directory's last component, made unique with -2 to -999.
//
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "control/enums.h"

namespace dz {

inline constexpr std::size_t kSessionSlugMaxChars = 56;
inline constexpr std::size_t kSessionNameBaseChars = 72;
inline constexpr std::size_t kSessionNameStemChars = 74;
inline constexpr std::size_t kDefaultProjectNameMaxChars = 120;

/// The last component of `working_directory` ("/" and "\" both separate;
/// a trailing separator is ignored), at most 120 characters; "workspace"
/// when there is none, it is empty, or it is "..".
std::string default_project_name(std::string_view working_directory);

/// Lower-case ASCII letters and digits of the project name, runs of
/// anything else as one "-", at most 56 characters, no "-" at either end.
/// Each character is lower-cased by its full Unicode mapping first (so
/// "İ" gives "i" and the Kelvin sign "k").
std::string session_slug(std::string_view project_name);

/// The first free name for a task of `provider` in `working_directory`
/// (exact comparison against `taken`); none when the base and every
/// suffix up to -999 are taken.
std::optional<std::string> choose_session_name(AgentProvider provider, std::string_view working_directory,
                                               const std::set<std::string>& taken);

}  // namespace dz
