// The ethtool ioctl's receive-steering and per-queue commands: flow-hash
// fields and flow classification rules, the RSS indirection table, the
// whole RSS configuration with key, hash function and extra contexts, and
// per-queue interrupt coalescing.  The device's IFF_RXFH_CONFIGURED flag
// says whether a table the user chose is in force.
#include "ioctl_internal.h"
#include "net/netdevice.h"
#include "nolvo/errno.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace ethtool_ioctl {

namespace {

// The number of receive rings, as the driver answers a ring-count query.
int ring_count(struct net_device *dev, u64 *rings) {
  // Callers must have checked that get_rxnfc exists, as both set handlers do. The null third
  // argument means no rule array goes with this query.
  struct rxnfc_record q = {};
  q.cmd = ETHTOOL_GRXRINGS;
  int ret = dev->ethtool_ops->get_rxnfc(dev, &q, nullptr);
  // Any non-zero answer, even a positive one, counts as failure and leaves *rings unwritten, so
  // callers test the result before using the count.
  if (ret) return ret;
  *rings = q.data;
  return 0;
}

// n user entries into indir, each naming an existing ring.
int copy_indir(u32 *indir, const void __user *from, u32 n, u64 rings) {
  if (copy_in(indir, from, (size_t)n * sizeof(u32))) return -EFAULT;
  // The check runs on the kernel's copy, so user memory changing later cannot slip an entry past
  // it. With 4 rings, 0 to 3 pass and 4 fails; with no rings every entry fails.
  for (u32 i = 0; i < n; i++)
    if (indir[i] >= rings) return -EINVAL;
  return 0;
}

// The default table spreads the entries over the rings in turn.  Without
// a ring there is nothing to spread over.
int default_indir(u32 *indir, u32 n, u64 rings) {
  if (!rings) return -EINVAL;
  // With 8 entries and 3 rings the table becomes 0, 1, 2, 0, 1, 2, 0, 1.
  for (u32 i = 0; i < n; i++) indir[i] = (u32)(i % rings);
  return 0;
}

constexpr size_t INDIR_OFFSET = sizeof(struct rxfh_indir_record);
// The table comes first after this record and the key follows it, so the key's offset depends on
// the table's size in bytes.
constexpr size_t RSS_DATA_OFFSET = sizeof(struct rxfh_record);

}  // namespace

int get_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxnfc) return -EOPNOTSUPP;
  struct rxnfc_record info = {};
  size_t info_size = sizeof(info);
  if (cmd == ETHTOOL_GRXFH) {
    // Only this leading part is read, and the same length is written back later, so a caller that
    // passed just the short record has nothing beyond it overwritten.
    info_size = RXNFC_HASH_RECORD_LEN;
    if (copy_in(&info, useraddr, info_size)) return -EFAULT;
    if (info.flow_type & FLOW_RSS) {
      // The request names an RSS context: the whole record is needed.
      info_size = sizeof(info);
      if (copy_in(&info, useraddr, info_size)) return -EFAULT;
      // The second read replaces the first, and user memory may have changed in between. Without
      // this test the full length could be used for a request that no longer names a context.
      if (!(info.flow_type & FLOW_RSS)) return -EINVAL;
    }
  } else if (copy_in(&info, useraddr, info_size)) {
    return -EFAULT;
  }
  // The driver is handed info.cmd, while the choices here rest on cmd; the two must agree or the
  // record length and rule array would not suit the request.
  if (info.cmd != cmd) return -EINVAL;
  u32 *rules = nullptr, n_rules = 0;
  // For other commands, or a zero count, rules stays null and no array is copied out. The array is
  // zeroed, so locations the driver leaves unfilled read as 0.
  if (cmd == ETHTOOL_GRXCLSRLALL && info.rule_cnt) {
    if (info.rule_cnt > RXNFC_MAX_RULES) return -ENOMEM;
    n_rules = info.rule_cnt;
    rules = (u32 *)kvcalloc(n_rules, sizeof(u32), GFP_USER);
    if (!rules) return -ENOMEM;
  }
  int ret = ops->get_rxnfc(dev, &info, rules);
  // A positive result is also success and reaches the caller unchanged unless a copy fails.
  if (ret >= 0) {
    int err = copy_out(useraddr, &info, info_size);
    if (!err && rules) {
      // Never more locations than the array holds, whatever the driver says.
      u32 n = info.rule_cnt < n_rules ? info.rule_cnt : n_rules;
      // With room for 10, a driver count of 25 sends 10 entries and a count of 4 sends 4. The
      // record already copied out still carries the driver's own count.
      err = copy_out(at(useraddr, sizeof(info)), rules, (size_t)n * sizeof(u32));
    }
    if (err) ret = err;
  }
  kvfree(rules);
  return ret;
}

