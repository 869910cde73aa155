#include "modules/library_rows.h"

#include <algorithm>

namespace ostral {
namespace {

int HexDigitValue(char digit) {
  if (digit >= '0' && digit <= '9') {
    return digit - '0';
  }
  if (digit >= 'a' && digit <= 'f') {
    return digit - 'a' + 10;
  }
  if (digit >= 'A' && digit <= 'F') {
    return digit - 'A' + 10;
  }
  return -1;
}

uint8_t HexPairValue(std::string_view pair) {
  unsigned value = 0;
  for (char digit : pair) {
    const int digitValue = HexDigitValue(digit);
    if (digitValue < 0) {
      break;
    }
    value = value * 16 + static_cast<unsigned>(digitValue);
  }
  return static_cast<uint8_t>(value & 0xFFU);
}

} // namespace

std::vector<uint8_t> HexPairBytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  bytes.reserve((hex.size() + 1) / 2);
  for (std::size_t start = 0; start < hex.size(); start += 2) {
    bytes.push_back(HexPairValue(hex.substr(start, 2)));
  }
  return bytes;
}

} // namespace ostral
