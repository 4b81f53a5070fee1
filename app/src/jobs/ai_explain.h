// ai_explain: the local model explains the detections of one file of the last scan report.
//
// The command checks the request, takes the AI job slot with "explaining" and starts the job,
// which makes sure the runtime runs, asks the model about a report holding that one file (the
// file itself is never read or sent), passes the answer through the answer filter and stores it
// as an Explanation in AiState.explained under the file's path as the report spells it. The
// answer is stored and shown as text; nothing acts on it.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "jobs/job_thread.h"
#include "report/detection.h"
#include "state/app.h"

namespace brackwen {

// Checks, in order, each failure ending the command: "no scan report"; "{path} has no detection
// in the last scan" (paths compare by their elements); "no local model yet: get one on the
// MODELS screen"; the slot's refusal. Then starts the job.
Status start_explain(const std::shared_ptr<App>& app, std::string_view path,
                     const JobThreadStarter& start_thread = start_job_thread);

}  // namespace brackwen
