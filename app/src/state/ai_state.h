// AiState: the local-model job slot and what its jobs left behind, kept in App.ai.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ai/runtime_process.h"
#include "base/json.h"
#include "state/job_slot.h"

namespace brackwen {

struct AiState {
  JobSlot slot;  // the running job's text (the busy text) and the last job's failure
  std::unordered_map<std::string, Json> explained;  // file path text -> its stored explanation
  uint64_t done = 0;                                // download progress of the last pull
  uint64_t total = 0;
  // The runtime this process started and has not stopped through ai_stop, held so that it can
  // be stopped at exit whatever it runs as; none when this process started none.
  std::shared_ptr<RuntimeProcess> started_runtime;
};

}  // namespace brackwen
