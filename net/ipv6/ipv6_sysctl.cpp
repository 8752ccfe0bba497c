// The namespace-wide IPv6 settings: "net/ipv6" (with the two global MLD
// values), "net/ipv6/route" (route garbage collection, the flush trigger)
// and "net/ipv6/icmp", one copy of each table per namespace.
#include "net/dst.h"
#include "net/ip6_fib.h"
#include "net/ip6_route.h"
#include "net/ipv6.h"
#include "net/ipv6_netns.h"
#include "net/net_namespace.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"

// Publishes IPv6 settings as sysctl entries, some global and some separate for each network
// namespace. Starting registers the global table in init_net, then the pernet hooks, whose init
// builds three tables per namespace and registers them under their paths. The tables and their
// headers are kept in the namespace's ipv6_netns_state, where exit finds them again to unregister
// and free them. Stopping undoes the two registrations in reverse order.
int sysctl_mld_max_msf = 64;
int sysctl_mld_qrv = 2;

namespace {

// Upper bounds for the minmax entries below. The tables hold their addresses, so they need static
// storage.
const int two = 2, three = 3, seven = 7;

#define S_FIELD(f) ((void *)__builtin_offsetof(struct ipv6_netns_state, f))

// Runs for reads as well as writes, but notifies only after a write that was accepted. A write of
// 3 is outside the entry's 0 to 2 range, so it returns the error and sends no event.
int hash_policy_write(const struct sysctl_table *e, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int err = proc_dointvec_minmax(e, write, buffer, lenp, ppos);
  if (write && !err) {
    // Steps back from the field to the state that contains it. This works only on a cloned entry,
    // whose data is a real address, and only for the multipath_hash_policy field.
    auto *s = (struct ipv6_netns_state *)((u8 *)e->data - __builtin_offsetof(struct ipv6_netns_state,
                                                                             multipath_hash_policy));
    call_netevent_notifiers(5, s->net);
  }
  return err;
}

// Entry data are offsets into the namespace state until a copy is made.
const struct sysctl_table ipv6_template[] = {
    {"bindv6only", S_FIELD(bindv6only), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"anycast_src_echo_reply", S_FIELD(anycast_src_echo_reply), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"flowlabel_consistency", S_FIELD(flowlabel_consistency), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"auto_flowlabels", S_FIELD(auto_flowlabels), 4, 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     (void *)&three},
    {"fwmark_reflect", S_FIELD(fwmark_reflect), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"idgen_retries", S_FIELD(idgen_retries), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"idgen_delay", S_FIELD(idgen_delay), 4, 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"flowlabel_state_ranges", S_FIELD(flowlabel_state_ranges), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr,
     nullptr},
    {"ip_nonlocal_bind", S_FIELD(ip_nonlocal_bind), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"flowlabel_reflect", S_FIELD(flowlabel_reflect), 4, 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
     (void *)&seven},
    {"max_dst_opts_number", S_FIELD(max_dst_opts_cnt), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_hbh_opts_number", S_FIELD(max_hbh_opts_cnt), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_dst_opts_length", S_FIELD(max_dst_opts_len), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_hbh_length", S_FIELD(max_hbh_opts_len), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"fib_multipath_hash_policy", S_FIELD(multipath_hash_policy), 4, 0644, nullptr, hash_policy_write, nullptr,
     SYSCTL_ZERO, (void *)&two},
    {"seg6_flowlabel", S_FIELD(seg6_flowlabel), 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

#undef S_FIELD

struct sysctl_table global_table[] = {
    {"mld_max_msf", &sysctl_mld_max_msf, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mld_qrv", &sysctl_mld_qrv, 4, 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ONE, nullptr},
    {},
};
struct sysctl_table_header *global_header;

// Makes a namespace's own copy of a template; n leaves out the empty last entry. Only data is
// rebased: an entry with offset 8 ends up pointing at s + 8, while the handlers and range bounds
// stay shared. The caller must free the result.
struct sysctl_table *clone_table(const struct sysctl_table *tmpl, unsigned int n, struct ipv6_netns_state *s) {
  // The extra zeroed element becomes the terminator, since the loop fills only the first n.
  auto *t = (struct sysctl_table *)kzalloc((n + 1) * sizeof(struct sysctl_table), GFP_KERNEL);
  if (!t) return nullptr;
  for (unsigned int i = 0; i < n; i++) {
    t[i] = tmpl[i];
    t[i].data = (u8 *)s + (uintptr_t)tmpl[i].data;
  }
  return t;
}

int ipv6_sysctl_netns_init(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  // "net/ipv6" from its template here; "net/ipv6/route" and "net/ipv6/icmp"
  // from the route and ICMPv6 code that own them.
  s->sysctl_tables[0] = clone_table(ipv6_template, sizeof(ipv6_template) / sizeof(ipv6_template[0]) - 1, s);
  // Each clone is attempted only if the one before it succeeded, so a non-null third table means
  // that all three exist.
  s->sysctl_tables[1] = s->sysctl_tables[0] ? ipv6_route_sysctl_table_clone(net) : nullptr;
  s->sysctl_tables[2] = s->sysctl_tables[1] ? icmpv6_sysctl_table_clone(net) : nullptr;
  static const char *const paths[3] = {"net/ipv6", "net/ipv6/route", "net/ipv6/icmp"};
  int i = 0;
  if (s->sysctl_tables[2])
    for (; i < 3; i++) {
      s->sysctl_hdr[i] = register_net_sysctl(net, paths[i], s->sysctl_tables[i]);
      if (!s->sysctl_hdr[i]) break;
    }
  if (i == 3) return 0;
  // Here i is the index that failed to register, so decrementing first skips it. If
  // "net/ipv6/icmp" fails, i is 2 and headers 1 and 0 are unregistered; after a failed clone i is
  // 0 and nothing is.
  while (--i >= 0) {
    unregister_net_sysctl_table(s->sysctl_hdr[i]);
    s->sysctl_hdr[i] = nullptr;
  }
  for (int j = 0; j < 3; j++) {
    // Tables are freed only once no header refers to them. Those never allocated are null, which
    // kfree accepts.
    kfree(s->sysctl_tables[j]);
    s->sysctl_tables[j] = nullptr;
  }
  return -ENOMEM;
}

void ipv6_sysctl_netns_exit(struct net_namespace *net) {
  struct ipv6_netns_state *s = ipv6_net(net);
  for (int i = 2; i >= 0; i--) {
    // Unregistering has to come before the kfree, because the registered header still uses the
    // table.
    if (s->sysctl_hdr[i]) unregister_net_sysctl_table(s->sysctl_hdr[i]);
    kfree(s->sysctl_tables[i]);
    s->sysctl_hdr[i] = nullptr;
    s->sysctl_tables[i] = nullptr;
  }
}

struct pernet_ops_record ipv6_sysctl_net_ops = {
    .list = {},
    .init = ipv6_sysctl_netns_init,
    .exit_early = nullptr,
    .exit = ipv6_sysctl_netns_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

} // namespace

int ipv6_sysctl_start(void) {
  global_header = register_net_sysctl(&init_net, "net/ipv6", global_table);
  if (!global_header) return -ENOMEM;
  // Runs the init hook for namespaces that already exist, so a failure there also surfaces here
  // and the global table is withdrawn.
  int err = register_pernet_subsys(&ipv6_sysctl_net_ops);
  if (err) {
    unregister_net_sysctl_table(global_header);
    global_header = nullptr;
  }
  return err;
}

void ipv6_sysctl_stop(void) {
  unregister_pernet_subsys(&ipv6_sysctl_net_ops);
  unregister_net_sysctl_table(global_header);
  global_header = nullptr;
}
