// Packet socket options at level 263, the device memberships of options 1
// and 2, the statistics of option 6 and the /proc/net/packet listing.
#include "internal.h"

#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"

namespace {

// A bounded copy from the caller: the length must fit the destination.
int copy_bounded(void *dst, size_t size, struct sockopt_value v, unsigned int len) {
  if (len > size) {
    WARN(1, "Buffer overflow detected (%d < %lu)!\n", (int)size, (unsigned long)len);
    return -EFAULT;
  }
  return sockopt_copy_in(dst, v, len) ? -EFAULT : 0;
}

// ---- memberships ---------------------------------------------------------------------------------------

int membership_apply(struct net_device *dev, const struct pkt_membership *m, int what) {
  switch (m->kind) {
  case PKT_MEMBERSHIP_MULTICAST:
    if (m->alen != dev->addr_len) return -EINVAL;
    return what > 0 ? dev_mc_add(dev, m->addr) : dev_mc_del(dev, m->addr);
  case PKT_MEMBERSHIP_PROMISC: return dev_set_promiscuity(dev, what);
  case PKT_MEMBERSHIP_ALLMULTI: return dev_set_allmulti(dev, what);
  case PKT_MEMBERSHIP_UNICAST:
    if (m->alen != dev->addr_len) return -EINVAL;
    return what > 0 ? dev_uc_add(dev, m->addr) : dev_uc_del(dev, m->addr);
  default: return 0;
  }
}

bool membership_same(const struct pkt_membership *m, const struct pkt_membership_request *r) {
  return m->ifindex == r->ifindex && m->kind == r->kind && m->alen == r->alen && !memcmp(m->addr, r->addr, m->alen);
}

int membership_add(struct sock *sk, const struct pkt_membership_request *r) {
  struct packet_socket *po = pkt_sk(sk);
  int err;
  rtnl_lock();
  struct net_device *dev = __dev_get_by_index(sock_net(sk), r->ifindex);
  struct pkt_membership *m, *i;
  err = -ENODEV;
  if (!dev) goto done;
  err = -EINVAL;
  if (r->alen > dev->addr_len) goto done;
  err = -ENOBUFS;
  m = (struct pkt_membership *)kmalloc(sizeof(*m), GFP_KERNEL);
  if (!m) goto done;
  err = 0;
  for (i = po->memberships; i; i = i->next) {
    if (membership_same(i, r)) {
      i->count++;
      kfree(m);
      goto done;
    }
  }
  m->kind = r->kind;
  m->ifindex = r->ifindex;
  m->alen = r->alen;
  memset(m->addr, 0, sizeof(m->addr));
  memcpy(m->addr, r->addr, r->alen);
  m->count = 1;
  m->next = po->memberships;
  po->memberships = m;
  err = membership_apply(dev, m, 1);
  if (err) {
    po->memberships = m->next;
    kfree(m);
  }
done:
  rtnl_unlock();
  return err;
}

int membership_drop(struct sock *sk, const struct pkt_membership_request *r) {
  struct packet_socket *po = pkt_sk(sk);
  rtnl_lock();
  for (struct pkt_membership **pp = &po->memberships; *pp; pp = &(*pp)->next) {
    struct pkt_membership *m = *pp;
    if (!membership_same(m, r)) continue;
    if (--m->count == 0) {
      *pp = m->next;
      struct net_device *dev = __dev_get_by_index(sock_net(sk), m->ifindex);
      if (dev) membership_apply(dev, m, -1);
      kfree(m);
    }
    break;
  }
  rtnl_unlock();
  return 0;
}

} // namespace

void pkt_memberships_drop_dev(struct packet_socket *po, struct net_device *dev) {
  for (struct pkt_membership **pp = &po->memberships; *pp;) {
    struct pkt_membership *m = *pp;
    if (m->ifindex == dev->ifindex) {
      membership_apply(dev, m, -1);
      *pp = m->next;
      kfree(m);
    } else {
      pp = &m->next;
    }
  }
}

void pkt_memberships_flush(struct packet_socket *po) {
  rtnl_lock();
  struct pkt_membership *m;
  while ((m = po->memberships) != nullptr) {
    po->memberships = m->next;
    struct net_device *dev = __dev_get_by_index(sock_net(&po->sk), m->ifindex);
    if (dev) membership_apply(dev, m, -1);
    kfree(m);
  }
  rtnl_unlock();
}

