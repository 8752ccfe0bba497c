// Netlink sockets, family 16: the per-unit table with its port hash tables
// and group bookkeeping, the family's socket operations (create, bind,
// connect, getname, options, receive, release), automatic port ids, kernel
// sockets for the services, the release notifier, the capability checks
// and /proc/net/netlink with the BPF iterator "netlink" over the same walk.
#include "netlink_internal.h"
#include "net/genetlink.h"
#include "net/datagram.h"
#include "net/scm.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "nolvo/bitops.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/hweight.h"
#include "nolvo/init.h"
#include "nolvo/jhash.h"
#include "nolvo/kmod.h"
#include "nolvo/limits.h"
#include "nolvo/module.h"
#include "nolvo/notifier.h"
#include "nolvo/nsproxy.h"
#include "nolvo/panic.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/random.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

// Creates, addresses and tears down AF_NETLINK sockets around one table indexed by protocol unit.
// User sockets enter through netlink_open_socket and kernel sockets through
// __netlink_kernel_create; both are set up by netlink_sock_init, claim their port in
// netlink_port_insert and leave through netlink_sock_release, which frees them after an RCU grace
// period. Port lookups run under RCU on the unit's hash table, while member lists, listener masks
// and registration counts change under the table write lock. netlink_init has to build the table
// before the first socket is made.
struct netlink_table_entry *nl_table;

namespace {

struct proto netlink_proto;
extern const struct proto_ops netlink_ops;

// ---- the table lock ----------------------------------------------------------------------------------

atomic_t nl_table_users = ATOMIC_INIT(0);
// Writers sleep here. Either the last reader to leave or a writer that has finished wakes them.
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);

// Called with NETLINK_URELEASE when a bound socket closes. The chain is a blocking one, so its
// callbacks may sleep.
struct blocking_notifier_head netlink_chain;

} // namespace

// The raised count is the lock. It outlasts the short stretch with interrupts off, so a holder can
// still copy to user memory, as the membership option does.
void netlink_table_read_lock(void) {
  unsigned long flags;
  local_irq_save(flags);
  atomic_inc(&nl_table_users);
  local_irq_restore(flags);
}

void netlink_table_read_unlock(void) {
  // Going from two readers to one wakes nobody; only the drop to zero does.
  if (atomic_dec_and_test(&nl_table_users)) wake_up(&nl_table_wait);
}

// Returns with interrupts disabled and no reader left.
void netlink_table_write_lock(void) {
  local_irq_disable();
  if (atomic_read(&nl_table_users)) {
    struct wait_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      // The waiter queues itself before it reads the count again. A reader that leaves between
      // that test and schedule() then finds it on the queue, so the wakeup is not lost.
      prepare_to_wait_exclusive(&nl_table_wait, &wait, TASK_UNINTERRUPTIBLE);
      if (!atomic_read(&nl_table_users)) break;
      // Sleeping needs interrupts on. They go off again before the next look at the count, so a
      // zero that ends the loop still holds when the function returns.
      local_irq_enable();
      schedule();
      local_irq_disable();
    }
    finish_wait(&nl_table_wait, &wait);
  }
}

// Interrupts are switched on without regard to their earlier state, so the write lock must be
// taken with them enabled. The section it ends must not sleep, which is why allocations under it
// use GFP_ATOMIC. The wakeup hands the turn to a queued writer.
void netlink_table_write_unlock(void) {
  local_irq_enable();
  wake_up(&nl_table_wait);
}

// ---- the port tables ----------------------------------------------------------------------------------

namespace {

// The key of the port tables: the namespace first.
struct netlink_port_key {
  struct net_namespace *net;
  u32 port;
};
// The hash reads the key as two u32 words. Eight bytes means a 4-byte pointer and the port with no
// padding between, whose stray bytes could make equal keys hash differently.
static_assert(sizeof(struct netlink_port_key) == 8);

// Rebuilds the lookup key from a stored socket. The result must equal the hash of the same key
// passed to a lookup, so a field added to the key has to be filled in here as well.
u32 netlink_port_hash(const void *obj, u32 len, u32 seed) {
  const struct netlink_socket *nlk = (const struct netlink_socket *)obj;
  struct netlink_port_key key = {sock_net(&nlk->sk), nlk->port};
  return jhash2((const u32 *)&key, sizeof(key) / sizeof(u32), seed);
}

// Zero means a match, as with memcmp. The same port in two namespaces counts as two different
// keys.
int netlink_port_compare(struct rhashtable_compare_arg *arg, const void *obj) {
  const struct netlink_port_key *key = (const struct netlink_port_key *)arg->key;
  const struct netlink_socket *nlk = (const struct netlink_socket *)obj;
  return nlk->port != key->port || sock_net(&nlk->sk) != key->net;
}

// The namespace and the port do not lie side by side in the socket, so hashing and comparing go
// through callbacks instead of a plain key offset.
const struct rhashtable_config netlink_port_table_config = {
    .expected_count = 0,
    .key_length = sizeof(struct netlink_port_key),
    .key_pos = 0,
    .link_pos = __builtin_offsetof(struct netlink_socket, node),
    .max_buckets = 0,
    .min_buckets = 0,
    .auto_shrink = true,
    .key_hash = nullptr,
    .object_hash = netlink_port_hash,
    .object_compare = netlink_port_compare,
};

// Under RCU.
struct sock *__netlink_lookup(struct netlink_table_entry *table, u32 port, struct net_namespace *net) {
  // The result carries no reference and is good only inside the caller's RCU read section;
  // netlink_lookup is the variant that takes one.
  struct netlink_port_key key = {net, port};
  struct netlink_socket *nlk = rhashtable_lookup<struct netlink_socket>(&table->hash, &key);
  return nlk ? &nlk->sk : nullptr;
}

// Returns 0 on success or if the socket already holds this port, -EBUSY if it is bound to another,
// and -EADDRINUSE if a different socket in the namespace has it. The socket lock makes the bound
// test and the insert one step for threads sharing the socket. A failed insert leaves port written
// with bound false, so bound is what tells whether the id is held.
int netlink_port_insert(struct sock *sk, u32 port) {
  struct netlink_table_entry *table = &nl_table[sk->protocol];
  struct netlink_socket *nlk = nlk_sk(sk);
  lock_sock(sk);
  int err = nlk->port == port ? 0 : -EBUSY;
  if (nlk->bound) goto out;
  nlk->port = port;
  // This reference belongs to the hash table. It is taken before the insert because lookups can
  // find the socket the moment it is linked; netlink_port_remove drops it.
  sock_hold(sk);
  {
    struct netlink_port_key key = {sock_net(sk), port};
    // The insert hands back null on success, an error pointer on failure, or the entry that
    // already has this key.
    void *old = __rhashtable_insert_fast(&table->hash, &key, &nlk->node);
    err = IS_ERR(old) ? (int)PTR_ERR(old) : old ? -EEXIST : 0;
  }
  if (err) {
    // The table's own -EBUSY is renamed so that callers can read -EBUSY as "this socket is already
    // bound", which netlink_pick_port turns into success.
    if (err == -EEXIST)
      err = -EADDRINUSE;
    else if (err == -EBUSY)
      err = -EOVERFLOW;
    sock_put(sk);
    goto out;
  }
  // The port id is visible before the bound mark.
  __atomic_thread_fence(__ATOMIC_RELEASE);
  // Kernel sockets are inserted with port 0 and stay unbound by this mark. The fence above pairs
  // with the acquire fence in netlink_sock_bind.
  nlk->bound = port != 0;
out:
  release_sock(sk);
  return err;
}

// For a socket that was never inserted, such as one closed before any bind, the removal fails and
// there is no table reference to drop.
void netlink_port_remove(struct sock *sk) {
  struct netlink_table_entry *table = &nl_table[sk->protocol];
  if (!rhashtable_remove_fast(&table->hash, &nlk_sk(sk)->node)) {
    // The caller must still hold a reference of its own. A count of 1 here would mean that the
    // table's was the last.
    WARN_ON(refcount_read(&sk->common.refcnt) == 1);
    __sock_put(sk);
  }
}

} // namespace

