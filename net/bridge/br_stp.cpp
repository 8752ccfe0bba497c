// The 802.1D spanning-tree decisions: root and designated port selection,
// port states, topology changes, configuration BPDU processing and the
// protocol's timers.  Everything here runs with the bridge lock held.
#include "br_private.h"
#include "net/net_ratelimit.h"
#include "net/rtnetlink.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

namespace {

const char *const state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

bool should_become_root_port(const struct br_port *p, u16 root_port) {
  struct br_bridge *br = p->br;
  if (p->state == BR_STATE_DISABLED || br_is_designated_port(p)) return false;
  if (br_id_cmp(&br->bridge_id, &p->designated_root) <= 0) return false;
  if (!root_port) return true;
  const struct br_port *rp = br_port_by_no(br, root_port);
  int t = br_id_cmp(&p->designated_root, &rp->designated_root);
  if (t) return t < 0;
  u64 a = (u64)p->designated_cost + p->path_cost, b = (u64)rp->designated_cost + rp->path_cost;
  if (a != b) return a < b;
  t = br_id_cmp(&p->designated_bridge, &rp->designated_bridge);
  if (t) return t < 0;
  if (p->designated_port != rp->designated_port) return p->designated_port < rp->designated_port;
  return p->port_id < rp->port_id;
}

void root_port_block(struct br_port *p) {
  struct br_bridge *br = p->br;
  pr_notice("%s: port %u(%s) tried to become root port (blocked)", br->dev->name, p->port_no, p->dev->name);
  br_port_state_set(p, BR_STATE_LISTENING);
  br_ifinfo_notify(RTM_NEWLINK, p);
  if (br->forward_delay > 0) mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void root_selection(struct br_bridge *br) {
  u16 root_port = 0;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (!should_become_root_port(p, root_port)) continue;
    if (p->flags & BR_ROOT_BLOCK)
      root_port_block(p);
    else
      root_port = p->port_no;
  }
  br->root_port = root_port;
  if (!root_port) {
    br->designated_root = br->bridge_id;
    br->root_path_cost = 0;
  } else {
    p = br_port_by_no(br, root_port);
    br->designated_root = p->designated_root;
    br->root_path_cost = p->designated_cost + p->path_cost;
  }
}

bool should_become_designated_port(const struct br_port *p) {
  struct br_bridge *br = p->br;
  if (br_is_designated_port(p)) return true;
  if (br_id_cmp(&p->designated_root, &br->designated_root)) return true;
  if (br->root_path_cost < p->designated_cost) return true;
  if (br->root_path_cost > p->designated_cost) return false;
  int t = br_id_cmp(&br->bridge_id, &p->designated_bridge);
  if (t) return t < 0;
  return p->port_id < p->designated_port;
}

void designated_port_selection(struct br_bridge *br) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (p->state != BR_STATE_DISABLED && should_become_designated_port(p))
      br_become_designated_port(p);
}

void make_blocking(struct br_port *p) {
  if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING) return;
  if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING) br_topology_change_detection(p->br);
  br_port_state_set(p, BR_STATE_BLOCKING);
  br_ifinfo_notify(RTM_NEWLINK, p);
  del_timer(&p->forward_delay_timer);
}

