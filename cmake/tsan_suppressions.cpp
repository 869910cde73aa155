// Linked into every program of a thread-sanitizer build. Debian's
// cpp-httplib is not built with the sanitizer, so the sanitizer sees the
// library's own memcpy and memcmp calls but not the guard of its
// function-local statics (the request line's method set, first filled by
// whichever worker thread answers first), and reports races that are not
// there. Qt, libxcb, libdbus and GLib are not built with it either: their
// threads hand data over through locks and atomics the sanitizer cannot see,
// so the memory calls and frees they make are reported the same way, and
// libdbus's lock order and the locks Qt's X event reader holds while libxcb
// and Xlib close their connection at exit are theirs. With the desktop
// libraries loaded, the thread-local data of a module library opened later
// no longer fits the static TLS area and is allocated; glibc frees a finished
// worker thread's block when a new thread starts, a hand-over the sanitizer
// does not model. The agent's code around these libraries stays fully
// checked.
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n"
         "called_from_lib:libQt6Core.so\n"
         "called_from_lib:libQt6Gui.so\n"
         "called_from_lib:libQt6Widgets.so\n"
         "called_from_lib:libQt6DBus.so\n"
         "called_from_lib:libQt6XcbQpa.so\n"
         "called_from_lib:libdbus-1.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libxcb.so\n"
         "deadlock:libdbus-1.so\n"
         "mutex:libxcb.so\n"
         "mutex:libX11.so\n"
         "race:_dl_deallocate_tls\n";
}
