/*
 * Answers each accepted connection on its own detached thread: read one request, choose a
 * response, send it, close. Reading yields either a request or the response that refuses it, so
 * malformed input takes the same way out as an ordinary answer. A readable request must pass the
 * origin check before its path decides between running a command and serving an asset. A command's
 * reply arrives through a promise that the connection's thread waits on. The threads share nothing
 * here but the borrowed command layer.
 */
#include "test_shell/test_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/page_assets.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;

// Tested before each receive, so the buffered data can pass it by up to one 16 KiB read.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;
// Bounds each wait for more bytes, not the whole request.
constexpr auto kReceiveTimeout = 30s;
constexpr std::string_view kInvokePrefix = "/invoke/";
constexpr std::string_view kBridgePath = "/test-bridge.js";
constexpr std::string_view kBridgeElement = "<script src=\"/test-bridge.js\"></script>\n";

// The page's shell object in a browser: each call is one POST to this server.
constexpr std::string_view kTestBridgeScript = R"js('use strict';
// The test shell's bridge: window.brackwen.invoke(command, args) posts the named arguments as
// JSON and answers the command's JSON value, or rejects with the error text.
(() => {
  async function invoke(command, args) {
    const response = await fetch('/invoke/' + encodeURIComponent(command), {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify(args === undefined ? {} : args),
    });
    const text = await response.text();
    if (response.ok) return JSON.parse(text);
    throw text;
  }
  Object.defineProperty(window, 'brackwen', {value: Object.freeze({invoke})});
})();
)js";

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Gives the first header of that name. Stored names are lower-cased, so `name` must be
  // lower-case to match. The view points into this request and must not outlive it.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  bool with_policy = false;
  bool brotli = false;
};

std::string_view reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

HttpResponse text_response(int status, std::string text) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(text);
  return response;
}

// Strips spaces and tabs only; carriage returns and line feeds stay.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold for bytes above 127.
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Parses the request line and the header lines of `head` (without the blank line).
std::optional<HttpRequest> parse_head(std::string_view head) {
  HttpRequest request;
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  size_t first_space = line.find(' ');
  // Without a first space, npos + 1 wraps to 0 and this search finds nothing either, so the test
  // below covers both cases. For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, and the target is
  // the 4 characters from 4.
  size_t second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return std::nullopt;
  }
  request.method = std::string(line.substr(0, first_space));
  request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
  if (!line.substr(second_space + 1).starts_with("HTTP/1.")) return std::nullopt;
  // `line_end` is the end of the line just handled; npos means that it was the last one.
  while (line_end != std::string_view::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    if (line.empty()) continue;
    // Splits at the first colon only, so "Host: localhost:8080" keeps its port in the value.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// Reads one request; an unusable one gives the response that refuses it.
std::expected<HttpRequest, HttpResponse> read_request(TcpConnection& connection) {
  std::string data;
  std::array<char, 16 * 1024> buffer;
  auto receive_more = [&]() -> bool {
    auto received = connection.receive_within(buffer, kReceiveTimeout);
    // An error, a wait that brought no value and a read of zero bytes all count as the end of
    // input; the caller picks the refusal text.
    if (!received || !received->has_value() || **received == 0) return false;
    data.append(buffer.data(), **received);
    return true;
  };
  size_t head_end;
  // A receive may bring the start of the body along with the head, so everything goes into `data`
  // and the head is cut out afterwards.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeadBytes)
      return std::unexpected(text_response(400, "request head too large"));
    if (!receive_more()) return std::unexpected(text_response(400, "incomplete request"));
  }
  std::optional<HttpRequest> request = parse_head(std::string_view(data).substr(0, head_end));
  if (!request) return std::unexpected(text_response(400, "malformed request"));
  // The body's end is found by Content-Length alone, so a request that frames its body in another
  // way is refused rather than misread.
  if (request->header("transfer-encoding")) {
    return std::unexpected(text_response(400, "only bodies with a Content-Length are accepted"));
  }
  size_t body_size = 0;
  if (auto length = request->header("content-length")) {
    // The whole value must be digits: "12abc" stops early, "-1" and an empty value do not parse,
    // and a number too big for size_t reports an error. Without the header the size stays 0 and
    // the body is empty.
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), body_size);
    if (error != std::errc() || end != length->data() + length->size()) {
      return std::unexpected(text_response(400, "malformed Content-Length"));
    }
    if (body_size > kMaxBodyBytes)
      return std::unexpected(text_response(413, "request body too large"));
  }
  // Skips the four bytes of the blank line's "\r\n\r\n": with the head ending at 100, the body
  // starts at 104. Bytes beyond `body_size` are dropped, as a connection carries one request.
  const size_t body_start = head_end + 4;
  while (data.size() - body_start < body_size) {
    if (!receive_more()) return std::unexpected(text_response(400, "incomplete request body"));
  }
  request->body = data.substr(body_start, body_size);
  return *std::move(request);
}

