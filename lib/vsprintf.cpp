// Formatted printing: the format scanner, the number and string routines,
// the address forms of %p and the snprintf family.
//
// The engine never allocates, sleeps or locks; it writes into the caller's
// buffer and reports the length of the full result, so it may be called in
// any context, NMI included.  The pointer extensions are in vsprintf_ptr.cpp.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/siphash.h"
#include "nolvo/softirq.h"
#include "nolvo/notifier.h"
#include "nolvo/workqueue.h"
#include "nolvo/sprintf.h"

#include "vsprintf_internal.h"

// Setting read by %pK: 0 hashes like %p, 1 shows the address to privileged
// readers outside interrupts, 2 always prints 0.  The "kptr_restrict" sysctl
// points at this word.
int kptr_restrict;

namespace vsp {

namespace {

constexpr char digits_upper[] = "0123456789ABCDEF";

// "00" to "99": decimal digits are produced two at a time.
struct pair_table {
  char d[200];
};
constexpr pair_table make_pairs() {
  pair_table t{};
  for (int i = 0; i < 100; i++) {
    t.d[2 * i] = (char)('0' + i / 10);
    t.d[2 * i + 1] = (char)('0' + i % 10);
  }
  return t;
}
constexpr pair_table dec_pairs = make_pairs();

// The digit writers below store digits least significant first, starting at
// p, and return the position after the last one.

// Exactly two digits of r < 100.
__always_inline char *put_pair(char *p, u32 r) {
  *p++ = dec_pairs.d[2 * r + 1];
  *p++ = dec_pairs.d[2 * r];
  return p;
}

// Exactly four digits of r < 10000.
__always_inline char *put_dec4(char *p, u32 r) {
  u32 hi = r / 100;
  p = put_pair(p, r - hi * 100);
  return put_pair(p, hi);
}

// The digits of n without leading zeros.
char *put_dec32(char *p, u32 n) {
  while (n >= 100) {
    u32 q = n / 100;
    p = put_pair(p, n - q * 100);
    n = q;
  }
  if (n >= 10) return put_pair(p, n);
  *p++ = (char)('0' + n);
  return p;
}

// The digits of a 64-bit n without any 64-bit division: n is split into
// 16-bit quarters q3..q0 and recombined in base 10000, using
//   2^16 = 6 * 10^4 + 5536
//   2^32 = 42 * 10^8 + 9496 * 10^4 + 7296
//   2^48 = 281 * 10^12 + 4749 * 10^8 + 7671 * 10^4 + 656
// Every partial sum stays below 2^32.
char *put_dec64(char *p, u64 n) {
  if (!(n >> 32)) return put_dec32(p, (u32)n);
  u32 q0 = (u32)n & 0xffff, q1 = ((u32)n >> 16) & 0xffff;
  u32 q2 = (u32)(n >> 32) & 0xffff, q3 = (u32)(n >> 48);
  u32 d0 = 656 * q3 + 7296 * q2 + 5536 * q1 + q0;
  u32 d1 = 7671 * q3 + 9496 * q2 + 6 * q1;
  u32 d2 = 4749 * q3 + 42 * q2;
  u32 d3 = 281 * q3;
  u32 c;
  c = d0 / 10000; d0 -= c * 10000; d1 += c;
  c = d1 / 10000; d1 -= c * 10000; d2 += c;
  c = d2 / 10000; d2 -= c * 10000; d3 += c;
  c = d3 / 10000; d3 -= c * 10000;
  char *start = p;
  p = put_dec4(p, d0);
  p = put_dec4(p, d1);
  p = put_dec4(p, d2);
  p = put_dec4(p, d3);
  if (c) p = put_dec32(p, c);
  while (p > start + 1 && p[-1] == '0') p--;  // leading zeros
  return p;
}

// The digits of num in base 8, 10 or 16 (upper-case, OR-ed with `locase`).
int put_digits(char *tmp, u64 num, unsigned int base, char locase) {
  if (num < base) {
    tmp[0] = (char)(digits_upper[num] | locase);
    return 1;
  }
  if (base == 10) return (int)(put_dec64(tmp, num) - tmp);
  unsigned int shift = base == 8 ? 3 : 4, mask = (1u << shift) - 1;
  int n = 0;
  do {
    tmp[n++] = (char)(digits_upper[(u32)num & mask] | locase);
    num >>= shift;
  } while (num);
  return n;
}

} // namespace

void number(print_buf &o, unsigned long long num, conversion_spec spec) {
  char tmp[24];  // 22 octal digits hold 64 bits
  unsigned int flags = spec.flags;
  unsigned int base = spec.base;
  long width = spec.field_width;
  long precision = spec.precision;
  char locase = (flags & SMALL) ? 0x20 : 0;
  char sign = 0;

  if (flags & LEFT) flags &= ~ZEROPAD;
  if (flags & SIGN) {
    if ((s64)num < 0) {
      sign = '-';
      num = 0 - num;
    } else if (flags & PLUS) {
      sign = '+';
    } else if (flags & SPACE) {
      sign = ' ';
    }
    if (sign) width--;
  }
  int prefix = 0;
  if (flags & SPECIAL) {
    if (base == 16)
      prefix = 2;
    else if (base == 8 && num)
      prefix = 1;
    width -= prefix;
  }

  int digits = put_digits(tmp, num, base, locase);
  if (digits > precision) precision = digits;
  width -= precision;

  if (!(flags & (LEFT | ZEROPAD))) {
    put_fill(o, ' ', width);
    width = 0;
  }
  if (sign) put_char(o, sign);
  if (prefix) {
    put_char(o, '0');
    if (base == 16) put_char(o, (char)('X' | locase));
  }
  if (!(flags & LEFT)) {
    put_fill(o, (flags & ZEROPAD) ? '0' : ' ', width);
    width = 0;
  }
  put_fill(o, '0', precision - digits);
  while (digits) put_char(o, tmp[--digits]);
  put_fill(o, ' ', width);
}

void put_hex_fixed(print_buf &o, unsigned long long v, int digits) {
  conversion_spec spec = plain_spec(16);
  spec.flags = SMALL | ZEROPAD;
  spec.field_width = digits;
  number(o, v, spec);
}

void put_dec(print_buf &o, unsigned long long v) { number(o, v, plain_spec(10)); }

void widen_string(print_buf &o, size_t len, conversion_spec spec) {
  if (spec.field_width < 0 || (size_t)spec.field_width <= len) return;
  size_t spaces = (size_t)spec.field_width - len;
  if (spec.flags & LEFT) {
    put_fill(o, ' ', (long)spaces);
    return;
  }
  // Move the text right by `spaces` inside the buffer, as far as it fits.
  size_t start = o.pos - len;
  if (start < o.size) {
    size_t room = o.size - start;
    if (room <= spaces) {
      memset(o.buf + start, ' ', room);
    } else {
      size_t keep = len < room - spaces ? len : room - spaces;
      memmove(o.buf + start + spaces, o.buf + start, keep);
      memset(o.buf + start, ' ', spaces);
    }
  }
  o.pos += spaces;
}

void string_nocheck(print_buf &o, const char *s, conversion_spec spec) {
  size_t limit = spec.precision < 0 ? (size_t)-1 : (size_t)spec.precision;
  size_t len = 0;
  while (len < limit && s[len]) len++;
  put_mem(o, s, len);
  widen_string(o, len, spec);
}

void string(print_buf &o, const char *s, conversion_spec spec) {
  const char *err = bad_pointer_text(s);
  string_nocheck(o, err ? err : s, spec);
}

// ---------------------------------------------------------------------------
// Address forms of %p.

constinit ptr_hash_state ptr_hash = {true, false, {{0, 0}}};

void ptr_hash_key_fill(const u8 *bytes) {
  memcpy(&ptr_hash.key, bytes, sizeof(ptr_hash.key));
  barrier();  // the key is complete before anybody may read it
  WRITE_ONCE(ptr_hash.key_not_ready, false);
}

// Hexadecimal with lower-case digits: 8 zero-padded digits without a width,
// else the directive's width and flags.
void pointer_raw(print_buf &o, unsigned long addr, conversion_spec spec) {
  spec.base = 16;
  spec.flags |= SMALL;
  spec.flags &= ~SIGN;
  if (spec.field_width == -1) {
    spec.field_width = 2 * sizeof(void *);
    spec.flags |= ZEROPAD;
  }
  number(o, addr, spec);
}

void pointer_hashed(print_buf &o, const void *ptr, conversion_spec spec) {
  unsigned long v = (unsigned long)ptr;
  if (!v || IS_ERR_VALUE(v)) {  // nothing to hide in null and error values
    pointer_raw(o, v, spec);
    return;
  }
  if (READ_ONCE(ptr_hash.weak)) {
    pointer_raw(o, (unsigned long)((u32)v * 0x61c88647u), spec);
    return;
  }
  if (!READ_ONCE(ptr_hash.key_not_ready)) {
    barrier();
    pointer_raw(o, (u32)siphash_1u32((u32)v, &ptr_hash.key), spec);
    return;
  }
  // The key is not filled yet: print a placeholder, never the address.
  spec.field_width = 2 * sizeof(void *);
  string_nocheck(o, "(ptrval)", spec);
}

namespace {
// Whether the caller may see raw addresses under kptr_restrict 1: only a
// task holding CAP_SYSLOG (34, tested without audit) whose effective user
// and group ids equal its real ones.
bool kptr_reader_is_trusted(void) {
  struct task_struct *cur = current_task;
  if (!cur || !task_has_capability_quiet(cur, CAP_SYSLOG)) return false;
  const struct cred *cred = current_cred();
  return cred->euid == cred->uid && cred->egid == cred->gid;
}
// Whether we run in hard-interrupt or NMI context or serve a softirq, where
// there is no reader to judge.  Softirqs merely disabled by the task do not
// count.
bool kptr_in_interrupt(void) {
  return in_hardirq() || in_serving_softirq() || (__preempt_count & NMI_MASK);
}
} // namespace

void pointer_restricted(print_buf &o, const void *ptr, conversion_spec spec) {
  switch (READ_ONCE(kptr_restrict)) {
  case 0:
    pointer_hashed(o, ptr, spec);
    return;
  case 1:
    if (kptr_in_interrupt()) {
      string_nocheck(o, "pK-error", spec);
      return;
    }
    pointer_raw(o, kptr_reader_is_trusted() ? (unsigned long)ptr : 0, spec);
    return;
  default:
    pointer_raw(o, 0, spec);
    return;
  }
}

namespace {

// ---------------------------------------------------------------------------
// The format scanner.

__always_inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without an overflow check, in unsigned arithmetic.
unsigned int skip_atoi(const char **s) {
  unsigned int v = 0;
  while (is_digit(**s)) v = v * 10 + (unsigned int)(*(*s)++ - '0');
  return v;
}

// Reads the next directive from fmt into *spec and returns the number of
// format characters it took.  A directive whose width or precision comes
// from the arguments is returned in pieces: after kind width_arg or
// precision_arg the engine stores the value and calls again, and the scan
// resumes where it stopped.
int format_scan(const char *fmt, conversion_spec *spec) {
  const char *start = fmt;

  if (spec->kind == spec_kind::width_arg) {
    if (spec->field_width < 0) {
      spec->field_width = -spec->field_width;
      spec->flags |= LEFT;
    }
    spec->kind = spec_kind::literal;
    goto precision;
  }
  if (spec->kind == spec_kind::precision_arg) {
    if (spec->precision < 0) spec->precision = 0;
    spec->kind = spec_kind::literal;
    goto qualifier;
  }

  spec->kind = spec_kind::literal;
  spec->flags = 0;
  spec->field_width = -1;
  spec->precision = -1;
  spec->base = 10;

  while (*fmt && *fmt != '%') fmt++;
  if (fmt != start || !*fmt) return (int)(fmt - start);

  fmt++;  // the '%'
  for (;;) {
    switch (*fmt) {
    case '-': spec->flags |= LEFT; break;
    case '+': spec->flags |= PLUS; break;
    case ' ': spec->flags |= SPACE; break;
    case '#': spec->flags |= SPECIAL; break;
    case '0': spec->flags |= ZEROPAD; break;
    default: goto width;
    }
    fmt++;
  }

width:
  if (is_digit(*fmt)) {
    spec->field_width = (int)skip_atoi(&fmt);  // kept in 24 bits
  } else if (*fmt == '*') {
    spec->kind = spec_kind::width_arg;
    return (int)(++fmt - start);
  }

precision:
  if (*fmt == '.') {
    fmt++;
    if (is_digit(*fmt)) {
      unsigned int p = skip_atoi(&fmt) & 0xffff;
      spec->precision = p > (unsigned int)PRECISION_MAX ? 0 : (int)p;
    } else if (*fmt == '*') {
      spec->kind = spec_kind::precision_arg;
      return (int)(++fmt - start);
    }
  }

qualifier: {
  char qualifier = 0;
  if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
    qualifier = *fmt++;
    if (qualifier == 'h' && *fmt == 'h') {
      qualifier = 'H';
      fmt++;
    } else if (qualifier == 'l' && *fmt == 'l') {
      qualifier = 'L';
      fmt++;
    }
  }

  spec->base = 10;
  switch (*fmt) {
  case 'c':
    spec->kind = spec_kind::character;
    return (int)(++fmt - start);
  case 's':
    spec->kind = spec_kind::string;
    return (int)(++fmt - start);
  case 'p':
    spec->kind = spec_kind::pointer;
    return (int)(++fmt - start);
  case '%':
    spec->kind = spec_kind::percent;
    return (int)(++fmt - start);
  case 'o':
    spec->base = 8;
    break;
  case 'x':
    spec->flags |= SMALL;
    [[fallthrough]];
  case 'X':
    spec->base = 16;
    break;
  case 'd':
  case 'i':
    spec->flags |= SIGN;
    break;
  case 'u':
    break;
  case '\0':
    // The format ends inside a directive: stop there.
    spec->kind = spec_kind::invalid;
    return (int)(fmt - start);
  default:
    WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
    spec->kind = spec_kind::invalid;
    return (int)(fmt - start);
  }

  bool is_signed = spec->flags & SIGN;
  switch (qualifier) {
  case 'L': spec->kind = spec_kind::int64; break;
  case 'l': spec->kind = is_signed ? spec_kind::slong : spec_kind::ulong; break;
  case 'z': spec->kind = spec_kind::size; break;
  case 't': spec->kind = spec_kind::ptrdiff; break;
  case 'H': spec->kind = is_signed ? spec_kind::schar : spec_kind::uchar; break;
  case 'h': spec->kind = is_signed ? spec_kind::sshort : spec_kind::ushort; break;
  default: spec->kind = is_signed ? spec_kind::sint : spec_kind::uint; break;
  }
  return (int)(++fmt - start);
}
}

void set_field_width(conversion_spec *spec, int width) {
  if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
    WARN_ONCE(1, "field width %d too large", width);
    width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
  }
  spec->field_width = width;
}

