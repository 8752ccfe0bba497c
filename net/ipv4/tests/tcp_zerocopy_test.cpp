// Zero-copy receive from a process's point of view: a TCP socket with its
// file, a read-only mapping of it made through mmap, and received buffers
// of chosen shapes (linear bytes, whole-page fragments, partial ones)
// queued in order.  The request goes through getsockopt with the record in
// user memory; what was mapped is read back through the mapping, what was
// copied through the copy buffer, and every byte is checked.
#include "net/socket.h"
#include "net/tcp.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/mman.h"
#include "nolvo/string.h"
#include "../../../mm/memory/tests/fault_space.h"

using namespace fault_space;

namespace {

constexpr unsigned long MAP = 0x30000000UL;    // the socket's mapping
constexpr unsigned long USER = 0x31000000UL;   // record, length, copy buffer
constexpr unsigned long REC = USER, LEN = USER + 64, COPYBUF = USER + PAGE_SIZE;
constexpr unsigned long ANON = 0x32000000UL;   // an ordinary mapping
constexpr u32 ISN = 0xfffff800u;               // the stream wraps inside the first page

u8 pattern(u32 pos) { return (u8)(pos * 29 + (pos >> 12) * 7 + 3); }

// One received buffer: linear bytes, then fragments of (size, offset in its page).
struct shape {
  u32 head;
  struct {
    u32 size, offset;
  } frags[10];
  unsigned int nr;
};

// Queues a buffer of the shape holding stream bytes [pos, pos + its length).
bool queue_buffer(struct sock *sk, const shape &s, u32 *pos) {
  struct skbuff *skb = alloc_skb(s.head + 64, GFP_KERNEL);
  if (!skb) return false;
  u32 start = *pos;
  u8 *p = skb_put(skb, s.head);
  for (u32 i = 0; i < s.head; i++) p[i] = pattern((*pos)++);
  for (unsigned int f = 0; f < s.nr; f++) {
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page) {
      kfree_skb(skb);
      return false;
    }
    u8 *d = (u8 *)lowmem_page_address(page) + s.frags[f].offset;
    for (u32 i = 0; i < s.frags[f].size; i++) d[i] = pattern((*pos)++);
    skb_add_rx_frag(skb, (int)f, page, (int)s.frags[f].offset, (int)s.frags[f].size, PAGE_SIZE);
  }
  struct tcp_sock *tp = tcp_sk(sk);
  TCP_SKB_CB(skb)->seq = ISN + start;
  TCP_SKB_CB(skb)->end_seq = ISN + *pos;
  TCP_SKB_CB(skb)->tcp_flags = 0;
  __skb_queue_tail(&sk->receive_queue, skb);
  tp->rcv_nxt = ISN + *pos;
  return true;
}

// An established socket in the current space with its file and a
// mapping of `map_pages` pages over it.
struct zc_socket {
  struct socket *sock = nullptr;
  struct file *file = nullptr;
  u32 queued = 0;  // stream bytes queued so far
  bool ok = false;
  long mapped = 0;
  zc_socket(unsigned long map_pages) {
    if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &sock)) return;
    file = sock_alloc_file(sock, O_RDWR, nullptr);
    if (IS_ERR(file)) {
      file = nullptr;
      return;
    }
    struct sock *sk = sock->sk;
    struct tcp_sock *tp = tcp_sk(sk);
    sk->common.state = TCP_ESTABLISHED;
    tp->rcv_nxt = tp->read_seq = tp->rcv_wup = ISN;
    // A wide window that reading never doubles: no ACK is due.
    tp->rcv_wnd = tp->rcv_wnd_clamp = 1u << 20;
    mapped = (long)vm_mmap(file, MAP, map_pages * PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0);
    ok = mapped == (long)MAP;
  }
  ~zc_socket() {
    if (sock) {
      __skb_queue_purge(&sock->sk->receive_queue);
      sock->sk->common.state = TCP_CLOSE;
    }
    // The mapping keeps the file until the space goes.
    if (file) fput(file);
    else if (sock) sock_release(sock);
  }
  struct sock *sk() const { return sock->sk; }
  u32 read() const { return tcp_sk(sock->sk)->read_seq - ISN; }
  bool add(const shape &s) { return queue_buffer(sock->sk, s, &queued); }
};

