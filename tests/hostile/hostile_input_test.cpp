/*
 * Sends one hostile or malformed input per case to a freshly started agent process and checks the
 * status, the body and, where a bound is set, the growth of its peak memory. Each case holds a
 * function that talks to the agent over TLS or plain TCP and reduces what came back to an Outcome,
 * which the one parameterized test compares with the expected values. The memory baseline is read
 * once the agent is up and before the input is sent. Afterwards the same process must still run,
 * answer an ordinary call and exit with 0.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/common/agent_folder.h"
#include "tests/common/test_env.h"
#include "tests/common/tls_probe.h"

namespace ostral::test {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
// The agent takes request bodies up to 16 MiB, counted after inflating.
constexpr size_t kPastPayloadLimit = 17 * kMiB;
// Ends with a line break but not with the blank line, so that callers can append further header
// lines and must close the head themselves.
constexpr char kFormHeaders[] = "Host: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n";

// What the agent did with one hostile request: the HTTP status of its first
// answer (kNoAnswer when it closed without one, kRefused when no TLS session
// came up) and that answer's body.
struct Outcome {
  int status = 0;
  std::string body;
};
// Both values lie outside the HTTP status codes, so one int can carry either a status or the
// reason there is none.
constexpr int kNoAnswer = 0;
constexpr int kRefused = -1;

// A missing answer means that no TLS session came up. Without a usable length in the head the body
// stays empty and just the status is reported.
Outcome Parse(const std::optional<std::string> &answer) {
  if (!answer)
    return {kRefused, {}};
  constexpr std::string_view kLength = "Content-Length: ";
  const size_t headEnd = answer->find("\r\n\r\n");
  const size_t length = answer->find(kLength);
  // A match after the blank line belongs to the body and must not be taken for the header.
  if (headEnd == std::string::npos || length == std::string::npos || length > headEnd)
    return {StatusOf(*answer), {}};
  // The + 4 steps over the blank line's "\r\n\r\n", and stoul stops at the carriage return, so
  // "Content-Length: 21\r\n" takes 21 bytes. Bytes that follow the first answer are left out.
  return {StatusOf(*answer),
          answer->substr(headEnd + 4, std::stoul(answer->substr(length + kLength.size())))};
}

Outcome Exchange(int port, const std::string &request) {
  return Parse(TlsExchange(port, request, 15000));
}

// Extra headers must be empty or whole lines that each end in "\r\n". The length counts bytes, so
// a body with NUL bytes goes out complete.
std::string Post(const std::string &path, const std::string &extraHeaders, const std::string &body) {
  return "POST " + path + " HTTP/1.1\r\n" + kFormHeaders + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Get(const std::string &target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// A gzip stream of `inflated` bytes of 'a' after "x=", made piece by piece.
std::string GzipOfRepeatedBytes(size_t inflated) {
  httplib::detail::gzip_compressor compressor;
  std::string compressed;
  const auto collect = [&compressed](const char *data, size_t size) {
    compressed.append(data, size);
    return true;
  };
  // The false keeps the stream open for the pieces that follow; "x=" turns the inflated body into
  // a form with one long value.
  compressor.compress("x=", 2, false, collect);
  const std::string piece(kMiB, 'a');
  // Pieces go in whole, so the size is rounded up to full MiB. The last-piece flag must be true
  // exactly once to finish the stream: for 8 MiB, the eighth piece has 7 MiB sent before it, and 7
  // + 1 reaches 8.
  for (size_t sent = 0; sent < inflated; sent += piece.size())
    compressor.compress(piece.data(), piece.size(), sent + piece.size() >= inflated, collect);
  return compressed;
}

// Sends a chunked body of `size` bytes in 64 KiB chunks, as long as the
// agent has not answered yet, the way a browser stops on an early answer.
Outcome SendChunked(int port, const std::string &path, size_t size) {
  TlsConnection connection(port);
  if (!connection.ok())
    return {kRefused, {}};
  connection.Send("POST " + path + " HTTP/1.1\r\n" + kFormHeaders + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(64 * 1024, 'a');
  char sizeLine[32];
  // Chunk sizes are written in hexadecimal, so 65,536 bytes are announced as "10000".
  std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", chunk.size());
  size_t sent = 0;
  // Stops at the full size, at the first sign of an answer or at a failed send. 1 MiB takes 16
  // chunks, 256 MiB would take 4,096.
  while (sent < size && !connection.Readable() && connection.Send(sizeLine + chunk + "\r\n"))
    sent += chunk.size();
  // The zero chunk ends the body, so it is sent just when the whole body went out; after an early
  // stop the request stays unfinished and the answer already waiting is read.
  if (sent >= size)
    connection.Send("0\r\n\r\n");
  return Parse(connection.Receive(15000));
}

// The library serves each connection on one of its worker threads.
size_t WorkerThreads() {
  // With 16 hardware threads this gives 15, with 4 it gives the floor of 8.
  return std::max(8u, std::thread::hardware_concurrency() - 1);
}

// Holds more connections open, idle, than there are workers: some that never
// start their handshake, some that finished it and send nothing. A call made
// meanwhile must still be answered.
Outcome CallPastIdleConnections(int port, const std::filesystem::path &agentDir) {
  // The vectors own the connections and keep them open until the call has been answered. With 8
  // workers that makes 16 silent and 8 idle ones, three for each worker.
  std::vector<std::unique_ptr<TcpConnection>> silent;
  std::vector<std::unique_ptr<TlsConnection>> idle;
  for (size_t i = 0; i < 2 * WorkerThreads(); ++i)
    silent.push_back(std::make_unique<TcpConnection>(port));
  for (size_t i = 0; i < WorkerThreads(); ++i)
    idle.push_back(std::make_unique<TlsConnection>(port));
  auto client = MakeClient(port, agentDir);
  const auto answer = client->Post("/ZELC", "x=1", "application/x-www-form-urlencoded");
  return answer ? Outcome{answer->status, answer->body} : Outcome{kNoAnswer, {}};
}

// No HTTP request is sent here, so a completed handshake counts as kNoAnswer. A client that must
// be turned away thus fails its case with 0 instead of -1.
Outcome Handshake(int port, const std::string &protocolSwitch) {
  return {OpenSslHandshake(port, protocolSwitch).empty() ? kRefused : kNoAnswer, {}};
}

// Numbered names keep the fields distinct. Post adds Host, Content-Type and Content-Length, so 97
// fillers make a head of exactly 100 fields.
std::string Headers(size_t count, size_t valueSize) {
  std::string headers;
  for (size_t i = 0; i < count; ++i)
    headers += "X-Filler-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
  return headers;
}

struct HostileCase {
  const char *name;
  std::function<Outcome(int port, const std::filesystem::path &agentDir)> attack;
  int status;
  // Without a value the body is not compared, while "" demands an empty one.
  std::optional<std::string> body;
  // Bound on how much the agent's peak resident memory may grow: half of
  // what the attack would make it hold without a limit, which leaves room
  // for a sanitizer's shadow memory.
  size_t peakGrowthBound = 0;
};

// The reply to a form with no parameter the agent knows, such as x=1. It comes with status 200, so
// getting it shows that a request passed all limits and reached the call parser.
const std::string kParseError = "||-1||CGI內容錯誤||";

std::vector<HostileCase> Cases() {
  return {
      // A head past 64 KiB or 100 header fields is refused before the
      // library parses it.
      {"one header of 64 KiB",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", Headers(1, 64 * 1024), "x=1")); }, 431, ""},
      {"1,000 headers",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", Headers(1000, 16), "x=1")); }, 431, ""},
      {"100 headers", [](int port, auto &) { return Exchange(port, Post("/ZELC", Headers(97, 16), "x=1")); },
       200, kParseError},
      // The library answers 400 for a header line past its 8 KiB.
      {"one header of 16 KiB",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", Headers(1, 16 * 1024), "x=1")); }, 400, ""},
      {"a request target of 16 KiB",
       [](int port, auto &) { return Exchange(port, Get("/ZELC?x=" + std::string(16 * 1024, 'q'))); }, 414,
       ""},
      {"chunked body past the payload limit",
       [](int port, auto &) { return SendChunked(port, "/ZELC", 256 * kMiB); }, 413, "", 128 * kMiB},
      {"chunked body within the limit", [](int port, auto &) { return SendChunked(port, "/ZELC", kMiB); },
       200, kParseError},
      {"chunked body to a path that is not a route",
       [](int port, auto &) { return SendChunked(port, "/other", 256 * kMiB); }, 404, "", 128 * kMiB},
      {"gzip body that inflates a thousandfold past the limit",
       [](int port, auto &) {
         // Deflate shrinks repeated bytes about a thousandfold, so roughly 256 KiB travel and just
         // the inflated size passes the limit.
         return Exchange(port, Post("/ZELC", "Content-Encoding: gzip\r\n", GzipOfRepeatedBytes(256 * kMiB)));
       },
       413, "", 128 * kMiB},
      {"gzip body that inflates within the limit",
       [](int port, auto &) {
         return Exchange(port, Post("/ZELC", "Content-Encoding: gzip\r\n", GzipOfRepeatedBytes(8 * kMiB)));
       },
       200, kParseError},
      {"body declared past the limit",
       [](int port, auto &) {
         // Written by hand because Post would state the true length. Three bytes follow the head,
         // so the 413 has to come from the declared length alone.
         return Exchange(port, "POST /ZELC HTTP/1.1\r\n" + std::string(kFormHeaders) +
                                   "Content-Length: " + std::to_string(kPastPayloadLimit) + "\r\n\r\nx=1");
       },
       413, ""},
      {"a 10 MiB form body",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", "", "x=" + std::string(10 * kMiB, 'a'))); },
       200, kParseError},
      {"invalid percent escapes",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", "", "InitDLL=%zz%4&x=%")); }, 200,
       "||-1||無效的 DLL 檔名||"},
      {"invalid percent escapes in the query",
       [](int port, auto &) { return Exchange(port, Get("/ZELC?DLLToken=%G1&ExecMethod=%%")); }, 200,
       "||-1||沒有指定 DllToken, 無法執行||"},
      {"a parameter that is not UTF-8",
       [](int port, auto &) {
         // The escapes decode to the bytes C0 AF, an overlong form of "/" that UTF-8 forbids.
         return Exchange(port, Post("/ZELC", "", "DLLToken=1&ExecMethod=Sign&Param1=%C0%AF"));
       },
       500, ""},
      {"NUL bytes in parameters",
       [](int port, auto &) {
         return Exchange(port, Post("/ZELC", "", "DLLToken=1%00&ExecMethod=Sign%00&Param1=a%00b"));
       },
       200, "||-1||沒有找到指定的 DllToken, 無法執行||"},
      {"a NUL byte as the module name",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", "", "InitDLL=%00")); }, 200,
       "||-1||無效的 DLL 檔名||"},
      {"a NUL byte in the raw body",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", "", std::string("x=1\0y=2", 7))); }, 200,
       kParseError},
      {"wrong path", [](int port, auto &) { return Exchange(port, Get("/../ZELC")); }, 404, ""},
      {"wrong method",
       [](int port, auto &) { return Exchange(port, Post("/ZELC", "", "x=1").replace(0, 4, "PUT")); }, 404,
       ""},
      {"unknown method",
       [](int port, auto &) { return Exchange(port, "BREW /ZELC HTTP/1.1\r\nHost: localhost\r\n\r\n"); }, 400,
       ""},
      {"plain HTTP on the TLS port",
       [](int port, auto &) {
         TcpConnection plain(port);
         const std::string request = Get("/ZELC?x=1");
         ::send(plain.fd(), request.data(), request.size(), MSG_NOSIGNAL);
         char buffer[256];
         const ssize_t read = ::recv(plain.fd(), buffer, sizeof buffer, 0);
         // The 1 stands for an HTTP answer in plain text and fails the case. A closed connection,
         // a read error or bytes of another kind, such as a TLS alert, count as no answer.
         return Outcome{read > 0 && std::string_view(buffer, static_cast<size_t>(read)).starts_with("HTTP/")
                            ? 1
                            : kNoAnswer,
                        {}};
       },
       kNoAnswer, std::nullopt},
      {"TLS 1.0 client", [](int port, auto &) { return Handshake(port, "-tls1"); }, kRefused, std::nullopt},
      {"TLS 1.1 client", [](int port, auto &) { return Handshake(port, "-tls1_1"); }, kRefused, std::nullopt},
      {"more idle connections than worker threads", CallPastIdleConnections, 200, kParseError},
  };
}

// Peak resident set of a process, from /proc.
size_t PeakResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // A line such as "VmHWM:   5120 kB" loses its six-character name, stoul skips the blanks and
  // stops before the unit, and 5120 * 1024 gives 5,242,880 bytes.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:"))
      return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// GoogleTest finds this by the namespace of its argument and prints the name in place of the
// struct's raw bytes.
void PrintTo(const HostileCase &c, std::ostream *os) {
  *os << c.name;
}

class HostileInput : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, AgentAnswersStaysUpAndServesTheNextCall) {
  const HostileCase &c = GetParam();
  AgentFolder folder;
  // The folder is declared first so that it outlives the process that works in it.
  AgentProcess agent(AgentProcess::Options{.agentDir = folder.path()});
  const size_t peakBefore = PeakResidentBytes(agent.pid());

  const Outcome outcome = c.attack(agent.port(), folder.path());
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_TRUE(!c.body || outcome.body == *c.body) << outcome.body;
  // A bound of 0 switches the check off. If the agent has died, the second reading is 0 and the
  // unsigned difference wraps to a huge number, which fails the check as well.
  EXPECT_TRUE(c.peakGrowthBound == 0 || PeakResidentBytes(agent.pid()) - peakBefore < c.peakGrowthBound)
      << PeakResidentBytes(agent.pid()) - peakBefore << " bytes more at the peak";

  ASSERT_TRUE(agent.Running()) << agent.Output();
  const auto next =
      MakeClient(agent.port(), folder.path())->Post("/ZELC", "x=1", "application/x-www-form-urlencoded");
  // Must stop the test here, since the lines below dereference the result.
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, kParseError);
  EXPECT_EQ(agent.Stop(), 0);
}

// Test names may not hold the spaces and commas of the case names, and they must stay unique after
// the conversion.
std::string CaseName(const testing::TestParamInfo<HostileCase> &info) {
  return TestNameOf(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(OverTheNetwork, HostileInput, testing::ValuesIn(Cases()), CaseName);

} // namespace
} // namespace ostral::test
