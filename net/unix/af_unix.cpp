// Local sockets (family 1): creation, the three operation tables, names
// (path, abstract and automatic) in the 512-slot name table, binding,
// finding a peer, listen, connect with the embryo socket queued to the
// listener, accept, socket pairs, datagram connect, shutdown, release,
// getname and the ioctls, /proc/net/unix and the "net/unix" settings.
#include "net/af_unix.h"
#include "net/checksum.h"
#include "net/datagram.h"
#include "net/net_namespace.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/errno.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/fs_struct.h"
#include "nolvo/init.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/namei_dir.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"

// Creates, names, connects and tears down sockets of the local family, with one shared 512-slot
// table through which they are found. Named sockets sit in the lower half, by abstract name hash
// or inode number, and unnamed ones in the upper half, so lookups touch only the lower half. A
// stream connect builds the server-side socket itself and queues it to the listener as a one-byte
// packet; accept only takes that packet off and attaches the socket to a file. The table lock
// guards slots, each socket's state lock guards its state, peer and shutdown bits, and its
// bindlock serialises naming. Each peer pointer owns a reference, which teardown drops.
struct hlist_head unix_socket_table[2 * UNIX_HASH_SIZE];
// Guards the links of every slot. Lookups take their socket reference before releasing it, so a
// socket found here cannot be freed in between. When binding it nests inside the socket's
// bindlock; teardown drops it before taking the state lock.
DEFINE_SPINLOCK(unix_table_lock);
// Counts sockets from unix_sock_new until the destructor runs, not until close, so a closed socket
// that is still referenced goes on counting against the limit.
atomic_long_t unix_sock_count;
struct proto unix_proto;

// The used length of a name and, for abstract names, its hash.
int unix_check_name(struct sockaddr_un *addr, int len, unsigned int *hashp) {
  *hashp = 0;
  // A bare family (2 bytes) is refused here too, so bind must divert that automatic-name case
  // before calling this.
  if (len <= (int)sizeof(u16) || len > (int)sizeof(*addr)) return -EINVAL;
  if (!addr || addr->sun_family != AF_UNIX) return -EINVAL;
  if (addr->sun_path[0]) {
    // The caller's address buffer has room for the terminator past 108 bytes.
    ((char *)addr)[len] = 0;
    // The caller's length is replaced by the real one, so trailing bytes after the terminator do
    // not matter: "/a" gives 2 + 1 + 2 = 5 however long the buffer was. The hash stays 0, as path
    // names are found by inode.
    return (int)strlen(addr->sun_path) + 1 + (int)sizeof(u16);
  }
  // An abstract name is all of its len bytes, zeros included, so the same text with a different
  // length is a different name. The 16-bit checksum is folded to the low bits to give a value
  // below UNIX_HASH_SIZE.
  unsigned int h = csum_fold(csum_partial(addr, len, 0));
  *hashp = (h ^ (h >> 8)) & (UNIX_HASH_SIZE - 1);
  return len;
}


