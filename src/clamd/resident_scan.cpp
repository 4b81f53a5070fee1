#include "clamd/resident_scan.h"

#include "base/utf8.h"
#include "clamd/resident_client.h"
#include "platform/paths.h"

namespace brackwen {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
constexpr std::string_view kFoundEnding = " FOUND";
constexpr std::string_view kErrorEnding = " ERROR";

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

bool is_skipped(const std::filesystem::path& reported, const std::filesystem::path& resolved,
                std::span<const std::filesystem::path> skip) {
  for (const auto& entry : skip) {
    if (path_is_inside(reported, entry) || path_is_inside(resolved, entry)) return true;
  }
  return false;
}

}  // namespace

MultiscanReply parse_multiscan_reply(std::string_view reply) {
  MultiscanReply parsed;
  for (;;) {
    const std::size_t end = reply.find('\0');
    const std::string_view line = trimmed(reply.substr(0, end));
    if (line.ends_with(kFoundEnding)) {
      const std::string_view rest = line.substr(0, line.size() - kFoundEnding.size());
      if (const std::size_t split = rest.rfind(": "); split != std::string_view::npos) {
        parsed.found.emplace_back(rest.substr(0, split), rest.substr(split + 2));
      }
    } else if (line.ends_with(kErrorEnding)) {
      ++parsed.errors;
    }
    if (end == std::string_view::npos) return parsed;
    reply.remove_prefix(end + 1);
  }
}

Result<ResidentScan> resident_multiscan(uint16_t port, std::span<const std::filesystem::path> roots,
                                        std::span<const std::filesystem::path> skip,
                                        const std::atomic<bool>* cancel) {
  ResidentScan scan;
  for (const auto& root : roots) {
    if (cancel != nullptr && cancel->load()) {
      scan.cancelled = true;
      return scan;
    }
    auto canonical_root = canonical_path(root);
    if (!canonical_root) return fail(canonical_root.error().wrap(display(root)));
    auto reply = resident_command(port, "MULTISCAN " + canonical_root->native(),
                                  ReplyWait{.silence_limit = std::nullopt, .cancel = cancel});
    if (!reply) {
      if (cancel != nullptr && cancel->load()) {
        scan.cancelled = true;
        return scan;
      }
      return fail(reply.error());
    }
    const MultiscanReply parsed = parse_multiscan_reply(*reply);
    scan.unscanned += parsed.errors;
    for (const auto& [reported_text, name] : parsed.found) {
      const std::filesystem::path reported(reported_text);
      const std::filesystem::path resolved = canonical_or_same(reported);
      if (!path_is_inside(resolved, *canonical_root) || is_skipped(reported, resolved, skip)) {
        continue;  // not a file of this scan: never trusted
      }
      scan.hits[reported].push_back(Detection{.engine = EngineKind::kClamavOfficial,
                                              .name = name,
                                              .detail = std::string(kResidentDetail)});
    }
  }
  return scan;
}

uint64_t merge_resident_hits(const ResidentHits& hits, std::vector<FileResult>& results) {
  // The resolved path of every result, kept in step with `results` as hits append to it.
  std::vector<std::filesystem::path> resolved;
  resolved.reserve(results.size());
  for (const auto& result : results) resolved.push_back(canonical_or_same(result.path));

  uint64_t newly_infected = 0;
  for (const auto& [path, detections] : hits) {
    const std::filesystem::path hit = canonical_or_same(path);
    std::size_t index = 0;
    while (index < resolved.size() && resolved[index] != hit) ++index;
    if (index == resolved.size()) {
      results.push_back(FileResult{.path = path});
      resolved.push_back(hit);
    }
    FileResult& result = results[index];
    if (result.detections.empty()) ++newly_infected;
    result.detections.insert(result.detections.end(), detections.begin(), detections.end());
  }
  return newly_infected;
}

}  // namespace brackwen
