/*
 * Builds a new loopback client for each exchange and reads the reply in one of two ways.
 * fetch_json takes it whole and parses it, serving both the GET and the POST form;
 * runtime_post_lines passes it on line by line and lets the receiver end the exchange early.
 */
#include "ai/runtime_http.h"

#include <string>

#include "base/json.h"
#include "net/http_client.h"

namespace brackwen {
namespace {

// Whole-document calls set no stall limit, so a runtime_post_json without a time limit waits as
// long as the runtime takes.
HttpClient runtime_client(std::optional<std::chrono::milliseconds> time_limit,
                          std::optional<std::chrono::milliseconds> stall_limit = std::nullopt) {
  return HttpClient(HttpClientConfig{.reach = HttpReach::kLoopback,
                                     .user_agent = "",
                                     .timeout = time_limit,
                                     .stall_timeout = stall_limit,
                                     .error_status_fails = false});
}

std::string runtime_url(const RuntimeSettings& settings, std::string_view path) {
  return settings.base_url() + std::string(path);
}

Result<Json> fetch_json(const HttpRequest& request,
                        std::optional<std::chrono::milliseconds> time_limit) {
  auto reply = runtime_client(time_limit).fetch(request, kMaxRuntimeReplyBytes);
  if (!reply) return fail(reply.error());
  // An error reply that holds valid JSON counts as success here; the caller has to look for the
  // error inside the document.
  return parse_json(reply->body);
}

}  // namespace

Result<Json> runtime_get_json(const RuntimeSettings& settings, std::string_view path) {
  return fetch_json(HttpRequest{.url = runtime_url(settings, path)}, kRuntimeQueryTimeLimit);
}

Result<Json> runtime_post_json(const RuntimeSettings& settings, std::string_view path,
                               const Json& body,
                               std::optional<std::chrono::milliseconds> time_limit) {
  return fetch_json(
      HttpRequest{.url = runtime_url(settings, path), .json_body = to_pretty_json(body)},
      time_limit);
}

Status runtime_post_lines(const RuntimeSettings& settings, std::string_view path, const Json& body,
                          const RuntimeLineReceiver& on_line, const RuntimeStreamLimits& limits) {
  // A LineVerdict carries no error, so the receiver's error is kept here until the exchange
  // returns.
  std::optional<Error> stopped;
  auto exchange =
      runtime_client(std::nullopt, limits.stall_limit)
          .fetch_lines(
              HttpRequest{.url = runtime_url(settings, path), .json_body = to_pretty_json(body)},
              [&](std::string_view line) {
                if (auto taken = on_line(line); !taken) {
                  stopped = taken.error();
                  return LineVerdict::kStop;
                }
                return LineVerdict::kMore;
              },
              limits.max_line_bytes);
  // Tested before `exchange`, so the receiver's own error wins whatever fetch_lines reports after
  // a stop.
  if (stopped) return fail(*std::move(stopped));
  if (!exchange) return fail(exchange.error());
  return {};
}

}  // namespace brackwen
