/*
 * Drives AttachmentStore through its whole cycle: an upload is announced, filled chunk by chunk,
 * and then taken, expired or released with its scope, while finished attachments are recorded and
 * later resolved for a prompt. The tests mostly sit on each limit and one step past it, and check
 * after a refusal that the store and the staged file are unchanged. Time comes from g_now_ms,
 * which a test moves by hand, and the staged files are inspected directly on disk. Scopes keep the
 * callers apart, so many tests use a new scope to avoid one limit while reaching for another.
 */
#include "attachments/attachment_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "attachments/attachment_commit.h"
#include "attachments/store_fixture.h"
#include "platform/runtime.h"

namespace dz::attachments {
namespace {

namespace fs = std::filesystem;
using testing::digest_of;
using testing::g_now_ms;
using testing::StoreFixture;

constexpr std::uint64_t kMiB = 1024 * 1024;

class AttachmentStoreTest : public StoreFixture {
 protected:
  // Builds a finished attachment without uploading anything, for tests that need records and no
  // file. Its creation time is the test clock at the moment of the call, so its expiry counts from
  // there.
  StoredAttachment stored(const std::string& id, const std::string& scope, const std::string& task = "task-1") {
    return StoredAttachment{.attachment_id = id,
                            .peer_scope = scope,
                            .task_id = task,
                            .file_name = id + ".png",
                            .canonical_extension = ".png",
                            .mime = "image/png",
                            .sha256 = std::string(64, 'b'),
                            .size_bytes = 10,
                            .document = false,
                            .linux_path = "/home/u/.tavrin/" + id + ".png",
                            .created_at_ms = g_now_ms.load()};
  }
};

// Announcement checks at their limits, each row on a scope of its own.
TEST_F(AttachmentStoreTest, BeginChecksAtTheirBoundaries) {
  using E = AttachmentErrc;
  // An empty want means that the announcement must be accepted. Rows with several faults fix the
  // order of the checks: the error expected is that of the earliest check that fails, so
  // reordering the checks breaks them even if each still works.
  struct Row {
    std::string scope, task, name;
    std::uint64_t size;
    std::string sha;
    std::optional<E> want;
  } rows[] = {
      {"s1", "t", "a.txt", kMaxAttachmentBytes, std::string(64, 'a'), std::nullopt},  // exactly 12 MiB
      {"s2", "t", "a.txt", kMaxAttachmentBytes + 1, std::string(64, 'a'), E::TooLarge},
      {"s3", "t", "a.txt", 0, std::string(64, 'a'), E::Empty},
      {std::string(160, 's'), "t", "a.txt", 1, std::string(64, 'a'), std::nullopt},
      {std::string(161, 's'), "t", "a.txt", 1, std::string(64, 'a'), E::InvalidScope},
      {"s4", std::string(128, 't'), "a.txt", 1, std::string(64, 'a'), std::nullopt},
      {"s5", std::string(129, 't'), "a.txt", 1, std::string(64, 'a'), E::InvalidScope},
      {"", "t", "a.txt", 1, std::string(64, 'a'), E::InvalidScope},
      {"s6", "", "a.txt", 1, std::string(64, 'a'), E::InvalidScope},
      {"s\r7", "t", "a.txt", 1, std::string(64, 'a'), E::InvalidScope},
      {"s8", "t\n", "a.txt", 1, std::string(64, 'a'), E::InvalidScope},
      {"s9", "t", " .. ", 1, std::string(64, 'a'), E::InvalidName},
      {"s10", "t", "a.zip", 1, std::string(64, 'a'), E::UnsupportedType},
      {"s11", "t", "a.txt", 1, std::string(64, 'A'), E::InvalidDigest},
      // The scope is checked first, the name before the size, the size
      // before the digest, the digest before the type.
      {"", "t", "..", 0, "x", E::InvalidScope},
      {"s12", "t", "..", 0, "x", E::InvalidName},
      {"s13", "t", "a.zip", 0, "x", E::Empty},
      {"s14", "t", "a.zip", 1, "x", E::InvalidDigest},
  };
  for (const Row& r : rows) {
    auto got = begin(r.scope, r.name, r.size, r.sha, r.task);
    if (r.want) {
      ASSERT_FALSE(got) << r.scope.substr(0, 8) << " " << r.name;
      EXPECT_EQ(got.error(), *r.want) << r.scope.substr(0, 8) << " " << r.name;
    } else {
      ASSERT_TRUE(got) << r.scope.substr(0, 8) << ": " << got.error().debug();
      EXPECT_EQ(got->chunk_bytes, 32768u);
      EXPECT_EQ(got->ack_interval, 8u);
      // An accepted announcement creates the staged file at once, before the first chunk.
      EXPECT_TRUE(fs::exists(staged_path(got->upload_id)));
    }
  }
}

TEST_F(AttachmentStoreTest, FourUploadsAndAttachmentsPerScope) {
  // Pending uploads and recorded attachments share one allowance: three of the first and one of
  // the second fill the four, so the next announcement is refused.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(begin("phone:1", "a.txt", 10));
  run(store_.record_attachment(stored("att-1", "phone:1")));
  auto fifth = begin("phone:1", "a.txt", 10);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), AttachmentErrc::TooMany);
  EXPECT_TRUE(begin("phone:2", "a.txt", 10));  // another connection is unaffected
  EXPECT_TRUE(run(store_.remove_attachment("phone:1", "att-1")));
  EXPECT_TRUE(begin("phone:1", "a.txt", 10));  // back at four
}

