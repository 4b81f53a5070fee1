/*
 * Checks the on-disk model store: how names map to manifest paths, how a store is listed, and how
 * a model is imported from the user's store into the program's own. An import reads the source
 * manifest, checks the digests in it, copies the blobs the target lacks and writes the manifest
 * last. A model is listed by its manifest, so that order keeps a half-copied model from showing up
 * as installed. The tests build both stores in temporary folders.
 */
#include "ai/model_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/files.h"
#include "support/matchers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

namespace fs = std::filesystem;
using ::brackwen::testing::HasError;
using ::brackwen::testing::HasErrorMessage;
using ::brackwen::testing::ScopedEnvironment;
using ::brackwen::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Three distinct digests in the accepted form: the prefix and 64 lowercase hex digits.
const std::string kLayer = "sha256:" + std::string(64, 'a');
const std::string kConfig = "sha256:" + std::string(64, 'c');
const std::string kLicence = "sha256:" + std::string(64, 'b');

// Blob files use a dash where the digest has a colon. The prefix "sha256:" is seven characters
// long, so substr(7) leaves the hex digits.
std::string blob_name(const std::string& digest) { return "sha256-" + digest.substr(7); }

// A missing namespace becomes "library" and a missing tag "latest". The listed form drops
// "library" again but keeps the tag, so "alpha" comes back as "alpha:latest".
TEST(ModelNameTest, NamespaceAndTagDefault) {
  const struct {
    const char* text;
    ModelName name;
    const char* listed;
  } cases[] = {{"alpha", {"library", "alpha", "latest"}, "alpha:latest"},
               {"alpha:7b", {"library", "alpha", "7b"}, "alpha:7b"},
               {"team/alpha", {"team", "alpha", "latest"}, "team/alpha:latest"},
               {"team/alpha:q4", {"team", "alpha", "q4"}, "team/alpha:q4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_model_name(c.text), c.name) << c.text;
    EXPECT_EQ(listing_name(c.name), c.listed) << c.text;
  }
}

// A model is a regular file exactly three levels below the registry folder: namespace, model, tag.
// The other entries break this with a folder in the tag's place, a file in the place of a
// namespace or model, or another registry. Byte order puts "Zeta" before "alpha", as capitals sort
// below small letters.
TEST(ModelStoreListingTest, ListsTagFilesSortedByBytesAndPassesOverWhatIsNoModel) {
  TempDir store;
  const std::string registry = "manifests/registry.ollama.ai/";
  store.write(registry + "team/beta/latest", "{}");
  store.write(registry + "library/alpha/7b", "{}");
  store.write(registry + "library/Zeta/1b", "{}");
  fs::create_directories(store / (registry + "library/alpha/folder-tag"));
  store.write(registry + "file-namespace", "{}");
  store.write(registry + "library/file-model", "{}");
  store.write("manifests/other.registry/library/gamma/latest", "{}");
  EXPECT_THAT(list_models_in_store(store.path()),
              ElementsAre("Zeta:1b", "alpha:7b", "team/beta:latest"));
  // A store that does not exist lists as empty rather than as an error.
  EXPECT_THAT(list_models_in_store(store / "nothing"), IsEmpty());
}

// source_ plays the store that is imported from, and home_ the program's data folder, whose own
// store lies in its "models" subfolder.
class ImportModelTest : public ::testing::Test {
 protected:
  static fs::path manifest(const fs::path& store, const std::string& model,
                           const std::string& tag) {
    return store / ("manifests/registry.ollama.ai/library/" + model + "/" + tag);
  }
  void write_source_model(const std::string& text) {
    source_.write("manifests/registry.ollama.ai/library/alpha/7b", text);
  }
  // Layers are written in the given order. The config digest stands in a field of its own and may
  // also be repeated among the layers.
  std::string manifest_text(const std::vector<std::string>& layers, const std::string& config) {
    std::string text = R"({"schemaVersion":2,"layers":[)";
    for (std::size_t i = 0; i < layers.size(); ++i) {
      text += (i ? "," : "") + std::string(R"({"digest":")") + layers[i] + R"(","size":1})";
    }
    return text + R"(],"config":{"digest":")" + config + R"("}})";
  }
  fs::path app_blob(const std::string& digest) {
    return home_ / "models" / "blobs" / blob_name(digest);
  }

  TempDir home_;
  TempDir source_;
  // Must stay below home_: members are initialised in order of declaration, and this one reads its
  // path.
  RuntimeSettings settings_{.home = home_.path(), .port = 1};
};

TEST_F(ImportModelTest, CopiesEachMissingBlobOnceThenTheManifestByteForByte) {
  const std::string text = manifest_text({kLayer, kLicence, kConfig}, kConfig);
  write_source_model(text);
  source_.write("blobs/" + blob_name(kLayer), "weights");
  source_.write("blobs/" + blob_name(kConfig), "config");
  home_.write("models/blobs/" + blob_name(kLicence), "already here, of another size");

  // The manifest names four digests, but kConfig appears twice and kLicence is already in the
  // target, which leaves kLayer and kConfig to copy. kLicence is not in the source at all, so
  // trying to copy it would fail the import.
  EXPECT_EQ(import_model(settings_, "alpha:7b", source_.path()), 2u);
  EXPECT_EQ(read_file(app_blob(kLayer)), "weights");
  // A blob is taken as present by its name; its size and content are not compared.
  EXPECT_EQ(read_file(app_blob(kLicence)), "already here, of another size");
  EXPECT_EQ(read_file(manifest(home_ / "models", "alpha", "7b")).value_or(""), text);
  EXPECT_THAT(installed_models(settings_), ElementsAre("alpha:7b"));
  EXPECT_FALSE(fs::exists(home_ / "models" / "blobs" / (blob_name(kLayer) + ".partial")));

  // Again: nothing left to copy, the manifest is written anew.
  EXPECT_EQ(import_model(settings_, "alpha:7b", source_.path()), 0u);
}

// kLayer is copied first, then the import stops because the source lacks kLicence. The blob
// already copied stays, and a later import can skip it.
TEST_F(ImportModelTest, FailedBlobLeavesEarlierBlobsAndNoManifest) {
  write_source_model(manifest_text({kLayer, kLicence}, kConfig));
  source_.write("blobs/" + blob_name(kLayer), "weights");
  const auto imported = import_model(settings_, "alpha:7b", source_.path());
  EXPECT_THAT(imported, HasErrorMessage(StartsWith("copying " + (source_ / "blobs").string())));
  EXPECT_THAT(imported, HasError(HasSubstr("No such file or directory")));
  EXPECT_TRUE(fs::exists(app_blob(kLayer)));
  EXPECT_FALSE(fs::exists(manifest(home_ / "models", "alpha", "7b")));
  EXPECT_THAT(installed_models(settings_), IsEmpty());
}

TEST_F(ImportModelTest, ManifestWithoutBlobsIsStillWritten) {
  // Neither field has the expected type, so no digest is found and nothing is copied. That is
  // accepted, unlike a digest that is a string of the wrong form.
  write_source_model(R"({"layers":"not a list","config":{"digest":7}})");
  EXPECT_EQ(import_model(settings_, "alpha:7b", source_.path()), 0u);
  EXPECT_TRUE(fs::exists(manifest(home_ / "models", "alpha", "7b")));
}

TEST_F(ImportModelTest, MissingModelOrStoreAndNonJsonManifestFail) {
  EXPECT_THAT(
      import_model(settings_, "alpha:7b", source_.path()),
      HasErrorMessage("no local model at " + manifest(source_.path(), "alpha", "7b").string()));
  // The source manifest has to parse before anything is written, so the target gets no copy of it.
  write_source_model("not json");
  EXPECT_FALSE(import_model(settings_, "alpha:7b", source_.path()).has_value());
  EXPECT_FALSE(fs::exists(manifest(home_ / "models", "alpha", "7b")));

  ScopedEnvironment environment;
  environment.set("OLLAMA_MODELS", (source_ / "no-such-store").string());
  EXPECT_EQ(user_model_store_dir(), source_ / "no-such-store");
  EXPECT_THAT(list_models_in_store(user_model_store_dir()), IsEmpty());
  // Without a third argument the import reads from the user's store, here the missing folder set
  // above.
  EXPECT_THAT(import_model(settings_, "alpha:7b"),
              HasErrorMessage(StartsWith("no local model at ")));
}

// A digest names a file in both stores: one that is not a plain sha256 digest could reach
// outside them ("sha256:../../x"), so the import refuses it before writing anything.
TEST_F(ImportModelTest, DigestThatIsNoPlainSha256IsRefusedBeforeAnythingIsWritten) {
  source_.write("secret", "outside the store");
  // In turn: a path leading out of the store, capital hex digits, one digit too few, another
  // algorithm, and the right length with a slash as the last character.
  for (const std::string& digest :
       {std::string("sha256:../../secret"), "sha256:" + std::string(64, 'A'),
        "sha256:" + std::string(63, 'a'), "sha512:" + std::string(64, 'a'),
        "sha256:" + std::string(63, 'a') + "/"}) {
    // The valid digest comes first and its blob exists, so checking and copying one blob at a time
    // would already have created the models folder. Its absence shows that the whole manifest is
    // checked beforehand.
    write_source_model(manifest_text({kLayer, digest}, kConfig));
    source_.write("blobs/" + blob_name(kLayer), "weights");
    EXPECT_THAT(
        import_model(settings_, "alpha:7b", source_.path()),
        HasError(HasSubstr("names the blob \"" + digest + "\", which is no sha256 digest")));
    EXPECT_FALSE(fs::exists(home_ / "models")) << digest;
  }
  EXPECT_TRUE(is_valid_blob_digest(kLayer));
}

TEST(UserModelStoreTest, DefaultsToTheHomeFolder) {
  ScopedEnvironment environment;
  // OLLAMA_MODELS must be unset here, since it would take precedence over HOME.
  environment.set("OLLAMA_MODELS", std::nullopt);
  environment.set("HOME", "/home/someone");
  EXPECT_EQ(user_model_store_dir(), fs::path("/home/someone/.ollama/models"));
}

}  // namespace
}  // namespace brackwen
