// Tests of netlink attributes: the parser's length and range rules, its
// flags and messages (a table of single-attribute cases), the stream walk
// with leftovers, repeats and nesting depth, and the copy, compare and
// build routines at their edges.
#include "net/netlink.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// An attribute stream written into a local buffer.
struct stream {
  u8 buf[512] __aligned(4);
  int len;

  void reset() {
    memset(buf, 0, sizeof(buf));
    len = 0;
  }
  struct nlattr *add(u16 type, const void *data, int n) {
    struct nlattr *nla = (struct nlattr *)(buf + len);
    nla->len = (u16)(NLA_HDRLEN + n);
    nla->type = type;
    if (n) memcpy(nla_data(nla), data, (size_t)n);
    len += nla_total_size(n);
    return nla;
  }
  struct nlattr *first() { return (struct nlattr *)buf; }
};

// One attribute of type 1 against a policy whose entry 1 is given.
struct one_case {
  const char *what;
  struct nla_policy entry;
  u16 flags;            // NLA_F_* on the attribute
  u8 payload[12];
  int payload_len;
  unsigned int validate;
  int want;
  const char *want_msg;  // null: no message
};

int reject_even(const struct nlattr *nla, struct netlink_extended_ack *extack) {
  if (nla_get_u32(nla) % 2 == 0) {
    nl_set_err_msg(extack, "even");
    return -EDOM;
  }
  return 0;
}

const struct nla_range wide_range = {{.smin = -5}, {.smax = 100000}};

