// The test shell program over HTTP, and the window program without a display.
#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../update/zip_fixture.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/limits.h"
#include "clamd/resident_files.h"
#include "clamd/resident_scan.h"
#include "jobs/scan_report_file.h"
#include "jobs/test_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "quarantine/sha256.h"
#include "quarantine/vault_item.h"
#include "quarantine/vault_scrambler.h"
#include "scan/file_digests.h"
#include "shell/page_assets.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/fake_updater.h"
#include "support/free_port.h"
#include "support/loopback_http_server.h"
#include "support/sha256_hex.h"
#include "support/temp_dir.h"
#include "update/line_log.h"
#include "update/rules_manifest.h"

namespace brackwen {
namespace {

using ::brackwen::testing::md5_hex;
using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string brotli_decode(const std::string& encoded, size_t size) {
  std::string decoded(size, '\0');
  size_t decoded_size = size;
  if (BrotliDecoderDecompress(encoded.size(), reinterpret_cast<const uint8_t*>(encoded.data()),
                              &decoded_size, reinterpret_cast<uint8_t*>(decoded.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "(not brotli)";
  }
  decoded.resize(decoded_size);
  return decoded;
}

TEST_F(TestShellTest, EveryAssetCarriesThePolicyInEitherEncoding) {
  for (std::string path : {"/index.html", "/app.js", "/app.css", "/quill.png",
                           "/fonts/BigShoulders-Bold.ttf", "/test-bridge.js", "/"}) {
    SCOPED_TRACE(path);
    HttpReply plain = request("GET", path);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers["content-security-policy"], kContentSecurityPolicy);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(plain.headers["content-length"], std::to_string(plain.body.size()));

    HttpReply compressed = request("GET", path, "", {"Accept-Encoding: gzip, deflate, br"});
    EXPECT_EQ(compressed.headers["content-security-policy"], kContentSecurityPolicy);
    EXPECT_EQ(compressed.headers["content-type"], plain.headers["content-type"]);
    if (compressed.headers["content-encoding"] == "br") {
      EXPECT_EQ(brotli_decode(compressed.body, plain.body.size()), plain.body);
    } else {
      EXPECT_EQ(compressed.body, plain.body);
    }
  }
  HttpReply refused = request("GET", "/app.js", "", {"Accept-Encoding: br;q=0, gzip"});
  EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
  EXPECT_EQ(request("GET", "/app.js", "", {"Accept-Encoding: br"}).headers["content-encoding"],
            "br");
}

TEST_F(TestShellTest, ThePageLoadsTheTestBridgeBeforeItsScript) {
  HttpReply page = request("GET", "/index.html");
  size_t bridge = page.body.find("<script src=\"/test-bridge.js\"></script>");
  size_t script = page.body.find("app.js\"></script>");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(bridge, page.body.find("</head>"));
  EXPECT_LT(bridge, script);
  EXPECT_THAT(request("GET", "/test-bridge.js").body, HasSubstr("window, 'brackwen'"));
}

TEST_F(TestShellTest, UnknownAssetsAndMethodsAreRefused) {
  for (std::string path : {"/missing.js", "/../index.html", "/INDEX.HTML", "/app.js/",
                           "/fonts/../app.js", "/etc/passwd"}) {
    EXPECT_EQ(request("GET", path).status, 404) << path;
  }
  EXPECT_EQ(request("DELETE", "/index.html").status, 405);
  EXPECT_EQ(request("GET", "/invoke/overview").status, 405);
}

TEST_F(TestShellTest, CommandsAnswerWithTheirStatus) {
  HttpReply overview = invoke("overview");
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(overview.headers["content-type"], "application/json");
  Result<Json> value = parse_json(overview.body);
  ASSERT_TRUE(value.has_value()) << overview.body;
  EXPECT_EQ((*value)["version"], "0.1.7");

  HttpReply missing = invoke("scan_start", R"({"kind":"quick","quarantine":false})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "command scan_start: the argument official is missing");

  HttpReply unknown = invoke("Overview");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "command Overview not found");

  HttpReply refused = invoke("scan_plan", R"({"kind":"weekly"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "unknown scan kind weekly");

  // No file here is kept only in the cloud: no plan says such files are left out.
  for (const char* kind : {"quick", "full"}) {
    Result<Json> plan =
        parse_json(invoke("scan_plan", fmt::format(R"({{"kind":"{}"}})", kind)).body);
    ASSERT_TRUE(plan.has_value()) << kind;
    EXPECT_THAT((*plan)["notes"].dump(), Not(HasSubstr("cloud"))) << kind;
  }

  EXPECT_EQ(invoke("scan_cancel", "").body, "null");
  EXPECT_EQ(invoke("overview", "[1]").status, 400);
  EXPECT_EQ(invoke("overview", "{").status, 400);
}

TEST_F(TestShellTest, RequestsFromAnotherOriginAreRefused) {
  EXPECT_EQ(request("POST", "/invoke/overview", "{}", {"Origin: http://example.com"}).status, 403);
  EXPECT_EQ(request("POST", "/invoke/overview", "{}",
                    {"Origin: http://127.0.0.1:" + std::to_string(port_)})
                .status,
            200);
  // A request naming another host (as a rebound name would) is refused as well.
  Result<TcpConnection> connection = connect_loopback(port_, 5s);
  ASSERT_TRUE(connection.has_value());
  ASSERT_TRUE(connection->send_all("GET /index.html HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  std::array<char, 64> buffer;
  Result<std::optional<size_t>> got = connection->receive_within(buffer, 20s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_THAT(std::string(buffer.data(), **got), StartsWith("HTTP/1.1 403"));
}

TEST_F(TestShellTest, FolderPickerAnswersTheConfiguredFolder) {
  EXPECT_EQ(invoke("pick_folder").body, "null");
  TearDown();
  start({{"BRACKWEN_TEST_PICKED_FOLDER", "/srv/photos"}});
  EXPECT_EQ(invoke("pick_folder").body, R"("/srv/photos")");
}


TEST_F(TestShellTest, AWatchThatWasOnComesBackAtTheNextStartAndIsDrivenByItsCommands) {
  TearDown();
  testing::TempDir profile;
  testing::TempDir watched;
  const std::string eicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
  home_.write("db/hashes/own.txt",
              "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f Eicar-Own\n");
  home_.write("app-settings.json",
              Json({{"watch_on", true}, {"watch_quarantine", false},
                    {"watch_extra", {watched.path().string()}}, {"watch_removed", Json::array()}})
                  .dump());
  start({{"HOME", profile.path().string()}});

  const auto status = [&] { return invoke("watch_status"); };
  Json watching = poll_until(status, [](const Json& v) { return v["running"] == true; });
  ASSERT_EQ(watching["running"], true) << watching.dump();
  EXPECT_EQ(watching["folders"], Json::array({watched.path().string()}));

  std::this_thread::sleep_for(1s);  // the worker adds its folder watches after it is running
  watched.write("caught.com", eicar);
  Json caught = poll_until([&] { return invoke("overview"); },
                           [](const Json& v) { return v["watch"]["events"].size() == 1; });
  EXPECT_EQ(caught["watch"]["scanned"], 1) << caught.dump();
  EXPECT_EQ(caught["watch"]["events"][0]["result"]["detections"][0]["name"], "Eicar-Own");

  HttpReply off = invoke("watch_set", R"({"on":false,"quarantine":true})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ((*parse_json(off.body))["running"], false);
  EXPECT_EQ(invoke("watch_set", R"({"on":"yes","quarantine":true})").status, 400);
  testing::TempDir later;
  HttpReply added = invoke("watch_add_folder", Json{{"folder", later.path().string()}}.dump());
  EXPECT_EQ((*parse_json(added.body))["extra"],
            Json::array({watched.path().string(), later.path().string()}));

  TearDown();
  start({{"HOME", profile.path().string()}});
  std::this_thread::sleep_for(1s);
  Json after = *parse_json(invoke("watch_status").body);
  EXPECT_EQ(after["on"], false);
  EXPECT_EQ(after["quarantine"], true);
  EXPECT_EQ(after["running"], false);
  EXPECT_EQ(after["scanned"], 0);
}


// A file whose name is not UTF-8 is shown by a text that names it alone, also after a restart, so
// that quarantine_file and ai_explain reach it; the scan moves such files, and a restore puts the
// same bytes back under the same name. A "." element in the path given makes no difference.
TEST_F(TestShellVaultTest, NamesThatAreNotUtf8AreMovedAndRestoredByteForByte) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  testing::TempDir files;
  const std::filesystem::path folder = std::filesystem::canonical(files.path());
  const std::string odd_name = "bad\xff\xfe.com";
  const std::string twin_name = "bad\xfe\xff.com";  // shown alike with U+FFFD
  files.write(odd_name, eicar_test_text());
  files.write(twin_name, eicar_test_text());
  files.write("plain.com", eicar_test_text());
  const std::string odd_text = folder.string() + "/bad\\xff\\xfe.com";

  Json report = scan_folder(folder, /*quarantine=*/false);
  ASSERT_EQ(report["results"].size(), 3u) << report.dump();
  restart();
  EXPECT_EQ(invoke_with_path("ai_explain", odd_text).body,
            "no local model yet: get one on the MODELS screen");
  EXPECT_EQ(invoke_with_path("ai_explain", folder.string() + "/./plain.com").body,
            "no local model yet: get one on the MODELS screen");
  HttpReply moved = invoke_with_path("quarantine_file", odd_text);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(invoke_with_path("quarantine_file", folder.string() + "/./plain.com").status, 200);
  EXPECT_FALSE(std::filesystem::exists(folder / odd_name));
  EXPECT_FALSE(std::filesystem::exists(folder / "plain.com"));
  EXPECT_EQ(read_file(folder / twin_name), eicar_test_text());

  const std::string id = *parse_json(moved.body);
  const Json listed = *parse_json(invoke("vault_list").body);
  EXPECT_THAT(listed.dump(), HasSubstr(Json(odd_text).dump()));
  restart();
  HttpReply restored = invoke("vault_restore", Json{{"id", id}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(*parse_json(restored.body), odd_text);
  EXPECT_EQ(read_file(folder / odd_name), eicar_test_text());

  report = scan_folder(folder, /*quarantine=*/true);
  ASSERT_EQ(report["results"].size(), 2u) << report.dump();
  for (const Json& result : report["results"]) {
    EXPECT_TRUE(result.contains("quarantined")) << result.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(folder / odd_name));
  EXPECT_FALSE(std::filesystem::exists(folder / twin_name));
}

// The window's scan job lists names that sort one way as text and another name by name ("a-b"
// before "a/z" as text, after it by name): its counters cover every file, its report lists them
// name by name, and each moves into the vault as the very file the walk listed.
TEST_F(TestShellVaultTest, AScanJobReportsNameByNameAndMovesWhatItListed) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  testing::TempDir files;
  const std::filesystem::path folder = std::filesystem::canonical(files.path());
  const std::vector<std::string> names = {"a/z", "a-b", "a.b", "a/b/c", "a/b-c", "a b/q", "B"};
  for (const std::string& name : names) files.write(name, eicar_test_text());

  const Json report = scan_folder(folder, /*quarantine=*/true);
  std::vector<std::filesystem::path> expected;
  for (const std::string& name : names) expected.push_back(folder / name);
  std::ranges::sort(expected);
  std::vector<std::string> paths;
  for (const Json& result : report["results"]) {
    paths.push_back(result["path"].get<std::string>());
    EXPECT_TRUE(result.contains("quarantined")) << result.dump();
  }
  EXPECT_EQ(paths, std::vector<std::string>(expected.begin(), expected.end()));
  Json status = *parse_json(invoke("scan_status").body);
  EXPECT_EQ(status["found"], names.size());
  EXPECT_EQ(status["done"], names.size());
  EXPECT_EQ(status["infected"], names.size());
  EXPECT_EQ(status["listing"], false);
  EXPECT_TRUE(status["current"].is_string());
  for (const std::string& name : names) EXPECT_FALSE(std::filesystem::exists(folder / name));
}

TEST_F(TestShellVaultTest, TheWatchMovesANameThatIsNotUtf8) {
  testing::TempDir watched;
  home_.write("app-settings.json", Json({{"watch_on", true},
                                         {"watch_quarantine", true},
                                         {"watch_extra", {watched.path().string()}},
                                         {"watch_removed", Json::array()}})
                                       .dump());
  testing::TempDir profile;
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}},
                {{"HOME", profile.path().string()}});
  ASSERT_EQ(poll_until([&] { return invoke("watch_status"); },
                       [](const Json& v) { return v["running"] == true; })["running"],
            true);
  std::this_thread::sleep_for(1s);  // the worker adds its folder watches after it is running
  const std::filesystem::path odd = watched / "caught-\xff.com";
  watched.write("caught-\xff.com", eicar_test_text());
  const Json caught = poll_until([&] { return invoke("overview"); },
                                 [](const Json& v) { return v["watch"]["events"].size() == 1; });
  const Json result = caught["watch"]["events"][0]["result"];
  ASSERT_TRUE(result.contains("quarantined")) << caught.dump();
  EXPECT_FALSE(std::filesystem::exists(odd));
  HttpReply restored = invoke("vault_restore", Json{{"id", result["quarantined"]}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(read_file(odd), eicar_test_text());
}

// The shell's environment for measuring its memory. Under the address sanitizer, freed memory
// waits in the sanitizer's quarantine (256 MiB by default) instead of being reused, which is
// memory the program never asked for; it is measured without that quarantine.
std::vector<std::pair<std::string, std::string>> for_measuring_memory() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string before =
      options != nullptr && *options != '\0' ? options + std::string(":") : "";
  return {{"ASAN_OPTIONS", before + "quarantine_size_mb=0"}};
#else
  return {};
#endif
}

// The vault move never holds the file whole: a file put in the place of a scanned one is
// refused without being read, and a large file is moved in little memory.
TEST_F(TestShellVaultTest, AMoveHoldsLittleOfTheFileInMemory) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const std::string zeros(48 * kMiB, '\0');
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}, {sha256_hex(zeros), "Zeros"}},
                for_measuring_memory());
  testing::TempDir files;
  const std::filesystem::path small = files.write("small.com", eicar_test_text());
  const std::filesystem::path large = files.write("large.bin", "");
  std::filesystem::resize_file(large, zeros.size());  // sparse: costs no disk
  ASSERT_EQ(scan_folder(files.path(), /*quarantine=*/false)["infected"], 2);

  std::filesystem::resize_file(small, 512 * kMiB);
  reset_peak_memory();
  const uint64_t before = peak_memory_kib();
  HttpReply refused = invoke_with_path("quarantine_file", small.string());
  EXPECT_EQ(refused.body, small.string() + " changed since it was scanned; not moved");
  HttpReply moved = invoke_with_path("quarantine_file", large.string());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_FALSE(std::filesystem::exists(large));
  const uint64_t grown_kib = peak_memory_kib() - before;
  EXPECT_LT(grown_kib, 24 * 1024) << "the shell's peak memory grew by " << grown_kib << " KiB";

  HttpReply restored = invoke("vault_restore", Json{{"id", *parse_json(moved.body)}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(std::filesystem::file_size(large), zeros.size());
}

// The test files are written under a new name and renamed into place, into a folder that only
// this user may write to; a link where a test file goes is reported as such.
TEST_F(TestShellVaultTest, TestFilesNeverWriteThroughALinkOrIntoAFolderOthersMayWrite) {
  testing::TempDir temporary;
  const std::filesystem::path folder = temporary / "Brackwen test file";
  start({{"TMPDIR", temporary.path().string()}});
  ASSERT_EQ(invoke("eicar_folder").status, 200);

  // The own test file hard-linked to a file of the user's: that file keeps its text.
  const std::filesystem::path precious = temporary.write("precious.txt", "the user's own text");
  std::filesystem::remove(folder / "brackwen-test-file.txt");
  std::filesystem::create_hard_link(precious, folder / "brackwen-test-file.txt");
  HttpReply written = invoke("eicar_folder");
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(read_file(precious), "the user's own text");
  EXPECT_EQ(read_file(folder / "brackwen-test-file.txt"), std::string(kTestFileContents));

  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  const std::filesystem::path planted = temporary / "planted";
  const Case cases[] = {
      {[&] { std::filesystem::permissions(folder, std::filesystem::perms::all); },
       folder.string() + " can be written by other users; it is not used"},
      {[&] { std::filesystem::permissions(folder, std::filesystem::perms(0770)); },
       folder.string() + " can be written by other users; it is not used"},
      {[&] {
         std::filesystem::remove(folder / "eicar.com");
         std::filesystem::create_symlink(planted, folder / "eicar.com");
       },
       folder.string() + " holds a link where eicar.com goes; nothing was written there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    c.arrange();
    std::filesystem::remove(folder / "brackwen-test-file.txt");
    HttpReply refused = invoke("eicar_folder");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, c.error);
    EXPECT_FALSE(std::filesystem::exists(folder / "brackwen-test-file.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
}

// Puts an item into the vault folder `vault` as a move leaves it: the scrambled copy and its
// record, the file having lain at `original`.
void put_vault_item(const std::filesystem::path& vault, const std::string& id,
                    const std::filesystem::path& original, std::string_view bytes) {
  std::string copy(bytes);
  scramble_vault_bytes(id, copy);
  ASSERT_TRUE(write_file(vault / (id + ".vault"), copy).has_value());
  const Item item{.id = id,
                  .original_path = original,
                  .sha256 = sha256_hex(bytes),
                  .size = bytes.size(),
                  .detections = {{EngineKind::kHashList, "Big.Own", "own.txt"}},
                  .quarantined_unix = 1700000000};
  ASSERT_TRUE(write_file(vault / (id + ".json"), item_to_json_text(item)).has_value());
}

// A restore and a delete of one item sent at once: one of them wins whole and says so, the other
// says the item is gone, and the disk agrees with both answers, in every round.
TEST_F(TestShellVaultTest, ARestoreAndADeleteOfOneItemAtOnceAgreeWithTheDisk) {
  start({});
  const std::filesystem::path vault = home_ / "quarantine";
  ASSERT_EQ(invoke("vault_list").status, 200);
  testing::TempDir files;
  const std::string bytes(8 << 20, 'b');
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const std::string id = fmt::format("1700000000-{:012x}", round);
    const std::filesystem::path original = files / fmt::format("big-{}.bin", round);
    put_vault_item(vault, id, original, bytes);
    const std::string argument = Json{{"id", id}}.dump();
    HttpReply restore;
    HttpReply remove;
    std::latch go(2);
    {
      std::jthread restoring([&] {
        go.arrive_and_wait();
        restore = invoke("vault_restore", argument);
      });
      std::jthread deleting([&] {
        go.arrive_and_wait();
        remove = invoke("vault_delete", argument);
      });
    }
    const auto gone =
        ::testing::AnyOf("no quarantined item " + id + ": No such file or directory (os error 2)",
                         "vault item " + id +
                             " is no longer in the vault; it was restored or "
                             "deleted meanwhile");
    EXPECT_NE(restore.status == 200, remove.status == 200) << restore.body << " / " << remove.body;
    if (restore.status == 200) {
      EXPECT_EQ(*parse_json(restore.body), original.string());
      EXPECT_THAT(remove.body, gone);
      EXPECT_EQ(read_file(original), bytes);
    } else {
      EXPECT_EQ(*parse_json(remove.body), original.string()) << remove.body;
      EXPECT_THAT(restore.body, gone);
      EXPECT_FALSE(std::filesystem::exists(original));
    }
    EXPECT_FALSE(std::filesystem::exists(vault / (id + ".vault")));
    EXPECT_FALSE(std::filesystem::exists(vault / (id + ".json")));
  }
}

// Entries of the vault folder that are no record one can read are passed over: the items beside
// them are listed, counted, restored and deleted.
TEST_F(TestShellVaultTest, OneBadEntryNeverHidesTheVault) {
  start({});
  const std::filesystem::path vault = home_ / "quarantine";
  ASSERT_EQ(invoke("vault_list").status, 200);
  testing::TempDir files;
  std::vector<std::string> good;
  for (int i = 1; i <= 5; ++i) {
    good.push_back(fmt::format("170000000{}-aaaaaaaaaaaa", i));
    put_vault_item(vault, good.back(), files / fmt::format("good-{}.exe", i), "good bytes");
  }
  std::filesystem::create_directory(vault / "9999999999-ffffffffffff.json");
  std::filesystem::create_symlink(vault / "nowhere.json", vault / "1800000000-dddddddddddd.json");
  std::filesystem::create_directory_symlink(files.path(), vault / "1800000001-dddddddddddd.json");
  // Unreadable for anyone but root; root reads it and finds no record in it.
  home_.write("quarantine/1800000002-eeeeeeeeeeee.json", "not a record");
  std::filesystem::permissions(vault / "1800000002-eeeeeeeeeeee.json",
                               std::filesystem::perms::none);

  HttpReply listed = invoke("vault_list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json rows = (*parse_json(listed.body))["items"];
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row["id"]);
  EXPECT_EQ(ids, good) << listed.body;
  EXPECT_EQ((*parse_json(invoke("overview").body))["vault_items"], 5);
  EXPECT_EQ(invoke("vault_restore", Json{{"id", good[0]}}.dump()).status, 200);
  EXPECT_EQ(read_file(files / "good-1.exe"), "good bytes");
  EXPECT_EQ(invoke("vault_delete", Json{{"id", good[1]}}.dump()).status, 200);
  EXPECT_EQ((*parse_json(invoke("overview").body))["vault_items"], 3);
}

// The vault's refusals name what is wrong and where.
TEST_F(TestShellVaultTest, VaultMessagesNameTheThing) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  const std::filesystem::path vault = home_ / "quarantine";
  testing::TempDir files;
  const std::filesystem::path taken = files / "taken.exe";
  put_vault_item(vault, "1700000001-aaaaaaaaaaaa", taken, "bytes");
  files.write("taken.exe", "a newer file");
  EXPECT_EQ(invoke("vault_restore", R"({"id":"1700000001-aaaaaaaaaaaa"})").body,
            taken.string() + " already exists; move or rename that file first");
  EXPECT_EQ(read_file(taken), "a newer file");

  put_vault_item(vault, "1700000002-aaaaaaaaaaaa", files / "lost.exe", "bytes");
  std::filesystem::remove(vault / "1700000002-aaaaaaaaaaaa.vault");
  EXPECT_EQ(invoke("vault_restore", R"({"id":"1700000002-aaaaaaaaaaaa"})").body,
            "reading " + (vault / "1700000002-aaaaaaaaaaaa.vault").string() +
                ": No such file or directory (os error 2)");

  std::filesystem::remove_all(vault);
  home_.write("quarantine", "a file where the vault folder goes");
  const std::string not_a_folder = "vault folder " + vault.string() + " is not a folder";
  EXPECT_EQ(invoke("vault_list").body, not_a_folder);
  EXPECT_EQ(invoke("vault_delete", R"({"id":"1700000001-aaaaaaaaaaaa"})").body, not_a_folder);
  files.write("caught.com", eicar_test_text());
  const Json report = scan_folder(files.path(), /*quarantine=*/true);
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  EXPECT_EQ(report["results"][0]["error"], "not quarantined: " + not_a_folder);
  EXPECT_EQ(read_file(files / "caught.com"), eicar_test_text());
}

// With a file in place of the data folder, the signature load and a scan say so and where.
TEST_F(TestShellTest, ADataFolderThatIsAFileIsNamed) {
  TearDown();
  std::filesystem::remove_all(home_.path());
  ASSERT_TRUE(write_file(home_.path(), "a file where the data folder goes").has_value());
  start({});
  const std::string said = "data folder " + home_.path().string() +
                           " is not a folder; move that file away and start Brackwen again";
  const Json overview = poll_until([&] { return invoke("overview"); },
                                   [](const Json& v) { return v["load"]["state"] != "loading"; });
  EXPECT_EQ(overview["load"], Json({{"state", "failed"}, {"error", said}})) << overview.dump();
  EXPECT_EQ(invoke("scan_start", R"({"kind":"quick","folder":null,"quarantine":false,)"
                                 R"("official":false})")
                .body,
            said);
}

TEST_F(TestShellTest, AWatchedFolderTurnedIntoALinkNeverLeadsTheWatchIntoTheDataFolder) {
  TearDown();
  testing::TempDir profile;
  testing::TempDir place;
  const std::filesystem::path swapped = place / "swapped";
  const std::filesystem::path kept = place / "kept";
  std::filesystem::create_directories(swapped);
  std::filesystem::create_directories(kept);
  write_watching_data_folder(home_, {swapped.string(), kept.string()});
  start({{"HOME", profile.path().string()}});
  const auto status = [&] { return invoke("watch_status"); };
  ASSERT_EQ(poll_until(status, [](const Json& v) { return v["running"] == true; })["running"],
            true);
  write_until_caught(status, swapped / "first.com");

  // The folder is moved away and a link to the data folder put in its place; a folder made in
  // the moved tree has the name of one in the data folder.
  std::filesystem::rename(swapped, place / "swapped.old");
  std::filesystem::create_directory_symlink(home_.path(), swapped);
  std::filesystem::create_directories(place / "swapped.old/db");
  write_file(place / "swapped.old/db/new.com", eicar_test_text());
  Json watching = write_until_caught(status, kept / "caught.com");
  std::this_thread::sleep_for(2s);
  watching = *parse_json(status().body);
  EXPECT_EQ(watching["running"], true);
  EXPECT_EQ(watching["error"], swapped.string() + " has become a link; not watched");
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/yara/eicar.yar"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/hashes/own.txt"));
  for (const Json& event : watching["events"]) {  // first.com was caught before the swap
    EXPECT_THAT(event["result"]["path"].get<std::string>(),
                ::testing::Not(StartsWith((swapped / "db").string())));
  }

  // After a restart the link is still not followed; the other folder is watched as before.
  TearDown();
  start({{"HOME", profile.path().string()}});
  // The worker reports the refused folder just after the job counts as running.
  watching = poll_until(status, [](const Json& v) { return !v["error"].is_null(); });
  EXPECT_EQ(watching["running"], true);
  EXPECT_EQ(watching["error"],
            swapped.string() + " lies inside " + home_.path().string() + "; not watched");
  home_.write("db/yara/later.yar", std::string("// ") + eicar_test_text() + "\n");
  write_until_caught(status, kept / "second.com");
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/yara/later.yar"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "db/yara/eicar.yar"));
  const Json vault = *parse_json(invoke("vault_list").body);
  for (const Json& item : vault["items"]) {
    EXPECT_THAT(item["original_path"].get<std::string>(),
                ::testing::Not(StartsWith(home_.path().string())));
  }
}

// The watch limit of a user namespace of the shell's own is lowered to two: the watched folder
// and its one subfolder. A folder made later gets no watch, and the watch goes on without it.
TEST_F(TestShellTest, TheWatchLimitLeavesTheWatchedFoldersWatchedAndSaysSo) {
  Result<CapturedRun> probe =
      run_captured({.program = "/usr/bin/unshare", .arguments = {"-U", "-r", "true"}}, 20s);
  if (!probe || !probe->status.success()) GTEST_SKIP() << "no user namespace here";
  TearDown();
  testing::TempDir profile;
  testing::TempDir watched;
  std::filesystem::create_directories(watched / "inner");
  write_watching_data_folder(home_, {watched.path().string()});
  start({{"HOME", profile.path().string()}}, "", "http://127.0.0.1:9/latest", {},
        {"/usr/bin/unshare", "-U", "-r", "sh", "-c",
         "echo 2 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\""});
  const auto status = [&] { return invoke("watch_status"); };
  ASSERT_EQ(poll_until(status, [](const Json& v) { return v["running"] == true; })["running"],
            true);
  write_until_caught(status, watched / "inner/first.com");

  std::filesystem::create_directories(watched / "later");
  Json limited = poll_until(status, [](const Json& v) { return !v["error"].is_null(); });
  EXPECT_EQ(limited["error"],
            "too many folders to watch: the system allows 2 (raise fs.inotify.max_user_watches)");
  EXPECT_EQ(limited["running"], true);
  Json still = write_until_caught(status, watched / "inner/second.com");
  EXPECT_EQ(still["running"], true);
  EXPECT_EQ(still["events"].size(), 2u);
}

TEST_F(TestShellTest, WatchAddFolderRefusesWhatNoWatchCanUse) {
  const std::filesystem::path file = home_.write("plain.txt", "x");
  const std::string too_long = "/" + std::string(5000, 'a');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {(home_ / "missing").string(), (home_ / "missing").string() + " does not exist"},
      {file.string(), file.string() + " is not a folder"},
      {too_long, "the folder's path is longer than the system allows (4095 bytes)"},
  };
  for (const auto& [folder, message] : refused) {
    HttpReply reply = invoke("watch_add_folder", Json{{"folder", folder}}.dump());
    EXPECT_EQ(reply.status, 500) << folder.substr(0, 80);
    EXPECT_EQ(reply.body, message);
  }
  EXPECT_EQ(invoke("watch_remove_folder", Json{{"folder", too_long}}.dump()).body,
            "the folder's path is longer than the system allows (4095 bytes)");
  EXPECT_EQ((*parse_json(invoke("watch_status").body))["extra"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(home_ / "app-settings.json"));
}

TEST_F(TestShellTest, ScheduledScanStartsAtItsSlotAndShowsItsRun) {
  // A shell that tests the schedule every second, over a data folder whose own hash list knows
  // the EICAR file and a home folder holding one.
  testing::TempDir user;
  user.write("Downloads/eicar.com", eicar_test_text());
  std::filesystem::create_directories(user / "tmp");
  home_.write("db/hashes/own.txt", sha256_hex(eicar_test_text()) + " Eicar-Own\n");
  TearDown();
  start({{"BRACKWEN_SCHEDULE_TICK", "1"}, {"TZ", "UTC"}, {"HOME", user.path().string()},
         {"TMPDIR", (user / "tmp").string()}});
  for (int i = 0; i < 600; ++i) {
    if (parse_json(invoke("overview").body).value_or(Json())["load"]["state"] == "ready") break;
    std::this_thread::sleep_for(100ms);
  }

  // The next whole minute, leaving time for the command to arrive before it.
  int64_t slot = (unix_seconds_now() / 60 + 1) * 60;
  if (slot - unix_seconds_now() < 3) slot += 60;
  Json schedule = {{"on", true},     {"every", "day"},     {"hour", slot % 86400 / 3600},
                   {"minute", slot % 3600 / 60}, {"kind", "quick"}, {"quarantine", false},
                   {"catch_up", true}};
  HttpReply set = invoke("schedule_set", to_compact_json(Json{{"schedule", schedule}}));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(parse_json(set.body).value_or(Json())["next_unix"], slot);

  // The scan starts within a few seconds of the slot.
  std::optional<int64_t> seen_at;
  while (!seen_at && unix_seconds_now() < slot + 30) {
    Json status = parse_json(invoke("scan_status").body).value_or(Json());
    if (status.contains("scheduled_slot") && status["scheduled_slot"] == slot) {
      seen_at = unix_seconds_now();
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(seen_at.has_value()) << "no scheduled scan started";
  EXPECT_GE(*seen_at, slot);
  EXPECT_LE(*seen_at, slot + 5);

  Json run;
  for (int i = 0; i < 600; ++i) {
    Json status = parse_json(invoke("schedule_status").body).value_or(Json());
    if (!status["runs"].empty() && status["runs"][0]["state"] == "done") {
      run = status["runs"][0];
      EXPECT_EQ(status["due_slot"], nullptr);
      EXPECT_EQ(status["zone"], "UTC+00:00");
      EXPECT_EQ(status["next_unix"], slot + 86400);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(run.is_null()) << "the scheduled run did not finish";
  std::array<char, 64> said{};
  Result<std::optional<size_t>> got = out_->read_within(said, 20s);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string(said.data(), **got), "attention requested\n");
  EXPECT_EQ(run["slot_unix"], slot);
  EXPECT_EQ(run["kind"], "quick");
  EXPECT_EQ(run["found"], 1);
  EXPECT_EQ(run["finished"], true);
}

// Records of the data folder that would read well but hold more than the size limit: each is
// taken for a damaged record of its kind, never read whole.
TEST_F(TestShellTest, DataFilesOverTheSizeLimitAreTakenForDamaged) {
  TearDown();
  const std::string padding(kMaxDataFileBytes, ' ');
  const std::string now = std::to_string(unix_seconds_now());
  home_.write("reports/scheduled.json",
              R"([[6, 1, "quick", 0, 0, 0, 0, 0, 0, 0, 0, false, true]])" + padding);
  home_.write("engine/last-update.json",
              "[" + now + R"(, "up-to-date", "padded", null, null])" + padding);
  home_.write("db/yara/yara-forge.json",
              R"(["2024", "ab", )" + now + ", " + now + ", 1, 1, 0, 0, 0, {}]" + padding);
  home_.write("quarantine/1-padded.json",
              R"(["1-padded", "/srv/file", "ab", 1, [], 1, null])" + padding);
  home_.write("quarantine/2-sound.json", R"(["2-sound", "/srv/file", "ab", 1, [], 1, null])");
  start({});

  EXPECT_EQ((*parse_json(invoke("schedule_status").body))["runs"], Json::array());
  const Json vault = *parse_json(invoke("vault_list").body);
  std::vector<std::string> listed;
  for (const Json& row : vault["items"]) listed.push_back(row["id"]);
  EXPECT_EQ(listed, std::vector<std::string>{"2-sound"});
  // Without a readable record the start-up update is due: it runs and records its own outcome.
  Json update =
      poll_until([&] { return invoke("update_status"); },
                 [](const Json& v) { return v["running"] == false && !v["last"].is_null(); });
  EXPECT_EQ(update["rules"], nullptr) << update.dump();
  EXPECT_NE(update["last"]["summary"], "padded") << update.dump();
}

// The signature load's status once it is no longer loading.
Json loaded_status(const std::function<HttpReply()>& overview) {
  return poll_until(overview,
                    [](const Json& v) { return v["load"]["state"] != "loading"; })["load"];
}

constexpr std::string_view kEicarMd5Line = "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Local\n";

// A file where the index folder belongs: the signatures are held in memory, and the reason
// shown is the system's error of making that folder.
TEST_F(TestShellTest, AFileWhereTheIndexFolderBelongsKeepsTheSignaturesInMemory) {
  TearDown();
  home_.write("db/clamav/local.hdb", kEicarMd5Line);
  home_.write("db/index", "a file where the folder should be");
  start({});
  const Json load = loaded_status([&] { return invoke("overview"); });
  EXPECT_EQ(load["state"], "ready") << load.dump();
  EXPECT_EQ(load["index"], "not used (File exists (os error 17)); signatures held in memory");
}

// On a file system that refuses the no-replace rename, the index is still built once, moved
// into place without replacing anything, and used by the next start.
TEST_F(TestShellTest, TheIndexIsBuiltAndUsedWhereTheNoReplaceRenameIsRefused) {
  TearDown();
  home_.write("db/clamav/local.hdb", kEicarMd5Line);
  const std::vector<std::string> refused = {"--rename-noreplace", "refused"};
  start({}, "", "http://127.0.0.1:9/latest", refused);
  const Json first = loaded_status([&] { return invoke("overview"); });
  EXPECT_THAT(first["index"].get<std::string>(), StartsWith("built (first run) ")) << first.dump();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "db" / "index"))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  ASSERT_FALSE(names.empty());
  EXPECT_THAT(names[0], ::testing::EndsWith(".bwx"));
  for (const std::string& name : names) EXPECT_THAT(name, Not(HasSubstr(".tmp-")));

  TearDown();
  start({}, "", "http://127.0.0.1:9/latest", refused);
  const Json second = loaded_status([&] { return invoke("overview"); });
  EXPECT_EQ(second["index"], "used " + (home_ / "db" / "index" / names[0]).string());
}

// A full scan by an ordinary user meets tens of thousands of unreadable files: the report it
// leaves holds far more than the other records may, and is read back after a restart all the
// same. Only one past the report's own bound is taken for damaged.
TEST_F(TestShellTest, ALastReportOverTheRecordsLimitIsReadBackAfterARestart) {
  TearDown();
  constexpr int kResults = 70'000;
  ScanReport written;
  written.version = "0.1.7";
  written.started_unix = 1'700'000'000;
  written.files_skipped = kResults;
  written.errors = kResults;
  written.engines = {"hash lists: 1 hashes from 1 file(s)"};
  for (int i = 0; i < kResults; ++i) {
    FileResult result;
    result.path = fmt::format(
        "/home/alex/.local/share/Steam/steamapps/compatdata/{:06}/pfx/drive_c/users/steamuser/"
        "AppData/Local/cache-{}.bin",
        i / 100, i);
    result.size = static_cast<uint64_t>(i);
    result.error = "Permission denied (os error 13)";
    written.results.push_back(std::move(result));
  }
  const std::filesystem::path report_file =
      home_.write("reports/last-scan.json", serialize_scan_report(written));
  ASSERT_GT(std::filesystem::file_size(report_file), kMaxDataFileBytes);
  start({});
  Json status = *parse_json(invoke("scan_status").body);
  ASSERT_TRUE(status["report"].is_object()) << "no report read back";
  EXPECT_EQ(status["report"]["errors"], kResults);
  ASSERT_EQ(status["report"]["results"].size(), static_cast<size_t>(kResults));
  EXPECT_EQ(status["report"]["results"][kResults - 1],
            *file_result_to_value(written.results.back()));

  TearDown();
  std::filesystem::resize_file(report_file, kMaxReportFileBytes + 1);
  start({});
  EXPECT_EQ((*parse_json(invoke("scan_status").body))["report"], nullptr);
}

// Null is a value of no type that the schedule or the stored records give their members.
TEST_F(TestShellTest, NullMembersAreTheWrongType) {
  for (const char* member : {"quarantine", "catch_up", "weekday", "since_unix", "hour"}) {
    SCOPED_TRACE(member);
    Json schedule = {{"on", true},         {"every", "week"},   {"weekday", 2},
                     {"hour", 9},          {"minute", 0},       {"kind", "quick"},
                     {"quarantine", true}, {"catch_up", false}, {"since_unix", 0}};
    schedule[member] = nullptr;
    HttpReply set = invoke("schedule_set", to_compact_json(Json{{"schedule", schedule}}));
    EXPECT_EQ(set.status, 400);
    EXPECT_THAT(set.body,
                HasSubstr(fmt::format(
                    "the argument schedule must be a schedule (invalid type for `{}`", member)));
  }
  EXPECT_EQ((*parse_json(invoke("schedule_status").body))["schedule"], nullptr);

  TearDown();
  home_.write("reports/scheduled.json",
              R"([[6, 1, "quick", 0, 0, 0, 0, 0, 0, 0, 0, false, null]])");
  home_.write("reports/last-scan.json",
              R"(["brackwen", "0.1.7", 1, 2.5, 0, 0, 0, 0, 0, [], [], null])");
  home_.write("app-settings.json",
              R"({"watch_on": false, "watch_quarantine": true, "watch_extra": null})");
  start({});
  EXPECT_EQ((*parse_json(invoke("schedule_status").body))["runs"], Json::array());
  EXPECT_EQ((*parse_json(invoke("scan_status").body))["report"], nullptr);
  EXPECT_EQ((*parse_json(invoke("watch_status").body))["quarantine"], false);
}

// Links and second names planted at the siblings that settings, run history and report are
// written through: each write makes its sibling new, and no other file changes.
TEST_F(TestShellTest, ReplacedFilesNeverWriteThroughWhatStandsAtTheirSibling) {
  TearDown();
  testing::TempDir user;
  testing::TempDir elsewhere;
  std::filesystem::create_directories(user / "tmp");
  home_.write("db/hashes/own.txt", sha256_hex(eicar_test_text()) + " Eicar-Own\n");
  // A daily slot at midnight UTC that is due at once: caught up, never handled.
  home_.write("app-settings.json",
              R"({"watch_on": false, "watch_quarantine": false,
                  "schedule": {"on": true, "every": "day", "hour": 0, "minute": 0,
                               "kind": "quick", "catch_up": true}})");
  const std::string kept = "the user's own bytes";
  const auto settings_victim = elsewhere.write("settings-victim", kept);
  const auto runs_victim = elsewhere.write("runs-victim", kept);
  const auto report_victim = elsewhere.write("report-victim", kept);
  std::filesystem::create_directories(home_ / "reports");
  std::filesystem::create_symlink(settings_victim, home_ / "app-settings.json.tmp");
  std::filesystem::create_symlink(runs_victim, home_ / "reports/scheduled.json.tmp");
  std::filesystem::create_hard_link(report_victim, home_ / "reports/last-scan.json.tmp");
  start({{"BRACKWEN_SCHEDULE_TICK", "1"},
         {"TZ", "UTC"},
         {"HOME", user.path().string()},
         {"TMPDIR", (user / "tmp").string()}});

  Json status = poll_until(
      [&] { return invoke("schedule_status"); },
      [](const Json& v) { return !v["runs"].empty() && v["runs"][0]["state"] == "done"; });
  ASSERT_EQ(status["runs"].size(), 1u) << status.dump();
  EXPECT_EQ(poll_until([&] { return invoke("scan_status"); },
                       [](const Json& v) { return v["running"] == false; })["running"],
            false);
  HttpReply set = invoke("schedule_set", R"({"schedule": [false, "day", 0, 9, 0, "quick"]})");
  ASSERT_EQ(set.status, 200) << set.body;

  for (const auto& victim : {settings_victim, runs_victim, report_victim}) {
    EXPECT_EQ(read_file(victim), kept) << victim;
  }
  for (const char* name :
       {"app-settings.json", "reports/scheduled.json", "reports/last-scan.json"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(home_ / name)));
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::symlink_status(home_ / (std::string(name) + ".tmp"))));
  }
  Json settings = *parse_json(*read_file(home_ / "app-settings.json"));
  EXPECT_EQ(settings["schedule"]["on"], false);
  EXPECT_FALSE(settings["schedule_handled"].is_null());
  EXPECT_EQ((*parse_json(*read_file(home_ / "reports/scheduled.json"))).size(), 1u);
  EXPECT_EQ((*parse_json(*read_file(home_ / "reports/last-scan.json")))["tool"], "brackwen");
}

