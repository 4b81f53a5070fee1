// A file scanned without ever being held whole: read sequentially in pieces into two buffers
// that take turns (one piece goes to the digests and the body signatures' literal pass while
// the next is read into the other), with any other range the engines ask for read again through
// the descriptor. YARA needs all of a file's bytes at once, so it takes no part.
//
// Stateless: any number of threads may scan at once over one shared engine set; the reader
// belongs to the calling thread for the call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/file_reader.h"
#include "scan/engine_steps.h"
#include "scan/scan_engines.h"

namespace brackwen {

// Runs every engine step but YARA over the file `reader` has open, reading it sequentially in
// pieces of `piece_bytes` (with the few bytes a literal across two pieces needs carried over)
// and any other range again through the descriptor as the engines ask for it. The bytes
// scanned are the reader's size() at opening. None when the file changed meanwhile (its size or
// times differ from those at opening, or a range could not be read) or could not be read: then
// the caller reads it whole instead. `cancel` as for scan_in_memory. `after_piece` (may be
// empty) is called after each piece with the number of bytes read so far; tests change the
// file there.
std::optional<ScanOutcome> scan_in_pieces(const ScanEngines& engines, FileReader& reader,
                                          std::size_t piece_bytes,
                                          const std::atomic<bool>* cancel = nullptr,
                                          const std::function<void(uint64_t)>& after_piece = {});

}  // namespace brackwen
