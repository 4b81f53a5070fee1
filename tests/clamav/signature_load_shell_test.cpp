// The signature load under the test shell, for what a database file costs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/hex.h"
#include "base/json.h"
#include "shell/test_shell_fixture.h"  // tests/shell

namespace brackwen {
namespace {

using namespace shell_test;
using ::testing::HasSubstr;

// One body-signature line of 128 MiB is refused before it is translated: the load stays small
// (translating it cost about ten times its size), counts it among the skipped lines, and loads
// the line after it.
TEST_F(TestShellTest, AHugeBodySignatureLineIsRefusedWithoutCostingItsSizeManyTimes) {
  TearDown();
  constexpr std::size_t kLineBytes = 128u * 1024 * 1024;
  const std::string eicar_words = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";
  {
    std::filesystem::create_directories(home_ / "db" / "clamav");
    std::ofstream out(home_ / "db" / "clamav" / "long.ndb", std::ios::binary);
    const std::string prefix = "Long.Line:0:*:";
    out << prefix << std::string(kLineBytes - prefix.size(), '4') << "\n";
    out << "Eicar.Body:0:*:"
        << to_hex(
               std::span(reinterpret_cast<const uint8_t*>(eicar_words.data()), eicar_words.size()))
        << "\n";
  }
  const std::filesystem::path folder =
      home_.write("scan-me/eicar.com", eicar_test_text()).parent_path();
  start(for_measuring_memory());
  const Json load =
      poll_until([&] { return invoke("overview"); },
                 [](const Json& v) { return v["load"]["state"] != "loading"; })["load"];
  ASSERT_EQ(load["state"], "ready") << load.dump();

  const Json report = scan_folder(folder, /*quarantine=*/false);
  EXPECT_THAT(report["engines"].dump(), HasSubstr("1 byte patterns (1 skipped or unread)"));
  EXPECT_THAT(report["results"].dump(), HasSubstr("Eicar.Body"));
  // The file is read whole, and once more as text where it is not plain UTF-8: about twice
  // its size, where translating the line took ten times.
  EXPECT_LT(peak_memory_kib(), 512u * 1024);
}

}  // namespace
}  // namespace brackwen
