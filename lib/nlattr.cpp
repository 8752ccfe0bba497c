// Netlink attributes: the validating parser that checks a received
// attribute stream against a policy (and indexes it by type), the routines
// that find, copy and compare received attributes, and the builders that
// append attributes to an outgoing buffer.
#include "net/netlink.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Deepest nesting the parser follows through nested policies.
constexpr int MAX_POLICY_RECURSION_DEPTH = 10;

// By data type (unspecified, u8, u16, u32, u64, string, flag, msecs, nested,
// nested array, zero-terminated string, binary, s8, s16, s32, s64, 32-bit
// bitfield, reject): the exact payload length, and the shortest (0: none).
constexpr u8 nla_attr_len[NLA_TYPE_MAX + 1] = {0, 1, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 0, 0};
constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {0, 1, 2, 4, 8, 0, 0, 8, 4, 0, 0, 0, 1, 2, 4, 8, 0, 0};

// Each warning has its own limit: 10 per 500 ticks.
DEFINE_RATELIMIT_RECORD(invalid_length_limit, 500, 10);
DEFINE_RATELIMIT_RECORD(range_length_limit, 500, 10);
DEFINE_RATELIMIT_RECORD(leftover_limit, 500, 10);

void warn_invalid_length(struct ratelimit_record *limit, const struct nlattr *nla) {
  if (___ratelimit(limit, "nla_validate"))
    pr_warn("netlink: '%s': attribute type %d has an invalid length.\n", current_task->comm, nla_type(nla));
}

// A range failure: -ERANGE, naming the attribute and its entry.
int range_failure(const struct nlattr *nla, const struct nla_policy *pt, struct netlink_extended_ack *extack) {
  nl_set_err_msg_attr_pol(extack, nla, pt, "Attribute failed policy validation");
  return -ERANGE;
}

// Binary counts as unsigned because its range applies to the payload length, and msecs because it
// is carried as a u64.
bool is_unsigned_int(u8 type) {
  return type == NLA_U8 || type == NLA_U16 || type == NLA_U32 || type == NLA_U64 || type == NLA_MSECS ||
         type == NLA_BINARY;
}
bool is_signed_int(u8 type) { return type == NLA_S8 || type == NLA_S16 || type == NLA_S32 || type == NLA_S64; }

// Starts from the full span of the type and lets the policy narrow one or both ends: a u8 with
// NLA_VALIDATE_MIN and min 5 gets 5 to 255. Binary tops out at 0xffff, since an attribute's length
// field has 16 bits.
void unsigned_bounds(const struct nla_policy *pt, u64 *min, u64 *max) {
  switch (pt->type) {
  case NLA_U8: *max = 0xff; break;
  case NLA_U16:
  case NLA_BINARY: *max = 0xffff; break;
  case NLA_U32: *max = 0xffffffffu; break;
  default: *max = ~0ull; break;
  }
  *min = 0;
  if (pt->validation != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0))
    WARN_ONCE(1, "netlink: a policy entry of an unsigned type has negative bounds\n");
  switch (pt->validation) {
  case NLA_VALIDATE_RANGE:
  case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
    *min = (u64)(u16)pt->min;
    *max = (u64)(u16)pt->max;
    break;
  case NLA_VALIDATE_RANGE_PTR:
    *min = pt->range->umin;
    *max = pt->range->umax;
    break;
  case NLA_VALIDATE_MIN: *min = (u64)(u16)pt->min; break;
  case NLA_VALIDATE_MAX: *max = (u64)(u16)pt->max; break;
  default: break;
  }
}

// Bounds keep their sign instead of passing through u16, so min -5 stays -5. A validation kind not
// listed here leaves the full span of the type.
void signed_bounds(const struct nla_policy *pt, s64 *min, s64 *max) {
  switch (pt->type) {
  case NLA_S8: *min = -128, *max = 127; break;
  case NLA_S16: *min = -32768, *max = 32767; break;
  case NLA_S32: *min = -2147483647 - 1, *max = 2147483647; break;
  default: *min = (s64)(1ull << 63), *max = (s64)~(1ull << 63); break;
  }
  switch (pt->validation) {
  case NLA_VALIDATE_RANGE:
    *min = pt->min;
    *max = pt->max;
    break;
  case NLA_VALIDATE_RANGE_PTR:
    *min = pt->range->smin;
    *max = pt->range->smax;
    break;
  case NLA_VALIDATE_MIN: *min = pt->min; break;
  case NLA_VALIDATE_MAX: *max = pt->max; break;
  default: break;
  }
}

