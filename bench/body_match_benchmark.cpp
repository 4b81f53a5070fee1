// Body-signature matching figures: compile, save/restore of the literal matcher, and the
// speed of the literal pass with 30,000 signatures loaded. Seeded, so runs are repeatable.
//
//   body_match_benchmark [signature count] [buffer MiB]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "ndb/body_match.h"
#include "ndb/body_signature_set.h"
#include "ndb/ndb_parser.h"

namespace brackwen {
namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: on a busy machine, wall time also counts the waits for a
// core, which says nothing about the matcher.
double thread_cpu_seconds() {
  // The clock counts only the thread that reads it, so both readings of an interval must come from
  // the same thread.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Lines of the forms found in real databases: long fixed runs, wildcards, nibbles, gaps,
// stars and alternatives, under every offset form and target.
std::string generate_ndb(std::size_t count, std::mt19937_64& random) {
  // Draws from 0 to n - 1 inclusive. n must be at least 1, since n - 1 would wrap around at 0.
  auto below = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(random);
  };
  auto fixed = [&](std::size_t n) {
    std::string hex;
    for (std::size_t i = 0; i < n; ++i) append_hex(hex, static_cast<uint8_t>(below(256)));
    return hex;
  };
  // Repeated entries set the weights: "0" comes up three times in eight, "1" twice, the others
  // once each.
  static constexpr const char* kTargets[] = {"0", "0", "0", "1", "1", "6", "9", "10"};
  std::string text;
  for (std::size_t id = 0; id < count; ++id) {
    // Each pattern opens with 4 to 43 fixed bytes, and zero to three further parts follow.
    std::string pattern = fixed(4 + below(40));
    for (uint64_t parts = below(4); parts > 0; --parts) {
      switch (below(7)) {
        case 0:
          pattern += "??";
          break;
        case 1:
          pattern += fmt::format("{:x}?", below(16));
          break;
        case 2:
          pattern += fmt::format("?{:x}", below(16));
          break;
        case 3:
          pattern += "*";
          break;
        case 4:
          // The low bound is 0 to 7 and the high bound 8 to 71, so the range is never reversed.
          // Doubled braces print as single ones, giving for instance {3-20}.
          pattern += fmt::format("{{{}-{}}}", below(8), 8 + below(64));
          break;
        case 5:
          pattern += fmt::format("({}|{})", fixed(1 + below(3)), fixed(1 + below(3)));
          break;
        default:
          pattern += fmt::format("{{{}}}", below(32));
          break;
      }
      // A fixed run of 2 to 17 bytes closes every part, so no pattern ends in a wildcard or gap
      // and no two of them touch.
      pattern += fixed(2 + below(16));
    }
    // Called on the spot to pick one offset. Draws 3, 4 and 5 all reach the default, so about half
    // the signatures may match anywhere.
    auto offset = [&]() -> std::string {
      switch (below(6)) {
        case 0:
          return std::to_string(below(4096));
        case 1:
          return fmt::format("EOF-{}", below(4096));
        case 2:
          return fmt::format("{},{}", below(4096), below(8192));
        default:
          return "*";
      }
    }();
    text += fmt::format("Bench.Sig-{}:{}:{}:{}\n", id, kTargets[below(std::size(kTargets))], offset,
                        pattern);
  }
  return text;
}

std::vector<std::byte> random_buffer(std::size_t bytes, uint64_t seed) {
  std::vector<std::byte> buffer(bytes);
  std::mt19937_64 random(seed);
  // Fills whole 8-byte words; a remainder of up to 7 bytes would stay zero. Sizes in whole MiB
  // leave none.
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t word = random();
    std::memcpy(buffer.data() + i, &word, 8);
  }
  return buffer;
}

// The scan takes a plain function and a context pointer, so count is static and gets its Counter
// back through the pointer.
struct Counter {
  uint64_t occurrences = 0;
  static void count(void* context, const LiteralOccurrence&) {
    ++static_cast<Counter*>(context)->occurrences;
  }
};

