// The flow dissector: walks a packet's link, network, tunnel and transport
// headers and writes what it finds into the keys a descriptor names; and
// the flow hashes: SipHash over the ordered key set with a boot secret.
#include "net/flow_dissector.h"
#include "net/bpf_net.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "nolvo/bpf_prog.h"
#include "net/dst_metadata.h"
#include "net/ip6_route.h"
#include "net/ip_tunnels.h"
#include "net/lwtunnel.h"
#include "net/nf_conntrack.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/once.h"
#include "nolvo/random.h"
#include "nolvo/siphash.h"
#include "nolvo/string.h"

// Dissection starts in __skb_flow_dissect, which lets an attached BPF program parse the packet if
// there is one and otherwise runs a loop over network_layer and transport_layer. Both share one
// walk record holding the current offset, protocol and step count, and each layer's result tells
// the loop which kind of header comes next or how to stop. Results go into a caller's record at
// the offsets a descriptor gives, so a descriptor must pass through skb_flow_dissector_init before
// use. The hash functions clear a key set, dissect into it, put address and port pairs in a fixed
// order and hash the result. The remaining functions fill keys from buffer metadata, or derive
// digests and payload offsets from dissected keys.
struct flow_dissector_desc flow_keys_dissector;
struct flow_dissector_desc flow_keys_dissector_symmetric;
struct flow_dissector_desc flow_keys_basic_dissector;

namespace {

constexpr u16 ETH_P_IP = 0x0800, ETH_P_ARP = 0x0806, ETH_P_RARP = 0x8035, ETH_P_8021Q = 0x8100,
              ETH_P_8021AD = 0x88a8, ETH_P_IPV6 = 0x86dd, ETH_P_TEB = 0x6558, ETH_P_PPP_SES = 0x8864,
              ETH_P_TIPC = 0x88ca, ETH_P_MPLS_UC = 0x8847, ETH_P_MPLS_MC = 0x8848, ETH_P_FCOE = 0x8906,
              ETH_P_BATMAN = 0x4305, ETH_P_PPP_MP = 0x880b;
// Bounds the loop for packets that nest headers without end. Reaching it is a success: the walk
// ends with the keys found so far.
constexpr int MAX_HEADER_STEPS = 15;
constexpr int FCOE_HEADER_LEN = 38;
constexpr u32 MPLS_LABEL_ENTROPY = 7;

constexpr __be16 be16(u16 v) { return __builtin_bswap16(v); }
// Reading byte by byte yields a host-order value and works at any alignment, which matters because
// headers may start at odd addresses.
u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// n bytes at offset: in the data when hlen covers them, else copied out of
// the buffer into buf; null when they cannot be read.
const u8 *header_at(const struct skbuff *skb, int offset, int n, const void *data, int hlen, void *buf) {
  if (offset < 0) return nullptr;
  // A header that lies only partly inside hlen is not split: all n bytes are copied into buf. The
  // result may therefore point into the packet or into buf, and callers must handle both alike.
  if (data && offset + n <= hlen) return (const u8 *)data + offset;
  if (!skb || skb_copy_bits(skb, offset, buf, n) < 0) return nullptr;
  return (const u8 *)buf;
}

template <typename T>
T *key_target(const struct flow_dissector_desc *desc, enum flow_dissector_key_id id, void *target) {
  // A null result means the caller did not ask for this key, so each optional key is filled under
  // a null check. The control and basic keys are used unchecked because skb_flow_dissector_init
  // insists on them.
  if (!dissector_uses_key(desc, id)) return nullptr;
  return (T *)skb_flow_dissector_target(desc, id, target);
}

siphash_key_t hash_secret;

void fill_secret(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }
// The flow hashes' one run-once site: a second would fill the key again and
// move every flow hashed before it.
const siphash_key_t *flow_hash_key() {
  DO_ONCE(fill_secret, &hash_secret);
  return &hash_secret;
}

// Fills the three shared descriptors. As zeroed globals they name no keys until this has run, and
// a walk with one would get a null control key, so it is registered as an early initcall.
int flow_dissector_init(void) {
  // The IPv4, IPv6 and TIPC keys share this one offset, as a packet ends up with one kind of
  // address. control.addr_type records which kind was written and must be checked before the
  // addresses are read.
  constexpr unsigned int addrs = __builtin_offsetof(flow_key_set, addrs);
  constexpr struct flow_dissector_key control = {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_key_set, control)},
                                      basic = {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_key_set, basic)},
                                      ipv4 = {FLOW_DISSECTOR_KEY_IPV4_ADDRS, addrs},
                                      ipv6 = {FLOW_DISSECTOR_KEY_IPV6_ADDRS, addrs},
                                      ports = {FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(flow_key_set, ports)};
  static const struct flow_dissector_key hash_keys[] = {
      control, basic, ipv4, ipv6, {FLOW_DISSECTOR_KEY_TIPC, addrs}, ports,
      {FLOW_DISSECTOR_KEY_VLAN, __builtin_offsetof(flow_key_set, vlan)},
      {FLOW_DISSECTOR_KEY_FLOW_LABEL, __builtin_offsetof(flow_key_set, flow_label)},
      {FLOW_DISSECTOR_KEY_GRE_KEYID, __builtin_offsetof(flow_key_set, gre_key)},
  };
  // Leaves out VLAN, flow label, GRE key and TIPC, which the full set has, so the symmetric hash
  // does not depend on them.
  static const struct flow_dissector_key symmetric_keys[] = {control, basic, ipv4, ipv6, ports};
  static const struct flow_dissector_key basic_keys[] = {control, basic};
  skb_flow_dissector_init(&flow_keys_dissector, hash_keys, sizeof(hash_keys) / sizeof(hash_keys[0]));
  skb_flow_dissector_init(&flow_keys_dissector_symmetric, symmetric_keys,
                          sizeof(symmetric_keys) / sizeof(symmetric_keys[0]));
  skb_flow_dissector_init(&flow_keys_basic_dissector, basic_keys, sizeof(basic_keys) / sizeof(basic_keys[0]));
  return 0;
}