int validate_range_unsigned(const struct nla_policy *pt, const struct nlattr *nla, unsigned int validate,
                            struct netlink_extended_ack *extack) {
  u64 value;
  switch (pt->type) {
  case NLA_U8: value = nla_get_u8(nla); break;
  case NLA_U16: value = nla_get_u16(nla); break;
  case NLA_U32: value = nla_get_u32(nla); break;
  case NLA_U64:
  // Payloads are aligned to 4 bytes, not 8, so the 64-bit value is copied out rather than read in
  // place.
  case NLA_MSECS: nla_memcpy(&value, nla, sizeof(value)); break;
  default: value = (u64)nla_len(nla); break;  // binary: its length
  }
  u64 min, max;
  unsigned_bounds(pt, &min, &max);
  // This kind lets an over-long binary pass with a warning: with max 32, a length of 40 returns 0,
  // or -EINVAL under strict attributes. The min test is skipped, which relies on min not exceeding
  // max.
  if (pt->validation == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY && value > max) {
    warn_invalid_length(&range_length_limit, nla);
    if (validate & NL_VALIDATE_STRICT_ATTRS) {
      nl_set_err_msg_attr_pol(extack, nla, pt, "invalid attribute length");
      return -EINVAL;
    }
    return 0;
  }
  if (value < min || value > max) {
    nl_set_err_msg_attr_pol(extack, nla, pt,
                            pt->type == NLA_BINARY ? "binary attribute size out of range" : "integer out of range");
    return -ERANGE;
  }
  return 0;
}

int validate_range_signed(const struct nla_policy *pt, const struct nlattr *nla,
                          struct netlink_extended_ack *extack) {
  s64 value;
  switch (pt->type) {
  case NLA_S8: value = nla_get_s8(nla); break;
  case NLA_S16: value = nla_get_s16(nla); break;
  case NLA_S32: value = nla_get_s32(nla); break;
  default: nla_memcpy(&value, nla, sizeof(value)); break;
  }
  s64 min, max;
  signed_bounds(pt, &min, &max);
  if (value < min || value > max) {
    nl_set_err_msg_attr_pol(extack, nla, pt, "integer out of range");
    return -ERANGE;
  }
  return 0;
}

int validate_range(const struct nla_policy *pt, const struct nlattr *nla, unsigned int validate,
                   struct netlink_extended_ack *extack) {
  if (is_unsigned_int(pt->type)) return validate_range_unsigned(pt, nla, validate, extack);
  if (is_signed_int(pt->type)) return validate_range_signed(pt, nla, extack);
  WARN_ONCE(1, "netlink: range validation of an attribute type that has no range\n");
  return -EINVAL;
}

// Every set bit of the value must also be set in pt->mask: with mask 0x3, the value 0x5 is refused
// for bit 0x4. Types other than the four unsigned widths are refused outright.
int validate_mask(const struct nla_policy *pt, const struct nlattr *nla, struct netlink_extended_ack *extack) {
  u64 value;
  switch (pt->type) {
  case NLA_U8: value = nla_get_u8(nla); break;
  case NLA_U16: value = nla_get_u16(nla); break;
  case NLA_U32: value = nla_get_u32(nla); break;
  case NLA_U64: value = nla_get_u64(nla); break;
  default: return -EINVAL;
  }
  if (value & ~(u64)pt->mask) {
    nl_set_err_msg_attr_pol(extack, nla, pt, "reserved bit set");
    return -EINVAL;
  }
  return 0;
}

