// The compiled YARA rule set saved in the index folder, so that a start with unchanged rule
// files compiles nothing.
//
// The saved file is named from the rule files' fingerprint (the program's and libyara's
// versions, then each file's path, size and modification time, in compile order):
// "yara-{16 hex digits of its SHA-256}.bwy". It holds the fingerprint itself, the outcome of
// the compile (files taken, files skipped with their reasons, rule count) and libyara's saved
// rules, in pieces of 4 MiB, each with a Checksum64 (for damage, not tampering) kept in front.
// It is used only when all of that checks out; a damaged or stale file is passed over, and the
// caller compiles and saves anew. An outcome in which a file could not be read is never saved,
// and a set whose files cannot all be opened now is never looked for: a file is left out for
// want of reading only by a load that tried to read it. A load hands libyara no byte before the
// check of its piece, the pieces after the first checked on the data-parallel pool while libyara
// reads.
//
// Functions here run on the caller's thread; two processes saving at once each write their own
// temporary file and the last rename wins, with equal contents.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "yara/rule_folders.h"

namespace brackwen {

// The fingerprint of `files`, in order; none when a file cannot be examined or opened for
// reading, or a path is not valid UTF-8 (such a set is then compiled every time, never saved).
std::optional<std::string> rule_files_fingerprint(const std::vector<std::filesystem::path>& files);

// The saved outcome for `fingerprint` in `folder`; none when there is none, or it is damaged,
// made for other files or refused by libyara.
std::optional<YaraRules> load_saved_rule_set(const std::filesystem::path& folder,
                                             const std::string& fingerprint);

// Saves `rules` (which must hold a built set) for `fingerprint` in `folder` (made when
// missing) and removes the folder's other saved rule sets. Fails with the step and the file
// named.
Status save_rule_set(const std::filesystem::path& folder, const std::string& fingerprint,
                     const YaraRules& rules);

}  // namespace brackwen
