#pragma once

#include <QCoreApplication>

namespace ostral::test {

// The frame arms Qt timers, which need an application object; one for the
// whole test program, made on first use.
inline void EnsureCoreApplication() {
  static int argc = 1;
  static char name[] = "ostral45-test";
  static char *argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
}

} // namespace ostral::test