// The selector names the bits being addressed and value their state. With valid_flags 0x7 and
// selector 0x3, value 0x1 passes, while 0x4 fails because its bit is not selected. A valid_flags
// of 0 refuses everything.
int validate_bitfield32(const struct nlattr *nla, u32 valid_flags) {
  const struct nla_bitfield32 *bf = (const struct nla_bitfield32 *)nla_data(nla);
  if (!valid_flags) return -EINVAL;
  if (bf->selector & ~valid_flags) return -EINVAL;
  if (bf->value & ~valid_flags) return -EINVAL;
  if (bf->value & ~bf->selector) return -EINVAL;
  return 0;
}

int validate_stream(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                    unsigned int validate, struct netlink_extended_ack *extack, struct nlattr **tb, unsigned int depth);

// Treats each entry as a nest of its own, checked against the one shared policy; the entry's own
// type number is ignored. Empty entries pass, while 1 to 3 bytes cannot hold an attribute header.
int validate_array(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_extended_ack *extack, unsigned int depth) {
  const struct nlattr *entry;
  int rem;
  nla_for_each_attr(entry, head, len, rem) {
    if (nla_len(entry) == 0) continue;
    if (nla_len(entry) < NLA_HDRLEN) {
      nl_set_err_msg_attr_pol(extack, entry, policy, "Array element too short");
      return -ERANGE;
    }
    int err = validate_stream((const struct nlattr *)nla_data(entry), nla_len(entry), maxtype, policy, validate,
                              extack, nullptr, depth + 1);
    if (err < 0) return err;
  }
  return 0;
}