namespace {

constexpr unsigned int SIOCOUTQ = 0x5411, SIOCINQ = 0x541B, SIOCUNIXFILE = 0x89E0;

// The next automatic name to try, shared by all namespaces and kept within five hex digits.
unsigned int unix_autobind_counter = 1;

// The per-namespace settings.
struct unix_net {
  // Copied into max_ack_backlog when a socket is created, so a later change of the setting affects
  // new sockets only.
  int max_dgram_qlen;
  struct sysctl_table_header *sysctl;
  // One table per namespace, because its data pointer must lead to that namespace's own value; the
  // second entry is the terminator.
  struct sysctl_table table[2];
};
// Filled in through unix_net_ops at registration; unix_net_of cannot find a namespace's settings
// before that.
unsigned int unix_net_id;

struct unix_net *unix_net_of(struct net_namespace *net) { return (struct unix_net *)net_generic(net, unix_net_id); }

// Declared ahead because unix_family_create chooses among them before they are defined.
extern const struct proto_ops unix_stream_ops, unix_dgram_ops, unix_seqpacket_ops;

// ---- the name table -----------------------------------------------------------------------------------

unsigned int unix_unbound_slot(const struct sock *sk) {
  // Mixes the higher address bits into the low eight, then adds UNIX_HASH_SIZE. The result is 256
  // to 511, so an unnamed socket never lands in a slot that name lookups walk.
  unsigned long a = (unsigned long)sk;
  a ^= a >> 16;
  a ^= a >> 8;
  return UNIX_HASH_SIZE + (unsigned int)(a & (UNIX_HASH_SIZE - 1));
}

// The caller holds the table lock. The link must be taken off its old slot first, since a socket
// is on exactly one list while it is in the table.
void unix_table_move(struct sock *sk, unsigned int slot) {
  struct unix_sock *u = unix_sk(sk);
  hlist_del_init(&u->table_link);
  hlist_add_head(&u->table_link, &unix_socket_table[slot]);
}

// Under the table lock.
struct sock *unix_lookup_abstract(struct net_namespace *net, const struct sockaddr_un *addr, int len, int type,
                                  unsigned int hash) {
  struct unix_sock *u;
  // The type is part of the slot, not of the comparison: the same name always has the same hash,
  // so a stream socket (type 1) with hash 0x42 is in slot 0x43 and a datagram one (type 2) in
  // 0x40. Both can hold the name at once. Path-bound sockets share these slots but cannot match,
  // as their first path byte is not zero.
  hlist_for_each_entry(u, &unix_socket_table[hash ^ (unsigned int)type], table_link) {
    if (sock_net(&u->sk) != net) continue;
    struct unix_name *n = u->bound_name;
    // No reference is taken, so the result is valid only while the table lock is held.
    if (n && n->len == len && !memcmp(n->addr, addr, (size_t)len)) return &u->sk;
  }
  return nullptr;
}

// The inode number only picks the slot; the match is on the inode pointer, since different file
// systems can repeat a number. Accepted sockets carry the listener's path too but stay in the
// upper half, so the listener is the one found.
struct sock *unix_lookup_inode(struct inode *inode) {
  struct unix_sock *u;
  struct sock *found = nullptr;
  spin_lock(&unix_table_lock);
  hlist_for_each_entry(u, &unix_socket_table[inode->i_ino & (UNIX_HASH_SIZE - 1)], table_link) {
    struct dentry *d = u->bound_path.dentry;
    if (d && d->d_inode == inode) {
      sock_hold(&u->sk);
      found = &u->sk;
      break;
    }
  }
  spin_unlock(&unix_table_lock);
  return found;
}

// A name may be shared by a listener and the sockets accepted from it, so the last holder frees
// it.
void unix_name_put(struct unix_name *n) {
  if (n && refcount_dec_and_test(&n->refs)) kfree(n);
}

// ---- creation and the destructor ----------------------------------------------------------------------

void unix_sock_final(struct sock *sk) {
  // Runs as sk->destruct when the last reference is gone. By then teardown must have unlinked the
  // socket from the table and detached it from its struct socket; the warnings check this.
  struct unix_sock *u = unix_sk(sk);
  skb_queue_purge(&sk->receive_queue);
  WARN_ON(sk_wmem_alloc_get(sk) > 0);
  WARN_ON(!hlist_unhashed(&u->table_link));
  WARN_ON(sk->socket);
  // A socket that was never orphaned is only reported: its name and its place in the count are
  // left as they are.
  if (!sock_flag(sk, sk_flag::dead)) {
    pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
    return;
  }
  unix_name_put(u->bound_name);
  u->bound_name = nullptr;
  atomic_long_dec(&unix_sock_count);
  sock_prot_inuse_add(sock_net(sk), &unix_proto, -1);
}

struct sock *unix_sock_new(struct net_namespace *net, struct socket *sock, int kern, int type) {
  // Counted before the check, so tasks creating sockets at the same time see each other. With a
  // file limit of 1000, the 2000th socket is allowed and the 2001st is refused. Each failure below
  // takes its count back.
  atomic_long_inc(&unix_sock_count);
  if ((unsigned long)atomic_long_read(&unix_sock_count) > 2 * get_max_files()) {
    atomic_long_dec(&unix_sock_count);
    return nullptr;
  }
  struct sock *sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto, kern);
  if (!sk) {
    atomic_long_dec(&unix_sock_count);
    return nullptr;
  }
  // sock is null for the server side that connect builds; accept attaches it later. The fields
  // below are set after this call so that they replace whatever it put there.
  sock_init_data(sock, sk);
  sk->type = (u16)type;
  sk->allocation = GFP_KERNEL_ACCOUNT;
  sk->write_space = unix_sock_write_space;
  sk->max_ack_backlog = (u32)unix_net_of(net)->max_dgram_qlen;
  sk->destruct = unix_sock_final;
  struct unix_sock *u = unix_sk(sk);
  u->bound_name = nullptr;
  u->bound_path = {nullptr, nullptr};
  u->peer_sock = nullptr;
  u->inflight_count = 0;
  INIT_LIST_HEAD(&u->gc_link);
  u->gc_bits = 0;
  u->passed_fd_count = 0;
  __mutex_init(&u->iolock, "&u->iolock", nullptr);
  __mutex_init(&u->bindlock, "&u->bindlock", nullptr);
  __init_waitqueue_head(&u->peer_wait, "&u->peer_wait", nullptr);
  init_waitqueue_func_entry(&u->peer_wake_entry, nullptr, nullptr);
  INIT_HLIST_NODE(&u->table_link);
  spin_lock(&unix_table_lock);
  // Unnamed sockets are in the table as well, which is how /proc/net/unix can list them.
  hlist_add_head(&u->table_link, &unix_socket_table[unix_unbound_slot(sk)]);
  spin_unlock(&unix_table_lock);
  sock_prot_inuse_add(net, &unix_proto, 1);
  return sk;
}

// Protocol 0 or the family number itself is accepted. Going over the socket limit is reported as
// -ENOMEM, like a failed allocation.
int unix_family_create(struct net_namespace *net, struct socket *sock, int protocol, int kern) {
  if (protocol && protocol != AF_UNIX) return -EPROTONOSUPPORT;
  sock->state = SS_UNCONNECTED;
  switch (sock->type) {
  case SOCK_STREAM: sock->ops = &unix_stream_ops; break;
  // The type is rewritten, so from here on a raw socket is a datagram one and shares its name
  // slots.
  case SOCK_RAW: sock->type = SOCK_DGRAM; [[fallthrough]];
  case SOCK_DGRAM: sock->ops = &unix_dgram_ops; break;
  case SOCK_SEQPACKET: sock->ops = &unix_seqpacket_ops; break;
  default: return -ESOCKTNOSUPPORT;
  }
  return unix_sock_new(net, sock, kern, sock->type) ? 0 : -ENOMEM;
}

const struct socket_family unix_family = {AF_UNIX, unix_family_create, nullptr};

// ---- peers and credentials -----------------------------------------------------------------------------

void unix_set_peer_creds(struct sock *sk) {
  // Records the calling task's process and credentials. The old references go first because listen
  // may be called repeatedly on one socket.
  put_pid(sk->peer_pid);
  if (sk->peer_cred) cred_put(sk->peer_cred);
  sk->peer_pid = get_task_pid(current_task, PIDTYPE_TGID);
  sk->peer_cred = cred_get(current_cred());
}

// A connecting client takes these from the listener, so it sees who called listen, not who later
// calls accept.
void unix_copy_peer_creds(struct sock *sk, struct sock *peersk) {
  put_pid(sk->peer_pid);
  if (sk->peer_cred) cred_put(sk->peer_cred);
  sk->peer_pid = peersk->peer_pid ? get_pid(peersk->peer_pid) : nullptr;
  sk->peer_cred = peersk->peer_cred ? cred_get(peersk->peer_cred) : nullptr;
}

// Both pointers are cleared under the callback lock along with the dead flag, so code holding that
// lock sees the socket either attached or fully detached.
void unix_orphan(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  sock_set_flag(sk, sk_flag::dead);
  sk->socket = nullptr;
  sk->wait_record = nullptr;
  spin_unlock_bh(&sk->callback_lock);
}

void unix_wake_async(struct sock *sk, int how, int band) {
  if (sock_flag(sk, sk_flag::fasync) && sk->wait_record) sock_wake_async(sk->wait_record, how, band);
}

// ---- release ---------------------------------------------------------------------------------------------

