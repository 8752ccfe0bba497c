// Netfilter socket options (ranges of IPv4 and IPv6 option numbers owned by
// filtering modules), the transport checksum checks of hooks and their
// route lookup.
#include "net/nf_sockopt.h"

#include "net/checksum.h"
#include "net/dst.h"
#include "net/ip6_route.h"
#include "net/netfilter.h"
#include "net/netfilter_ipv4.h"
#include "net/netfilter_ipv6.h"
#include "net/route.h"
#include "net/skbuff.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/uaccess.h"

namespace {

LIST_HEAD(nf_sockopts);
DEFINE_MUTEX(nf_sockopt_mutex);

bool overlap(int lo1, int hi1, int lo2, int hi2) { return hi2 > lo1 && lo2 < hi1; }

// The ops whose range holds the option, with a module reference; null or
// an error pointer (-ENOPROTOOPT).
struct nf_sockopt_ops *find(u8 pf, int val, bool get) {
  struct nf_sockopt_ops *ops;
  mutex_lock(&nf_sockopt_mutex);
  list_for_each_entry(ops, &nf_sockopts, list) {
    if (ops->pf != pf) continue;
    bool in = get ? val >= ops->get_optmin && val < ops->get_optmax : val >= ops->set_optmin && val < ops->set_optmax;
    if (!in) continue;
    if (!try_module_get(ops->owner)) ops = nullptr;
    mutex_unlock(&nf_sockopt_mutex);
    return ops ? ops : (struct nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
  }
  mutex_unlock(&nf_sockopt_mutex);
  return (struct nf_sockopt_ops *)ERR_PTR(-ENOPROTOOPT);
}

} // namespace

int nf_register_sockopt(struct nf_sockopt_ops *reg) {
  struct nf_sockopt_ops *ops;
  int ret = 0;
  mutex_lock(&nf_sockopt_mutex);
  list_for_each_entry(ops, &nf_sockopts, list) {
    if (ops->pf == reg->pf &&
        (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
         overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))) {
      ret = -EBUSY;
      goto out;
    }
  }
  list_add(&reg->list, &nf_sockopts);
out:
  mutex_unlock(&nf_sockopt_mutex);
  return ret;
}
EXPORT_SYMBOL(nf_register_sockopt);

void nf_unregister_sockopt(struct nf_sockopt_ops *reg) {
  mutex_lock(&nf_sockopt_mutex);
  list_del(&reg->list);
  mutex_unlock(&nf_sockopt_mutex);
}
EXPORT_SYMBOL(nf_unregister_sockopt);

int nf_setsockopt(struct sock *sk, u8 pf, int val, struct sockopt_value opt, unsigned int len) {
  struct nf_sockopt_ops *ops = find(pf, val, false);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  int ret = ops->set(sk, val, opt, len);
  module_put(ops->owner);
  return ret;
}
EXPORT_SYMBOL(nf_setsockopt);

int nf_getsockopt(struct sock *sk, u8 pf, int val, char __user *opt, int __user *len) {
  struct nf_sockopt_ops *ops = find(pf, val, true);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  int klen;
  int ret = -EFAULT;
  if (!_copy_from_user(&klen, len, sizeof(klen))) {
    ret = ops->get(sk, val, opt, &klen);
    if (ret >= 0 && _copy_to_user(len, &klen, sizeof(klen))) ret = -EFAULT;
  }
  module_put(ops->owner);
  return ret;
}
EXPORT_SYMBOL(nf_getsockopt);

// ---- checksums --------------------------------------------------------------------------------------------

namespace {

constexpr u8 IPPROTO_TCP_NUM = 6, IPPROTO_UDP_NUM = 17;

const struct ipv4_header *ip4h(const struct skbuff *skb) {
  return (const struct ipv4_header *)skb_network_header(skb);
}
const u8 *ip6_saddr(const struct skbuff *skb) { return skb_network_header(skb) + 8; }
const u8 *ip6_daddr(const struct skbuff *skb) { return skb_network_header(skb) + 24; }

__wsum ip6_pseudo_nofold(const struct skbuff *skb, u32 len, u8 protocol) {
  return ~csum_unfold(csum_ipv6_magic(ip6_saddr(skb), ip6_daddr(skb), len, protocol, 0));
}

} // namespace

__sum16 nf_ip_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol) {
  const struct ipv4_header *iph = ip4h(skb);
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE:
    if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN) break;
    if (((protocol != IPPROTO_TCP_NUM && protocol != IPPROTO_UDP_NUM) && !csum_fold(skb->csum)) ||
        !csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len - dataoff, protocol, skb->csum)) {
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      break;
    }
    [[fallthrough]];
  case CHECKSUM_NONE:
    if (protocol != IPPROTO_TCP_NUM && protocol != IPPROTO_UDP_NUM)
      skb->csum = 0;
    else
      skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
    return __skb_checksum_complete(skb);
  }
  return 0;
}
EXPORT_SYMBOL(nf_ip_checksum);

__sum16 nf_ip6_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol) {
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE: {
    if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN) break;
    __wsum head = skb_checksum(skb, 0, (int)dataoff, 0);
    if (!csum_ipv6_magic(ip6_saddr(skb), ip6_daddr(skb), skb->len - dataoff, protocol,
                         csum_sub(skb->csum, head))) {
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      break;
    }
    [[fallthrough]];
  }
  case CHECKSUM_NONE:
    skb->csum = csum_sub(ip6_pseudo_nofold(skb, skb->len - dataoff, protocol), skb_checksum(skb, 0, (int)dataoff, 0));
    return __skb_checksum_complete(skb);
  }
  return 0;
}
EXPORT_SYMBOL(nf_ip6_checksum);

__sum16 nf_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, unsigned short family) {
  switch (family) {
  case NFPROTO_IPV4: return nf_ip_checksum(skb, hook, dataoff, protocol);
  case NFPROTO_IPV6: return nf_ip6_checksum(skb, hook, dataoff, protocol);
  default: return 0;
  }
}
EXPORT_SYMBOL(nf_checksum);

__sum16 nf_checksum_partial(struct skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
                            u8 protocol, unsigned short family) {
  if (family == NFPROTO_IPV4) {
    const struct ipv4_header *iph = ip4h(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      if (len == skb->len - dataoff) return nf_ip_checksum(skb, hook, dataoff, protocol);
      [[fallthrough]];
    case CHECKSUM_NONE:
      skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
      skb->ip_summed = CHECKSUM_NONE;
      return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    }
    return 0;
  }
  if (family == NFPROTO_IPV6) {
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
      if (len == skb->len - dataoff) return nf_ip6_checksum(skb, hook, dataoff, protocol);
      [[fallthrough]];
    case CHECKSUM_NONE:
      skb->csum = csum_sub(ip6_pseudo_nofold(skb, skb->len - dataoff, protocol),
                           skb_checksum(skb, 0, (int)dataoff, 0));
      skb->ip_summed = CHECKSUM_NONE;
      return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    }
    return 0;
  }
  return 0;
}
EXPORT_SYMBOL(nf_checksum_partial);

int nf_route(struct net_namespace *net, struct route_dst **dst, void *fl, bool strict, unsigned short family) {
  switch (family) {
  case NFPROTO_IPV4: return nf_ip_route(net, dst, (struct ipv4_flow_key *)fl, strict);
  case NFPROTO_IPV6: return __nf_ip6_route(net, dst, (struct flowi6 *)fl, strict);
  default: return 0;
  }
}
EXPORT_SYMBOL(nf_route);
