// LoadStatus: how the last or current signature load went, as the page shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_fwd.h"

namespace brackwen {

struct LoadingStatus {
  uint64_t since_unix = 0;  // when the load began; 0 for a clock before 1970
};

struct ReadyStatus {
  std::vector<std::string> lines;     // the engine summary lines of the loaded set
  std::optional<std::string> index;   // how the signature index was used, when there is one
  double seconds = 0;                 // wall time of the load
  std::vector<std::string> warnings;  // the loader's warnings, in its order
};

struct NoSignaturesStatus {};

struct FailedStatus {
  std::string error;  // the load error's message followed by its causes
};

using LoadStatus = std::variant<LoadingStatus, ReadyStatus, NoSignaturesStatus, FailedStatus>;

// {"state": "loading"|"ready"|"no-signatures"|"failed", then the state's fields in order}.
Json load_status_to_value(const LoadStatus& status);

// True while a load is running.
bool is_loading(const LoadStatus& status);

}  // namespace brackwen