const one_case one_cases[] = {
    {"u8 exact", {NLA_U8}, 0, {7}, 1, NL_VALIDATE_STRICT, 0, nullptr},
    {"u8 long, strict", {NLA_U8}, 0, {7, 0}, 2, NL_VALIDATE_STRICT, -EINVAL, "invalid attribute length"},
    {"u64 short", {NLA_U64}, 0, {1, 2, 3, 4}, 4, 0, -ERANGE, "Attribute failed policy validation"},
    {"msecs short", {NLA_MSECS}, 0, {1, 2, 3, 4}, 4, 0, -ERANGE, "Attribute failed policy validation"},
    {"flag with payload", {NLA_FLAG}, 0, {1}, 1, 0, -ERANGE, "Attribute failed policy validation"},
    {"flag empty", {NLA_FLAG}, 0, {}, 0, NL_VALIDATE_STRICT, 0, nullptr},
    {"nested, no flag", {NLA_NESTED}, 0, {}, 0, NL_VALIDATE_NESTED, -EINVAL, "NLA_F_NESTED is missing"},
    {"u32 with nested flag", {NLA_U32}, NLA_F_NESTED, {1, 0, 0, 0}, 4, NL_VALIDATE_NESTED, -EINVAL,
     "NLA_F_NESTED not expected"},
    {"unspec with nested flag", {NLA_UNSPEC}, NLA_F_NESTED, {}, 0, NL_VALIDATE_NESTED, 0, nullptr},
    {"nested empty", {NLA_NESTED}, NLA_F_NESTED, {}, 0, NL_VALIDATE_STRICT, 0, nullptr},
    {"nested 2 bytes", {NLA_NESTED}, 0, {0, 0}, 2, 0, -ERANGE, "Attribute failed policy validation"},
    {"nested array 2 bytes", {NLA_NESTED_ARRAY}, 0, {0, 0}, 2, 0, -ERANGE, "Attribute failed policy validation"},
    {"reject", {NLA_REJECT}, 0, {}, 0, 0, -EINVAL, "Attribute failed policy validation"},
    {"reject with text", {NLA_REJECT, 0, 0, {.reject_message = "go away"}}, 0, {}, 0, 0, -EINVAL, "go away"},
    {"unspec refused", {NLA_UNSPEC}, 0, {1}, 1, NL_VALIDATE_UNSPEC, -EINVAL, "Unsupported attribute"},
    {"unspec below len", {NLA_UNSPEC, 0, 4}, 0, {1, 2}, 2, 0, -ERANGE, "Attribute failed policy validation"},
    {"string empty", {NLA_STRING}, 0, {}, 0, 0, -ERANGE, "Attribute failed policy validation"},
    {"string abc at 3", {NLA_STRING, 0, 3}, 0, {'a', 'b', 'c', 0}, 4, 0, 0, nullptr},
    {"string abcd at 3", {NLA_STRING, 0, 3}, 0, {'a', 'b', 'c', 'd', 0}, 5, 0, -ERANGE,
     "Attribute failed policy validation"},
    {"nul string without zero", {NLA_NUL_STRING}, 0, {'a', 'b'}, 2, 0, -EINVAL, "Attribute failed policy validation"},
    {"nul string zero too late", {NLA_NUL_STRING, 0, 2}, 0, {'a', 'b', 'c', 0}, 4, 0, -EINVAL,
     "Attribute failed policy validation"},
    {"nul string in time", {NLA_NUL_STRING, 0, 2}, 0, {'a', 'b', 0}, 3, 0, 0, nullptr},
    {"binary too long", {NLA_BINARY, 0, 3}, 0, {1, 2, 3, 4}, 4, 0, -ERANGE, "Attribute failed policy validation"},
    {"bitfield short", {NLA_BITFIELD32, 0, 0, {.bitfield32_valid = 3}}, 0, {1, 0, 0, 0}, 4, 0, -ERANGE,
     "Attribute failed policy validation"},
    {"bitfield no valid bits", {NLA_BITFIELD32}, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, -EINVAL,
     "Attribute failed policy validation"},
    {"bitfield bad selector", {NLA_BITFIELD32, 0, 0, {.bitfield32_valid = 3}}, 0, {1, 0, 0, 0, 4, 0, 0, 0}, 8, 0,
     -EINVAL, "Attribute failed policy validation"},
    {"bitfield unselected value", {NLA_BITFIELD32, 0, 0, {.bitfield32_valid = 3}}, 0, {2, 0, 0, 0, 1, 0, 0, 0}, 8, 0,
     -EINVAL, "Attribute failed policy validation"},
    {"bitfield good", {NLA_BITFIELD32, 0, 0, {.bitfield32_valid = 3}}, 0, {1, 0, 0, 0, 3, 0, 0, 0}, 8, 0, 0, nullptr},
    {"u8 in range", {NLA_U8, NLA_VALIDATE_RANGE, 0, {{1, 10}}}, 0, {10}, 1, 0, 0, nullptr},
    {"u8 above range", {NLA_U8, NLA_VALIDATE_RANGE, 0, {{1, 10}}}, 0, {11}, 1, 0, -ERANGE, "integer out of range"},
    {"u16 below min", {NLA_U16, NLA_VALIDATE_MIN, 0, {{5, 0}}}, 0, {4, 0}, 2, 0, -ERANGE, "integer out of range"},
    {"u8 full range", {NLA_U8, NLA_VALIDATE_MIN, 0, {{0, 0}}}, 0, {255}, 1, 0, 0, nullptr},
    {"s16 above max", {NLA_S16, NLA_VALIDATE_MAX, 0, {{0, -2}}}, 0, {0xff, 0xff}, 2, 0, -ERANGE,
     "integer out of range"},
    {"s16 at max", {NLA_S16, NLA_VALIDATE_MAX, 0, {{0, -2}}}, 0, {0xfe, 0xff}, 2, 0, 0, nullptr},
    {"s32 range pointer", {NLA_S32, NLA_VALIDATE_RANGE_PTR, 0, {.range = &wide_range}}, 0, {0xfa, 0xff, 0xff, 0xff},
     4, 0, -ERANGE, "integer out of range"},
    {"binary size range", {NLA_BINARY, NLA_VALIDATE_RANGE, 0, {{2, 3}}}, 0, {1}, 1, 0, -ERANGE,
     "binary attribute size out of range"},
    {"binary too long warns", {NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, 0, {{2, 3}}}, 0, {1, 2, 3, 4}, 4, 0, 0,
     nullptr},
    {"binary too long, strict", {NLA_BINARY, NLA_VALIDATE_RANGE_WARN_TOO_LONG, 0, {{2, 3}}}, 0, {1, 2, 3, 4}, 4,
     NL_VALIDATE_STRICT_ATTRS, -EINVAL, "invalid attribute length"},
    {"u32 mask", {NLA_U32, NLA_VALIDATE_MASK, 0, {.mask = 0x0f}}, 0, {0x10, 0, 0, 0}, 4, 0, -EINVAL,
     "reserved bit set"},
    {"u64 upper half", {NLA_U64, NLA_VALIDATE_MASK, 0, {.mask = 0xffffffff}}, 0, {0, 0, 0, 0, 1, 0, 0, 0}, 8, 0,
     -EINVAL, "reserved bit set"},
    {"string mask", {NLA_STRING, NLA_VALIDATE_MASK, 0, {.mask = 1}}, 0, {'a', 0}, 2, 0, -EINVAL, nullptr},
    {"function", {NLA_U32, NLA_VALIDATE_FUNCTION, 0, {.validate = reject_even}}, 0, {2, 0, 0, 0}, 4, 0, -EDOM, "even"},
    {"function passes", {NLA_U32, NLA_VALIDATE_FUNCTION, 0, {.validate = reject_even}}, 0, {3, 0, 0, 0}, 4, 0, 0,
     nullptr},
};

