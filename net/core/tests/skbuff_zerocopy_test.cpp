// Zero-copy records: ids extended while they follow on, the byte and id
// limits, ids given back, completion reports merged on the error queue,
// no report for a dead socket, and copying user pages out of a buffer.
#include "net/socket.h"
#include "net/sock.h"
#include "net/zerocopy.h"
#include "skbuff_fixture.h"

namespace {

struct socket *open_sock(int type) {
  struct socket *sock = nullptr;
  if (sock_create_kern(&init_net, 2, type, 0, &sock)) return nullptr;
  return sock;
}

struct sock_ee_record *report(struct sock *sk, unsigned int *n) {
  *n = skb_queue_len(&sk->error_queue);
  struct skbuff *skb = skb_peek_tail(&sk->error_queue);
  return skb ? &skb_err(skb)->ee : nullptr;
}

// Five sends on one record, then five on the next: one report of ids 0..9.
void t_reports_merge(struct ktest *t) {
  struct socket *sock = open_sock(SOCK_DGRAM);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  lock_sock(sk);
  for (int round = 0; round < 2; round++) {
    struct zc_record *rec = sock_zerocopy_realloc(sk, 100, nullptr);
    KT_ASSERT_TRUE(t, rec != nullptr);
    KT_EXPECT_EQ(t, rec->id, (u32)(round * 5));
    for (int i = 1; i < 5; i++) KT_EXPECT_TRUE(t, sock_zerocopy_realloc(sk, 100, rec) == rec);
    KT_EXPECT_EQ(t, (unsigned int)rec->len, 5u);
    KT_EXPECT_EQ(t, rec->bytelen, 500u);
    KT_EXPECT_EQ(t, refcount_read(&rec->refs), 1);
    sock_zerocopy_put(rec);
  }
  unsigned int n = 0;
  struct sock_ee_record *ee = report(sk, &n);
  KT_ASSERT_TRUE(t, ee != nullptr);
  KT_EXPECT_EQ(t, n, 1u);
  KT_EXPECT_EQ(t, ee->ee_errno, 0u);
  KT_EXPECT_EQ(t, (unsigned int)ee->ee_origin, 5u);
  KT_EXPECT_EQ(t, (unsigned int)ee->ee_code, 0u);
  KT_EXPECT_EQ(t, ee->ee_info, 0u);
  KT_EXPECT_EQ(t, ee->ee_data, 9u);

  // Not following on (an id was taken by another record in between): a report of its own, marked copied.
  struct zc_record *a = sock_zerocopy_realloc(sk, 10, nullptr);
  struct zc_record *b = sock_zerocopy_realloc(sk, 10, nullptr);
  KT_ASSERT_TRUE(t, a && b);
  b->zerocopy = 0;
  sock_zerocopy_put(b);
  ee = report(sk, &n);
  KT_EXPECT_EQ(t, n, 2u);
  KT_EXPECT_EQ(t, ee->ee_info, 11u);
  KT_EXPECT_EQ(t, ee->ee_data, 11u);
  KT_EXPECT_EQ(t, (unsigned int)ee->ee_code, 1u);
  // A send that failed gives its id back: nothing is reported for it.
  sock_zerocopy_put_abort(a, true);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 2u);
  KT_EXPECT_EQ(t, atomic_read(&sk->zckey), 11);
  release_sock(sk);
  sock_release(sock);
}

