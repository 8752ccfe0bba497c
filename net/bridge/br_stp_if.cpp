// The spanning tree's interface to the rest of the bridge: enabling and
// disabling ports and the bridge, the switch between no spanning tree, the
// kernel's own and the user-space program "/sbin/bridge-stp", the bridge
// address, and the setters of times, priorities and costs.
#include "br_private.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"
#include "nolvo/umh.h"

namespace {

// The priority sits above the port number, so comparing ids compares priorities first. If
// BR_PORT_BITS is 10, priority 32 and port 1 give 0x8001.
u16 make_port_id(u8 priority, u16 port_no) {
  return (u16)((u16)priority << BR_PORT_BITS | (port_no & ((1u << BR_PORT_BITS) - 1)));
}

// "/sbin/bridge-stp" with (bridge, arg), no environment, waited for: its
// exit code, or a negative error (-ENOENT when it does not exist).
int call_bridge_stp(struct br_bridge *br, const char *arg) {
  // The helper is run for the initial namespace only. Elsewhere the answer is the same as for a
  // missing program, so br_stp_set_mode falls back to the kernel's spanning tree without an error
  // message.
  if (!net_eq(dev_net(br->dev), &init_net)) return -ENOENT;
  char path[] = "/sbin/bridge-stp";
  char name[NETDEV_NAME_SIZE];
  char mode[8];
  strscpy(name, br->dev->name, sizeof(name));
  strscpy(mode, arg, sizeof(mode));
  char *argv[] = {path, name, mode, nullptr};
  char *envp[] = {nullptr};
  // Sleeps until the program ends, so it must not be called under br->lock. Exit code 1 comes back
  // as 256 and is turned into 1 below; death by signal 9 stays 9.
  int ret = call_usermodehelper(path, argv, envp, UMH_WAIT_PROC);
  // A raw wait status: the exit code of a program that exited, else the
  // status itself (killed by a signal), never 0.
  if (ret > 0 && !(ret & 0x7f)) ret = (ret >> 8) & 0xff;
  return ret;
}

bool stp_running(const struct br_bridge *br) { return br->stp_enabled != BR_NO_STP; }

// With no spanning tree br_stp_forward_delay_set takes any value, so the delay has to be brought
// into range when one is switched on. The delay in use follows only if this bridge is the root.
void clamp_forward_delay(struct br_bridge *br) {
  unsigned long t = br->cfg_forward_delay;
  if (t < BR_MIN_FORWARD_DELAY) t = BR_MIN_FORWARD_DELAY;
  if (t > BR_MAX_FORWARD_DELAY) t = BR_MAX_FORWARD_DELAY;
  br->cfg_forward_delay = t;
  if (br_is_root_bridge(br)) br->forward_delay = t;
}

void change_bridge_id(struct br_bridge *br, const u8 *addr) {
  u8 old[ETH_ALEN];
  memcpy(old, br->bridge_id.addr, ETH_ALEN);
  // Read before anything changes, to tell at the end whether this bridge has just become the root.
  bool was_root = br_is_root_bridge(br);
  // Called while the bridge id and the device still carry the old address.
  br_fdb_bridge_addr_change(br, addr);
  memcpy(br->bridge_id.addr, addr, ETH_ALEN);
  memcpy(br->dev->address, addr, ETH_ALEN);
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    // Port records that name this bridge by its old address must follow, or it would look like a
    // foreign bridge to itself. Only the address part is compared and replaced; the priority bytes
    // stay.
    if (!memcmp(p->designated_bridge.addr, old, ETH_ALEN)) memcpy(p->designated_bridge.addr, addr, ETH_ALEN);
    if (!memcmp(p->designated_root.addr, old, ETH_ALEN)) memcpy(p->designated_root.addr, addr, ETH_ALEN);
  }
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !was_root) br_become_root_bridge(br);
}

} // namespace

// Starts the port as designated and blocking, with no acknowledgement or held-back BPDU left over;
// it is then up to br_port_state_selection to move it on.
void br_stp_init_port(struct br_port *p) {
  p->port_id = make_port_id(p->priority, p->port_no);
  br_become_designated_port(p);
  br_port_state_set(p, BR_STATE_BLOCKING);
  p->change_ack = 0;
  p->config_pending = 0;
}

void br_stp_enable_port(struct br_port *p) {
  br_stp_init_port(p);
  br_port_state_selection(p->br);
  br_ifinfo_notify(RTM_NEWLINK, p);
}

