/*
 * Checks how the model catalog is read, how its entries are rated against a machine's memory, and
 * which one is then picked. The tests pass the built-in catalog and a made-up SystemInfo to
 * rate_models, then hand the resulting ModelFit list to choose_model or choose_installed_model.
 * The expected names and byte counts are tied to the built-in catalog text, so an edit to that
 * text means working these figures out again.
 */
#include "ai/model_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "ai/rated_catalog.h"
#include "base/json.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::HasError;
using ::testing::HasSubstr;
using ::testing::Optional;

constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr uint64_t kMiB = 1024ull * 1024;

// One GPU is added per element of vram. An empty optional is a card whose memory is unknown, which
// is not the same as having no card.
SystemInfo machine(uint64_t ram, std::vector<std::optional<uint64_t>> vram = {},
                   bool apple = false) {
  SystemInfo system{.os = "linux", .arch = "x86_64", .ram_bytes = ram, .apple_silicon = apple};
  for (auto bytes : vram) system.gpus.push_back(GpuInfo{.name = "card", .vram_bytes = bytes});
  return system;
}

// The name must be in the list, since the search result is dereferenced unchecked. The reference
// points into fits, which has to outlive it.
const ModelFit& entry(const std::vector<ModelFit>& fits, const std::string& name) {
  return *std::find_if(fits.begin(), fits.end(),
                       [&](const ModelFit& f) { return f.model.name == name; });
}

TEST(ModelCatalogTest, BuiltInTextHoldsTheTwentyFourModels) {
  EXPECT_EQ(builtin_catalog_text().size(), 4291u);
  const Catalog catalog = builtin_catalog();
  ASSERT_EQ(catalog.models.size(), 24u);
  EXPECT_EQ(catalog.models.front().name, "qwen3:0.6b");
  EXPECT_EQ(catalog.models.back().name, "gpt-oss:120b");
  EXPECT_EQ(catalog.models.back().download_bytes, 65369819443u);
  EXPECT_EQ(catalog.models[10].name, "qwen2.5-coder:7b");
  EXPECT_FALSE(catalog.models[10].recommended);
}

TEST(ModelCatalogTest, ReaderIsStrict) {
  // The closing brace is left off so that a case can append one more key: an unknown key is
  // accepted, a repeated one is an error. The array form gives the same six values by position.
  const std::string model = R"({"name":"a:1","download_bytes":1,"license":"MIT",)"
                            R"("permissive":true,"recommended":true,"reasoning":false)";
  const auto read = parse_catalog_json(R"({"models":[)" + model +
                                       R"(,"extra":1}, ["b:2",2,"MIT",true,false,true]]})");
  ASSERT_TRUE(read.has_value()) << read.error().full_text();
  EXPECT_EQ(read->models.at(1).name, "b:2");
  EXPECT_TRUE(read->models.at(1).reasoning);

  EXPECT_THAT(parse_catalog_json(R"({"models":[{"name":"a:1"}]})"),
              HasError(HasSubstr("struct Model")));
  EXPECT_THAT(parse_catalog_json(R"({"models":[)" + model + R"(,"name":"again"}]})"),
              HasError(HasSubstr("name")));
  EXPECT_THAT(parse_catalog_json(R"({"source":"x"})"), HasError(HasSubstr("struct Catalog")));
  EXPECT_FALSE(parse_catalog_json(R"({"models":[]} x)").has_value());
  EXPECT_TRUE(parse_catalog_json("{\"models\":[]} \t\r\n").has_value());
}

TEST(ModelRatingTest, NeedIsTheDownloadTimesOnePointTwoPlusOneGigabyteTruncated) {
  const ModelFit fit = rate_each_model(builtin_catalog().models.front(), 0, 0);
  // Adding 1000000000 and dropping the fraction gives the figure. Both budgets are 0, so even this
  // entry is too big.
  EXPECT_EQ(fit.need_bytes, 1627183932u);  // 522653277 * 1.2 = 627183932.4
  EXPECT_EQ(fit.fit, FitClass::kTooBig);
  // Converting a negative, NaN or oversized double to an unsigned integer is undefined in C++, so
  // such values are pinned to 0 or to the largest count.
  EXPECT_EQ(saturating_count(-1.0), 0u);
  EXPECT_EQ(saturating_count(std::nan("")), 0u);
  EXPECT_EQ(saturating_count(1e30), UINT64_MAX);
}

