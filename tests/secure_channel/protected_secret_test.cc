/*
 * Checks secrets kept in files as a fixed magic followed by a blob that SecretStore sealed under a
 * label for the secret's kind. The tests write such files with the library's writer, by hand
 * through write_raw(), or with the command-line tool, and read them back with
 * load_protected_secret(). Writer and reader must agree on the keys directory and on the kind,
 * otherwise the blob does not open. Each fixture works in its own temporary directory.
 */
#include "secure_channel/protected_secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/byte_view.h"
#include "test_support/subprocess.h"
#include "test_support/test_support.h"

namespace dz {
namespace {

namespace fs = std::filesystem;

// The explicit length of 23 keeps the trailing NUL, which is part of the magic; built from the
// literal alone, the string would end at 22 characters.
const std::string kSecretMagic("TAVRIN-DPAPI-SECRET-V1\0", 23);

class ProtectedSecretTest : public ::testing::Test {
 protected:
  // Each call builds a new SecretStore on the same directory, so a blob sealed through one object
  // has to open through another.
  SecretStore secrets() const { return SecretStore(tmp_.path() / "keys"); }
  fs::path file() const { return tmp_.path() / "relay-secret.dpapi"; }

  // A secret file sealed directly, bypassing the writer's own limits.
  void write_raw(std::string_view secret, ProtectedSecretKind kind) {
    // The label ties the blob to its kind. Sealing under one kind and loading as another gives the
    // Unprotect cases below.
    auto blob = secrets().protect(protected_secret_label(kind), bytes_of(secret));
    // A fatal assertion here leaves only this helper, not the calling test, which goes on to load
    // whatever is there.
    ASSERT_TRUE(blob);
    test::write_file(file(), kSecretMagic + std::string(blob->begin(), blob->end()), 0600);
  }
  Result<SecretBytes, KeystoreError> load(ProtectedSecretKind kind = ProtectedSecretKind::RelayRouteSecret) {
    return load_protected_secret(file(), kind, secrets());
  }

  test::ScopedTempDir tmp_;
};

// Covers both ends of the accepted range, 1 and 4096 bytes. The second write also has to replace
// the file left by the first.
TEST_F(ProtectedSecretTest, SecretsUpTo4096BytesComeBack) {
  for (std::size_t n : {std::size_t{1}, std::size_t{4096}}) {
    std::string secret(n, 's');
    ASSERT_TRUE(write_protected_secret(file(), ProtectedSecretKind::RelayRouteSecret, bytes_of(secret), secrets()));
    auto r = load();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(std::string(r->begin(), r->end()), secret);
  }
}

TEST_F(ProtectedSecretTest, RefusedFiles) {
  struct Case {
    const char* name;
    std::function<void()> make;
    KeystoreErrc expected;
  };
  // The expected code tells at which stage a file is refused. Wrong magic or size gives
  // InvalidSecret before unsealing: the 16385-byte file is 23 bytes of magic and 16362 of filler,
  // which would otherwise fail as Unprotect. A blob that does not open gives Unprotect, and a
  // missing file gives Io.
  const std::vector<Case> cases = {
      {"4097 bytes inside", [&] { write_raw(std::string(4097, 's'), ProtectedSecretKind::RelayRouteSecret); },
       KeystoreErrc::InvalidSecret},
      // An empty opened secret counts as a failed unlock.
      {"empty inside", [&] { write_raw("", ProtectedSecretKind::RelayRouteSecret); }, KeystoreErrc::Unprotect},
      {"other kind's label", [&] { write_raw("secret", ProtectedSecretKind::SelfHostedRelaySecret); },
       KeystoreErrc::Unprotect},
      {"device token label", [&] { write_raw("secret", ProtectedSecretKind::RelayDeviceToken); },
       KeystoreErrc::Unprotect},
      {"magic only", [&] { test::write_file(file(), kSecretMagic); }, KeystoreErrc::InvalidSecret},
      {"identity magic", [&] { test::write_file(file(), std::string("TAVRIN-DPAPI-IDENTITY-V1\0xxxxxx", 31)); },
       KeystoreErrc::InvalidSecret},
      {"16385 bytes", [&] { test::write_file(file(), kSecretMagic + std::string(16385 - 23, 'x')); },
       KeystoreErrc::InvalidSecret},
      {"symlink", [&] {
         // The link points to a file that would load by itself, so the link is the reason for the
         // refusal.
         write_raw("secret", ProtectedSecretKind::RelayRouteSecret);
         fs::rename(file(), tmp_.path() / "real");
         fs::create_symlink(tmp_.path() / "real", file());
       }, KeystoreErrc::InvalidSecret},
      {"directory", [&] { fs::create_directory(file()); }, KeystoreErrc::InvalidSecret},
      {"missing", [] {}, KeystoreErrc::Io},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each case needs a free path. Removing a symlink leaves its target, so "real" is deleted
    // separately, and the error-code overloads keep clean-up from throwing.
    fs::remove_all(file(), ec);
    fs::remove(tmp_.path() / "real", ec);
    c.make();
    auto r = load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.expected) << c.name << ": " << r.error().debug();
  }
}

TEST_F(ProtectedSecretTest, TheWriterRefusesWhatTheReaderWould) {
  EXPECT_FALSE(write_protected_secret(file(), ProtectedSecretKind::RelayRouteSecret, {}, secrets()));
  std::string big(4097, 's');
  auto r = write_protected_secret(file(), ProtectedSecretKind::RelayRouteSecret, bytes_of(big), secrets());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), KeystoreErrc::InvalidSecret);
  // Neither the empty nor the 4097-byte attempt may leave a file behind.
  EXPECT_FALSE(fs::exists(file()));
}

