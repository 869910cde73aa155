/*
 * Starts a real browser without a window for a test and runs a small local web server that the
 * browser loads pages from and posts reports to. A Firefox run needs a profile made by
 * CreateFirefoxProfile beforehand, with the same home folder, while Chromium gets a new one in the
 * scratch folder. ReportServer answers on its own thread, and a mutex guards the pages and reports
 * it shares with the test, which waits for the next report with a time limit.
 */
#include "tests/common/headless_browser.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace ostral::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kEndWait = 5s;

// The settings of a profile that has been used before: no first-run pages,
// no update or report traffic.
constexpr char kQuietFirefoxPrefs[] = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.disabledForTesting", true);
)";

// What the browser runs with beyond the test's own environment: its home (and
// the configuration folder under it, where Firefox keeps profiles.ini).
std::map<std::string, std::string> BrowserVariables(const std::filesystem::path &home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_CACHE_HOME", (home / ".cache").string()},
          {"MOZ_CRASHREPORTER_DISABLE", "1"}};
}

std::vector<std::string> BrowserArguments(const HeadlessBrowser::Options &options,
                                          const std::filesystem::path &scratch) {
  if (options.kind == BrowserKind::Firefox)
    return {"--headless", "--no-remote", "--profile", options.firefoxProfile.string(), options.url};
  std::vector<std::string> args{"--headless",
                                "--disable-gpu",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--no-first-run",
                                "--no-default-browser-check",
                                "--user-data-dir=" + (scratch / "chromium").string()};
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0)
    args.push_back("--no-sandbox");
  args.push_back(options.url);
  return args;
}

} // namespace

const char *BrowserName(BrowserKind kind) {
  return kind == BrowserKind::Firefox ? "firefox-esr" : "chromium";
}

std::filesystem::path BrowserProgram(BrowserKind kind) {
  return std::filesystem::path("/usr/bin") / BrowserName(kind);
}

bool BrowserInstalled(BrowserKind kind) {
  return ::access(BrowserProgram(kind).c_str(), X_OK) == 0;
}

bool CreateFirefoxProfile(const std::filesystem::path &home, const std::filesystem::path &folder,
                          std::string *output) {
  // Runs Firefox through env so that the variables apply to this one command. Each assignment is
  // quoted as a whole, which keeps a home path with spaces in one word.
  std::string command = "env";
  for (const auto &[name, value] : BrowserVariables(home)) {
    std::string assignment = name;
    assignment += '=';
    assignment += value;
    command += ' ';
    command += ShellQuoted(assignment);
  }
  // -CreateProfile takes the name and the folder as a single argument with a space between:
  // /tmp/t/fx becomes "fx /tmp/t/fx".
  std::string profile = folder.filename().string();
  profile += ' ';
  profile += folder.string();
  command += ' ';
  command += BrowserProgram(BrowserKind::Firefox).string();
  command += " --headless -CreateProfile ";
  command += ShellQuoted(profile);
  const CommandResult result = RunCommand(command);
  if (output)
    *output = result.output;
  // The folder is checked as well as the status, since user.js can be written only into a folder
  // that exists.
  if (result.status != 0 || !std::filesystem::is_directory(folder))
    return false;
  WriteTextFile(folder / "user.js", kQuietFirefoxPrefs);
  return true;
}

HeadlessBrowser::HeadlessBrowser(Options options) {
  std::vector<std::string> argv{BrowserProgram(options.kind).string()};
  for (auto &arg : BrowserArguments(options, scratch_.path()))
    argv.push_back(std::move(arg));
  // The process group of its own is what lets the destructor signal the browser and its helpers
  // together through -pid_ without reaching the test program.
  pid_ =
      StartWithOutput(argv, EnvironmentWith(BrowserVariables(options.home)), scratch_.path() / "output.txt",
                      /*ownProcessGroup=*/true);
}

HeadlessBrowser::~HeadlessBrowser() {
  // Needed before the negated pid is used: kill with 0 would signal the test program's own group.
  if (pid_ <= 0)
    return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  // waitpid with WNOHANG gives 0 while the browser runs. Once it has ended, the same call reaps it
  // and the loop stops; past the deadline it is killed and then reaped by a blocking wait.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // Helper processes of the browser that outlived it.
  ::kill(-pid_, SIGKILL);
}

std::string HeadlessBrowser::Output() const {
  return ReadTextFile(scratch_.path() / "output.txt");
}

ReportServer::ReportServer() {
  // The page is looked up at each request, so pages added after the server has started are served
  // too. An unknown path gets a 404.
  server_.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
    const std::lock_guard lock(mutex_);
    const auto page = pages_.find(request.path);
    if (page == pages_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(page->second, "text/html; charset=utf-8");
  });
  server_.Post("/report", [this](const httplib::Request &request, httplib::Response &response) {
    {
      const std::lock_guard lock(mutex_);
      reports_.push_back(request.body);
    }
    // Sent after the inner scope has released the mutex, so a woken WaitForReport can take it at
    // once.
    arrived_.notify_all();
    response.set_content("ok", "text/plain");
  });
  // Binding before the thread starts means the port is known when the constructor returns. It also
  // lets a failure throw while there is no running thread that would have to be joined.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("cannot bind the report server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

ReportServer::~ReportServer() {
  // The thread sits in listen_after_bind until the server is stopped, so joining first would wait
  // forever.
  server_.stop();
  thread_.join();
}

void ReportServer::AddPage(const std::string &path, const std::string &html) {
  const std::lock_guard lock(mutex_);
  pages_[path] = html;
}

std::string ReportServer::Origin() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string ReportServer::Url(const std::string &path) const {
  return Origin() + path;
}

// Returns the oldest report and removes it, so repeated calls hand out reports in order of
// arrival. One that came before the call is returned without waiting, because the condition is
// tested first; a timeout gives nullopt.
std::optional<std::string> ReportServer::WaitForReport(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return !reports_.empty(); }))
    return std::nullopt;
  std::string report = reports_.front();
  reports_.erase(reports_.begin());
  return report;
}

} // namespace ostral::test