// The walk's state across the layers.
struct walk {
  const struct skbuff *skb;
  const struct flow_dissector_desc *desc;
  void *target;
  const void *data;
  int hlen;
  unsigned int flags;
  struct flow_key_control *control;
  // Kept in network byte order, and names the header found at nhoff while the next step is a
  // network one.
  __be16 proto;
  u8 ip_proto = 0;
  // Offset of the next unread header. Lengths taken from the packet advance it, so it can pass the
  // end of the data; header() then fails, and __skb_flow_dissect limits the value it reports.
  int nhoff;
  int steps = 0;
  int num_vlans = 0;
  bool oob_vlan;  // the first tag may be the buffer's out-of-band one
  // Shared by the header() calls of the walk and as large as the biggest request, the 40-byte IPv6
  // header. A later call may overwrite what an earlier pointer refers to, so layers copy out what
  // they need before reading on.
  u8 buf[40];

  const u8 *header(int offset, int n) { return header_at(skb, offset, n, data, hlen, buf); }
  template <typename T>
  T *key(enum flow_dissector_key_id id) {
    return key_target<T>(desc, id, target);
  }
  // One more header-chaining step; false once the limit is reached.
  bool again() { return ++steps <= MAX_HEADER_STEPS; }
};

// network dispatches next on walk::proto and transport on walk::ip_proto. good and bad both end
// the walk, and the keys written before a bad result stay in the target.
enum class step { network, transport, good, bad };

step vlan_layer(walk &w) {
  // An out-of-band tag is held in the buffer's fields and not in the packet bytes, so it is used
  // once, for the first tag, and nhoff does not move. Later tags are read from the data, 4 bytes
  // each.
  bool oob = w.num_vlans == 0 && w.oob_vlan;
  u16 tci;
  __be16 encap;
  if (oob) {
    tci = w.skb->vlan_tag;
    encap = w.skb->protocol;
  } else {
    const u8 *tag = w.header(w.nhoff, 4);
    if (!tag) return step::bad;
    tci = get16(tag);
    memcpy(&encap, tag + 2, 2);
    w.nhoff += 4;
  }
  enum flow_dissector_key_id id = w.num_vlans == 0 ? FLOW_DISSECTOR_KEY_VLAN : FLOW_DISSECTOR_KEY_CVLAN;
  // The first tag fills the VLAN key and the second the CVLAN key. Further tags are stepped over
  // without being recorded.
  if (w.num_vlans < 2)
    if (auto *v = w.key<struct flow_key_vlan>(id)) {
      // A tag value of 0x6064 gives VLAN id 0x064, that is 100, and priority 3. Bit 12 is not
      // stored.
      v->vlan_id = tci & 0x0fff;
      v->vlan_priority = (u16)(tci >> 13);
      v->vlan_tpid = w.proto;
      v->vlan_eth_type = encap;
    }
  w.num_vlans++;
  w.proto = encap;
  return w.again() ? step::network : step::good;
}

step mpls_layer(walk &w) {
  auto *mpls = w.key<struct flow_key_mpls>(FLOW_DISSECTOR_KEY_MPLS);
  auto *entropy = w.key<struct flow_key_keyid>(FLOW_DISSECTOR_KEY_MPLS_ENTROPY);
  // Nothing follows the label stack in this walk, so when neither key is wanted there is no reason
  // to read it.
  if (!mpls && !entropy) return step::good;
  u32 prev_label = 0;
  for (int i = 0; i < FLOW_DIS_MPLS_MAX; i++) {
    const u8 *p = w.header(w.nhoff, 4);
    if (!p) return step::bad;
    u32 lse = get32(p);
    // One entry holds a 20-bit label, 3 bits of traffic class, the bottom-of-stack bit and an
    // 8-bit TTL. For example 0x00010140 is label 16, class 0, bottom bit set and TTL 64.
    u32 label = lse >> 12;
    if (mpls) {
      mpls->ls[i].mpls_ttl = lse & 0xff;
      mpls->ls[i].mpls_bos = (lse >> 8) & 1;
      mpls->ls[i].mpls_tc = (lse >> 9) & 7;
      mpls->ls[i].mpls_label = label;
      mpls->used_lses |= 1u << i;
    }
    // The entry after label 7 carries the entropy label. With labels 16, 7, 500 the match comes at
    // the third entry, and 500 is stored in its wire position, the upper 20 bits, with the lower
    // 12 cleared.
    if (entropy && i > 0 && prev_label == MPLS_LABEL_ENTROPY) entropy->keyid = __builtin_bswap32(lse & 0xfffff000u);
    w.nhoff += 4;
    if (lse & 0x100) return step::good;  // bottom of stack
    // Each further entry is one more header step.
    if (!w.again()) return step::good;
    prev_label = label;
  }
  return step::good;
}

