#include "yara/saved_rule_set.h"

#include <tbb/task_group.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/digest.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/version.h"
#include "hashdb/checksum.h"
#include "hashdb/coding.h"
#include "platform/file_reader.h"
#include "platform/file_status.h"
#include "platform/files.h"
#include "platform/mapped_file.h"
#include "platform/process.h"

namespace brackwen {
namespace {

// Revision 3: a saved outcome never leaves out a file for want of reading it; the sets of
// earlier revisions may, so they are passed over.
constexpr std::string_view kMagic = "brackwen saved yara set 3\n";
constexpr std::string_view kPrefix = "yara-";
constexpr std::string_view kEnding = ".bwy";

// The body (header line, then libyara's saved rules) is checked in pieces of this size, each
// against a Checksum64 of its own kept in front of the body.
constexpr std::size_t kPieceBytes = 4 * 1024 * 1024;

std::size_t piece_count(std::size_t body_bytes) {
  return (body_bytes + kPieceBytes - 1) / kPieceBytes;
}

uint64_t piece_checksum(std::string_view body, std::size_t piece) {
  Checksum64 checksum;
  checksum.update(body.substr(piece * kPieceBytes, kPieceBytes));
  return checksum.digest();
}

// Checks the pieces of a saved body for damage ahead of a reader that goes through it from its
// start: the first piece at once on the caller's thread, the others side by side on the pool
// meanwhile, so that a start hardly waits for the check. Not thread-safe; one reader.
class BodyCheck {
 public:
  BodyCheck(std::string_view body, std::vector<uint64_t> expected)
      : body_(body), expected_(std::move(expected)), intact_(expected_.size(), false) {
    for (std::size_t piece = 1; piece < expected_.size(); ++piece)
      others_.run([this, piece] { check(piece); });
    if (!expected_.empty()) check(0);
  }
  BodyCheck(const BodyCheck&) = delete;
  BodyCheck& operator=(const BodyCheck&) = delete;
  ~BodyCheck() { others_.wait(); }

  // How many bytes from the body's start are known intact, waiting for the checks of the
  // pieces that hold the first `end` bytes; fewer than `end` when one of them is damaged.
  std::size_t intact_prefix(std::size_t end) {
    if (end > kPieceBytes && !joined_) {
      others_.wait();
      joined_ = true;
    }
    std::size_t piece = 0;
    while (piece < intact_.size() && (joined_ || piece == 0) && intact_[piece]) ++piece;
    return std::min(piece * kPieceBytes, body_.size());
  }

 private:
  void check(std::size_t piece) {
    intact_[piece] = piece_checksum(body_, piece) == expected_[piece];
  }

