// Segment-routing local actions: the "SEG6LOCAL" route encapsulation of a
// local segment identifier and the actions it applies to packets that
// arrive on it (advance to the next segment, cross-connect, look up in
// another table, decapsulate, add a segment list, or run a program).
#include "net/seg6.h"
#include "net/bpf_net.h"
#include "net/checksum.h"
#include "net/dst.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/lwtunnel.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/packet_type.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "net/sock.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/filter.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// The warning about a packet merged by receive offload that cannot be forwarded (IPv4 forwarding has it).
void __skb_warn_lro_forwarding(const struct skbuff *skb);

namespace {

// Also the value given to skb_set_transport_header wherever an IPv6 header sits at the front of
// the data, so the transport offset lands just past that fixed header.
constexpr unsigned int IPV6_HLEN = 40;

// Attribute numbers of the encapsulation. They index the parsed tb[] array and the policy table,
// and they are the bit positions in seg6_action_desc::attrs, so the three must stay in step.
enum : int {
  SEG6_LOCAL_ACTION = 1, SEG6_LOCAL_SRH = 2, SEG6_LOCAL_TABLE = 3, SEG6_LOCAL_NH4 = 4, SEG6_LOCAL_NH6 = 5,
  SEG6_LOCAL_IIF = 6, SEG6_LOCAL_OIF = 7, SEG6_LOCAL_BPF = 8, SEG6_LOCAL_MAX = 8,
};
enum : int { SEG6_LOCAL_BPF_PROG = 1, SEG6_LOCAL_BPF_PROG_NAME = 2, SEG6_LOCAL_BPF_PROG_MAX = 2 };
constexpr int MAX_PROG_NAME = 256;

// Program verdicts.
constexpr unsigned int BPF_OK = 0, BPF_DROP = 2, BPF_REDIRECT = 7;

// Indexed by attribute number, with slot 0 empty. For NLA_BINARY the length is an upper bound
// only, so the minimum size of next hops and segment lists is checked in parse_bytes and
// parse_srh.
const struct nla_policy seg6_local_policy[SEG6_LOCAL_MAX + 1] = {
    {}, nla_pol(NLA_U32), nla_pol(NLA_BINARY), nla_pol(NLA_U32), nla_pol(NLA_BINARY, 4), nla_pol(NLA_BINARY, 16),
    nla_pol(NLA_U32), nla_pol(NLA_U32), nla_pol(NLA_NESTED),
};
const struct nla_policy bpf_prog_policy[SEG6_LOCAL_BPF_PROG_MAX + 1] = {
    {}, nla_pol(NLA_U32), nla_pol(NLA_NUL_STRING, MAX_PROG_NAME),
};

struct seg6_local_lwt;

// One row per action. Build, fill, size and compare all walk the attrs mask, so an action's
// configuration is described here and nowhere else. The input handler takes ownership of the
// packet and returns the result of the path it went on to, or a negative errno.
struct seg6_action_desc {
  u32 action;
  unsigned long attrs;  // bit n: attribute n is required
  int (*input)(struct skbuff *skb, struct seg6_local_lwt *slwt);
  int static_headroom;
};

// Configuration of one local segment, stored in the data area of its tunnel_state. Only the fields
// whose bit is set in desc->attrs carry meaning. The srh copy, the program name and the program
// reference belong to this struct and are given back by free_attrs.
struct seg6_local_lwt {
  u32 action;
  struct ipv6_sr_hdr *srh;
  u32 table;
  u8 nh4[4];
  struct in6_addr nh6;
  u32 iif;
  u32 oif;
  struct {
    char *name;
    struct bpf_prog *prog;
  } bpf;
  // The action's fixed part plus the length of the segment list. Encapsulating with one segment
  // gives 40 + 24 = 64 bytes.
  int headroom;
  const struct seg6_action_desc *desc;
};

struct seg6_local_lwt *seg6_local_lwtunnel(struct tunnel_state *lws) {
  return (struct seg6_local_lwt *)lwt_tunnel_data(lws);
}

// Consumes the packet, so a handler must return straight after it.
int drop(struct skbuff *skb) {
  kfree_skb(skb);
  return -EINVAL;
}

// Hands the packet to the input function of the route now attached, so a route has to be set
// first. The routing helper sees to that even when its lookup finds nothing.
int route_input(struct skbuff *skb) { return skb_dst(skb)->input(skb); }

// The checked header: present, consistent, and a segment still ahead.
struct ipv6_sr_hdr *get_and_validate_srh(struct skbuff *skb) {
  struct ipv6_sr_hdr *srh = seg6_get_srh(skb);
  if (!srh || srh->segments_left == 0) return nullptr;
  return srh;
}

// Keeps a full-packet receive sum right after bytes are rewritten, by taking out the old bytes and
// adding the new. It must run before the old bytes are overwritten. Both ranges start at an even
// offset, as the 16-bit ones' complement sum requires.
void csum_replace(struct skbuff *skb, const void *from, const void *to, int len) {
  if (skb->ip_summed != CHECKSUM_COMPLETE) return;
  skb->csum = csum_sub(skb->csum, csum_partial(from, len, 0));
  skb->csum = csum_add(skb->csum, csum_partial(to, len, 0));
}

// The next segment becomes the destination.
void advance_nextseg(struct skbuff *skb, struct ipv6_sr_hdr *srh) {
  // Read only now because seg6_get_srh may have moved the packet data; an address pointer taken
  // before that call could be stale.
  u8 *daddr = skb_network_header(skb) + 24;
  // The receive sum covers Segments Left in its 16-bit word with Routing Type before it.
  u8 old_word[2] = {srh->type, srh->segments_left};
  // Needs segments_left to be at least 1, which get_and_validate_srh ensures; from 0 it would wrap
  // to 255. With a value of 2 it becomes 1, and segments[1] turns into the destination. The list
  // is stored last segment first, so segments[0] is the final stop.
  srh->segments_left--;
  u8 new_word[2] = {srh->type, srh->segments_left};
  csum_replace(skb, old_word, new_word, 2);
  const struct in6_addr *next = &srh->segments[srh->segments_left];
  csum_replace(skb, daddr, next, 16);
  memcpy(daddr, next, 16);
}

// Removes everything in front of the first header of the inner protocol.
bool decap(struct skbuff *skb, int proto) {
  struct ipv6_sr_hdr *srh = seg6_get_srh(skb);
  // A packet with segments still to visit is not unwrapped here. A null srh passes, so a packet
  // that has no routing header can be decapsulated too.
  if (srh && srh->segments_left > 0) return false;
  unsigned int off = 0;
  // Leaves in off the distance from skb->data to the inner header, passing over the extension
  // headers in between. On any false return the packet is still the caller's to free.
  if (ipv6_find_hdr(skb, &off, proto, nullptr, nullptr) < 0) return false;
  if (!pskb_may_pull(skb, off)) return false;
  // Takes the removed bytes out of the receive checksum as well, so the sum covers just what
  // remains.
  skb_pull_rcsum(skb, off);
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  if (skb_shinfo(skb)->gso_size) {
    // The shared info is common to all clones, so this packet needs its own copy before gso_type
    // changes.
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) return false;
    // The tunnel headers are gone, so later segmentation must treat the packet as plain. The
    // transport bits, such as those for TCP, stay.
    skb_shinfo(skb)->gso_type &= ~(SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM |
                                   SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_PARTIAL);
  }
  skb->encapsulated = 0;
  return true;
}

