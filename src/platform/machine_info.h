// What the system says about the machine: processor, logical processors, memory, and the video
// memory its graphics drivers report.
//
// Each call reads the system afresh; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brackwen {

struct MachineInfo {
  std::string cpu;         // the first processor's brand text, trimmed; empty when none is given
  uint32_t cores = 0;      // logical processors
  uint64_t ram_bytes = 0;  // total physical memory
};

// The processor and memory figures; unknown figures are empty or 0.
MachineInfo read_machine_info();

// A graphics card as its kernel driver reports it.
struct DriverVideoMemory {
  std::string card;    // the card's name in the driver's folder ("card0")
  uint64_t bytes = 0;  // its video memory
};

// The cards that report their video memory (/sys/class/drm/card*/device/mem_info_vram_total),
// ordered by card number; empty when none does.
std::vector<DriverVideoMemory> read_driver_video_memory();

}  // namespace brackwen
