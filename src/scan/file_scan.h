// The scan of one file against every engine of a ScanEngines set, in a fixed order: the ClamAV
// allow list, the own hash lists, the built-in test-file digest, the ClamAV file hashes, PE
// section hashes and body signatures, then the YARA rules. A file up to kLargeFileBytes is read
// whole; a larger one is read in pieces unless YARA needs all of its bytes at once.
//
// Stateless: every function may run on many threads at once over one shared, read-only engine
// set. A YaraScanner passed in belongs to the calling thread for the call. Files larger than
// kLargeFileBytes are read and scanned under large_file_lock().
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_source.h"
#include "hashdb/digest_set.h"
#include "platform/dir_walk.h"
#include "platform/file_reader.h"
#include "platform/held_folder.h"
#include "platform/page_buffer.h"
#include "report/detection.h"
#include "scan/file_digests.h"
#include "scan/scan_engines.h"
#include "yara/yara_engine.h"

namespace brackwen {

struct ScanOutcome {
  std::vector<Detection> detections;       // in engine order, adjacent repeats removed
  std::optional<std::string> allowlisted;  // "{name} ({source})" of the allow-list entry
  FileDigests digests;
  std::optional<std::string> yara_error;  // "yara: {why}" when the YARA scan failed
  // "body signatures: {why}" when the body signatures could not be matched at all, so that
  // "could not decide" never reads as "nothing found".
  std::optional<std::string> body_error;
};

struct PathScan {
  FileResult result;
  bool scanned = false;  // the file's bytes went through the engines
  // The path no longer names the file the walk listed (see ListedFile), or leads through a
  // link (scan_path_beneath): nothing was read, and the file is to be passed over as the walk
  // passes over links and other objects.
  bool changed = false;
  // The file is over kLargeFileBytes and was passed back unread (ScanWorkspace::
  // pass_back_large): nothing else is set.
  bool large = false;
};

// What a scan of many files keeps from one file to the next on one worker: the buffer small
// files are read into, so that they cost no allocation or mapping each, and whether a file
// over kLargeFileBytes is scanned (under large_file_lock()) or passed back for the caller to
// scan apart. One thread at a time; the buffer stays small (a few MiB) whatever is scanned.
struct ScanWorkspace {
  PageBuffer buffer;
  bool pass_back_large = false;
};

// What a walk saw of a file it listed. A scan of it opens the path without following a link
// (unless the walk followed it, as it does a root) and reads only that same object.
struct ListedFile {
  FileIdentity identity;
  bool followed_link = false;
};

// Scans the regular file at `path` (links followed). A file whose size cannot be read, that is
// not a regular file, or that cannot be read gets the system's error text as its `error`; one
// larger than `max_file_bytes` gets "skipped: larger than {} MB" and is not read. An engine
// that failed on the bytes (body signatures, YARA) gives the file an error but it still counts
// as scanned. Never reads
// more than `max_file_bytes`, even from a file that grows meanwhile. `scanner` may be null.
// With `listed`, a path that now names something else gives `changed` and nothing else.
// `cancel` (may be null) is the scan's stop flag: once it is set, the body signatures stop
// matching and the file gets their error instead of a clean answer. `workspace` (may be null)
// is the calling worker's own.
PathScan scan_path(const ScanEngines& engines, const std::filesystem::path& path,
                   YaraScanner* scanner, uint64_t max_file_bytes,
                   const ListedFile* listed = nullptr, const std::atomic<bool>* cancel = nullptr,
                   ScanWorkspace* workspace = nullptr);

// Scans the regular file at `path` beneath the held folder `folder` (a path at or below the
// folder's path), reached without following any link on the way (see held_folder.h), as
// scan_path scans a file it examines itself. A path that leads through a link or to anything
// but a regular file gives `changed` and nothing else: nothing reached through a link is read.
PathScan scan_path_beneath(const ScanEngines& engines, const HeldFolder& folder,
                           const std::filesystem::path& path, YaraScanner* scanner,
                           uint64_t max_file_bytes, const std::atomic<bool>* cancel = nullptr);

// Runs every engine over `bytes`. `scanner` may be null: then no YARA rule is tried. `cancel`
// as for scan_path.
ScanOutcome scan_bytes(const ScanEngines& engines, std::span<const std::byte> bytes,
                       YaraScanner* scanner, const std::atomic<bool>* cancel = nullptr);

// The hits of the file's SHA-256, then SHA-1, then MD5 in `set`, each with the file's size.
std::vector<DigestHit> lookup_file_hashes(const DigestSet& set, const FileDigests& digests);

// scan_bytes over the file `reader` has open, without YARA, reading it sequentially in pieces of
// `piece_bytes` (with the few bytes a literal across two pieces needs carried over) and any
// other range again through the descriptor as the engines ask for it, so that the file is
// never held whole; scan_path does so for a file over kLargeFileBytes when no YARA scanner
// needs its whole bytes. The bytes scanned are the reader's size() at opening. None when the
// file changed meanwhile (its size or times differ from those at opening, or a range could not
// be read) or could not be read: then the caller reads it whole instead. `after_piece` (may be
// empty) is called after each piece with the number of bytes read so far; tests change the
// file there.
std::optional<ScanOutcome> scan_in_pieces(const ScanEngines& engines, FileReader& reader,
                                          std::size_t piece_bytes,
                                          const std::atomic<bool>* cancel = nullptr,
                                          const std::function<void(uint64_t)>& after_piece = {});

// The (name, source) of every PE-section hash of `database` that a section of `bytes` has,
// section by section, each looked up by MD5, then SHA-1, then SHA-256 with the section's size.
std::vector<std::pair<std::string, std::string>> match_section_hashes(const SignatureDb& database,
                                                                      ByteSource& bytes);

// Removes each detection whose engine and name equal those of the one kept right before it.
void dedupe_detections(std::vector<Detection>& detections);

}  // namespace brackwen
