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
// at once. Failures are Error values: a failed request is "requesting {url}" with the transport's
// own words as its cause; a failed body read is worded as HttpFailureKind says.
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
  // When set, the exchange fails once no byte of the reply has arrived for this long, so that a
  // peer that falls silent cannot hold a call without a time limit for ever.
  std::optional<std::chrono::milliseconds> stall_timeout;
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
  // Sent as given; no Accept header is sent unless one is given here.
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

// Where an exchange failed: in the request (the address refused, a transfer option the transport
// refused: "setting the transfer option {name}", connecting, sending, the time limit, an error
// status, too many redirects) or while reading the body after the reply's head arrived (a body
// over the limit: "the reply from {url} is larger than {} bytes"; a line over the limit: "a line
// of the reply from {url} is longer than {} bytes"; a body cut short: "the reply from {url} was
// cut short", the transport's words as its cause). A stall is "nothing arrived from {url} for
// {} s", in the request or in the body as the head had arrived or not.
enum class HttpFailureKind { kRequest, kBody };

struct HttpFailure {
  HttpFailureKind kind;
  Error error;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

  // Sends the request and reads the whole body into memory. A body longer than
  // `max_body_bytes` stops the transfer and fails; so does a body cut short by the peer.
  Result<HttpReply> fetch(const HttpRequest& request, std::size_t max_body_bytes) const;

  // fetch(), telling a failed request from a failed body read, for callers that word the two
  // differently.
  std::expected<HttpReply, HttpFailure> fetch_classified(const HttpRequest& request,
                                                         std::size_t max_body_bytes) const;

  // Sends the request and hands the body to `on_line` line by line as it arrives, with no limit
  // on its length as a whole: a line ends at a line feed, which is not passed on, and a carriage
  // return right before it is dropped; a last line without a line feed is passed on when not
  // empty. A line longer than `max_line_bytes` (its line feed not counted) stops the transfer
  // and fails. `on_line` runs on the calling thread; returning kStop ends the exchange early,
  // which is no failure. Returns the final HTTP status.
  Result<long> fetch_lines(const HttpRequest& request,
                           const std::function<LineVerdict(std::string_view line)>& on_line,
                           std::size_t max_line_bytes) const;

 private:
  HttpClientConfig config_;
};

// Whether `url` may be requested under `reach`: nothing, or the reason it is refused ("{url} is
// not an https:// address", "{url} is not on 127.0.0.1", "{url} is not a valid address").
Status check_http_address(std::string_view url, HttpReach reach);

}  // namespace brackwen
