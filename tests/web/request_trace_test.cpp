/*
 * Pins down the exact text of the request and response traces, then checks that same text in the
 * log of a running listener. The first two tests build requests and responses in memory, pass them
 * to TraceRequest and TraceResponse, and compare whole line lists after TraceLines has replaced
 * the time stamps. The TraceTest cases send real calls through WebTest and read the log files
 * back. The expected strings are compared exactly, so a change of one blank in the trace format
 * has to be made here as well.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "modules/secret_functions.h"
#include "support/text.h"
#include "tests/web/web_fixture.h"
#include "web/request_trace.h"

namespace ostral::test {
namespace {

// The trace as UTF-8 lines, each time stamp replaced by "[T]" once checked.
std::vector<std::string> TraceLines(const std::string &trace) {
  // Checked on its own because std::getline gives the same lines with or without a final line
  // break.
  EXPECT_TRUE(trace.ends_with("\n"));
  EXPECT_TRUE(IsValidUtf8(trace));
  // Anchored at the line start. A line whose stamp has another shape, such as two digits of
  // milliseconds, is left unchanged and then fails the comparison with "[T]".
  static const std::regex stamp(R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\])");
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);)
    lines.push_back(std::regex_replace(line, stamp, "[T]", std::regex_constants::format_first_only));
  return lines;
}

// The two headers return as the "-- Host" and "-- Origin" lines in Framed, so both functions have
// to change together.
httplib::Request MakeRequest(const std::string &method, const std::string &path) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = {{"Host", "localhost"}, {"Origin", "https://bank.example"}};
  return request;
}

// Puts the lines that are the same in each request case around the body lines of one case. Method,
// path and headers are fixed text here and match MakeRequest("POST", "/ZELC"). The begin line
// reads https and the end line http, and both are compared as written.
std::vector<std::string> Framed(const std::vector<std::string> &body) {
  std::vector<std::string> lines{"[T] https Request begin", "- Method : POST",
                                 "- Path : /ZELC",          "- Headers : ",
                                 "-- Host : localhost",     "-- Origin : https://bank.example"};
  lines.insert(lines.end(), body.begin(), body.end());
  lines.push_back("[T] http Request end");
  return lines;
}

// "ab" and 333 three-byte characters: 1001 bytes, and byte 1000 falls
// inside the last character.
const std::string kCutChinese = "ab" + Repeat("中", 333);

// Each case gives the content, the predicate that decides on masking, and the body lines expected
// between the fixed ones of Framed. In the content, true goes with a parameter list and false with
// a raw body.
TEST(RequestTrace, RequestBlocksLineByLine) {
  // The longest value still shown whole. One byte more and the line keeps the first 1000 bytes,
  // with " ... length = 1001 bytes" in place of " , length = ".
  const std::string thousand = Repeat("x", 1000);
  const struct {
    const char *name;
    RequestContent content;
    // With nullptr no call counts as secret and the values appear in clear. With
    // FunctionTakesSecret the name in ExecMethod decides: Login is masked, Sign is not.
    SecretPredicate takesSecret;
    std::vector<std::string> body;
  } cases[] = {
      {"parsed parameters",
       {{{"DLLToken", "5"}, {"Param1", "中文"}}, true, ""},
       nullptr,
       {"- Body :", "-- PARAM DLLToken = 5 , length = 1 bytes", "-- PARAM Param1 = 中文 , length = 6 bytes"}},
      {"values of 1000 and 1001 bytes",
       {{{"Param1", thousand}, {"Param2", thousand + "y"}}, true, ""},
       nullptr,
       {"- Body :", "-- PARAM Param1 = " + thousand + " , length = 1000 bytes",
        "-- PARAM Param2 = " + thousand + " ... length = 1001 bytes"}},
      {"Chinese cut inside a character",
       {{{"Param1", kCutChinese}}, true, ""},
       nullptr,
       {"- Body :", "-- PARAM Param1 =  ...跳過中文切割問題"}},
      {"a value that is not UTF-8",
       {{{"Param1", "\xff"}}, true, ""},
       nullptr,
       {"- Body :", "-- PARAM Param1 =  ...跳過中文切割問題"}},
      {"raw body, widened", {{}, false, "k=\xe4\xb8\xad"}, nullptr, {"- Body : k=\u00e4\u00b8\u00ad"}},
      {"raw body of 1001 bytes",
       {{}, false, thousand + "z"},
       nullptr,
       {"- Body : " + thousand + " ... length = 1001 bytes"}},
      {"empty body", {{}, false, ""}, nullptr, {"- Body : "}},
      {"secret call: every ParamN masked, length kept",
       {{{"DLLToken", "5"},
         {"ExecMethod", "Login"},
         {"Param1", "4711"},
         {"Param2", thousand + "y"},
         {"param3", "shown"}},
        true,
        ""},
       FunctionTakesSecret,
       {"- Body :", "-- PARAM DLLToken = 5 , length = 1 bytes",
        "-- PARAM ExecMethod = Login , length = 5 bytes", "-- PARAM Param1 = ****** , length = 4 bytes",
        "-- PARAM Param2 = ****** ... length = 1001 bytes", "-- PARAM param3 = shown , length = 5 bytes"}},
      {"other calls shown in clear",
       {{{"ExecMethod", "Sign"}, {"Param1", "4711"}}, true, ""},
       FunctionTakesSecret,
       {"- Body :", "-- PARAM ExecMethod = Sign , length = 4 bytes",
        "-- PARAM Param1 = 4711 , length = 4 bytes"}},
      {"secret call in a raw body",
       {{}, false, "DLLToken=5&ExecMethod=Log%69n&Param1=4711&Param9=%34%37&Param10=x"},
       FunctionTakesSecret,
       {"- Body : DLLToken=5&ExecMethod=Log%69n&Param1=******&Param9=******&Param10=x"}},
  };
  // In the raw secret case the name arrives as Log%69n. %69 is the letter i, so the name has to be
  // decoded before the predicate can recognise Login, while the trace still shows it as it was
  // sent. The widened case turns the three bytes E4 B8 AD into three separate characters, which
  // keeps the trace valid UTF-8.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TraceLines(TraceRequest(MakeRequest("POST", "/ZELC"), c.content, c.takesSecret)),
              Framed(c.body));
  }
}

// Unlike a request, a response ends its body with a length line, which counts bytes of the full
// body and not of the part shown. "||0||簽章||" has 7 ASCII bytes and two characters of three bytes,
// which makes 13. In the last case the lone E4 is byte 1001, so it is cut off but still counted.
TEST(RequestTrace, ResponseBlocksLineByLine) {
  const std::string thousand = Repeat("r", 1000);
  const struct {
    const char *name;
    std::string body;
    std::vector<std::string> bodyLines;
  } cases[] = {
      {"preflight", "", {"- Body : ", "- Body length : 0"}},
      {"reply", "||0||簽章||", {"- Body : ||0||簽章||", "- Body length : 13"}},
      {"1000 bytes", thousand, {"- Body : " + thousand, "- Body length : 1000"}},
      {"1001 bytes, cut and widened",
       thousand + "\xe4",
       {"- Body : " + thousand + " ... length = 1001 bytes", "- Body length : 1001"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Response response;
    response.set_header("Access-Control-Allow-Origin", "*");
    response.body = c.body;
    std::vector<std::string> expected{"[T] https Response begin",
                                      "- Headers : ", "-- Access-Control-Allow-Origin : *"};
    expected.insert(expected.end(), c.bodyLines.begin(), c.bodyLines.end());
    expected.push_back("[T] https Response end");
    EXPECT_EQ(TraceLines(TraceResponse(response)), expected);
  }
}

class TraceTest : public WebTest {
protected:
  // A failed assertion in here makes GoogleTest skip the test body, so no call is sent to a
  // listener that did not start.
  void SetUp() override { StartServing(); }
};

// The PIN of a Login call must appear nowhere in the log, whichever way the
// page sent it, while the rest of the call stays readable.
TEST_F(TraceTest, SecretsOfACallNeverReachTheLog) {
  // 15 bytes long, which is the length the masked lines still have to report.
  const std::string pin = "4711-secret-pin";
  const std::string query = "DLLToken=5&ExecMethod=Login&Param1=" + pin + "&Param2=" + pin;
  const struct {
    const char *name;
    // Each sender gets a fresh client and delivers the same query in another way: in the URL, as a
    // form, or as plain text that is traced as a raw body.
    std::function<httplib::Result(httplib::SSLClient &)> send;
    std::string shown;
  } cases[] = {
      {"GET", [&](auto &c) { return c.Get(("/ZELC?" + query).c_str()); },
       "-- PARAM Param1 = ****** , length = 15 bytes"},
      {"POST form", [&](auto &c) { return c.Post("/ZELC", query, "application/x-www-form-urlencoded"); },
       "-- PARAM Param2 = ****** , length = 15 bytes"},
      {"POST raw", [&](auto &c) { return c.Post("/", query, "text/plain"); },
       "- Body : DLLToken=5&ExecMethod=Login&Param1=******&Param2=******"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows from case to case. Remembering its length lets the counts below look at the
    // lines of this call alone.
    const size_t before = LogLines().size();
    const auto answer = c.send(*Client());
    ASSERT_TRUE(answer);
    // The fixture answers with the function name it parsed, so this shows that masking the trace
    // left the call itself intact.
    EXPECT_EQ(answer->body, "||0||Login||");
    const auto lines = LogLines();
    const std::vector<std::string> added(lines.begin() + static_cast<long>(before), lines.end());
    EXPECT_EQ(CountLines(added, c.shown), 1u);
    // The parsed form writes the name with blanks around the equals sign and the raw form without
    // them. A call is traced in one of the two forms, so the sum has to be 1.
    EXPECT_EQ(CountLines(added, "-- PARAM ExecMethod = Login") + CountLines(added, "ExecMethod=Login&"), 1u);
    EXPECT_EQ(CountLines(added, "] https Response end"), 1u);
  }
  // The parser still got the PIN itself.
  EXPECT_EQ(Received().back().params.find("Param1")->second, pin);
  // Searches the whole log and not just the lines of one case, so a PIN written by some other part
  // of the program would be found too.
  EXPECT_EQ(CountLines(LogLines(), pin), 0u);
}

TEST_F(TraceTest, AGetAndAPreflightAsTheyAppearInTheLog) {
  ASSERT_TRUE(Client()->Get("/ZELC?DLLToken=5&ExecMethod=Sign"));
  ASSERT_TRUE(Client()->Options("/", {{"Origin", "null"}}));
  const auto lines = LogLines();
  // std::count compares whole lines, so "- Path : /" does not also match "- Path : /ZELC". The
  // answer ||0||Sign|| has 11 bytes, and the length 0 belongs to the preflight.
  for (const char *expected :
       {"- Method : GET", "- Path : /ZELC", "-- PARAM DLLToken = 5 , length = 1 bytes",
        "-- PARAM ExecMethod = Sign , length = 4 bytes", "- Body : ||0||Sign||", "- Body length : 11",
        "- Method : OPTIONS", "- Path : /", "-- Origin : null", "-- Access-Control-Allow-Origin : *",
        "- Body length : 0", "-- Content-Type : text/plain; charset=utf-8"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
  // CountLines looks for a part of the line, which leaves the changing time stamp in front of the
  // bracket out of the comparison.
  EXPECT_EQ(CountLines(lines, "] https Request begin"), 2u);
  EXPECT_EQ(CountLines(lines, "] http Request end"), 2u);
  EXPECT_EQ(CountLines(lines, "] https Response begin"), 2u);
  // The preflight has no parameters: its request shows the empty raw body.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "- Body : "), 2);
}

} // namespace
} // namespace ostral::test
