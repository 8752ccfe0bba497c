// The namespace-wide walk of an address dump, shared by the address
// families: devices are visited by index-hash chain, and a dump that fills
// its buffer resumes in the next part where it stopped.
#pragma once

#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/skbuff.h"
#include "nolvo/list.h"

// The resume point lives in cb->args: [0] the hash chain, [1] the device's
// place in its chain, [2] the address within that device.  cb->seq is set
// from seq_of() at each chain, so a change between parts marks the dump.
// dump_dev(dev, skip, &pos) puts the device's addresses from the skip'th on
// and returns a negative error when the buffer is full, with pos the first
// one that did not fit (0 when the device has no addresses of the family).
// Returns the bytes in the buffer, or that error when nothing fit.
template <typename SeqOf, typename DumpDev>
int netdev_addr_dump_walk(struct skbuff *skb, struct netlink_dump_cb *cb, struct net_namespace *net, SeqOf seq_of,
                          DumpDev dump_dev) {
  long s_h = cb->args[0], s_idx = cb->args[1], s_ip = cb->args[2], h, idx = 0;
  int err = (int)skb->len;
  for (h = s_h; h < (long)NETDEV_HASH_ENTRIES; h++, s_idx = 0) {
    idx = 0;
    cb->seq = seq_of();
    struct net_device *dev;
    hlist_for_each_entry(dev, &net->index_hash[h], index_link) {
      if (idx >= s_idx) {
        if (h > s_h || idx > s_idx) s_ip = 0;
        long pos;
        int e = dump_dev(dev, s_ip, &pos);
        if (e < 0) {
          cb->args[2] = pos;
          err = skb->len ? (int)skb->len : e;
          goto done;
        }
      }
      idx++;
    }
  }
  cb->args[2] = 0;
done:
  cb->args[0] = h;
  cb->args[1] = idx;
  return err;
}
