// Universally unique identifiers in UUID order (bytes in the order of the
// text) and GUID order (the first three fields stored little-endian).
#pragma once

#include "nolvo/compiler.h"

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
  u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
  u8 b[UUID_SIZE];
} guid_t;

static_assert(sizeof(uuid_t) == UUID_SIZE && sizeof(guid_t) == UUID_SIZE);

// Byte of the identifier that holds the i-th byte value of the text form.
// guid_index also gives the byte order of a little-endian ("%pUl") text.
inline constexpr u8 uuid_index[UUID_SIZE] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
inline constexpr u8 guid_index[UUID_SIZE] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// True when the first 36 characters are 8-4-4-4-12 hexadecimal digits
// separated by '-'.
bool uuid_is_valid(const char *uuid);

// Parse the text form; -EINVAL when it is not valid, else 0.
int uuid_parse(const char *uuid, uuid_t *u);
int guid_parse(const char *uuid, guid_t *u);

// Version 4 identifiers from the random-byte source.
void generate_random_uuid(unsigned char uuid[UUID_SIZE]);
void generate_random_guid(unsigned char guid[UUID_SIZE]);

// Version 4 identifiers from the non-cryptographic generator.
void uuid_gen(uuid_t *u);
void guid_gen(guid_t *u);

static inline bool uuid_equal(const uuid_t *a, const uuid_t *b) {
  return __builtin_memcmp(a, b, sizeof(uuid_t)) == 0;
}
static inline bool guid_equal(const guid_t *a, const guid_t *b) {
  return __builtin_memcmp(a, b, sizeof(guid_t)) == 0;
}
static inline void uuid_copy(uuid_t *dst, const uuid_t *src) { *dst = *src; }
static inline void guid_copy(guid_t *dst, const guid_t *src) { *dst = *src; }
static inline bool uuid_is_null(const uuid_t *u) {
  for (unsigned int i = 0; i < UUID_SIZE; i++)
    if (u->b[i]) return false;
  return true;
}
static inline bool guid_is_null(const guid_t *g) {
  for (unsigned int i = 0; i < UUID_SIZE; i++)
    if (g->b[i]) return false;
  return true;
}
