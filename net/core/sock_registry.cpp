// The address-family and protocol registries: the family table socket
// creation reads, the registered protocols with their slab caches and
// in-use indexes, the per-namespace in-use counters, the walk of the
// "protocols" file, and the ready-made operations families put into the
// slots they do not support or that simply forward to the protocol.
#include "net/sock.h"
#include "nolvo/bitops.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/panic.h"
#include "nolvo/proc_fs.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"

// ---- address families ------------------------------------------------------------------------------

namespace {
// Keeps the tables through which sockets reach their address family and their protocol. A family
// record is published under a spinlock and read under RCU, so removing it waits for readers. A
// protocol gets its slab caches first, then, under a mutex, an index and a place on a list; the
// index selects its counter in each namespace's array, and the same mutex guards the walk that
// prints the list. The closing functions are operations that refuse a call, forward it to the
// socket's protocol or turn a page send into a message send.
DEFINE_SPINLOCK(net_family_lock);
}

// The table stores the caller's pointer, not a copy, so the record must stay valid until
// sock_unregister returns. A slot is never overwritten: registering a taken family returns -EEXIST
// and leaves the first record in place.
int sock_register(const struct socket_family *ops) {
  // The family is used as an array index below, so negative values are refused here too, although
  // the message mentions only the upper limit.
  if (ops->family < 0 || ops->family >= AF_MAX) {
    pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, AF_MAX);
    return -ENOBUFS;
  }
  int err;
  spin_lock(&net_family_lock);
  if (net_family_table[ops->family]) {
    err = -EEXIST;
  } else {
    // Publishes with release ordering, so an RCU reader that sees the pointer also sees the
    // record's fields filled in.
    rcu_assign_pointer(net_family_table[ops->family], (struct socket_family *)ops);
    err = 0;
  }
  spin_unlock(&net_family_lock);
  if (!err) pr_info("NET: Registered protocol family %d\n", ops->family);
  return err;
}

// May sleep in synchronize_rcu, so it cannot be called from atomic context, and the wait has to
// come after the spinlock is dropped. An out-of-range family is a caller bug and stops the kernel.
void sock_unregister(int family) {
  BUG_ON(family < 0 || family >= AF_MAX);
  spin_lock(&net_family_lock);
  // Storing null needs no ordering, since there is nothing behind it for a reader to see.
  RCU_INIT_POINTER(net_family_table[family], nullptr);
  spin_unlock(&net_family_lock);
  // No creator still uses the record once this returns.
  synchronize_rcu();
  pr_info("NET: Unregistered protocol family %d\n", family);
}

// ---- protocols -------------------------------------------------------------------------------------

namespace {

LIST_HEAD(proto_registry_list);
// Guards both the list and the bitmap, and is held for a whole pass over the "protocols" file.
DEFINE_MUTEX(proto_registry_mutex);
// One bit per counter index, set while a protocol owns that index.
unsigned long proto_inuse_bitmap[PROTO_INUSE_NR / BITS_PER_LONG];

// Copes with a half-built kind: destroying a null cache and freeing a null name do nothing.
// Clearing both pointers makes a second call harmless.
void free_request_kind(struct proto *prot) {
  struct request_sock_kind *rsk = prot->rsk_prot;
  if (!rsk) return;
  kmem_cache_destroy(rsk->slab);
  rsk->slab = nullptr;
  kfree(rsk->slab_name);
  rsk->slab_name = nullptr;
}

void free_timewait_kind(struct proto *prot) {
  struct timewait_sock_kind *twsk = prot->twsk_prot;
  if (!twsk) return;
  kmem_cache_destroy(twsk->slab);
  twsk->slab = nullptr;
  kfree(twsk->slab_name);
  twsk->slab_name = nullptr;
}

// Returns 0 when the protocol has no such kind. On failure a name already allocated stays in the
// record, and proto_register's error path frees it.
int create_request_kind(struct proto *prot) {
  struct request_sock_kind *rsk = prot->rsk_prot;
  if (!rsk) return 0;
  rsk->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
  if (!rsk->slab_name) return -ENOMEM;
  rsk->slab = kmem_cache_create(rsk->slab_name, rsk->obj_size, 0, SLAB_ACCOUNT | prot->slab_flags, nullptr);
  if (!rsk->slab) {
    pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
    return -ENOMEM;
  }
  return 0;
}

int create_timewait_kind(struct proto *prot) {
  struct timewait_sock_kind *twsk = prot->twsk_prot;
  if (!twsk) return 0;
  twsk->slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
  if (!twsk->slab_name) return -ENOMEM;
  twsk->slab = kmem_cache_create(twsk->slab_name, twsk->obj_size, 0, SLAB_ACCOUNT | prot->slab_flags, nullptr);
  return twsk->slab ? 0 : -ENOMEM;
}

} // namespace

