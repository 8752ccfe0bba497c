// The bridge's own files below its device directory: the "bridge" group of
// settings and spanning-tree state, the binary "brforward" dump of the
// forwarding database and the "brif" directory of port links. Times are in
// clock ticks. Writes need network administration rights in the bridge's
// namespace and run under the routing-netlink lock, which is only tried so
// that a writer racing with unregistration restarts its call.
#include "br_private.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/restart.h"
#include "nolvo/sysfs.h"

namespace {

// Steps back from the embedded dev_node to the net_device around it, so it is valid only for
// devices that are part of a net_device.
struct net_device *to_net_dev(struct device *d) { return container_of(d, struct net_device, dev_node); }
struct br_bridge *to_bridge(struct device *d) { return br_of(to_net_dev(d)); }

// An unsigned number, its base from its prefix; -EINVAL without digits.
int parse_number(const char *buf, unsigned long *value) {
  char *end;
  *value = simple_strtoul(buf, &end, 0);
  // If end has not moved, there was no digit. Otherwise parsing stops at the first character that
  // does not fit, so the newline from a shell echo does no harm. Base 0 reads 0x10 as 16 and 010
  // as 8.
  return end == buf ? -EINVAL : 0;
}

// The common write: rights, number, lock, setter, state-change notice.
ssize_t store_bridge(struct device *d, const char *buf, size_t len, int (*set)(struct br_bridge *, unsigned long)) {
  struct net_device *dev = to_net_dev(d);
  // Rights are checked in the user namespace that owns the device's network namespace, so a
  // container's administrator can set up its own bridges.
  if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  unsigned long value;
  int err = parse_number(buf, &value);
  if (err) return err;
  // Waiting here could deadlock: unregistration holds this lock while it removes the files and
  // waits for running writes to finish. Rights and number are checked first, so a bad write fails
  // without needing the lock.
  if (!rtnl_trylock()) return syscall_restart_mark();
  err = set(br_of(dev), value);
  // Listeners are told only about a change that was accepted.
  if (!err) netdev_state_change(dev);
  rtnl_unlock();
  // Reporting the whole length as written keeps the caller from sending a remainder.
  return err ? err : (ssize_t)len;
}

ssize_t show_id(char *buf, const struct br_id *id) {
  // Priority, a dot, then the address without colons: priority 0x8000 and address
  // 00:11:22:33:44:55 print as 8000.001122334455.
  return sysfs_emit(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
                    id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

// Returns -1 for anything else, including the terminating zero, so parse_mac never reads past the
// end of the text.
int parse_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Six colon-separated hexadecimal bytes of one or two digits each, then
// the end of the text or a newline.
int parse_mac(const char *s, u8 *addr) {
  for (unsigned int i = 0; i < ETH_ALEN; i++) {
    int hi = parse_hex_digit(*s);
    if (hi < 0) return -EINVAL;
    s++;
    // The second digit is optional: in "1:80:c2:0:0:e" the colon after 1 is no digit, so the byte
    // is 1 and s stays on the colon. With "80" it is 8 * 16 + 0 = 128.
    int lo = parse_hex_digit(*s);
    unsigned int byte = (unsigned int)hi;
    if (lo >= 0) {
      byte = byte * 16 + (unsigned int)lo;
      s++;
    }
    addr[i] = (u8)byte;
    // Only the first five bytes need a colon after them. A third digit, as in "123:", fails here
    // because it stands where the colon should be.
    if (i < ETH_ALEN - 1) {
      if (*s != ':') return -EINVAL;
      s++;
    }
  }
  // A newline is accepted only as the very last character. On failure addr may be partly written,
  // so callers must not use it.
  return (*s == 0 || (*s == '\n' && s[1] == 0)) ? 0 : -EINVAL;
}

// A multicast setting stored under the multicast lock.
template <typename T>
void mcast_store(struct br_bridge *br, T *field, unsigned long value) {
  // The multicast code has its own lock, apart from br->lock; the routing-netlink lock held by
  // store_bridge does not replace it.
  spin_lock_bh(&br->mcast.lock);
  *field = (T)value;
  spin_unlock_bh(&br->mcast.lock);
}

// ---- the files ----------------------------------------------------------------------------------

#define BR_SHOW(name, fmt, expr)                                                              \
  ssize_t name##_show(struct device *d, struct device_attribute_file *, char *buf) {          \
    struct br_bridge *br = to_bridge(d);                                                      \
    (void)br;                                                                                 \
    return sysfs_emit(buf, fmt, expr);                                                        \
  }
// The body becomes a lambda without captures, which is what lets it pass as a plain function
// pointer; it can use only br and val. It must return on every path: 0 or a negative error that
// goes back to the writer.
#define BR_STORE(name, body)                                                                  \
  ssize_t name##_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) { \
    return store_bridge(d, buf, len, [](struct br_bridge *br, unsigned long val) -> int { body; });     \
  }
// Needs name_show and name_store to exist already, so it comes after both. The file name is the
// macro argument itself.
#define BR_ATTR_RW(name) struct device_attribute_file dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
#define BR_ATTR_RO(name) struct device_attribute_file dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
// One bit of br->options as a file. It reads as 0 or 1, whatever nonzero number was written.
#define BR_OPTION(name, fmt, bit)                                                             \
  BR_SHOW(name, fmt, (br->options & (bit)) ? 1 : 0)                                           \
  BR_STORE(name, br_opt_set(br, bit, val); return 0)                                          \
  BR_ATTR_RW(name)
// For multicast numbers that need no check or follow-up work: the value is converted to the
// field's type and stored. Settings that can be refused use a mcast_set_ function instead.
#define BR_MCAST_VALUE(name, fmt, field)                                                      \
  BR_SHOW(name, fmt, br->mcast.field)                                                         \
  BR_STORE(name, mcast_store(br, &br->mcast.field, val); return 0)                            \
  BR_ATTR_RW(name)

// Shows the delay in use, not the configured one. On a bridge that is not the root, a written
// value is kept in cfg_forward_delay and reading still gives the old number; hello_time and
// max_age behave alike.
BR_SHOW(forward_delay, "%lu\n", br->forward_delay)
BR_STORE(forward_delay, return br_stp_forward_delay_set(br, val))
BR_ATTR_RW(forward_delay);
BR_SHOW(hello_time, "%lu\n", br->hello_time)
BR_STORE(hello_time, return br_stp_hello_time_set(br, val))
BR_ATTR_RW(hello_time);
BR_SHOW(max_age, "%lu\n", br->max_age)
BR_STORE(max_age, return br_stp_max_age_set(br, val))
BR_ATTR_RW(max_age);
BR_SHOW(ageing_time, "%lu\n", br->ageing_time)
BR_STORE(ageing_time, return br_stp_ageing_time_set(br, val))
BR_ATTR_RW(ageing_time);
// Any nonzero number switches the tree on, but the number read back is the mode that was chosen,
// so it can differ from the one written.
BR_SHOW(stp_state, "%d\n", (int)br->stp_enabled)
BR_STORE(stp_state, return br_stp_set_mode(br, val != 0))
BR_ATTR_RW(stp_state);
// The three lowest bits cannot be set: 0x8 is accepted, while 0x9 fails with -EINVAL and leaves
// the mask unchanged. The # in the format prints the mask with 0x in front, a form that can be
// written back.
BR_SHOW(group_fwd_mask, "%#x\n", (unsigned int)br->group_fwd_mask)
BR_STORE(group_fwd_mask, if (val & 0x7) return -EINVAL; br->group_fwd_mask = (u16)val; return 0)
BR_ATTR_RW(group_fwd_mask);
// Put together from the two bytes of the bridge id, high byte first: 0x80 and 0x00 read as 32768.
BR_SHOW(priority, "%d\n", (br->bridge_id.prio[0] << 8) | br->bridge_id.prio[1])
BR_STORE(priority, br_stp_bridge_priority_set(br, (u16)val); return 0)
BR_ATTR_RW(priority);

ssize_t bridge_id_show(struct device *d, struct device_attribute_file *, char *buf) {
  return show_id(buf, &to_bridge(d)->bridge_id);
}
BR_ATTR_RO(bridge_id);
// On the root bridge itself this equals bridge_id.
ssize_t root_id_show(struct device *d, struct device_attribute_file *, char *buf) {
  return show_id(buf, &to_bridge(d)->designated_root);
}
BR_ATTR_RO(root_id);
BR_SHOW(root_path_cost, "%d\n", (int)br->root_path_cost)
BR_ATTR_RO(root_path_cost);
BR_SHOW(root_port, "%d\n", (int)br->root_port)
BR_ATTR_RO(root_port);
BR_SHOW(topology_change, "%d\n", (int)br->topology_change)
BR_ATTR_RO(topology_change);
BR_SHOW(topology_change_detected, "%d\n", (int)br->topology_change_detected)
BR_ATTR_RO(topology_change_detected);
// The four timer files show the time left, not the configured interval.
BR_SHOW(hello_timer, "%ld\n", (long)br_timer_remaining(&br->hello_timer))
BR_ATTR_RO(hello_timer);
BR_SHOW(tcn_timer, "%ld\n", (long)br_timer_remaining(&br->tcn_timer))
BR_ATTR_RO(tcn_timer);
BR_SHOW(topology_change_timer, "%ld\n", (long)br_timer_remaining(&br->topology_change_timer))
BR_ATTR_RO(topology_change_timer);
// Looks at the timer inside the delayed work, as the ageing pass is work and not a bare timer.
BR_SHOW(gc_timer, "%ld\n", (long)br_timer_remaining(&br->ageing_work.timer))
BR_ATTR_RO(gc_timer);

// %pM prints six two-digit bytes with colons, a form parse_mac reads back, newline included.
BR_SHOW(group_addr, "%pM\n", br->group_addr)
ssize_t group_addr_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  struct net_device *dev = to_net_dev(d);
  if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  u8 addr[ETH_ALEN];
  // Does the steps of store_bridge by hand, because its value is an address and not a number. The
  // text is parsed before the lock is tried, so a malformed address gives -EINVAL and never a
  // restart.
  if (parse_mac(buf, addr)) return -EINVAL;
  if (!rtnl_trylock()) return syscall_restart_mark();
  int err = br_group_addr_set(br_of(dev), addr);
  if (!err) netdev_state_change(dev);
  rtnl_unlock();
  return err ? err : (ssize_t)len;
}
BR_ATTR_RW(group_addr);