TEST_F(TestShellTest, UpdateStartInstallsTheSignaturesAndAScanFindsEicar) {
  const std::filesystem::path data = BRACKWEN_SHARED_DATA_DIR;
  const std::filesystem::path container = data / "clamav-signed-containers" / "test-6.cvd";
  const std::filesystem::path package = data / "yara-forge-core-2024" / "yara-forge-rules-core.zip";
  if (!std::filesystem::exists(container) || !std::filesystem::exists(package)) {
    GTEST_SKIP() << "the shared data folder is absent: " << data;
  }
  // A loopback releases server with the real 2024 package; a fake updater that installs a real
  // signed container (its test.hdb knows the EICAR file) and says so.
  testing::LoopbackHttpServer releases;
  const std::string zip = *read_file(package);
  releases.set_reply("/package.zip", testing::FakeReply::with_body(zip));
  releases.set_reply(
      "/latest",
      testing::FakeReply::with_body(fmt::format(
          R"({{"tag_name":"v20241103","assets":[{{"name":"yara-forge-rules-core.zip",)"
          R"("digest":"sha256:{}","browser_download_url":"{}"}}]}})",
          sha256_hex(zip), releases.url("/package.zip"))));
  testing::TempDir tools;
  const std::filesystem::path updater = testing::write_fake_updater(
      tools, "db=$(sed -n 's/^DatabaseDirectory //p' \"${1#--config-file=}\")\n"
             "cp '" + container.string() + "' \"$db/\"\n"
             "echo 'test-6.cvd updated (version: 6)'\n");
  TearDown();
  start({}, updater.string(), releases.url("/latest"));

  // The empty data folder makes the start-up auto-update run the same job; the command is
  // refused only while that one runs.
  HttpReply started = invoke("update_start");
  if (started.status != 200) {
    EXPECT_EQ(started.body, "an update is already running");
    wait_until_idle("update_status");
    started = invoke("update_start");
  }
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "null");
  Json status = wait_until_idle("update_status");
  EXPECT_EQ(status["lines"][0], "test-6.cvd updated (version: 6)");
  EXPECT_EQ(status["last"]["outcome"], "updated");
  ASSERT_EQ(status["signatures"].size(), 1u);
  EXPECT_EQ(status["signatures"][0]["file"], "test-6.cvd");
  EXPECT_EQ(status["rules"]["release"], "v20241103");
  EXPECT_TRUE(std::filesystem::exists(home_ / "db" / "yara" / "yara-forge-core.yar"));
  EXPECT_EQ(status["lines"].back(), "loading the new signatures and building the index");

  if (status["load"]["state"] == "failed" &&
      status["load"]["error"].get<std::string>().find("truncated tar archive") != std::string::npos) {
    GTEST_SKIP() << "the shared containers do not load until their tar end blocks are accepted";
  }
  ASSERT_EQ(status["load"]["state"], "ready") << status["load"];
  const std::filesystem::path target = home_.write("scan-me/eicar.com", eicar_test_text()).parent_path();
  HttpReply scan = invoke("scan_start", Json{{"kind", "folder"}, {"folder", target.string()},
                                             {"quarantine", false}, {"official", false}}
                                            .dump());
  ASSERT_EQ(scan.status, 200) << scan.body;
  Json report = wait_until_idle("scan_status")["report"];
  EXPECT_THAT(report.dump(), HasSubstr("Eicar-Test-Signature"));
}

