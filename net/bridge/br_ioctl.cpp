// The legacy ioctl commands of older bridge tools: the socket-level hook
// (version, bridge list, create and delete) and the bridge device's own
// commands (attach and detach, the information records, port list,
// spanning-tree settings and the forwarding-database records).
#include "br_private.h"
#include "net/dev_ioctl.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

namespace {

// The bridge information record.
struct br_info_record {
  struct br_id designated_root;
  struct br_id bridge_id;
  u32 root_path_cost;
  // Timer values are in clock ticks. This line holds the values in force, which come from the root
  // bridge; the next holds the ones configured here.
  u32 max_age, hello_time, forward_delay;
  u32 bridge_max_age, bridge_hello_time, bridge_forward_delay;
  u8 topology_change, topology_change_detected, root_port, stp_enabled;
  u32 ageing_time;
  // fill_info does not set this field, so it reads as 0.
  u32 gc_interval;
  u32 hello_timer_value, tcn_timer_value, topology_change_timer_value, gc_timer_value;
};
// The fields are ordered so that no padding arises: two identifiers of 8 bytes, 13 words of 4
// bytes and 4 single bytes give 16 + 52 + 4 = 72. User programs rely on this layout.
static_assert(sizeof(br_info_record) == 72, "user ABI record");

// The port information record.
struct br_port_info_record {
  struct br_id designated_root;
  struct br_id designated_bridge;
  u16 port_id;
  u16 designated_port;
  u32 path_cost;
  u32 designated_cost;
  u8 state, top_change_ack, config_pending, unused0;
  u32 message_age_timer_value, forward_delay_timer_value, hold_timer_value;
};
static_assert(sizeof(br_port_info_record) == 44, "user ABI record");

constexpr unsigned int FDB_LEGACY_RECORD = 16;

// These numbers are fixed by existing user programs. Commands 0 to 3 are served by br_ioctl_nodev
// and the others by device_private. The unassigned 12 ends in the default case with -EOPNOTSUPP.
enum : u32 {
  BRCTL_GET_VERSION = 0,
  BRCTL_GET_BRIDGES = 1,
  BRCTL_ADD_BRIDGE = 2,
  BRCTL_DEL_BRIDGE = 3,
  BRCTL_ADD_IF = 4,
  BRCTL_DEL_IF = 5,
  BRCTL_GET_BRIDGE_INFO = 6,
  BRCTL_GET_PORT_LIST = 7,
  BRCTL_SET_BRIDGE_FORWARD_DELAY = 8,
  BRCTL_SET_BRIDGE_HELLO_TIME = 9,
  BRCTL_SET_BRIDGE_MAX_AGE = 10,
  BRCTL_SET_AGEING_TIME = 11,
  BRCTL_GET_PORT_INFO = 13,
  BRCTL_SET_BRIDGE_STP_STATE = 14,
  BRCTL_SET_BRIDGE_PRIORITY = 15,
  BRCTL_SET_PORT_PRIORITY = 16,
  BRCTL_SET_PATH_COST = 17,
  BRCTL_GET_FDB_ENTRIES = 18,
};

constexpr unsigned int SIOCGIFBR = 0x8940, SIOCSIFBR = 0x8941, SIOCBRADDBR = 0x89a0, SIOCBRDELBR = 0x89a1,
                       SIOCBRADDIF = 0x89a2, SIOCBRDELIF = 0x89a3, SIOCDEVPRIVATE = 0x89f0;

// The capability is checked in the user namespace that owns the network namespace, so a
// container's administrator can manage the bridges inside it.
bool net_admin(const struct net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

// Converts to the fixed rate of 100 ticks per second used towards user space, independent of the
// kernel's own timer rate: two seconds read as 200.
u32 clock_ticks(unsigned long j) { return (u32)jiffies_to_clock_t((long)j); }

// Fills at most num entries and returns how many were written. Further bridges are left out
// without an error, so a result equal to num may mean that the list is incomplete.
int get_bridge_ifindices(struct net_namespace *net, int *indices, int num) {
  int i = 0;
  rcu_read_lock();
  struct net_device *dev;
  for_each_netdev_rcu(net, dev) {
    if (i >= num) break;
    if (dev->priv_flags & IFF_EBRIDGE) indices[i++] = dev->ifindex;
  }
  rcu_read_unlock();
  return i;
}

int name_command(struct net_namespace *net, bool add, void __user *uname) {
  if (!net_admin(net)) return -EPERM;
  char buf[IFNAMSIZ];
  if (_copy_from_user(buf, uname, IFNAMSIZ)) return -EFAULT;
  // The user's name may lack a terminator. Forcing one cuts a name that fills the buffer to
  // IFNAMSIZ - 1 characters.
  buf[IFNAMSIZ - 1] = 0;
  if (add) return br_bridge_create(net, buf);
  // Only deletion is wrapped in the lock here; br_bridge_create is called without it.
  rtnl_lock();
  int err = br_bridge_delete_by_name(net, buf);
  rtnl_unlock();
  return err;
}

// The interface is looked up in the bridge's own namespace, and the caller must hold the
// routing-netlink lock for that lookup and for the attach or detach. No extack is passed, so a
// refusal shows only as an error code.
int attach_command(struct br_bridge *br, int ifindex, bool add) {
  struct net_namespace *net = dev_net(br->dev);
  if (!net_admin(net)) return -EPERM;
  struct net_device *dev = __dev_get_by_index(net, ifindex);
  if (!dev) return -EINVAL;
  return add ? br_port_attach(br, dev, nullptr) : br_port_detach(br, dev);
}

void fill_info(struct br_bridge *br, struct br_info_record *b) {
  // The whole record is copied to user space, so it is cleared first to keep old stack contents
  // out of fields that are not set below.
  memset(b, 0, sizeof(*b));
  rcu_read_lock();
  b->designated_root = br->designated_root;
  b->bridge_id = br->bridge_id;
  b->root_path_cost = br->root_path_cost;
  b->max_age = clock_ticks(br->max_age);
  b->hello_time = clock_ticks(br->hello_time);
  b->forward_delay = clock_ticks(br->forward_delay);
  b->bridge_max_age = clock_ticks(br->cfg_max_age);
  b->bridge_hello_time = clock_ticks(br->cfg_hello_time);
  b->bridge_forward_delay = clock_ticks(br->cfg_forward_delay);
  b->topology_change = br->topology_change;
  b->topology_change_detected = br->topology_change_detected;
  b->root_port = (u8)br->root_port;
  // Any spanning-tree mode other than BR_NO_STP reads as 1.
  b->stp_enabled = br->stp_enabled != BR_NO_STP;
  b->ageing_time = clock_ticks(br->ageing_time);
  b->hello_timer_value = clock_ticks(br_timer_remaining(&br->hello_timer));
  b->tcn_timer_value = clock_ticks(br_timer_remaining(&br->tcn_timer));
  b->topology_change_timer_value = clock_ticks(br_timer_remaining(&br->topology_change_timer));
  b->gc_timer_value = clock_ticks(br_timer_remaining(&br->ageing_work.timer));
  rcu_read_unlock();
}

void fill_port_info(struct br_port *p, struct br_port_info_record *r) {
  memset(r, 0, sizeof(*r));
  r->designated_root = p->designated_root;
  r->designated_bridge = p->designated_bridge;
  r->port_id = p->port_id;
  r->designated_port = p->designated_port;
  r->path_cost = p->path_cost;
  r->designated_cost = p->designated_cost;
  r->state = p->state;
  r->top_change_ack = p->change_ack;
  r->config_pending = p->config_pending;
  r->message_age_timer_value = clock_ticks(br_timer_remaining(&p->message_age_timer));
  r->forward_delay_timer_value = clock_ticks(br_timer_remaining(&p->forward_delay_timer));
  r->hold_timer_value = clock_ticks(br_timer_remaining(&p->hold_timer));
}

// Returns an array indexed by port number, where 0 marks a number without a port. With ports 1 and
// 3 and num 4 the slots are 0, first index, 0, second index, and the result is 4, the number of
// slots and not of ports. A num of 0 means 256, and larger requests are cut to BR_MAX_PORTS.
int port_list(struct br_bridge *br, void __user *uarg, long num) {
  if (num < 0) return -EINVAL;
  if (num == 0) num = 256;
  if (num > (long)BR_MAX_PORTS) num = BR_MAX_PORTS;
  int *indices = (int *)kcalloc((size_t)num, sizeof(int), GFP_KERNEL);
  if (!indices) return -ENOMEM;
  rcu_read_lock();
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->port_no < num) indices[p->port_no] = p->dev->ifindex;
  }
  rcu_read_unlock();
  // The copy may fault and sleep, so it is done from the private array after the RCU section has
  // ended.
  int ret = _copy_to_user(uarg, indices, (size_t)num * sizeof(int)) ? -EFAULT : (int)num;
  kfree(indices);
  return ret;
}

