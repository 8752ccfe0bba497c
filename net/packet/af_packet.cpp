// Packet sockets: creation, binding to a device and a link-layer protocol,
// the receive hook registered with the network core, address queries,
// ioctl, device events and release.
#include "internal.h"

#include "net/datagram.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock_cmsg.h"
#include "nolvo/capability.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/notifier.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

struct proto packet_proto;

namespace {

unsigned int packet_ns_id;

const struct proto_ops packet_ops = {
    .family = AF_PACKET,
    .flags = 0,
    .owner = nullptr,
    .release = nullptr,
    .bind = nullptr,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = nullptr,
    .poll = pkt_poll,
    .ioctl = nullptr,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = pkt_setsockopt,
    .getsockopt = pkt_getsockopt,
    .show_fdinfo = nullptr,
    .sendmsg = pkt_sendmsg,
    .recvmsg = pkt_recvmsg,
    .mmap = pkt_ring_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};
struct proto_ops packet_ops_full;
struct proto_ops packet_ops_legacy;

} // namespace

struct packet_ns_state *packet_ns(struct net_namespace *net) {
  return (struct packet_ns_state *)net_generic(net, packet_ns_id);
}

// ---- the receive hook -------------------------------------------------------------------------------------

void register_rx_hook(struct packet_socket *po) {
  if (po->hooked) return;
  if (po->fanout_group)
    pkt_fanout_link(&po->sk, po);
  else
    dev_add_pack(&po->rx_hook);
  sock_hold(&po->sk);
  po->hooked = 1;
}

// Called with the bind lock held; with wait, the lock is dropped around the grace period.
void unregister_rx_hook(struct packet_socket *po, bool wait) {
  if (!po->hooked) return;
  po->hooked = 0;
  if (po->fanout_group)
    pkt_fanout_unlink(&po->sk, po);
  else
    __dev_remove_pack(&po->rx_hook);
  __sock_put(&po->sk);
  if (wait) {
    spin_unlock(&po->bind_lock);
    synchronize_net();
    spin_lock(&po->bind_lock);
  }
}

