// The tail of an ELF module file: marker, description and CMS length.
#include <cstdlib>

#include "loader/appended_signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto split = ostral::SplitAppendedSignature({data, size});
  if (split && (split->content.data() != data || split->content.size() + split->signature.size() +
                                                         ostral::kSignatureDescriptionSize +
                                                         ostral::kAppendedSignatureMarker.size() !=
                                                     size))
    std::abort();
  return 0;
}
