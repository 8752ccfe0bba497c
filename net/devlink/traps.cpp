// devlink packet traps, trap groups and policers: checks against the
// generic tables, registration, packet counters fed by the driver's
// reports, and the trap commands.
#include "nolvo/percpu.h"
#include "devl_internal.h"
#include "nolvo/export.h"
#include "net/skbuff.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/irq.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Packet counters, one pair per processor (this build has one), each read
// with interrupts off.
struct devlink_stats {
  u64 rx_bytes;
  u64 rx_packets;
};
static_assert(sizeof(struct devlink_stats) == 16);

// A registered policer. The description is the driver's own and is not copied, so it must outlive
// the registration; rate and burst are the current values, which begin at the initial ones and
// change through the policer set command.
struct devlink_trap_policer_item {
  const struct devlink_trap_policer *policer;
  u64 rate;
  u64 burst;
  struct list_head list;
};

// A registered group. Traps hold pointers to it and it holds one to its policer, so tear-down has
// to go traps, groups, policers, the reverse of registration.
struct devlink_trap_group_item {
  const struct devlink_trap_group *group;
  // Null when no policer is bound, in which case group_fill leaves the policer id out of the
  // message.
  struct devlink_trap_policer_item *policer_item;
  struct list_head list;
  struct devlink_stats *stats;  // per processor
};

// A registered trap. Its address is also the context the driver receives in trap_init and hands
// back to devlink_trap_report, so it has to stay in place for as long as the driver may report.
struct devlink_trap_item {
  const struct devlink_trap *trap;
  struct devlink_trap_group_item *group_item;
  struct list_head list;
  // The last action the driver accepted, starting from the trap's init_action; this is what user
  // space is shown.
  u8 action;
  struct devlink_stats *stats;  // per processor
  void *priv;
};

