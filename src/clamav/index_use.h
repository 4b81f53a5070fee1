// IndexUse: how the index file served one loaded signature database.
//
// Plain values, thread-compatible.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace brackwen {

struct IndexUsed {  // mapped from an existing index file
  std::filesystem::path path;
  bool operator==(const IndexUsed&) const = default;
};
struct IndexBuilt {  // read from the files, then written to a new index file and mapped
  std::filesystem::path path;
  std::string reason;  // "first run", "the databases or the reader changed", or why the old
                       // file was unusable
  bool operator==(const IndexBuilt&) const = default;
};
struct IndexNotUsed {  // read from the files and held in memory: the index could not be had
  std::string reason;  // the full text of the error that stopped it
  bool operator==(const IndexNotUsed&) const = default;
};
struct IndexOff {  // the caller asked for no index
  bool operator==(const IndexOff&) const = default;
};

using IndexUse = std::variant<IndexUsed, IndexBuilt, IndexNotUsed, IndexOff>;

// "used {path}", "built ({reason}) {path}", "not used ({reason}); signatures held in memory",
// "off; signatures held in memory".
std::string index_use_text(const IndexUse& use);

}  // namespace brackwen