void single_attribute_rules(struct ktest *t) {
  stream s;
  for (const one_case &c : one_cases) {
    struct nla_policy policy[2] = {{}, c.entry};
    s.reset();
    s.add((u16)(1 | c.flags), c.payload, c.payload_len);
    struct netlink_extended_ack extack = {};
    struct nlattr *tb[2];
    int err = __nla_parse(tb, 1, s.first(), s.len, policy, c.validate, &extack);
    if (err != c.want || (c.want_msg ? !extack.msg || strcmp(extack.msg, c.want_msg) : extack.msg != nullptr))
      KT_FAIL(t, "%s: %d \"%s\", wanted %d \"%s\"", c.what, err, extack.msg ? extack.msg : "",
              c.want, c.want_msg ? c.want_msg : "");
    if (!err) KT_EXPECT_EQ(t, tb[1], s.first());
  }
}

// A short u32 warns and is out of range; a long one only warns.
void u32_lengths_under_liberal_parsing(struct ktest *t) {
  const struct nla_policy policy[2] = {{}, {NLA_U32}};
  stream s;
  ktest_capture_buffer<1024> cap;
  u8 bytes[6] = {1, 2, 3, 4, 5, 6};

  s.reset();
  s.add(1, bytes, 2);
  struct netlink_extended_ack extack = {};
  cap.start();
  int err = __nla_validate(s.first(), s.len, 1, policy, NL_VALIDATE_LIBERAL, &extack);
  cap.stop();
  KT_EXPECT_EQ(t, err, -ERANGE);
  KT_EXPECT_TRUE(t, cap.has("attribute type 1 has an invalid length."));
  KT_EXPECT_EQ(t, extack.bad_attr, s.first());
  KT_EXPECT_EQ(t, extack.policy, &policy[1]);

  s.reset();
  s.add(1, bytes, 6);
  extack = {};
  cap.start();
  err = __nla_validate(s.first(), s.len, 1, policy, NL_VALIDATE_LIBERAL, &extack);
  cap.stop();
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_TRUE(t, cap.has("netlink: '"));
  KT_EXPECT_TRUE(t, cap.has("attribute type 1 has an invalid length."));
  KT_EXPECT_TRUE(t, extack.msg == nullptr);
}

void leftover_bytes(struct ktest *t) {
  const struct nla_policy policy[2] = {{}, {NLA_U8}};
  stream s;
  s.reset();
  u8 v = 1;
  s.add(1, &v, 1);
  int len = s.len + 3;  // three stray bytes
  ktest_capture_buffer<1024> cap;
  struct netlink_extended_ack extack = {};
  cap.start();
  int err = __nla_validate(s.first(), len, 1, policy, NL_VALIDATE_LIBERAL, &extack);
  cap.stop();
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_TRUE(t, cap.has("netlink: 3 bytes leftover after parsing attributes in process `"));
  extack = {};
  KT_EXPECT_EQ(t, __nla_validate(s.first(), len, 1, policy, NL_VALIDATE_TRAILING, &extack), -EINVAL);
  KT_EXPECT_STREQ(t, extack.msg, "bytes leftover after parsing attributes");
  // A malformed header counts as leftover too.
  struct nlattr *bad = s.add(1, &v, 1);
  bad->len = 200;
  KT_EXPECT_EQ(t, __nla_validate(s.first(), s.len, 1, policy, NL_VALIDATE_TRAILING, nullptr), -EINVAL);
}

