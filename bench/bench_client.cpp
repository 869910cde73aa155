// A load client for what wrk cannot do: a new TLS connection for every
// request (handshake included in the latency), and a fixed number of
// requests on one kept-alive connection (InitDLL timings, a page's run of
// sequential calls). It offers the key-exchange groups in a browser's order,
// X25519 first, whatever the machine's OpenSSL configuration says. Prints:
//   requests=N errors=N seconds=S rps=R p50_us=U p99_us=U body=FIRST-REPLY
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string path = "/ZELC";
  std::string body;
  int threads = 1;
  double seconds = 0;
  long requests = 0; // per thread; used when seconds is 0
  bool fresh = false;
};

struct Result {
  std::vector<double> latenciesUs;
  long errors = 0;
  std::string firstBody;
};

struct Flag {
  const char *name;
  void (*apply)(Options &, const char *);
};

constexpr Flag kFlags[] = {
    {"--port", [](Options &o, const char *v) { o.port = std::atoi(v); }},
    {"--path", [](Options &o, const char *v) { o.path = v; }},
    {"--body", [](Options &o, const char *v) { o.body = v; }},
    {"--threads", [](Options &o, const char *v) { o.threads = std::atoi(v); }},
    {"--seconds", [](Options &o, const char *v) { o.seconds = std::atof(v); }},
    {"--requests", [](Options &o, const char *v) { o.requests = std::atol(v); }},
};

bool ParseOptions(int argc, char **argv, Options &options) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fresh") == 0) {
      options.fresh = true;
      continue;
    }
    const auto *flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                    [&](const Flag &f) { return std::strcmp(f.name, argv[i]) == 0; });
    if (flag == std::end(kFlags) || i + 1 >= argc)
      return false;
    flag->apply(options, argv[++i]);
  }
  return options.port > 0 && options.threads > 0 && (options.seconds > 0 || options.requests > 0);
}

std::unique_ptr<httplib::SSLClient> MakeClient(const Options &options) {
  auto client = std::make_unique<httplib::SSLClient>("localhost", options.port);
  client->enable_server_certificate_verification(false);
  client->set_keep_alive(!options.fresh);
  client->set_tcp_nodelay(true);
  client->set_read_timeout(120);
  SSL_CTX_set1_groups_list(client->ssl_context(), "X25519:P-256:P-384");
  return client;
}

void RunWorker(const Options &options, Clock::time_point deadline, Result &result) {
  const auto client = MakeClient(options);
  for (long n = 0;; ++n) {
    if (options.seconds > 0 ? Clock::now() >= deadline : n >= options.requests)
      break;
    const auto start = Clock::now();
    const auto answer = client->Post(options.path, options.body, "application/x-www-form-urlencoded");
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!answer || answer->status != 200) {
      ++result.errors;
      continue;
    }
    if (result.firstBody.empty())
      result.firstBody = answer->body;
    result.latenciesUs.push_back(elapsed);
  }
}

double Percentile(std::vector<double> &sorted, double fraction) {
  if (sorted.empty())
    return 0;
  const auto index = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

} // namespace

int main(int argc, char **argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: bench_client --port N [--path P] [--body FORM] [--threads N] "
                         "(--seconds S | --requests N) [--fresh]\n");
    return 2;
  }
  std::vector<Result> results(static_cast<size_t>(options.threads));
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  for (auto &result : results)
    workers.emplace_back([&options, deadline, &result] { RunWorker(options, deadline, result); });
  for (auto &worker : workers)
    worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Result all;
  for (auto &result : results) {
    all.latenciesUs.insert(all.latenciesUs.end(), result.latenciesUs.begin(), result.latenciesUs.end());
    all.errors += result.errors;
    if (all.firstBody.empty())
      all.firstBody = result.firstBody;
  }
  std::sort(all.latenciesUs.begin(), all.latenciesUs.end());
  std::printf("requests=%zu errors=%ld seconds=%.3f rps=%.1f p50_us=%.0f p99_us=%.0f body=%s\n",
              all.latenciesUs.size(), all.errors, seconds,
              static_cast<double>(all.latenciesUs.size()) / seconds, Percentile(all.latenciesUs, 0.50),
              Percentile(all.latenciesUs, 0.99), all.firstBody.c_str());
  return all.errors == 0 ? 0 : 1;
}
