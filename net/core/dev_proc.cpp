// The /proc network device files of each namespace: "dev" with every
// device's counters, "softnet_stat" with the receive-softirq counters,
// "ptype" with the receive handlers, "wireless" with the wireless statistics
// and "dev_mcast" with the multicast addresses.
#include "dev_internal.h"
#include "net/iw_handler.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "nolvo/errno.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"

namespace {

// Positions of "dev" and "dev_mcast": 0 is the start, otherwise the index
// hash bucket in bits 23-30 and the 1-based place in its chain below.
inline constexpr unsigned int BUCKET_SPACE = 31 - NETDEV_HASH_BITS;
constexpr unsigned int pos_bucket(loff_t pos) { return (unsigned int)(pos >> BUCKET_SPACE); }
constexpr unsigned int pos_offset(loff_t pos) { return (unsigned int)(pos & ((1 << BUCKET_SPACE) - 1)); }
constexpr loff_t pos_make(unsigned int bucket, unsigned int offset) {
  return ((loff_t)bucket << BUCKET_SPACE) | offset;
}

struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos) {
  struct net_namespace *net = seq_file_net(seq);
  unsigned int count = 0, offset = pos_offset(*pos);
  struct net_device *dev;
  hlist_for_each_entry(dev, &net->index_hash[pos_bucket(*pos)], index_link) {
    if (++count == offset) return dev;
  }
  return nullptr;
}

struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos) {
  unsigned int bucket;
  do {
    struct net_device *dev = dev_from_same_bucket(seq, pos);
    if (dev) return dev;
    bucket = pos_bucket(*pos) + 1;
    *pos = pos_make(bucket, 1);
  } while (bucket < NETDEV_HASH_ENTRIES);
  return nullptr;
}

void *dev_seq_start(struct seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  if (!*pos) return SEQ_START_TOKEN;
  if (pos_bucket(*pos) >= NETDEV_HASH_ENTRIES) return nullptr;
  return dev_from_bucket(seq, pos);
}

void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return dev_from_bucket(seq, pos);
}

void dev_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

int dev_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
                  " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                  "drop fifo colls carrier compressed\n");
    return 0;
  }
  struct net_device *dev = (struct net_device *)v;
  struct rtnl_link_stats64 temp;
  const struct rtnl_link_stats64 *s = dev_get_stats(dev, &temp);
  seq_printf(seq,
             "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
             "%10llu\n",
             dev->name, s->rx_bytes, s->rx_packets, s->rx_errors, s->rx_dropped + s->rx_missed_errors,
             s->rx_fifo_errors, s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors,
             s->rx_compressed, s->multicast, s->tx_bytes, s->tx_packets, s->tx_errors, s->tx_dropped,
             s->tx_fifo_errors, s->collisions,
             s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors + s->tx_heartbeat_errors,
             s->tx_compressed);
  return 0;
}

const struct seq_ops dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

// ---- softnet_stat ------------------------------------------------------------------------------------------

void *softnet_seq_start(struct seq_file *seq, loff_t *pos) { return *pos < 1 ? &softnet_state : nullptr; }
void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return softnet_seq_start(seq, pos);
}
void softnet_seq_stop(struct seq_file *seq, void *v) {}
int softnet_seq_show(struct seq_file *seq, void *v) {
  struct cpu_net_state *sd = (struct cpu_net_state *)v;
  unsigned int backlog = skb_queue_len(&sd->backlog_input) + skb_queue_len(&sd->backlog_work);
  seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed_count,
             sd->dropped_count, sd->squeeze_count, 0, 0, 0, 0, 0, 0, sd->steered_count, 0, backlog,
             (unsigned int)seq->index);
  return 0;
}

const struct seq_ops softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

// ---- ptype ---------------------------------------------------------------------------------------------------

bool ptype_visible(struct net_namespace *net, const struct rx_protocol_handler *pt) {
  if (pt->bound_dev && dev_net(pt->bound_dev) != net) return false;
  if (pt->owner_socket && pt->owner_namespace && pt->owner_namespace != net) return false;
  return true;
}