void table_keeps_the_last_and_skips_unknown(struct ktest *t) {
  const struct nla_policy policy[6] = {{}, {}, {}, {}, {}, {NLA_U32}};
  stream s;
  s.reset();
  u32 a = 1, b = 2;
  s.add(5, &a, 4);
  struct nlattr *second = s.add(5, &b, 4);
  s.add(0, &a, 4);  // type 0 and beyond the maximum: skipped when liberal
  s.add(9, &a, 4);
  struct nlattr *tb[6];
  KT_EXPECT_EQ(t, __nla_parse(tb, 5, s.first(), s.len, policy, NL_VALIDATE_LIBERAL, nullptr), 0);
  KT_EXPECT_EQ(t, tb[5], second);
  KT_EXPECT_EQ(t, nla_get_u32(tb[5]), 2u);
  KT_EXPECT_TRUE(t, tb[0] == nullptr);
  struct netlink_extended_ack extack = {};
  KT_EXPECT_EQ(t, __nla_parse(tb, 5, s.first(), s.len, policy, NL_VALIDATE_MAXTYPE, &extack), -EINVAL);
  KT_EXPECT_STREQ(t, extack.msg, "Unknown attribute type");
  // The strict start type makes later types strict.
  struct nla_policy partly[6] = {{0, 0, 0, {.strict_start_type = 5}}, {}, {}, {}, {}, {NLA_U32}};
  s.reset();
  u8 six[6] = {};
  s.add(5, six, 6);
  KT_EXPECT_EQ(t, __nla_parse(tb, 5, s.first(), s.len, partly, NL_VALIDATE_LIBERAL, nullptr), -EINVAL);
}

// A policy whose attribute 1 nests the policy itself.
extern const struct nla_policy self_nesting[2];
const struct nla_policy self_nesting[2] = {{}, {NLA_NESTED, 0, 1, {.nested_policy = self_nesting}}};

// Depth levels of attribute 1 inside each other around an empty attribute
// of type 2, built from the inside out.
int build_nest(u8 *buf, int depth) {
  struct nlattr *core = (struct nlattr *)buf;
  core->len = NLA_HDRLEN;
  core->type = 2;
  int len = NLA_HDRLEN;
  for (int i = 0; i < depth; i++) {
    memmove(buf + NLA_HDRLEN, buf, (size_t)len);
    struct nlattr *nla = (struct nlattr *)buf;
    nla->len = (u16)(NLA_HDRLEN + len);
    nla->type = 1 | NLA_F_NESTED;
    len += NLA_HDRLEN;
  }
  return len;
}

void nesting_depth(struct ktest *t) {
  u8 buf[128] __aligned(4) = {};
  int len = build_nest(buf, 10);
  struct netlink_extended_ack extack = {};
  KT_EXPECT_EQ(t, __nla_validate((struct nlattr *)buf, len, 1, self_nesting, NL_VALIDATE_LIBERAL, &extack), -EINVAL);
  KT_EXPECT_STREQ(t, extack.msg, "allowed policy recursion depth exceeded");
  memset(buf, 0, sizeof(buf));
  len = build_nest(buf, 9);
  KT_EXPECT_EQ(t, __nla_validate((struct nlattr *)buf, len, 1, self_nesting, NL_VALIDATE_LIBERAL, nullptr), 0);
  // The inner error comes back unchanged.
  const struct nla_policy inner[2] = {{}, {NLA_U8}};
  const struct nla_policy outer[2] = {{}, {NLA_NESTED, 0, 1, {.nested_policy = inner}}};
  stream s;
  s.reset();
  u8 two[2] = {1, 2};
  s.add(1, two, 2);
  stream o;
  o.reset();
  o.add(1 | NLA_F_NESTED, s.buf, s.len);
  extack = {};
  KT_EXPECT_EQ(t, __nla_validate(o.first(), o.len, 1, outer, NL_VALIDATE_STRICT, &extack), -EINVAL);
  KT_EXPECT_STREQ(t, extack.msg, "invalid attribute length");
}