struct sock *netlink_lookup(struct net_namespace *net, int unit, u32 port) {
  rcu_read_lock();
  struct sock *sk = __netlink_lookup(&nl_table[unit], port, net);
  // A socket on its way to being freed can still be found until the grace period ends, and a count
  // that has reached zero must not be raised again.
  if (sk && !refcount_inc_not_zero(&sk->common.refcnt)) sk = nullptr;
  rcu_read_unlock();
  return sk;
}

// Tries the process id first and negative ids after that, so process 1234 gets port 1234 for its
// first socket on a unit and a negative id for a second. The lookup is just an early filter:
// another socket can take the id before the insert, and -EADDRINUSE then goes round again.
int netlink_pick_port(struct socket *sock) {
  struct sock *sk = sock->sk;
  struct net_namespace *net = sock_net(sk);
  struct netlink_table_entry *table = &nl_table[sk->protocol];
  // Negative ids from a rover that starts at a random place below -4096.
  static s32 rover = -4096;
  s32 port = task_tgid_vnr(current_task);
  int err;
retry:
  // With many ids taken the loop can run long, so each round gives other tasks a chance to run.
  _cond_resched();
  rcu_read_lock();
  bool taken = __netlink_lookup(table, (u32)port, net) != nullptr;
  rcu_read_unlock();
  if (taken) {
    // The starting value -4096 doubles as the mark that no random starting point has been drawn
    // yet.
    if (rover == -4096) {
      u32 r;
      prandom_bytes(&r, sizeof(r));
      // The remainder runs from 0 to 0x7fffefff, so the rover starts between 0x80000000, which is
      // INT_MIN, and 0xffffefff, which is -4097.
      rover = (s32)(0x80000000u + r % (0x80000000u - 4096u));
    } else if (rover >= -4096) {
      rover = -4097;
    }
    // Past the most negative id the rover comes round to -4097 again.
    port = rover;
    rover = rover == INT_MIN ? -4097 : rover - 1;
    goto retry;
  }
  err = netlink_port_insert(sk, (u32)port);
  if (err == -EADDRINUSE) goto retry;
  // Another thread bound the socket meanwhile.
  if (err == -EBUSY) err = 0;
  return err;
}

// The capability is looked up in the user namespace that owns the socket's network namespace, so
// root of a container passes for the container's own network.
bool netlink_allowed(const struct socket *sock, unsigned int flag) {
  return (nl_table[sock->sk->protocol].flags & flag) || ns_capable(sock_net(sock->sk)->user_ns, CAP_NET_ADMIN);
}

// ---- groups --------------------------------------------------------------------------------------------

namespace {

// Table write lock held.
void netlink_recompute_listeners(struct sock *sk) {
  struct netlink_table_entry *tbl = &nl_table[sk->protocol];
  struct netlink_listeners *listeners = rcu_dereference_protected(tbl->listeners, 1);
  // A unit without a registered kernel socket has no masks to fill.
  if (!listeners) return;
  for (size_t i = 0; i < nl_group_longs(tbl->groups); i++) {
    unsigned long mask = 0;
    struct netlink_socket *member;
    list_for_each_entry(member, &tbl->members, member_link) {
      // Masks are rebuilt from all members because a cleared bit may still be set by another
      // socket. A member's bitmap can be shorter than the unit's if the unit grew later: with
      // 4-byte longs, a member with 32 groups has no word 1 in a unit with 64, and reading it
      // would run past its allocation.
      if (i < nl_group_longs(member->ngroups)) mask |= member->groups[i];
    }
    listeners->masks[i] = mask;
  }
}

// Table write lock held.
void netlink_set_subscriptions(struct sock *sk, unsigned int subscriptions) {
  struct netlink_socket *nlk = nlk_sk(sk);
  // A socket is on the member list exactly while its count is nonzero, so the link changes just on
  // the way to or from zero; going from 1 to 2 leaves the list alone.
  if (nlk->subscriptions && !subscriptions)
    list_del_init(&nlk->member_link);
  else if (!nlk->subscriptions && subscriptions)
    list_add_tail(&nlk->member_link, &nl_table[sk->protocol].members);
  nlk->subscriptions = subscriptions;
}

// Table write lock held.
void netlink_update_socket_mc(struct netlink_socket *nlk, unsigned int group, bool join) {
  // Groups count from 1 and bits from 0, and the bitmap must already reach this group. Subtracting
  // the old bit keeps repeats from counting: with 3 subscriptions, joining a group already joined
  // gives 3 - 1 + 1 = 3, and leaving one never joined gives 3 - 0 + 0 = 3.
  int old = test_bit(group - 1, nlk->groups);
  int subscriptions = (int)nlk->subscriptions - old + join;
  if (join)
    __set_bit(group - 1, nlk->groups);
  else
    __clear_bit(group - 1, nlk->groups);
  netlink_set_subscriptions(&nlk->sk, (unsigned int)subscriptions);
  netlink_recompute_listeners(&nlk->sk);
}

// Grows the socket's bitmap to the unit's group count.
int netlink_grow_groups(struct sock *sk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  int err = 0;
  netlink_table_write_lock();
  unsigned int groups = nl_table[sk->protocol].groups;
  // Registration is read under the write lock, because the unit's last kernel socket may have gone
  // since this socket was opened.
  if (!nl_table[sk->protocol].registered) {
    err = -ENOENT;
  } else if (nlk->ngroups < groups) {
    // Interrupts are off here, so the allocation must not sleep. If it fails, the old bitmap stays
    // in place and valid.
    auto *fresh = (unsigned long *)krealloc(nlk->groups, nl_group_bytes(groups), GFP_ATOMIC);
    if (!fresh) {
      err = -ENOMEM;
    } else {
      // krealloc leaves the added bytes undefined, and stray bits would count as memberships.
      // Growing from 32 to 64 groups clears bytes 4 to 7.
      memset((u8 *)fresh + nl_group_bytes(nlk->ngroups), 0,
             nl_group_bytes(groups) - nl_group_bytes(nlk->ngroups));
      nlk->groups = fresh;
      nlk->ngroups = groups;
    }
  }
  netlink_table_write_unlock();
  return err;
}

// Unbinds the named groups below `group`.
void netlink_undo_bind(unsigned int group, unsigned long groups, struct sock *sk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  if (!nlk->netlink_unbind) return;
  // The failing group's own bit index is excluded, since its bind never took effect. If groups 1,
  // 3 and 6 were asked for and 6 fails, `group` is 5 and groups 1 and 3 are unbound.
  for (unsigned int undo = 0; undo < group && undo < BITS_PER_LONG; undo++)
    if (test_bit(undo, &groups)) nlk->netlink_unbind(sock_net(sk), (int)undo + 1);
}

} // namespace

