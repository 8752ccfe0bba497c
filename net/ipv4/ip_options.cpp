// IPv4 header options, parsed once into the option record: for received
// packets the record holds offsets into the header (and record-route and
// timestamp slots are filled as the packet passes), for socket options the
// record carries the bytes.  Also the receive step that runs the parser
// and source routing, the writing of options into a header being built,
// and their reduction for fragments.
#include "net/icmp.h"
#include "route_internal.h"
#include "net/inet_sock.h"
#include "net/net_namespace.h"
#include "net/net_ratelimit.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

enum : u8 {
  IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TIMESTAMP = 68, IPOPT_LSRR = 131, IPOPT_SSRR = 137,
  IPOPT_CIPSO = 134, IPOPT_RA = 148, IPOPT_COPY = 0x80,
};
enum : u8 { IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3 };

bool raw_network_capable(struct net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_RAW); }

// This host's address for an option slot of a packet.
void ip_route_get_source(u8 *slot, struct skbuff *skb, struct ipv4_route *rt) {
  __be32 src;
  if (!rt->is_input) {
    src = ip_hdr(skb)->saddr;
  } else {
    // The lookup the packet's path takes here: its addresses, type of
    // service, the route's device out, the device it came in on, its mark.
    struct net_namespace *net = dev_net(rt->dst.dev);
    struct fib_flow_key fl = {ip_hdr(skb)->daddr, (u8)(ip_hdr(skb)->tos & 0x1e), RT_SCOPE_UNIVERSE,
                              rt->dst.dev->ifindex, 0};
    fl.saddr = ip_hdr(skb)->saddr;
    fl.iif = skb->dev ? skb->dev->ifindex : 0;
    fl.mark = skb->mark;
    struct fib_lookup_result res;
    if (!fib_lookup(net, &fl, &res, 0)) src = fib_lookup_result_source(net, &res);
    else src = inet_select_addr(rt->dst.dev, rt->gateway_family == 2 ? rt->gateway : ip_hdr(skb)->daddr,
                                RT_SCOPE_UNIVERSE);
  }
  memcpy(slot, &src, 4);
}

} // namespace

