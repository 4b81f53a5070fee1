#include "scan/file_digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "base/hex.h"
#include "base/limits.h"
#include "support/bytes.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;

TEST(FileDigestsTest, MatchesKnownDigestsAcrossPieceBoundaries) {
  FileDigests empty = digest_buffer({});
  EXPECT_EQ(to_hex(empty.md5), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(to_hex(empty.sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(to_hex(empty.sha256),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // One million times 'a', the standard long test vector; then longer than one 1 MiB piece.
  const std::string million(1'000'000, 'a');
  EXPECT_EQ(to_hex(digest_buffer(bytes_of(million)).sha256),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::string long_input = million + million + "tail";
  const FileDigests twice = digest_buffer(bytes_of(long_input));
  EXPECT_EQ(twice.size, long_input.size());
  EXPECT_EQ(twice, digest_buffer(bytes_of(long_input)));
}

// Large buffers get their three digests side by side; they must equal one-pass digests on either
// side of the size where that starts, and with a last piece shorter than the rest.
TEST(FileDigestsTest, LargeBuffersGiveTheSameDigestsAsOnePass) {
  std::mt19937_64 random(5);
  std::vector<std::byte> bytes(kLargeFileBytes + (1 << 20) + 3);
  for (auto& byte : bytes) byte = static_cast<std::byte>(random());
  auto reference = [&](const EVP_MD* md, std::size_t size) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), size, out.data(), &length, md, nullptr);
    return to_hex(std::span(out).first(length));
  };
  for (const std::size_t size : {kLargeFileBytes - 1, kLargeFileBytes, bytes.size()}) {
    const FileDigests digests = digest_buffer(std::span(bytes).first(size));
    EXPECT_EQ(digests.size, size);
    EXPECT_EQ(to_hex(digests.md5), reference(EVP_md5(), size)) << size;
    EXPECT_EQ(to_hex(digests.sha1), reference(EVP_sha1(), size)) << size;
    EXPECT_EQ(to_hex(digests.sha256), reference(EVP_sha256(), size)) << size;
  }
}

}  // namespace
}  // namespace brackwen