// The byte limit: exactly 512 KiB still extends; past it a stream socket
// gets a fresh record and a datagram socket none.
void t_limits(struct ktest *t) {
  const int types[] = {SOCK_STREAM, SOCK_DGRAM};
  for (int type : types) {
    struct socket *sock = open_sock(type);
    KT_ASSERT_TRUE(t, sock != nullptr);
    struct sock *sk = sock->sk;
    lock_sock(sk);
    struct zc_record *rec = sock_zerocopy_realloc(sk, 524288 - 100, nullptr);
    KT_ASSERT_TRUE(t, rec != nullptr);
    KT_EXPECT_TRUE(t, sock_zerocopy_realloc(sk, 100, rec) == rec);
    KT_EXPECT_EQ(t, rec->bytelen, 524288u);
    // A stream send holds the record while it uses it.
    KT_EXPECT_EQ(t, refcount_read(&rec->refs), type == SOCK_STREAM ? 2 : 1);
    struct zc_record *next = sock_zerocopy_realloc(sk, 1, rec);
    if (type == SOCK_STREAM) {
      KT_ASSERT_TRUE(t, next != nullptr && next != rec);
      KT_EXPECT_EQ(t, next->id, 2u);
      sock_zerocopy_put(rec);
      sock_zerocopy_put(rec);
      sock_zerocopy_put(next);
    } else {
      KT_EXPECT_TRUE(t, next == nullptr);
    }
    // Without the socket owned, a record is not extended.
    release_sock(sk);
    if (type == SOCK_DGRAM) {
      KT_EXPECT_TRUE(t, sock_zerocopy_realloc(sk, 1, rec) == nullptr);
    }
    if (type == SOCK_DGRAM) sock_zerocopy_put(rec);
    unsigned int n = 0;
    struct sock_ee_record *ee = report(sk, &n);
    KT_EXPECT_TRUE(t, ee != nullptr && n == 1 && ee->ee_info == 0 && ee->ee_data == (type == SOCK_STREAM ? 2u : 1u));
    sock_release(sock);
  }
}

// A dead socket gets no report; its reference still goes.
void t_dead_socket(struct ktest *t) {
  struct socket *sock = open_sock(SOCK_DGRAM);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  int refs = refcount_read(&sk->common.refcnt);
  struct zc_record *rec = sock_zerocopy_realloc(sk, 10, nullptr);
  KT_ASSERT_TRUE(t, rec != nullptr);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs + 1);
  sock_set_flag(sk, sk_flag::dead);
  sock_zerocopy_put(rec);
  sock_reset_flag(sk, sk_flag::dead);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 0u);
  KT_EXPECT_EQ(t, refcount_read(&sk->common.refcnt), refs);
  sock_release(sock);
}

// A record lent to several buffers completes once, when the last of them is freed.
void t_shared_by_buffers(struct ktest *t) {
  struct socket *sock = open_sock(SOCK_DGRAM);
  KT_ASSERT_TRUE(t, sock != nullptr);
  struct sock *sk = sock->sk;
  struct zc_record *rec = sock_zerocopy_realloc(sk, 10, nullptr);
  KT_ASSERT_TRUE(t, rec != nullptr);
  struct skbuff *a = fx_linear(0, 10, 0), *b = fx_linear(0, 10, 0);
  KT_ASSERT_TRUE(t, a && b);
  skb_shinfo(a)->zc_arg = rec;
  skb_shinfo(a)->txflags |= SKBTX_ZEROCOPY_FRAG;
  KT_EXPECT_EQ(t, skb_zc_share(b, a, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, refcount_read(&rec->refs), 2);
  kfree_skb(a);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 0u);
  skb_tx_error(b);  // completes b's share as sent and drops it
  KT_EXPECT_FALSE(t, skb_zcopy(b));
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 1u);
  KT_EXPECT_EQ(t, (unsigned int)skb_err(skb_peek(&sk->error_queue))->ee.ee_code, 0u);
  kfree_skb(b);
  KT_EXPECT_EQ(t, skb_queue_len(&sk->error_queue), 1u);
  sock_release(sock);
}

int completions, last_success;
void other_callback(struct zc_record *, bool success) {
  completions++;
  last_success = success;
}

