// Linked into every program of a thread-sanitizer build. Debian's
// cpp-httplib is not built with the sanitizer, so the sanitizer sees the
// library's own memcpy and memcmp calls but not the guard of its
// function-local statics (the request line's method set, first filled by
// whichever worker thread answers first), and reports races that are not
// there. The agent's code around the library stays fully checked.
extern "C" const char *__tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