namespace {

constexpr u8 D = DEVLINK_TRAP_TYPE_DROP, E = DEVLINK_TRAP_TYPE_EXCEPTION, C = DEVLINK_TRAP_TYPE_CONTROL;

struct generic_trap {
  const char *name;
  u8 type;
};
// Indexed by generic trap id, so a row's position is part of its meaning: entry 0 is
// source_mac_is_multicast, entry 7 is ttl_value_is_too_small. Moving a row changes the ids after
// it, and a missing row leaves a null name at the end that trap_verify would pass to strcmp.
const struct generic_trap devlink_trap_generic[DEVLINK_TRAP_GENERIC_ID_MAX + 1] = {
    {"source_mac_is_multicast", D}, {"vlan_tag_mismatch", D}, {"ingress_vlan_filter", D},
    {"ingress_spanning_tree_filter", D}, {"port_list_is_empty", D}, {"port_loopback_filter", D},
    {"blackhole_route", D}, {"ttl_value_is_too_small", E}, {"tail_drop", D}, {"non_ip", D},
    {"uc_dip_over_mc_dmac", D}, {"dip_is_loopback_address", D}, {"sip_is_mc", D}, {"sip_is_loopback_address", D},
    {"ip_header_corrupted", D}, {"ipv4_sip_is_limited_bc", D}, {"ipv6_mc_dip_reserved_scope", D},
    {"ipv6_mc_dip_interface_local_scope", D}, {"mtu_value_is_too_small", E}, {"unresolved_neigh", E},
    {"mc_reverse_path_forwarding", E}, {"reject_route", E}, {"ipv4_lpm_miss", E}, {"ipv6_lpm_miss", E},
    {"non_routable_packet", D}, {"decap_error", E}, {"overlay_smac_is_mc", D}, {"ingress_flow_action_drop", D},
    {"egress_flow_action_drop", D}, {"stp", C}, {"lacp", C}, {"lldp", C}, {"igmp_query", C},
    {"igmp_v1_report", C}, {"igmp_v2_report", C}, {"igmp_v3_report", C}, {"igmp_v2_leave", C}, {"mld_query", C},
    {"mld_v1_report", C}, {"mld_v2_report", C}, {"mld_v1_done", C}, {"ipv4_dhcp", C}, {"ipv6_dhcp", C},
    {"arp_request", C}, {"arp_response", C}, {"arp_overlay", C}, {"ipv6_neigh_solicit", C},
    {"ipv6_neigh_advert", C}, {"ipv4_bfd", C}, {"ipv6_bfd", C}, {"ipv4_ospf", C}, {"ipv6_ospf", C},
    {"ipv4_bgp", C}, {"ipv6_bgp", C}, {"ipv4_vrrp", C}, {"ipv6_vrrp", C}, {"ipv4_pim", C}, {"ipv6_pim", C},
    {"uc_loopback", C}, {"local_route", C}, {"external_route", C}, {"ipv6_uc_dip_link_local_scope", C},
    {"ipv6_dip_all_nodes", C}, {"ipv6_dip_all_routers", C}, {"ipv6_router_solicit", C},
    {"ipv6_router_advert", C}, {"ipv6_redirect", C}, {"ipv4_router_alert", C}, {"ipv6_router_alert", C},
    {"ptp_event", C}, {"ptp_general", C}, {"flow_action_sample", C}, {"flow_action_trap", C},
    {"early_drop", D}, {"vxlan_parsing", D}, {"llc_snap_parsing", D}, {"vlan_parsing", D},
    {"pppoe_ppp_parsing", D}, {"mpls_parsing", D}, {"arp_parsing", D}, {"ip_1_parsing", D},
    {"ip_n_parsing", D}, {"gre_parsing", D}, {"udp_parsing", D}, {"tcp_parsing", D}, {"ipsec_parsing", D},
    {"sctp_parsing", D}, {"dccp_parsing", D}, {"gtp_parsing", D}, {"esp_parsing", D},
};

// Indexed by generic group id in the same way: "l2_drops" is 0 and "stp" is 6. group_verify
// compares a driver's group name with the entry at its id.
const char *const devlink_trap_group_generic[DEVLINK_TRAP_GROUP_GENERIC_ID_MAX + 1] = {
    "l2_drops", "l3_drops", "l3_exceptions", "buffer_drops", "tunnel_drops", "acl_drops", "stp",
    "lacp", "lldp", "mc_snooping", "dhcp", "neigh_discovery", "bfd", "ospf", "bgp", "vrrp", "pim",
    "uc_loopback", "local_delivery", "external_delivery", "ipv6", "ptp_event", "ptp_general", "acl_sample",
    "acl_trap", "parser_error_drops",
};

// Returns null when the id is not registered. Ids are unique within an instance because
// policer_register checks here before adding.
struct devlink_trap_policer_item *policer_item_lookup(struct devlink *devlink, u32 id) {
  struct devlink_trap_policer_item *p;
  list_for_each_entry(p, &devlink->trap_policer_list, list) {
    if (p->policer->id == id) return p;
  }
  return nullptr;
}

struct devlink_trap_group_item *group_item_lookup(struct devlink *devlink, const char *name) {
  struct devlink_trap_group_item *g;
  list_for_each_entry(g, &devlink->trap_group_list, list) {
    if (!strcmp(g->group->name, name)) return g;
  }
  return nullptr;
}

// Used when a trap is registered, since a trap names its group by id; commands and unregistration
// look groups up by name instead.
struct devlink_trap_group_item *group_item_lookup_by_id(struct devlink *devlink, u16 id) {
  struct devlink_trap_group_item *g;
  list_for_each_entry(g, &devlink->trap_group_list, list) {
    if (g->group->id == id) return g;
  }
  return nullptr;
}

struct devlink_trap_item *trap_item_lookup(struct devlink *devlink, const char *name) {
  struct devlink_trap_item *t;
  list_for_each_entry(t, &devlink->trap_list, list) {
    if (!strcmp(t->trap->name, name)) return t;
  }
  return nullptr;
}

// Per-processor memory comes back zeroed, so counting starts at 0. It must be released with
// free_percpu, not kfree, which is why the items have their own free functions.
struct devlink_stats *stats_alloc() {
  return (struct devlink_stats *)__alloc_percpu_gfp(sizeof(struct devlink_stats), __alignof__(struct devlink_stats),
                                                    GFP_KERNEL);
}
void group_item_free(struct devlink_trap_group_item *g) {
  free_percpu(g->stats);
  kfree(g);
}
void trap_item_free(struct devlink_trap_item *t) {
  free_percpu(t->stats);
  kfree(t);
}

// Copies both counters with interrupts off, so that a report arriving in an interrupt cannot fall
// between them and pair the bytes of one moment with the packets of another.
void stats_read(const struct devlink_stats *stats, struct devlink_stats *sum) {
  unsigned long flags;
  local_irq_save(flags);
  *sum = *per_cpu_ptr(stats, 0);
  local_irq_restore(flags);
}

// Adds the counters as one nested attribute. If they do not fit, the nest is removed again, so the
// message holds either the whole nest or nothing of it.
int stats_put(struct skbuff *msg, const struct devlink_stats *stats) {
  struct devlink_stats sum;
  stats_read(stats, &sum);
  struct nlattr *attr = nla_nest_start(msg, DEVLINK_ATTR_STATS);
  if (!attr) return -EMSGSIZE;
  if (nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_PACKETS, sum.rx_packets, DEVLINK_ATTR_PAD) ||
      nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_BYTES, sum.rx_bytes, DEVLINK_ATTR_PAD)) {
    nla_nest_cancel(msg, attr);
    return -EMSGSIZE;
  }
  nla_nest_end(msg, attr);
  return 0;
}

// ---- messages ----

