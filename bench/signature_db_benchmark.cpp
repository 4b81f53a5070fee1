// Loads a generated ClamAV database folder at the scale of the official databases, and
// compares the ways of getting it into memory: from its text files, building the index, and
// starting from the index, each in a fresh child process (so that its peak memory is its own),
// next to clamscan loading the same folder.
//
//   signature_db_benchmark [--dir DIR] [--seed N] [--scale X] [--regenerate]
//
// DIR (default /tmp/brackwen-signature-bench) receives db/ (the generated folder, reused when
// it exists with the same seed and scale), index/ and an empty file to scan. The generator is
// seeded: the same seed and scale give the same bytes.
#include <fmt/format.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"
#include "clamav/index_lifecycle.h"
#include "clamav/signature_db.h"
#include "measured_run.h"
#include "ndb/body_match.h"
#include "ndb/ndb_parser.h"
#include "platform/files.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // Each call moves the state on by one step, so a call added, dropped or moved in the generator
  // changes the random data written after it.
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Takes the remainder, so n must not be zero; below(6) gives 0 to 5. The slight bias this brings
  // does not matter for generated test data.
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t state_;
};

// Appends lines to a file through a large buffer.
class LineFile {
 public:
  explicit LineFile(const fs::path& path) : out_(path, std::ios::binary) {}
  // Writes out whatever is still under the flush threshold. The body runs before the members are
  // destroyed, so the stream is still open here; a file is complete only once its LineFile has
  // gone out of scope.
  ~LineFile() { flush(); }
  // Callers append one line straight into this string and then call end_line. Flushing empties the
  // string but keeps the object, so nothing is copied per line.
  std::string& buffer() { return buffer_; }
  void end_line() {
    buffer_ += '\n';
    // The size is checked only at the end of a line, so the buffer can pass 4 MiB by the length of
    // one line before it is written.
    if (buffer_.size() >= (4u << 20)) flush();
  }

 private:
  void flush() {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  std::ofstream out_;
  std::string buffer_;
};

// Draws one 64-bit word for every 8 bytes and spends it from its lowest byte up. What a last,
// partly used word has left is thrown away: 12 bytes take two words, and the upper half of the
// second is dropped.
void append_random_hex(std::string& out, Random& random, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; i += 8) {
    uint64_t word = random.next();
    for (std::size_t k = 0; k < 8 && i + k < bytes; ++k, word >>= 8)
      append_hex(out, static_cast<uint8_t>(word));
  }
}

const char* const kFamilies[] = {"Win.Trojan.Agent",      "Win.Malware.Generic",
                                 "Doc.Downloader.Emotet", "Unix.Trojan.Mirai",
                                 "Html.Phishing.Bank",    "Win.Worm.Allaple"};

// The bound 6 must match the length of kFamilies. Serial 1000000 gives, for example,
// "Win.Trojan.Agent-1000000-0"; the serial is what keeps names apart, as the family is drawn at
// random.
void append_name(std::string& out, Random& random, uint64_t serial) {
  out += kFamilies[random.below(6)];
  out += '-';
  out += std::to_string(serial);
  out += "-0";
}

// A body pattern with fixed runs and the variable forms the engine takes.
std::string body_pattern(Random& random) {
  std::string pattern;
  // Starts with 4 to 12 fixed bytes. Each of the up to three variable parts below is followed by
  // another 4 to 8, so a pattern neither begins nor ends with a variable part and two of them
  // never touch.
  append_random_hex(pattern, random, 4 + random.below(9));
  const uint64_t extras = random.below(4);
  for (uint64_t i = 0; i < extras; ++i) {
    switch (random.below(6)) {
      case 0:
        pattern += "??";
        break;
      case 1:
        pattern += fmt::format("{:x}?", random.below(16));
        break;
      case 2: {
        const uint64_t low = random.below(32);
        // Doubled braces print as one brace, so low = 5 and a draw of 20 give "{5-25}". Adding the
        // draw to low keeps the upper bound from falling below the lower one.
        pattern += fmt::format("{{{}-{}}}", low, low + random.below(64));
        break;
      }
      case 3:
        pattern += "*";
        break;
      case 4: {
        std::string a, b;
        append_random_hex(a, random, 2);
        append_random_hex(b, random, 2);
        // Both alternatives are two bytes long, so the choice does not change the length of a
        // match.
        pattern += "(" + a + "|" + b + ")";
        break;
      }
      default:
        pattern += fmt::format("{{{}}}", 1 + random.below(16));
        break;
    }
    append_random_hex(pattern, random, 4 + random.below(5));
  }
  return pattern;
}

