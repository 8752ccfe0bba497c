// The IPsec settings of a namespace under net/core, and the device notifier
// that keeps devices with ESP offload out (no state is ever offloaded here).
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/xfrm.h"
#include "xfrm_internal.h"
#include "nolvo/errno.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/sysctl.h"
#include "nolvo/user_namespace.h"

namespace {

const struct sysctl_table ipsec_sysctl_template[] = {
    {"xfrm_aevent_etime", nullptr, 4, 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
    {"xfrm_aevent_rseqth", nullptr, 4, 0644, nullptr, proc_douintvec, nullptr, nullptr, nullptr},
    {"xfrm_larval_drop", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"xfrm_acq_expires", nullptr, 4, 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// ESP hardware offload and ESP transmit-checksum offload.  The device
// feature set of this kernel has no such bits (bits 18 and 19 are TCP
// segmentation with ECN and with mangled ids, which ordinary devices carry),
// so no device can advertise ESP offload and none is refused for it.
constexpr netdev_features_t ESP_OFFLOAD_FEATURE = 0;
constexpr netdev_features_t ESP_TX_CSUM_FEATURE = 0;

int ipsec_device_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  switch (event) {
  case NETDEV_REGISTER:
  case NETDEV_FEAT_CHANGE:
    if (dev->features & (ESP_OFFLOAD_FEATURE | ESP_TX_CSUM_FEATURE)) return NOTIFY_BAD;
    return NOTIFY_DONE;
  case NETDEV_DOWN:
  case NETDEV_UNREGISTER:
    if (dev->features & ESP_OFFLOAD_FEATURE) xfrm_dev_state_flush(dev_net(dev), dev, true);
    return NOTIFY_DONE;
  default:
    return NOTIFY_DONE;
  }
}

struct notifier_block ipsec_device_notifier = {ipsec_device_event, nullptr, 0};

}  // namespace

int ipsec_sysctl_namespace_init(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  ns->sysctl_aevent_etime = 10;
  ns->sysctl_aevent_rseqth = 2;
  ns->sysctl_larval_drop = 1;
  ns->sysctl_acq_expires = 30;
  struct sysctl_table *t = (struct sysctl_table *)kmemdup(ipsec_sysctl_template, sizeof(ipsec_sysctl_template),
                                                          GFP_KERNEL);
  if (!t) return -ENOMEM;
  t[0].data = &ns->sysctl_aevent_etime;
  t[1].data = &ns->sysctl_aevent_rseqth;
  t[2].data = &ns->sysctl_larval_drop;
  t[3].data = &ns->sysctl_acq_expires;
  // Namespaces of other user namespaces see none of the entries.
  if (net->user_ns != &init_user_ns) t[0].name = nullptr;
  ns->sysctl_header = register_net_sysctl(net, "net/core", t);
  if (!ns->sysctl_header) {
    kfree(t);
    return -ENOMEM;
  }
  ns->sysctl_table = t;
  return 0;
}

void ipsec_sysctl_namespace_exit(struct net_namespace *net) {
  struct ipsec_namespace_state *ns = ipsec_net(net);
  unregister_net_sysctl_table(ns->sysctl_header);
  kfree(ns->sysctl_table);
  ns->sysctl_header = nullptr;
  ns->sysctl_table = nullptr;
}

void xfrm_device_events_start(void) { register_netdevice_notifier(&ipsec_device_notifier); }