// Only the last path component counts, and it is compared with case. A different capital or an
// added suffix falls back to RelayRouteSecret.
TEST(RelaySecretKindTest, ChosenByTheExactFileName) {
  EXPECT_EQ(relay_secret_kind_for("/any/where/self-hosted-relay-secret.dpapi"),
            ProtectedSecretKind::SelfHostedRelaySecret);
  EXPECT_EQ(relay_secret_kind_for("self-hosted-relay-secret.dpapi"), ProtectedSecretKind::SelfHostedRelaySecret);
  EXPECT_EQ(relay_secret_kind_for("/x/Self-hosted-relay-secret.dpapi"), ProtectedSecretKind::RelayRouteSecret);
  EXPECT_EQ(relay_secret_kind_for("/x/self-hosted-relay-secret.dpapi.bak"), ProtectedSecretKind::RelayRouteSecret);
}

// With sh -c, the first argument after the script becomes $0 and the next $1, so the paths need no
// quoting inside the script. The environment variable points the tool at the keys directory that
// secrets() uses.
TEST_F(ProtectedSecretTest, TheToolSealsStandardInputForTheDaemon) {
  fs::path tool = test::bin_dir() / "diverez-secret-tool";
  const std::string secret = "route-secret-0123456789abcdefghijklmnop";
  for (const char* name : {"relay-secret.dpapi", "self-hosted-relay-secret.dpapi"}) {
    fs::path out = tmp_.path() / name;
    // The line end from echo is not part of the secret.
    auto run = test::run_process("/bin/sh", {"-c", "echo '" + secret + "' | \"$0\" --out \"$1\"", tool.string(),
                                             out.string()},
                                 {.set_env = {std::string(SecretStore::kDirVariable) + "=" +
                                              (tmp_.path() / "keys").string()}});
    ASSERT_EQ(run.status, 0) << run.err;
    // No --kind was passed, so the tool must have sealed under the kind that the file name
    // implies; under another label this load would fail.
    auto loaded = load_protected_secret(out, relay_secret_kind_for(out), secrets());
    ASSERT_TRUE(loaded) << name << " " << loaded.error().debug();
    EXPECT_EQ(std::string(loaded->begin(), loaded->end()), secret);
  }
  // An unknown kind must fail before any output file is created.
  auto wrong = test::run_process(tool, {"--out", (tmp_.path() / "x").string(), "--kind", "nonsense"});
  EXPECT_NE(wrong.status, 0);
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
}

}  // namespace
}  // namespace dz
