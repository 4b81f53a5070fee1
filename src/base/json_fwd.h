// The JSON document type by name alone, for headers that only declare functions taking or
// returning documents: the JSON library's forward declarations, without its definitions. Code
// that builds, reads or copies a document includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace brackwen {

using Json = nlohmann::ordered_json;

}  // namespace brackwen