void nested_arrays(struct ktest *t) {
  const struct nla_policy inner[2] = {{}, {NLA_U8}};
  const struct nla_policy outer[2] = {{}, {NLA_NESTED_ARRAY, 0, 1, {.nested_policy = inner}}};
  u8 v = 3;
  stream el;
  el.reset();
  el.add(1, &v, 1);
  stream arr;
  arr.reset();
  arr.add(1, nullptr, 0);            // an empty element is skipped
  arr.add(2, el.buf, el.len);        // an element holding a valid stream
  struct nlattr *shortone = arr.add(3, &v, 1);
  stream o;
  o.reset();
  o.add(1 | NLA_F_NESTED, arr.buf, arr.len);
  struct netlink_extended_ack extack = {};
  KT_EXPECT_EQ(t, __nla_validate(o.first(), o.len, 1, outer, NL_VALIDATE_STRICT, &extack), -ERANGE);
  KT_EXPECT_STREQ(t, extack.msg, "Array element too short");
  KT_EXPECT_EQ(t, extack.policy, inner);
  KT_EXPECT_EQ(t, (u8 *)extack.bad_attr - o.buf, (u8 *)shortone - arr.buf + NLA_HDRLEN);
  o.reset();
  o.add(1 | NLA_F_NESTED, arr.buf, arr.len - nla_total_size(1));
  KT_EXPECT_EQ(t, __nla_validate(o.first(), o.len, 1, outer, NL_VALIDATE_STRICT, nullptr), 0);
}

void policy_length(struct ktest *t) {
  const struct nla_policy policy[5] = {{NLA_FLAG}, {NLA_U8}, {NLA_STRING, 0, 9}, {NLA_MSECS}, {NLA_U64}};
  // 0 + 8 + 16 + 12 + 12
  KT_EXPECT_EQ(t, nla_policy_len(policy, 5), 48);
}

void finding_copying_comparing(struct ktest *t) {
  stream s;
  s.reset();
  s.add(1, "x", 1);
  struct nlattr *hello = s.add(2 | NLA_F_NESTED, "hello", 6);
  struct nlattr *zeros = s.add(3, "ab\0\0", 4);
  KT_EXPECT_EQ(t, nla_find(s.first(), s.len, 2), hello);
  KT_EXPECT_TRUE(t, nla_find(s.first(), s.len, 7) == nullptr);

  char dst[4] = {'z', 'z', 'z', 'z'};
  KT_EXPECT_EQ(t, nla_strlcpy(dst, hello, sizeof(dst)), 5u);
  KT_EXPECT_MEMEQ(t, dst, "hel", 4);
  char big[8];
  memset(big, 'z', sizeof(big));
  KT_EXPECT_EQ(t, nla_strlcpy(big, zeros, sizeof(big)), 3u);  // one trailing zero removed
  KT_EXPECT_MEMEQ(t, big, "ab\0\0\0\0\0\0", 8);

  char *dup = nla_strdup(hello, GFP_KERNEL);
  KT_ASSERT_TRUE(t, dup != nullptr);
  KT_EXPECT_STREQ(t, dup, "hello");
  kfree(dup);

  u8 out[8];
  memset(out, 0xee, sizeof(out));
  KT_EXPECT_EQ(t, nla_memcpy(out, hello, 8), 6);
  KT_EXPECT_MEMEQ(t, out, "hello\0\0\0", 8);
  KT_EXPECT_EQ(t, nla_memcpy(out, hello, 2), 2);

  KT_EXPECT_EQ(t, nla_memcmp(hello, "hello", 6), 0);
  KT_EXPECT_EQ(t, nla_memcmp(hello, "hello", 5), 1);
  KT_EXPECT_TRUE(t, nla_memcmp(hello, "hellp", 6) < 0);
  // Every trailing zero goes before the comparison.
  KT_EXPECT_EQ(t, nla_strcmp(zeros, "ab"), 0);
  KT_EXPECT_EQ(t, nla_strcmp(zeros, "abc"), -1);
  KT_EXPECT_TRUE(t, nla_strcmp(hello, "hellz") < 0);
}

// A fresh buffer with exactly `room` bytes of tail room.
struct skbuff *buffer_with_room(int room) {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  if (skb) skb_put(skb, (unsigned int)(skb_tailroom(skb) - room));
  return skb;
}