// qwen3:0.6b needs 1627183932 bytes: 60 % of 4 GiB (2576980377) covers that, 60 % of 2 GiB
// (1288490188) does not, so the 2 GiB machine gets no pick.
TEST(ModelRatingTest, PickAcrossMachines) {
  const struct {
    const char* label;
    SystemInfo system;
    std::optional<std::string> pick;
  } cases[] = {
      {"16 GiB, 8 GiB card", machine(16 * kGiB, {8192 * kMiB}), "granite3.3:8b"},
      {"32 GiB, 24 GiB card", machine(32 * kGiB, {24576 * kMiB}), "phi4:14b"},
      {"8 GiB, card without figure", machine(8 * kGiB, {std::nullopt}), "granite3.3:2b"},
      {"4 GiB", machine(4 * kGiB), "qwen3:0.6b"},
      {"2 GiB", machine(2 * kGiB), std::nullopt},
      {"unified 16 GiB", machine(16 * kGiB, {}, true), "granite3.3:8b"},
  };
  for (const auto& c : cases) {
    const auto pick = choose_model(rate_models(c.system, builtin_catalog().models));
    EXPECT_EQ(pick ? std::optional(pick->model.name) : std::nullopt, c.pick) << c.label;
  }
}

TEST(ModelRatingTest, SixteenGigabytesWithAnEightGigabyteCard) {
  const SystemInfo system = machine(16 * kGiB, {8192 * kMiB, std::nullopt});
  // The card without a figure adds nothing to the GPU budget.
  EXPECT_EQ(gpu_budget(system), 8 * kGiB);
  EXPECT_EQ(cpu_budget(system), 10307921510u);  // 60 % of 16 GiB, truncated
  const auto fits = rate_models(system, builtin_catalog().models);
  EXPECT_EQ(std::count_if(fits.begin(), fits.end(),
                          [](const ModelFit& f) { return f.fit != FitClass::kTooBig; }),
            15);
  EXPECT_EQ(entry(fits, "granite3.3:8b").fit, FitClass::kGpu);
  // 9053115905 * 1.2 + 1000000000 = 11863739086, which is above both the card's 8589934592 bytes
  // and the 10307921510 of main memory.
  EXPECT_EQ(entry(fits, "phi4:14b").fit, FitClass::kTooBig);
  EXPECT_EQ(entry(fits, "gpt-oss:20b").fit, FitClass::kTooBig);
  // Unified memory counts for two thirds, divided first: 17179869184 / 3 = 5726623061, times 2 =
  // 11453246122.
  EXPECT_EQ(gpu_budget(machine(16 * kGiB, {}, true)), 16 * kGiB / 3 * 2);
  EXPECT_EQ(serialize_model_fit(entry(fits, "phi4:14b")).dump(),
            R"({"name":"phi4:14b","download_bytes":9053115905,"license":"MIT","permissive":true,)"
            R"("recommended":true,"reasoning":false,"need_bytes":11863739086,"fit":"too-big"})");
}

TEST(InstalledModelTest, ThePickWhenInstalledElseTheFirstFittingPermissiveEntry) {
  const auto fits = rate_models(machine(16 * kGiB, {8192 * kMiB}), builtin_catalog().models);
  EXPECT_THAT(choose_installed_model(fits, {"granite3.3:8b", "qwen3:0.6b"}),
              Optional(std::string("granite3.3:8b")));
  // The pick itself is not installed here. qwen3:0.6b wins although it is named second, so the
  // order of the installed names does not settle the choice.
  EXPECT_THAT(choose_installed_model(fits, {"mistral:7b", "qwen3:0.6b"}),
              Optional(std::string("qwen3:0.6b")));
  // Not in the catalog, not permissive, or too big: never named.
  EXPECT_EQ(choose_installed_model(fits, {"qwen3:0.6b-copy", "gemma3:1b", "phi4:14b"}),
            std::nullopt);
}

}  // namespace
}  // namespace brackwen