step arp_layer(walk &w) {
  auto *arp = w.key<struct flow_key_arp>(FLOW_DISSECTOR_KEY_ARP);
  if (!arp) return step::good;
  const u8 *h = w.header(w.nhoff, 8);
  // Accepts only Ethernet hardware (1) with 6-byte addresses and IPv4 with 4-byte addresses, since
  // the fixed offsets used below hold for no other sizes.
  if (!h || get16(h) != 1 || get16(h + 2) != ETH_P_IP || h[4] != 6 || h[5] != 4) return step::bad;
  u16 op = get16(h + 6);
  if (op != 1 && op != 2) return step::bad;
  // May reuse the buffer behind h, which is why op was taken out first. The 20 bytes are sender
  // MAC and IP, then target MAC and IP, at offsets 0, 6, 10 and 16.
  const u8 *a = w.header(w.nhoff + 8, 20);
  if (!a) return step::bad;
  memcpy(arp->sha, a, 6);
  memcpy(&arp->sip, a + 6, 4);
  memcpy(arp->tha, a + 10, 6);
  memcpy(&arp->tip, a + 16, 4);
  arp->op = (u8)op;
  return step::good;
}

step network_layer(walk &w) {
  switch (__builtin_bswap16(w.proto)) {
  case ETH_P_IP: {
    const u8 *iph = w.header(w.nhoff, 20);
    // The low four bits count 32-bit words, and a header has at least 5. A value of 6 moves nhoff
    // by 24, past 4 bytes of options.
    if (!iph || (iph[0] & 0x0f) < 5) return step::bad;
    w.nhoff += (iph[0] & 0x0f) * 4;
    w.ip_proto = iph[9];
    if (auto *a = w.key<struct flow_key_ipv4_addrs>(FLOW_DISSECTOR_KEY_IPV4_ADDRS)) {
      memcpy(&a->src, iph + 12, 4);
      memcpy(&a->dst, iph + 16, 4);
      // Written only together with the addresses, so that addr_type never announces addresses the
      // descriptor did not ask for. In a tunnelled packet an inner header overwrites the outer
      // one's values.
      w.control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    }
    if (auto *ip = w.key<struct flow_key_ip>(FLOW_DISSECTOR_KEY_IP)) {
      ip->tos = iph[1];
      ip->ttl = iph[8];
    }
    u16 frag = get16(iph + 6);
    // 0x3fff covers the more-fragments bit and the 13-bit offset, leaving out the don't-fragment
    // bit. So 0x4000 is no fragment, 0x2000 is the first one and 0x00b9 a later one.
    if (frag & 0x3fff) {
      w.control->flags |= FLOW_DIS_IS_FRAGMENT;
      if (frag & 0x1fff) return step::good;  // a later fragment: no transport header here
      w.control->flags |= FLOW_DIS_FIRST_FRAG;
      if (!(w.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) return step::good;
    }
    return step::transport;
  }
  case ETH_P_IPV6: {
    const u8 *ip6h = w.header(w.nhoff, 40);
    if (!ip6h) return step::bad;
    w.ip_proto = ip6h[6];
    w.nhoff += 40;
    if (auto *a = w.key<struct flow_key_ipv6_addrs>(FLOW_DISSECTOR_KEY_IPV6_ADDRS)) {
      memcpy(a->src, ip6h + 8, 16);
      memcpy(a->dst, ip6h + 24, 16);
      w.control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    }
    u32 label = get32(ip6h) & 0x000fffff;
    auto *fl = w.key<u32>(FLOW_DISSECTOR_KEY_FLOW_LABEL);
    // A label of zero means none was set, so the walk goes on to the ports. With the stop flag a
    // nonzero label ends the walk even if the descriptor has no label key, leaving the ports and
    // the IP key unwritten.
    if (label && (fl || (w.flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL))) {
      if (fl) *fl = label;
      if (w.flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) return step::good;
    }
    if (auto *ip = w.key<struct flow_key_ip>(FLOW_DISSECTOR_KEY_IP)) {
      // The first 16 bits are 4 of version, 8 of traffic class and 4 of label. 0x6b80 shifted by 4
      // is 0x6b8, and the cast keeps 0xb8.
      ip->tos = (u8)(get16(ip6h) >> 4);
      ip->ttl = ip6h[7];
    }
    return step::transport;
  }
  case ETH_P_8021Q:
  case ETH_P_8021AD:
    return vlan_layer(w);
  case ETH_P_PPP_SES: {
    const u8 *h = w.header(w.nhoff, 8);
    if (!h) return step::bad;
    w.nhoff += 8;
    // The 8 bytes are a 6-byte PPPoE header and the 2-byte PPP protocol number, in which 0x21 is
    // IPv4 and 0x57 is IPv6.
    switch (get16(h + 6)) {
    case 0x21: w.proto = be16(ETH_P_IP); break;
    case 0x57: w.proto = be16(ETH_P_IPV6); break;
    default: return step::bad;
    }
    return w.again() ? step::network : step::good;
  }
  case ETH_P_TIPC: {
    const u8 *h = w.header(w.nhoff, 16);
    if (!h) return step::bad;
    if (auto *t = w.key<struct flow_key_tipc>(FLOW_DISSECTOR_KEY_TIPC)) {
      constexpr u32 keepalive = 1u << 19 | 1u << 25 | 1u << 26 | 1u << 27;
      // When all four bits are set the key is random, so such messages spread out instead of
      // sharing one flow. Dissecting the same message twice then gives different keys.
      if ((get32(h) & keepalive) == keepalive)
        get_random_bytes(&t->key, sizeof(t->key));
      else
        memcpy(&t->key, h + 12, 4);
      w.control->addr_type = FLOW_DISSECTOR_KEY_TIPC;
    }
    return step::good;
  }
  case ETH_P_MPLS_UC:
  case ETH_P_MPLS_MC:
    return mpls_layer(w);
  case ETH_P_FCOE:
    if (!w.header(w.nhoff, FCOE_HEADER_LEN)) return step::bad;
    w.nhoff += FCOE_HEADER_LEN;
    return step::good;
  case ETH_P_ARP:
  case ETH_P_RARP:
    return arp_layer(w);
  case ETH_P_BATMAN: {
    // The unicast header (type, version, TTL, TTVN, destination) and the inner Ethernet header.
    const u8 *h = w.header(w.nhoff, 24);
    if (!h || h[0] != 0x40 || h[1] != 15) return step::bad;
    // The inner Ethernet header begins at byte 10 and its type field 12 bytes further on. The copy
    // keeps network order, as proto requires.
    memcpy(&w.proto, h + 10 + 12, 2);
    w.nhoff += 24;
    w.control->flags |= FLOW_DIS_ENCAPSULATION;
    if (w.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) return step::good;
    return w.again() ? step::network : step::good;
  }
  default:
    return step::bad;
  }
}

step gre_layer(walk &w) {
  const u8 *gre = w.header(w.nhoff, 4);
  if (!gre) return step::bad;
  u16 gflags = get16(gre);
  u16 gproto = get16(gre + 2);
  unsigned int version = gflags & 7;
  // The fields of such a header cannot be placed, so the walk ends with nhoff still at the GRE
  // header, which becomes the reported transport offset.
  if ((gflags & 0x4000) || version > 1) return step::good;  // routing present, or an unknown version
  if (version == 1 && (gproto != ETH_P_PPP_MP || !(gflags & 0x2000))) return step::bad;
  // Optional fields follow the first 4 bytes in a fixed order: checksum, key, sequence number,
  // then acknowledgement for version 1. Flags 0xb000 carry the first three, so the payload starts
  // 16 bytes in. Reordering these steps would misplace the key.
  int off = w.nhoff + 4;
  if (gflags & 0x8000) off += 4;
  if (gflags & 0x2000) {
    const u8 *k = w.header(off, 4);
    if (!k) return step::bad;
    if (auto *key = w.key<struct flow_key_keyid>(FLOW_DISSECTOR_KEY_GRE_KEYID)) {
      memcpy(&key->keyid, k, 4);
      // In version 1 the upper half of this field is the payload length, which differs between
      // packets of one call, so it must not enter the flow key.
      if (version == 1) key->keyid &= __builtin_bswap32(0xffff);  // the call id
    }
    off += 4;
  }
  if (gflags & 0x1000) off += 4;
  if (version == 0) {
    // The payload is a whole Ethernet frame, so its type field names the next protocol and its
    // 14-byte header is skipped.
    if (gproto == ETH_P_TEB) {
      const u8 *eth = w.header(off, 14);
      if (!eth) return step::bad;
      gproto = get16(eth + 12);
      off += 14;
    }
  } else {
    if (gflags & 0x0080) off += 4;  // acknowledgement number
    const u8 *ppp = w.header(off, 4);
    if (!ppp) return step::bad;
    u16 pp = get16(ppp + 2);
    // Any other PPP protocol becomes a type network_layer has no case for, so the next step ends
    // as bad unless the stop-at-encapsulation flag ends the walk first.
    gproto = pp == 0x21 ? ETH_P_IP : pp == 0x57 ? ETH_P_IPV6 : ETH_P_PPP_MP;
    off += 4;
  }
  w.nhoff = off;
  w.proto = be16(gproto);
  w.control->flags |= FLOW_DIS_ENCAPSULATION;
  if (w.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) return step::good;
  return w.again() ? step::network : step::good;
}

step transport_layer(walk &w) {
  // Runs at each transport step, and a protocol without ports stores 0. The innermost header thus
  // decides the result, and an outer tunnel leaves nothing behind. Ports of fragments are not
  // read, even when the first fragment is parsed further.
  if (!(w.control->flags & FLOW_DIS_IS_FRAGMENT)) {
    auto *ports = w.key<struct flow_key_ports>(FLOW_DISSECTOR_KEY_PORTS);
    if (!ports) ports = w.key<struct flow_key_ports>(FLOW_DISSECTOR_KEY_PORTS_RANGE);
    if (ports) ports->ports = __skb_flow_get_ports(w.skb, w.nhoff, w.ip_proto, w.data, w.hlen);
  }
  switch (w.ip_proto) {
  case 47:
    return gre_layer(w);
  case 0:
  case 43:
  case 60: {
    // These numbers are IPv6 extension headers (hop-by-hop, routing, destination options), so
    // under IPv4 they are not chained.
    if (w.proto != be16(ETH_P_IPV6)) return step::good;
    const u8 *h = w.header(w.nhoff, 2);
    if (!h) return step::bad;
    w.ip_proto = h[0];
    // The length counts 8-byte units beyond the first, so a value of 1 means 16 bytes.
    w.nhoff += (h[1] + 1) * 8;
    return w.again() ? step::transport : step::good;
  }
  case 44: {
    if (w.proto != be16(ETH_P_IPV6)) return step::good;
    const u8 *h = w.header(w.nhoff, 8);
    if (!h) return step::bad;
    w.control->flags |= FLOW_DIS_IS_FRAGMENT;
    w.nhoff += 8;
    w.ip_proto = h[0];
    // The upper 13 bits are the fragment offset. Nonzero means a later fragment, which has payload
    // here and no transport header.
    if (get16(h + 2) & 0xfff8) return step::good;
    w.control->flags |= FLOW_DIS_FIRST_FRAG;
    if (!(w.flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) return step::good;
    return w.again() ? step::transport : step::good;
  }
  case 4:
  case 41:
    w.control->flags |= FLOW_DIS_ENCAPSULATION;
    if (w.flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) return step::good;
    w.proto = be16(w.ip_proto == 4 ? ETH_P_IP : ETH_P_IPV6);
    return w.again() ? step::network : step::good;
  case 137:
    w.proto = be16(ETH_P_MPLS_UC);
    return w.again() ? step::network : step::good;
  case 6:
    if (auto *tcp = w.key<struct flow_key_tcp>(FLOW_DISSECTOR_KEY_TCP)) {
      const u8 *th = w.header(w.nhoff, 20);
      // Takes the low 12 bits of the word that also holds the header length, so 0x5002 gives
      // 0x0002, a SYN. An unreadable header or a length below 5 words leaves the key as it was,
      // and the walk still succeeds.
      if (th && (th[12] >> 4) >= 5) tcp->flags = be16(get16(th + 12) & 0x0fff);
    }
    return step::good;
  case 1:
  case 58:
    if (auto *icmp = w.key<struct flow_key_icmp>(FLOW_DISSECTOR_KEY_ICMP))
      skb_flow_get_icmp_tci(w.skb, icmp, w.data, w.nhoff, w.hlen);
    return step::good;
  default:
    return step::good;
  }
}

} // namespace

core_initcall(flow_dissector_init);

// Builds the descriptor from a list of key ids and byte offsets into the caller's target record.
void skb_flow_dissector_init(struct flow_dissector_desc *desc, const struct flow_dissector_key *keys,
                             unsigned int count) {
  memset(desc, 0, sizeof(*desc));
  for (unsigned int i = 0; i < count; i++) {
    // A repeated key would silently replace the first offset, and an offset above 65535 would be
    // cut by the 16-bit field, so both stop the kernel at setup.
    BUG_ON(keys[i].key_id >= FLOW_DISSECTOR_KEY_MAX || keys[i].offset > 65535 ||
           (desc->used_keys & (1u << keys[i].key_id)));
    desc->used_keys |= 1u << keys[i].key_id;
    desc->offset[keys[i].key_id] = (u16)keys[i].offset;
  }
  // Every dissection fills the control and basic keys.
  BUG_ON(!dissector_uses_key(desc, FLOW_DISSECTOR_KEY_CONTROL) || !dissector_uses_key(desc, FLOW_DISSECTOR_KEY_BASIC));
}

// Returns source and destination port as one 32-bit word in wire order. For ESP (50) and AH (51)
// the word is the security parameter index instead. Protocols without such a word and unreadable
// headers give 0.
__be32 __skb_flow_get_ports(const struct skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen) {
  int at;
  switch (ip_proto) {
  case 6: case 17: case 33: case 50: case 132: case 136: at = thoff; break;
  case 51: at = thoff + 4; break;  // behind the authentication header's first word
  default: return 0;
  }
  __be32 word;
  const u8 *p = header_at(skb, at, 4, data, hlen, &word);
  if (!p) return 0;
  memcpy(&word, p, 4);
  return word;
}

void skb_flow_get_icmp_tci(const struct skbuff *skb, struct flow_key_icmp *key, const void *data, int thoff,
                           int hlen) {
  u8 buf[8];
  const u8 *h = header_at(skb, thoff, 8, data, hlen, buf);
  if (!h) return;
  key->type = h[0];
  key->code = h[1];
  switch (h[0]) {
  case 0: case 8: case 13: case 14: case 128: case 129: {
    u16 id = get16(h + 4);
    // Only query messages such as echo and timestamp carry an identifier. A real id of 0 is stored
    // as 1, so that 0 can mean there is none.
    key->id = id ? id : 1;
    break;
  }
  default:
    key->id = 0;
  }
}

u32 flow_dissect_with_prog(const struct bpf_prog *prog, const struct skbuff *skb, const void *data, __be16 proto,
                           int nhoff, int hlen, struct bpf_flow_keys *keys, unsigned int flags) {
  // Both offsets start at nhoff, so a program that leaves them alone reports the position it was
  // given.
  memset(keys, 0, sizeof(*keys));
  keys->nhoff = keys->thoff = (u16)nhoff;
  keys->n_proto = proto;
  keys->flags = flags;
  struct bpf_flow_dissector ctx = {keys, skb, (u8 *)data, (u8 *)data + hlen};
  u32 ret = bpf_prog_run(prog, &ctx);
  // The program may write any offset, so both are forced into the data, network offset first
  // because it is the lower bound for the other. With nhoff 14 and hlen 60, a transport offset of
  // 0 becomes 14 and one of 900 becomes 60.
  keys->nhoff = (u16)clamp((int)keys->nhoff, nhoff, hlen);
  keys->thoff = (u16)clamp((int)keys->thoff, (int)keys->nhoff, hlen);
  return ret;
}

namespace {

// The namespace's attached parser, or the initial namespace's: the program or null (under RCU).
const struct bpf_prog *attached_parser(const struct net_namespace *net) {
  struct bpf_prog_list_array *array = rcu_dereference(init_net.bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]);
  // The initial namespace's program takes precedence; the packet's own namespace is asked only
  // when the initial one has none.
  if (!array && net) array = rcu_dereference(net->bpf.run_array[NETNS_BPF_FLOW_DISSECTOR]);
  return array ? array->items[0].prog : nullptr;
}

// The program's keys in the caller's target record.
void keys_from_prog(const struct bpf_flow_keys *k, struct flow_dissector_desc *desc, void *target) {
  auto *control = key_target<struct flow_key_control>(desc, FLOW_DISSECTOR_KEY_CONTROL, target);
  auto *basic = key_target<struct flow_key_basic>(desc, FLOW_DISSECTOR_KEY_BASIC, target);
  control->thoff = k->thoff;
  if (k->is_frag) control->flags |= FLOW_DIS_IS_FRAGMENT;
  if (k->is_first_frag) control->flags |= FLOW_DIS_FIRST_FRAG;
  if (k->is_encap) control->flags |= FLOW_DIS_ENCAPSULATION;
  basic->n_proto = k->n_proto;
  basic->ip_proto = k->ip_proto;
  if (k->addr_proto == be16(ETH_P_IP)) {
    if (auto *a = key_target<struct flow_key_ipv4_addrs>(desc, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target)) {
      a->src = k->ipv4_src;
      a->dst = k->ipv4_dst;
      control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    }
  } else if (k->addr_proto == be16(ETH_P_IPV6)) {
    if (auto *a = key_target<struct flow_key_ipv6_addrs>(desc, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target)) {
      memcpy(a->src, k->ipv6_src, 16);
      memcpy(a->dst, k->ipv6_dst, 16);
      control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    }
  }
  auto *ports = key_target<struct flow_key_ports>(desc, FLOW_DISSECTOR_KEY_PORTS, target);
  if (!ports) ports = key_target<struct flow_key_ports>(desc, FLOW_DISSECTOR_KEY_PORTS_RANGE, target);
  if (ports) {
    ports->src = k->sport;
    ports->dst = k->dport;
  }
  // The program supplies the label in network order, while the built-in walk stores it in host
  // order, hence the swap.
  if (auto *label = key_target<u32>(desc, FLOW_DISSECTOR_KEY_FLOW_LABEL, target))
    *label = __builtin_bswap32(k->flow_label);
}

} // namespace