// ---- options -------------------------------------------------------------------------------------------------

int pkt_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  struct packet_socket *po = pkt_sk(sk);
  int val = 0, ret;
  if (level != PKT_SOCKOPT_LEVEL) return -ENOPROTOOPT;
  auto read_int = [&](bool exact) -> int {
    if (exact ? optlen != sizeof(int) : optlen < sizeof(int)) return -EINVAL;
    return sockopt_copy_in(&val, optval, sizeof(val)) ? -EFAULT : 0;
  };
  auto rings = [&]() { return po->rx_ring.block_vector || po->tx_ring.block_vector; };
  switch (optname) {
  case 1: case 2: {
    struct pkt_membership_request r;
    memset(&r, 0, sizeof(r));
    if (optlen < 16) return -EINVAL;
    unsigned int len = optlen > sizeof(r) ? sizeof(r) : optlen;
    ret = copy_bounded(&r, sizeof(r), optval, len);
    if (ret) return ret;
    if (len < (unsigned int)r.alen + 8) return -EINVAL;
    return optname == 1 ? membership_add(sk, &r) : membership_drop(sk, &r);
  }
  case 5: case 13: {
    struct tpacket_ring_request req;
    memset(&req, 0, sizeof(req));
    unsigned int len = po->ring_version == 2 ? 28 : 16;
    lock_sock(sk);
    if (optlen < len) {
      ret = -EINVAL;
    } else {
      ret = copy_bounded(&req, sizeof(req), optval, len);
      if (!ret) ret = pkt_set_ring(sk, &req, false, optname == 13);
    }
    release_sock(sk);
    return ret;
  }
  case 7:
    if ((ret = read_int(true))) return ret;
    WRITE_ONCE(po->copy_threshold, val);
    return 0;
  case 8: case 9:
    if ((ret = read_int(false))) return ret;
    lock_sock(sk);
    if (optname == 8) po->aux_data = !!val;
    else po->report_orig_device = !!val;
    release_sock(sk);
    return 0;
  case 10: case 12: case 14: case 15: {
    if (optname == 15 && sock->type != SOCK_RAW) return -EINVAL;
    if ((ret = read_int(optname != 15))) return ret;
    lock_sock(sk);
    if (rings()) {
      ret = -EBUSY;
    } else {
      switch (optname) {
      case 10:
        if (val < 0 || val > 2) ret = -EINVAL;
        else po->ring_version = (u32)val;
        break;
      case 12:
        if ((unsigned int)val > 2147483647u) ret = -EINVAL;
        else po->frame_reserve = (u32)val;
        break;
      case 14: po->tx_skip_bad_frames = !!val; break;
      case 15: po->vnet_header = !!val; break;
      }
    }
    release_sock(sk);
    return ret;
  }
  case 17:
    if ((ret = read_int(true))) return ret;
    WRITE_ONCE(po->ts_sources, (u32)val);
    return 0;
  case 18: {
    u32 words[2] = {0, 0};
    if (optlen != 4 && optlen != 8) return -EINVAL;
    ret = copy_bounded(words, sizeof(words), optval, optlen);
    if (ret) return ret;
    return pkt_fanout_join(sk, (u16)(words[0] & 0xffff), (u16)(words[0] >> 16), words[1]);
  }
  case 19:
    if ((ret = read_int(true))) return ret;
    lock_sock(sk);
    // While a ring exists the setting is kept and the call still succeeds.
    if (!rings()) po->tx_frame_offsets = !!val;
    release_sock(sk);
    return 0;
  case 20:
    if ((ret = read_int(true))) return ret;
    WRITE_ONCE(po->transmit_fn, val ? pkt_xmit_direct : dev_queue_xmit);
    return 0;
  case 22: return pkt_fanout_set_program(sk, optval, optlen);
  case 23:
    if ((ret = read_int(true))) return ret;
    if (val < 0 || val > 1) return -EINVAL;
    WRITE_ONCE(po->rx_hook.skip_outgoing, !!val);
    return 0;
  case 24:
    if ((ret = read_int(true))) return ret;
    WRITE_ONCE(po->accepted_types, (u32)val & ~(1u << PACKET_LOOPBACK));
    return 0;
  default:
    return -ENOPROTOOPT;
  }
}

