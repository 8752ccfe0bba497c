// Pointer extensions of the formatting engine: %p followed by letters that
// print the object the pointer refers to.
//
// An extension that dereferences its pointer tests it first: null prints
// "(null)" and an address below 4096 or above 0xfffff000 prints "(efault)".
// The text an extension builds is cut to the directive's precision and
// padded to its field width.
#include "nolvo/kernel.h"
#include "nolvo/bdev.h"
#include "nolvo/bitmap.h"
#include "nolvo/clk.h"
#include "nolvo/dcache.h"
#include "nolvo/file.h"
#include "nolvo/fwnode.h"
#include "nolvo/gendisk.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/module.h"
#include "nolvo/ioport.h"
#include "nolvo/rtc.h"
#include "nolvo/string_helpers.h"
#include "nolvo/time.h"
#include "nolvo/uaccess.h"
#include "nolvo/uuid.h"

#include "vsprintf_internal.h"

namespace vsp {

namespace {

constexpr char hex_lower[] = "0123456789abcdef";
constexpr char hex_upper[] = "0123456789ABCDEF";

// Text written straight into the output, cut to the directive's precision;
// text_end() pads it to the field width.
struct text {
  print_buf &o;
  size_t limit;
  size_t len;
};

text text_begin(print_buf &o, conversion_spec spec) {
  return {o, spec.precision < 0 ? (size_t)-1 : (size_t)spec.precision, 0};
}

void text_mem(text &t, const char *s, size_t n) {
  if (n > t.limit - t.len) n = t.limit - t.len;
  put_mem(t.o, s, n);
  t.len += n;
}

// Up to the NUL (or the precision).
void text_str(text &t, const char *s) {
  size_t n = 0;
  while (t.len + n < t.limit && s[n]) n++;
  put_mem(t.o, s, n);
  t.len += n;
}

void text_char(text &t, char c) {
  if (t.len < t.limit) {
    put_char(t.o, c);
    t.len++;
  }
}

// A number printed by the number routine; whatever lies beyond the
// precision is taken back.
void text_number(text &t, unsigned long long v, conversion_spec spec) {
  size_t before = t.o.pos;
  number(t.o, v, spec);
  size_t n = t.o.pos - before;
  if (n > t.limit - t.len) n = t.limit - t.len;
  t.o.pos = before + n;
  t.len += n;
}

void text_hex(text &t, unsigned long long v, int digits) {
  conversion_spec spec = plain_spec(16);
  spec.flags = SMALL | ZEROPAD;
  spec.field_width = digits;
  text_number(t, v, spec);
}

void text_dec(text &t, unsigned long long v) { text_number(t, v, plain_spec(10)); }

// Two hexadecimal digits of a byte.
void text_byte(text &t, u8 b, const char *digits) {
  text_char(t, digits[b >> 4]);
  text_char(t, digits[b & 15]);
}

void text_end(text &t, conversion_spec spec) { widen_string(t.o, t.len, spec); }

// A fixed text such as "(%pG?)" with the directive's precision and width.
void error_text(print_buf &o, const char *msg, conversion_spec spec) {
  string_nocheck(o, msg, spec);
}

// ---------------------------------------------------------------------------
// %pS, %ps, %pB: code addresses.  This kernel carries no symbol names: the
// address prints as "0x" and hexadecimal, whatever the letter, followed by
// the module, its core memory and that memory's size when a loaded module
// holds it.  A host's addr2line on the kernel image (or the module) names it.

void symbol_string(print_buf &o, void *ptr, conversion_spec spec) {
  char sym[223];
  unsigned long addr = (unsigned long)ptr;
  int n = snprintf(sym, sizeof(sym), "0x%lx", addr);
  // The address tree is read without a lock, so any context may look.
  if (const module *mod = module_find_by_address(addr))
    snprintf(sym + n, sizeof(sym) - (size_t)n, " [%s@%p+0x%x]", mod->name, mod->core.base,
             mod->core.size);
  string_nocheck(o, sym, spec);
}

// %pe: the name of an error pointer.
void error_pointer(print_buf &o, void *ptr, conversion_spec spec) {
  unsigned long v = (unsigned long)ptr;
  if (!IS_ERR_VALUE(v)) {
    pointer_hashed(o, ptr, spec);
    return;
  }
  int err = (int)v;
  if (const char *name = error_code_name(err)) {
    string_nocheck(o, name, spec);
    return;
  }
  spec.base = 10;
  spec.flags |= SIGN;
  number(o, (unsigned long long)(long long)err, spec);
}

// %pV: a nested format expanded in place.
void va_format_string(print_buf &o, void *ptr, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  const va_format *vaf = (const va_format *)ptr;
  va_list va;
  va_copy(va, *vaf->va);
  int n = vsnprintf(room_start(o), room_left(o), vaf->fmt, va);
  va_end(va);
  o.pos += (size_t)n;
}

// %pa, %pap, %pad: a physical or DMA address.
void address_val(print_buf &o, void *ptr, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  text t = text_begin(o, spec);
  text_mem(t, "0x", 2);
  text_hex(t, *(const phys_addr_t *)ptr, 2 * sizeof(phys_addr_t));
  text_end(t, spec);
}

// ---------------------------------------------------------------------------
// Network addresses.

// Four address bytes in dotted decimal; `reversed` reads them from the last
// (host order of this little-endian machine), `leading_zeros` gives every
// part three digits.
void ip4(text &t, const u8 *addr, bool reversed, bool leading_zeros) {
  conversion_spec part = plain_spec(10);
  if (leading_zeros) {
    part.flags = ZEROPAD;
    part.field_width = 3;
  }
  for (int i = 0; i < 4; i++) {
    if (i) text_char(t, '.');
    text_number(t, addr[reversed ? 3 - i : i], part);
  }
}

// The byte order letter after %pI4: "h" and "l" are host order.
bool ip4_reversed(char c) { return c == 'h' || c == 'l'; }

// Eight groups of four lower-case digits, ":"-separated unless `plain`.
void ip6(text &t, const u8 *addr, bool plain) {
  for (int i = 0; i < 16; i++) {
    if (i && !(i & 1) && !plain) text_char(t, ':');
    text_byte(t, addr[i], hex_lower);
  }
}

// The compressed form: groups without leading zeros, the first longest run
// of two or more zero groups as "::", and the dotted IPv4 tail of mapped
// and ISATAP addresses.
void ip6_compressed(text &t, const u8 *addr) {
  u16 group[8];
  for (int i = 0; i < 8; i++) group[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);

  bool mapped = !group[0] && !group[1] && !group[2] && !group[3] && !group[4] &&
                group[5] == 0xffff;
  bool isatap = (addr[8] == 0x00 || addr[8] == 0x02) && addr[9] == 0x00 && addr[10] == 0x5e &&
                addr[11] == 0xfe;
  bool v4_tail = mapped || isatap;
  int groups = v4_tail ? 6 : 8;

  int run_start = -1, run_len = 0;
  for (int i = 0; i < groups;) {
    if (group[i]) {
      i++;
      continue;
    }
    int j = i;
    while (j < groups && !group[j]) j++;
    if (j - i >= 2 && j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }

  bool after_colons = false;  // the last thing written was "::"
  for (int i = 0; i < groups; i++) {
    if (i == run_start) {
      text_mem(t, "::", 2);
      i += run_len - 1;
      after_colons = true;
      continue;
    }
    if (i && !after_colons) text_char(t, ':');
    after_colons = false;
    conversion_spec g = plain_spec(16);
    g.flags = SMALL;
    text_number(t, group[i], g);
  }
  if (v4_tail) {
    if (!after_colons) text_char(t, ':');
    ip4(t, addr + 12, false, false);
  }
}

// %pIS and %piS: a socket address, by its family.
void ip_sockaddr(text &t, const void *ptr, const char *fmt, conversion_spec spec) {
  bool upper = fmt[0] == 'I';
  bool port = false, flow = false, scope = false, compressed = false, reversed = false;
  for (const char *p = fmt + 2; (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
                                (*p >= '0' && *p <= '9');
       p++) {
    switch (*p) {
    case 'p': port = true; break;
    case 'f': flow = true; break;
    case 's': scope = true; break;
    case 'c': compressed = true; break;
    case 'h': case 'l': reversed = true; break;
    case 'n': case 'b': reversed = false; break;
    }
  }
  conversion_spec num = spec;  // the directive's own width and flags
  num.base = 10;
  num.precision = -1;
  num.flags &= ~(SIGN | SMALL);

  const sockaddr *sa = (const sockaddr *)ptr;
  switch (sa->sa_family) {
  case AF_INET: {
    const sockaddr_in *sin = (const sockaddr_in *)ptr;
    ip4(t, (const u8 *)&sin->sin_addr.s_addr, reversed, !upper);
    if (port) {
      text_char(t, ':');
      text_number(t, __builtin_bswap16(sin->sin_port), num);
    }
    return;
  }
  case AF_INET6: {
    const sockaddr_in6 *sin6 = (const sockaddr_in6 *)ptr;
    bool bracket = port || flow || scope;
    if (bracket) text_char(t, '[');
    if (upper && compressed)
      ip6_compressed(t, sin6->sin6_addr.s6_addr);
    else
      ip6(t, sin6->sin6_addr.s6_addr, !upper);
    if (bracket) text_char(t, ']');
    if (port) {
      text_char(t, ':');
      text_number(t, __builtin_bswap16(sin6->sin6_port), num);
    }
    if (flow) {
      text_char(t, '/');
      text_number(t, __builtin_bswap32(sin6->sin6_flowinfo) & 0x0fffffff, num);
    }
    if (scope) {
      text_char(t, '%');
      text_number(t, sin6->sin6_scope_id, num);
    }
    return;
  }
  default:
    text_str(t, "(einval)");
    return;
  }
}

// %pI4, %pi4, %pI6, %pi6, %pI6c, %pIS, %piS.
void ip_addr_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  char kind = fmt[1];
  if (kind != '4' && kind != '6' && kind != 'S') {
    error_text(o, fmt[0] == 'I' ? "(%pI?)" : "(%pi?)", spec);
    return;
  }
  if (!check_pointer(o, ptr, spec)) return;
  text t = text_begin(o, spec);
  const u8 *addr = (const u8 *)ptr;
  if (kind == '4') {
    ip4(t, addr, ip4_reversed(fmt[2]), fmt[0] == 'i');
  } else if (kind == '6') {
    if (fmt[0] == 'I' && fmt[2] == 'c')
      ip6_compressed(t, addr);
    else
      ip6(t, addr, fmt[0] == 'i');
  } else {
    ip_sockaddr(t, ptr, fmt, spec);
  }
  text_end(t, spec);
}

// %pM, %pMF, %pMR, %pm, %pmR: six bytes of a hardware address.
void mac_address_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  const u8 *addr = (const u8 *)ptr;
  char sep = fmt[0] == 'M' ? (fmt[1] == 'F' ? '-' : ':') : 0;
  bool reversed = fmt[1] == 'R';
  text t = text_begin(o, spec);
  for (int i = 0; i < 6; i++) {
    if (i && sep) text_char(t, sep);
    text_byte(t, addr[reversed ? 5 - i : i], hex_lower);
  }
  text_end(t, spec);
}

// %pU[bBlL]: 16 bytes as 8-4-4-4-12 digits.
void uuid_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  const u8 *addr = (const u8 *)ptr;
  const u8 *index = uuid_index;
  const char *digits = hex_lower;
  switch (fmt[1]) {
  case 'L': digits = hex_upper; [[fallthrough]];
  case 'l': index = guid_index; break;
  case 'B': digits = hex_upper; break;
  }
  text t = text_begin(o, spec);
  for (int i = 0; i < 16; i++) {
    text_byte(t, addr[index[i]], digits);
    if (i == 3 || i == 5 || i == 7 || i == 9) text_char(t, '-');
  }
  text_end(t, spec);
}

// ---------------------------------------------------------------------------
// Buffers.

// For the directives whose field width is a count, the width pads nothing,
// not even the text of a bad pointer.
conversion_spec count_spec(conversion_spec spec) {
  spec.field_width = -1;
  return spec;
}

// %ph, %phC, %phD, %phN: up to 64 bytes, the count given as the field width.
// Not padded.
void hex_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (spec.field_width == 0) return;
  if (!check_pointer(o, ptr, count_spec(spec))) return;
  char sep;
  switch (fmt[1]) {
  case 'C': sep = ':'; break;
  case 'D': sep = '-'; break;
  case 'N': sep = 0; break;
  default: sep = ' '; break;
  }
  int len = spec.field_width < 0 ? 1 : min(spec.field_width, 64);
  const u8 *addr = (const u8 *)ptr;
  for (int i = 0; i < len; i++) {
    if (i && sep) put_char(o, sep);
    put_char(o, hex_lower[addr[i] >> 4]);
    put_char(o, hex_lower[addr[i] & 15]);
  }
}

