// What the receive and forward paths ask of IPsec: a packet's flow, the
// policy that applies to it, and whether the transforms the packet went
// through satisfy that policy.
#include "net/net_namespace.h"
#include "net/netfilter.h"
#include "net/ipv6.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/skb_ext.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "net/xfrm.h"
#include "xfrm_internal.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"

namespace {

const struct xfrm_interface_callbacks *if_callbacks;

// Whether the bytes up to `end` (an offset from the packet's data, negative
// for headers the receive path has already passed) are in the linear area:
// those before the data are.
bool readable(struct skbuff *skb, int end) { return end <= 0 || pskb_may_pull(skb, (unsigned int)end); }

// Fills the upper-layer fields of a flow from the header at `off` (from the
// packet's data; ICMP type and code: protocol 1 over IPv4, 58 over IPv6).
void decode_upper(struct skbuff *skb, int off, u8 proto, struct xfrm_flow *fl, bool reverse, bool v6) {
  auto pull = [&](int n) { return readable(skb, off + n); };
  switch (proto) {
  case 6:
  case 17:
  case 33:
  case 132:
  case 136:
    if (pull(4)) {
      const __be16 *p = (const __be16 *)(skb->data + off);
      fl->sport = reverse ? p[1] : p[0];
      fl->dport = reverse ? p[0] : p[1];
    }
    break;
  case 1:
  case 58:
    if ((proto == 58) == v6 && pull(2)) {
      fl->icmp_type = skb->data[off];
      fl->icmp_code = skb->data[off + 1];
    }
    break;
  case 50:
    if (pull(4)) memcpy(&fl->spi, skb->data + off, 4);
    break;
  case 51:
    if (pull(8)) memcpy(&fl->spi, skb->data + off + 4, 4);
    break;
  case 108:
    if (pull(4)) {
      u16 cpi = (u16)(skb->data[off + 2] << 8 | skb->data[off + 3]);
      fl->spi = xfrm_htonl(cpi);
    }
    break;
  case 47:
    if (pull(4)) {
      u16 flags = (u16)(skb->data[off] << 8 | skb->data[off + 1]);
      if (flags & 0x2000) {
        int key_off = 4 + ((flags & 0x8000) ? 4 : 0);
        if (pull(key_off + 4)) memcpy(&fl->gre_key, skb->data + off + key_off, 4);
      }
    }
    break;
  default:
    break;
  }
}

void flow_decode_ipv4(struct skbuff *skb, struct xfrm_flow *fl, bool reverse) {
  const struct ipv4_header *iph = ip_hdr(skb);
  int nh = skb_network_offset(skb);
  fl->proto = iph->protocol;
  fl->daddr.a4 = reverse ? iph->saddr : iph->daddr;
  fl->saddr.a4 = reverse ? iph->daddr : iph->saddr;
  fl->tos = iph->tos & 0xfc;
  if (ip_is_fragment(iph)) return;
  decode_upper(skb, nh + (int)ip_ihl(iph) * 4, iph->protocol, fl, reverse, false);
}

void flow_decode_ipv6(struct skbuff *skb, struct xfrm_flow *fl, bool reverse) {
  // Offsets count from the data, which local delivery has moved past the
  // network and extension headers.
  int nh = skb_network_offset(skb);
  if (!readable(skb, nh + 40)) return;
  const u8 *h = skb->data + nh;
  memcpy(reverse ? fl->saddr.bytes : fl->daddr.bytes, h + 24, 16);
  memcpy(reverse ? fl->daddr.bytes : fl->saddr.bytes, h + 8, 16);
  // The walk starts at the next-header byte the receive path recorded for
  // the payload, or the fixed header's.  A recorded byte past the fixed
  // header is byte 0 of an extension header (they lie on 8-byte steps from
  // offset 40), so the header it names starts behind that one: its value is
  // never read against the fixed header's offset.
  u8 next = h[6];
  int off = nh + 40;
  int saved = ((const struct ipv6_skb_cb *)skb->control_block)->nhoff;
  if (saved >= 40 && (saved - 40) % 8 == 0 && readable(skb, nh + saved + 2)) {
    const u8 *e = skb->data + nh + saved;
    next = e[0];
    off = nh + saved + (e[1] + 1) * 8;
  }
  bool fragment = false;
  while (readable(skb, off + 2)) {
    const u8 *e = skb->data + off;
    if (next == 0 || next == 43 || next == 60 || next == 44) {
      if (next == 44) fragment = true;
      next = e[0];
      off += (e[1] + 1) * 8;
      continue;
    }
    if (!fragment) {
      switch (next) {
      case 6:
      case 17:
      case 33:
      case 132:
      case 136:
      case 58:
      case 47:
        decode_upper(skb, off, next, fl, reverse, true);
        break;
      default:
        break;
      }
    }
    break;
  }
  fl->proto = next;
}

bool state_fits_template(const xfrm_template *tmpl, const xfrm_state *x, u16 family) {
  if (atomic_read(&x->tunnel_users))
    return tmpl->optional && (xfrm_addr_any(&tmpl->saddr, tmpl->outer_family) ||
                              xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, tmpl->outer_family));
  if (x->id.proto != tmpl->id.proto || (tmpl->id.spi && tmpl->id.spi != x->id.spi) ||
      (tmpl->reqid && tmpl->reqid != x->props.reqid) || x->props.mode != tmpl->mode)
    return false;
  // The bitmap has no bit for an algorithm numbered 32 or above.
  bool algorithm_ok = tmpl->any_algorithm ||
                      (x->props.auth_alg_id < 32 && (tmpl->auth_algorithms >> x->props.auth_alg_id) & 1) ||
                      (tmpl->id.proto != IPPROTO_AH_XFRM && tmpl->id.proto != IPPROTO_ESP_XFRM &&
                       tmpl->id.proto != IPPROTO_COMP_XFRM && tmpl->id.proto != IPSEC_PROTO_ANY);
  if (!algorithm_ok) return false;
  if (x->props.mode != XFRM_MODE_TRANSPORT && !xfrm_addr_any(&tmpl->saddr, family) &&
      !xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, family))
    return false;
  return true;
}

