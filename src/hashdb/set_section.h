// Writing one DigestSet into an index file as a set section (layout: src/clamav/index_format.md).
#pragma once

#include "base/error.h"
#include "hashdb/digest_set.h"
#include "hashdb/index_writer.h"
#include "hashdb/set_ref.h"

namespace brackwen {

// Writes the set's MD5, SHA-1 and SHA-256 tables (entries that are not ignored only; nothing
// at all for a table without such entries), each as a prefix table followed by its records,
// then padding to 8 and the whole names blob. Returns where everything went, or the system's
// write error. REQUIRES: `set` is in memory (not mapped).
Result<SetRef> write_set_section(const DigestSet& set, IndexWriter& writer);

}  // namespace brackwen
