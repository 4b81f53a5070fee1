// The index file: the input is a whole index file, opened against a fixed fingerprint (written
// to a private temporary folder because the reader maps a path). At start-up the target writes
// a valid index of a small database with that fingerprint into each corpus folder it is given,
// so mutation starts from a file the reader accepts. A file that opens is looked up: digests
// taken from the input in all three sets, and its body signatures matched over the input.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clamav/index_file.h"
#include "clamav/signature_db.h"
#include "fuzz_check.h"
#include "fuzz_scratch.h"
#include "ndb/body_match.h"

namespace {

brackwen::Fingerprint fuzz_fingerprint() {
  brackwen::Fingerprint fingerprint;
  fingerprint.app = "fuzz";
  fingerprint.dir = "/fuzz";
  fingerprint.files.push_back({"fuzz.hdb", 100, 1, std::nullopt});
  return fingerprint;
}

void write_seed(const std::filesystem::path& path) {
  brackwen::SignatureDb db;
  brackwen::load_signature_file(
      db, "fuzz.hdb",
      "44d88612fea8a8f36de82e1278abb02f:68:Eicar.Md5\n"
      "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f:*:"
      "Eicar.Sha256:73\n",
      false);
  brackwen::load_signature_file(db, "fuzz.mdb",
                                "4096:3395856ce81f2b7382dee72602f798b642f14140:Sec\n", false);
  brackwen::load_signature_file(db, "fuzz.fp", "44d88612fea8a8f36de82e1278abb02f:68:Good\n", false);
  brackwen::load_signature_file(db, "fuzz.ndb", "Sig.A:0:*:4142434445\nSig.B:1:0:4d5a??41424344\n",
                                false);
  FUZZ_CHECK(brackwen::finish_database(db).has_value());
  FUZZ_CHECK(brackwen::write_index(db, fuzz_fingerprint(), path).has_value());
}

template <std::size_t N>
std::span<const uint8_t, N> digest_at(const uint8_t* data, std::size_t size,
                                      std::vector<uint8_t>& buffer) {
  buffer.assign(N, 0);
  std::memcpy(buffer.data(), data, std::min(size, N));
  return std::span<const uint8_t, N>(buffer.data(), N);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    const std::filesystem::path corpus = (*argv)[i];
    if ((*argv)[i][0] != '-' && std::filesystem::is_directory(corpus))
      write_seed(corpus / "seed.bwx");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brackwen;
  const auto path = write_scratch_file("fuzz.bwx", data, size);
  const auto db = open_index(path, fuzz_fingerprint());
  if (!db.has_value()) return 0;

  std::vector<uint8_t> buffer;
  std::vector<DigestHit> hits;
  for (const DigestSet* set : {&db->bad, &db->sections, &db->good}) {
    set->lookup_md5(digest_at<16>(data, size, buffer), 68, hits);
    set->lookup_sha1(digest_at<20>(data, size, buffer), kAnySize, hits);
    set->lookup_sha256(digest_at<32>(data, size, buffer), 0, hits);
  }
  FUZZ_CHECK(match_body_signatures(db->body, std::as_bytes(std::span(data, size))).has_value());
  return 0;
}
