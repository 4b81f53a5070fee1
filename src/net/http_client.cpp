#include "net/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace brackwen {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(char* text) const { curl_free(text); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

bool is_decimal_octet(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() &&
         text.size() <= 3 && value <= 255;
}

// A literal loopback address: 127.0.0.0/8 in dotted decimal, or [::1].
bool is_loopback_host(std::string_view host) {
  if (host == "[::1]") return true;
  int parts = 0;
  std::string_view first;
  while (true) {
    const std::size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (!is_decimal_octet(part)) return false;
    if (parts++ == 0) first = part;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == "127";
}

struct AddressParts {
  std::string scheme;
  std::string host;
};

std::optional<AddressParts> split_address(std::string_view url) {
  CurlPtr<CURLU> handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlPtr<char> scheme_owner(scheme);
  const CURLUcode host_code = curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  if (host_code == CURLUE_NO_HOST) return AddressParts{scheme, ""};
  if (host_code != CURLUE_OK) return std::nullopt;
  CurlPtr<char> host_owner(host);
  return AddressParts{scheme, host};
}

// A redirect's status, whose body is not the reply the caller asked for.
bool is_redirect_status(long status) { return status >= 300 && status < 400; }

// Where the body of one hop goes: whole into memory, or line by line to the caller.
struct BodySink {
  CURL* handle = nullptr;
  std::size_t max_body_bytes = 0;  // for `whole` only
  std::string whole;
  const std::function<LineVerdict(std::string_view)>* on_line = nullptr;
  std::size_t max_line_bytes = 0;  // for `on_line` only
  std::string pending;             // the unfinished line
  std::size_t received = 0;
  std::chrono::steady_clock::time_point last_arrival;
  bool too_large = false;
  bool line_too_long = false;
  bool stalled = false;
  bool stopped = false;

  bool is_redirect_body() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return is_redirect_status(status);
  }

  bool deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if ((*on_line)(line) == LineVerdict::kStop) stopped = true;
    return !stopped;
  }

  // False ends the transfer.
  bool take(std::string_view bytes) {
    received += bytes.size();
    last_arrival = std::chrono::steady_clock::now();
    if (on_line == nullptr) {
      if (received > max_body_bytes) {
        too_large = true;
        return false;
      }
      if (!is_redirect_body()) whole.append(bytes);
      return true;
    }
    if (is_redirect_body()) return true;
    std::size_t scanned = pending.size();
    pending.append(bytes);
    std::size_t line_start = 0;
    for (std::size_t newline; (newline = pending.find('\n', scanned)) != std::string::npos;) {
      if (newline - line_start > max_line_bytes) return refuse_long_line();
      if (!deliver(std::string_view(pending).substr(line_start, newline - line_start))) {
        return false;
      }
      line_start = newline + 1;
      scanned = line_start;
    }
    pending.erase(0, line_start);
    return pending.size() <= max_line_bytes || refuse_long_line();
  }

  bool refuse_long_line() {
    line_too_long = true;
    return false;
  }

  bool finish() {
    if (on_line == nullptr || pending.empty() || is_redirect_body()) return true;
    std::string last = std::move(pending);
    pending.clear();
    return deliver(last);
  }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  return sink->take(std::string_view(data, size * count)) ? size * count : 0;
}

// What the progress check needs: the sink that notes each arrival, and how long a silence may be.
struct StallWatch {
  BodySink* sink;
  std::chrono::milliseconds limit;
};

// Called by the transport at least once a second while it waits; non-zero ends the transfer.
int check_stall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<StallWatch*>(user);
  if (std::chrono::steady_clock::now() - watch->sink->last_arrival <= watch->limit) return 0;
  watch->sink->stalled = true;
  return 1;
}

struct Hop {
  long status = 0;
  std::optional<std::string> redirect;  // the next address, for a 3xx with a Location
};

std::unexpected<HttpFailure> http_failure(HttpFailureKind kind, Error error) {
  return std::unexpected(HttpFailure{kind, std::move(error)});
}

