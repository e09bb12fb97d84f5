#include "attachments/content_check.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "control/unicode_text.h"

namespace dz::attachments {
namespace {

constexpr std::string_view kContentTypes = "[Content_Types].xml";
static_assert(kContentTypes.size() == 19);

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The length of the sequence that a byte able to begin a valid multi-byte
// sequence begins; 0 for any other byte.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

void ContentCheck::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ < kHeadBytes) {
    const std::size_t n = std::min<std::size_t>(kHeadBytes - size_, bytes.size());
    std::memcpy(head_.data() + size_, bytes.data(), n);
  }
  size_ += bytes.size();
  if (type_.kind == AttachmentKind::Text) update_text(bytes);
  if (type_.kind == AttachmentKind::Office) update_office(bytes);
}

void ContentCheck::update_text(std::span<const std::uint8_t> bytes) {
  if (!text_ok_) return;
  if (std::memchr(bytes.data(), 0, bytes.size()) != nullptr) {
    text_ok_ = false;
    return;
  }
  // First the sequence the last update was cut in: its lead byte says how
  // many bytes it needs.
  if (carry_len_ > 0) {
    const std::size_t need = sequence_length(carry_[0]);
    const std::size_t take = std::min(need - carry_len_, bytes.size());
    std::memcpy(carry_.data() + carry_len_, bytes.data(), take);
    carry_len_ += take;
    bytes = bytes.subspan(take);
    if (carry_len_ < need) return;
    carry_len_ = 0;
    if (!is_valid_utf8(as_text({carry_.data(), need}))) {
      text_ok_ = false;
      return;
    }
  }
  // Then everything up to a sequence these bytes end in the middle of,
  // which waits for the next update. Valid text is cut only between
  // characters this way, so the pieces are valid exactly when the whole is.
  std::size_t keep = 0;
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const std::uint8_t b = bytes[bytes.size() - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (sequence_length(b) > back) keep = back;
    break;
  }
  if (!is_valid_utf8(as_text(bytes.first(bytes.size() - keep)))) {
    text_ok_ = false;
    return;
  }
  std::memcpy(carry_.data(), bytes.data() + bytes.size() - keep, keep);
  carry_len_ = keep;
}

void ContentCheck::update_office(std::span<const std::uint8_t> bytes) {
  auto search = [this](std::string_view hay) {
    if (!found_content_types_) found_content_types_ = hay.find(kContentTypes) != std::string_view::npos;
    if (!found_part_) found_part_ = hay.find(type_.office_part) != std::string_view::npos;
  };
  if (!found_content_types_ || !found_part_) {
    // A name that starts in the last update's final bytes ends within the
    // first kTailBytes of these.
    if (tail_len_ > 0) {
      std::array<std::uint8_t, 2 * kTailBytes> window{};
      const std::size_t head = std::min(bytes.size(), kTailBytes);
      std::memcpy(window.data(), tail_.data(), tail_len_);
      std::memcpy(window.data() + tail_len_, bytes.data(), head);
      search(as_text({window.data(), tail_len_ + head}));
    }
    search(as_text(bytes));
  }
  if (bytes.size() >= kTailBytes) {
    std::memcpy(tail_.data(), bytes.data() + bytes.size() - kTailBytes, kTailBytes);
    tail_len_ = kTailBytes;
  } else {
    // Short updates: the old tail's last bytes, then all of these.
    const std::size_t old_kept = std::min(tail_len_, kTailBytes - bytes.size());
    std::memmove(tail_.data(), tail_.data() + tail_len_ - old_kept, old_kept);
    std::memcpy(tail_.data() + old_kept, bytes.data(), bytes.size());
    tail_len_ = old_kept + bytes.size();
  }
}

bool ContentCheck::matches() const {
  const std::string_view head(reinterpret_cast<const char*>(head_.data()),
                              static_cast<std::size_t>(std::min<std::uint64_t>(size_, kHeadBytes)));
  switch (type_.kind) {
    case AttachmentKind::Png:
      // The signature plus the IHDR chunk header a decoder needs first.
      return size_ >= 24 && head.starts_with("\x89PNG\r\n\x1A\n");
    case AttachmentKind::Jpeg:
      return size_ >= 4 && head.starts_with("\xFF\xD8\xFF");
    case AttachmentKind::Pdf:
      return size_ >= 8 && head.starts_with("%PDF-");
    case AttachmentKind::Text:
      return text_ok_ && carry_len_ == 0;
    case AttachmentKind::Office:
      // A byte search, not an unzip: enough to refuse a renamed file of
      // another kind without parsing attacker-controlled archives.
      return size_ >= 19 && head.starts_with("PK") && found_content_types_ && found_part_;
  }
  return false;
}

bool attachment_content_matches(const AttachmentTypeInfo& type, std::span<const std::uint8_t> content) {
  ContentCheck check(type);
  check.update(content);
  return check.matches();
}

}  // namespace dz::attachments
