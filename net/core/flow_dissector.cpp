// The flow dissector: the keys of a packet's flow (addresses, protocols,
// ports, flow label) for the hashes that spread flows over paths, and the
// flow hash itself: SipHash over the ordered key set with a boot secret.
#include "net/flow_dissector.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/init.h"
#include "nolvo/once.h"
#include "nolvo/random.h"
#include "nolvo/siphash.h"
#include "nolvo/string.h"

struct flow_dissector_desc flow_keys_dissector;

namespace {

constexpr u16 ETH_P_IP = 0x0800, ETH_P_IPV6 = 0x86dd, ETH_P_TEB = 0x6558;
constexpr int MAX_HEADER_STEPS = 15;

__be16 be16(u16 v) { return __builtin_bswap16(v); }

// n bytes at offset: in the data when hlen covers them, else copied out of
// the buffer into buf; null when they cannot be read.
const u8 *header_at(const struct skbuff *skb, int offset, int n, const void *data, int hlen, void *buf) {
  if (offset < 0) return nullptr;
  if (data && offset + n <= hlen) return (const u8 *)data + offset;
  if (!skb || skb_copy_bits(skb, offset, buf, n) < 0) return nullptr;
  return (const u8 *)buf;
}

template <typename T>
T *key_target(struct flow_dissector_desc *desc, enum flow_dissector_key_id id, void *target) {
  if (!(desc->used_keys & (1u << id))) return nullptr;
  return (T *)((u8 *)target + desc->offset[id]);
}

siphash_key_t hash_secret;

void fill_secret(siphash_key_t *key) { get_random_bytes(key, sizeof(*key)); }

int flow_dissector_init(void) {
  static const struct flow_dissector_key keys[] = {
      {FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_key_set, control)},
      {FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_key_set, basic)},
      {FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(flow_key_set, addrs)},
      {FLOW_DISSECTOR_KEY_IPV6_ADDRS, __builtin_offsetof(flow_key_set, addrs)},
      {FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(flow_key_set, ports)},
      {FLOW_DISSECTOR_KEY_FLOW_LABEL, __builtin_offsetof(flow_key_set, flow_label)},
  };
  skb_flow_dissector_init(&flow_keys_dissector, keys, sizeof(keys) / sizeof(keys[0]));
  return 0;
}

} // namespace

core_initcall(flow_dissector_init);

void skb_flow_dissector_init(struct flow_dissector_desc *desc, const struct flow_dissector_key *keys,
                             unsigned int count) {
  memset(desc, 0, sizeof(*desc));
  for (unsigned int i = 0; i < count; i++) {
    BUG_ON(keys[i].key_id >= FLOW_DISSECTOR_KEY_MAX || (desc->used_keys & (1u << keys[i].key_id)));
    desc->used_keys |= 1u << keys[i].key_id;
    desc->offset[keys[i].key_id] = keys[i].offset;
  }
  // Every dissection fills the control and basic keys.
  BUG_ON(!(desc->used_keys & (1u << FLOW_DISSECTOR_KEY_CONTROL)) ||
         !(desc->used_keys & (1u << FLOW_DISSECTOR_KEY_BASIC)));
}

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