// With null data the start point and protocol come from skb, and the passed proto, nhoff and hlen
// are ignored. Returns false for a packet that could not be parsed, though keys found up to then
// are written. The target should be zeroed first, because flags are only ever added to it and
// fragment handling reads them back.
bool __skb_flow_dissect(const struct net_namespace *net, const struct skbuff *skb, struct flow_dissector_desc *desc,
                        void *target, const void *data, __be16 proto, int nhoff, int hlen, unsigned int flags) {
  bool from_skb = false;
  if (!data) {
    if (!skb) return false;
    data = skb->data;
    // With an out-of-band tag the walk starts at the tag's own type, which leads it into
    // vlan_layer; that then continues with skb->protocol.
    proto = skb->vlan_tag_present ? skb->vlan_tpid : skb->protocol;
    nhoff = skb_network_offset(skb);
    hlen = (int)skb_headlen(skb);
    from_skb = true;
  }
  if (!net && skb) net = skb->dev ? dev_net(skb->dev) : skb->sk ? sock_net(skb->sk) : nullptr;
  WARN_ON_ONCE(!net);
  rcu_read_lock();
  // The read lock must cover both the lookup and the run, since the program could otherwise be
  // released meanwhile. The results sit in a local record, so they can be copied out after
  // unlocking.
  if (const struct bpf_prog *prog = attached_parser(net)) {
    struct bpf_flow_keys keys;
    u32 ret = flow_dissect_with_prog(prog, skb, data, skb ? skb->protocol : proto, nhoff, hlen, &keys, flags);
    rcu_read_unlock();
    keys_from_prog(&keys, desc, target);
    return ret == 0;
  }
  rcu_read_unlock();
  walk w{skb, desc, target, data, hlen, flags, key_target<struct flow_key_control>(desc, FLOW_DISSECTOR_KEY_CONTROL, target),
         proto};
  w.nhoff = nhoff;
  w.oob_vlan = from_skb && skb->vlan_tag_present;
  if (auto *eth = w.key<struct flow_key_eth_addrs>(FLOW_DISSECTOR_KEY_ETH_ADDRS))
    if (skb && skb_mac_header_was_set(skb)) memcpy(eth, skb_mac_header(skb), sizeof(*eth));
  step s = step::network;
  while (s == step::network || s == step::transport) s = s == step::network ? network_layer(w) : transport_layer(w);
  int end = skb ? (int)skb->len : hlen;
  // A length field may have carried nhoff past the packet. An extension header with length 255
  // advances it by 2048, and in a 60-byte packet the offset is then reported as 60.
  w.control->thoff = (u16)(w.nhoff < end ? w.nhoff : end);
  auto *basic = w.key<struct flow_key_basic>(FLOW_DISSECTOR_KEY_BASIC);
  basic->n_proto = w.proto;
  basic->ip_proto = w.ip_proto;
  return s == step::good;
}

