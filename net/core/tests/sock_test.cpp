// The generic sock: its defaults, what a clone copies and what it starts
// afresh, the two counts (a sock with transmit buffers in flight outlives
// its last user), the owner lock's fast form and its backlog (drained
// until empty, refilled or not), receive queueing and its refusals,
// timers, cookies, busy-poll ends, memory-reserve socks, the wait for
// data, the default wake-ups, capabilities and owner data.
#include "sock_fixture.h"
#include "net/netdevice.h"
#include "net/sock_reuseport.h"
#include "nolvo/bottom_half.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/poll.h"
#include "nolvo/sched_clock.h"
#include "nolvo/string.h"
#include "../../../fs/tests/file_fixture.h"

// The system-wide receive-stamp switch of the device core.
bool net_timestamping_wanted(void);

using namespace sock_test;

namespace {

unsigned int destructs;
void count_destruct(struct sock *sk) { destructs++; }

// A user's socket of the family (counted in the namespace).
struct socket *make_user(struct ktest *t) {
  if (!ready(t)) return nullptr;
  struct socket *sock = nullptr;
  if (!KT_EXPECT_EQ(t, sock_create(FAMILY, SOCK_DGRAM, 0, &sock), 0)) return nullptr;
  return sock;
}

void t_defaults(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  const struct { const char *what; long got, want; } fields[] = {
      {"recv_buf", sk->recv_buf, 180224},
      {"send_buf", sk->send_buf, 180224},
      {"state", sk->common.state, TCP_CLOSE},
      {"zapped", sock_flag(sk, sk_flag::zapped), 1},
      {"peek_offset", sk->peek_offset, -1},
      {"rcvlowat", sk->rcvlowat, 1},
      {"recv_timeout", sk->recv_timeout, 0x7fffffff},
      {"send_timeout", sk->send_timeout, 0x7fffffff},
      {"rx_stamp is none", sk->rx_stamp == -1000000000ll, 1},
      {"pacing_rate", (long)sk->pacing_rate, (long)0xffffffffu},
      {"pacing_shift", sk->pacing_shift, 10},
      {"incoming_cpu", sk->common.incoming_cpu, -1},
      {"tx_queue", sk->common.tx_queue, 0xffff},
      {"refcnt", (long)refcount_read(&sk->common.refcnt), 1},
      {"send_mem", (long)refcount_read(&sk->send_mem), 1},
      {"type", sk->type, SOCK_DGRAM},
      {"allocation", (long)sk->allocation, (long)GFP_KERNEL},
      {"uid", (long)sk->uid, (long)SOCK_INODE(sock)->i_uid},
      {"busy_poll_usec", (long)sk->busy_poll_usec, 0},
  };
  for (auto &f : fields)
    if (!KT_EXPECT_EQ(t, f.got, f.want)) KT_FAIL(t, "field %s", f.what);
  KT_EXPECT_EQ(t, (unsigned long)sk->socket, (unsigned long)sock);
  KT_EXPECT_EQ(t, (unsigned long)sk->proto_creator, (unsigned long)&test_proto);
  KT_EXPECT_EQ(t, (unsigned long)sk->data_ready, (unsigned long)sock_default_readable);
  sock_release(sock);

  // Without a socket: no wait record, owned by the namespace's root.
  struct sock *bare = sk_alloc(&init_net, FAMILY, GFP_KERNEL, &test_proto, 1);
  KT_ASSERT_TRUE(t, bare);
  sock_init_data(nullptr, bare);
  KT_EXPECT_TRUE(t, bare->wait_record == nullptr && bare->socket == nullptr);
  KT_EXPECT_EQ(t, bare->uid, 0u);
  KT_EXPECT_EQ(t, bare->type, 0);
  sk_common_release(bare);

  // What no initialisation sets starts at zero even in a reused object.
  for (int round = 0; round < 2; round++) {
    struct sock *old = sk_alloc(&init_net, FAMILY, GFP_KERNEL, &test_proto, 1);
    KT_ASSERT_TRUE(t, old);
    KT_EXPECT_EQ(t, old->mark, 0u);
    KT_EXPECT_EQ(t, old->pending_error, 0);
    KT_EXPECT_EQ(t, old->shutdown, 0);
    KT_EXPECT_TRUE(t, old->filter == nullptr && old->dst_cache == nullptr && old->reuseport_group == nullptr);
    // In no lookup chain, whatever back link the object held.
    KT_EXPECT_TRUE(t, hlist_unhashed(&old->common.hash_link));
    old->common.hash_link.pprev = (struct hlist_node **)0x5a5a5a54;
    old->mark = 0x55;
    old->pending_error = 9;
    old->shutdown = 3;
    sk_free(old);
  }
}

void t_clone(struct ktest *t) {
  struct socket *sock = make_user(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  struct hlist_node *marker = (struct hlist_node *)0x5a5a5a50;
  sk->common.hash_link.next = marker;
  sk->user_locks = SOCK_BINDPORT_LOCK | SOCK_SNDBUF_LOCK;
  sock_set_flag(sk, sk_flag::done);
  sk->pending_error = EIO;
  sk->priority = 6;
  sk->mark = 77;
  sk->user_data = (void *)0x1001;
  long socks = atomic_long_read(&socks_allocated);
  int inuse = sock_inuse_get(&init_net);
  u64 cookie = sock_cookie_get_or_assign(sk);
  // References of the parent's own: its page fragment and its peer's credentials.
  KT_ASSERT_TRUE(t, sk_page_frag_refill(sk, &sk->frag));
  struct page *frag = sk->frag.page;
  sk->peer_cred = cred_get(current_cred());
  int cred_refs = atomic_read(&((struct cred *)sk->peer_cred)->ref_count);

  struct sock *c = sk_clone_lock(sk, GFP_KERNEL);
  KT_ASSERT_TRUE(t, c);
  spin_unlock(&c->owner_lock.slock);
  KT_EXPECT_NE(t, (unsigned long)c->common.hash_link.next, (unsigned long)marker);
  KT_EXPECT_TRUE(t, hlist_unhashed(&c->common.hash_link));
  KT_EXPECT_EQ(t, refcount_read(&c->common.refcnt), 2u);
  KT_EXPECT_EQ(t, refcount_read(&c->send_mem), 1u);
  KT_EXPECT_EQ(t, c->user_locks, SOCK_SNDBUF_LOCK);
  KT_EXPECT_FALSE(t, sock_flag(c, sk_flag::done));
  KT_EXPECT_TRUE(t, sock_flag(c, sk_flag::zapped));
  KT_EXPECT_EQ(t, c->pending_error, 0);
  KT_EXPECT_EQ(t, c->priority, 0u);
  KT_EXPECT_EQ(t, c->mark, 77u);
  KT_EXPECT_TRUE(t, c->user_data == nullptr);
  KT_EXPECT_TRUE(t, c->socket == nullptr && c->wait_record == nullptr);
  KT_EXPECT_TRUE(t, skb_queue_empty(&c->receive_queue) && c->receive_queue.next != sk->receive_queue.next);
  KT_EXPECT_EQ(t, c->common.tx_queue, 0xffff);
  // Diagnostics tell the child from its parent.
  KT_EXPECT_NE(t, sock_cookie_get_or_assign(c), cookie);
  KT_EXPECT_EQ(t, sock_cookie_get_or_assign(sk), cookie);
  KT_EXPECT_EQ(t, atomic_long_read(&socks_allocated), socks + 1);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), inuse + 1);
  // Without the do-not-copy bit the pointer is copied.
  sk->user_data = (void *)0x2000;
  struct sock *c2 = sk_clone_lock(sk, GFP_KERNEL);
  KT_ASSERT_TRUE(t, c2);
  spin_unlock(&c2->owner_lock.slock);
  KT_EXPECT_EQ(t, (unsigned long)c2->user_data, 0x2000ul);
  sk->user_data = nullptr;

