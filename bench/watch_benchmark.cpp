// The folder watch under load, observed from outside the way a user's disk would see it.
//
// Phase 1 (idle): the watch started on each of three trees of 10,000 folders (100 folders of
// 100, one folder of 10,000, and a chain 10,000 deep); prints, for each, how many folders got a
// watch, the resident memory above the figure of the process just before that watch started, the
// peak above it, and the most folder handles the process was seen holding open at once.
// Phase 2 (burst): 10,000 small files written into a watched tree of 100 folders as fast as
// possible while one 200 MiB file is written 4 MiB every 100 ms. The benchmark watches every
// read of those files through a notifier of its own (a closed read-only open is one scan), and
// prints how long until every file was scanned, the peak memory, and how many files were scanned
// before they had settled (a read finished less than 800 ms after the file's last write began:
// a scan that surely did not wait for the quiet time) or more than once.
// Arguments (optional): the folder to work in (default: the temporary folder). Each idle figure is
// taken in a process of its own, the program run again with a second argument naming the shape
// ("chain", "flat" or "tree"), so that no shape's memory shows in another's.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/signature_loading.h"
#include "jobs/watch_job.h"
#include "platform/environment.h"
#include "state/app.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kBurstFiles = kFolders * kFilesPerFolder;
constexpr size_t kSlowChunk = 4u << 20;
constexpr int kSlowChunks = 50;  // 200 MiB
constexpr auto kQuiet = 800ms;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Every finished read of a file in the observed folders, with when it was seen.
class ReadObserver {
 public:
  ReadObserver() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  ~ReadObserver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void observe(const fs::path& folder) {
    const int watch = ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE | IN_Q_OVERFLOW);
    if (watch >= 0) folders_[watch] = folder;
  }

  void start() {
    thread_ = std::thread([this] {
      alignas(inotify_event) std::array<char, 1 << 18> buffer;
      while (!stop_) {
        const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got <= 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
          if (event->len > 0 && !(event->mask & IN_ISDIR)) {
            reads_[folders_[event->wd] / event->name].push_back(now);
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    });
  }

  std::map<fs::path, std::vector<Clock::time_point>> reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  bool overflowed() {
    std::lock_guard lock(mutex_);
    return overflowed_;
  }

 private:
  int fd_;
  std::map<int, fs::path> folders_;  // filled before start()
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<fs::path, std::vector<Clock::time_point>> reads_;  // guarded by mutex_
  bool overflowed_ = false;                                   // guarded by mutex_
  std::thread thread_;
};

// The i-th leaf folder of a tree of up to 10,000 leaves: "{i / 100}/{i % 100}".
fs::path leaf(const fs::path& root, int i) {
  return root / fmt::format("{:02}", i / 100) / fmt::format("{:02}", i % 100);
}

void make_folders(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) fs::create_directories(leaf(root, i));
}

void make_flat(const fs::path& root, int count) {
  for (int i = 0; i < count; ++i) fs::create_directories(root / fmt::format("{:05}", i));
}

