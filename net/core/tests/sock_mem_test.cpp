// Socket memory accounting: the protocol pool's three limits with the
// per-sock minimums, the pressure rule and the stream sender's send-buffer
// moderation; the prepaid reserve and reclaiming whole units; receive,
// transmit and option ownership with their destructors; option memory's
// strict limit; blocking send allocation's refusals; page fragments; and
// the memory figures.
#include "sock_fixture.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"

using namespace sock_test;

extern bool net_high_order_alloc_disable;

namespace {

struct skbuff *packet(unsigned int bytes) {
  struct skbuff *skb = alloc_skb(bytes, GFP_KERNEL);
  if (skb) skb_put(skb, bytes);
  return skb;
}

// The pool's limits for a case, restored at the end.
struct limits {
  long saved[3];
  long saved_pool;
  limits(long low, long pressure, long high) {
    for (int i = 0; i < 3; i++) saved[i] = pool_limits[i];
    saved_pool = atomic_long_read(&pool);
    pool_limits[0] = low;
    pool_limits[1] = pressure;
    pool_limits[2] = high;
  }
  ~limits() {
    for (int i = 0; i < 3; i++) pool_limits[i] = saved[i];
    atomic_long_set(&pool, saved_pool);
    pool_pressure = 0;
  }
};

void t_raise_allocated(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  limits l(10, 20, 30);
  long socks = atomic_long_read(&socks_allocated);
  struct {
    const char *what;
    long pool;             // units allocated before
    int type, kind;
    int recv_mem, queued_send, send_buf;
    long sockets;          // allocated sockets of the protocol
    unsigned long pressure;
    int size, amt;
    int want;
    int send_buf_after;    // -1: unchanged
  } cases[] = {
      {"at the low limit", 5, SOCK_DGRAM, SK_MEM_RECV, 99999, 0, 180224, 1, 1, 100, 5, 1, -1},
      {"under pressure limit, below the minimum", 15, SOCK_DGRAM, SK_MEM_RECV, 0, 0, 180224, 1, 0, 100, 5, 1, -1},
      {"receiving below the minimum between pressure and high", 25, SOCK_DGRAM, SK_MEM_RECV, 0, 0, 180224, 1, 0, 100,
       1, 1, -1},
      {"receiving below the minimum above high", 28, SOCK_DGRAM, SK_MEM_RECV, 0, 0, 180224, 1, 0, 100, 5, 0, -1},
      {"over the minimum, no pressure", 15, SOCK_DGRAM, SK_MEM_RECV, 8192, 0, 180224, 1, 0, 100, 1, 1, -1},
      {"pressure, the share fits", 15, SOCK_DGRAM, SK_MEM_RECV, 8192, 0, 180224, 1, 1, 100, 1, 1, -1},
      {"pressure, the share does not fit", 15, SOCK_DGRAM, SK_MEM_RECV, 8192, 0, 180224, 20, 1, 100, 1, 0, -1},
      {"stream sender over high, buffer already full", 28, SOCK_STREAM, SK_MEM_SEND, 0, 10000, 20000, 1, 0, 100, 5,
       1, 5000},
      {"stream sender over high, room left", 28, SOCK_STREAM, SK_MEM_SEND, 0, 1000, 20000, 1, 0, 100, 5, 0, 4480},
      {"datagram sender below the minimum", 15, SOCK_DGRAM, SK_MEM_SEND, 0, 0, 180224, 1, 1, 100, 1, 1, -1},
  };
  for (auto &c : cases) {
    atomic_long_set(&pool, c.pool);
    sk->type = (u16)c.type;
    atomic_set(&sk->backlog.recv_mem, c.recv_mem);
    sk->queued_send = c.queued_send;
    sk->send_buf = c.send_buf;
    atomic_long_set(&socks_allocated, c.sockets);
    pool_pressure = c.pressure;
    int got = __sk_mem_raise_allocated(sk, c.size, c.amt, c.kind);
    bool ok = KT_EXPECT_EQ(t, got, c.want);
    // A refusal gives the units back.
    ok &= KT_EXPECT_EQ(t, atomic_long_read(&pool), c.pool + (got ? c.amt : 0));
    if (c.send_buf_after >= 0) ok &= KT_EXPECT_EQ(t, sk->send_buf, c.send_buf_after);
    if (!ok) KT_FAIL(t, "case: %s", c.what);
  }
  // The low limit ends pressure; the pressure limit starts it.
  log_reset();
  pool_pressure = 1;
  atomic_long_set(&pool, 0);
  KT_EXPECT_EQ(t, __sk_mem_raise_allocated(sk, 1, 1, SK_MEM_RECV), 1);
  KT_EXPECT_EQ(t, pool_pressure, 0ul);
  atomic_long_set(&pool, 20);
  KT_EXPECT_EQ(t, __sk_mem_raise_allocated(sk, 1, 1, SK_MEM_RECV), 1);
  KT_EXPECT_EQ(t, flog.pressure_enters, 1u);
  // A send buffer the user fixed is not moderated.
  sk->user_locks = SOCK_SNDBUF_LOCK;
  sk->type = SOCK_STREAM;
  sk->queued_send = 1000;
  sk->send_buf = 20000;
  atomic_long_set(&pool, 28);
  KT_EXPECT_EQ(t, __sk_mem_raise_allocated(sk, 100, 5, SK_MEM_SEND), 0);
  KT_EXPECT_EQ(t, sk->send_buf, 20000);
  sk->user_locks = 0;
  sk->type = SOCK_DGRAM;
  sk->queued_send = 0;
  atomic_set(&sk->backlog.recv_mem, 0);
  atomic_long_set(&socks_allocated, socks);
  sock_release(sock);
}

void t_prepaid(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  limits l(100, 200, 300);
  atomic_long_set(&pool, 0);
  sk->prepaid_mem = 0;
  KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 5000, SK_MEM_RECV), 1);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 8192);
  KT_EXPECT_EQ(t, atomic_long_read(&pool), 2);
  // Reclaiming gives back whole units only.
  __sk_mem_reclaim(sk, 8192 - 1);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 4096);
  KT_EXPECT_EQ(t, atomic_long_read(&pool), 1);
  // A refused reservation takes its bytes back.
  pool_limits[0] = pool_limits[1] = pool_limits[2] = 0;
  KT_EXPECT_EQ(t, __sk_mem_schedule(sk, 100, SK_MEM_RECV), 0);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 4096);
  KT_EXPECT_EQ(t, atomic_long_read(&pool), 1);
  sk_mem_reclaim(sk);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 0);
  sock_release(sock);
}

