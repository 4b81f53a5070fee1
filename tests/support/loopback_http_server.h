// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests of HTTP clients.
//
// Each path answers with the reply set for it (404 with an empty body otherwise); every request
// is recorded. One connection at a time, one request per connection, closed after the reply. A
// reply can declare a longer body than it sends (a cut-off body) and can send its body in pieces
// with a pause before each, so that a client reading as the bytes arrive can be tested. Waits are
// bounded: a client that sends nothing is dropped after 5 s. Thread-safe; the serving thread
// ends in the destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/tcp_listener.h"

namespace brackwen::testing {

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, sent in these pieces in order (empty: no body).
  std::vector<std::string> pieces;
  // Paused before each piece after the first.
  std::chrono::milliseconds pause{0};
  // The Content-Length sent: the pieces' total unless set; none sends no length and ends the
  // body by closing the connection.
  std::optional<std::size_t> declared_length;
  bool send_length = true;

  static FakeReply with_body(std::string body, int status = 200);
  static FakeReply redirect(std::string location, int status = 302);
};

struct SeenRequest {
  std::string method;
  std::string target;  // the path with its query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (compared without regard to case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  uint16_t port() const { return listener_.port(); }
  // "http://127.0.0.1:{port}{path}"; `path` starts with "/".
  std::string url(std::string_view path) const;

  void set_reply(std::string path, FakeReply reply);
  std::vector<SeenRequest> requests() const;

 private:
  void serve();
  void answer(TcpConnection& connection);

  TcpListener listener_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, FakeReply> replies_;
  std::vector<SeenRequest> seen_;
  std::jthread thread_;
};

}  // namespace brackwen::testing
