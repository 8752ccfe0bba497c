// The hardware address lists of a device: its own addresses, the unicast
// and the multicast addresses it must accept, their reference counts and
// the syncing of an upper device's lists to a lower device or a driver.
#include "dev_internal.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#define ADDR_ASSERT_RTNL() DEV_ASSERT_RTNL_AT("net/core/dev_addr_lists")

namespace {

int hw_addr_create(struct netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global,
                   bool sync) {
  if (addr_len > (int)MAX_ADDR_LEN) return -EINVAL;
  struct hw_addr_entry *ha = (struct hw_addr_entry *)kmalloc(sizeof(*ha), GFP_ATOMIC);
  if (!ha) return -ENOMEM;
  memset(ha->addr, 0, sizeof(ha->addr));
  memcpy(ha->addr, addr, (size_t)addr_len);
  ha->type = type;
  ha->refcount = 1;
  ha->global_use = global;
  ha->synced = sync ? 1 : 0;
  ha->sync_cnt = 0;
  list_add_tail(&ha->list, &list->list);
  list->count++;
  return 0;
}

int hw_addr_add_ex(struct netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync,
                   bool exclusive) {
  if (addr_len > (int)MAX_ADDR_LEN) return -EINVAL;
  struct hw_addr_entry *ha;
  list_for_each_entry(ha, &list->list, list) {
    if (!memcmp(ha->addr, addr, (size_t)addr_len) && ha->type == type) {
      if (global) {
        if (ha->global_use) return 0;
        ha->global_use = true;
      }
      if (sync) {
        if (ha->synced && exclusive) return -EEXIST;
        ha->synced++;
      }
      ha->refcount++;
      return 0;
    }
  }
  return hw_addr_create(list, addr, addr_len, type, global, sync);
}

int hw_addr_add(struct netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type) {
  return hw_addr_add_ex(list, addr, addr_len, type, false, false, false);
}

int hw_addr_del_entry(struct netdev_hw_addr_list *list, struct hw_addr_entry *ha, bool global, bool sync) {
  if (global && !ha->global_use) return -ENOENT;
  if (sync && !ha->synced) return -ENOENT;
  if (global) ha->global_use = false;
  if (sync) ha->synced--;
  if (--ha->refcount) return 0;
  list_del(&ha->list);
  kfree_rcu(ha, rcu);
  list->count--;
  return 0;
}

int hw_addr_del_ex(struct netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global,
                   bool sync) {
  if (addr_len > (int)MAX_ADDR_LEN) return -EINVAL;
  struct hw_addr_entry *ha;
  list_for_each_entry(ha, &list->list, list) {
    if (!memcmp(ha->addr, addr, (size_t)addr_len) && (ha->type == type || !type))
      return hw_addr_del_entry(list, ha, global, sync);
  }
  return -ENOENT;
}

int hw_addr_del(struct netdev_hw_addr_list *list, const u8 *addr, int addr_len, u8 type) {
  return hw_addr_del_ex(list, addr, addr_len, type, false, false);
}

int hw_addr_sync_one(struct netdev_hw_addr_list *to, struct hw_addr_entry *ha, int addr_len) {
  int err = hw_addr_add_ex(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt != 0);
  if (err && err != -EEXIST) return err;
  if (!err) {
    ha->sync_cnt++;
    ha->refcount++;
  }
  return 0;
}

void hw_addr_unsync_one(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, struct hw_addr_entry *ha,
                        int addr_len) {
  if (hw_addr_del_ex(to, ha->addr, addr_len, ha->type, false, true)) return;
  ha->sync_cnt--;
  hw_addr_del_entry(from, ha, false, false);
}

void hw_addr_flush(struct netdev_hw_addr_list *list) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    list_del(&ha->list);
    kfree_rcu(ha, rcu);
    list->count--;
  }
}

int sync_multiple(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &from->list, list) {
    if (ha->sync_cnt == ha->refcount) {
      hw_addr_unsync_one(to, from, ha, addr_len);
    } else {
      int err = hw_addr_sync_one(to, ha, addr_len);
      if (err) return err;
    }
  }
  return 0;
}

} // namespace

