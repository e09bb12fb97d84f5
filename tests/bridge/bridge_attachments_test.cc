// Attachment staging and prompt delivery through the real bridge program.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sys/resource.h>

#include "bridge/text.h"
#include "bridge_harness.h"
#include "platform/random.h"
#include "test_support/test_support.h"

namespace dz::test {
namespace {

namespace cmd = wsl_bridge::command;
namespace pl = wsl_bridge::payload;

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return bridge::hex_lower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Stages `data` in chunks of 524,288 bytes the way the daemon does; returns
// the stored reply.
pl::AttachmentStored stage(BridgeHarness& h, const std::string& id, const std::string& ext, const std::string& data) {
  std::string name = "attachment-" + id + ext;
  pl::AttachmentStageReady ready =
      h.call_ok<pl::AttachmentStageReady>(cmd::BeginAttachmentStage{id, name, data.size(), sha256_hex(data)});
  EXPECT_EQ(ready.chunk_bytes, 524'288u);
  std::uint64_t sent = 0;
  for (std::uint16_t i = 0; sent < data.size(); ++i) {
    std::string piece = data.substr(sent, ready.chunk_bytes);
    sent += piece.size();
    pl::AttachmentStageProgress p =
        h.call_ok<pl::AttachmentStageProgress>(cmd::WriteAttachmentStage{id, i, base64url(piece)});
    EXPECT_EQ(p.next_chunk_index, i + 1);
    EXPECT_EQ(p.received_bytes, sent);
  }
  return h.call_ok<pl::AttachmentStored>(cmd::CommitAttachmentStage{id});
}

TEST(BridgeAttachments, StagesChunksIntoAPrivateFile) {
  BridgeHarness h;
  std::string data(1'200'000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 1000);
  std::string id = new_uuid_v4_string();
  pl::AttachmentStored stored = stage(h, id, ".pdf", data);
  EXPECT_EQ(stored.size_bytes, data.size());
  EXPECT_EQ(stored.linux_path, (h.home() / ".local/share/tavrin/attachments" / ("attachment-" + id + ".pdf")).string());
  EXPECT_EQ(read_file(stored.linux_path), data);
  EXPECT_EQ(mode_of(stored.linux_path), 0600u);
  // Withdrawn on abort; a second abort is harmless.
  h.call_ok<pl::AttachmentStageAborted>(cmd::AbortAttachmentStage{id});
  EXPECT_FALSE(std::filesystem::exists(stored.linux_path));
  h.call_ok<pl::AttachmentStageAborted>(cmd::AbortAttachmentStage{id});
}

// A chunk write cut short (here by a 1000-byte file size limit on the
// bridge) leaves nothing behind: the retry of the same chunk lands at its
// offset, and the committed file holds exactly the announced bytes.
TEST(BridgeAttachments, AChunkRetriedAfterAFailedWriteLeavesNoStrayBytes) {
  BridgeHarness h;
  std::string data(3000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string id = new_uuid_v4_string();
  std::string name = "attachment-" + id + ".txt";
  h.call_ok<pl::AttachmentStageReady>(cmd::BeginAttachmentStage{id, name, data.size(), sha256_hex(data)});

  struct rlimit unlimited {};
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
  struct rlimit small = unlimited;
  small.rlim_cur = 1000;
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_FSIZE, &small, nullptr), 0);
  EXPECT_EQ(h.call_error(cmd::WriteAttachmentStage{id, 0, base64url(data)}), "io_failed");
  ASSERT_EQ(::prlimit(h.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);

  pl::AttachmentStageProgress p = h.call_ok<pl::AttachmentStageProgress>(cmd::WriteAttachmentStage{id, 0, base64url(data)});
  EXPECT_EQ(p.received_bytes, data.size());
  pl::AttachmentStored stored = h.call_ok<pl::AttachmentStored>(cmd::CommitAttachmentStage{id});
  EXPECT_EQ(stored.size_bytes, data.size());
  EXPECT_EQ(std::filesystem::file_size(stored.linux_path), data.size());
  EXPECT_TRUE(read_file(stored.linux_path) == data);

  // Whatever else grew the file, commit compares the size on disk.
  std::string id2 = new_uuid_v4_string();
  std::string name2 = "attachment-" + id2 + ".txt";
  h.call_ok<pl::AttachmentStageReady>(cmd::BeginAttachmentStage{id2, name2, data.size(), sha256_hex(data)});
  h.call_ok<pl::AttachmentStageProgress>(cmd::WriteAttachmentStage{id2, 0, base64url(data)});
  const auto part = h.home() / ".local/share/tavrin/attachments" / (name2 + ".part");
  std::filesystem::resize_file(part, data.size() + 1);
  EXPECT_EQ(h.call_error(cmd::CommitAttachmentStage{id2}), "attachment_stage_mismatch");
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST(BridgeAttachments, RefusesBadStagesAndChunks) {
  BridgeHarness h;
  std::string id = new_uuid_v4_string();
  std::string data = "hello world";
  std::string sha = sha256_hex(data);
  struct Case {
    cmd::BeginAttachmentStage begin;
    const char* why;
  };
  const std::vector<Case> bad = {
      {{"../x", "attachment-../x.png", 1, sha}, "id is no UUID"},
      {{id, "../attachment-" + id + ".png", 1, sha}, "file name escapes"},
      {{id, "attachment-" + id + ".sh", 1, sha}, "extension outside the list"},
      {{id, "attachment-" + id + ".png", 12'582'913, sha}, "over 12 MiB"},
      {{id, "attachment-" + id + ".png", 1, "XYZ"}, "digest text"},
  };
  for (const Case& c : bad) EXPECT_EQ(h.call_error(c.begin), "invalid_attachment_stage") << c.why;

  std::string name = "attachment-" + id + ".txt";
  h.call_ok<pl::AttachmentStageReady>(cmd::BeginAttachmentStage{id, name, data.size(), sha});
  EXPECT_EQ(h.call_error(cmd::WriteAttachmentStage{id, 1, base64url(data)}), "invalid_attachment_chunk");
  EXPECT_EQ(h.call_error(cmd::WriteAttachmentStage{id, 0, "!!"}), "invalid_attachment_chunk");
  EXPECT_EQ(h.call_error(cmd::WriteAttachmentStage{id, 0, base64url(data + "more")}), "invalid_attachment_chunk");
  // The refused chunks changed nothing: the right one still goes in.
  h.call_ok<pl::AttachmentStageProgress>(cmd::WriteAttachmentStage{id, 0, base64url(data)});
  h.call_ok<pl::AttachmentStored>(cmd::CommitAttachmentStage{id});

  // Wrong digest: refused at commit and nothing is left behind.
  std::string id2 = new_uuid_v4_string();
  h.call_ok<pl::AttachmentStageReady>(
      cmd::BeginAttachmentStage{id2, "attachment-" + id2 + ".txt", data.size(), sha256_hex("other")});
  h.call_ok<pl::AttachmentStageProgress>(cmd::WriteAttachmentStage{id2, 0, base64url(data)});
  EXPECT_EQ(h.call_error(cmd::CommitAttachmentStage{id2}), "attachment_stage_mismatch");
  EXPECT_EQ(h.call_error(cmd::WriteAttachmentStage{id2, 1, "AA"}), "attachment_stage_not_found");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(h.home() / ".local/share/tavrin/attachments")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(BridgeAttachments, PromptsDeliverImagesThenTextThenEnter) {
  BridgeHarness h;
  TaskSpec spec{"codex-prompt", AgentProvider::Codex, "p", h.home().string(), std::nullopt, CodexPermissionMode::Inherit};
  ASSERT_TRUE(h.call_ok<pl::SessionState>(cmd::StartSession{spec}).running);
  // Pasted input is bracketed, and Enter stays a carriage return, only once
  // the agent has put its terminal in raw mode and asked for bracketed
  // paste, as the fake says with "READY" (it records its launch before).
  ASSERT_TRUE(BridgeHarness::eventually([&] {
    return h.call_ok<pl::Screen>(cmd::CaptureScreen{"codex-prompt", 160}).text.find("READY") != std::string::npos;
  }));
  std::string image = new_uuid_v4_string();
  pl::AttachmentStored stored = stage(h, image, ".png", "\x89PNG fake");

  std::string sub = new_uuid_v4_string();
  const std::string prompt = "look at this\n#(touch x); \x1b[201~done";
  pl::PromptPrepared prepared = h.call_ok<pl::PromptPrepared>(cmd::PreparePrompt{sub, "codex-prompt", {image}, prompt});
  EXPECT_EQ(prepared.submission_id, sub);
  // Committing under another session is refused and keeps the prompt.
  EXPECT_EQ(h.call_error(cmd::CommitPrompt{sub, "codex-other"}), "invalid_prompt_submission");
  pl::PromptSubmitted done = h.call_ok<pl::PromptSubmitted>(cmd::CommitPrompt{sub, "codex-prompt"});
  EXPECT_EQ(done.session, "codex-prompt");
  const std::string expected = "\x1b[200~" + stored.linux_path + "\x1b[201~" + "\x1b[200~look at this\r#(touch x); done\x1b[201~\r";
  EXPECT_TRUE(BridgeHarness::eventually([&] { return h.home_file("typed-codex") == expected; }))
      << h.home_file("typed-codex");
  // A prompt is delivered once.
  EXPECT_EQ(h.call_error(cmd::CommitPrompt{sub, "codex-prompt"}), "prompt_not_prepared");

  // An image withdrawn between preparing and committing: the refusal the
  // daemon reports as an image failure.
  std::string sub2 = new_uuid_v4_string();
  h.call_ok<pl::PromptPrepared>(cmd::PreparePrompt{sub2, "codex-prompt", {image}, "again"});
  h.call_ok<pl::AttachmentStageAborted>(cmd::AbortAttachmentStage{image});
  EXPECT_EQ(h.call_error(cmd::CommitPrompt{sub2, "codex-prompt"}), "prompt_image_failed");
  // Aborted prompts are gone.
  std::string sub3 = new_uuid_v4_string();
  h.call_ok<pl::PromptPrepared>(cmd::PreparePrompt{sub3, "codex-prompt", {}, "never"});
  EXPECT_EQ(h.call_ok<pl::PromptAborted>(cmd::AbortPrompt{sub3}).submission_id, sub3);
  EXPECT_EQ(h.call_error(cmd::CommitPrompt{sub3, "codex-prompt"}), "prompt_not_prepared");
  EXPECT_EQ(h.call_error(cmd::PreparePrompt{new_uuid_v4_string(), "codex-none", {}, "x"}), "session_not_running");
}

}  // namespace
}  // namespace dz::test