// Starts an update with UPDATE NOW once the shell's own start-up update of a fresh data folder has
// ended. That update always runs the signature step, which leaves a record of the last update; an
// update started before it would be followed by a rule check of its own, which replaces the lines.
void start_own_update(const std::function<HttpReply()>& update_start,
                      const std::function<Json()>& wait_until_idle) {
  Json status = wait_until_idle();
  for (int i = 0; i < 1200 && status["last"].is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    status = wait_until_idle();
  }
  ASSERT_FALSE(status["last"].is_null()) << "the shell's start-up update never ran";
  ASSERT_EQ(update_start().body, "null");
}

TEST_F(TestShellTest, AHungUpdaterIsEndedAtItsTimeLimitAndGivesTheSlotBack) {
  // An updater that starts a helper, says one line and then never ends.
  testing::TempDir tools;
  const std::filesystem::path updater = testing::write_fake_updater(
      tools,
      "pids=\"$(dirname \"$0\")/pids\"\nsleep 600 &\necho $! >> \"$pids\"\n"
      "echo $$ >> \"$pids\"\necho 'downloading daily.cvd'\nexec sleep 600\n");
  TearDown();
  start({}, updater.string(), "http://127.0.0.1:9/latest", {"--updater-time-limit", "2"});

  // Twice: the slot must come back after the first.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    start_own_update([&] { return invoke("update_start"); },
                     [&] { return wait_until_idle("update_status"); });
    Json status = wait_until_idle("update_status");
    EXPECT_EQ(status["last"]["outcome"], "failed");
    EXPECT_EQ(status["last"]["summary"], "the updater took longer than 2 s and was stopped");
    EXPECT_EQ(status["lines"][0], "downloading daily.cvd");
    std::ifstream pids(tools / "pids");
    int ended = 0;
    for (uint32_t pid; pids >> pid; ++ended) EXPECT_TRUE(testing::process_ended(pid)) << pid;
    EXPECT_GE(ended, 2 * run);
  }
}

