// What an explanation asks the model, and how its answer comes back.
//
// The prompt lists the detections of a report as JSON inside a fenced block; the chat sends it
// with a fixed system message to the runtime and returns the answer without its reasoning block.
// The prompt builders are pure; runtime_chat blocks for up to 600 s. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "ai/runtime_settings.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "report/scan_report.h"

namespace brackwen {

// The system message of every explanation.
extern const std::string_view kExplainSystemPrompt;
// The banner shown above every explanation.
extern const std::string_view kAdviceBanner;

// The limit of one chat exchange, from connecting until the reply has been read.
inline constexpr std::chrono::seconds kChatTimeLimit{600};

// The user message: "Scan result JSON:", a fenced block with {files_scanned, infected,
// detections: [{path, size, sha256, detections}]} pretty-printed (results without a detection
// skipped, at most `max_files` listed), and "Explain these detections.".
std::string build_explain_prompt(const ScanReport& report, std::size_t max_files);

// `text` after the last "</think>" (all of it when there is none), trimmed of Unicode white space.
std::string strip_think_block(std::string_view text);

// The chat request body: {model, stream: false, think: false, options, messages}.
Json chat_request_body(std::string_view model, std::string_view system_text,
                       std::string_view user_text);

// Sends one chat to the runtime and returns the answer (message.content, empty when the reply
// holds none) with its reasoning block cut. Fails with the client's error, or with
// "model error: {}" when the reply's `error` is text, whatever the HTTP status.
Result<std::string> runtime_chat(const RuntimeSettings& settings, std::string_view model,
                                 std::string_view system_text, std::string_view user_text);

}  // namespace brackwen
