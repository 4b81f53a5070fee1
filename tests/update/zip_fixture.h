// ZIP archives built in memory for the rule package tests (libarchive's writer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brackwen::testing {

struct ZipEntry {
  std::string name;
  std::string content;
};

// A ZIP archive of `entries` in order; with `password` set every entry is encrypted with it.
std::string make_zip(const std::vector<ZipEntry>& entries, std::string_view password = {});

}  // namespace brackwen::testing