// Parses the options of a record, in a packet's header or in the record's
// own bytes: 0, or -22 with the offending byte's offset in *info.
int __ip_options_compile(struct net_namespace *net, struct ip_option_info *opt, struct skbuff *skb, u32 *info) {
  u8 *base, *optptr;
  struct ipv4_route *rt = nullptr;
  if (skb) {
    rt = skb_rtable(skb);
    base = skb_network_header(skb);
    optptr = base + sizeof(struct ipv4_header);
  } else {
    optptr = ip_opt_data(opt);
    base = optptr - sizeof(struct ipv4_header);
  }
  u8 *pp_ptr = nullptr;
  int l;
  for (l = opt->opt_len; l > 0;) {
    switch (*optptr) {
    case IPOPT_END:
      for (optptr++, l--; l > 0; optptr++, l--) {
        if (*optptr) {
          *optptr = IPOPT_END;
          opt->flags |= IPOPT_CHANGED;
        }
      }
      goto eol;
    case IPOPT_NOOP:
      l--;
      optptr++;
      continue;
    }
    if (l < 2) {
      pp_ptr = optptr;
      goto error;
    }
    int optlen = optptr[1];
    if (optlen < 2 || optlen > l) {
      pp_ptr = optptr;
      goto error;
    }
    switch (*optptr) {
    case IPOPT_SSRR:
    case IPOPT_LSRR:
      if (optlen < 3) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 4) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (opt->srr_at) {
        pp_ptr = optptr;
        goto error;
      }
      if (!skb) {
        if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
          pp_ptr = optptr + 1;
          goto error;
        }
        memcpy(&opt->first_hop, &optptr[3], 4);
        if (optlen > 7) memmove(&optptr[3], &optptr[7], (size_t)optlen - 7);
      }
      if (*optptr == IPOPT_SSRR) opt->flags |= IPOPT_STRICT_ROUTE;
      opt->srr_at = (u8)(optptr - base);
      break;
    case IPOPT_RR:
      if (opt->rr_at) {
        pp_ptr = optptr;
        goto error;
      }
      if (optlen < 3) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 4) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (optptr[2] <= optlen) {
        if (optptr[2] + 3 > optlen) {
          pp_ptr = optptr + 2;
          goto error;
        }
        if (rt) {
          __be32 here = fib_specific_destination(skb);
          memcpy(&optptr[optptr[2] - 1], &here, 4);
          opt->flags |= IPOPT_CHANGED;
        }
        optptr[2] += 4;
        opt->flags |= IPOPT_RR_NEED_ADDR;
      }
      opt->rr_at = (u8)(optptr - base);
      break;
    case IPOPT_TIMESTAMP:
      if (opt->ts_at) {
        pp_ptr = optptr;
        goto error;
      }
      if (optlen < 4) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 5) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (optptr[2] <= optlen) {
        u8 *timeptr = nullptr;
        if (optptr[2] + 3 > optlen) {
          pp_ptr = optptr + 2;
          goto error;
        }
        switch (optptr[3] & 0xf) {
        case IPOPT_TS_TSONLY:
          if (skb) timeptr = &optptr[optptr[2] - 1];
          opt->flags |= IPOPT_TS_NEED_TIME;
          optptr[2] += 4;
          break;
        case IPOPT_TS_TSANDADDR:
          if (optptr[2] + 7 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          if (rt) {
            __be32 here = fib_specific_destination(skb);
            memcpy(&optptr[optptr[2] - 1], &here, 4);
            timeptr = &optptr[optptr[2] + 3];
          }
          opt->flags |= IPOPT_TS_NEED_ADDR | IPOPT_TS_NEED_TIME;
          optptr[2] += 8;
          break;
        case IPOPT_TS_PRESPEC:
          if (optptr[2] + 7 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          {
            __be32 addr;
            memcpy(&addr, &optptr[optptr[2] - 1], 4);
            if (inet_addr_type(net, addr) == RTN_UNICAST) break;
            if (skb) timeptr = &optptr[optptr[2] + 3];
          }
          opt->flags |= IPOPT_TS_NEED_TIME;
          optptr[2] += 8;
          break;
        default:
          if (!skb && !raw_network_capable(net)) {
            pp_ptr = optptr + 3;
            goto error;
          }
          break;
        }
        if (timeptr) {
          __be32 midtime = inet_current_timestamp();
          memcpy(timeptr, &midtime, 4);
          opt->flags |= IPOPT_CHANGED;
        }
      } else if ((optptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
        unsigned int overflow = optptr[3] >> 4;
        if (overflow == 15) {
          pp_ptr = optptr + 3;
          goto error;
        }
        if (skb) {
          optptr[3] = (u8)((optptr[3] & 0xf) | ((overflow + 1) << 4));
          opt->flags |= IPOPT_CHANGED;
        }
      }
      opt->ts_at = (u8)(optptr - base);
      break;
    case IPOPT_RA:
      if (optlen < 4) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] == 0 && optptr[3] == 0) opt->ra_at = (u8)(optptr - base);
      break;
    case IPOPT_CIPSO:
      if ((!skb && !raw_network_capable(net)) || opt->cipso_at) {
        pp_ptr = optptr;
        goto error;
      }
      opt->cipso_at = (u8)(optptr - base);
      {
        // The CIPSO checks: length, domain of interpretation, then each tag's length.
        if (optlen < 8) {
          pp_ptr = optptr + 1;
          goto error;
        }
        u32 doi;
        memcpy(&doi, &optptr[2], 4);
        if (!doi) {
          pp_ptr = optptr + 2;
          goto error;
        }
        for (int t = 6; t < optlen;) {
          if (t + 1 >= optlen) {
            pp_ptr = optptr + t;
            goto error;
          }
          int tl = optptr[t + 1];
          if (tl == 0 || tl > optlen - t) {
            pp_ptr = optptr + t + 1;
            goto error;
          }
          t += tl;
        }
      }
      break;
    default:
      if (!skb && !raw_network_capable(net)) {
        pp_ptr = optptr;
        goto error;
      }
      break;
    }
    l -= optlen;
    optptr += optlen;
  }
eol:
  if (!pp_ptr) return 0;
error:
  if (info) *info = __builtin_bswap32((u32)(pp_ptr - base) << 24);
  return -EINVAL;
}

