// Socket buffers with a sock: clones owned by the same sock, the error
// queue with its pending-error rule and receive charge, transmit time
// stamps and wireless acknowledgements, splicing into a pipe and sending
// through a sock's locked operations.
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/socket.h"
#include "skbuff_fixture.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pipe_fs_i.h"
#include "nolvo/printk.h"
#include "nolvo/uio.h"

// Drives buffers through the calls that tie them to a sock and checks what reaches the error
// queue, a pipe or a pair of recording send callbacks. Each case builds its own test_sock, whose
// constructor resets the shared report counter and whose destructor empties the error queue before
// dropping the sock. Payload carries the fixture's position pattern, so a piece that is lost,
// repeated or out of order shows up as a wrong byte. Cases that change a reference count, the
// data-stamp setting or the sock's socket pointer put it back before they end, since later code or
// the destructor depends on it.
extern int sysctl_tstamp_allow_data;

namespace {

struct proto test_proto;
// Shared by the whole suite, so the counts a case expects are valid with one test_sock alive at a
// time.
unsigned int reports;
void count_report(struct sock *sk) { reports++; }

// A kernel sock of no family, its error reports counted.
struct test_sock {
  struct sock *sk;
  test_sock() {
    test_proto.obj_size = sizeof(struct sock);
    sk = sk_alloc(&init_net, 0, GFP_KERNEL, &test_proto, 1);
    if (!sk) return;
    sock_init_data(nullptr, sk);
    sk->error_report = count_report;
    reports = 0;
  }
  // The purge comes first because freeing a queued buffer returns its receive charge to the sock,
  // and a queued buffer holds no reference that would keep the sock alive. The put drops the
  // reference from sk_alloc.
  ~test_sock() {
    if (!sk) return;
    skb_queue_purge(&sk->error_queue);
    sock_put(sk);
  }
};

// Supplies the interface index: a time stamp cloned from a packet on this device must report iif
// 7.
struct net_device test_dev = {.name = "ktest2", .ifindex = 7};

// Makes a buffer with no data, just the error record that the queue looks at. Returns null when
// allocation fails, which callers check.
struct skbuff *err_skb(u8 origin, u32 err) {
  struct skbuff *skb = alloc_skb(32, GFP_KERNEL);
  if (skb) {
    skb_err(skb)->ee.ee_origin = origin;
    skb_err(skb)->ee.ee_errno = err;
  }
  return skb;
}

// ---- the error queue ----

void queue_owned_call(void *p) {
  // Takes the sock from the first buffer and queues the second; t_error_queue passes the same
  // buffer twice, so it is queued on its own owner.
  auto *a = (struct skbuff **)p;
  sock_queue_err_skb(a[0]->sk, a[1]);
}

// Follows one sock through queueing, dequeueing, refusal and the fatal owner check. The report
// counter runs on through the case, so each expected value depends on the steps before it.
void t_error_queue(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk != nullptr);
  struct sock *sk = ts.sk;
  struct skbuff *a = err_skb(SO_EE_ORIGIN_ICMP, 111), *b = err_skb(SO_EE_ORIGIN_ICMP, 113),
                *c = err_skb(SO_EE_ORIGIN_TIMESTAMPING, 42);
  KT_ASSERT_TRUE(t, a && b && c);
  KT_EXPECT_EQ(t, sock_queue_err_skb(sk, a), 0);
  KT_EXPECT_TRUE(t, a->sk == sk);
  KT_EXPECT_EQ(t, a->pkttype, PACKET_OUTGOING);
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), (int)a->true_size);
  KT_EXPECT_EQ(t, reports, 1u);
  KT_EXPECT_EQ(t, sock_queue_err_skb(sk, b), 0);
  KT_EXPECT_EQ(t, sock_queue_err_skb(sk, c), 0);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 3u);
  KT_EXPECT_EQ(t, reports, 3u);

  // The next ICMP error becomes pending; the last one dequeued clears it.
  KT_EXPECT_TRUE(t, sock_dequeue_err_skb(sk) == a);
  KT_EXPECT_EQ(t, sk->pending_error, 113);
  KT_EXPECT_EQ(t, reports, 4u);
  KT_EXPECT_TRUE(t, sock_dequeue_err_skb(sk) == b);
  KT_EXPECT_EQ(t, sk->pending_error, 0);
  KT_EXPECT_EQ(t, reports, 5u);
  KT_EXPECT_TRUE(t, sock_dequeue_err_skb(sk) == c);
  KT_EXPECT_EQ(t, reports, 5u);
  KT_EXPECT_TRUE(t, sock_dequeue_err_skb(sk) == nullptr);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(c);
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);

  // A full receive buffer refuses; a dead sock hears nothing.
  a = err_skb(SO_EE_ORIGIN_LOCAL, 90);
  KT_ASSERT_TRUE(t, a != nullptr);
  int rcvbuf = sk->recv_buf;
  // With no charge outstanding, a limit equal to this buffer's own size is already too small:
  // reaching the limit counts as full. The refused buffer stays with the caller, which is why a
  // can be queued again below.
  sk->recv_buf = (int)a->true_size;
  KT_EXPECT_EQ(t, sock_queue_err_skb(sk, a), -12);
  KT_EXPECT_TRUE(t, a->sk == nullptr);
  sk->recv_buf = rcvbuf;
  sock_set_flag(sk, sk_flag::dead);
  KT_EXPECT_EQ(t, sock_queue_err_skb(sk, a), 0);
  KT_EXPECT_EQ(t, reports, 5u);
  sock_reset_flag(sk, sk_flag::dead);
  skb_queue_purge(&sk->error_queue);

  // An owner without a destructor is fatal.
  struct skbuff *owned = alloc_skb(8, GFP_KERNEL);
  KT_ASSERT_TRUE(t, owned != nullptr);
  owned->sk = sk;
  struct skbuff *args[2] = {owned, owned};
  struct ktest_trap_info info = {};
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, queue_owned_call, args, &info));
  // The owner was set by plain assignment with no reference taken, so clearing the pointer is all
  // the undoing needed.
  owned->sk = nullptr;
  kfree_skb(owned);
}

