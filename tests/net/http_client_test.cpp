/*
 * Runs the HTTP client against a small server on the loopback interface, and checks both what the
 * caller gets back and what the server saw. The two helpers build the kinds of client used most:
 * one that may reach the web and treats an error status as a failure, and one limited to loopback
 * that hands the status back. The tests cover which addresses may be asked, also after a redirect,
 * how failures are worded, and the limits on size and time. The last two read a reply line by
 * line, where the caller can stop early and silence is limited instead of the total time.
 */
#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tcp_listener.h"
#include "support/loopback_http_server.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using testing::FakeReply;
using testing::HasError;
using ::testing::HasSubstr;
using testing::LoopbackHttpServer;
using ::testing::StartsWith;

HttpClient web_client() {
  return HttpClient({.reach = HttpReach::kWeb,
                     .user_agent = "Brackwen/0.1.7",
                     .timeout = std::chrono::seconds(10),
                     .error_status_fails = true});
}

// Without an argument there is no limit on the whole exchange, which the line streams below rely
// on. Error statuses are not turned into failures.
HttpClient runtime_client(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  return HttpClient({.reach = HttpReach::kLoopback, .timeout = timeout});
}

TEST(HttpAddress, ReachDecidesWhichAddressesMayBeAsked) {
  struct Case {
    std::string_view url;
    HttpReach reach;
    bool allowed;
  };
  // For kWeb, https may go anywhere, while plain http is accepted only for a numeric loopback
  // address, not for the name localhost. The host must match as a whole, so one that merely begins
  // with a loopback address is refused. For kLoopback the scheme must be http and the address
  // exactly one, which rules out even its neighbour in the same range.
  const Case cases[] = {
      {"https://api.github.com/repos/x", HttpReach::kWeb, true},
      {"HTTPS://api.github.com/", HttpReach::kWeb, true},
      {"http://127.0.0.1:8080/x", HttpReach::kWeb, true},
      {"http://127.8.9.1/x", HttpReach::kWeb, true},
      {"http://[::1]:99/x", HttpReach::kWeb, true},
      {"http://api.github.com/x", HttpReach::kWeb, false},
      {"http://localhost/x", HttpReach::kWeb, false},
      {"http://127.0.0.1.evil.example/x", HttpReach::kWeb, false},
      {"file:///etc/passwd", HttpReach::kWeb, false},
      {"ftp://127.0.0.1/x", HttpReach::kWeb, false},
      {"not an address", HttpReach::kWeb, false},
      {"http://127.0.0.1:11434/api/tags", HttpReach::kLoopback, true},
      {"http://127.0.0.2:11434/api/tags", HttpReach::kLoopback, false},
      {"https://127.0.0.1/api/tags", HttpReach::kLoopback, false},
      {"http://example.com/api/tags", HttpReach::kLoopback, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_http_address(c.url, c.reach).has_value(), c.allowed) << c.url;
  }
  EXPECT_EQ(check_http_address("file:///etc/passwd", HttpReach::kWeb).error().message(),
            "file:///etc/passwd is not an https:// address");
}

TEST(HttpClient, GetSendsHeadersAndReadsTheBody) {
  LoopbackHttpServer server;
  server.set_reply("/release", FakeReply::with_body("{\"tag_name\":\"v1\"}"));
  // The second argument is the largest body accepted, in bytes.
  auto reply = web_client().fetch(
      {.url = server.url("/release"), .headers = {{"Accept", "application/vnd.github+json"}}},
      1024);
  ASSERT_TRUE(reply) << reply.error().full_text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"tag_name\":\"v1\"}");
  // The server's own record shows what really went over the connection, which the reply alone
  // cannot.
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), "Brackwen/0.1.7");
  EXPECT_EQ(seen[0].header("Accept"), "application/vnd.github+json");
}

TEST(HttpClient, PostSendsTheJsonBodyAndReadsAnErrorStatusWhenAsked) {
  LoopbackHttpServer server;
  server.set_reply("/api/chat", FakeReply::with_body("{\"error\":\"no model\"}", 404));
  // Giving a JSON body turns the request into a POST and sets its content type. The line breaks in
  // the body must arrive unchanged.
  auto reply = runtime_client(std::chrono::seconds(10))
                   .fetch({.url = server.url("/api/chat"), .json_body = "{\n  \"a\": 1\n}"}, 1024);
  ASSERT_TRUE(reply) << reply.error().full_text();
  // The same status is a failure for web_client, as the test after this one shows.
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "{\"error\":\"no model\"}");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].body, "{\n  \"a\": 1\n}");
  // With no user agent configured the header is absent, not empty.
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
}