  destructs = 0;
  c->destruct = count_destruct;
  sock_put(c);
  KT_EXPECT_EQ(t, destructs, 0u);
  sock_put(c);
  KT_EXPECT_EQ(t, destructs, 1u);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), inuse + 1);
  c2->destruct = count_destruct;
  sock_put(c2);
  sock_put(c2);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), inuse);
  // Freeing the children took none of the parent's references.
  KT_EXPECT_EQ(t, page_count(frag), 1);
  KT_EXPECT_EQ(t, atomic_read(&((struct cred *)sk->peer_cred)->ref_count), cred_refs);
  atomic_long_set(&socks_allocated, socks);
  sk->common.hash_link.next = nullptr;
  sock_release(sock);
}

// The system-wide receive-stamp count, read by taking it down to none and back.
int stamp_users(void) {
  int n = 0;
  while (net_timestamping_wanted()) {
    net_disable_timestamp();
    n++;
  }
  for (int i = 0; i < n; i++) net_enable_timestamp();
  return n;
}

// A clone that cannot charge the parent's filter (the option-memory limit
// lowered below its size) gives no child, and undoing the raw copy
// releases nothing of the parent's: the slot of its port-reuse array, its
// port-reuse group, its namespace count and the receive-stamp count it holds.
void t_clone_undone(struct ktest *t) {
  struct socket *sock = make_user(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  const struct classic_insn accept_all[] = {{0x06, 0, 0, 0xffff}};
  struct classic_prog_desc desc = {1, (struct classic_insn *)accept_all};
  struct bpf_prog *prog;
  KT_ASSERT_EQ(t, bpf_prog_create(&prog, &desc), 0);
  KT_ASSERT_EQ(t, sock_filter_install(prog, sk), 0);
  sock_enable_timestamps(sk);
  KT_ASSERT_EQ(t, reuseport_alloc(sk, false), 0);
  // A slot as a port-reuse array holds it: 8-aligned, tagged in the low 3 bits.
  alignas(8) static struct sock *slot;
  slot = sk;
  sk->user_data = (void *)((unsigned long)&slot | 0x3);
  int stamps = stamp_users();
  int inuse = sock_inuse_get(&init_net);
  int option_mem = atomic_read(&sk->option_mem);

  const int optmem = sysctl_optmem_max;
  sysctl_optmem_max = (int)bpf_prog_size(prog->len) - 1;
  KT_EXPECT_TRUE(t, sk_clone_lock(sk, GFP_KERNEL) == nullptr);
  sysctl_optmem_max = optmem;
  rcu_barrier();
  KT_EXPECT_EQ(t, stamp_users(), stamps);
  KT_EXPECT_TRUE(t, slot == sk);
  KT_EXPECT_TRUE(t, sk->reuseport_group && sk->reuseport_group->num_socks == 1 && sk->reuseport_group->socks[0] == sk);
  KT_EXPECT_EQ(t, sock_inuse_get(&init_net), inuse);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), option_mem);
  KT_EXPECT_TRUE(t, sk->filter && sk->filter->prog == prog);

  sk->user_data = nullptr;
  sock_release(sock);
  // A member of a port-reuse group is freed after a grace period.
  rcu_barrier();
  KT_EXPECT_EQ(t, stamp_users(), stamps - 1);
}

