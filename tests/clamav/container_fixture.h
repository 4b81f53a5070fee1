// Builders of ClamAV containers for tests: a 512-byte header, a small tar writer and gzip
// through zlib, so that no binary fixture is ever committed.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brackwen::testing {

// "ClamAV-VDB:<built>:<version>:<signatures>:<level>:<md5>:<sig>:<builder>:<time>" padded
// with spaces to 512 bytes.
inline std::string cvd_header(const std::string& version, const std::string& builder = "tester") {
  std::string header = "ClamAV-VDB:16 Dec 2026 10-00 +0000:" + version +
                       ":10:90:0123456789abcdef0123456789abcdef:sig:" + builder + ":1765000000";
  header.resize(512, ' ');
  return header;
}

struct TarEntry {
  std::string name;
  std::string data;
  char type = '0';
};

// One ustar header block for `entry`.
inline std::string tar_header(const TarEntry& entry, uint64_t size) {
  std::string block(512, '\0');
  entry.name.copy(block.data(), std::min<std::size_t>(entry.name.size(), 100));
  std::snprintf(block.data() + 100, 8, "%07o", 0644);
  std::snprintf(block.data() + 108, 8, "%07o", 0);
  std::snprintf(block.data() + 116, 8, "%07o", 0);
  std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(block.data() + 136, 12, "%011o", 0);
  block[156] = entry.type;
  std::memcpy(block.data() + 257, "ustar", 6);
  std::memcpy(block.data() + 263, "00", 2);
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  block[155] = ' ';
  return block;
}

// A tar archive of `entries`, ended by two zero blocks unless `end_block` is false.
inline std::string tar_archive(const std::vector<TarEntry>& entries, bool end_block = true) {
  std::string out;
  for (const auto& entry : entries) {
    out += tar_header(entry, entry.data.size());
    out += entry.data;
    out.append((512 - entry.data.size() % 512) % 512, '\0');
  }
  if (end_block) out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A .cvd container: header, then the gzip-compressed tar of `entries`.
inline std::string cvd(const std::string& version, const std::vector<TarEntry>& entries) {
  return cvd_header(version) + gzip(tar_archive(entries));
}

// A .cld container: header, then the plain tar of `entries`.
inline std::string cld(const std::string& version, const std::vector<TarEntry>& entries) {
  return cvd_header(version) + tar_archive(entries);
}

}  // namespace brackwen::testing
