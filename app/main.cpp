#include "app/desktop/ostral45_app.h"
#include "app/restart_launcher.h"

int main(int argc, char **argv) {
  ostral::COstral45 application(argc, argv, std::make_unique<ostral::DetachedRestartLauncher>());
  return application.Run();
}