// The request through getsockopt: the record (len bytes of it) in user
// memory, the result, and the record and length read back.
int request(struct socket *sock, struct tcp_zerocopy_record *zc, int len, int *len_out = nullptr) {
  if (!user_write(REC, zc, sizeof(*zc)) || !user_write(LEN, &len, sizeof(len))) return -1000;
  int r = sock->ops->getsockopt(sock, SOL_TCP_LEVEL, TCP_ZEROCOPY_RECEIVE, (char *)REC, (int *)LEN);
  if (!user_read(REC, zc, sizeof(*zc))) return -1001;
  if (len_out && !user_read(LEN, len_out, sizeof(*len_out))) return -1002;
  return r;
}

// The stream bytes [from, from + n) are at user address addr.
bool bytes_at(unsigned long addr, u32 from, u32 n) {
  static u8 buf[PAGE_SIZE];
  for (u32 done = 0; done < n;) {
    u32 k = min(n - done, (u32)PAGE_SIZE);
    if (!user_read(addr + done, buf, k)) return false;
    for (u32 i = 0; i < k; i++)
      if (buf[i] != pattern(from + done + i)) return false;
    done += k;
  }
  return true;
}

constexpr shape PAGE1 = {0, {{4096, 0}}, 1};
constexpr shape PAGE2 = {0, {{4096, 0}, {4096, 0}}, 2};

// Shapes of queued data against the request: what is mapped, what must be
// read (or is copied) instead, and how far read_seq moves.
void t_mapping_table(struct ktest *t) {
  const struct {
    const char *name;
    shape bufs[4];
    unsigned int nbufs;
    unsigned long map_pages;
    u32 length;   // asked
    s32 copybuf;  // copy buffer size
    u32 mapped, skip_hint;
    s32 copied;
  } cases[] = {
      {"whole pages across buffers", {PAGE1, PAGE2, PAGE1}, 3, 8, 4 * 4096, 0, 4 * 4096, 0, 0},
      {"ten pages over four buffers", {PAGE2, PAGE2, PAGE2, {0, {{4096, 0}, {4096, 0}, {4096, 0}, {4096, 0}}, 4}},
       4, 10, 10 * 4096, 0, 10 * 4096, 0, 0},
      {"length not a page multiple", {PAGE2}, 1, 4, 4096 + 100, 0, 4096, 0, 0},
      {"the mapping is shorter than the data", {PAGE2, PAGE1}, 2, 2, 3 * 4096, 0, 2 * 4096, 0, 0},
      {"under a page queued, no copy buffer", {{1000, {}, 0}}, 1, 2, 8192, 0, 0, 1000, 0},
      {"under a page queued, copied", {{1000, {}, 0}}, 1, 2, 8192, 2000, 0, 0, 1000},
      {"linear head before pages", {{100, {{4096, 0}}, 1}}, 1, 2, 8192, 0, 0, 4196, 0},
      {"linear head copied, limited by the buffer", {{100, {{4096, 0}}, 1}}, 1, 2, 8192, 60, 0, 4136, 60},
      {"half pages make a run to copy", {{0, {{2048, 0}, {2048, 2048}, {4096, 0}}, 3}}, 1, 2, 8192, 0, 0, 4096, 0},
      {"a page then a partial fragment", {{0, {{4096, 0}, {1000, 0}}, 2}, PAGE1}, 2, 4, 3 * 4096, 0, 4096, 1000, 0},
      {"a page then a partial fragment, copied", {{0, {{4096, 0}, {1000, 0}}, 2}, PAGE1}, 2, 4, 3 * 4096, 4096, 4096,
       0, 1000},
      {"a fragment at an offset is not mapped", {{0, {{4096, 0}, {2000, 100}, {4096, 0}}, 3}}, 1, 4, 4 * 4096, 0, 4096,
       2000, 0},
      // Everything asked for was mapped: nothing is left to skip.
      {"a partial fragment after all that was asked", {{0, {{4096, 0}, {2000, 100}}, 2}}, 1, 4, 8192, 0, 4096, 0, 0},
  };
  for (const auto &c : cases) {
    const int failures0 = t->failures;
    zc_socket s(c.map_pages);
    KT_ASSERT_EQ(t, s.mapped, (long)MAP);
    for (unsigned int i = 0; i < c.nbufs; i++) KT_ASSERT_TRUE(t, s.add(c.bufs[i]));
    struct tcp_zerocopy_record zc = {};
    zc.address = MAP;
    zc.length = c.length;
    zc.copybuf_address = COPYBUF;
    zc.copybuf_len = c.copybuf;
    KT_EXPECT_EQ(t, request(s.sock, &zc, (int)sizeof(zc)), 0);
    KT_EXPECT_EQ(t, zc.length, c.mapped);
    KT_EXPECT_EQ(t, zc.recv_skip_hint, c.skip_hint);
    KT_EXPECT_EQ(t, zc.copybuf_len, c.copied);
    u32 moved = c.mapped + (u32)c.copied;
    KT_EXPECT_EQ(t, s.read(), moved);
    KT_EXPECT_EQ(t, zc.inq, s.queued - moved);
    KT_EXPECT_TRUE(t, bytes_at(MAP, 0, c.mapped));
    KT_EXPECT_TRUE(t, bytes_at(COPYBUF, c.mapped, (u32)c.copied));
    // The mapped pages are the buffers' own and stay read-only.
    if (c.mapped) KT_EXPECT_TRUE(t, !(entry_of(current_task->mm, MAP) & 2));
    // What is left reads on normally from where the request stopped.
    if (moved < s.queued) {
      static u8 rest[16];
      struct sock_msg msg = {};
      struct kvec vec = {rest, sizeof(rest)};
      int n = kernel_recvmsg(s.sock, &msg, &vec, 1, sizeof(rest), MSG_DONTWAIT);
      KT_EXPECT_GT(t, n, 0);
      for (int i = 0; i < n; i++) KT_EXPECT_EQ(t, rest[i], pattern(moved + (u32)i));
    }
    if (t->failures != failures0) KT_FAIL(t, "case: %s", c.name);
  }
}

