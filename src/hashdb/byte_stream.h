// A source of bytes read front to back, such as one member of a container.
//
// Implementations are single-use and thread-compatible.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace brackwen {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to `into.size()` bytes; returns how many, 0 at the end of the stream, or the
  // error that stopped the reading.
  virtual Result<std::size_t> read(std::span<std::byte> into) = 0;
};

}  // namespace brackwen