int trap_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_trap_item *t, u8 cmd, u32 portid, u32 seq,
              int flags) {
  // Each fill function starts with the header and on any failure cancels back to it, so a message
  // that already holds other objects keeps them intact. Dumps depend on this when an object no
  // longer fits.
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  const struct devlink_trap *trap = t->trap;
  if (devlink_nl_put_handle(msg, devlink) ||
      nla_put_string(msg, DEVLINK_ATTR_TRAP_GROUP_NAME, t->group_item->group->name) ||
      nla_put_string(msg, DEVLINK_ATTR_TRAP_NAME, trap->name) ||
      nla_put_u8(msg, DEVLINK_ATTR_TRAP_TYPE, (u8)trap->type) ||
      (trap->generic && nla_put_flag(msg, DEVLINK_ATTR_TRAP_GENERIC)) ||
      nla_put_u8(msg, DEVLINK_ATTR_TRAP_ACTION, t->action))
    goto failure;
  {
    // The nest has its own block because C++ does not allow a goto to jump past the initialisation
    // of a variable that is still in scope at the label. No separate cancel is needed on failure,
    // as cancelling the header drops the nest too.
    struct nlattr *md = nla_nest_start(msg, DEVLINK_ATTR_TRAP_METADATA);
    if (!md) goto failure;
    // Every capability bit that is set becomes a flag attribute, which carries no data: its
    // presence is the information. The nest is written even if neither bit is set.
    if (((trap->metadata_cap & DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT) &&
         nla_put_flag(msg, DEVLINK_ATTR_TRAP_METADATA_TYPE_IN_PORT)) ||
        ((trap->metadata_cap & DEVLINK_TRAP_METADATA_TYPE_F_FA_COOKIE) &&
         nla_put_flag(msg, DEVLINK_ATTR_TRAP_METADATA_TYPE_FA_COOKIE)))
      goto failure;
    nla_nest_end(msg, md);
  }
  if (stats_put(msg, t->stats)) goto failure;
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

int group_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_trap_group_item *g, u8 cmd, u32 portid,
               u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_string(msg, DEVLINK_ATTR_TRAP_GROUP_NAME, g->group->name) ||
      (g->group->generic && nla_put_flag(msg, DEVLINK_ATTR_TRAP_GENERIC)) ||
      (g->policer_item && nla_put_u32(msg, DEVLINK_ATTR_TRAP_POLICER_ID, g->policer_item->policer->id)) ||
      stats_put(msg, g->stats)) {
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
  }
  genlmsg_end(msg, hdr);
  return 0;
}

int policer_fill(struct skbuff *msg, struct devlink *devlink, struct devlink_trap_policer_item *p, u8 cmd,
                 u32 portid, u32 seq, int flags) {
  void *hdr = devlink_hdr_put(msg, portid, seq, flags, cmd);
  if (!hdr) return -EMSGSIZE;
  if (devlink_nl_put_handle(msg, devlink) || nla_put_u32(msg, DEVLINK_ATTR_TRAP_POLICER_ID, p->policer->id) ||
      nla_put_u64_64bit(msg, DEVLINK_ATTR_TRAP_POLICER_RATE, p->rate, DEVLINK_ATTR_PAD) ||
      nla_put_u64_64bit(msg, DEVLINK_ATTR_TRAP_POLICER_BURST, p->burst, DEVLINK_ATTR_PAD))
    goto failure;
  // The core does not count what a policer drops, so the number is asked of the driver, and the
  // statistics nest is left out when there is no callback for it.
  if (devlink->ops->trap_policer_counter_get) {
    u64 drops;
    if (devlink->ops->trap_policer_counter_get(devlink, p->policer, &drops)) goto failure;
    struct nlattr *attr = nla_nest_start(msg, DEVLINK_ATTR_STATS);
    if (!attr) goto failure;
    if (nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_DROPPED, drops, DEVLINK_ATTR_PAD)) goto failure;
    nla_nest_end(msg, attr);
  }
  genlmsg_end(msg, hdr);
  return 0;
failure:
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

// Announces a change that no request asked for, hence the zero port, sequence number and flags.
// The callers send it while the item is still complete, because trap_fill reads its group and
// counters.
void trap_notify(struct devlink *devlink, struct devlink_trap_item *t, u8 cmd) {
  devlink_notify_fill(devlink, [&](struct skbuff *m) { return trap_fill(m, devlink, t, cmd, 0, 0, 0); });
}
void group_notify(struct devlink *devlink, struct devlink_trap_group_item *g, u8 cmd) {
  devlink_notify_fill(devlink, [&](struct skbuff *m) { return group_fill(m, devlink, g, cmd, 0, 0, 0); });
}
void policer_notify(struct devlink *devlink, struct devlink_trap_policer_item *p, u8 cmd) {
  devlink_notify_fill(devlink, [&](struct skbuff *m) { return policer_fill(m, devlink, p, cmd, 0, 0, 0); });
}

// ---- registration ----

