// Upload and commit of a 12 MiB attachment in 32 KiB chunks through the
// store (each chunk a blocking-pool job under the store's lock, written at
// its offset and hashed), against a bare loop that writes and hashes the
// same bytes into a file of the same folder and syncs it. Both sync the data
// once: commit must, before it trusts the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "attachments/sha256.h"
#include "platform/runtime.h"
#include "test_support/test_support.h"

namespace {

using namespace dz::attachments;

constexpr std::size_t kFileBytes = 12 * 1024 * 1024;

std::string content_of(std::string_view kind) {
  std::string s(kFileBytes, 'a');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
  if (kind == "pdf") s.replace(0, 8, "%PDF-1.7");
  return s;
}

void BM_UploadAndCommit(benchmark::State& state, std::string_view kind) {
  dz::test::ScopedTempDir dir;
  dz::Runtime rt(2);
  AttachmentStore store(dir.path());
  const std::string content = content_of(kind);
  const std::string digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  const std::string name = std::string("file.") + std::string(kind);
  double upload_s = 0;
  double commit_s = 0;
  for (auto _ : state) {
    bool ok = true;
    rt.block_on([&]() -> dz::Task<void> {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string scope = "phone:1";
      const std::string task = "task-1";
      auto up = co_await store.begin_attachment_upload(scope, task, name, content.size(), digest);
      if (!up) {
        ok = false;
        co_return;
      }
      std::uint16_t index = 0;
      for (std::size_t at = 0; at < content.size(); at += kAttachmentChunkBytes, ++index) {
        std::vector<std::uint8_t> chunk(content.begin() + at, content.begin() + at + kAttachmentChunkBytes);
        auto p = co_await store.write_attachment_chunk(scope, up->upload_id, index, std::move(chunk));
        ok = ok && p.ok();
      }
      const auto t1 = std::chrono::steady_clock::now();
      auto taken = co_await store.take_pending_upload(up->upload_id);
      auto committed = commit_staged_attachment(std::move(*taken), dir.path());
      ok = ok && committed.ok();
      const auto t2 = std::chrono::steady_clock::now();
      upload_s += std::chrono::duration<double>(t1 - t0).count();
      commit_s += std::chrono::duration<double>(t2 - t1).count();
    }());
    if (!ok) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  // Where the time goes: the chunks (one blocking-pool round trip each), and
  // the commit (sync, read back, content check, rename).
  state.counters["chunks_ms"] = 1000 * upload_s / static_cast<double>(state.iterations());
  state.counters["commit_ms"] = 1000 * commit_s / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_UploadAndCommit, pdf, "pdf")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAndCommit, txt, "txt")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareWriteAndHash(benchmark::State& state) {
  dz::test::ScopedTempDir dir;
  const std::string content = content_of("pdf");
  const std::string path = (dir.path() / "bare.part").string();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Sha256 sha;
    for (std::size_t at = 0; at < content.size(); at += kAttachmentChunkBytes) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(content.data() + at);
      if (::write(fd, p, kAttachmentChunkBytes) != static_cast<ssize_t>(kAttachmentChunkBytes)) {
        state.SkipWithError("write failed");
      }
      sha.update({p, kAttachmentChunkBytes});
    }
    ::fdatasync(fd);
    ::close(fd);
    benchmark::DoNotOptimize(sha.finish_hex());
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_BareWriteAndHash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