// The handler at place pos (from 0), in the order the file shows them.
struct rx_protocol_handler *ptype_get_idx(struct seq_file *seq, loff_t pos) {
  struct net_namespace *net = seq_file_net(seq);
  loff_t i = 0;
  struct rx_protocol_handler *pt;
  struct net_device *dev;
  for_each_netdev_rcu(net, dev) {
    list_for_each_entry(pt, &dev->all_taps, registry_link) {
      if (i++ == pos) return pt;
    }
  }
  list_for_each_entry(pt, &global_all_taps, registry_link) {
    if (!ptype_visible(net, pt)) continue;
    if (i++ == pos) return pt;
  }
  for (struct list_head &h : protocol_handler_table) {
    list_for_each_entry(pt, &h, registry_link) {
      if (!ptype_visible(net, pt)) continue;
      if (i++ == pos) return pt;
    }
  }
  return nullptr;
}

void *ptype_seq_start(struct seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  return *pos ? ptype_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}
void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return ptype_get_idx(seq, *pos - 1);
}
void ptype_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }
int ptype_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Type Device      Function\n");
    return 0;
  }
  struct rx_protocol_handler *pt = (struct rx_protocol_handler *)v;
  if (pt->proto_type == eth_proto(ETH_P_ALL))
    seq_puts(seq, "ALL ");
  else
    seq_printf(seq, "%04x", eth_proto_host(pt->proto_type));
  seq_printf(seq, " %-8s %ps\n", pt->bound_dev ? pt->bound_dev->name : "", (void *)pt->receive_fn);
  return 0;
}

const struct seq_ops ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

// ---- dev_mcast -------------------------------------------------------------------------------------------------

int dev_mc_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) return 0;
  struct net_device *dev = (struct net_device *)v;
  struct hw_addr_entry *ha;
  spin_lock_bh(&dev->addr_list_lock);
  netdev_hw_addr_list_for_each(ha, &dev->mc) {
    seq_printf(seq, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount, ha->global_use,
               (int)dev->addr_len, ha->addr);
  }
  spin_unlock_bh(&dev->addr_list_lock);
  return 0;
}

const struct seq_ops dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

// ---- per-namespace files -----------------------------------------------------------------------------------------

int dev_proc_net_init(struct net_namespace *net) {
  if (!proc_create_net("dev", 0444, net->proc_net, &dev_seq_ops, sizeof(struct seq_net_private))) goto out;
  if (!proc_create_net("softnet_stat", 0444, net->proc_net, &softnet_seq_ops, sizeof(struct seq_net_private)))
    goto out_dev;
  if (!proc_create_net("ptype", 0444, net->proc_net, &ptype_seq_ops, sizeof(struct seq_net_private)))
    goto out_softnet;
  if (wext_proc_net_init(net)) goto out_ptype;
  return 0;
out_ptype:
  remove_proc_entry("ptype", net->proc_net);
out_softnet:
  remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
  remove_proc_entry("dev", net->proc_net);
out:
  return -ENOMEM;
}

void dev_proc_net_exit(struct net_namespace *net) {
  wext_proc_net_exit(net);
  remove_proc_entry("ptype", net->proc_net);
  remove_proc_entry("softnet_stat", net->proc_net);
  remove_proc_entry("dev", net->proc_net);
}

int dev_mc_net_init(struct net_namespace *net) {
  if (!proc_create_net("dev_mcast", 0, net->proc_net, &dev_mc_seq_ops, sizeof(struct seq_net_private)))
    return -ENOMEM;
  return 0;
}

void dev_mc_net_exit(struct net_namespace *net) { remove_proc_entry("dev_mcast", net->proc_net); }

struct pernet_ops_record dev_proc_ops = {.list = {}, .init = dev_proc_net_init, .exit = dev_proc_net_exit};
struct pernet_ops_record dev_mc_net_ops = {.list = {}, .init = dev_mc_net_init, .exit = dev_mc_net_exit};

} // namespace

// The show functions, for tests.
extern const struct seq_ops *const dev_proc_seq_ops[4];
const struct seq_ops *const dev_proc_seq_ops[4] = {&dev_seq_ops, &softnet_seq_ops, &ptype_seq_ops, &dev_mc_seq_ops};

int dev_proc_init(void) {
  int rc = register_pernet_subsys(&dev_proc_ops);
  if (rc) return rc;
  rc = register_pernet_subsys(&dev_mc_net_ops);
  if (rc) unregister_pernet_subsys(&dev_proc_ops);
  return rc;
}
