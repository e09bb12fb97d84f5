// Helpers shared by the test binaries.
#pragma once

#include <filesystem>
#include <string>

namespace dz::test {

/// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
/// the object goes out of scope.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Directory of the built executables: DZ_BIN_DIR (set by CTest), else the
/// folder of the running executable.
std::filesystem::path bin_dir();
/// Root of the source tree (DZ_SOURCE_DIR, set by CTest; else the tree this
/// build was configured from).
std::filesystem::path source_dir();

/// Reads a whole file; empty string when it cannot be read.
std::string read_file(const std::filesystem::path& p);
/// Writes (replacing) a whole file with the given mode.
void write_file(const std::filesystem::path& p, const std::string& content, unsigned mode = 0644);
/// The permission bits of `p` itself (a link is not followed); a path that
/// cannot be looked at fails the test.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace dz::test
