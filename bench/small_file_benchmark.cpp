// Many small files: `brackwen --scan-json TREE` against a floor, side by side in one run.
//
// The floor is this program started as `small_file_benchmark --floor TREE`: it walks the tree
// (the type from the folder entry, no link followed), then reads every regular file with 8
// threads, each into one reused buffer, and computes its MD5, SHA-1 and SHA-256 — the least any
// scan of the tree has to do. Each tree is scanned once to warm the cache, then the two
// commands run in turn, five times each; the medians of wall and system time are printed with
// their ratios to the floor's. Targets: wall at most 1.3 times the floor's, system time at most
// 1.5 times.
//
// Trees: a generated corpus under $BRACKWEN_BENCH_DIR (default /tmp/brackwen-small-bench):
// about 20,000 files and 1.1 GB, most under 64 KiB, some empty, folders up to 20 deep, and four
// files of 32 to 200 MiB; then each tree named by BRACKWEN_BENCH_TREES (colon-separated;
// default /usr). brackwen runs with a data folder whose database holds one MD5.
// Arguments (optional): the brackwen program (default: beside this benchmark).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "timed_run.h"

namespace fs = std::filesystem;
using brackwen::bench::median;
using brackwen::bench::run_timed;
using brackwen::bench::TimedRun;

namespace {

constexpr int kFloorThreads = 8;
constexpr int kRuns = 5;

// ---- the floor ----

void list_files(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> folders;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + std::string(name);
    unsigned char type = item->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0) continue;
      type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_REG) files.push_back(std::move(path));
    if (type == DT_DIR) folders.push_back(std::move(path));
  }
  ::closedir(dir);
  for (const std::string& below : folders) list_files(below, files);
}

void digest_file(const std::string& path, std::vector<unsigned char>& buffer,
                 EVP_MD_CTX* const (&contexts)[3], const EVP_MD* const (&kinds)[3]) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    for (int i = 0; i < 3; ++i) EVP_DigestInit_ex2(contexts[i], kinds[i], nullptr);
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (EVP_MD_CTX* context : contexts) EVP_DigestUpdate(context, buffer.data(), got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (EVP_MD_CTX* context : contexts) EVP_DigestFinal_ex(context, digest, nullptr);
  }
  ::close(fd);
}

int run_floor(const std::string& root) {
  std::vector<std::string> files;
  list_files(root, files);
  const EVP_MD* const kinds[3] = {EVP_MD_fetch(nullptr, "MD5", nullptr),
                                  EVP_MD_fetch(nullptr, "SHA1", nullptr),
                                  EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloorThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<unsigned char> buffer(1024 * 1024);
      EVP_MD_CTX* const contexts[3] = {EVP_MD_CTX_new(), EVP_MD_CTX_new(), EVP_MD_CTX_new()};
      for (size_t i = next++; i < files.size(); i = next++)
        digest_file(files[i], buffer, contexts, kinds);
      for (EVP_MD_CTX* context : contexts) EVP_MD_CTX_free(context);
    });
  }
  for (std::thread& thread : threads) thread.join();
  fmt::print("{} files\n", files.size());
  return 0;
}

// ---- the generated corpus ----

void write_random_file(const fs::path& path, uint64_t size, std::mt19937_64& random) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(64 * 1024 / 8);
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& word : block) word = random();
    const uint64_t length = std::min<uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
    written += length;
  }
}