void set_precision(conversion_spec *spec, int precision) {
  if (precision > 32767 || precision < -32768) WARN_ONCE(1, "precision %d too large", precision);
  spec->precision = clamp(precision, 0, PRECISION_MAX);
}

// Extension letters and digits that follow "%p" belong to the directive.
__always_inline bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

} // namespace vsp

using namespace vsp;

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  if (WARN_ON_ONCE(size > INT_MAX)) return 0;

  // Never let the buffer run past the top of the address space.
  if (size && (uintptr)buf + size < (uintptr)buf) size = 0 - (uintptr)buf;
  print_buf o = {buf, size, 0};
  conversion_spec spec = {};

  while (*fmt) {
    const char *text = fmt;
    int read = format_scan(fmt, &spec);
    fmt += read;

    switch (spec.kind) {
    case spec_kind::literal:
      put_mem(o, text, (size_t)read);
      break;
    case spec_kind::width_arg:
      set_field_width(&spec, va_arg(args, int));
      break;
    case spec_kind::precision_arg:
      set_precision(&spec, va_arg(args, int));
      break;
    case spec_kind::character: {
      char c = (char)(unsigned char)va_arg(args, int);
      if (!(spec.flags & LEFT)) put_fill(o, ' ', (long)spec.field_width - 1);
      put_char(o, c);
      if (spec.flags & LEFT) put_fill(o, ' ', (long)spec.field_width - 1);
      break;
    }
    case spec_kind::string:
      string(o, va_arg(args, const char *), spec);
      break;
    case spec_kind::pointer:
      pointer(fmt, o, va_arg(args, void *), spec);
      while (is_alnum(*fmt)) fmt++;
      break;
    case spec_kind::percent:
      put_char(o, '%');
      break;
    case spec_kind::invalid:
      goto out;
    default: {
      unsigned long long num;
      switch (spec.kind) {
      case spec_kind::int64: num = va_arg(args, unsigned long long); break;
      case spec_kind::ulong: num = va_arg(args, unsigned long); break;
      case spec_kind::slong: num = (long long)va_arg(args, long); break;
      case spec_kind::uchar: num = (unsigned char)va_arg(args, int); break;
      case spec_kind::schar: num = (long long)(signed char)va_arg(args, int); break;
      case spec_kind::ushort: num = (unsigned short)va_arg(args, int); break;
      case spec_kind::sshort: num = (long long)(short)va_arg(args, int); break;
      case spec_kind::sint: num = (long long)va_arg(args, int); break;
      case spec_kind::size:
        num = (spec.flags & SIGN) ? (unsigned long long)(long long)va_arg(args, ssize_t)
                                  : va_arg(args, size_t);
        break;
      case spec_kind::ptrdiff:
        // A difference is signed; only a signed conversion widens its sign,
        // so that %tx of -1 prints the 32-bit ffffffff.
        num = (spec.flags & SIGN) ? (unsigned long long)(long long)va_arg(args, ptrdiff_t)
                                  : (unsigned long)va_arg(args, ptrdiff_t);
        break;
      default: num = va_arg(args, unsigned int); break;
      }
      number(o, num, spec);
      break;
    }
    }
    // The result is reported as an int: stop before its length overflows.
    if (o.pos > INT_MAX) break;
  }
