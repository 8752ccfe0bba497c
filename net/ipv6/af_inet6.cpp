// The IPv6 address family: its module parameters, the per-namespace start
// values and statistics blocks, and the start-up that brings the IPv6
// stack up in its fixed order and publishes the IPv6 operations last.
#define MODULE_PARAM_PREFIX "ipv6."
#include "net/mroute6.h"
#include "net/exthdrs.h"
#include "net/reassembly.h"
#include "net/addrconf.h"
#include "net/anycast6.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/mcast6.h"
#include "net/ndisc.h"
#include "net/netfilter_ipv6.h"
#include "net/xfrm.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/moduleparam.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "ip6_flowlabel.h"
#include "net/seg6.h"
#include "af_inet6_internal.h"

namespace {

int disable = 0;
int disable_ipv6 = 0;
int autoconf = 1;
unsigned int ipv6_net_id;
bool ipv6_started;

} // namespace

module_param_named(disable, disable, int, 0444);
module_param_named(disable_ipv6, disable_ipv6, int, 0444);
module_param_named(autoconf, autoconf, int, 0444);

bool ipv6_mod_enabled(void) { return disable == 0; }
int ipv6_param_disable_ipv6(void) { return disable_ipv6; }
int ipv6_param_autoconf(void) { return autoconf; }

struct ipv6_netns_state *ipv6_net(const struct net_namespace *net) {
  return (struct ipv6_netns_state *)net_generic(net, ipv6_net_id);
}

bool ipv6_stack_started(void) { return ipv6_started; }

// ---- per-namespace start values --------------------------------------------------------------------