TEST(HttpClient, FailuresOfTheExchange) {
  LoopbackHttpServer server;
  server.set_reply("/missing", FakeReply::with_body("gone", 404));
  FakeReply cut = FakeReply::with_body("half");
  // The server announces 100 bytes and sends the 4 of "half", hence the 96 remaining in the
  // expected cause.
  cut.declared_length = 100;
  server.set_reply("/cut", cut);
  // Redirects to itself, so only the limit on redirects ends the exchange.
  server.set_reply("/loop", FakeReply::redirect("/loop"));
  server.set_reply("/to-file", FakeReply::redirect("file:///etc/passwd"));
  server.set_reply("/to-plain-web", FakeReply::redirect("http://example.com/x", 301));
  // The kind defaults to a failure of the request; the reply that is cut short is the one case
  // that fails while its body is read.
  struct Case {
    std::string path;
    std::string message;
    std::string cause;
    HttpFailureKind kind = HttpFailureKind::kRequest;
  };
  const Case cases[] = {
      {"/missing", "requesting " + server.url("/missing"), "404"},
      {"/cut", "the reply from " + server.url("/cut") + " was cut short", "96 bytes remaining",
       HttpFailureKind::kBody},
      {"/loop", "requesting " + server.url("/loop"), "more than 10 redirects"},
      {"/to-file",
       "refusing to follow a redirect from " + server.url("/to-file") + " to file:///etc/passwd",
       "not an https:// address"},
      {"/to-plain-web",
       "refusing to follow a redirect from " + server.url("/to-plain-web") +
           " to http://example.com/x",
       "not an https:// address"},
  };
  for (const Case& c : cases) {
    auto reply = web_client().fetch_classified({.url = server.url(c.path)}, 1024);
    ASSERT_FALSE(reply) << c.path;
    EXPECT_EQ(reply.error().kind, c.kind) << c.path;
    const Error& error = reply.error().error;
    EXPECT_EQ(error.message(), c.message);
    // The message says what was being done and the single cause says why it failed, so the two are
    // checked apart.
    ASSERT_EQ(error.causes().size(), 1u) << error.full_text();
    EXPECT_THAT(error.causes()[0], HasSubstr(c.cause));
  }
}

// The policy rests on options the transport may refuse; one past its input limit is refused when
// set, so the request fails naming it, and nothing is sent.
TEST(HttpClient, ARefusedOptionIsNamedAndNothingIsSent) {
  LoopbackHttpServer server;
  server.set_reply("/", FakeReply::with_body("sent"));
  // Building the client does not report the oversized value; the error comes out of fetch, when
  // the option is set.
  const HttpClient client({.reach = HttpReach::kWeb, .user_agent = std::string(9'000'000, 'a')});
  EXPECT_THAT(client.fetch({.url = server.url("/")}, 1024),
              HasError(StartsWith("requesting " + server.url("/") +
                                  ": setting the transfer option USERAGENT: ")));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, FollowsRedirectsOnLoopbackOnly) {
  LoopbackHttpServer server;
  // The chain covers a full and a relative target as well as two redirect statuses. The server
  // must see three requests, one for each step.
  server.set_reply("/a", FakeReply::redirect(server.url("/b"), 301));
  server.set_reply("/b", FakeReply::redirect("/c", 307));
  server.set_reply("/c", FakeReply::with_body("arrived"));
  // This target would be allowed for kWeb, which accepts the whole loopback range, so its refusal
  // shows that the redirect is held to the client's own reach.
  server.set_reply("/away", FakeReply::redirect("http://127.0.0.2:1/x"));
  auto reply = web_client().fetch({.url = server.url("/a")}, 1024);
  ASSERT_TRUE(reply) << reply.error().full_text();
  EXPECT_EQ(reply->body, "arrived");
  EXPECT_EQ(server.requests().size(), 3u);

  auto away = runtime_client().fetch({.url = server.url("/away")}, 1024);
  ASSERT_FALSE(away);
  EXPECT_THAT(away.error().full_text(), HasSubstr("http://127.0.0.2:1/x is not on 127.0.0.1"));
}

TEST(HttpClient, BodyCapAllowsExactlyTheLimit) {
  LoopbackHttpServer server;
  server.set_reply("/body", FakeReply::with_body(std::string(4096, 'x')));
  EXPECT_TRUE(web_client().fetch({.url = server.url("/body")}, 4096));
  // One byte less than the body is enough to fail. The limit is an error, and the body is not
  // returned shortened.
  auto over = web_client().fetch({.url = server.url("/body")}, 4095);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full_text(),
            "the reply from " + server.url("/body") + " is larger than 4095 bytes");
}

TEST(HttpClient, TimeOutCoversTheWholeExchange) {
  LoopbackHttpServer server;
  FakeReply slow;
  // The first piece is sent before the pause, so a limit that covered only connecting or the first
  // byte would not trigger. The pause of 1500 ms is far beyond the 200 ms allowed.
  slow.pieces = {"first", "late"};
  slow.pause = std::chrono::milliseconds(1500);
  server.set_reply("/slow", slow);
  auto reply =
      runtime_client(std::chrono::milliseconds(200)).fetch({.url = server.url("/slow")}, 1024);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().full_text(), HasSubstr("timed out"));
}

