// Receive flow matches as offload rules: the match keys a flow match
// names and the single action its ring cookie asks for.
#include "net/ethtool.h"
#include "net/flow_offload.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Turns a receive flow spec into an allocated rule. ethtool_rx_flow_rule_create copies the masked
// fields into a key and a mask of one layout, registers each key group in the dissector through
// use_key, then picks one action from the ring cookie. The rule's match pointers lead into a
// flow_match_storage that shares the wrapper's allocation, so they last exactly as long as the
// wrapper. Failures come back as ERR_PTR values, and a rule that was returned is released with
// ethtool_rx_flow_rule_destroy.
struct flow_keys {
  struct flow_key_control control;
  struct flow_key_basic basic;
  union {
    struct flow_key_ipv4_addrs ipv4;
    struct flow_key_ipv6_addrs ipv6;
  };
  struct flow_key_ports ports;
  struct flow_key_ip ip;
  struct flow_key_vlan vlan;
  struct flow_key_eth_addrs eth_addrs;
} __aligned(sizeof(long));

// Lives in the priv area behind the ethtool_rx_flow_rule. Key and mask have the same type, so one
// dissector offset serves both.
struct flow_match_storage {
  struct flow_dissector_desc dissector;
  struct flow_keys key;
  struct flow_keys mask;
};

// The offset counts from the start of flow_keys. Registering the same id twice only repeats the
// bit and the offset, as when FLOW_MAC_EXT follows an ETHER_FLOW address match.
void use_key(struct flow_match_storage *m, flow_dissector_key_id id, size_t offset) {
  m->dissector.used_keys |= 1u << id;
  m->dissector.offset[id] = (u16)offset;
}

bool all_zero(const u8 *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// A port whose mask is zero stays zero in key and mask, so it matches anything. One dissector key
// covers both ports and is registered if either is masked.
void match_ports(struct flow_match_storage *m, __be16 psrc, __be16 pdst, __be16 msrc, __be16 mdst) {
  if (!msrc && !mdst) return;
  if (msrc) {
    m->key.ports.src = psrc;
    m->mask.ports.src = msrc;
  }
  if (mdst) {
    m->key.ports.dst = pdst;
    m->mask.ports.dst = mdst;
  }
  use_key(m, FLOW_DISSECTOR_KEY_PORTS, __builtin_offsetof(flow_keys, ports));
}

void match_tos(struct flow_match_storage *m, u8 tos, u8 mask) {
  if (!mask) return;
  m->key.ip.tos = tos;
  m->mask.ip.tos = mask;
  use_key(m, FLOW_DISSECTOR_KEY_IP, __builtin_offsetof(flow_keys, ip));
}

// On a little-endian machine 0x0800 becomes 0x0008, which lies in memory as the bytes 08 00, the
// order used on the wire.
constexpr __be16 be16(u16 v) { return (__be16)__builtin_bswap16(v); }

}  // namespace

struct ethtool_rx_flow_rule *ethtool_rx_flow_rule_create(const struct ethtool_rx_flow_spec_input *input) {
  const struct flow_spec_record *fs = input->fs;
  // The zeroed allocation matters: a mask field that is not written below must read as "not
  // compared".
  auto *flow = (struct ethtool_rx_flow_rule *)kzalloc(
      sizeof(struct ethtool_rx_flow_rule) + sizeof(struct flow_match_storage), GFP_KERNEL);
  if (!flow) return (struct ethtool_rx_flow_rule *)ERR_PTR(-ENOMEM);
  flow->rule = flow_rule_alloc(1);
  if (!flow->rule) {
    kfree(flow);
    return (struct ethtool_rx_flow_rule *)ERR_PTR(-ENOMEM);
  }
  auto *m = (struct flow_match_storage *)flow->priv;
  flow->rule->match.dissector = &m->dissector;
  flow->rule->match.key = &m->key;
  flow->rule->match.mask = &m->mask;
  use_key(m, FLOW_DISSECTOR_KEY_CONTROL, __builtin_offsetof(flow_keys, control));
  use_key(m, FLOW_DISSECTOR_KEY_BASIC, __builtin_offsetof(flow_keys, basic));