out:
  if (o.size) o.buf[o.pos < o.size ? o.pos : o.size - 1] = '\0';
  return o.pos > INT_MAX ? INT_MAX : (int)o.pos;
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

extern "C" int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int n = vsnprintf(buf, size, fmt, args);
  if (likely((size_t)n < size)) return n;
  return size ? (int)(size - 1) : 0;
}

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return n;
}

extern "C" int vsprintf(char *buf, const char *fmt, va_list args) {
  return vsnprintf(buf, INT_MAX, fmt, args);
}

extern "C" int sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buf, INT_MAX, fmt, args);
  va_end(args);
  return n;
}

int u64_to_decimal_padded(char *buf, size_t size, u64 value, unsigned int width) {
  char tmp[24];
  size_t digits = (size_t)(put_digits(tmp, value, 10, 0));
  if (digits > size || width > size) return 0;
  size_t pad = width > digits ? width - digits : 0;
  memset(buf, ' ', pad);
  for (size_t i = 0; i < digits; i++) buf[pad + i] = tmp[digits - 1 - i];
  return (int)(pad + digits);
}

// ---------------------------------------------------------------------------
// Error names for %pe: every name is stored with its "-", which a positive
// number skips.

namespace {

struct errno_name {
  short num;
  const char *name;
};

constexpr errno_name errno_names[] = {
    {1, "-EPERM"}, {2, "-ENOENT"}, {3, "-ESRCH"}, {4, "-EINTR"}, {5, "-EIO"}, {6, "-ENXIO"},
    {7, "-E2BIG"}, {8, "-ENOEXEC"}, {9, "-EBADF"}, {10, "-ECHILD"}, {11, "-EAGAIN"},
    {12, "-ENOMEM"}, {13, "-EACCES"}, {14, "-EFAULT"}, {15, "-ENOTBLK"}, {16, "-EBUSY"},
    {17, "-EEXIST"}, {18, "-EXDEV"}, {19, "-ENODEV"}, {20, "-ENOTDIR"}, {21, "-EISDIR"},
    {22, "-EINVAL"}, {23, "-ENFILE"}, {24, "-EMFILE"}, {25, "-ENOTTY"}, {26, "-ETXTBSY"},
    {27, "-EFBIG"}, {28, "-ENOSPC"}, {29, "-ESPIPE"}, {30, "-EROFS"}, {31, "-EMLINK"},
    {32, "-EPIPE"}, {33, "-EDOM"}, {34, "-ERANGE"}, {35, "-EDEADLK"}, {36, "-ENAMETOOLONG"},
    {37, "-ENOLCK"}, {38, "-ENOSYS"}, {39, "-ENOTEMPTY"}, {40, "-ELOOP"}, {42, "-ENOMSG"},
    {43, "-EIDRM"}, {44, "-ECHRNG"}, {45, "-EL2NSYNC"}, {46, "-EL3HLT"}, {47, "-EL3RST"},
    {48, "-ELNRNG"}, {49, "-EUNATCH"}, {50, "-ENOCSI"}, {51, "-EL2HLT"}, {52, "-EBADE"},
    {53, "-EBADR"}, {54, "-EXFULL"}, {55, "-ENOANO"}, {56, "-EBADRQC"}, {57, "-EBADSLT"},
    {59, "-EBFONT"}, {60, "-ENOSTR"}, {61, "-ENODATA"}, {62, "-ETIME"}, {63, "-ENOSR"},
    {64, "-ENONET"}, {65, "-ENOPKG"}, {66, "-EREMOTE"}, {67, "-ENOLINK"}, {68, "-EADV"},
    {69, "-ESRMNT"}, {70, "-ECOMM"}, {71, "-EPROTO"}, {72, "-EMULTIHOP"}, {73, "-EDOTDOT"},
    {74, "-EBADMSG"}, {75, "-EOVERFLOW"}, {76, "-ENOTUNIQ"}, {77, "-EBADFD"}, {78, "-EREMCHG"},
    {79, "-ELIBACC"}, {80, "-ELIBBAD"}, {81, "-ELIBSCN"}, {82, "-ELIBMAX"}, {83, "-ELIBEXEC"},
    {84, "-EILSEQ"}, {85, "-ERESTART"}, {86, "-ESTRPIPE"}, {87, "-EUSERS"}, {88, "-ENOTSOCK"},
    {89, "-EDESTADDRREQ"}, {90, "-EMSGSIZE"}, {91, "-EPROTOTYPE"}, {92, "-ENOPROTOOPT"},
    {93, "-EPROTONOSUPPORT"}, {94, "-ESOCKTNOSUPPORT"}, {95, "-EOPNOTSUPP"},
    {96, "-EPFNOSUPPORT"}, {97, "-EAFNOSUPPORT"}, {98, "-EADDRINUSE"}, {99, "-EADDRNOTAVAIL"},
    {100, "-ENETDOWN"}, {101, "-ENETUNREACH"}, {102, "-ENETRESET"}, {103, "-ECONNABORTED"},
    {104, "-ECONNRESET"}, {105, "-ENOBUFS"}, {106, "-EISCONN"}, {107, "-ENOTCONN"},
    {108, "-ESHUTDOWN"}, {109, "-ETOOMANYREFS"}, {110, "-ETIMEDOUT"}, {111, "-ECONNREFUSED"},
    {112, "-EHOSTDOWN"}, {113, "-EHOSTUNREACH"}, {114, "-EALREADY"}, {115, "-EINPROGRESS"},
    {116, "-ESTALE"}, {117, "-EUCLEAN"}, {118, "-ENOTNAM"}, {119, "-ENAVAIL"}, {120, "-EISNAM"},
    {121, "-EREMOTEIO"}, {122, "-EDQUOT"}, {123, "-ENOMEDIUM"}, {124, "-EMEDIUMTYPE"},
    {125, "-ECANCELED"}, {126, "-ENOKEY"}, {127, "-EKEYEXPIRED"}, {128, "-EKEYREVOKED"},
    {129, "-EKEYREJECTED"}, {130, "-EOWNERDEAD"}, {131, "-ENOTRECOVERABLE"}, {132, "-ERFKILL"},
    {133, "-EHWPOISON"}, {512, "-ERESTARTSYS"}, {513, "-ERESTARTNOINTR"},
    {514, "-ERESTARTNOHAND"}, {515, "-ENOIOCTLCMD"}, {516, "-ERESTART_RESTARTBLOCK"},
    {517, "-EPROBE_DEFER"}, {518, "-EOPENSTALE"}, {519, "-ENOPARAM"}, {521, "-EBADHANDLE"},
    {522, "-ENOTSYNC"}, {523, "-EBADCOOKIE"}, {524, "-ENOTSUPP"}, {525, "-ETOOSMALL"},
    {526, "-ESERVERFAULT"}, {527, "-EBADTYPE"}, {528, "-EJUKEBOX"}, {529, "-EIOCBQUEUED"},
    {530, "-ERECALLCONFLICT"},
};

// Two directly indexed tables: numbers 0-133, and 512-530 by number - 512.
struct errno_tables {
  const char *low[134];
  const char *high[19];
};
constexpr errno_tables make_errno_tables() {
  errno_tables t{};
  for (const errno_name &e : errno_names) {
    if (e.num < 134)
      t.low[e.num] = e.name;
    else
      t.high[e.num - 512] = e.name;
  }
  return t;
}
constexpr errno_tables errno_table = make_errno_tables();

} // namespace