void make_corpus(const fs::path& corpus) {
  if (fs::exists(corpus / ".complete")) return;
  fs::remove_all(corpus);
  std::mt19937_64 random(31);
  // Folders: each new one below a random earlier one less than 20 deep, so chains form.
  std::vector<std::pair<fs::path, int>> folders = {{corpus, 0}};
  while (folders.size() < 1500) {
    const auto& [parent, depth] = folders[random() % folders.size()];
    if (depth >= 20) continue;
    folders.emplace_back(parent / fmt::format("d{}", folders.size()), depth + 1);
  }
  // One chain straight down to the deepest level, so the depth is reached for sure.
  fs::path deep = corpus;
  for (int depth = 1; depth <= 20; ++depth)
    folders.emplace_back(deep /= fmt::format("deep{}", depth), depth);
  for (const auto& [folder, depth] : folders) fs::create_directories(folder);
  uint64_t total = 0;
  constexpr int kFiles = 19'870;
  for (int i = 0; i < kFiles; ++i) {
    uint64_t size;
    if (i % 1500 == 7) {
      size = 0;  // 13 empty files
    } else if (random() % 20 == 0) {
      // One in twenty between 64 KiB and 256 KiB, log-uniformly.
      size = static_cast<uint64_t>(65536.0 * std::pow(4.0, (random() % 1000) / 1000.0));
    } else {
      size = random() % 65536;
    }
    const fs::path& folder = folders[random() % folders.size()].first;
    write_random_file(folder / fmt::format("f{}.bin", i), size, random);
    total += size;
  }
  for (const uint64_t mib : {32, 48, 100, 200}) {
    const fs::path& folder = folders[random() % folders.size()].first;
    write_random_file(folder / fmt::format("large{}.bin", mib), mib << 20, random);
    total += mib << 20;
  }
  std::ofstream(corpus / ".complete") << total << "\n";
  fmt::print("made {}: {} files, {:.2f} GB\n", corpus.string(), kFiles + 4, total / 1e9);
}

// ---- the runs ----

void compare(const std::string& label, const std::vector<std::string>& ours,
             const std::vector<std::string>& floor, const fs::path& home) {
  run_timed(ours, home);  // warm-up: the cache, and the index on the first tree
  run_timed(floor, home);
  std::vector<double> wall, system, user, floor_wall, floor_system, floor_user;
  int exit_code = 0;
  for (int run = 0; run < kRuns; ++run) {
    const TimedRun a = run_timed(ours, home);
    const TimedRun b = run_timed(floor, home);
    wall.push_back(a.wall);
    system.push_back(a.system);
    user.push_back(a.user);
    floor_wall.push_back(b.wall);
    floor_system.push_back(b.system);
    floor_user.push_back(b.user);
    exit_code = std::max(exit_code, a.exit_code);
  }
  const double w = median(wall), s = median(system), fw = median(floor_wall),
               fs_ = median(floor_system);
  fmt::print("{}\n", label);
  fmt::print("  floor:   wall {:.2f} s, sys {:.2f} s, user {:.2f} s (medians of {})\n", fw, fs_,
             median(floor_user), kRuns);
  fmt::print(
      "  brackwen: wall {:.2f} s ({:.2f}x the floor, target <= 1.30: {}), sys {:.2f} s "
      "({:.2f}x, target <= 1.50: {}), user {:.2f} s, exit {}\n",
      w, w / fw, w / fw <= 1.3 ? "met" : "missed", s, s / fs_, s / fs_ <= 1.5 ? "met" : "missed",
      median(user), exit_code);
  fmt::print("  wall min-max {:.2f}-{:.2f} s against {:.2f}-{:.2f} s\n",
             *std::ranges::min_element(wall), *std::ranges::max_element(wall),
             *std::ranges::min_element(floor_wall), *std::ranges::max_element(floor_wall));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--floor") return run_floor(argv[2]);
  const char* bench_dir = std::getenv("BRACKWEN_BENCH_DIR");
  const fs::path base = bench_dir && *bench_dir ? bench_dir : "/tmp/brackwen-small-bench";
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string brackwen =
      argc > 1 ? argv[1] : (fs::path(self).parent_path() / "brackwen").string();
  const fs::path corpus = base / "corpus";
  make_corpus(corpus);
  const fs::path home = base / "home";
  fs::create_directories(home / "db" / "clamav");
  // One MD5 (of no file in the trees), its size and a name.
  std::ofstream(home / "db" / "clamav" / "one.hdb")
      << "0123456789abcdef0123456789abcdef:1234:Bench.One.MD5\n";

  std::vector<std::string> trees = {corpus.string()};
  const char* more = std::getenv("BRACKWEN_BENCH_TREES");
  std::string list = more != nullptr ? more : "/usr";
  for (size_t start = 0; start < list.size();) {
    const size_t end = std::min(list.find(':', start), list.size());
    if (end > start) trees.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  fmt::print("{} threads for the floor; {} runs each, in turn, after one warm-up\n", kFloorThreads,
             kRuns);
  for (const std::string& tree : trees) {
    compare(fmt::format("tree {}", tree), {brackwen, "--scan-json", tree}, {self, "--floor", tree},
            home);
  }
  return 0;
}