int policer_register(struct devlink *devlink, const struct devlink_trap_policer *policer) {
  // Id 0 is reserved: init_policer_id and the group set command use it for "no policer". An upper
  // limit equal to its lower limit is accepted and fixes the value.
  if (WARN_ON(!policer->id || policer->max_rate < policer->min_rate || policer->max_burst < policer->min_burst))
    return -EINVAL;
  if (policer_item_lookup(devlink, policer->id)) return -EEXIST;
  auto *p = (struct devlink_trap_policer_item *)kzalloc(sizeof(struct devlink_trap_policer_item), GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->policer = policer;
  p->rate = policer->init_rate;
  p->burst = policer->init_burst;
  // The driver is asked before the item joins the list, so on refusal there is only the memory to
  // free and nobody has seen the policer.
  if (devlink->ops->trap_policer_init) {
    int err = devlink->ops->trap_policer_init(devlink, policer);
    if (err) {
      kfree(p);
      return err;
    }
  }
  // Items are added at the tail, so those already listed keep their positions. A dump that resumes
  // by position relies on that.
  list_add_tail(&p->list, &devlink->trap_policer_list);
  policer_notify(devlink, p, DEVLINK_CMD_TRAP_POLICER_NEW);
  return 0;
}

// Notifies first, while the item can still be read, then unlinks it, tells the driver and frees
// it. Groups keep pointers to the item, so those using it must already be gone.
void policer_unregister(struct devlink *devlink, const struct devlink_trap_policer *policer) {
  struct devlink_trap_policer_item *p = policer_item_lookup(devlink, policer->id);
  if (WARN_ON_ONCE(!p)) return;
  policer_notify(devlink, p, DEVLINK_CMD_TRAP_POLICER_DEL);
  list_del(&p->list);
  if (devlink->ops->trap_policer_fini) devlink->ops->trap_policer_fini(devlink, policer);
  kfree(p);
}

// A generic group must carry the name that belongs to its id: id 6 is accepted only as "stp". Any
// other group must use an id above the generic range and a name that is not in the generic table,
// so the two kinds cannot be confused.
int group_verify(const struct devlink_trap_group *group) {
  if (group->generic) {
    if (group->id > DEVLINK_TRAP_GROUP_GENERIC_ID_MAX) return -EINVAL;
    if (strcmp(group->name, devlink_trap_group_generic[group->id])) return -EINVAL;
    return 0;
  }
  if (group->id <= DEVLINK_TRAP_GROUP_GENERIC_ID_MAX) return -EINVAL;
  for (const char *name : devlink_trap_group_generic)
    if (!strcmp(group->name, name)) return -EEXIST;
  return 0;
}

int group_register(struct devlink *devlink, const struct devlink_trap_group *group) {
  int err = group_verify(group);
  if (err) return err;
  if (group_item_lookup(devlink, group->name)) return -EEXIST;
  auto *g = (struct devlink_trap_group_item *)kzalloc(sizeof(struct devlink_trap_group_item), GFP_KERNEL);
  if (!g) return -ENOMEM;
  g->stats = stats_alloc();
  if (!g->stats) {
    kfree(g);
    return -ENOMEM;
  }
  g->group = group;
  // A non-zero id must belong to a policer that is already registered, so policers are registered
  // before groups. With 0 the pointer stays null from kzalloc.
  if (group->init_policer_id) {
    g->policer_item = policer_item_lookup(devlink, group->init_policer_id);
    if (WARN_ON_ONCE(!g->policer_item)) {
      // The item is not on the list yet, so freeing it together with its counters is all the
      // undoing needed.
      group_item_free(g);
      return -EINVAL;
    }
  }
  if (devlink->ops->trap_group_init) {
    err = devlink->ops->trap_group_init(devlink, group);
    if (err) {
      group_item_free(g);
      return err;
    }
  }
  list_add_tail(&g->list, &devlink->trap_group_list);
  group_notify(devlink, g, DEVLINK_CMD_TRAP_GROUP_NEW);
  return 0;
}

// Traps of this group still point to the item, so they have to be unregistered before it is freed
// here.
void group_unregister(struct devlink *devlink, const struct devlink_trap_group *group) {
  struct devlink_trap_group_item *g = group_item_lookup(devlink, group->name);
  if (WARN_ON_ONCE(!g)) return;
  group_notify(devlink, g, DEVLINK_CMD_TRAP_GROUP_DEL);
  list_del(&g->list);
  group_item_free(g);
}

// As in group_verify, but a generic trap must also have the type given in the table. For example,
// id 29 passes only as "stp" with the control type; a wrong name or type gives -EINVAL, and a
// driver's own trap that borrows a generic name gives -EEXIST.
int trap_verify(const struct devlink_trap *trap) {
  if (!trap->name) return -EINVAL;
  if (trap->generic) {
    if (trap->id > DEVLINK_TRAP_GENERIC_ID_MAX) return -EINVAL;
    const struct generic_trap &g = devlink_trap_generic[trap->id];
    if (strcmp(trap->name, g.name) || trap->type != g.type) return -EINVAL;
    return 0;
  }
  if (trap->id <= DEVLINK_TRAP_GENERIC_ID_MAX) return -EINVAL;
  for (const auto &g : devlink_trap_generic)
    if (!strcmp(trap->name, g.name)) return -EEXIST;
  return 0;
}

// Builds the item completely, with counters, action and group, before trap_init hands it to the
// driver, because the driver may report with it from then on.
int trap_register(struct devlink *devlink, const struct devlink_trap *trap, void *priv) {
  int err = trap_verify(trap);
  if (err) return err;
  if (trap_item_lookup(devlink, trap->name)) return -EEXIST;
  auto *t = (struct devlink_trap_item *)kzalloc(sizeof(struct devlink_trap_item), GFP_KERNEL);
  if (!t) return -ENOMEM;
  t->stats = stats_alloc();
  if (!t->stats) {
    kfree(t);
    return -ENOMEM;
  }
  t->trap = trap;
  t->action = (u8)trap->init_action;
  t->priv = priv;
  // The group must be registered before its traps; devlink_trap_report and trap_fill use this
  // pointer without checking it for null.
  t->group_item = group_item_lookup_by_id(devlink, trap->init_group_id);
  if (WARN_ON_ONCE(!t->group_item)) {
    trap_item_free(t);
    return -EINVAL;
  }
  // Called without a null check because devlink_traps_register has already refused drivers that
  // have no trap_init.
  err = devlink->ops->trap_init(devlink, trap, t);
  if (err) {
    trap_item_free(t);
    return err;
  }
  list_add_tail(&t->list, &devlink->trap_list);
  trap_notify(devlink, t, DEVLINK_CMD_TRAP_NEW);
  return 0;
}

void trap_unregister(struct devlink *devlink, const struct devlink_trap *trap) {
  struct devlink_trap_item *t = trap_item_lookup(devlink, trap->name);
  if (WARN_ON_ONCE(!t)) return;
  trap_notify(devlink, t, DEVLINK_CMD_TRAP_DEL);
  list_del(&t->list);
  // The driver gets the same context back before it is freed, so it can forget the pointer.
  if (devlink->ops->trap_fini) devlink->ops->trap_fini(devlink, trap, t);
  trap_item_free(t);
}

// First half of removal: the driver is told to drop, which stops new reports, but the item stays
// listed so that reports in progress can still use it. No user request is involved, so there is no
// extack to pass.
void trap_disable(struct devlink *devlink, const struct devlink_trap *trap) {
  struct devlink_trap_item *t = trap_item_lookup(devlink, trap->name);
  if (WARN_ON_ONCE(!t)) return;
  devlink->ops->trap_action_set(devlink, trap, DEVLINK_TRAP_ACTION_DROP, nullptr);
  t->action = DEVLINK_TRAP_ACTION_DROP;
}

}  // namespace