// Replaces the packet's route with one looked up for nhaddr, or for the packet's own destination
// when that is null. A table of 0 means the ordinary input lookup. The packet leaves with a route
// in every case, which is why callers can ignore the returned error and go on to route_input.
int route_to_nexthop_or_local(struct skbuff *skb, const struct in6_addr *nhaddr, u32 tbl_id, bool local_delivery) {
  struct net_namespace *net = dev_net(skb->dev);
  const u8 *ip = skb_network_header(skb);
  struct flowi6 fl6 = {};
  fl6.iif = skb->dev->ifindex;
  if (nhaddr) fl6.daddr = *nhaddr;
  else memcpy(&fl6.daddr, ip + 24, 16);
  memcpy(&fl6.saddr, ip + 8, 16);
  u32 first;
  memcpy(&first, ip, 4);
  // Drops the 4-bit version and keeps traffic class and flow label: a first word of 0x60012345
  // gives 0x00012345. The mask is swapped because the word was loaded in network order.
  fl6.flowlabel = first & __builtin_bswap32(0x0fffffff);
  fl6.mark = skb->mark;
  fl6.proto = ip[6];
  if (nhaddr) fl6.flags |= FLOWI6_FLAG_KNOWN_NH;
  struct route_dst *dst = nullptr;
  if (!tbl_id) {
    dst = ip6_route_input_lookup(net, skb->dev, &fl6, skb, RT6_LOOKUP_F_HAS_SADDR);
  } else {
    // A table that does not exist leaves dst null and ends at the blackhole route below.
    struct fib6_table *table = fib6_get_table(net, tbl_id);
    if (table) dst = &ip6_pol_route(net, table, 0, &fl6, skb, 0)->dst;
  }
  // Without local delivery a route to this host is not taken.
  if (dst && !local_delivery && !dst->error && (dst->dev->flags & IFF_LOOPBACK)) {
    dst_release(dst);
    dst = nullptr;
  }
  if (!dst) {
    dst = &ipv6_net(net)->ip6_blk_hole_entry->dst;
    // skb_dst_set hands a reference to the packet, so the shared blackhole entry needs one of its
    // own, like a looked-up route.
    dst_hold(dst);
  }
  // nhaddr may point into the tunnel state of the route released here. Its value already sits in
  // fl6, and it must not be read after this point.
  skb_dst_drop(skb);
  skb_dst_set(skb, dst);
  return dst->error;
}