int pkt_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  struct packet_socket *po = pkt_sk(sk);
  if (level != PKT_SOCKOPT_LEVEL) return -ENOPROTOOPT;
  int len;
  if (_copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  union {
    u32 words[3];
    u64 rollover[3];
    int val;
  } v;
  memset(&v, 0, sizeof(v));
  int size = sizeof(int);
  switch (optname) {
  case 6: {
    spin_lock_bh(&sk->receive_queue.lock);
    u32 packets = po->stats.packets, freezes = po->stats.freezes;
    po->stats.packets = 0;
    po->stats.drops = 0;
    po->stats.freezes = 0;
    spin_unlock_bh(&sk->receive_queue.lock);
    u32 drops = (u32)atomic_xchg(&po->drop_count, 0);
    v.words[0] = packets + drops;
    v.words[1] = drops;
    v.words[2] = freezes;
    size = po->ring_version == 2 ? 12 : 8;
    break;
  }
  case 8: v.val = po->aux_data; break;
  case 9: v.val = po->report_orig_device; break;
  case 10: v.val = (int)po->ring_version; break;
  case 11: {
    if (len > 4) len = 4;
    if (len < 4) return -EINVAL;
    if (_copy_from_user(&v.val, optval, 4)) return -EFAULT;
    switch (v.val) {
    case 0: v.val = sizeof(struct tpacket_frame_v1); break;
    case 1: v.val = sizeof(struct tpacket_frame_v2); break;
    case 2: v.val = sizeof(struct tpacket_frame_v3); break;
    default: return -EINVAL;
    }
    break;
  }
  case 12: v.val = (int)po->frame_reserve; break;
  case 14: v.val = po->tx_skip_bad_frames; break;
  case 15: v.val = po->vnet_header; break;
  case 17: v.val = (int)po->ts_sources; break;
  case 18: {
    struct pkt_fanout *f = po->fanout_group;
    v.val = f ? (int)((u32)f->group_id | (u32)f->fanout_mode << 16 | (u32)f->fanout_flags << 24) : 0;
    break;
  }
  case 19: v.val = po->tx_frame_offsets; break;
  case 20: v.val = po->transmit_fn == pkt_xmit_direct; break;
  case 21: {
    struct pkt_rollover *r = po->rollover_state;
    if (!r) return -EINVAL;
    v.rollover[0] = (u64)atomic_read(&r->rolled_count);
    v.rollover[1] = (u64)atomic_read(&r->rolled_huge_count);
    v.rollover[2] = (u64)atomic_read(&r->failed_count);
    size = 24;
    break;
  }
  case 23: v.val = po->rx_hook.skip_outgoing; break;
  case 24: v.val = (int)po->accepted_types; break;
  default: return -ENOPROTOOPT;
  }
  if (len > size) len = size;
  if (_copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  if (_copy_to_user(optval, &v, (unsigned long)len)) return -EFAULT;
  return 0;
}

// ---- /proc/net/packet -------------------------------------------------------------------------------------------

namespace {

void *packet_seq_start(struct seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  return seq_list_start_head(&packet_ns(seq_file_net(seq))->socket_list, *pos);
}

void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  return seq_list_next(v, &packet_ns(seq_file_net(seq))->socket_list, pos);
}

void packet_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int packet_seq_show(struct seq_file *seq, void *v) {
  if (v == &packet_ns(seq_file_net(seq))->socket_list) {
    seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
    return 0;
  }
  struct packet_socket *po = list_entry((struct list_head *)v, struct packet_socket, list_link);
  struct sock *s = &po->sk;
  seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", s, (int)refcount_read(&s->common.refcnt),
             (int)s->type, (unsigned int)eth_proto_host(po->protocol), po->bound_ifindex, (int)po->hooked,
             (unsigned int)sk_rmem_alloc_get(s), from_kuid_munged(seq->file->f_cred->userns, sock_i_uid(s)),
             sock_i_ino(s));
  return 0;
}

} // namespace

const struct seq_ops packet_seq_ops = {
    .start = packet_seq_start,
    .stop = packet_seq_stop,
    .next = packet_seq_next,
    .show = packet_seq_show,
};