struct Scale {
  // Counts at scale 1. The body count is shared equally between two .ndb files, 15,000 each.
  uint64_t md5 = 4'000'000, sha256 = 1'500'000, sections = 300'000, body = 30'000;
};

// Writes `count` file-hash lines "digest:size:name" with digests of `digest_bytes` bytes.
void write_file_hashes(const fs::path& path, Random& random, uint64_t count,
                       std::size_t digest_bytes, uint64_t first_name) {
  // The hash type follows from the digest length and the file's extension: 16 bytes for the MD5
  // lines of .hdb, 32 for the SHA-256 lines of .hsb.
  LineFile file(path);
  for (uint64_t i = 0; i < count; ++i) {
    auto& line = file.buffer();
    append_random_hex(line, random, digest_bytes);
    line += ':' + std::to_string(1000 + random.below(5'000'000)) + ':';
    append_name(line, random, first_name + i);
    file.end_line();
  }
}

void generate(const fs::path& db, uint64_t seed, const Scale& scale) {
  // Starts from an empty folder, so no file of an earlier seed or scale is loaded along with the
  // new ones.
  fs::remove_all(db);
  fs::create_directories(db);
  Random random(seed);
  // The first serials are spaced so that the hash files share no name at scale 1: MD5 runs from
  // 1,000,000 to 4,999,999, SHA-256 from 7,000,000 to 8,499,999 and sections from 9,000,000. A
  // larger scale can make the ranges meet.
  write_file_hashes(db / "main.hdb", random, scale.md5, 16, 1'000'000);
  write_file_hashes(db / "daily.hsb", random, scale.sha256, 32, 7'000'000);
  {
    LineFile file(db / "main.mdb");
    for (uint64_t i = 0; i < scale.sections; ++i) {
      auto& line = file.buffer();
      // Section lines put the size before the digest, the other way round from file-hash lines.
      // Sizes are multiples of 512, from 512 to 1,024,000.
      line += std::to_string(512 * (1 + random.below(2000))) + ':';
      append_random_hex(line, random, 16);
      line += ':';
      append_name(line, random, 9'000'000 + i);
      file.end_line();
    }
  }
  // Repeated entries are weights: three draws in eight give target 0, two give 1, and 6, 9 and 10
  // get one each. The bound of the draw below must match the number of entries.
  static const char* const kTargets[] = {"0", "0", "0", "1", "1", "6", "9", "10"};
  for (const char* file_name : {"main.ndb", "daily.ndb"}) {
    LineFile file(db / file_name);
    // Halving is integer division, so an odd count loses one signature. Both files number from 0,
    // and Main or Daily in the name keeps them distinct.
    for (uint64_t i = 0; i < scale.body / 2; ++i) {
      auto& line = file.buffer();
      line += fmt::format("Bench.Body.{}-{}-0:", file_name[0] == 'm' ? "Main" : "Daily", i);
      line += kTargets[random.below(8)];
      // Three of the six cases fall to the default, so about half of the signatures may match at
      // any offset; the other forms get a sixth each.
      switch (random.below(6)) {
        case 0:
          line += ":0:";
          break;
        case 1:
          line += fmt::format(":EOF-{}:", 16 + random.below(512));
          break;
        case 2:
          line += fmt::format(":{},{}:", random.below(64), random.below(256));
          break;
        default:
          line += ":*:";
          break;
      }
      line += body_pattern(random);
      file.end_line();
    }
  }
  {
    LineFile file(db / "daily.fp");
    // This count is fixed and does not follow the scale.
    for (uint64_t i = 0; i < 1000; ++i) {
      auto& line = file.buffer();
      append_random_hex(line, random, 16);
      line += ":" + std::to_string(1000 + random.below(100000)) + ":Allowed-" + std::to_string(i);
      file.end_line();
    }
  }
  // Names one signature from each .ndb file. Both exist only when each file holds at least 8
  // signatures, which means a body count of 16 or more.
  std::ofstream(db / "daily.ign2") << "Bench.Body.Main-5-0\nBench.Body.Daily-7-0\n";
}