int devlink_trap_policers_register(struct devlink *devlink, const struct devlink_trap_policer *policers,
                                   size_t count) {
  mutex_lock(&devlink->lock);
  size_t i;
  int err = 0;
  // The policers are registered in order until one fails, all under one hold of the instance lock.
  for (i = 0; i < count && !err; i++) err = policer_register(devlink, &policers[i]);
  if (err) {
    // Undoes just the entries that succeeded. If entry 2 fails, i is 3 after the loop; the first
    // i-- makes it 2, and the condition then steps to 1 and 0. If entry 0 fails, nothing is
    // undone.
    for (i--; i-- > 0;) policer_unregister(devlink, &policers[i]);
  }
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_trap_policers_register);

void devlink_trap_policers_unregister(struct devlink *devlink, const struct devlink_trap_policer *policers,
                                      size_t count) {
  mutex_lock(&devlink->lock);
  // Goes backwards from the last entry; the test happens before the decrement, so the unsigned
  // index is not used below 0 and a count of 0 does nothing.
  for (size_t i = count; i-- > 0;) policer_unregister(devlink, &policers[i]);
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_trap_policers_unregister);

int devlink_trap_groups_register(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count) {
  mutex_lock(&devlink->lock);
  size_t i;
  int err = 0;
  for (i = 0; i < count && !err; i++) err = group_register(devlink, &groups[i]);
  if (err) {
    // Same counting as for policers: the failed group has freed itself, and the ones before it are
    // removed in reverse.
    for (i--; i-- > 0;) group_unregister(devlink, &groups[i]);
  }
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_trap_groups_register);

void devlink_trap_groups_unregister(struct devlink *devlink, const struct devlink_trap_group *groups, size_t count) {
  mutex_lock(&devlink->lock);
  for (size_t i = count; i-- > 0;) group_unregister(devlink, &groups[i]);
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_trap_groups_unregister);

int devlink_traps_register(struct devlink *devlink, const struct devlink_trap *traps, size_t count, void *priv) {
  // Checked once here because trap_register, trap_disable and trap_action_set call these two
  // without testing them.
  if (!devlink->ops->trap_init || !devlink->ops->trap_action_set) return -EINVAL;
  mutex_lock(&devlink->lock);
  size_t i;
  int err = 0;
  for (i = 0; i < count && !err; i++) err = trap_register(devlink, &traps[i], priv);
  if (err) {
    for (i--; i-- > 0;) trap_unregister(devlink, &traps[i]);
  }
  mutex_unlock(&devlink->lock);
  return err;
}
EXPORT_SYMBOL(devlink_traps_register);

