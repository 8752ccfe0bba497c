// Parsing a textual Ethernet address.
#include "nolvo/hex.h"
#include "nolvo/mac_pton.h"

bool mac_pton(const char *s, u8 *mac) {
  // Reading stops at the terminator, so a short text is refused before
  // anything past it is looked at.
  for (int i = 0; i < 17; i++)
    if (!s[i]) return false;
  u8 out[6];
  for (int i = 0; i < 6; i++) {
    int hi = hex_to_bin((unsigned char)s[i * 3]), lo = hex_to_bin((unsigned char)s[i * 3 + 1]);
    if (hi < 0 || lo < 0) return false;
    if (i < 5 && s[i * 3 + 2] != ':') return false;
    out[i] = (u8)(hi << 4 | lo);
  }
  for (int i = 0; i < 6; i++) mac[i] = out[i];
  return true;
}
