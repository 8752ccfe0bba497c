// /proc/net/vlan: "config" lists the namespace's VLAN devices, and one
// file per VLAN device shows its id, flags, counters and priority maps.
#include "nolvo/if_vlan.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

constexpr const char *vlan_name_type_str[] = {
    "VLAN_NAME_TYPE_PLUS_VID",
    "VLAN_NAME_TYPE_RAW_PLUS_VID",
    "VLAN_NAME_TYPE_PLUS_VID_NO_PAD",
    "VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD",
};

int vlan_config_show(struct seq_file *seq, void *) {
  struct net_namespace *net = seq_file_single_net(seq);
  u16 type = vlan_ns_of(net)->name_type;
  seq_puts(seq, "VLAN Dev name\t | VLAN ID\n");
  seq_printf(seq, "Name-Type: %s\n", type < 4 ? vlan_name_type_str[type] : "UNKNOWN");
  rtnl_lock();
  struct net_device *dev;
  list_for_each_entry(dev, &net->device_list, namespace_link) {
    if (!is_vlan_dev(dev)) continue;
    const struct vlan_dev_state *vlan = vlan_dev_priv(dev);
    seq_printf(seq, "%-15s| %d  | %s\n", dev->name, vlan->vlan_id, vlan->real_dev->name);
  }
  rtnl_unlock();
  return 0;
}

int vlandev_seq_show(struct seq_file *seq, void *) {
  struct net_device *vlandev = (struct net_device *)seq->private_data;
  const struct vlan_dev_state *vlan = vlan_dev_priv(vlandev);
  struct rtnl_link_stats64 temp = {};
  const struct rtnl_link_stats64 *stats = dev_get_stats(vlandev, &temp);
  seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", vlandev->name, vlan->vlan_id,
             (int)(vlan->flags & 1), (unsigned short)vlandev->priv_flags);
  const char fmt64[] = "%30s %12llu\n";
  seq_printf(seq, fmt64, "total frames received", (unsigned long long)stats->rx_packets);
  seq_printf(seq, fmt64, "total bytes received", (unsigned long long)stats->rx_bytes);
  seq_printf(seq, fmt64, "Broadcast/Multicast Rcvd", (unsigned long long)stats->multicast);
  seq_puts(seq, "\n");
  seq_printf(seq, fmt64, "total frames transmitted", (unsigned long long)stats->tx_packets);
  seq_printf(seq, fmt64, "total bytes transmitted", (unsigned long long)stats->tx_bytes);
  seq_printf(seq, "Device: %s", vlan->real_dev->name);
  const u32 *in = vlan->ingress_priority_map;
  seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", in[0], in[1], in[2],
             in[3], in[4], in[5], in[6], in[7]);
  seq_printf(seq, " EGRESS priority mappings: ");
  for (const struct vlan_egress_mapping *bucket : vlan->egress_priority_map) {
    for (const struct vlan_egress_mapping *mp = bucket; mp; mp = mp->next)
      seq_printf(seq, "%u:%hu ", mp->skb_priority, (unsigned short)((mp->vlan_qos >> VLAN_PRIO_SHIFT) & 7));
  }
  seq_puts(seq, "\n");
  return 0;
}

} // namespace

void vlan_proc_cleanup(struct net_namespace *net) {
  struct vlan_ns_state *vn = vlan_ns_of(net);
  if (vn->proc_vlan_conf) remove_proc_entry("config", vn->proc_vlan_dir);
  if (vn->proc_vlan_dir) remove_proc_entry("vlan", net->proc_net);
  vn->proc_vlan_conf = nullptr;
  vn->proc_vlan_dir = nullptr;
}

int vlan_proc_init(struct net_namespace *net) {
  struct vlan_ns_state *vn = vlan_ns_of(net);
  vn->proc_vlan_dir = proc_mkdir_data("vlan", 0, net->proc_net, net);
  if (vn->proc_vlan_dir)
    vn->proc_vlan_conf = proc_create_net_single("config", 0600, vn->proc_vlan_dir, vlan_config_show, nullptr);
  if (!vn->proc_vlan_conf) {
    pr_err("8021q: can't create entry in proc filesystem!\n");
    vlan_proc_cleanup(net);
    return -ENOBUFS;
  }
  return 0;
}

int vlan_proc_add_dev(struct net_device *vlandev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(vlandev);
  struct vlan_ns_state *vn = vlan_ns_of(dev_net(vlandev));
  if (!strcmp(vlandev->name, "config")) return -EINVAL;
  if (!vn->proc_vlan_dir) return -ENOBUFS;
  vlan->dent = proc_create_single_data(vlandev->name, 0600, vn->proc_vlan_dir, vlandev_seq_show, vlandev);
  return vlan->dent ? 0 : -ENOBUFS;
}

void vlan_proc_rem_dev(struct net_device *vlandev) {
  struct vlan_dev_state *vlan = vlan_dev_priv(vlandev);
  if (vlan->dent) proc_remove(vlan->dent);
  vlan->dent = nullptr;
}
