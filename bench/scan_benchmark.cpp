// The folder scan on a realistic corpus and a full-scale signature database.
//
// Builds (once, under $BRACKWEN_BENCH_DIR, default /tmp/brackwen-scan-bench) a corpus of about
// 1 GB: up to 19,655 files copied from the programs, libraries and texts of this machine, and
// four generated large files of 32, 48, 64 and 200 MiB among them; and a ClamAV database
// folder of generated signatures (4M MD5, 1.5M SHA-256, 300k PE-section hashes, 30k body
// signatures), unless the signature-database benchmark left its generated folder in
// /tmp/brackwen-signature-bench/db, which is then used instead. Then prints, for the same corpus,
// each with its wall, user and system time, its peak resident memory and their ratios to the
// floor's, and the load average of the machine:
//   - the floor: every file read and hashed (MD5, SHA-1, SHA-256) on all cores;
//   - the scan with the hash and body engines only, and with a YARA rule set as well;
//   - the load of the YARA Forge core rules, compiled and then from the saved set;
//   - clamscan -r -d DB CORPUS (single process, as ClamAV ships it), unless
//   BRACKWEN_BENCH_NO_CLAMSCAN is set.
// Arguments (optional): a YARA rule file or folder (default: the rfxn set of the shared data).
#include <fmt/format.h>
#include <sys/resource.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/hex.h"
#include "load_average.h"
#include "platform/environment.h"
#include "platform/file_reader.h"
#include "scan/file_digests.h"
#include "scan/folder_scan.h"
#include "scan/scan_engines.h"

namespace fs = std::filesystem;
using brackwen::ScanEngines;

namespace {

constexpr uint64_t kCorpusBytes = 700ull << 20;  // small files; the large ones come on top
constexpr size_t kCorpusMaxFiles = 19'655;
constexpr uint64_t kCorpusMaxFileBytes = 16ull << 20;
constexpr uint64_t kLargeFileMiB[] = {32, 48, 64, 200};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using brackwen::bench::load_average;

// One measured stretch of this process: wall, user and system time, and the peak resident set
// since it began (the kernel's high-water mark, reset at the start).
struct Usage {
  double wall = 0, user = 0, system = 0, peak_mib = 0;
};

class Stretch {
 public:
  Stretch() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
    start_ = std::chrono::steady_clock::now();
    getrusage(RUSAGE_SELF, &before_);
  }
  Usage end() const {
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& a, const timeval& b) {
      return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6;
    };
    return {.wall = seconds_since(start_),
            .user = seconds(before_.ru_utime, after.ru_utime),
            .system = seconds(before_.ru_stime, after.ru_stime),
            .peak_mib = peak_rss_kib() / 1024.0};
  }

 private:
  static double peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }
  std::chrono::steady_clock::time_point start_;
  rusage before_{};
};

void print_usage(const char* label, const Usage& usage, const Usage& floor) {
  fmt::print(
      "{:<34} wall {:6.2f} s  user {:6.2f} s  sys {:5.2f} s  peak {:5.0f} MiB  | x floor: "
      "wall {:5.2f}  user {:5.2f}  sys {:5.2f}  peak {:5.2f}  | load {}\n",
      label, usage.wall, usage.user, usage.system, usage.peak_mib, usage.wall / floor.wall,
      usage.user / floor.user, usage.system / floor.system, usage.peak_mib / floor.peak_mib,
      load_average());
}

// A large file of text lines and pseudo-random binary stretches, the same on every machine.
void write_large_file(const fs::path& path, uint64_t bytes) {
  std::mt19937_64 random(bytes);
  std::ofstream out(path, std::ios::binary);
  std::string block;
  for (uint64_t written = 0; written < bytes; written += block.size()) {
    block.clear();
    if (random() % 2 == 0) {
      while (block.size() < 64 * 1024)
        block += fmt::format("line {} of the large file\n", random() % 100000);
    } else {
      for (int i = 0; i < 8 * 1024; ++i) {
        const uint64_t word = random();
        block.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
    }
    block.resize(std::min<uint64_t>(block.size(), bytes - written));
    out << block;
  }
}

// Copies a deterministic sample of the machine's binaries and texts into `corpus`.
void build_corpus(const fs::path& corpus) {
  std::vector<std::pair<fs::path, uint64_t>> candidates;
  for (const char* root : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/share/doc",
                           "/usr/share/perl", "/usr/share/locale", "/usr/lib/python3"}) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
      const uint64_t size = it->file_size(error);
      if (error || size == 0 || size > kCorpusMaxFileBytes) continue;
      candidates.emplace_back(it->path(), size);
    }
  }
  std::ranges::sort(candidates);
  std::shuffle(candidates.begin(), candidates.end(), std::mt19937_64(42));
  fs::create_directories(corpus);
  uint64_t total = 0;
  size_t count = 0;
  for (const auto& [path, size] : candidates) {
    if (total >= kCorpusBytes || count >= kCorpusMaxFiles) break;
    std::error_code error;
    fs::copy_file(path, corpus / fmt::format("{:05}-{}", count, path.filename().string()), error);
    if (error) continue;
    total += size;
    ++count;
  }
  for (const uint64_t mib : kLargeFileMiB) {
    write_large_file(corpus / fmt::format("large-{:03}MiB.bin", mib), mib << 20);
    total += mib << 20;
    ++count;
  }
  fmt::print("corpus: {} files, {:.0f} MB\n", count, total / 1e6);
}

