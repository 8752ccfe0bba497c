// Textual addresses: which texts in4_pton and in6_pton accept, the bytes
// they give and where they stop; in_aton's lenient reading; addresses with
// a scope and port; the unspecified-address test.  Then the incremental
// transport checksum updates for an address change, against the sum
// computed afresh, in each checksum state.
#include "net/inet_addr_text.h"
#include "net/inet_proto_csum.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/in.h"
#include "nolvo/in6.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

void t_ipv4_texts(struct ktest *t) {
  const struct {
    const char *text;
    // -1 names no delimiter; a space or colon after a complete address still ends it with success.
    int delim;
    int ok;
    u8 bytes[4];
    int stop;  // where reading stopped
  } cases[] = {
      {"10.0.0.1", -1, 1, {10, 0, 0, 1}, 8},
      {"010.0.0.1", -1, 1, {10, 0, 0, 1}, 9},
      {"255.255.255.255", -1, 1, {255, 255, 255, 255}, 15},
      {"1.2.3.4 rest", -1, 1, {1, 2, 3, 4}, 7},
      {"1.2.3.4:80", -1, 1, {1, 2, 3, 4}, 7},
      {"1.2.3.4\n", '\n', 1, {1, 2, 3, 4}, 7},
      {"1.2.3", -1, 0, {}, 5},
      {"1.2.3.4.5", -1, 0, {}, 7},
      {"256.1.1.1", -1, 0, {}, 2},
      {"1..2.3", -1, 0, {}, 2},
      {"1.2.3.a", -1, 0, {}, 6},
      {".1.2.3", -1, 0, {}, 0},
      {"", -1, 0, {}, 0},
  };
  for (auto &c : cases) {
    // No row expects 0xee, so a byte that in4_pton leaves unwritten shows up in the comparison.
    u8 out[4] = {0xee, 0xee, 0xee, 0xee};
    const char *end = nullptr;
    KT_EXPECT_EQ(t, in4_pton(c.text, -1, out, c.delim, &end), c.ok);
    KT_EXPECT_EQ(t, (int)(end - c.text), c.stop);
    if (c.ok) KT_EXPECT_MEMEQ(t, out, c.bytes, 4);
    if (in4_pton(c.text, -1, out, c.delim, nullptr) != c.ok) ktest_note("in4_pton %s", c.text);
  }
  // The length bounds the text.
  u8 out[4];
  KT_EXPECT_EQ(t, in4_pton("1.2.3.45", 7, out, -1, nullptr), 1);
  KT_EXPECT_EQ(t, out[3], 4);
  // in_aton reads without checks.
  KT_EXPECT_EQ(t, in_aton("192.168.1.2"), __builtin_bswap32(0xc0a80102u));
  KT_EXPECT_EQ(t, in_aton("10.1"), __builtin_bswap32(0x0a010000u));
}

