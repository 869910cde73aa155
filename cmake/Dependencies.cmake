find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

# Debian's compiled cpp-httplib must be used with exactly the -D flags of its
# pkg-config file, or the class layouts differ between the library and us.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_package(Qt6 REQUIRED COMPONENTS Core Widgets DBus)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
if(OSTRAL45_TESTS)
  find_package(GTest REQUIRED)
endif()