void t_receive_ownership(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  limits l(1 << 20, 1 << 21, 1 << 22);
  struct skbuff *skb = packet(256);
  KT_ASSERT_TRUE(t, skb);
  sk->prepaid_mem = 4096;
  skb_set_owner_r(skb, sk);
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), (int)skb->true_size);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 4096 - (int)skb->true_size);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);
  KT_EXPECT_EQ(t, sk->prepaid_mem, 4096);
  // The reserve is bounded: at 2 MiB prepaid, 1 MiB goes back.
  skb = packet(256);
  skb_set_owner_r(skb, sk);
  atomic_long_set(&pool, 1000);
  sk->prepaid_mem = (1 << 21) - 100;
  unsigned int ts = skb->true_size;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, sk->prepaid_mem, (1 << 21) - 100 + (int)ts - (1 << 20));
  KT_EXPECT_EQ(t, atomic_long_read(&pool), 1000 - 256);
  sk->prepaid_mem = 0;
  sock_release(sock);
}

unsigned int write_spaces;
void count_write_space(struct sock *sk) { write_spaces++; }

void t_transmit_ownership(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  sk->write_space = count_write_space;
  sk->tx_hash = 0x1234;
  struct skbuff *skb = packet(100);
  skb_set_owner_w(skb, sk);
  KT_EXPECT_EQ(t, skb->hash, 0x1234u);
  KT_EXPECT_TRUE(t, skb->hash_is_l4);
  KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), (int)skb->true_size);
  write_spaces = 0;
  kfree_skb(skb);
  KT_EXPECT_EQ(t, write_spaces, 1u);
  KT_EXPECT_EQ(t, refcount_read(&sk->send_mem), 1u);
  // With the write queue in use, the destructor leaves write space to the protocol.
  sock_set_flag(sk, sk_flag::use_write_queue);
  skb = packet(100);
  skb_set_owner_w(skb, sk);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, write_spaces, 1u);
  KT_EXPECT_EQ(t, refcount_read(&sk->send_mem), 1u);
  sock_reset_flag(sk, sk_flag::use_write_queue);

  // Partial orphaning: the send charge becomes a sock reference.
  skb = packet(100);
  skb_set_owner_w(skb, sk);
  skb_orphan_partial(skb);
  KT_EXPECT_EQ(t, (unsigned long)skb->destructor, (unsigned long)sock_efree);
  KT_EXPECT_EQ(t, (unsigned long)skb->sk, (unsigned long)sk);
  KT_EXPECT_EQ(t, refcount_read(&sk->send_mem), 1u);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 2u);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), 1u);
  // A pure acknowledgement is left alone; any other owner is orphaned.
  skb = packet(10);
  skb_set_owner_w(skb, sk);
  unsigned int ts = skb->true_size;
  skb->true_size = 2;
  refcount_add(2 - (int)ts, &sk->send_mem);
  skb_orphan_partial(skb);
  KT_EXPECT_EQ(t, (unsigned long)skb->destructor, (unsigned long)sock_wfree);
  kfree_skb(skb);
  skb = packet(10);
  skb_set_owner_r(skb, sk);
  skb_orphan_partial(skb);
  KT_EXPECT_TRUE(t, skb->destructor == nullptr && skb->sk == nullptr);
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);
  kfree_skb(skb);

  // sock_wmalloc stops at the send buffer unless forced.
  sk->send_buf = 1;
  KT_EXPECT_TRUE(t, sock_wmalloc(sk, 10, 0, GFP_KERNEL) == nullptr);
  skb = sock_wmalloc(sk, 10, 1, GFP_KERNEL);
  KT_EXPECT_TRUE(t, skb != nullptr);
  kfree_skb(skb);
  sk->send_buf = 180224;
  sock_release(sock);
}

