#include "tests/common/headless_browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

extern char **environ;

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

// The test's environment with the browser's home (and the configuration
// folder under it, where Firefox keeps profiles.ini).
std::string Assignment(std::string_view name, std::string_view value) {
  std::string assignment;
  assignment.reserve(name.size() + 1 + value.size());
  assignment.append(name).push_back('=');
  assignment.append(value);
  return assignment;
}

std::vector<std::string> BrowserEnvironment(const std::filesystem::path &home) {
  std::vector<std::string> environment{
      Assignment("HOME", home.string()), Assignment("XDG_CONFIG_HOME", (home / ".config").string()),
      Assignment("XDG_CACHE_HOME", (home / ".cache").string()), Assignment("MOZ_CRASHREPORTER_DISABLE", "1")};
  const auto own = static_cast<std::ptrdiff_t>(environment.size());
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(environment.begin(), environment.begin() + own,
                                      [name](const std::string &set) { return set.starts_with(name); });
    if (!replaced)
      environment.emplace_back(text);
  }
  return environment;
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
  if (::geteuid() == 0)
    args.push_back("--no-sandbox");
  args.push_back(options.url);
  return args;
}

std::vector<char *> PointersOf(std::vector<std::string> &texts) {
  std::vector<char *> pointers;
  for (auto &text : texts)
    pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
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
  std::string command = "env";
  for (const auto &variable : BrowserEnvironment(home)) {
    if (variable.starts_with("HOME=") || variable.starts_with("XDG_") || variable.starts_with("MOZ_")) {
      command += ' ';
      command += ShellQuoted(variable);
    }
  }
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
  if (result.status != 0 || !std::filesystem::is_directory(folder))
    return false;
  WriteTextFile(folder / "user.js", kQuietFirefoxPrefs);
  return true;
}

HeadlessBrowser::HeadlessBrowser(Options options) {
  std::vector<std::string> argv{BrowserProgram(options.kind).string()};
  for (auto &arg : BrowserArguments(options, scratch_.path()))
    argv.push_back(std::move(arg));
  std::vector<std::string> environment = BrowserEnvironment(options.home);

  const std::string outputPath = (scratch_.path() / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  auto argvPointers = PointersOf(argv);
  auto envPointers = PointersOf(environment);
  const int rc =
      posix_spawn(&pid_, argv[0].c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start " + argv[0]);
}

HeadlessBrowser::~HeadlessBrowser() {
  if (pid_ <= 0)
    return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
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
    arrived_.notify_all();
    response.set_content("ok", "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0)
    throw std::runtime_error("cannot bind the report server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

ReportServer::~ReportServer() {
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

std::optional<std::string> ReportServer::WaitForReport(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return !reports_.empty(); }))
    return std::nullopt;
  std::string report = reports_.front();
  reports_.erase(reports_.begin());
  return report;
}

} // namespace ostral::test