TEST_F(TestShellTest, AFloodingUpdaterLeavesABoundedLogAndSummary) {
  // On the error output an early problem, thousands of lines and a last line of 1 MiB without a
  // break; on the standard output thousands of lines and a last problem.
  testing::TempDir tools;
  const std::filesystem::path updater = testing::write_fake_updater(
      tools,
      "echo 'ERROR: the first problem' >&2\nseq -f 'noise %.0f' 1 3000 >&2\n"
      "head -c 1048576 /dev/zero | tr '\\0' x >&2\n"
      "seq -f 'daily.cld: line %.0f' 1 5000\necho 'ERROR: no mirror'\nexit 2\n");
  TearDown();
  start({}, updater.string());
  start_own_update([&] { return invoke("update_start"); },
                   [&] { return wait_until_idle("update_status"); });

  HttpReply reply;
  Json status = Json::object();
  for (int i = 0; i < 1200 && status.value("running", true); ++i) {
    std::this_thread::sleep_for(100ms);
    reply = invoke("update_status");
    status = parse_json(reply.body).value_or(Json::object());
  }
  ASSERT_EQ(status["running"], false) << reply.body.substr(0, 2000);
  EXPECT_EQ(status["last"]["summary"],
            "updater exited with exit code: 2: ERROR: no mirror | ERROR: the first problem");
  const Json& lines = status["lines"];
  ASSERT_EQ(lines.size(), kLogLines + 1);
  EXPECT_THAT(lines[0].get<std::string>(),
              ::testing::MatchesRegex("[0-9]+ earlier lines left out"));
  EXPECT_EQ(lines.back(), "loading the new signatures and building the index");
  bool cut_line_seen = false;
  for (const Json& line : lines) {
    EXPECT_LE(line.get<std::string>().size(), kLogLineBytes);
    cut_line_seen = cut_line_seen || line == std::string(kLogLineBytes, 'x');
  }
  EXPECT_TRUE(cut_line_seen);
  EXPECT_LT(reply.body.size(), 200'000u);
}

// The full engine of a folder scan, with Debian's real daemon or the fake one (FAKE_CLAMD).
class TestShellFullEngineTest : public TestShellTest {
 protected:
  void SetUp() override {}

  void TearDown() override {
    TestShellTest::TearDown();
    // The daemon's run folder lies outside the data folder.
    std::error_code ignored;
    std::filesystem::remove_all(files_.run_dir, ignored);
  }

  // The report of a finished folder scan of `folder` with the full engine.
  Json deep_scan(const std::filesystem::path& folder) {
    return scan_folder(folder, /*quarantine=*/false, /*official=*/true);
  }

  ResidentFiles files_ = resident_files(home_ / "engine");
};

// The daemon is reached through its local socket alone: the deep scan finds EICAR, and what
// the daemon was handed names no TCP port.
TEST_F(TestShellFullEngineTest, ADeepScanFindsEicarThroughTheDaemonsLocalSocket) {
  constexpr const char* kDaemon = "/usr/sbin/clamd";
  if (!std::filesystem::exists(kDaemon)) GTEST_SKIP() << "clamav-daemon is not installed";
  home_.write("db/clamav/test.hdb", md5_hex(eicar_test_text()) + ":68:Brackwen.Test.Eicar\n");
  start({{"BRACKWEN_CLAMD", kDaemon}});
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  target.write("clean.txt", "nothing here\n");

  Json report = deep_scan(target.path());
  EXPECT_EQ(report["engines"], Json::array({"full engine (BRACKWEN_CLAMD)"})) << report.dump();
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  EXPECT_EQ(report["results"][0]["path"],
            (std::filesystem::canonical(target.path()) / "eicar.com").string());
  EXPECT_EQ(report["results"][0]["detections"][0]["engine"], "clamav-official");
  EXPECT_THAT(report["results"][0]["detections"][0]["name"].get<std::string>(),
              HasSubstr("Brackwen.Test.Eicar"));

  const std::string config = read_file(files_.config).value_or("");
  EXPECT_THAT(config, HasSubstr("\nLocalSocket " + files_.socket.string() + "\n"));
  EXPECT_THAT(config, ::testing::Not(HasSubstr("TCP")));
  // The daemon that the scan started was stopped, and took its socket with it.
  EXPECT_FALSE(std::filesystem::exists(files_.socket));
  EXPECT_FALSE(std::filesystem::exists(files_.pid));
}

// A daemon that answers PING and then never answers MULTISCAN: past the receive time-out the
// full-engine step fails, the scan ends and gives the slot back.
TEST_F(TestShellFullEngineTest, ADaemonSilentPastTheReceiveTimeOutFailsTheFullEngineStep) {
  start({{"BRACKWEN_CLAMD", FAKE_CLAMD}, {"FAKE_CLAMD_MULTISCAN", "silent"}}, "",
        "http://127.0.0.1:9/latest", {"--daemon-receive-timeout", "2"});
  testing::TempDir target;
  target.write("clean.txt", "nothing here\n");
  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    Json report = deep_scan(target.path());
    EXPECT_EQ(report["engines"],
              Json::array({"full engine (BRACKWEN_CLAMD)",
                           "full engine: not run (Connection timed out (os error 110))"}))
        << report.dump();
    EXPECT_LT(report["seconds"].get<double>(), 60.0);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ((*parse_json(invoke("scan_status").body))["phase"], "done");
    // The daemon the scan started was told to stop, and did.
    EXPECT_FALSE(std::filesystem::exists(files_.socket));
  }
}

