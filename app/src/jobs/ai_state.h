// AiState: the local-model job slot and what its jobs left behind, kept in App.ai.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/json.h"

namespace brackwen {

struct AiState {
  std::optional<std::string> busy;   // the running job's text; present while a job holds the slot
  std::optional<std::string> error;  // the last job's failure, message and causes
  std::unordered_map<std::string, Json> explained;  // file path text -> its stored explanation
  uint64_t done = 0;                 // download progress of the last pull
  uint64_t total = 0;
  bool started_runtime = false;      // this process started the local runtime
};

}  // namespace brackwen
