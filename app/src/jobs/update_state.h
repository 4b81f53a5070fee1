// UpdateState: the signature update job's slot and log, kept in App.update.
#pragma once

#include <string>
#include <vector>

namespace brackwen {

struct UpdateState {
  std::vector<std::string> lines;  // the log of the current or last job, in order
  bool running = false;            // an update job holds the slot
};

}  // namespace brackwen