// ---- actions ----------------------------------------------------------------------------------------

int input_action_end(struct skbuff *skb, struct seg6_local_lwt *) {
  struct ipv6_sr_hdr *srh = get_and_validate_srh(skb);
  if (!srh) return drop(skb);
  advance_nextseg(skb, srh);
  // With no next hop given, the lookup uses the destination that advance_nextseg has just written,
  // so the order of the two calls matters.
  seg6_route_to_nexthop(skb, nullptr, 0);
  return route_input(skb);
}

int input_action_end_x(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  struct ipv6_sr_hdr *srh = get_and_validate_srh(skb);
  if (!srh) return drop(skb);
  advance_nextseg(skb, srh);
  // The packet goes towards the configured neighbour, while its destination field still holds the
  // next segment.
  seg6_route_to_nexthop(skb, &slwt->nh6, 0);
  return route_input(skb);
}

int input_action_end_t(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  struct ipv6_sr_hdr *srh = get_and_validate_srh(skb);
  if (!srh) return drop(skb);
  advance_nextseg(skb, srh);
  seg6_route_to_nexthop(skb, nullptr, slwt->table);
  return route_input(skb);
}

// Sends the inner Ethernet frame out of the configured interface unchanged. No route is looked up,
// so the checks usually made while forwarding are made here.
int input_action_end_dx2(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  struct net_namespace *net = dev_net(skb->dev);
  if (!decap(skb, 143)) return drop(skb);
  if (!pskb_may_pull(skb, 14)) return drop(skb);
  skb_reset_mac_header(skb);
  const u8 *eth = skb->data;
  // Bytes 12 and 13 of the frame: 08 00 gives 0x0800, which is accepted, while 05 DC gives 0x05DC,
  // a length of 1500, which is refused.
  u16 type = (u16)(eth[12] << 8 | eth[13]);
  // An Ethernet type, not an IEEE 802.3 length.
  if (type < 0x0600) return drop(skb);
  // Takes no reference on the device, so the caller must be inside an RCU read section until the
  // frame is queued.
  struct net_device *odev = dev_get_by_index_rcu(net, (int)slwt->oif);
  if (!odev || odev->type != ARPHRD_ETHER) return drop(skb);
  if (!(odev->flags & IFF_UP) || !netif_carrier_ok(odev)) return drop(skb);
  skb_orphan(skb);
  if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
    __skb_warn_lro_forwarding(skb);
    return drop(skb);
  }
  // On transmit this field has another meaning, so a receive sum must not be carried over.
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  // The MTU does not count the 14-byte header: with an MTU of 1500, a frame of 1514 bytes passes
  // and one of 1515 is dropped. The pull above guarantees at least 14 bytes, so the subtraction
  // cannot wrap.
  if (skb->len - 14 > odev->mtu) return drop(skb);
  skb->dev = odev;
  skb->protocol = __builtin_bswap16(type);
  return dev_queue_xmit(skb);
}

int input_action_end_dx6(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  if (!decap(skb, NEXTHDR_IPV6)) return drop(skb);
  if (!pskb_may_pull(skb, IPV6_HLEN)) return drop(skb);
  skb_set_transport_header(skb, (int)IPV6_HLEN);
  // With no next hop configured, the inner destination decides.
  const struct in6_addr *nh = ipv6_addr_any(&slwt->nh6) ? nullptr : &slwt->nh6;
  seg6_route_to_nexthop(skb, nh, 0);
  return route_input(skb);
}