TEST(HttpClient, NothingListeningIsAnError) {
  uint16_t port;
  {
    // Port 0 lets the system choose a free port. The listener is gone at the end of the block,
    // which leaves a port number that was just free and that nothing is expected to answer on.
    auto listener = TcpListener::open_loopback(0);
    ASSERT_TRUE(listener);
    port = listener->port();
  }
  // The limit keeps the test short should the connection attempt hang instead of being refused.
  auto reply = runtime_client(std::chrono::seconds(3))
                   .fetch({.url = fmt::format("http://127.0.0.1:{}/api/version", port)}, 1024);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            fmt::format("requesting http://127.0.0.1:{}/api/version", port));
}

TEST(HttpClient, LinesArriveAsTheyComeAndTheCallerCanStop) {
  LoopbackHttpServer server;
  FakeReply stream;
  // Without a declared length the client cannot know in advance where the body ends.
  stream.send_length = false;
  // The first line is split across two pieces and must come out joined and without its carriage
  // return. The doubled line feed yields an empty line, and the last line counts although no line
  // feed follows it.
  stream.pieces = {"{\"status\":\"pull", "ing\"}\r\n{\"completed\":1}\n\n",
                   "{\"status\":\"success\"}"};
  server.set_reply("/api/pull", stream);
  std::vector<std::string> lines;
  auto status = runtime_client().fetch_lines(
      {.url = server.url("/api/pull"), .json_body = "{}"},
      [&](std::string_view line) {
        lines.emplace_back(line);
        return LineVerdict::kMore;
      },
      1024);
  ASSERT_TRUE(status) << status.error().full_text();
  EXPECT_EQ(*status, 200);
  EXPECT_THAT(lines, ::testing::ElementsAre("{\"status\":\"pulling\"}", "{\"completed\":1}", "",
                                            "{\"status\":\"success\"}"));

  // Stopping after the first line ends the exchange without waiting for the rest.
  FakeReply held = stream;
  // The first piece brings two lines at once. After kStop the second must not be delivered, even
  // though it has already been sent.
  held.pieces = {"one\ntwo\n", "three\n"};
  held.pause = std::chrono::milliseconds(2000);
  server.set_reply("/held", held);
  // The callback below fills the same vector, so the lines of the first stream must go first.
  lines.clear();
  const auto started = std::chrono::steady_clock::now();
  status = runtime_client().fetch_lines(
      {.url = server.url("/held")},
      [&](std::string_view line) {
        lines.emplace_back(line);
        return LineVerdict::kStop;
      },
      1024);
  // Stopping on purpose is a success and still returns the status.
  ASSERT_TRUE(status) << status.error().full_text();
  EXPECT_THAT(lines, ::testing::ElementsAre("one"));
  // The second piece is held back for 2000 ms, so finishing within 1500 ms proves that the client
  // did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

// A stream of lines has no time limit as a whole, but a line has a length limit and the peer
// may not fall silent for longer than the stall limit.
TEST(HttpClient, LinesStopAtTheLineLimitAndAtASilence) {
  LoopbackHttpServer server;
  FakeReply stream;
  stream.send_length = false;
  // The second line is spread over two pieces and is 6 bytes long once joined, so the limit must
  // apply to the assembled line and not to a piece.
  stream.pieces = {"1234\n", "12345", "6\n"};
  server.set_reply("/lines", stream);
  const HttpRequest request{.url = server.url("/lines")};
  const auto keep = [](std::string_view) { return LineVerdict::kMore; };
  // A limit of 6 passes, so the line feed is not counted; with 5 below, the first line still fits
  // and the second fails.
  EXPECT_TRUE(runtime_client().fetch_lines(request, keep, 6));
  auto status = runtime_client().fetch_lines(request, keep, 5);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_text(),
            "a line of the reply from " + request.url + " is longer than 5 bytes");

  // Bytes that keep coming, each pause shorter than the limit, are no stall.
  const HttpClient watched(
      {.reach = HttpReach::kLoopback, .stall_timeout = std::chrono::milliseconds(1000)});
  // Three pauses of 400 ms add up to 1200 ms, more than the stall limit of 1000 ms. The stream
  // passes only if the clock starts anew with each arrival.
  stream.pieces = {"a\n", "b\n", "c\n", "d\n"};
  stream.pause = std::chrono::milliseconds(400);
  server.set_reply("/slow", stream);
  EXPECT_TRUE(watched.fetch_lines({.url = server.url("/slow")}, keep, 10));
  stream.pieces = {"a\n", "b\n"};
  // Now a single pause is longer than the limit, so the exchange fails although the first line has
  // arrived.
  stream.pause = std::chrono::milliseconds(2500);
  server.set_reply("/silent", stream);
  status = watched.fetch_lines({.url = server.url("/silent")}, keep, 10);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().full_text(),
            "nothing arrived from " + server.url("/silent") + " for 1 s");
}

}  // namespace
}  // namespace brackwen
