// Wireless statistics: /proc/net/wireless with one line per device that has
// wireless handlers, and the statistics get command every device answers.
#include "wext_internal.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"

struct iw_statistics *get_wireless_stats(struct net_device *dev) {
  if (dev->wireless_handlers && dev->wireless_handlers->get_wireless_stats)
    return dev->wireless_handlers->get_wireless_stats(dev);
  return nullptr;
}

int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
                           char *extra) {
  struct iw_statistics *stats = get_wireless_stats(dev);
  if (!stats) return -EOPNOTSUPP;
  memcpy(extra, stats, sizeof(*stats));
  wrqu->data.length = sizeof(*stats);
  // A non-zero flags word asks for the updated bits to be cleared.
  if (wrqu->data.flags) stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
  return 0;
}
EXPORT_SYMBOL(iw_handler_get_iwstats);

namespace {

// Signal and noise are unsigned bytes, or dBm values below 0 with IW_QUAL_DBM.
int level_value(u8 v, u8 updated) { return (updated & IW_QUAL_DBM) ? (int)v - 256 : (int)v; }
char mark(u8 updated, u8 bit) { return (updated & bit) ? '.' : ' '; }

void wireless_seq_printf_stats(struct seq_file *seq, struct net_device *dev) {
  static const struct iw_statistics nullstats = {};
  struct iw_statistics *stats = get_wireless_stats(dev);
  const struct iw_statistics *s = stats ? stats : &nullstats;
  u8 up = s->qual.updated;
  seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, s->status, s->qual.qual,
             mark(up, IW_QUAL_QUAL_UPDATED), level_value(s->qual.level, up), mark(up, IW_QUAL_LEVEL_UPDATED),
             level_value(s->qual.noise, up), mark(up, IW_QUAL_NOISE_UPDATED), (int)s->discard.nwid,
             (int)s->discard.code, (int)s->discard.fragment, (int)s->discard.retries, (int)s->discard.misc,
             (int)s->miss.beacon);
  if (stats) stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
}

// Positions: 0 is the header, n the n-th device of the namespace's list.
void *wireless_seq_start(struct seq_file *seq, loff_t *pos) {
  rtnl_lock();
  if (!*pos) return SEQ_START_TOKEN;
  struct net_namespace *net = seq_file_net(seq);
  loff_t n = 0;
  struct net_device *dev;
  for_each_netdev(net, dev) {
    if (++n == *pos) return dev;
  }
  return nullptr;
}

void *wireless_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  struct net_namespace *net = seq_file_net(seq);
  struct list_head *next = v == SEQ_START_TOKEN ? net->device_list.next
                                                : ((struct net_device *)v)->namespace_link.next;
  if (next == &net->device_list) return nullptr;
  return list_entry(next, struct net_device, namespace_link);
}

void wireless_seq_stop(struct seq_file *seq, void *v) { rtnl_unlock(); }

int wireless_dev_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WIRELESS_EXT);
    return 0;
  }
  struct net_device *dev = (struct net_device *)v;
  if (dev->wireless_handlers) wireless_seq_printf_stats(seq, dev);
  return 0;
}

const struct seq_ops wireless_seq_ops = {
    .start = wireless_seq_start,
    .stop = wireless_seq_stop,
    .next = wireless_seq_next,
    .show = wireless_dev_seq_show,
};

} // namespace

int wext_proc_net_init(struct net_namespace *net) {
  if (!proc_create_net("wireless", 0444, net->proc_net, &wireless_seq_ops, sizeof(struct seq_net_private)))
    return -ENOMEM;
  return 0;
}

void wext_proc_net_exit(struct net_namespace *net) { remove_proc_entry("wireless", net->proc_net); }

// The "wireless" directory of a wireless device's sysfs node: its presence
// tells programs that the device is a wireless one.
namespace {
struct sysfs_attribute *wireless_attrs[] = {nullptr};
} // namespace
const struct sysfs_attribute_group wireless_attr_group = {.name = "wireless", .attrs = wireless_attrs};