// The caches are built before the mutex is taken, and the protocol becomes visible on the list
// only once everything has succeeded. With alloc_slab zero no cache is made here. Each failure
// path undoes the caches this call built.
int proto_register(struct proto *prot, int alloc_slab) {
  if (alloc_slab) {
    prot->slab = kmem_cache_create_usercopy(prot->name, prot->obj_size, 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT | prot->slab_flags, prot->useroffset,
                                            prot->usersize, nullptr);
    if (!prot->slab) {
      pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
      return -ENOBUFS;
    }
    // If the first call fails the second is never made, yet the cleanup visits both kinds, so
    // their slab and slab_name must be null before registration. Either failure is reported as
    // -ENOBUFS, not as the helper's -ENOMEM.
    if (create_request_kind(prot) || create_timewait_kind(prot)) goto out_free_caches;
  }

  mutex_lock(&proto_registry_mutex);
  {
    // The lowest free index is taken, so a released one is reused: with 0, 1 and 2 in use and 1
    // given back, the next protocol gets 1.
    unsigned int idx = (unsigned int)find_first_zero_bit(proto_inuse_bitmap, PROTO_INUSE_NR);
    // The last index never goes out: at most 63 protocols.
    if (idx >= PROTO_INUSE_NR - 1) {
      mutex_unlock(&proto_registry_mutex);
      pr_err("sock: PROTO_INUSE_NR exhausted\n");
      if (alloc_slab) {
        free_timewait_kind(prot);
        free_request_kind(prot);
        kmem_cache_destroy(prot->slab);
        prot->slab = nullptr;
      }
      return -ENOSPC;
    }
    prot->inuse_idx = idx;
    // The non-atomic bit operation is enough because the bitmap changes only under the mutex.
    __set_bit(idx, proto_inuse_bitmap);
    // Added at the head, so the newest protocol is listed first.
    list_add(&prot->node, &proto_registry_list);
  }
  mutex_unlock(&proto_registry_mutex);
  return 0;

out_free_caches:
  free_timewait_kind(prot);
  free_request_kind(prot);
  kmem_cache_destroy(prot->slab);
  prot->slab = nullptr;
  return -ENOBUFS;
}

// Leaves the list before its caches are destroyed, so the file walk cannot meet a protocol that is
// being torn down. The protocol's objects must all have been freed by then, as a slab cache has to
// be empty when destroyed.
void proto_unregister(struct proto *prot) {
  mutex_lock(&proto_registry_mutex);
  if (prot->inuse_idx != PROTO_INUSE_NR - 1) __clear_bit(prot->inuse_idx, proto_inuse_bitmap);
  list_del(&prot->node);
  mutex_unlock(&proto_registry_mutex);
  kmem_cache_destroy(prot->slab);
  prot->slab = nullptr;
  free_request_kind(prot);
  free_timewait_kind(prot);
}

// ---- in-use counters ---------------------------------------------------------------------------------

void sock_prot_inuse_add(struct net_namespace *net, struct proto *prot, int val) {
  // The index comes from proto_register, so the protocol must be registered before anything is
  // counted.
  net->inuse.per_proto[prot->inuse_idx] += val;
}

int sock_prot_inuse_get(struct net_namespace *net, struct proto *prot) {
  int res = net->inuse.per_proto[prot->inuse_idx];
  // A negative count is reported as 0: a stored -2 reads as 0, a stored 3 as 3.
  return res >= 0 ? res : 0;
}

void sock_inuse_add(struct net_namespace *net, int val) { *net->inuse.total += val; }
int sock_inuse_get(struct net_namespace *net) { return *net->inuse.total; }

