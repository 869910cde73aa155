#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/common/tls_probe.h"
#include "tests/web/web_fixture.h"
#include "web/payload_limit.h"

namespace ostral::test {
namespace {

constexpr char kForm[] = "application/x-www-form-urlencoded";
constexpr char kReplyType[] = "text/plain; charset=utf-8";

class GateTest : public WebTest {
protected:
  void SetUp() override { StartServing(); }
};

std::optional<std::string> HeaderOf(const httplib::Response &answer, const char *name) {
  return answer.has_header(name) ? std::optional(answer.get_header_value(name)) : std::nullopt;
}

const CallParams kSignCall{{"DLLToken", "5"}, {"ExecMethod", "Sign"}, {"Param1", "a b+c&d=中文"}};

// Every way a page can send a call; each must reach the parser with exactly
// these parameters.
TEST_F(GateTest, EveryFormOfACallReachesTheParserWithTheSameParameters) {
  const std::string query = httplib::detail::params_to_query_str(kSignCall);
  const CallParams document{{"DLLToken", "5"}, {"ExecMethod", "Sign"}, {"Param1", Repeat("文件", 1 << 18)}};
  const struct {
    const char *name;
    std::function<httplib::Result(httplib::SSLClient &)> send;
    CallParams expected;
  } cases[] = {
      {"GET query", [&](auto &c) { return c.Get(("/ZELC?" + query).c_str()); }, kSignCall},
      {"GET on /", [&](auto &c) { return c.Get(("/?" + query).c_str()); }, kSignCall},
      {"POST form", [&](auto &c) { return c.Post("/ZELC", query, kForm); }, kSignCall},
      {"POST form on /", [&](auto &c) { return c.Post("/", query, kForm); }, kSignCall},
      {"POST plain text body", [&](auto &c) { return c.Post("/ZELC", query, "text/plain"); }, kSignCall},
      {"POST without content type", [&](auto &c) { return c.Post("/ZELC", query, ""); }, kSignCall},
      {"POST gzip form",
       [&](auto &c) {
         c.set_compress(true);
         return c.Post("/ZELC", query, kForm);
       },
       kSignCall},
      {"POST query and form",
       [&](auto &c) {
         return c.Post("/ZELC?DLLToken=5&ExecMethod=Sign", "Param1=a+b%2Bc%26d%3D%E4%B8%AD%E6%96%87", kForm);
       },
       kSignCall},
      {"POST multipart keeps the query only",
       [&](auto &c) {
         return c.Post("/ZELC?" + httplib::detail::params_to_query_str(kSignCall),
                       httplib::MultipartFormDataItems{{"Param2", "ignored", "", ""}});
       },
       kSignCall},
      {"POST form with a 1.5 MiB Param1",
       [&](auto &c) { return c.Post("/ZELC", httplib::detail::params_to_query_str(document), kForm); },
       document},
      {"POST plain text with a 1.5 MiB Param1",
       [&](auto &c) { return c.Post("/ZELC", httplib::detail::params_to_query_str(document), "text/plain"); },
       document},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client();
    const size_t before = Received().size();
    const auto answer = c.send(*client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "||0||Sign||");
    EXPECT_EQ(answer->get_header_value("Content-Type"), kReplyType);
    const auto received = Received();
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_TRUE(received.back().params == c.expected);
  }
}

TEST_F(GateTest, CallsWithoutKnownParametersAreStillRepliesWithStatus200) {
  const struct {
    const char *body;
    const char *reply;
  } cases[] = {{"", ""},
               {"x=1", "||-1||CGI內容錯誤||"},
               {"InitDLL=ZELCCARD.dll&DLLToken=9", "||0||7||"},
               {"not query text", "||-1||CGI內容錯誤||"}};
  for (const auto &c : cases) {
    const auto answer = Client()->Post("/ZELC", c.body, "text/plain");
    ASSERT_TRUE(answer) << c.body;
    EXPECT_EQ(answer->status, 200) << c.body;
    EXPECT_EQ(answer->body, c.reply) << c.body;
    EXPECT_EQ(answer->get_header_value("Content-Type"), kReplyType) << c.body;
  }
}

// A value that is not UTF-8 makes the parser throw: the page gets a bare 500,
// the failure is logged, and the next call is served.
TEST_F(GateTest, AFailedHandlerAnswers500WithNothingOfTheFailure) {
  for (const char *body : {"DLLToken=5&Param1=%FF", "DLLToken=%C3", "DLLToken=5&ExecMethod=%E4%B8"}) {
    SCOPED_TRACE(body);
    const auto answer = Client()->Post("/ZELC", body, kForm);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "");
    EXPECT_FALSE(answer->has_header("EXCEPTION_WHAT"));
    EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin"));
    const auto next = Client()->Post("/ZELC", "DLLToken=5&ExecMethod=Sign", kForm);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "||0||Sign||");
  }
  EXPECT_EQ(CountLines(LogLines(), "ERROR - https 請求處理失敗 : bad conversion"), 3u);
}

