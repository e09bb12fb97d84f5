/*
 * Turns a ProcessOptions into one posix_spawnp call. All texts are checked before anything is
 * opened; then the pipes, file actions, signal settings, arguments and environment are built up,
 * and the child carries out the file actions in the order they were added. Local owners hold every
 * descriptor and spawn structure, so an early return releases them, and only our pipe ends and the
 * pid leave on success.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/any_error.h"

extern char** environ;

namespace dz {

namespace {

std::string os_error_text(int err) { return std::strerror(err); }

// A close-on-exec pipe whose ends are both above 2. When we run with a
// standard stream closed, pipe2 may hand out 0, 1 or 2, and a dup2 onto the
// same number in the child would keep the close-on-exec flag and leave the
// child without that stream.
// Returns 0 or the errno value.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  // The duplicate is numbered 3 or higher, and reset then closes the low number. If pipe2 gave 0
  // and 1, both ends move, leaving those numbers closed as they were.
  for (UniqueFd* end : {&read_end, &write_end}) {
    if (end->get() > 2) continue;
    int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    end->reset(moved);
  }
  return 0;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

ProcessError invalid(std::string program) {
  return ProcessError{ProcessError::Kind::InvalidArgument, std::move(program), 0};
}

// An '=' in a name would shift the split between name and value: "A=B" set to "c" would reach the
// child as A holding "B=c".
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && !has_nul(name);
}

// Copies the inherited entries that are neither set nor removed, then appends the ones to set. A
// name in both lists therefore ends up set, since removal touches inherited entries only.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    auto named = [&](const auto& kv) { return kv.first == name; };
    bool replaced = std::any_of(options.env.begin(), options.env.end(), named) ||
                    std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into the strings of `texts`, so that vector must stay alive and unchanged
// until the spawn call returns. The closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ProcessError::display() const {
  switch (kind) {
    case Kind::InvalidArgument:
      return "invalid command line for " + program;
    case Kind::Pipe:
      return "could not create pipes for " + program + ": " + os_error_text(os_error);
    case Kind::Spawn:
      return "could not start " + program + ": " + os_error_text(os_error);
  }
  return {};
}

std::string ProcessError::debug() const {
  std::string name;
  switch (kind) {
    case Kind::InvalidArgument: name = "InvalidArgument"; break;
    case Kind::Pipe: name = "Pipe"; break;
    case Kind::Spawn: name = "Spawn"; break;
  }
  return name + " { program: " + debug_quote(program) + ", os_error: " + std::to_string(os_error) + " }";
}

Result<SpawnedChild, ProcessError> spawn_child(const ProcessOptions& options) {
  const std::string& program = options.program;
  // A NUL would silently cut the text short once it is passed as a C string, so it is refused here
  // and in every other text.
  if (program.empty() || has_nul(program)) return fail(invalid(program));
  for (const std::string& a : options.args) {
    if (has_nul(a)) return fail(invalid(program));
  }
  for (const auto& [name, value] : options.env) {
    if (!valid_name(name) || has_nul(value)) return fail(invalid(program));
  }
  if (!std::all_of(options.unset_env.begin(), options.unset_env.end(), valid_name)) return fail(invalid(program));
  if (options.working_directory && has_nul(*options.working_directory)) return fail(invalid(program));

  SpawnSetup setup;
  // Our ends of the pipes, and the child's ends, closed here once the child
  // holds its copies.
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case StdioMode::Inherit:
        break;
      case StdioMode::Null:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioMode::Pipe: {
        UniqueFd r, w;
        if (int err = make_pipe(r, w); err != 0) return fail(ProcessError{ProcessError::Kind::Pipe, program, err});
        // Stdin flows towards the child, so the child reads and we write; for stdout and stderr
        // the roles are swapped.
        if (fd == 0) {
          child_end[fd] = std::move(r);
          parent_end[fd] = std::move(w);
        } else {
          child_end[fd] = std::move(w);
          parent_end[fd] = std::move(r);
        }
        // The copy made by dup2 lacks the close-on-exec flag and so survives exec, while the
        // original above 2 does not.
        posix_spawn_file_actions_adddup2(&setup.actions, child_end[fd].get(), fd);
        break;
      }
    }
  }
  if (options.working_directory) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
  }
  // Whatever we hold open without close-on-exec stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    // SIGKILL and SIGSTOP are left out because their handling cannot be changed.
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);  // reserved numbers are refused, fine
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  // Group 0 means a new group whose id is the child's own pid, so a signal sent to that group also
  // reaches descendants that stayed in it.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // The values set above take effect only through these flags.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // Copies are needed because the spawn call takes pointers to non-const characters and the
  // options are const.
  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<char*> envp = c_strings(env_text);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(ProcessError{ProcessError::Kind::Spawn, program, rc});
  return SpawnedChild{pid, std::move(parent_end[0]), std::move(parent_end[1]), std::move(parent_end[2])};
}

}  // namespace dz
