// IPv6 core services: address classification, prefix helpers, the
// protocol table's first-come slots, and the extension-header walks over
// packets built byte by byte (hop-by-hop, routing, fragment, authentication,
// destination options, truncated and later-fragment cases).
#include "net/checksum.h"
#include "net/ipv6.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "net/addrconf.h"
#include "../../core/tests/dev_fixture.h"
#include "nolvo/string.h"
#include "in6_addr_fixture.h"

namespace {

using in6_addr_fixture::a6;

// All eight groups, first to last.
struct in6_addr a8(u16 g0, u16 g1, u16 g2, u16 g3, u16 g4, u16 g5, u16 g6, u16 g7) {
  struct in6_addr a;
  const u16 g[8] = {g0, g1, g2, g3, g4, g5, g6, g7};
  // The groups come in as host numbers such as 0x2001 and are stored in network byte order. The
  // swap is unconditional, so the fixture relies on a little-endian host.
  for (int i = 0; i < 8; i++) a.s6_addr16[i] = __builtin_bswap16(g[i]);
  return a;
}

// Checks the exact type word of each address first, then the prefix compare, bit and masking
// helpers on addresses chosen to sit on a boundary.
void t_address_types(struct ktest *t) {
  // G, L and S are scope values kept above the low 16 bits: the scope digit of a multicast address
  // shifted left by 16. ff0e gives 0xe0000, ff02 gives 0x20000 and ff05 gives 0x50000; the ff01
  // row spells out its 0x10000.
  constexpr u32 U = IPV6_ADDR_UNICAST, G = 0xe0000, L = 0x20000, S = 0x50000;
  struct {
    struct in6_addr a;
    u32 want;
  } cases[] = {
      {a6(0x2001, 0xdb8, 0, 0, 1), U | G},
      {a6(0xc000), U | G},
      {a6(0xe000), U | G},  // none of the special ranges: global
      {a6(0xff01, 0, 0, 0, 1), IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK | 0x10000},
      {a6(0xff02, 0, 0, 0, 1), IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | L},
      {a6(0xff05, 0, 0, 0, 2), IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL | S},
      {a6(0xff0e, 0, 0, 0, 1), IPV6_ADDR_MULTICAST | G},
      {a6(0xfe80, 0, 0, 0, 1), U | IPV6_ADDR_LINKLOCAL | L},
      {a6(0xfebf, 0, 0, 0, 1), U | IPV6_ADDR_LINKLOCAL | L},
      {a6(0xfec0, 0, 0, 0, 1), U | IPV6_ADDR_SITELOCAL | S},
      {a6(0xfd00, 0, 0, 0, 1), U | G},
      {a6(0), IPV6_ADDR_ANY},
      {a6(0, 0, 0, 0, 1), U | IPV6_ADDR_LOOPBACK | L},
      {a6(0, 0, 0, 0xc000, 0x0201), U | IPV6_ADDR_COMPATV4 | G},
      {a6(0, 0, 0xffff, 0xc000, 0x0201), IPV6_ADDR_MAPPED | G},
      {a6(0, 0, 0x1234, 0, 1), U | G},
  };
  for (auto &c : cases) {
    // The whole word is compared, so a stray extra flag fails a row just as a missing one does.
    u32 got = __ipv6_addr_type(&c.a);
    if (got != c.want) KT_FAIL(t, "%pI6c: %#x, want %#x", &c.a, got, c.want);
  }
  // 0xdb8 and 0xdb9 differ only in their last bit, which is bit 31 counted from 0 at the front of
  // the address. The first 31 bits therefore match, 32 do not, and the first difference is
  // reported as 31.
  struct in6_addr x = a6(0x2001, 0xdb8), y = a6(0x2001, 0xdb9);
  KT_EXPECT_TRUE(t, ipv6_prefix_equal(&x, &y, 31));
  KT_EXPECT_FALSE(t, ipv6_prefix_equal(&x, &y, 32));
  KT_EXPECT_EQ(t, ipv6_addr_diff(&x, &y), 31);
  // Equal addresses have no differing bit, and the result is then the full length, 128.
  KT_EXPECT_EQ(t, ipv6_addr_diff(&x, &x), 128);
  // 0x2001 starts with the bits 0010, so bit 2 is the first one set.
  KT_EXPECT_EQ(t, ipv6_addr_bit(&x, 2), 1);
  KT_EXPECT_EQ(t, ipv6_addr_bit(&x, 128), 0);  // past the address
  // Prefixes, into another address and in place.
  static const struct {
    int plen;
    struct in6_addr want;
  } prefixes[] = {
      {-1, a6(0)},
      {0, a6(0)},
      {24, a6(0x2001, 0xd00)},
      {32, a6(0x2001, 0xdb8)},
      {71, a8(0x2001, 0xdb8, 0x1234, 0x5678, 0x9a00, 0, 0, 0)},
      {128, a8(0x2001, 0xdb8, 0x1234, 0x5678, 0x9abc, 0xdef0, 0x1122, 0x3344)},
      {200, a8(0x2001, 0xdb8, 0x1234, 0x5678, 0x9abc, 0xdef0, 0x1122, 0x3344)},
  };
  // Lengths outside 0 to 128 behave like the nearest bound: -1 clears everything and 200 keeps
  // everything. /71 keeps eight whole bytes and seven bits of the ninth; 0x9a has its last bit
  // clear already, so it stays whole while 0xbc after it becomes 0.
  const struct in6_addr full = a8(0x2001, 0xdb8, 0x1234, 0x5678, 0x9abc, 0xdef0, 0x1122, 0x3344);
  for (auto &c : prefixes) {
    struct in6_addr other, self = full;
    ipv6_addr_prefix(&other, &full, c.plen);
    // Source and destination are the same object here, so the helper must not clear bytes it has
    // yet to read.
    ipv6_addr_prefix(&self, &self, c.plen);
    if (!ipv6_addr_equal(&other, &c.want) || !ipv6_addr_equal(&self, &c.want))
      KT_FAIL(t, "/%d: %pI6c and in place %pI6c, want %pI6c", c.plen, &other, &self, &c.want);
  }
}

// Only fills the handler slot; the table test adds and removes entries without delivering a
// packet.
int no_handler(struct skbuff *) { return 0; }


void t_protocol_table(struct ktest *t) {
  // The two entries have equal contents, so the refusals below show that a slot belongs to the
  // entry's address and not to what it holds.
  const struct inet6_protocol_entry one = {no_handler, nullptr, INET6_PROTO_FINAL}, two = one;
  constexpr unsigned char P = 253;
  KT_EXPECT_EQ(t, inet6_add_protocol(&one, P), 0);
  KT_EXPECT_EQ(t, inet6_add_protocol(&two, P), -1);
  KT_EXPECT_EQ(t, inet6_del_protocol(&two, P), -1);
  KT_EXPECT_TRUE(t, ipv6_protocol_table[P] == &one);
  // The table keeps a pointer to this local entry, so it has to be taken out before the function
  // returns.
  KT_EXPECT_EQ(t, inet6_del_protocol(&one, P), 0);
  KT_EXPECT_TRUE(t, ipv6_protocol_table[P] == nullptr);
}

// An IPv6 header with next header nh, then the given extension bytes.
struct skbuff *packet(u8 nh, const u8 *ext, unsigned int len) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  // Marked while the buffer is still empty, so the network header is the first byte put next.
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40);
  // The high four bits of the first byte carry the version, 6. The payload length in bytes 4 and 5
  // stays zero in these packets.
  h[0] = 0x60;
  h[6] = nh;
  memcpy(skb_put(skb, len), ext, len);
  return skb;
}