void unix_sock_teardown(struct sock *sk, bool embryo) {
  struct unix_sock *u = unix_sk(sk);
  // Unlinked first, so nobody new can find it. A connecting task that found it earlier sees the
  // dead flag once it gets the state lock, and looks the name up again.
  spin_lock(&unix_table_lock);
  hlist_del_init(&u->table_link);
  spin_unlock(&unix_table_lock);

  unix_state_lock(sk);
  unix_orphan(sk);
  sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  // The path and the peer move to local variables under the lock and their references are dropped
  // later, outside it. The old state is kept because the queue must be drained differently for a
  // listener.
  struct path path = u->bound_path;
  u->bound_path = {nullptr, nullptr};
  u8 state = sk->common.state;
  sk->common.state = TCP_CLOSE;
  struct sock *skpair = u->peer_sock;
  u->peer_sock = nullptr;
  unix_state_unlock(sk);

  // Tasks sleeping for room in this queue wake up and find the socket dead.
  wake_up_interruptible_all(&u->peer_wait);
  if (skpair) {
    if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
      // Taken only after our own state lock was released, so two ends closing at the same time
      // cannot deadlock.
      unix_state_lock(skpair);
      skpair->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
      // The peer gets a reset rather than a plain end of stream when data it sent was never read,
      // or when its connection was never accepted.
      if (!skb_queue_empty(&sk->receive_queue) || embryo) WRITE_ONCE(skpair->pending_error, ECONNRESET);
      unix_state_unlock(skpair);
      skpair->state_change(skpair);
      unix_wake_async(skpair, SOCK_WAKE_WAITD, POLL_HUP);
    }
    unix_dgram_peer_wake_disconnect_wakeup(sk, skpair);
    sock_put(skpair);
  }
  struct skbuff *skb;
  while ((skb = skb_dequeue(&sk->receive_queue))) {
    // Each packet in a listener's queue stands for a server-side socket nobody accepted; its
    // client gets the reset. The recursion ends after one level, as those sockets are established,
    // not listening.
    if (state == TCP_LISTEN) unix_sock_teardown(skb->sk, true);
    kfree_skb(skb);
  }
  if (path.dentry) path_put(&path);
  sock_put(sk);
  // Closing may have removed the last outside reference to sockets whose descriptors are still in
  // unread messages.
  if (READ_ONCE(unix_tot_inflight)) unix_collect_garbage();
}

int unix_sock_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  unix_sock_teardown(sk, false);
  sock->sk = nullptr;
  return 0;
}

// ---- binding --------------------------------------------------------------------------------------------

int unix_autobind_name(struct sock *sk) {
  struct unix_sock *u = unix_sk(sk);
  // Makes naming happen once per socket: a second caller waits, finds the name and returns 0.
  int err = mutex_lock_interruptible(&u->bindlock);
  if (err) return err;
  if (u->bound_name) {
    mutex_unlock(&u->bindlock);
    return 0;
  }
  struct unix_name *n = (struct unix_name *)kzalloc(sizeof(*n) + sizeof(u16) + 16, GFP_KERNEL);
  if (!n) {
    mutex_unlock(&u->bindlock);
    return -ENOMEM;
  }
  refcount_set(&n->refs, 1);
  n->addr->sun_family = AF_UNIX;
  // The family, a zero byte and five hex digits: 2 + 6 = 8. The zero byte, left by kzalloc, makes
  // the name abstract.
  n->len = (int)sizeof(u16) + 6;
  for (unsigned int tries = 0;; tries++) {
    // 0x100000 tries go once round all the five-digit numbers before giving up.
    if (tries >= 0x100000) {
      mutex_unlock(&u->bindlock);
      kfree(n);
      return -ENOSPC;
    }
    char digits[8];
    snprintf(digits, sizeof(digits), "%05x", unix_autobind_counter);
    memcpy(n->addr->sun_path + 1, digits, 5);
    unsigned int h = csum_fold(csum_partial(n->addr, n->len, 0));
    h = (h ^ (h >> 8)) & (UNIX_HASH_SIZE - 1);
    // The mask keeps the number at five digits: after fffff comes 00000.
    unix_autobind_counter = (unix_autobind_counter + 1) & 0xfffff;
    spin_lock(&unix_table_lock);
    // Lookup and insertion are under one hold of the table lock; otherwise two sockets could take
    // the same free name.
    if (!unix_lookup_abstract(sock_net(sk), n->addr, n->len, sk->type, h)) {
      n->hash_slot = h ^ sk->type;
      unix_table_move(sk, n->hash_slot);
      // Published last with release order, pairing with the acquire load in unix_op_getname, which
      // reads the name without the bindlock and must see it filled in.
      __atomic_store_n(&u->bound_name, n, __ATOMIC_RELEASE);
      spin_unlock(&unix_table_lock);
      break;
    }
    spin_unlock(&unix_table_lock);
    // Called with the spinlock dropped, since it may give up the processor in a long search.
    _cond_resched();
  }
  mutex_unlock(&u->bindlock);
  return 0;
}