TEST_F(GateTest, OnlyTheSixRoutesReachTheGate) {
  const struct {
    const char *method;
    const char *path;
    int status;
  } cases[] = {
      {"GET", "/ZELC", 200},    {"POST", "/ZELC", 200},  {"OPTIONS", "/ZELC", 204}, {"GET", "/", 200},
      {"POST", "/", 200},       {"OPTIONS", "/", 204},   {"GET", "/ZELC/", 404},    {"GET", "/zelc", 404},
      {"POST", "/ZELC/x", 404}, {"GET", "/ZELCX", 404},  {"GET", "//", 404},        {"PUT", "/ZELC", 404},
      {"DELETE", "/", 404},     {"PATCH", "/ZELC", 404}, {"HEAD", "/ZELC", 404},    {"HEAD", "/", 404},
      {"POST", "/other", 404},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    if (request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS")
      request.body = "x=1";
    const auto answer = Client()->send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(c.status != 404 || answer->body.empty());
  }
  // Only the calls reached the parser; HEAD, which the library would serve
  // as GET, is not one.
  EXPECT_EQ(Received().size(), 4u);
}

// Every request the gate refuses for its body is traced too: the header part
// and the answer, never the refused body.
TEST_F(GateTest, RequestsRefusedForTheirBodyAreTracedWithoutIt) {
  const struct {
    const char *marker;
    std::string framing;
    int status;
  } cases[] = {
      {"declared-too-large", "Content-Length: " + std::to_string(kPayloadLimit + 1) + "\r\n", 413},
      {"not-gzip", "Content-Encoding: gzip\r\nContent-Length: 12\r\n", 400},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.marker);
    const std::string request = std::string("POST /ZELC?DLLToken=5 HTTP/1.1\r\nHost: localhost\r\n") +
                                "Content-Type: application/x-www-form-urlencoded\r\nX-Marker: " + c.marker +
                                "\r\n" + c.framing + "\r\nrefused-body";
    const auto answer = TlsExchange(listener.ActivePort(), request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(StatusOf(*answer), c.status);
    const std::vector<std::string> lines = LogLines();
    const auto marker = std::find(lines.begin(), lines.end(), std::string("-- X-Marker : ") + c.marker);
    ASSERT_NE(marker, lines.end());
    const std::vector<std::string> rest(marker + 1, lines.end());
    EXPECT_EQ(CountLines(rest, "-- PARAM DLLToken = 5 , length = 1 bytes"), 1u);
    EXPECT_EQ(CountLines(rest, "https Response begin"), 1u);
    EXPECT_EQ(CountLines(rest, "- Body length : 0"), 1u);
    EXPECT_EQ(CountLines(rest, "refused-body"), 0u);
  }
  EXPECT_TRUE(Received().empty());
}

// Nothing a page sends can start a line of its own in the log.
TEST_F(GateTest, AForgedLineAppearsEscapedInTheLog) {
  const std::string forged = "[2026/12/30 05:05:00.000] ERROR - FORGED";
  const std::string encoded = httplib::detail::encode_query_param(forged);
  const auto answer =
      Client()->Post("/ZELC?x=%1B%5B2J%00",
                     "DLLToken=5&ExecMethod=Sign&Param1=a%0D%0A" + encoded + "&n%0A" + encoded +
                         "=1&Param2=b%E2%80%A9" + encoded + "&Param3=c%EF%B7%90" + encoded,
                     kForm);
  ASSERT_TRUE(answer);
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(CountLines(lines, "-- PARAM n\\n" + forged + " = 1 , length = 1 bytes"), 1u);
  EXPECT_EQ(CountLines(lines, "-- PARAM Param1 = a\\r\\n" + forged), 1u);
  EXPECT_EQ(CountLines(lines, "-- PARAM x = \\x1b[2J\\0 , length = 5 bytes"), 1u);
  // The log window's text view would start a line of its own at these.
  EXPECT_EQ(CountLines(lines, "-- PARAM Param2 = b\\u2029" + forged), 1u);
  EXPECT_EQ(CountLines(lines, "-- PARAM Param3 = c\\ufdd0" + forged), 1u);
  for (const std::string &line : lines) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("\u2029"), std::string::npos) << line;
    EXPECT_EQ(line.find("\ufdd0"), std::string::npos) << line;
  }
}

