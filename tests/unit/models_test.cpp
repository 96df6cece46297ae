/*
 * Tests the model catalogue, the functions that list, locate and delete model files in a models
 * folder under the app data folder, and the Linux data-folder lookup. ModelsFixture points a
 * FakeApp at a temporary folder, and models is where the model files are expected. Listing and
 * locating create the folder on demand. A model counts as downloaded when anything exists at its
 * file name. Failures come back as error strings with fixed prefixes, which the tests match with
 * rfind at position 0.
 */
#include <gtest/gtest.h>

#include "models/catalogue.h"
#include "platform/linux/adapters.h"
#include "shell/fake/fake_shell.h"
#include "test_support.h"
#include "util/json.h"

namespace lirra {
namespace {

using shell::FakeApp;
using testing::ScopedEnv;
using testing::TempDir;

struct ModelsFixture : ::testing::Test {
  TempDir home;
  FakeApp app;
  // Declared after home so it can be built from the temporary path.
  std::filesystem::path models = home.path() / "com.halvet.lirra" / "models";

  ModelsFixture() { app.set_data_dir(home.path() / "com.halvet.lirra"); }
};

TEST(ModelCatalogue, FiveEntriesInTheirFixedOrder) {
  const auto entries = models::catalogue();
  ASSERT_EQ(entries.size(), 5u);
  const char* ids[] = {"tiny.en", "base.en", "small.en", "small", "large-v3-turbo"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i].id, ids[i]);
    // Each hash must be 64 characters long.
    EXPECT_EQ(entries[i].sha256.size(), 64u);
  }
  EXPECT_EQ(entries[0].description,
            "Quickest, lower accuracy — good for short notes or slower machines.");
  EXPECT_EQ(entries[4].file, "ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(entries[4].size_mb, 547u);
}

// Lookup is exact and case-sensitive, with no trimming, and an empty id finds nothing.
TEST(ModelCatalogue, LookupMatchesTheWholeIdExactly) {
  EXPECT_EQ(models::find_model("small")->label, "Multilingual");
  EXPECT_EQ(models::find_model("small.en")->label, "Accurate");
  EXPECT_FALSE(models::find_model("Base.en"));
  EXPECT_FALSE(models::find_model(" base.en"));
  EXPECT_FALSE(models::find_model(""));
}

TEST_F(ModelsFixture, ListingOnAnEmptyHomeCreatesTheFolder) {
  auto listing = models::list_models(app);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(std::filesystem::is_directory(models));
  const Json answer = Json::parse(listing.value());
  ASSERT_EQ(answer.size(), 5u);
  for (const auto& entry : answer) {
    std::vector<std::string> keys;
    for (const auto& item : entry.items()) keys.push_back(item.key());
    // Keys are checked in order, so the JSON keeps the fields in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "label", "description", "sizeMb",
                                              "multilingual", "downloaded"}));
    EXPECT_FALSE(entry["downloaded"].get<bool>());
  }
  EXPECT_EQ(
      answer[1].dump(),
      R"({"id":"base.en","label":"Balanced","description":"Solid speed and accuracy for everyday dictation.","sizeMb":142,"multilingual":false,"downloaded":false})");
}

TEST_F(ModelsFixture, DownloadedMeansTheModelFileExists) {
  // Creates the folder first so the files below can be written into it.
  ASSERT_TRUE(models::models_dir(app));
  std::ofstream(models / "ggml-tiny.en.bin") << "x";
  std::ofstream(models / "ggml-base.en.bin.part") << "partial";
  std::filesystem::create_directory(models / "ggml-small.bin");  // anything at that name counts
  const Json answer = Json::parse(models::list_models(app).value());
  EXPECT_TRUE(answer[0]["downloaded"].get<bool>());
  EXPECT_FALSE(answer[1]["downloaded"].get<bool>()) << "a .part file alone is not a model";
  // Entry 3 is "small", whose file name is taken by a directory here.
  EXPECT_TRUE(answer[3]["downloaded"].get<bool>());
}

TEST_F(ModelsFixture, ModelPathChecksTheIdBeforeTouchingTheFolder) {
  auto unknown = models::model_path(app, "Base.en");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown model: Base.en");
  // An unknown id fails before the folder is created.
  EXPECT_FALSE(std::filesystem::exists(models));

  auto known = models::model_path(app, "base.en");
  ASSERT_TRUE(known);
  EXPECT_EQ(known.value(), models / "ggml-base.en.bin");
  EXPECT_TRUE(std::filesystem::is_directory(models)) << "created even though nothing is downloaded";
}

TEST_F(ModelsFixture, DeleteModel) {
  // Deleting a model whose file is absent succeeds with "null".
  EXPECT_EQ(models::delete_model(app, "base.en").value(), "null") << "absent: nothing to do";
  EXPECT_EQ(models::delete_model(app, "Base.en").error(), "unknown model: Base.en");

  std::ofstream(models / "ggml-base.en.bin") << "model";
  std::ofstream(models / "ggml-base.en.bin.part") << "partial";
  EXPECT_EQ(models::delete_model(app, "base.en").value(), "null");
  EXPECT_FALSE(std::filesystem::exists(models / "ggml-base.en.bin"));
  // Only the model file is removed; its .part file is left in place.
  EXPECT_TRUE(std::filesystem::exists(models / "ggml-base.en.bin.part")) << "not touched";

  std::filesystem::create_directory(models / "ggml-small.bin");
  auto folder = models::delete_model(app, "small");
  ASSERT_FALSE(folder);
  // A directory at the model's file name cannot be removed, so the delete fails with the prefixed
  // error.
  EXPECT_EQ(folder.error().rfind("couldn't delete model: ", 0), 0u) << folder.error();
}

// A FakeApp with no data dir set reports that it has none; a file placed where the data folder
// should be makes creating the models folder fail.
TEST_F(ModelsFixture, FolderFailures) {
  FakeApp no_home;
  EXPECT_EQ(models::models_dir(no_home).error(),
            "no app data dir: no per-user data folder in this test");

  std::ofstream(home.path() / "blocker") << "a file where a folder should be";
  app.set_data_dir(home.path() / "blocker");
  EXPECT_EQ(models::list_models(app).error().rfind("couldn't create models dir: ", 0), 0u);
}

TEST(RoamingDataDir, FollowsTheXdgRules) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(platform::linux_adapters::roaming_data_dir().value(), "/data/home");
  }
  // A relative XDG_DATA_HOME is ignored, and the lookup falls back to HOME/.local/share.
  ScopedEnv relative("XDG_DATA_HOME", "relative/path");
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(platform::linux_adapters::roaming_data_dir().value(), "/home/someone/.local/share");
}

}  // namespace
}  // namespace lirra