// Needs the table write lock, which netlink_set_group_count takes around it. The masks are
// reallocated just when their byte size grows: going from 32 to 40 groups needs 8 bytes instead of
// 4, while 40 to 64 stays at 8. A lower count keeps the buffer.
int __netlink_set_group_count(struct sock *sk, unsigned int groups) {
  struct netlink_table_entry *tbl = &nl_table[sk->protocol];
  if (groups < 32) groups = 32;
  if (nl_group_bytes(tbl->groups) < nl_group_bytes(groups)) {
    auto *fresh = (struct netlink_listeners *)kzalloc(sizeof(struct netlink_listeners) + nl_group_bytes(groups), GFP_ATOMIC);
    if (!fresh) return -ENOMEM;
    struct netlink_listeners *old = rcu_dereference_protected(tbl->listeners, 1);
    memcpy(fresh->masks, old->masks, nl_group_bytes(tbl->groups));
    // The new masks are published with the old bits already copied. Readers such as
    // netlink_has_listeners may still be using the old buffer, so it is freed after a grace
    // period.
    rcu_assign_pointer(tbl->listeners, fresh);
    kfree_rcu(old, rcu);
  }
  tbl->groups = groups;
  return 0;
}

int netlink_set_group_count(struct sock *sk, unsigned int groups) {
  netlink_table_write_lock();
  int err = __netlink_set_group_count(sk, groups);
  netlink_table_write_unlock();
  return err;
}

// Needs the table write lock, as netlink_update_socket_mc does. The members' unbind callbacks are
// not called from here.
void netlink_drop_group_members(struct sock *sk, unsigned int group) {
  struct netlink_socket *member, *tmp;
  // Clearing a member's last group unlinks it from this list, so the walk has to remember the next
  // entry beforehand.
  list_for_each_entry_safe(member, tmp, &nl_table[sk->protocol].members, member_link) {
    if (group <= member->ngroups) netlink_update_socket_mc(member, group, false);
  }
}

int netlink_has_listeners(struct sock *sk, unsigned int group) {
  BUG_ON(!netlink_is_kernel(sk));
  int res = 0;
  rcu_read_lock();
  struct netlink_listeners *listeners = rcu_dereference(nl_table[sk->protocol].listeners);
  // Group 0 wraps round to the largest unsigned value, fails the range test and reports no
  // listener. The answer is a snapshot that can be out of date as soon as the read section ends.
  if (listeners && group - 1 < nl_table[sk->protocol].groups) res = test_bit(group - 1, listeners->masks);
  rcu_read_unlock();
  return res;
}

// ---- capabilities and the release notifier --------------------------------------------------------------

bool __netlink_ns_capable(const struct netlink_cb *nsp, struct user_namespace *user_ns, int cap) {
  // Without the flag, both the credentials the sending socket's file was opened with and the
  // current task must have the capability, so a privileged program writing to an inherited socket
  // does not lend it its rights. A message whose socket or file is missing is refused. With the
  // flag, the current task alone decides.
  if (!(nsp->flags & NETLINK_SKB_DST)) {
    struct socket *sock = nsp->sk ? nsp->sk->socket : nullptr;
    if (!sock || !sock->file || !file_ns_capable(sock->file, user_ns, cap)) return false;
  }
  return ns_capable(user_ns, cap);
}

bool netlink_ns_capable(const struct skbuff *skb, struct user_namespace *user_ns, int cap) {
  return __netlink_ns_capable(netlink_cb_of(skb), user_ns, cap);
}

// Root in a child user namespace fails this test, though it may pass netlink_net_capable for a
// network namespace that its user namespace owns.
bool netlink_capable(const struct skbuff *skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

bool netlink_net_capable(const struct skbuff *skb, int cap) {
  return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}

bool netlink_strict_get_check(struct skbuff *skb) {
  return nlk_sk(netlink_cb_of(skb)->sk)->flags & NETLINK_F_STRICT_CHK;
}

int netlink_register_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&netlink_chain, nb);
}

int netlink_unregister_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&netlink_chain, nb);
}

// ---- creation and destruction ----------------------------------------------------------------------------