struct OriginCase {
  std::optional<std::string> origin;
  std::optional<std::string> callAllow;
  std::string preflightAllow;
};

TEST_F(GateTest, OriginPolicyOfCallsAndPreflights) {
  const std::vector<OriginCase> cases{
      {std::nullopt, std::nullopt, "*"},
      {"https://bank.example", "https://bank.example", "https://bank.example"},
      {"https://bank.example:8443", "https://bank.example:8443", "https://bank.example:8443"},
      {"https://bank.example:8443/app/page", "https://bank.example:8443",
       "https://bank.example:8443/app/page"},
      {"http://localhost/", "http://localhost", "http://localhost/"},
      // The character right after "://" is never where the cut is made.
      {"https:///x", "https:///x", "https:///x"},
      {"https://", "https://", "https://"},
      {"httpx", std::nullopt, "httpx"},
      {"null", "*", "*"},
      {"file://", std::nullopt, "*"},
      {"HTTPS://BANK.EXAMPLE", std::nullopt, "*"},
      {"ftp://files.example/x", std::nullopt, "*"},
      {"", std::nullopt, "*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no Origin)"));
    httplib::Headers headers;
    if (c.origin)
      headers.emplace("Origin", *c.origin);
    const auto call = Client()->Post("/ZELC", headers, "DLLToken=5&ExecMethod=Sign", kForm);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->status, 200);
    EXPECT_EQ(HeaderOf(*call, "Access-Control-Allow-Origin"), c.callAllow);
    for (const auto &[name, value] : call->headers)
      if (name.starts_with("Access-Control-") && name != "Access-Control-Allow-Origin")
        ADD_FAILURE() << "call header " << name;
    EXPECT_EQ(Received().back().origin, c.origin.value_or(""));

    const auto preflight = Client()->Options("/ZELC", headers);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), c.preflightAllow);
  }
}

TEST_F(GateTest, PreflightMirrorsTheRequestedMethodAndPrivateNetworkExactly) {
  const struct {
    std::optional<std::string> method;
    std::optional<std::string> privateNetwork;
    std::optional<std::string> allowMethods;
    bool allowPrivateNetwork;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"POST", std::nullopt, "POST", false},
      {"GET, POST", "true", "GET, POST", true},
      {"", "true", std::nullopt, true},
      {"POST", "TRUE", "POST", false},
      {std::nullopt, "false", std::nullopt, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method.value_or("-") + " / " + c.privateNetwork.value_or("-"));
    httplib::Headers headers{{"Origin", "https://bank.example"}};
    if (c.method)
      headers.emplace("Access-Control-Request-Method", *c.method);
    if (c.privateNetwork)
      headers.emplace("Access-Control-Request-Private-Network", *c.privateNetwork);
    for (const char *path : {"/ZELC", "/"}) {
      const auto answer = Client()->Options(path, headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 204);
      EXPECT_EQ(answer->body, "");
      EXPECT_EQ(HeaderOf(*answer, "Access-Control-Allow-Methods"), c.allowMethods);
      EXPECT_EQ(HeaderOf(*answer, "Access-Control-Allow-Private-Network"),
                c.allowPrivateNetwork ? std::optional<std::string>("true") : std::nullopt);
    }
  }
  EXPECT_TRUE(Received().empty());
}

// One "https Request begin" .. "http Request end" or "https Response begin"
// .. "https Response end" block of the log, with the lines between.
struct TraceBlock {
  bool request = false;
  std::vector<std::string> lines;
};