// The number is parsed but not used, so writing 0 flushes as well, while text without digits fails
// with -EINVAL before anything is flushed. There is no show function, and mode 0200 matches that.
BR_STORE(flush, br_fdb_flush_dynamic(br); (void)val; return 0)
struct device_attribute_file dev_attr_flush = {{"flush", 0200}, nullptr, flush_store};

BR_OPTION(no_linklocal_learn, "%d\n", BROPT_NO_LL_LEARN);
BR_SHOW(multicast_router, "%d\n", (int)br->mcast.router_mode)
BR_STORE(multicast_router, return mcast_set_bridge_router(br, val))
BR_ATTR_RW(multicast_router);
// Reading tests the option bit, but writing goes through a setter that can refuse, and its error
// is what the writer gets.
BR_SHOW(multicast_snooping, "%d\n", (br->options & BROPT_MULTICAST_ENABLED) ? 1 : 0)
BR_STORE(multicast_snooping, return mcast_set_snooping(br, val))
BR_ATTR_RW(multicast_snooping);
BR_SHOW(multicast_querier, "%d\n", (br->options & BROPT_MULTICAST_QUERIER) ? 1 : 0)
BR_STORE(multicast_querier, return mcast_set_querier(br, val))
BR_ATTR_RW(multicast_querier);
BR_OPTION(multicast_query_use_ifaddr, "%d\n", BROPT_MULTICAST_QUERY_USE_IFADDR);
// Reads as a fixed 16 and uses no bridge field, which is why BR_SHOW casts br to void.
BR_SHOW(hash_elasticity, "%u\n", 16u)
ssize_t hash_elasticity_store(struct device *d, struct device_attribute_file *, const char *buf, size_t len) {
  // Still takes any number and reports success, so old scripts keep working; all that a write does
  // is log the warning.
  return store_bridge(d, buf, len, [](struct br_bridge *br, unsigned long) -> int {
    pr_warn("%s: the hash_elasticity option has been deprecated and is always %u\n", br->dev->name, 16u);
    return 0;
  });
}
BR_ATTR_RW(hash_elasticity);
// The format has to match the field's type, since the macro passes the field to it unconverted: %u
// for the counts here, %lu for the intervals below.
BR_MCAST_VALUE(hash_max, "%u\n", hash_max);
BR_MCAST_VALUE(multicast_last_member_count, "%u\n", last_member_count);
BR_MCAST_VALUE(multicast_startup_query_count, "%u\n", startup_query_count);
BR_MCAST_VALUE(multicast_last_member_interval, "%lu\n", last_member_interval);
BR_MCAST_VALUE(multicast_membership_interval, "%lu\n", membership_interval);
BR_MCAST_VALUE(multicast_querier_interval, "%lu\n", querier_interval);
BR_MCAST_VALUE(multicast_query_interval, "%lu\n", query_interval);
BR_MCAST_VALUE(multicast_query_response_interval, "%lu\n", query_response_interval);
BR_MCAST_VALUE(multicast_startup_query_interval, "%lu\n", startup_query_interval);
BR_OPTION(multicast_stats_enabled, "%d\n", BROPT_MULTICAST_STATS_ENABLED);
BR_SHOW(multicast_igmp_version, "%u\n", (unsigned int)br->mcast.igmp_version)
BR_STORE(multicast_igmp_version, return mcast_set_igmp_version(br, val))
BR_ATTR_RW(multicast_igmp_version);
BR_SHOW(multicast_mld_version, "%u\n", (unsigned int)br->mcast.mld_version)
BR_STORE(multicast_mld_version, return mcast_set_mld_version(br, val))
BR_ATTR_RW(multicast_mld_version);
// These bits are given as numbers here and share br->options with the BROPT_ flags, so a new flag
// must not reuse them.
BR_OPTION(nf_call_iptables, "%u\n", 1u << 2);
BR_OPTION(nf_call_ip6tables, "%u\n", 1u << 3);
BR_OPTION(nf_call_arptables, "%u\n", 1u << 4);
BR_SHOW(vlan_filtering, "%d\n", (br->options & BROPT_VLAN_ENABLED) ? 1 : 0)
BR_STORE(vlan_filtering, return vlan_set_filtering(br, val))
BR_ATTR_RW(vlan_filtering);
// The protocol is stored in network byte order. On a little-endian machine 0x8100 is held as
// 0x0081 and has to be swapped to read 0x8100. %#06x pads to four digits after 0x. The setter gets
// the number as it was typed.
BR_SHOW(vlan_protocol, "%#06x\n", (unsigned int)__builtin_bswap16(br->vlan_proto))
BR_STORE(vlan_protocol, return vlan_set_protocol(br, val))
BR_ATTR_RW(vlan_protocol);
BR_SHOW(default_pvid, "%d\n", (int)br->default_pvid)
BR_STORE(default_pvid, return vlan_set_default_pvid(br, val))
BR_ATTR_RW(default_pvid);
BR_SHOW(vlan_stats_enabled, "%u\n", (br->options & BROPT_VLAN_STATS_ENABLED) ? 1u : 0u)
BR_STORE(vlan_stats_enabled, return vlan_set_stats(br, val))
BR_ATTR_RW(vlan_stats_enabled);
BR_SHOW(vlan_stats_per_port, "%u\n", (br->options & BROPT_VLAN_STATS_PER_PORT) ? 1u : 0u)
BR_STORE(vlan_stats_per_port, return vlan_set_stats_per_port(br, val))
BR_ATTR_RW(vlan_stats_per_port);
BR_SHOW(offload_cache_size, "%u\n", br->offload_cache_size)
BR_STORE(offload_cache_size, return br_flow_cache_set_size(br, val))
BR_ATTR_RW(offload_cache_size);
// Size and reserve have separate setters, each of which can refuse its value.
BR_SHOW(offload_cache_reserved, "%u\n", br->offload_cache_reserved)
BR_STORE(offload_cache_reserved, return br_flow_cache_set_reserved(br, val))
BR_ATTR_RW(offload_cache_reserved);