// Expects br->lock to be held, as br_stp_receive and br_stp_bridge_down do, and so does not take
// it. Losing a port can make this bridge the root, which is why the old role is noted first.
void br_stp_disable_port(struct br_port *p) {
  struct br_bridge *br = p->br;
  bool was_root = br_is_root_bridge(br);
  br_become_designated_port(p);
  br_port_state_set(p, BR_STATE_DISABLED);
  p->change_ack = 0;
  p->config_pending = 0;
  br_ifinfo_notify(RTM_NEWLINK, p);
  del_timer(&p->message_age_timer);
  del_timer(&p->forward_delay_timer);
  del_timer(&p->hold_timer);
  // With a backup port set, the learned addresses are kept; otherwise the port's entries are
  // dropped.
  if (!p->backup_port) br_fdb_remove_by_port(br, p, 0, false);
  mcast_port_disable(p);
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !was_root) br_become_root_bridge(br);
}

void br_stp_port_up(struct br_port *p) { br_stp_enable_port(p); }
void br_stp_port_down(struct br_port *p) { br_stp_disable_port(p); }

void br_stp_bridge_up(struct br_bridge *br) {
  spin_lock_bh(&br->lock);
  // Only the kernel's own spanning tree sends hellos; the ageing work below is needed in every
  // mode.
  if (br->stp_enabled == BR_KERNEL_STP) mod_timer(&br->hello_timer, jiffies + br->hello_time);
  mod_delayed_work(system_long_wq, &br->ageing_work, 10);
  br_config_bpdu_generation(br);
  struct br_port *p;
  // Ports without a link are left alone here.
  list_for_each_entry(p, &br->ports, list) if (br_link_up(p->dev)) br_stp_enable_port(p);
  spin_unlock_bh(&br->lock);
}

// Must be called where sleeping is allowed, without br->lock: cancel_delayed_work_sync waits for a
// running ageing pass, so it comes after the unlock.
void br_stp_bridge_down(struct br_bridge *br) {
  spin_lock_bh(&br->lock);
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (p->state != BR_STATE_DISABLED) br_stp_disable_port(p);
  br_topology_change_set(br, false);
  br->topology_change_detected = 0;
  spin_unlock_bh(&br->lock);
  del_timer(&br->hello_timer);
  del_timer(&br->topology_change_timer);
  del_timer(&br->tcn_timer);
  cancel_delayed_work_sync(&br->ageing_work);
}

int br_stp_set_mode(struct br_bridge *br, bool on) {
  ASSERT_RTNL();
  // Any running mode counts as on, so switching on again neither restarts the helper nor changes
  // who runs the tree.
  if (on == stp_running(br)) return 0;
  if (on) {
    // Result 0 hands the tree to the user-space program. Any other result selects the kernel's,
    // and only a failure other than -ENOENT is logged, so switching on never fails.
    int err = call_bridge_stp(br, "start");
    if (err && err != -ENOENT) pr_err("%s: failed to start userspace STP (%d)\n", br->dev->name, err);
    spin_lock_bh(&br->lock);
    clamp_forward_delay(br);
    if (!err) {
      br->stp_enabled = BR_USER_STP;
    } else {
      br->stp_enabled = BR_KERNEL_STP;
      // On a bridge that is down the timer is left to br_stp_bridge_up.
      if (br->dev->flags & IFF_UP) mod_timer(&br->hello_timer, jiffies + br->hello_time);
      br_port_state_selection(br);
    }
    spin_unlock_bh(&br->lock);
    return 0;
  }
  if (br->stp_enabled == BR_USER_STP) {
    int err = call_bridge_stp(br, "stop");
    if (err) pr_err("%s: failed to stop userspace STP (%d)\n", br->dev->name, err);
    spin_lock_bh(&br->lock);
    // The ports are gone over once more after the program has stopped, while stp_enabled still
    // says user space. A failed stop is logged but does not keep the mode on.
    br_port_state_selection(br);
    spin_unlock_bh(&br->lock);
  }
  br->stp_enabled = BR_NO_STP;
  return 0;
}

void br_stp_new_bridge_address(struct br_bridge *br, const u8 *addr) { change_bridge_id(br, addr); }

int br_stp_forward_delay_set(struct br_bridge *br, unsigned long t) {
  // The range holds only while a spanning tree runs; without one even 0 is accepted, and
  // clamp_forward_delay corrects it later.
  if (stp_running(br) && (t < BR_MIN_FORWARD_DELAY || t > BR_MAX_FORWARD_DELAY)) return -ERANGE;
  spin_lock_bh(&br->lock);
  br->cfg_forward_delay = t;
  if (br_is_root_bridge(br)) br->forward_delay = t;
  spin_unlock_bh(&br->lock);
  return 0;
}