namespace {

void netlink_sock_destroy(struct sock *sk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  // A dump cut short by the close still owns its request buffer and a module reference. The done
  // hook goes first, while the module holding its code is still pinned.
  if (nlk->cb_running) {
    if (nlk->cb.done) nlk->cb.done(&nlk->cb);
    module_put(nlk->cb.module);
    kfree_skb(nlk->cb.skb);
  }
  skb_queue_purge(&sk->receive_queue);
  if (!sock_flag(sk, sk_flag::dead)) {
    printk(KERN_ERR "Freeing alive netlink socket %p\n", sk);
    return;
  }
  WARN_ON(atomic_read(&sk->backlog.recv_mem));
  WARN_ON(refcount_read(&sk->send_mem));
  // The bitmap must already have been freed and cleared by netlink_sock_free_rcu.
  WARN_ON(nlk->groups);
}

void netlink_sock_free_work(struct work_item *work) {
  struct netlink_socket *nlk = container_of(work, struct netlink_socket, work);
  sk_free(&nlk->sk);
}

// After the grace period that ends every lookup of the socket.
void netlink_sock_free_rcu(struct rcu_entry *head) {
  struct netlink_socket *nlk = container_of(head, struct netlink_socket, rcu);
  struct sock *sk = &nlk->sk;
  kfree(nlk->groups);
  nlk->groups = nullptr;
  // This drops the socket's own reference. Someone who got the socket from netlink_lookup may
  // still hold another, and the last one to let go frees it.
  if (!refcount_dec_and_test(&sk->common.refcnt)) return;
  // A dump's done hook may sleep: it runs from a work item.
  if (nlk->cb_running && nlk->cb.done) {
    INIT_WORK(&nlk->work, netlink_sock_free_work);
    schedule_work(&nlk->work);
    return;
  }
  sk_free(sk);
}

// Kernel sockets take their messages through their input handler.
void netlink_kernel_data_ready(struct sock *sk) { BUG(); }

int netlink_sock_init(struct net_namespace *net, struct socket *sock, struct mutex *cb_mutex, int protocol,
                      int kern) {
  // The operations are set before anything can fail. A sock_release after a failed allocation then
  // still reaches netlink_sock_release, which returns at once on a null sk.
  sock->ops = &netlink_ops;
  struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
  if (!sk) return -ENOMEM;
  sock_init_data(sock, sk);
  struct netlink_socket *nlk = nlk_sk(sk);
  if (cb_mutex) {
    nlk->cb_mutex = cb_mutex;
  } else {
    // The fallback mutex lives inside the socket itself, while one handed in is shared and must
    // outlive the socket.
    nlk->cb_mutex = &nlk->cb_def_mutex;
    mutex_init(nlk->cb_mutex);
  }
  init_waitqueue_head(&nlk->wait);
  INIT_LIST_HEAD(&nlk->member_link);
  sk->destruct = netlink_sock_destroy;
  sk->protocol = (u16)protocol;
  return 0;
}

int netlink_open_socket(struct net_namespace *net, struct socket *sock, int protocol, int kern) {
  sock->state = SS_UNCONNECTED;
  if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  if (protocol < 0 || protocol >= NETLINK_UNITS) return -EPROTONOSUPPORT;

  netlink_table_read_lock();
  if (!nl_table[protocol].registered) {
    netlink_table_read_unlock();
    // The read lock is released for the load because a module that registers its unit takes the
    // write lock, which would wait forever for this reader. Unit 9, for example, asks for
    // "net-pf-16-proto-9". Registration is then tested afresh, as the load may have failed.
    request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
    netlink_table_read_lock();
  }
  int err = 0;
  struct module *module = nullptr;
  if (nl_table[protocol].registered && try_module_get(nl_table[protocol].module))
    module = nl_table[protocol].module;
  else
    err = -EPROTONOSUPPORT;
  // The unit's settings are copied under the lock, since its last kernel socket may go once the
  // lock is dropped. The module reference keeps the copied callbacks callable until the release
  // puts it.
  struct mutex *cb_mutex = nl_table[protocol].cb_mutex;
  int (*bind)(struct net_namespace *, int) = nl_table[protocol].bind;
  void (*unbind)(struct net_namespace *, int) = nl_table[protocol].unbind;
  netlink_table_read_unlock();
  if (err < 0) return err;

  err = netlink_sock_init(net, sock, cb_mutex, protocol, kern);
  if (err < 0) {
    module_put(module);
    return err;
  }
  local_bh_disable();
  sock_prot_inuse_add(net, &netlink_proto, 1);
  local_bh_enable();
  struct netlink_socket *nlk = nlk_sk(sock->sk);
  // Tells netlink_sock_release to take the count back. Sockets made by __netlink_kernel_create
  // leave it false.
  nlk->inuse_counted = true;
  nlk->module = module;
  nlk->netlink_bind = bind;
  nlk->netlink_unbind = unbind;
  return 0;
}

// Marks the socket dead and detaches it from its file and wait queue.
void netlink_orphan(struct sock *sk) {
  spin_lock_bh(&sk->callback_lock);
  sock_set_flag(sk, sk_flag::dead);
  // With this pointer null, __netlink_ns_capable refuses messages from the socket that lack the
  // destination flag, and netlink_kernel_release does nothing.
  sk->socket = nullptr;
  sk->wait_record = nullptr;
  spin_unlock_bh(&sk->callback_lock);
}

// Works from the outside in: first no lookup can find the socket, then no group reaches it, then
// callbacks, sleepers and notifier users are told, and the memory goes last.
int netlink_sock_release(struct socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  struct netlink_socket *nlk = nlk_sk(sk);
  netlink_port_remove(sk);

  netlink_table_write_lock();
  if (nlk->subscriptions) {
    list_del_init(&nlk->member_link);
    // Runs after the unlink, so the masks no longer count this socket's groups.
    netlink_recompute_listeners(sk);
  }
  // Removing a generic-netlink family waits until no unit-16 socket is half released.
  if (sk->protocol == NETLINK_GENERIC) atomic_inc(&genl_destroying_sockets);
  netlink_table_write_unlock();

  netlink_orphan(sk);
  // The callbacks run after the write lock is dropped and interrupts are on again. The bitmap can
  // still be read because it is freed only after the grace period.
  if (nlk->netlink_unbind) {
    for (unsigned int i = 0; i < nlk->ngroups; i++)
      if (test_bit(i, nlk->groups)) nlk->netlink_unbind(sock_net(sk), (int)i + 1);
  }
  if (sk->protocol == NETLINK_GENERIC && atomic_dec_and_test(&genl_destroying_sockets))
    wake_up(&genl_destroying_waitq);
  sock->sk = nullptr;
  // Senders asleep on this receiver would otherwise wait for room that no reader is going to make.
  wake_up_interruptible_all(&nlk->wait);
  skb_queue_purge(&sk->write_queue);

  // Both tests matter: a failed insert leaves a port number behind with bound false, and a notice
  // for it would name a port that belongs to another socket.
  if (nlk->port && nlk->bound) {
    struct netlink_release_notice n = {sock_net(sk), nlk->port, sk->protocol};
    blocking_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
  }
  module_put(nlk->module);

  if (netlink_is_kernel(sk)) {
    netlink_table_write_lock();
    struct netlink_table_entry *tbl = &nl_table[sk->protocol];
    BUG_ON(tbl->registered == 0);
    // Each kernel socket of the unit holds one count. When the last goes, the unit is closed:
    // opening a socket on it fails with -EPROTONOSUPPORT unless a module registers it again, and
    // joining groups fails with -ENOENT.
    if (--tbl->registered == 0) {
      struct netlink_listeners *old = rcu_dereference_protected(tbl->listeners, 1);
      RCU_INIT_POINTER(tbl->listeners, nullptr);
      kfree_rcu(old, rcu);
      tbl->module = nullptr;
      tbl->bind = nullptr;
      tbl->unbind = nullptr;
      tbl->flags = 0;
      tbl->registered = 0;
    }
    netlink_table_write_unlock();
  }
  // Kernel sockets of the services were never counted.
  if (nlk->inuse_counted) {
    local_bh_disable();
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    local_bh_enable();
  }
  call_rcu(&nlk->rcu, netlink_sock_free_rcu);
  return 0;
}

// ---- bind, connect, getname -------------------------------------------------------------------------------

int netlink_sock_bind(struct socket *sock, struct sockaddr *addr, int addr_len) {
  struct sock *sk = sock->sk;
  struct net_namespace *net = sock_net(sk);
  struct netlink_socket *nlk = nlk_sk(sk);
  auto *nladdr = (struct sockaddr_netlink *)addr;
  if (addr_len < (int)sizeof(struct sockaddr_netlink)) return -EINVAL;
  if (nladdr->family != AF_NETLINK) return -EINVAL;
  unsigned long groups = nladdr->groups;
  int err;
  // The address carries a 32-bit mask, so bind reaches groups 1 to 32; higher ones are joined
  // through NETLINK_ADD_MEMBERSHIP.
  if (groups) {
    if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
    err = netlink_grow_groups(sk);
    if (err) return err;
  }
  // Drops bits for groups that the unit lacks. With ngroups 0 the mask is (1 << 0) - 1 = 0 and
  // nothing is left. The test avoids a shift by the full word width, which is undefined.
  if (nlk->ngroups < BITS_PER_LONG) groups &= (1ul << nlk->ngroups) - 1;

  bool bound = nlk->bound;
  // A bound socket may bind again to change its groups, but it has to name the port it already
  // holds. The fence makes sure that the port read here is the one stored before the bound mark.
  if (bound) {
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (nladdr->port != nlk->port) return -EINVAL;
  }

  netlink_table_read_lock();
  if (nlk->netlink_bind && groups) {
    // The service may refuse a group, so it is asked before any membership changes. A refusal
    // undoes the groups accepted before it and leaves the socket's bitmap as it was.
    for (unsigned int group = 0; group < nlk->ngroups && group < BITS_PER_LONG; group++) {
      if (!test_bit(group, &groups)) continue;
      err = nlk->netlink_bind(net, (int)group + 1);
      if (!err) continue;
      netlink_undo_bind(group, groups, sk);
      netlink_table_read_unlock();
      return err;
    }
  }
  if (!bound) {
    err = nladdr->port ? netlink_port_insert(sk, nladdr->port) : netlink_pick_port(sock);
    if (err) {
      // The port could not be had, so the groups the service accepted above are all handed back.
      netlink_undo_bind(nlk->ngroups, groups, sk);
      netlink_table_read_unlock();
      return err;
    }
  }
  netlink_table_read_unlock();

  // Nothing to join and nothing to leave, so the write lock is not needed.
  if (!groups && (!nlk->groups || !(u32)nlk->groups[0])) return 0;
  netlink_table_write_lock();
  // Only the first word is replaced, so the count moves by the difference in its bits. A socket in
  // groups 1, 2 and 40 has 3 subscriptions; binding it to mask 0x4 gives 3 + 1 - 2 = 2. The old
  // word must be counted before it is overwritten.
  netlink_set_subscriptions(sk, nlk->subscriptions + (unsigned int)hweight32((u32)groups) -
                                    (unsigned int)hweight32((u32)nlk->groups[0]));
  nlk->groups[0] = (u32)groups;
  netlink_recompute_listeners(sk);
  netlink_table_write_unlock();
  return 0;
}

int netlink_sock_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags) {
  struct sock *sk = sock->sk;
  struct netlink_socket *nlk = nlk_sk(sk);
  auto *nladdr = (struct sockaddr_netlink *)addr;
  if (alen < (int)sizeof(addr->sa_family)) return -EINVAL;
  // Clears the default destination. The family field is all that is read, so a shorter address is
  // accepted here.
  if (addr->sa_family == AF_UNSPEC) {
    sk->common.state = NETLINK_UNCONNECTED;
    nlk->dst_port = 0;
    nlk->dst_group = 0;
    return 0;
  }
  if (addr->sa_family != AF_NETLINK) return -EINVAL;
  if (alen < (int)sizeof(struct sockaddr_netlink)) return -EINVAL;
  if ((nladdr->groups || nladdr->port) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
  int err = 0;
  // A connected socket needs a port of its own for replies to reach it.
  if (!nlk->bound) err = netlink_pick_port(sock);
  if (err == 0) {
    sk->common.state = NETLINK_CONNECTED;
    nlk->dst_port = nladdr->port;
    // A single group is kept, the lowest in the mask: 0x6 gives group 2, and an empty mask gives
    // 0.
    nlk->dst_group = (u32)ffs((int)nladdr->groups);
  }
  return err;
}

int netlink_sock_getname(struct socket *sock, struct sockaddr *addr, int peer) {
  struct netlink_socket *nlk = nlk_sk(sock->sk);
  auto *nladdr = (struct sockaddr_netlink *)addr;
  nladdr->family = AF_NETLINK;
  nladdr->pad = 0;
  if (peer) {
    nladdr->port = nlk->dst_port;
    // The stored group number becomes a mask again; a number that does not fit in 32 bits reads as
    // 0.
    nladdr->groups = netlink_group_mask(nlk->dst_group);
  } else {
    netlink_table_read_lock();
    nladdr->port = nlk->port;
    nladdr->groups = nlk->groups ? (u32)nlk->groups[0] : 0;
    netlink_table_read_unlock();
  }
  return sizeof(*nladdr);
}

int netlink_sock_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg) { return -ENOIOCTLCMD; }