void building(struct ktest *t) {
  const u8 five[5] = {1, 2, 3, 4, 5};
  struct skbuff *skb = buffer_with_room(11);
  KT_ASSERT_TRUE(t, skb != nullptr);
  unsigned int before = skb->len;
  KT_EXPECT_EQ(t, nla_put(skb, 7, 5, five), -EMSGSIZE);
  KT_EXPECT_EQ(t, skb->len, before);
  KT_EXPECT_TRUE(t, nla_reserve(skb, 7, 5) == nullptr);
  kfree_skb(skb);

  skb = buffer_with_room(12);
  KT_ASSERT_TRUE(t, skb != nullptr);
  before = skb->len;
  memset(skb->tail, 0xaa, 12);
  KT_EXPECT_EQ(t, nla_put(skb, 7, 5, five), 0);
  KT_EXPECT_EQ(t, skb->len, before + 12);
  struct nlattr *nla = (struct nlattr *)(skb->data + before);
  KT_EXPECT_EQ(t, nla->len, 9);
  KT_EXPECT_EQ(t, nla->type, 7);
  KT_EXPECT_MEMEQ(t, (u8 *)nla_data(nla), five, 5);
  KT_EXPECT_MEMEQ(t, (u8 *)nla_data(nla) + 5, "\0\0\0", 3);
  kfree_skb(skb);

  // Appending adds exactly what it is given, once room for the rounded size exists.
  skb = buffer_with_room(8);
  KT_ASSERT_TRUE(t, skb != nullptr);
  before = skb->len;
  KT_EXPECT_EQ(t, nla_append(skb, 5, five), 0);
  KT_EXPECT_EQ(t, skb->len, before + 5);
  KT_EXPECT_EQ(t, nla_append(skb, 1, five), -EMSGSIZE);  // 3 left, 4 needed
  kfree_skb(skb);

  // Areas without header are zeroed and rounded up; the reserved payload is left as it was.
  skb = buffer_with_room(16);
  KT_ASSERT_TRUE(t, skb != nullptr);
  memset(skb->tail, 0xaa, 16);
  before = skb->len;
  KT_EXPECT_EQ(t, nla_put_nohdr(skb, 3, five), 0);
  KT_EXPECT_MEMEQ(t, skb->data + before, "\x01\x02\x03\x00", 4);
  struct nlattr *r = nla_reserve_64bit(skb, 9, 5, 99);
  KT_ASSERT_TRUE(t, r != nullptr);
  KT_EXPECT_EQ(t, skb->len, before + 4 + 12);  // no padding attribute
  KT_EXPECT_EQ(t, ((u8 *)nla_data(r))[0], 0xaa);
  KT_EXPECT_MEMEQ(t, (u8 *)nla_data(r) + 5, "\0\0\0", 3);
  KT_EXPECT_TRUE(t, nla_reserve_nohdr(skb, 1) == nullptr);
  kfree_skb(skb);

  // A nest closes with its whole length and cancels back to its start.
  skb = alloc_skb(256, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  struct nlattr *nest = nla_nest_start(skb, 4);
  KT_ASSERT_TRUE(t, nest != nullptr);
  nla_put_u32(skb, 1, 5);
  nla_put_string(skb, 2, "ab");
  nla_nest_end(skb, nest);
  KT_EXPECT_EQ(t, nest->len, 4 + 8 + 8);
  KT_EXPECT_EQ(t, nest->type, 4 | NLA_F_NESTED);
  struct nlattr *tb[3];
  const struct nla_policy pol[3] = {{}, {NLA_U32}, {NLA_NUL_STRING}};
  KT_EXPECT_EQ(t, nla_parse_nested(tb, 2, nest, pol, nullptr), 0);
  KT_EXPECT_EQ(t, nla_get_u32(tb[1]), 5u);
  unsigned int len = skb->len;
  struct nlattr *gone = nla_nest_start(skb, 5);
  nla_put_u32(skb, 1, 6);
  nla_nest_cancel(skb, gone);
  KT_EXPECT_EQ(t, skb->len, len);
  kfree_skb(skb);
}

// Received attributes are read from buffers whose data is not linear.
void tail_room_of_paged_buffers(struct ktest *t) {
  struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->paged_len = 1;
  skb->len = 1;
  KT_EXPECT_EQ(t, nla_put_u8(skb, 1, 1), -EMSGSIZE);
  KT_EXPECT_EQ(t, nla_append(skb, 1, "a"), -EMSGSIZE);
  skb->paged_len = 0;
  skb->len = 0;
  kfree_skb(skb);
}

const struct ktest_case cases[] = {
    KTEST_CASE(single_attribute_rules),
    KTEST_CASE(u32_lengths_under_liberal_parsing),
    KTEST_CASE(leftover_bytes),
    KTEST_CASE(table_keeps_the_last_and_skips_unknown),
    KTEST_CASE(nesting_depth),
    KTEST_CASE(nested_arrays),
    KTEST_CASE(policy_length),
    KTEST_CASE(finding_copying_comparing),
    KTEST_CASE(building),
    KTEST_CASE(tail_room_of_paged_buffers),
};

} // namespace

KTEST_SUITE(nlattr, cases);