void __hw_addr_init(struct netdev_hw_addr_list *list) {
  INIT_LIST_HEAD(&list->list);
  list->count = 0;
}

int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &from->list, list) {
    if (!ha->sync_cnt) {
      int err = hw_addr_sync_one(to, ha, addr_len);
      if (err) return err;
    } else if (ha->refcount == 1) {
      hw_addr_unsync_one(to, from, ha, addr_len);
    }
  }
  return 0;
}

void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &from->list, list) {
    if (ha->sync_cnt) hw_addr_unsync_one(to, from, ha, addr_len);
  }
}

int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                       int (*sync)(struct net_device *, const unsigned char *),
                       int (*unsync)(struct net_device *, const unsigned char *)) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (!ha->sync_cnt || ha->refcount != 1) continue;
    if (unsync && unsync(dev, ha->addr)) continue;
    ha->sync_cnt--;
    hw_addr_del_entry(list, ha, false, false);
  }
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (ha->sync_cnt) continue;
    int err = sync(dev, ha->addr);
    if (err) return err;
    ha->sync_cnt++;
    ha->refcount++;
  }
  return 0;
}

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                          int (*unsync)(struct net_device *, const unsigned char *)) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (!ha->sync_cnt) continue;
    if (unsync && unsync(dev, ha->addr)) continue;
    ha->sync_cnt--;
    hw_addr_del_entry(list, ha, false, false);
  }
}

int __hw_addr_ref_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                           int (*sync)(struct net_device *, const unsigned char *, int),
                           int (*unsync)(struct net_device *, const unsigned char *, int)) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (2 * ha->sync_cnt <= ha->refcount) continue;
    int ref_cnt = ha->refcount - ha->sync_cnt;
    if (unsync && unsync(dev, ha->addr, ref_cnt)) continue;
    ha->refcount = 2 * ref_cnt + 1;
    ha->sync_cnt = ref_cnt;
    hw_addr_del_entry(list, ha, false, false);
  }
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (2 * ha->sync_cnt >= ha->refcount) continue;
    int ref_cnt = ha->refcount - ha->sync_cnt;
    int err = sync(dev, ha->addr, ref_cnt);
    if (err) return err;
    ha->refcount = 2 * ref_cnt;
    ha->sync_cnt = ref_cnt;
  }
  return 0;
}

void __hw_addr_ref_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                              int (*unsync)(struct net_device *, const unsigned char *, int)) {
  struct hw_addr_entry *ha, *tmp;
  list_for_each_entry_safe(ha, tmp, &list->list, list) {
    if (!ha->sync_cnt) continue;
    if (unsync && unsync(dev, ha->addr, ha->sync_cnt)) continue;
    ha->refcount -= ha->sync_cnt - 1;
    ha->sync_cnt = 0;
    hw_addr_del_entry(list, ha, false, false);
  }
}

// ---- the device-address list --------------------------------------------------------------------------------

int dev_addr_init(struct net_device *dev) {
  static const u8 zero[MAX_ADDR_LEN] = {};
  __hw_addr_init(&dev->dev_addrs);
  int err = hw_addr_add(&dev->dev_addrs, zero, sizeof(zero), NETDEV_HW_ADDR_T_LAN);
  if (!err) dev->address = list_first_entry(&dev->dev_addrs.list, struct hw_addr_entry, list)->addr;
  return err;
}

void dev_addr_flush(struct net_device *dev) {
  hw_addr_flush(&dev->dev_addrs);
  dev->address = nullptr;
}

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type) {
  ADDR_ASSERT_RTNL();
  int err = dev_pre_changeaddr_notify(dev, (const char *)addr, nullptr);
  if (err) return err;
  err = hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type) {
  ADDR_ASSERT_RTNL();
  if (dev->addr_len > MAX_ADDR_LEN) return -EINVAL;
  struct hw_addr_entry *ha = list_first_entry(&dev->dev_addrs.list, struct hw_addr_entry, list);
  // The current address cannot go.
  if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1) return -ENOENT;
  int err = hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
  if (!err) call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return err;
}

// ---- unicast and multicast -------------------------------------------------------------------------------------