// ---- options -----------------------------------------------------------------------------------------------

int netlink_sock_setopt(struct socket *sock, int level, int optname, struct sockopt_value optval,
                        unsigned int optlen) {
  struct sock *sk = sock->sk;
  struct netlink_socket *nlk = nlk_sk(sk);
  unsigned int val = 0;
  if (level != SOL_NETLINK) return -ENOPROTOOPT;
  // A value shorter than an int is not an error and leaves val at 0. Flag options are then
  // switched off, and the membership options fail with -EINVAL because groups count from 1.
  if (optlen >= sizeof(int)) {
    if (optval.is_kernel)
      memcpy(&val, optval.kernel, sizeof(val));
    else if (_copy_from_user(&val, optval.user, sizeof(val)))
      return -EFAULT;
  }

  auto set_flag = [&](u32 flag) {
    if (val)
      nlk->flags |= flag;
    else
      nlk->flags &= ~flag;
    return 0;
  };

  switch (optname) {
  case NETLINK_PKTINFO: return set_flag(NETLINK_F_RECV_PKTINFO);
  case NETLINK_ADD_MEMBERSHIP:
  case NETLINK_DROP_MEMBERSHIP: {
    if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
    // The unit may have gained groups since this socket last sized its bitmap, so it grows before
    // the range test below uses ngroups.
    int err = netlink_grow_groups(sk);
    if (err) return err;
    if (!val || val - 1 >= nlk->ngroups) return -EINVAL;
    if (optname == NETLINK_ADD_MEMBERSHIP && nlk->netlink_bind) {
      // On a join the service is asked first and can refuse. On a drop it is told after the socket
      // has left. Both calls run outside the write lock.
      err = nlk->netlink_bind(sock_net(sk), (int)val);
      if (err) return err;
    }
    netlink_table_write_lock();
    netlink_update_socket_mc(nlk, val, optname == NETLINK_ADD_MEMBERSHIP);
    netlink_table_write_unlock();
    if (optname == NETLINK_DROP_MEMBERSHIP && nlk->netlink_unbind) nlk->netlink_unbind(sock_net(sk), (int)val);
    return 0;
  }
  case NETLINK_BROADCAST_ERROR: return set_flag(NETLINK_F_BROADCAST_SEND_ERROR);
  case NETLINK_NO_ENOBUFS:
    if (val) {
      nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
      // A receiver that opts out of overrun errors must not stay marked as congested, or senders
      // blocked on it would sleep on.
      clear_bit(NETLINK_S_CONGESTED, &nlk->state);
      wake_up_interruptible(&nlk->wait);
    } else {
      nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
    }
    return 0;
  case NETLINK_LISTEN_ALL_NSID:
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST)) return -EPERM;
    return set_flag(NETLINK_F_LISTEN_ALL_NSID);
  case NETLINK_CAP_ACK: return set_flag(NETLINK_F_CAP_ACK);
  case NETLINK_EXT_ACK: return set_flag(NETLINK_F_EXT_ACK);
  case NETLINK_GET_STRICT_CHK: return set_flag(NETLINK_F_STRICT_CHK);
  default: return -ENOPROTOOPT;
  }
}

