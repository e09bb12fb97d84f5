// A home directory whose login shell finds the fake `codex app-server`
// (tests/history/fake_codex.cc) first on PATH, installed as $HOME for the
// test process, with its fixture files under $HOME/fake. Header-only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "test_support/test_support.h"

namespace dz::test {

class FakeCodexHome {
 public:
  FakeCodexHome() {
    std::filesystem::create_directories(home_.path() / ".local/bin");
    std::filesystem::create_symlink(std::filesystem::absolute(bin_dir() / "fake_codex"),
                                    home_.path() / ".local/bin/codex");
    std::filesystem::create_directories(fake_dir());
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  ~FakeCodexHome() {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  FakeCodexHome(const FakeCodexHome&) = delete;
  FakeCodexHome& operator=(const FakeCodexHome&) = delete;

  std::filesystem::path fake_dir() const { return home_.path() / "fake"; }
  /// What every run prints for `method` ("@ID@" for the request id).
  void script(std::string method, const std::string& lines) const {
    for (char& c : method) c = c == '/' ? '_' : c;
    write_file(fake_dir() / method, lines);
  }
  /// How many times the app-server has started.
  int runs() const { return std::atoi(read_file(fake_dir() / "runs").c_str()); }
  /// Every line the app-servers read, all runs.
  std::string received() const {
    std::string all;
    for (int run = 1; run <= runs(); ++run) all += read_file(fake_dir() / ("received-" + std::to_string(run) + ".log"));
    return all;
  }
  /// Lets replies held by a "@HOLD@" line go.
  void release() const { write_file(fake_dir() / "release", ""); }
  void hold_again() const { std::filesystem::remove(fake_dir() / "release"); }

 private:
  ScopedTempDir home_;
  std::optional<std::string> old_home_;
};

}  // namespace dz::test