// %pE[achnops]: bytes escaped by string_escape_mem, the count given as the
// field width.  Not padded.
void escaped_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (spec.field_width == 0) return;
  if (!check_pointer(o, ptr, count_spec(spec))) return;
  unsigned int flags = 0;
  for (const char *p = fmt + 1;; p++) {
    switch (*p) {
    case 'a': flags |= ESCAPE_ANY; continue;
    case 'c': flags |= ESCAPE_SPECIAL; continue;
    case 'h': flags |= ESCAPE_HEX; continue;
    case 'n': flags |= ESCAPE_NULL; continue;
    case 'o': flags |= ESCAPE_OCTAL; continue;
    case 'p': flags |= ESCAPE_NP; continue;
    case 's': flags |= ESCAPE_SPACE; continue;
    }
    break;
  }
  if (!flags) flags = ESCAPE_ANY_NP;
  size_t len = spec.field_width < 0 ? 1 : (size_t)spec.field_width;
  int n = string_escape_mem((const char *)ptr, len, room_start(o), room_left(o), flags, nullptr);
  o.pos += (size_t)n;
}

// %pb: a bitmap of field-width bits as hexadecimal 32-bit chunks, most
// significant first.  The text is cut to the precision, not padded.
void bitmap_string(print_buf &o, const unsigned long *map, unsigned int nbits,
                   conversion_spec spec) {
  text t = text_begin(o, spec);
  unsigned int chunk = nbits % 32 ? nbits % 32 : 32;
  bool first = true;
  for (int i = (int)ALIGN_UP(nbits, 32u) - 32; i >= 0; i -= 32) {
    u32 word = map[i / 32];
    if (chunk < 32) word &= (1u << chunk) - 1;
    if (!first) text_char(t, ',');
    text_hex(t, word, (int)DIV_ROUND_UP(chunk, 4u));
    chunk = 32;
    first = false;
  }
  text_end(t, spec);
}