void t_option_memory(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  const int max = sysctl_optmem_max;
  // The sum must stay below the limit: exactly the limit is refused.
  KT_EXPECT_TRUE(t, sock_kmalloc(sk, max, GFP_KERNEL) == nullptr);
  KT_EXPECT_TRUE(t, sock_kmalloc(sk, -1, GFP_KERNEL) == nullptr);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), 0);
  void *m = sock_kmalloc(sk, max - 1, GFP_KERNEL);
  KT_ASSERT_TRUE(t, m);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), max - 1);
  KT_EXPECT_TRUE(t, sock_kmalloc(sk, 1, GFP_KERNEL) == nullptr);
  sock_kfree_s(sk, m, max - 1);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), 0);
  m = sock_kmalloc(sk, 64, GFP_KERNEL);
  memset(m, 0x5a, 64);
  sock_kzfree_s(sk, m, 64);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), 0);

  // Option buffers count their bookkeeping too.
  KT_EXPECT_TRUE(t, sock_omalloc(sk, (unsigned long)(max - 448 + 1), GFP_KERNEL) == nullptr);
  struct skbuff *skb = sock_omalloc(sk, 100, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), (int)skb->true_size);
  KT_EXPECT_EQ(t, (unsigned long)skb->destructor, (unsigned long)sock_ofree);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, atomic_read(&sk->option_mem), 0);
  sock_release(sock);
}