// The last user goes while a transmit buffer is in flight: the sock stays
// until that buffer's destructor returns its bytes.
void t_outlives_transmit(struct ktest *t) {
  struct socket *sock = make_user(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  struct skbuff *skb = sock_wmalloc(sk, 200, 0, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  KT_EXPECT_EQ(t, refcount_read(&sk->send_mem), 1 + skb->true_size);
  destructs = 0;
  sk->destruct = count_destruct;
  sock_release(sock);
  KT_EXPECT_EQ(t, destructs, 0u);
  KT_EXPECT_EQ(t, refcount_read(&sk->send_mem), skb->true_size);
  KT_EXPECT_TRUE(t, sock_flag(sk, sk_flag::dead));
  kfree_skb(skb);
  KT_EXPECT_EQ(t, destructs, 1u);
}

void t_lock_sock_fast(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  // The nesting only: a tick may ask for a reschedule meanwhile.
  u32 before = preempt_count_nesting();
  bool slow = lock_sock_fast(sock->sk);
  KT_EXPECT_FALSE(t, slow);
  // Bottom halves stay off until the matching unlock.
  KT_EXPECT_EQ(t, preempt_count_nesting(), before + SOFTIRQ_DISABLE_OFFSET);
  KT_EXPECT_FALSE(t, sock_owned_by_user(sock->sk));
  unlock_sock_fast(sock->sk, slow);
  KT_EXPECT_EQ(t, preempt_count_nesting(), before);
  lock_sock(sock->sk);
  KT_EXPECT_TRUE(t, sock_owned_by_user(sock->sk));
  KT_EXPECT_EQ(t, preempt_count_nesting(), before);
  release_sock(sock->sk);
  KT_EXPECT_FALSE(t, sock_owned_by_user(sock->sk));
  sock_release(sock);
}

struct skbuff *packet(unsigned int bytes) {
  struct skbuff *skb = alloc_skb(bytes, GFP_KERNEL);
  if (skb) skb_put(skb, bytes);
  return skb;
}

void t_backlog(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  log_reset();
  // Not owned: straight to the protocol.
  KT_EXPECT_EQ(t, __sk_receive_skb(sk, packet(10), 0, 1, false), 0);
  KT_EXPECT_EQ(t, flog.backlog_rcvs, 1u);

  lock_sock(sk);
  unsigned int total = 0;
  for (int i = 0; i < 3; i++) {
    struct skbuff *skb = packet(10);
    KT_ASSERT_TRUE(t, skb);
    total += skb->true_size;
    KT_EXPECT_EQ(t, __sk_receive_skb(sk, skb, 0, 1, false), 0);
  }
  KT_EXPECT_EQ(t, flog.backlog_rcvs, 1u);
  KT_EXPECT_EQ(t, sk->backlog.len, (int)total);
  // A buffer from the emergency reserves is for memory-reserve socks only:
  // the filter step refuses it before the backlog sees it.
  struct skbuff *reserve = packet(10);
  reserve->from_reserves = 1;
  KT_EXPECT_EQ(t, __sk_receive_skb(sk, reserve, 0, 1, false), 0);
  KT_EXPECT_EQ(t, atomic_read(&sk->drops), 0);
  KT_EXPECT_EQ(t, sk->backlog.len, (int)total);
  // Each drained packet brings one more while the owner drains: all go, then the length resets.
  refill_on_backlog = 2;
  release_sock(sk);
  KT_EXPECT_EQ(t, flog.backlog_rcvs, 1u + 3 + 2);
  KT_EXPECT_EQ(t, refill_on_backlog, 0);
  KT_EXPECT_EQ(t, sk->backlog.len, 0);
  KT_EXPECT_TRUE(t, sk->backlog.head == nullptr && sk->backlog.tail == nullptr);
  KT_EXPECT_EQ(t, flog.release_cbs, 1u);

  // The backlog and the receive memory together stay within the receive buffer.
  lock_sock(sk);
  struct skbuff *first = packet(10);
  sk->recv_buf = (int)first->true_size;
  // Checked before each is added: the second still fits, the third does not.
  KT_EXPECT_EQ(t, __sk_receive_skb(sk, first, 0, 1, false), 0);
  KT_EXPECT_EQ(t, __sk_receive_skb(sk, packet(10), 0, 1, false), 0);
  KT_EXPECT_EQ(t, atomic_read(&sk->drops), 0);
  KT_EXPECT_EQ(t, __sk_receive_skb(sk, packet(10), 0, 1, false), 0);
  KT_EXPECT_EQ(t, atomic_read(&sk->drops), 1);
  // Flushing drains while the caller keeps ownership.
  sock_backlog_flush(sk);
  KT_EXPECT_TRUE(t, sock_owned_by_user(sk));
  KT_EXPECT_EQ(t, flog.backlog_rcvs, 8u);
  KT_EXPECT_EQ(t, sk->backlog.len, 0);
  release_sock(sk);
  sock_release(sock);
}

void t_queue_rcv(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  static unsigned int readies;
  readies = 0;
  sk->data_ready = [](struct sock *) { readies++; };
  struct skbuff *skb = packet(100);
  KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, skb), 0);
  KT_EXPECT_EQ(t, readies, 1u);
  KT_EXPECT_EQ(t, (unsigned long)skb->sk, (unsigned long)sk);
  KT_EXPECT_EQ(t, (unsigned long)skb->destructor, (unsigned long)sock_rfree);
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), (int)skb->true_size);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->receive_queue), 1u);

  // Full: refused with a drop.
  sk->recv_buf = sk_rmem_alloc_get(sk);
  struct skbuff *more = packet(100);
  KT_EXPECT_EQ(t, __sock_queue_rcv_skb(sk, more), -ENOMEM);
  KT_EXPECT_EQ(t, atomic_read(&sk->drops), 1);
  sk->recv_buf = 180224;
  // The protocol's pool refuses: a drop too, unless the buffer is from the reserves.
  long saved[3] = {pool_limits[0], pool_limits[1], pool_limits[2]};
  pool_limits[0] = pool_limits[1] = pool_limits[2] = 0;
  sk->prepaid_mem = 0;
  KT_EXPECT_EQ(t, __sock_queue_rcv_skb(sk, more), -ENOBUFS);
  KT_EXPECT_EQ(t, atomic_read(&sk->drops), 2);
  more->from_reserves = 1;
  // Drop counts travel with the buffer when the sock asks for them.
  sock_set_flag(sk, sk_flag::rxq_ovfl);
  KT_EXPECT_EQ(t, __sock_queue_rcv_skb(sk, more), 0);
  KT_EXPECT_EQ(t, *(u32 *)(more->control_block + 44), 2u);
  for (int i = 0; i < 3; i++) pool_limits[i] = saved[i];
  // A dead sock is not woken.
  sock_set_flag(sk, sk_flag::dead);
  KT_EXPECT_EQ(t, sock_queue_rcv_skb(sk, packet(10)), 0);
  KT_EXPECT_EQ(t, readies, 2u);
  sock_reset_flag(sk, sk_flag::dead);
  sock_release(sock);
}