namespace {

void free_mibs(struct ipv6_netns_state *s) {
  kfree(s->mib.icmpv6msg);
  kfree(s->mib.icmpv6);
  kfree(s->mib.ipv6);
  kfree(s->mib.udplite);
  kfree(s->mib.udp);
  s->mib = {};
}

int inet6_net_setup(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  s->net = net;
  s->bindv6only = 0;
  s->icmpv6_time = 100;
  s->icmpv6_echo_ignore_all = s->icmpv6_echo_ignore_multicast = s->icmpv6_echo_ignore_anycast = 0;
  // Every type 0..127 but Packet Too Big (2) is rate limited.
  s->icmpv6_ratemask[0] = ~0ull & ~(1ull << 2);
  s->icmpv6_ratemask[1] = ~0ull;
  s->icmpv6_ratemask[2] = s->icmpv6_ratemask[3] = 0;
  s->flowlabel_consistency = 1;
  s->auto_flowlabels = 1;
  s->idgen_retries = 3;
  s->idgen_delay = 100;
  s->flowlabel_state_ranges = 0;
  s->max_dst_opts_cnt = s->max_hbh_opts_cnt = 8;
  s->max_dst_opts_len = s->max_hbh_opts_len = 0x7fffffff;
  s->fib6_sernum = 1;
  s->mib.udp = (unsigned long *)kzalloc(UDP6_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (s->mib.udp) s->mib.udplite = (unsigned long *)kzalloc(UDP6_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (s->mib.udplite) s->mib.ipv6 = (u64 *)kzalloc(IPV6_STATS_MAX * sizeof(u64), GFP_KERNEL);
  if (s->mib.ipv6) s->mib.icmpv6 = (unsigned long *)kzalloc(ICMP6_STATS_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (s->mib.icmpv6)
    s->mib.icmpv6msg = (unsigned long *)kzalloc(ICMP6MSG_STATS_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (!s->mib.icmpv6msg) {
    free_mibs(s);
    return -ENOMEM;
  }
  int err = udp6_proc_add(net);
  if (!err) {
    err = tcp6_proc_net_add(net);
    if (err) udp6_proc_remove(net);
  }
  if (!err) {
    err = ipv6_anycast_proc_add(net);
    if (err) {
      tcp6_proc_net_remove(net);
      udp6_proc_remove(net);
    }
  }
  if (err) free_mibs(s);
  return err;
}

void inet6_net_teardown(struct net_namespace *net) {
  ipv6_anycast_proc_remove(net);
  tcp6_proc_net_remove(net);
  udp6_proc_remove(net);
  free_mibs(ipv6_net(net));
}

struct pernet_ops_record inet6_net_ops = {
    .list = {},
    .init = inet6_net_setup,
    .exit_early = nullptr,
    .exit = inet6_net_teardown,
    .exit_many = nullptr,
    .id = &ipv6_net_id,
    .size = sizeof(struct ipv6_netns_state),
};

} // namespace

// ---- start-up --------------------------------------------------------------------------------------

namespace {

int __init inet6_module_init(void) {
  inet6_socket_types_init();
  if (disable) {
    pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
    return 0;
  }
  // The protocol records, each with its cache.
  int err = tcp6_proto_register();
  if (err) return err;
  err = udp6_proto_register();
  if (err) goto out_tcp_proto;
  err = raw6_proto_register();
  if (err) goto out_udp_protos;
  err = ping6_proto_register();
  if (err) goto out_raw_proto;
  // Raw sockets, the family and the namespaces' start values.
  err = raw6_register();
  if (err) goto out_protos;
  err = inet6_register_families();
  if (err) goto out_raw;
  err = register_pernet_subsys(&inet6_net_ops);
  if (err) goto out_family;
  err = ip6_mr_init();
  if (err) goto out_pernet;
  err = icmpv6_register();
  if (err) goto out_mr;
  // Neighbour discovery's table and the device groups' files.
  err = nd_register();
  if (err) goto out_icmp;
  err = mld_register();
  if (err) goto out_nd;
  err = ipv6_netfilter_setup();
  if (err) goto out_mld;
  err = raw6_proc_register();
  if (err) goto out_netfilter;
  err = udplite6_proc_register();
  if (err) goto out_raw_proc;
  err = ipv6_proc_subsys_setup();
  if (err) goto out_udplite_proc;
  err = flow_label_register();
  if (err) goto out_proc;
  // Routing: the route entries of every namespace, the tree, IPsec's IPv6 family.
  err = ip6_route_init();
  if (err) goto out_flowlabel;
  err = nd_register_late();
  if (err) goto out_route;
  ipv6_anycast_init();
  err = addrconf_module_init();
  if (err) goto out_anycast;
  err = ipv6_exthdrs_init();
  if (err) goto out_addrconf;
  err = ipv6_frag_register();
  if (err) goto out_exthdrs;
  err = udp6_register();
  if (err) goto out_frag;
  err = udplite6_register();
  if (err) goto out_udp;
  err = tcp6_register();
  if (err) goto out_udplite;
  ipv6_packet_init();
  err = ping6_register();
  if (err) goto out_packet;
  err = seg6_init();
  if (err) goto out_ping;
  err = mld_register_late();
  if (err) goto out_seg6;
  err = ipv6_sysctl_start();
  if (err) goto out_mld_late;
  ipv6_started = true;
  __sync_synchronize();
  ipv6_publish_hooks();
  return 0;
out_mld_late:
  mld_unregister_late();
out_seg6:
  seg6_exit();
out_ping:
  ping6_unregister();
out_packet:
  ipv6_packet_cleanup();
  tcp6_unregister();
out_udplite:
  udplite6_unregister();
out_udp:
  udp6_unregister();
out_frag:
  ipv6_frag_unregister();
out_exthdrs:
  exthdr_protocols_remove();
out_addrconf:
  addrconf_module_exit();
out_anycast:
  ipv6_anycast_cleanup();
  nd_unregister_late();
out_route:
  ip6_route_cleanup();
out_flowlabel:
  flow_label_unregister();
out_proc:
  ipv6_proc_subsys_teardown();
out_udplite_proc:
  udplite6_proc_unregister();
out_raw_proc:
  raw6_proc_unregister();
out_netfilter:
  ipv6_netfilter_teardown();
out_mld:
  mld_unregister();
out_nd:
  nd_unregister();
out_icmp:
  icmpv6_unregister();
out_mr:
  mr6_subsys_teardown();
out_pernet:
  unregister_pernet_subsys(&inet6_net_ops);
out_family:
  inet6_unregister_families();
out_raw:
  raw6_unregister();
out_protos:
  ping6_proto_unregister();
out_raw_proto:
  raw6_proto_unregister();
out_udp_protos:
  udp6_proto_unregister();
out_tcp_proto:
  tcp6_proto_unregister();
  return err;
}

} // namespace

device_initcall(inet6_module_init);
