// Network device allocation, naming and registration, and the start-up of
// the device core.
#include "dev_internal.h"
#include "net/napi.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/qdisc.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/cpuhotplug.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/mm_util.h"
#include "nolvo/panic.h"
#include "nolvo/random.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

int dev_boot_phase = 1;
const struct ethtool_ops default_ethtool_ops = {};
DEFINE_SPINLOCK(dev_base_lock);
DECLARE_RWSEM(devnet_rename_sem);
DECLARE_RWSEM(dev_addr_sem);

namespace {

// The boot-time settings of "netdev=" and "ether=".
struct boot_setting {
  char name[NETDEV_NAME_SIZE];
  u32 mem_start, mem_end;
  u16 base_addr;
  u8 irq, dma, port;
};
struct boot_setting dev_boot_setup[NETDEV_BOOT_SETUP_MAX];

bool unknown_state_warned;

} // namespace

// ---- names -------------------------------------------------------------------------------------------

unsigned int dev_name_bucket(const struct net_namespace *net, const char *name) {
  u32 hash = full_name_hash(net, name, strnlen(name, NETDEV_NAME_SIZE));
  return (u32)(hash * 0x61C88647u) >> (32 - NETDEV_HASH_BITS);
}

struct name_node *netdev_name_node_alloc(struct net_device *dev, const char *name) {
  struct name_node *nn = (struct name_node *)kmalloc(sizeof(*nn), GFP_KERNEL);
  if (!nn) return nullptr;
  INIT_HLIST_NODE(&nn->hlist);
  INIT_LIST_HEAD(&nn->list);
  nn->dev = dev;
  nn->name = name;
  return nn;
}

void netdev_name_node_add(struct net_namespace *net, struct name_node *nn) {
  hlist_add_head(&nn->hlist, &net->name_hash[dev_name_bucket(net, nn->name)]);
}
void netdev_name_node_del(struct name_node *nn) { hlist_del_init(&nn->hlist); }
void netdev_name_node_free(struct name_node *nn) { kfree(nn); }

bool netdev_name_in_use(struct net_namespace *net, const char *name) {
  return netdev_name_node_lookup(net, name) != nullptr;
}

void dev_list_seq_bump(struct net_namespace *net) {
  if (++net->dev_base_seq == 0) ++net->dev_base_seq;
}

bool dev_valid_name(const char *name) {
  if (*name == '\0') return false;
  if (strnlen(name, NETDEV_NAME_SIZE) == NETDEV_NAME_SIZE) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (; *name; name++) {
    u8 c = (u8)*name;
    if (c == '/' || c == ':' || (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0) return false;
  }
  return true;
}

namespace {

// Prints a template holding at most one "%d" with unit into 16 bytes.
void print_template(char *buf, const char *tmpl, int unit) {
  char digits[12];
  snprintf(digits, sizeof(digits), "%d", unit);
  size_t n = 0;
  for (const char *p = tmpl; *p && n < NETDEV_NAME_SIZE - 1; p++) {
    if (p[0] == '%' && p[1] == 'd') {
      for (const char *d = digits; *d && n < NETDEV_NAME_SIZE - 1; d++) buf[n++] = *d;
      p++;
      continue;
    }
    buf[n++] = *p;
  }
  buf[n] = '\0';
}

// The unit a name has under a template, or -1: the number must print back
// to exactly that name.
int parse_unit(const char *tmpl, const char *name) {
  const char *pct = strchr(tmpl, '%');
  size_t prefix = (size_t)(pct - tmpl);
  if (strncmp(tmpl, name, prefix)) return -1;
  const char *p = name + prefix;
  if (*p < '0' || *p > '9') return -1;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    n = n * 10 + (*p - '0');
    if (n >= 32768) return -1;
  }
  char back[NETDEV_NAME_SIZE];
  print_template(back, tmpl, n);
  return strncmp(back, name, NETDEV_NAME_SIZE) ? -1 : n;
}

inline constexpr unsigned int UNIT_MAX = 8 * 4096;

int device_name_allocate(struct net_namespace *net, const char *tmpl, char *res) {
  if (!dev_valid_name(tmpl)) return -EINVAL;
  int unit = 0;
  const char *pct = strchr(tmpl, '%');
  if (pct) {
    if (pct[1] != 'd' || strchr(pct + 2, '%')) return -EINVAL;
    unsigned long *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
    if (!inuse) return -ENOMEM;
    struct net_device *d;
    for_each_netdev(net, d) {
      struct name_node *alt;
      if (d->primary_name_node) {
        list_for_each_entry(alt, &d->primary_name_node->list, list) {
          int n = parse_unit(tmpl, alt->name);
          if (n >= 0) __set_bit((unsigned int)n, inuse);
        }
      }
      int n = parse_unit(tmpl, d->name);
      if (n >= 0) __set_bit((unsigned int)n, inuse);
    }
    unit = (int)find_first_zero_bit(inuse, UNIT_MAX);
    free_page((unsigned long)inuse);
  }
  char buf[NETDEV_NAME_SIZE];
  print_template(buf, tmpl, unit);
  if (netdev_name_in_use(net, buf)) return -ENFILE;
  strscpy(res, buf, NETDEV_NAME_SIZE);
  return unit;
}

} // namespace