// Sets one option of the transfer. The policy of this client (HTTPS only, certificates checked,
// no redirect followed by the transport) rests on these options, so a refused one is an error
// naming it, and the request is not sent.
template <typename Value>
Status set_option(CURL* curl, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code == CURLE_OK) return {};
  const curl_easyoption* known = curl_easy_option_by_id(option);
  return fail(Error(curl_easy_strerror(code))
                  .wrap("setting the transfer option {}",
                        known != nullptr ? std::string(known->name) : std::to_string(option)));
}

// One hop's transfer: the handle and what it borrows while it runs. Not movable, as the handle
// holds the addresses of the others; the handle is declared last, so that it goes first.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  char error_text[CURL_ERROR_SIZE] = {};
  CurlPtr<curl_slist> headers;
  std::optional<StallWatch> stall_watch;
  CurlPtr<CURL> handle;
};

class Exchange {
 public:
  Exchange(const HttpClientConfig& config, const HttpRequest& request)
      : config_(config), request_(request) {
    if (config.timeout) deadline_ = std::chrono::steady_clock::now() + *config.timeout;
  }

  std::expected<long, HttpFailure> run(BodySink& sink) {
    if (auto allowed = check_http_address(request_.url, config_.reach); !allowed) {
      return http_failure(HttpFailureKind::kRequest, allowed.error());
    }
    std::string url = request_.url;
    bool post = request_.json_body.has_value();
    for (int hops = 0;; ++hops) {
      auto hop = perform(url, post, sink);
      if (!hop) {
        if (hop.error().kind == HttpFailureKind::kBody) return std::unexpected(hop.error());
        return http_failure(HttpFailureKind::kRequest,
                            hop.error().error.wrap("requesting {}", request_.url));
      }
      if (!hop->redirect) return hop->status;
      if (hops == config_.max_redirects) {
        return http_failure(HttpFailureKind::kRequest,
                            Error(fmt::format("more than {} redirects", config_.max_redirects))
                                .wrap("requesting {}", request_.url));
      }
      if (auto allowed = check_http_address(*hop->redirect, config_.reach); !allowed) {
        return http_failure(HttpFailureKind::kRequest,
                            allowed.error().wrap("refusing to follow a redirect from {} to {}", url,
                                                 *hop->redirect));
      }
      if (hop->status != 307 && hop->status != 308) post = false;
      url = *std::move(hop->redirect);
    }
  }

 private:
  // One request to `url`, its body handed to `sink`: set up, sent, and its outcome classified.
  std::expected<Hop, HttpFailure> perform(const std::string& url, bool post, BodySink& sink) {
    init_curl_once();
    Transfer transfer;
    transfer.handle.reset(curl_easy_init());
    if (!transfer.handle) {
      return http_failure(HttpFailureKind::kRequest, Error("the HTTP client could not be created"));
    }
    if (Status set = set_up(transfer, url, post, sink); !set) {
      return http_failure(HttpFailureKind::kRequest, std::move(set.error()));
    }
    CURLcode code = curl_easy_perform(transfer.handle.get());
    if (code == CURLE_OK && !sink.finish()) code = CURLE_WRITE_ERROR;
    return classify(transfer, code, url, sink);
  }

  Status set_up(Transfer& transfer, const std::string& url, bool post, BodySink& sink) {
    if (Status set = set_policy(transfer, url); !set) return set;
    if (Status set = set_time_limit(transfer.handle.get()); !set) return set;
    if (Status set = set_headers_and_body(transfer, post); !set) return set;
    return set_body_sink(transfer, sink);
  }

