// Internals of the formatting engine shared by the engine proper
// (vsprintf.cpp) and the pointer extensions (vsprintf_ptr.cpp).
#pragma once

#include "nolvo/kernel.h"
#include "nolvo/siphash.h"
#include "nolvo/notifier.h"
#include "nolvo/workqueue.h"

namespace vsp {

// What a directive is.  The values are the engine's directive kinds.
enum class spec_kind : u8 {
  literal = 0,        // literal text
  width_arg = 1,      // field width taken from the next argument
  precision_arg = 2,  // precision taken from the next argument
  character = 3,
  string = 4,
  pointer = 5,        // %p and its extensions
  percent = 6,
  invalid = 7,        // unsupported conversion: formatting stops
  int64 = 8,
  ulong = 9,
  slong = 10,
  uchar = 11,
  schar = 12,
  ushort = 13,
  sshort = 14,
  uint = 15,
  sint = 16,
  size = 17,          // signed when the SIGN flag is set
  ptrdiff = 18,
};

// Flag bits of a conversion.
enum : u8 {
  SIGN = 0x01,     // signed conversion
  LEFT = 0x02,     // "-": left-justify
  PLUS = 0x04,     // "+": show plus
  SPACE = 0x08,    // " ": space for plus
  ZEROPAD = 0x10,  // "0": zero pad
  SMALL = 0x20,    // lower-case digits
  SPECIAL = 0x40,  // "#": alternate form
};

// One directive, built by the format scanner and passed by value to every
// output routine.  Field width and precision are -1 when not given.
struct conversion_spec {
  spec_kind kind : 8;
  signed int field_width : 24;
  unsigned int flags : 8;
  unsigned int base : 8;
  signed int precision : 16;
};
static_assert(sizeof(conversion_spec) == 8, "a conversion travels in two registers");

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;  // 8388607
constexpr int PRECISION_MAX = (1 << 15) - 1;    // 32767

// The output: every routine stores a byte only while `pos` is below `size`,
// but always advances `pos`, which ends as the length of the full result.
// Positions are offsets rather than pointers so that a long would-be result
// can never wrap an address around the top of memory.
struct print_buf {
  char *buf;
  size_t size;
  size_t pos;
};

static __always_inline void put_char(print_buf &o, char c) {
  if (o.pos < o.size) o.buf[o.pos] = c;
  o.pos++;
}

// `count` copies of c (nothing when count <= 0).
static inline void put_fill(print_buf &o, char c, long count) {
  if (count <= 0) return;
  if (o.pos < o.size) {
    size_t room = o.size - o.pos;
    memset(o.buf + o.pos, c, (size_t)count < room ? (size_t)count : room);
  }
  o.pos += (size_t)count;
}

static inline void put_mem(print_buf &o, const char *s, size_t len) {
  if (o.pos < o.size) {
    size_t room = o.size - o.pos;
    memcpy(o.buf + o.pos, s, len < room ? len : room);
  }
  o.pos += len;
}

// Bytes still free in the buffer, and where they start (null when none).
static inline size_t room_left(const print_buf &o) { return o.pos < o.size ? o.size - o.pos : 0; }
static inline char *room_start(const print_buf &o) { return o.pos < o.size ? o.buf + o.pos : nullptr; }

// A conversion with no width, precision or flags, for the numbers the
// extensions print as parts of their text.
static constexpr conversion_spec plain_spec(unsigned int base) {
  conversion_spec s{};
  s.kind = spec_kind::uint;
  s.field_width = -1;
  s.flags = 0;
  s.base = base;
  s.precision = -1;
  return s;
}

// The common number routine (flags, sign, prefix, padding, precision).
void number(print_buf &o, unsigned long long num, conversion_spec spec);

// Fixed-width helpers: exactly `digits` lower-case hex digits / decimal
// digits (zero padded), no sign.
void put_hex_fixed(print_buf &o, unsigned long long v, int digits);
void put_dec(print_buf &o, unsigned long long v);

// A string with the directive's precision and width; a bad pointer prints
// "(null)" or "(efault)".
void string(print_buf &o, const char *s, conversion_spec spec);
// The same for a string known to be valid.
void string_nocheck(print_buf &o, const char *s, conversion_spec spec);

// Pads the last `len` characters written to the directive's field width:
// spaces after them when left-justified, else the text is moved right and
// spaces fill the gap in front.
void widen_string(print_buf &o, size_t len, conversion_spec spec);

// "(null)" for a null pointer, "(efault)" for one below 4096 or above
// 0xfffff000; null for a pointer that may be dereferenced.
static inline const char *bad_pointer_text(const void *p) {
  if (!p) return "(null)";
  if ((unsigned long)p < 4096 || (unsigned long)p > 0xfffff000UL) return "(efault)";
  return nullptr;
}

// Prints the bad-pointer text with the directive's precision and width and
// returns false when p may not be dereferenced.
static inline bool check_pointer(print_buf &o, const void *p, conversion_spec spec) {
  const char *err = bad_pointer_text(p);
  if (!err) return true;
  string_nocheck(o, err, spec);
  return false;
}

// Address forms of %p: hashed, raw (%px) and restricted (%pK).
void pointer_hashed(print_buf &o, const void *ptr, conversion_spec spec);
void pointer_raw(print_buf &o, unsigned long addr, conversion_spec spec);
void pointer_restricted(print_buf &o, const void *ptr, conversion_spec spec);

// All %p directives; fmt points at the first character after the "p".
void pointer(const char *fmt, print_buf &o, void *ptr, conversion_spec spec);

// State of the pointer hash, visible to the tests.
struct ptr_hash_state {
  bool key_not_ready;  // set at start: %p prints "(ptrval)"
  bool weak;           // debug_boot_weak_hash: multiply instead of hashing
  siphash_key_t key;   // 16 random bytes, written once while not ready
};
extern ptr_hash_state ptr_hash;

// Fills the key from the given bytes and marks it ready.
void ptr_hash_key_fill(const u8 *bytes);

// Filling the key from the random pool once it is seeded: the pool's
// notifier queues the work item, which fills the key.
extern struct notifier_block ptr_hash_ready_nb;
extern struct work_item ptr_hash_key_work;
void ptr_hash_key_from_pool(struct work_item *work);

} // namespace vsp