// Runs two walkers over the same packets: ipv6_find_hdr, which looks for a target or the last
// header, and ipv6_skip_exthdr, which steps over what it can. Offsets count from the IPv6 header,
// so the chain of three 8-byte headers ends at 40 + 24 = 64.
void t_header_walks(struct ktest *t) {
  // hop-by-hop (8) -> routing (8, segments left 0) -> fragment (offset 0) -> TCP
  const u8 chain[] = {43, 0, 1, 0, 0, 0, 0, 0,     // hop-by-hop, next routing
                      44, 0, 0, 0, 0, 0, 0, 0,     // routing: segments left 0, next fragment
                      6, 0, 0, 0, 0, 0, 0, 1,      // fragment: offset 0, next TCP
                      0, 0, 0, 0};
  // authentication ((2 + 2) * 4 = 16) -> destination options -> UDP
  const u8 auth[] = {60, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                     17, 0, 1, 4, 9, 9, 9, 9};
  // a later fragment: offset 185 * 8
  const u8 later[] = {17, 0, 0x05, 0xc8, 0, 0, 0, 1};
  const u8 none[] = {59, 0, 0, 0, 0, 0, 0, 0};
  // One byte cannot hold even the next-header and length pair that an extension header begins
  // with.
  const u8 truncated[] = {43};
  struct {
    const char *what;
    u8 nh;
    const u8 *ext;
    unsigned int len;
    // A target of -1 asks for whatever ends the chain. want is a header number or a negative
    // errno, and want_off counts only when a header was found.
    int target, want, want_off, flags_in, flags_out;
    int skip_want;  // ipv6_skip_exthdr from 40, -1 when refused
    u8 skip_nh;
  } cases[] = {
      {"upper layer", 0, chain, sizeof(chain), -1, 6, 64, 0, IP6_FH_F_FRAG, 64, 6},
      {"the routing header", 0, chain, sizeof(chain), 43, 43, 48, 0, 0, 64, 6},
      {"routing with no segments left skipped", 0, chain, sizeof(chain), 43, -ENOENT, 0, IP6_FH_F_SKIP_RH,
       IP6_FH_F_SKIP_RH | IP6_FH_F_FRAG, 64, 6},
      {"authentication length", 51, auth, sizeof(auth), -1, 17, 64, 0, 0, 64, 17},
      {"stop at authentication", 51, auth, sizeof(auth), -1, 51, 40, IP6_FH_F_AUTH, IP6_FH_F_AUTH, 64, 17},
      {"later fragment", 44, later, sizeof(later), -1, 17, 0, 0, IP6_FH_F_FRAG, 40, 44},
      {"later fragment, other target", 44, later, sizeof(later), 6, -ENOENT, 0, 0, IP6_FH_F_FRAG, 40, 44},
      {"no next header", 0, none, sizeof(none), -1, 59, 48, 0, 0, -1, 0},
      {"truncated", 0, truncated, sizeof(truncated), -1, -EBADMSG, 0, 0, 0, -1, 0},
  };
  for (auto &c : cases) {
    struct skbuff *skb = packet(c.nh, c.ext, c.len);
    unsigned int off = 0;
    unsigned short fragoff = 0;
    // The flags go in as requests and come back with what was met added, so each row gets its own
    // copy.
    int flags = c.flags_in;
    int got = ipv6_find_hdr(skb, &off, c.target, &fragoff, &flags);
    // The flags are compared on failures too: a search that misses its target still reports the
    // fragment header it passed.
    if (got != c.want || (got >= 0 && (int)off != c.want_off) || flags != c.flags_out)
      KT_FAIL(t, "%s: %d at %u flags %d", c.what, got, off, flags);
    u8 nh = c.nh;
    __be16 fo;
    // On a later fragment this walker stops at the fragment header itself (40, next 44), while
    // ipv6_find_hdr returns the 17 named inside it and leaves the offset at 0.
    int skip = ipv6_skip_exthdr(skb, 40, &nh, &fo);
    if (skip != c.skip_want || (skip >= 0 && nh != c.skip_nh)) KT_FAIL(t, "%s: skip %d next %u", c.what, skip, nh);
    kfree_skb(skb);
  }
  // Options: Pad1, PadN of 2, then type 5 in the header's last byte.
  const u8 opts[] = {17, 0, 0, 1, 2, 0, 0, 5};
  struct skbuff *skb = packet(0, opts, sizeof(opts));
  // Options start at 42, after the two fixed bytes: Pad1 takes 42, PadN takes 43 to 46, and type 5
  // sits at 47.
  KT_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 5), 47);
  KT_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 9), -1);  // type 5's length byte lies past the header
  kfree_skb(skb);
  const u8 opts2[] = {17, 0, 0, 5, 2, 0, 0, 0};
  skb = packet(0, opts2, sizeof(opts2));
  KT_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 5), 43);
  // Type 5 spans 43 to 46 and Pad1 takes 47, so the search reaches the header's end at 48 without
  // a match.
  KT_EXPECT_EQ(t, ipv6_find_tlv(skb, 40, 7), -1);
  // The fragment header goes after hop-by-hop and routing, before destination options.
  const u8 frag_chain[] = {43, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0};
  kfree_skb(skb);
  skb = packet(0, frag_chain, sizeof(frag_chain));
  u8 *nhp;
  // 40 + 8 + 8 = 56 is where a fragment header would be inserted. nhp points at the next-header
  // byte of the routing header before it, which still names destination options, 60.
  KT_EXPECT_EQ(t, ip6_find_1stfragopt(skb, &nhp), 56);
  KT_EXPECT_EQ(t, *nhp, 60);
  kfree_skb(skb);
}

// An MLD packet: IPv6 header, hop-by-hop (router alert), ICMPv6 message of
// len bytes with type, a group address, a right or wrong checksum, and
// extra bytes trailing the packet.
struct skbuff *mld_packet(u8 type, unsigned int len, const struct in6_addr &src, const struct in6_addr &dst,
                          const struct in6_addr &group, bool good_sum, u8 first_nh, unsigned int trailer) {
  struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
  skb_reset_network_header(skb);
  u8 *h = skb_put_zero(skb, 40);
  h[0] = 0x60;
  // The payload length covers the hop-by-hop header and the message but not the trailer: a 24-byte
  // message gives 32.
  h[4] = (u8)((8 + len) >> 8);
  h[5] = (u8)(8 + len);
  // 0 announces the hop-by-hop header. Passing 58 leaves the same bytes in place but names ICMPv6
  // directly.
  h[6] = first_nh;
  memcpy(h + 8, &src, 16);
  memcpy(h + 24, &dst, 16);
  const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
  memcpy(skb_put(skb, 8), hbh, 8);
  u8 *m = skb_put_zero(skb, len);
  m[0] = type;
  // A message shorter than 24 bytes has no room for the group after its 8-byte start.
  if (len >= 24) memcpy(m + 8, &group, 16);
  // Summed while the checksum field is still zero and after the type and group are written; the
  // pseudo-header adds both addresses, the length and protocol 58.
  __sum16 sum = csum_ipv6_magic(h + 8, h + 24, len, 58, csum_partial(m, (int)len, 0));
  if (!good_sum) sum = (__sum16)(sum ^ 0x0101);
  memcpy(m + 2, &sum, 2);
  // Appended after the sum and outside the payload length, so a check that ran to the buffer's end
  // would get a wrong sum.
  if (trailer) memset(skb_put(skb, trailer), 0xab, trailer);
  return skb;
}

void t_mld_check(struct ktest *t) {
  const struct in6_addr ll = a6(0xfe80, 0, 0, 0, 1), global = a6(0x2001, 0xdb8, 0, 0, 1),
                        all_nodes = a6(0xff02, 0, 0, 0, 1), other = a6(0xff02, 0, 0, 0, 0x16), any = {},
                        group = a6(0xff12, 0, 0, 0, 5);
  struct {
    const char *what;
    u8 type;
    unsigned int len;
    struct in6_addr src, dst, group;
    bool good_sum;
    u8 first_nh;
    unsigned int trailer;
    // The errors tell cases apart: -ENOMSG when no hop-by-hop header leads, -ENODATA when the
    // message is too short or of another type, and -EINVAL for a listener message that breaks a
    // rule.
    int want;
  } cases[] = {
      {"report", 131, 24, ll, other, group, true, 0, 0, 0},
      {"done", 132, 24, ll, other, group, true, 0, 0, 0},
      {"v2 report", 143, 28, ll, other, group, true, 0, 0, 0},
      {"general query", 130, 24, ll, all_nodes, any, true, 0, 0, 0},
      {"general query elsewhere", 130, 24, ll, other, any, true, 0, 0, -EINVAL},
      {"query from a global source", 130, 24, global, other, group, true, 0, 0, -EINVAL},
      {"v2 query too short", 130, 26, ll, other, group, true, 0, 0, -EINVAL},
      {"v2 query", 130, 28, ll, other, group, true, 0, 0, 0},
      {"bad checksum", 131, 24, ll, other, group, false, 0, 0, -EINVAL},
      {"checksum over the message only", 131, 24, ll, other, group, true, 0, 7, 0},
      {"no hop-by-hop", 131, 24, ll, other, group, true, 58, 0, -ENOMSG},
      {"short message", 131, 16, ll, other, group, true, 0, 0, -ENODATA},
      {"echo request", 128, 24, ll, other, group, true, 0, 0, -ENODATA},
  };
  for (auto &c : cases) {
    struct skbuff *skb = mld_packet(c.type, c.len, c.src, c.dst, c.group, c.good_sum, c.first_nh, c.trailer);
    int got = ipv6_mc_check_mld(skb);
    if (got != c.want) KT_FAIL(t, "%s: %d, want %d", c.what, got, c.want);
    kfree_skb(skb);
  }
}

