/*
 * Hands descriptor numbers over by swapping in -1, so the giver has nothing left to close.
 */
#include <unistd.h>

#include <utility>

#include "platform/descriptor.h"
#include "platform/os_error.h"

namespace brackwen {

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without this check, a self-move would close the descriptor yet keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int Descriptor::release() { return std::exchange(fd_, -1); }

Status Descriptor::close() {
  // Emptied before the call, so the destructor never repeats a failed close.
  if (::close(std::exchange(fd_, -1)) != 0) return fail(last_os_error());
  return {};
}

}  // namespace brackwen
