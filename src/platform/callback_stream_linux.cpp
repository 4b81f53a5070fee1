/*
 * Serves a C stream from a StreamSource: each refill calls the source through the cookie pointer,
 * and its 0 becomes end of file.
 */
#include <cerrno>
#include <cstdio>

#include "platform/callback_stream.h"
#include "platform/os_error.h"

namespace brackwen {
namespace {

ssize_t read_from_source(void* cookie, char* into, std::size_t size) {
  // An exception must not unwind through the C library's frames, so it is turned into -1 here.
  try {
    return static_cast<ssize_t>((*static_cast<StreamSource*>(cookie))(std::span(into, size)));
  } catch (...) {
    errno = EIO;  // the library sees a read error and stops
    return -1;
  }
}

}  // namespace

void CloseStream::operator()(std::FILE* stream) const { std::fclose(stream); }

Result<CallbackStream> open_callback_stream(StreamSource& source, std::size_t buffer_bytes) {
  // With no close callback, closing the stream leaves `source` untouched.
  CallbackStream stream(::fopencookie(
      &source, "r",
      cookie_io_functions_t{
          .read = read_from_source, .write = nullptr, .seek = nullptr, .close = nullptr}));
  if (!stream) return fail(last_os_error());
  if (std::setvbuf(stream.get(), nullptr, _IOFBF, buffer_bytes) != 0) return fail(last_os_error());
  return stream;
}

}  // namespace brackwen
