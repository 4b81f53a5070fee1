#include "support/loopback_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace brackwen::testing {
namespace {

constexpr auto kReadWait = std::chrono::seconds(5);
constexpr std::size_t kMaxRequestBytes = 16 << 20;

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b,
                            [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads a request head and its Content-Length body; none when the client sent no whole request.
std::optional<SeenRequest> read_request(TcpConnection& connection) {
  std::string bytes;
  std::array<char, 8192> buffer;
  std::size_t head_end;
  while ((head_end = bytes.find("\r\n\r\n")) == std::string::npos) {
    auto got = connection.receive_within(buffer, kReadWait);
    if (!got || !*got || **got == 0 || bytes.size() > kMaxRequestBytes) return std::nullopt;
    bytes.append(buffer.data(), **got);
  }
  SeenRequest request;
  std::string_view head(bytes.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  std::size_t length = 0;
  if (auto declared = request.header("Content-Length")) length = std::stoul(*declared);
  request.body = bytes.substr(head_end + 4);
  while (request.body.size() < length) {
    auto got = connection.receive_within(buffer, kReadWait);
    if (!got || !*got || **got == 0) return std::nullopt;
    request.body.append(buffer.data(), **got);
  }
  return request;
}

}  // namespace

FakeReply FakeReply::with_body(std::string body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.pieces.push_back(std::move(body));
  return reply;
}

FakeReply FakeReply::redirect(std::string location, int status) {
  FakeReply reply;
  reply.status = status;
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer()
    : listener_([] {
        auto listener = TcpListener::open_loopback(0);
        if (!listener) throw std::runtime_error(listener.error().full_text());
        return std::move(*listener);
      }()),
      thread_([this] { serve(); }) {}

LoopbackHttpServer::~LoopbackHttpServer() {
  listener_.close_listening();
  thread_.join();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port(), path);
}

void LoopbackHttpServer::set_reply(std::string path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_.insert_or_assign(std::move(path), std::move(reply));
}

std::vector<SeenRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void LoopbackHttpServer::serve() {
  while (true) {
    auto connection = listener_.accept();
    if (!connection) return;
    answer(*connection);
  }
}

void LoopbackHttpServer::answer(TcpConnection& connection) {
  auto request = read_request(connection);
  if (!request) return;
  FakeReply reply;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(*request);
    if (auto found = replies_.find(request->target); found != replies_.end()) {
      reply = found->second;
    } else {
      reply.status = 404;
    }
  }
  std::size_t total = 0;
  for (const std::string& piece : reply.pieces) total += piece.size();
  std::string head = fmt::format("HTTP/1.1 {} Test\r\nConnection: close\r\n", reply.status);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (reply.send_length) {
    head += fmt::format("Content-Length: {}\r\n", reply.declared_length.value_or(total));
  }
  head += "\r\n";
  if (!connection.send_all(head)) return;
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(reply.pause);
    if (!connection.send_all(reply.pieces[i])) return;
  }
}

}  // namespace brackwen::testing