int template_position(const xfrm_template *tmpl, const secpath *sp, int start, u16 family) {
  int idx = start;
  if (tmpl->optional) {
    if (tmpl->mode == XFRM_MODE_TRANSPORT) return start;
  } else {
    start = -1;
  }
  for (; idx < sp->len; idx++) {
    if (state_fits_template(tmpl, sp->xvec[idx], family)) return idx + 1;
    if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
      if (start == -1) start = -2 - idx;
      break;
    }
  }
  return start;
}

// Calls the reject hook of the state at index i (when there is one) and
// refuses the packet.
int reject_at(const secpath *sp, int i, struct skbuff *skb, const struct xfrm_flow *fl, xfrm_policy *pol) {
  if (sp && i >= 0 && i < sp->len) {
    xfrm_state *x = sp->xvec[i];
    if (x->type && x->type->reject) x->type->reject(x, skb, fl);
  }
  if (pol) xfrm_pol_put(pol);
  return 0;
}

bool policy_fits(const xfrm_policy *p, const struct xfrm_flow *fl, u16 family, u8 type, u32 if_id) {
  return p->family == family && p->if_id == if_id && xfrm_mark_match(&p->mark, fl->mark) && p->type == type &&
         selector_match(&p->selector, fl, family);
}

}  // namespace

int __xfrm_decode_session(struct skbuff *skb, struct xfrm_flow *fl, u16 family, bool reverse) {
  memset(fl, 0, sizeof(*fl));
  fl->family = family;
  fl->mark = skb->mark;
  if (reverse) {
    fl->oif = skb->iif;
  } else {
    struct route_dst *dst = skb_dst(skb);
    fl->oif = dst && dst->dev ? dst->dev->ifindex : 0;
  }
  if (family == XFRM_AF_INET) flow_decode_ipv4(skb, fl, reverse);
  else if (family == XFRM_AF_INET6) flow_decode_ipv6(skb, fl, reverse);
  else return -EAFNOSUPPORT;
  return 0;
}

