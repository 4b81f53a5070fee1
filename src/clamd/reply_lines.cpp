/*
 * Splits a stream at its NULs: feed() finds them, append() gathers a line that may span several
 * calls, and hand_on() delivers it and resets the state.
 */
#include "clamd/reply_lines.h"

namespace brackwen {

Status ReplyLines::feed(std::string_view bytes, const Take& take) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    append(bytes.substr(0, end));
    if (end == std::string_view::npos) return {};
    if (auto taken = hand_on(take); !taken) return taken;
    bytes.remove_prefix(end + 1);
  }
  return {};
}

void ReplyLines::append(std::string_view piece) {
  if (!cut_ && line_.size() + piece.size() <= max_line_bytes_) {
    line_.append(piece);
    return;
  }
  cut_ = true;
  if (piece.size() >= kReplyLineTailBytes) {
    line_.assign(piece.substr(piece.size() - kReplyLineTailBytes));
    return;
  }
  line_.append(piece);
  // With 64 bytes held and a piece of 10, the 74 bytes lose their first 10.
  if (line_.size() > kReplyLineTailBytes) line_.erase(0, line_.size() - kReplyLineTailBytes);
}

Status ReplyLines::hand_on(const Take& take) {
  Status taken = take(Line{.bytes = line_, .cut = cut_});
  // Cleared only after take() returns, because the Line it got views line_.
  line_.clear();
  cut_ = false;
  return taken;
}

}  // namespace brackwen
