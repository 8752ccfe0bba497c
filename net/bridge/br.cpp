// Start-up of the bridge: the spanning-tree receiver on SAP 0x42, the
// forwarding-database cache, the namespace hooks, the device notifier, the
// routing-netlink link kind and VLAN messages, the multicast-database
// requests and the legacy ioctl hook.
#include "br_netlink.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"

namespace {

// A namespace going away takes its bridges with it, their ports detached
// before the core's own clean-up of the namespace's devices runs.
void br_net_exit(struct net_namespace *net) {
  LIST_HEAD(batch);
  rtnl_lock();
  struct net_device *dev, *n;
  list_for_each_entry_safe(dev, n, &net->device_list, namespace_link) {
    if (dev->priv_flags & IFF_EBRIDGE) br_bridge_delete(dev, &batch);
  }
  unregister_netdevice_many(&batch);
  rtnl_unlock();
}

struct pernet_ops_record br_net_ops = {.exit = br_net_exit};

int br_init(void) {
  int err = stp_proto_register(&br_stp_proto);
  if (err) {
    pr_err("bridge: can't register sap for STP\n");
    return err;
  }
  err = br_fdb_cache_init();
  if (err) goto no_cache;
  err = br_flow_cache_init();
  if (err) goto no_flow_cache;
  err = register_pernet_device(&br_net_ops);
  if (err) goto no_pernet;
  br_fake_dst_ops_init();
  err = register_netdevice_notifier(&br_device_notifier);
  if (err) goto no_notifier;
  err = mdb_netlink_init();
  if (err) goto no_mdb;
  err = br_netlink_init();
  if (err) goto no_netlink;
  brioctl_set(br_ioctl_nodev);
  pr_info("bridge: filtering via arp/ip/ip6tables is no longer available by default. Update your scripts to load "
          "br_netfilter if you need this.\n");
  return 0;
no_netlink:
  mdb_netlink_fini();
no_mdb:
  unregister_netdevice_notifier(&br_device_notifier);
no_notifier:
  unregister_pernet_device(&br_net_ops);
no_pernet:
  br_flow_cache_fini();
no_flow_cache:
  br_fdb_cache_fini();
no_cache:
  stp_proto_unregister(&br_stp_proto);
  return err;
}
device_initcall(br_init);

} // namespace
