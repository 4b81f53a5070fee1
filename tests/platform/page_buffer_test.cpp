#include "platform/page_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brackwen {
namespace {

TEST(PageBufferTest, SmallAndLargeBuffersHoldWhatIsWrittenAndMove) {
  for (std::size_t size : {std::size_t{0}, std::size_t{100}, std::size_t{4} << 20}) {
    auto buffer = PageBuffer::allocate(size);
    ASSERT_TRUE(buffer.has_value());
    ASSERT_EQ(buffer->bytes().size(), size);
    std::fill(buffer->bytes().begin(), buffer->bytes().end(), std::byte{0x5a});
    PageBuffer moved = std::move(*buffer);
    EXPECT_TRUE(buffer->bytes().empty());
    EXPECT_TRUE(std::all_of(moved.bytes().begin(), moved.bytes().end(),
                            [](std::byte b) { return b == std::byte{0x5a}; }));
  }
}

}  // namespace
}  // namespace brackwen