std::vector<TraceBlock> TraceBlocks(const std::vector<std::string> &lines) {
  std::vector<TraceBlock> blocks;
  std::optional<TraceBlock> open;
  for (const auto &line : lines) {
    if (line.ends_with("] https Request begin") || line.ends_with("] https Response begin")) {
      EXPECT_FALSE(open) << "a block began inside another: " << line;
      open = TraceBlock{line.ends_with("Request begin"), {}};
    } else if (line.ends_with("] http Request end") || line.ends_with("] https Response end")) {
      EXPECT_TRUE(open && open->request == line.ends_with("Request end")) << line;
      if (open)
        blocks.push_back(std::move(*open));
      open.reset();
    } else if (open) {
      EXPECT_TRUE(line.starts_with("- ") || line.starts_with("-- ")) << "foreign line in a trace: " << line;
      open->lines.push_back(line);
    }
  }
  EXPECT_FALSE(open);
  return blocks;
}

TEST_F(GateTest, ConcurrentCallsEachKeepTheirOriginAndTheirWholeTrace) {
  // The HTTP library fills function-local statics on first use, behind
  // guards the thread sanitizer cannot see in an uninstrumented library. A
  // call from this thread, and a stop that joins the worker that answered
  // it, order those first uses before the threads below.
  ASSERT_TRUE(Client()->Options("/ZELC"));
  ASSERT_TRUE(Client()->Post("/ZELC", "x=1", kForm));
  listener.Stop();
  listener.Start(basePort);
  const size_t warmUpCalls = Received().size();

  constexpr int kThreads = 12;
  constexpr int kCallsPerThread = 20;
  const auto originOf = [](const std::string &token) { return "https://page-" + token + ".example"; };
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto client = Client();
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string token = std::to_string(t * 1000 + i);
        const httplib::Headers headers{{"Origin", originOf(token)}};
        const auto answer = client->Post(
            "/ZELC", headers, "DLLToken=" + token + "&ExecMethod=Sign&Param1=" + Repeat("x", 1500), kForm);
        if (answer && answer->body == "||0||Sign||" &&
            answer->get_header_value("Access-Control-Allow-Origin") == originOf(token))
          ++answered;
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  constexpr int kCalls = kThreads * kCallsPerThread;
  EXPECT_EQ(answered.load(), kCalls);

  const auto all = Received();
  const std::vector<ReceivedCall> received(all.begin() + static_cast<long>(warmUpCalls), all.end());
  ASSERT_EQ(received.size(), static_cast<size_t>(kCalls));
  for (const auto &call : received)
    EXPECT_EQ(call.origin, originOf(call.params.find("DLLToken")->second));

  size_t calls = 0;
  size_t responses = 0;
  for (const auto &block : TraceBlocks(LogLines())) {
    responses += block.request ? 0 : 1;
    const auto token = std::find_if(block.lines.begin(), block.lines.end(), [](const std::string &line) {
      return line.starts_with("-- PARAM DLLToken = ");
    });
    if (!block.request || token == block.lines.end())
      continue;
    ++calls;
    const std::string value = token->substr(20, token->find(' ', 20) - 20);
    EXPECT_EQ(CountLines(block.lines, "-- Origin : " + originOf(value)), 1u);
    EXPECT_EQ(CountLines(block.lines, "-- PARAM Param1 = " + Repeat("x", 1000) + " ... length = 1500 bytes"),
              1u);
  }
  EXPECT_EQ(calls, static_cast<size_t>(kCalls));
  EXPECT_EQ(responses, kCalls + warmUpCalls + 1);
}

// Pairs "p0=1&p1=1&..." of the given count.
std::string Pairs(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    text += (i == 0 ? "p" : "&p") + std::to_string(i) + "=1";
  return text;
}

