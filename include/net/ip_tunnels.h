// The IP tunnel core: tunnel metadata (the key a flow-based tunnel builds
// its outer header from), the outer IPv4 header on transmit, stripping it
// on receive, offload marks, statistics, the path-MTU check of bridged
// tunnels, and the encapsulation tables tunnel drivers fill.
#pragma once

#include "net/dst_cache.h"
#include "net/route.h"
#include "nolvo/once.h"
#include "nolvo/in6.h"
#include "nolvo/types.h"

struct net_device;
struct sock;
struct skbuff;
struct ipv4_route;
struct route_dst;
struct rtnl_link_stats64;
struct header_ops;
struct tunnel_state;

// Tunnel flags (network order).
inline constexpr u16 TUNNEL_CSUM = 0x01, TUNNEL_KEY = 0x04, TUNNEL_DONT_FRAGMENT = 0x0100,
                     TUNNEL_GENEVE_OPT = 0x0800, TUNNEL_VXLAN_OPT = 0x1000, TUNNEL_ERSPAN_OPT = 0x4000;
inline constexpr u16 TUNNEL_SEQ = 0x08, TUNNEL_NOCACHE = 0x2000;
inline constexpr u16 TUNNEL_OPTIONS_PRESENT = TUNNEL_GENEVE_OPT | TUNNEL_VXLAN_OPT | TUNNEL_ERSPAN_OPT;
static inline __be16 tunnel_flag(u16 host) { return __builtin_bswap16(host); }

// The IPv4 tunnel parameter record (user ABI): the tunnel's name, the
// device it runs over, its GRE flags and keys, and the outer IPv4 header;
// a tunnel device's tunnel-control operation takes it with the add-tunnel
// command.
struct ipv4_tunnel_params {
  char name[16];
  int link;
  __be16 i_flags, o_flags;
  __be32 i_key, o_key;
  struct ipv4_header iph;
};
static_assert(sizeof(struct ipv4_tunnel_params) == 52, "user ABI");
inline constexpr unsigned int SIOCADDTUNNEL = 0x89F1;

// `mode` bits.
inline constexpr u8 IP_TUNNEL_INFO_TX = 0x01, IP_TUNNEL_INFO_IPV6 = 0x02, IP_TUNNEL_INFO_BRIDGE = 0x04;

struct ip_tunnel_key {
  __be64 tun_id;
  union {
    struct {
      __be32 src, dst;
    } ipv4;
    struct {
      struct in6_addr src, dst;
    } ipv6;
  } u;
  __be16 tun_flags;
  u8 tos;
  u8 ttl;
  __be32 label;
  __be16 tp_src, tp_dst;
};

// The options (GENEVE, VXLAN or ERSPAN, one kind) follow the record.
struct tunnel_metadata {
  struct ip_tunnel_key key;
  struct dst_cache dst_cache;
  u8 options_len;
  u8 mode;
};

static inline void *ip_tunnel_info_opts(struct tunnel_metadata *info) { return info + 1; }
static inline const void *ip_tunnel_info_opts(const struct tunnel_metadata *info) { return info + 1; }
static inline unsigned short ip_tunnel_info_af(const struct tunnel_metadata *info) {
  return info->mode & IP_TUNNEL_INFO_IPV6 ? 10 : 2;
}
// The metadata of an IP or IPv6 tunnel state, else null.
struct tunnel_metadata *lwt_tun_info(struct tunnel_state *lws);

// Users that need tunnel metadata on received packets.
extern struct static_key ip_tunnel_metadata_cnt;
void ip_tunnel_need_metadata(void);
void ip_tunnel_unneed_metadata(void);
static inline bool ip_tunnel_collect_metadata(void) { return static_key_enabled(&ip_tunnel_metadata_cnt); }

// Extra encapsulations tunnel drivers register (UDP-based and the like):
// each may claim ICMP errors about the packets it sent (0: handled).  An
// IPv6 tunnel's handler takes what an IPv6 protocol's error handler does.
struct ip_tunnel_encap_ops {
  int (*err_handler)(struct skbuff *skb, u32 info);
};
struct ip6_tunnel_encap_ops {
  int (*err_handler)(struct skbuff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
};
inline constexpr int MAX_IPTUN_ENCAP_OPS = 8;
extern const struct ip_tunnel_encap_ops *iptun_encaps[MAX_IPTUN_ENCAP_OPS];
extern const struct ip6_tunnel_encap_ops *ip6tun_encaps[MAX_IPTUN_ENCAP_OPS];

void iptunnel_xmit(struct sock *sk, struct ipv4_route *rt, struct skbuff *skb, __be32 src, __be32 dst, u8 proto,
                   u8 tos, u8 ttl, __be16 df, bool xnet);
int __iptunnel_pull_header(struct skbuff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet);
int iptunnel_handle_offloads(struct skbuff *skb, unsigned int gso_type_mask);
// The device's own counters and the sums of its per-processor ones (tstats).
void ip_tunnel_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *tot);
__be16 ip_tunnel_parse_protocol(const struct skbuff *skb);
extern const struct header_ops ip_tunnel_header_ops;
// 0 when the packet fits, else the length of the too-big reply built in
// its place (when asked), or a negative error.
int skb_tunnel_check_pmtu(struct skbuff *skb, struct route_dst *encap_dst, int headroom, bool reply);

// GRE (protocol 47) offloads, registered for IPv4 and IPv6 at start-up.
struct list_head;
struct net_offload;
struct skbuff *gre_segment(struct skbuff *skb, u64 features);
struct skbuff *gre_coalesce_receive(struct list_head *head, struct skbuff *skb);
int gre_coalesce_complete(struct skbuff *skb, int nhoff);
extern const struct net_offload gre_offload;
