// A file read whole and scanned in memory: its bytes go into the calling worker's reused buffer
// (a small file) or a buffer of their own, and every engine step runs over them, YARA included.
//
// Stateless: any number of threads may scan at once over one shared engine set; the buffer,
// the scanner and the reader passed in belong to the calling thread for the call.
#pragma once

#include <atomic>
#include <span>

#include "base/error.h"
#include "platform/file_reader.h"
#include "platform/page_buffer.h"
#include "scan/engine_steps.h"
#include "scan/scan_engines.h"
#include "yara/yara_engine.h"

namespace brackwen {

// The bytes of a file read whole: `view` lies in the reused buffer, or in `own`.
struct FileBytes {
  PageBuffer own;
  std::span<const std::byte> view;
};

// The file `reader` has open, from its start, at most the size it had when it was opened. A
// file up to 2 MiB goes into `reused`, which grows (in powers of two, from 64 KiB) when too
// small and is kept for the next file; a larger one gets a buffer of its own. Fails with the
// system's error when the buffer cannot be had or the file cannot be read; `reused` may then
// have grown, and what it holds is unspecified.
Result<FileBytes> read_whole(const FileReader& reader, PageBuffer& reused);

// Runs every engine step over `bytes`. `yara` may be null: then no YARA rule is tried. `cancel`
// (may be null) is the scan's stop flag: once it is set, the body signatures stop matching and
// the outcome gets their error instead of a clean answer. A buffer over kLargeFileBytes (one of
// the large files, scanned one at a time) has its digests and body matches computed side by
// side on the data-parallel pool.
ScanOutcome scan_in_memory(const ScanEngines& engines, std::span<const std::byte> bytes,
                           YaraScanner* yara, const std::atomic<bool>* cancel);

}  // namespace brackwen