std::string random_hex(std::mt19937_64& random, size_t bytes) {
  std::string text;
  for (size_t i = 0; i < bytes; ++i) brackwen::append_hex(text, static_cast<uint8_t>(random()));
  return text;
}

void write_lines(const fs::path& path, size_t count,
                 const std::function<std::string(size_t)>& line) {
  std::ofstream out(path, std::ios::binary);
  for (size_t i = 0; i < count; ++i) out << line(i) << '\n';
}

// A database folder at the scale of the official ClamAV databases.
void build_database(const fs::path& db) {
  fs::create_directories(db);
  std::mt19937_64 random(7);
  write_lines(db / "bench.hdb", 4'000'000, [&](size_t i) {
    return fmt::format("{}:{}:Bench.Md5.{}", random_hex(random, 16), 1000 + random() % 5'000'000,
                       i);
  });
  write_lines(db / "bench.hsb", 1'500'000, [&](size_t i) {
    return fmt::format("{}:{}:Bench.Sha256.{}", random_hex(random, 32), 1000 + random() % 5'000'000,
                       i);
  });
  write_lines(db / "bench.mdb", 300'000, [&](size_t i) {
    return fmt::format("{}:{}:Bench.Section.{}", 512 + random() % 200'000, random_hex(random, 16),
                       i);
  });
  write_lines(db / "bench.ndb", 30'000, [&](size_t i) {
    std::string pattern = random_hex(random, 8 + random() % 12);
    switch (i % 10) {
      case 0:
        pattern += "??" + random_hex(random, 6);
        break;
      case 1:
        pattern += "{2-16}" + random_hex(random, 6);
        break;
      case 2:
        pattern += "*" + random_hex(random, 8);
        break;
      default:
        break;
    }
    return fmt::format("Bench.Body.{}:{}:*:{}", i, i % 3 == 0 ? 1 : 0, pattern);
  });
  fmt::print("database: generated in {}\n", db.string());
}

std::vector<fs::path> list_files(const fs::path& corpus) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus)) files.push_back(entry.path());
  std::ranges::sort(files);
  return files;
}

// Every file read whole and hashed with the three digests, on all cores.
Usage measure_floor(const std::vector<fs::path>& files) {
  const Stretch stretch;
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    auto reader = brackwen::open_file(files[i], brackwen::OpenPolicy::kFollowLinks);
    if (!reader) return;
    auto data = std::make_unique_for_overwrite<std::byte[]>(reader->status().size);
    auto got = reader->read_full({data.get(), static_cast<size_t>(reader->status().size)});
    if (!got) return;
    brackwen::digest_buffer({data.get(), *got});
  });
  return stretch.end();
}

Usage measure_scan(const ScanEngines& engines, const fs::path& corpus, std::string& summary) {
  brackwen::ScanProgress progress;
  const Stretch stretch;
  brackwen::ScanReport report = brackwen::scan_roots(engines, {corpus}, {}, progress);
  const Usage usage = stretch.end();
  summary = fmt::format("{} files ({} skipped, {} infected, {} errors), {:.0f} MB/s",
                        report.files_scanned, report.files_skipped, report.infected, report.errors,
                        report.bytes_scanned / 1e6 / usage.wall);
  return usage;
}

