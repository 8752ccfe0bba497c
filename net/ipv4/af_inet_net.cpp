// The IPv4 settings and statistics blocks every network namespace gets.
#include "af_inet_internal.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/slab.h"

namespace {

unsigned int inet_net_id;

void free_mibs(struct ipv4_mib_blocks *m) {
  // In reverse order of allocation.
  kfree(m->icmpmsg);
  kfree(m->icmp);
  kfree(m->udplite);
  kfree(m->udp);
  kfree(m->ext);
  kfree(m->ip);
  kfree(m->tcp);
  *m = {};
}

int alloc_mibs(struct ipv4_mib_blocks *m) {
  m->tcp = (unsigned long *)kzalloc(TCP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->tcp) m->ip = (u64 *)kzalloc(IPSTATS_MIB_MAX * sizeof(u64), GFP_KERNEL);
  if (m->ip) m->ext = (unsigned long *)kzalloc(LINUX_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->ext) m->udp = (unsigned long *)kzalloc(UDP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->udp) m->udplite = (unsigned long *)kzalloc(UDP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->udplite) m->icmp = (unsigned long *)kzalloc(ICMP_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (m->icmp) m->icmpmsg = (unsigned long *)kzalloc(ICMPMSG_MIB_MAX * sizeof(unsigned long), GFP_KERNEL);
  if (!m->icmpmsg) {
    free_mibs(m);
    return -ENOMEM;
  }
  // The fixed TCP values: the RTO algorithm, its bounds in milliseconds, no connection limit.
  m->tcp[TCP_MIB_RTOALGORITHM] += 1;
  m->tcp[TCP_MIB_RTOMIN] += 200;
  m->tcp[TCP_MIB_RTOMAX] += 120000;
  m->tcp[TCP_MIB_MAXCONN] += (unsigned long)-1;
  return 0;
}

int inet_net_init(struct net_namespace *net) {
  struct inet_net_defaults *d = inet_net_defaults(net);
  d->ip_local_port_range[0] = 32768;
  d->ip_local_port_range[1] = 60999;
  // An empty range: nobody may open ping sockets.
  d->ping_group_range[0] = 1;
  d->ping_group_range[1] = 0;
  d->ip_default_ttl = 64;
  d->ip_forward_update_priority = 1;
  d->ip_dynaddr = 0;
  d->ip_early_demux = d->tcp_early_demux = d->udp_early_demux = 1;
  d->nexthop_compat_mode = 1;
  d->ip_unprivileged_port_start = 1024;
  d->igmp_max_memberships = 20;
  d->igmp_max_msf = 10;
  d->igmp_link_local_mcast_reports = 1;
  d->igmp_qrv = 2;
  d->ip_nonlocal_bind = 0;
  d->ip_no_pmtu_disc = 0;
  // The device settings: the built-in blocks in the initial namespace; a new
  // one starts from the initial namespace's ("devconf_inherit_init_net" 0).
  if (net == &init_net) {
    devconf_builtin_blocks(&d->devconf_all, &d->devconf_dflt);
  } else {
    d->devconf_all = inet_net_defaults(&init_net)->devconf_all;
    d->devconf_dflt = inet_net_defaults(&init_net)->devconf_dflt;
  }
  d->devconf_all.sysctl = d->devconf_dflt.sysctl = nullptr;
  return alloc_mibs(&d->mib);
}

void inet_net_exit(struct net_namespace *net) { free_mibs(&inet_net_defaults(net)->mib); }

struct pernet_ops_record inet_net_ops = {
    .list = {},
    .init = inet_net_init,
    .exit_early = nullptr,
    .exit = inet_net_exit,
    .exit_many = nullptr,
    .id = &inet_net_id,
    .size = sizeof(struct inet_net_defaults),
};

} // namespace

struct inet_net_defaults *inet_net_defaults(struct net_namespace *net) {
  return (struct inet_net_defaults *)net_generic(net, inet_net_id);
}

int inet_net_defaults_init(void) { return register_pernet_subsys(&inet_net_ops); }

// One processor: CPU 0's block is the sum.
unsigned long snmp_get_cpu_field(const unsigned long *mib, int cpu, unsigned int offt) { return mib[offt]; }
unsigned long snmp_fold_field(const unsigned long *mib, unsigned int offt) { return snmp_get_cpu_field(mib, 0, offt); }

u64 snmp_get_cpu_field64(const u64 *mib, int cpu, unsigned int offt) {
  // Both halves under one interrupts-off section: never half an update.
  unsigned long flags;
  local_irq_save(flags);
  u64 v = mib[offt];
  local_irq_restore(flags);
  return v;
}
u64 snmp_fold_field64(const u64 *mib, unsigned int offt) { return snmp_get_cpu_field64(mib, 0, offt); }
