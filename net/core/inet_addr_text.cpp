// Reading IPv4 and IPv6 addresses from text (see include/net/inet_addr_text.h).
#include "net/inet_addr_text.h"
#include "net/ipv6.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class text_class { end, colon, dot, digit, other };

// What a character is to the parsers: the end of the address (length used
// up, NUL, the delimiter, or without a delimiter anything that cannot be
// part of an address), a colon, a dot, a hexadecimal digit, or wrong.
text_class classify(const char *s, int left, int delim) {
  if (left <= 0) return text_class::end;
  int c = (unsigned char)*s;
  if (c == 0 || c == delim) return text_class::end;
  bool hex = hex_value(c) >= 0;
  if (delim == -1 && !hex && c != ':' && c != '.') return text_class::end;
  if (c == ':') return text_class::colon;
  if (c == '.') return text_class::dot;
  if (hex) return text_class::digit;
  return text_class::other;
}

} // namespace

// No digit checks, parts not limited to a byte: callers pass known-good text.
__be32 in_aton(const char *str) {
  u32 l = 0;
  for (int i = 0; i < 4; i++) {
    l <<= 8;
    if (*str != '\0') {
      u32 val = 0;
      while (*str != '\0' && *str != '.' && *str != '\n') {
        val = val * 10 + (u32)(*str - '0');
        str++;
      }
      l |= val;
      if (*str != '\0') str++;
    }
  }
  return __builtin_bswap32(l);
}

int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end) {
  if (srclen < 0) srclen = (int)strlen(src);
  const char *s = src;
  int left = srclen, part = 0, ret = 0;
  u32 val = 0;
  bool digits = false;
  u8 buf[4];
  for (;;) {
    text_class k = classify(s, left, delim);
    if (k == text_class::end || k == text_class::colon) {
      if (digits && part == 3) {
        buf[3] = (u8)val;
        ret = 1;
      }
      break;
    }
    if (k == text_class::dot) {
      if (!digits || part == 3) break;
      buf[part++] = (u8)val;
      val = 0;
      digits = false;
    } else if (k == text_class::digit && is_digit((unsigned char)*s)) {
      val = val * 10 + (u32)(*s - '0');
      if (val > 255) break;
      digits = true;
    } else {
      break;
    }
    s++;
    left--;
  }
  if (end) *end = s;
  if (ret) memcpy(dst, buf, 4);
  return ret;
}

int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end) {
  if (srclen < 0) srclen = (int)strlen(src);
  u8 buf[16] = {};
  const char *s = src, *group_start = src;
  int left = srclen, groups = 0, gap = -1, ret = 0;
  u32 val = 0;
  enum class at { start, group, after_colon, after_gap } state = at::start;
  for (;;) {
    text_class k = classify(s, left, delim);
    if (state == at::group) {
      if (k == text_class::digit) {
        if (val >= 0x1000) break;
        val = val * 16 + (u32)hex_value((unsigned char)*s);
        s++;
        left--;
        continue;
      }
      if (k == text_class::dot) {
        // A dotted IPv4 address as the last 32 bits.
        if (!((gap < 0 && groups == 6) || (gap >= 0 && groups <= 5))) break;
        int rest = left + (int)(s - group_start);
        ret = in4_pton(group_start, rest, buf + groups * 2, delim, &s);
        if (ret) groups += 2;
        goto done;
      }
      if (k != text_class::colon && k != text_class::end) break;
      buf[groups * 2] = (u8)(val >> 8);
      buf[groups * 2 + 1] = (u8)val;
      groups++;
      if (k == text_class::end) {
        ret = gap < 0 ? groups == 8 : groups <= 7;
        break;
      }
      if (groups == 8) break;  // a colon after the eighth group
      if (classify(s + 1, left - 1, delim) == text_class::colon) {
        if (gap >= 0) break;
        gap = groups;
        s += 2;
        left -= 2;
        state = at::after_gap;
      } else {
        s++;
        left--;
        state = at::after_colon;
      }
      continue;
    }
    if (k == text_class::digit) {
      group_start = s;
      val = (u32)hex_value((unsigned char)*s);
      state = at::group;
      s++;
      left--;
      continue;
    }
    if (state == at::start && k == text_class::colon && classify(s + 1, left - 1, delim) == text_class::colon) {
      gap = 0;
      s += 2;
      left -= 2;
      state = at::after_gap;
      continue;
    }
    if (state == at::after_gap && k == text_class::end) ret = 1;
    break;
  }
done:
  if (end) *end = s;
  if (!ret) return 0;
  if (gap >= 0) {
    int after = groups - gap;
    memmove(buf + 16 - after * 2, buf + gap * 2, (size_t)after * 2);
    memset(buf + gap * 2, 0, (size_t)(16 - groups * 2));
  }
  memcpy(dst, buf, 16);
  return 1;
}

namespace {

int pton_ipv4(const char *src, __be16 port, struct sockaddr_storage *addr) {
  auto *sin = (struct sockaddr_in *)addr;
  int len = (int)strnlen(src, 17);
  const char *end;
  if (len > 16 || !in4_pton(src, len, (u8 *)&sin->sin_addr.s_addr, '\n', &end) || end != src + len) return -EINVAL;
  sin->sin_family = AF_INET;
  sin->sin_port = port;
  return 0;
}

int pton_ipv6(struct net_namespace *net, const char *src, __be16 port, struct sockaddr_storage *addr) {
  auto *sin6 = (struct sockaddr_in6 *)addr;
  int len = (int)strnlen(src, 49);
  const char *scope;
  if (len > 48 || !in6_pton(src, len, sin6->sin6_addr.s6_addr, '%', &scope)) return -EINVAL;
  if ((__ipv6_addr_type(&sin6->sin6_addr) & IPV6_ADDR_LINKLOCAL) && src + len != scope && *scope == '%') {
    char name[16];
    size_t n = strnlen(scope + 1, 16);
    if (n > 15) return -EINVAL;
    memcpy(name, scope + 1, n);
    name[n] = 0;
    struct net_device *dev = net ? __dev_get_by_name(net, name) : nullptr;
    if (dev) {
      sin6->sin6_scope_id = (u32)dev->ifindex;
    } else {
      unsigned int id;
      if (kstrtouint(name, 0, &id)) return -EINVAL;
      sin6->sin6_scope_id = id;
    }
  }
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = port;
  return 0;
}

} // namespace

int inet_pton_with_scope(struct net_namespace *net, unsigned short af, const char *src, const char *port,
                         struct sockaddr_storage *addr) {
  u16 port_num = 0;
  if (port && kstrtou16(port, 0, &port_num)) return -EINVAL;
  __be16 p = __builtin_bswap16(port_num);
  memset(addr, 0, sizeof(*addr));
  switch (af) {
  case AF_INET: return pton_ipv4(src, p, addr);
  case AF_INET6: return pton_ipv6(net, src, p, addr);
  case AF_UNSPEC:
    if (!pton_ipv4(src, p, addr)) return 0;
    memset(addr, 0, sizeof(*addr));
    return pton_ipv6(net, src, p, addr);
  default: pr_err("unexpected address family %d\n", af); return -EINVAL;
  }
}

bool inet_addr_is_any(const struct sockaddr_storage *addr) {
  if (addr->ss_family == AF_INET6) {
    static const u8 any[16] = {};
    return !memcmp(((const struct sockaddr_in6 *)addr)->sin6_addr.s6_addr, any, 16);
  }
  if (addr->ss_family == AF_INET) return ((const struct sockaddr_in *)addr)->sin_addr.s_addr == 0;
  pr_warn("unexpected address family %u\n", addr->ss_family);
  return false;
}
