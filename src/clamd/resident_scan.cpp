/*
 * Has the daemon scan one root after another and turns its replies into detections per file, which
 * can then be merged into a report's results. Bytes from the socket go through ReplyLines, which
 * cuts them into lines, to HitCollector, which classifies, filters and counts them and writes into
 * the ResidentScan it borrows. One collector serves all roots, so its bounds hold for the whole
 * call, while the line cutter is new for each root. An error from the collector travels back as
 * the result of the stream's callback. Cancelling is not an error: it returns what was gathered so
 * far.
 */
#include "clamd/resident_scan.h"

#include "base/utf8.h"
#include "clamd/reply_lines.h"
#include "platform/paths.h"

namespace brackwen {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";
constexpr std::string_view kFoundEnding = " FOUND";
constexpr std::string_view kErrorEnding = " ERROR";

// Text of white space alone gives an empty view; past that test a last character is sure to exist,
// so the length cannot wrap.
std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Both forms are needed when links are involved: if /a/q links to /a/store, the hit /a/q/x is
// caught by the entry /a/q only as reported and by /a/store only as resolved.
bool is_skipped(const std::filesystem::path& reported, const std::filesystem::path& resolved,
                std::span<const std::filesystem::path> skip) {
  for (const auto& entry : skip) {
    if (path_is_inside(reported, entry) || path_is_inside(resolved, entry)) return true;
  }
  return false;
}

// Takes the lines of the replies, one root after the other, into a ResidentScan, keeping only
// the hits of the root being scanned and no more of them than the bounds allow.
class HitCollector {
 public:
  HitCollector(std::span<const std::filesystem::path> skip, ResidentScan& scan)
      : skip_(skip), scan_(scan) {}

  // Must run before the root's reply is read, and with a canonical path, because keep() compares
  // it with resolved paths.
  void start_root(const std::filesystem::path& canonical_root) { root_ = canonical_root; }

  Status take(const ReplyLines::Line& line) {
    const MultiscanLine said = classify_multiscan_line(line.bytes);
    if (said.kind == MultiscanLine::Kind::kError) ++scan_.unscanned;
    // A detection on a cut line has no dependable path, and dropping it would hide an infected
    // file, so the whole scan fails. Other cut lines are passed over, though one ending in "
    // ERROR" has been counted above.
    if (line.cut && trimmed(line.bytes).ends_with(kFoundEnding)) {
      return fail("the engine's reply was too large: a detection line passes {} KiB",
                  kMaxResidentLineBytes / 1024);
    }
    if (said.kind != MultiscanLine::Kind::kFound || line.cut) return {};
    return keep(line.bytes.size(), said);
  }

 private:
  Status keep(std::size_t line_bytes, const MultiscanLine& found) {
    const std::filesystem::path reported(to_utf8_lossy(found.path));
    const std::filesystem::path resolved = canonical_or_same(reported);
    // Only the resolved path is held against the root: with root /a, a hit /a/link/x that resolves
    // to /srv/x is dropped. Dropped hits return before the counters, so they use up none of the
    // bounds.
    if (!path_is_inside(resolved, root_) || is_skipped(reported, resolved, skip_)) {
      return {};  // not a file of this scan: never trusted
    }
    // The 20,000th hit is still kept and the next one fails the scan. The byte bound is reached
    // first when the lines average more than about 104 bytes.
    if (++kept_ > kMaxResidentHits) {
      return fail("the engine's reply was too large: more than {} detections", kMaxResidentHits);
    }
    kept_bytes_ += line_bytes;
    if (kept_bytes_ > kMaxResidentHitBytes) {
      return fail("the engine's reply was too large: its detections pass {} MiB",
                  kMaxResidentHitBytes / (1024 * 1024));
    }
    // Keyed by the path as reported, so two spellings of one file stay apart here;
    // merge_resident_hits() brings them together.
    scan_.hits[reported].push_back(Detection{.engine = EngineKind::kClamavOfficial,
                                             .name = to_utf8_lossy(found.name),
                                             .detail = std::string(kResidentDetail)});
    return {};
  }

  std::span<const std::filesystem::path> skip_;
  ResidentScan& scan_;
  std::filesystem::path root_;
  std::size_t kept_ = 0;
  std::size_t kept_bytes_ = 0;
};

}  // namespace

MultiscanLine classify_multiscan_line(std::string_view line) {
  line = trimmed(line);
  if (line.ends_with(kErrorEnding)) return MultiscanLine{.kind = MultiscanLine::Kind::kError};
  if (!line.ends_with(kFoundEnding)) return {};
  const std::string_view rest = line.substr(0, line.size() - kFoundEnding.size());
  // The last separator is taken because a path may contain one: "/a/b: c.exe: Eicar FOUND" gives
  // the path "/a/b: c.exe" and the name "Eicar".
  const std::size_t split = rest.rfind(": ");
  if (split == std::string_view::npos) return {};
  return MultiscanLine{.kind = MultiscanLine::Kind::kFound,
                       .path = rest.substr(0, split),
                       .name = rest.substr(split + 2)};
}

Result<ResidentScan> resident_multiscan(const std::filesystem::path& socket,
                                        std::span<const std::filesystem::path> roots,
                                        std::span<const std::filesystem::path> skip,
                                        const ReplyWait& wait) {
  const auto cancelled = [&] { return wait.cancel != nullptr && wait.cancel->load(); };
  ResidentScan scan;
  HitCollector collector(skip, scan);
  const ReplyLines::Take take = [&](const ReplyLines::Line& line) { return collector.take(line); };
  for (const auto& root : roots) {
    if (cancelled()) {
      scan.cancelled = true;
      return scan;
    }
    auto canonical_root = canonical_path(root);
    if (!canonical_root) return fail(canonical_root.error().wrap(display(root)));
    collector.start_root(*canonical_root);
    // New for each root, so the line-end test below concerns this root's reply alone.
    ReplyLines lines(kMaxResidentLineBytes);
    Status read =
        resident_command_stream(socket, "MULTISCAN " + canonical_root->native(), wait,
                                [&](std::string_view bytes) { return lines.feed(bytes, take); });
    // A daemon that ends its reply in the middle of a line has gone away during the scan.
    if (read && !lines.at_line_end()) read = fail("{}", kResidentStoppedDuringScan);
    // With the flag set, any failed read counts as cancelled and its own error is dropped. A flag
    // that turns true after the last reply was read whole is not noticed, and the scan counts as
    // complete.
    if (!read) {
      if (cancelled()) {
        scan.cancelled = true;
        return scan;
      }
      return fail(read.error());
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
      // Lets a later hit that resolves to the same file join this new result instead of adding a
      // second one.
      resolved.push_back(hit);
    }
    // Taken only after the possible append, which may move the vector's elements and leave an
    // earlier reference dangling.
    FileResult& result = results[index];
    // Tested before the insertion: a result that already had detections gains more without being
    // counted again, and a newly appended one counts once.
    if (result.detections.empty()) ++newly_infected;
    result.detections.insert(result.detections.end(), detections.begin(), detections.end());
  }
  return newly_infected;
}

}  // namespace brackwen