TEST_F(AttachmentStoreTest, ThirtyTwoPendingUploadsInTheStore) {
  // i / 4 spreads the 32 uploads over eight scopes of four, which keeps each within its own limit.
  // The one after them uses a scope with nothing in it, so Busy can only come from the limit of
  // the whole store.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(begin("phone:" + std::to_string(i / 4), "a.txt", 10)) << i;
  auto more = begin("phone:other", "a.txt", 10);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), AttachmentErrc::Busy);
}

TEST_F(AttachmentStoreTest, DeclaredPendingBytesUpTo256MiB) {
  // The sum is of declared sizes, as no chunk is sent here. 21 uploads also stay below the 32
  // allowed at once, so the byte limit is the one reached.
  for (int i = 0; i < 21; ++i) ASSERT_TRUE(begin("p" + std::to_string(i), "a.txt", 12 * kMiB));  // 252 MiB
  // 252 MiB and this make one byte more than 256 MiB. The refused announcement must reserve
  // nothing, or the next one, which fits exactly, would fail too.
  auto over = begin("q1", "a.txt", 4 * kMiB + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AttachmentErrc::Busy);
  EXPECT_TRUE(begin("q2", "a.txt", 4 * kMiB));  // exactly 256 MiB
  auto full = begin("q3", "a.txt", 1);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), AttachmentErrc::Busy);
}

TEST_F(AttachmentStoreTest, ChunksInOrderWithinTheDeclaredSize) {
  const std::string full(32768, 'x');
  // One full chunk and a single byte: after chunk 0 exactly one byte is owed, so a two-byte chunk
  // is already too large.
  auto up = begin("phone:1", "a.txt", 32769);
  ASSERT_TRUE(up);
  const std::string id = up->upload_id;

  auto first = chunk("phone:1", id, 0, full);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->next_chunk_index, 1);
  EXPECT_EQ(first->received_bytes, 32768u);
  EXPECT_FALSE(first->acknowledge);

  using E = AttachmentErrc;
  // Each row is sent while the store expects index 1 with one byte left, and all of them must
  // leave that state alone.
  struct Refusal {
    std::string scope, id;
    std::uint16_t index;
    std::string bytes;
    E want;
  } refusals[] = {
      {"phone:1", id, 2, "y", E::ChunkOutOfOrder},
      {"phone:1", id, 0, "y", E::ChunkOutOfOrder},  // a repeat of an accepted chunk
      {"phone:1", id, 1, "yy", E::TooLarge},        // one byte past the declared size
      {"phone:1", id, 1, "", E::InvalidChunk},
      {"phone:1", id, 1, std::string(32769, 'y'), E::InvalidChunk},
      {"phone:2", id, 1, "y", E::UploadNotFound},  // another connection's upload
      {"phone:1", "no-such-upload", 1, "y", E::UploadNotFound},
  };
  for (const Refusal& r : refusals) {
    auto got = chunk(r.scope, r.id, r.index, r.bytes);
    ASSERT_FALSE(got) << AttachmentError(r.want).debug();
    EXPECT_EQ(got.error(), r.want);
  }
  // The refusals left the upload and its file as they were.
  EXPECT_EQ(fs::file_size(staged_path(id)), 32768u);
  // The right chunk is still accepted after seven refusals, which shows that neither the index nor
  // the byte count moved.
  auto last = chunk("phone:1", id, 1, "y");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->next_chunk_index, 2);
  EXPECT_EQ(last->received_bytes, 32769u);
  EXPECT_TRUE(last->acknowledge);  // complete
}