void t_send_allocation(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  int err = 0;
  struct skbuff *skb = sock_alloc_send_skb(sk, 100, 1, &err);
  KT_ASSERT_TRUE(t, skb);
  KT_EXPECT_EQ(t, (unsigned long)skb->destructor, (unsigned long)sock_wfree);
  KT_EXPECT_EQ(t, sk_wmem_alloc_get(sk), (int)skb->true_size);
  kfree_skb(skb);
  // One byte in flight beyond the sock's own unit at the smallest buffer: no room.
  sk->send_buf = 4480;
  refcount_add(4480, &sk->send_mem);
  clear_bit(SOCK_NOSPACE, &sock->flags);
  KT_EXPECT_TRUE(t, sock_alloc_send_skb(sk, 100, 1, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EAGAIN);
  KT_EXPECT_TRUE(t, test_bit(SOCK_NOSPACE, &sock->flags));
  refcount_sub_and_test(4480, &sk->send_mem);
  // A pending error is taken first, then a shut send side.
  sk->pending_error = ENETDOWN;
  sk->shutdown = SEND_SHUTDOWN;
  KT_EXPECT_TRUE(t, sock_alloc_send_skb(sk, 100, 1, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -ENETDOWN);
  KT_EXPECT_EQ(t, sk->pending_error, 0);
  KT_EXPECT_TRUE(t, sock_alloc_send_skb(sk, 100, 0, &err) == nullptr);
  KT_EXPECT_EQ(t, err, -EPIPE);
  sk->shutdown = 0;
  sk->send_buf = 180224;
  sock_release(sock);
}

void t_page_fragments(struct ktest *t) {
  struct page_frag pf = {};
  KT_ASSERT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
  KT_EXPECT_TRUE(t, pf.size == 32768 || pf.size == PAGE_SIZE);
  KT_EXPECT_EQ(t, pf.offset, 0);
  // Nobody else holds the page: it starts again at its beginning.
  pf.offset = 100;
  struct page *page = pf.page;
  KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
  KT_EXPECT_EQ(t, (unsigned long)pf.page, (unsigned long)page);
  KT_EXPECT_EQ(t, pf.offset, 0);
  // Held elsewhere: never reused from 0; kept while the request fits.
  get_page(page);
  pf.offset = 100;
  KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
  KT_EXPECT_EQ(t, (unsigned long)pf.page, (unsigned long)page);
  KT_EXPECT_EQ(t, pf.offset, 100);
  pf.offset = (u16)(pf.size - 16);
  KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
  KT_EXPECT_NE(t, (unsigned long)pf.page, (unsigned long)page);
  KT_EXPECT_EQ(t, pf.offset, 0);
  KT_EXPECT_EQ(t, page_count(page), 1);
  put_page(page);
  put_page(pf.page);
  // Single pages when large ones are switched off.
  net_high_order_alloc_disable = true;
  pf = {};
  KT_EXPECT_TRUE(t, skb_page_frag_refill(32, &pf, GFP_KERNEL));
  KT_EXPECT_EQ(t, pf.size, PAGE_SIZE);
  net_high_order_alloc_disable = false;
  put_page(pf.page);

  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  KT_EXPECT_TRUE(t, sk_page_frag_refill(sock->sk, &sock->sk->frag));
  KT_EXPECT_TRUE(t, sock->sk->frag.page != nullptr);
  // The sock's fragment page goes with the sock.
  sock_release(sock);
}

void t_memory_info(struct ktest *t) {
  struct socket *sock = make(t);
  KT_ASSERT_TRUE(t, sock);
  struct sock *sk = sock->sk;
  atomic_set(&sk->backlog.recv_mem, 1);
  sk->recv_buf = 2;
  refcount_add(3, &sk->send_mem);
  sk->send_buf = 4;
  sk->prepaid_mem = 5;
  sk->queued_send = 6;
  atomic_set(&sk->option_mem, 7);
  sk->backlog.len = 8;
  atomic_set(&sk->drops, 9);
  u32 mem[SK_MEMINFO_VARS];
  sock_memory_info_fill(sk, mem);
  for (u32 i = 0; i < SK_MEMINFO_VARS; i++) KT_EXPECT_EQ(t, mem[i], i + 1);
  atomic_set(&sk->backlog.recv_mem, 0);
  refcount_sub_and_test(3, &sk->send_mem);
  sk->prepaid_mem = 0;
  sk->queued_send = 0;
  atomic_set(&sk->option_mem, 0);
  sk->backlog.len = 0;
  sock_release(sock);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_raise_allocated),   KTEST_CASE(t_prepaid),       KTEST_CASE(t_receive_ownership),
    KTEST_CASE(t_transmit_ownership), KTEST_CASE(t_option_memory), KTEST_CASE(t_send_allocation),
    KTEST_CASE(t_page_fragments),    KTEST_CASE(t_memory_info),
};

} // namespace

KTEST_SUITE(sock_mem, cases);