struct xfrm_policy *policy_lookup_by_type(struct net_namespace *net, u8 type, const struct xfrm_flow *fl,
                                          u16 family, int dir, u32 if_id) {
  if (family != XFRM_AF_INET && family != XFRM_AF_INET6) return nullptr;
  struct ipsec_namespace_state *ns = ipsec_net(net);
  xfrm_policy *best;
  rcu_read_lock();
retry:
  best = nullptr;
  {
    u32 seq = seqcount_read_begin(&ns->policy_hash_generation);
    xfrm_selector probe;
    memset(&probe, 0, sizeof(probe));
    probe.daddr = fl->daddr;
    probe.saddr = fl->saddr;
    probe.dst_prefix_len = probe.src_prefix_len = family == XFRM_AF_INET ? 32 : 128;
    struct list_head *chain = xfrm_policy_exact_chain(ns, &probe, family, dir);
    xfrm_policy *p;
    if (chain) {
      list_for_each_entry(p, chain, by_dst_link) if (policy_fits(p, fl, family, type, if_id)) {
        best = p;
        break;
      }
    }
    // The prefixed candidates: both addresses, source only, destination
    // only, neither.  Within a list stop once priorities pass the best's; a
    // hit replaces the best unless that has the same priority and a smaller
    // position.
    if (struct policy_inexact_bin *bin = inexact_bin_lookup(net, type, family, dir, if_id)) {
      inexact_candidates c;
      inexact_candidates_find(&c, bin, &fl->saddr, &fl->daddr);
      for (struct list_head *list : c.lists) {
        if (!list) continue;
        u32 bound = best ? best->priority : ~0u;
        list_for_each_entry(p, list, by_dst_link) {
          if (p->priority > bound) break;
          if (!policy_fits(p, fl, family, type, if_id)) continue;
          if (!(best && best->priority == p->priority && best->position < p->position)) best = p;
          break;
        }
      }
    }
    if (seqcount_read_retry(&ns->policy_hash_generation, seq)) goto retry;
    if (best && !refcount_inc_not_zero(&best->refcount)) goto retry;
  }
  rcu_read_unlock();
  return best;
}

struct xfrm_policy *socket_policy_lookup(const struct sock *sk, int dir, const struct xfrm_flow *fl, u16 family,
                                         u32 if_id) {
  rcu_read_lock();
  xfrm_policy *p;
  for (;;) {
    p = READ_ONCE(sk->xfrm_policy[dir]);
    if (p && (p->family != family || !selector_match(&p->selector, fl, family) ||
              !xfrm_mark_match(&p->mark, sk->mark) || p->if_id != if_id))
      p = nullptr;
    // A policy being freed has been replaced already: read the slot again.
    if (!p || refcount_inc_not_zero(&p->refcount)) break;
  }
  rcu_read_unlock();
  return p;
}

