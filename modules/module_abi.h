#pragma once

// The export convention of module libraries (ZELCCapiATL.dll,
// ZELCPkcs11ATL.dll, ZELCCARD.dll, ZELCATM.dll), for module authors.
//
// A module library is a shared object installed in the agent directory under
// its kind's file name. The agent reads the file once into a private sealed
// copy, verifies that copy, and opens the copy (never the file again) with
// dlopen(RTLD_NOW | RTLD_LOCAL); services of the same bytes share one loaded
// copy, and changing the installed file changes nothing that is loaded. So:
//   - a module may depend on system libraries only, found by the system's
//     search. A module with an RPATH or RUNPATH (such as "$ORIGIN"), a
//     needed library named by a path, or a needed library whose name is
//     present in the agent directory is refused at verification;
//   - dladdr, /proc/self/maps and $ORIGIN do not show the installed path.
// The agent finds each export with dlsym, first under its plain name and then under
// "_<name>@<N>", N being 4 times the number of arguments. ELF exports carry
// the plain name (the linker reads "@" as a symbol version).
//
// Every export has C linkage and the C calling convention of the platform.
//   - An argument is either an integer, ostral_int (int32_t), or a text,
//     ostral_text (const char16_t*, NUL-terminated UTF-16). The agent owns the
//     argument texts; they are valid for the duration of the call only.
//   - A result is either ostral_int, or ostral_text owned by the module: the
//     agent copies it at once, before it calls the module again, and never
//     frees it. A null text result counts as the empty text. A module that
//     serves several threads keeps the text valid until that thread's next
//     call.
//   - An export is always called with exactly the arguments listed for it in
//     docs/modules.md; no export is called with fewer or more.
//
// Two exports take something other than integers and texts:
//   - CAPI "SelectSignerExOrder"(const ostral_int *digits): the digits of the
//     page's order text, one integer (0..9) each. The array carries no length;
//     the module knows how many entries it reads.
//   - PKCS11 "Login2"(const char *pin): 8 PIN bytes followed by a zero byte.
//
// The four-argument CAPI function ExportMobileFromIE calls the export
// "ExportMobileFromIE"(text, text, int, int). The five-argument export
// "ExportMobileFromPfx"(text, text, text, int, int) is only ever called with
// five arguments.

#include <cstdint>

extern "C" {
typedef int32_t ostral_int;
typedef const char16_t *ostral_text;
}