// %pbl: the set bits as a list of decimal ranges.
void bitmap_list_string(print_buf &o, const unsigned long *map, unsigned int nbits,
                        conversion_spec spec) {
  text t = text_begin(o, spec);
  bool first = true;
  for (unsigned long lo = find_first_bit(map, nbits); lo < nbits;) {
    unsigned long hi = find_next_zero_bit(map, nbits, lo + 1) - 1;
    if (!first) text_char(t, ',');
    text_dec(t, lo);
    if (hi > lo) {
      text_char(t, '-');
      text_dec(t, hi);
    }
    first = false;
    lo = find_next_bit(map, nbits, hi + 1);
  }
  text_end(t, spec);
}

void bitmap_any_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  unsigned int nbits = spec.field_width < 0 ? 0 : (unsigned int)spec.field_width;
  spec = count_spec(spec);
  if (!check_pointer(o, ptr, spec)) return;
  if (fmt[1] == 'l')
    bitmap_list_string(o, (const unsigned long *)ptr, nbits, spec);
  else
    bitmap_string(o, (const unsigned long *)ptr, nbits, spec);
}

// ---------------------------------------------------------------------------
// Kernel objects.

// %pR (decoded) and %pr (raw): a resource.
void resource_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  const resource *res = (const resource *)ptr;
  bool decode = fmt[0] == 'R';
  unsigned long flags = res->flags;

  conversion_spec num = plain_spec(16);
  num.flags = SPECIAL | SMALL | ZEROPAD;
  const char *type;
  if (flags & IORESOURCE_IO) {
    type = "io  ";
    num.field_width = 6;  // 0x and 4 digits
  } else if (flags & IORESOURCE_MEM) {
    type = "mem ";
    num.field_width = 10;  // 0x and 8 digits
  } else if (flags & IORESOURCE_IRQ) {
    type = "irq ";
    num = plain_spec(10);
  } else if (flags & IORESOURCE_DMA) {
    type = "dma ";
    num = plain_spec(10);
  } else if (flags & IORESOURCE_BUS) {
    type = "bus ";
    num.flags = SMALL | ZEROPAD;
    num.field_width = 2;
  } else {
    type = "??? ";
    num.field_width = 10;
  }

  text t = text_begin(o, spec);
  text_char(t, '[');
  text_str(t, type);
  if (decode && (flags & IORESOURCE_UNSET)) {
    text_str(t, "size ");
    text_number(t, (unsigned long long)res->end - res->start + 1, num);
  } else {
    text_number(t, res->start, num);
    if (res->end != res->start) {
      text_char(t, '-');
      text_number(t, res->end, num);
    }
  }
  if (decode) {
    if (flags & IORESOURCE_MEM_64) text_str(t, " 64bit");
    if (flags & IORESOURCE_PREFETCH) text_str(t, " pref");
    if (flags & IORESOURCE_WINDOW) text_str(t, " window");
    if (flags & IORESOURCE_DISABLED) text_str(t, " disabled");
  } else {
    conversion_spec word = plain_spec(16);
    word.flags = SPECIAL | SMALL;
    text_str(t, " flags ");
    text_number(t, flags, word);
  }
  text_char(t, ']');
  text_end(t, spec);
}

