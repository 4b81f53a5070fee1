#include "platform/callback_stream.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace brackwen {
namespace {

// The reader gets what the source gives, piece after piece, up to the source's end; a source
// that throws is a read error.
TEST(CallbackStreamTest, ReadsWhatTheSourceGivesAndEndsWhereItStops) {
  std::string_view rest = "first piece|second piece|the rest";
  int asked = 0;
  StreamSource source = [&](std::span<char> into) -> std::size_t {
    ++asked;
    const std::size_t bar = rest.find('|');
    const std::size_t piece = std::min(bar == rest.npos ? rest.size() : bar + 1, into.size());
    rest.copy(into.data(), piece);
    rest.remove_prefix(piece);
    return piece;
  };
  auto stream = open_callback_stream(source, 8);
  ASSERT_TRUE(stream.has_value()) << stream.error().full_text();
  std::string read;
  for (int c; (c = std::fgetc(stream->get())) != EOF;) read += static_cast<char>(c);
  EXPECT_EQ(read, "first piece|second piece|the rest");
  EXPECT_GE(asked, 4);
  EXPECT_FALSE(std::ferror(stream->get()));

  StreamSource broken = [](std::span<char>) -> std::size_t { throw std::runtime_error("gone"); };
  auto failing = open_callback_stream(broken, 8);
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(std::fgetc(failing->get()), EOF);
  EXPECT_TRUE(std::ferror(failing->get()));
}

}  // namespace
}  // namespace brackwen