// A clone must hold its own sock reference through sock_efree, even though the original here
// merely borrows the pointer. Without an owner there is nothing to share and the result is null.
void t_clone_sk(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk != nullptr);
  struct sock *sk = ts.sk;
  struct skbuff *skb = fx_linear(0, 60, 0);
  KT_ASSERT_TRUE(t, skb != nullptr);
  KT_EXPECT_TRUE(t, skb_clone_sk(skb) == nullptr);
  skb->sk = sk;
  unsigned int refs = refcount_read(&sk->common.refcnt);
  struct skbuff *c = skb_clone_sk(skb);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_TRUE(t, c->sk == sk && c->destructor == sock_efree);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs + 1);
  KT_EXPECT_TRUE(t, fx_check(c));
  kfree_skb(c);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs);
  // A sock on its way out lends no reference.
  refcount_set(&sk->common.refcnt, 0);
  KT_EXPECT_TRUE(t, skb_clone_sk(skb) == nullptr);
  // The real count must be back before the case ends, or the sock_put in test_sock's destructor
  // would start from zero.
  refcount_set(&sk->common.refcnt, (int)refs);

  // The dump names the owner.
  sk->type = 2;
  sk->protocol = 17;
  ktest_capture_buffer<4096> cap;
  cap.start();
  skb_dump(KERN_ERR, skb, false);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("sk family=0 type=2 proto=17\n"));
  skb->sk = nullptr;
  kfree_skb(skb);
}

// ---- transmit time stamps ----

constexpr u16 OPT_ID = 0x80, OPT_TSONLY = 0x800, OPT_STATS = 0x1000, OPT_TX_SWHW = 0x4000;

