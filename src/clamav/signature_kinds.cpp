/*
 * Reduces a file name to its folded extension and sorts that extension into kinds by lookup in
 * fixed lists. The lookups compare exactly, so the predicates expect a string that has already
 * been through lowercase_extension().
 */
#include "clamav/signature_kinds.h"

#include <algorithm>
#include <array>

#include "base/utf8.h"
#include "platform/text_case.h"

namespace brackwen {
namespace {

constexpr std::array<std::string_view, 9> kAlwaysLoaded = {"hdb", "hsb", "mdb", "msb", "fp",
                                                           "sfp", "ndb", "ign", "ign2"};
constexpr std::array<std::string_view, 5> kPuaKinds = {"hdu", "hsu", "mdu", "msu", "ndu"};
// Each entry has at least two characters: the loader reads kind[0] and kind[1] of a hash list
// without checking its length.
constexpr std::array<std::string_view, 10> kHashLists = {"hdb", "hsb", "hdu", "hsu", "mdb",
                                                         "msb", "mdu", "msu", "fp",  "sfp"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view kind) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}

}  // namespace

std::string lowercase_extension(std::string_view name) {
  // The folder part goes first, so that a dot in it does not count: "a.b/main" has no extension,
  // while "db/Main.HDB" gives "hdb".
  const std::size_t slash = name.rfind('/');
  const std::string_view component =
      slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (component == "..") return {};
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return to_lower_unicode(to_utf8_lossy(component.substr(dot + 1)));
}

bool is_loadable_extension(std::string_view extension, bool include_pua) {
  return contains(kAlwaysLoaded, extension) || (include_pua && contains(kPuaKinds, extension));
}

bool is_container_extension(std::string_view extension) {
  return extension == "cvd" || extension == "cld";
}

bool is_hash_list_extension(std::string_view extension) { return contains(kHashLists, extension); }

}  // namespace brackwen