// A chain of `count` folders named "d", each in the one before; made and removed through
// descriptors, since its deep paths are longer than the system accepts.
void make_chain(const fs::path& root, int count) {
  fs::create_directories(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < count && fd >= 0; ++i) {
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
}

void remove_chain(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (int next; fd >= 0 && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
       ++depth) {
    ::close(fd);
    fd = next;
  }
  for (; fd >= 0 && depth > 0; --depth) {
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
  fs::remove_all(root);
}

bool start_watching(brackwen::App& app, const fs::path& tree) {
  app.settings.value.watch_extra = {tree};
  brackwen::Status started = brackwen::start_watch(app, false);
  if (!started) std::fprintf(stderr, "watch: %s\n", started.error().full_text().c_str());
  return started.has_value();
}

// The folder watches this process holds, over all its notifiers, and the folders it holds open.
struct Handles {
  size_t watches = 0;
  size_t folders = 0;
};

Handles count_handles() {
  Handles handles;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (error) continue;
    if (target == "anon_inode:inotify") {
      std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
      for (std::string line; std::getline(info, line);)
        handles.watches += line.starts_with("inotify wd:");
    } else if (fs::is_directory(target, error)) {
      ++handles.folders;
    }
  }
  return handles;
}

// Watches `tree` until the number of watches has stood still for a second; prints the figures.
bool measure_idle(brackwen::App& app, const char* name, const fs::path& tree) {
  const double rss_before = status_mib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  if (!start_watching(app, tree)) return false;
  size_t most_folders = 0;
  Handles now;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(100ms);
    const Handles next = count_handles();
    most_folders = std::max(most_folders, next.folders);
    still = next.watches == now.watches ? still + 1 : 0;
    now = next;
  }
  const double rss = status_mib("VmRSS");
  const double peak = status_mib("VmHWM");
  stop_watch(app);
  std::this_thread::sleep_for(500ms);
  std::printf(
      "idle, %s: %zu folders watched, %.1f MiB above %.1f MiB without the watch (peak %.1f MiB "
      "above), at most %zu folder handles open\n",
      name, now.watches, rss - rss_before, rss_before, peak - rss_before, most_folders);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brackwen;
  const fs::path work = (argc > 1 ? fs::path(argv[1]) : temp_dir()) / "brackwen-watch-bench";
  if (argc <= 2) fs::remove_all(work);
  fs::create_directories(work / "data/db/hashes");
  fs::create_directories(work / "profile");
  std::ofstream(work / "data/db/hashes/own.txt")
      << "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Own\n";
  ::setenv("HOME", (work / "profile").c_str(), 1);  // no default folder is watched
  ::unsetenv("USERPROFILE");

  App app(work / "data");
  load_signatures(app);

  // Phase 1: idle memory on 10,000 folders, in three shapes, each in a process of its own.
  if (argc > 2) {
    const std::string_view shape = argv[2];
    if (shape == "chain") return measure_idle(app, "chain", work / "chain") ? 0 : 1;
    if (shape == "flat") return measure_idle(app, "flat tree", work / "flat") ? 0 : 1;
    return measure_idle(app, "100 x 100 tree", work / "idle") ? 0 : 1;
  }
  make_folders(work / "idle", 10000);
  make_flat(work / "flat", 10000);
  make_chain(work / "chain", 10000);
  for (const char* shape : {"chain", "flat", "tree"}) {
    std::fflush(stdout);
    const std::string again =
        fmt::format("'{}' '{}' {}", argv[0], work.parent_path().string(), shape);
    if (std::system(again.c_str()) != 0) return 1;
  }
  remove_chain(work / "chain");

  // Phase 2: the burst and the slow writer.
  const fs::path tree = work / "tree";
  make_folders(tree, kFolders);
  fs::create_directories(tree / "slow");
  ReadObserver observer;
  for (int i = 0; i < kFolders; ++i) observer.observe(leaf(tree, i));
  observer.observe(tree / "slow");
  observer.start();
  if (!start_watching(app, tree)) return 1;
  // The worker adds its watches on its own thread: the burst begins once a probe was counted.
  const uint64_t before_probe = app.watch_scanned->load();
  for (int i = 0; app.watch_scanned->load() == before_probe; ++i) {
    if (i == 3000) {
      std::printf("the watch never reported its probe file\n");
      return 1;
    }
    if (i % 100 == 0) std::ofstream(tree / "probe.txt") << i;  // again, in case it came too early
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1s);  // a second notice of the probe settles too
  const uint64_t scanned_before = app.watch_scanned->load();

  const fs::path slow_file = tree / "slow" / "download.bin";
  Clock::time_point slow_last_write;
  std::thread slow_writer([&] {
    const std::string chunk(kSlowChunk, 's');
    std::ofstream out(slow_file, std::ios::binary);
    for (int i = 0; i < kSlowChunks; ++i) {
      slow_last_write = Clock::now();
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      out.flush();
      std::this_thread::sleep_for(100ms);
    }
  });

  std::map<fs::path, Clock::time_point> last_write;
  const auto burst_start = Clock::now();
  for (int i = 0; i < kBurstFiles; ++i) {
    const fs::path file = leaf(tree, i % kFolders) / fmt::format("file-{:05}.txt", i);
    last_write[file] = Clock::now();
    std::ofstream(file, std::ios::binary) << "burst file " << i << '\n';
  }
  const auto burst_written = Clock::now();
  slow_writer.join();
  last_write[slow_file] = slow_last_write;

  // Wait until every file was read and counted, then a while longer for any late second scan.
  const uint64_t expected = scanned_before + last_write.size();
  const auto deadline = Clock::now() + 600s;
  Clock::time_point all_scanned;
  for (;;) {
    const auto reads = observer.reads();
    size_t read = 0;
    for (const auto& [file, when] : last_write) read += reads.contains(file) ? 1 : 0;
    if (read == last_write.size() && app.watch_scanned->load() >= expected) {
      all_scanned = Clock::now();
      break;
    }
    if (Clock::now() > deadline) {
      std::printf("gave up: %zu of %zu files scanned after 600 s\n", read, last_write.size());
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(3s);
  const uint64_t counted = app.watch_scanned->load() - scanned_before;
  stop_watch(app);

  const auto reads = observer.reads();
  size_t early = 0;
  size_t repeated = 0;
  Clock::time_point last_burst_read = burst_start;
  for (const auto& [file, written] : last_write) {
    const std::vector<Clock::time_point>& times = reads.at(file);
    if (times.size() > 1) ++repeated;
    if (times.front() - written < kQuiet) ++early;
    if (file != slow_file) last_burst_read = std::max(last_burst_read, times.front());
  }
  const auto& slow_reads = reads.at(slow_file);
  std::printf("burst: %d files written in %.2f s; all scanned %.2f s after the first write\n",
              kBurstFiles, seconds_between(burst_start, burst_written),
              seconds_between(burst_start, last_burst_read));
  std::printf(
      "slow file: 200 MiB in %d writes 100 ms apart; scanned %zu time(s), %.2f s after its last "
      "write\n",
      kSlowChunks, slow_reads.size(), seconds_between(slow_last_write, slow_reads.front()));
  std::printf(
      "everything scanned %.2f s after the burst began; watch_scanned counted %llu of %zu\n",
      seconds_between(burst_start, all_scanned), static_cast<unsigned long long>(counted),
      last_write.size());
  std::printf(
      "scanned before settled: %zu; scanned more than once: %zu; observer lost notices: %s\n",
      early, repeated, observer.overflowed() ? "yes" : "no");
  std::printf("peak resident memory: %.1f MiB\n", status_mib("VmHWM"));
  fs::remove_all(work);
  return early == 0 && repeated == 0 && counted == last_write.size() ? 0 : 1;
}