int set_rxnfc(struct net_device *dev, u32 cmd, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->set_rxnfc) return -EOPNOTSUPP;
  struct rxnfc_record info = {};
  // For the short form, the rest of info stays zero when the driver sees it.
  size_t info_size = cmd == ETHTOOL_SRXFH ? RXNFC_HASH_RECORD_LEN : sizeof(info);
  if (copy_in(&info, useraddr, info_size)) return -EFAULT;
  int ret = ops->set_rxnfc(dev, &info);
  if (ret) return ret;
  // An inserted rule tells the caller where it went.
  if (cmd == ETHTOOL_SRXCLSRLINS) return copy_out(useraddr, &info, info_size);
  return 0;
}

int get_rxfh_indir(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->get_rxfh) return -EOPNOTSUPP;
  u32 dev_size = ops->get_rxfh_indir_size(dev);
  if (!dev_size) return -EOPNOTSUPP;
  u32 user_size;
  if (copy_in(&user_size, at(useraddr, 4), sizeof(user_size))) return -EFAULT;
  // The device's size is written before the caller's is judged, so a caller with too little room
  // still learns what is needed. If the device has 128 entries, a caller offering 64 gets 128 back
  // with -EINVAL, and one offering 256 gets 128 entries.
  if (copy_out(at(useraddr, 4), &dev_size, sizeof(dev_size))) return -EFAULT;
  if (!user_size) return 0;  // a size query
  if (user_size < dev_size) return -EINVAL;
  u32 *indir = (u32 *)kvcalloc(dev_size, sizeof(u32), GFP_USER);
  if (!indir) return -ENOMEM;
  int ret = ops->get_rxfh(dev, indir, nullptr, nullptr);
  if (!ret) ret = copy_out(at(useraddr, INDIR_OFFSET), indir, (size_t)dev_size * sizeof(u32));
  kvfree(indir);
  return ret;
}

int set_rxfh_indir(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh_indir_size || !ops->set_rxfh || !ops->get_rxnfc) return -EOPNOTSUPP;
  u32 dev_size = ops->get_rxfh_indir_size(dev);
  if (!dev_size) return -EOPNOTSUPP;
  u32 user_size;
  if (copy_in(&user_size, at(useraddr, 4), sizeof(user_size))) return -EFAULT;
  // Zero asks for the default table; any other size must match exactly, since a partial table is
  // not accepted.
  if (user_size && user_size != dev_size) return -EINVAL;
  u32 *indir = (u32 *)kvcalloc(dev_size, sizeof(u32), GFP_USER);
  if (!indir) return -ENOMEM;
  u64 rings;
  int ret = ring_count(dev, &rings);
  if (!ret)
    ret = user_size ? copy_indir(indir, at(useraddr, INDIR_OFFSET), dev_size, rings)
                    : default_indir(indir, dev_size, rings);
  // The null key and the no-change hash value limit the request to the table.
  if (!ret) ret = ops->set_rxfh(dev, indir, nullptr, ETH_RSS_HASH_NO_CHANGE);
  // The flag moves only once the driver has accepted the table, so a failed request leaves it
  // describing the earlier one.
  if (!ret) {
    if (user_size)
      dev->priv_flags |= IFF_RXFH_CONFIGURED;
    else
      dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
  }
  kvfree(indir);
  return ret;
}

int get_rxfh(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxfh) return -EOPNOTSUPP;
  u32 dev_indir = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
  u32 dev_key = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
  struct rxfh_record rxfh;
  if (copy_in(&rxfh, useraddr, sizeof(rxfh))) return -EFAULT;
  if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32) return -EINVAL;
  if (rxfh.rss_context && !ops->get_rxfh_context) return -EOPNOTSUPP;
  u32 user_indir = rxfh.indir_size, user_key = rxfh.key_size;
  // The caller's sizes are saved first, because the record now goes back with the device's sizes,
  // even when the check below then refuses the request.
  rxfh.indir_size = dev_indir;
  rxfh.key_size = dev_key;
  if (copy_out(useraddr, &rxfh, sizeof(rxfh))) return -EFAULT;
  // A size of zero skips that part. Otherwise it must be exact, whereas get_rxfh_indir also takes
  // a larger one.
  if ((user_indir && user_indir != dev_indir) || (user_key && user_key != dev_key)) return -EINVAL;
  size_t indir_bytes = (size_t)user_indir * sizeof(u32);
  size_t total = indir_bytes + user_key;
  // One buffer holds the table and then the key: 128 entries and a 40-byte key put the key at byte
  // 512 of 552. Asking for the hash function alone gives a total of 0, hence the minimum of one
  // byte.
  u8 *buf = (u8 *)kvzalloc(total ? total : 1, GFP_USER);
  if (!buf) return -ENOMEM;
  u32 *indir = user_indir ? (u32 *)buf : nullptr;
  u8 *key = user_key ? buf + indir_bytes : nullptr;
  u8 hfunc = 0;
  int ret = rxfh.rss_context ? ops->get_rxfh_context(dev, indir, key, &hfunc, rxfh.rss_context)
                             : ops->get_rxfh(dev, indir, key, &hfunc);
  if (!ret) ret = copy_out(at(useraddr, __builtin_offsetof(rxfh_record, hfunc)), &hfunc, sizeof(hfunc));
  if (!ret) ret = copy_out(at(useraddr, RSS_DATA_OFFSET), buf, total);
  kvfree(buf);
  return ret;
}