// An attribute that is missing here gets no file and is not found by br_sysfs_bridge_attr. Both
// users walk the list up to the closing nullptr, which must stay last.
struct sysfs_attribute *bridge_attrs[] = {
    &dev_attr_forward_delay.attr,
    &dev_attr_hello_time.attr,
    &dev_attr_max_age.attr,
    &dev_attr_ageing_time.attr,
    &dev_attr_stp_state.attr,
    &dev_attr_group_fwd_mask.attr,
    &dev_attr_priority.attr,
    &dev_attr_bridge_id.attr,
    &dev_attr_root_id.attr,
    &dev_attr_root_path_cost.attr,
    &dev_attr_root_port.attr,
    &dev_attr_topology_change.attr,
    &dev_attr_topology_change_detected.attr,
    &dev_attr_hello_timer.attr,
    &dev_attr_tcn_timer.attr,
    &dev_attr_topology_change_timer.attr,
    &dev_attr_gc_timer.attr,
    &dev_attr_group_addr.attr,
    &dev_attr_flush.attr,
    &dev_attr_no_linklocal_learn.attr,
    &dev_attr_multicast_router.attr,
    &dev_attr_multicast_snooping.attr,
    &dev_attr_multicast_querier.attr,
    &dev_attr_multicast_query_use_ifaddr.attr,
    &dev_attr_hash_elasticity.attr,
    &dev_attr_hash_max.attr,
    &dev_attr_multicast_last_member_count.attr,
    &dev_attr_multicast_startup_query_count.attr,
    &dev_attr_multicast_last_member_interval.attr,
    &dev_attr_multicast_membership_interval.attr,
    &dev_attr_multicast_querier_interval.attr,
    &dev_attr_multicast_query_interval.attr,
    &dev_attr_multicast_query_response_interval.attr,
    &dev_attr_multicast_startup_query_interval.attr,
    &dev_attr_multicast_stats_enabled.attr,
    &dev_attr_multicast_igmp_version.attr,
    &dev_attr_multicast_mld_version.attr,
    &dev_attr_nf_call_iptables.attr,
    &dev_attr_nf_call_ip6tables.attr,
    &dev_attr_nf_call_arptables.attr,
    &dev_attr_vlan_filtering.attr,
    &dev_attr_vlan_protocol.attr,
    &dev_attr_default_pvid.attr,
    &dev_attr_vlan_stats_enabled.attr,
    &dev_attr_vlan_stats_per_port.attr,
    &dev_attr_offload_cache_size.attr,
    &dev_attr_offload_cache_reserved.attr,
    nullptr,
};