// Sends one packet through the stamping path under different sock options and compares the queued
// record with the table. The packet borrows the sock without a reference, so its pointer is
// cleared before it is freed.
void t_tstamp_tx(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk != nullptr);
  struct sock *sk = ts.sk;
  struct skbuff *orig = fx_linear(0, 60, 0);
  KT_ASSERT_TRUE(t, orig != nullptr);
  orig->dev = &test_dev;
  orig->sk = sk;
  skb_shinfo(orig)->txflags = SKBTX_SW_TSTAMP | SKBTX_SHARED_FRAG;
  skb_shinfo(orig)->tx_ts_key = 77;

  static const struct {
    u16 tsflags;
    u8 orig_txflags;
    bool hw;
    bool tcp;
    bool queued;
    unsigned int len;
    u32 data;
    int iif;
  } cases[] = {
      {OPT_TSONLY | OPT_ID, SKBTX_SW_TSTAMP, false, false, true, 0, 77, 0},    // an empty stamp
      {OPT_ID, SKBTX_SW_TSTAMP, false, false, true, 60, 77, 7},                // a clone of the packet
      {0, SKBTX_SW_TSTAMP, false, false, true, 60, 0, 7},                      // no ids asked for
      {OPT_TSONLY, SKBTX_IN_PROGRESS, false, false, false, 0, 0, 0},          // the hardware stamp follows
      {OPT_TSONLY | OPT_TX_SWHW, SKBTX_IN_PROGRESS, false, false, true, 0, 0, 0},
      {OPT_TSONLY, SKBTX_IN_PROGRESS, true, false, true, 0, 0, 0},
      {OPT_TSONLY | OPT_ID, SKBTX_SW_TSTAMP, false, true, true, 0, 67, 0},    // TCP counts from its key base
  };
  for (const auto &c : cases) {
    sk->tsflags = c.tsflags;
    sk->type = c.tcp ? 1 : 2;
    sk->protocol = c.tcp ? 6 : 17;
    // The key base matters in the TCP row alone: the packet's key 77 less 10 gives 67, while the
    // datagram rows with ids report 77 unchanged.
    sk->tskey = 10;
    skb_shinfo(orig)->txflags = c.orig_txflags;
    struct skb_hwtstamps hw = {0x123456789ull};
    __skb_tstamp_tx(orig, c.hw ? &hw : nullptr, sk, 1);
    struct skbuff *e = sock_dequeue_err_skb(sk);
    KT_EXPECT_EQ(t, e != nullptr, c.queued);
    // Rows that expect no stamp end here; the check above has already recorded any mismatch.
    if (!e) continue;
    KT_EXPECT_EQ(t, e->len, c.len);
    KT_EXPECT_EQ(t, skb_err(e)->ee.ee_errno, 42u);
    KT_EXPECT_EQ(t, skb_err(e)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    KT_EXPECT_EQ(t, skb_err(e)->ee.ee_info, 1u);
    KT_EXPECT_EQ(t, skb_err(e)->ee.ee_data, c.data);
    KT_EXPECT_EQ(t, skb_err(e)->iif, c.iif);
    KT_EXPECT_TRUE(t, e->sk == sk);
    if (c.hw)
      KT_EXPECT_EQ(t, skb_shinfo(e)->hw_timestamp, 0x123456789ull);
    else
      KT_EXPECT_NE(t, e->timestamp, 0ull);
    // An empty stamp carries over the time-stamp bits of the packet's flags and no others.
    if (c.tsflags & OPT_TSONLY) KT_EXPECT_EQ(t, skb_shinfo(e)->txflags, c.orig_txflags & SKBTX_ANY_TSTAMP);
    kfree_skb(e);
  }
  // Every stamp was charged to the receive buffer when queued, so zero shows that freeing them
  // gave it all back.
  KT_EXPECT_EQ(t, sk_rmem_alloc_get(sk), 0);

  // TCP's option statistics come in a buffer of their own, marked.
  sk->tsflags = OPT_TSONLY | OPT_STATS;
  sk->type = 1;
  sk->protocol = 6;
  skb_shinfo(orig)->txflags = SKBTX_SW_TSTAMP;
  skb_tstamp_tx(orig, nullptr);
  struct skbuff *e = sock_dequeue_err_skb(sk);
  KT_ASSERT_TRUE(t, e != nullptr);
  KT_EXPECT_EQ(t, skb_err(e)->has_opt_stats, 1u);
  KT_EXPECT_EQ(t, skb_err(e)->ee.ee_info, 0u);
  kfree_skb(e);

  // Stamps with data need the raw-network capability when the setting is
  // off: a sock without a socket file has none.
  sysctl_tstamp_allow_data = 0;
  sk->tsflags = 0;
  __skb_tstamp_tx(orig, nullptr, sk, 0);
  KT_EXPECT_TRUE(t, sock_dequeue_err_skb(sk) == nullptr);
  sk->tsflags = OPT_TSONLY;
  __skb_tstamp_tx(orig, nullptr, sk, 0);
  e = sock_dequeue_err_skb(sk);
  KT_EXPECT_TRUE(t, e != nullptr);
  kfree_skb(e);
  sysctl_tstamp_allow_data = 1;
  // With no sock there is no queue to inspect, so this step shows just that the call returns.
  __skb_tstamp_tx(orig, nullptr, nullptr, 0);

  orig->sk = nullptr;
  kfree_skb(orig);
}