int input_action_end_dx4(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  if (!decap(skb, 4)) return drop(skb);
  if (!pskb_may_pull(skb, 20)) return drop(skb);
  // The packet came in marked as IPv6; what is left after decapsulation is IPv4.
  skb->protocol = __builtin_bswap16(ETH_P_IP);
  const u8 *iph = skb->data;
  __be32 nh, src, daddr;
  memcpy(&nh, slwt->nh4, 4);
  memcpy(&src, iph + 12, 4);
  memcpy(&daddr, iph + 16, 4);
  if (!nh) nh = daddr;
  skb_dst_drop(skb);
  skb_set_transport_header(skb, 20);
  if (ip_route_input_noref(skb, nh, src, 0, skb->dev)) return drop(skb);
  struct route_dst *dst = skb_dst(skb);
  // The lookup attaches the route without counting a reference. One is taken here, which fails if
  // the route is already being freed, and the route is then stored again as a counted one.
  if (!dst || !dst_hold_safe(dst)) return drop(skb);
  skb_dst_set(skb, dst);
  return route_input(skb);
}

int input_action_end_dt6(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  if (!decap(skb, NEXTHDR_IPV6)) return drop(skb);
  if (!pskb_may_pull(skb, IPV6_HLEN)) return drop(skb);
  skb_set_transport_header(skb, (int)IPV6_HLEN);
  // The one caller that allows local delivery: an inner packet addressed to this host is accepted
  // rather than sent to the blackhole route.
  route_to_nexthop_or_local(skb, nullptr, slwt->table, true);
  return route_input(skb);
}

// Stores everything after the fixed header as a big-endian length: 1340 bytes in total give 1300,
// or 0x0514, written as 05 then 14. The network header must be at skb->data, since skb->len counts
// from there.
void set_payload_len(struct skbuff *skb) {
  u8 *ip = skb_network_header(skb);
  unsigned int n = skb->len - IPV6_HLEN;
  ip[4] = (u8)(n >> 8);
  ip[5] = (u8)n;
}

int input_action_end_b6(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  // Only the check matters here. The pointer is not kept, because inserting another header moves
  // the data, and the existing list is not advanced.
  if (!get_and_validate_srh(skb)) return drop(skb);
  int err = seg6_do_srh_inline(skb, slwt->srh);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  // The inserted header counts as payload, so the length field has to grow with it.
  set_payload_len(skb);
  skb_set_transport_header(skb, (int)IPV6_HLEN);
  seg6_route_to_nexthop(skb, nullptr, 0);
  return route_input(skb);
}

int input_action_end_b6_encap(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  struct ipv6_sr_hdr *srh = get_and_validate_srh(skb);
  if (!srh) return drop(skb);
  // The inner packet moves on to its next segment before it is wrapped; afterwards the network
  // header would be the outer one.
  advance_nextseg(skb, srh);
  skb->inner_mac_off = skb->mac_off;
  // The offsets must be recorded before the outer headers are pushed, while they still describe
  // the packet that becomes the inner one.
  skb->inner_network_off = skb->network_off;
  skb->inner_transport_off = skb->transport_off;
  skb->encapsulated = 1;
  int err = seg6_do_srh_encap(skb, slwt->srh, NEXTHDR_IPV6);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  skb_set_transport_header(skb, (int)IPV6_HLEN);
  seg6_route_to_nexthop(skb, nullptr, 0);
  return route_input(skb);
}

// Shared by input_action_end_bpf, seg6_bpf_srh_state_get and seg6local_srh_revalidate. srh is
// non-null only while a program's packet is being handled. valid set to false means that the
// header has to be checked again before it is used.
struct seg6_bpf_srh_state bpf_srh_state;

int input_action_end_bpf(struct skbuff *skb, struct seg6_local_lwt *slwt) {
  struct ipv6_sr_hdr *srh = get_and_validate_srh(skb);
  if (!srh) return drop(skb);
  advance_nextseg(skb, srh);
  struct seg6_bpf_srh_state *state = &bpf_srh_state;
  state->srh = srh;
  // Length in bytes without the first 8: a field of 4, meaning two segments, gives 32.
  state->hdrlen = (u16)(srh->hdrlen * 8);
  state->valid = true;
  // The program gets cleared scratch words; the IPv6 control bytes come back afterwards.
  u8 saved_cb[sizeof(skb->control_block)];
  memcpy(saved_cb, skb->control_block, sizeof(saved_cb));
  if (slwt->bpf.prog->cb_access) memset(bpf_pkt_cb_of(skb)->scratch, 0, sizeof(bpf_pkt_cb_of(skb)->scratch));
  bpf_compute_data_pointers(skb);
  unsigned int ret = bpf_prog_run(slwt->bpf.prog, skb);
  memcpy(skb->control_block, saved_cb, sizeof(saved_cb));
  bool ok = true;
  switch (ret) {
  case BPF_OK:
  case BPF_REDIRECT: break;
  case BPF_DROP: ok = false; break;
  default:
    pr_warn_once("bpf-seg6local: Illegal return value %u\n", ret);
    ok = false;
    break;
  }
  // Must come before the state is cleared, since the check works from it. It returns at once if
  // valid is still set.
  if (ok && state->srh && !seg6local_srh_revalidate(skb)) ok = false;
  // The state points into this packet: it is not left behind for the next one.
  state->srh = nullptr;
  state->valid = false;
  if (!ok) return drop(skb);
  // After a redirect the route already on the packet is kept; a lookup here would replace it.
  if (ret != BPF_REDIRECT) seg6_route_to_nexthop(skb, nullptr, 0);
  return route_input(skb);
}