// A second request maps again over the same range: the old entries go
// and the new pages are seen.
void t_remap_same_range(struct ktest *t) {
  zc_socket s(1);
  KT_ASSERT_TRUE(t, s.ok);
  KT_ASSERT_TRUE(t, s.add(PAGE2));
  for (u32 round = 0; round < 2; round++) {
    struct tcp_zerocopy_record zc = {};
    zc.address = MAP;
    zc.length = 4096;
    KT_EXPECT_EQ(t, request(s.sock, &zc, (int)sizeof(zc)), 0);
    KT_EXPECT_EQ(t, zc.length, 4096u);
    KT_EXPECT_TRUE(t, bytes_at(MAP, round * 4096, 4096));
  }
  KT_EXPECT_TRUE(t, skb_queue_empty(&s.sk()->receive_queue));
}

// A page the mapping refuses (one an anonymous mapping owns) ends the
// walk: what went in before it is reported and consumed, the refused batch
// is left to be read.
void t_insertion_refused(struct ktest *t) {
  const struct {
    bool one_buffer;   // ten pages in one buffer, else ten buffers of a page
    unsigned int bad;  // the page refused
    u32 mapped, skip_hint;
  } cases[] = {
      // A buffer's end inserts what was collected: one page is given back.
      {false, 3, 3 * 4096, 4096},
      // Within a buffer pages go in batches of eight: the rest of the batch is given back.
      {true, 3, 3 * 4096, 7 * 4096},
      {true, 9, 9 * 4096, 4096},
  };
  for (const auto &c : cases) {
    zc_socket s(10);
    KT_ASSERT_EQ(t, s.mapped, (long)MAP);
    shape ten = {0, {}, 10};
    for (auto &f : ten.frags) f = {4096, 0};
    if (c.one_buffer) KT_ASSERT_TRUE(t, s.add(ten));
    else
      for (int i = 0; i < 10; i++) KT_ASSERT_TRUE(t, s.add(PAGE1));
    struct skbuff *skb = skb_peek(&s.sk()->receive_queue);
    for (unsigned int i = 0; !c.one_buffer && i < c.bad; i++) skb = skb->next;
    struct page *page = skb_shinfo(skb)->frags[c.one_buffer ? c.bad : 0].page;
    page->mapping = (struct address_space *)PAGE_MAPPING_ANON;
    struct tcp_zerocopy_record zc = {};
    zc.address = MAP;
    zc.length = 10 * 4096;
    KT_EXPECT_EQ(t, request(s.sock, &zc, (int)sizeof(zc)), 0);
    page->mapping = nullptr;
    KT_EXPECT_EQ(t, zc.length, c.mapped);
    KT_EXPECT_EQ(t, zc.recv_skip_hint, c.skip_hint);
    KT_EXPECT_EQ(t, s.read(), c.mapped);
    KT_EXPECT_TRUE(t, bytes_at(MAP, 0, c.mapped));
    KT_EXPECT_EQ(t, entry_of(current_task->mm, MAP + c.mapped), (pte_t)0);
  }
}