void devlink_traps_unregister(struct devlink *devlink, const struct devlink_trap *traps, size_t count) {
  mutex_lock(&devlink->lock);
  // No more reports once every trap drops and reports in flight are done.
  for (size_t i = count; i-- > 0;) trap_disable(devlink, &traps[i]);
  // Must stand between the two loops: traps are silenced first, then this waits for RCU readers
  // still in progress, and only then are the items freed. Freeing in the first loop could pull an
  // item away from a running report.
  synchronize_rcu();
  for (size_t i = count; i-- > 0;) trap_unregister(devlink, &traps[i]);
  mutex_unlock(&devlink->lock);
}
EXPORT_SYMBOL(devlink_traps_unregister);

// The driver calls this for a trapped packet, with the context from trap_init. The packet is only
// measured, not freed, so it still belongs to the caller.
void devlink_trap_report(struct devlink *devlink, struct skbuff *skb, void *trap_ctx, struct devlink_port *in_port,
                         const void *fa_cookie) {
  auto *t = (struct devlink_trap_item *)trap_ctx;
  unsigned long flags;
  // Interrupts stay off over all four updates, so another report on this processor cannot break
  // into an addition. Each packet counts for its trap and its group alike: packets of 60 and 1500
  // bytes add 1560 bytes and 2 packets to both.
  local_irq_save(flags);
  this_cpu_ptr(t->stats)->rx_bytes += skb->len;
  this_cpu_ptr(t->stats)->rx_packets++;
  this_cpu_ptr(t->group_item->stats)->rx_bytes += skb->len;
  this_cpu_ptr(t->group_item->stats)->rx_packets++;
  local_irq_restore(flags);
}
EXPORT_SYMBOL(devlink_trap_report);

// Lets a driver get from the opaque context back to the pointer it gave to devlink_traps_register.
void *devlink_trap_ctx_priv(void *trap_ctx) { return ((struct devlink_trap_item *)trap_ctx)->priv; }
EXPORT_SYMBOL(devlink_trap_ctx_priv);

// ---- commands ----------------------------------------------------------------------------------------------------

namespace {

// Used for a single trap and for each trap of a group. The stored action changes only after the
// driver has accepted it, so it keeps matching what the driver was told.
int trap_action_set(struct devlink *devlink, struct devlink_trap_item *t, u8 action,
                    struct netlink_extended_ack *extack) {
  // Only drop traps may change their action. For other types a different action is skipped with a
  // message and success, so that one control trap does not stop a change to its whole group;
  // asking for the action it already has still goes to the driver.
  if (t->trap->type != DEVLINK_TRAP_TYPE_DROP && t->action != action) {
    nl_set_err_msg(extack, "devlink: Cannot change action of non-drop traps. Skipping");
    return 0;
  }
  int err = devlink->ops->trap_action_set(devlink, t->trap, action, extack);
  if (err) return err;
  t->action = action;
  return 0;
}

// A missing name attribute and an unknown name end the same way: a message for the user and null,
// which the commands turn into -ENOENT.
struct devlink_trap_item *trap_from_info(struct genl_request_info *info) {
  struct nlattr *a = info->attrs[DEVLINK_ATTR_TRAP_NAME];
  struct devlink_trap_item *t = a ? trap_item_lookup(info_devlink(info), (const char *)nla_data(a)) : nullptr;
  if (!t) nl_set_err_msg(info->extack, "devlink: Device did not register this trap");
  return t;
}

struct devlink_trap_group_item *group_from_info(struct genl_request_info *info) {
  struct nlattr *a = info->attrs[DEVLINK_ATTR_TRAP_GROUP_NAME];
  struct devlink_trap_group_item *g = a ? group_item_lookup(info_devlink(info), (const char *)nla_data(a)) : nullptr;
  if (!g) nl_set_err_msg(info->extack, "devlink: Device did not register this trap group");
  return g;
}

struct devlink_trap_policer_item *policer_from_info(struct genl_request_info *info) {
  struct nlattr *a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID];
  struct devlink_trap_policer_item *p = a ? policer_item_lookup(info_devlink(info), nla_get_u32(a)) : nullptr;
  if (!p) nl_set_err_msg(info->extack, "devlink: Device did not register this trap policer");
  return p;
}