// ---- The phases, each run in a child process ----

void write_report(const fs::path& report, const std::map<std::string, std::string>& values) {
  // The parent reads this back with read_report, so a key must hold no white space, and a value
  // must be a single line that is not empty.
  std::ofstream out(report);
  for (const auto& [key, value] : values) out << key << ' ' << value << '\n';
}

// The key ends at the first white space and the value is the rest of the line, so values with
// spaces, such as the index text, come back whole. An empty value would make the skip run on and
// take the next line as the value.
std::map<std::string, std::string> read_report(const fs::path& report) {
  std::map<std::string, std::string> values;
  std::ifstream in(report);
  std::string key, value;
  while (in >> key && std::getline(in >> std::ws, value)) values[key] = value;
  return values;
}

// Touches the look-ups and the body matcher, as the first scan after a start would.
std::string first_scan(const SignatureDb& db) {
  // The hits are not looked at: the calls are made for the work they cause, and only the matcher's
  // result goes into the report.
  std::vector<DigestHit> hits;
  std::array<uint8_t, 32> digest{};
  db.bad.lookup_sha256(digest, 100, hits);
  db.bad.lookup_md5(std::span<const uint8_t, 16>(digest.data(), 16), 100, hits);
  const std::string bytes(4096, 'A');
  auto matched = match_body_signatures(db.body, std::as_bytes(std::span(bytes)));
  return matched ? std::to_string(matched->size()) : matched.error().full_text();
}

// Any phase other than load and compile takes the last branch. Build, start and rebuild therefore
// run the same code and differ only in the state in which the driver has left the index and
// database folders.
int run_phase(const std::string& phase, const fs::path& dir, const fs::path& report) {
  const fs::path db_dir = dir / "db";
  const fs::path index_dir = dir / "index";
  const auto start = Clock::now();
  std::map<std::string, std::string> values;
  if (phase == "load") {
    auto db = load_database_dir(db_dir, false);
    if (!db) return fmt::print(stderr, "{}\n", db.error().full_text()), 1;
    // The time is taken before the figures below, so estimating the heap and counting entries do
    // not add to it.
    values["seconds"] = fmt::format("{:.3f}", seconds_since(start));
    values["heap_mib"] = std::to_string(heap_bytes_estimate(*db) >> 20);
    values["hashes"] = std::to_string(db->bad.distinct());
    values["sections"] = std::to_string(db->sections.distinct());
    values["body"] = std::to_string(db->body.signatures.size());
  } else if (phase == "compile") {
    BodySignatureSet body;
    for (const char* name : {"daily.ndb", "main.ndb"}) {
      auto text = read_file(db_dir / name);
      if (!text) return 1;
      // The name set is empty, so the names in daily.ign2 are not passed on, and the body count
      // here can differ from the one of the load phase.
      parse_ndb_text(body, to_utf8_lossy(*text), NameSet{}, name);
    }
    // A second clock leaves reading and parsing out of the reported seconds. The peak memory the
    // driver measures still covers them, being that of the whole process.
    const auto compile_start = Clock::now();
    auto dropped = compile_body_signatures(body);
    if (!dropped) return fmt::print(stderr, "{}\n", dropped.error().full_text()), 1;
    values["seconds"] = fmt::format("{:.3f}", seconds_since(compile_start));
    values["body"] = std::to_string(body.signatures.size());
  } else {
    auto db = open_or_build_index(db_dir, false, index_dir);
    if (!db) return fmt::print(stderr, "{}\n", db.error().full_text()), 1;
    // Runs before the time is read, so the cost of first use counts as part of starting.
    values["first_scan"] = first_scan(*db);
    values["seconds"] = fmt::format("{:.3f}", seconds_since(start));
    values["index"] = index_use_text(*db->index);
  }
  write_report(report, values);
  return 0;
}

