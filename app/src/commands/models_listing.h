// models: everything the MODELS screen shows, gathered in one answer.
#pragma once

#include "base/json_fwd.h"
#include "state/app.h"

namespace brackwen {

// {hardware, gpu_budget, cpu_budget, pick, models, runtime, installed, in_your_ollama, busy,
// done, total, error}. Probes the machine on first use in the process, asks the runtime for its
// status and lists both model stores without any lock; App.ai is held only to copy the job
// fields. Changes nothing; never fails. Runs on the pool for blocking work.
Json list_models(App& app);

}  // namespace brackwen