// A group holds at most four digits after its leading zeros: "0000ef" is 0xef, but "12345" is
// refused. A "::" must stand for at least one group, so it is accepted after seven groups and
// refused beside eight. A dotted tail counts as two groups: six before it fill the address, five
// leave it short, and six with a "::" leave that nothing to stand for.
void t_ipv6_texts(struct ktest *t) {
  const struct {
    const char *text;
    int ok;
    u8 bytes[16];
  } cases[] = {
      {"::", 1, {}},
      {"::1", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"fe80::1", 1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1:2:3:4:5:6:7:8", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"1:2:3:4:5:6:7::", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"ABCD:0000ef::", 1, {0xab, 0xcd, 0, 0xef}},
      {"::ffff:1.2.3.4", 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", 1, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"", 0, {}},
      {":1::", 0, {}},
      {":::", 0, {}},
      {"1::2::3", 0, {}},
      {"1:2:3:4:5:6:7", 0, {}},
      {"1:2:3:4:5:6:7:8:", 0, {}},
      {"1:2:3:4:5:6:7:8::", 0, {}},
      {"1::2:3:4:5:6:7:8", 0, {}},
      {"12345::", 0, {}},
      {"1:2:3:4:5:1.2.3.4", 0, {}},
      {"1.2.3.4", 0, {}},
      {"1:2:3:4:5:6::1.2.3.4", 0, {}},
      {"::1.2.3", 0, {}},
      {"g::", 0, {}},
  };
  for (auto &c : cases) {
    u8 out[16];
    // Zero groups must be written by in6_pton, not merely left alone; the filler exposes those it
    // skips.
    memset(out, 0xee, sizeof(out));
    int ok = in6_pton(c.text, -1, out, -1, nullptr);
    KT_EXPECT_EQ(t, ok, c.ok);
    if (ok != c.ok) ktest_note("in6_pton %s", c.text);
    if (c.ok && ok) KT_EXPECT_MEMEQ(t, out, c.bytes, 16);
  }
  // A delimiter ends the address; the end points at it.
  u8 out[16];
  const char *end = nullptr;
  const char *text = "fe80::2%eth0";
  KT_EXPECT_EQ(t, in6_pton(text, -1, out, '%', &end), 1);
  KT_EXPECT_EQ(t, (int)(end - text), 7);
}

// The scope after '%' may be a number or an interface name. An unknown name is an error for the
// link-local fe80::1, but 2001:db8::1 is accepted with scope 0. A port may be decimal or 0x hex
// and must fit in 16 bits, so 70000 is refused; a null port gives 0.
void t_scoped_addresses(struct ktest *t) {
  struct sockaddr_storage ss;
  const struct {
    unsigned short af;
    const char *text, *port;
    int err;
    unsigned short family;
    u16 port_host;
    u32 scope;
  } cases[] = {
      {AF_INET, "10.0.0.1", "80", 0, AF_INET, 80, 0},
      {AF_INET, "10.0.0.1", "0x10", 0, AF_INET, 16, 0},
      {AF_INET, "10.0.0.1:1", nullptr, -EINVAL, 0, 0, 0},
      {AF_INET, "10.0.0.1", "70000", -EINVAL, 0, 0, 0},
      {AF_INET6, "fe80::1%7", nullptr, 0, AF_INET6, 0, 7},
      {AF_INET6, "fe80::1%lo", nullptr, 0, AF_INET6, 0, 1},
      {AF_INET6, "fe80::1%nodev", nullptr, -EINVAL, 0, 0, 0},
      {AF_INET6, "2001:db8::1%nodev", nullptr, 0, AF_INET6, 0, 0},
      {AF_UNSPEC, "10.0.0.1", nullptr, 0, AF_INET, 0, 0},
      {AF_UNSPEC, "::1", "443", 0, AF_INET6, 443, 0},
      {7, "10.0.0.1", nullptr, -EINVAL, 0, 0, 0},
  };
  for (auto &c : cases) {
    int err = inet_pton_with_scope(&init_net, c.af, c.text, c.port, &ss);
    KT_EXPECT_EQ(t, err, c.err);
    if (err != c.err) ktest_note("inet_pton_with_scope %s", c.text);
    // Fields are compared only when success was both expected and returned, as a failed call need
    // not have filled ss.
    if (err || c.err) continue;
    KT_EXPECT_EQ(t, ss.ss_family, c.family);
    if (c.family == AF_INET) {
      KT_EXPECT_EQ(t, ((struct sockaddr_in *)&ss)->sin_port, __builtin_bswap16(c.port_host));
    } else {
      KT_EXPECT_EQ(t, ((struct sockaddr_in6 *)&ss)->sin6_port, __builtin_bswap16(c.port_host));
      KT_EXPECT_EQ(t, ((struct sockaddr_in6 *)&ss)->sin6_scope_id, c.scope);
    }
  }
  KT_EXPECT_EQ(t, inet_pton_with_scope(&init_net, AF_INET, "0.0.0.0", nullptr, &ss), 0);
  KT_EXPECT_TRUE(t, inet_addr_is_any(&ss));
  KT_EXPECT_EQ(t, inet_pton_with_scope(&init_net, AF_INET6, "::", nullptr, &ss), 0);
  KT_EXPECT_TRUE(t, inet_addr_is_any(&ss));
  // "::1" differs from "::" in its last bit alone and must not count as unspecified.
  KT_EXPECT_EQ(t, inet_pton_with_scope(&init_net, AF_INET6, "::1", nullptr, &ss), 0);
  KT_EXPECT_FALSE(t, inet_addr_is_any(&ss));
}

// A 12-byte transport header and payload whose field at offset 6 covers
// the pseudo header of the given addresses (4 or 16 bytes each).
struct csum_packet {
  struct skbuff *skb;
  u8 *data;
  __sum16 *field;
};
// The bytes run 0x11, 0x22 up to 0xcc, with the two of the checksum field zeroed, as full_sum
// needs. The caller frees the skb.
csum_packet csum_packet_new() {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  u8 *data = (u8 *)skb_put(skb, 12);
  for (int i = 0; i < 12; i++) data[i] = (u8)(0x11 * (i + 1));
  data[6] = data[7] = 0;
  return {skb, data, (__sum16 *)(data + 6)};
}
// The field must be zero on entry, because csum_partial runs over all 12 bytes including it. The
// result is folded and inverted, as a header stores it.
__sum16 full_sum(const u8 *data, const void *src, const void *dst, unsigned int alen) {
  __wsum body = csum_partial(data, 12, 0);
  if (alen == 4) return csum_tcpudp_magic(*(const __be32 *)src, *(const __be32 *)dst, 12, 17, body);
  return csum_ipv6_magic((const u8 *)src, (const u8 *)dst, 12, 17, body);
}

void t_proto_csum_replace(struct ktest *t) {
  const __be32 a4 = 0x0100000a, b4 = 0x0200a8c0, d4 = 0x0302010a;
  const __be32 a6[4] = {0x000080fe, 0, 0, 0x01000000}, b6[4] = {0x0db80120, 0x00000100, 0, 0x0a000000},
               d6[4] = {0x000080fe, 0, 0, 0x02000000};
  const unsigned int lengths[] = {4, 16};
  for (unsigned int alen : lengths) {
    const void *a = alen == 4 ? (const void *)&a4 : a6, *b = alen == 4 ? (const void *)&b4 : b6;
    const void *d = alen == 4 ? (const void *)&d4 : d6;
    auto replace = [&](csum_packet &p, bool pseudo) {
      if (alen == 4) inet_proto_csum_replace4(p.field, p.skb, a4, b4, pseudo);
      else inet_proto_csum_replace16(p.field, p.skb, a6, b6, pseudo);
    };
    // No offload: the field follows the new source address.
    csum_packet p = csum_packet_new();
    p.skb->ip_summed = CHECKSUM_NONE;
    *p.field = full_sum(p.data, a, d, alen);
    replace(p, true);
    // The updated value is kept aside and the field zeroed, since full_sum would otherwise add the
    // checksum into itself.
    __sum16 got = *p.field;
    *p.field = 0;
    KT_EXPECT_EQ(t, got, full_sum(p.data, b, d, alen));
    kfree_skb(p.skb);
    // A full receive sum follows the field's change too.
    p = csum_packet_new();
    p.skb->ip_summed = CHECKSUM_COMPLETE;
    *p.field = full_sum(p.data, a, d, alen);
    // Taken after the field is filled in, so this sum covers the field and has to change along
    // with it.
    p.skb->csum = csum_partial(p.data, 12, 0);
    replace(p, true);
    // Both are folded first, as two 32-bit sums of the same data may differ before folding.
    KT_EXPECT_EQ(t, csum_fold(p.skb->csum), csum_fold(csum_partial(p.data, 12, 0)));
    got = *p.field;
    *p.field = 0;
    KT_EXPECT_EQ(t, got, full_sum(p.data, b, d, alen));
    kfree_skb(p.skb);
    // Left to the device: the field holds the pseudo-header sum, folded, not inverted;
    // a value outside the pseudo header leaves it alone.
    p = csum_packet_new();
    p.skb->ip_summed = CHECKSUM_PARTIAL;
    // With zero data only the pseudo header contributes to full_sum, and the ~ undoes its final
    // inversion.
    u8 zeros[12] = {};
    *p.field = (__sum16)~full_sum(zeros, a, d, alen);
    replace(p, false);
    KT_EXPECT_EQ(t, *p.field, (__sum16)~full_sum(zeros, a, d, alen));
    replace(p, true);
    KT_EXPECT_EQ(t, *p.field, (__sum16)~full_sum(zeros, b, d, alen));
    kfree_skb(p.skb);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_proto_csum_replace),
    KTEST_CASE(t_ipv4_texts),
    KTEST_CASE(t_ipv6_texts),
    KTEST_CASE(t_scoped_addresses),
};

} // namespace

KTEST_SUITE(inet_addr_text, cases);