// Copying lent pages: the bytes move to pages of the buffer's own, the
// record is completed as copied and the buffer no longer carries it.
void t_copy_user_pages(struct ktest *t) {
  fx_live before = fx_live::now();
  struct skbuff *skb = fx_linear(16, 40, 0);
  KT_ASSERT_TRUE(t, skb && fx_add_frag(skb, 3000, 2000) && fx_add_frag(skb, 100, 3000));
  struct page *old = skb_shinfo(skb)->frags[0].page;
  struct zc_record rec = {};
  rec.callback = other_callback;
  refcount_set(&rec.refs, 1);
  skb_shinfo(skb)->zc_arg = &rec;
  skb_shinfo(skb)->txflags |= SKBTX_ZEROCOPY_FRAG;
  completions = 0;
  KT_EXPECT_EQ(t, skb_copy_ubufs(skb, GFP_KERNEL), 0);
  KT_EXPECT_EQ(t, (unsigned int)skb_frag_count(skb), 2u);  // 5000 bytes: two pages
  KT_EXPECT_TRUE(t, skb_shinfo(skb)->frags[0].page != old);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[0].size, 4096u);
  KT_EXPECT_EQ(t, skb_shinfo(skb)->frags[1].size, 5000u - 4096u);
  KT_EXPECT_TRUE(t, fx_check(skb));
  KT_EXPECT_EQ(t, completions, 1);
  KT_EXPECT_EQ(t, last_success, 0);
  KT_EXPECT_FALSE(t, skb_zcopy(skb));
  // A buffer shared with another holder cannot be changed.
  skb_get(skb);
  KT_EXPECT_EQ(t, skb_copy_ubufs(skb, GFP_KERNEL), -EINVAL);
  kfree_skb(skb);
  kfree_skb(skb);
  KT_EXPECT_EQ(t, fx_live::now().head, before.head);
}

// A page-fragment head of its own data area, `head` pattern bytes long.
struct skbuff *frag_head(unsigned int head) {
  fx_caches();
  unsigned int size = skb_data_align(64 + head) + SKB_SHINFO_SPACE;
  void *d = netdev_alloc_frag(size);
  if (!d) return nullptr;
  struct skbuff *skb = build_skb(d, size);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  fx_fill(skb_put(skb, head), head, 0);
  return skb;
}

// How much of a source is copied, and the move itself: copied head,
// shared head page, shared fragments cut at the length.
void t_zerocopy_move(struct ktest *t) {
  struct row {
    const char *name;
    bool frag_head;
    unsigned int head, frag;
    bool chain;
    unsigned int want_hlen;
  } rows[] = {
      {"page-fragment head, 100 bytes", true, 100, 900, false, 0},
      {"page-fragment head below 64 bytes", true, 40, 900, false, 40},
      {"plain head", false, 100, 900, false, 100},
      {"plain empty head", false, 0, 900, false, 900},
      {"a chain", true, 100, 900, true, 1100},
  };
  for (const row &r : rows) {
    int failures = t->failures;
    fx_live before = fx_live::now();
    struct skbuff *from = r.frag_head ? frag_head(r.head) : fx_linear(16, r.head, 0);
    KT_ASSERT_TRUE(t, from && fx_add_frag(from, 0, r.frag));
    if (r.chain) fx_add_chain(from, fx_linear(0, 100, 0, from->len));
    unsigned int hlen = skb_zerocopy_headlen(from);
    KT_EXPECT_EQ(t, hlen, r.want_hlen);
    if (!r.chain) {
      // Everything but the last 50 bytes, into a buffer too small to copy it all.
      struct skbuff *to = fx_linear(32, 0, hlen);
      KT_ASSERT_TRUE(t, to != nullptr);
      int len = (int)from->len - 50;
      bool fits = len <= skb_tailroom(to);
      KT_EXPECT_EQ(t, skb_zerocopy(to, from, len, (int)hlen), 0);
      KT_EXPECT_EQ(t, to->len, (unsigned int)len);
      // Copied whole when it fits the room after the data, else hlen bytes copied.
      KT_EXPECT_EQ(t, skb_headlen(to), fits ? (unsigned int)len : hlen);
      KT_EXPECT_TRUE(t, fx_check(to));
      kfree_skb(from);
      KT_EXPECT_TRUE(t, fx_check(to));  // shared pages outlive the source
      kfree_skb(to);
    } else {
      kfree_skb(from);
    }
    KT_EXPECT_EQ(t, fx_live::now().head, before.head);
    if (t->failures != failures) ktest_note("case: %s", r.name);
  }
}

const struct ktest_case skbuff_zerocopy_cases[] = {
    KTEST_CASE(t_reports_merge), KTEST_CASE(t_limits), KTEST_CASE(t_dead_socket), KTEST_CASE(t_shared_by_buffers),
    KTEST_CASE(t_copy_user_pages), KTEST_CASE(t_zerocopy_move)};

} // namespace

KTEST_SUITE(skbuff_zerocopy, skbuff_zerocopy_cases);