namespace {

u32 hash_keys(struct flow_key_set *keys, const siphash_key_t *key) {
  // Both directions of a flow hash alike.
  if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
    // Compares the raw stored words, since any fixed order will do as long as both directions
    // agree on it. The caller's keys are changed in place.
    if (keys->addrs.v4addrs.dst < keys->addrs.v4addrs.src) {
      __be32 t = keys->addrs.v4addrs.src;
      keys->addrs.v4addrs.src = keys->addrs.v4addrs.dst;
      keys->addrs.v4addrs.dst = t;
    }
  } else if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV6_ADDRS) {
    if (memcmp(keys->addrs.v6addrs.dst, keys->addrs.v6addrs.src, 16) < 0) {
      u8 t[16];
      memcpy(t, keys->addrs.v6addrs.src, 16);
      memcpy(keys->addrs.v6addrs.src, keys->addrs.v6addrs.dst, 16);
      memcpy(keys->addrs.v6addrs.dst, t, 16);
    }
  }
  // Ports are ordered independently of the addresses, so 1000 to 80 and 80 to 1000 give the same
  // input between the same two hosts.
  if (keys->ports.dst < keys->ports.src) {
    __be16 t = keys->ports.src;
    keys->ports.src = keys->ports.dst;
    keys->ports.dst = t;
  }
  size_t len;
  switch (keys->control.addr_type) {
  // Hashing starts at the basic key and stops after the addresses in use: 40 bytes of common
  // fields plus 8 for IPv4, 32 for IPv6 or 4 for TIPC. The lengths depend on the layout of
  // flow_key_set and must change with it.
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS: len = 48; break;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS: len = 72; break;
  case FLOW_DISSECTOR_KEY_TIPC: len = 44; break;
  default: len = 40; break;
  }
  u32 hash = (u32)__siphash_unaligned(&keys->basic, len, key);
  // 0 is never returned, which leaves it free to mean that no hash was computed.
  return hash ? hash : 1;
}

