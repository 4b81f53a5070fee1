// A C stream (FILE*) whose reads are served by a function of the caller's, for a library that
// takes its input only as a stream (libyara's compiler) while the caller must see how far it has
// read: each time the library wants more, the function is asked for the next bytes, on the
// library's own thread, and may end the stream early.
//
// The stream is read-only and fully buffered with a buffer of `buffer_bytes`; a library read
// larger than that may ask the function for more at once. The function may give fewer bytes
// than asked: the stream asks again. Thread-compatible: one reader at a time.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>

#include "base/error.h"

namespace brackwen {

// Fills the front of `into` with the next bytes and returns how many; 0 ends the stream.
using StreamSource = std::function<std::size_t(std::span<char> into)>;

struct CloseStream {
  void operator()(std::FILE* stream) const;
};
using CallbackStream = std::unique_ptr<std::FILE, CloseStream>;

// A stream reading from `source`, which must outlive it. Fails with the system's error.
Result<CallbackStream> open_callback_stream(StreamSource& source, std::size_t buffer_bytes);

}  // namespace brackwen