// Looks for "br" among the comma-separated codings. A weight matters only when it is zero: "gzip,
// br;q=0.5" accepts, "br; q=0" does not, since spaces are removed before the comparison. The
// wildcard "*" does not count as brotli.
bool accepts_brotli(const HttpRequest& request) {
  std::optional<std::string_view> accepted = request.header("accept-encoding");
  if (!accepted) return false;
  std::string_view rest = *accepted;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semicolon = item.find(';');
    std::string_view coding = trim(item.substr(0, semicolon));
    std::string parameters =
        semicolon == std::string_view::npos ? "" : lower(item.substr(semicolon));
    parameters.erase(std::remove(parameters.begin(), parameters.end(), ' '), parameters.end());
    bool refused = parameters == ";q=0" || parameters == ";q=0.0" || parameters == ";q=0.00" ||
                   parameters == ";q=0.000";
    if (lower(coding) == "br" && !refused) return true;
  }
  return false;
}

// Only requests addressed to this server by its own name, and from pages of its own origin.
bool from_own_origin(const HttpRequest& request, uint16_t port) {
  const std::array<std::string, 2> hosts = {fmt::format("127.0.0.1:{}", port),
                                            fmt::format("localhost:{}", port)};
  std::optional<std::string_view> host = request.header("host");
  if (!host || std::find(hosts.begin(), hosts.end(), lower(*host)) == hosts.end()) return false;
  std::optional<std::string_view> origin = request.header("origin");
  // A browser may leave Origin out, as it does when it opens the page by its address, so its
  // absence is accepted; a value that is present must match exactly, and "null" does not.
  if (!origin) return true;
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& own) { return *origin == "http://" + own; });
}

// Turns a path into a response. The bridge script is answered before the asset lookup because it
// is a constant of this server, not an embedded asset. Refusals are built anew by text_response
// and so carry no policy header.
HttpResponse serve_asset(const HttpRequest& request, std::string_view path) {
  if (path == "/") path = kPagePath;
  HttpResponse response;
  response.with_policy = true;
  if (path == kBridgePath) {
    response.content_type = "text/javascript; charset=utf-8";
    response.body = std::string(kTestBridgeScript);
    return response;
  }
  std::optional<PageAsset> asset = find_page_asset(path);
  if (!asset) return text_response(404, "not found");
  response.content_type = std::string(asset->content_type);
  // The page never takes this branch, even for a client that accepts brotli: its text has to be
  // decompressed for the script element to be inserted. Other assets go out in their stored
  // encoding.
  if (path != kPagePath && accepts_brotli(request)) {
    response.body.assign(asset->stored->brotli.begin(), asset->stored->brotli.end());
    response.brotli = true;
    return response;
  }
  Result<std::string> bytes = decompress_asset(*asset->stored);
  if (!bytes) return text_response(500, bytes.error().full_text());
  response.body = *std::move(bytes);
  if (path == kPagePath) {
    // Inserts just before "</head>", so the element is the last one in the head. A page without
    // that tag is sent unchanged.
    size_t head_end = response.body.find("</head>");
    if (head_end != std::string::npos) response.body.insert(head_end, kBridgeElement);
  }
  return response;
}