int netlink_sock_getopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen) {
  struct netlink_socket *nlk = nlk_sk(sock->sk);
  int len;
  if (level != SOL_NETLINK) return -ENOPROTOOPT;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;

  u32 flag;
  switch (optname) {
  case NETLINK_PKTINFO: flag = NETLINK_F_RECV_PKTINFO; break;
  case NETLINK_BROADCAST_ERROR: flag = NETLINK_F_BROADCAST_SEND_ERROR; break;
  case NETLINK_NO_ENOBUFS: flag = NETLINK_F_RECV_NO_ENOBUFS; break;
  case NETLINK_CAP_ACK: flag = NETLINK_F_CAP_ACK; break;
  case NETLINK_EXT_ACK: flag = NETLINK_F_EXT_ACK; break;
  case NETLINK_GET_STRICT_CHK: flag = NETLINK_F_STRICT_CHK; break;
  case NETLINK_LIST_MEMBERSHIPS: {
    int err = 0;
    netlink_table_read_lock();
    // pos counts bytes, and each step covers 32 groups, so 40 groups take the words at 0 and 4. A
    // short buffer gets the whole words that fit. The length written back is always the full size,
    // so a caller can ask with length 0 to learn what it needs.
    for (int pos = 0; (unsigned int)pos * 8 < nlk->ngroups; pos += (int)sizeof(u32)) {
      if (len - pos < (int)sizeof(u32)) break;
      u32 word = (u32)nlk->groups[(size_t)pos / sizeof(unsigned long)];
      if (put_user(word, (u32 __user *)(optval + pos))) {
        err = -EFAULT;
        break;
      }
    }
    if (put_user((int)nl_group_bytes(nlk->ngroups), optlen)) err = -EFAULT;
    netlink_table_read_unlock();
    return err;
  }
  default: return -ENOPROTOOPT;
  }
  // Common end of the flag options: the answer is one int, 0 or 1, whatever larger length was
  // offered.
  if (len < (int)sizeof(int)) return -EINVAL;
  len = sizeof(int);
  int val = nlk->flags & flag ? 1 : 0;
  if (put_user(len, optlen) || put_user(val, (int __user *)optval)) return -EFAULT;
  return 0;
}

// ---- receiving ------------------------------------------------------------------------------------------------

int netlink_sock_recvmsg(struct socket *sock, struct sock_msg *msg, size_t len, int flags) {
  struct sock *sk = sock->sk;
  struct netlink_socket *nlk = nlk_sk(sk);
  int noblock = flags & MSG_DONTWAIT;
  int err = 0;
  size_t copied = 0;
  struct scm_record scm;
  bool have_scm = false;
  if (flags & MSG_OOB) return -EOPNOTSUPP;

  struct skbuff *skb = skb_recv_datagram(sk, (unsigned int)flags, noblock, &err);
  if (skb) {
    // Dump buffers are sized to what the reader takes at once.
    if (len > nlk->max_recvmsg_len) nlk->max_recvmsg_len = len > NETLINK_MAX_RECVMSG_LEN ? NETLINK_MAX_RECVMSG_LEN : (u32)len;
    copied = skb->len;
    // The part that does not fit is lost with the buffer, and MSG_TRUNC in the message flags tells
    // the reader so.
    if (len < copied) {
      msg->flags |= MSG_TRUNC;
      copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->iter, (int)copied);
    if (msg->name) {
      auto *addr = (struct sockaddr_netlink *)msg->name;
      addr->family = AF_NETLINK;
      addr->pad = 0;
      addr->port = netlink_cb_of(skb)->port;
      addr->groups = netlink_group_mask(netlink_cb_of(skb)->dst_group);
      msg->namelen = sizeof(*addr);
    }
    if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
      u32 group = netlink_cb_of(skb)->dst_group;
      put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
    }
    if ((nlk->flags & NETLINK_F_LISTEN_ALL_NSID) && netlink_cb_of(skb)->nsid_is_set) {
      int nsid = netlink_cb_of(skb)->nsid;
      put_cmsg(msg, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof(nsid), &nsid);
    }
    memset(&scm, 0, sizeof(scm));
    // Copied out now because the buffer that holds them is freed before scm_recv runs.
    scm.creds.pid = netlink_cb_of(skb)->creds.pid;
    scm.creds.uid = netlink_cb_of(skb)->creds.uid;
    scm.creds.gid = netlink_cb_of(skb)->creds.gid;
    have_scm = true;
    // A reader passing MSG_TRUNC gets the real length: a 300-byte message read into 100 bytes
    // returns 300, though 100 were copied.
    if (flags & MSG_TRUNC) copied = skb->len;
    skb_free_datagram(sk, skb);

    // Reading drives a dump onward. The next buffer is built once the queued data takes at most
    // half of the receive buffer, so a slow reader holds the dump back instead of overrunning.
    if (nlk->cb_running && atomic_read(&sk->backlog.recv_mem) <= sk->recv_buf / 2) {
      int ret = netlink_dump_step(sk);
      if (ret) {
        // This call already has a message to return, so a dump failure is stored on the socket as
        // a positive error instead of replacing the result.
        WRITE_ONCE(sk->pending_error, -ret);
        sk->error_report(sk);
      }
    }
  }
  if (have_scm) scm_recv(sock, msg, &scm, (unsigned int)flags);
  // Done even when no message came, since an empty queue is what ends congestion.
  netlink_rcv_wake(sk);
  return err ? err : (int)copied;
}

