/*
 * Pins the exact key stream that a given id yields and checks that scrambling twice with one id
 * restores the input.
 */
#include "quarantine/vault_scrambler.h"

#include <gmock/gmock.h>

#include <string>

#include "base/digest.h"

namespace brackwen {
namespace {

std::string scrambled(std::string_view id, std::string bytes) {
  scramble_vault_bytes(id, bytes);
  return bytes;
}

TEST(VaultScramblerTest, EmptyBufferStaysEmpty) { EXPECT_EQ(scrambled("1-a", ""), ""); }

TEST(VaultScramblerTest, KeyStreamChainsDigestsEvery32Bytes) {
  // Zero bytes let the key stream itself show, and the 33rd is the first taken from the second
  // digest.
  const std::string zeros(33, '\0');
  const std::string stream = scrambled("1700000000-abcdef012345", zeros);
  const Sha256Digest block0 = Sha256().digest("Brackwen-vault-1700000000-abcdef012345");
  const std::string block0_text(block0.begin(), block0.end());
  // Each further block hashes the previous block's 32 raw bytes, without the id.
  const Sha256Digest block1 = Sha256().digest(block0_text);
  EXPECT_EQ(stream.substr(0, 32), block0_text);
  EXPECT_EQ(static_cast<unsigned char>(stream[32]), block1[0]);
}

TEST(VaultScramblerTest, IsItsOwnInverseAndDependsOnTheId) {
  std::string bytes;
  // 1000 bytes end 8 bytes into the 32nd block, so a partial block is covered too.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::string once = scrambled("id-1", bytes);
  EXPECT_NE(once, bytes);
  EXPECT_EQ(once.size(), bytes.size());
  EXPECT_EQ(scrambled("id-1", once), bytes);
  EXPECT_NE(scrambled("id-2", bytes), once);
  EXPECT_NE(scrambled("id-2", once), bytes);
}

}  // namespace
}  // namespace brackwen
