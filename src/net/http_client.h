// An HTTP(S) client over libcurl for the two kinds of peer the program talks to.
//
// HttpReach::kWeb is for hosts on the internet (the rule package's host): HTTPS only, with the
// system's certificate store and certificate and host-name checks always on. Plain HTTP is
// accepted only for a loopback address (127.0.0.0/8 or ::1), where the tests run their servers.
// HttpReach::kLoopback is for the local model runtime: plain HTTP to 127.0.0.1 only.
//
// Every address of an exchange, each redirect target included, must pass the reach's check, so a
// redirect can never lead to another scheme (file:, ftp:, ...) or, for kLoopback, off the
// loopback address. Redirects are followed by this client itself, at most `max_redirects` hops;
// a 307 or 308 repeats the request as it was, any other redirect continues with a GET without a
// body. Requests to a loopback address never go through a proxy.
//
// Nothing is kept between requests: each call opens its own connection and closes it. An
// HttpClient holds only its configuration; it is copyable and may be used from several threads
// at once. Failures are Error values: a failed exchange is "requesting {url}" with the transport's
// own words as its cause; the other texts are listed with the calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brackwen {

enum class HttpReach {
  kWeb,       // https://, or http:// to a loopback address
  kLoopback,  // http://127.0.0.1 only
};

struct HttpClientConfig {
  HttpReach reach = HttpReach::kWeb;
  // Sent as the User-Agent header when not empty.
  std::string user_agent;
  // One limit over the whole exchange, from name resolution to the last byte of the body,
  // redirects included. None: no limit at all.
  std::optional<std::chrono::milliseconds> timeout;
  // When true, a status of 400 or above fails the exchange (the transport's words: "The
  // requested URL returned error: 404"). When false, the body is read whatever the status.
  bool error_status_fails = false;
  int max_redirects = 10;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  // When set, the request is a POST of this JSON text with the content type
  // "application/json; charset=utf-8"; otherwise a GET.
  std::optional<std::string> json_body;
};

struct HttpReply {
  long status = 0;
  std::string body;
};

enum class LineVerdict { kMore, kStop };

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

  // Sends the request and reads the whole body into memory. A body longer than
  // `max_body_bytes` stops the transfer and fails with "the reply from {url} is larger than {}
  // bytes"; a body cut short by the peer fails as a failed exchange.
  Result<HttpReply> fetch(const HttpRequest& request, std::size_t max_body_bytes) const;

  // Sends the request and hands the body to `on_line` line by line as it arrives, with no limit
  // on its length: a line ends at a line feed, which is not passed on, and a carriage return
  // right before it is dropped; a last line without a line feed is passed on when not empty.
  // `on_line` runs on the calling thread; returning kStop ends the exchange early, which is no
  // failure. Returns the final HTTP status.
  Result<long> fetch_lines(const HttpRequest& request,
                           const std::function<LineVerdict(std::string_view line)>& on_line) const;

 private:
  HttpClientConfig config_;
};

// Whether `url` may be requested under `reach`: nothing, or the reason it is refused ("{url} is
// not an https:// address", "{url} is not on 127.0.0.1", "{url} is not a valid address").
Status check_http_address(std::string_view url, HttpReach reach);

}  // namespace brackwen
