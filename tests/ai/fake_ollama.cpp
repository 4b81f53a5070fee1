// fake_ollama: a stand-in for the local model runtime in tests, speaking only the interface the
// program relies on. Started as "fake_ollama serve" with OLLAMA_HOST ("127.0.0.1:PORT") and
// OLLAMA_MODELS (its model store), as the program starts the real one. It answers:
//   GET  /api/version  {"version": "0.0.0-fake"}
//   GET  /api/tags     {"models": [{"name": ...}]} for the manifests in its store
//   POST /api/pull     a stream of JSON progress lines; writes the model's manifest and blobs
//   POST /api/chat     one JSON reply
// Its modes come from the environment:
//   FAKE_OLLAMA_SILENT=1          never listen (for the start's time-out)
//   FAKE_OLLAMA_RUNNER_PID=FILE   start a helper process of its own and write its pid to FILE
//   FAKE_OLLAMA_PULL=fail|early|endless|stall   end the stream with an error line, or before
//                                 "success"; or, after the first progress line, send one line
//                                 that never ends, or fall silent
//   FAKE_OLLAMA_GATE=FILE         pause a pull after its first progress line, and a chat before
//                                 its reply, until FILE exists
//   FAKE_OLLAMA_CHAT=think|error|notjson   answer with a reasoning block, an error object with
//                                 status 500, or text that is not JSON
//   FAKE_OLLAMA_ANSWER=TEXT       the answer text (default "It is a test file.")
//   FAKE_OLLAMA_CHAT_LOG=FILE     save each chat request's body to FILE
// It ends itself after 10 minutes, so a test that forgets it leaves nothing running for long.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/digest.h"
#include "base/json.h"
#include "platform/tcp_listener.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brackwen::Json;
using brackwen::sha256_hex;
using brackwen::TcpConnection;

constexpr unsigned kLifetimeSeconds = 600;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : fallback;
}

bool env_is(const char* name, std::string_view expected) { return env_or(name, "") == expected; }

fs::path store() { return env_or("OLLAMA_MODELS", "."); }

void wait_for_gate() {
  const std::string gate = env_or("FAKE_OLLAMA_GATE", "");
  if (gate.empty()) return;
  for (int i = 0; i < 3000 && !fs::exists(gate); ++i) std::this_thread::sleep_for(10ms);
}

struct Request {
  std::string method;
  std::string path;
  std::string body;
};

std::optional<Request> read_request(TcpConnection& connection) {
  std::string data;
  char buffer[8192];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = data.find("Content-Length: ");
        const std::size_t at_lower = data.find("content-length: ");
        const std::size_t found = at != std::string::npos ? at : at_lower;
        if (found != std::string::npos && found < head_end)
          length = std::stoul(data.substr(found + 16));
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    auto got = connection.receive_within(buffer, 5000ms);
    if (!got || !*got || **got == 0) return std::nullopt;
    data.append(buffer, **got);
  }
  Request request;
  const std::size_t space = data.find(' ');
  request.method = data.substr(0, space);
  request.path = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
  request.body = data.substr(head_end + 4, length);
  return request;
}

void send_reply(TcpConnection& connection, int status, std::string_view body) {
  ignore_error(
      connection.send_all(fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
          "{}\r\nConnection: close\r\n\r\n{}",
          status, status == 200 ? "OK" : "Internal Server Error", body.size(), body)),
      "a client that went away needs no answer");
}

Json tags() {
  Json models = Json::array();
  std::error_code error;
  const fs::path library = store() / "manifests" / "registry.ollama.ai" / "library";
  for (fs::directory_iterator model(library, error), end; !error && model != end; ++model) {
    std::error_code inner;
    for (fs::directory_iterator tag(model->path(), inner), last; !inner && tag != last; ++tag) {
      models.push_back(Json{
          {"name", model->path().filename().string() + ":" + tag->path().filename().string()}});
    }
  }
  return Json{{"models", models}};
}

void write_model(const std::string& name) {
  const std::size_t colon = name.find(':');
  const std::string model = name.substr(0, colon);
  const std::string tag = colon == std::string::npos ? "latest" : name.substr(colon + 1);
  const std::string weights = "weights of " + name;
  const std::string config = "{\"model\":\"" + name + "\"}";
  fs::create_directories(store() / "blobs");
  for (const std::string& blob : {weights, config}) {
    std::ofstream(store() / "blobs" / ("sha256-" + sha256_hex(blob))) << blob;
  }
  const Json manifest{
      {"schemaVersion", 2},
      {"config", {{"digest", "sha256:" + sha256_hex(config)}, {"size", config.size()}}},
      {"layers",
       Json::array({{{"digest", "sha256:" + sha256_hex(weights)}, {"size", weights.size()}}})}};
  const fs::path place = store() / "manifests" / "registry.ollama.ai" / "library" / model / tag;
  fs::create_directories(place.parent_path());
  std::ofstream(place) << manifest.dump();
}