const char *error_code_name(int err) {
  unsigned int num = err < 0 ? 0u - (unsigned int)err : (unsigned int)err;
  const char *name = nullptr;
  if (num < ARRAY_SIZE(errno_table.low))
    name = errno_table.low[num];
  else if (num >= 512 && num - 512 < ARRAY_SIZE(errno_table.high))
    name = errno_table.high[num - 512];
  if (name && err > 0) name++;
  return name;
}

// ---------------------------------------------------------------------------
// Start-up: the pointer-hash key and the weak-hash switch.

// The key from the random pool, once it is seeded: the pool's notifier runs
// with interrupts off, so the filling is left to a work item.
void vsp::ptr_hash_key_from_pool(struct work_item *work) {
  u8 bytes[sizeof(ptr_hash.key)];
  get_random_bytes(bytes, sizeof(bytes));
  ptr_hash_key_fill(bytes);
  memzero_explicit(bytes, sizeof(bytes));
}

DECLARE_WORK(vsp::ptr_hash_key_work, vsp::ptr_hash_key_from_pool);

namespace {
int ptr_hash_pool_ready(struct notifier_block *nb, unsigned long action, void *data) {
  schedule_work(&ptr_hash_key_work);
  return 0;
}
} // namespace

struct notifier_block vsp::ptr_hash_ready_nb = {.notifier_call = ptr_hash_pool_ready, .next = nullptr,
                                                .priority = 0};

// Fills the key from the processor's random source when it gives all 16
// bytes; otherwise from the random pool as soon as that is seeded.
extern "C" int __init ptr_hash_key_setup(void) {
  u8 bytes[sizeof(ptr_hash.key)];
  if (random_fill_from_arch(bytes, sizeof(bytes)) == sizeof(bytes)) {
    ptr_hash_key_fill(bytes);
  } else if (random_ready_notifier_add(&ptr_hash_ready_nb) == -EALREADY) {
    ptr_hash_key_from_pool(&ptr_hash_key_work);
  }
  memzero_explicit(bytes, sizeof(bytes));
  return 0;
}
___define_initcall(ptr_hash_key_setup, ".initcallearly.init");

extern "C" int __init debug_boot_weak_hash_enable(char *value) {
  WRITE_ONCE(ptr_hash.weak, true);
  pr_info("debug_boot_weak_hash enabled\n");
  return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