// Checks one attribute in stages: exact length, nesting flag, rules of the data type, then the
// policy's extra validation. The caller must have made sure that the type lies between 1 and the
// policy's maxtype, since it indexes policy without a test here.
int validate_one(const struct nlattr *nla, const struct nla_policy *policy, unsigned int validate,
                 struct netlink_extended_ack *extack, unsigned int depth) {
  u16 strict_start_type = policy[0].strict_start_type;
  int type = nla_type(nla);
  const struct nla_policy *pt = &policy[type];
  int attrlen = nla_len(nla);
  int err;

  // With strict_start_type 5, types 1 to 4 keep the caller's flags and types from 5 up get the
  // strict ones. The widened flags also go down into nests inside this attribute.
  if (strict_start_type && type >= strict_start_type) validate |= NL_VALIDATE_STRICT;
  // A faulty policy is a bug of its owner.
  BUG_ON(pt->type > NLA_TYPE_MAX);

  // Without strict attributes a wrong length only warns here, and the minimum below decides: with
  // no len in the policy, a u32 of 6 bytes passes and one of 3 bytes fails with -ERANGE.
  if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
    warn_invalid_length(&invalid_length_limit, nla);
    if (validate & NL_VALIDATE_STRICT_ATTRS) {
      nl_set_err_msg(extack, "invalid attribute length");
      return -EINVAL;
    }
  }

  if (validate & NL_VALIDATE_NESTED) {
    if ((pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY) && !(nla->type & NLA_F_NESTED)) {
      nl_set_err_msg(extack, "NLA_F_NESTED is missing");
      return -EINVAL;
    }
    if (pt->type != NLA_NESTED && pt->type != NLA_NESTED_ARRAY && pt->type != NLA_UNSPEC &&
        (nla->type & NLA_F_NESTED)) {
      nl_set_err_msg(extack, "NLA_F_NESTED not expected");
      return -EINVAL;
    }
  }

  switch (pt->type) {
  case NLA_REJECT:
    if (pt->reject_message) {
      nl_set_err_msg_attr(extack, nla, pt->reject_message);
    } else {
      nl_set_err_msg_attr_pol(extack, nla, pt, "Attribute failed policy validation");
    }
    return -EINVAL;

  case NLA_FLAG:
    if (attrlen > 0) return range_failure(nla, pt, extack);
    break;

  case NLA_BITFIELD32:
    if (attrlen != (int)sizeof(struct nla_bitfield32)) return range_failure(nla, pt, extack);
    if (validate_bitfield32(nla, pt->bitfield32_valid)) {
      nl_set_err_msg_attr_pol(extack, nla, pt, "Attribute failed policy validation");
      return -EINVAL;
    }
    break;

  case NLA_NUL_STRING:
  case NLA_STRING:
    if (pt->type == NLA_NUL_STRING) {
      // The terminator must lie within the first len + 1 bytes. With len 4, four characters and a
      // zero pass, while five and a zero fail. A len of 0 searches the whole payload.
      int minlen = pt->len ? min(attrlen, (int)pt->len + 1) : attrlen;
      if (!minlen || !memchr(nla_data(nla), '\0', (size_t)minlen)) {
        nl_set_err_msg_attr_pol(extack, nla, pt, "Attribute failed policy validation");
        return -EINVAL;
      }
    }
    if (attrlen < 1) return range_failure(nla, pt, extack);
    if (pt->len) {
      const char *buf = (const char *)nla_data(nla);
      // One trailing zero byte does not count toward len, so a plain string may arrive with or
      // without it.
      if (buf[attrlen - 1] == '\0') attrlen--;
      if (attrlen > pt->len) return range_failure(nla, pt, extack);
    }
    break;

  case NLA_BINARY:
    if (pt->len && attrlen > pt->len) return range_failure(nla, pt, extack);
    break;

  case NLA_NESTED:
    // An empty nest is accepted; a shorter one cannot hold a header.
    if (attrlen == 0) break;
    if (attrlen < NLA_HDRLEN) return range_failure(nla, pt, extack);
    // For a nest, pt->len is the highest type of the inner policy, not a byte length. The null
    // table means the inner attributes are checked but not indexed.
    if (pt->nested_policy) {
      err = validate_stream((const struct nlattr *)nla_data(nla), attrlen, pt->len, pt->nested_policy, validate,
                            extack, nullptr, depth + 1);
      // The inner error keeps its own message and attribute.
      if (err < 0) return err;
    }
    break;

  case NLA_NESTED_ARRAY:
    if (attrlen == 0) break;
    if (attrlen < NLA_HDRLEN) return range_failure(nla, pt, extack);
    if (pt->nested_policy) {
      err = validate_array((const struct nlattr *)nla_data(nla), attrlen, pt->len, pt->nested_policy, validate,
                           extack, depth);
      if (err < 0) return err;
    }
    break;

  // A policy entry left zeroed lands here, as unspecified is type 0, so NL_VALIDATE_UNSPEC refuses
  // attributes the policy does not describe. Otherwise len serves as a minimum.
  case NLA_UNSPEC:
    if (validate & NL_VALIDATE_UNSPEC) {
      nl_set_err_msg_attr(extack, nla, "Unsupported attribute");
      return -EINVAL;
    }
    if (attrlen < pt->len) return range_failure(nla, pt, extack);
    break;

  default:
    // A len in the policy replaces the table's minimum; it is a lower limit here, where strings
    // and binaries use it as an upper one.
    if (attrlen < (pt->len ? pt->len : nla_attr_minlen[pt->type])) return range_failure(nla, pt, extack);
    break;
  }

  switch (pt->validation) {
  case NLA_VALIDATE_NONE: break;
  case NLA_VALIDATE_RANGE:
  case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
  case NLA_VALIDATE_MIN:
  case NLA_VALIDATE_MAX:
  case NLA_VALIDATE_RANGE_PTR:
    err = validate_range(pt, nla, validate, extack);
    if (err) return err;
    break;
  case NLA_VALIDATE_MASK:
    err = validate_mask(pt, nla, extack);
    if (err) return err;
    break;
  // Only a negative result refuses the attribute; a null callback accepts it.
  case NLA_VALIDATE_FUNCTION:
    if (pt->validate) {
      err = pt->validate(nla, extack);
      if (err < 0) return err;
    }
    break;
  }
  return 0;
}

