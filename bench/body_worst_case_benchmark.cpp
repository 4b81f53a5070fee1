// Worst cases of body-signature matching against a file with no hits.
//
// Each case is a set of signatures and a buffer that repeats their literal, so that every
// position is a candidate:
//   - one literal followed by 2,000 "??" (a wide fixed gap after the literal), against the
//     literal alone repeated and against the literal with 100 random bytes repeated (every
//     byte value occurs, so only the search around the rarest part keeps it cheap);
//   - 2,000 signatures sharing the fixed part 41414141 with a gap {0-8} before their own tail;
//   - the same 2,000 signatures against random bytes (no candidates): the yardstick.
// It prints each case's time and its ratio to the yardstick; the target is at most 3.
//
//   body_worst_case_benchmark [buffer MiB, default 16]
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ndb/body_match.h"
#include "ndb/body_signature_set.h"
#include "ndb/ndb_parser.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::byte> repeated(std::string_view unit, std::size_t bytes) {
  std::vector<std::byte> buffer(bytes);
  for (std::size_t i = 0; i < bytes; ++i) buffer[i] = static_cast<std::byte>(unit[i % unit.size()]);
  return buffer;
}

std::vector<std::byte> random_bytes(std::size_t bytes) {
  std::vector<std::byte> buffer(bytes);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t word = random();
    std::memcpy(buffer.data() + i, &word, 8);
  }
  return buffer;
}

// The literal followed by 100 random bytes, repeated; the byte 2,000 after each literal
// differs from the signature's last byte.
std::vector<std::byte> literal_and_noise(std::size_t bytes) {
  std::string unit = "ABCD";
  std::mt19937_64 random(11);
  while (unit.size() < 104) unit += static_cast<char>(random());
  std::size_t after_gap = 2004 % unit.size();
  if (unit[after_gap] == '\xff') unit[after_gap] = 'x';
  return repeated(unit, bytes);
}

std::string wide_gap_signature() {
  std::string pattern = "41424344";
  for (int i = 0; i < 2000; ++i) pattern += "??";
  // The final byte never occurs in the buffer, so no window ever matches.
  return "Bench.WideGap:0:*:" + pattern + "ff\n";
}

std::string shared_literal_signatures() {
  std::string text;
  for (int id = 0; id < 2000; ++id)
    text += fmt::format("Bench.Shared-{}:0:*:41414141{{0-8}}{:04x}ffee\n", id, id + 0x1000);
  return text;
}

Result<double> time_match(std::string_view signatures, std::span<const std::byte> buffer) {
  BodySignatureSet set;
  parse_ndb_text(set, signatures, {}, "bench.ndb");
  if (auto compiled = compile_body_signatures(set); !compiled) return fail(compiled.error());
  const auto started = Clock::now();
  auto names = match_body_signatures(set, buffer);
  if (!names) return fail(names.error());
  if (!names->empty()) return fail("unexpected match: {}", names->front());
  return seconds_since(started);
}

int run(std::size_t mib) {
  const std::size_t bytes = mib << 20;
  struct Case {
    const char* name;
    std::string signatures;
    std::vector<std::byte> buffer;
  };
  Case cases[] = {
      {"no hits (2,000 shared-literal signatures, random bytes)", shared_literal_signatures(),
       random_bytes(bytes)},
      {"literal + 2,000 ?? (literal repeated)", wide_gap_signature(), repeated("ABCD", bytes)},
      {"literal + 2,000 ?? (literal and noise repeated)", wide_gap_signature(),
       literal_and_noise(bytes)},
      {"2,000 signatures sharing 41414141{0-8} (literal repeated)", shared_literal_signatures(),
       repeated("A", bytes)},
  };
  double yardstick = 0;
  for (const Case& c : cases) {
    auto seconds = time_match(c.signatures, c.buffer);
    if (!seconds) {
      fmt::print("{}: {}\n", c.name, seconds.error().full_text());
      return 1;
    }
    if (yardstick == 0) yardstick = *seconds;
    fmt::print("{:<60} {:8.3f} s  {:6.2f}x no hits\n", c.name, *seconds, *seconds / yardstick);
  }
  return 0;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  return brackwen::run(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16);
}