namespace {

// ---- binding ------------------------------------------------------------------------------------------------

int pkt_bind_device(struct sock *sk, const char *name, int ifindex, __be16 proto) {
  struct packet_socket *po = pkt_sk(sk);
  struct net_device *dev = nullptr;
  int ret = 0;
  lock_sock(sk);
  spin_lock(&po->bind_lock);
  rcu_read_lock();
  if (po->fanout_group) {
    ret = -EINVAL;
    goto out_unlock;
  }
  if (name) {
    dev = dev_get_by_name_rcu(sock_net(sk), name);
    if (!dev) {
      ret = -ENODEV;
      goto out_unlock;
    }
  } else if (ifindex) {
    dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
    if (!dev) {
      ret = -ENODEV;
      goto out_unlock;
    }
  }
  if (dev) dev_hold(dev);
  {
    bool need_rehook = po->rx_hook.proto_type != proto || po->rx_hook.bound_dev != dev;
    struct net_device *old = po->rx_hook.bound_dev;
    if (need_rehook) {
      bool unlisted = false;
      if (po->hooked) {
        rcu_read_unlock();
        po->protocol = 0;
        unregister_rx_hook(po, true);
        rcu_read_lock();
        if (dev) unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
      }
      po->protocol = proto;
      po->rx_hook.proto_type = proto;
      if (unlisted) {
        dev_put(dev);
        po->rx_hook.bound_dev = nullptr;
        WRITE_ONCE(po->cached_device, nullptr);
        WRITE_ONCE(po->bound_ifindex, -1);
      } else {
        po->rx_hook.bound_dev = dev;
        WRITE_ONCE(po->cached_device, dev);
        WRITE_ONCE(po->bound_ifindex, dev ? dev->ifindex : 0);
      }
      if (old) dev_put(old);
    } else if (dev) {
      dev_put(dev);  // the same device: the hook keeps its own hold
    }
    if (!proto || !need_rehook) goto out_unlock;
    if (!po->rx_hook.bound_dev && po->bound_ifindex == 0) {
      register_rx_hook(po);
    } else if (po->rx_hook.bound_dev && (po->rx_hook.bound_dev->flags & IFF_UP)) {
      register_rx_hook(po);
    } else {
      sk->pending_error = ENETDOWN;
      if (!sock_flag(sk, sk_flag::dead)) sk->error_report(sk);
    }
  }
out_unlock:
  rcu_read_unlock();
  spin_unlock(&po->bind_lock);
  release_sock(sk);
  return ret;
}

int pkt_bind(struct socket *sock, struct sockaddr *uaddr, int len) {
  auto *sll = (struct link_sockaddr *)(void *)uaddr;
  if (len < (int)sizeof(struct link_sockaddr) || sll->family != AF_PACKET) return -EINVAL;
  return pkt_bind_device(sock->sk, nullptr, sll->ifindex, sll->protocol ? sll->protocol : pkt_sk(sock->sk)->protocol);
}

int pkt_bind_legacy(struct socket *sock, struct sockaddr *uaddr, int len) {
  if (len != 16) return -EINVAL;
  char name[15];
  memcpy(name, (const char *)uaddr + 2, 14);
  name[14] = 0;
  return pkt_bind_device(sock->sk, name, 0, pkt_sk(sock->sk)->protocol);
}

// ---- addresses and ioctl ---------------------------------------------------------------------------------------

int pkt_getname(struct socket *sock, struct sockaddr *uaddr, int peer) {
  if (peer) return -EOPNOTSUPP;
  struct packet_socket *po = pkt_sk(sock->sk);
  auto *sll = (struct link_sockaddr *)(void *)uaddr;
  sll->family = AF_PACKET;
  sll->ifindex = READ_ONCE(po->bound_ifindex);
  sll->protocol = READ_ONCE(po->protocol);
  sll->pkttype = 0;
  rcu_read_lock();
  struct net_device *dev = dev_get_by_index_rcu(sock_net(sock->sk), sll->ifindex);
  if (dev) {
    sll->hatype = dev->type;
    sll->halen = dev->addr_len;
    memcpy(sll->addr, dev->address, dev->addr_len > 8 ? 8 : dev->addr_len);
  } else {
    sll->hatype = 0;
    sll->halen = 0;
  }
  rcu_read_unlock();
  return 12 + sll->halen;
}

int pkt_getname_legacy(struct socket *sock, struct sockaddr *uaddr, int peer) {
  if (peer) return -EOPNOTSUPP;
  struct packet_socket *po = pkt_sk(sock->sk);
  uaddr->sa_family = AF_PACKET;
  char *name = (char *)uaddr + 2;
  memset(name, 0, 14);
  rcu_read_lock();
  struct net_device *dev = dev_get_by_index_rcu(sock_net(sock->sk), READ_ONCE(po->bound_ifindex));
  if (dev) strncpy(name, dev->name, 14);
  rcu_read_unlock();
  return 16;
}

int pkt_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  switch (cmd) {
  case 0x5411: {  // bytes of send memory in use
    int amount = sk_wmem_alloc_get(sk);
    return _copy_to_user((void __user *)arg, &amount, 4) ? -EFAULT : 0;
  }
  case 0x541B: {  // length of the next frame
    int amount = 0;
    spin_lock_bh(&sk->receive_queue.lock);
    struct skbuff *skb = skb_peek(&sk->receive_queue);
    if (skb) amount = (int)skb->len;
    spin_unlock_bh(&sk->receive_queue.lock);
    return _copy_to_user((void __user *)arg, &amount, 4) ? -EFAULT : 0;
  }
  case 0x890B: case 0x890C:
  case 0x8914: case 0x8915: case 0x8916: case 0x8917: case 0x8918: case 0x8919: case 0x891A: case 0x891B:
  case 0x891C:
  case 0x8953: case 0x8954: case 0x8955:
    return inet_ioctl(sock, cmd, arg);
  default:
    return -ENOIOCTLCMD;
  }
}

// ---- device events ---------------------------------------------------------------------------------------------