// The cfg_ value is this bridge's own setting and is always stored. The value in use changes only
// on the root, since other bridges follow the root's times. br_stp_max_age_set works the same way.
int br_stp_hello_time_set(struct br_bridge *br, unsigned long t) {
  if (t < BR_MIN_HELLO_TIME || t > BR_MAX_HELLO_TIME) return -ERANGE;
  spin_lock_bh(&br->lock);
  br->cfg_hello_time = t;
  if (br_is_root_bridge(br)) br->hello_time = t;
  spin_unlock_bh(&br->lock);
  return 0;
}

int br_stp_max_age_set(struct br_bridge *br, unsigned long t) {
  if (t < BR_MIN_MAX_AGE || t > BR_MAX_MAX_AGE) return -ERANGE;
  spin_lock_bh(&br->lock);
  br->cfg_max_age = t;
  if (br_is_root_bridge(br)) br->max_age = t;
  spin_unlock_bh(&br->lock);
  return 0;
}

int br_stp_ageing_time_set(struct br_bridge *br, unsigned long t) {
  br->cfg_ageing_time = t;
  br->ageing_time = t;
  // Delay 0 runs the ageing work at once, so a shorter time takes effect without waiting for the
  // next planned pass.
  mod_delayed_work(system_long_wq, &br->ageing_work, 0);
  return 0;
}

void br_stp_bridge_priority_set(struct br_bridge *br, u16 prio) {
  spin_lock_bh(&br->lock);
  bool was_root = br_is_root_bridge(br);
  struct br_port *p;
  // Designated ports advertise the bridge id, so they get the new priority too. They are picked
  // while bridge_id still holds the old one. The high byte goes first: 0x8000 becomes 0x80, 0x00.
  list_for_each_entry(p, &br->ports, list) {
    if (p->state != BR_STATE_DISABLED && br_is_designated_port(p)) {
      p->designated_bridge.prio[0] = (u8)(prio >> 8);
      p->designated_bridge.prio[1] = (u8)prio;
    }
  }
  br->bridge_id.prio[0] = (u8)(prio >> 8);
  br->bridge_id.prio[1] = (u8)prio;
  br_configuration_update(br);
  br_port_state_selection(br);
  if (br_is_root_bridge(br) && !was_root) br_become_root_bridge(br);
  spin_unlock_bh(&br->lock);
}

int br_stp_port_priority_set(struct br_port *p, unsigned long prio) {
  // A priority must fit in the bits that the port number leaves free in the 16-bit id.
  if (prio > (0xffffu >> BR_PORT_BITS)) return -ERANGE;
  u16 id = make_port_id((u8)prio, p->port_no);
  // The role is tested before port_id changes, so that a designated port carries its new id along.
  if (br_is_designated_port(p)) p->designated_port = id;
  p->priority = (u8)prio;
  p->port_id = id;
  // If this bridge already serves the segment through another port, the lower id wins. With 10
  // port bits, lowering port 2 from priority 32 to 16 changes 0x8002 to 0x4002, which beats a
  // designated 0x8001.
  if (!br_id_cmp(&p->br->bridge_id, &p->designated_bridge) && p->port_id < p->designated_port) {
    br_become_designated_port(p);
    br_port_state_selection(p->br);
  }
  return 0;
}

int br_stp_port_cost_set(struct br_port *p, unsigned long cost) {
  if (cost < 1 || cost > 65535) return -ERANGE;
  // Marks the cost as set by the administrator.
  p->flags |= BR_ADMIN_COST;
  p->path_cost = (u32)cost;
  br_configuration_update(p->br);
  br_port_state_selection(p->br);
  return 0;
}

// Lets user space set port states, which is refused while the kernel's spanning tree owns them. A
// port that is running but has no working link can only be set to disabled.
int br_port_state_set_user(struct br_port *p, u8 state) {
  if (state > BR_STATE_BLOCKING) return -EINVAL;
  if (p->br->stp_enabled == BR_KERNEL_STP) return -EBUSY;
  if (!netif_running(p->dev)) return -ENETDOWN;
  if (!netif_oper_up(p->dev) && state != BR_STATE_DISABLED) return -ENETDOWN;
  br_port_state_set(p, state);
  br_port_state_selection(p->br);
  return 0;
}