int dev_alloc_name(struct net_device *dev, const char *name) {
  return device_name_allocate(dev_net(dev), name, dev->name);
}

int device_name_validate_and_set(struct net_namespace *net, struct net_device *dev, const char *want) {
  if (!dev_valid_name(want)) return -EINVAL;
  if (strchr(want, '%')) return device_name_allocate(net, want, dev->name);
  if (netdev_name_in_use(net, want)) return -EEXIST;
  if (want != dev->name) strscpy(dev->name, want, NETDEV_NAME_SIZE);
  return 0;
}

const char *netdev_name(const struct net_device *dev) {
  if (!dev->name[0] || strchr(dev->name, '%')) return "(unnamed net_device)";
  return dev->name;
}

const char *netdev_reg_state(const struct net_device *dev) {
  switch (dev->reg_state) {
  case NETREG_UNINITIALIZED: return " (uninitialized)";
  case NETREG_REGISTERED: return "";
  case NETREG_UNREGISTERING: return " (unregistering)";
  case NETREG_UNREGISTERED: return " (unregistered)";
  case NETREG_RELEASED: return " (released)";
  case NETREG_DUMMY: return " (dummy)";
  }
  if (!unknown_state_warned) {
    unknown_state_warned = true;
    WARN(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
  }
  return " (unknown)";
}

// ---- allocation ------------------------------------------------------------------------------------

void netdev_freemem(struct net_device *dev) { kvfree((char *)dev - dev->alloc_pad); }

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type,
                                    void (*setup)(struct net_device *dev), unsigned int txqs, unsigned int rxqs) {
  BUG_ON(strlen(name) >= NETDEV_NAME_SIZE);
  if (txqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
    return nullptr;
  }
  if (rxqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
    return nullptr;
  }
  if (txqs > 65535 || rxqs > 65535) return nullptr;
  constexpr gfp_t gfp = GFP_KERNEL | __GFP_ZERO | __GFP_RETRY_MAYFAIL;
  size_t alloc_size = sizeof(struct net_device);
  if (sizeof_priv) alloc_size = ((alloc_size + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1)) + (size_t)sizeof_priv;
  alloc_size += NETDEV_ALIGN - 1;
  char *p = (char *)kvmalloc_node(alloc_size, gfp, -1);
  if (!p) return nullptr;
  struct net_device *dev = (struct net_device *)(((unsigned long)p + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
  dev->alloc_pad = (u16)((char *)dev - p);

  dev->refcount = (int *)kzalloc(sizeof(int), GFP_KERNEL);
  if (!dev->refcount) goto free_dev;
  if (dev_addr_init(dev)) goto free_refcount;
  dev_mc_init(dev);
  dev_uc_init(dev);
  spin_lock_init(&dev->addr_list_lock);

  dev_net_set(dev, &init_net);
  dev->upper_depth = dev->lower_depth = 1;
  dev->gso_size_limit = 65536;
  dev->gso_segment_limit = 65535;
  dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
  INIT_LIST_HEAD(&dev->namespace_link);
  INIT_LIST_HEAD(&dev->napi_instances);
  INIT_LIST_HEAD(&dev->unregister_link);
  INIT_LIST_HEAD(&dev->close_link);
  INIT_LIST_HEAD(&dev->all_taps);
  INIT_LIST_HEAD(&dev->device_taps);
  INIT_LIST_HEAD(&dev->upper_adjacency);
  INIT_LIST_HEAD(&dev->lower_adjacency);
  INIT_LIST_HEAD(&dev->todo_link);
  INIT_LIST_HEAD(&dev->link_watch_link);
  INIT_LIST_HEAD(&dev->notifier_followers);
  INIT_HLIST_NODE(&dev->index_link);

  setup(dev);
  if (!dev->tx_queue_len) {
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = 1000;
  }

  dev->tx_queue_count = dev->real_tx_queue_count = txqs;
  dev->tx_queue_array = (struct tx_queue *)kvmalloc_node(txqs * sizeof(struct tx_queue), gfp, -1);
  if (!dev->tx_queue_array) goto free_all;
  for (unsigned int i = 0; i < txqs; i++) {
    dev->tx_queue_array[i].dev = dev;
    dev->tx_queue_array[i].lock_owner_cpu = -1;
    dql_init(&dev->tx_queue_array[i].dql, HZ);
  }
  dev->rx_queue_count = dev->real_rx_queue_count = rxqs;
  dev->rx_queue_array = (struct rx_queue *)kvmalloc_node(rxqs * sizeof(struct rx_queue), gfp, -1);
  if (!dev->rx_queue_array) goto free_all;
  for (unsigned int i = 0; i < rxqs; i++) {
    dev->rx_queue_array[i].dev = dev;
    dev->rx_queue_array[i].index = i;
    memset(&dev->rx_queue_array[i].xdp_rxq, 0, sizeof(struct xdp_rxq_info));
    if (xdp_rxq_info_reg(&dev->rx_queue_array[i].xdp_rxq, dev, i) < 0) {
      // Only the queues registered so far go back, newest first.
      while (i--) xdp_rxq_info_unreg(&dev->rx_queue_array[i].xdp_rxq);
      kvfree(dev->rx_queue_array);
      dev->rx_queue_array = nullptr;
      goto free_all;
    }
  }

  strscpy(dev->name, name, NETDEV_NAME_SIZE);
  dev->name_assign_type = name_assign_type;
  dev->device_group = 0;
  if (!dev->ethtool_ops) dev->ethtool_ops = &default_ethtool_ops;
  dev->nf_ingress_hooks = nullptr;
  return dev;

free_all:
  free_netdev(dev);
  return nullptr;
free_refcount:
  kfree(dev->refcount);
free_dev:
  kvfree(p);
  return nullptr;
}

int init_dummy_netdev(struct net_device *dev) {
  memset(dev, 0, sizeof(*dev));
  dev->reg_state = NETREG_DUMMY;
  INIT_LIST_HEAD(&dev->napi_instances);
  set_bit(LINK_PRESENT, &dev->link_state_bits);
  set_bit(LINK_RUNNING, &dev->link_state_bits);
  dev_net_set(dev, &init_net);
  return 0;
}

void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops) {
  if (dev->ethtool_ops == &default_ethtool_ops) dev->ethtool_ops = ops;
}

void free_netdev(struct net_device *dev) {
  if (dev->reg_state == NETREG_UNREGISTERING) {
    DEV_ASSERT_RTNL();
    dev->free_on_unregister = true;
    return;
  }
  kvfree(dev->tx_queue_array);
  dev->tx_queue_array = nullptr;
  if (dev->rx_queue_array)
    for (unsigned int i = 0; i < dev->rx_queue_count; i++) xdp_rxq_info_unreg(&dev->rx_queue_array[i].xdp_rxq);
  kvfree(dev->rx_queue_array);
  dev->rx_queue_array = nullptr;
  kfree(dev->ingress_queue);
  dev->ingress_queue = nullptr;
  dev_addr_flush(dev);
  struct napi_instance *napi, *tmp;
  list_for_each_entry_safe(napi, tmp, &dev->napi_instances, dev_link) netif_napi_del(napi);
  kfree(dev->refcount);
  dev->refcount = nullptr;
  kfree(dev->xdp_bulk_queue);
  dev->xdp_bulk_queue = nullptr;
  if (dev->reg_state == NETREG_UNINITIALIZED) {
    // Never registered: no device-model node was made, the memory goes now.
    kfree(dev->ifalias);
    dev->ifalias = nullptr;
    netdev_freemem(dev);
    return;
  }
  BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
  dev->reg_state = NETREG_RELEASED;
  // Registration made the node; its last reference frees the record.
  put_device(&dev->dev_node);
}

// ---- indexes and registration -------------------------------------------------------------------------

int dev_index_reserve(struct net_namespace *net, int ifindex) {
  if (ifindex) return __dev_get_by_index(net, ifindex) ? -EBUSY : ifindex;
  int candidate = net->last_ifindex;
  for (;;) {
    candidate = candidate == 0x7fffffff ? 1 : candidate + 1;
    if (candidate <= 0) candidate = 1;
    if (!__dev_get_by_index(net, candidate)) break;
  }
  net->last_ifindex = candidate;
  return candidate;
}

void list_netdevice(struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  spin_lock_bh(&dev_base_lock);
  list_add_tail(&dev->namespace_link, &net->device_list);
  netdev_name_node_add(net, dev->primary_name_node);
  hlist_add_head(&dev->index_link, dev_index_bucket(net, dev->ifindex));
  spin_unlock_bh(&dev_base_lock);
  dev_list_seq_bump(net);
}

namespace {

int registration_uninit(struct net_device *dev, int err) {
  if (dev->driver_ops && dev->driver_ops->ndo_uninit) dev->driver_ops->ndo_uninit(dev);
  if (dev->private_destructor) dev->private_destructor(dev);
  netdev_name_node_free(dev->primary_name_node);
  dev->primary_name_node = nullptr;
  return err;
}

} // namespace

void unlist_netdevice(struct net_device *dev) {
  spin_lock_bh(&dev_base_lock);
  list_del_init(&dev->namespace_link);
  netdev_name_node_del(dev->primary_name_node);
  hlist_del_init(&dev->index_link);
  spin_unlock_bh(&dev_base_lock);
  dev_list_seq_bump(dev_net(dev));
}

int register_netdevice(struct net_device *dev) {
  struct net_namespace *net = dev_net(dev);
  BUG_ON(dev_boot_phase);
  DEV_ASSERT_RTNL();
  BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
  BUG_ON(!net);

  int ret = ethtool_validate_ops_table(dev->ethtool_ops);
  if (ret) return ret;
  ret = device_name_validate_and_set(net, dev, dev->name);
  if (ret < 0) return ret;

  dev->primary_name_node = netdev_name_node_alloc(dev, dev->name);
  if (!dev->primary_name_node) return -ENOMEM;

  const struct netdev_driver_ops *ops = dev->driver_ops;
  if (ops && ops->ndo_init) {
    ret = ops->ndo_init(dev);
    if (ret) {
      if (ret > 0) ret = -EIO;
      netdev_name_node_free(dev->primary_name_node);
      dev->primary_name_node = nullptr;
      return ret;
    }
  }

  if (((dev->hw_feature_mask | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
      (!ops || !ops->ndo_vlan_rx_add_vid || !ops->ndo_vlan_rx_kill_vid)) {
    printk(KERN_WARNING "netdevice: %s%s: Buggy VLAN acceleration in driver!\n", netdev_name(dev),
           netdev_reg_state(dev));
    return registration_uninit(dev, -EINVAL);
  }

  ret = dev_index_reserve(net, dev->ifindex);
  if (ret < 0) return registration_uninit(dev, ret);
  dev->ifindex = ret;

  // The core's feature defaults: generic segmentation and receive offload.
  dev->hw_feature_mask |= NETIF_F_GSO | NETIF_F_GRO;
  dev->features |= NETIF_F_GSO | NETIF_F_GRO;
  dev->hw_feature_mask |= NETIF_F_GRO_FRAGLIST;
  if (ops && ops->ndo_udp_tunnel_add) {
    dev->hw_feature_mask |= NETIF_F_RX_UDP_TUNNEL_PORT;
    dev->features |= NETIF_F_RX_UDP_TUNNEL_PORT;
  }
  dev->requested_features = dev->features & dev->hw_feature_mask;
  if (!(dev->flags & IFF_LOOPBACK)) dev->hw_feature_mask |= NETIF_F_NOCACHE_COPY;
  netdev_features_t *sets[] = {&dev->hw_feature_mask, &dev->vlan_inherit_features, &dev->encap_features,
                               &dev->mpls_feature_mask};
  for (netdev_features_t *set : sets)
    if (*set & NETIF_F_TSO) *set |= NETIF_F_TSO_MANGLEID;
  dev->vlan_inherit_features |= NETIF_F_HIGHDMA;
  dev->encap_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
  dev->mpls_feature_mask |= NETIF_F_SG;

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
  if (ret) return registration_uninit(dev, ret);

  ret = netdev_sysfs_register(dev);
  if (ret) {
    dev->reg_state = NETREG_UNREGISTERED;
    return registration_uninit(dev, ret);
  }
  dev->reg_state = NETREG_REGISTERED;
  // The fix-ups apply from the start; nobody is told of changes here.
  netdev_recompute_features(dev);

  set_bit(LINK_PRESENT, &dev->link_state_bits);
  link_watch_init_device(dev);
  dev_qdisc_init(dev);
  dev_hold(dev);
  list_netdevice(dev);

  add_device_randomness(dev->address, dev->addr_len);
  if (dev->addr_assign_type == NET_ADDR_PERM) memcpy(dev->permanent_addr, dev->address, dev->addr_len);

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
  if (ret) {
    // The caller frees the device; unregistration must not.
    dev->free_on_unregister = false;
    unregister_netdevice(dev);
    return ret;
  }
  if (!dev->link_kind || dev->link_kind_state == 0) rtnl_link_notify(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
  return 0;
}

int register_netdev(struct net_device *dev) {
  if (rtnl_lock_killable()) return -EINTR;
  int err = register_netdevice(dev);
  rtnl_unlock();
  return err;
}

// ---- small queries ---------------------------------------------------------------------------------------

int dev_get_iflink(const struct net_device *dev) {
  if (dev->driver_ops && dev->driver_ops->ndo_get_iflink) return dev->driver_ops->ndo_get_iflink(dev);
  return dev->ifindex;
}

int netdev_refcnt_read(const struct net_device *dev) { return *dev->refcount; }

const char *netdev_driver_name(const struct net_device *dev) {
  struct device *parent = dev->dev_node.parent;
  if (!parent || !parent->driver || !parent->driver->name) return "";
  return parent->driver->name;
}

int netif_get_num_default_rss_queues(void) { return 1; }
void dev_set_group(struct net_device *dev, int group) { dev->device_group = group; }
void synchronize_net(void) { synchronize_rcu(); }

// ---- boot-time settings ----------------------------------------------------------------------------------

int netdev_boot_setup_check(struct net_device *dev) {
  for (struct boot_setting &s : dev_boot_setup) {
    if (s.name[0] != '\0' && s.name[0] != ' ' && !strcmp(dev->name, s.name)) {
      dev->irq_line = s.irq;
      dev->io_base = s.base_addr;
      dev->io_mem_start = s.mem_start;
      dev->io_mem_end = s.mem_end;
      return 1;
    }
  }
  return 0;
}

unsigned long netdev_boot_base_lookup(const char *prefix, int unit) {
  char name[NETDEV_NAME_SIZE];
  snprintf(name, sizeof(name), "%s%d", prefix, unit);
  if (__dev_get_by_name(&init_net, name)) return 1;
  for (struct boot_setting &s : dev_boot_setup)
    if (!strcmp(name, s.name)) return s.base_addr;
  return 0;
}

int netdev_boot_setup(const char *str) {
  unsigned long ints[4] = {};
  int count = 0;
  const char *p = str;
  // Up to four numbers, then the name.
  while (count < 4 && *p) {
    char *end;
    unsigned long v = simple_strtoul(p, &end, 0);
    if (end == p) break;
    ints[count++] = v;
    p = end;
    if (*p != ',') break;
    p++;
  }
  if (!*p) return 1;
  for (struct boot_setting &s : dev_boot_setup) {
    if (s.name[0] == '\0' || s.name[0] == ' ') {
      memset(&s, 0, sizeof(s));
      s.irq = (u8)ints[0];
      s.base_addr = (u16)ints[1];
      s.mem_start = (u32)ints[2];
      s.mem_end = (u32)ints[3];
      strscpy(s.name, p, sizeof(s.name));
      return 1;
    }
  }
  return 1;
}

namespace {
int __init netdev_boot_setup_param(char *str) { return netdev_boot_setup(str); }
} // namespace
__setup_param("netdev=", netdev_param, netdev_boot_setup_param, 0);
__setup_param("ether=", ether_param, netdev_boot_setup_param, 0);

// ---- start-up ----------------------------------------------------------------------------------------------

namespace {

int netdev_init_net(struct net_namespace *net) {
  if (net != &init_net) INIT_LIST_HEAD(&net->device_list);
  net->name_hash = (struct hlist_head *)kzalloc(NETDEV_HASH_ENTRIES * sizeof(struct hlist_head), GFP_KERNEL);
  if (!net->name_hash) return -ENOMEM;
  net->index_hash = (struct hlist_head *)kzalloc(NETDEV_HASH_ENTRIES * sizeof(struct hlist_head), GFP_KERNEL);
  if (!net->index_hash) {
    kfree(net->name_hash);
    net->name_hash = nullptr;
    return -ENOMEM;
  }
  net->device_notifier_chain = nullptr;
  return 0;
}

void netdev_exit_net(struct net_namespace *net) {
  kfree(net->name_hash);
  kfree(net->index_hash);
  net->name_hash = net->index_hash = nullptr;
  if (net != &init_net) WARN_ON_ONCE(!list_empty(&net->device_list));
}


struct pernet_ops_record netdev_net_ops = {.list = {}, .init = netdev_init_net, .exit = netdev_exit_net};

// The hot-plug state whose "dead" step would move a departed processor's
// queues; with one processor nothing ever departs.
inline constexpr int CPUHP_NET_DEV_DEAD = 31;
int dev_cpu_dead(unsigned int cpu) { return 0; }

int __init net_dev_init(void) {
  BUG_ON(!dev_boot_phase);
  if (dev_proc_init()) return -ENOMEM;
  if (netdev_kobject_init()) return -ENOMEM;
  ptype_registries_init();
  if (register_pernet_subsys(&netdev_net_ops)) return -ENOMEM;
  softnet_state_init();
  link_watch_setup();
  dev_boot_phase = 0;
  // "lo" comes first in every namespace.
  if (register_pernet_device(&loopback_pernet_ops)) return -ENOMEM;
  if (register_pernet_device(&default_device_net_ops)) return -ENOMEM;
  softirq_register_action(NET_TX_SOFTIRQ, net_tx_softirq_action);
  softirq_register_action(NET_RX_SOFTIRQ, net_rx_softirq_action);
  if (__cpuhp_setup_state(CPUHP_NET_DEV_DEAD, "net/dev:dead", false, nullptr, dev_cpu_dead, false) < 0)
    pr_warn("net/dev:dead: cannot install the hot-plug callback\n");
  return 0;
}

} // namespace

subsys_initcall(net_dev_init);
