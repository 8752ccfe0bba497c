// Services of other parts of the network core that the device core calls,
// in their smallest forms (each says what it stands for).
#include "dev_internal.h"
#include "net/dst.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/nf_conntrack.h"
#include "net/packet_type.h"
#include "net/qdisc.h"
#include "net/skb_ext.h"
#include "net/skbuff.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/string.h"

// ---- carrier and the link watch --------------------------------------------------------------------------------

void netif_dormant_on(struct net_device *dev) {
  if (!test_and_set_bit(LINK_DORMANT, &dev->link_state_bits)) linkwatch_fire_event(dev);
}

void netif_dormant_off(struct net_device *dev) {
  if (test_and_clear_bit(LINK_DORMANT, &dev->link_state_bits)) linkwatch_fire_event(dev);
}

// ---- unregistration -------------------------------------------------------------------------------------------

namespace {
LIST_HEAD(net_todo_list);
void unregister_list(struct list_head *head);
} // namespace

void unregister_netdevice_queue(struct net_device *dev, struct list_head *head) {
  DEV_ASSERT_RTNL();
  if (head) {
    list_move_tail(&dev->unregister_link, head);
    return;
  }
  LIST_HEAD(single);
  list_add(&dev->unregister_link, &single);
  unregister_list(&single);
}

// Smallest form: devices leave their lists, are announced and finished once the lock is released, without waiting for their last references or namespace moves; unregistration brings them.
void unregister_netdevice_many(struct list_head *head) {
  if (!list_empty(head)) unregister_list(head);
}

namespace {
void unregister_list(struct list_head *head) {
  DEV_ASSERT_RTNL();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, head, unregister_link) {
    if (dev->reg_state != NETREG_REGISTERED) {
      pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
      WARN_ON(1);
      list_del_init(&dev->unregister_link);
      continue;
    }
    dev->dismantling = true;
  }
  LIST_HEAD(close_head);
  list_for_each_entry(dev, head, unregister_link) list_add_tail(&dev->close_link, &close_head);
  dev_close_many(&close_head, true);
  list_for_each_entry(dev, head, unregister_link) {
    unlist_netdevice(dev);
    dev->reg_state = NETREG_UNREGISTERING;
  }
  backlog_flush_dying();
  synchronize_net();
  list_for_each_entry(dev, head, unregister_link) {
    dev_shutdown(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    netdev_name_node_alt_flush(dev);
    netdev_name_node_free(dev->primary_name_node);
    dev->primary_name_node = nullptr;
    if (dev->driver_ops && dev->driver_ops->ndo_uninit) dev->driver_ops->ndo_uninit(dev);
    netdev_sysfs_unregister(dev);
    list_add_tail(&dev->todo_link, &net_todo_list);
  }
  list_for_each_entry_safe(dev, tmp, head, unregister_link) list_del_init(&dev->unregister_link);
}
} // namespace

void unregister_netdev(struct net_device *dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

void device_todo_run(void) {
  LIST_HEAD(list);
  list_splice_init(&net_todo_list, &list);
  rtnl_unlock_and_free_deferred();
  struct net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, &list, todo_link) {
    list_del_init(&dev->todo_link);
    link_watch_forget_device(dev);
    dev->reg_state = NETREG_UNREGISTERED;
    dev_put(dev);
    if (dev->private_destructor) dev->private_destructor(dev);
    if (dev->free_on_unregister) free_netdev(dev);
    // The reference unregistration took on the node; the last one frees the device.
    put_device(&dev->dev_node);
  }
}

// ---- the other checks and nodes of registration --------------------------------------------------------------

// Smallest form: every table passes; the ethtool layer brings the check of its operations.
int ethtool_check_ops(const struct ethtool_ops *ops) { return 0; }



// ---- VLAN --------------------------------------------------------------------------------------------------------

// Smallest form: no VLAN device exists to take a tagged frame; the VLAN layer brings them.
bool vlan_tag_receive(struct skbuff **skbp) { return false; }

// Smallest form: tagged frames stay as they came; the VLAN helpers bring untagging.
struct skbuff *skb_vlan_untag(struct skbuff *skb) { return skb; }

// ---- buffers moving between devices -------------------------------------------------------------------------------

// Smallest form: the scrub alone of the VLAN and extension helpers; those helpers bring the rest.
void skb_scrub_packet(struct skbuff *skb, bool xnet) {
  skb->pkttype = PACKET_HOST;
  skb->local_frag_ok = 0;
  skb->iif = 0;
  if (!(skb->dst_ref & SKB_DST_NOREF)) dst_release(skb_dst(skb));
  skb->dst_ref = 0;
  if (skb->ext_active) __skb_ext_put(skb->ext);
  skb->ext_active = 0;
  nf_conntrack_put(skb_nfct(skb));
  skb->conntrack = 0;
  skb->trace_flag = 0;
  if (!xnet) return;
  skb->ipvs_owned = 0;
  skb->mark = 0;
  skb->timestamp = 0;
}