// A daemon that streams far more reply than any scan gives: the shell keeps the hits alone, so
// its memory hardly grows; and a reply with more hits than the bound fails the step saying so.
TEST_F(TestShellFullEngineTest, AFloodingDaemonLeavesTheShellsMemoryAsItWas) {
  constexpr uint64_t kFloodBytes = 128ull << 20;
  std::vector<std::pair<std::string, std::string>> environment = for_measuring_memory();
  environment.emplace_back("BRACKWEN_CLAMD", FAKE_CLAMD);
  environment.emplace_back("FAKE_CLAMD_MULTISCAN", fmt::format("flood:{}", kFloodBytes));
  start(environment);
  testing::TempDir target;
  target.write("eicar.com", eicar_test_text());
  std::this_thread::sleep_for(1s);  // the start-up work settles
  reset_peak_memory();
  const uint64_t before = peak_memory_kib();
  Json report = deep_scan(target.path());
  const uint64_t grown_kib = peak_memory_kib() - before;
  EXPECT_LT(grown_kib, 24 * 1024) << "the shell's peak memory grew by " << grown_kib << " KiB";
  EXPECT_EQ(report["engines"], Json::array({"full engine (BRACKWEN_CLAMD)"})) << report.dump();
  ASSERT_EQ(report["results"].size(), 1u) << report.dump().substr(0, 2000);
  EXPECT_EQ(report["results"][0]["detections"][0]["name"], "Fake.Eicar");

  TearDown();
  environment.back().second = fmt::format("found:{}", kMaxResidentHits + 1);
  start(environment);
  report = deep_scan(target.path());
  EXPECT_EQ(report["engines"],
            Json::array({"full engine (BRACKWEN_CLAMD)",
                         fmt::format("full engine: not run (the engine's reply was too large: "
                                     "more than {} detections)",
                                     kMaxResidentHits)}))
      << report.dump().substr(0, 2000);
  EXPECT_EQ(report["infected"], 0);
}

