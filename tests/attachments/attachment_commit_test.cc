/*
 * Takes uploads through staging to commit_staged_attachment and checks what is left in the folder:
 * one final file on success, nothing on refusal. The fixture announces an upload and sends its
 * chunks, take() moves it out of the store, and the commit checks the staged bytes before giving
 * them their final name. The committed record owns its file, so the file lasts as long as the
 * record. The last test leaves uploads aside and checks which leftover files the startup sweep
 * removes by name and age.
 */
#include "attachments/attachment_commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "attachments/store_fixture.h"

namespace dz::attachments {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::g_now_ms;
using testing::StoreFixture;

class AttachmentCommitTest : public StoreFixture {
 protected:
  // Taking moves the upload out of the store into the caller's hands, so the store no longer
  // answers for the staged file when the commit runs.
  PendingUpload take(const std::string& id) {
    auto u = run(store_.take_pending_upload(id));
    EXPECT_TRUE(u);
    return std::move(*u);
  }
};

TEST_F(AttachmentCommitTest, CommitsUnderTheCanonicalName) {
  // Four signature bytes and 40,000 more make 40,004, past the 32,768 that one chunk may hold, so
  // the digest has to run across a chunk border.
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(40'000, 'j');  // two chunks
  // The odd name shows what is normalised: the outer spaces go, the capitals stay in file_name,
  // and the extension becomes ".jpg" for the final file, which is named after the upload id and
  // not after the user's name.
  const std::string id = upload("phone:1", "  holiday.JPEG ", jpeg, "task-9");
  auto committed = commit_staged_attachment(take(id), dir_.path());
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(committed->attachment_id, id);
  EXPECT_EQ(committed->peer_scope, "phone:1");
  EXPECT_EQ(committed->task_id, "task-9");
  EXPECT_EQ(committed->file_name, "holiday.JPEG");
  EXPECT_EQ(committed->canonical_extension, ".jpg");
  EXPECT_EQ(committed->mime, "image/jpeg");
  EXPECT_EQ(committed->sha256, digest_of(jpeg));
  EXPECT_EQ(committed->size_bytes, jpeg.size());
  EXPECT_FALSE(committed->document);
  const fs::path final_path = dir_.path() / ("attachment-" + id + ".jpg");
  EXPECT_EQ(committed->local_path(), final_path);
  EXPECT_EQ(dz::test::read_file(final_path), jpeg);
  EXPECT_FALSE(fs::exists(staged_path(id)));
  committed = fail(AttachmentErrc::Empty);  // dropping the record deletes the file
  EXPECT_FALSE(fs::exists(final_path));
}

// Every refused commit deletes the staged file and leaves no final file.
TEST_F(AttachmentCommitTest, RefusalsDeleteTheStagedFile) {
  // Eight signature bytes and 16 more make 24. The "short.png" row cuts this to 23, one byte under
  // the 24-byte PNG that the next test sees accepted.
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string(16, 'p');
  const std::string office = "PK[Content_Types].xml";
  // In each row one thing is wrong and the rest holds, so the error can come from one cause.
  // "short.txt" declares 6 bytes and sends 5; the InvalidContent rows have the right size and
  // digest, and fail because the bytes do not suit the extension, as with "sheet.docx", whose
  // package holds "xl/".
  struct Row {
    std::string name, content;
    std::uint64_t declared;    // 0: the content's size
    std::string declared_sha;  // empty: the content's digest
    std::size_t send;          // bytes actually sent; npos: all
    std::string appended;      // bytes put into the staged file behind the store's back
    AttachmentErrc want;
  } rows[] = {
      {"short.txt", "abcdef", 0, "", 5, "", AttachmentErrc::Incomplete},
      {"wrong.txt", "abcdef", 0, digest_of("abcdeg"), std::string::npos, "", AttachmentErrc::DigestMismatch},
      // Bytes beyond the counted ones: the running digest is right, the file
      // is not.
      {"grown.txt", "abcdef", 0, "", std::string::npos, "X", AttachmentErrc::DigestMismatch},
      {"gif.png", "GIF89a" + std::string(30, 'g'), 0, "", std::string::npos, "", AttachmentErrc::InvalidContent},
      {"short.png", png.substr(0, 23), 0, "", std::string::npos, "", AttachmentErrc::InvalidContent},
      {"nul.txt", std::string("a\0b", 3), 0, "", std::string::npos, "", AttachmentErrc::InvalidContent},
      {"latin1.csv", "caf\xE9", 0, "", std::string::npos, "", AttachmentErrc::InvalidContent},
      {"sheet.docx", office + "xl/", 0, "", std::string::npos, "", AttachmentErrc::InvalidContent},
  };
  int n = 0;
  for (const Row& r : rows) {
    // A new scope for each row keeps it clear of the limit on uploads per scope.
    const std::string scope = "phone:" + std::to_string(n++);
    const std::uint64_t declared = r.declared ? r.declared : r.content.size();
    auto up = begin(scope, r.name, declared, r.declared_sha.empty() ? digest_of(r.content) : r.declared_sha);
    ASSERT_TRUE(up) << r.name;
    const std::string sent = r.content.substr(0, r.send);
    ASSERT_TRUE(chunk(scope, up->upload_id, 0, sent)) << r.name;
    if (!r.appended.empty()) {
      // The stream is a temporary, closed at the end of this statement, so the extra byte is in
      // the file before the commit reads it.
      std::ofstream(staged_path(up->upload_id), std::ios::binary | std::ios::app) << r.appended;
    }
    auto got = commit_staged_attachment(take(up->upload_id), dir_.path());
    ASSERT_FALSE(got) << r.name;
    EXPECT_EQ(got.error(), r.want) << r.name;
    EXPECT_FALSE(fs::exists(staged_path(up->upload_id))) << r.name;
  }
  // Nothing but the folder itself is left.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(AttachmentCommitTest, PassesTheSmallestValidFilesOfEachKind) {
  const std::pair<std::string, std::string> files[] = {
      {"a.png", "\x89PNG\r\n\x1A\n" + std::string(16, '\0')},
      {"a.jpg", "\xFF\xD8\xFF\xDB"},
      {"a.pdf", "%PDF-1.7"},
      {"a.md", "#"},
      {"a.pptx", "PK[Content_Types].xmlppt/"},
  };
  int n = 0;
  for (const auto& [name, content] : files) {
    const std::string id = upload("phone:" + std::to_string(n++), name, content);
    auto got = commit_staged_attachment(take(id), dir_.path());
    ASSERT_TRUE(got) << name << ": " << got.error().debug();
    // The file must be read while got is alive: the record deletes it at the end of each round.
    EXPECT_EQ(dz::test::read_file(got->local_path()), content);
  }
}

TEST_F(AttachmentCommitTest, StartupSweepRemovesOnlyStalePartFiles) {
  // The clock is read once, so all the ages below are measured from the same instant.
  const std::int64_t now = g_now_ms;
  auto dated = [&](const std::string& name, std::int64_t age_ms) {
    const fs::path p = dir_.path() / name;
    dz::test::write_file(p, "x");
    const std::int64_t at = now - age_ms;
    // Splits milliseconds into seconds and nanoseconds: 1,234 ms becomes 1 s and 234,000,000 ns.
    // The first entry is the access time, the second the modification time, and both get the same
    // value.
    timespec times[2] = {{at / 1000, (at % 1000) * 1'000'000}, {at / 1000, (at % 1000) * 1'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return p;
  };
  // One millisecond past the limit is removed, while the file at exactly the limit is kept, so the
  // comparison is strict.
  const fs::path stale = dated("upload-old.part", kStalePartFileAgeMs + 1);
  const fs::path three_days = dated("upload-3d.part", 3 * 86'400'000LL);
  const fs::path boundary = dated("upload-24h.part", kStalePartFileAgeMs);  // not more than 24 h
  const fs::path two_hours = dated("upload-2h.part", 2 * 3'600'000LL);
  // A negative age puts the file's time an hour ahead of the clock, and such a file is kept. The
  // names after it are old enough to go but do not match: the suffix is compared with its case,
  // and needs something in front of it.
  const fs::path future = dated("upload-future.part", -3'600'000LL);
  const fs::path capitals = dated("upload-caps.PART", 3 * 86'400'000LL);
  const fs::path dot_only = dated(".part", 3 * 86'400'000LL);
  const fs::path other = dated("attachment-x.jpg", 3 * 86'400'000LL);
  fs::create_directory(dir_.path() / "folder.part");

  sweep_stale_part_files(dir_.path());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(three_days));
  for (const fs::path& kept : {boundary, two_hours, future, capitals, dot_only, other}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(dir_.path() / "folder.part"));
  sweep_stale_part_files(dir_.path() / "missing");  // an unlistable folder is no error
}

}  // namespace
}  // namespace dz::attachments