// The load of the YARA Forge core rules alone: compiled (and saved) in a fresh data folder,
// then taken from the saved set, as a start with unchanged rules does.
void measure_saved_rule_load(const fs::path& base) {
  const fs::path zip = "/work/shared/data/yara-forge-core-2024/yara-forge-rules-core.zip";
  const fs::path rules = base / "forge" / "yara-rules-core.yar";
  if (!fs::exists(rules)) {
    fs::create_directories(rules.parent_path());
    const std::string unzip =
        fmt::format("unzip -p '{}' '*.yar' > '{}'", zip.string(), rules.string());
    if (!fs::exists(zip) || std::system(unzip.c_str()) != 0) {
      fmt::print("Forge rule load skipped: no {}\n", zip.string());
      return;
    }
  }
  const fs::path home = base / "forge-home";
  fs::remove_all(home);
  for (const char* label : {"compiled and saved", "from the saved set"}) {
    const Stretch stretch;
    auto loaded = brackwen::load_engines(home, {.yara_dirs = {rules}, .explicit_only = true});
    const Usage usage = stretch.end();
    if (!loaded || !loaded->engines.yara) return;
    fmt::print(
        "Forge core rules ({} rules) {}: wall {:.2f} s, user {:.2f} s, sys {:.2f} s; load {}\n",
        loaded->engines.yara->rule_count, label, usage.wall, usage.user, usage.system,
        load_average());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path base =
      brackwen::env_var_nonempty("BRACKWEN_BENCH_DIR").value_or("/tmp/brackwen-scan-bench");
  const fs::path corpus = base / "corpus";
  const fs::path data_home = base / "home";
  // The signature-database benchmark's generated folder when it is there, else our own.
  const fs::path shared_db = "/tmp/brackwen-signature-bench/db";
  const bool reuse_db = fs::exists(shared_db.parent_path() / "generated");
  const fs::path db = reuse_db ? shared_db : data_home / "db" / "clamav";
  const fs::path rules =
      argc > 1 ? fs::path(argv[1]) : fs::path("/work/shared/data/rfxn-2021/rfxn.yara");
  if (!fs::exists(corpus)) build_corpus(corpus);

  if (!fs::exists(corpus / "large-200MiB.bin")) {
    fmt::print("corpus: adding the large files\n");
    for (const uint64_t mib : kLargeFileMiB) {
      write_large_file(corpus / fmt::format("large-{:03}MiB.bin", mib), mib << 20);
    }
  }
  if (!fs::exists(db)) build_database(db);

  const std::vector<fs::path> files = list_files(corpus);
  fmt::print("{} files; load average at start {}\n", files.size(), load_average());
  measure_floor(files);  // warms the page cache
  const Usage floor = measure_floor(files);

  // A first load builds the index when it is missing; the measured loads below map it. Each
  // engine set is dropped before the next is loaded, so a peak counts one set only.
  if (!brackwen::load_engines(data_home, {.clamav_dir = db, .explicit_only = true})) return 1;
  std::string hash_body_summary;
  Usage hash_body;
  {
    auto load_start = std::chrono::steady_clock::now();
    auto loaded = brackwen::load_engines(data_home, {.clamav_dir = db, .explicit_only = true});
    if (!loaded) {
      fmt::print("loading failed: {}\n", loaded.error().full_text());
      return 1;
    }
    fmt::print("engines loaded in {:.2f} s (index mapped)\n", seconds_since(load_start));
    for (const auto& line : brackwen::describe_engines(loaded->engines)) fmt::print("  {}\n", line);
    hash_body = measure_scan(loaded->engines, corpus, hash_body_summary);
  }
  std::string yara_summary;
  Usage all;
  {
    auto load_start = std::chrono::steady_clock::now();
    auto with_yara = brackwen::load_engines(
        data_home, {.yara_dirs = {rules}, .clamav_dir = db, .explicit_only = true});
    if (!with_yara) return 1;
    fmt::print("engines with YARA loaded in {:.2f} s\n", seconds_since(load_start));
    for (const auto& line : brackwen::describe_engines(with_yara->engines))
      fmt::print("  {}\n", line);
    all = measure_scan(with_yara->engines, corpus, yara_summary);
  }

  measure_saved_rule_load(base);
  print_usage("floor (read + 3 digests, all cores)", floor, floor);
  print_usage("scan, hash and body engines", hash_body, floor);
  fmt::print("  {}\n", hash_body_summary);
  print_usage("scan, all engines with YARA", all, floor);
  fmt::print("  {}\n", yara_summary);
  const double hash_body_seconds = hash_body.wall;

  if (brackwen::env_var_nonempty("BRACKWEN_BENCH_NO_CLAMSCAN")) return 0;
  // clamscan once over an empty folder (its database load alone), then over the corpus.
  const fs::path empty = base / "empty";
  fs::create_directories(empty);
  auto run_clamscan = [&](const fs::path& target) {
    const auto start = std::chrono::steady_clock::now();
    const std::string command =
        fmt::format("clamscan --quiet --no-summary -r -d '{}' '{}' > /dev/null 2>&1", db.string(),
                    target.string());
    const int status = std::system(command.c_str());
    const double seconds = seconds_since(start);
    fmt::print("clamscan -r -d DB {}: {:.2f} s (exit status {})\n", target.string(), seconds,
               status);
    return seconds;
  };
  const double clam_load = run_clamscan(empty);
  const double clam_total = run_clamscan(corpus);
  const double clam_scan = std::max(clam_total - clam_load, 1e-3);
  fmt::print(
      "clamscan scan time without its load: {:.2f} s, {:.0f} files/s; our hash and body "
      "scan has {:.1f}x its throughput ({:.1f}x counting clamscan's load)\n",
      clam_scan, files.size() / clam_scan, clam_scan / hash_body_seconds,
      clam_total / hash_body_seconds);
  return 0;
}