// Commands 16 and 17: a port setting under the bridge lock, told by a link notice.
int port_setting(struct br_bridge *br, u32 port_no, u32 value, bool priority) {
  if (!net_admin(dev_net(br->dev))) return -EPERM;
  spin_lock_bh(&br->lock);
  // The range is checked on the full 32-bit number before the cast; otherwise 65537 would be taken
  // for port 1.
  struct br_port *p = port_no < BR_MAX_PORTS ? br_port_by_no(br, (u16)port_no) : nullptr;
  int err = -EINVAL;
  if (p) err = priority ? br_stp_port_priority_set(p, value) : br_stp_port_cost_set(p, value);
  spin_unlock_bh(&br->lock);
  if (!err) br_ifinfo_notify(RTM_NEWLINK, p);
  return err;
}

// Copies forwarding entries after the first `skip` ones and returns their number, so a caller can
// read a large table in pieces. The limit of 256 records of 16 bytes keeps the buffer at 4096
// bytes.
int fdb_entries(struct br_bridge *br, void __user *ubuf, unsigned long max, unsigned long skip) {
  if (max > 256) max = 256;
  size_t size = max * FDB_LEGACY_RECORD;
  void *buf = kmalloc(size ? size : 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  int n = br_fdb_copy_legacy(br, buf, max, skip);
  // Only the n filled records are copied, since the buffer was not cleared. A result of 0 or an
  // error goes back to the caller as it is.
  if (n > 0 && _copy_to_user(ubuf, buf, (size_t)n * FDB_LEGACY_RECORD)) n = -EFAULT;
  kfree(buf);
  return n;
}

// The user passes four 32-bit words, the command and three arguments. Whether the second word is a
// number or a user pointer depends on the command, so a1 means something only in the cases that
// use it.
int device_private(struct br_bridge *br, void __user *uarg) {
  u32 args[4];
  if (_copy_from_user(args, uarg, sizeof(args))) return -EFAULT;
  void __user *a1 = (void __user *)(unsigned long)args[1];
  struct net_namespace *net = dev_net(br->dev);
  int ret;
  switch (args[0]) {
  case BRCTL_ADD_IF:
  case BRCTL_DEL_IF:
    return attach_command(br, (int)args[1], args[0] == BRCTL_ADD_IF);
  case BRCTL_GET_BRIDGE_INFO: {
    struct br_info_record b;
    fill_info(br, &b);
    return _copy_to_user(a1, &b, sizeof(b)) ? -EFAULT : 0;
  }
  case BRCTL_GET_PORT_LIST:
    // The signed cast comes first so that 0xFFFFFFFF becomes -1, which port_list rejects, and not
    // a huge count.
    return port_list(br, a1, (long)(s32)args[2]);
  case BRCTL_SET_BRIDGE_FORWARD_DELAY:
  case BRCTL_SET_BRIDGE_HELLO_TIME:
  case BRCTL_SET_BRIDGE_MAX_AGE:
  case BRCTL_SET_AGEING_TIME:
  case BRCTL_SET_BRIDGE_STP_STATE:
  case BRCTL_SET_BRIDGE_PRIORITY: {
    if (!net_admin(net)) return -EPERM;
    // Used only by the four time settings. The spanning-tree switch and the priority take args[1]
    // unconverted.
    unsigned long t = clock_t_to_jiffies(args[1]);
    if (args[0] == BRCTL_SET_BRIDGE_FORWARD_DELAY) ret = br_stp_forward_delay_set(br, t);
    else if (args[0] == BRCTL_SET_BRIDGE_HELLO_TIME) ret = br_stp_hello_time_set(br, t);
    else if (args[0] == BRCTL_SET_BRIDGE_MAX_AGE) ret = br_stp_max_age_set(br, t);
    else if (args[0] == BRCTL_SET_AGEING_TIME) ret = br_stp_ageing_time_set(br, t);
    else if (args[0] == BRCTL_SET_BRIDGE_STP_STATE) ret = br_stp_set_mode(br, args[1] != 0);
    else {
      br_stp_bridge_priority_set(br, (u16)args[1]);
      ret = 0;
    }
    if (!ret) netdev_state_change(br->dev);
    return ret;
  }
  case BRCTL_GET_PORT_INFO: {
    struct br_port_info_record r;
    rcu_read_lock();
    struct br_port *p = args[2] < BR_MAX_PORTS ? br_port_by_no(br, (u16)args[2]) : nullptr;
    if (!p) {
      rcu_read_unlock();
      return -EINVAL;
    }
    fill_port_info(p, &r);
    rcu_read_unlock();
    // The record is a private copy by now, so the RCU section can end before the access to user
    // memory, which may sleep.
    return _copy_to_user(a1, &r, sizeof(r)) ? -EFAULT : 0;
  }
  case BRCTL_SET_PORT_PRIORITY:
  case BRCTL_SET_PATH_COST:
    return port_setting(br, args[1], args[2], args[0] == BRCTL_SET_PORT_PRIORITY);
  case BRCTL_GET_FDB_ENTRIES:
    return fdb_entries(br, a1, args[2], args[3]);
  default:
    return -EOPNOTSUPP;
  }
}

} // namespace

