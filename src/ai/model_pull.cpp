/*
 * Asks the runtime to download a model and follows the reply line by line, passing figures to the
 * receiver and remembering the latest status word. The stream ending normally is not enough: that
 * word decides whether the download succeeded.
 */
#include "ai/model_pull.h"

#include <string>

#include "ai/runtime_http.h"
#include "base/json.h"
#include "base/utf8.h"

namespace brackwen {
namespace {

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Anything but a non-negative integer counts as 0, including a negative number, a fraction or
// text.
uint64_t figure(const Json& line, const char* key) {
  if (!line.is_object()) return 0;
  const auto value = line.find(key);
  if (value == line.end() || !value->is_number_unsigned()) return 0;
  return value->get<uint64_t>();
}

}  // namespace

Status pull_model(const RuntimeSettings& settings, std::string_view name,
                  const PullProgress& progress, const RuntimeStreamLimits& limits) {
  Json request = Json::object();
  request["model"] = std::string(name);
  request["stream"] = true;
  std::string last_word;
  auto pulled = runtime_post_lines(
      settings, "/api/pull", request,
      [&](std::string_view line) -> Status {
        if (!is_valid_utf8(line)) return fail("the download stream holds a line that is not UTF-8");
        if (is_blank(line)) return {};
        // A line that is not JSON becomes null: it still reports progress as (0, 0) and clears the
        // status word.
        const Json value = parse_json(line).value_or(Json(nullptr));
        if (value.is_object()) {
          const auto error = value.find("error");
          if (error != value.end() && error->is_string()) {
            return fail("download failed: {}", error->get<std::string>());
          }
        }
        // Cleared on each line that gets here, so "success" counts only when the last non-blank
        // line carries it.
        last_word.clear();
        if (value.is_object()) {
          const auto status = value.find("status");
          if (status != value.end() && status->is_string()) last_word = status->get<std::string>();
        }
        progress(figure(value, "completed"), figure(value, "total"));
        return {};
      },
      limits);
  if (!pulled) return pulled;
  if (last_word != "success") {
    return fail("download stopped before it finished (last word: {})", last_word);
  }
  return {};
}

}  // namespace brackwen