// ---- attributes --------------------------------------------------------------------------------------

constexpr unsigned long bit(int n) { return 1ul << n; }

// To add an action, add a row here. For an attribute that is new as well, extend parse_attr,
// fill_attr, attr_size and attr_differs, plus free_attrs if it owns memory.
const struct seg6_action_desc seg6_action_table[] = {
    {SEG6_LOCAL_ACTION_END, 0, input_action_end, 0},
    {SEG6_LOCAL_ACTION_END_X, bit(SEG6_LOCAL_NH6), input_action_end_x, 0},
    {SEG6_LOCAL_ACTION_END_T, bit(SEG6_LOCAL_TABLE), input_action_end_t, 0},
    {SEG6_LOCAL_ACTION_END_DX2, bit(SEG6_LOCAL_OIF), input_action_end_dx2, 0},
    {SEG6_LOCAL_ACTION_END_DX6, bit(SEG6_LOCAL_NH6), input_action_end_dx6, 0},
    {SEG6_LOCAL_ACTION_END_DX4, bit(SEG6_LOCAL_NH4), input_action_end_dx4, 0},
    {SEG6_LOCAL_ACTION_END_DT6, bit(SEG6_LOCAL_TABLE), input_action_end_dt6, 0},
    {SEG6_LOCAL_ACTION_END_B6, bit(SEG6_LOCAL_SRH), input_action_end_b6, 0},
    {SEG6_LOCAL_ACTION_END_B6_ENCAP, bit(SEG6_LOCAL_SRH), input_action_end_b6_encap, 40},
    {SEG6_LOCAL_ACTION_END_BPF, bit(SEG6_LOCAL_BPF), input_action_end_bpf, 0},
};

const struct seg6_action_desc *find_action(u32 action) {
  for (const auto &d : seg6_action_table)
    if (d.action == action) return &d;
  return nullptr;
}

int parse_srh(struct nlattr **attrs, struct seg6_local_lwt *slwt) {
  int len = nla_len(attrs[SEG6_LOCAL_SRH]);
  // The 8-byte header and one segment at least.
  if (len < 8 + 16) return -EINVAL;
  auto *srh = (const struct ipv6_sr_hdr *)nla_data(attrs[SEG6_LOCAL_SRH]);
  if (!seg6_srh_check(srh, len, false)) return -EINVAL;
  slwt->srh = (struct ipv6_sr_hdr *)kmalloc((size_t)len, GFP_KERNEL);
  if (!slwt->srh) return -ENOMEM;
  memcpy(slwt->srh, srh, (size_t)len);
  // Added to the fixed part that seg6_local_build has already stored, so that assignment has to
  // come before parsing.
  slwt->headroom += len;
  return 0;
}

int parse_u32(struct nlattr *a, u32 *out) {
  if (nla_len(a) < 4) return -EINVAL;
  *out = nla_get_u32(a);
  return 0;
}

// Next hops shorter than an address are refused: nothing past the attribute is read.
int parse_bytes(struct nlattr *a, void *out, int n) {
  if (nla_len(a) < n) return -EINVAL;
  memcpy(out, nla_data(a), (size_t)n);
  return 0;
}