// Both completion calls queue the very buffer they are given, not a clone, and replace its old
// ownership. The first pass covers the wireless acknowledgement, the second the hardware time
// stamp.
void t_completions(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk != nullptr);
  struct sock *sk = ts.sk;
  unsigned int refs = refcount_read(&sk->common.refcnt);
  for (int kind = 0; kind < 2; kind++) {
    struct skbuff *skb = fx_linear(0, 40, 0);
    KT_ASSERT_TRUE(t, skb != nullptr);
    // Gives the buffer a real reference, raising the count to refs + 1; it must be back at refs
    // while the buffer is still queued.
    sock_hold(sk);
    skb->sk = sk;
    skb->destructor = sock_efree;
    struct skb_hwtstamps hw = {555};
    if (kind)
      skb_complete_tx_timestamp(skb, &hw);
    else
      skb_complete_wifi_ack(skb, true);
    // The buffer's own reference went with its old destructor.
    KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs);
    struct skbuff *e = sock_dequeue_err_skb(sk);
    KT_ASSERT_TRUE(t, e == skb);
    KT_EXPECT_EQ(t, skb_err(e)->ee.ee_errno, 42u);
    KT_EXPECT_EQ(t, skb_err(e)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    if (kind) {
      KT_EXPECT_EQ(t, skb_shinfo(e)->hw_timestamp, 555ull);
    } else {
      KT_EXPECT_EQ(t, e->wifi_ack_valid, 1u);
      KT_EXPECT_EQ(t, e->wifi_ack, 1u);
    }
    kfree_skb(e);
  }
  // A sock on its way out: the buffer is freed, nothing queued.
  fx_live before = fx_live::now();
  // The completion call consumes the buffer even when it cannot queue it, so there is no free
  // here; the live count taken beforehand proves it was released.
  struct skbuff *skb = alloc_skb(8, GFP_KERNEL);
  KT_ASSERT_TRUE(t, skb != nullptr);
  skb->sk = sk;
  refcount_set(&sk->common.refcnt, 0);
  skb_complete_wifi_ack(skb, false);
  refcount_set(&sk->common.refcnt, (int)refs);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 0u);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

// ---- splicing ----

bool slot_holds(struct pipe_info *pipe, unsigned int n, unsigned int base) {
  // Slot n is counted from the oldest unread one. The loop covers just the slot's own length, so
  // an empty slot would pass; the caller checks lengths or the returned count as well.
  struct pipe_slot *s = pipe_slot_at(pipe, pipe->tail + n);
  const u8 *p = (const u8 *)page_address(s->page) + s->offset;
  for (unsigned int i = 0; i < s->len; i++)
    if (p[i] != fx_pat(base + i)) return false;
  return true;
}

