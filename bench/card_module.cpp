// A CARD module with one export that does no work, so that a call's cost is
// the agent's own: dispatch, binding and reply.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t GetErrorCode() {
  return 0;
}