int set_rxfh(struct net_device *dev, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_rxnfc || !ops->set_rxfh) return -EOPNOTSUPP;
  u32 dev_indir = ops->get_rxfh_indir_size ? ops->get_rxfh_indir_size(dev) : 0;
  u32 dev_key = ops->get_rxfh_key_size ? ops->get_rxfh_key_size(dev) : 0;
  struct rxfh_record rxfh;
  if (copy_in(&rxfh, useraddr, sizeof(rxfh))) return -EFAULT;
  if (rxfh.rsvd8[0] || rxfh.rsvd8[1] || rxfh.rsvd8[2] || rxfh.rsvd32) return -EINVAL;
  if (rxfh.rss_context && !ops->set_rxfh_context) return -EOPNOTSUPP;
  // The table size has three accepted meanings: zero resets the table or deletes a context, the
  // no-change value keeps the table, and the device's own size announces a table from the caller.
  if ((rxfh.indir_size && rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE && rxfh.indir_size != dev_indir) ||
      (rxfh.key_size && rxfh.key_size != dev_key))
    return -EINVAL;
  // A request that keeps the table, gives no key and keeps the hash function changes nothing.
  if (rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE && !rxfh.key_size && rxfh.hfunc == ETH_RSS_HASH_NO_CHANGE)
    return -EINVAL;
  // Size zero still reserves a full table, because the default one is built in the buffer.
  size_t indir_bytes = rxfh.indir_size == ETH_RXFH_INDIR_NO_CHANGE ? 0 : (size_t)dev_indir * sizeof(u32);
  size_t total = indir_bytes + rxfh.key_size;
  u8 *buf = (u8 *)kvzalloc(total ? total : 1, GFP_USER);
  if (!buf) return -ENOMEM;
  u32 *indir = indir_bytes ? (u32 *)buf : nullptr;
  u8 *key = rxfh.key_size ? buf + indir_bytes : nullptr;
  // The driver gets a pointer to this copy and may change it, while rxfh.rss_context keeps what
  // the caller asked for and decides the flag below.
  u32 context = rxfh.rss_context;
  bool del = !rxfh.indir_size && context;
  u64 rings;
  int ret = ring_count(dev, &rings);
  // On a delete neither branch runs, and the table stays zeroed.
  if (!ret && indir) {
    if (rxfh.indir_size)
      ret = copy_indir(indir, at(useraddr, RSS_DATA_OFFSET), dev_indir, rings);
    else if (!context)
      ret = default_indir(indir, dev_indir, rings);
  }
  // The key's user offset follows indir_bytes, not the size the caller gave. For a 128-entry
  // device it lies 512 bytes into the data even when indir_size is zero, and at the very start
  // when the table is kept.
  if (!ret && key && copy_in(key, at(useraddr, RSS_DATA_OFFSET + indir_bytes), rxfh.key_size)) ret = -EFAULT;
  if (!ret) {
    ret = context ? ops->set_rxfh_context(dev, indir, key, rxfh.hfunc, &context, del)
                  : ops->set_rxfh(dev, indir, key, rxfh.hfunc);
  }
  if (!ret) {
    // A failed copy here returns -EFAULT, yet the flag is still updated, because the driver has
    // already applied the change. Requests for an extra context leave the flag alone.
    ret = copy_out(at(useraddr, __builtin_offsetof(rxfh_record, rss_context)), &context, sizeof(context));
    if (!rxfh.rss_context) {
      if (!rxfh.indir_size)
        dev->priv_flags &= ~IFF_RXFH_CONFIGURED;
      else if (rxfh.indir_size != ETH_RXFH_INDIR_NO_CHANGE)
        dev->priv_flags |= IFF_RXFH_CONFIGURED;
    }
  }
  kvfree(buf);
  return ret;
}