void stream_pull(TcpConnection& connection, const Request& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  const std::string name = body.is_object() ? body.value("model", "") : "";
  ignore_error(connection.send_all("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                                   "Connection: close\r\n\r\n"),
               "a client that went away needs no answer");
  const auto line = [&](const Json& value) {
    ignore_error(connection.send_all(value.dump() + "\n"),
                 "a client that went away needs no answer");
  };
  line({{"status", "pulling manifest"}});
  line({{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 400}, {"completed", 100}});
  if (env_is("FAKE_OLLAMA_PULL", "endless")) {
    const std::string chunk(64 * 1024, 'x');
    if (!connection.send_all("{\"status\":\"").has_value()) return;
    while (connection.send_all(chunk).has_value()) {
    }
    return;
  }
  if (env_is("FAKE_OLLAMA_PULL", "stall")) {
    ::sleep(kLifetimeSeconds);
    return;
  }
  wait_for_gate();
  ignore_error(connection.send_all("\n"), "a client that went away needs no answer");
  line({{"status", "pulling abc"}, {"digest", "sha256:abc"}, {"total", 400}, {"completed", 400}});
  if (env_is("FAKE_OLLAMA_PULL", "fail")) {
    line({{"error", "pull model manifest: file does not exist"}});
    return;
  }
  if (env_is("FAKE_OLLAMA_PULL", "early")) return;
  write_model(name);
  line({{"status", "verifying sha256 digest"}});
  line({{"status", "success"}});
}

void answer_chat(TcpConnection& connection, const Request& request) {
  const std::string log = env_or("FAKE_OLLAMA_CHAT_LOG", "");
  if (!log.empty()) std::ofstream(log, std::ios::binary) << request.body;
  wait_for_gate();
  const std::string mode = env_or("FAKE_OLLAMA_CHAT", "text");
  const std::string answer = env_or("FAKE_OLLAMA_ANSWER", "It is a test file.");
  if (mode == "error") return send_reply(connection, 500, R"({"error":"model 'x' not found"})");
  if (mode == "notjson") return send_reply(connection, 200, "this is not json");
  const std::string content =
      mode == "think" ? "<think>\nLet me think.\n</think>\n\n" + answer : answer;
  send_reply(connection, 200,
             Json{{"model", "fake"},
                  {"message", {{"role", "assistant"}, {"content", content}}},
                  {"done", true}}
                 .dump());
}

void serve(TcpConnection connection) {
  const std::optional<Request> request = read_request(connection);
  if (!request) return;
  if (request->path == "/api/version")
    return send_reply(connection, 200, R"({"version":"0.0.0-fake"})");
  if (request->path == "/api/tags") return send_reply(connection, 200, tags().dump());
  if (request->path == "/api/pull" && request->method == "POST")
    return stream_pull(connection, *request);
  if (request->path == "/api/chat" && request->method == "POST")
    return answer_chat(connection, *request);
  send_reply(connection, 404, R"({"error":"not found"})");
}

void start_runner(const std::string& pid_file) {
  const pid_t runner = ::fork();
  if (runner == 0) {
    ::sleep(kLifetimeSeconds);
    ::_exit(0);
  }
  std::ofstream(pid_file) << runner;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "serve") {
    std::fputs("usage: fake_ollama serve\n", stderr);
    return 2;
  }
  ::alarm(kLifetimeSeconds);
  std::printf("fake runtime starting on %s\n", env_or("OLLAMA_HOST", "?").c_str());
  std::fflush(stdout);
  if (const std::string runner = env_or("FAKE_OLLAMA_RUNNER_PID", ""); !runner.empty()) {
    start_runner(runner);
  }
  if (env_is("FAKE_OLLAMA_SILENT", "1")) {
    ::sleep(kLifetimeSeconds);
    return 0;
  }
  const std::string host = env_or("OLLAMA_HOST", "");
  const std::size_t colon = host.rfind(':');
  const auto port = static_cast<uint16_t>(std::stoul(host.substr(colon + 1)));
  auto listener = brackwen::TcpListener::open_loopback(port);
  if (!listener) {
    std::fprintf(stderr, "fake runtime: %s\n", listener.error().full_text().c_str());
    return 1;
  }
  for (;;) {
    auto connection = listener->accept();
    if (!connection) return 1;
    std::thread(serve, *std::move(connection)).detach();
  }
}