  // The address and what every request of this client holds to: http and https only, no
  // redirect followed by the transport, certificates and host names checked, no connection kept,
  // no proxy for a loopback address.
  Status set_policy(Transfer& transfer, const std::string& url) const {
    CURL* curl = transfer.handle.get();
    if (Status set = set_option(curl, CURLOPT_ERRORBUFFER, transfer.error_text); !set) return set;
    if (Status set = set_option(curl, CURLOPT_URL, url.c_str()); !set) return set;
    if (Status set = set_option(curl, CURLOPT_PROTOCOLS_STR, "http,https"); !set) return set;
    if (Status set = set_option(curl, CURLOPT_FOLLOWLOCATION, 0L); !set) return set;
    if (Status set = set_option(curl, CURLOPT_NOSIGNAL, 1L); !set) return set;
    if (Status set = set_option(curl, CURLOPT_SSL_VERIFYPEER, 1L); !set) return set;
    if (Status set = set_option(curl, CURLOPT_SSL_VERIFYHOST, 2L); !set) return set;
    if (Status set = set_option(curl, CURLOPT_FORBID_REUSE, 1L); !set) return set;
    const auto parts = split_address(url);
    if (config_.reach == HttpReach::kLoopback || (parts && is_loopback_host(parts->host))) {
      if (Status set = set_option(curl, CURLOPT_PROXY, ""); !set) return set;
    }
    if (config_.error_status_fails) {
      if (Status set = set_option(curl, CURLOPT_FAILONERROR, 1L); !set) return set;
    }
    if (!config_.user_agent.empty()) {
      return set_option(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());
    }
    return {};
  }