  // The modifier flags share the word with the flow kind and are stripped, or no case would match
  // a spec that carries one.
  u32 kind = fs->flow_type & ~(FLOW_EXT | FLOW_MAC_EXT | FLOW_RSS);
  switch (kind) {
  case TCP_V4_FLOW:
  case UDP_V4_FLOW: {
    const struct flow_ip4_spec &v = fs->h_u.ip4, &mk = fs->m_u.ip4;
    m->key.basic.n_proto = be16(0x0800);
    // All ones reads the same in either byte order, so no swap is needed.
    m->mask.basic.n_proto = 0xffff;
    // Addresses are copied as a pair; one with a zero mask is still left open.
    if (mk.ip4src || mk.ip4dst) {
      m->key.ipv4 = {v.ip4src, v.ip4dst};
      m->mask.ipv4 = {mk.ip4src, mk.ip4dst};
      use_key(m, FLOW_DISSECTOR_KEY_IPV4_ADDRS, __builtin_offsetof(flow_keys, ipv4));
    }
    match_ports(m, v.psrc, v.pdst, mk.psrc, mk.pdst);
    match_tos(m, v.tos, mk.tos);
    break;
  }
  case TCP_V6_FLOW:
  case UDP_V6_FLOW: {
    const struct flow_ip6_spec &v = fs->h_u.ip6, &mk = fs->m_u.ip6;
    m->key.basic.n_proto = be16(0x86dd);
    m->mask.basic.n_proto = 0xffff;
    bool src = !all_zero(mk.ip6src, 16), dst = !all_zero(mk.ip6dst, 16);
    if (src || dst) {
      if (src) {
        memcpy(m->key.ipv6.src, v.ip6src, 16);
        memcpy(m->mask.ipv6.src, mk.ip6src, 16);
      }
      if (dst) {
        memcpy(m->key.ipv6.dst, v.ip6dst, 16);
        memcpy(m->mask.ipv6.dst, mk.ip6dst, 16);
      }
      use_key(m, FLOW_DISSECTOR_KEY_IPV6_ADDRS, __builtin_offsetof(flow_keys, ipv6));
    }
    match_ports(m, v.psrc, v.pdst, mk.psrc, mk.pdst);
    match_tos(m, v.tclass, mk.tclass);
    break;
  }
  case ETHER_FLOW: {
    const struct flow_eth_spec &v = fs->h_u.eth, &mk = fs->m_u.eth;
    bool src = !all_zero(mk.h_source, 6), dst = !all_zero(mk.h_dest, 6);
    if (src) {
      memcpy(m->key.eth_addrs.src, v.h_source, 6);
      memcpy(m->mask.eth_addrs.src, mk.h_source, 6);
    }
    if (dst) {
      memcpy(m->key.eth_addrs.dst, v.h_dest, 6);
      memcpy(m->mask.eth_addrs.dst, mk.h_dest, 6);
    }
    if (src || dst) use_key(m, FLOW_DISSECTOR_KEY_ETH_ADDRS, __builtin_offsetof(flow_keys, eth_addrs));
    if (mk.h_proto) {
      m->key.basic.n_proto = v.h_proto;
      m->mask.basic.n_proto = mk.h_proto;
    }
    break;
  }
  default:
    // Frees the rule as well as the wrapper, both of which exist by now.
    ethtool_rx_flow_rule_destroy(flow);
    return (struct ethtool_rx_flow_rule *)ERR_PTR(-EINVAL);
  }
  if (kind == TCP_V4_FLOW || kind == TCP_V6_FLOW) m->key.basic.ip_proto = 6;
  if (kind == UDP_V4_FLOW || kind == UDP_V6_FLOW) m->key.basic.ip_proto = 17;
  // An ETHER_FLOW names no IP protocol, so its mask stays zero.
  if (kind != ETHER_FLOW) m->mask.basic.ip_proto = 0xff;

  if (fs->flow_type & FLOW_EXT) {
    const struct flow_ext_spec &v = fs->h_ext, &mk = fs->m_ext;
    if (mk.vlan_etype) {
      m->key.vlan.vlan_tpid = v.vlan_etype;
      m->mask.vlan.vlan_tpid = mk.vlan_etype;
    }
    if (mk.vlan_tci) {
      // The tag is split in host order: 0x6064 gives id 0x064 (100), dei 0 and priority 3.
      u16 tci = __builtin_bswap16(v.vlan_tci), mtci = __builtin_bswap16(mk.vlan_tci);
      m->key.vlan.vlan_id = tci & 0x0fff;
      m->key.vlan.vlan_dei = (tci >> 12) & 1;
      m->key.vlan.vlan_priority = (tci >> 13) & 7;
      m->mask.vlan.vlan_id = mtci & 0x0fff;
      m->mask.vlan.vlan_dei = (mtci >> 12) & 1;
      m->mask.vlan.vlan_priority = (mtci >> 13) & 7;
    }
    // A tag-control match alone is a VLAN match too.
    if (mk.vlan_etype || mk.vlan_tci) use_key(m, FLOW_DISSECTOR_KEY_VLAN, __builtin_offsetof(flow_keys, vlan));
  }
  // Runs after the switch, so this destination replaces one that an ETHER_FLOW spec has already
  // stored.
  if (fs->flow_type & FLOW_MAC_EXT) {
    memcpy(m->key.eth_addrs.dst, fs->h_ext.h_dest, 6);
    memcpy(m->mask.eth_addrs.dst, fs->m_ext.h_dest, 6);
    use_key(m, FLOW_DISSECTOR_KEY_ETH_ADDRS, __builtin_offsetof(flow_keys, eth_addrs));
  }

  struct flow_action_entry *act = &flow->rule->action.entries[0];
  // The special cookies are compared as whole values before the cookie is split into its parts.
  if (fs->ring_cookie == RX_CLS_FLOW_DISC) {
    act->id = FLOW_ACTION_DROP;
  } else if (fs->ring_cookie == RX_CLS_FLOW_WAKE) {
    act->id = FLOW_ACTION_WAKE;
  } else {
    act->id = FLOW_ACTION_QUEUE;
    if (fs->flow_type & FLOW_RSS) act->queue.ctx = input->rss_ctx;
    // A cookie of 0x200000005 gives vf 2 and queue index 5.
    act->queue.vf = (u8)(fs->ring_cookie >> 32);
    act->queue.index = (u32)fs->ring_cookie;
  }
  return flow;
}

// The rule goes first because its pointer is stored in the wrapper.
void ethtool_rx_flow_rule_destroy(struct ethtool_rx_flow_rule *flow) {
  kfree(flow->rule);
  kfree(flow);
}