int ip_options_compile(struct net_namespace *net, struct ip_option_info *opt, struct skbuff *skb) {
  u32 info = 0;
  int ret = __ip_options_compile(net, opt, skb, &info);
  if (ret && skb) icmp_send(skb, ICMP_PARAMETERPROB, 0, info);
  return ret;
}

// Source routing of a received packet through this host.
int ip_options_rcv_srr(struct skbuff *skb, struct net_device *dev) {
  struct ip_option_info *opt = &IPCB(skb)->options;
  struct ipv4_route *rt = skb_rtable(skb);
  if (!rt) return 0;
  if (skb->pkttype != PACKET_HOST) return -EINVAL;
  if (rt->route_type == RTN_UNICAST) {
    if (!(opt->flags & IPOPT_STRICT_ROUTE)) return 0;
    icmp_send(skb, ICMP_PARAMETERPROB, 0, __builtin_bswap32(16u << 24));
    return -EINVAL;
  }
  if (rt->route_type != RTN_LOCAL) return -EINVAL;
  struct ipv4_header *iph = ip_hdr(skb);
  u8 *optptr = skb_network_header(skb) + opt->srr_at;
  __be32 nexthop = 0;
  int srrptr, srrspace;
  for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
    if (srrptr + 3 > srrspace) {
      // The pointer names a slot the option has no room for.
      icmp_send(skb, ICMP_PARAMETERPROB, 0, __builtin_bswap32((u32)(opt->srr_at + 2) << 24));
      return -EINVAL;
    }
    memcpy(&nexthop, &optptr[srrptr - 1], 4);
    unsigned long orefdst = skb->dst_ref;
    skb->dst_ref = 0;
    int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, dev);
    struct ipv4_route *rt2 = skb_rtable(skb);
    if (err || (rt2->route_type != RTN_UNICAST && rt2->route_type != RTN_LOCAL)) {
      skb_dst_drop(skb);
      skb->dst_ref = orefdst;
      return -EINVAL;
    }
    if (!(orefdst & SKB_DST_NOREF)) dst_release((struct route_dst *)(orefdst & ~SKB_DST_NOREF));
    if (rt2->route_type != RTN_LOCAL) break;
    memcpy(&iph->daddr, &optptr[srrptr - 1], 4);
    opt->flags |= IPOPT_CHANGED;
  }
  if (srrptr <= srrspace) {
    opt->flags |= IPOPT_SRR_HIT;
    opt->next_hop = nexthop;
    opt->flags |= IPOPT_CHANGED;
  }
  return 0;
}

// The option step of a received packet with a header longer than 20 bytes: 0, or -22 (drop).
int ip_options_rcv(struct skbuff *skb, struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
    ip_stats_inc(net, IPSTATS_MIB_INDISCARDS);
    return -EINVAL;
  }
  struct ip_option_info *opt = &IPCB(skb)->options;
  opt->opt_len = (u8)(ip_ihl(ip_hdr(skb)) * 4 - sizeof(struct ipv4_header));
  if (ip_options_compile(net, opt, skb)) {
    ip_stats_inc(net, IPSTATS_MIB_INHDRERRORS);
    return -EINVAL;
  }
  if (opt->srr_at) {
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev && !in_dev_both(in_dev, DEVCONF_ACCEPT_SOURCE_ROUTE)) {
      if (in_dev_any(in_dev, DEVCONF_LOG_MARTIANS) && net_ratelimit())
        pr_info("IPv4: source route option %pI4 -> %pI4\n", &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr);
      return -EINVAL;
    }
    if (ip_options_rcv_srr(skb, dev)) return -EINVAL;
  }
  return 0;
}

