// Cutting the resident daemon's reply into its lines as the bytes arrive.
//
// The daemon ends every line of a reply with a NUL byte, and a reply can be as long as the
// daemon likes (one line per file of a large folder tree). ReplyLines holds only the line being
// received, at most its first `max_line_bytes` bytes; of a longer line it keeps only the last
// kReplyLineTailBytes, enough to see how the line ends. So what it holds is bounded whatever
// the daemon sends. A ReplyLines is a plain object; thread-compatible.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brackwen {

// How much of a line longer than the limit is kept: its end, where a reply line says what it
// is (" FOUND", " OK", " ERROR") after the path.
inline constexpr std::size_t kReplyLineTailBytes = 64;

class ReplyLines {
 public:
  // One line, without its NUL: all of its bytes, or for a line longer than the limit (`cut`),
  // its last kReplyLineTailBytes bytes. The bytes live until the next call of feed() or finish().
  struct Line {
    std::string_view bytes;
    bool cut = false;
  };
  using Take = std::function<Status(const Line&)>;

  explicit ReplyLines(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Takes the next bytes of the reply and calls `take` with each line they complete, in order.
  // Stops at the first failure of `take` and returns it.
  Status feed(std::string_view bytes, const Take& take);

  // Whether everything fed so far ended with a line's NUL: a reply cut short in the middle of
  // a line (its sender gone) does not.
  bool at_line_end() const { return line_.empty() && !cut_; }

 private:
  void append(std::string_view piece);
  Status hand_on(const Take& take);

  std::size_t max_line_bytes_;
  std::string line_;  // the line so far: all of it, or once `cut_`, its end
  bool cut_ = false;
};

}  // namespace brackwen