// Smallest form: only IPv4, IPv6, IP-in-IP and GRE headers and the port word are read (addresses, protocols, ports, flow label) until the whole flow dissector brings the other headers and keys.
bool __skb_flow_dissect(const struct net_namespace *net, const struct skbuff *skb, struct flow_dissector_desc *desc,
                        void *target, const void *data, __be16 proto, int nhoff, int hlen, unsigned int flags) {
  if (!data) {
    if (!skb) return false;
    data = skb->data;
    proto = skb->vlan_tag_present ? skb->vlan_tpid : skb->protocol;
    nhoff = skb_network_offset(skb);
    hlen = (int)skb_headlen(skb);
  }
  auto *control = key_target<struct flow_key_control>(desc, FLOW_DISSECTOR_KEY_CONTROL, target);
  auto *basic = key_target<struct flow_key_basic>(desc, FLOW_DISSECTOR_KEY_BASIC, target);
  u8 ip_proto = 0;
  bool ok = false;
  int steps = 0;
  u8 buf[40];
  for (;;) {
    // The network layer.
    if (proto == be16(ETH_P_IP)) {
      const u8 *iph = header_at(skb, nhoff, 20, data, hlen, buf);
      if (!iph || (iph[0] & 0x0f) < 5) break;
      nhoff += (iph[0] & 0x0f) * 4;
      ip_proto = iph[9];
      if (auto *a = key_target<struct flow_key_ipv4_addrs>(desc, FLOW_DISSECTOR_KEY_IPV4_ADDRS, target)) {
        memcpy(&a->src, iph + 12, 4);
        memcpy(&a->dst, iph + 16, 4);
        control->addr_type = FLOW_DISSECTOR_KEY_IPV4_ADDRS;
      }
      u16 frag = (u16)(iph[6] << 8 | iph[7]);
      if (frag & 0x3fff) {
        control->flags |= FLOW_DIS_IS_FRAGMENT;
        if (frag & 0x1fff) {
          ok = true;  // a later fragment: no transport header here
          break;
        }
        control->flags |= FLOW_DIS_FIRST_FRAG;
        if (!(flags & FLOW_DISSECTOR_F_PARSE_1ST_FRAG)) {
          ok = true;
          break;
        }
      }
    } else if (proto == be16(ETH_P_IPV6)) {
      const u8 *ip6h = header_at(skb, nhoff, 40, data, hlen, buf);
      if (!ip6h) break;
      ip_proto = ip6h[6];
      nhoff += 40;
      if (auto *a = key_target<struct flow_key_ipv6_addrs>(desc, FLOW_DISSECTOR_KEY_IPV6_ADDRS, target)) {
        memcpy(a->src, ip6h + 8, 16);
        memcpy(a->dst, ip6h + 24, 16);
        control->addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
      }
      u32 label = (u32)(ip6h[1] & 0x0f) << 16 | (u32)ip6h[2] << 8 | ip6h[3];
      auto *fl = key_target<u32>(desc, FLOW_DISSECTOR_KEY_FLOW_LABEL, target);
      if (label && (fl || (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL))) {
        if (fl) *fl = label;
        if (flags & FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) {
          ok = true;
          break;
        }
      }
    } else {
      break;
    }
    // The transport layer: an encapsulation goes round again.
    __be16 inner = 0;
    if (ip_proto == 4 || ip_proto == 41) {
      inner = be16(ip_proto == 4 ? ETH_P_IP : ETH_P_IPV6);
    } else if (ip_proto == 47) {
      const u8 *gre = header_at(skb, nhoff, 4, data, hlen, buf);
      if (!gre) break;
      u16 gflags = (u16)(gre[0] << 8 | gre[1]);
      u16 gproto = (u16)(gre[2] << 8 | gre[3]);
      if ((gflags & 0x4000) || (gflags & 7) != 0) {
        ok = true;  // routing present, or a version this form does not read
        break;
      }
      nhoff += 4 + ((gflags & 0x8000) ? 4 : 0) + ((gflags & 0x2000) ? 4 : 0) + ((gflags & 0x1000) ? 4 : 0);
      if (gproto == ETH_P_TEB) {
        const u8 *eth = header_at(skb, nhoff, 14, data, hlen, buf);
        if (!eth) break;
        gproto = (u16)(eth[12] << 8 | eth[13]);
        nhoff += 14;
      }
      inner = be16(gproto);
    }
    if (inner) {
      control->flags |= FLOW_DIS_ENCAPSULATION;
      if ((flags & FLOW_DISSECTOR_F_STOP_AT_ENCAP) || ++steps > MAX_HEADER_STEPS) {
        ok = true;
        break;
      }
      proto = inner;
      continue;
    }
    if (!(control->flags & FLOW_DIS_IS_FRAGMENT))
      if (auto *ports = key_target<struct flow_key_ports>(desc, FLOW_DISSECTOR_KEY_PORTS, target))
        ports->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
    ok = true;
    break;
  }
  int end = skb ? (int)skb->len : hlen;
  control->thoff = (u16)(nhoff < end ? nhoff : end);
  basic->n_proto = proto;
  basic->ip_proto = ip_proto;
  return ok;
}

u32 flow_hash_from_keys(struct flow_key_set *keys) {
  DO_ONCE(fill_secret, &hash_secret);
  // Both directions of a flow hash alike.
  if (keys->control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS) {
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
  if (keys->ports.dst < keys->ports.src) {
    __be16 t = keys->ports.src;
    keys->ports.src = keys->ports.dst;
    keys->ports.dst = t;
  }
  size_t len;
  switch (keys->control.addr_type) {
  case FLOW_DISSECTOR_KEY_IPV4_ADDRS: len = 48; break;
  case FLOW_DISSECTOR_KEY_IPV6_ADDRS: len = 72; break;
  case 8: len = 44; break;  // TIPC
  default: len = 40; break;
  }
  u32 hash = (u32)__siphash_unaligned(&keys->basic, len, &hash_secret);
  return hash ? hash : 1;
}

void __skb_get_hash(struct skbuff *skb) {
  struct flow_key_set keys;
  memset(&keys, 0, sizeof(keys));
  __skb_flow_dissect(nullptr, skb, &flow_keys_dissector, &keys, nullptr, 0, 0, 0,
                     FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL);
  skb->hash = flow_hash_from_keys(&keys);
  skb->hash_is_sw = 1;
  skb->hash_is_l4 = keys.ports.ports || keys.flow_label;
}
