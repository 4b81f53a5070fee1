// SignatureDb: everything the full ClamAV engine loads from one database folder, and the
// loader that reads it from the folder's signature files and containers.
//
// A database holds three digest sets (file hashes `bad`, PE-section hashes `sections`, the
// allow list `good`), the body signatures and a Coverage record. It is built in one call of
// load_database_dir() and returned finished, or not at all; afterwards it is only read, by
// any number of scans at once (the digest sets and the finished body set are immutable).
// The loader runs on the caller's thread (the body-pattern check uses the TBB pool) and
// writes no file.
//
// Faults: a folder, container or member that cannot be read, a container whose tar or gzip
// data is damaged or cut short, or memory that runs out, ends the whole load with an error
// naming the file; nothing partial is returned. Malformed lines are counted, never fatal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/name_set.h"
#include "clamav/coverage.h"
#include "clamav/index_use.h"
#include "hashdb/digest_set.h"
#include "ndb/body_signature_set.h"

namespace brackwen {

struct SignatureDb {
  BodySignatureSet body;
  Coverage coverage;
  DigestSet bad;       // hdb hsb (hdu hsu with PUA)
  DigestSet sections;  // mdb msb (mdu msu with PUA)
  DigestSet good;      // fp sfp
  // How the index served this database; none until the caller records it.
  std::optional<IndexUse> index;
  // Names from the ignore lists (ign, ign2); consumed by finish_database().
  NameSet ignore;
};

// Reads the folder: every regular file in path order (links and folders are passed over),
// containers and loadable signature files, then finish_database(). Fails with "reading {dir}"
// when the folder cannot be listed, or with the first container or file error; running out of
// memory fails with "reading {file}: out of memory", naming the file being read.
Result<SignatureDb> load_database_dir(const std::filesystem::path& dir, bool include_pua);

// Reads one container (.cvd gzip, or .cld plain tar after the 512-byte header) into `db`.
// Errors: "reading {path}" (cannot open; or the archive, decompression or a member failed,
// with the reader's text as cause), "{path}: too short", "{name}: not a ClamAV database header".
// A member declaring more than 1 GiB fails as "reading {path}: {member}: member larger than
// 1 GiB" before any of it is read. The tar archive may end without its zero end blocks, at a
// member boundary, as ClamAV writes it.
Status load_container(SignatureDb& db, const std::filesystem::path& path, bool include_pua);

// Reads one signature file (a loose file or a container member) of kind
// lowercase_extension(name) from `bytes`; a kind that is not loadable adds nothing.
void load_signature_file(SignatureDb& db, std::string_view name, std::string_view bytes,
                         bool include_pua);

// Applies the ignore list (to `bad`, `sections` and the body set; `good` is not touched),
// settles the per-type counts and compiles the body signatures. Fails only when the literal
// matcher cannot be built.
Status finish_database(SignatureDb& db);

// Heap bytes held by the database: the in-memory digest sets (entries and names) or the
// source lists of mapped ones, and the body signatures (records, names, patterns, literals,
// and the memory the literal matcher reports for itself).
uint64_t heap_bytes_estimate(const SignatureDb& db);

}  // namespace brackwen
