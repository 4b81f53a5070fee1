// UpdateState: the signature update job's slot and log, kept in App.update.
#pragma once

#include "state/job_slot.h"
#include "update/line_log.h"

namespace brackwen {

struct UpdateState {
  // The log of the current or last job, in order: its most recent lines, each cut to a bounded
  // length, so that an updater flooding its output cannot grow it (or the update status) without
  // bound.
  LineLog lines;
  JobSlot slot;  // held while an update job runs
};

}  // namespace brackwen