// A received buffer takes from the pool only what the prepaid reserve
// lacks, in whole units.
void t_queue_rcv_charge(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  const struct { int prepaid; unsigned int bytes; } rows[] = {
      {0, 100}, {4000, 3700}, {100, 8000}, {8192, 3700},
  };
  long p = atomic_long_read(&pool);
  for (auto &r : rows) {
    sk->prepaid_mem = r.prepaid;
    struct skbuff *skb = packet(r.bytes);
    KT_ASSERT_TRUE(t, skb);
    int lacking = (int)skb->true_size - r.prepaid;
    long units = lacking > 0 ? (lacking + 4095) / 4096 : 0;
    long before = atomic_long_read(&pool);
    KT_EXPECT_EQ(t, __sock_queue_rcv_skb(sk, skb), 0);
    if (!KT_EXPECT_EQ(t, atomic_long_read(&pool) - before, units)) KT_FAIL(t, "row prepaid %d, %u bytes", r.prepaid, r.bytes);
    KT_EXPECT_EQ(t, sk->prepaid_mem, r.prepaid + (int)units * 4096 - (int)skb->true_size);
    kfree_skb(skb_dequeue(&sk->receive_queue));
  }
  atomic_long_set(&pool, p);
  sk->prepaid_mem = 0;
  sock_release(sock);
}