u32 skb_hash_with(const struct skbuff *skb, struct flow_dissector_desc *desc, struct flow_key_set *keys,
                  const siphash_key_t *key) {
  memset(keys, 0, sizeof(*keys));
  // The result is ignored on purpose of the hash: a packet that parses only in part still gets one
  // from the keys found. The earlier memset makes unfilled fields zero and thus the hash
  // repeatable.
  __skb_flow_dissect(nullptr, skb, desc, keys, nullptr, 0, 0, 0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  return hash_keys(keys, key);
}

} // namespace

// May swap the addresses and ports in the caller's keys, so read their direction before calling.
u32 flow_hash_from_keys(struct flow_key_set *keys) {
  return hash_keys(keys, flow_hash_key());
}

void __skb_get_hash(struct skbuff *skb) {
  struct flow_key_set keys;
  skb->hash = skb_hash_with(skb, &flow_keys_dissector, &keys, flow_hash_key());
  skb->hash_is_sw = 1;
  // Ports or a flow label tell single connections apart, whereas addresses alone only tell hosts
  // apart.
  skb->hash_is_l4 = keys.ports.ports || keys.flow_label;
}

// Returns the hash without storing it, so skb->hash keeps its value.
u32 __skb_get_hash_symmetric(const struct skbuff *skb) {
  struct flow_key_set keys;
  return skb_hash_with(skb, &flow_keys_dissector_symmetric, &keys, flow_hash_key());
}