// The steps build on one set: it is parsed, compiled, its matcher saved and restored, and only
// then scanned. A step that fails with a check on it ends the run with 1.
int run(std::size_t signature_count, std::size_t buffer_mib) {
  std::mt19937_64 random(20261216);
  const std::string text = generate_ndb(signature_count, random);

  BodySignatureSet set;
  auto started = Clock::now();
  parse_ndb_text(set, text, {}, "bench.ndb");
  fmt::print("parse: {} signatures in {:.3f} s ({} skipped)\n", set.signatures.size(),
             seconds_since(started), total_body_skips(set));

  started = Clock::now();
  auto dropped = compile_body_signatures(set);
  if (!dropped) {
    fmt::print("compile failed: {}\n", dropped.error().full_text());
    return 1;
  }
  fmt::print("compile (pattern check + matcher build): {:.3f} s, {} kept\n", seconds_since(started),
             set.signatures.size());
  started = Clock::now();
  // Builds the matcher again from the already compiled set, so its share of the compile time above
  // can be told apart.
  if (auto built = build_literal_automaton(set); !built) return 1;
  fmt::print("matcher build alone: {:.3f} s\n", seconds_since(started));

  started = Clock::now();
  auto saved = save_literal_automaton(set);
  if (!saved) return 1;
  fmt::print("matcher save: {:.4f} s, {:.1f} MiB\n", seconds_since(started),
             saved->size() / 1048576.0);
  started = Clock::now();
  auto restored = restore_literal_automaton(set, std::as_bytes(std::span(*saved)));
  if (!restored) {
    fmt::print("restore failed: {}\n", restored.error().full_text());
    return 1;
  }
  fmt::print("matcher restore: {:.4f} s\n", seconds_since(started));

  // Shifting by 20 turns MiB into bytes: 256 becomes 268,435,456. The speeds below divide by 1e9,
  // so they are decimal GB.
  const std::size_t bytes = buffer_mib << 20;
  const std::vector<std::byte> buffer = random_buffer(bytes, 1);
  Counter counter;
  (void)set.automaton->scan(buffer, &Counter::count, &counter);  // warm-up
  // Drops the warm-up's hits, so the printed count belongs to the timed pass alone.
  counter = {};
  started = Clock::now();
  double cpu_started = thread_cpu_seconds();
  if (!set.automaton->scan(buffer, &Counter::count, &counter)) return 1;
  double elapsed = seconds_since(started);
  double cpu = thread_cpu_seconds() - cpu_started;
  fmt::print(
      "literal pass, 1 thread: {:.2f} GB/s wall, {:.2f} GB/s of CPU time ({} occurrences in {} "
      "MiB)\n",
      bytes / elapsed / 1e9, bytes / cpu / 1e9, counter.occurrences, buffer_mib);

  started = Clock::now();
  // Same buffer as the literal pass, so the two speeds can be compared directly.
  auto names = match_body_signatures(set, buffer);
  elapsed = seconds_since(started);
  fmt::print("full match, 1 thread: {:.2f} GB/s ({} names)\n", bytes / elapsed / 1e9,
             names ? names->size() : 0);

  // hardware_concurrency may return 0 when the count is unknown. At least one thread keeps the
  // vectors below non-empty, which dereferencing max_element needs.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::vector<std::byte>> buffers;
  // Filled before the clock starts, each from its own seed. Memory grows with the core count: 16
  // threads at 256 MiB take 4 GiB.
  for (unsigned t = 0; t < threads; ++t) buffers.push_back(random_buffer(bytes, 100 + t));
  // Sized up front so that each worker writes only its own slot, without a lock or a reallocation.
  std::vector<double> per_thread(threads);
  std::vector<double> cpu_per_thread(threads);
  started = Clock::now();
  {
    // The jthread destructors join at the end of this block, so the timings are complete before
    // they are read below.
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      // t is copied because the loop goes on changing it; the rest is captured by reference and
      // outlives the join.
      workers.emplace_back([&, t] {
        Counter own;
        auto begin = Clock::now();
        double cpu_begin = thread_cpu_seconds();
        (void)set.automaton->scan(buffers[t], &Counter::count, &own);
        per_thread[t] = seconds_since(begin);
        cpu_per_thread[t] = thread_cpu_seconds() - cpu_begin;
      });
    }
  }
  elapsed = seconds_since(started);
  // The longest time gives the lowest speed, so the per-core figures are those of the slowest
  // worker.
  double slowest = *std::ranges::max_element(per_thread);
  double slowest_cpu = *std::ranges::max_element(cpu_per_thread);
  fmt::print(
      "literal pass, {} threads each on its own buffer: per core {:.2f} GB/s wall (slowest), "
      "{:.2f} GB/s of CPU time (slowest); {:.2f} GB/s total\n",
      threads, bytes / slowest / 1e9, bytes / slowest_cpu / 1e9,
      threads * static_cast<double>(bytes) / elapsed / 1e9);
  return 0;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  // Text that doesn't start with a number gives 0 here, not the default.
  std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 30'000;
  std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  return brackwen::run(count, mib);
}