// ---- the family -------------------------------------------------------------------------------------------

const struct proto_ops netlink_ops = {
    .family = AF_NETLINK,
    .flags = 0,
    .owner = nullptr,
    .release = netlink_sock_release,
    .bind = netlink_sock_bind,
    .connect = netlink_sock_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_sock_getname,
    .poll = datagram_poll,
    .ioctl = netlink_sock_ioctl,
    .gettstamp = nullptr,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_sock_setopt,
    .getsockopt = netlink_sock_getopt,
    .show_fdinfo = nullptr,
    .sendmsg = netlink_sock_sendmsg,
    .recvmsg = netlink_sock_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
    .set_rcvlowat = nullptr,
};

const struct socket_family netlink_family = {
    .family = AF_NETLINK,
    .create = netlink_open_socket,
    .owner = nullptr,
};

} // namespace

void netlink_rcv_wake(struct sock *sk) {
  struct netlink_socket *nlk = nlk_sk(sk);
  // Congestion ends when the queue is empty, not when some room appears, so after an overrun the
  // reader has to drain everything before blocked senders go on.
  if (skb_queue_empty(&sk->receive_queue)) clear_bit(NETLINK_S_CONGESTED, &nlk->state);
  if (!test_bit(NETLINK_S_CONGESTED, &nlk->state)) wake_up_interruptible(&nlk->wait);
}

// ---- kernel sockets --------------------------------------------------------------------------------------

struct sock *__netlink_kernel_create(struct net_namespace *net, int unit, struct module *module,
                                     const struct netlink_kernel_config *cfg) {
  if (WARN_ON(!nl_table)) return nullptr;
  if (unit < 0 || unit >= NETLINK_UNITS) return nullptr;
  struct socket *sock;
  if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &sock)) return nullptr;
  if (netlink_sock_init(net, sock, cfg ? cfg->cb_mutex : nullptr, unit, 1) < 0) {
    sock_release(sock);
    return nullptr;
  }
  struct sock *sk = sock->sk;
  unsigned int groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
  auto *listeners = (struct netlink_listeners *)kzalloc(sizeof(struct netlink_listeners) + nl_group_bytes(groups), GFP_KERNEL);
  if (!listeners) goto out_release;
  sk->data_ready = netlink_kernel_data_ready;
  if (cfg && cfg->input) nlk_sk(sk)->netlink_rcv = cfg->input;
  // Kernel sockets take port 0 of their namespace, so a second one for the same unit and namespace
  // collides here and creation returns null.
  if (netlink_port_insert(sk, 0)) goto out_release;
  nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;

  netlink_table_write_lock();
  // The first kernel socket sets up the unit. Later ones, such as those of other namespaces, just
  // raise the count; their group count and callbacks do not change the table.
  if (!nl_table[unit].registered) {
    struct netlink_table_entry *tbl = &nl_table[unit];
    tbl->groups = groups;
    rcu_assign_pointer(tbl->listeners, listeners);
    tbl->cb_mutex = cfg ? cfg->cb_mutex : nullptr;
    tbl->module = module;
    if (cfg) {
      tbl->bind = cfg->bind;
      tbl->unbind = cfg->unbind;
      tbl->flags = cfg->flags;
      if (cfg->compare) tbl->compare = cfg->compare;
    }
    tbl->registered = 1;
  } else {
    kfree(listeners);
    nl_table[unit].registered++;
  }
  netlink_table_write_unlock();
  return sk;

out_release:
  // Not a kernel socket yet: the release leaves the unit's count alone.
  kfree(listeners);
  sock_release(sock);
  return nullptr;
}

void netlink_kernel_release(struct sock *sk) {
  // Releasing twice does nothing while the memory lasts, because netlink_orphan clears sk->socket.
  if (sk == nullptr || sk->socket == nullptr) return;
  sock_release(sk->socket);
}

// ---- /proc/net/netlink ------------------------------------------------------------------------------------

namespace {

// link is the unit being walked, and NETLINK_UNITS means that the walk has ended with no table
// open. The seq_net_private part has to stay first, where seq_file_net looks for it.
struct nl_seq_iter {
  struct seq_net_private p;
  struct rhashtable_walker hti;
  int link;
};

int netlink_walk_start(struct nl_seq_iter *iter) {
  rhashtable_walk_enter(&nl_table[iter->link].hash, &iter->hti);
  rhashtable_walk_start_check(&iter->hti);
  return 0;
}

void netlink_walk_stop(struct nl_seq_iter *iter) {
  rhashtable_walk_stop(&iter->hti);
  rhashtable_walk_exit(&iter->hti);
}

// The next socket of the reader's namespace, in unit order.
void *__netlink_seq_next(struct seq_file *seq) {
  auto *iter = (struct nl_seq_iter *)seq->private_data;
  struct netlink_socket *nlk;
  do {
    for (;;) {
      nlk = (struct netlink_socket *)rhashtable_walk_next(&iter->hti);
      if (IS_ERR(nlk)) {
        // The table was resized under the walk: start it again.
        if (PTR_ERR(nlk) == -EAGAIN) continue;
        return nlk;
      }
      if (nlk) break;
      // This unit is exhausted, so its walk is closed before the next opens. Past the last unit
      // none is open, which netlink_seq_stop relies on.
      netlink_walk_stop(iter);
      if (++iter->link >= NETLINK_UNITS) return nullptr;
      netlink_walk_start(iter);
    }
  } while (sock_net(&nlk->sk) != seq_file_net(seq));
  return nlk;
}

void *netlink_seq_start(struct seq_file *seq, loff_t *posp) {
  auto *iter = (struct nl_seq_iter *)seq->private_data;
  void *obj = SEQ_START_TOKEN;
  iter->link = 0;
  netlink_walk_start(iter);
  // Each start walks again from unit 0. Position 0 is the header and position n the n-th socket of
  // the namespace, so sockets that come or go between two reads can make a row repeat or go
  // missing.
  for (loff_t pos = *posp; pos && obj && !IS_ERR(obj); pos--) obj = __netlink_seq_next(seq);
  return obj;
}

void *netlink_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return __netlink_seq_next(seq);
}

