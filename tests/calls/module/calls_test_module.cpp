// A minimal module library for the call tests: a few exports with fixed
// answers, enough to see that a call reached the module and what came back.
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int32_t ReadSN() { return 4242; }
__attribute__((visibility("default"))) int32_t GetCardType() { return 7; }
__attribute__((visibility("default"))) const char16_t *GetErrorMsg() { return u"模組正常"; }

}