// Hashes with the caller's key in place of the boot secret. The key must supply
// sizeof(siphash_key_t) bytes and may be unaligned, as it is copied first.
u32 skb_get_hash_perturb(const struct skbuff *skb, const void *key) {
  siphash_key_t k;
  memcpy(&k, key, sizeof(k));
  struct flow_key_set keys;
  return skb_hash_with(skb, &flow_keys_dissector, &keys, &k);
}

u32 __get_hash_from_flowi6(const struct flowi6 *fl6, struct flow_key_set *keys) {
  memset(keys, 0, sizeof(*keys));
  memcpy(keys->addrs.v6addrs.src, &fl6->saddr, 16);
  memcpy(keys->addrs.v6addrs.dst, &fl6->daddr, 16);
  keys->control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
  keys->ports.ports = fl6->ports;
  // Keeps the 20 label bits in host order, the form network_layer stores, and drops the traffic
  // class above them.
  keys->flow_label = __builtin_bswap32(fl6->flowlabel) & 0x000fffff;
  keys->basic.n_proto = be16(ETH_P_IPV6);
  keys->basic.ip_proto = fl6->proto;
  return flow_hash_from_keys(keys);
}

// Packs the keys as protocol (bytes 0 to 1), IP protocol (2), a zero byte (3), ports (4 to 7) and
// two address words (8 to 15). The address words are read through the IPv4 view without looking at
// addr_type.
void make_flow_keys_digest(u8 digest[16], const struct flow_key_set *keys) {
  memset(digest, 0, 16);
  memcpy(digest, &keys->basic.n_proto, 2);
  digest[2] = keys->basic.ip_proto;
  memcpy(digest + 4, &keys->ports.ports, 4);
  memcpy(digest + 8, &keys->addrs.v4addrs.src, 4);
  memcpy(digest + 12, &keys->addrs.v4addrs.dst, 4);
}

namespace {
// Folds a 16-byte address into 4 bytes. XOR works on each byte position separately, so the result
// is in network order on any host.
__be32 xor_words(const u8 *a) {
  u32 w[4];
  memcpy(w, a, 16);
  return w[0] ^ w[1] ^ w[2] ^ w[3];
}
} // namespace

__be32 flow_get_u32_src(const struct flow_key_set *keys) {
  switch (keys->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return keys->addrs.v4addrs.src;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS: return xor_words(keys->addrs.v6addrs.src);
  case FLOW_DISSECTOR_KEY_TIPC: return keys->addrs.tipc_key;
  default: return 0;
  }
}

// TIPC has a single key, which flow_get_u32_src returns, so the destination is 0 for it.
__be32 flow_get_u32_dst(const struct flow_key_set *keys) {
  switch (keys->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS: return keys->addrs.v4addrs.dst;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS: return xor_words(keys->addrs.v6addrs.dst);
  default: return 0;
  }
}

void skb_flow_dissect_meta(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target) {
  if (auto *meta = key_target<struct flow_key_meta>(desc, FLOW_DISSECTOR_KEY_META, target))
    meta->ingress_ifindex = skb->iif;
}

// Copies the hash already stored in the buffer and does not compute one.
void skb_flow_dissect_hash(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target) {
  if (auto *h = key_target<struct flow_key_hash>(desc, FLOW_DISSECTOR_KEY_HASH, target)) h->hash = skb->hash;
}

