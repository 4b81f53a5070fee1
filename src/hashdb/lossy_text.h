// Signature text as valid UTF-8 without copying what already is.
//
// Signature files are almost always ASCII; checking that a word at a time and handing the
// bytes on unchanged avoids a copy of files of hundreds of megabytes. Anything else goes
// through the lossy decoder (invalid sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace brackwen {

class LossyText {
 public:
  // REQUIRES: `bytes` outlives this object (the view may point into it).
  explicit LossyText(std::string_view bytes);
  LossyText(const LossyText&) = delete;
  LossyText& operator=(const LossyText&) = delete;

  std::string_view text() const { return text_; }

 private:
  std::string decoded_;
  std::string_view text_;
};

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

}  // namespace brackwen