// %pd, %pd2, %pd3, %pd4: the last 1 to 4 components of a dentry's path.
void dentry_name(print_buf &o, const dentry *d, const char *fmt, conversion_spec spec) {
  int depth = fmt[1] >= '2' && fmt[1] <= '4' ? fmt[1] - '0' : 1;
  const char *names[4];
  int n = 0;
  while (n < depth) {
    if (!check_pointer(o, d, spec)) return;
    const dentry *parent = READ_ONCE(d->d_parent);
    names[n] = (const char *)READ_ONCE(d->d_name.name);
    if (parent == d) {  // a root ends the walk; below the top it prints as ""
      if (n) names[n] = "";
      n++;
      break;
    }
    n++;
    d = parent;
  }
  text t = text_begin(o, spec);
  for (int i = n - 1; i >= 0; i--) {
    text_str(t, names[i]);
    if (i) text_char(t, '/');
  }
  text_end(t, spec);
}

// %pD, %pD2, %pD3, %pD4: the dentry of an open file.
void file_dentry_name(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  dentry_name(o, ((const file *)ptr)->f_path.dentry, fmt, spec);
}

// %pg: a block device as its disk name and partition number.
void bdev_name(print_buf &o, void *ptr, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  const bdev *b = (const bdev *)ptr;
  const gendisk *disk = b->bd_gendisk;
  if (!check_pointer(o, disk, spec)) return;
  text t = text_begin(o, spec);
  text_str(t, disk->name);
  if (b->bd_part_number) {
    size_t len = strnlen(disk->name, sizeof(disk->name));
    if (len && disk->name[len - 1] >= '0' && disk->name[len - 1] <= '9') text_char(t, 'p');
    conversion_spec num = spec;  // the directive's own width and flags
    num.base = 10;
    num.precision = -1;
    num.flags &= ~(SIGN | SMALL);
    text_number(t, b->bd_part_number, num);
  }
  text_end(t, spec);
}

