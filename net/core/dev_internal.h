// What the files of the device core share among themselves.
#pragma once

#include "net/netdevice.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/rwsem.h"
#include "nolvo/spinlock.h"

// The lock checks of the device core name it as the messages expect.
#define DEV_ASSERT_RTNL_AT(source) ASSERT_RTNL_AT(source, __LINE__)
#define DEV_ASSERT_RTNL() DEV_ASSERT_RTNL_AT("net/core/dev")

// The device-list write lock (taken with bottom halves disabled), the
// rename lock and the address lock.
extern spinlock_t dev_base_lock;
extern struct rwsem devnet_rename_sem;
extern struct rwsem dev_addr_sem;

// Name and index hashing.
unsigned int dev_name_bucket(const struct net_namespace *net, const char *name);
static inline struct hlist_head *dev_index_bucket(const struct net_namespace *net, int ifindex) {
  return &net->index_hash[ifindex & (NETDEV_HASH_ENTRIES - 1)];
}
struct name_node *netdev_name_node_alloc(struct net_device *dev, const char *name);
void netdev_name_node_add(struct net_namespace *net, struct name_node *nn);
void netdev_name_node_del(struct name_node *nn);
void netdev_name_node_free(struct name_node *nn);
bool netdev_name_in_use(struct net_namespace *net, const char *name);
void dev_list_seq_bump(struct net_namespace *net);

// Notifier calls with an info record of the caller's.
int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info);
int call_netdevice_notifiers_mtu(unsigned long val, struct net_device *dev, u32 arg);

// The core open and close, without events or messages.
int device_open_core(struct net_device *dev, struct netlink_extended_ack *extack);
void device_close_many_core(struct list_head *head);
int promiscuity_adjust(struct net_device *dev, int inc, bool notify);

// The device's MTU limits: 0, or -22 with the limit named in the ack.
int dev_validate_mtu(const struct net_device *dev, int new_mtu, struct netlink_extended_ack *extack);

// New-link messages to routing-netlink listeners.
void rtnl_link_notify(int type, struct net_device *dev, unsigned int change, gfp_t flags);
// The same for a device moving to another namespace: its id there (as seen
// from the device's namespace) and its index there.
void rtnl_link_notify_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, const int *new_nsid,
                             int new_ifindex);
// A link message built now and sent later (a device being unregistered is
// described while it is still complete).
struct skbuff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, gfp_t flags);
void rtnl_link_notify_send(struct skbuff *skb, struct net_device *dev, gfp_t flags);
// Index reservation and listing in a namespace (registration and moves).
int dev_index_reserve(struct net_namespace *net, int ifindex);
void list_netdevice(struct net_device *dev);
// Moves the notifier blocks that follow a device to its new namespace.
void move_netdevice_notifiers_dev_net(struct net_device *dev, struct net_namespace *net);
// The device's "net" class node and its queue directories.
int netdev_sysfs_register(struct net_device *dev);
void netdev_sysfs_unregister(struct net_device *dev);
int netdev_sysfs_change_owner(struct net_device *dev, struct net_namespace *net_old, struct net_namespace *net_new);
// Registers the "network" namespace type and the "net" class.
int netdev_kobject_init(void);
// Frees the memory of a device record.
void netdev_freemem(struct net_device *dev);

// Start-up of the /proc files.
int dev_proc_init(void);
void unlist_netdevice(struct net_device *dev);

// The namespace-exit steps of the devices (registered at start-up), and
// the queue woken whenever a device finishes its second unregistration phase.
extern struct pernet_ops_record default_device_net_ops;
extern struct wait_queue_head netdev_unregistering_wq;

// Sets up the link watch's work item (device core start-up).
void link_watch_setup(void);

// The traffic-control hooks of the transmit and receive paths: a packet
// classified by the filters a classifier-only qdisc published counts in
// that record's bytes and packets (segments of a super-packet); a dropped
// one counts in its drops.
struct mini_Qdisc;
void tc_hook_count(struct mini_Qdisc *miniq, const struct skbuff *skb);
void tc_hook_count_drop(struct mini_Qdisc *miniq);
