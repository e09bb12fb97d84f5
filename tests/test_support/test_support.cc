/*
 * Gives tests throwaway directories, the places of the built programs and the sources, and
 * whole-file helpers. Environment variables are looked up on each call, so a change takes effect
 * at once.
 */
#include "test_support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace dz::test {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/dz-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl, which then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScopedTempDir::~ScopedTempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path bin_dir() {
  const char* d = std::getenv("DZ_BIN_DIR");
  if (d) return std::filesystem::path(d);
  // Every executable of the build (tests, benchmarks, the bridge program)
  // lands in one bin/ folder, so a program run by hand from anywhere finds
  // its neighbours beside itself.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path("bin");
  return self.parent_path();
}

std::filesystem::path source_dir() {
  const char* d = std::getenv("DZ_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path(DZ_DEFAULT_SOURCE_DIR);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content, unsigned mode) {
  {
    // The inner scope closes the file before chmod, which sets the exact mode whatever the umask.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace dz::test