// A dump over one kind of object of every instance.
template <typename Each>
int dump_all(struct skbuff *msg, struct netlink_dump_cb *cb, Each each) {
  // args[0] carries the position of the next object between calls, counted over all visible
  // instances. If 3 of 5 traps fit, it becomes 3; the next call counts past 0 to 2 without writing
  // them and goes on with the trap at position 3.
  int start = (int)cb->args[0], idx = 0;
  struct devlink *devlink;
  // The global mutex keeps the instance list steady and is taken before each instance's own lock;
  // other code must use the same order to avoid a deadlock.
  mutex_lock(&devlink_mutex);
  list_for_each_entry(devlink, &devlink_list, list) {
    // Instances in other namespaces are passed over and not counted, so the position depends only
    // on what the requester can see.
    if (!net_eq(devlink_net(devlink), sock_net(cb->skb->sk))) continue;
    mutex_lock(&devlink->lock);
    bool full = !each(devlink, start, &idx);
    mutex_unlock(&devlink->lock);
    // The position still names the object that did not fit, because the callbacks advance it only
    // after a successful fill or a skip.
    if (full) break;
  }
  mutex_unlock(&devlink_mutex);
  cb->args[0] = idx;
  // A length above 0 makes netlink call again for more; once nothing is left to write the message
  // stays empty and the 0 ends the dump.
  return (int)msg->len;
}

}  // namespace

DEVLINK_DOIT(devlink_nl_cmd_trap_get_doit) {
  struct devlink *devlink = info_devlink(info);
  // An instance without traps answers "not supported", which tells the user something different
  // from -ENOENT for a wrong name.
  if (list_empty(&devlink->trap_list)) return -EOPNOTSUPP;
  struct devlink_trap_item *t = trap_from_info(info);
  if (!t) return -ENOENT;
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return trap_fill(m, devlink, t, DEVLINK_CMD_TRAP_NEW, info->port, info->seq, 0);
  });
}

DEVLINK_DUMPIT(devlink_nl_cmd_trap_get_dumpit) {
  return dump_all(msg, cb, [&](struct devlink *devlink, int start, int *idx) {
    struct devlink_trap_item *t;
    list_for_each_entry(t, &devlink->trap_list, list) {
      // The position is tested first, so objects sent in an earlier message are only counted. A
      // failed fill returns false before the increment, and that trap is tried again in the next
      // message.
      if (*idx >= start && trap_fill(msg, devlink, t, DEVLINK_CMD_TRAP_NEW, devlink_dump_port(cb),
                                     devlink_dump_seq(cb), NLM_F_MULTI))
        return false;
      (*idx)++;
    }
    return true;
  });
}

DEVLINK_DOIT(devlink_nl_cmd_trap_set_doit) {
  struct devlink *devlink = info_devlink(info);
  if (list_empty(&devlink->trap_list)) return -EOPNOTSUPP;
  struct devlink_trap_item *t = trap_from_info(info);
  if (!t) return -ENOENT;
  struct nlattr *a = info->attrs[DEVLINK_ATTR_TRAP_ACTION];
  // A request without an action is accepted and changes nothing.
  if (!a) return 0;
  u8 action = nla_get_u8(a);
  // The attribute comes from user space as a plain number, so it is limited to the highest known
  // action before it is stored or passed to the driver.
  if (action > DEVLINK_TRAP_ACTION_MIRROR) {
    nl_set_err_msg(info->extack, "devlink: Invalid trap action");
    return -EINVAL;
  }
  return trap_action_set(devlink, t, action, info->extack);
}

DEVLINK_DOIT(devlink_nl_cmd_trap_group_get_doit) {
  struct devlink *devlink = info_devlink(info);
  if (list_empty(&devlink->trap_group_list)) return -EOPNOTSUPP;
  struct devlink_trap_group_item *g = group_from_info(info);
  if (!g) return -ENOENT;
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return group_fill(m, devlink, g, DEVLINK_CMD_TRAP_GROUP_NEW, info->port, info->seq, 0);
  });
}

DEVLINK_DUMPIT(devlink_nl_cmd_trap_group_get_dumpit) {
  return dump_all(msg, cb, [&](struct devlink *devlink, int start, int *idx) {
    struct devlink_trap_group_item *g;
    list_for_each_entry(g, &devlink->trap_group_list, list) {
      if (*idx >= start && group_fill(msg, devlink, g, DEVLINK_CMD_TRAP_GROUP_NEW, devlink_dump_port(cb),
                                      devlink_dump_seq(cb), NLM_F_MULTI))
        return false;
      (*idx)++;
    }
    return true;
  });
}

