/*
 * Hands valid text on as a view of the caller's bytes and decodes into its own string only
 * otherwise.
 */
#include "hashdb/lossy_text.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace brackwen {

bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    uint64_t words[4];
    std::memcpy(words, bytes.data() + i, 32);
    // OR keeps a top bit set in any word, so one test covers all 32 bytes.
    if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) return false;
  }
  return true;
}

LossyText::LossyText(std::string_view bytes) {
  if (is_ascii(bytes) || is_valid_utf8(bytes)) {
    text_ = bytes;
  } else {
    decoded_ = to_utf8_lossy(bytes);
    text_ = decoded_;
  }
}

}  // namespace brackwen