int http_status_of(CommandReply::Outcome outcome) {
  switch (outcome) {
    case CommandReply::Outcome::kValue:
      return 200;
    case CommandReply::Outcome::kArgumentError:
      return 400;
    default:
      return 500;
  }
}

HttpResponse invoke_command(const HttpRequest& request, std::string_view name,
                            CommandLayer& layer) {
  Json arguments = Json::object();
  // An empty or blank body means no arguments and becomes {}; any other body must parse to an
  // object, so an array or a number gives 400.
  if (!trim(request.body).empty()) {
    Result<Json> parsed = parse_json(request.body);
    if (!parsed || !parsed->is_object()) {
      return text_response(400,
                           fmt::format("command {}: the arguments are not a JSON object", name));
    }
    arguments = *std::move(parsed);
  }
  // Shared, because the callback keeps its own reference and a promise cannot be copied. The
  // callback must answer exactly once: a second set_value throws, and the wait below ends only
  // when the first has been made.
  auto reply = std::make_shared<std::promise<CommandReply>>();
  std::future<CommandReply> replied = reply->get_future();
  // A false return means an unknown command; the function leaves here without waiting for a reply.
  if (!layer.dispatch_command(
          {std::string(name), std::move(arguments),
           [reply](CommandReply answer) { reply->set_value(std::move(answer)); }})) {
    return text_response(404, command_not_found_text(name));
  }
  CommandReply answer = replied.get();
  HttpResponse response = text_response(http_status_of(answer.outcome), std::move(answer.text));
  if (answer.outcome == CommandReply::Outcome::kValue) response.content_type = "application/json";
  return response;
}

HttpResponse respond(const HttpRequest& request, uint16_t port, CommandLayer& layer) {
  // Comes before any routing, so a request of foreign origin neither runs a command nor reads an
  // asset.
  if (!from_own_origin(request, port)) return text_response(403, "not this server's origin");
  std::string_view path = request.target;
  // Drops the query: "/invoke/name?x=1" runs "name". Without a "?" find gives npos and the path
  // stays whole.
  path = path.substr(0, path.find('?'));
  if (path.starts_with(kInvokePrefix)) {
    if (request.method != "POST") return text_response(405, "commands are called with POST");
    return invoke_command(request, path.substr(kInvokePrefix.size()), layer);
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return text_response(405, "assets are read with GET");
  }
  return serve_asset(request, path);
}

void send_response(TcpConnection& connection, const HttpResponse& response, bool head_only) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n",
      response.status, reason_of(response.status), response.content_type, response.body.size());
  if (response.with_policy) {
    // The same path can go out encoded or plain depending on Accept-Encoding, which Vary declares.
    head += fmt::format("Content-Security-Policy: {}\r\nVary: Accept-Encoding\r\n",
                        kContentSecurityPolicy);
  }
  if (response.brotli) head += "Content-Encoding: br\r\n";
  head += "\r\n";
  if (!head_only) head += response.body;
  ignore_error(connection.send_all(head), "a client that went away needs no answer");
}

void serve_connection(TcpConnection connection, uint16_t port, CommandLayer& layer) {
  auto request = read_request(connection);
  if (!request) {
    // No method is known for a request that could not be read, so the refusal is sent with its
    // body.
    send_response(connection, request.error(), false);
    return;
  }
  send_response(connection, respond(*request, port, layer), request->method == "HEAD");
}

}  // namespace

Error serve_test_http(TcpListener& listener, CommandLayer& layer) {
  for (;;) {
    Result<TcpConnection> connection = listener.accept();
    if (!connection) return connection.error();
    // The connection is moved into the thread, which owns it from then on. std::thread copies its
    // arguments, so the layer goes through std::ref to stay the caller's own object.
    std::thread(serve_connection, *std::move(connection), listener.port(), std::ref(layer))
        .detach();
  }
}

}  // namespace brackwen
