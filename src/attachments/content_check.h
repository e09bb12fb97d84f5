// Whether a file's content fits the type its name claims: signatures for
// images and PDF, UTF-8 without NUL for text, a ZIP holding the part folder
// for Office. The check is fed the bytes in order, as an upload's chunks
// arrive, so a commit decides without reading the file back: for a 12 MiB
// PDF that second pass cost more than the write itself, to look at 5 bytes.
// A plain value; one caller at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "attachments/attachment_type.h"

namespace dz::attachments {

class ContentCheck {
 public:
  explicit ContentCheck(const AttachmentTypeInfo& type) : type_(type) {}

  /// The next bytes of the file.
  void update(std::span<const std::uint8_t> bytes);
  /// Whether everything fed so far, as one file, fits the type.
  bool matches() const;

 private:
  void update_text(std::span<const std::uint8_t> bytes);
  void update_office(std::span<const std::uint8_t> bytes);

  // The longest signature plus what must follow it (a PNG's IHDR header).
  static constexpr std::size_t kHeadBytes = 24;
  // One less than the longest Office needle, "[Content_Types].xml": a match
  // that straddles two updates starts within this many bytes of the end.
  static constexpr std::size_t kTailBytes = 18;

  AttachmentTypeInfo type_;
  std::uint64_t size_ = 0;
  std::array<std::uint8_t, kHeadBytes> head_{};
  // Text: no NUL and no invalid sequence seen so far, and the unfinished
  // UTF-8 sequence the last update ended with.
  bool text_ok_ = true;
  std::array<std::uint8_t, 4> carry_{};
  std::size_t carry_len_ = 0;
  // Office: which names were seen, and the last bytes fed.
  bool found_content_types_ = false;
  bool found_part_ = false;
  std::array<std::uint8_t, kTailBytes> tail_{};
  std::size_t tail_len_ = 0;
};

/// The check over a whole file at once.
bool attachment_content_matches(const AttachmentTypeInfo& type, std::span<const std::uint8_t> content);

}  // namespace dz::attachments