int unix_op_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len) {
  struct sock *sk = sock->sk;
  struct unix_sock *u = unix_sk(sk);
  auto *addr = (struct sockaddr_un *)uaddr;
  if (addr_len < (int)sizeof(u16) || addr->sun_family != AF_UNIX) return -EINVAL;
  // An address holding only the family asks for an automatic name; on a socket that already has a
  // name this succeeds and changes nothing.
  if (addr_len == (int)sizeof(u16)) return unix_autobind_name(sk);
  unsigned int hash;
  int len = unix_check_name(addr, addr_len, &hash);
  if (len < 0) return len;

  struct path path = {nullptr, nullptr};
  if (addr->sun_path[0]) {
    struct path parent;
    struct dentry *dentry = kern_path_create(AT_FDCWD, addr->sun_path, &parent, 0);
    if (IS_ERR(dentry)) return PTR_ERR(dentry) == -EEXIST ? -EADDRINUSE : (int)PTR_ERR(dentry);
    // The socket file gets the mode of the socket's own inode less the umask: 0777 with umask 022
    // gives 0755.
    unsigned short mode = (unsigned short)(S_IFSOCK | (SOCK_INODE(sock)->i_mode & ~current_umask() & 07777));
    int err = vfs_mknod(parent.dentry->d_inode, dentry, mode, 0);
    if (!err) {
      // These references must be taken before done_path_create, which ends the use of parent and
      // dentry. They pass to the socket on success and are dropped at out_path otherwise.
      path.mnt = mntget(parent.mnt);
      path.dentry = dget(dentry);
    }
    done_path_create(&parent, dentry);
    if (err) return err == -EEXIST ? -EADDRINUSE : err;
  }

  int err = mutex_lock_interruptible(&u->bindlock);
  if (err) goto out_path;
  err = -EINVAL;
  // Unlike automatic naming, an explicit bind on a socket that already has a name fails.
  if (u->bound_name) goto out_unlock;
  {
    // Allocated before the table lock is taken, because GFP_KERNEL may sleep.
    struct unix_name *n = (struct unix_name *)kmalloc(sizeof(*n) + (size_t)len, GFP_KERNEL);
    err = -ENOMEM;
    if (!n) goto out_unlock;
    memcpy(n->addr, addr, (size_t)len);
    n->len = len;
    n->hash_slot = hash ^ sk->type;
    refcount_set(&n->refs, 1);
    spin_lock(&unix_table_lock);
    unsigned int slot;
    if (path.dentry) {
      // One past the lower half marks a path name; the slot really used comes from the inode
      // number, where unix_lookup_inode searches. No duplicate check is needed, as creating the
      // file already failed if the path existed.
      n->hash_slot = UNIX_HASH_SIZE;
      slot = (unsigned int)(path.dentry->d_inode->i_ino & (UNIX_HASH_SIZE - 1));
      u->bound_path = path;
      // The socket now owns the references; clearing the local copy keeps out_path from dropping
      // them.
      path = {nullptr, nullptr};
    } else {
      if (unix_lookup_abstract(sock_net(sk), addr, len, sk->type, hash)) {
        spin_unlock(&unix_table_lock);
        kfree(n);
        err = -EADDRINUSE;
        goto out_unlock;
      }
      slot = n->hash_slot;
    }
    unix_table_move(sk, slot);
    __atomic_store_n(&u->bound_name, n, __ATOMIC_RELEASE);
    spin_unlock(&unix_table_lock);
    err = 0;
  }
out_unlock:
  mutex_unlock(&u->bindlock);
out_path:
  if (path.dentry) path_put(&path);
  return err;
}

} // namespace

int unix_autobind(struct socket *sock) { return unix_autobind_name(sock->sk); }

// ---- finding a peer ------------------------------------------------------------------------------------------

struct sock *unix_find_peer(struct net_namespace *net, struct sockaddr_un *addr, int len, int type,
                            unsigned int hash, int *error) {
  struct sock *u;
  int err;
  // On success the caller gets a reference to drop. A path needs write permission on the socket
  // file, and symbolic links are followed.
  if (addr->sun_path[0]) {
    struct path path;
    err = kern_path(addr->sun_path, LF_FOLLOW, &path);
    if (err) goto fail;
    struct inode *inode = path.dentry->d_inode;
    err = inode_permission(inode, AM_WRITE);
    if (err) goto put_fail;
    err = -ECONNREFUSED;
    if (!S_ISSOCK(inode->i_mode)) goto put_fail;
    // A socket file with no live socket bound to it, such as one left after its owner closed,
    // gives -ECONNREFUSED.
    u = unix_lookup_inode(inode);
    if (!u) goto put_fail;
    if (u->type == (u16)type) touch_atime(&path);
    path_put(&path);
    err = -EPROTOTYPE;
    // Only paths can report a wrong type. An abstract name held by another type is in another
    // slot, so it looks absent and gives -ECONNREFUSED.
    if (u->type != (u16)type) {
      sock_put(u);
      goto fail;
    }
    return u;
  put_fail:
    path_put(&path);
    goto fail;
  }
  spin_lock(&unix_table_lock);
  u = unix_lookup_abstract(net, addr, len, type, hash);
  if (u) sock_hold(u);
  spin_unlock(&unix_table_lock);
  if (u) {
    struct dentry *d = unix_sk(u)->bound_path.dentry;
    if (d) touch_atime(&unix_sk(u)->bound_path);
    return u;
  }
  err = -ECONNREFUSED;
fail:
  *error = err;
  return nullptr;
}

// The reference is taken under the state lock, since the peer pointer may be swapped and its
// reference dropped as soon as the lock is released.
struct sock *unix_peer_get(struct sock *sk) {
  unix_state_lock(sk);
  struct sock *peer = unix_sk(sk)->peer_sock;
  if (peer) sock_hold(peer);
  unix_state_unlock(sk);
  return peer;
}

// The comparison is strict, so one more than the limit fits: with a limit of 10 the queue is full
// at 11 packets, and a listener with backlog 0 still holds one connection.
bool unix_recvq_full(const struct sock *sk) { return skb_queue_len(&sk->receive_queue) > sk->max_ack_backlog; }

// Locks in address order, so two tasks locking the same pair from opposite ends cannot deadlock.
// The same socket twice is locked once, and the unlock must be given the same pair.
void unix_state_double_lock(struct sock *a, struct sock *b) {
  if (a == b) {
    unix_state_lock(a);
    return;
  }
  if (a < b) {
    unix_state_lock(a);
    unix_state_lock(b);
  } else {
    unix_state_lock(b);
    unix_state_lock(a);
  }
}

void unix_state_double_unlock(struct sock *a, struct sock *b) {
  unix_state_unlock(a);
  if (a != b) unix_state_unlock(b);
}

// Sleeps on the peer's wait queue when it is alive, not shut down and full;
// called with its state lock held, which it releases.
long unix_wait_peer_space(struct sock *other, long timeo) {
  struct unix_sock *u = unix_sk(other);
  struct wait_entry wait;
  init_wait_entry(&wait, 0);
  // Joins the wait queue before testing and before dropping the lock, so a wake-up arriving
  // between the test and the sleep is not lost. If the test fails, the time left is returned
  // unchanged and the caller looks again.
  prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
  bool sched = !sock_flag(other, sk_flag::dead) && !(other->shutdown & RCV_SHUTDOWN) && unix_recvq_full(other);
  unix_state_unlock(other);
  if (sched) timeo = schedule_timeout(timeo);
  finish_wait(&u->peer_wait, &wait);
  return timeo;
}