// Walks the stream, checks each known attribute and, when tb is given, records it by type.
// Recursion through validate_one and validate_array comes back here, so this is where nesting
// depth is limited. The first error ends the walk and leaves tb with the attributes seen up to
// then.
int validate_stream(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                    unsigned int validate, struct netlink_extended_ack *extack, struct nlattr **tb,
                    unsigned int depth) {
  // The outermost stream has depth 0, so levels 0 to 9 are walked and depth 10 is refused, which
  // bounds stack use when a policy refers to itself.
  if (depth >= MAX_POLICY_RECURSION_DEPTH) {
    nl_set_err_msg(extack, "allowed policy recursion depth exceeded");
    return -EINVAL;
  }
  // tb needs maxtype + 1 slots, as it is indexed by type directly; clearing makes an absent
  // attribute read as null.
  if (tb) memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));

  const struct nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    int type = nla_type(nla);
    // This test guards both policy[type] and tb[type]. Unknown types are skipped unless
    // NL_VALIDATE_MAXTYPE is set.
    if (type == 0 || type > maxtype) {
      if (validate & NL_VALIDATE_MAXTYPE) {
        nl_set_err_msg_attr(extack, nla, "Unknown attribute type");
        return -EINVAL;
      }
      continue;
    }
    if (policy) {
      int err = validate_one(nla, policy, validate, extack, depth);
      if (err < 0) return err;
    }
    // A repeated type overwrites the earlier entry, so the last one counts. The pointer leads into
    // the stream, which must outlive tb.
    if (tb) tb[type] = (struct nlattr *)nla;
  }

  // Bytes remain when the walk meets something that is no well-formed attribute. Without
  // NL_VALIDATE_TRAILING the result is still 0, with the message set in extack.
  if (unlikely(rem > 0)) {
    if (___ratelimit(&leftover_limit, "nla_parse"))
      pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem, current_task->comm);
    nl_set_err_msg(extack, "bytes leftover after parsing attributes");
    if (validate & NL_VALIDATE_TRAILING) return -EINVAL;
  }
  return 0;
}

} // namespace

void nla_get_range_unsigned(const struct nla_policy *pt, struct nla_range *range) {
  unsigned_bounds(pt, &range->umin, &range->umax);
}

void nla_get_range_signed(const struct nla_policy *pt, struct nla_range *range) {
  signed_bounds(pt, &range->smin, &range->smax);
}

// ---- parsing -------------------------------------------------------------------------------------------

int __nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy,
                   unsigned int validate, struct netlink_extended_ack *extack) {
  return validate_stream(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len, const struct nla_policy *policy,
                unsigned int validate, struct netlink_extended_ack *extack) {
  return validate_stream(head, len, maxtype, policy, validate, extack, tb, 0);
}

// Adds up the room for one attribute per entry, header and padding included: a u8 takes 1 + 4
// bytes rounded up to 8, and a len of 16 takes 20. Entries without any known length add nothing.
int nla_policy_len(const struct nla_policy *p, int n) {
  int len = 0;
  for (int i = 0; i < n; i++, p++) {
    if (p->len)
      len += nla_total_size(p->len);
    else if (p->type <= NLA_TYPE_MAX && nla_attr_len[p->type])
      len += nla_total_size(nla_attr_len[p->type]);
    else if (p->type <= NLA_TYPE_MAX && nla_attr_minlen[p->type])
      len += nla_total_size(nla_attr_minlen[p->type]);
  }
  return len;
}

// ---- finding, copying, comparing -------------------------------------------------------------------------

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype) {
  const struct nlattr *nla;
  int rem;
  nla_for_each_attr(nla, head, len, rem) {
    // The first match wins, unlike a parse table, which keeps the last of a repeated type.
    if (nla_type(nla) == attrtype) return (struct nlattr *)nla;
  }
  return nullptr;
}

// Copies the text that fits and fills the rest of dst with zeros. The result is the source length
// without its final zero: "eth0" into 4 bytes stores "eth" and returns 4, so a result of at least
// dstsize means truncation.
size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize) {
  size_t srclen = (size_t)nla_len(nla);
  const char *src = (const char *)nla_data(nla);
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  if (dstsize > 0) {
    size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
    memset(dst, 0, dstsize);
    memcpy(dst, src, len);
  }
  return srclen;
}

// The extra byte terminates text that came without a zero. Returns null if the allocation fails;
// otherwise the caller owns the copy and frees it with kfree.
char *nla_strdup(const struct nlattr *nla, gfp_t flags) {
  size_t srclen = (size_t)nla_len(nla);
  const char *src = (const char *)nla_data(nla);
  if (srclen > 0 && src[srclen - 1] == '\0') srclen--;
  char *dst = (char *)kmalloc(srclen + 1, flags);
  if (dst) {
    memcpy(dst, src, srclen);
    dst[srclen] = '\0';
  }
  return dst;
}