// Because the group has a name, its files go into a subdirectory of that name instead of the
// device directory itself.
const struct sysfs_attribute_group bridge_group = {.name = "bridge", .attrs = bridge_attrs};

// The forwarding database in 16-byte legacy records, from whole records only.
constexpr unsigned long FDB_RECORD_SIZE = 16;

ssize_t brforward_read(struct file *, struct kobject *kobj, struct sysfs_bin_attribute *, char *buf, loff_t off,
                       size_t count) {
  struct device *d = container_of(kobj, struct device, kobj);
  // Offsets must fall on a record boundary: 32 starts at the third record, 20 is refused.
  if (off < 0 || off % FDB_RECORD_SIZE) return -EINVAL;
  // The buffer is filled with whole records only: a count of 40 gives room for 2, and one below 16
  // returns 0, which a reader takes for the end.
  unsigned long max = count / FDB_RECORD_SIZE;
  if (!max) return 0;
  // The offset is passed as the number of records to skip, so a reader goes on where it stopped.
  // Each call looks at the database anew, so entries that come or go between two reads can shift
  // the rest.
  int n = br_fdb_copy_legacy(to_bridge(d), buf, max, (unsigned long)(off / FDB_RECORD_SIZE));
  // Records become bytes: 2 records return 32. Zero and negative errors pass through unchanged.
  return n > 0 ? (ssize_t)(n * FDB_RECORD_SIZE) : n;
}