void noop_timer(struct wheel_timer *) {}

void t_timers(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  init_timer_key(&sk->timer, noop_timer, 0, "sk_timer", nullptr);
  sk_reset_timer(sk, &sk->timer, jiffies + 100000);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 2u);
  // Re-arming a pending timer takes no second reference.
  sk_reset_timer(sk, &sk->timer, jiffies + 200000);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 2u);
  sk_stop_timer(sk, &sk->timer);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 1u);
  sk_stop_timer_sync(sk, &sk->timer);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 1u);
  sock_release(sock);
}

void t_small_operations(struct ktest *t) {
  struct socket *a = make(t), *b = make(t);
  KT_ASSERT_TRUE(t, a && b);
  // Cookies: assigned once, from 1 up.
  u64 ca = sock_cookie_get_or_assign(a->sk);
  KT_EXPECT_GE(t, ca, 1ull);
  KT_EXPECT_EQ(t, sock_cookie_get_or_assign(a->sk), ca);
  KT_EXPECT_EQ(t, sock_cookie_get_or_assign(b->sk), ca + 1);

  // Busy-poll ends: data, no busy-poll time, or the time is up.
  struct sock *sk = a->sk;
  unsigned long now = (unsigned long)(sched_clock() >> 10);
  KT_EXPECT_TRUE(t, sk_busy_loop_end(sk, now));
  sk->busy_poll_usec = 1000000;
  KT_EXPECT_FALSE(t, sk_busy_loop_end(sk, now));
  KT_EXPECT_TRUE(t, sk_busy_loop_end(sk, now - 2000000));
  skb_queue_tail(&sk->receive_queue, packet(1));
  KT_EXPECT_TRUE(t, sk_busy_loop_end(sk, now));
  sk->busy_poll_usec = 0;
  KT_EXPECT_TRUE(t, sk_mc_loop(nullptr));

  // A memory-reserve sock: flag, allocation bit and the switch; clearing gives back whole units.
  int key = atomic_read(&memalloc_socks_key.enabled);
  sk_set_memalloc(sk);
  KT_EXPECT_TRUE(t, sock_flag(sk, sk_flag::memalloc));
  KT_EXPECT_TRUE(t, sk->allocation & __GFP_MEMALLOC);
  KT_EXPECT_EQ(t, atomic_read(&memalloc_socks_key.enabled), key + 1);
  long p = atomic_long_read(&pool);
  atomic_long_add(2, &pool);
  sk->prepaid_mem = 2 * 4096 + 100;
  sk_clear_memalloc(sk);
  KT_EXPECT_FALSE(t, sock_flag(sk, sk_flag::memalloc));
  KT_EXPECT_FALSE(t, sk->allocation & __GFP_MEMALLOC);
  KT_EXPECT_EQ(t, atomic_read(&memalloc_socks_key.enabled), key);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 100);
  KT_EXPECT_EQ(t, atomic_long_read(&pool), p);
  sk->prepaid_mem = 0;

  // The owner data of a socket file.
  struct file *f = sock_alloc_file(b, 0, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_EQ(t, sock_classid_update_file((const void *)7, f, 3), 0);
  KT_EXPECT_EQ(t, (u32)b->sk->cgroup_data, 7u);
  sock_update_owner_data(f);
  KT_EXPECT_EQ(t, (u32)b->sk->cgroup_data, 0u);
  // Capabilities: held by the file's opener and now.
  KT_EXPECT_TRUE(t, sk_capable(b->sk, CAP_NET_ADMIN));
  KT_EXPECT_TRUE(t, sk_net_capable(b->sk, CAP_NET_ADMIN));
  KT_EXPECT_FALSE(t, sk_capable(a->sk, CAP_NET_ADMIN));
  __fput_sync(f);
  sock_release(a);
}