void skb_flow_dissect_ct(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target,
                         const u16 *state_map, unsigned int map_size) {
  auto *key = key_target<struct flow_key_ct>(desc, FLOW_DISSECTOR_KEY_CT, target);
  if (!key || !skb_nfct(skb)) return;
  // The conntrack word holds a pointer with the state in the bits outside the pointer mask. A
  // state beyond the caller's map, or a null map, gives 0.
  unsigned int state = (unsigned int)(skb->conntrack & ~SKB_NFCT_PTRMASK);
  key->ct_state = state < map_size && state_map ? state_map[state] : 0;
  // The entries of this system carry no zone, mark or labels.
  key->ct_zone = 0;
  key->ct_mark = 0;
  memset(key->ct_labels, 0, sizeof(key->ct_labels));
}

void skb_flow_dissect_tunnel_info(const struct skbuff *skb, struct flow_dissector_desc *desc, void *target) {
  constexpr u32 enc_keys = 1u << FLOW_DISSECTOR_KEY_ENC_KEYID | 1u << FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS |
                           1u << FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS | 1u << FLOW_DISSECTOR_KEY_ENC_CONTROL |
                           1u << FLOW_DISSECTOR_KEY_ENC_PORTS | 1u << FLOW_DISSECTOR_KEY_ENC_IP |
                           1u << FLOW_DISSECTOR_KEY_ENC_OPTS;
  // Skips the tunnel lookup when the descriptor asks for no outer-header key.
  if (!(desc->used_keys & enc_keys)) return;
  const struct tunnel_metadata *info = skb_tunnel_info(skb);
  if (!info) return;
  const struct ip_tunnel_key &key = info->key;
  u16 addr_type = 0;
  if (ip_tunnel_info_af(info) == 2) {
    addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
    if (auto *a = key_target<struct flow_key_ipv4_addrs>(desc, FLOW_DISSECTOR_KEY_ENC_IPV4_ADDRS, target)) {
      a->src = key.u.ipv4.src;
      a->dst = key.u.ipv4.dst;
    }
  } else {
    addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
    if (auto *a = key_target<struct flow_key_ipv6_addrs>(desc, FLOW_DISSECTOR_KEY_ENC_IPV6_ADDRS, target)) {
      memcpy(a->src, &key.u.ipv6.src, 16);
      memcpy(a->dst, &key.u.ipv6.dst, 16);
    }
  }
  if (auto *c = key_target<struct flow_key_control>(desc, FLOW_DISSECTOR_KEY_ENC_CONTROL, target))
    c->addr_type = addr_type;
  if (auto *k = key_target<struct flow_key_keyid>(desc, FLOW_DISSECTOR_KEY_ENC_KEYID, target)) {
    u64 id;
    memcpy(&id, &key.tun_id, 8);
    // The 64-bit id is in network order. For id 0x100000005 the inner swap gives the host value,
    // the cast leaves 5, and the outer swap returns that to network order.
    k->keyid = __builtin_bswap32((u32)__builtin_bswap64(id));  // the low 32 bits of the id
  }
  if (auto *ip = key_target<struct flow_key_ip>(desc, FLOW_DISSECTOR_KEY_ENC_IP, target)) {
    ip->tos = key.tos;
    ip->ttl = key.ttl;
  }
  if (auto *p = key_target<struct flow_key_ports>(desc, FLOW_DISSECTOR_KEY_ENC_PORTS, target)) {
    p->src = key.tp_src;
    p->dst = key.tp_dst;
  }
  if (auto *o = key_target<struct flow_key_enc_opts>(desc, FLOW_DISSECTOR_KEY_ENC_OPTS, target)) {
    if (info->options_len) {
      o->len = info->options_len;
      memcpy(o->data, ip_tunnel_info_opts(info), info->options_len);
      o->dst_opt_type = key.tun_flags & tunnel_flag(TUNNEL_OPTIONS_PRESENT);
    }
  }
}

// Needs keys from an earlier dissection, and adds the transport header's length to its offset.
u32 skb_get_payload_offset(const struct skbuff *skb, const void *data, const struct flow_key_set_basic *keys,
                           int hlen) {
  u32 off = keys->control.thoff;
  // A later fragment has no transport header, so its payload begins right at the offset. The first
  // fragment does have one and is handled below.
  if ((keys->control.flags & FLOW_DIS_IS_FRAGMENT) && !(keys->control.flags & FLOW_DIS_FIRST_FRAG)) return off;
  switch (keys->basic.ip_proto) {
  case 6: {
    u8 b;
    const u8 *p = header_at(skb, (int)off + 12, 1, data, hlen, &b);
    if (!p) return off;
    u32 doff = (u32)(*p >> 4) * 4;
    // The upper four bits count 32-bit words, so 0x80 means 32 bytes. Values below the 20-byte
    // minimum are raised to 20.
    return off + (doff > 20 ? doff : 20);
  }
  case 17: case 136: case 1: case 58: case 2: return off + 8;
  case 33: case 132: return off + 12;
  default: return off;
  }
}

u32 skb_payload_offset(const struct skbuff *skb) {
  struct flow_key_set_basic keys;
  memset(&keys, 0, sizeof(keys));
  // With no flags set the walk goes through tunnels, so the offset belongs to the innermost header
  // reached. A failed dissection returns 0.
  if (!__skb_flow_dissect(nullptr, skb, &flow_keys_basic_dissector, &keys, nullptr, 0, 0, 0, 0)) return 0;
  return skb_get_payload_offset(skb, skb->data, &keys, (int)skb_headlen(skb));
}
