// Attachment staging: files a phone uploaded, copied into WSL in chunks so
// that an agent can read them by path. One instance per bridge process;
// thread-safe (one mutex over the table, one per staging in progress).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge_error.h"
#include "platform/result.h"
#include "wsl_bridge/bridge_reply.h"

namespace dz::bridge {

class AttachmentStages {
 public:
  /// Largest attachment the daemon accepts from a phone (12 MiB).
  static constexpr std::uint64_t kMaxAttachmentBytes = 12'582'912;
  /// Stagings in progress at once; the daemon keeps at most 32 uploads.
  static constexpr std::size_t kMaxStagings = 32;

  /// `dir` is created (0700) when first needed.
  explicit AttachmentStages(std::filesystem::path dir);
  /// Removes the partial files of stagings still in progress.
  ~AttachmentStages();
  AttachmentStages(const AttachmentStages&) = delete;
  AttachmentStages& operator=(const AttachmentStages&) = delete;

  Result<wsl_bridge::payload::AttachmentStageReady, BridgeFault> begin(const std::string& attachment_id,
                                                                      const std::string& file_name,
                                                                      std::uint64_t size_bytes,
                                                                      const std::string& sha256);
  Result<wsl_bridge::payload::AttachmentStageProgress, BridgeFault> write(const std::string& attachment_id,
                                                                         std::uint16_t chunk_index,
                                                                         const std::string& payload_base64);
  Result<wsl_bridge::payload::AttachmentStored, BridgeFault> commit(const std::string& attachment_id);
  /// Withdraws a staging in progress or a committed file; succeeds also when
  /// nothing is known under the id.
  wsl_bridge::payload::AttachmentStageAborted abort(const std::string& attachment_id);

  /// The absolute path of a committed attachment, when its file still exists.
  std::optional<std::string> committed_path(const std::string& attachment_id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct Staging;
  Result<int, BridgeFault> open_dir();
  void drop_idle_locked();

  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Staging>> stagings_;
  std::map<std::string, std::string> committed_;  // id -> file name
};

}  // namespace dz::bridge
