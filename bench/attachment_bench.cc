// Upload and commit of a 12 MiB attachment in 32 KiB chunks through the
// store (each chunk a job of the store's serial queue on the blocking pool,
// written at its offset and answered, then hashed and fed to the content
// check of its kind while the next chunk is on its way), against a
// bare loop that writes and hashes the same bytes into a file of the same
// folder and syncs it. Both sync the data once (commit must, before it
// trusts the file) and delete the file at the end.
//
// One benchmark per kind, since each kind has its own content check. Each
// round runs the store's upload and the bare loop back to back (their order
// alternating), so both see the same machine; the goal is the median of the
// rounds' ratios. The chunks are cut before the clock starts: both sides
// begin from the bytes in memory. of_which_chunks_ms is the store's time
// until the last chunk was answered: 384 blocking-pool round trips on top
// of the bare loop's writing and hashing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "attachments/sha256.h"
#include "bench_goal.h"
#include "platform/runtime.h"
#include "test_support/test_support.h"

namespace {

using namespace dz::attachments;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 12 * 1024 * 1024;
// Rounds per kind: each is about 50 ms of writing and syncing.
constexpr int kRounds = 15;

// Compressed data, as images, PDFs and Office files mostly are.
void fill_random(std::string& s) {
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
}

// 12 MiB that pass the kind's content check.
std::string content_of(std::string_view kind) {
  if (kind == "txt") {
    // A log with Chinese messages: two fifths of its bytes are three-byte
    // sequences, which the UTF-8 check decodes one by one.
    const std::string line = "2024-05-01T12:00:00Z INFO worker-3 任务已启动，正在读取项目文件 path=/home/user/src\n";
    std::string s;
    s.reserve(kFileBytes);
    while (s.size() + line.size() <= kFileBytes) s += line;
    s.resize(kFileBytes, '\n');
    return s;
  }
  std::string s(kFileBytes, '\0');
  fill_random(s);
  if (kind == "png") s.replace(0, 16, "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  if (kind == "jpg") s.replace(0, 4, "\xFF\xD8\xFF\xE0");
  if (kind == "pdf") s.replace(0, 9, "%PDF-1.7\n");
  if (kind == "docx") {
    // A ZIP names its parts in the central directory at its end: the
    // content check searches the whole file before it finds them.
    s.replace(0, 4, "PK\x03\x04");
    const std::string names = "[Content_Types].xml word/document.xml";
    s.replace(s.size() - 512, names.size(), names);
  }
  return s;
}

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::vector<std::vector<std::uint8_t>> chunks_of(const std::string& content) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 0; at < content.size(); at += kAttachmentChunkBytes) {
    out.emplace_back(bytes_of(content) + at, bytes_of(content) + at + kAttachmentChunkBytes);
  }
  return out;
}

// The store's upload and commit; the committed file is deleted at the end.
// Seconds, or a negative figure when a step failed; `chunk_seconds` gets the
// time until the last chunk was written (the rest is the commit).
double store_upload(dz::Runtime& rt, AttachmentStore& store, const std::string& name, const std::string& digest,
                    std::vector<std::vector<std::uint8_t>> chunks, double& chunk_seconds) {
  bool ok = true;
  const auto t0 = Clock::now();
  Clock::time_point chunks_done;
  rt.block_on([&]() -> dz::Task<void> {
    const std::string scope = "phone:1";
    const std::string task = "task-1";
    auto up = co_await store.begin_attachment_upload(scope, task, name, kFileBytes, digest);
    if (!up) {
      ok = false;
      co_return;
    }
    std::uint16_t index = 0;
    for (auto& chunk : chunks) {
      auto p = co_await store.write_attachment_chunk(scope, up->upload_id, index++, std::move(chunk));
      ok = ok && p.ok();
    }
    chunks_done = Clock::now();
    auto taken = co_await store.take_pending_upload(up->upload_id);
    auto committed = commit_staged_attachment(std::move(*taken), store.folder());
    ok = ok && committed.ok();
    // Dropping the record deletes the file.
  }());
  const auto end = Clock::now();
  chunk_seconds = std::chrono::duration<double>(chunks_done - t0).count();
  return ok ? std::chrono::duration<double>(end - t0).count() : -1;
}

// The bare path: write, hash, sync, delete.
double bare_write(const std::filesystem::path& folder, const std::string& content) {
  const std::string path = (folder / "bare.part").string();
  const auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  Sha256 sha;
  for (std::size_t at = 0; at < content.size(); at += kAttachmentChunkBytes) {
    const std::uint8_t* p = bytes_of(content) + at;
    ok = ok && ::write(fd, p, kAttachmentChunkBytes) == static_cast<ssize_t>(kAttachmentChunkBytes);
    sha.update({p, kAttachmentChunkBytes});
  }
  ok = ok && ::fdatasync(fd) == 0;
  ::close(fd);
  benchmark::DoNotOptimize(sha.finish_hex());
  ::unlink(path.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok ? seconds : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_UploadAndCommit(benchmark::State& state, std::string_view kind) {
  dz::test::ScopedTempDir dir;
  dz::Runtime rt(2);
  AttachmentStore store(dir.path());
  const std::string content = content_of(kind);
  const std::string digest = sha256_hex({bytes_of(content), content.size()});
  const std::string name = "file." + std::string(kind);
  std::vector<double> subject, bare, ratios, chunk_phase;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto chunks = chunks_of(content);
      double s = 0;
      double b = 0;
      double c = 0;
      if (round % 2 == 0) {
        s = store_upload(rt, store, name, digest, std::move(chunks), c);
        b = bare_write(dir.path(), content);
      } else {
        b = bare_write(dir.path(), content);
        s = store_upload(rt, store, name, digest, std::move(chunks), c);
      }
      if (s < 0 || b < 0) {
        state.SkipWithError("upload failed");
        return;
      }
      subject.push_back(s);
      chunk_phase.push_back(c);
      bare.push_back(b);
      ratios.push_back(s / b);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(subject.size() * kFileBytes));
  state.counters["upload_ms"] = 1000 * median(subject);
  state.counters["of_which_chunks_ms"] = 1000 * median(chunk_phase);
  state.counters["bare_ms"] = 1000 * median(bare);
  dz::bench::report_goal(state, "12 MiB upload + commit (" + std::string(kind) + ") vs bare write+hash+fdatasync",
                         median(ratios), 2.0, dz::bench::Goal::at_most);
}
BENCHMARK_CAPTURE(BM_UploadAndCommit, png, "png")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAndCommit, jpg, "jpg")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAndCommit, pdf, "pdf")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAndCommit, txt, "txt")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_UploadAndCommit, docx, "docx")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