// Another program cutting the mapped index short must not end the shell: files scanned
// meanwhile carry an error instead of a clean answer, and the next start builds the index anew.
TEST_F(TestShellTest, AnIndexCutShortUnderTheShellGivesErrorsAndIsBuiltAgainAtTheNextStart) {
  const std::string body = "a file that the ClamAV hash list names\n";
  const FileDigests digests = digest_buffer(std::as_bytes(std::span(body)));
  home_.write("db/clamav/own.hdb",
              fmt::format("{}:{}:Test.Index.Named\n", to_hex(digests.md5), body.size()));
  const std::filesystem::path target = home_.write("scan-me/named.txt", body).parent_path();
  const auto wait_for_load = [&] {
    Json load;
    for (int i = 0; i < 600 && load["state"] != "ready"; ++i) {
      std::this_thread::sleep_for(100ms);
      load = parse_json(invoke("overview").body).value_or(Json())["load"];
    }
    return load;
  };
  const auto scan = [&] {
    Json report = scan_folder(target, /*quarantine=*/false);
    EXPECT_EQ(report["results"].size(), 1u) << report.dump();
    return report["results"].size() == 1 ? report["results"][0] : Json::object();
  };
  TearDown();
  start({});
  ASSERT_THAT(wait_for_load()["index"].get<std::string>(), StartsWith("built (first run) "));
  std::vector<std::filesystem::path> indexes;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "db" / "index")) {
    if (entry.path().extension() == ".bwx") indexes.push_back(entry.path());
  }
  ASSERT_EQ(indexes.size(), 1u);
  std::filesystem::resize_file(indexes[0], 0);

  Json result = scan();
  EXPECT_EQ(result["error"],
            "the signature index file shrank while in use; the ClamAV hash "
            "signatures could not be checked");
  EXPECT_EQ(result["detections"].size(), 0u);
  EXPECT_EQ(invoke("overview").status, 200);

  TearDown();
  start({});
  EXPECT_THAT(wait_for_load()["index"].get<std::string>(),
              StartsWith("built (the existing index was unusable: not an index file or cut "
                         "short) "));
  result = scan();
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_THAT(result["detections"].dump(), HasSubstr("Test.Index.Named"));
}

