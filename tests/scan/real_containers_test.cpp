// The signed containers ClamAV itself publishes, loaded and matched by this engine and by
// clamscan on the same files: both must load the same containers and name the same detections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "clamav/signature_db.h"
#include "platform/process.h"
#include "scan/scan_worker.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::TempDir;

const fs::path kSharedData = BRACKWEN_SHARED_DATA_DIR;

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Files built to match the signatures of the kinds this engine loads (hash lists and body
// signatures), plus one that matches nothing. The end-of-life signature's text is not hex, so
// neither engine takes it.
std::map<std::string, std::string> probe_files() {
  return {
      {"eicar", R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)"},
      {"sobig", "head" +
                    from_hex("6fec40cb4ad432859b126508015369262a47554a451edfaae437057ac6d6683e4a18"
                             "7189b7daf883e3768a107b1f263cbf2dfaeef372e9258f2ded8943fe63fd5dbd6a"
                             "317ce6f8953634874247aab83228a5caf585c1d3823cc123678823552d71af200b") +
                    "tail"},
      {"klez", from_hex("2d4000bd08104000e89eeaffff80bd08104000be7d2d4000e849eaffff6a00e8350000"
                        "0064756d6d792e65786500653a5c77696e646f77735c53795374656d33325c644c6c63"
                        "616368655c6464642e65786500ff254c404000ff25544040")},
      {"eol",
       "This ClamAV version has reached End of Life! Please upgrade to version 0.95 or "
       "later. For more information see  www.clamav.net/eol-clamav-094 and "
       "www.clamav.net/download"},
      {"clean", "nothing to see here\n"},
  };
}

struct Answer {
  bool loaded = false;
  std::map<std::string, std::set<std::string>> detections;  // probe name -> detection names
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  out << (answer.loaded ? "loaded" : "refused");
  for (const auto& [probe, names] : answer.detections) {
    out << " " << probe << ":";
    for (const auto& name : names) out << " " << name;
  }
  return out;
}

Answer our_answer(const fs::path& db_dir) {
  Answer answer;
  auto db = load_database_dir(db_dir, false);
  if (!db) return answer;
  answer.loaded = true;
  ScanEngines engines;
  engines.clamav = std::move(*db);
  ScanWorker worker(engines, {});
  for (const auto& [name, bytes] : probe_files()) {
    for (const auto& detection : worker.scan_bytes(std::as_bytes(std::span(bytes))).detections) {
      if (detection.engine != EngineKind::kHashList && detection.engine != EngineKind::kYara)
        answer.detections[name].insert(detection.name);
    }
  }
  return answer;
}

// clamscan over the same files with every match listed. Exit code 2 means it could not load.
Answer clamscan_answer(const fs::path& db_dir, const fs::path& probes) {
  ProcessCommand command{.program = "clamscan", .search_path = true};
  command.arguments = {"--allmatch", "--no-summary", "--stdout", "-d", db_dir.string()};
  for (const auto& [name, bytes] : probe_files()) command.arguments.push_back(probes / name);
  auto run = run_captured(command, std::chrono::seconds(60));
  Answer answer;
  if (!run || run->status.signaled || run->status.code > 1) return answer;
  answer.loaded = true;
  std::istringstream lines(run->output);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kFound = " FOUND";
    if (!line.ends_with(kFound)) continue;
    line.resize(line.size() - kFound.size());
    const std::size_t colon = line.rfind(": ");
    if (colon == std::string::npos) continue;
    answer.detections[fs::path(line.substr(0, colon)).filename()].insert(line.substr(colon + 2));
  }
  return answer;
}

TEST(RealContainersTest, LoadAndDetectAsClamscanDoes) {
  if (!fs::is_directory(kSharedData)) {
    GTEST_SKIP() << kSharedData << " is absent: no real containers to compare";
  }
  if (!run_captured({.program = "clamscan", .search_path = true, .arguments = {"--version"}},
                    std::chrono::seconds(30))) {
    GTEST_SKIP() << "clamscan is not installed: nothing to compare with";
  }
  TempDir probes;
  for (const auto& [name, bytes] : probe_files()) probes.write(name, bytes);
  struct Case {
    fs::path container;
    bool loads;  // what both must say, so that agreeing on a refusal never passes unnoticed
  };
  const fs::path signed_dir = kSharedData / "clamav-signed-containers";
  const std::vector<Case> cases = {
      {signed_dir / "test-1.cvd", true},
      {signed_dir / "test-2.cvd", true},
      {signed_dir / "test-3.cvd", true},
      {signed_dir / "test-4.cvd", true},
      {signed_dir / "test-5.cvd", true},
      {signed_dir / "test-6.cvd", true},
      {signed_dir / "bytecode-2015-v268.cvd", true},
      {kSharedData / "clamav-malformed/cloudflare-html/daily.cvd", false},
      {kSharedData / "clamav-malformed/truncated/bytecode.cvd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container.string());
    TempDir db_dir;
    fs::copy_file(c.container, db_dir / c.container.filename().string());
    const Answer ours = our_answer(db_dir.path());
    EXPECT_EQ(ours.loaded, c.loads);
    EXPECT_EQ(ours, clamscan_answer(db_dir.path(), probes.path()));
  }
  // test-6 holds every probe's signature: the comparison above is not one of empty answers.
  TempDir db_dir;
  fs::copy_file(signed_dir / "test-6.cvd", db_dir / "test-6.cvd");
  EXPECT_EQ(our_answer(db_dir.path()).detections,
            (std::map<std::string, std::set<std::string>>{{"eicar", {"Eicar-Test-Signature"}},
                                                          {"klez", {"Win.Worm.Klez-1"}},
                                                          {"sobig", {"Win.Worm.Sobig-1"}}}));
}

}  // namespace
}  // namespace brackwen