// %pC, %pCn: a clock's name.
void clock_name(print_buf &o, void *ptr, conversion_spec spec) {
  if (!check_pointer(o, ptr, spec)) return;
  string(o, __clk_get_name((const clk *)ptr), spec);
}

// %ptR, %ptT and their d, t and r letters: calendar time.
void time_and_date(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (fmt[1] != 'R' && fmt[1] != 'T') {
    error_text(o, "(%pt?)", spec);
    return;
  }
  if (!check_pointer(o, ptr, spec)) return;

  int year, mon, mday, hour, minute, sec;
  if (fmt[1] == 'R') {
    const rtc_calendar_time *tm = (const rtc_calendar_time *)ptr;
    year = tm->tm_year, mon = tm->tm_mon, mday = tm->tm_mday;
    hour = tm->tm_hour, minute = tm->tm_min, sec = tm->tm_sec;
  } else {
    struct tm tm;
    time64_to_tm(*(const time64_t *)ptr, 0, &tm);
    year = tm.tm_year, mon = tm.tm_mon, mday = tm.tm_mday;
    hour = tm.tm_hour, minute = tm.tm_min, sec = tm.tm_sec;
  }

  bool date = false, time = false, raw = false;
  for (const char *p = fmt + 2;; p++) {
    if (*p == 'd') date = true;
    else if (*p == 't') time = true;
    else if (*p == 'r') raw = true;
    else break;
  }
  if (!date && !time) date = time = true;
  if (!raw) {
    year += 1900;
    mon += 1;
  }

  conversion_spec two = plain_spec(10);
  two.flags = SIGN | ZEROPAD;
  two.field_width = 2;
  conversion_spec four = two;
  four.field_width = 4;

  text t = text_begin(o, spec);
  if (date) {
    text_number(t, (unsigned long long)(long long)year, four);
    text_char(t, '-');
    text_number(t, (unsigned long long)(long long)mon, two);
    text_char(t, '-');
    text_number(t, (unsigned long long)(long long)mday, two);
  }
  if (date && time) text_char(t, 'T');
  if (time) {
    text_number(t, (unsigned long long)(long long)hour, two);
    text_char(t, ':');
    text_number(t, (unsigned long long)(long long)minute, two);
    text_char(t, ':');
    text_number(t, (unsigned long long)(long long)sec, two);
  }
  text_end(t, spec);
}

