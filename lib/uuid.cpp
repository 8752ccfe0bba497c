// Universally unique identifiers: validation, parsing and version-4
// generation in UUID and GUID byte order.
#include "nolvo/uuid.h"
#include "nolvo/errno.h"
#include "nolvo/hex.h"
#include "nolvo/random.h"

namespace {

// Text position of the two digits of each byte value, in text order.
constexpr u8 text_pos[UUID_SIZE] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

inline bool is_dash_pos(unsigned int i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int parse_ordered(const char *text, u8 *out, const u8 order[UUID_SIZE]) {
  if (!uuid_is_valid(text)) return -EINVAL;
  for (unsigned int i = 0; i < UUID_SIZE; i++) {
    int hi = hex_to_bin((unsigned char)text[text_pos[i]]);
    int lo = hex_to_bin((unsigned char)text[text_pos[i] + 1]);
    out[order[i]] = (u8)(hi << 4 | lo);
  }
  return 0;
}

// Version 4 ("random") in the high nibble of the version byte, variant
// binary 10 in the top bits of byte 8.
inline void set_version4(u8 *b, unsigned int version_byte) {
  b[version_byte] = (u8)((b[version_byte] & 0x0f) | 0x40);
  b[8] = (u8)((b[8] & 0x3f) | 0x80);
}

} // namespace

bool uuid_is_valid(const char *uuid) {
  // Checks stop at the first mismatch, so a shorter text is rejected at its
  // terminator without reading past it.
  for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
    if (is_dash_pos(i)) {
      if (uuid[i] != '-') return false;
    } else if (hex_to_bin((unsigned char)uuid[i]) < 0) {
      return false;
    }
  }
  return true;
}

int uuid_parse(const char *uuid, uuid_t *u) { return parse_ordered(uuid, u->b, uuid_index); }

int guid_parse(const char *uuid, guid_t *u) { return parse_ordered(uuid, u->b, guid_index); }

void generate_random_uuid(unsigned char uuid[UUID_SIZE]) {
  get_random_bytes(uuid, UUID_SIZE);
  set_version4(uuid, 6);
}

void generate_random_guid(unsigned char guid[UUID_SIZE]) {
  get_random_bytes(guid, UUID_SIZE);
  set_version4(guid, 7);
}

void uuid_gen(uuid_t *u) {
  prandom_bytes(u->b, UUID_SIZE);
  set_version4(u->b, 6);
}

void guid_gen(guid_t *u) {
  prandom_bytes(u->b, UUID_SIZE);
  set_version4(u->b, 7);
}