unsigned int wakes;
unsigned long wake_key;
int note_wake(struct wait_entry *e, unsigned int mode, int sync, void *key) {
  wakes++;
  wake_key = (unsigned long)key;
  return 0;
}

void t_callbacks(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  struct wait_entry w;
  init_waitqueue_func_entry(&w, note_wake, nullptr);
  add_wait_queue(sk_sleep(sk), &w);
  const struct {
    void (*cb)(struct sock *);
    unsigned long key;
  } cases[] = {
      {sock_default_readable, POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND},
      {sock_default_write_space, POLLOUT | POLLWRNORM | POLLWRBAND},
      {sock_default_error_report, POLLERR},
      {sock_default_wakeup, 0},
  };
  for (auto &c : cases) {
    wakes = 0;
    c.cb(sk);
    KT_EXPECT_EQ(t, wakes, 1u);
    KT_EXPECT_EQ(t, wake_key, c.key);
  }
  // Write space only once twice the send memory fits the send buffer.
  sk->send_buf = 1;
  wakes = 0;
  sk->write_space(sk);
  KT_EXPECT_EQ(t, wakes, 0u);
  sk->send_buf = 2;
  sk->write_space(sk);
  KT_EXPECT_EQ(t, wakes, 1u);
  remove_wait_queue(sk_sleep(sk), &w);

  // Waiting for data: none comes in two ticks; one already there is seen at once.
  long timeo = 2;
  lock_sock(sk);
  KT_EXPECT_FALSE(t, sk_wait_data(sk, &timeo, nullptr));
  KT_EXPECT_EQ(t, timeo, 0);
  skb_queue_tail(&sk->receive_queue, packet(1));
  timeo = 100;
  KT_EXPECT_TRUE(t, sk_wait_data(sk, &timeo, nullptr));
  KT_EXPECT_EQ(t, timeo, 100);
  release_sock(sk);
  sock_release(sock);
}

// The sock references buffers carry.
void t_buffer_references(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  struct skbuff *skb = packet(1);
  sock_hold(sk);
  skb->sk = sk;
  skb->destructor = sock_efree;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 1u);
  skb = packet(1);
  sock_hold(sk);
  skb->sk = sk;
  skb->destructor = sock_pfree;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 1u);
  // A sock freed through RCU lends its buffers no reference.
  sock_set_flag(sk, sk_flag::rcu_free);
  skb = packet(1);
  skb->sk = sk;
  skb->destructor = sock_pfree;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 1u);
  sock_reset_flag(sk, sk_flag::rcu_free);
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_defaults),   KTEST_CASE(t_clone),     KTEST_CASE(t_clone_undone), KTEST_CASE(t_outlives_transmit),
    KTEST_CASE(t_lock_sock_fast), KTEST_CASE(t_backlog), KTEST_CASE(t_queue_rcv), KTEST_CASE(t_queue_rcv_charge),
    KTEST_CASE(t_timers),     KTEST_CASE(t_small_operations), KTEST_CASE(t_callbacks),
    KTEST_CASE(t_buffer_references),
};

} // namespace

KTEST_SUITE(sock, cases);