namespace {

int dev_list_add(struct net_device *dev, struct netdev_hw_addr_list *list, const u8 *addr, u8 type, bool global,
                 bool exclusive) {
  spin_lock_bh(&dev->addr_list_lock);
  int err;
  if (exclusive) {
    err = dev->addr_len > MAX_ADDR_LEN ? -EINVAL : 0;
    struct hw_addr_entry *ha;
    list_for_each_entry(ha, &list->list, list) {
      if (err) break;
      if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type) {
        err = -EEXIST;
        break;
      }
    }
    if (!err) err = hw_addr_create(list, addr, dev->addr_len, type, true, false);
  } else {
    err = hw_addr_add_ex(list, addr, dev->addr_len, type, global, false, false);
  }
  if (!err) rx_mode_update_locked(dev);
  spin_unlock_bh(&dev->addr_list_lock);
  return err;
}

int dev_list_del(struct net_device *dev, struct netdev_hw_addr_list *list, const u8 *addr, u8 type, bool global) {
  spin_lock_bh(&dev->addr_list_lock);
  int err = hw_addr_del_ex(list, addr, dev->addr_len, type, global, false);
  if (!err) rx_mode_update_locked(dev);
  spin_unlock_bh(&dev->addr_list_lock);
  return err;
}

int dev_list_sync(struct net_device *to, struct netdev_hw_addr_list *tl, struct net_device *from,
                  struct netdev_hw_addr_list *fl, bool multiple) {
  if (to->addr_len != from->addr_len) return -EINVAL;
  spin_lock(&to->addr_list_lock);
  int err = multiple ? sync_multiple(tl, fl, to->addr_len) : __hw_addr_sync(tl, fl, to->addr_len);
  if (!err) rx_mode_update_locked(to);
  spin_unlock(&to->addr_list_lock);
  return err;
}

void dev_list_unsync(struct net_device *to, struct netdev_hw_addr_list *tl, struct net_device *from,
                     struct netdev_hw_addr_list *fl) {
  if (to->addr_len != from->addr_len) return;
  spin_lock_bh(&from->addr_list_lock);
  spin_lock(&to->addr_list_lock);
  __hw_addr_unsync(tl, fl, to->addr_len);
  rx_mode_update_locked(to);
  spin_unlock(&to->addr_list_lock);
  spin_unlock_bh(&from->addr_list_lock);
}

void dev_list_flush(struct net_device *dev, struct netdev_hw_addr_list *list) {
  spin_lock_bh(&dev->addr_list_lock);
  hw_addr_flush(list);
  spin_unlock_bh(&dev->addr_list_lock);
}

} // namespace

int dev_uc_add(struct net_device *dev, const unsigned char *addr) {
  return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false, false);
}
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr) {
  return dev_list_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, true, true);
}
int dev_uc_del(struct net_device *dev, const unsigned char *addr) {
  return dev_list_del(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_sync(struct net_device *to, struct net_device *from) {
  return dev_list_sync(to, &to->uc, from, &from->uc, false);
}
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from) {
  return dev_list_sync(to, &to->uc, from, &from->uc, true);
}
void dev_uc_unsync(struct net_device *to, struct net_device *from) { dev_list_unsync(to, &to->uc, from, &from->uc); }
void dev_uc_flush(struct net_device *dev) { dev_list_flush(dev, &dev->uc); }
void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }

int dev_mc_add(struct net_device *dev, const unsigned char *addr) {
  return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false, false);
}
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr) {
  return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, false);
}
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr) {
  return dev_list_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true, true);
}
int dev_mc_del(struct net_device *dev, const unsigned char *addr) {
  return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr) {
  return dev_list_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_sync(struct net_device *to, struct net_device *from) {
  return dev_list_sync(to, &to->mc, from, &from->mc, false);
}
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from) {
  return dev_list_sync(to, &to->mc, from, &from->mc, true);
}
void dev_mc_unsync(struct net_device *to, struct net_device *from) { dev_list_unsync(to, &to->mc, from, &from->mc); }
void dev_mc_flush(struct net_device *dev) { dev_list_flush(dev, &dev->mc); }
void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }
