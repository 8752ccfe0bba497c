// The flow dissector over crafted headers (IPv4, IPv6 and its extension
// headers, VLAN, PPPoE, MPLS, ARP, GRE, IP-in-IP, ports, fragments, short
// headers) and the flow hashes: both directions alike, the flow label,
// the caller's key, the payload offset.
#include "net/flow_dissector.h"
#include "net/ip6_route.h"
#include "net/nf_conntrack.h"
#include "net/skbuff.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"
#include "skbuff_fixture.h"

namespace {

// Bytes of a packet, built header by header.
struct pkt {
  // The appending methods do not check for room, so a row's headers must stay within these 512
  // bytes. Bytes from n on are not initialised.
  u8 b[512];
  // Both the next write position and the packet's length so far.
  int n = 0;
  pkt &u8s(const u8 *p, int len) {
    memcpy(b + n, p, len);
    n += len;
    return *this;
  }
  pkt &be16(u16 v) {
    b[n++] = (u8)(v >> 8);
    b[n++] = (u8)v;
    return *this;
  }
  pkt &be32(u32 v) { return be16((u16)(v >> 16)).be16((u16)v); }
  // Total length and checksum are left 0. An ihl of 7 makes the first word 0x4700 and adds two
  // option words; an ihl of 4 writes 0x4400 but still 20 bytes, so the walk has to refuse the
  // header for its field and not for being short.
  pkt &ipv4(u8 proto, u32 src, u32 dst, u16 frag = 0, int ihl = 5) {
    be16((u16)(0x4000 | ihl << 8)).be16(0).be16(1).be16(frag);
    b[n++] = 64;
    b[n++] = proto;
    be16(0).be32(src).be32(dst);
    for (int i = 5; i < ihl; i++) be32(0x01010101);  // options (no-ops)
    return *this;
  }
  // The label shares the first word with the version and must fit 20 bits. The two addresses
  // differ in their last byte only, by default 1 and 2.
  pkt &ipv6(u8 next, u32 label, u8 last_src = 1, u8 last_dst = 2) {
    be32(0x60000000u | label).be16(0);
    b[n++] = next;
    b[n++] = 64;
    be32(0x20010db8).be32(0).be32(0).be32(last_src);
    be32(0x20010db8).be32(0).be32(0).be32(last_dst);
    return *this;
  }
  pkt &ext6(u8 next, u8 len8) {  // an options header of (len8 + 1) * 8 bytes
    b[n++] = next;
    b[n++] = len8;
    for (int i = 2; i < (len8 + 1) * 8; i++) b[n++] = 1;
    return *this;
  }
  // The offset counts 8-byte units and sits above three low bits, the lowest of which says that
  // more fragments follow: 8 units without more gives 0x0040, a first fragment 0x0001.
  pkt &frag6(u8 next, u16 offset_units, bool more) {
    b[n++] = next;
    b[n++] = 0;
    return be16((u16)(offset_units << 3 | (more ? 1 : 0))).be32(0x1234);
  }
  pkt &ports(u16 s, u16 d) { return be16(s).be16(d); }
  pkt &udp(u16 s, u16 d) { return ports(s, d).be16(8).be16(0); }
  // The header length in words goes into the top four bits beside the flags: doff 5 with 0x012
  // gives 0x5012.
  pkt &tcp(u16 s, u16 d, u16 flags, u8 doff = 5) {
    ports(s, d).be32(1).be32(0).be16((u16)(doff << 12 | flags)).be16(1000).be16(0).be16(0);
    for (int i = 5; i < doff; i++) be32(0x01010101);
    return *this;
  }
  pkt &icmp(u8 type, u8 code, u16 id) { return be16((u16)(type << 8 | code)).be16(0).be16(id).be16(1); }
  // A tag names the type of what follows it; its own type comes from the header before it or, for
  // the first, from the row's proto.
  pkt &vlan(u16 tci, u16 next) { return be16(tci).be16(next); }
  pkt &eth_type(u16 type) {
    for (int i = 0; i < 12; i++) b[n++] = (u8)(i + 1);
    return be16(type);
  }
};

// Every key the walk fills from headers.
struct all_keys {
  // The walk finds members through the offsets registered in all_desc, so a new member is filled
  // only once it has an entry there too.
  struct flow_key_control control;
  struct flow_key_basic basic;
  struct flow_key_ipv4_addrs v4;
  struct flow_key_ipv6_addrs v6;
  struct flow_key_ports ports;
  struct flow_key_icmp icmp;
  struct flow_key_arp arp;
  struct flow_key_vlan vlan, cvlan;
  u32 flow_label;
  struct flow_key_keyid gre, entropy;
  struct flow_key_mpls mpls;
  struct flow_key_tcp tcp;
  struct flow_key_ip ip;
  struct flow_key_tipc tipc;
};

struct flow_dissector_desc *all_desc() {
  static struct flow_dissector_desc desc;
  static bool done;
  // The descriptor does not depend on the row, so it is built on the first call and reused.
  if (!done) {
    const struct flow_dissector_key keys[] = {
        {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(all_keys, control)},
        {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(all_keys, basic)},
        {FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(all_keys, v4)},
        {FLOW_DISSECTOR_KEY_IPV6_ADDRS, __builtin_offsetof(all_keys, v6)},
        {FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(all_keys, ports)},
        {FLOW_DISSECTOR_KEY_ICMP, __builtin_offsetof(all_keys, icmp)},
        {FLOW_DISSECTOR_KEY_ARP, __builtin_offsetof(all_keys, arp)},
        {FLOW_DISSECTOR_KEY_VLAN, __builtin_offsetof(all_keys, vlan)},
        {FLOW_DISSECTOR_KEY_CVLAN, __builtin_offsetof(all_keys, cvlan)},
        {FLOW_DISSECTOR_KEY_FLOW_LABEL, __builtin_offsetof(all_keys, flow_label)},
        {FLOW_DISSECTOR_KEY_GRE_KEYID, __builtin_offsetof(all_keys, gre)},
        {FLOW_DISSECTOR_KEY_MPLS_ENTROPY, __builtin_offsetof(all_keys, entropy)},
        {FLOW_DISSECTOR_KEY_MPLS, __builtin_offsetof(all_keys, mpls)},
        {FLOW_DISSECTOR_KEY_TCP, __builtin_offsetof(all_keys, tcp)},
        {FLOW_DISSECTOR_KEY_IP, __builtin_offsetof(all_keys, ip)},
        {FLOW_DISSECTOR_KEY_TIPC, __builtin_offsetof(all_keys, tipc)},
    };
    skb_flow_dissector_init(&desc, keys, sizeof(keys) / sizeof(keys[0]));
    done = true;
  }
  return &desc;
}

// Host order: pkt writes them big endian, and the checks swap them to compare with the keys.
constexpr u32 A = 0x0a000001, B = 0x0a000002;

struct row {
  const char *name;
  u16 proto;
  unsigned int flags;
  void (*build)(pkt &);
  // Cuts the length given to the dissector, not the bytes. For "ipv4 ports cut", 28 - 6 = 22 bytes
  // leave two of the UDP header: the walk still succeeds, but the ports stay 0.
  int cut;  // bytes dropped from the end
  bool ok;
  // Host order, and the last protocol reached: an inner header's type replaces the outer one, and
  // a failed walk still reports where it stopped.
  u16 n_proto;
  u8 ip_proto;
  // Offset from the start of the packet to where the walk ended, the sum of the headers passed.
  // For "gre key ipv4" it is 20 + (4 + 4 checksum + 4 key) + 20 = 52; for "gre v1 ppp" 20 + 16 +
  // 20, the 16 being 12 bytes of GRE and 4 of PPP.
  int thoff;  // -1: not checked
  // Bit 1 marks a fragment, 2 a first fragment and 4 an encapsulation, so a first fragment gives
  // 3, a later one 1 and a tunnel 4.
  u32 cflags;
  u32 ports;  // host-order source << 16 | destination
  // Further checks on keys that only this row fills; null when the common columns are enough.
  void (*more)(struct ktest *, const all_keys &);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// row.
const row rows[] = {
    {"ipv4 udp", 0x0800, 0, [](pkt &p) { p.ipv4(17, A, B).udp(1000, 53); }, 0, true, 0x0800, 17, 20, 0, 1000u << 16 | 53,
     [](struct ktest *t, const all_keys &k) {
       KT_EXPECT_EQ(t, k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS);
       KT_EXPECT_EQ(t, k.v4.src, __builtin_bswap32(A));
       KT_EXPECT_EQ(t, k.ip.ttl, 64);
     }},
    {"ipv4 options", 0x0800, 0, [](pkt &p) { p.ipv4(6, A, B, 0, 7).tcp(80, 9999, 0x012); }, 0, true, 0x0800, 6, 28, 0,
     80u << 16 | 9999, [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.tcp.flags, __builtin_bswap16(0x012)); }},
    {"ipv4 ihl 4", 0x0800, 0, [](pkt &p) { p.ipv4(17, A, B, 0, 4).udp(1, 2); }, 0, false, 0x0800, 0, 0, 0, 0, nullptr},
    {"ipv4 short", 0x0800, 0, [](pkt &p) { p.ipv4(17, A, B); }, 1, false, 0x0800, 0, 0, 0, 0, nullptr},
    {"ipv4 ports cut", 0x0800, 0, [](pkt &p) { p.ipv4(17, A, B).udp(1, 2); }, 6, true, 0x0800, 17, 20, 0, 0, nullptr},
    {"ipv4 first frag", 0x0800, 0, [](pkt &p) { p.ipv4(6, A, B, 0x2000).tcp(1, 2, 0x02); }, 0, true, 0x0800, 6, 20, 3, 0,
     [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.tcp.flags, 0); }},
    {"ipv4 first frag parsed", 0x0800, FLOW_DISSECTOR_F_PARSE_1ST_FRAG,
     [](pkt &p) { p.ipv4(6, A, B, 0x2000).tcp(1, 2, 0x02); }, 0, true, 0x0800, 6, 20, 3, 0,
     [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.tcp.flags, __builtin_bswap16(0x02)); }},
    {"ipv4 later frag", 0x0800, FLOW_DISSECTOR_F_PARSE_1ST_FRAG, [](pkt &p) { p.ipv4(17, A, B, 0x0010).udp(1, 2); }, 0,
     true, 0x0800, 17, 20, 1, 0, nullptr},
    {"icmp echo id 0", 0x0800, 0, [](pkt &p) { p.ipv4(1, A, B).icmp(8, 0, 0); }, 0, true, 0x0800, 1, 20, 0, 0,
     [](struct ktest *t, const all_keys &k) {
       KT_EXPECT_EQ(t, k.icmp.type, 8);
       // An id of 0 is reported as 1, so that 0 can mean that the message has no id.
       KT_EXPECT_EQ(t, k.icmp.id, 1);
     }},
    {"icmp unreachable", 0x0800, 0, [](pkt &p) { p.ipv4(1, A, B).icmp(3, 4, 77); }, 0, true, 0x0800, 1, 20, 0, 0,
     [](struct ktest *t, const all_keys &k) {
       KT_EXPECT_EQ(t, k.icmp.code, 4);
       // An unreachable message has no id field, so the 77 in that place must not be taken for
       // one.
       KT_EXPECT_EQ(t, k.icmp.id, 0);
     }},
    {"ah ports", 0x0800, 0, [](pkt &p) { p.ipv4(51, A, B).be32(0x32040000).ports(7, 8); }, 0, true, 0x0800, 51, 20, 0,
     7u << 16 | 8, nullptr},
    {"ipv6 tcp", 0x86dd, 0, [](pkt &p) { p.ipv6(6, 0).tcp(443, 5000, 0x010); }, 0, true, 0x86dd, 6, 40, 0,
     443u << 16 | 5000, [](struct ktest *t, const all_keys &k) {
       KT_EXPECT_EQ(t, k.control.addr_type, FLOW_DISSECTOR_KEY_IPV6_ADDRS);
       KT_EXPECT_EQ(t, k.v6.dst[15], 2);
     }},
    {"ipv6 label stops", 0x86dd, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, [](pkt &p) { p.ipv6(17, 0xabcde).udp(1, 2); }, 0,
     true, 0x86dd, 17, 40, 0, 0, [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.flow_label, 0xabcdeu); }},
    {"ipv6 hop and dest opts", 0x86dd, 0, [](pkt &p) { p.ipv6(0, 0).ext6(60, 1).ext6(17, 0).udp(3, 4); }, 0, true,
     0x86dd, 17, 64, 0, 3u << 16 | 4, nullptr},
    {"ipv6 first frag", 0x86dd, 0, [](pkt &p) { p.ipv6(44, 0).frag6(17, 0, true).udp(3, 4); }, 0, true, 0x86dd, 17, 48, 3,
     0, nullptr},
    {"ipv6 first frag parsed", 0x86dd, FLOW_DISSECTOR_F_PARSE_1ST_FRAG,
     [](pkt &p) { p.ipv6(44, 0).frag6(58, 0, true).icmp(128, 0, 9); }, 0, true, 0x86dd, 58, 48, 3, 0,
     [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.icmp.id, 9); }},
    {"ipv6 later frag", 0x86dd, FLOW_DISSECTOR_F_PARSE_1ST_FRAG, [](pkt &p) { p.ipv6(44, 0).frag6(17, 8, false).udp(3, 4); },
     0, true, 0x86dd, 17, 48, 1, 0, nullptr},
    {"ipv6 short", 0x86dd, 0, [](pkt &p) { p.ipv6(17, 0); }, 1, false, 0x86dd, 0, 0, 0, 0, nullptr},
    {"qinq", 0x8100, 0, [](pkt &p) { p.vlan(0xa00a, 0x8100).vlan(0x0014, 0x0800).ipv4(17, A, B).udp(5, 6); }, 0, true,
     0x0800, 17, 28, 0, 5u << 16 | 6, [](struct ktest *t, const all_keys &k) {
       // A tag's top three bits are the priority and its low twelve the id: 0xa00a gives 5 and 10,
       // 0x0014 gives 0 and 20. The TPID is the type that announced the tag, the eth_type the one
       // it announces.
       KT_EXPECT_EQ(t, k.vlan.vlan_id, 10);
       KT_EXPECT_EQ(t, k.vlan.vlan_priority, 5);
       KT_EXPECT_EQ(t, k.vlan.vlan_tpid, __builtin_bswap16(0x8100));
       KT_EXPECT_EQ(t, k.cvlan.vlan_id, 20);
       KT_EXPECT_EQ(t, k.cvlan.vlan_eth_type, __builtin_bswap16(0x0800));
     }},
    {"16 vlan tags", 0x8100, 0,
     [](pkt &p) {
       // Each tag announces another, so the header limit ends the walk after 16 * 4 = 64 bytes,
       // before the IPv4 header. That counts as success, with the protocol still 0x8100.
       for (int i = 0; i < 16; i++) p.vlan((u16)(i + 1), 0x8100);
       p.ipv4(17, A, B);
     },
     0, true, 0x8100, 0, 64, 0, 0, nullptr},
    {"pppoe ipv6", 0x8864, 0, [](pkt &p) { p.be16(0x1100).be16(1).be16(50).be16(0x57).ipv6(17, 0).udp(9, 10); }, 0, true,
     0x86dd, 17, 48, 0, 9u << 16 | 10, nullptr},
    {"pppoe lcp", 0x8864, 0, [](pkt &p) { p.be16(0x1100).be16(1).be16(50).be16(0xc021).be32(0); }, 0, false, 0x8864, 0, 8, 0,
     0, nullptr},
    {"mpls entropy", 0x8847, 0,
     [](pkt &p) { p.be32(100u << 12 | 64).be32(7u << 12 | 64).be32(0xabcdeu << 12 | 1 << 8 | 64); }, 0, true, 0x8847, 0,
     12, 0, 0, [](struct ktest *t, const all_keys &k) {
       // One bit for each entry read: three entries give binary 111.
       KT_EXPECT_EQ(t, k.mpls.used_lses, 7u);
       KT_EXPECT_EQ(t, k.mpls.ls[0].mpls_label, 100u);
       KT_EXPECT_EQ(t, k.mpls.ls[2].mpls_bos, 1u);
       // Label 7 in the second entry announces that the next one is the entropy label. The key
       // keeps that label in its place above the low 12 bits, in network order.
       KT_EXPECT_EQ(t, k.entropy.keyid, __builtin_bswap32(0xabcde000u));
     }},
    // Each entry past the first is a header step: after 12 tags, 4 entries reach the limit of 15.
    {"mpls after 12 vlan tags", 0x8100, 0,
     [](pkt &p) {
       // The last tag announces MPLS. None of the entries that follow has the bottom-of-stack bit,
       // so only the header limit can end the walk, at 12 * 4 + 4 * 4 = 64 bytes.
       for (int i = 0; i < 12; i++) p.vlan((u16)(i + 1), i < 11 ? 0x8100 : 0x8847);
       for (int i = 0; i < 8; i++) p.be32((u32)(100 + i) << 12 | 64);
     },
     0, true, 0x8847, 0, 12 * 4 + 4 * 4, 0, 0,
     [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.mpls.used_lses, 0xfu); }},
    {"arp request", 0x0806, 0,
     [](pkt &p) {
       p.be16(1).be16(0x0800).be16(0x0604).be16(1);
       // The 6-byte hardware addresses are split over two calls: the sender's is 0x0211 then
       // 0x22334455, followed by its IP A; the target's is six zero bytes, followed by B.
       p.be16(0x0211).be32(0x22334455).be32(A).be16(0).be32(0).be32(B);
     },
     0, true, 0x0806, 0, 0, 0, 0, [](struct ktest *t, const all_keys &k) {
       KT_EXPECT_EQ(t, k.arp.op, 1);
       KT_EXPECT_EQ(t, k.arp.tip, __builtin_bswap32(B));
       KT_EXPECT_EQ(t, k.arp.sha[1], 0x11);
     }},
    {"arp bad op", 0x0806, 0, [](pkt &p) { p.be16(1).be16(0x0800).be16(0x0604).be16(9).be32(0).be32(0).be32(0).be32(0).be32(0); },
     0, false, 0x0806, 0, 0, 0, 0, nullptr},
    {"gre key ipv4", 0x0800, 0, [](pkt &p) { p.ipv4(47, A, B).be16(0xa000).be16(0x0800).be32(0).be32(42).ipv4(6, B, A).tcp(1, 2, 0); },
     0, true, 0x0800, 6, 52, 4, 1u << 16 | 2, [](struct ktest *t, const all_keys &k) {
       KT_EXPECT_EQ(t, k.gre.keyid, __builtin_bswap32(42));
       KT_EXPECT_EQ(t, k.v4.src, __builtin_bswap32(B));  // the inner header's
     }},
    {"gre stop at encap", 0x0800, FLOW_DISSECTOR_F_STOP_AT_ENCAP,
     [](pkt &p) { p.ipv4(47, A, B).be16(0).be16(0x0800).ipv4(6, B, A).tcp(1, 2, 0); }, 0, true, 0x0800, 47, 24, 4, 0,
     nullptr},
    {"gre teb", 0x0800, 0, [](pkt &p) { p.ipv4(47, A, B).be16(0x1000).be16(0x6558).be32(5).eth_type(0x86dd).ipv6(17, 0).udp(7, 8); },
     0, true, 0x86dd, 17, 20 + 8 + 14 + 40, 4, 7u << 16 | 8, nullptr},
    {"gre routing", 0x0800, 0, [](pkt &p) { p.ipv4(47, A, B).be16(0x4000).be16(0x0800).ipv4(17, B, A).udp(1, 2); }, 0, true,
     0x0800, 47, 20, 0, 0, nullptr},
    {"gre v1 ppp", 0x0800, 0,
     [](pkt &p) { p.ipv4(47, A, B).be16(0x2081).be16(0x880b).be16(40).be16(0x0077).be32(1).be32(0xff030021).ipv4(17, B, A).udp(1, 2); },
     0, true, 0x0800, 17, 20 + 16 + 20, 4, 1u << 16 | 2,
     [](struct ktest *t, const all_keys &k) { KT_EXPECT_EQ(t, k.gre.keyid, __builtin_bswap32(0x77)); }},
    {"gre v1 no key", 0x0800, 0, [](pkt &p) { p.ipv4(47, A, B).be16(0x0001).be16(0x880b).be32(0); }, 0, false, 0x0800, 47, 20,
     0, 0, nullptr},
    {"ipip", 0x0800, 0, [](pkt &p) { p.ipv4(4, A, B).ipv4(17, B, A).udp(11, 12); }, 0, true, 0x0800, 17, 40, 4,
     11u << 16 | 12, nullptr},
    {"6in4 stop", 0x0800, FLOW_DISSECTOR_F_STOP_AT_ENCAP, [](pkt &p) { p.ipv4(41, A, B).ipv6(17, 0).udp(1, 2); }, 0, true,
     0x0800, 41, 20, 4, 0, nullptr},
    {"fcoe short", 0x8906, 0, [](pkt &p) { p.be32(0).be32(0); }, 0, false, 0x8906, 0, 0, 0, 0, nullptr},
    {"unknown", 0x1234, 0, [](pkt &p) { p.be32(0); }, 0, false, 0x1234, 0, 0, 0, 0, nullptr},
};

void t_table(struct ktest *t) {
  for (const row &r : rows) {
    pkt p;
    r.build(p);
    all_keys k;
    // Keys the walk does not reach must compare as 0, which the rows without ports rely on.
    memset(&k, 0, sizeof(k));
    int hlen = p.n - r.cut;
    // With no buffer, the data pointer, protocol, start offset 0 and length are all given by the
    // caller, so a packet can be cut at any byte.
    bool ok = __skb_flow_dissect(nullptr, nullptr, all_desc(), &k, p.b, __builtin_bswap16(r.proto), 0, hlen, r.flags);
    // The count is remembered so that the row's name is printed once if a check below failed, as
    // the checks themselves do not name it.
    int fails = t->failures;
    KT_EXPECT_EQ(t, ok, r.ok);
    KT_EXPECT_EQ(t, k.basic.n_proto, __builtin_bswap16(r.n_proto));
    KT_EXPECT_EQ(t, k.basic.ip_proto, r.ip_proto);
    if (r.thoff >= 0) KT_EXPECT_EQ(t, (int)k.control.thoff, r.thoff);
    KT_EXPECT_EQ(t, k.control.flags, r.cflags);
    // Both ports are compared as one big-endian word with the source in the upper half.
    KT_EXPECT_EQ(t, k.ports.ports, __builtin_bswap32(r.ports));
    if (r.more) r.more(t, k);
    if (t->failures != fails) KT_FAIL(t, "in row \"%s\"", r.name);
  }
}

// A packet in a buffer, the link header in front.
struct skbuff *frame(const pkt &p, u16 proto) {
  fx_caches();
  struct skbuff *skb = alloc_skb(64 + 14 + p.n, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *eth = (u8 *)skb_put(skb, 14);
  // Address bytes run from 0x20, so the source address, which starts at byte 6, begins with 0x26.
  for (int i = 0; i < 12; i++) eth[i] = (u8)(0x20 + i);
  eth[12] = (u8)(proto >> 8);
  eth[13] = (u8)proto;
  skb_reset_mac_header(skb);
  skb_put_data(skb, p.b, (unsigned int)p.n);
  // The link header is not pulled off, so data still points at it and the network header lies 14
  // bytes in.
  skb_set_network_header(skb, 14);
  skb->protocol = __builtin_bswap16(proto);
  return skb;
}

// The buffer form: the out-of-band tag is the first, the link addresses are copied.
void t_buffer(struct ktest *t) {
  pkt p;
  p.ipv4(17, A, B).udp(1, 2);
  struct skbuff *skb = frame(p, 0x0800);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->vlan_tag_present = 1;
  skb->vlan_tpid = __builtin_bswap16(0x88a8);
  // Priority 3 in the top three bits (0x6000) and id 7.
  skb->vlan_tag = 0x6007;
  struct {
    struct flow_key_control control;
    struct flow_key_basic basic;
    struct flow_key_vlan vlan;
    struct flow_key_eth_addrs eth;
  } k;
  // The offsets are written by hand and must follow the layout of k above: changing a member's
  // size or order means changing these too.
  const struct flow_dissector_key keys[] = {
      {FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 8}, {FLOW_DISSECTOR_KEY_VLAN, 12},
      {FLOW_DISSECTOR_KEY_ETH_ADDRS, 20}};
  struct flow_dissector_desc desc;
  skb_flow_dissector_init(&desc, keys, 4);
  memset(&k, 0, sizeof(k));
  // With a buffer, the null data and the zeros for protocol, offset and length let the dissector
  // take them from skb.
  KT_EXPECT_TRUE(t, __skb_flow_dissect(nullptr, skb, &desc, &k, nullptr, 0, 0, 0, 0));
  KT_EXPECT_EQ(t, k.vlan.vlan_id, 7);
  KT_EXPECT_EQ(t, k.vlan.vlan_priority, 3);
  KT_EXPECT_EQ(t, k.vlan.vlan_tpid, __builtin_bswap16(0x88a8));
  KT_EXPECT_EQ(t, k.basic.ip_proto, 17);
  // Counted from skb->data, so the link header is included.
  KT_EXPECT_EQ(t, (int)k.control.thoff, 14 + 20);
  KT_EXPECT_EQ(t, k.eth.src[0], 0x26);
  // The payload starts behind the UDP header.
  skb->vlan_tag_present = 0;
  KT_EXPECT_EQ(t, skb_payload_offset(skb), 14u + 20 + 8);
  kfree_skb(skb);
}

// Both directions hash alike; the label of an IPv6 flow stops the walk and
// counts as layer 4; a caller key gives a different hash; every kind of
// hash uses the one key, so a packet hashes the same after the others ran.
void t_hashes(struct ktest *t) {
  // out and back are one connection seen from both ends, with different TCP flags, so equal hashes
  // also show that the flags do not count. other changes just the source port.
  pkt out, back, other, lab;
  out.ipv4(6, A, B).tcp(1000, 80, 0x02);
  back.ipv4(6, B, A).tcp(80, 1000, 0x12);
  other.ipv4(6, A, B).tcp(1001, 80, 0x02);
  lab.ipv6(6, 0x12345).tcp(1, 2, 0);
  struct skbuff *s[4] = {frame(out, 0x0800), frame(back, 0x0800), frame(other, 0x0800), frame(lab, 0x86dd)};
  for (auto *x : s) KT_ASSERT_TRUE(t, x != nullptr);
  for (auto *x : s) __skb_get_hash(x);
  KT_EXPECT_EQ(t, s[0]->hash, s[1]->hash);
  KT_EXPECT_NE(t, s[0]->hash, s[2]->hash);
  KT_EXPECT_EQ(t, __skb_get_hash_symmetric(s[0]), __skb_get_hash_symmetric(s[1]));
  KT_EXPECT_TRUE(t, s[3]->hash_is_l4 && s[3]->hash_is_sw);
  static const u8 key[16] = {1, 2, 3};
  KT_EXPECT_EQ(t, skb_get_hash_perturb(s[0], key), skb_get_hash_perturb(s[1], key));
  KT_EXPECT_NE(t, skb_get_hash_perturb(s[0], key), s[0]->hash);
  // Kept from before the flow-description hashes, to show below that they leave the packet hash as
  // it was.
  const u32 first = s[0]->hash;

  // A flow description hashes as its keys.
  struct flowi6 fl6;
  // Fields not set below would otherwise hold stack garbage that could reach the hash.
  memset(&fl6, 0, sizeof(fl6));
  fl6.proto = 17;
  fl6.daddr.s6_addr[15] = 9;
  fl6.ports = __builtin_bswap32(5u << 16 | 6);
  struct flow_key_set keys;
  u32 h = __get_hash_from_flowi6(&fl6, &keys);
  // The IPv6 destination is reduced to 32 bits. Three of its four words are 0, so what remains is
  // the last one, 9 in network order.
  KT_EXPECT_EQ(t, flow_get_u32_dst(&keys), __builtin_bswap32(9));
  // keys still holds the first call's result, so an equal hash shows that old contents do not
  // matter.
  KT_EXPECT_EQ(t, h, __get_hash_from_flowi6(&fl6, &keys));
  __skb_get_hash(s[0]);
  KT_EXPECT_EQ(t, s[0]->hash, first);
  for (auto *x : s) kfree_skb(x);
}

// Keys from the buffer's metadata: its input interface, its hash, and the
// connection-tracking entry it refers to, whose state goes through the
// caller's map.
void t_metadata(struct ktest *t) {
  pkt p;
  p.ipv4(17, A, B).udp(1, 2);
  struct skbuff *skb = frame(p, 0x0800);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->iif = 7;
  skb->hash = 0x1234;
  struct {
    struct flow_key_control control;
    struct flow_key_basic basic;
    struct flow_key_meta meta;
    struct flow_key_hash hash;
    struct flow_key_ct ct;
  } k;
  // As in t_buffer, these offsets must match the layout of k.
  const struct flow_dissector_key keys[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0},
                                            {FLOW_DISSECTOR_KEY_BASIC, 8},
                                            {FLOW_DISSECTOR_KEY_META, 12},
                                            {FLOW_DISSECTOR_KEY_HASH, 16},
                                            {FLOW_DISSECTOR_KEY_CT, 20}};
  struct flow_dissector_desc desc;
  skb_flow_dissector_init(&desc, keys, 5);
  static const u16 map[] = {0x10, 0x20, 0x30};
  // The 8-byte alignment leaves the low three bits of the address 0, and the state is stored there
  // when the pointer goes into skb->conntrack.
  alignas(8) static struct nf_conntrack entry;
  atomic_set(&entry.use, 2);
  const struct {
    bool attached;
    unsigned int state;
    u16 want;  // 0xffff: the key is left as it was
  } rows[] = {{false, 0, 0xffff}, {true, 2, 0x30}, {true, 0, 0x10}, {true, 3, 0}, {true, 5, 0}};
  for (const auto &r : rows) {
    memset(&k, 0, sizeof(k));
    // Values the dissector would not produce here, so a key left alone when no entry is attached
    // can be told from one written as 0.
    k.ct.ct_state = 0xffff;
    k.ct.ct_mark = 99;
    skb->conntrack = r.attached ? (unsigned long)&entry | r.state : 0;
    skb_flow_dissect_meta(skb, &desc, &k);
    skb_flow_dissect_hash(skb, &desc, &k);
    skb_flow_dissect_ct(skb, &desc, &k, map, 3);
    KT_EXPECT_EQ(t, k.meta.ingress_ifindex, 7);
    KT_EXPECT_EQ(t, k.hash.hash, 0x1234u);
    if (!KT_EXPECT_EQ(t, k.ct.ct_state, r.want)) ktest_note("state %u attached %d", r.state, r.attached);
    KT_EXPECT_EQ(t, k.ct.ct_mark, r.attached ? 0u : 99u);
  }
  // The static entry was attached without taking a reference, so it must be detached before
  // kfree_skb, which would drop one.
  skb->conntrack = 0;
  kfree_skb(skb);
}

const struct ktest_case cases[] = {KTEST_CASE(t_table), KTEST_CASE(t_buffer), KTEST_CASE(t_hashes),
                                   KTEST_CASE(t_metadata)};

} // namespace

KTEST_SUITE(flow_dissector, cases);
