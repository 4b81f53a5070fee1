/*
 * Checks who closes a file descriptor as it moves between Descriptor objects, is released or is
 * closed explicitly. Both tests take the ends of a fresh pipe and ask the kernel whether a number
 * is still open. That check must come before anything else opens a descriptor, because the kernel
 * hands out the lowest free number again.
 */
#include "platform/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brackwen {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe: two descriptors to own.
std::pair<int, int> open_pipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {ends[0], ends[1]};
}

TEST(DescriptorTest, AssigningOverOneClosesWhatItHeldAndEmptiesTheSource) {
  const auto [replaced, taken] = open_pipe();
  Descriptor target(replaced);
  Descriptor source(taken);
  target = std::move(source);
  EXPECT_FALSE(is_open(replaced));
  EXPECT_EQ(target.get(), taken);
  EXPECT_FALSE(source.valid());  // a moved-from Descriptor holds nothing

  Descriptor moved(std::move(target));
  EXPECT_EQ(moved.get(), taken);
  EXPECT_FALSE(target.valid());
  { const Descriptor dropped(std::move(moved)); }
  EXPECT_FALSE(is_open(taken));
}

TEST(DescriptorTest, ReleaseHandsTheDescriptorOverAndCloseOfNothingFails) {
  const auto [read_end, write_end] = open_pipe();
  // The lambda ends held's lifetime first, so a number still open afterwards shows that release
  // gave up ownership.
  const int released = [&] {
    Descriptor held(read_end);
    return held.release();
  }();
  EXPECT_TRUE(is_open(released));
  ::close(released);

  Descriptor write(write_end);
  EXPECT_TRUE(write.close().has_value());
  EXPECT_FALSE(is_open(write_end));
  const Status again = write.close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().os_code(), EBADF);
}

}  // namespace
}  // namespace brackwen