void make_forwarding(struct br_port *p) {
  struct br_bridge *br = p->br;
  if (p->state != BR_STATE_BLOCKING) return;
  if (br->stp_enabled == BR_NO_STP || br->forward_delay == 0) {
    br_port_state_set(p, BR_STATE_FORWARDING);
    br_topology_change_detection(br);
    del_timer(&p->forward_delay_timer);
  } else if (br->stp_enabled == BR_KERNEL_STP) {
    br_port_state_set(p, BR_STATE_LISTENING);
  } else {
    br_port_state_set(p, BR_STATE_LEARNING);
  }
  br_ifinfo_notify(RTM_NEWLINK, p);
  if (br->forward_delay != 0) mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void record_config_information(struct br_port *p, const struct br_config_bpdu *bpdu) {
  p->designated_root = bpdu->root;
  p->designated_cost = bpdu->root_path_cost;
  p->designated_bridge = bpdu->bridge_id;
  p->designated_port = bpdu->port_id;
  p->designated_received = jiffies - bpdu->message_age;
  mod_timer(&p->message_age_timer, jiffies + (bpdu->max_age - bpdu->message_age));
}

void record_config_timeout_values(struct br_bridge *br, const struct br_config_bpdu *bpdu) {
  br->max_age = bpdu->max_age;
  br->hello_time = bpdu->hello_time;
  br->forward_delay = bpdu->forward_delay;
  br_topology_change_set(br, bpdu->topology_change);
}

bool supersedes_port_info(const struct br_port *p, const struct br_config_bpdu *bpdu) {
  int t = br_id_cmp(&bpdu->root, &p->designated_root);
  if (t) return t < 0;
  if (bpdu->root_path_cost != p->designated_cost) return bpdu->root_path_cost < p->designated_cost;
  t = br_id_cmp(&bpdu->bridge_id, &p->designated_bridge);
  if (t) return t < 0;
  if (br_id_cmp(&bpdu->bridge_id, &p->br->bridge_id)) return true;
  return bpdu->port_id <= p->designated_port;
}

void topology_change_acknowledged(struct br_bridge *br) {
  br->topology_change_detected = 0;
  del_timer(&br->tcn_timer);
}

void transmit_config_reply(struct br_port *p) { br_transmit_config(p); }

// ---- timers ---------------------------------------------------------------------------------

void hello_timer_expired(struct wheel_timer *t) {
  struct br_bridge *br = container_of(t, struct br_bridge, hello_timer);
  spin_lock(&br->lock);
  if (br->dev->flags & IFF_UP) {
    br_config_bpdu_generation(br);
    if (br->stp_enabled == BR_KERNEL_STP) mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
  }
  spin_unlock(&br->lock);
}

void tcn_timer_expired(struct wheel_timer *t) {
  struct br_bridge *br = container_of(t, struct br_bridge, tcn_timer);
  spin_lock(&br->lock);
  if (!br_is_root_bridge(br) && (br->dev->flags & IFF_UP)) {
    br_transmit_tcn(br);
    mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
  }
  spin_unlock(&br->lock);
}

void topology_change_timer_expired(struct wheel_timer *t) {
  struct br_bridge *br = container_of(t, struct br_bridge, topology_change_timer);
  spin_lock(&br->lock);
  br->topology_change_detected = 0;
  br_topology_change_set(br, false);
  spin_unlock(&br->lock);
}

void message_age_timer_expired(struct wheel_timer *t) {
  struct br_port *p = container_of(t, struct br_port, message_age_timer);
  struct br_bridge *br = p->br;
  spin_lock(&br->lock);
  if (p->state != BR_STATE_DISABLED) {
    const struct br_id *id = &p->designated_root;
    pr_info("%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, p->port_no, p->dev->name, id->prio[0],
            id->prio[1], id->addr);
    bool was_root = br_is_root_bridge(br);
    br_become_designated_port(p);
    br_configuration_update(br);
    br_port_state_selection(br);
    if (br_is_root_bridge(br) && !was_root) br_become_root_bridge(br);
  }
  spin_unlock(&br->lock);
}

bool is_designated_for_some_port(struct br_bridge *br) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (p->state != BR_STATE_DISABLED &&
                                               !br_id_cmp(&p->designated_bridge, &br->bridge_id)) return true;
  return false;
}

void forward_delay_timer_expired(struct wheel_timer *t) {
  struct br_port *p = container_of(t, struct br_port, forward_delay_timer);
  struct br_bridge *br = p->br;
  spin_lock(&br->lock);
  if (p->state == BR_STATE_LISTENING) {
    br_port_state_set(p, BR_STATE_LEARNING);
    mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
  } else if (p->state == BR_STATE_LEARNING) {
    br_port_state_set(p, BR_STATE_FORWARDING);
    if (is_designated_for_some_port(br)) br_topology_change_detection(br);
    netif_carrier_on(br->dev);
  }
  br_ifinfo_notify(RTM_NEWLINK, p);
  spin_unlock(&br->lock);
}

void hold_timer_expired(struct wheel_timer *t) {
  struct br_port *p = container_of(t, struct br_port, hold_timer);
  spin_lock(&p->br->lock);
  if (p->config_pending) br_transmit_config(p);
  spin_unlock(&p->br->lock);
}

} // namespace

const char *br_port_state_name(u8 state) { return state < 5 ? state_names[state] : "unknown"; }

struct br_port *br_port_by_no(struct br_bridge *br, u16 port_no) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (p->port_no == port_no) return p;
  return nullptr;
}

bool br_is_root_bridge(const struct br_bridge *br) { return !br_id_cmp(&br->designated_root, &br->bridge_id); }

bool br_is_designated_port(const struct br_port *p) {
  return !br_id_cmp(&p->designated_bridge, &p->br->bridge_id) && p->designated_port == p->port_id;
}

void br_become_designated_port(struct br_port *p) {
  struct br_bridge *br = p->br;
  p->designated_root = br->designated_root;
  p->designated_cost = br->root_path_cost;
  p->designated_bridge = br->bridge_id;
  p->designated_port = p->port_id;
}

void br_configuration_update(struct br_bridge *br) {
  root_selection(br);
  designated_port_selection(br);
}

void br_port_state_set(struct br_port *p, u8 state) {
  if (p->flags & BR_MRP_AWARE) return;
  p->state = state;
  br_flow_cache_port_update(p);
  pr_info("%s: port %u(%s) entered %s state\n", p->br->dev->name, p->port_no, p->dev->name, br_port_state_name(state));
  if (p->br->stp_enabled == BR_KERNEL_STP) {
    if (state == BR_STATE_BLOCKING) p->stp_stats.transition_blk++;
    if (state == BR_STATE_FORWARDING) p->stp_stats.transition_fwd++;
  }
}