int address_events, validator_verdict;
int on_address(struct notifier_block *, unsigned long event, void *) {
  // Summing the event numbers shows which calls arrived: 1 and 2 make 3, and a stray 4 after
  // unregistering would make 7.
  address_events += (int)event;
  return NOTIFY_DONE;
}
int on_validate(struct notifier_block *, unsigned long, void *) { return validator_verdict; }

void t_chains_and_release(struct ktest *t) {
  // Both blocks live on the stack while linked into global chains, so each must be unregistered
  // before the function returns.
  struct notifier_block a = {on_address, nullptr, 0}, v = {on_validate, nullptr, 0};
  register_inet6addr_notifier(&a);
  address_events = 0;
  inet6addr_notifier_call_chain(1, nullptr);
  inet6addr_notifier_call_chain(2, nullptr);
  KT_EXPECT_EQ(t, address_events, 3);
  unregister_inet6addr_notifier(&a);
  inet6addr_notifier_call_chain(4, nullptr);
  KT_EXPECT_EQ(t, address_events, 3);
  register_inet6addr_validator_notifier(&v);
  // The errno is encoded as a notifier result here and decoded again after the chain call, so the
  // check covers the verdict's whole way through the chain.
  validator_verdict = notifier_from_errno(-EADDRNOTAVAIL);
  KT_EXPECT_EQ(t, notifier_to_errno(inet6addr_validator_notifier_call_chain(1, nullptr)), -EADDRNOTAVAIL);
  validator_verdict = NOTIFY_DONE;
  KT_EXPECT_EQ(t, inet6addr_validator_notifier_call_chain(1, nullptr), NOTIFY_DONE);
  unregister_inet6addr_validator_notifier(&v);
  // A record whose last reference goes while it is not marked dead is kept and reported.
  struct net_device *dev = dev_test::tst_create();
  KT_ASSERT_TRUE(t, dev != nullptr);
  // Zeroed memory leaves the dead mark unset, which is the state this case needs.
  auto *idev = (struct inet6_device *)kzalloc(sizeof(struct inet6_device), GFP_KERNEL);
  // An empty list head points to itself, so zeroed memory alone would not be a valid empty list.
  INIT_LIST_HEAD(&idev->addr_list);
  idev->dev = dev;
  dev_hold(dev);
  ktest_capture_buffer<512> cap;
  cap.start();
  in6_dev_finish_destroy(idev);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("Freeing alive inet6 device"), 1u);
  // The refused destroy left the record allocated, so the test frees it itself.
  kfree(idev);
  dev_test::tst_destroy(dev);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_address_types),
    KTEST_CASE(t_protocol_table),
    KTEST_CASE(t_header_walks),
    KTEST_CASE(t_mld_check),
    KTEST_CASE(t_chains_and_release),
};

} // namespace

KTEST_SUITE(ipv6_core, cases);