namespace {

int sock_inuse_init_net(struct net_namespace *net) {
  net->inuse.per_proto = (int *)kzalloc(PROTO_INUSE_NR * sizeof(int), GFP_KERNEL);
  if (!net->inuse.per_proto) return -ENOMEM;
  net->inuse.total = (int *)kzalloc(sizeof(int), GFP_KERNEL);
  if (!net->inuse.total) {
    // A failed setup gives back the first array itself, so nothing is left allocated for the
    // namespace.
    kfree(net->inuse.per_proto);
    net->inuse.per_proto = nullptr;
    return -ENOMEM;
  }
  return 0;
}

void sock_inuse_exit_net(struct net_namespace *net) {
  kfree(net->inuse.per_proto);
  kfree(net->inuse.total);
  net->inuse.per_proto = nullptr;
  net->inuse.total = nullptr;
}

struct pernet_ops_record net_inuse_ops = {
    .list = {},
    .init = sock_inuse_init_net,
    .exit = sock_inuse_exit_net,
};

int __init net_inuse_init(void) {
  // The counting functions use these pointers without a null check, so boot cannot go on without
  // them.
  if (register_pernet_subsys(&net_inuse_ops)) panic("Cannot initialize net inuse counters");
  return 0;
}
core_initcall(net_inuse_init);

int proto_proc_init_net(struct net_namespace *net) {
  // Read-only for everyone. The private size reserves room for the namespace reference that
  // seq_file_net later reads.
  if (!proc_create_net("protocols", 0444, net->proc_net, &proto_seq_ops, sizeof(struct seq_net_private)))
    return -ENOMEM;
  return 0;
}
void proto_proc_exit_net(struct net_namespace *net) { remove_proc_entry("protocols", net->proc_net); }

struct pernet_ops_record proto_proc_ops = {
    .list = {},
    .init = proto_proc_init_net,
    .exit = proto_proc_exit_net,
};

int __init proto_proc_init(void) { return register_pernet_subsys(&proto_proc_ops); }
core_initcall(proto_proc_init);

// ---- the "protocols" file ----------------------------------------------------------------------------

void *proto_seq_start(struct seq_file *seq, loff_t *pos) {
  // Taken here and released in proto_seq_stop, so the list cannot change between start, next and
  // show. The seq_file core calls stop even when start returns null, which keeps lock and unlock
  // paired.
  mutex_lock(&proto_registry_mutex);
  // Position 0 yields the list head itself, which stands for the title line; position 1 is the
  // first protocol.
  return seq_list_start_head(&proto_registry_list, *pos);
}

void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  return seq_list_next(v, &proto_registry_list, pos);
}

void proto_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&proto_registry_mutex); }

char proto_method_implemented(const void *method) { return method == nullptr ? 'n' : 'y'; }

// Gives -1 for a protocol that keeps no such counter, which tells it apart from a count of 0.
long sock_prot_memory_allocated(const struct proto *proto) {
  return proto->memory_allocated ? atomic_long_read(proto->memory_allocated) : -1L;
}

// "NI" marks a protocol without a pressure flag, as opposed to one whose flag is clear.
const char *sock_prot_memory_pressure(const struct proto *proto) {
  return proto->memory_pressure ? (READ_ONCE(*proto->memory_pressure) ? "yes" : "no") : "NI";
}

// The owning module's name; a protocol built into the kernel has none.
const char *proto_module_name(const struct proto *proto) { return proto->owner ? proto->owner->name : "kernel"; }

// The namespace whose counts the file shows.
struct net_namespace *proto_seq_net(struct seq_file *seq) { return seq_file_net(seq); }

void proto_seq_printf(struct seq_file *seq, struct proto *proto) {
  seq_printf(seq, "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s", proto->name, proto->obj_size,
             sock_prot_inuse_get(proto_seq_net(seq), proto), sock_prot_memory_allocated(proto),
             sock_prot_memory_pressure(proto), (unsigned int)proto->max_header, proto->slab == nullptr ? "no" : "yes",
             proto_module_name(proto));
  // The order must match the two-letter titles printed by proto_seq_show, from "cl" for close to
  // "em" for enter_memory_pressure.
  const void *const methods[] = {
      (const void *)proto->close,       (const void *)proto->connect,    (const void *)proto->disconnect,
      (const void *)proto->accept,      (const void *)proto->ioctl,      (const void *)proto->init,
      (const void *)proto->destroy,     (const void *)proto->shutdown,   (const void *)proto->setsockopt,
      (const void *)proto->getsockopt,  (const void *)proto->sendmsg,    (const void *)proto->recvmsg,
      (const void *)proto->sendpage,    (const void *)proto->bind,       (const void *)proto->backlog_rcv,
      (const void *)proto->hash,        (const void *)proto->unhash,     (const void *)proto->get_port,
      (const void *)proto->enter_memory_pressure,
  };
  // Checks only the number of entries; a swapped pair would still compile and print under the
  // wrong titles.
  static_assert(sizeof(methods) / sizeof(methods[0]) == 19);
  for (const void *m : methods) seq_printf(seq, " %2c", proto_method_implemented(m));
  seq_putc(seq, '\n');
}