void ip_options_write(struct skbuff *skb, const struct ip_option_info *opt, __be32 daddr, struct ipv4_route *rt,
                      bool is_frag) {
  u8 *iph = skb_network_header(skb);
  memcpy(&IPCB(skb)->options, opt, sizeof(struct ip_option_info));
  memcpy(iph + sizeof(struct ipv4_header), ip_opt_data(opt), opt->opt_len);
  opt = &IPCB(skb)->options;
  if (opt->srr_at) memcpy(iph + opt->srr_at + iph[opt->srr_at + 1] - 4, &daddr, 4);
  if (!is_frag) {
    if (opt->flags & IPOPT_RR_NEED_ADDR) ip_route_get_source(iph + opt->rr_at + iph[opt->rr_at + 2] - 5, skb, rt);
    if (opt->flags & IPOPT_TS_NEED_ADDR) ip_route_get_source(iph + opt->ts_at + iph[opt->ts_at + 2] - 9, skb, rt);
    if (opt->flags & IPOPT_TS_NEED_TIME) {
      __be32 midtime = inet_current_timestamp();
      memcpy(iph + opt->ts_at + iph[opt->ts_at + 2] - 5, &midtime, 4);
    }
    return;
  }
  struct ip_option_info *w = &IPCB(skb)->options;
  if (w->rr_at) {
    memset(iph + w->rr_at, IPOPT_NOOP, iph[w->rr_at + 1]);
    w->rr_at = 0;
    w->flags &= (u8)~IPOPT_RR_NEED_ADDR;
  }
  if (w->ts_at) {
    memset(iph + w->ts_at, IPOPT_NOOP, iph[w->ts_at + 1]);
    w->ts_at = 0;
    w->flags &= (u8)~(IPOPT_TS_NEED_ADDR | IPOPT_TS_NEED_TIME);
  }
}

// Options that are not copied into every fragment become No Operation bytes.
void ip_options_for_fragment(struct skbuff *skb) {
  struct ip_option_info *opt = &IPCB(skb)->options;
  u8 *optptr = skb_network_header(skb) + sizeof(struct ipv4_header);
  int l = opt->opt_len;
  while (l > 0) {
    switch (*optptr) {
    case IPOPT_END:
      return;
    case IPOPT_NOOP:
      l--;
      optptr++;
      continue;
    }
    if (l < 2) return;
    int optlen = optptr[1];
    if (optlen < 2 || optlen > l) return;
    if (!(*optptr & IPOPT_COPY)) memset(optptr, IPOPT_NOOP, (size_t)optlen);
    l -= optlen;
    optptr += optlen;
  }
  opt->ts_at = 0;
  opt->rr_at = 0;
  opt->flags &= (u8)~(IPOPT_RR_NEED_ADDR | IPOPT_TS_NEED_ADDR | IPOPT_TS_NEED_TIME);
}

