// selftest-fakes DIR: lays out what `diverez e2ee-api-self-test
// --terminal-project` needs of a test daemon's world, for a person running
// it by hand (scripts/selftest-fakes): the same fakes and Codex history
// fixture as the end-to-end tests install.
//
//   DIR/home/.local/bin   fake codex (with the history fixture server), claude, kimi, qwen
//   DIR/home/fake         the fixture server's answers for the thread of DIR/project
//   DIR/project           the terminal project
//   DIR/tmux              a private tmux server's socket directory
//
// The fakes are taken from the source tree this program was built from,
// and the fixture server from beside this program.
#include <cstdio>
#include <exception>
#include <filesystem>

#include "e2ee_probe/selftest_agents.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: selftest-fakes ABSOLUTE_DIR\n");
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    const fs::path home = dir / "home";
    const fs::path project = dir / "project";
    fs::create_directories(project);
    fs::create_directories(dir / "tmux");
    fs::permissions(dir / "tmux", fs::perms::owner_all, fs::perm_options::replace);
    dz::test::install_selftest_agents(home / ".local/bin", home, project.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "selftest-fakes: %s\n", e.what());
    return 1;
  }
  return 0;
}