TEST_F(AttachmentStoreTest, AcknowledgesEveryEighthChunkAndTheLast) {
  auto up = begin("phone:1", "a.txt", 10 * 100);
  ASSERT_TRUE(up);
  // Index 7 is the eighth chunk, and index 9 brings the total to the declared 1,000 bytes. The
  // last is acknowledged for completing the upload although it is only the second since the
  // previous acknowledgement.
  for (std::uint16_t i = 0; i < 10; ++i) {
    auto p = chunk("phone:1", up->upload_id, i, std::string(100, 'z'));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->acknowledge, i == 7 || i == 9) << i;
  }
}

TEST_F(AttachmentStoreTest, At65535ChunksTheIndexRunsOut) {
  // 65,535 chunks of one byte stay below 70,000, so the upload is still incomplete when the index
  // runs out and the refusal cannot be about size.
  auto up = begin("phone:1", "a.txt", 70'000);
  ASSERT_TRUE(up);
  const std::string id = up->upload_id;
  // Carries an error out of the coroutine, where ASSERT_TRUE cannot be used because it expands to
  // a plain return.
  std::optional<AttachmentError> failure;
  std::uint16_t last_next = 0;
  // One coroutine for all 65,535 chunks, on a multi-threaded runtime: each
  // chunk is a round trip through the blocking pool, which the test's own
  // single-threaded loop turns into seconds more on a loaded machine.
  Runtime rt(2);
  // The lambda captures by reference, and its closure lives until the end of this statement. That
  // is long enough because block_on does not return before the coroutine has finished.
  rt.block_on([&]() -> Task<void> {
    // Named arguments: GCC 12 refuses braced or literal ones inside co_await.
    const std::string scope = "phone:1";
    const std::vector<std::uint8_t> one{'c'};
    for (std::uint32_t i = 0; i < 65'535; ++i) {
      auto p = co_await store_.write_attachment_chunk(scope, id, static_cast<std::uint16_t>(i), one);
      if (!p) {
        failure = p.error();
        co_return;
      }
      last_next = p->next_chunk_index;
    }
  }());
  // The last accepted chunk had index 65,534 and made the next index 65,535, the largest a 16-bit
  // value can hold. Accepting that one as well would leave no next index to report.
  ASSERT_FALSE(failure) << failure->debug();
  EXPECT_EQ(last_next, 65'535);
  auto over = chunk("phone:1", id, 65'535, "c");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AttachmentErrc::TooManyChunks);
}

// A write that fails part-way (here: the file-size limit cuts the chunk
// short, then refuses the rest) must not leave stray bytes behind, and the
// resent chunk must make a file that commits with its declared digest.
TEST_F(AttachmentStoreTest, FailedChunkWriteLeavesNoStrayBytes) {
  // Each chunk has its own letter, so a lost, repeated or misplaced piece changes the digest that
  // the commit compares.
  const std::string content = std::string(32768, 'a') + std::string(32768, 'b') + std::string(100, 'c');
  auto up = begin("phone:1", "a.txt", content.size(), digest_of(content));
  ASSERT_TRUE(up);
  const std::string id = up->upload_id;
  ASSERT_TRUE(chunk("phone:1", id, 0, std::string_view(content).substr(0, 32768)));

  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
  // with an error that the store can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Chunk 0 fills 32,768 bytes, so 1,000 bytes of chunk 1 fit under the limit before writing
  // fails. Just the soft limit is lowered, which lets the process raise it again without
  // privileges.
  limited.rlim_cur = 32768 + 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  // The result is examined after the limit and the signal handler are restored. A failed assertion
  // at this point would return from the test and leave both in force for the rest of the process.
  auto failed = chunk("phone:1", id, 1, std::string_view(content).substr(32768, 32768));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AttachmentErrc::StorageUnavailable);
  EXPECT_EQ(fs::file_size(staged_path(id)), 32768u);  // the partial 1000 bytes are gone

  // The same index is sent again: the failed write did not advance it, and the new bytes must land
  // at offset 32,768, where the partial ones had been.
  auto again = chunk("phone:1", id, 1, std::string_view(content).substr(32768, 32768));
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->next_chunk_index, 2);
  ASSERT_TRUE(chunk("phone:1", id, 2, std::string_view(content).substr(65536)));

  auto taken = run(store_.take_pending_upload(id));
  ASSERT_TRUE(taken);
  auto committed = commit_staged_attachment(std::move(*taken), dir_.path());
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(dz::test::read_file(committed->local_path()), content);
}

TEST_F(AttachmentStoreTest, StagedFilesAreCreatedExclusivelyAndOwnerOnly) {
  // The store's id callback reads this variable by reference, so the test knows each staged path
  // in advance and can put something there first. It is declared before the store, and so outlives
  // it.
  std::string next_id = "fixed-1";
  AttachmentStore store(dir_.path(), {.new_upload_id = [&] { return next_id; }});
  const fs::path elsewhere = dir_.path() / "elsewhere.txt";
  dz::test::write_file(elsewhere, "keep");

  // A planted symbolic link, dangling or not, and a leftover file are never
  // written through or reused.
  fs::create_symlink(elsewhere, staged_path("fixed-1"));
  fs::create_symlink(dir_.path() / "missing", staged_path("fixed-2"));
  dz::test::write_file(staged_path("fixed-3"), "old");
  for (const char* id : {"fixed-1", "fixed-2", "fixed-3"}) {
    next_id = id;
    auto got = run(store.begin_attachment_upload("phone:1", "t", "a.txt", 4, std::string(64, 'a')));
    ASSERT_FALSE(got) << id;
    EXPECT_EQ(got.error(), AttachmentErrc::StorageUnavailable) << id;
  }
  // The link's target keeps its text, the dangling link's target was not created, and the leftover
  // file was not truncated. The count of zero shows that a failed creation also leaves no pending
  // entry behind.
  EXPECT_EQ(dz::test::read_file(elsewhere), "keep");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_EQ(dz::test::read_file(staged_path("fixed-3")), "old");
  EXPECT_EQ(run(store.pending_upload_count()), 0u);

  next_id = "fixed-4";
  ASSERT_TRUE(run(store.begin_attachment_upload("phone:1", "t", "a.txt", 4, std::string(64, 'a'))));
  struct stat st {};
  // lstat looks at the name itself: stat would follow a symbolic link and report a regular file
  // behind it.
  ASSERT_EQ(::lstat(staged_path("fixed-4").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AttachmentStoreTest, ExpirySweepAtItsAgeBoundaries) {
  const std::int64_t t0 = g_now_ms;
  auto up = begin("phone:1", "a.txt", 2);
  ASSERT_TRUE(up);
  run(store_.record_attachment(stored("att-1", "phone:1")));
  // An empty list asks for no attachment; the call is made for the expiry that it sets off.
  auto sweep = [&] { (void)run(store_.resolve_prompt_attachments("phone:1", "task-1", {})); };

  g_now_ms = t0 + kUploadIdleExpiryMs;  // exactly 24 h: still there
  sweep();
  EXPECT_EQ(run(store_.pending_upload_count()), 1u);
  ASSERT_TRUE(chunk("phone:1", up->upload_id, 0, "a"));  // chunks do not renew it

  // The chunk above arrived one millisecond ago by the test clock, yet the upload goes: its age is
  // counted from the announcement.
  g_now_ms = t0 + kUploadIdleExpiryMs + 1;
  sweep();
  EXPECT_EQ(run(store_.pending_upload_count()), 0u);
  EXPECT_FALSE(fs::exists(staged_path(up->upload_id)));
  auto late = chunk("phone:1", up->upload_id, 1, "a");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), AttachmentErrc::UploadNotFound);

  // The attachment was recorded at the same t0 and has outlived the upload, so the two have
  // separate limits. Resolving it at exactly its limit does not renew it either, as one
  // millisecond later it is gone.
  g_now_ms = t0 + kStoredAttachmentExpiryMs;
  EXPECT_TRUE(run(store_.resolve_prompt_attachments("phone:1", "task-1", {"att-1"})));
  g_now_ms = t0 + kStoredAttachmentExpiryMs + 1;
  auto gone = run(store_.resolve_prompt_attachments("phone:1", "task-1", {"att-1"}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), AttachmentErrc::AttachmentNotFound);
}

TEST_F(AttachmentStoreTest, PromptAttachmentsResolveOnlyForTheirScopeAndTask) {
  // Four is the most that one scope may hold, so the attachment for the other task goes under
  // another scope.
  for (const char* id : {"a1", "a2", "a3", "a4"}) run(store_.record_attachment(stored(id, "phone:1")));
  run(store_.record_attachment(stored("other-task", "phone:2", "task-2")));
  using E = AttachmentErrc;
  // The first row names an unknown "a5" and is still refused as TooMany, so the count is checked
  // before the ids are looked up. In the last two rows the attachment exists, but a wrong scope or
  // task gives the same answer as a missing id.
  struct Row {
    std::vector<std::string> ids;
    std::string scope, task;
    E want;
  } refusals[] = {
      {{"a1", "a2", "a3", "a4", "a5"}, "phone:1", "task-1", E::TooMany},
      {{"a1", "a1"}, "phone:1", "task-1", E::InvalidAttachmentId},
      {{"a1", "missing"}, "phone:1", "task-1", E::AttachmentNotFound},
      {{"a1"}, "phone:2", "task-1", E::AttachmentNotFound},
      {{"a1"}, "phone:1", "task-2", E::AttachmentNotFound},
  };
  for (const Row& r : refusals) {
    auto got = run(store_.resolve_prompt_attachments(r.scope, r.task, r.ids));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), r.want);
  }
  // Looking up does not mark an attachment as used, while resolving does. That is why a3 is still
  // reported as unused at the end, although it was found here and also named in a refused request.
  auto looked = run(store_.lookup_prompt_attachments("phone:1", "task-1", {"a3"}));
  ASSERT_TRUE(looked);
  EXPECT_FALSE((*looked)[0].used);
  auto got = run(store_.resolve_prompt_attachments("phone:1", "task-1", {"a2", "a1"}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].attachment_id, "a2");  // request order
  EXPECT_TRUE((*got)[0].used);
  EXPECT_TRUE(run(store_.resolve_prompt_attachments("phone:1", "task-1", {}))->empty());

  // Releasing the connection forgets everything of it and names the
  // attachments no prompt used (a3, a4), which must be withdrawn from WSL.
  auto up = begin("phone:1", "a.txt", 2);
  EXPECT_FALSE(up);  // four attachments already
  // a1 and a2 were resolved and are left out. The one record that remains belongs to the other
  // scope, which the release must not touch.
  auto unused = run(store_.release_peer_scope("phone:1"));
  EXPECT_EQ(unused, (std::vector<std::string>{"a3", "a4"}));
  EXPECT_EQ(run(store_.stored_attachment_count()), 1u);
}

TEST_F(AttachmentStoreTest, ReleaseAndTakeHandTheStagedFileOver) {
  auto a = begin("phone:1", "a.txt", 2);
  auto b = begin("phone:1", "b.txt", 2);
  ASSERT_TRUE(a && b);
  // Asking under the wrong scope must leave the upload in place, or the rightful take below would
  // find nothing.
  EXPECT_FALSE(run(store_.take_pending_upload_for("phone:2", a->upload_id)));  // stays pending
  {
    auto taken = run(store_.take_pending_upload_for("phone:1", a->upload_id));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(fs::exists(staged_path(a->upload_id)));
  }  // dropping the taken upload deletes its file
  EXPECT_FALSE(fs::exists(staged_path(a->upload_id)));
  // The list is empty because it names recorded attachments, and there are none. The pending
  // upload b is dropped by the same call, and its staged file goes with it.
  EXPECT_TRUE(run(store_.release_peer_scope("phone:1")).empty());
  EXPECT_FALSE(fs::exists(staged_path(b->upload_id)));
  EXPECT_EQ(run(store_.pending_upload_count()), 0u);
}

}  // namespace
}  // namespace dz::attachments