namespace {

constexpr size_t QUEUE_RECORDS_OFFSET = sizeof(struct per_queue_record);

int per_queue_get(struct net_device *dev, const struct per_queue_record *pq, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  if (!ops->get_per_queue_coalesce) return -EOPNOTSUPP;
  // Records are packed by slot, not by queue number: a mask with bits 1 and 3 puts queue 1 in slot
  // 0 and queue 3 in slot 1. Queue 37 is bit 5 of mask word 1.
  size_t slot = 0;
  for (u32 q = 0; q < MAX_NUM_QUEUE; q++) {
    if (!((pq->queue_mask[q / 32] >> (q % 32)) & 1)) continue;
    struct coalesce_record c = {};
    c.cmd = ETHTOOL_GCOALESCE;
    int ret = ops->get_per_queue_coalesce(dev, q, &c);
    // Records of earlier queues have already reached the caller when a later one fails.
    if (ret) return ret;
    if (copy_out(at(useraddr, QUEUE_RECORDS_OFFSET + slot * sizeof(c)), &c, sizeof(c))) return -EFAULT;
    slot++;
  }
  return 0;
}

int per_queue_set(struct net_device *dev, const struct per_queue_record *pq, void __user *useraddr) {
  const struct ethtool_ops *ops = dev->ethtool_ops;
  // Reading is required as well as setting, because the old settings are the only means of undoing
  // a partial change.
  if (!ops->set_per_queue_coalesce || !ops->get_per_queue_coalesce) return -EOPNOTSUPP;
  size_t n = 0;
  // One backup per set bit keeps slot below n throughout the loop.
  for (u32 w : pq->queue_mask) n += (size_t)__builtin_popcount(w);
  if (!n) return 0;
  struct coalesce_record *backup = (struct coalesce_record *)kvcalloc(n, sizeof(*backup), GFP_USER);
  if (!backup) return -ENOMEM;
  u32 queues_done[MAX_NUM_QUEUE / 32] = {};
  size_t slot = 0;
  int ret = 0;
  for (u32 q = 0; q < MAX_NUM_QUEUE && !ret; q++) {
    if (!((pq->queue_mask[q / 32] >> (q % 32)) & 1)) continue;
    // The old settings must be saved before the driver is given new ones.
    ret = ops->get_per_queue_coalesce(dev, q, &backup[slot]);
    if (ret) break;
    struct coalesce_record c;
    if (copy_in(&c, at(useraddr, QUEUE_RECORDS_OFFSET + slot * sizeof(c)), sizeof(c))) {
      ret = -EFAULT;
      break;
    }
    if (!ethtool_coalesce_params_ok(dev, &c)) {
      ret = -EOPNOTSUPP;
      break;
    }
    ret = ops->set_per_queue_coalesce(dev, q, &c);
    if (ret) break;
    // A queue is marked only after the driver accepts it, so the failing queue is not among those
    // put back.
    queues_done[q / 32] |= 1u << (q % 32);
    slot++;
  }
  if (ret) {
    // Put back every queue changed before the failing one.
    slot = 0;
    // Walking upwards again makes slot match the order of saving. If queues 1, 3 and 5 are asked
    // for and 5 fails, backup 0 returns to queue 1 and backup 1 to queue 3. Results are ignored so
    // that the first error is the one reported.
    for (u32 q = 0; q < MAX_NUM_QUEUE; q++) {
      if (!((queues_done[q / 32] >> (q % 32)) & 1)) continue;
      (void)ops->set_per_queue_coalesce(dev, q, &backup[slot++]);
    }
  }
  kvfree(backup);
  return ret;
}

}  // namespace

int per_queue(struct net_device *dev, void __user *useraddr, u32 sub_cmd) {
  struct per_queue_record pq;
  if (copy_in(&pq, useraddr, sizeof(pq))) return -EFAULT;
  // The record is read afresh from user memory, so its sub-command must still be the one the
  // dispatcher acted on.
  if (pq.sub_command != sub_cmd) return -EINVAL;
  switch (sub_cmd) {
  case ETHTOOL_GCOALESCE: return per_queue_get(dev, &pq, useraddr);
  case ETHTOOL_SCOALESCE: return per_queue_set(dev, &pq, useraddr);
  default: return -EOPNOTSUPP;
  }
}

}  // namespace ethtool_ioctl
