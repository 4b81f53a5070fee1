// The test shell program over HTTP (its assets, commands and refusals), and the window program
// without a display.
#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/digest.h"
#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "shell/page_assets.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// `size` is the room for the decoded text. The caller passes the plain body's length, so a stream
// that holds more fails to decode and yields the marker text, which then fails the caller's
// comparison.
std::string brotli_decode(const std::string& encoded, size_t size) {
  std::string decoded(size, '\0');
  // Goes in as the room in `decoded` and comes back as the number of bytes written.
  size_t decoded_size = size;
  if (BrotliDecoderDecompress(encoded.size(), reinterpret_cast<const uint8_t*>(encoded.data()),
                              &decoded_size, reinterpret_cast<uint8_t*>(decoded.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "(not brotli)";
  }
  // Without the cut, a stream that decodes short would keep trailing NULs and its true length
  // would be hidden.
  decoded.resize(decoded_size);
  return decoded;
}

// Fetches each path twice, first without Accept-Encoding and then offering Brotli, and holds the
// second reply against the first.
TEST_F(TestShellTest, EveryAssetCarriesThePolicyInEitherEncoding) {
  for (std::string path : {"/index.html", "/app.js", "/app.css", "/quill.png",
                           "/fonts/BigShoulders-Bold.ttf", "/test-bridge.js", "/"}) {
    SCOPED_TRACE(path);
    HttpReply plain = request("GET", path);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.headers["content-security-policy"], kContentSecurityPolicy);
    // `count` tells an absent header from an empty one. Names are looked up in lower case because
    // parse_reply stores them that way.
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
    EXPECT_EQ(plain.headers["content-length"], std::to_string(plain.body.size()));

    HttpReply compressed = request("GET", path, "", {"Accept-Encoding: gzip, deflate, br"});
    EXPECT_EQ(compressed.headers["content-security-policy"], kContentSecurityPolicy);
    EXPECT_EQ(compressed.headers["content-type"], plain.headers["content-type"]);
    // An asset may be answered uncompressed even when Brotli is offered, so both forms pass as
    // long as they give the same bytes. The last check of this test makes sure that /app.js does
    // come compressed.
    if (compressed.headers["content-encoding"] == "br") {
      EXPECT_EQ(brotli_decode(compressed.body, plain.body.size()), plain.body);
    } else {
      EXPECT_EQ(compressed.body, plain.body);
    }
  }
  // A weight of q=0 means "not acceptable" in HTTP, so finding the letters "br" in the header
  // isn't enough to choose Brotli. The gzip offered beside it is not taken up either: the reply
  // stays plain.
  HttpReply refused = request("GET", "/app.js", "", {"Accept-Encoding: br;q=0, gzip"});
  EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
  EXPECT_EQ(request("GET", "/app.js", "", {"Accept-Encoding: br"}).headers["content-encoding"],
            "br");
}

TEST_F(TestShellTest, ThePageLoadsTheTestBridgeBeforeItsScript) {
  HttpReply page = request("GET", "/index.html");
  size_t bridge = page.body.find("<script src=\"/test-bridge.js\"></script>");
  // Matches only the end of the tag, so the path's prefix and other attributes may change without
  // breaking the test.
  size_t script = page.body.find("app.js\"></script>");
  // npos is the largest size_t: a missing script would pass the "comes before" checks below, so
  // both finds must succeed first.
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(bridge, page.body.find("</head>"));
  EXPECT_LT(bridge, script);
  EXPECT_THAT(request("GET", "/test-bridge.js").body, HasSubstr("window, 'brackwen'"));
}

TEST_F(TestShellTest, UnknownAssetsAndMethodsAreRefused) {
  // Names must match exactly, including case and trailing slash. Dot segments are not resolved:
  // /fonts/../app.js would lead to /app.js, which is served, yet it gets 404.
  for (std::string path : {"/missing.js", "/../index.html", "/INDEX.HTML", "/app.js/",
                           "/fonts/../app.js", "/etc/passwd"}) {
    EXPECT_EQ(request("GET", path).status, 404) << path;
  }
  // A known path asked for with the wrong method gets 405, not 404.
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

  // The status tells who failed: 400 for arguments that don't fit, 404 for an unknown command
  // name, 500 for an error the command itself reports. This body leaves out only `official`, and
  // the message names it.
  HttpReply missing = invoke("scan_start", R"({"kind":"quick","quarantine":false})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "command scan_start: the argument official is missing");

  // Command names are case-sensitive: `overview` exists, `Overview` does not.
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

  // An empty body is accepted here, and cancelling with no scan started is no error.
  EXPECT_EQ(invoke("scan_cancel", "").body, "null");
  // Valid JSON that is not an object is refused just like JSON that does not parse.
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
  // Sent by hand because request() writes its own Host header with the right address.
  ASSERT_TRUE(connection->send_all("GET /index.html HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  std::array<char, 64> buffer;
  Result<std::optional<size_t>> got = connection->receive_within(buffer, 20s);
  // Two failures to rule out before reading the bytes: an error, and an empty optional when
  // nothing came within the time.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_THAT(std::string(buffer.data(), **got), StartsWith("HTTP/1.1 403"));
}

TEST_F(TestShellTest, FolderPickerAnswersTheConfiguredFolder) {
  EXPECT_EQ(invoke("pick_folder").body, "null");
  // The picked folder is set through the environment, which a process gets only at its start, so
  // the shell must be started anew.
  TearDown();
  start({{"BRACKWEN_TEST_PICKED_FOLDER", "/srv/photos"}});
  EXPECT_EQ(invoke("pick_folder").body, R"("/srv/photos")");
}

// A picked folder whose name is not UTF-8 travels as its bytes: the picker answers its text
// form, and the scan and the watch act on that folder, not on the one its display form names.
TEST_F(TestShellVaultTest, APickedFolderThatIsNotUtf8IsScannedAndWatchedAsItself) {
  // The byte 0xFF never occurs in valid UTF-8.
  const std::filesystem::path picked = home_ / "photos\xff";
  // A lossy conversion of the picked name gives exactly this one. With the same detectable file in
  // both folders, a shell that went through the display form would scan and empty the wrong
  // folder.
  const std::filesystem::path lookalike = home_ / "photos\xEF\xBF\xBD";  // photos and U+FFFD
  for (const auto& folder : {picked, lookalike}) {
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_file(folder / "a.com", eicar_test_text()).has_value());
  }
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}},
                {{"BRACKWEN_TEST_PICKED_FOLDER", picked.native()}});
  // The answer spells the bad byte as four characters, a backslash and "xff", so the name can
  // travel in JSON.
  const Json text = *parse_json(invoke("pick_folder").body);
  ASSERT_EQ(text, home_.path().string() + "/photos\\xff");

  // Not scan_folder(), which would send the folder's raw path: here the picker's text has to come
  // back unchanged.
  HttpReply started = invoke(
      "scan_start",
      Json{{"kind", "folder"}, {"folder", text}, {"quarantine", true}, {"official", false}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const Json report = wait_until_idle("scan_status")["report"];
  // One file, not two, shows that the lookalike was left out.
  EXPECT_EQ(report["files_scanned"], 1) << report.dump();
  EXPECT_EQ(report["infected"], 1) << report.dump();
  EXPECT_FALSE(std::filesystem::exists(picked / "a.com"));  // moved into the vault
  EXPECT_EQ(read_file(lookalike / "a.com").value_or(""), eicar_test_text());

  const Json watch = *parse_json(invoke("watch_add_folder", Json{{"folder", text}}.dump()).body);
  EXPECT_THAT(watch["extra"], ::testing::ElementsAre(text)) << watch.dump();
  // The data folder outlives the restart, so the watched folder has to be read back from there in
  // its text form.
  restart();
  EXPECT_THAT((*parse_json(invoke("watch_status").body))["extra"], ::testing::ElementsAre(text));
  const Json removed =
      *parse_json(invoke("watch_remove_folder", Json{{"folder", text}}.dump()).body);
  EXPECT_THAT(removed["extra"], ::testing::IsEmpty()) << removed.dump();
}

TEST(WindowApplicationTest, FailsToStartWithoutADisplay) {
  // An empty path stands for a build without the window program.
  const std::string program = BRACKWEN_PROGRAM;
  if (program.empty()) GTEST_SKIP() << "the brackwen program is not part of this build";
  testing::TempDir home;
  // With both variables empty, neither X11 nor Wayland has a display to offer. The temporary home
  // keeps the run out of the user's own data folder.
  Result<CapturedRun> run = run_captured({.program = program,
                                          .environment = {{"DISPLAY", ""},
                                                          {"WAYLAND_DISPLAY", ""},
                                                          {"BRACKWEN_HOME", home.path().string()}},
                                          .standard_error = ToFile{home / "stderr.txt"}},
                                         60s);
  // Says only that the program ran and ended within the limit; how it ended is checked next.
  ASSERT_TRUE(run.has_value()) << run.error().full_text();
  EXPECT_EQ(run->status.text(), "exit code: 101");
  std::ifstream err(home / "stderr.txt");
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, StartsWith("Brackwen failed to start"));
}

}  // namespace
}  // namespace brackwen