int unix_inq_len(struct sock *sk) {
  if (sk->common.state == TCP_LISTEN) return -EINVAL;
  int amount = 0;
  spin_lock(&sk->receive_queue.lock);
  // Streams count everything unread: packets of 100 bytes with 30 consumed and of 50 give 120. A
  // datagram socket reports only the next packet, here 100.
  if (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET) {
    struct skbuff *skb;
    skb_queue_walk(&sk->receive_queue, skb) amount += (int)(skb->len - unix_cb_of(skb)->consumed);
  } else {
    struct skbuff *skb = skb_peek(&sk->receive_queue);
    if (skb) amount = (int)skb->len;
  }
  spin_unlock(&sk->receive_queue.lock);
  return amount;
}

// This is the send memory still charged to the socket, which falls as its packets are freed.
int unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

namespace {

// ---- listen, connect, accept, pairs ---------------------------------------------------------------------

int unix_op_listen(struct socket *sock, int backlog) {
  struct sock *sk = sock->sk;
  struct unix_sock *u = unix_sk(sk);
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  // Connecting works by name, so a socket without one cannot listen.
  if (!u->bound_name) return -EINVAL;
  unix_state_lock(sk);
  int err = -EINVAL;
  // Calling listen again is allowed and changes the backlog; raising it wakes clients that were
  // waiting for room.
  if (sk->common.state == TCP_CLOSE || sk->common.state == TCP_LISTEN) {
    if ((u32)backlog > sk->max_ack_backlog) wake_up_interruptible_all(&u->peer_wait);
    sk->max_ack_backlog = (u32)backlog;
    sk->common.state = TCP_LISTEN;
    // Stored now because unix_copy_peer_creds hands them to each client at connect time, before
    // any accept.
    unix_set_peer_creds(sk);
    err = 0;
  }
  unix_state_unlock(sk);
  return err;
}

int unix_stream_op_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags) {
  auto *sunaddr = (struct sockaddr_un *)uaddr;
  struct sock *sk = sock->sk;
  struct net_namespace *net = sock_net(sk);
  struct unix_sock *u = unix_sk(sk), *newu, *otheru;
  struct sock *newsk = nullptr, *other = nullptr;
  struct skbuff *skb = nullptr;
  unsigned int hash;
  int st, err;
  long timeo;

  err = unix_check_name(sunaddr, addr_len, &hash);
  if (err < 0) return err;
  addr_len = err;
  // The other side may want to see who is sending, so a socket that passes credentials gets a name
  // first.
  if (test_bit(SOCK_PASSCRED, &sock->flags) && !u->bound_name) {
    err = unix_autobind_name(sk);
    if (err) return err;
  }
  timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

  err = -ENOMEM;
  // The server side and its packet are allocated before any state lock is taken, as allocation may
  // sleep. The packet is charged to newsk, and accept gets the socket back from skb->sk.
  newsk = unix_sock_new(sock_net(sk), nullptr, 0, sock->type);
  if (!newsk) goto out;
  skb = sock_wmalloc(newsk, 1, 0, GFP_KERNEL);
  if (!skb) goto out;

restart:
  // Looked up afresh on each restart, since the name may by then belong to another socket.
  other = unix_find_peer(net, sunaddr, addr_len, sk->type, hash, &err);
  if (!other) goto out;
  unix_state_lock(other);
  if (sock_flag(other, sk_flag::dead)) {
    unix_state_unlock(other);
    sock_put(other);
    goto restart;
  }
  err = -ECONNREFUSED;
  if (other->common.state != TCP_LISTEN || (other->shutdown & RCV_SHUTDOWN)) goto out_unlock;
  if (unix_recvq_full(other)) {
    err = -EAGAIN;
    // A zero timeout covers both a non-blocking call and a wait that ran out: the latter restarts
    // once and ends here if the queue is still full.
    if (!timeo) goto out_unlock;
    timeo = unix_wait_peer_space(other, timeo);
    err = timeo == 0x7fffffff ? -ERESTARTSYS : -EINTR;
    // The wait released the listener's lock, so this leaves by out and not by out_unlock.
    if (task_signal_pending(current_task)) goto out;
    sock_put(other);
    goto restart;
  }

  // Must come before locking sk. If a listener connects to its own name, other is sk; its state is
  // then TCP_LISTEN and the call ends with -EINVAL instead of taking the same lock twice.
  st = sk->common.state;
  switch (st) {
  case TCP_CLOSE: break;
  case TCP_ESTABLISHED: err = -EISCONN; goto out_unlock;
  default: err = -EINVAL; goto out_unlock;
  }
  unix_state_lock(sk);
  // The state was read without our lock, so another thread may have connected this socket
  // meanwhile; the restart then reports that.
  if (sk->common.state != st) {
    unix_state_unlock(sk);
    unix_state_unlock(other);
    sock_put(other);
    goto restart;
  }

  // The server side, born connected to us.
  sock_hold(sk);
  newu = unix_sk(newsk);
  // This pointer owns the reference just taken on sk; the one taken on newsk below is for our own
  // peer pointer. The creation reference of newsk goes on to whoever accepts or discards it.
  newu->peer_sock = sk;
  newsk->common.state = TCP_ESTABLISHED;
  newsk->type = sk->type;
  unix_set_peer_creds(newsk);
  init_waitqueue_head(&newu->accepted_wait.wait);
  newu->accepted_wait.fasync_list = nullptr;
  newu->accepted_wait.flags = 0;
  // There is no struct socket until accept, so wake-ups go through a record inside the socket
  // itself; unix_sock_graft replaces it.
  newsk->wait_record = &newu->accepted_wait;
  otheru = unix_sk(other);
  // The server side shares the listener's name, so getname works on it, but it stays in its
  // unnamed slot and so is never found as a connect target.
  if (otheru->bound_name) {
    refcount_inc(&otheru->bound_name->refs);
    newu->bound_name = otheru->bound_name;
  }
  if (otheru->bound_path.dentry) {
    path_get(&otheru->bound_path);
    newu->bound_path = otheru->bound_path;
  }
  unix_copy_peer_creds(sk, other);
  sock->state = SS_CONNECTED;
  sk->common.state = TCP_ESTABLISHED;
  sock_hold(newsk);
  u->peer_sock = newsk;
  unix_state_unlock(sk);

  // The listener's state lock is still held. Teardown marks it dead under that lock before
  // draining the queue, so this packet is either drained there or was never queued.
  spin_lock(&other->receive_queue.lock);
  __skb_queue_tail(&other->receive_queue, skb);
  spin_unlock(&other->receive_queue.lock);
  unix_state_unlock(other);
  other->data_ready(other);
  sock_put(other);
  return 0;

out_unlock:
  if (other) unix_state_unlock(other);
out:
  kfree_skb(skb);
  // All failures come before the two sockets are linked, so newsk has no peer to notify here.
  if (newsk) unix_sock_teardown(newsk, false);
  if (other) sock_put(other);
  return err;
}

