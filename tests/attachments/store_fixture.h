// A store over a fresh temporary folder, a runtime to drive its coroutines
// and a settable wall clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "attachments/attachment_store.h"
#include "attachments/sha256.h"
#include "platform/clock.h"
#include "test_support/run_task.h"
#include "test_support/test_support.h"

namespace dz::attachments {

// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the namespace
// of the error types, outside the nested testing one.
inline void PrintTo(const AttachmentError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(AttachmentErrc e, std::ostream* os) { *os << AttachmentError(e).debug(); }

namespace testing {

// Inline, so that all test sources including this header set and read the same clock.
inline std::atomic<std::int64_t> g_now_ms{1'700'000'000'000};
inline std::int64_t fixed_clock() { return g_now_ms.load(); }

inline std::vector<std::uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string digest_of(std::string_view s) { return sha256_hex(to_bytes(s)); }

// GoogleTest builds a new fixture for each test, giving it its own folder and store. The clock is
// global and is therefore reset in SetUp. The members are constructed before SetUp runs, so the
// store's constructor does not yet see the fixed clock.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now_ms = 1'700'000'000'000;
    set_clock_source_for_test(&fixed_clock);
  }
  void TearDown() override { set_clock_source_for_test(nullptr); }

  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return dz::test::run_task(ioc_, std::move(task), limit);
  }

  // The default digest is well formed but unrelated to any content; upload() passes the real one.
  Result<UploadStarted, AttachmentError> begin(const std::string& scope, const std::string& name, std::uint64_t size,
                                               const std::string& sha = std::string(64, 'a'),
                                               const std::string& task = "task-1") {
    return run(store_.begin_attachment_upload(scope, task, name, size, sha));
  }
  Result<ChunkProgress, AttachmentError> chunk(const std::string& scope, const std::string& id, std::uint16_t index,
                                               std::string_view bytes) {
    return run(store_.write_attachment_chunk(scope, id, index, to_bytes(bytes)));
  }

  /// Begins an upload of `content` and sends all of it in chunks; returns
  /// the upload id.
  std::string upload(const std::string& scope, const std::string& name, const std::string& content,
                     const std::string& task = "task-1") {
    auto started = begin(scope, name, content.size(), digest_of(content), task);
    EXPECT_TRUE(started) << started.error().debug();
    // Without this return, a refused begin would go on to read an upload id that does not exist.
    if (!started) return {};
    std::uint16_t index = 0;
    // The last chunk may be shorter, as substr stops at the end: one byte over the chunk size
    // makes two chunks, the second of one byte. Empty content sends none.
    for (std::size_t at = 0; at < content.size(); at += kAttachmentChunkBytes, ++index) {
      auto p = chunk(scope, started->upload_id, index, std::string_view(content).substr(at, kAttachmentChunkBytes));
      EXPECT_TRUE(p) << p.error().debug();
    }
    // The upload is left unfinished here; completing it is up to the test.
    return started->upload_id;
  }

  std::filesystem::path staged_path(const std::string& id) const { return dir_.path() / ("upload-" + id + ".part"); }

  // Declaration order matters: store_ is built from the path of dir_, and reverse destruction ends
  // the store before the folder and the io_context.
  dz::test::ScopedTempDir dir_;
  boost::asio::io_context ioc_;
  AttachmentStore store_{dir_.path()};
};

}  // namespace testing
}  // namespace dz::attachments