// ---------------------------------------------------------------------------
// Flag words (%pGp, %pGg, %pGv).

struct flag_name {
  unsigned long mask;
  const char *name;
};

constexpr flag_name page_flag_names[] = {
    {0x1, "locked"}, {0x80, "waiters"}, {0x100, "error"}, {0x2, "referenced"},
    {0x4, "uptodate"}, {0x8, "dirty"}, {0x10, "lru"}, {0x20, "active"},
    {0x40, "workingset"}, {0x200, "slab"}, {0x400, "owner_priv_1"}, {0x800, "arch_1"},
    {0x1000, "reserved"}, {0x2000, "private"}, {0x4000, "private_2"}, {0x8000, "writeback"},
    {0x10000, "head"}, {0x20000, "mappedtodisk"}, {0x40000, "reclaim"},
    {0x80000, "swapbacked"}, {0x100000, "unevictable"}, {0x200000, "mlocked"},
    {0x400000, "uncached"},
};
constexpr unsigned long page_flags_mask = (1UL << 23) - 1;  // the flag bits of the word

constexpr flag_name gfp_flag_names[] = {
    {0x1c24ca, "GFP_TRANSHUGE"}, {0x1c20ca, "GFP_TRANSHUGE_LIGHT"},
    {0x100cca, "GFP_HIGHUSER_MOVABLE"}, {0x100cc2, "GFP_HIGHUSER"}, {0x100cc0, "GFP_USER"},
    {0x400cc0, "GFP_KERNEL_ACCOUNT"}, {0xcc0, "GFP_KERNEL"}, {0xc40, "GFP_NOFS"},
    {0xa20, "GFP_ATOMIC"}, {0xc00, "GFP_NOIO"}, {0x800, "GFP_NOWAIT"}, {0x1, "GFP_DMA"},
    {0x2, "__GFP_HIGHMEM"}, {0x4, "GFP_DMA32"}, {0x20, "__GFP_HIGH"}, {0x200, "__GFP_ATOMIC"},
    {0x40, "__GFP_IO"}, {0x80, "__GFP_FS"}, {0x2000, "__GFP_NOWARN"},
    {0x4000, "__GFP_RETRY_MAYFAIL"}, {0x8000, "__GFP_NOFAIL"}, {0x10000, "__GFP_NORETRY"},
    {0x40000, "__GFP_COMP"}, {0x100, "__GFP_ZERO"}, {0x80000, "__GFP_NOMEMALLOC"},
    {0x20000, "__GFP_MEMALLOC"}, {0x100000, "__GFP_HARDWALL"}, {0x200000, "__GFP_THISNODE"},
    {0x10, "__GFP_RECLAIMABLE"}, {0x8, "__GFP_MOVABLE"}, {0x400000, "__GFP_ACCOUNT"},
    {0x1000, "__GFP_WRITE"}, {0xc00, "__GFP_RECLAIM"}, {0x400, "__GFP_DIRECT_RECLAIM"},
    {0x800, "__GFP_KSWAPD_RECLAIM"},
};

