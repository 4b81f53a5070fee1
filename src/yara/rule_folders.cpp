#include <algorithm>
#include <cctype>
#include <iterator>
#include <system_error>

#include "base/utf8.h"
#include "platform/files.h"
#include "yara/saved_rule_set.h"

namespace brackwen {
namespace {

// The filter of the rule-folder walk: a regular file (not a link) whose extension is exactly
// "yar" or "yara" (lower case; a name whose only dot is its first character has none).
bool is_rule_file(const WalkEntry& entry) {
  if (entry.kind != FileKind::kRegular) return false;
  const auto extension = entry.path.extension();
  return extension == ".yar" || extension == ".yara";
}

// The rule files of one entry of the folder list, in the order they are compiled.
std::vector<std::filesystem::path> gather_rule_files(const std::filesystem::path& entry) {
  std::error_code error;
  if (std::filesystem::is_regular_file(entry, error)) return {entry};
  std::vector<std::filesystem::path> found;
  walk_tree(entry, WalkOptions{}, [&](const WalkEntry& item) {
    if (is_rule_file(item)) found.push_back(item.path);
    return WalkStep::kContinue;
  });
  std::ranges::sort(found);
  return found;
}

// "f{position}_{stem}", each character of the stem that is not an ASCII letter or digit
// replaced by one underscore.
std::string namespace_name(size_t position, const std::filesystem::path& file) {
  std::string name = fmt::format("f{}_", position);
  for (unsigned char c : to_utf8_lossy(file.stem().native())) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already replaced
    name += std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '_';
  }
  return name;
}

std::string first_line(std::string_view text) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::string(text);
  std::string_view line = text.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

Result<std::string> read_rule_text(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("the file is not valid UTF-8 text");
  return text;
}

struct AcceptedSource {
  std::string name_space;
  std::string text;
};

// The shared compiler holding every accepted source; rebuilt from them when an add into it
// fails, since libyara cannot go on with a compiler after a failed add.
class SharedCompiler {
 public:
  Status add(std::string name_space, std::string text) {
    if (auto ready = ensure_compiler(); !ready) return ready;
    auto added = YaraCompiler::add(std::move(*compiler_), text, name_space);
    compiler_.reset();
    if (!added) return fail(added.error());
    compiler_.emplace(std::move(*added));
    accepted_.push_back({std::move(name_space), std::move(text)});
    return {};
  }

  Result<std::shared_ptr<const YaraRuleSet>> build() {
    if (auto ready = ensure_compiler(); !ready) return fail(ready.error());
    auto compiler = std::move(*compiler_);
    compiler_.reset();
    return YaraCompiler::build(std::move(compiler));
  }

 private:
  Status ensure_compiler() {
    if (compiler_) return {};
    auto fresh = YaraCompiler::create();
    if (!fresh) return fail(fresh.error());
    for (const auto& source : accepted_) {
      fresh = YaraCompiler::add(std::move(*fresh), source.text, source.name_space);
      if (!fresh) return fail(fresh.error());
    }
    compiler_.emplace(std::move(*fresh));
    return {};
  }

  std::optional<YaraCompiler> compiler_;
  std::vector<AcceptedSource> accepted_;
};

Status compile_alone(std::string_view text) {
  auto compiler = YaraCompiler::create();
  if (!compiler) return fail(compiler.error());
  auto added = YaraCompiler::add(std::move(*compiler), text, "default");
  if (!added) return fail(added.error());
  return {};
}

std::vector<std::filesystem::path> gather_all_rule_files(
    const std::vector<std::filesystem::path>& entries) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : entries)
    std::ranges::move(gather_rule_files(entry), std::back_inserter(files));
  return files;
}

// Compiles `files` in order; `unread`, when given, is set when a file could not be read.
YaraRules compile_rule_files(const std::vector<std::filesystem::path>& files,
                             bool* unread = nullptr) {
  YaraRules result;
  SharedCompiler shared;
  for (size_t position = 0; position < files.size(); ++position) {
    const auto& file = files[position];
    auto text = read_rule_text(file);
    if (!text) {
      result.skipped.emplace_back(file, text.error().full_text());
      if (unread != nullptr) *unread = true;
      continue;
    }
    if (auto alone = compile_alone(*text); !alone) {
      result.skipped.emplace_back(file, first_line(alone.error().full_text()));
      continue;
    }
    if (auto added = shared.add(namespace_name(position, file), std::move(*text)); !added) {
      result.skipped.emplace_back(file, first_line(added.error().full_text()));
      continue;
    }
    result.files.push_back(file);
  }
  if (result.files.empty()) return result;
  auto rules = shared.build();
  if (!rules) {
    // Building can only fail for want of memory; no rule set is then better than a wrong one.
    for (auto& file : result.files)
      result.skipped.emplace_back(std::move(file), rules.error().full_text());
    result.files.clear();
    return result;
  }
  result.rules = std::move(*rules);
  result.rule_count = result.rules->rule_count();
  return result;
}

}  // namespace

YaraRules compile_rule_folders(const std::vector<std::filesystem::path>& entries) {
  return compile_rule_files(gather_all_rule_files(entries));
}

YaraRules compile_rule_folders(const std::vector<std::filesystem::path>& entries,
                               const std::filesystem::path& saved_folder) {
  const std::vector<std::filesystem::path> files = gather_all_rule_files(entries);
  const std::optional<std::string> fingerprint = rule_files_fingerprint(files);
  if (!fingerprint) return compile_rule_files(files);
  if (auto saved = load_saved_rule_set(saved_folder, *fingerprint)) return std::move(*saved);
  bool unread = false;
  YaraRules compiled = compile_rule_files(files, &unread);
  // A file that could not be read may be readable at the next load (its permissions changed,
  // a passing fault); a saved outcome would leave it out for as long as its size and time
  // stay, so such an outcome is not kept.
  if (compiled.rules && !unread)
    ignore_error(save_rule_set(saved_folder, *fingerprint, compiled),
                 "an unsaved outcome is compiled again at the next load");
  return compiled;
}

}  // namespace brackwen