int parse_bpf(struct nlattr **attrs, struct seg6_local_lwt *slwt, struct netlink_extended_ack *extack) {
  struct nlattr *tb[SEG6_LOCAL_BPF_PROG_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, SEG6_LOCAL_BPF_PROG_MAX, attrs[SEG6_LOCAL_BPF], bpf_prog_policy, extack);
  if (err < 0) return err;
  if (!tb[SEG6_LOCAL_BPF_PROG] || !tb[SEG6_LOCAL_BPF_PROG_NAME]) return -EINVAL;
  if (nla_len(tb[SEG6_LOCAL_BPF_PROG]) < 4) return -EINVAL;
  int nlen = nla_len(tb[SEG6_LOCAL_BPF_PROG_NAME]);
  // The spare zeroed byte keeps the name terminated for the later strlen and strcmp.
  slwt->bpf.name = (char *)kzalloc((size_t)nlen + 1, GFP_KERNEL);
  if (!slwt->bpf.name) return -ENOMEM;
  memcpy(slwt->bpf.name, nla_data(tb[SEG6_LOCAL_BPF_PROG_NAME]), (size_t)nlen);
  struct bpf_prog *p = bpf_prog_get_type_dev((int)nla_get_u32(tb[SEG6_LOCAL_BPF_PROG]), 19, false);
  if (IS_ERR(p)) {
    kfree(slwt->bpf.name);
    // Cleared because the caller's error path runs free_attrs, which would otherwise free the name
    // a second time.
    slwt->bpf.name = nullptr;
    return (int)PTR_ERR(p);
  }
  // The reference obtained with the program is kept until free_attrs puts it.
  slwt->bpf.prog = p;
  return 0;
}

int parse_attr(int n, struct nlattr **attrs, struct seg6_local_lwt *slwt, struct netlink_extended_ack *extack) {
  switch (n) {
  case SEG6_LOCAL_SRH: return parse_srh(attrs, slwt);
  case SEG6_LOCAL_TABLE: return parse_u32(attrs[n], &slwt->table);
  case SEG6_LOCAL_NH4: return parse_bytes(attrs[n], slwt->nh4, 4);
  case SEG6_LOCAL_NH6: return parse_bytes(attrs[n], &slwt->nh6, 16);
  case SEG6_LOCAL_IIF: return parse_u32(attrs[n], &slwt->iif);
  case SEG6_LOCAL_OIF: return parse_u32(attrs[n], &slwt->oif);
  case SEG6_LOCAL_BPF: return parse_bpf(attrs, slwt, extack);
  default: return -EINVAL;
  }
}

