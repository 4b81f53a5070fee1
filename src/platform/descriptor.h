// An owned file descriptor: the one way this layer's classes hold a descriptor they must close.
//
// A Descriptor closes what it holds when it is destroyed or assigned over; a moved-from one, or
// one made empty, holds -1 and closes nothing. Classes that keep a descriptor keep it as a
// Descriptor member, so that their own moves and destructor are the defaults.
//
// Descriptor is move-only and thread-compatible.
#pragma once

#include "base/error.h"

namespace brackwen {

class Descriptor {
 public:
  // Owns nothing.
  Descriptor() = default;
  // Owns `fd`; a negative `fd` owns nothing.
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept;
  // Closes what this holds, then takes what `other` held and leaves `other` empty.
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  // The descriptor, -1 when none is held; it stays this object's to close.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Gives the descriptor up to the caller, who must close it; leaves this empty.
  int release();

  // Closes now and reports a failure of the close itself (which can carry a write error): for
  // an empty Descriptor, EBADF's. Leaves this empty either way.
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace brackwen
