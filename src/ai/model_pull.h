// Having the runtime download one model, with its progress as it comes.
//
// Blocks its caller for the whole download (no time limit); the progress receiver runs on the
// calling thread. The runtime stores the model in the store it was started with; the pull
// itself writes no file.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "ai/runtime_http.h"
#include "ai/runtime_settings.h"
#include "base/error.h"

namespace brackwen {

// Called with (completed, total) for every stream line that is not blank and carries no error;
// figures a line lacks are 0.
using PullProgress = std::function<void(uint64_t completed, uint64_t total)>;

// POST "/api/pull" {model, stream: true} and reads the stream of JSON lines within `limits`.
// Succeeds when the last `status` seen is "success". Fails with the client's error (the request
// fails, the stream breaks, a line is not UTF-8 or is longer than the limit, or the runtime
// falls silent for the stall limit), "download failed: {error}" at the first line with an
// `error` text, or "download stopped before it finished (last word: {status})".
Status pull_model(const RuntimeSettings& settings, std::string_view name,
                  const PullProgress& progress, const RuntimeStreamLimits& limits = {});

}  // namespace brackwen