  // What is left of the exchange's time limit, for this hop; fails when nothing is left.
  Status set_time_limit(CURL* curl) const {
    if (!deadline_) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out after {} ms", config_.timeout->count());
    return set_option(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  // The request's headers (no Accept of curl's own) and, for a POST, its JSON body.
  Status set_headers_and_body(Transfer& transfer, bool post) const {
    auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(transfer.headers.get(), line.c_str());
      if (grown != nullptr) {
        (void)transfer.headers.release();
        transfer.headers.reset(grown);
      }
    };
    bool has_accept = false;
    for (const HttpHeader& header : request_.headers) {
      add_header(fmt::format("{}: {}", header.name, header.value));
      has_accept = has_accept || curl_strequal(header.name.c_str(), "Accept");
    }
    if (!has_accept) add_header("Accept:");  // curl's own "Accept: */*" is not sent
    CURL* curl = transfer.handle.get();
    if (post) {
      add_header("Content-Type: application/json; charset=utf-8");
      if (Status set = set_option(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(request_.json_body->size()));
          !set) {
        return set;
      }
      if (Status set = set_option(curl, CURLOPT_POSTFIELDS, request_.json_body->data()); !set) {
        return set;
      }
    }
    return set_option(curl, CURLOPT_HTTPHEADER, transfer.headers.get());
  }

  // The body to `sink`, and the stall watch over its arrivals when the client has one.
  Status set_body_sink(Transfer& transfer, BodySink& sink) const {
    CURL* curl = transfer.handle.get();
    sink.handle = curl;
    sink.received = 0;
    sink.pending.clear();
    sink.last_arrival = std::chrono::steady_clock::now();
    if (Status set = set_option(curl, CURLOPT_WRITEFUNCTION, write_body); !set) return set;
    if (Status set = set_option(curl, CURLOPT_WRITEDATA, &sink); !set) return set;
    if (!config_.stall_timeout) return {};
    transfer.stall_watch.emplace(StallWatch{&sink, *config_.stall_timeout});
    if (Status set = set_option(curl, CURLOPT_XFERINFOFUNCTION, check_stall); !set) return set;
    if (Status set = set_option(curl, CURLOPT_XFERINFODATA, &*transfer.stall_watch); !set) {
      return set;
    }
    return set_option(curl, CURLOPT_NOPROGRESS, 0L);
  }

  // What the finished transfer came to: the status (and the redirect's target), a stop the
  // caller asked for, or the failure, told apart as in the request or in the body.
  std::expected<Hop, HttpFailure> classify(const Transfer& transfer, CURLcode code,
                                           const std::string& url, const BodySink& sink) const {
    CURL* curl = transfer.handle.get();
    Hop hop;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
    if (sink.stopped) return hop;
    if (std::optional<HttpFailure> failed = sink_failure(sink, hop.status, url)) {
      return std::unexpected(*std::move(failed));
    }
    if (code != CURLE_OK) return transport_failure(transfer, code, hop.status, url);
    char* location = nullptr;
    if (is_redirect_status(hop.status) &&
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      hop.redirect = std::string(location);
    }
    return hop;
  }

  // The limit of the sink that ended the transfer, if one did.
  std::optional<HttpFailure> sink_failure(const BodySink& sink, long status,
                                          const std::string& url) const {
    if (sink.too_large) {
      return HttpFailure{HttpFailureKind::kBody,
                         Error(fmt::format("the reply from {} is larger than {} bytes", url,
                                           sink.max_body_bytes))};
    }
    if (sink.line_too_long) {
      return HttpFailure{HttpFailureKind::kBody,
                         Error(fmt::format("a line of the reply from {} is longer than {} bytes",
                                           url, sink.max_line_bytes))};
    }
    if (sink.stalled) {
      return HttpFailure{status != 0 ? HttpFailureKind::kBody : HttpFailureKind::kRequest,
                         Error(fmt::format("nothing arrived from {} for {:g} s", url,
                                           config_.stall_timeout->count() / 1000.0))};
    }
    return std::nullopt;
  }

  // The transport's failure `code`, in its own words: in the body when the connection broke
  // once the head had arrived, in the request otherwise.
  static std::unexpected<HttpFailure> transport_failure(const Transfer& transfer, CURLcode code,
                                                        long status, const std::string& url) {
    Error cause(transfer.error_text[0] != '\0' ? transfer.error_text : curl_easy_strerror(code));
    const bool in_body = code == CURLE_PARTIAL_FILE ||
                         (code == CURLE_RECV_ERROR && status != 0 && !is_redirect_status(status));
    if (in_body) {
      return http_failure(HttpFailureKind::kBody,
                          std::move(cause).wrap("the reply from {} was cut short", url));
    }
    return http_failure(HttpFailureKind::kRequest, std::move(cause));
  }

  const HttpClientConfig& config_;
  const HttpRequest& request_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

Status check_http_address(std::string_view url, HttpReach reach) {
  const auto parts = split_address(url);
  if (!parts) return fail("{} is not a valid address", url);
  if (reach == HttpReach::kLoopback) {
    if (parts->scheme != "http" || parts->host != "127.0.0.1") {
      return fail("{} is not on 127.0.0.1", url);
    }
    return {};
  }
  if (parts->scheme == "https" || (parts->scheme == "http" && is_loopback_host(parts->host))) {
    return {};
  }
  return fail("{} is not an https:// address", url);
}

std::expected<HttpReply, HttpFailure> HttpClient::fetch_classified(
    const HttpRequest& request, std::size_t max_body_bytes) const {
  BodySink sink;
  sink.max_body_bytes = max_body_bytes;
  auto status = Exchange(config_, request).run(sink);
  if (!status) return std::unexpected(std::move(status.error()));
  return HttpReply{*status, std::move(sink.whole)};
}

Result<HttpReply> HttpClient::fetch(const HttpRequest& request, std::size_t max_body_bytes) const {
  auto reply = fetch_classified(request, max_body_bytes);
  if (!reply) return fail(std::move(reply.error().error));
  return std::move(*reply);
}

Result<long> HttpClient::fetch_lines(const HttpRequest& request,
                                     const std::function<LineVerdict(std::string_view)>& on_line,
                                     std::size_t max_line_bytes) const {
  BodySink sink;
  sink.on_line = &on_line;
  sink.max_line_bytes = max_line_bytes;
  auto status = Exchange(config_, request).run(sink);
  if (!status) return fail(std::move(status.error().error));
  return *status;
}

}  // namespace brackwen
