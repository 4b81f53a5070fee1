// Shared fixtures of the index tests: a database folder with something of every kind, the
// look-ups that tell two databases apart, and byte patching of index files.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "base/hex.h"
#include "clamav/container_fixture.h"
#include "clamav/signature_db.h"
#include "hashdb/coding.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace brackwen::testing {

// Digest number i of a fixture: 32 bytes derived from i.
inline std::array<uint8_t, 32> fixture_digest(int i) {
  std::array<uint8_t, 32> d{};
  for (int k = 0; k < 32; ++k) d[k] = static_cast<uint8_t>((i * 131 + k * 29 + (i >> 3)) & 0xFF);
  return d;
}

// A folder with hash lists of all three widths, sections, an allow list, body signatures
// (some unloadable) and an ignore list, in loose files and a container.
inline void write_fixture_folder(const TempDir& dir, int digests = 200) {
  std::string hdb, hsb, mdb, fp;
  for (int i = 0; i < digests; ++i) {
    const auto d = fixture_digest(i);
    hdb += to_hex(std::span(d).first(16)) + ":" + std::to_string(i % 5 ? i : 0) + ":Hdb." +
           std::to_string(i) + "\n";
    hsb += to_hex(std::span(d).first(i % 2 ? 20 : 32)) + ":*:Hsb." + std::to_string(i) + "\n";
    mdb += std::to_string(i + 1) + ":" + to_hex(std::span(d).first(16)) + ":Mdb." +
           std::to_string(i) + "\n";
    if (i % 10 == 0) fp += to_hex(std::span(d).first(16)) + ":*:Fp." + std::to_string(i) + "\n";
  }
  dir.write("local.hdb", hdb + "broken\n");
  dir.write(
      "main.cvd",
      cvd("7", {{"main.hsb", hsb},
                {"main.mdb", mdb},
                {"main.fp", fp},
                {"main.ndb",
                 "Body.A:0:*:41424344454647\nBody.B:1:0:4d5a{2-4}50450000\n"
                 "Body.C:0:EOF-10:deadbeef??cafe\nBody.D:6:2,3:7f454c46\nBody.Ign:0:*:31323334\n"
                 "Body.Bad:0:EP+0:41424344\n"},
                {"main.ldb", "x\n"}}));
  dir.write("local.ign2", "Hdb.3\nBody.Ign\n");
}

// Every look-up a scan could make of the fixture, as text, for comparing two databases.
inline std::vector<std::string> fixture_lookups(const SignatureDb& db, int digests = 200) {
  std::vector<std::string> out;
  for (int i = 0; i < digests + 5; ++i) {
    const auto d = fixture_digest(i);
    for (const uint64_t size :
         {uint64_t{0}, static_cast<uint64_t>(i), static_cast<uint64_t>(i + 1)}) {
      std::vector<DigestHit> hits;
      db.bad.lookup_sha256(std::span<const uint8_t, 32>(d.data(), 32), size, hits);
      db.bad.lookup_sha1(std::span<const uint8_t, 20>(d.data(), 20), size, hits);
      db.bad.lookup_md5(std::span<const uint8_t, 16>(d.data(), 16), size, hits);
      db.sections.lookup_md5(std::span<const uint8_t, 16>(d.data(), 16), size, hits);
      db.good.lookup_md5(std::span<const uint8_t, 16>(d.data(), 16), size, hits);
      std::string line = std::to_string(i) + "/" + std::to_string(size) + ":";
      for (const auto& hit : hits)
        line += " " + std::string(hit.name) + "@" + std::string(hit.source);
      out.push_back(line);
    }
  }
  for (std::size_t id = 0; id < db.body.signatures.size(); ++id) {
    const auto& s = db.body.signatures[id];
    out.push_back(s.name + " " + std::to_string(s.source) + " " + std::to_string(int(s.target)) +
                  " " + std::to_string(int(s.offset.form)) + " " + std::to_string(s.offset.n) +
                  " " + std::to_string(s.offset.m) + " " + s.regex + " " +
                  (s.window
                       ? std::to_string(s.window->before) + "," + std::to_string(s.window->after)
                       : "-") +
                  " " +
                  to_hex(std::span(reinterpret_cast<const uint8_t*>(db.body.literals[id].data()),
                                   db.body.literals[id].size())));
  }
  for (const auto& source : db.body.sources) out.push_back("body source " + source);
  out.push_back("distinct " + std::to_string(db.bad.distinct()) + " " +
                std::to_string(db.sections.distinct()) + " " + std::to_string(db.good.distinct()));
  return out;
}

inline std::string read_all(const std::filesystem::path& path) { return read_file(path).value(); }

inline uint64_t u64_at(const std::string& bytes, std::size_t at) {
  return load_le<uint64_t>(reinterpret_cast<const std::byte*>(bytes.data() + at));
}

inline void put_u64(std::string& bytes, std::size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

}  // namespace brackwen::testing
