// A phone's attachment as the desktop reads it: the announcement (name,
// declared size, declared digest), the chunks (base64url text decoded and
// bounded as the peer session does, then written by the real store in a
// folder in /dev/shm, hashed and fed to the content check of the name's
// type), and the commit's verification. The input is lines:
//   1  the file name, as the phone sent it
//   2  the declared size in decimal, or "*" for the size of the chunks
//   3  the declared SHA-256, or "*" for the digest of the chunks
//   4… one chunk each: "<index>:<base64url>", or the text alone for the next
//      index
// Any input must end in a refusal or a committed file, never a crash. What
// the store decides must agree with the checks made once over the whole
// file: a committed file is the chunks' bytes with the declared digest and
// fits its type; an upload that was complete with the right digest is
// refused as invalid content only when the whole file does not fit its
// type.
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_world.h"
#include "attachments/attachment_commit.h"
#include "attachments/attachment_store.h"
#include "attachments/attachment_type.h"
#include "attachments/content_check.h"
#include "attachments/sha256.h"
#include "secure_channel/base64url.h"

namespace {

namespace asio = boost::asio;
using namespace dz;
using namespace dz::attachments;

void check(bool ok) {
  if (!ok) std::abort();
}

struct World : dz::fuzz::FuzzWorld {
  World() : FuzzWorld("dz-attachment-fuzz") {}
};

World& world() {
  static World w;
  return w;
}

std::vector<std::string_view> lines_of(std::string_view input) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t lf = input.find('\n');
    lines.push_back(input.substr(0, lf));
    if (lf == std::string_view::npos) return lines;
    input.remove_prefix(lf + 1);
  }
}

// A chunk line: its index (the next one when none is written) and text.
struct ChunkLine {
  std::uint16_t index = 0;
  std::string_view text;
};

ChunkLine chunk_line(std::string_view line, std::uint16_t next) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 5) return {next, line};
  unsigned index = 0;
  for (char c : line.substr(0, colon)) {
    if (c < '0' || c > '9') return {next, line};
    index = index * 10 + static_cast<unsigned>(c - '0');
  }
  if (index > 0xffff) return {next, line};
  return {static_cast<std::uint16_t>(index), line.substr(colon + 1)};
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::vector<std::string_view> lines = lines_of(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() < 3) return 0;

  // The chunks the peer session would hand to the store, decoded first so
  // that "*" can stand for their size and digest.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> chunks;
  std::uint16_t next = 0;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    ChunkLine c = chunk_line(lines[i], next);
    std::optional<std::vector<std::uint8_t>> bytes = base64url_decode(c.text);
    // The peer session's own bound, ahead of the store.
    if (!bytes || bytes->empty() || bytes->size() > kAttachmentChunkBytes) continue;
    chunks.emplace_back(c.index, std::move(*bytes));
    next = static_cast<std::uint16_t>(c.index + 1);
  }
  std::vector<std::uint8_t> all;
  for (const auto& [index, bytes] : chunks) all.insert(all.end(), bytes.begin(), bytes.end());
  const std::string digest = sha256_hex(all);

  std::uint64_t declared = all.size();
  if (lines[1] != "*") {
    declared = std::strtoull(std::string(lines[1]).c_str(), nullptr, 10);
  }
  std::string sha = lines[2] == "*" ? digest : std::string(lines[2]);

  // A store per input: quotas and uploads start empty every time.
  AttachmentStoreOptions options;
  options.new_upload_id = [] { return std::string("00000000-0000-4000-8000-000000000001"); };
  AttachmentStore store(w.dir, std::move(options));
  const std::string scope = "fuzz-scope";
  auto started = w.run(store.begin_attachment_upload(scope, "task-1", std::string(lines[0]), declared, sha));
  auto type = [&]() -> std::optional<AttachmentTypeInfo> {
    auto name = validate_attachment_name(lines[0]);
    if (!name) return std::nullopt;
    auto t = attachment_kind_for_name(*name);
    return t ? std::optional<AttachmentTypeInfo>(*t) : std::nullopt;
  }();
  if (!started) {
    check(started.error().errc != AttachmentErrc::StorageUnavailable);
    return 0;
  }
  // Accepted: the name was valid and of a supported type.
  check(type.has_value());

  std::vector<std::uint8_t> written;
  for (auto& [index, bytes] : chunks) {
    const std::vector<std::uint8_t> copy = bytes;
    auto progress = w.run(store.write_attachment_chunk(scope, started->upload_id, index, std::move(bytes)));
    if (!progress) {
      check(progress.error().errc != AttachmentErrc::StorageUnavailable);
      continue;
    }
    written.insert(written.end(), copy.begin(), copy.end());
    check(progress->received_bytes == written.size() && written.size() <= declared);
  }

  auto pending = w.run(store.take_pending_upload_for(scope, started->upload_id));
  check(pending.has_value());
  auto committed = commit_staged_attachment(std::move(*pending), w.dir);
  const bool complete = written.size() == declared && sha256_hex(written) == sha;
  if (committed) {
    check(complete);
    check(attachment_content_matches(*type, written));
    const std::string on_disk = read_whole(committed->local_path());
    check(on_disk.size() == written.size() && std::memcmp(on_disk.data(), written.data(), written.size()) == 0);
    check(committed->sha256 == sha && committed->size_bytes == declared);
  } else if (complete && committed.error().errc == AttachmentErrc::InvalidContent) {
    check(!attachment_content_matches(*type, written));
  } else if (complete) {
    check(committed.error().errc != AttachmentErrc::Incomplete &&
          committed.error().errc != AttachmentErrc::DigestMismatch);
  }
  return 0;
}