// The record's length and address checks, the socket's state, and which
// fields come back for each record length.
void t_requests_refused_and_fields(struct ktest *t) {
  zc_socket s(2);
  KT_ASSERT_TRUE(t, s.ok);
  KT_ASSERT_EQ(t, (long)vm_mmap(nullptr, ANON, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
               (long)ANON);
  KT_ASSERT_TRUE(t, s.add({500, {}, 0}));
  const struct {
    u64 address;
    int len;
    int result;
  } refused[] = {
      {MAP, 11, -EINVAL},                    // shorter than address and length
      {MAP + 100, 36, -EINVAL},              // not page aligned
      {0x100000000ULL + MAP, 36, -EINVAL},   // beyond a pointer
      {ANON, 36, -EINVAL},                   // not a TCP mapping
      {MAP + 2 * PAGE_SIZE, 36, -EINVAL},    // no mapping holds it
  };
  for (const auto &c : refused) {
    struct tcp_zerocopy_record zc = {};
    zc.address = c.address;
    zc.length = 4096;
    KT_EXPECT_EQ(t, request(s.sock, &zc, c.len), c.result);
  }
  KT_EXPECT_EQ(t, s.read(), 0u);

  // A longer record is cut to its size and the size written back.
  struct tcp_zerocopy_record zc = {};
  zc.address = MAP;
  int len_out = 0;
  KT_EXPECT_EQ(t, request(s.sock, &zc, 48, &len_out), 0);
  KT_EXPECT_EQ(t, len_out, 36);
  KT_EXPECT_EQ(t, zc.recv_skip_hint, 0u);  // nothing asked for

  // err and inq by the caller's record length; the error is taken only when reported.
  const struct {
    int len;
    bool inq, err;
  } fields[] = {{36, true, true}, {24, true, true}, {23, false, false}, {20, true, false}, {16, false, false}, {12, false, false}};
  for (const auto &c : fields) {
    s.sk()->pending_error = ECONNRESET;
    struct tcp_zerocopy_record r = {};
    r.address = MAP;
    r.inq = 77;
    r.err = 77;
    KT_EXPECT_EQ(t, request(s.sock, &r, c.len), 0);
    KT_EXPECT_EQ(t, r.inq, c.inq ? 500u : 77u);
    KT_EXPECT_EQ(t, r.err, c.err ? -ECONNRESET : 77);
    KT_EXPECT_EQ(t, s.sk()->pending_error, c.err ? 0 : ECONNRESET);
  }
  s.sk()->pending_error = 0;

  s.sk()->common.state = TCP_LISTEN;
  zc = {};
  zc.address = MAP;
  KT_EXPECT_EQ(t, request(s.sock, &zc, 36), -ENOTCONN);
  s.sk()->common.state = TCP_ESTABLISHED;

  // At the end of the stream with nothing left: -EIO; a failed call copies nothing back.
  __skb_queue_purge(&s.sk()->receive_queue);
  tcp_sk(s.sk())->read_seq = tcp_sk(s.sk())->rcv_nxt;
  sock_set_flag(s.sk(), sk_flag::done);
  zc = {};
  zc.address = MAP;
  zc.length = 4096;
  zc.inq = 5;
  KT_EXPECT_EQ(t, request(s.sock, &zc, 36), -EIO);
  KT_EXPECT_EQ(t, zc.inq, 5u);
}

// Runs a case in an address space of its own.
template <void (*body)(struct ktest *)> void in_space(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto run = [&] {
    KT_ASSERT_EQ(t, (long)vm_mmap(nullptr, USER, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                 (long)USER);
    body(t);
  };
  run_in(mm, run);
}

void t_mapping(struct ktest *t) { in_space<t_mapping_table>(t); }
void t_remap(struct ktest *t) { in_space<t_remap_same_range>(t); }
void t_insert_fails(struct ktest *t) { in_space<t_insertion_refused>(t); }
void t_refused(struct ktest *t) { in_space<t_requests_refused_and_fields>(t); }

const struct ktest_case cases[] = {
    KTEST_CASE(t_mapping),
    KTEST_CASE(t_remap),
    KTEST_CASE(t_insert_fails),
    KTEST_CASE(t_refused),
};

} // namespace

KTEST_SUITE(tcp_zerocopy, cases);
