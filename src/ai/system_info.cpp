/*
 * Describes the machine for the model rating and writes that description as JSON. probe_system
 * takes processor and memory from read_machine_info, then asks nvidia-smi for graphics cards and
 * turns to the drivers' figures only if that yields no card. run_hidden_tool bounds the outside
 * program in time and output, and parse_nvidia_gpus reads its lines without failing on odd ones.
 */
#include "ai/system_info.h"

#include "base/json.h"
#include "base/utf8.h"
#include "platform/machine_info.h"
#include "platform/process.h"

namespace brackwen {
namespace {

std::string trim(std::string_view text) { return std::string(trim_unicode_space(text)); }

std::vector<GpuInfo> nvidia_gpus() {
  auto output = run_hidden_tool("nvidia-smi",
                                {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  if (!output) return {};
  return parse_nvidia_gpus(*output);
}

std::vector<GpuInfo> driver_gpus() {
  std::vector<GpuInfo> gpus;
  for (const DriverVideoMemory& card : read_driver_video_memory()) {
    gpus.push_back(GpuInfo{.name = card.card, .vendor = "", .vram_bytes = card.bytes});
  }
  return gpus;
}

}  // namespace

std::optional<std::string> run_hidden_tool(std::string_view program,
                                           const std::vector<std::string>& arguments) {
  auto run = run_captured(
      ProcessCommand{.program = std::string(program), .search_path = true, .arguments = arguments},
      kProbeToolTimeLimit, kProbeToolOutputBytes);
  // A tool that could not start, ran out of time or exited with another code gives none, which
  // nvidia_gpus turns into an empty list.
  if (!run || !run->status.success()) return std::nullopt;
  std::string_view output = run->output;
  // A cut line could read as a card with a smaller memory figure than the tool gave.
  if (run->output_cut) output = output.substr(0, output.rfind('\n') + 1);
  return to_utf8_lossy(output);
}

namespace {

// An unsigned decimal number with at most one leading "+"; none for anything else, empty text
// or a value beyond 64 bits.
std::optional<uint64_t> parse_unsigned_figure(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. At 1844674407370955161 a next digit 5
    // passes and reaches UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::vector<GpuInfo> parse_nvidia_gpus(std::string_view output) {
  constexpr uint64_t kMebibyte = 1'048'576;
  std::vector<GpuInfo> gpus;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // The last comma splits, because a card's name may hold commas itself. "Card A, 8192" gives
    // 8192 MiB, or 8589934592 bytes; a card with an unreadable figure is still listed, without
    // one.
    if (const std::size_t comma = line.rfind(','); comma != std::string_view::npos) {
      std::optional<uint64_t> mebibytes = parse_unsigned_figure(trim(line.substr(comma + 1)));
      std::optional<uint64_t> bytes;
      if (mebibytes && *mebibytes <= UINT64_MAX / kMebibyte) bytes = *mebibytes * kMebibyte;
      gpus.push_back(GpuInfo{.name = trim(line.substr(0, comma)),
                             .vendor = "NVIDIA",
                             .vram_bytes = bytes,
                             .unified = false});
    }
    // Must come before the next line: npos + 1 is 0, so nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return gpus;
}

SystemInfo probe_system() {
  const MachineInfo machine = read_machine_info();
  SystemInfo system{.os = "linux",
                    .arch = "x86_64",
                    .cpu = trim(machine.cpu),
                    .cores = machine.cores,
                    .ram_bytes = machine.ram_bytes};
  system.gpus = nvidia_gpus();
  if (system.gpus.empty()) system.gpus = driver_gpus();
  return system;
}

Json serialize_gpu_info(const GpuInfo& gpu) {
  Json value = Json::object();
  value["name"] = gpu.name;
  value["vendor"] = gpu.vendor;
  // null keeps an unknown size apart from a size of 0.
  value["vram_bytes"] = gpu.vram_bytes ? Json(*gpu.vram_bytes) : Json(nullptr);
  value["unified"] = gpu.unified;
  return value;
}

Json serialize_system_info(const SystemInfo& system) {
  Json gpus = Json::array();
  for (const GpuInfo& gpu : system.gpus) gpus.push_back(serialize_gpu_info(gpu));
  Json value = Json::object();
  value["os"] = system.os;
  value["arch"] = system.arch;
  value["cpu"] = system.cpu;
  value["cores"] = system.cores;
  value["ram_bytes"] = system.ram_bytes;
  value["gpus"] = std::move(gpus);
  value["apple_silicon"] = system.apple_silicon;
  return value;
}

}  // namespace brackwen