  std::string_view body_;
  std::vector<uint64_t> expected_;
  std::vector<char> intact_;  // written by the checks, read once they are waited for
  tbb::task_group others_;
  bool joined_ = false;
};

std::optional<std::string> utf8_path(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

Json outcome_to_value(const std::string& fingerprint, const YaraRules& rules) {
  Json files = Json::array();
  for (const auto& file : rules.files) files.push_back(file.native());
  Json skipped = Json::array();
  for (const auto& [file, reason] : rules.skipped) skipped.push_back({file.native(), reason});
  return {{"fingerprint", fingerprint},
          {"files", std::move(files)},
          {"skipped", std::move(skipped)},
          {"rule_count", rules.rule_count}};
}

// The outcome a header describes, without its rule set; none when the header does not parse.
std::optional<YaraRules> outcome_from_value(const Json& header) {
  try {
    YaraRules rules;
    for (const auto& file : header.at("files")) rules.files.emplace_back(file.get<std::string>());
    for (const auto& pair : header.at("skipped")) {
      rules.skipped.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    rules.rule_count = header.at("rule_count").get<uint64_t>();
    return rules;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> rule_files_fingerprint(const std::vector<std::filesystem::path>& files) {
  Json value = Json::array({fmt::format("brackwen {}", kVersion), yara_engine_label()});
  for (const auto& file : files) {
    const auto text = utf8_path(file);
    auto info = file_status(file, /*follow_links=*/true);
    // A file this process cannot open is read again by every load: the set saved while it
    // could be read no longer stands for what this load may read.
    if (!text || !info || !open_file(file, OpenPolicy::kFollowLinks)) return std::nullopt;
    value.push_back({*text, info->size,
                     fmt::format("{}", static_cast<uint64_t>(info->modified.since_1970_ns() >> 64)),
                     fmt::format("{}", static_cast<uint64_t>(info->modified.since_1970_ns()))});
  }
  return to_compact_json(value);
}

namespace {

// "yara-{16 hex digits}.bwy" for `fingerprint`.
std::string saved_rule_set_name(const std::string& fingerprint) {
  const Sha256Digest digest = sha256(fingerprint);
  return fmt::format("{}{}{}", kPrefix, to_hex(std::span(digest).first(8)), kEnding);
}

}  // namespace

std::optional<YaraRules> load_saved_rule_set(const std::filesystem::path& folder,
                                             const std::string& fingerprint) {
  // Mapped rather than read: libyara copies the rules into its own memory anyway.
  auto opened = open_file(folder / saved_rule_set_name(fingerprint), OpenPolicy::kFollowLinks);
  if (!opened) return std::nullopt;
  auto saved = MappedFile::map(*opened);
  if (!saved) return std::nullopt;
  std::string_view bytes(reinterpret_cast<const char*>(saved->bytes().data()), saved->size());
  if (!bytes.starts_with(kMagic) || bytes.size() < kMagic.size() + sizeof(uint64_t))
    return std::nullopt;
  bytes.remove_prefix(kMagic.size());
  const uint64_t pieces = load_le<uint64_t>(reinterpret_cast<const std::byte*>(bytes.data()));
  bytes.remove_prefix(sizeof(uint64_t));
  if (pieces > bytes.size() / sizeof(uint64_t)) return std::nullopt;
  std::vector<uint64_t> expected(static_cast<std::size_t>(pieces));
  for (uint64_t& checksum : expected) {
    checksum = load_le<uint64_t>(reinterpret_cast<const std::byte*>(bytes.data()));
    bytes.remove_prefix(sizeof(uint64_t));
  }
  const std::string_view body = bytes;
  if (expected.size() != piece_count(body.size())) return std::nullopt;
  BodyCheck check(body, std::move(expected));
  const std::size_t header_end = body.find('\n');
  if (header_end == std::string_view::npos || check.intact_prefix(header_end + 1) <= header_end)
    return std::nullopt;
  auto header = parse_json(body.substr(0, header_end));
  if (!header || !header->is_object() || !header->contains("fingerprint") ||
      (*header)["fingerprint"] != fingerprint) {
    return std::nullopt;
  }
  auto rules = outcome_from_value(*header);
  if (!rules) return std::nullopt;
  // libyara reads the rules only as far as their pieces are known intact.
  const std::size_t rules_at = header_end + 1;
  auto set = YaraRuleSet::restore(
      std::as_bytes(std::span(body.substr(rules_at))),
      [&](std::size_t end) { return check.intact_prefix(rules_at + end) - rules_at; });
  if (!set || (*set)->rule_count() != rules->rule_count ||
      check.intact_prefix(body.size()) != body.size())
    return std::nullopt;
  rules->rules = std::move(*set);
  return rules;
}

Status save_rule_set(const std::filesystem::path& folder, const std::string& fingerprint,
                     const YaraRules& rules) {
  const std::string name = saved_rule_set_name(fingerprint);
  const std::filesystem::path path = folder / name;
  auto compiled = rules.rules->save();
  if (!compiled) return fail(compiled.error().wrap("saving {}", display(path)));
  for (const auto& file : rules.files) {
    if (!is_valid_utf8(file.native())) return {};  // such a set is never looked for
  }
  const std::string body = to_compact_json(outcome_to_value(fingerprint, rules)) + "\n" + *compiled;
  const std::size_t pieces = piece_count(body.size());
  std::string contents;
  contents.reserve(kMagic.size() + (pieces + 1) * sizeof(uint64_t) + body.size());
  contents.append(kMagic);
  append_le(contents, static_cast<uint64_t>(pieces));
  for (std::size_t piece = 0; piece < pieces; ++piece)
    append_le(contents, piece_checksum(body, piece));
  contents.append(body);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return fail(Error(error.message()).wrap("making {}", display(folder)));
  }
  const auto temporary = folder / fmt::format("{}.tmp-{}", name, current_process_id());
  if (auto written = replace_file(path, temporary, contents); !written) {
    return fail(written.error().wrap("writing {}", display(path)));
  }
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string other = entries->path().filename().native();
    std::error_code ignored;
    if (other != name && other.starts_with(kPrefix) && other.ends_with(kEnding)) {
      std::filesystem::remove(entries->path(), ignored);
    }
  }
  return {};
}

}  // namespace brackwen