int fill_attr(int n, struct skbuff *skb, struct seg6_local_lwt *slwt) {
  switch (n) {
  case SEG6_LOCAL_SRH: return nla_put(skb, n, (int)seg6_srh_len(slwt->srh), slwt->srh) ? -EMSGSIZE : 0;
  case SEG6_LOCAL_TABLE: return nla_put_u32(skb, n, slwt->table) ? -EMSGSIZE : 0;
  case SEG6_LOCAL_NH4: return nla_put(skb, n, 4, slwt->nh4) ? -EMSGSIZE : 0;
  case SEG6_LOCAL_NH6: return nla_put(skb, n, 16, &slwt->nh6) ? -EMSGSIZE : 0;
  case SEG6_LOCAL_IIF: return nla_put_u32(skb, n, slwt->iif) ? -EMSGSIZE : 0;
  case SEG6_LOCAL_OIF: return nla_put_u32(skb, n, slwt->oif) ? -EMSGSIZE : 0;
  case SEG6_LOCAL_BPF: {
    struct nlattr *nest = nla_nest_start_noflag(skb, SEG6_LOCAL_BPF);
    if (!nest) return -EMSGSIZE;
    // Reports the program's id, whereas parse_bpf reads a file descriptor from the same attribute,
    // so a dump cannot simply be fed back as configuration.
    if (nla_put_u32(skb, SEG6_LOCAL_BPF_PROG, slwt->bpf.prog->aux->id) ||
        (slwt->bpf.name && nla_put(skb, SEG6_LOCAL_BPF_PROG_NAME, (int)strlen(slwt->bpf.name) + 1,
                                   slwt->bpf.name))) {
      nla_nest_cancel(skb, nest);
      return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
  }
  default: return -EINVAL;
  }
}

// Upper bounds including the 4-byte attribute header, and they must not fall below what fill_attr
// writes.
int attr_size(int n, struct seg6_local_lwt *slwt) {
  switch (n) {
  case SEG6_LOCAL_SRH: return (int)seg6_srh_len(slwt->srh) + 4;
  case SEG6_LOCAL_NH6: return 20;
  // The nest header takes 4 bytes and the program id 8, which leaves 264 for the name: a 4-byte
  // header and up to 260 bytes of padded text.
  case SEG6_LOCAL_BPF: return 276;
  default: return 8;  // table, IPv4 next hop, interfaces
  }
}

bool attr_differs(int n, struct seg6_local_lwt *a, struct seg6_local_lwt *b) {
  switch (n) {
  case SEG6_LOCAL_SRH: {
    // Lengths are compared first, so memcmp never reads past the shorter list.
    unsigned int len = seg6_srh_len(a->srh);
    return len != seg6_srh_len(b->srh) || memcmp(a->srh, b->srh, len) != 0;
  }
  case SEG6_LOCAL_TABLE: return a->table != b->table;
  case SEG6_LOCAL_NH4: return memcmp(a->nh4, b->nh4, 4) != 0;
  case SEG6_LOCAL_NH6: return memcmp(&a->nh6, &b->nh6, 16) != 0;
  case SEG6_LOCAL_IIF: return a->iif != b->iif;
  case SEG6_LOCAL_OIF: return a->oif != b->oif;
  case SEG6_LOCAL_BPF:
    // Programs are compared by name alone; two different programs under one name count as equal.
    if (!a->bpf.name && !b->bpf.name) return false;
    if (!a->bpf.name || !b->bpf.name) return true;
    return strcmp(a->bpf.name, b->bpf.name) != 0;
  default: return false;
  }
}

// Also runs on a half-built state, where attributes not yet parsed are null. The action must be
// set by then, as it decides whether the program fields are looked at.
void free_attrs(struct seg6_local_lwt *slwt) {
  kfree(slwt->srh);
  slwt->srh = nullptr;
  if (slwt->action == SEG6_LOCAL_ACTION_END_BPF) {
    kfree(slwt->bpf.name);
    if (slwt->bpf.prog) bpf_prog_put(slwt->bpf.prog);
    slwt->bpf.name = nullptr;
    slwt->bpf.prog = nullptr;
  }
}

// Turns the netlink attributes into a tunnel state. The caller's pointer is written only on
// success; on failure everything acquired so far is released.
int seg6_local_build(struct net_namespace *, struct nlattr *nla, unsigned int family, const void *,
                     struct tunnel_state **ts, struct netlink_extended_ack *extack) {
  if (family != AF_INET6) return -EINVAL;
  struct nlattr *tb[SEG6_LOCAL_MAX + 1];
  int err = nla_parse_nested_deprecated(tb, SEG6_LOCAL_MAX, nla, seg6_local_policy, extack);
  if (err < 0) return err;
  if (!tb[SEG6_LOCAL_ACTION] || nla_len(tb[SEG6_LOCAL_ACTION]) < 4) return -EINVAL;
  struct tunnel_state *lws = lwtunnel_state_alloc((int)sizeof(struct seg6_local_lwt));
  if (!lws) return -ENOMEM;
  struct seg6_local_lwt *slwt = seg6_local_lwtunnel(lws);
  slwt->action = nla_get_u32(tb[SEG6_LOCAL_ACTION]);
  const struct seg6_action_desc *desc = find_action(slwt->action);
  err = -EINVAL;
  if (!desc) goto out_free;
  slwt->desc = desc;
  slwt->headroom = desc->static_headroom;
  for (int n = SEG6_LOCAL_SRH; n <= SEG6_LOCAL_MAX; n++) {
    // Attributes the action does not need are ignored, even when supplied. For an action that
    // needs only the table, attrs is 1 << 3 = 8 and only n = 3 gets past this test.
    if (!(desc->attrs & bit(n))) continue;
    if (!tb[n]) {
      err = -EINVAL;
      goto out_attrs;
    }
    err = parse_attr(n, tb, slwt, extack);
    if (err) goto out_attrs;
  }
  lws->type = LWTUNNEL_ENCAP_SEG6_LOCAL;
  // Makes packets that hit the route enter seg6_local_input in place of the route's usual input
  // function.
  lws->flags = LWTUNNEL_STATE_INPUT_REDIRECT;
  lws->headroom = (u16)slwt->headroom;
  *ts = lws;
  return 0;
out_attrs:
  free_attrs(slwt);
out_free:
  kfree(lws);
  return err;
}

void seg6_local_destroy(struct tunnel_state *lws) { free_attrs(seg6_local_lwtunnel(lws)); }

int seg6_local_input(struct skbuff *skb) {
  if (skb->protocol != __builtin_bswap16(ETH_P_IPV6)) return drop(skb);
  // The state belongs to the packet's current route, so handlers must finish with slwt before that
  // route is replaced.
  struct seg6_local_lwt *slwt = seg6_local_lwtunnel(skb_dst(skb)->lwtstate);
  return slwt->desc->input(skb, slwt);
}

int seg6_local_fill(struct skbuff *skb, struct tunnel_state *lws) {
  struct seg6_local_lwt *slwt = seg6_local_lwtunnel(lws);
  if (nla_put_u32(skb, SEG6_LOCAL_ACTION, slwt->action)) return -EMSGSIZE;
  for (int n = SEG6_LOCAL_SRH; n <= SEG6_LOCAL_MAX; n++) {
    if (!(slwt->desc->attrs & bit(n))) continue;
    int err = fill_attr(n, skb, slwt);
    if (err) return err;
  }
  return 0;
}

int seg6_local_size(struct tunnel_state *lws) {
  struct seg6_local_lwt *slwt = seg6_local_lwtunnel(lws);
  // The action attribute: a 4-byte header and a 4-byte value.
  int size = 8;
  for (int n = SEG6_LOCAL_SRH; n <= SEG6_LOCAL_MAX; n++)
    if (slwt->desc->attrs & bit(n)) size += attr_size(n, slwt);
  return size;
}

// Returns 0 when equal and 1 when different. Equal masks are established first, so the loop
// compares only fields that both sides have filled in.
int seg6_local_compare(struct tunnel_state *a, struct tunnel_state *b) {
  struct seg6_local_lwt *x = seg6_local_lwtunnel(a), *y = seg6_local_lwtunnel(b);
  if (x->action != y->action || x->desc->attrs != y->desc->attrs) return 1;
  for (int n = SEG6_LOCAL_SRH; n <= SEG6_LOCAL_MAX; n++)
    if ((x->desc->attrs & bit(n)) && attr_differs(n, x, y)) return 1;
  return 0;
}

const struct tunnel_encap_ops seg6_local_ops = {
    seg6_local_build, seg6_local_destroy, nullptr, seg6_local_input, seg6_local_fill, seg6_local_size,
    seg6_local_compare, nullptr, nullptr,
};

}  // namespace