void netlink_seq_stop(struct seq_file *seq, void *v) {
  auto *iter = (struct nl_seq_iter *)seq->private_data;
  // The walk ran to its end and has already been closed; closing it again would release it twice.
  if (iter->link >= NETLINK_UNITS) return;
  netlink_walk_stop(iter);
}

int netlink_seq_show(struct seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n");
    return 0;
  }
  // The walk returns netlink_socket pointers. The cast is right only because sk is the first
  // member of that struct.
  struct sock *s = (struct sock *)v;
  struct netlink_socket *nlk = nlk_sk(s);
  seq_printf(seq, "%pK %-3d %-10u %08x %-8d %-8d %-5d %-8d %-8u %-8lu\n", s, s->protocol, nlk->port,
             nlk->groups ? (u32)nlk->groups[0] : 0, sk_rmem_alloc_get(s), sk_wmem_alloc_get(s), nlk->cb_running,
             (int)refcount_read(&s->common.refcnt), (unsigned int)atomic_read(&s->drops), sock_i_ino(s));
  return 0;
}

const struct seq_ops netlink_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_seq_show,
};

// ---- the BPF iterator "netlink" ---------------------------------------------------------------------
//
// The walk of /proc/net/netlink over the opener's namespace; the program
// sees each socket, then a final call with none.

int netlink_iter_init(void *priv, struct bpf_iter_aux_info *aux) {
  auto *iter = (struct nl_seq_iter *)priv;
  // The shared walk filters by this namespace. The reference keeps it alive until
  // netlink_iter_fini, even if the opener exits.
  iter->p.net = get_net(current_task->nsproxy->net_space);
  return 0;
}

void netlink_iter_fini(void *priv) { put_net(((struct nl_seq_iter *)priv)->p.net); }

int netlink_iter_run(struct seq_file *seq, void *v, bool in_stop) {
  // The socket goes in the second slot, at byte 8, matching the argument offset declared in
  // netlink_iter_target. It may be null, as in the final call.
  u64 ctx[2] = {0, bpf_iter_slot(v)};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

int netlink_iter_seq_show(struct seq_file *seq, void *v) {
  // The start token stands for the header line and is not a socket, so the program is not run for
  // it.
  if (v == SEQ_START_TOKEN) return 0;
  return netlink_iter_run(seq, v, false);
}

void netlink_iter_seq_stop(struct seq_file *seq, void *v) {
  // A null v means that the walk reached its end. When a full output buffer stops it midway v is
  // still set, and the final call is left for later.
  if (!v) netlink_iter_run(seq, nullptr, true);
  netlink_seq_stop(seq, v);
}

const struct seq_ops netlink_iter_seq_ops = {
    .start = netlink_seq_start,
    .stop = netlink_iter_seq_stop,
    .next = netlink_seq_next,
    .show = netlink_iter_seq_show,
};

const struct bpf_iter_seq_info netlink_iter_seq_info = {&netlink_iter_seq_ops, netlink_iter_init, netlink_iter_fini,
                                                        sizeof(struct nl_seq_iter)};

const struct bpf_iter_target_info netlink_iter_target = {
    .target = "netlink",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &netlink_iter_seq_info,
};

int netlink_net_init(struct net_namespace *net) {
  if (!proc_create_net("netlink", 0444, net->proc_net, &netlink_seq_ops, sizeof(struct nl_seq_iter)))
    return -ENOMEM;
  return 0;
}

void netlink_net_exit(struct net_namespace *net) { remove_proc_entry("netlink", net->proc_net); }

struct pernet_ops_record netlink_net_ops = {
    .list = {},
    .init = netlink_net_init,
    .exit_early = nullptr,
    .exit = netlink_net_exit,
    .exit_many = nullptr,
    .id = nullptr,
    .size = 0,
};

// Unit 2, messages between user programs: no kernel socket, no input.
void netlink_add_usersock_entry(void) {
  auto *listeners = (struct netlink_listeners *)kzalloc(sizeof(struct netlink_listeners) + nl_group_bytes(32), GFP_KERNEL);
  if (!listeners) panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
  netlink_table_write_lock();
  struct netlink_table_entry *tbl = &nl_table[NETLINK_USERSOCK];
  tbl->groups = 32;
  rcu_assign_pointer(tbl->listeners, listeners);
  tbl->module = nullptr;
  // Set by hand with no kernel socket behind it. Releases lower the count for kernel sockets
  // alone, so user sockets closing never take the unit away.
  tbl->registered = 1;
  // Anyone may connect to another port here, but joining groups still needs the capability because
  // the receive flag is not set.
  tbl->flags = NL_CFG_F_NONROOT_SEND;
  netlink_table_write_unlock();
}

int __init netlink_init(void) {
  strcpy(netlink_proto.name, "NETLINK");
  netlink_proto.owner = nullptr;
  // Makes sk_alloc reserve a whole netlink_socket, so that nlk_sk can step from the generic part
  // to the record around it.
  netlink_proto.obj_size = sizeof(struct netlink_socket);
  int err = proto_register(&netlink_proto, 0);
  if (err) return err;
  err = bpf_iter_register_target(&netlink_iter_target);
  if (err) return err;

  // Zeroed memory leaves each unit unregistered, without listeners or callbacks, until a kernel
  // socket claims it.
  nl_table = (struct netlink_table_entry *)kzalloc(sizeof(*nl_table) * NETLINK_UNITS, GFP_KERNEL);
  if (!nl_table) panic("netlink_init: Cannot allocate nl_table\n");
  blocking_notifier_head_init(&netlink_chain);
  for (int i = 0; i < NETLINK_UNITS; i++) {
    INIT_LIST_HEAD(&nl_table[i].members);
    if (rhashtable_init(&nl_table[i].hash, &netlink_port_table_config) < 0) {
      while (--i >= 0) rhashtable_destroy(&nl_table[i].hash);
      kfree(nl_table);
      panic("netlink_init: Cannot allocate nl_table\n");
    }
  }
  netlink_add_usersock_entry();
  // From here on user programs can create netlink sockets, so the tables and the notifier head
  // must be ready by now.
  sock_register(&netlink_family);
  netlink_tap_init();
  // Runs netlink_net_init for the namespaces that already exist and for each one created later.
  register_pernet_subsys(&netlink_net_ops);
  // Routing netlink is part of the core.
  rtnetlink_init();
  return 0;
}

} // namespace

// Runs early in boot, ahead of services in later initcall levels that make kernel sockets;
// __netlink_kernel_create warns and returns null while the table is missing.
core_initcall(netlink_init);
