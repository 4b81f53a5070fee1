// The machine as the model rating sees it: processor, memory and graphics adapters.
//
// probe_system reads the system and runs outside programs (nvidia-smi), so it may take seconds;
// it takes no lock. The parsers are pure. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace brackwen {

struct GpuInfo {
  std::string name;                    // trimmed
  std::string vendor;                  // "NVIDIA" from nvidia-smi, empty from the driver folder
  std::optional<uint64_t> vram_bytes;  // none when the tool gave no number
  bool unified = false;                // always false as probed here
};

struct SystemInfo {
  std::string os;    // "linux", the system the program is built for
  std::string arch;  // "x86_64"
  std::string cpu;
  uint32_t cores = 0;
  uint64_t ram_bytes = 0;
  std::vector<GpuInfo> gpus;   // in the order the tool listed them
  bool apple_silicon = false;  // always false as probed here
};

// A probe tool that has not finished by then is ended and counts as having printed nothing.
inline constexpr std::chrono::seconds kProbeToolTimeLimit{10};

// Of a probe tool's output, only this much is kept: the probe needs a short line per
// graphics card, and a tool that prints without end must not fill the program's memory.
inline constexpr std::size_t kProbeToolOutputBytes = 16 * 1024;

// Runs `program` (a bare name, looked up in PATH) with `arguments`, output captured, standard
// error discarded, for at most kProbeToolTimeLimit. Returns its standard output as lossy UTF-8
// when it started and exited with code 0; none otherwise. Of a longer output only its first
// kProbeToolOutputBytes are taken, up to their last line feed, so no line is cut short.
std::optional<std::string> run_hidden_tool(std::string_view program,
                                           const std::vector<std::string>& arguments);

// The adapters in nvidia-smi's "name, memory MiB" lines: each line with a comma is cut at its
// last comma; a memory part that is not an unsigned decimal number (one "+" allowed) gives no
// figure. Lines end at line feeds, one carriage return before each dropped.
std::vector<GpuInfo> parse_nvidia_gpus(std::string_view output);

// Probes the machine: processor and memory, then the adapters from nvidia-smi, else the video
// memory the kernel's graphics drivers report.
SystemInfo probe_system();

Json serialize_gpu_info(const GpuInfo& gpu);
Json serialize_system_info(const SystemInfo& system);

}  // namespace brackwen