// Finds the routing header and returns it linear, writable and checked, or null. The data may be
// reallocated, so pointers into the packet taken earlier must be fetched again.
struct ipv6_sr_hdr *seg6_get_srh(struct skbuff *skb) {
  unsigned int off = 0;
  if (ipv6_find_hdr(skb, &off, NEXTHDR_ROUTING, nullptr, nullptr) < 0) return nullptr;
  // The length field has to be readable before the full size is known. It counts 8-byte units
  // beyond the first: a value of 2 gives (2 + 1) * 8 = 24 bytes, one segment.
  if (!pskb_may_pull(skb, off + 8)) return nullptr;
  unsigned int len = ((unsigned int)skb->data[off + 1] + 1) * 8;
  // The actions rewrite the header and the destination: both become private to this packet.
  if (skb_ensure_writable(skb, (int)(off + len))) return nullptr;
  auto *srh = (struct ipv6_sr_hdr *)(skb->data + off);
  if (!seg6_srh_check(srh, (int)len, true)) return nullptr;
  return srh;
}

struct seg6_bpf_srh_state *seg6_bpf_srh_state_get(void) { return &bpf_srh_state; }

int seg6_route_to_nexthop(struct skbuff *skb, const struct in6_addr *nhaddr, u32 tbl_id) {
  return route_to_nexthop_or_local(skb, nhaddr, tbl_id, false);
}

// Accepts a header whose size may have changed while a program ran. The length kept in the state
// is authoritative and is written back into the header before the full check.
bool seg6local_srh_revalidate(struct skbuff *skb) {
  struct seg6_bpf_srh_state *state = &bpf_srh_state;
  struct ipv6_sr_hdr *srh = state->srh;
  if (!srh) return false;
  if (state->valid) return true;
  // The header must still lie inside the packet's linear data, with a length its field can hold.
  if (state->hdrlen % 8 || state->hdrlen / 8 > 255) return false;
  unsigned int len = state->hdrlen + 8u;
  const u8 *p = (const u8 *)srh;
  if (p < skb->data || p + len > skb->data + skb_headlen(skb)) return false;
  srh->hdrlen = (u8)(state->hdrlen / 8);
  if (!seg6_srh_check(srh, (int)len, true)) return false;
  state->valid = true;
  return true;
}

// Until this succeeds, routes with this encapsulation type cannot be built through these
// operations.
int seg6_local_init(void) { return lwtunnel_encap_add_ops(&seg6_local_ops, LWTUNNEL_ENCAP_SEG6_LOCAL); }
void seg6_local_exit(void) { lwtunnel_encap_del_ops(&seg6_local_ops, LWTUNNEL_ENCAP_SEG6_LOCAL); }
