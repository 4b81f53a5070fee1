/*
 * Turns the state of a signature load into the JSON object the page reads, and tells whether a
 * load is still running. The variant's active alternative picks both the "state" text and the
 * fields beside it.
 */
#include "state/load_status.h"

#include "base/json.h"

namespace brackwen {
namespace {

// Has one overload for each alternative of LoadStatus, so std::visit stops compiling if an
// alternative is added without its own form here.
struct ToValue {
  Json operator()(const LoadingStatus& loading) const {
    Json value = Json::object();
    value["state"] = "loading";
    value["since_unix"] = loading.since_unix;
    return value;
  }
  Json operator()(const ReadyStatus& ready) const {
    Json value = Json::object();
    value["state"] = "ready";
    value["lines"] = ready.lines;
    // Without an index the key is still written, as null.
    value["index"] = ready.index ? Json(*ready.index) : Json(nullptr);
    value["seconds"] = ready.seconds;
    value["warnings"] = ready.warnings;
    return value;
  }
  Json operator()(const NoSignaturesStatus&) const {
    Json value = Json::object();
    value["state"] = "no-signatures";
    return value;
  }
  Json operator()(const FailedStatus& failed) const {
    Json value = Json::object();
    value["state"] = "failed";
    value["error"] = failed.error;
    return value;
  }
};

}  // namespace

Json load_status_to_value(const LoadStatus& status) { return std::visit(ToValue{}, status); }

bool is_loading(const LoadStatus& status) { return std::holds_alternative<LoadingStatus>(status); }

}  // namespace brackwen
