// The full-engine pass with the real ClamAV daemon on real signatures.
//
// Starts clamd (found as the program finds it) for a private engine folder with the databases of
// a folder, and prints: the time from start to the first answer, the round trip of one PING, the
// time of one MULTISCAN of a folder tree, the time of a stop (and how the daemon ended: by itself
// or killed), and the cost of one tool look-up (which the overview pays on every poll). Arguments
// (optional): the database folder (default: the shared official extract) and the folder to scan
// (default: /usr/share/doc).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clamd/resident_client.h"
#include "clamd/resident_engine.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "platform/environment.h"
#include "tools/engine_dirs.h"
#include "tools/tool_location.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace brackwen;
  const fs::path database = argc > 1 ? argv[1] : "/work/shared/data/clamav-official-extract";
  const fs::path target = argc > 2 ? argv[2] : "/usr/share/doc";
  const fs::path engine = temp_dir() / "brackwen-clamd-bench";

  constexpr int kLookups = 2000;
  auto look_up_start = Clock::now();
  for (int i = 0; i < kLookups; ++i) {
    (void)find_tool("clamd", "BRACKWEN_CLAMD", engine_dir_candidates(std::nullopt));
  }
  fmt::print("find_tool(clamd): {:.1f} us per call\n",
             seconds_since(look_up_start) / kLookups * 1e6);

  auto start = Clock::now();
  auto daemon = start_resident_engine(engine, database, engine_dir_candidates(std::nullopt),
                                      std::chrono::seconds(240));
  if (!daemon) {
    fmt::print(stderr, "start failed: {}\n", daemon.error().full_text());
    return 1;
  }
  const fs::path socket = daemon->files.socket;
  fmt::print("start until answering ({}): {:.2f} s\n", database.string(), seconds_since(start));

  auto ping_start = Clock::now();
  constexpr int kPings = 200;
  for (int i = 0; i < kPings; ++i) (void)resident_ping(socket);
  fmt::print("ping round trip: {:.0f} us\n", seconds_since(ping_start) / kPings * 1e6);

  auto scan_start = Clock::now();
  const std::vector<fs::path> roots{target};
  auto scan = resident_multiscan(socket, roots, {}, ReplyWait{});
  if (scan) {
    fmt::print("multiscan {}: {:.2f} s, {} hits, {} unscanned\n", target.string(),
               seconds_since(scan_start), scan->hits.size(), scan->unscanned);
  } else {
    fmt::print(stderr, "multiscan failed: {}\n", scan.error().full_text());
  }

  auto stop_start = Clock::now();
  stop_resident_engine(*daemon);
  auto ended = daemon->child.wait();
  fmt::print("stop: {:.2f} s ({})\n", seconds_since(stop_start),
             ended ? ended->text() : ended.error().full_text());
  return scan ? 0 : 1;
}
