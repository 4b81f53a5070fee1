// The vault's costs: the scrambler's throughput, and moving a file into the vault and restoring
// it, for a 32 MiB and a 256 MiB file (the largest a scan hands over), with the peak memory the
// process reached (a move passes the file through in pieces and should add a few MiB; a restore
// holds the file whole). A move is timed as the scan job makes it, with the digest the scan
// recorded, and as for a file the scan did not read, whose digest the move reads first.
// Argument (optional): the folder to work in (default: the temporary folder).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/digest.h"
#include "base/hex.h"
#include "platform/environment.h"
#include "quarantine/vault_folder.h"
#include "quarantine/vault_items.h"
#include "quarantine/vault_move.h"
#include "quarantine/vault_scrambler.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's peak resident memory in MiB, from /proc/self/status (VmHWM).
double peak_resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Resets the peak to the memory in use now (Linux 4.0 and later), so that each step shows its own.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace brackwen;
  const fs::path work = (argc > 1 ? fs::path(argv[1]) : temp_dir()) / "brackwen-vault-bench";
  fs::remove_all(work);
  auto vault = vault_dir(work);
  if (!vault) {
    std::fprintf(stderr, "vault: %s\n", vault.error().full_text().c_str());
    return 1;
  }

  const std::vector<Detection> detections = {{EngineKind::kHashList, "Bench", "bench"}};
  for (std::size_t mib : {32u, 256u}) {
    for (bool recorded : {true, false}) {
      const fs::path file = work / fmt::format("file-{}.bin", mib);
      Sha256 sha256;
      sha256.start();
      {
        // Written in pieces, so that making the file does not raise the peak itself.
        const std::string piece = pattern_bytes(1u << 20);
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < mib; ++i) {
          out.write(piece.data(), piece.size());
          sha256.feed(piece);
        }
      }
      auto root = HeldFolder::open(work);
      if (!root) {
        std::fprintf(stderr, "holding %s: %s\n", work.c_str(), root.error().full_text().c_str());
        return 1;
      }
      ScannedFile scanned{.root = std::make_shared<const HeldFolder>(std::move(*root))};
      if (recorded) {
        scanned.sha256 = to_hex(sha256.finish());
        scanned.size = mib << 20;
      }
      reset_peak_resident();
      const double before = peak_resident_mib();
      auto start = Clock::now();
      auto item = move_to_vault(*vault, file, detections, scanned);
      const double move_seconds = seconds_since(start);
      const double after = peak_resident_mib();
      if (!item) {
        std::fprintf(stderr, "move: %s\n", item.error().full_text().c_str());
        return 1;
      }
      start = Clock::now();
      auto restored = restore_vault_item(*vault, item->id);
      const double restore_seconds = seconds_since(start);
      if (!restored) {
        std::fprintf(stderr, "restore: %s\n", restored.error().full_text().c_str());
        return 1;
      }
      fmt::print(
          "{} MiB, digest {}: move {:.3f} s (peak memory {:.0f} MiB -> {:.0f} MiB), "
          "restore {:.3f} s\n",
          mib, recorded ? "recorded" : "read first", move_seconds, before, after, restore_seconds);
      fs::remove(file);
    }
  }
  {
    std::string buffer = pattern_bytes(64u << 20);
    const auto start = Clock::now();
    scramble_vault_bytes("1700000000-0123456789ab", buffer);
    const double seconds = seconds_since(start);
    fmt::print("scramble 64 MiB: {:.3f} s ({:.0f} MiB/s)\n", seconds, 64 / seconds);
  }

  fs::remove_all(work);
  return 0;
}