int unix_op_socketpair(struct socket *socka, struct socket *sockb) {
  struct sock *ska = socka->sk, *skb = sockb->sk;
  sock_hold(ska);
  sock_hold(skb);
  unix_sk(ska)->peer_sock = skb;
  unix_sk(skb)->peer_sock = ska;
  unix_set_peer_creds(ska);
  unix_set_peer_creds(skb);
  // Datagram pairs only get each other as peer; they have no connected state.
  if (ska->type != SOCK_DGRAM) {
    ska->common.state = TCP_ESTABLISHED;
    skb->common.state = TCP_ESTABLISHED;
    socka->state = SS_CONNECTED;
    sockb->state = SS_CONNECTED;
  }
  return 0;
}

void unix_sock_graft(struct sock *sk, struct socket *parent) {
  spin_lock_bh(&sk->callback_lock);
  sk->wait_record = &parent->wq;
  parent->sk = sk;
  sk->socket = parent;
  sk->uid = SOCK_INODE(parent)->i_uid;
  spin_unlock_bh(&sk->callback_lock);
}

int unix_op_accept(struct socket *sock, struct socket *newsock, int flags, bool kern) {
  struct sock *sk = sock->sk;
  if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) return -EOPNOTSUPP;
  if (sk->common.state != TCP_LISTEN) return -EINVAL;
  int err = 0;
  struct skbuff *skb = skb_recv_datagram(sk, 0, flags & O_NONBLOCK, &err);
  // An empty result without an error number is turned into -EINVAL, so accept never reports
  // success without a socket.
  if (!skb) return err ? err : -EINVAL;
  // Read before the packet is freed. The creation reference of this socket passes to newsock,
  // whose release will drop it.
  struct sock *tsk = skb->sk;
  skb_free_datagram(sk, skb);
  // A slot in the backlog is free again, so clients sleeping in unix_wait_peer_space can retry.
  wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
  unix_state_lock(tsk);
  newsock->state = SS_CONNECTED;
  if (test_bit(SOCK_PASSCRED, &sock->flags)) set_bit(SOCK_PASSCRED, &newsock->flags);
  if (test_bit(SOCK_PASSSEC, &sock->flags)) set_bit(SOCK_PASSSEC, &newsock->flags);
  unix_sock_graft(tsk, newsock);
  unix_state_unlock(tsk);
  return 0;
}

int unix_dgram_op_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags) {
  struct sock *sk = sock->sk;
  struct net_namespace *net = sock_net(sk);
  auto *sunaddr = (struct sockaddr_un *)addr;
  struct sock *other;
  unsigned int hash;
  int err;
  if (alen < (int)sizeof(u16)) return -EINVAL;
  // AF_UNSPEC dissolves the association: the peer becomes null and no name is looked up.
  if (addr->sa_family != AF_UNSPEC) {
    err = unix_check_name(sunaddr, alen, &hash);
    if (err < 0) return err;
    alen = err;
    if (test_bit(SOCK_PASSCRED, &sock->flags) && !unix_sk(sk)->bound_name) {
      err = unix_autobind_name(sk);
      if (err) return err;
    }
  restart:
    other = unix_find_peer(net, sunaddr, alen, sock->type, hash, &err);
    if (!other) return err;
    unix_state_double_lock(sk, other);
    if (sock_flag(other, sk_flag::dead)) {
      unix_state_double_unlock(sk, other);
      sock_put(other);
      goto restart;
    }
    if (!unix_may_send(sk, other)) {
      unix_state_double_unlock(sk, other);
      sock_put(other);
      return -EPERM;
    }
  } else {
    other = nullptr;
    unix_state_double_lock(sk, sk);
  }
  // The reference from the lookup now belongs to the peer pointer, and the old peer's is dropped
  // only after the wake-up and loss handling have used it.
  struct sock *old_peer = unix_sk(sk)->peer_sock;
  if (old_peer) {
    unix_sk(sk)->peer_sock = other;
    unix_state_double_unlock(sk, other ? other : sk);
    unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
    // Connecting again to the same peer keeps the packets already queued; a new peer or none
    // discards them.
    if (other != old_peer) unix_dgram_lost_peer(sk, old_peer);
    sock_put(old_peer);
  } else {
    unix_sk(sk)->peer_sock = other;
    unix_state_double_unlock(sk, other ? other : sk);
  }
  return 0;
}

int unix_op_shutdown(struct socket *sock, int mode) {
  struct sock *sk = sock->sk;
  if (mode < SHUT_RD || mode > SHUT_RDWR) return -EINVAL;
  // SHUT_RD 0 gives 1, SHUT_WR 1 gives 2, and SHUT_RDWR 2 gives 3, which is both bits.
  int bits = mode + 1;  // RCV_SHUTDOWN 1, SEND_SHUTDOWN 2
  unix_state_lock(sk);
  sk->shutdown |= (u8)bits;
  struct sock *other = unix_sk(sk)->peer_sock;
  // The reference keeps the peer alive after our lock is dropped. The two state locks are taken
  // one after the other, never together.
  if (other) sock_hold(other);
  unix_state_unlock(sk);
  sk->state_change(sk);
  if (other && (sk->type == SOCK_STREAM || sk->type == SOCK_SEQPACKET)) {
    // The peer gets the mirror image: after SHUT_WR we have the send bit and it has the receive
    // bit, so its readers see the end of the stream. A hang-up is signalled only once both of its
    // directions are closed.
    int peer_mode = 0;
    if (bits & RCV_SHUTDOWN) peer_mode |= SEND_SHUTDOWN;
    if (bits & SEND_SHUTDOWN) peer_mode |= RCV_SHUTDOWN;
    unix_state_lock(other);
    other->shutdown |= (u8)peer_mode;
    unix_state_unlock(other);
    other->state_change(other);
    if (peer_mode == (RCV_SHUTDOWN | SEND_SHUTDOWN) || other->shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN))
      unix_wake_async(other, SOCK_WAKE_WAITD, POLL_HUP);
    else if (peer_mode & RCV_SHUTDOWN)
      unix_wake_async(other, SOCK_WAKE_WAITD, POLL_IN);
  }
  if (other) sock_put(other);
  return 0;
}