int pkt_netdev_event(struct notifier_block *, unsigned long event, void *ptr) {
  struct net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event != NETDEV_UNREGISTER && event != NETDEV_DOWN && event != NETDEV_UP) return NOTIFY_DONE;
  struct packet_ns_state *ns = packet_ns(dev_net(dev));
  struct packet_socket *po;
  rcu_read_lock();
  list_for_each_entry(po, &ns->socket_list, list_link) {
    struct sock *sk = &po->sk;
    if (event == NETDEV_UNREGISTER) pkt_memberships_drop_dev(po, dev);
    if (event == NETDEV_UNREGISTER || event == NETDEV_DOWN) {
      if (dev->ifindex != po->bound_ifindex) continue;
      spin_lock(&po->bind_lock);
      if (po->hooked) {
        unregister_rx_hook(po, false);
        sk->pending_error = ENETDOWN;
        if (!sock_flag(sk, sk_flag::dead)) sk->error_report(sk);
      }
      if (event == NETDEV_UNREGISTER) {
        WRITE_ONCE(po->cached_device, nullptr);
        WRITE_ONCE(po->bound_ifindex, -1);
        if (po->rx_hook.bound_dev) dev_put(po->rx_hook.bound_dev);
        po->rx_hook.bound_dev = nullptr;
      }
      spin_unlock(&po->bind_lock);
    } else {
      spin_lock(&po->bind_lock);
      if (dev->ifindex == po->bound_ifindex && po->protocol) register_rx_hook(po);
      spin_unlock(&po->bind_lock);
    }
  }
  rcu_read_unlock();
  return NOTIFY_DONE;
}

struct notifier_block packet_netdev_notifier = {pkt_netdev_event, nullptr, 0};

// ---- release ---------------------------------------------------------------------------------------------------

void pkt_sock_destructor(struct sock *sk) {
  skb_queue_purge(&sk->error_queue);
  WARN_ON(atomic_read(&sk->backlog.recv_mem));
  WARN_ON(refcount_read(&sk->send_mem) > 1);
  if (!sock_flag(sk, sk_flag::dead)) {
    pr_err("Attempt to release alive packet socket: %p\n", sk);
    return;
  }
}

int pkt_sock_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  struct packet_socket *po = pkt_sk(sk);
  struct net_namespace *net = sock_net(sk);
  struct packet_ns_state *ns = packet_ns(net);
  mutex_lock(&ns->sklist_lock);
  list_del(&po->list_link);
  mutex_unlock(&ns->sklist_lock);
  sock_prot_inuse_add(net, sk->common.proto, -1);

  spin_lock(&po->bind_lock);
  unregister_rx_hook(po, false);
  po->cached_device = nullptr;
  if (po->rx_hook.bound_dev) dev_put(po->rx_hook.bound_dev);
  po->rx_hook.bound_dev = nullptr;
  spin_unlock(&po->bind_lock);

  pkt_memberships_flush(po);

  lock_sock(sk);
  struct tpacket_ring_request req = {};
  if (po->rx_ring.block_vector) pkt_set_ring(sk, &req, true, false);
  if (po->tx_ring.block_vector) pkt_set_ring(sk, &req, true, true);
  release_sock(sk);

  struct pkt_fanout *f = pkt_fanout_leave(sk);
  synchronize_net();
  kfree(po->rollover_state);
  po->rollover_state = nullptr;
  if (f) pkt_fanout_release(f);

  spin_lock_bh(&sk->callback_lock);
  sock_set_flag(sk, sk_flag::dead);
  sk->socket = nullptr;
  sk->wait_record = nullptr;
  spin_unlock_bh(&sk->callback_lock);
  sock->sk = nullptr;
  skb_queue_purge(&sk->receive_queue);
  kfree(po->tx_ring.pending);
  po->tx_ring.pending = nullptr;
  sock_put(sk);  // the list's reference
  return 0;
}

// ---- creation ----------------------------------------------------------------------------------------------------