// More than 1,000 parameters in a call, counted over query and body, are
// refused with 413 before they are parsed; one line says so, and the trace
// shows the request's head: its query parameters only while they are within
// the limit, never a refused body's.
TEST_F(GateTest, AtMostOneThousandParametersReachTheParser) {
  const struct {
    const char *name;
    std::function<httplib::Result(httplib::SSLClient &)> send;
    int status;
    size_t tracedParameters;
  } cases[] = {
      {"1,000 in a form", [](auto &c) { return c.Post("/ZELC", Pairs(1000), kForm); }, 200, 1000},
      {"1,001 in a form", [](auto &c) { return c.Post("/ZELC", Pairs(1001), kForm); }, 413, 0},
      {"1,001 in a plain body", [](auto &c) { return c.Post("/ZELC", Pairs(1001), "text/plain"); }, 413, 0},
      {"500 in the query, 501 in the form",
       [](auto &c) { return c.Post("/ZELC?" + Pairs(500), Pairs(501), kForm); }, 413, 500},
      {"1,001 in a GET query", [](auto &c) { return c.Get("/ZELC?" + Pairs(1001)); }, 413, 0},
      {"1,001 empty pieces do not count",
       [](auto &c) { return c.Post("/ZELC", std::string(1001, '&'), kForm); }, 200, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t tracesBefore = CountLines(LogLines(), "https Request begin");
    const size_t tracedParametersBefore = CountLines(LogLines(), "-- PARAM p");
    const size_t refusalsBefore = CountLines(LogLines(), "https 請求參數過多, 拒絕請求 : ");
    const auto answer = c.send(*Client());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    const bool refused = c.status == 413;
    EXPECT_EQ(CountLines(LogLines(), "https Request begin"), tracesBefore + 1);
    EXPECT_EQ(CountLines(LogLines(), "-- PARAM p"), tracedParametersBefore + c.tracedParameters);
    EXPECT_EQ(CountLines(LogLines(), "https 請求參數過多, 拒絕請求 : "), refusalsBefore + (refused ? 1 : 0));
  }
  EXPECT_EQ(CountLines(LogLines(), "https 請求參數過多, 拒絕請求 : 1001"), 4u);
}

// A browser's request without Origin (it carries Sec-Fetch-Site) binds as a
// class of its own: never as a local program's origin-less call, never as
// any page's origin.
TEST_F(GateTest, RequestsWithoutOriginBindAsBrowserOrLocalProgram) {
  const struct {
    httplib::Headers headers;
    std::optional<std::string> origin; // nullopt: the browser class
  } cases[] = {
      {{}, ""},
      {{{"Origin", "https://page.example"}}, "https://page.example"},
      {{{"Origin", "https://page.example"}, {"Sec-Fetch-Site", "cross-site"}}, "https://page.example"},
      {{{"Sec-Fetch-Site", "cross-site"}}, std::nullopt},
      {{{"Sec-Fetch-Site", "none"}}, std::nullopt},
  };
  std::optional<std::string> browserClass;
  for (const auto &c : cases) {
    ASSERT_TRUE(Client()->Get("/ZELC?DLLToken=5&ExecMethod=Sign", c.headers));
    const std::string bound = Received().back().origin;
    if (c.origin) {
      EXPECT_EQ(bound, *c.origin);
      continue;
    }
    EXPECT_FALSE(bound.empty());
    EXPECT_NE(bound.find('\n'), std::string::npos) << "no header value can equal it";
    EXPECT_EQ(bound, browserClass.value_or(bound));
    browserClass = bound;
  }
}

// An answer that closes the connection leaves the rest of the body unread;
// none of it is taken for a further request, also when an interim answer
// (100 Continue) went ahead of it.
TEST_F(GateTest, AnAnswerThatClosesEndsTheConnection) {
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const bool expectContinue : {false, true}) {
    SCOPED_TRACE(expectContinue ? "Expect: 100-continue" : "no Expect");
    TlsConnection connection(listener.ActivePort());
    ASSERT_TRUE(connection.ok());
    connection.Send(std::string("POST /other HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n") +
                    (expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n8\r\nx=1&more\r\n");
    std::string answer = connection.Receive(3000);
    if (expectContinue) {
      ASSERT_TRUE(answer.starts_with(kContinue)) << answer;
      answer.erase(0, kContinue.size());
    }
    EXPECT_EQ(StatusOf(answer), 404);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    // Left open, the unread bytes would wait 5 s for the end of a head.
    const auto answered = std::chrono::steady_clock::now();
    while (connection.Send("x") && std::chrono::steady_clock::now() - answered < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(2)) << "the agent closed it";
  }
  EXPECT_EQ(CountLines(LogLines(), "https Request refused"), 0u);
}

} // namespace
} // namespace ostral::test
