// Linked into every program of an address-sanitizer build. Two caches of
// the libraries under Qt live until exit by design and are reported at every
// exit of a program that uses them: fontconfig's (Qt's font database; nothing
// calls FcFini) and the D-Bus interface descriptions Qt D-Bus keeps for a
// bus connection that is never closed (the tray's look-up of its host);
// Qt is built without frame pointers, so that cache is known only by its
// library. The agent's own allocations stay fully checked.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libQt6DBus.so\n";
}