int pkt_sock_create(struct net_namespace *net, struct socket *sock, int protocol, int kern) {
  if (!ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
  if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET) return -ESOCKTNOSUPPORT;
  sock->state = SS_UNCONNECTED;
  struct sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
  if (!sk) return -ENOBUFS;
  sock->ops = sock->type == SOCK_PACKET ? &packet_ops_legacy : &packet_ops_full;
  sock_init_data(sock, sk);
  struct packet_socket *po = pkt_sk(sk);
  memset((char *)po + sizeof(struct sock), 0, sizeof(*po) - sizeof(struct sock));
  init_completion(&po->tx_drained);
  sk->common.family = AF_PACKET;
  po->protocol = (__be16)protocol;
  po->transmit_fn = dev_queue_xmit;
  po->tx_ring.pending = (int *)kzalloc(sizeof(int), GFP_KERNEL);
  if (!po->tx_ring.pending) {
    sock_set_flag(sk, sk_flag::dead);
    sk->socket = nullptr;
    sk->wait_record = nullptr;
    sock->sk = nullptr;
    sock_put(sk);
    return -ENOBUFS;
  }
  sk->destruct = pkt_sock_destructor;
  mutex_init(&po->pg_vec_lock);
  spin_lock_init(&po->bind_lock);
  po->accepted_types = 0xffffffdfu;
  po->rx_hook.receive_fn = sock->type == SOCK_PACKET ? pkt_receive_legacy : pkt_receive;
  po->rx_hook.owner_namespace = net;
  po->rx_hook.owner_socket = sk;
  INIT_LIST_HEAD(&po->rx_hook.registry_link);
  if (protocol) {
    po->rx_hook.proto_type = (__be16)protocol;
    register_rx_hook(po);
  }
  struct packet_ns_state *ns = packet_ns(net);
  mutex_lock(&ns->sklist_lock);
  list_add_tail(&po->list_link, &ns->socket_list);
  mutex_unlock(&ns->sklist_lock);
  sock_prot_inuse_add(net, &packet_proto, 1);
  return 0;
}

const struct socket_family packet_family = {AF_PACKET, pkt_sock_create, nullptr};

// ---- namespaces and start-up -----------------------------------------------------------------------------------

int pkt_ns_init(struct net_namespace *net) {
  struct packet_ns_state *ns = packet_ns(net);
  __mutex_init(&ns->sklist_lock, "&net->packet.sklist_lock", nullptr);
  INIT_LIST_HEAD(&ns->socket_list);
  if (!proc_create_net("packet", 0, net->proc_net, &packet_seq_ops, sizeof(struct seq_net_private)))
    return -ENOMEM;
  return 0;
}

void pkt_ns_exit(struct net_namespace *net) {
  remove_proc_entry("packet", net->proc_net);
  WARN_ON_ONCE(!list_empty(&packet_ns(net)->socket_list));
}

struct pernet_ops_record packet_net_ops = {
    .list = {},
    .init = pkt_ns_init,
    .exit_early = nullptr,
    .exit = pkt_ns_exit,
    .exit_many = nullptr,
    .id = &packet_ns_id,
    .size = sizeof(struct packet_ns_state),
};

int __init packet_init(void) {
  packet_ops_full = packet_ops;
  packet_ops_full.release = pkt_sock_release;
  packet_ops_full.bind = pkt_bind;
  packet_ops_full.getname = pkt_getname;
  packet_ops_full.ioctl = pkt_ioctl;
  packet_ops_legacy = packet_ops_full;
  packet_ops_legacy.bind = pkt_bind_legacy;
  packet_ops_legacy.getname = pkt_getname_legacy;
  packet_ops_legacy.poll = datagram_poll;
  packet_ops_legacy.setsockopt = nullptr;
  packet_ops_legacy.getsockopt = nullptr;
  packet_ops_legacy.sendmsg = pkt_sendmsg_legacy;
  packet_ops_legacy.mmap = sock_no_mmap;

  strcpy(packet_proto.name, "PACKET");
  packet_proto.obj_size = sizeof(struct packet_socket);
  int rc = proto_register(&packet_proto, 0);
  if (rc) return rc;
  rc = sock_register(&packet_family);
  if (rc) goto out_proto;
  rc = register_pernet_subsys(&packet_net_ops);
  if (rc) goto out_sock;
  rc = register_netdevice_notifier(&packet_netdev_notifier);
  if (rc) goto out_pernet;
  return 0;
out_pernet:
  unregister_pernet_subsys(&packet_net_ops);
out_sock:
  sock_unregister(AF_PACKET);
out_proto:
  proto_unregister(&packet_proto);
  return rc;
}

} // namespace

fs_initcall(packet_init);