// ---- The driver ----

struct Figures {
  // Wall time of the whole child process, with its start and exit; the "seconds" in the report
  // cover only the part the phase timed itself.
  double wall = 0;
  uint64_t peak_mib = 0;
  std::map<std::string, std::string> report;
};

Figures measure(const std::string& self, const std::string& phase, const fs::path& dir) {
  const fs::path report = dir / ("report-" + phase);
  // Removes the report of an earlier run, so that its figures cannot be taken for those of this
  // one.
  fs::remove(report);
  auto run = bench::run_measured(
      self, {"--phase", phase, "--dir", dir.string(), "--report", report.string()},
      /*keep_output=*/true);
  if (!run || run->exit_code != 0) {
    fmt::print(stderr, "phase {} failed\n", phase);
    std::exit(1);
  }
  // Shifting by 10 turns KiB into whole MiB, rounded down: 205,000 KiB becomes 200.
  return {run->wall_seconds, run->peak_rss_kib >> 10, read_report(report)};
}

int run_driver(const std::string& self, const fs::path& dir, uint64_t seed, double scale_factor,
               bool regenerate) {
  Scale scale;
  // The product is cut to a whole number: scale 0.1 gives 400,000 MD5 lines.
  scale.md5 = static_cast<uint64_t>(scale.md5 * scale_factor);
  scale.sha256 = static_cast<uint64_t>(scale.sha256 * scale_factor);
  scale.sections = static_cast<uint64_t>(scale.sections * scale_factor);
  scale.body = static_cast<uint64_t>(scale.body * scale_factor);
  const fs::path db = dir / "db";
  // The stamp records only the seed and the scale. After a change to the generator itself it still
  // matches, and --regenerate is needed to get new files.
  const std::string stamp = fmt::format("seed {} scale {}", seed, scale_factor);
  const fs::path stamp_file = dir / "generated";
  const auto previous = read_file(stamp_file);
  if (regenerate || !previous || *previous != stamp || !fs::exists(db)) {
    const auto start = Clock::now();
    fs::create_directories(dir);
    generate(db, seed, scale);
    ignore_error(write_file(stamp_file, stamp),
                 "a stamp not written rebuilds the index, which only costs time");
    fmt::print(
        "generated {} ({} MD5, {} SHA-256, {} section hashes, {} body signatures) in {:.1f} s\n",
        db.string(), scale.md5, scale.sha256, scale.sections, scale.body, seconds_since(start));
  }
  const fs::path empty = dir / "empty-file";
  ignore_error(write_file(empty, ""), "a missing empty file fails the run that needs it");
  // The index goes even when the database is reused; otherwise the build phase would find the
  // index of an earlier run. Load and compile do not use this folder.
  fs::remove_all(dir / "index");

  const Figures load = measure(self, "load", dir);
  const Figures compile = measure(self, "compile", dir);
  // The order matters from here on: build leaves the index that both starts open, and the changed
  // file time must come after them and before rebuild.
  const Figures build = measure(self, "build", dir);
  const Figures start = measure(self, "start", dir);
  const Figures start_again = measure(self, "start", dir);
  // Moves only the modification time, by one second; the content stays the same, so rebuild
  // handles the same signatures as build did.
  fs::last_write_time(db / "daily.ndb",
                      fs::last_write_time(db / "daily.ndb") + std::chrono::seconds(1));
  const Figures rebuild = measure(self, "rebuild", dir);
  // Found by name, and allowed to fail: without it the table is still printed, only the comparison
  // is left out.
  auto clamscan =
      bench::run_measured("clamscan", {"--no-summary", "-d", db.string(), empty.string()}, false);

  fmt::print(
      "\nloaded: {} file hashes, {} section hashes, {} body signatures; heap estimate {} MiB\n",
      load.report.at("hashes"), load.report.at("sections"), load.report.at("body"),
      load.report.at("heap_mib"));
  fmt::print("{:<44} {:>10} {:>12}\n", "", "wall (s)", "peak (MiB)");
  auto row = [](const std::string& what, double wall, uint64_t peak) {
    fmt::print("{:<44} {:>10.3f} {:>12}\n", what, wall, peak);
  };
  // Shows the seconds timed inside the phase beside the peak of its whole process. The index rows
  // below use the wall time of the process instead, to stand against clamscan.
  row("load from text (parse + compile), in-process", std::stod(load.report.at("seconds")),
      load.peak_mib);
  row("  body-set compile alone", std::stod(compile.report.at("seconds")), compile.peak_mib);
  row("index build, first run (whole process)", build.wall, build.peak_mib);
  row("index build after a change (whole process)", rebuild.wall, rebuild.peak_mib);
  row("start from the index (whole process)", start.wall, start.peak_mib);
  row("start from the index, again", start_again.wall, start_again.peak_mib);
  if (clamscan && clamscan->exit_code == 0) {
    row("clamscan -d DIR EMPTYFILE (whole process)", clamscan->wall_seconds,
        clamscan->peak_rss_kib >> 10);
    // Uses the second start. With clamscan at 12 s and 1,200 MiB and a start at 0.5 s and 30 MiB,
    // this prints 24.0x and 2.5%.
    fmt::print("\nstart from the index vs clamscan: {:.1f}x faster, {:.1f}% of its peak memory\n",
               clamscan->wall_seconds / start_again.wall,
               100.0 * static_cast<double>(start_again.peak_mib) /
                   static_cast<double>(clamscan->peak_rss_kib >> 10));
    fmt::print("load from text vs clamscan: {:.1f}x faster\n",
               clamscan->wall_seconds / std::stod(load.report.at("seconds")));
  } else {
    fmt::print("clamscan did not run ({})\n", clamscan
                                                  ? fmt::format("exit code {}", clamscan->exit_code)
                                                  : clamscan.error().full_text());
  }
  fmt::print("index use: build \"{}\"; start \"{}\"; after a change \"{}\"\n",
             build.report.at("index"), start.report.at("index"), rebuild.report.at("index"));
  return 0;
}

}  // namespace
}  // namespace brackwen

int main(int argc, char** argv) {
  std::string phase, report;
  std::filesystem::path dir = "/tmp/brackwen-signature-bench";
  uint64_t seed = 20261216;
  double scale = 1.0;
  bool regenerate = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i on to the value, so the loop does not read it as an option of its own: for "--seed
    // 7" it returns "7" and the loop goes on after it.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--phase")
      phase = value();
    else if (arg == "--report")
      report = value();
    else if (arg == "--dir")
      dir = value();
    else if (arg == "--seed")
      seed = std::stoull(value());
    else if (arg == "--scale")
      scale = std::stod(value());
    else if (arg == "--regenerate")
      regenerate = true;
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--seed N] [--scale X] [--regenerate]\n",
                   argv[0]);
      return 2;
    }
  }
  // A phase name marks a child started by measure. The usage text leaves out --phase and --report
  // because the driver is what passes them.
  if (!phase.empty()) return brackwen::run_phase(phase, dir, report);
  // The link leads to the running program whatever the working directory or PATH, so each phase is
  // run by the same binary as the driver.
  return brackwen::run_driver("/proc/self/exe", dir, seed, scale, regenerate);
}
