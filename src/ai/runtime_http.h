// The HTTP exchanges with the local runtime, all under one set of conventions.
//
// Plain HTTP to 127.0.0.1 at the settings' port, never through a proxy and never redirected off
// the loopback address; a client of its own for every request, nothing kept between requests;
// one time limit over the whole exchange, chosen per call. A reply's HTTP status is never a
// failure in itself: the body is read whatever the status, so the runtime's own error text
// reaches the caller. Request bodies are JSON with a two-space indent, sent as
// "application/json; charset=utf-8". A failed request fails with the HTTP client's own error.
// Thread-safe; every call blocks its caller for the exchange.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "ai/runtime_settings.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace brackwen {

// The limit of the status requests.
inline constexpr std::chrono::seconds kRuntimeQueryTimeLimit{3};
// A reply read as one JSON document is read whole, at most this long.
inline constexpr std::size_t kMaxRuntimeReplyBytes = 10 * 1024 * 1024;

// GET base address + `path` within kRuntimeQueryTimeLimit; the body as one JSON document. Fails
// when nothing answers, the body is longer than kMaxRuntimeReplyBytes or is not JSON.
Result<Json> runtime_get_json(const RuntimeSettings& settings, std::string_view path);

// POST `body` to base address + `path` within `time_limit` (none: no limit); the reply's body
// as one JSON document, failing as runtime_get_json does.
Result<Json> runtime_post_json(const RuntimeSettings& settings, std::string_view path,
                               const Json& body,
                               std::optional<std::chrono::milliseconds> time_limit);

// What a line receiver answers: go on reading, or stop here with this error.
using RuntimeLineReceiver = std::function<Status(std::string_view line)>;

// The bounds of a stream of lines, which has no time limit as a whole (a download of gigabytes
// takes long): one line may not grow past `max_line_bytes`, and the runtime may not fall silent
// for longer than `stall_limit`.
struct RuntimeStreamLimits {
  std::size_t max_line_bytes = 4 * 1024 * 1024;
  std::chrono::milliseconds stall_limit = std::chrono::minutes(1);
};

// POST `body` to base address + `path` with no time limit, and hands the reply's body to
// `on_line` line by line as it arrives (line feeds removed, with a carriage return before one),
// whatever the status. Stops at the first error `on_line` returns and fails with it; fails with
// the client's error when the exchange fails, a line is longer than the limit or nothing arrives
// for the stall limit.
Status runtime_post_lines(const RuntimeSettings& settings, std::string_view path, const Json& body,
                          const RuntimeLineReceiver& on_line,
                          const RuntimeStreamLimits& limits = {});

}  // namespace brackwen