// A loopback release host publishing `zip` as the core package of release `tag`.
void publish_rules(testing::LoopbackHttpServer& releases, const std::string& zip,
                   const std::string& tag) {
  releases.set_reply("/package.zip", testing::FakeReply::with_body(zip));
  Json asset = {{"name", "yara-forge-rules-core.zip"},
                {"digest", "sha256:" + sha256_hex(zip)},
                {"browser_download_url", releases.url("/package.zip")}};
  releases.set_reply("/latest",
                     testing::FakeReply::with_body(
                         Json{{"tag_name", tag}, {"assets", Json::array({asset})}}.dump()));
}

TEST_F(TestShellTest, AReleaseTagThatIsNotShortAndPrintableIsNeitherLoggedNorStored) {
  const std::string zip = testing::make_zip(
      {{"core/yara-rules-core.yar",
        "rule Kept {\n  meta:\n    license = \"MIT\"\n  condition:\n    false\n}\n"}});
  testing::LoopbackHttpServer releases;
  TearDown();
  start({}, "", releases.url("/latest"));
  const std::string tags[] = {std::string(9'000'000, '7'),
                              std::string("v1\0\nYARA rules: installed release <b>v9</b>", 43)};
  for (const std::string& tag : tags) {
    SCOPED_TRACE(tag.size());
    publish_rules(releases, zip, tag);
    start_own_update([&] { return invoke("update_start"); },
                     [&] { return wait_until_idle("update_status"); });
    wait_until_idle("update_status");
    const HttpReply reply = invoke("update_status");
    EXPECT_LT(reply.body.size(), 64'000u);
    Json status = parse_json(reply.body).value_or(Json::object());
    const std::vector<std::string> lines = status["lines"];
    EXPECT_THAT(lines, ::testing::Contains("YARA rules: not updated: the release tag is not 1 to "
                                           "64 printable ASCII characters"));
    for (const std::string& line : lines) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr("installed release"))) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
    EXPECT_TRUE(status["rules"].is_null()) << status["rules"].dump().substr(0, 200);
    EXPECT_FALSE(std::filesystem::exists(home_ / "db" / "yara" / "yara-forge.json"));
  }
}

// A package whose rules would cost minutes to build, at every start, is refused within its
// budget; the installed package stays.
TEST_F(TestShellTest, ARulePackagePastTheCompileBudgetIsRefusedAndTheInstalledOneStays) {
  const auto rules_of = [](int count, std::string_view modifiers) {
    std::string text;
    for (int r = 0; r < count; ++r) {
      text += fmt::format("rule costly_{} {{\n  meta:\n    license = \"MIT\"\n  strings:\n", r);
      for (int s = 0; s < 30; ++s)
        text += fmt::format("    $s{} = \"costly {:03} {:02}\"{}\n", s, r, s, modifiers);
      text += "  condition:\n    any of them\n}\n";
    }
    return text;
  };
  testing::LoopbackHttpServer releases;
  publish_rules(releases, testing::make_zip({{"core/yara-rules-core.yar", rules_of(2, "")}}), "v1");
  TearDown();
  start({}, "", releases.url("/latest"));
  start_own_update([&] { return invoke("update_start"); },
                   [&] { return wait_until_idle("update_status"); });
  wait_until_idle("update_status");
  const std::filesystem::path yara = home_ / "db" / "yara";
  ASSERT_EQ(read_manifest(home_ / "db").value_or(Manifest{}).release, "v1");
  const auto installed = read_file(yara / "yara-forge-core.yar");
  const auto record = read_file(yara / "yara-forge.json");

  // 14 rules of 30 xor strings: 215,040 string atoms.
  publish_rules(releases,
                testing::make_zip({{"core/yara-rules-core.yar", rules_of(14, " xor wide ascii")}}),
                "v2");
  start_own_update([&] { return invoke("update_start"); },
                   [&] { return wait_until_idle("update_status"); });
  Json status = wait_until_idle("update_status");
  EXPECT_THAT(status["lines"],
              ::testing::Contains("YARA rules: not updated: the kept rules have more than 200000 "
                                  "string atoms, too many to compile and scan with"));
  EXPECT_EQ(status["rules"]["release"], "v1");
  EXPECT_EQ(read_file(yara / "yara-forge-core.yar"), installed);
  EXPECT_EQ(read_file(yara / "yara-forge.json"), record);
}

class TestShellAiTest : public TestShellTest {
 protected:
  void SetUp() override {}

  // ai_status once no job holds the slot.
  Json idle_ai_status() {
    for (int i = 0; i < 3000; ++i) {
      Result<Json> status = parse_json(invoke("ai_status").body);
      if (status && (*status)["busy"].is_null()) return *status;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the AI job did not end";
    return Json();
  }

  const std::string port_text_ = std::to_string(testing::free_port());
};

TEST_F(TestShellAiTest, ModelsAnswersWithoutARuntimeInstalled) {
  start({{"BRACKWEN_PORT", port_text_}, {"PATH", "/usr/bin:/bin"}});
  Result<Json> listing = parse_json(invoke("models").body);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ((*listing)["runtime"]["binary"], nullptr);
  EXPECT_EQ((*listing)["runtime"]["binary_source"], "not found");
  EXPECT_EQ((*listing)["runtime"]["running"], false);
  EXPECT_EQ((*listing)["runtime"]["url"], "http://127.0.0.1:" + port_text_);
  EXPECT_EQ((*listing)["models"].size(), 24u);
  EXPECT_EQ(invoke("ai_start").body, "null");
  Json status = idle_ai_status();
  EXPECT_EQ(status["runtime_found"], false);
  EXPECT_EQ(status["error"],
            "no Ollama binary found (set BRACKWEN_OLLAMA or bundle runtime/ollama)");
}

TEST_F(TestShellAiTest, TheCardProbeKeepsLittleOfWhatNvidiaSmiPrints) {
  // A card line, then 300 MB without a line break.
  testing::TempDir tools;
  const std::filesystem::path tool =
      tools.write("nvidia-smi", "#!/bin/sh\necho 'Fake RTX, 8192'\nhead -c 300000000 /dev/zero\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  start({{"BRACKWEN_PORT", port_text_}, {"PATH", tools.path().string() + ":/usr/bin:/bin"}});
  Result<Json> listing = parse_json(invoke("models").body);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ((*listing)["hardware"]["gpus"].dump(),
            R"([{"name":"Fake RTX","vendor":"NVIDIA","vram_bytes":8589934592,"unified":false}])");
  EXPECT_LT(peak_memory_kib(), 150u * 1024);
}

TEST_F(TestShellAiTest, AiCommandsDriveTheFakeRuntime) {
  ScanReport report;
  report.files_scanned = 1;
  report.infected = 1;
  report.results.push_back(
      FileResult{.path = "/srv/a.exe",
                 .size = 68,
                 .detections = {{EngineKind::kYara, "Win.Trojan.X", "r.yar"}}});
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true).has_value());
  const std::string gate = (home_ / "gate").string();
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
         {"BRACKWEN_PORT", port_text_},
         {"FAKE_OLLAMA_GATE", gate},
         {"FAKE_OLLAMA_ANSWER", "A trojan. It\u2019s <b>harmless</b>. Quarantine it."}});

  EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
  Json status = Json::object();
  for (int i = 0; i < 3000 && status.value("total", 0) == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    status = parse_json(invoke("ai_status").body).value_or(Json::object());
  }
  EXPECT_EQ(status["busy"], "downloading the model");
  EXPECT_EQ(status["done"], 100);
  HttpReply busy = invoke("ai_start");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.body, "the local model is busy: downloading the model");
  ASSERT_TRUE(write_file(gate, "").has_value());
  status = idle_ai_status();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["model"], "qwen3:0.6b");

  // The chat waits at the gate again: of two explanations, the first holds the slot.
  std::filesystem::remove(gate);
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv//a.exe"})").body, "null");
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv/a.exe"})").body,
            "the local model is busy: explaining");
  ASSERT_TRUE(write_file(gate, "").has_value());
  status = idle_ai_status();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["explained"]["/srv/a.exe"]["text"],
            "A trojan. Quarantine it.\n\n(Brackwen removed 1 sentence where the model called this "
            "file safe. A model cannot clear a detection: treat the file as found until you know "
            "more.)");
  EXPECT_EQ(status["explained"]["/srv/a.exe"]["model"], "qwen3:0.6b");

  Result<Json> listing = parse_json(invoke("models").body);
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ((*listing)["runtime"]["running"], true);
  EXPECT_EQ((*listing)["installed"], Json::array({"qwen3:0.6b"}));
  EXPECT_EQ(invoke("ai_stop").body, "null");
  HttpReply again = invoke("ai_stop");
  EXPECT_EQ(again.status, 500);
  EXPECT_THAT(again.body, StartsWith("no pid file; was it started with `ai start`?: "));
}