constexpr flag_name vma_flag_names[] = {
    {0x1, "read"}, {0x2, "write"}, {0x4, "exec"}, {0x8, "shared"}, {0x10, "mayread"},
    {0x20, "maywrite"}, {0x40, "mayexec"}, {0x80, "mayshare"}, {0x100, "growsdown"},
    {0x200, "uffd_missing"}, {0x400, "pfnmap"}, {0x800, "denywrite"}, {0x1000, "uffd_wp"},
    {0x2000, "locked"}, {0x4000, "io"}, {0x8000, "seqread"}, {0x10000, "randread"},
    {0x20000, "dontcopy"}, {0x40000, "dontexpand"}, {0x80000, "lockonfault"},
    {0x100000, "account"}, {0x200000, "noreserve"}, {0x400000, "hugetlb"}, {0x800000, "sync"},
    {0x1000000, "pat"}, {0x2000000, "wipeonfork"}, {0x4000000, "dontdump"},
    {0x10000000, "mixedmap"}, {0x20000000, "hugepage"}, {0x40000000, "nohugepage"},
    {0x80000000, "mergeable"},
};

// The names of the flags set in v, in table order, joined by "|"; bits no
// name covers follow as a hexadecimal number.
template <size_t N>
void format_flags(text &t, unsigned long v, const flag_name (&names)[N]) {
  for (const flag_name &f : names) {
    if (!v) break;
    if ((v & f.mask) != f.mask) continue;
    text_str(t, f.name);
    v &= ~f.mask;
    if (v) text_char(t, '|');
  }
  if (v) {
    conversion_spec hex = plain_spec(16);
    hex.flags = SPECIAL | SMALL;
    text_number(t, v, hex);
  }
}

void flags_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (fmt[1] != 'p' && fmt[1] != 'g' && fmt[1] != 'v') {
    error_text(o, "(%pG?)", spec);
    return;
  }
  if (!check_pointer(o, ptr, spec)) return;
  text t = text_begin(o, spec);
  switch (fmt[1]) {
  case 'p':
    format_flags(t, *(const unsigned long *)ptr & page_flags_mask, page_flag_names);
    break;
  case 'g':
    format_flags(t, *(const unsigned int *)ptr, gfp_flag_names);
    break;
  case 'v':
    format_flags(t, *(const unsigned long *)ptr, vma_flag_names);
    break;
  }
  text_end(t, spec);
}

// %pNF: a 64-bit network feature set.
void netdev_bits(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (fmt[1] != 'F') {
    error_text(o, "(%pN?)", spec);
    return;
  }
  if (!check_pointer(o, ptr, spec)) return;
  text t = text_begin(o, spec);
  text_mem(t, "0x", 2);
  text_hex(t, *(const u64 *)ptr, 16);
  text_end(t, spec);
}

