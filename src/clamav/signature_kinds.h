// The kinds of ClamAV signature file, told by their lower-case extension.
#pragma once

#include <string>
#include <string_view>

namespace brackwen {

// The extension of the last component of `name`, lower-cased (Unicode), or empty: a component
// of two dots, or one whose only '.' is its first character, has none. Invalid UTF-8 in the
// name is replaced before lower-casing.
std::string lowercase_extension(std::string_view name);

// Whether a file of kind `extension` is loaded: hdb hsb mdb msb fp sfp ndb ign ign2 always,
// hdu hsu mdu msu ndu only with `include_pua`. Containers (cvd, cld) are not signature files.
bool is_loadable_extension(std::string_view extension, bool include_pua);

// cvd or cld.
bool is_container_extension(std::string_view extension);

// The kinds of hash list: hdb hsb hdu hsu (file hashes), mdb msb mdu msu (sections), fp sfp.
bool is_hash_list_extension(std::string_view extension);

}  // namespace brackwen
