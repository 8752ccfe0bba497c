// What one network namespace keeps of IPv6: its start values, the route
// tables and their tree state, the special routes and route settings, the
// "all" and "default" device configurations and its statistics blocks.
#pragma once

#include "net/dst.h"
#include "net/ip6_fib.h"
#include "nolvo/list.h"
#include "nolvo/timer.h"
#include "nolvo/types.h"

struct net_namespace;
struct sock;
struct fib_rules_ops;
struct rt6_entry;
struct ipv6_device_config;
struct sysctl_table;
struct sysctl_table_header;

struct inet_peer_base;

struct proc_dir_entry;
struct seg6_netns_state;
struct ipv6_netns_state {
  struct net_namespace *net;  // the namespace this state belongs to

  // Start values ("net/ipv6").
  int bindv6only;
  int flowlabel_consistency;
  int auto_flowlabels;
  int idgen_retries;
  int idgen_delay;
  int flowlabel_state_ranges;
  int max_dst_opts_cnt;
  int max_hbh_opts_cnt;
  int max_dst_opts_len;
  int max_hbh_opts_len;
  int ip_nonlocal_bind;
  int fwmark_reflect;
  int flowlabel_reflect;
  int anycast_src_echo_reply;
  int multipath_hash_policy;
  int icmpv6_time;
  int icmpv6_echo_ignore_all;
  int icmpv6_echo_ignore_multicast;
  int icmpv6_echo_ignore_anycast;
  u64 icmpv6_ratemask[4];  // bit t: type t is rate limited
  unsigned long *icmpv6_ratemask_ptr;  // the bitmap as its settings file reaches it

  // The tree.
  struct hlist_head *fib_table_hash;
  struct fib6_table *fib6_main_tbl;
  struct fib6_table *fib6_local_tbl;
  struct fib6_info *fib6_null_entry;
  struct route6_counters *rt6_stats;
  struct list_head fib6_walkers;
  struct wheel_timer fib6_gc_timer;
  unsigned long ip6_rt_last_gc;
  int fib6_sernum;
  unsigned int fib6_routes_require_src;
  bool fib6_has_custom_rules;       // a rule was configured: lookups walk the rules from now on
  int fib6_rules_require_fldissect;  // rules that select by protocol or port
  struct fib_rules_ops *fib6_rules_ops;
  struct fib_notifier_ops *notifier_ops;  // family 10's provider on the FIB notifier chain

  // Routes: the operations, the special routes, the settings.
  struct route_dst_ops ip6_dst_ops;
  struct rt6_entry *ip6_null_entry;
  struct rt6_entry *ip6_prohibit_entry;
  struct rt6_entry *ip6_blk_hole_entry;
  struct rt6_entry *ip6_policy_failed_entry;
  int flush_delay;
  int skip_notify_on_dev_down;
  int seg6_flowlabel;
  // The settings tables "net/ipv6", "net/ipv6/route" and "net/ipv6/icmp".
  struct sysctl_table_header *sysctl_hdr[3];
  struct sysctl_table *sysctl_tables[3];
  int ip6_rt_max_size;
  int ip6_rt_gc_min_interval;
  int ip6_rt_gc_timeout;
  int ip6_rt_gc_interval;
  int ip6_rt_gc_elasticity;
  int ip6_rt_mtu_expires;
  int ip6_rt_min_advmss;
  int ip6_rt_gc_expire;
  atomic_t rt_genid;  // the route generation of per-processor copies of nexthop-object routes
  struct inet_peer_base *peers;  // the namespace's records of remote IPv6 peers
  atomic_t dev_addr_genid;  // bumped by every address change
  struct sock **icmp_sk;  // per-processor slot of the ICMPv6 control socket errors and echo replies leave through
  struct sock *nd_sk;    // neighbour discovery's control socket (hop limit 255)
  struct sock *mld_sk;   // the multicast listener socket (hop limit 1)
  struct sock *mld_autojoin_sk;  // holds the groups address configuration joins itself
  struct sock *tcp_ctl_sock;     // TCP's bare resets and ACKs leave through it
  u8 flowlabel_has_excl;         // an exclusive or option-carrying flow label was made here

  // The device configurations.
  struct ipv6_device_config *devconf_all;
  struct ipv6_device_config *devconf_dflt;

  // Statistics blocks.
  struct {
    unsigned long *udp;
    unsigned long *udplite;
    u64 *ipv6;
    unsigned long *icmpv6;
    unsigned long *icmpv6msg;
  } mib;
  struct proc_dir_entry *proc_dev_snmp;  // /proc/net/dev_snmp6
  struct seg6_netns_state *seg6_data;    // segment routing: the tunnel source
};

// The namespace's IPv6 state; only valid once IPv6 has started.
struct ipv6_netns_state *ipv6_net(const struct net_namespace *net);

// The namespace settings tables ("net/ipv6", "net/ipv6/route", "net/ipv6/icmp").
int ipv6_sysctl_start(void);
void ipv6_sysctl_stop(void);
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;
