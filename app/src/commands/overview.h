// The overview: one object telling the page what state the whole application is in.
#pragma once

#include <optional>

#include "base/json_fwd.h"
#include "state/app.h"
#include "tools/tool_location.h"

namespace brackwen {

// {"path", "source", "runs"} of a found tool ("runs": whether the path names a program file this
// process may run, false for an override variable that names nothing); none for none.
std::optional<Json> tool_location_to_value(std::optional<ToolLocation> location);

// Body of `overview`: {"version", "os", "home", "load", "signatures", "db_dir", "last_update",
// "engine", "updater", "vault_items", "watch", "updating", "scanning"}, every value read afresh;
// each source that cannot be read gives its fallback (empty, null or 0). Creates the vault
// folder when it is missing. Takes App's locks one at a time. Never fails.
Json overview_json(App& app);

}  // namespace brackwen