void br_port_state_selection(struct br_bridge *br) {
  unsigned int forwarding = 0;
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) {
    if (p->state == BR_STATE_DISABLED) continue;
    if (br->stp_enabled != BR_USER_STP) {
      if (p->port_no == br->root_port) {
        p->config_pending = 0;
        p->change_ack = 0;
        make_forwarding(p);
      } else if (br_is_designated_port(p)) {
        del_timer(&p->message_age_timer);
        make_forwarding(p);
      } else {
        p->config_pending = 0;
        p->change_ack = 0;
        make_blocking(p);
      }
    }
    if (p->state != BR_STATE_BLOCKING) mcast_port_enable(p);
    if (p->state == BR_STATE_FORWARDING) forwarding++;
  }
  if (forwarding)
    netif_carrier_on(br->dev);
  else
    netif_carrier_off(br->dev);
}

void br_set_state_forwarding(struct br_port *p) { make_forwarding(p); }

void br_topology_change_set(struct br_bridge *br, bool on) {
  bool changed = (br->topology_change != 0) != on;
  br->topology_change = on;
  if (changed && br->stp_enabled == BR_KERNEL_STP)
    br->ageing_time = on ? 2 * br->forward_delay : br->cfg_ageing_time;
}

void br_topology_change_detection(struct br_bridge *br) {
  if (br->stp_enabled != BR_KERNEL_STP) return;
  bool root = br_is_root_bridge(br);
  pr_info("%s: topology change detected, %s\n", br->dev->name, root ? "propagating" : "sending tcn bpdu");
  if (root) {
    br_topology_change_set(br, true);
    mod_timer(&br->topology_change_timer, jiffies + br->cfg_forward_delay + br->cfg_max_age);
  } else if (!br->topology_change_detected) {
    br_transmit_tcn(br);
    mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
  }
  br->topology_change_detected = 1;
}

void br_become_root_bridge(struct br_bridge *br) {
  br->max_age = br->cfg_max_age;
  br->hello_time = br->cfg_hello_time;
  br->forward_delay = br->cfg_forward_delay;
  br_topology_change_detection(br);
  del_timer(&br->tcn_timer);
  if (br->dev->flags & IFF_UP) {
    br_config_bpdu_generation(br);
    mod_timer(&br->hello_timer, jiffies + br->hello_time);
  }
}

void br_config_bpdu_generation(struct br_bridge *br) {
  struct br_port *p;
  list_for_each_entry(p, &br->ports, list) if (p->state != BR_STATE_DISABLED && br_is_designated_port(p))
      br_transmit_config(p);
}

void br_received_config_bpdu(struct br_port *p, const struct br_config_bpdu *bpdu) {
  struct br_bridge *br = p->br;
  p->stp_stats.rx_bpdu++;
  bool was_root = br_is_root_bridge(br);
  if (supersedes_port_info(p, bpdu)) {
    record_config_information(p, bpdu);
    br_configuration_update(br);
    br_port_state_selection(br);
    if (!br_is_root_bridge(br) && was_root) {
      del_timer(&br->hello_timer);
      if (br->topology_change_detected) {
        del_timer(&br->topology_change_timer);
        br_transmit_tcn(br);
        mod_timer(&br->tcn_timer, jiffies + br->cfg_hello_time);
      }
    }
    if (p->port_no == br->root_port) {
      record_config_timeout_values(br, bpdu);
      br_config_bpdu_generation(br);
      if (bpdu->topology_change_ack) topology_change_acknowledged(br);
    }
  } else if (br_is_designated_port(p)) {
    transmit_config_reply(p);
  }
}

void br_received_tcn_bpdu(struct br_port *p) {
  p->stp_stats.rx_tcn++;
  if (!br_is_designated_port(p)) return;
  pr_info("%s: port %u(%s) received tcn bpdu\n", p->br->dev->name, p->port_no, p->dev->name);
  br_topology_change_detection(p->br);
  p->change_ack = 1;
  br_transmit_config(p);
}

unsigned long br_timer_remaining(const struct wheel_timer *t) {
  if (!timer_pending(t)) return 0;
  long left = (long)(t->expires - jiffies);
  return left > 0 ? (unsigned long)left : 0;
}

void br_stp_timer_init(struct br_bridge *br) {
  init_timer_key(&br->hello_timer, hello_timer_expired, 0, "br_hello", nullptr);
  init_timer_key(&br->tcn_timer, tcn_timer_expired, 0, "br_tcn", nullptr);
  init_timer_key(&br->topology_change_timer, topology_change_timer_expired, 0, "br_topology_change", nullptr);
}

void br_stp_port_timer_init(struct br_port *p) {
  init_timer_key(&p->message_age_timer, message_age_timer_expired, 0, "br_message_age", nullptr);
  init_timer_key(&p->forward_delay_timer, forward_delay_timer_expired, 0, "br_forward_delay", nullptr);
  init_timer_key(&p->hold_timer, hold_timer_expired, 0, "br_hold", nullptr);
}