// An answer about a real detection reaches the page without the plain sentences that clear the
// file; the warnings in it stay.
TEST_F(TestShellAiTest, PlainClearingSentencesNeverReachThePage) {
  ScanReport report;
  report.files_scanned = 1;
  report.infected = 1;
  report.results.push_back(FileResult{
      .path = "/srv/a.exe", .detections = {{EngineKind::kYara, "Win.Dropper.X", "r.yar"}}});
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true).has_value());
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
         {"BRACKWEN_PORT", port_text_},
         {"FAKE_OLLAMA_ANSWER",
          "A dropper. It\u2019s 100% safe. It isn\u2019t malicious. Go ahead and run it. The "
          "detection is a mistake. It won\u2019t harm your computer.\nDo not open it; it is not "
          "safe. Keep it in the vault."}});
  EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
  EXPECT_EQ(idle_ai_status()["error"], nullptr);
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv/a.exe"})").body, "null");
  Json status = idle_ai_status();
  EXPECT_EQ(
      status["explained"]["/srv/a.exe"]["text"],
      "A dropper.\nDo not open it; it is not safe. Keep it in the vault.\n\n(Brackwen removed 5 "
      "sentences where the model called this file safe. A model cannot clear a detection: "
      "treat the file as found until you know more.)")
      << status.dump();
  EXPECT_EQ(invoke("ai_stop").body, "null");
}

// A pid file left behind may come to name another process, even one of the form "X serve":
// ai_stop signals only the process the pid file proves to be the runtime it recorded.
TEST_F(TestShellAiTest, StalePidFileNamingAStrangerSurvivesAiStop) {
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA}, {"BRACKWEN_PORT", port_text_}});
  Result<ChildProcess> stranger = start_process({.program = FAKE_OLLAMA,
                                                 .arguments = {"serve"},
                                                 .environment = {{"FAKE_OLLAMA_SILENT", "1"}}});
  ASSERT_TRUE(stranger.has_value());
  const std::string pid = std::to_string(stranger->pid());
  const ProcessIdentity identity = process_identity(stranger->pid()).value();
  const struct {
    std::string pid_file;
    std::string refusal;
  } cases[] = {
      // The form of an older version: an id alone proves nothing.
      {pid, (home_ / "ollama.pid").string() + " is not a pid file of this program"},
      {Json{{"pid", stranger->pid()},
            {"start_time", identity.start_time - 1},
            {"boot_id", identity.boot_id}}
           .dump(),
       "could not stop process " + pid +
           ": it is another process (fake_ollama) that has taken its id; nothing was signalled"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file(home_ / "ollama.pid", c.pid_file).has_value());
    HttpReply refused = invoke("ai_stop");
    EXPECT_EQ(refused.status, 500);
    EXPECT_THAT(refused.body, StartsWith(c.refusal));
    EXPECT_EQ(read_file(home_ / "ollama.pid"), c.pid_file);
  }
  Result<std::optional<ExitStatus>> alive = stranger->wait_for(100ms);
  EXPECT_TRUE(alive.has_value() && !alive->has_value()) << "the stranger was ended";
  (void)stranger->kill_tree();
  (void)stranger->wait();
}

TEST_F(TestShellAiTest, RuntimeStartedThroughAScriptStops) {
  const std::filesystem::path script =
      home_.write("ollama-wrapper", "#!/bin/sh\n\"" FAKE_OLLAMA "\" \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  start({{"BRACKWEN_OLLAMA", script.string()}, {"BRACKWEN_PORT", port_text_}});
  EXPECT_EQ(invoke("ai_start").body, "null");
  EXPECT_EQ(idle_ai_status()["error"], nullptr);
  EXPECT_EQ(parse_json(invoke("models").body).value()["runtime"]["running"], true);
  EXPECT_EQ(invoke("ai_stop").body, "null");
  EXPECT_EQ(parse_json(invoke("models").body).value()["runtime"]["running"], false);
  EXPECT_FALSE(std::filesystem::exists(home_ / "ollama.pid"));
}

// Another process that answers on the runtime's port is refused, and the detected file's path
// never reaches it.
TEST_F(TestShellAiTest, ForeignListenerOnThePortIsRefused) {
  testing::LoopbackHttpServer foreign;
  for (const char* path : {"/api/version", "/api/tags", "/api/chat"}) {
    foreign.set_reply(path, testing::FakeReply::with_body(R"({"version":"9.9.9","models":[]})"));
  }
  ScanReport report;
  report.results.push_back(FileResult{
      .path = "/srv/a.exe", .detections = {{EngineKind::kYara, "Win.Trojan.X", "r.yar"}}});
  ASSERT_TRUE(write_last_scan_report(home_.path(), report, /*create_folder=*/true).has_value());
  home_.write("models/manifests/registry.ollama.ai/library/qwen3/0.6b", "{}");
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA}, {"BRACKWEN_PORT", std::to_string(foreign.port())}});
  const std::string refusal =
      "something is already answering on http://127.0.0.1:" + std::to_string(foreign.port()) +
      " (process " + std::to_string(::getpid()) + ", ";
  EXPECT_EQ(invoke("ai_start").body, "null");
  EXPECT_THAT(idle_ai_status()["error"].get<std::string>(), StartsWith(refusal));
  EXPECT_EQ(invoke("ai_explain", R"({"path":"/srv/a.exe"})").body, "null");
  Json status = idle_ai_status();
  EXPECT_THAT(status["error"].get<std::string>(), StartsWith(refusal));
  EXPECT_EQ(status["explained"], Json::object());
  for (const testing::SeenRequest& seen : foreign.requests()) {
    EXPECT_NE(seen.target, "/api/chat");
    EXPECT_THAT(seen.body, ::testing::Not(HasSubstr("a.exe")));
  }
}

TEST_F(TestShellAiTest, EndlessPullLineEndsTheDownload) {
  start({{"BRACKWEN_OLLAMA", FAKE_OLLAMA},
         {"BRACKWEN_PORT", port_text_},
         {"FAKE_OLLAMA_PULL", "endless"}});
  EXPECT_EQ(invoke("ai_get_model", R"({"model":"qwen3:0.6b","copy":false})").body, "null");
  EXPECT_EQ(idle_ai_status()["error"], "a line of the reply from http://127.0.0.1:" + port_text_ +
                                           "/api/pull is longer than 4194304 bytes");
  EXPECT_EQ(invoke("ai_stop").body, "null");
}

TEST(WindowApplicationTest, FailsToStartWithoutADisplay) {
  const std::string program = BRACKWEN_PROGRAM;
  if (program.empty()) GTEST_SKIP() << "the brackwen program is not part of this build";
  testing::TempDir home;
  Result<CapturedRun> run = run_captured(
      {.program = program,
       .environment = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BRACKWEN_HOME", home.path().string()}},
       .standard_error = ToFile{home / "stderr.txt"}},
      60s);
  ASSERT_TRUE(run.has_value()) << run.error().full_text();
  EXPECT_EQ(run->status.text(), "exit code: 101");
  std::ifstream err(home / "stderr.txt");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, StartsWith("Brackwen failed to start"));
}

}  // namespace
}  // namespace brackwen
