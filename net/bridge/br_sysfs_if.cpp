// A port's files: the "brport" directory below the port device (the port
// record's own kobject) with a "bridge" link to the bridge device and the
// port's settings and spanning-tree state, and the port's link in the
// bridge's "brif" directory. Writes need network administration rights
// in the bridge's namespace, run under the routing-netlink lock (tried,
// restarting the call when busy) and the bridge lock, and announce the
// port's link on success.
#include "br_private.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/kstrtox.h"
#include "nolvo/sched.h"
#include "nolvo/sched/restart.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

// A port file: a show, and either a numeric setter or a text setter.
struct brport_attribute {
  struct sysfs_attribute attr;
  ssize_t (*show)(struct br_port *p, char *buf);
  int (*store)(struct br_port *p, unsigned long value);
  int (*store_text)(struct br_port *p, char *text);
};

namespace {

ssize_t show_id(char *buf, const struct br_id *id) {
  return sysfs_emit(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
                    id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

// A flag write changes the bit only when it differs. The bridge lock is
// held by the caller; the consequences of the change (promiscuity, the
// flow cache, neighbour suppression) follow once it is released.
u32 pending_flag_change;

int flag_store(struct br_port *p, u32 bit, unsigned long value) {
  u32 flags = p->flags;
  u32 wanted = value ? (flags | bit) : (flags & ~bit);
  if (wanted == flags) return 0;
  WRITE_ONCE(p->flags, wanted);
  pending_flag_change = bit;
  return 0;
}

#define PORT_SHOW(name, fmt, expr) \
  ssize_t name##_show(struct br_port *p, char *buf) { return sysfs_emit(buf, fmt, expr); }
#define PORT_RW(name, store) struct brport_attribute brport_##name = {{#name, 0644}, name##_show, store, nullptr}
#define PORT_RO(name) struct brport_attribute brport_##name = {{#name, 0444}, name##_show, nullptr, nullptr}
#define PORT_FLAG(name, bit)                                                                    \
  PORT_SHOW(name, "%d\n", (p->flags & (bit)) ? 1 : 0)                                           \
  struct brport_attribute brport_##name = {                                                     \
      {#name, 0644}, name##_show, [](struct br_port *p, unsigned long v) { return flag_store(p, bit, v); }, nullptr}

PORT_SHOW(path_cost, "%d\n", (int)p->path_cost)
PORT_RW(path_cost, br_stp_port_cost_set);
PORT_SHOW(priority, "%d\n", (int)p->priority)
PORT_RW(priority, br_stp_port_priority_set);
PORT_SHOW(port_id, "0x%x\n", (unsigned int)p->port_id)
PORT_RO(port_id);
PORT_SHOW(port_no, "0x%x\n", (unsigned int)p->port_no)
PORT_RO(port_no);
ssize_t designated_root_show(struct br_port *p, char *buf) { return show_id(buf, &p->designated_root); }
PORT_RO(designated_root);
ssize_t designated_bridge_show(struct br_port *p, char *buf) { return show_id(buf, &p->designated_bridge); }
PORT_RO(designated_bridge);
PORT_SHOW(designated_port, "%d\n", (int)p->designated_port)
PORT_RO(designated_port);
PORT_SHOW(designated_cost, "%d\n", (int)p->designated_cost)
PORT_RO(designated_cost);
PORT_SHOW(state, "%d\n", (int)p->state)
PORT_RO(state);
PORT_SHOW(change_ack, "%d\n", (int)p->change_ack)
PORT_RO(change_ack);
PORT_SHOW(config_pending, "%d\n", (int)p->config_pending)
PORT_RO(config_pending);
PORT_SHOW(message_age_timer, "%ld\n", (long)br_timer_remaining(&p->message_age_timer))
PORT_RO(message_age_timer);
PORT_SHOW(forward_delay_timer, "%ld\n", (long)br_timer_remaining(&p->forward_delay_timer))
PORT_RO(forward_delay_timer);
PORT_SHOW(hold_timer, "%ld\n", (long)br_timer_remaining(&p->hold_timer))
PORT_RO(hold_timer);

struct brport_attribute brport_flush = {{"flush", 0200}, nullptr,
                                        [](struct br_port *p, unsigned long) {
                                          br_fdb_remove_by_port(p->br, p, 0, false);
                                          return 0;
                                        },
                                        nullptr};

PORT_FLAG(hairpin_mode, BR_HAIRPIN_MODE);
PORT_FLAG(bpdu_guard, BR_BPDU_GUARD);
PORT_FLAG(root_block, BR_ROOT_BLOCK);
PORT_FLAG(learning, BR_LEARNING);
PORT_FLAG(unicast_flood, BR_FLOOD);
PORT_SHOW(multicast_router, "%d\n", (int)p->mcast.router_mode)
PORT_RW(multicast_router, mcast_set_port_router);
PORT_FLAG(multicast_fast_leave, 1u << 3);
PORT_FLAG(multicast_to_unicast, 1u << 12);
PORT_FLAG(proxyarp, BR_PROXYARP);
PORT_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI);
PORT_FLAG(multicast_flood, BR_MCAST_FLOOD);
PORT_FLAG(broadcast_flood, BR_BCAST_FLOOD);
PORT_SHOW(group_fwd_mask, "%#x\n", (unsigned int)p->group_fwd_mask)
PORT_RW(group_fwd_mask, [](struct br_port *p, unsigned long v) {
  if (v & 0x2) return -EINVAL;
  p->group_fwd_mask = (u16)v;
  return 0;
});
PORT_FLAG(neigh_suppress, BR_NEIGH_SUPPRESS);
PORT_FLAG(isolated, BR_ISOLATED);
PORT_FLAG(bpdu_filter, BR_BPDU_FILTER);
PORT_FLAG(offload, BR_PORT_OFFLOAD);

ssize_t backup_port_show(struct br_port *p, char *buf) {
  rcu_read_lock();
  struct br_port *b = READ_ONCE(p->backup_port);
  ssize_t n = b ? sysfs_emit(buf, "%s\n", b->dev->name) : 0;
  rcu_read_unlock();
  return n;
}
// A device name, a trailing newline removed; empty clears the backup.
int backup_port_store(struct br_port *p, char *text) {
  size_t n = strlen(text);
  if (n && text[n - 1] == '\n') text[--n] = 0;
  struct net_device *backup = nullptr;
  if (n) {
    backup = __dev_get_by_name(dev_net(p->dev), text);
    if (!backup) return -ENOENT;
  }
  return br_port_set_backup(p, backup);
}
struct brport_attribute brport_backup_port = {{"backup_port", 0644}, backup_port_show, nullptr, backup_port_store};

struct brport_attribute *port_attrs[] = {
    &brport_path_cost,
    &brport_priority,
    &brport_port_id,
    &brport_port_no,
    &brport_designated_root,
    &brport_designated_bridge,
    &brport_designated_port,
    &brport_designated_cost,
    &brport_state,
    &brport_change_ack,
    &brport_config_pending,
    &brport_message_age_timer,
    &brport_forward_delay_timer,
    &brport_hold_timer,
    &brport_flush,
    &brport_hairpin_mode,
    &brport_bpdu_guard,
    &brport_root_block,
    &brport_learning,
    &brport_unicast_flood,
    &brport_multicast_router,
    &brport_multicast_fast_leave,
    &brport_multicast_to_unicast,
    &brport_proxyarp,
    &brport_proxyarp_wifi,
    &brport_multicast_flood,
    &brport_broadcast_flood,
    &brport_group_fwd_mask,
    &brport_neigh_suppress,
    &brport_isolated,
    &brport_bpdu_filter,
    &brport_backup_port,
    &brport_offload,
    nullptr,
};

struct br_port *to_port(struct kobject *kobj) { return container_of(kobj, struct br_port, kobj); }

ssize_t brport_show(struct kobject *kobj, struct sysfs_attribute *attr, char *buf) {
  struct brport_attribute *a = container_of(attr, struct brport_attribute, attr);
  if (!a->show) return -EINVAL;
  return a->show(to_port(kobj), buf);
}

ssize_t brport_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *buf, size_t count) {
  struct brport_attribute *a = container_of(attr, struct brport_attribute, attr);
  struct br_port *p = to_port(kobj);
  if (!ns_capable(dev_net(p->br->dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  if (!a->store && !a->store_text) return -EINVAL;
  if (!rtnl_trylock()) return syscall_restart_mark();
  int err;
  if (a->store_text) {
    char *text = (char *)kmalloc(count + 1, GFP_KERNEL);
    if (!text) {
      err = -ENOMEM;
      goto unlock;
    }
    memcpy(text, buf, count);
    text[count] = 0;
    spin_lock_bh(&p->br->lock);
    err = a->store_text(p, text);
    spin_unlock_bh(&p->br->lock);
    kfree(text);
  } else {
    char *end;
    unsigned long value = simple_strtoul(buf, &end, 0);
    if (end == buf) {
      err = -EINVAL;
      goto unlock;
    }
    spin_lock_bh(&p->br->lock);
    pending_flag_change = 0;
    err = a->store(p, value);
    u32 changed = pending_flag_change;
    spin_unlock_bh(&p->br->lock);
    if (changed) br_port_flags_changed(p, changed);
  }
  if (!err) br_ifinfo_notify(RTM_NEWLINK, p);
unlock:
  rtnl_unlock();
  return err ? err : (ssize_t)count;
}

const struct sysfs_ops brport_sysfs_ops = {.show = brport_show, .store = brport_store};

// The port record is freed by the bridge after a grace period, once its
// directory is gone; the directory itself owns nothing.
void brport_release(struct kobject *) {}

const struct kobject_kind brport_kind = {
    .release = brport_release,
    .sysfs_ops = &brport_sysfs_ops,
};

} // namespace

// Testing access to the port files by name.
struct brport_attribute *br_sysfs_port_attr(const char *name) {
  for (struct brport_attribute **a = port_attrs; *a; a++)
    if (!strcmp((*a)->attr.name, name)) return *a;
  return nullptr;
}
ssize_t br_sysfs_port_show(struct br_port *p, struct brport_attribute *a, char *buf) {
  return brport_show(&p->kobj, &a->attr, buf);
}
ssize_t br_sysfs_port_store(struct br_port *p, struct brport_attribute *a, const char *buf, size_t count) {
  return brport_store(&p->kobj, &a->attr, buf, count);
}

int br_sysfs_add_port(struct br_port *p) {
  struct br_bridge *br = p->br;
  int err = kobject_init_and_add(&p->kobj, &brport_kind, &p->dev->dev_node.kobj, "%s", "brport");
  if (err) {
    kobject_put(&p->kobj);
    return err;
  }
  err = sysfs_create_link(&p->kobj, &br->dev->dev_node.kobj, "bridge");
  for (struct brport_attribute **a = port_attrs; !err && *a; a++) err = sysfs_create_file(&p->kobj, &(*a)->attr);
  if (!err && br->ifobj) {
    strscpy(p->sysfs_name, p->dev->name, sizeof(p->sysfs_name));
    err = sysfs_create_link(br->ifobj, &p->kobj, p->sysfs_name);
  }
  if (err) {
    p->sysfs_name[0] = 0;
    kobject_del(&p->kobj);
    kobject_put(&p->kobj);
  }
  return err;
}

void br_sysfs_del_brif_link(struct br_port *p) {
  if (p->sysfs_name[0] && p->br->ifobj) sysfs_remove_link(p->br->ifobj, p->sysfs_name);
  p->sysfs_name[0] = 0;
}

void br_sysfs_del_port(struct br_port *p) {
  br_sysfs_del_brif_link(p);
  kobject_del(&p->kobj);
  kobject_put(&p->kobj);
}

int br_sysfs_rename_port(struct br_port *p) {
  struct br_bridge *br = p->br;
  if (!strncmp(p->sysfs_name, p->dev->name, sizeof(p->sysfs_name)) || !br->ifobj) return 0;
  int err = sysfs_rename_link_ns(br->ifobj, &p->kobj, p->sysfs_name, p->dev->name, nullptr);
  if (err) {
    netdev_notice(br->dev, "unable to rename link %s to %s", p->sysfs_name, p->dev->name);
    return err;
  }
  strscpy(p->sysfs_name, p->dev->name, sizeof(p->sysfs_name));
  return 0;
}