// A forwarded packet's options: record route gets this host's address, a
// source route that reached its hop takes the next address as destination
// (this host's address in its slot) and a time stamp asking for addresses
// gets this host's; a changed header is summed again.
void ip_forward_options(struct skbuff *skb) {
  struct ip_option_info *opt = &IPCB(skb)->options;
  struct ipv4_route *rt = skb_rtable(skb);
  u8 *raw = skb_network_header(skb);
  if (opt->flags & IPOPT_RR_NEED_ADDR) {
    u8 *optptr = raw + opt->rr_at;
    ip_route_get_source(&optptr[optptr[2] - 5], skb, rt);
    opt->flags |= IPOPT_CHANGED;
  }
  if (opt->flags & IPOPT_SRR_HIT) {
    u8 *optptr = raw + opt->srr_at;
    int srrspace = optptr[1], srrptr = optptr[2];
    for (; srrptr + 3 <= srrspace; srrptr += 4)
      if (!memcmp(&opt->next_hop, &optptr[srrptr - 1], 4)) break;
    if (srrptr + 3 <= srrspace) {
      opt->flags |= IPOPT_CHANGED;
      ip_hdr(skb)->daddr = opt->next_hop;
      ip_route_get_source(&optptr[srrptr - 1], skb, rt);
      optptr[2] = (u8)(srrptr + 4);
    } else if (net_ratelimit()) {
      pr_crit("IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
    }
    if (opt->flags & IPOPT_TS_NEED_ADDR) {
      optptr = raw + opt->ts_at;
      ip_route_get_source(&optptr[optptr[2] - 9], skb, rt);
      opt->flags |= IPOPT_CHANGED;
    }
  }
  if (opt->flags & IPOPT_CHANGED) {
    opt->flags &= (u8)~IPOPT_CHANGED;
    ip_send_check(ip_hdr(skb));
  }
}

// A socket's options from its bytes: the record (with its bytes), or an error pointer.
struct ip_option_info *ip_options_from_bytes(struct net_namespace *net, const void *data, int optlen) {
  if (optlen < 0 || optlen > 40) return (struct ip_option_info *)ERR_PTR(-EINVAL);
  int padded = (optlen + 3) & ~3;
  auto *opt = (struct ip_option_info *)kzalloc(sizeof(struct ip_option_info) + (size_t)padded, GFP_KERNEL);
  if (!opt) return (struct ip_option_info *)ERR_PTR(-ENOMEM);
  memcpy(ip_opt_data(opt), data, (size_t)optlen);
  while (optlen & 3) ip_opt_data(opt)[optlen++] = IPOPT_END;
  opt->opt_len = (u8)optlen;
  if (optlen && __ip_options_compile(net, opt, nullptr, nullptr)) {
    kfree(opt);
    return (struct ip_option_info *)ERR_PTR(-EINVAL);
  }
  return opt;
}


namespace {

// The length of the option a received record places at `at`, when it lies
// whole inside the header's option area and has at least `min_len` bytes;
// else -1.  A record is trusted only this far: one that does not describe
// the header it came with is refused.
int received_option_length(const u8 *nh, unsigned int area_end, unsigned int at, int min_len) {
  if (at < sizeof(struct ipv4_header) || at + 2 > area_end) return -1;
  int optlen = nh[at + 1];
  if (optlen < min_len || at + (unsigned int)optlen > area_end) return -1;
  return optlen;
}

} // namespace

// The options of a reply to a received packet: record route and timestamp
// copied with their pointers moved past this host's slot, a source route
// reversed (its last passed hop becomes the first hop), CIPSO as it came.
// A record whose offsets or lengths do not fit the packet's header, or
// whose reply would not fit 40 option bytes, is refused (-22).
int ip_options_reply(struct net_namespace *net, struct ip_option_info *reply, struct skbuff *skb,
                     const struct ip_option_info *sopt) {
  memset(reply, 0, sizeof(*reply));
  if (!sopt->opt_len) return 0;
  const u8 *sptr = skb_network_header(skb);
  unsigned int area_end = sizeof(struct ipv4_header) + sopt->opt_len;
  if (sopt->opt_len > 40 || area_end > ip_ihl(ip_hdr(skb)) * 4u) return -EINVAL;
  u8 *dptr = ip_opt_data(reply);
  if (sopt->rr_at) {
    int optlen = received_option_length(sptr, area_end, sopt->rr_at, 3);
    if (optlen < 0 || reply->opt_len + optlen > 40) return -EINVAL;
    int soffset = sptr[sopt->rr_at + 2];
    reply->rr_at = (u8)(reply->opt_len + sizeof(struct ipv4_header));
    memcpy(dptr, sptr + sopt->rr_at, (size_t)optlen);
    if ((sopt->flags & IPOPT_RR_NEED_ADDR) && soffset <= optlen) {
      if (soffset + 3 > optlen) return -EINVAL;
      dptr[2] = (u8)(soffset + 4);
      reply->flags |= IPOPT_RR_NEED_ADDR;
    }
    dptr += optlen;
    reply->opt_len = (u8)(reply->opt_len + optlen);
  }
  if (sopt->ts_at) {
    int optlen = received_option_length(sptr, area_end, sopt->ts_at, 4);
    if (optlen < 0 || reply->opt_len + optlen > 40) return -EINVAL;
    int soffset = sptr[sopt->ts_at + 2];
    reply->ts_at = (u8)(reply->opt_len + sizeof(struct ipv4_header));
    memcpy(dptr, sptr + sopt->ts_at, (size_t)optlen);
    if (soffset <= optlen) {
      if (sopt->flags & IPOPT_TS_NEED_ADDR) {
        if (soffset + 3 > optlen) return -EINVAL;
        reply->flags |= IPOPT_TS_NEED_ADDR;
        soffset += 4;
      }
      if (sopt->flags & IPOPT_TS_NEED_TIME) {
        if (soffset + 3 > optlen) return -EINVAL;
        if ((dptr[3] & 0xf) != IPOPT_TS_PRESPEC) {
          reply->flags |= IPOPT_TS_NEED_TIME;
          soffset += 4;
        } else if (soffset + 7 <= optlen) {
          // A prespecified slot is kept only for an address that is not a remote unicast one.
          __be32 addr;
          memcpy(&addr, dptr + soffset - 1, 4);
          if (inet_addr_type(net, addr) != RTN_UNICAST) {
            reply->flags |= IPOPT_TS_NEED_TIME;
            soffset += 8;
          }
        }
      }
      dptr[2] = (u8)soffset;
    }
    dptr += optlen;
    reply->opt_len = (u8)(reply->opt_len + optlen);
  }
  if (sopt->srr_at) {
    int optlen = received_option_length(sptr, area_end, sopt->srr_at, 3);
    if (optlen < 0) return -EINVAL;
    const u8 *start = sptr + sopt->srr_at;
    int pointer = start[2];
    int p = (pointer < optlen + 1 ? pointer : optlen + 1) - 4;
    if (p > 3) {
      // The reversed route is never longer than the received one.
      if (reply->opt_len + optlen > 40) return -EINVAL;
      memcpy(&reply->first_hop, &start[p - 1], 4);
      // The hops passed before it, nearest first, then the slot for the reply's destination.
      int slots = 0;
      for (int q = p - 4; q > 3; q -= 4) memcpy(&dptr[3 + 4 * slots++], &start[q - 1], 4);
      slots++;
      if (!memcmp(&ip_hdr(skb)->saddr, &start[3], 4)) slots--;  // the final slot stands for the sender
      if (slots > 0) {
        dptr[0] = start[0];
        dptr[1] = (u8)(3 + 4 * slots);
        dptr[2] = 4;
        reply->srr_at = (u8)(reply->opt_len + sizeof(struct ipv4_header));
        reply->opt_len = (u8)(reply->opt_len + 3 + 4 * slots);
        reply->flags |= sopt->flags & IPOPT_STRICT_ROUTE;
        dptr += 3 + 4 * slots;
      }
    }
  }
  if (sopt->cipso_at) {
    int optlen = received_option_length(sptr, area_end, sopt->cipso_at, 2);
    if (optlen < 0 || reply->opt_len + optlen > 40) return -EINVAL;
    reply->cipso_at = (u8)(reply->opt_len + sizeof(struct ipv4_header));
    memcpy(dptr, sptr + sopt->cipso_at, (size_t)optlen);
    dptr += optlen;
    reply->opt_len = (u8)(reply->opt_len + optlen);
  }
  while (reply->opt_len & 3) {
    *dptr++ = IPOPT_END;
    reply->opt_len++;
  }
  return 0;
}

// Undoes what compiling did to a socket's option bytes.
void ip_options_restore(struct ip_option_info *opt) {
  u8 *base = ip_opt_data(opt) - sizeof(struct ipv4_header);
  if (opt->srr_at) {
    u8 *optptr = base + opt->srr_at;
    memmove(optptr + 7, optptr + 3, (size_t)optptr[1] - 7);
    memcpy(optptr + 3, &opt->first_hop, 4);
  }
  if (opt->rr_at) {
    u8 *optptr = base + opt->rr_at;
    if (opt->flags & IPOPT_RR_NEED_ADDR) {
      optptr[2] = (u8)(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
    }
  }
  if (opt->ts_at) {
    u8 *optptr = base + opt->ts_at;
    if (opt->flags & IPOPT_TS_NEED_TIME) {
      optptr[2] = (u8)(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
      if ((optptr[3] & 0xf) == IPOPT_TS_PRESPEC) optptr[2] = (u8)(optptr[2] - 4);
    }
    if (opt->flags & IPOPT_TS_NEED_ADDR) {
      optptr[2] = (u8)(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
    }
  }
}

// A socket's option block (the record and its bytes, replaced as a whole) goes with the socket.
void inet_free_options(struct inet_sock *inet) { kfree(inet->ip_options); }

// A socket's options from a user's (or the kernel's) bytes into its slot,
// replacing what was there: 0, -12, -14 (copy fault) or -22.
int ip_options_from_user(struct net_namespace *net, struct ip_option_info **slot, const void *src, int optlen,
                         bool kernel) {
  // More than a header's 40 option bytes cannot be sent; refuse them before copying.
  if (optlen < 0 || optlen > 40) return -EINVAL;
  u8 bytes[40];
  if (kernel) memcpy(bytes, src, (size_t)optlen);
  else if (_copy_from_user(bytes, (const void __user *)src, (unsigned long)optlen)) return -EFAULT;
  struct ip_option_info *opt = ip_options_from_bytes(net, bytes, optlen);
  if (IS_ERR(opt)) return (int)PTR_ERR(opt);
  kfree(*slot);
  *slot = opt;
  return 0;
}