DEVLINK_DOIT(devlink_nl_cmd_trap_group_set_doit) {
  struct devlink *devlink = info_devlink(info);
  struct netlink_extended_ack *extack = info->extack;
  if (list_empty(&devlink->trap_group_list)) return -EOPNOTSUPP;
  struct devlink_trap_group_item *g = group_from_info(info);
  if (!g) return -ENOENT;
  // Records that the action part has gone through, because a later policer failure does not undo
  // it and the user has to be told.
  bool modified = false;
  int err;
  if (info->attrs[DEVLINK_ATTR_TRAP_ACTION]) {
    u8 action = nla_get_u8(info->attrs[DEVLINK_ATTR_TRAP_ACTION]);
    if (action > DEVLINK_TRAP_ACTION_MIRROR) {
      nl_set_err_msg(extack, "devlink: Invalid trap action");
      return -EINVAL;
    }
    struct devlink_trap_item *t;
    // A driver that can switch a whole group gets one call, and the stored actions are then
    // updated to match; otherwise the group's traps are set one by one.
    if (devlink->ops->trap_group_action_set) {
      err = devlink->ops->trap_group_action_set(devlink, g->group, action, extack);
      if (err) return err;
      list_for_each_entry(t, &devlink->trap_list, list) {
        if (t->group_item != g) continue;
        // Traps that are not of drop type keep their action here too, as trap_action_set does in
        // the other branch.
        if (t->trap->type == DEVLINK_TRAP_TYPE_DROP || t->action == action) t->action = action;
      }
    } else {
      list_for_each_entry(t, &devlink->trap_list, list) {
        if (t->group_item != g) continue;
        err = trap_action_set(devlink, t, action, extack);
        // Stops at the first trap the driver refuses; those set before it keep the new action.
        if (err) return err;
      }
    }
    modified = true;
  }
  if (info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID]) {
    err = 0;
    struct devlink_trap_policer_item *p = nullptr;
    // Id 0 is not looked up: p stays null, and the driver is asked to take the policer off the
    // group. Any other id has to be registered, or the request fails with -ENOENT.
    u32 id = nla_get_u32(info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID]);
    if (!devlink->ops->trap_group_set) {
      err = -EOPNOTSUPP;
    } else if (id) {
      p = policer_item_lookup(devlink, id);
      if (!p) {
        nl_set_err_msg(extack, "devlink: Device did not register this trap policer");
        err = -ENOENT;
      }
    }
    if (!err) err = devlink->ops->trap_group_set(devlink, g->group, p ? p->policer : nullptr, extack);
    if (err) {
      if (modified) nl_set_err_msg(extack, "devlink: Trap group set failed, but some changes were committed already");
      return err;
    }
    // Stored only after the driver has agreed, so group_fill reports the binding the driver
    // accepted.
    g->policer_item = p;
  }
  return 0;
}

DEVLINK_DOIT(devlink_nl_cmd_trap_policer_get_doit) {
  struct devlink *devlink = info_devlink(info);
  if (list_empty(&devlink->trap_policer_list)) return -EOPNOTSUPP;
  struct devlink_trap_policer_item *p = policer_from_info(info);
  if (!p) return -ENOENT;
  return devlink_reply_fill(info, [&](struct skbuff *m) {
    return policer_fill(m, devlink, p, DEVLINK_CMD_TRAP_POLICER_NEW, info->port, info->seq, 0);
  });
}

DEVLINK_DUMPIT(devlink_nl_cmd_trap_policer_get_dumpit) {
  return dump_all(msg, cb, [&](struct devlink *devlink, int start, int *idx) {
    struct devlink_trap_policer_item *p;
    list_for_each_entry(p, &devlink->trap_policer_list, list) {
      if (*idx >= start && policer_fill(msg, devlink, p, DEVLINK_CMD_TRAP_POLICER_NEW, devlink_dump_port(cb),
                                        devlink_dump_seq(cb), NLM_F_MULTI))
        return false;
      (*idx)++;
    }
    return true;
  });
}

DEVLINK_DOIT(devlink_nl_cmd_trap_policer_set_doit) {
  struct devlink *devlink = info_devlink(info);
  struct netlink_extended_ack *extack = info->extack;
  if (list_empty(&devlink->trap_policer_list) || !devlink->ops->trap_policer_set) return -EOPNOTSUPP;
  struct devlink_trap_policer_item *p = policer_from_info(info);
  if (!p) return -ENOENT;
  // An attribute that is absent keeps its current value, so a request can change the rate alone or
  // the burst alone; both are then checked and sent to the driver together.
  u64 rate = info->attrs[DEVLINK_ATTR_TRAP_POLICER_RATE] ? nla_get_u64(info->attrs[DEVLINK_ATTR_TRAP_POLICER_RATE])
                                                          : p->rate;
  u64 burst = info->attrs[DEVLINK_ATTR_TRAP_POLICER_BURST]
                  ? nla_get_u64(info->attrs[DEVLINK_ATTR_TRAP_POLICER_BURST])
                  : p->burst;
  const struct devlink_trap_policer *pol = p->policer;
  // The first broken limit decides the message, rate before burst. The limits themselves are
  // allowed: with a minimum rate of 1 and a maximum of 100000, both of those pass while 0 and
  // 100001 are refused.
  const char *why = rate < pol->min_rate     ? "devlink: Policer rate lower than limit"
                    : rate > pol->max_rate   ? "devlink: Policer rate higher than limit"
                    : burst < pol->min_burst ? "devlink: Policer burst size lower than limit"
                    : burst > pol->max_burst ? "devlink: Policer burst size higher than limit"
                                             : nullptr;
  if (why) {
    nl_set_err_msg(extack, why);
    return -EINVAL;
  }
  int err = devlink->ops->trap_policer_set(devlink, pol, rate, burst, extack);
  if (err) return err;
  // The new values are kept only after the driver has taken them; on an error the old pair stays
  // and is still what a get command reports.
  p->rate = rate;
  p->burst = burst;
  return 0;
}
