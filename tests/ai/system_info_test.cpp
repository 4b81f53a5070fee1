/*
 * Pins down how the text nvidia-smi prints becomes a list of cards, and how the machine probe and
 * the tool runner below it treat that program. The parsing test works on a literal. The fixture
 * tests write a shell script named nvidia-smi, put its directory first in PATH and then call the
 * probe or the runner, so the script has to be in place before that call. They need a POSIX shell,
 * and the full probe test expects Linux on x86_64.
 */
#include "ai/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::testing::Optional;

TEST(NvidiaLinesTest, EachLineIsCutAtItsLastComma) {
  // Six lines give five cards: the line without a comma is dropped, while a card whose memory
  // can't be read is kept with no figure.
  const auto gpus = parse_nvidia_gpus(
      "NVIDIA GeForce, Laptop, 4096\r\n"
      "Tesla T4, [N/A]\n"
      "no comma here\n"
      " Quadro ,+8\n"
      "Huge, 99999999999999999999\n"
      "Empty memory,");
  ASSERT_EQ(gpus.size(), 5u);
  EXPECT_EQ(gpus[0].name, "NVIDIA GeForce, Laptop");
  // The figure counts units of 1048576 bytes: 4096 * 1048576 = 4294967296.
  EXPECT_THAT(gpus[0].vram_bytes, Optional(4294967296u));
  EXPECT_EQ(gpus[0].vendor, "NVIDIA");
  EXPECT_EQ(gpus[1].vram_bytes, std::nullopt);
  EXPECT_EQ(gpus[2].name, "Quadro");
  EXPECT_THAT(gpus[2].vram_bytes, Optional(8ull * 1048576));
  // Twenty nines exceed the 64-bit maximum of 18446744073709551615, so the card has no figure
  // rather than a wrapped one.
  EXPECT_EQ(gpus[3].vram_bytes, std::nullopt);
  EXPECT_EQ(gpus[4].vram_bytes, std::nullopt);
  EXPECT_EQ(serialize_gpu_info(gpus[1]).dump(),
            R"({"name":"Tesla T4","vendor":"NVIDIA","vram_bytes":null,"unified":false})");
}

class ProbeTest : public ::testing::Test {
 protected:
  // Puts a program named nvidia-smi with `script` as its body first on the search path.
  void fake_nvidia_smi(const std::string& script) {
    const fs::path tool = tools_.write("nvidia-smi", "#!/bin/sh\n" + script);
    // A PATH search can't run the script without execute permission.
    fs::permissions(tool, fs::perms::owner_all);
    environment_.set("PATH", tools_.path().string() + ":/usr/bin:/bin");
  }
  TempDir tools_;
  // Declared after tools_, so it is destroyed first, while the directory still exists.
  ScopedEnvironment environment_;
};

TEST_F(ProbeTest, ReadsTheProcessorMemoryAndTheCardsNvidiaSmiLists) {
  // Arguments other than these make the script exit with 3 before it prints, so the card expected
  // below would be absent.
  fake_nvidia_smi(
      "[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] "
      "|| exit 3\necho 'Fake RTX, 8192'\n");
  const SystemInfo system = probe_system();
  EXPECT_EQ(system.os, "linux");
  EXPECT_EQ(system.arch, "x86_64");
  EXPECT_FALSE(system.cpu.empty());
  EXPECT_GT(system.cores, 0u);
  EXPECT_GT(system.ram_bytes, 0u);
  ASSERT_EQ(system.gpus.size(), 1u);
  EXPECT_EQ(system.gpus[0].name, "Fake RTX");
  EXPECT_THAT(system.gpus[0].vram_bytes, Optional(8192ull * 1048576));
  const Json value = serialize_system_info(system);
  EXPECT_EQ(value.begin().key(), "os");
  EXPECT_EQ(value["gpus"].size(), 1u);
}

TEST_F(ProbeTest, OfALongOutputOnlyItsFirstWholeLinesAreTaken) {
  // The first line fits; the second is cut inside its memory figure and must not count.
  const std::string first = "Fake RTX, 8192\n";
  // The 15 bytes of `first` and this filler end two bytes short of the limit; ", " uses those up
  // and the digits of 40960 lie beyond it.
  const std::string second(kProbeToolOutputBytes - first.size() - 2, 'n');
  fake_nvidia_smi("printf '" + first.substr(0, first.size() - 1) + "\\n" + second +
                  ", 40960\\n'\n");
  auto output = run_hidden_tool("nvidia-smi", {});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, first);
}

TEST_F(ProbeTest, ToolThatFailsCountsAsHavingPrintedNothing) {
  fake_nvidia_smi("echo 'Fake RTX, 8192'\nexit 1\n");
  EXPECT_EQ(run_hidden_tool("nvidia-smi", {}), std::nullopt);
  // The loop also passes on a machine without cards.
  for (const GpuInfo& gpu : probe_system().gpus) EXPECT_EQ(gpu.vendor, "");  // the driver's cards
}

// A stuck tool must not hold the caller (who may hold the AI lock) for longer than the limit.
TEST_F(ProbeTest, StuckToolIsEndedAfterItsTimeLimit) {
  fake_nvidia_smi("sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_hidden_tool("nvidia-smi", {}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            kProbeToolTimeLimit + std::chrono::seconds(5));
}

}  // namespace
}  // namespace brackwen