int proto_seq_show(struct seq_file *seq, void *v) {
  // The list head is not embedded in a protocol, so it must be caught before list_entry is
  // applied.
  if (v == &proto_registry_list)
    seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
               "maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
  else
    proto_seq_printf(seq, list_entry(v, struct proto, node));
  return 0;
}

} // namespace

const struct seq_ops proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

// ---- ready-made operations --------------------------------------------------------------------------------

int sock_no_bind(struct socket *sock, struct sockaddr *addr, int len) { return -EOPNOTSUPP; }
int sock_no_connect(struct socket *sock, struct sockaddr *addr, int len, int flags) { return -EOPNOTSUPP; }
int sock_no_socketpair(struct socket *a, struct socket *b) { return -EOPNOTSUPP; }
int sock_no_accept(struct socket *sock, struct socket *newsock, int flags, bool kern) { return -EOPNOTSUPP; }
int sock_no_getname(struct socket *sock, struct sockaddr *addr, int peer) { return -EOPNOTSUPP; }
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -EOPNOTSUPP; }
int sock_no_listen(struct socket *sock, int backlog) { return -EOPNOTSUPP; }
int sock_no_shutdown(struct socket *sock, int how) { return -EOPNOTSUPP; }
int sock_no_sendmsg(struct socket *sock, struct sock_msg *msg, size_t len) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t len) { return -EOPNOTSUPP; }
int sock_no_recvmsg(struct socket *sock, struct sock_msg *msg, size_t len, int flags) { return -EOPNOTSUPP; }
// Unlike its neighbours this returns -ENODEV, the customary mmap error for an object that cannot
// be mapped.
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *area) { return -ENODEV; }

// Sends part of a page through the ordinary message path as a single segment. The range must lie
// within the one page that is mapped.
ssize_t sock_no_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags) {
  struct sock_msg msg = {};
  // kernel_sendmsg takes no flags argument, so they travel in the message.
  msg.flags = (unsigned int)flags;
  char *kaddr = (char *)kmap(page);
  struct kvec iov = {kaddr + offset, size};
  int res = kernel_sendmsg(sock, &msg, &iov, 1, size);
  // Unmapped only after the send returns, because the segment points into the mapping.
  kunmap(page);
  return res;
}

// Same method as sock_no_sendpage, but starting from the sock and going through
// kernel_sendmsg_locked.
int sock_no_sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  struct sock_msg msg = {};
  msg.flags = (unsigned int)flags;
  char *kaddr = (char *)kmap(page);
  struct kvec iov = {kaddr + offset, size};
  int res = kernel_sendmsg_locked(sk, &msg, &iov, 1, size);
  kunmap(page);
  return res;
}

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct sock *sk = sock->sk;
  // Called without a null check, so a protocol behind this operation must supply getsockopt; the
  // same holds for the setsockopt and recvmsg forwarders below.
  return sk->common.proto->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_setsockopt(struct socket *sock, int level, int optname, struct sockopt_value optval,
                           unsigned int optlen) {
  struct sock *sk = sock->sk;
  return sk->common.proto->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(struct socket *sock, struct sock_msg *msg, size_t size, int flags) {
  struct sock *sk = sock->sk;
  int addr_len = 0;
  // The protocol takes the non-blocking bit separately from the other flags: MSG_DONTWAIT |
  // MSG_PEEK is passed as MSG_DONTWAIT and MSG_PEEK.
  int err = sk->common.proto->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
  // The name length is set only on success, and is 0 if the protocol wrote no address length;
  // after an error it keeps its old value.
  if (err >= 0) msg->namelen = addr_len;
  return err;
}

int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addr_len) {
  // bind_add is optional, so its absence is an ordinary error.
  if (!sk->common.proto->bind_add) return -EOPNOTSUPP;
  return sk->common.proto->bind_add(sk, addr, addr_len);
}

int sk_set_peek_off(struct sock *sk, int val) {
  // A single untorn store, for readers that may look at the offset without a lock. The value is
  // stored unchecked.
  WRITE_ONCE(sk->peek_offset, val);
  return 0;
}