struct sysfs_bin_attribute brforward_attr = {{"brforward", 0444}, 0, nullptr, brforward_read, nullptr, nullptr};

} // namespace

// Testing access to the bridge files by name.
struct device_attribute_file *br_sysfs_bridge_attr(const char *name) {
  // The cast back to device_attribute_file is valid because each entry of the list is the attr
  // member of one. An unknown name gives nullptr.
  for (struct sysfs_attribute **a = bridge_attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, struct device_attribute_file, attr);
  return nullptr;
}
struct sysfs_bin_attribute *br_sysfs_brforward_attr(void) { return &brforward_attr; }

// Creates group, binary file and directory in that order. Each failure undoes the steps before it,
// so the caller finds either everything or nothing and need not clean up.
int br_sysfs_addbr(struct net_device *dev) {
  struct kobject *kobj = &dev->dev_node.kobj;
  struct br_bridge *br = br_of(dev);
  int err = sysfs_create_group(kobj, &bridge_group);
  if (err) {
    pr_info("%s: can't create group %s/%s\n", __func__, dev->name, bridge_group.name);
    return err;
  }
  err = sysfs_create_bin_file(kobj, &brforward_attr);
  if (err) {
    pr_info("%s: can't create attribute file %s/%s\n", __func__, dev->name, brforward_attr.attr.name);
    sysfs_remove_group(kobj, &bridge_group);
    return err;
  }
  // Set last, so a non-null ifobj means that all three parts exist; br_sysfs_del_bridge relies on
  // this.
  br->ifobj = kobject_create_and_add("brif", kobj);
  if (!br->ifobj) {
    pr_info("%s: can't add kobject (directory) %s/%s\n", __func__, dev->name, "brif");
    sysfs_remove_bin_file(kobj, &brforward_attr);
    sysfs_remove_group(kobj, &bridge_group);
    return -ENOMEM;
  }
  return 0;
}

void br_sysfs_del_bridge(struct net_device *dev) {
  struct kobject *kobj = &dev->dev_node.kobj;
  struct br_bridge *br = br_of(dev);
  // Nothing was created, or it is already gone, so a second call or one after a failed
  // br_sysfs_addbr does nothing.
  if (!br->ifobj) return;
  // kobject_del takes the directory out of sysfs and kobject_put drops the reference from
  // creation; without the second the object would leak. The pointer is cleared so it cannot be
  // used again.
  kobject_del(br->ifobj);
  kobject_put(br->ifobj);
  br->ifobj = nullptr;
  // The rest goes in the reverse order of creation.
  sysfs_remove_bin_file(kobj, &brforward_attr);
  sysfs_remove_group(kobj, &bridge_group);
}
