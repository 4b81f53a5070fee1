#include "hashdb/mapped_index.h"

namespace brackwen {

Result<std::shared_ptr<const MappedIndex>> MappedIndex::open(const std::filesystem::path& path) {
  auto file = MappedFile::open(path);
  if (!file) return fail(std::move(file.error()));
  return std::make_shared<const MappedIndex>(std::move(*file));
}

}  // namespace brackwen