int __xfrm_policy_check(struct sock *sk, int dir, struct skbuff *skb, u16 family) {
  struct net_namespace *net = skb->dev ? dev_net(skb->dev) : &init_net;
  u32 if_id = 0;
  rcu_read_lock();
  const struct xfrm_interface_callbacks *cb = READ_ONCE(if_callbacks);
  if (cb) {
    struct xfrm_if_record *rec = cb->decode_session(skb, family);
    if (rec) {
      if_id = rec->if_id;
      net = rec->net;
    }
  }
  rcu_read_unlock();
  bool reverse = dir & ~3;
  dir &= 3;
  struct xfrm_flow fl;
  if (__xfrm_decode_session(skb, &fl, family, reverse)) return 0;
  const struct nf_nat_hook_ops *nat = READ_ONCE(nf_nat_hook);
  if (nat && nat->decode_session) nat->decode_session(skb, &fl, family);

  struct ipsec_namespace_state *ns = ipsec_net(net);
  const secpath *sp = (const secpath *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
  if (sp) {
    for (int i = sp->len - 1; i >= 0; i--)
      if (!selector_match(&sp->xvec[i]->selector, &fl, family)) return 0;
  }

  xfrm_policy *pol = nullptr;
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) sk = ((struct request_sock *)sk)->req_listener;
  if (sk && sk_fullsock(sk) && sk->xfrm_policy[dir]) pol = socket_policy_lookup(sk, dir, &fl, family, if_id);
  if (!pol) pol = policy_lookup_by_type(net, XFRM_POLICY_TYPE_MAIN, &fl, family, dir, if_id);

  if (!pol) {
    if (ns->default_policy[dir] == XFRM_POLICY_BLOCK) return 0;
    if (sp)
      for (int i = 0; i < sp->len; i++)
        if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) return reject_at(sp, i, skb, &fl, nullptr);
    return 1;
  }

  pol->usage.used_at = (u64)ktime_get_real_seconds();
  if (pol->action != XFRM_POLICY_ALLOW) {
    xfrm_pol_put(pol);
    return 0;
  }
  int t = pol->template_count;
  if (t >= XFRM_MAX_DEPTH) {
    xfrm_pol_put(pol);
    return 0;
  }
  if (t == 0 && ns->default_policy[dir] == XFRM_POLICY_BLOCK) return reject_at(sp, -1, skb, &fl, pol);

  static const secpath empty_path = {};
  const secpath *path = sp ? sp : &empty_path;
  int k = 0;
  for (int i = t - 1; i >= 0; i--) {
    k = template_position(&pol->templates[i], path, k, family);
    if (k == -1) return reject_at(sp, -1, skb, &fl, pol);
    if (k < -1) return reject_at(sp, -(2 + k), skb, &fl, pol);
  }
  for (int i = k; i < path->len; i++)
    if (path->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) return reject_at(sp, i, skb, &fl, pol);
  xfrm_pol_put(pol);
  return 1;
}

namespace {

// The inbound check of a family: a socket's own policy is always applied;
// otherwise a packet passes unchecked when no policy, security path or
// blocking default could reject it, or when exempt.
int policy_check_in(struct sock *sk, int dir, struct skbuff *skb, int family, bool exempt) {
  if (sk && sk->common.state == TCP_NEW_SYN_RECV) sk = ((struct request_sock *)sk)->req_listener;
  if (sk && READ_ONCE(sk->xfrm_policy[XFRM_POLICY_IN])) return __xfrm_policy_check(sk, dir, skb, family);
  const struct ipsec_namespace_state *ns = ipsec_net(skb->dev ? dev_net(skb->dev) : &init_net);
  int d = dir & 3;
  if (!READ_ONCE(ns->policy_count[d]) && !skb_ext_find(skb, SKB_EXT_SEC_PATH) &&
      READ_ONCE(ns->default_policy[d]) != XFRM_POLICY_BLOCK)
    return 1;
  if (exempt) return 1;
  return __xfrm_policy_check(sk, dir, skb, family);
}

} // namespace

int xfrm4_policy_check(struct sock *sk, int dir, struct skbuff *skb) {
  return policy_check_in(sk, dir, skb, XFRM_AF_INET, IPCB(skb)->cb_flags & IPCB_NO_POLICY);
}

int xfrm6_policy_check(struct sock *sk, int dir, struct skbuff *skb) {
  const struct route_dst *dst = skb_dst(skb);
  return policy_check_in(sk, dir, skb, XFRM_AF_INET6, dst && (dst->flags & DST_NOPOLICY));
}

void xfrm_if_register_cb(const struct xfrm_interface_callbacks *cb) { WRITE_ONCE(if_callbacks, cb); }

void xfrm_if_unregister_cb(void) {
  WRITE_ONCE(if_callbacks, nullptr);
  synchronize_rcu();
}
