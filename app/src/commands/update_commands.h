// The update status: everything the SIGNATURES screen shows, read afresh on every call.
#pragma once

#include "base/json_fwd.h"
#include "state/app.h"

namespace brackwen {

// Body of `update_status`: {"running", "lines", "last", "signatures", "rules", "load",
// "updater"} in this order. Holds App.update for the whole answer (its file reads and the
// updater look-up included) and takes App.load_status inside it. Never fails: a source that is
// missing or unreadable gives null or an empty list.
Json collect_update_status(App& app);

}  // namespace brackwen