// %pfwP (the node's name) and %pfwf (its path from the root).
void fwnode_string(print_buf &o, void *ptr, const char *fmt, conversion_spec spec) {
  if (fmt[1] != 'w') {
    error_text(o, "(%pf?)", spec);
    return;
  }
  if (!check_pointer(o, ptr, spec)) return;
  fwnode_handle *node = (fwnode_handle *)ptr;
  if (fmt[2] == 'P') {
    string(o, fwnode_get_name(node), spec);
    return;
  }
  text t = text_begin(o, spec);
  for (int depth = (int)fwnode_count_parents(node); depth >= 0; depth--) {
    fwnode_handle *at = fwnode_get_nth_parent(node, (unsigned int)depth);
    if (!at) continue;
    const char *prefix = fwnode_name_prefix_get(at);
    const char *name = fwnode_get_name(at);
    text_str(t, bad_pointer_text(prefix) ? "" : prefix);
    text_str(t, bad_pointer_text(name) ? "" : name);
    fwnode_handle_put(at);
  }
  text_end(t, spec);
}

// %pus: a string in user memory.  The bytes are read with the no-fault user
// copy, a page piece at a time, so that a bad user address ends the string
// instead of faulting in the kernel.
void user_string(print_buf &o, const char *s, conversion_spec spec) {
  const char *err = bad_pointer_text(s);
  if (err) {
    string_nocheck(o, err, spec);
    return;
  }
  text t = text_begin(o, spec);
  char chunk[32];
  for (;;) {
    size_t want = sizeof(chunk);
    size_t to_page_end = 4096 - ((unsigned long)s & 4095);
    if (want > to_page_end) want = to_page_end;
    if (want > t.limit - t.len) want = t.limit - t.len;
    if (!want) break;
    size_t got = want - copy_from_user_nmi(chunk, s, want);
    size_t n = 0;
    while (n < got && chunk[n]) n++;
    if (!t.len && !got) {  // nothing readable at all
      string_nocheck(o, "(efault)", spec);
      return;
    }
    text_mem(t, chunk, n);
    if (n < want) break;  // the NUL, or unreadable memory
    s += want;
  }
  text_end(t, spec);
}

} // namespace

void pointer(const char *fmt, print_buf &o, void *ptr, conversion_spec spec) {
  switch (*fmt) {
  case 'S':
  case 's':
  case 'B':
    symbol_string(o, ptr, spec);
    return;
  case 'e':
    error_pointer(o, ptr, spec);
    return;
  case 'V':
    va_format_string(o, ptr, spec);
    return;
  case 'a':
    address_val(o, ptr, spec);
    return;
  case 'I':
  case 'i':
    ip_addr_string(o, ptr, fmt, spec);
    return;
  case 'M':
  case 'm':
    mac_address_string(o, ptr, fmt, spec);
    return;
  case 'U':
    uuid_string(o, ptr, fmt, spec);
    return;
  case 'h':
    hex_string(o, ptr, fmt, spec);
    return;
  case 'E':
    escaped_string(o, ptr, fmt, spec);
    return;
  case 'b':
    bitmap_any_string(o, ptr, fmt, spec);
    return;
  case 'R':
  case 'r':
    resource_string(o, ptr, fmt, spec);
    return;
  case 'd':
    dentry_name(o, (const dentry *)ptr, fmt, spec);
    return;
  case 'D':
    file_dentry_name(o, ptr, fmt, spec);
    return;
  case 'g':
    bdev_name(o, ptr, spec);
    return;
  case 'C':
    clock_name(o, ptr, spec);
    return;
  case 't':
    time_and_date(o, ptr, fmt, spec);
    return;
  case 'G':
    flags_string(o, ptr, fmt, spec);
    return;
  case 'N':
    netdev_bits(o, ptr, fmt, spec);
    return;
  case 'O':
    error_text(o, fmt[1] == 'F' ? "(%pOF?)" : "(%pO?)", spec);
    return;
  case 'f':
    fwnode_string(o, ptr, fmt, spec);
    return;
  case 'k':
  case 'u':
    if (fmt[1] != 's')
      error_text(o, "(einval)", spec);
    else if (*fmt == 'k')
      string(o, (const char *)ptr, spec);
    else
      user_string(o, (const char *)ptr, spec);
    return;
  case 'x':
    pointer_raw(o, (unsigned long)ptr, spec);
    return;
  case 'K':
    pointer_restricted(o, ptr, spec);
    return;
  default:
    pointer_hashed(o, ptr, spec);
    return;
  }
}

} // namespace vsp
