// Little-endian encoding and decoding of fixed-width integers, for the index file.
//
// Fields of the mapped file are decoded through these instead of casting bytes to structs, so
// a reader depends neither on alignment nor on the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace brackwen {

template <typename T>
inline T load_le(const std::byte* at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<uint8_t>(at[i])) << (8 * i);
  }
  return value;
}

template <typename T>
inline void append_le(std::string& out, T value) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, sizeof(T));
}

// The first `length` bytes at `at` read as a big-endian number (length at most 8).
inline uint64_t load_be(const uint8_t* at, std::size_t length) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace brackwen
