#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <memory>

#include "app/command_line.h"
#include "app/main_frame.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {

// SIGINT and SIGTERM end the event loop, so the frame is destroyed in order.
int BlockTerminationSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  return signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

} // namespace

int main(int argc, char **argv) {
  // Blocked before any thread exists, so every thread inherits the mask.
  const int signalFd = BlockTerminationSignals();
  auto instance = ostral::SingleInstanceLock::Acquire(ostral::ProgramFileName());
  if (!instance)
    return 0;

  QCoreApplication application(argc, argv);
  QSocketNotifier signalNotifier(signalFd, QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [signalFd] {
    signalfd_siginfo info{};
    while (read(signalFd, &info, sizeof info) == sizeof info) {
    }
    QCoreApplication::quit();
  });

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  auto frame = std::make_unique<ostral::CMainFrame>(
      ostral::WantsTray(arguments),
      ostral::CMainFrame::Environment{ostral::AgentDirectory(), ostral::LogFolder(), ostral::SystemTicks(),
                                      ostral::HomeDirectory()});
  if (frame->OnCreate() != 0)
    return 1;
  const int code = application.exec();
  frame.reset();
  close(signalFd);
  return code;
}
