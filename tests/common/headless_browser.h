#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/common/test_env.h"

namespace ostral::test {

enum class BrowserKind { Firefox, Chromium };

const char *BrowserName(BrowserKind kind);
// Debian's /usr/bin/firefox-esr or /usr/bin/chromium.
std::filesystem::path BrowserProgram(BrowserKind kind);
bool BrowserInstalled(BrowserKind kind);

// A new Firefox profile at folder, made by firefox-esr -CreateProfile with
// HOME at home, so that it is listed in that home's profiles.ini as a
// user's own profile is. False (with the browser's output) when it failed.
bool CreateFirefoxProfile(const std::filesystem::path &home, const std::filesystem::path &folder,
                          std::string *output = nullptr);

// One headless browser on one URL, with HOME at home, in a process group of
// its own that is ended (SIGTERM, then SIGKILL) when this goes away.
// Firefox runs on the given profile; Chromium on a throwaway user data folder.
class HeadlessBrowser {
public:
  struct Options {
    BrowserKind kind = BrowserKind::Chromium;
    std::filesystem::path home{};
    std::string url{};
    std::filesystem::path firefoxProfile{}; // Firefox only
  };

  explicit HeadlessBrowser(Options options);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser &) = delete;
  HeadlessBrowser &operator=(const HeadlessBrowser &) = delete;

  std::string Output() const; // what the browser printed

private:
  TempDir scratch_;
  pid_t pid_ = -1;
};

// A plain HTTP server on 127.0.0.1 that serves pages and collects what they
// post back to /report.
class ReportServer {
public:
  ReportServer();
  ~ReportServer();
  ReportServer(const ReportServer &) = delete;
  ReportServer &operator=(const ReportServer &) = delete;

  void AddPage(const std::string &path, const std::string &html);
  std::string Url(const std::string &path) const;
  std::string Origin() const;
  // The next report not yet taken; nullopt when none came in time.
  std::optional<std::string> WaitForReport(std::chrono::milliseconds timeout);

private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> reports_;
};

} // namespace ostral::test
