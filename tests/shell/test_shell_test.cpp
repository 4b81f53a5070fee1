// The test shell program over HTTP, and the window program without a display.
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <brotli/decode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "jobs/scan_report_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "shell/page_assets.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::optional<HttpReply> parse_reply(const std::string& raw) {
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t line = raw.find("\r\n") + 2;
  while (line < head_end) {
    size_t end = raw.find("\r\n", line);
    std::string header = raw.substr(line, end - line);
    size_t colon = header.find(':');
    reply.headers[lower(header.substr(0, colon))] = header.substr(colon + 2);
    line = end + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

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

// One running brackwen-test-shell over a fresh data folder.
class TestShellTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(std::vector<std::pair<std::string, std::string>> environment) {
    environment.emplace_back("BRACKWEN_HOME", home_.path().string());
    Result<ChildProcess> child = start_process({.program = BRACKWEN_TEST_SHELL,
                                                .arguments = {"--port", "0"},
                                                .environment = std::move(environment),
                                                .standard_output = ToPipe{}});
    ASSERT_TRUE(child.has_value()) << child.error().full_text();
    child_.emplace(*std::move(child));
    OutputPipe out = *child_->take_standard_output();
    std::string line;
    std::array<char, 1> c;
    while (line.find('\n') == std::string::npos) {
      Result<std::optional<size_t>> got = out.read_within(c, 20s);
      ASSERT_TRUE(got.has_value() && got->has_value() && **got == 1) << "no first line: " << line;
      line += c[0];
    }
    ASSERT_THAT(line, StartsWith("listening on http://127.0.0.1:"));
    port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    ASSERT_EQ(line, "listening on http://127.0.0.1:" + std::to_string(port_) + "/\n");
  }

  void TearDown() override {
    if (child_) (void)child_->kill_tree();
  }

  HttpReply request(std::string method, std::string path, std::string body = "",
                    std::vector<std::string> headers = {}) {
    Result<TcpConnection> connection = connect_loopback(port_, 5s);
    EXPECT_TRUE(connection.has_value());
    if (!connection) return {};
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port_) + "\r\n";
    for (const std::string& header : headers) text += header + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(connection->send_all(text).has_value());
    std::string raw;
    std::array<char, 16384> buffer;
    for (;;) {
      Result<std::optional<size_t>> got = connection->receive_within(buffer, 20s);
      if (!got || !got->has_value() || **got == 0) break;
      raw.append(buffer.data(), **got);
    }
    std::optional<HttpReply> reply = parse_reply(raw);
    EXPECT_TRUE(reply.has_value()) << raw;
    return reply.value_or(HttpReply{});
  }

  HttpReply invoke(std::string name, std::string arguments = "{}") {
    return request("POST", "/invoke/" + name, std::move(arguments),
                   {"Content-Type: application/json"});
  }

  testing::TempDir home_;
  std::optional<ChildProcess> child_;
  uint16_t port_ = 0;
};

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
         {"FAKE_OLLAMA_ANSWER", "A trojan. Quarantine it."}});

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
  EXPECT_EQ(status["explained"]["/srv/a.exe"]["text"], "A trojan. Quarantine it.");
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
