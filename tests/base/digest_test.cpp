/*
 * Compares the digest classes and helpers with published values and with each other. A context
 * goes through start, any number of feeds and finish, and the result must not depend on how the
 * message was split.
 */
#include "base/digest.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "base/hex.h"

namespace brackwen {
namespace {

TEST(Sha256Test, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWholeAndTheContextIsReused) {
  const std::string message = "The quick brown fox jumps over the lazy dog";
  Sha256 digest;
  // The second round shows that start() gives a clean state after finish().
  for (int round = 0; round < 2; ++round) {
    digest.start();
    // The 43 bytes go in as eight pieces of 5 and a last one of 3, which substr shortens by
    // itself.
    for (std::size_t at = 0; at < message.size(); at += 5)
      digest.feed(std::string_view(message).substr(at, 5));
    EXPECT_EQ(digest.finish(), sha256(message)) << round;
  }
  // digest() drops a message being fed and starts over.
  digest.start();
  digest.feed("unfinished");
  EXPECT_EQ(digest.digest(message), sha256(message));
}

TEST(MessageDigestTest, EachKindMatchesItsKnownDigestOfAbc) {
  const struct {
    DigestKind kind;
    std::string hex;
  } cases[] = {
      {DigestKind::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestKind::kSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestKind::kSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    MessageDigest digest(c.kind);
    // finish() writes into the caller's buffer, so its size is taken from the kind first.
    std::vector<uint8_t> out(digest_bytes(c.kind));
    digest.start();
    digest.feed("a");
    digest.feed(std::as_bytes(std::span(std::string_view("bc"))));
    digest.finish(out);
    EXPECT_EQ(to_hex(out), c.hex);
  }
}

}  // namespace
}  // namespace brackwen
