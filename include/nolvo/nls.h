// Character sets: the registry of 8-bit character-set tables that
// filesystems translate names through (loaded on demand as modules named
// "nls_NAME"), and the UTF-8, UTF-16 and UTF-32 converters.
#pragma once

#include "nolvo/types.h"

struct module;

typedef u16 wchar_t16;
typedef u32 unicode_t;

struct nls_table {
  const char *charset;
  const char *alias;  // may be null
  // One code point into the set: bytes written or a negative error.
  int (*uni2char)(wchar_t16 uni, unsigned char *out, int boundlen);
  // One character of the set: bytes used or a negative error.
  int (*char2uni)(const unsigned char *rawstring, int boundlen, wchar_t16 *uni);
  const unsigned char *charset2lower;
  const unsigned char *charset2upper;
  struct module *owner;    // set at registration
  struct nls_table *next;  // registry link; null before registration
};

// Byte orders of the UTF-16 converters.
enum utf16_endian { UTF16_HOST_ENDIAN = 0, UTF16_LITTLE_ENDIAN = 1, UTF16_BIG_ENDIAN = 2 };

// 0 or -EBUSY (already registered, or its link already set).
int __register_nls(struct nls_table *nls, struct module *owner);
#define register_nls(nls) __register_nls((nls), THIS_MODULE)
// 0 or -EINVAL when it is not registered.
int unregister_nls(struct nls_table *nls);
// The table called name (or aliased so), loading "nls_NAME" once if absent; null when none.
struct nls_table *load_nls(const char *name);
// "iso8859-1", else the built-in "default" table.
struct nls_table *load_nls_default(void);
void unload_nls(struct nls_table *nls);

// Bytes used, or -1 for an invalid, overlong, surrogate or out-of-range sequence.
int utf8_to_utf32(const u8 *s, int len, unicode_t *pu);
// Bytes written, 0 for a null buffer, or -1.
int utf32_to_utf8(unicode_t u, u8 *s, int maxlen);
// 16-bit units written, or -EINVAL for invalid UTF-8.
int utf8s_to_utf16s(const u8 *s, int len, enum utf16_endian endian, wchar_t16 *pwcs, int maxlen);
// Bytes written.
int utf16s_to_utf8s(const wchar_t16 *pwcs, int len, enum utf16_endian endian, u8 *s, int maxlen);