// Serves commands that are not sent to a particular bridge. The older form packs three words,
// command first, behind one ioctl number; the newer add and delete numbers point directly at the
// bridge name.
int br_ioctl_nodev(struct net_namespace *net, unsigned int cmd, void __user *uarg) {
  switch (cmd) {
  case SIOCGIFBR:
  case SIOCSIFBR: {
    u32 args[3];
    if (_copy_from_user(args, uarg, sizeof(args))) return -EFAULT;
    switch (args[0]) {
    case BRCTL_GET_VERSION:
      // The version is the return value itself; nothing is written to user memory.
      return 1;
    case BRCTL_GET_BRIDGES: {
      // Keeps the allocation small: at most 2047 indices, or 8188 bytes. It also means that the
      // cast to int below cannot turn negative.
      if (args[2] >= 2048) return -ENOMEM;
      int *indices = (int *)kcalloc(args[2] ? args[2] : 1, sizeof(int), GFP_KERNEL);
      if (!indices) return -ENOMEM;
      int n = get_bridge_ifindices(net, indices, (int)args[2]);
      int ret = _copy_to_user((void __user *)(unsigned long)args[1], indices, (size_t)n * sizeof(int)) ? -EFAULT
                                                                                                       : n;
      kfree(indices);
      return ret;
    }
    case BRCTL_ADD_BRIDGE:
    case BRCTL_DEL_BRIDGE:
      return name_command(net, args[0] == BRCTL_ADD_BRIDGE, (void __user *)(unsigned long)args[1]);
    default:
      return -EOPNOTSUPP;
    }
  }
  case SIOCBRADDBR:
  case SIOCBRDELBR:
    return name_command(net, cmd == SIOCBRADDBR, uarg);
  default:
    return -EOPNOTSUPP;
  }
}

// The bridge device's own commands. The argument sits in the request's data bytes and is taken out
// with memcpy, which makes no assumption about alignment or type.
int br_device_ioctl(struct net_device *dev, struct ifreq_record *ifr, int cmd) {
  struct br_bridge *br = br_of(dev);
  switch ((unsigned int)cmd) {
  case SIOCBRADDIF:
  case SIOCBRDELIF: {
    int ifindex;
    memcpy(&ifindex, ifr->data, sizeof(ifindex));
    return attach_command(br, ifindex, (unsigned int)cmd == SIOCBRADDIF);
  }
  case SIOCDEVPRIVATE: {
    // The pointer is read as 32 bits and widened, so the argument block must lie in the low 4 GiB
    // of the caller's address space.
    u32 uptr;
    memcpy(&uptr, ifr->data, sizeof(uptr));
    return device_private(br, (void __user *)(unsigned long)uptr);
  }
  default:
    return -EOPNOTSUPP;
  }
}