// Fills all count bytes of dest, padding a shorter payload with zeros, and returns how many came
// from the attribute. A longer payload is cut off without an error.
int nla_memcpy(void *dest, const struct nlattr *src, int count) {
  int minlen = min(count, nla_len(src));
  memcpy(dest, nla_data(src), (size_t)minlen);
  if (count > minlen) memset((u8 *)dest + minlen, 0, (size_t)(count - minlen));
  return minlen;
}

// The length difference decides first, so a nonzero result means unequal but does not give byte
// order.
int nla_memcmp(const struct nlattr *nla, const void *data, size_t size) {
  int d = nla_len(nla) - (int)size;
  if (d == 0) d = memcmp(nla_data(nla), data, size);
  return d;
}

// Strips every trailing zero, not just one, so a zero-padded payload still equals str.
int nla_strcmp(const struct nlattr *nla, const char *str) {
  int len = (int)strlen(str);
  const char *buf = (const char *)nla_data(nla);
  int attrlen = nla_len(nla);
  while (attrlen > 0 && buf[attrlen - 1] == '\0') attrlen--;
  int d = attrlen - len;
  if (d == 0) d = memcmp(nla_data(nla), str, (size_t)len);
  return d;
}

// ---- building -----------------------------------------------------------------------------------------

struct nlattr *__nla_reserve(struct skbuff *skb, int attrtype, int attrlen) {
  // The caller must have checked the tailroom, since skb_put treats an overrun as a fatal bug. The
  // space includes padding but nla->len does not: attrlen 5 gives len 9, takes 12 bytes and leaves
  // 3 to clear.
  struct nlattr *nla = (struct nlattr *)skb_put(skb, (unsigned int)nla_total_size(attrlen));
  nla->type = (u16)attrtype;
  nla->len = (u16)nla_attr_size(attrlen);
  memset((u8 *)nla + nla->len, 0, (size_t)nla_padlen(attrlen));
  return nla;
}

// Adds no padding attribute and ignores padattr, so an 8-byte payload is assured just the stream's
// 4-byte alignment.
struct nlattr *__nla_reserve_64bit(struct skbuff *skb, int attrtype, int attrlen, int padattr) {
  return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(struct skbuff *skb, int attrlen) {
  return skb_put_zero(skb, (unsigned int)nla_align(attrlen));
}

struct nlattr *nla_reserve(struct skbuff *skb, int attrtype, int attrlen) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return nullptr;
  return __nla_reserve(skb, attrtype, attrlen);
}

struct nlattr *nla_reserve_64bit(struct skbuff *skb, int attrtype, int attrlen, int padattr) {
  return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct skbuff *skb, int attrlen) {
  if (unlikely(skb_tailroom(skb) < nla_align(attrlen))) return nullptr;
  return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data) {
  struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
  if (attrlen) memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_64bit(struct skbuff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  __nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data) {
  // The reserved space is already zeroed, so copying attrlen bytes leaves the padding clear.
  void *start = __nla_reserve_nohdr(skb, attrlen);
  if (attrlen) memcpy(start, data, (size_t)attrlen);
}

// Tests the padded size before writing, so -EMSGSIZE leaves no partial attribute behind.
int nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen))) return -EMSGSIZE;
  __nla_put(skb, attrtype, attrlen, data);
  return 0;
}

int nla_put_64bit(struct skbuff *skb, int attrtype, int attrlen, const void *data, int padattr) {
  return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_align(attrlen))) return -EMSGSIZE;
  __nla_put_nohdr(skb, attrlen, data);
  return 0;
}

// Adds bare bytes, with no header or padding and no nla->len updated. The test still asks for the
// aligned size, so room for padding remains.
int nla_append(struct skbuff *skb, int attrlen, const void *data) {
  if (unlikely(skb_tailroom(skb) < nla_align(attrlen))) return -EMSGSIZE;
  skb_put_data(skb, data, (unsigned int)attrlen);
  return 0;
}
