// A small module library for the call tests: a few exports with fixed
// answers, enough to see that a call reached the module, what it received
// and what came back. Every call appends one line to the file named by
// $OSTRAL45_CALLS_MODULE_RECORD (when set): the export name, then a text
// argument as UTF-16 code units in upper-case hex, separated by a tab.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Record(const char *exportName, const char16_t *text = nullptr) {
  const char *file = std::getenv("OSTRAL45_CALLS_MODULE_RECORD");
  if (file == nullptr)
    return;
  std::string line = exportName;
  if (text != nullptr) {
    line += '\t';
    for (const char16_t *unit = text; *unit != 0; ++unit) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(*unit));
      line += hex;
    }
  }
  line += '\n';
  // One write per line with O_APPEND: lines of concurrent calls never mix.
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  static_cast<void>(written);
  ::close(fd);
}

} // namespace

#if defined(OSTRAL_TEST_INTRUDER) || defined(OSTRAL_TEST_NEEDS_HELPER)
// Builds for the integrity tests that must never run inside the agent: they
// leave their mark in $OSTRAL45_INTEGRITY_MARK as soon as they are loaded.
extern "C" void LeaveIntegrityMark(const char *who);
#endif

#ifdef OSTRAL_TEST_INTRUDER
extern "C" void LeaveIntegrityMark(const char *who) {
  const char *file = std::getenv("OSTRAL45_INTEGRITY_MARK");
  const int fd = file == nullptr ? -1 : ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  const ssize_t written = ::write(fd, who, std::char_traits<char>::length(who));
  static_cast<void>(written);
  ::close(fd);
}
__attribute__((constructor)) static void MarkIntruder() {
  LeaveIntegrityMark("intruder\n");
}
#endif

#ifdef OSTRAL_TEST_NEEDS_HELPER
// The helper library's constructor marks; this keeps it a needed library.
__attribute__((constructor)) static void UseHelper() {
  LeaveIntegrityMark("module\n");
}
#endif

extern "C" {

__attribute__((visibility("default"))) int32_t ReadSN() {
  Record("ReadSN");
  return 4242;
}

__attribute__((visibility("default"))) int32_t GetCardType() {
  Record("GetCardType");
  return 7;
}

__attribute__((visibility("default"))) int32_t GetErrorCode() {
  Record("GetErrorCode");
#ifdef OSTRAL_TEST_INTRUDER
  return 666;
#else
  return 55;
#endif
}

__attribute__((visibility("default"))) const char16_t *GetErrorMsg() {
  Record("GetErrorMsg");
  return u"模組正常";
}

__attribute__((visibility("default"))) int32_t Logout() {
  Record("Logout");
  return 0;
}

// Answers "摘要:" followed by the text it was given.
__attribute__((visibility("default"))) const char16_t *Hash(const char16_t *text, int32_t) {
  Record("Hash", text);
  thread_local std::u16string answer;
  answer = u"摘要:";
  answer += text;
  return answer.c_str();
}
}