int unix_op_getname(struct socket *sock, struct sockaddr *uaddr, int peer) {
  struct sock *sk = sock->sk;
  auto *sunaddr = (struct sockaddr_un *)uaddr;
  if (peer) {
    sk = unix_peer_get(sk);
    if (!sk) return -ENOTCONN;
  } else {
    sock_hold(sk);
  }
  struct unix_name *n = __atomic_load_n(&unix_sk(sk)->bound_name, __ATOMIC_ACQUIRE);
  int len;
  // An unnamed socket yields just the family, with length 2.
  if (!n) {
    sunaddr->sun_family = AF_UNIX;
    sunaddr->sun_path[0] = 0;
    len = (int)sizeof(u16);
  } else {
    len = n->len;
    memcpy(sunaddr, n->addr, (size_t)len);
  }
  sock_put(sk);
  return len;
}

int unix_open_bound_file(struct sock *sk) {
  if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  struct unix_sock *u = unix_sk(sk);
  if (!u->bound_path.dentry) return -ENOENT;
  struct path path = u->bound_path;
  path_get(&path);
  // The descriptor number is reserved first and the file installed last, because after fd_install
  // other threads can use it and it can no longer be withdrawn.
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0) {
    path_put(&path);
    return fd;
  }
  // O_PATH gives a handle on the socket file's location without opening it for reading or writing.
  struct file *f = dentry_open(&path, O_PATH, current_cred());
  path_put(&path);
  if (IS_ERR(f)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(f);
  }
  fd_install((unsigned int)fd, f);
  return fd;
}

int unix_op_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  int amount;
  switch (cmd) {
  case SIOCOUTQ:
    amount = unix_outq_len(sk);
    return _copy_to_user((int __user *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
  case SIOCINQ:
    amount = unix_inq_len(sk);
    if (amount < 0) return amount;
    return _copy_to_user((int __user *)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
  case SIOCUNIXFILE: return unix_open_bound_file(sk);
  default: return -ENOIOCTLCMD;
  }
}

int unix_op_set_peek_off(struct sock *sk, int val) {
  struct unix_sock *u = unix_sk(sk);
  if (mutex_lock_interruptible(&u->iolock)) return -EINTR;
  WRITE_ONCE(sk->peek_offset, val);
  mutex_unlock(&u->iolock);
  return 0;
}

void unix_op_show_fdinfo(struct seq_file *m, struct socket *sock) {
  if (sock->sk) seq_printf(m, "scm_fds: %u\n", READ_ONCE(unix_sk(sock->sk)->passed_fd_count));
}

// ---- the tables ------------------------------------------------------------------------------------------

const struct proto_ops unix_stream_ops = {
    .family = AF_UNIX, .flags = 0, .owner = nullptr,
    .release = unix_sock_release, .bind = unix_op_bind, .connect = unix_stream_op_connect,
    .socketpair = unix_op_socketpair, .accept = unix_op_accept, .getname = unix_op_getname,
    .poll = unix_stream_op_poll, .ioctl = unix_op_ioctl, .gettstamp = nullptr, .listen = unix_op_listen,
    .shutdown = unix_op_shutdown, .setsockopt = nullptr, .getsockopt = nullptr,
    .show_fdinfo = unix_op_show_fdinfo, .sendmsg = unix_stream_op_sendmsg, .recvmsg = unix_stream_op_recvmsg,
    .mmap = sock_no_mmap, .sendpage = unix_stream_op_sendpage, .splice_read = unix_stream_op_splice_read,
    .set_peek_off = unix_op_set_peek_off, .peek_len = nullptr, .read_sock = nullptr,
    .sendpage_locked = nullptr, .sendmsg_locked = nullptr, .set_rcvlowat = nullptr,
};

// Has no accept or listen: a datagram connect only sets the default peer.
const struct proto_ops unix_dgram_ops = {
    .family = AF_UNIX, .flags = 0, .owner = nullptr,
    .release = unix_sock_release, .bind = unix_op_bind, .connect = unix_dgram_op_connect,
    .socketpair = unix_op_socketpair, .accept = sock_no_accept, .getname = unix_op_getname,
    .poll = unix_dgram_op_poll, .ioctl = unix_op_ioctl, .gettstamp = nullptr, .listen = sock_no_listen,
    .shutdown = unix_op_shutdown, .setsockopt = nullptr, .getsockopt = nullptr,
    .show_fdinfo = unix_op_show_fdinfo, .sendmsg = unix_dgram_op_sendmsg, .recvmsg = unix_dgram_op_recvmsg,
    .mmap = sock_no_mmap, .sendpage = sock_no_sendpage, .splice_read = nullptr,
    .set_peek_off = unix_op_set_peek_off, .peek_len = nullptr, .read_sock = nullptr,
    .sendpage_locked = nullptr, .sendmsg_locked = nullptr, .set_rcvlowat = nullptr,
};

// Connects, listens and accepts like a stream, but keeps message boundaries, so it has its own
// send and receive, uses the datagram poll and offers no splice.
const struct proto_ops unix_seqpacket_ops = {
    .family = AF_UNIX, .flags = 0, .owner = nullptr,
    .release = unix_sock_release, .bind = unix_op_bind, .connect = unix_stream_op_connect,
    .socketpair = unix_op_socketpair, .accept = unix_op_accept, .getname = unix_op_getname,
    .poll = unix_dgram_op_poll, .ioctl = unix_op_ioctl, .gettstamp = nullptr, .listen = unix_op_listen,
    .shutdown = unix_op_shutdown, .setsockopt = nullptr, .getsockopt = nullptr,
    .show_fdinfo = unix_op_show_fdinfo, .sendmsg = unix_seqpacket_op_sendmsg,
    .recvmsg = unix_seqpacket_op_recvmsg, .mmap = sock_no_mmap, .sendpage = sock_no_sendpage,
    .splice_read = nullptr, .set_peek_off = unix_op_set_peek_off, .peek_len = nullptr, .read_sock = nullptr,
    .sendpage_locked = nullptr, .sendmsg_locked = nullptr, .set_rcvlowat = nullptr,
};

// ---- /proc/net/unix ------------------------------------------------------------------------------------

constexpr unsigned int BUCKET_SHIFT = 22;

struct sock *unix_seq_at(struct seq_file *seq, loff_t pos) {
  struct net_namespace *net = seq_file_net(seq);
  // A position holds the slot above bit 22 and a count from 1 below it: slot 3, second socket, is
  // 3 * 4194304 + 2 = 12582914. Only sockets of the reader's namespace are counted. The caller
  // must keep the slot within the table.
  unsigned long slot = (unsigned long)(pos >> BUCKET_SHIFT);
  unsigned long index = (unsigned long)(pos & ((1 << BUCKET_SHIFT) - 1));
  unsigned long count = 0;
  struct unix_sock *u;
  hlist_for_each_entry(u, &unix_socket_table[slot], table_link) {
    if (sock_net(&u->sk) != net) continue;
    if (++count == index) return &u->sk;
  }
  return nullptr;
}

struct sock *unix_seq_from(struct seq_file *seq, loff_t *pos) {
  // When a slot has no more matches, the position moves to the first entry of the next one. Each
  // step walks its slot from the head, so no pointer has to survive between reads.
  while ((unsigned long)(*pos >> BUCKET_SHIFT) < 2 * UNIX_HASH_SIZE) {
    struct sock *sk = unix_seq_at(seq, *pos);
    if (sk) return sk;
    *pos = (((*pos >> BUCKET_SHIFT) + 1) << BUCKET_SHIFT) | 1;
  }
  return nullptr;
}

void *unix_seq_start(struct seq_file *seq, loff_t *pos) {
  // Taken even when there is nothing to show, because unix_seq_stop releases it in every case. The
  // sockets returned carry no reference and rely on this lock.
  spin_lock(&unix_table_lock);
  if (!*pos) return SEQ_START_TOKEN;
  return unix_seq_from(seq, pos);
}

void *unix_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  if (v == SEQ_START_TOKEN)
    *pos = 1;
  else
    ++*pos;
  return unix_seq_from(seq, pos);
}

void unix_seq_stop(struct seq_file *seq, void *v) { spin_unlock(&unix_table_lock); }

int unix_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
    return 0;
  }
  struct sock *s = (struct sock *)v;
  struct unix_sock *u = unix_sk(s);
  int st;
  // Without a struct socket, an established one is typically a connection waiting to be accepted,
  // shown as connecting.
  if (s->socket)
    st = s->common.state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
  else
    st = s->common.state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
  seq_printf(seq, "%pK: %08X %08X %08X %04X %02X %5lu", s, (unsigned int)refcount_read(&s->common.refcnt), 0u,
             s->common.state == TCP_LISTEN ? 0x10000u : 0u, (unsigned int)s->type, (unsigned int)st,
             sock_i_ino(s));
  struct unix_name *n = u->bound_name;
  if (n) {
    seq_putc(seq, ' ');
    // From here len is the number of characters to print. The path "/a" has length 5 and prints 2;
    // an automatic name of length 8 prints as "@00001", the leading zero byte replaced by the
    // sign. Zero bytes inside an abstract name are shown as "@" too.
    int len = n->len - (int)sizeof(u16);
    const char *p = n->addr->sun_path;
    if (p[0]) {
      len--;  // the terminator
    } else {
      seq_putc(seq, '@');
      p++;
      len--;
    }
    for (int i = 0; i < len; i++) seq_putc(seq, p[i] ? p[i] : '@');
  }
  seq_putc(seq, '\n');
  return 0;
}

