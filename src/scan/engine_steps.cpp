#include "scan/engine_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/digest.h"
#include "hashdb/digest_set.h"
#include "scan/pe_sections.h"
#include "scan/test_file.h"

namespace brackwen {
namespace {

// A PE section's bytes are read from a file for its digests at most this many at a time.
constexpr uint64_t kSectionReadBytes = 4 * 1024 * 1024;

// Whether the steps after a step run.
enum class Next { kContinue, kStop };

// One engine's step: reads the engines and the file, adds to the outcome.
using EngineStep = Next (*)(const ScanEngines& engines, StepInput& file, ScanOutcome& outcome);

// The hits of the file's SHA-256, then SHA-1, then MD5 in `set`, each with the file's size.
std::vector<DigestHit> lookup_file_hashes(const DigestSet& set, const FileDigests& digests) {
  std::vector<DigestHit> hits;
  set.lookup_sha256(digests.sha256, digests.size, hits);
  set.lookup_sha1(digests.sha1, digests.size, hits);
  set.lookup_md5(digests.md5, digests.size, hits);
  return hits;
}

// The (name, source) of every PE-section hash of `database` that a section of `bytes` has,
// section by section, each looked up by MD5, then SHA-1, then SHA-256 with the section's size.
std::vector<std::pair<std::string, std::string>> match_section_hashes(const SignatureDb& database,
                                                                      ByteSource& bytes) {
  std::vector<std::pair<std::string, std::string>> found;
  if (database.sections.distinct() == 0) return found;
  const auto sections = pe_section_ranges(bytes);
  if (!sections || sections->empty()) return found;
  std::vector<DigestHit> hits;
  DigestStream stream;
  for (const PeSectionRange& section : *sections) {
    // One pass gives all three digests; section hashes are rare enough that computing a kind
    // the set may not hold costs less than a second pass would. A section that cannot be read
    // is passed over (the file changed: the caller scans it again).
    stream.restart();
    bool read = true;
    for (uint64_t done = 0; done < section.size && read; done += kSectionReadBytes) {
      auto part =
          bytes.read(section.offset + done, std::min(kSectionReadBytes, section.size - done));
      if (part) stream.feed(*part);
      read = part.has_value();
    }
    if (!read) continue;
    const FileDigests digests = stream.finish();
    hits.clear();
    database.sections.lookup_md5(digests.md5, section.size, hits);
    database.sections.lookup_sha1(digests.sha1, section.size, hits);
    database.sections.lookup_sha256(digests.sha256, section.size, hits);
    for (const DigestHit& hit : hits) found.emplace_back(hit.name, hit.source);
  }
  return found;
}

const Sha256Digest& test_file_sha256() {
  static const Sha256Digest digest = sha256(kTestFileContents);
  return digest;
}

std::string yara_detail(const YaraMatch& match) {
  std::string detail = fmt::format("yara {}", match.name_space);
  if (match.author) detail += fmt::format(" \u00b7 author: {}", *match.author);
  if (match.license) detail += fmt::format(" \u00b7 license: {}", *match.license);
  if (match.reference) detail += fmt::format(" \u00b7 ref: {}", *match.reference);
  return detail;
}

// The allow-list entry that clears the file: the first hit, SHA-256 before SHA-1 before MD5.
Next allow_list_step(const ScanEngines& engines, StepInput& file, ScanOutcome& outcome) {
  if (!engines.clamav) return Next::kContinue;
  const std::vector<DigestHit> hits = lookup_file_hashes(engines.clamav->good, file.digests);
  if (hits.empty()) return Next::kContinue;
  outcome.allowlisted = fmt::format("{} ({})", hits.front().name, hits.front().source);
  return Next::kStop;
}

Next own_hash_list_step(const ScanEngines& engines, StepInput& file, ScanOutcome& outcome) {
  for (const DigestHit& hit : lookup_file_hashes(engines.hash_lists, file.digests)) {
    outcome.detections.push_back({.engine = EngineKind::kHashList,
                                  .name = std::string(hit.name),
                                  .detail = std::string(hit.source)});
  }
  return Next::kContinue;
}

Next test_file_step(const ScanEngines&, StepInput& file, ScanOutcome& outcome) {
  if (file.digests.sha256 == test_file_sha256()) {
    outcome.detections.push_back({.engine = EngineKind::kHashList,
                                  .name = std::string(kTestFileDetectionName),
                                  .detail = std::string(kTestFileDetectionDetail)});
  }
  return Next::kContinue;
}

Next clamav_file_hash_step(const ScanEngines& engines, StepInput& file, ScanOutcome& outcome) {
  if (!engines.clamav) return Next::kContinue;
  for (const DigestHit& hit : lookup_file_hashes(engines.clamav->bad, file.digests)) {
    outcome.detections.push_back({.engine = EngineKind::kClamav,
                                  .name = std::string(hit.name),
                                  .detail = fmt::format("ClamAV {}", hit.source)});
  }
  return Next::kContinue;
}

Next pe_section_hash_step(const ScanEngines& engines, StepInput& file, ScanOutcome& outcome) {
  if (!engines.clamav) return Next::kContinue;
  for (auto& [name, source] : match_section_hashes(*engines.clamav, file.bytes)) {
    outcome.detections.push_back({.engine = EngineKind::kClamavSection,
                                  .name = std::move(name),
                                  .detail = fmt::format("ClamAV {} (PE section)", source)});
  }
  return Next::kContinue;
}

Next body_signature_step(const ScanEngines& engines, StepInput& file, ScanOutcome& outcome) {
  if (!engines.clamav) return Next::kContinue;
  Result<std::vector<std::string>> names = file.body.take();
  if (!names) {
    outcome.errors.push_back(fmt::format("body signatures: {}", names.error().full_text()));
    return Next::kContinue;
  }
  for (std::string& name : *names) {
    outcome.detections.push_back(
        {.engine = EngineKind::kClamavBody, .name = std::move(name), .detail = "ClamAV ndb"});
  }
  return Next::kContinue;
}

// On failure the error is kept and no YARA detection is added.
Next yara_step(const ScanEngines&, StepInput& file, ScanOutcome& outcome) {
  if (file.yara == nullptr) return Next::kContinue;
  auto matches = yara_scan_bytes(*file.yara, *file.bytes.whole());
  if (!matches) {
    outcome.errors.push_back(fmt::format("yara: {}", matches.error().full_text()));
    return Next::kContinue;
  }
  for (const YaraMatch& match : *matches) {
    outcome.detections.push_back(
        {.engine = EngineKind::kYara, .name = match.rule, .detail = yara_detail(match)});
  }
  return Next::kContinue;
}

// The one order of the engines; a report lists a file's detections in it.
constexpr std::array<EngineStep, 7> kEngineSteps = {
    allow_list_step,      own_hash_list_step,  test_file_step, clamav_file_hash_step,
    pe_section_hash_step, body_signature_step, yara_step,
};

void dedupe_detections(std::vector<Detection>& detections) {
  auto same = [](const Detection& kept, const Detection& next) {
    return kept.engine == next.engine && kept.name == next.name;
  };
  auto end = std::unique(detections.begin(), detections.end(), same);
  detections.erase(end, detections.end());
}

}  // namespace

ScanOutcome run_engine_steps(const ScanEngines& engines, StepInput& file) {
  ScanOutcome outcome{.digests = file.digests};
  for (const EngineStep step : kEngineSteps) {
    if (step(engines, file, outcome) == Next::kStop) break;
  }
  dedupe_detections(outcome.detections);
  return outcome;
}

}  // namespace brackwen