// The packet is 380 bytes: head 0–99, fragments 100–219 and 220–299 side by side in one page,
// chained head 300–379. Page counts tell lending from copying, since a lent piece takes a
// reference.
void t_splice_bits(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk != nullptr);
  struct pipe_info *pipe = alloc_pipe_info();
  KT_ASSERT_TRUE(t, pipe != nullptr);
  // A pipe without readers refuses spliced data.
  pipe->readers = 1;

  // A page-fragment head, two fragments continuing each other in one
  // page, then a chained buffer with a general-allocator head.
  struct skbuff *skb = __netdev_alloc_skb(nullptr, 1000, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, skb && skb->head_is_frag);
  fx_fill(skb_put(skb, 100), 100, 0);
  KT_ASSERT_TRUE(t, fx_add_frag(skb, 0, 120));
  // The page is held by both fragments and by this case.
  struct page *page = skb_shinfo(skb)->frags[0].page;
  // Allocation gave one reference, which the first fragment owns; these two are for the second
  // fragment and for the case's later look at the page.
  get_page(page);
  get_page(page);
  fx_fill((u8 *)page_address(page) + 120, 80, 220);
  skb_add_rx_frag(skb, 1, page, 120, 80, 4096);
  fx_add_chain(skb, fx_linear(0, 80, 0, skb->len));
  struct page *head_page = compound_head(virt_to_page(skb->head));
  int head_refs = page_count(head_page), page_refs = page_count(page);

  // Bytes 10 to 359 are asked for: 90 from the head, 200 from the fragments and 60 from the
  // chained head make 350.
  KT_EXPECT_EQ(t, skb_splice_bits(skb, ts.sk, 10, pipe, 350, 0), 350);
  KT_ASSERT_EQ(t, pipe_occupancy(pipe->head, pipe->tail), 3u);
  // The head lent in place, the two fragments as one piece, the chained
  // head copied into the sock's page fragment.
  KT_EXPECT_EQ(t, pipe_slot_at(pipe, pipe->tail)->len, 90u);
  KT_EXPECT_TRUE(t, compound_head(pipe_slot_at(pipe, pipe->tail)->page) == head_page);
  KT_EXPECT_EQ(t, pipe_slot_at(pipe, pipe->tail + 1)->len, 200u);
  KT_EXPECT_EQ(t, pipe_slot_at(pipe, pipe->tail + 2)->len, 60u);
  KT_EXPECT_TRUE(t, pipe_slot_at(pipe, pipe->tail + 2)->page == ts.sk->frag.page);
  KT_EXPECT_TRUE(t, slot_holds(pipe, 0, 10) && slot_holds(pipe, 1, 100) && slot_holds(pipe, 2, 300));
  KT_EXPECT_EQ(t, page_count(head_page), head_refs + 1);
  // One more reference, not two, confirms that the adjoining fragments were joined into a single
  // slot.
  KT_EXPECT_EQ(t, page_count(page), page_refs + 1);

  // A cloned head is copied, not lent; an offset past the data collects nothing.
  struct skbuff *c = skb_clone(skb, GFP_ATOMIC);
  KT_ASSERT_TRUE(t, c != nullptr);
  KT_EXPECT_EQ(t, skb_splice_bits(skb, ts.sk, 0, pipe, 20, 0), 20);
  KT_EXPECT_TRUE(t, pipe_slot_at(pipe, pipe->tail + 3)->page == ts.sk->frag.page);
  KT_EXPECT_TRUE(t, slot_holds(pipe, 3, 0));
  KT_EXPECT_EQ(t, skb_splice_bits(skb, ts.sk, 380, pipe, 20, 0), 0);
  kfree_skb(c);
  kfree_skb(skb);
  free_pipe_info(pipe);
  // Packet and pipe must both be gone by now, leaving the case's own reference.
  KT_EXPECT_EQ(t, page_count(page), 1);
  put_page(page);
}

// ---- sending through the sock ----