const struct seq_ops unix_seq_ops = {
    .start = unix_seq_start,
    .stop = unix_seq_stop,
    .next = unix_seq_next,
    .show = unix_seq_show,
};

// ---- namespaces and start-up -----------------------------------------------------------------------------

int unix_net_setup(struct net_namespace *net) {
  struct unix_net *un = unix_net_of(net);
  un->max_dgram_qlen = 10;
  un->table[0] = {"max_dgram_qlen", &un->max_dgram_qlen, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
                  nullptr, nullptr};
  un->table[1] = {};
  // A namespace owned by another user namespace does not show the setting.
  if (net->user_ns != &init_user_ns) un->table[0].name = nullptr;
  // Registered even when the name above was cleared and the table is therefore empty, so teardown
  // has a header to unregister in every namespace.
  un->sysctl = register_net_sysctl(net, "net/unix", un->table);
  if (!un->sysctl) return -ENOMEM;
  if (!proc_create_net("unix", 0444, net->proc_net, &unix_seq_ops, sizeof(struct seq_net_private))) {
    unregister_net_sysctl_table(un->sysctl);
    return -ENOMEM;
  }
  return 0;
}

void unix_net_teardown(struct net_namespace *net) {
  unregister_net_sysctl_table(unix_net_of(net)->sysctl);
  remove_proc_entry("unix", net->proc_net);
}

struct pernet_ops_record unix_net_ops = {
    .list = {},
    .init = unix_net_setup,
    .exit_early = nullptr,
    .exit = unix_net_teardown,
    .exit_many = nullptr,
    .id = &unix_net_id,
    .size = sizeof(struct unix_net),
};

int __init af_unix_init(void) {
  strcpy(unix_proto.name, "UNIX");
  unix_proto.owner = nullptr;
  // Must be set before proto_register, which creates the object cache: each allocation has to hold
  // the whole unix_sock, not just the sock inside it.
  unix_proto.obj_size = sizeof(struct unix_sock);
  int rc = proto_register(&unix_proto, 1);
  if (rc) {
    pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", "af_unix_init");
    return rc;
  }
  sock_register(&unix_family);
  register_pernet_subsys(&unix_net_ops);
  return 0;
}

} // namespace

// A datagram socket left its peer: what the old peer sent is gone, and an
// old peer that was connected back to us learns that the pair is broken.
void unix_dgram_lost_peer(struct sock *sk, struct sock *other) {
  // Called after the state locks are released. Emptying the queue also makes room, so senders
  // waiting on this socket are woken.
  skb_queue_purge(&sk->receive_queue);
  wake_up_interruptible_all(&unix_sk(sk)->peer_wait);
  // Only an old peer still pointing back at us gets the error; one connected elsewhere is not
  // affected.
  if (!sock_flag(other, sk_flag::dead) && unix_sk(other)->peer_sock == sk) {
    WRITE_ONCE(other->pending_error, ECONNRESET);
    other->error_report(other);
  }
}

fs_initcall(af_unix_init);