u8 sink[512];
unsigned int sunk, per_call, fail_after;

// Stands in for a transport that accepts part of a request. The limit is tested before copying, so
// the total may pass fail_after by up to per_call - 1 bytes before the next call fails.
int take(const u8 *p, size_t n) {
  if (sunk >= fail_after) return -32;
  unsigned int k = min((unsigned int)n, per_call);
  memcpy(sink + sunk, p, k);
  sunk += k;
  return (int)k;
}
// Checks for failure before touching the iterator, so a refused call consumes nothing from the
// message. The local buffer and the sink hold 512 bytes, enough for the 362-byte packet; a larger
// one needs both enlarged.
int sendmsg_locked(struct sock *sk, struct sock_msg *msg, size_t size) {
  u8 buf[512];
  size_t n = min(size, (size_t)per_call);
  if (sunk >= fail_after) return -32;
  n = _copy_from_iter(buf, n, &msg->iter);
  return take(buf, n);
}
int sendpage_locked(struct sock *sk, struct page *page, int offset, size_t size, int flags) {
  return take((const u8 *)page_address(page) + offset, size);
}
struct proto_ops send_ops;
struct socket send_socket;

// Sends ranges of a packet with linear, fragment and chained parts, in steps small enough to force
// resumption inside a part. The parts cover 0–12, 13–19, 20–319, 320–328 and 329–361.
void t_send_sock_locked(struct ktest *t) {
  test_sock ts;
  KT_ASSERT_TRUE(t, ts.sk != nullptr);
  send_ops.sendmsg_locked = sendmsg_locked;
  send_ops.sendpage_locked = sendpage_locked;
  send_socket.ops = &send_ops;
  ts.sk->socket = &send_socket;

  struct skbuff *skb = fx_linear(0, 13, 0);
  KT_ASSERT_TRUE(t, skb && fx_add_frag(skb, 1, 7) && fx_add_frag(skb, 100, 300));
  struct skbuff *child = fx_linear(0, 9, 0, skb->len);
  KT_ASSERT_TRUE(t, child && fx_add_frag(child, 3, 33, false, skb->len));
  fx_add_chain(skb, child);
  unsigned int len = skb->len;

  static const struct {
    int offset, len;
    unsigned int per_call, fail_after;
    int want;   // 0: the bytes taken before the failure
  } cases[] = {{0, 362, 1000, 1000, 362}, {5, 357, 7, 1000, 357}, {25, 300, 64, 1000, 300},
               {330, 20, 3, 1000, 20},   {0, 362, 16, 0, -32},    {3, 100, 16, 40, 0}};
  for (const auto &c : cases) {
    sunk = 0;
    per_call = c.per_call;
    fail_after = c.fail_after;
    int sent = skb_send_sock_locked(ts.sk, skb, c.offset, c.len);
    // An error is returned when nothing was taken, as in the row that fails at 0. In the last row
    // the failure follows some progress, so the byte count is returned instead: between 40 and 55,
    // as calls take at most 16.
    KT_EXPECT_EQ(t, sent, c.want ? c.want : (int)sunk);
    if (!c.want) KT_EXPECT_GE(t, sunk, c.fail_after);
    bool same = true;
    for (unsigned int i = 0; i < sunk; i++) same &= sink[i] == fx_pat((unsigned int)c.offset + i);
    KT_EXPECT_TRUE(t, same);
  }
  // The table's offsets and lengths assume this total; a change to the packet's layout must be
  // matched there.
  KT_EXPECT_EQ(t, len, 362u);
  ts.sk->socket = nullptr;
  kfree_skb(skb);
}

const struct ktest_case skbuff_sock_cases[] = {
    KTEST_CASE(t_error_queue), KTEST_CASE(t_clone_sk),   KTEST_CASE(t_tstamp_tx),
    KTEST_CASE(t_completions), KTEST_CASE(t_splice_bits), KTEST_CASE(t_send_sock_locked),
};

} // namespace

KTEST_SUITE(skbuff_sock, skbuff_sock_cases);
