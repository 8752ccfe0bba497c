// Tests of user-space access: copies, clears, single values and strings on
// mapped memory, at a mapped/unmapped boundary and at the user-space limit.
//
// Each case that needs user memory maps a few fresh pages at a fixed user
// address in the current page directory and removes them when it ends; the
// buffers the cases read and write through user addresses live there, and
// the address just past the last page (nothing is mapped there) is the place
// where user memory stops.  Whether a routine touched memory at all is seen from the
// page-fault address register after an access to an unmapped address just
// below the limit: the fault is fixed up, but the register keeps its address.

#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/processor.h"
#include "regcall.h"

namespace {

constexpr unsigned long limit = USER_SPACE_LIMIT;

// The user memory of a case: `user_pages` pages at `user_base`, holding
// the buffers below at its start; its end is the mapped/unmapped boundary.
// (0x10000000 serves the cases as an unmapped user address.)
constexpr unsigned long user_base = 0x20000000UL;
constexpr unsigned int user_pages = 2;
constexpr unsigned long user_end = user_base + user_pages * PAGE_SIZE;

struct user_area {
  u8 kuser[600];
  u8 cell[16] __aligned(8);
  u32 word __aligned(8);
  u32 pair[2] __aligned(8);
  char ustr[64];
  u8 ubytes[32] __aligned(4);
};
static_assert(sizeof(user_area) <= PAGE_SIZE);

// The kernel address of the mapped user area while a case holds it.
user_area *uarea;

// Maps the user area for the length of a case.
struct user_window {
  user_area *k;
  explicit user_window(struct ktest *t) : k((user_area *)ktest_user_map(user_base, user_pages)) {
    if (!k) KT_FAIL(t, "cannot map %u user pages at %#lx", user_pages, user_base);
    uarea = k;
  }
  ~user_window() {
    if (k) ktest_user_unmap(user_base, user_pages);
    uarea = nullptr;
  }
};

// The user address of an object in the user area.
template <typename T> T *ua(T *k) { return (T *)(user_base + ((unsigned long)k - (unsigned long)uarea)); }
template <typename T> T *at(unsigned long a) { return (T *)a; }
// The kernel alias of a user address in the user area: the cases read and
// write user memory through it, since with SMAP the kernel touches user
// addresses only inside the routines' own windows.
template <typename T> T *ka(T *u) { return (T *)((unsigned long)uarea + ((unsigned long)u - user_base)); }

void fill_pattern(u8 *p, unsigned long n, u32 seed) {
  for (unsigned long i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    p[i] = (u8)((seed >> 16) | 1);  // never zero
  }
}

// The mapped/unmapped boundary and the memory just below it, which a case
// borrows and then restores.
constexpr unsigned long edge_span = 512;
u8 edge_saved[edge_span];

volatile u8 probe_sink;
void read_byte(void *p) {
  __uaccess_begin();
  probe_sink = *(volatile u8 *)p;
  __uaccess_end();
}
bool faults(unsigned long addr) {
  struct ktest_trap_info info;
  bool trapped = ktest_expect_trap(14, read_byte, (void *)addr, &info);
  __uaccess_end();
  return trapped;
}

unsigned long edge_begin(struct ktest *t) {
  unsigned long edge = user_end;
  if (!uarea || edge >= limit || faults(edge - 1) || !faults(edge)) {
    KT_FAIL(t, "no mapped/unmapped boundary at %#lx", edge);
    return 0;
  }
  memcpy(edge_saved, ka(at<void>(edge - edge_span)), edge_span);
  return edge;
}
void edge_end(unsigned long edge) { memcpy(ka(at<void>(edge - edge_span)), edge_saved, edge_span); }

// Runs fn(arg) and returns the address of the last page fault it raised (and
// had fixed up), 0 when it raised none.
unsigned long fault_address_of(void (*fn)(void *), void *arg) {
  __asm__ __volatile__("mov %0, %%cr2" : : "r"(0ul) : "memory");
  fn(arg);
  return read_cr2();
}

// Restores the copy-path selector that the Intel set-up may have chosen.
struct align_mask_scope {
  u32 saved;
  explicit align_mask_scope(u32 m) : saved(user_copy_align_mask) { user_copy_align_mask = m; }
  ~align_mask_scope() { user_copy_align_mask = saved; }
};

u8 ksrc[600], kdst[600];

const unsigned long copy_lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 31, 63, 64, 65,
                                      67, 68, 100, 127, 128, 129, 200, 300, 511};
const unsigned long offsets[] = {0, 1, 2, 3, 5, 7};

// Every length and alignment both ways, on each copy path.
void t_copy_mapped(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  u8 (&kuser)[600] = uw.k->kuser;
  static const u32 masks[] = {0, 7};
  for (u32 mask : masks) {
    align_mask_scope scope(mask);
    for (unsigned long n : copy_lengths)
      for (unsigned long so : offsets)
        for (unsigned long d : offsets) {
          fill_pattern(ksrc, sizeof(ksrc), (u32)(n * 64 + so * 8 + d));
          memset(kuser, 0xee, sizeof(kuser));
          unsigned long r = _copy_to_user(ua(kuser) + d, ksrc + so, n);
          if (r || memcmp(kuser + d, ksrc + so, n) || (d && kuser[d - 1] != 0xee) ||
              kuser[d + n] != 0xee) {
            KT_FAIL(t, "to user: mask %u n %lu src+%lu dst+%lu: %lu left", mask, n, so, d, r);
            return;
          }
          memset(kdst, 0xee, sizeof(kdst));
          r = _copy_from_user(kdst + so, ua(kuser) + d, n);
          if (r || memcmp(kdst + so, ksrc + so, n) || (so && kdst[so - 1] != 0xee) ||
              kdst[so + n] != 0xee) {
            KT_FAIL(t, "from user: mask %u n %lu src+%lu dst+%lu: %lu left", mask, n, d, so, r);
            return;
          }
          memset(kdst, 0xee, sizeof(kdst));
          r = __copy_from_user_ll_nocache_nozero(kdst + so, ua(kuser) + d, n);
          if (r || memcmp(kdst + so, ksrc + so, n) || kdst[so + n] != 0xee) {
            KT_FAIL(t, "nocache: n %lu src+%lu dst+%lu: %lu left", n, d, so, r);
            return;
          }
        }
  }
}

// The copy for atomic contexts reads user memory only while the current
// task's address space is loaded; otherwise it reports nothing copied and
// leaves the destination alone.
void t_copy_from_user_nmi(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  u8 (&kuser)[600] = uw.k->kuser;
  fill_pattern(kuser, 100, 5);
  memset(kdst, 0xee, 100);
  if (!x86_nmi_user_access_ok()) {
    KT_EXPECT_EQ(t, copy_from_user_nmi(kdst, ua(kuser), 100), 100ul);
    for (int i = 0; i < 100; i++) KT_EXPECT_EQ(t, kdst[i], 0xee);
    return;
  }
  KT_EXPECT_EQ(t, copy_from_user_nmi(kdst, ua(kuser), 100), 0ul);
  KT_EXPECT_MEMEQ(t, kdst, kuser, 100);
  unsigned long edge = edge_begin(t);
  if (!edge) return;
  memcpy(ka(at<void>(edge - 8)), kuser, 8);
  unsigned long r = copy_from_user_nmi(kdst, at<void>(edge - 8), 20);
  KT_EXPECT_GE(t, r, 12ul);
  KT_EXPECT_LT(t, r, 16ul);
  KT_EXPECT_MEMEQ(t, kdst, kuser, 20 - r);
  edge_end(edge);
}

// Copies that run from mapped into unmapped memory.  `m` bytes lie below
// the boundary.  The routines report what was left at the granularity of
// their moves: exact for byte moves and for word moves that meet the
// boundary on a word edge, up to 3 bytes more for a word that straddles it,
// and in the 64-byte block loop up to 67 bytes more (a fault inside a block,
// or in the read ahead of the next block's first word); never less.
void t_copy_fault_boundary(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  unsigned long edge = edge_begin(t);
  if (!edge) return;
  static const unsigned long mapped[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 16, 17, 31,
                                         32, 33, 63, 64, 65, 100, 130, 300};
  static const unsigned long beyond[] = {1, 3, 6, 64, 100};
  static const unsigned long koffs[] = {0, 1, 3};
  static const u32 masks[] = {0, 7};
  for (u32 mask : masks) {
    align_mask_scope scope(mask);
    for (unsigned long m : mapped)
      for (unsigned long b : beyond)
        for (unsigned long ko : koffs) {
          unsigned long n = m + b, want = b;
          unsigned long slack = mask ? 68 : 4;
          u8 *low = at<u8>(edge - m);
          fill_pattern(ksrc, sizeof(ksrc), (u32)(m * 131 + b * 7 + ko));

          // To user space: the destination is aligned to 8 before the word
          // moves, so without the block loop the count is exact.
          memset(ka(low), 0, m);
          unsigned long r = _copy_to_user(low, ksrc + ko, n);
          bool exact = !mask;
          if (r < want || r >= want + slack || (exact && r != want) ||
              memcmp(ka(low), ksrc + ko, n - r)) {
            KT_FAIL(t, "to user: mask %u, %lu mapped of %lu, src+%lu: %lu left", mask, m, n, ko, r);
            goto out;
          }

          // From user space: the uncopied tail is zeroed.  The source word
          // moves meet the boundary on a word edge when the source is word
          // aligned after the destination is aligned to 8.
          memcpy(ka(low), ksrc, m);
          memset(kdst, 0xee, sizeof(kdst));
          r = _copy_from_user(kdst + ko, low, n);
          unsigned long head = n > 7 ? (0 - (unsigned long)(kdst + ko)) & 7 : 0;
          exact = !mask && (n <= 7 || m < head || ((edge - m + head) & 3) == 0);
          bool zeroed = true;
          for (unsigned long i = n - (r < n ? r : n); i < n; i++) zeroed &= kdst[ko + i] == 0;
          if (r < want || r >= want + slack || (exact && r != want) || r > n ||
              memcmp(kdst + ko, ksrc, n - r) || !zeroed || kdst[ko + n] != 0xee) {
            KT_FAIL(t, "from user: mask %u, %lu mapped of %lu, dst+%lu: %lu left", mask, m, n, ko, r);
            goto out;
          }

          // The cache-bypassing copy leaves the tail alone.
          memset(kdst, 0xee, sizeof(kdst));
          r = __copy_from_user_ll_nocache_nozero(kdst + ko, low, n);
          if (r < want || r >= want + 68 || memcmp(kdst + ko, ksrc, n - r) ||
              kdst[ko + n - 1] != (r ? 0xee : ksrc[n - 1])) {
            KT_FAIL(t, "nocache: %lu mapped of %lu, dst+%lu: %lu left", m, n, ko, r);
            goto out;
          }
        }
  }
  {
    // The case of 16 bytes whose last 6 lie on the unmapped page.
    u8 *low = at<u8>(edge - 10);
    memset(ka(low), 0x5a, 10);
    memset(kdst, 0xee, 16);
    unsigned long r = _copy_from_user(kdst, low, 16);
    KT_EXPECT_GE(t, r, 6ul);
    KT_EXPECT_LT(t, r, 16ul);
    for (unsigned long i = 16 - r; i < 16; i++) KT_EXPECT_EQ(t, kdst[i], 0);
    for (unsigned long i = 0; i < 16 - r; i++) KT_EXPECT_EQ(t, kdst[i], 0x5a);
  }
out:
  edge_end(edge);
}

// Range checks: what is refused must not touch memory, what is accepted
// must reach it.  Addresses just below the limit are unmapped, so an
// accepted access there faults at its first byte and reports that nothing
// was done.
enum op : u8 { TO_USER, FROM_USER, CLEAR, FROM_NMI, GET1, GET2, GET4, GET8, PUT1, PUT2, PUT4, PUT8 };
struct range_case {
  op what;
  unsigned long addr, n;
  bool touches;
};
struct call_state {
  const range_case *c;
  long ret;
  u64 val;
};
u8 range_buf[64];

void do_call(void *arg) {
  call_state *s = (call_state *)arg;
  void *p = (void *)s->c->addr;
  unsigned long n = s->c->n;
  switch (s->c->what) {
  case TO_USER: s->ret = (long)_copy_to_user(p, range_buf, n); break;
  case FROM_USER: s->ret = (long)_copy_from_user(range_buf, p, n); break;
  case CLEAR: s->ret = (long)clear_user(p, n); break;
  case FROM_NMI: s->ret = (long)copy_from_user_nmi(range_buf, p, n); break;
  case GET1: { u8 v; s->ret = __get_user_1(&v, p); s->val = v; break; }
  case GET2: { u16 v; s->ret = __get_user_2(&v, p); s->val = v; break; }
  case GET4: { u32 v; s->ret = __get_user_4(&v, p); s->val = v; break; }
  case GET8: { u64 v; s->ret = __get_user_8(&v, p); s->val = v; break; }
  case PUT1: s->ret = __put_user_1(0x11, p); break;
  case PUT2: s->ret = __put_user_2(0x2222, p); break;
  case PUT4: s->ret = __put_user_4(0x44444444u, p); break;
  case PUT8: s->ret = __put_user_8(0x8888888888888888ull, p); break;
  }
}

void t_range_limits(struct ktest *t) {
  static const range_case cases[] = {
      // Ranges may end exactly at the limit, not one byte beyond it.
      {TO_USER, limit - 16, 16, true},        {TO_USER, limit - 15, 16, false},
      {FROM_USER, limit - 16, 16, true},      {FROM_USER, limit - 15, 16, false},
      {CLEAR, limit - 16, 16, true},          {CLEAR, limit - 15, 16, false},
      {FROM_NMI, limit - 15, 16, false},
      {TO_USER, limit - 1, 1, true},          {TO_USER, limit, 1, false},
      // Empty ranges at the limit are fine and touch nothing.
      {TO_USER, limit, 0, false},             {FROM_USER, limit, 0, false},
      {CLEAR, limit, 0, false},
      // Wrapping ranges and lengths beyond user space.
      {TO_USER, 0xfffffff0, 0x20, false},     {FROM_USER, 0xfffffff0, 0x20, false},
      {CLEAR, 0xfffffff0, 0x20, false},       {FROM_NMI, 0xfffffff0, 0x20, false},
      {TO_USER, 0x1000, 0xffffffff, false},   {TO_USER, 0x1000, 0xc0000000, false},
      // Single values: below limit - (N - 1) only.
      {GET1, limit - 1, 1, true},             {GET1, limit, 1, false},
      {GET2, limit - 2, 2, true},             {GET2, limit - 1, 2, false},
      {GET4, limit - 4, 4, true},             {GET4, limit - 3, 4, false},
      {GET8, limit - 8, 8, true},             {GET8, limit - 7, 8, false},
      {PUT1, limit - 1, 1, true},             {PUT1, limit, 1, false},
      {PUT2, limit - 2, 2, true},             {PUT2, limit - 1, 2, false},
      {PUT4, limit - 4, 4, true},             {PUT4, limit - 3, 4, false},
      {PUT8, limit - 8, 8, true},             {PUT8, limit - 7, 8, false},
      {GET4, 0xfffffffc, 4, false},           {PUT4, 0xfffffffe, 4, false},
  };
  for (const range_case &c : cases) {
    call_state s = {&c, 12345, 0x0123456789abcdefull};
    memset(range_buf, 0x77, sizeof(range_buf));
    unsigned long fault = fault_address_of(do_call, &s);
    if (fault != (c.touches ? c.addr : 0)) {
      KT_FAIL(t, "op %d at %#lx, %lu bytes: fault at %#lx", c.what, c.addr, c.n, fault);
      continue;
    }
    long want = c.what >= GET1 ? -EFAULT : (long)c.n;
    if (s.ret != want) KT_FAIL(t, "op %d at %#lx, %lu bytes: %ld, expected %ld", c.what, c.addr, c.n, s.ret, want);
    if (c.what >= GET1 && c.what <= GET8) KT_EXPECT_EQ(t, s.val, 0ull);
    // A refused copy from user space zero-fills the destination.
    if (c.what == FROM_USER && c.n <= sizeof(range_buf))
      for (unsigned long i = 0; i < c.n; i++) KT_EXPECT_EQ(t, range_buf[i], 0);
  }
}

// Kernel addresses are refused even where they are mapped: nothing is read
// from or written to them.
void t_kernel_addresses(struct ktest *t) {
  static u8 secret[32];
  memset(secret, 0xa5, sizeof(secret));
  memset(ksrc, 0x3c, sizeof(ksrc));
  memset(kdst, 0xee, 32);

  KT_EXPECT_EQ(t, _copy_to_user(secret, ksrc, 32), 32ul);
  KT_EXPECT_EQ(t, clear_user(secret, 32), 32ul);
  KT_EXPECT_EQ(t, _copy_from_user(kdst, secret, 32), 32ul);
  for (int i = 0; i < 32; i++) KT_EXPECT_EQ(t, kdst[i], 0);
  KT_EXPECT_EQ(t, copy_from_user_nmi(kdst, secret, 32), 32ul);
  // A range that starts in user space and ends inside the kernel.
  KT_EXPECT_EQ(t, _copy_to_user((void *)(limit - 16), ksrc, 32), 32ul);

  u8 v1 = 1; u16 v2 = 2; u32 v4 = 4; u64 v8 = 8;
  KT_EXPECT_EQ(t, __get_user_1(&v1, secret), -EFAULT);
  KT_EXPECT_EQ(t, __get_user_2(&v2, secret), -EFAULT);
  KT_EXPECT_EQ(t, __get_user_4(&v4, secret), -EFAULT);
  KT_EXPECT_EQ(t, __get_user_8(&v8, secret), -EFAULT);
  KT_EXPECT_EQ(t, v1 | v2 | v4 | v8, 0ull);
  KT_EXPECT_EQ(t, __put_user_1(0, secret), -EFAULT);
  KT_EXPECT_EQ(t, __put_user_2(0, secret), -EFAULT);
  KT_EXPECT_EQ(t, __put_user_4(0, secret), -EFAULT);
  KT_EXPECT_EQ(t, __put_user_8(0, secret), -EFAULT);

  static const char kstr[] = "kernel";
  char buf[16];
  KT_EXPECT_EQ(t, strncpy_from_user(buf, kstr, sizeof(buf)), -EFAULT);
  KT_EXPECT_EQ(t, strnlen_user(kstr, 16), 0);
  static const u8 kzero[8] = {};
  KT_EXPECT_EQ(t, check_zeroed_user(kzero, 8), -EFAULT);

  for (int i = 0; i < 32; i++) KT_EXPECT_EQ(t, secret[i], 0xa5);
}

// Single values of each size, checked and unchecked, on mapped memory and
// at unmapped addresses.
void t_single_values(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  u8 (&cell)[16] = uw.k->cell;
  u8 *u = ua(cell);
  memset(cell, 0xcc, sizeof(cell));

  KT_EXPECT_EQ(t, __put_user_1(0x1ab, u + 1), 0);  // only the low byte is stored
  KT_EXPECT_EQ(t, __put_user_nocheck_2(0xbeef, u + 3), 0);  // unaligned
  KT_EXPECT_EQ(t, __put_user_4(0x12345678u, u + 5), 0);
  static const u8 want1[] = {0xcc, 0xab, 0xcc, 0xef, 0xbe, 0x78, 0x56, 0x34, 0x12, 0xcc};
  KT_EXPECT_MEMEQ(t, cell, want1, sizeof(want1));

  u8 b = 0; u16 h = 0; u32 w = 0; u64 q = 0;
  KT_EXPECT_EQ(t, __get_user_1(&b, u + 1), 0);
  KT_EXPECT_EQ(t, b, 0xab);
  KT_EXPECT_EQ(t, __get_user_nocheck_2(&h, u + 3), 0);
  KT_EXPECT_EQ(t, h, 0xbeef);
  KT_EXPECT_EQ(t, __get_user_4(&w, u + 5), 0);
  KT_EXPECT_EQ(t, w, 0x12345678u);
  // Sizes 1 and 2 arrive zero-extended.
  unsigned long wide = ~0ul;
  KT_EXPECT_EQ(t, __get_user_nocheck_1(&wide, u + 4), 0);
  KT_EXPECT_EQ(t, wide, 0xbeul);

  KT_EXPECT_EQ(t, __put_user_8(0x0102030405060708ull, u + 8), 0);
  KT_EXPECT_EQ(t, __get_user_8(&q, u + 8), 0);
  KT_EXPECT_EQ(t, q, 0x0102030405060708ull);
  KT_EXPECT_EQ(t, __put_user_nocheck_8(0xa0b0c0d0e0f00010ull, u + 8), 0);
  KT_EXPECT_EQ(t, __get_user_nocheck_8(&q, u + 8), 0);
  KT_EXPECT_EQ(t, q, 0xa0b0c0d0e0f00010ull);
  KT_EXPECT_EQ(t, cell[7], 0x34);  // the neighbours stay

  // The typed forms.
  s16 sv = 0;
  KT_EXPECT_EQ(t, put_user((s16)-2, (s16 *)(u + 2)), 0);
  KT_EXPECT_EQ(t, get_user(sv, (const s16 *)(u + 2)), 0);
  KT_EXPECT_EQ(t, sv, -2);
  int iv = 0;
  KT_EXPECT_EQ(t, __get_user(iv, (const s16 *)(u + 2)), 0);
  KT_EXPECT_EQ(t, iv, -2);  // sign of the user type

  unsigned long edge = edge_begin(t);
  if (!edge) return;
  // Each access either fits below the boundary or faults and reports
  // -EFAULT with a zero value.
  const unsigned long bad[] = {edge, edge + 1, 0x10000000, 0xbffff000, edge - 1, edge - 3, edge - 7};
  for (unsigned long a : bad) {
    void *p = (void *)a;
    if (a + 1 > edge) {
      b = 0x5a;
      KT_EXPECT_EQ(t, __get_user_1(&b, p), -EFAULT);
      KT_EXPECT_EQ(t, b, 0);
      b = 0x5a;
      KT_EXPECT_EQ(t, __get_user_nocheck_1(&b, p), -EFAULT);
      KT_EXPECT_EQ(t, b, 0);
      KT_EXPECT_EQ(t, __put_user_1(1, p), -EFAULT);
      KT_EXPECT_EQ(t, __put_user_nocheck_1(1, p), -EFAULT);
    }
    if (a + 2 > edge) {
      h = 0x5a5a;
      KT_EXPECT_EQ(t, __get_user_2(&h, p), -EFAULT);
      KT_EXPECT_EQ(t, h, 0);
      h = 0x5a5a;
      KT_EXPECT_EQ(t, __get_user_nocheck_2(&h, p), -EFAULT);
      KT_EXPECT_EQ(t, h, 0);
      KT_EXPECT_EQ(t, __put_user_2(1, p), -EFAULT);
      KT_EXPECT_EQ(t, __put_user_nocheck_2(1, p), -EFAULT);
    }
    if (a + 4 > edge) {
      w = 0x5a5a5a5a;
      KT_EXPECT_EQ(t, __get_user_4(&w, p), -EFAULT);
      KT_EXPECT_EQ(t, w, 0u);
      w = 0x5a5a5a5a;
      KT_EXPECT_EQ(t, __get_user_nocheck_4(&w, p), -EFAULT);
      KT_EXPECT_EQ(t, w, 0u);
      KT_EXPECT_EQ(t, __put_user_4(1, p), -EFAULT);
      KT_EXPECT_EQ(t, __put_user_nocheck_4(1, p), -EFAULT);
    }
    q = 0x5a5a5a5a5a5a5a5aull;
    KT_EXPECT_EQ(t, __get_user_8(&q, p), -EFAULT);
    KT_EXPECT_EQ(t, q, 0ull);
    q = 0x5a5a5a5a5a5a5a5aull;
    KT_EXPECT_EQ(t, __get_user_nocheck_8(&q, p), -EFAULT);
    KT_EXPECT_EQ(t, q, 0ull);
    KT_EXPECT_EQ(t, __put_user_8(1, p), -EFAULT);
    KT_EXPECT_EQ(t, __put_user_nocheck_8(1, p), -EFAULT);
  }
  // Eight bytes whose low word is mapped and high word is not: the value
  // read is 0 in both halves; the store reaches the low word only.
  u32 *low = at<u32>(edge - 4);
  *ka(low) = 0x11223344u;
  q = 1;
  KT_EXPECT_EQ(t, __get_user_8(&q, low), -EFAULT);
  KT_EXPECT_EQ(t, q, 0ull);
  KT_EXPECT_EQ(t, __put_user_8(0x5555555566666666ull, low), -EFAULT);
  KT_EXPECT_EQ(t, *ka(low), 0x66666666u);
  edge_end(edge);
}

// The routines' register convention: results in the documented registers,
// every other register kept.
extern "C" void raw_get_user_4(void) __asm__("__get_user_4");
extern "C" void raw_get_user_8(void) __asm__("__get_user_8");
extern "C" void raw_put_user_4(void) __asm__("__put_user_4");
extern "C" void raw_put_user_8(void) __asm__("__put_user_8");

void t_register_convention(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  u32 &word = uw.k->word;
  u32 (&pair)[2] = uw.k->pair;
  word = 0xfeedf00d;
  pair[0] = 0x01234567u;
  pair[1] = 0x89abcdefu;
  struct reg_case {
    void (*fn)(void);
    u32 ax, cx, dx;          // in
    u32 out_ax, out_cx, out_dx;
  };
  const u32 kept = 0x5eed0000;
  const reg_case cases[] = {
      {raw_get_user_4, (u32)(unsigned long)ua(&word), kept + 1, kept + 2, 0, kept + 1, 0xfeedf00d},
      {raw_get_user_4, 0x10000000, kept + 1, kept + 2, (u32)-EFAULT, kept + 1, 0},
      {raw_get_user_4, 0xc0000000, kept + 1, kept + 2, (u32)-EFAULT, kept + 1, 0},
      {raw_get_user_8, (u32)(unsigned long)ua(pair), kept + 1, kept + 2, 0, 0x89abcdefu, 0x01234567u},
      {raw_get_user_8, 0x10000000, kept + 1, kept + 2, (u32)-EFAULT, 0, 0},
      {raw_get_user_8, 0xbffffff9, kept + 1, kept + 2, (u32)-EFAULT, 0, 0},
      {raw_put_user_4, 0xabcd0123, (u32)(unsigned long)ua(&word), kept + 2, 0,
       (u32)(unsigned long)ua(&word), kept + 2},
      {raw_put_user_4, 0xabcd0123, 0x10000000, kept + 2, (u32)-EFAULT, 0x10000000, kept + 2},
      {raw_put_user_8, 0x76543210, (u32)(unsigned long)ua(pair), 0xfedcba98, 0,
       (u32)(unsigned long)ua(pair), 0xfedcba98},
      {raw_put_user_8, 0x76543210, 0xc0000000, 0xfedcba98, (u32)-EFAULT, 0xc0000000, 0xfedcba98},
  };
  for (const reg_case &c : cases) {
    u32 r[RC_NR] = {c.ax, c.cx, c.dx, kept + 3, 0, kept + 5, kept + 6, kept + 7};
    x86lib_regcall(c.fn, r);
    KT_EXPECT_EQ(t, r[RC_AX], c.out_ax);
    KT_EXPECT_EQ(t, r[RC_CX], c.out_cx);
    KT_EXPECT_EQ(t, r[RC_DX], c.out_dx);
    KT_EXPECT_EQ(t, r[RC_BX], kept + 3);
    KT_EXPECT_EQ(t, r[RC_BP], kept + 5);
    KT_EXPECT_EQ(t, r[RC_SI], kept + 6);
    KT_EXPECT_EQ(t, r[RC_DI], kept + 7);
  }
  KT_EXPECT_EQ(t, word, 0xabcd0123u);
  KT_EXPECT_EQ(t, pair[0], 0x76543210u);
  KT_EXPECT_EQ(t, pair[1], 0xfedcba98u);
}

void t_clear_user(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  u8 (&kuser)[600] = uw.k->kuser;
  for (unsigned long n : copy_lengths)
    for (unsigned long d : offsets) {
      memset(kuser, 0xee, sizeof(kuser));
      unsigned long r = clear_user(ua(kuser) + d, n);
      bool ok = !r && (!d || kuser[d - 1] == 0xee) && kuser[d + n] == 0xee;
      for (unsigned long i = 0; i < n; i++) ok &= kuser[d + i] == 0;
      if (!ok) {
        KT_FAIL(t, "clear %lu bytes at +%lu: %lu left", n, d, r);
        return;
      }
    }
  KT_EXPECT_EQ(t, clear_user(ua(kuser), 0), 0ul);

  unsigned long edge = edge_begin(t);
  if (!edge) return;
  static const unsigned long mapped[] = {0, 1, 2, 3, 4, 5, 8, 13, 64};
  static const unsigned long beyond[] = {1, 2, 3, 4, 7, 100};
  for (unsigned long m : mapped)
    for (unsigned long b : beyond) {
      u8 *low = at<u8>(edge - m);
      memset(ka(low), 0xee, m);
      unsigned long n = m + b;
      unsigned long r = clear_user(low, n);
      // A zero word that straddles the boundary is not stored at all.
      bool ok = r >= b && r < b + 4;
      for (unsigned long i = 0; ok && i < n - r; i++) ok &= ka(low)[i] == 0;
      if (!ok) {
        KT_FAIL(t, "clear %lu bytes, %lu mapped: %lu left", n, m, r);
        break;
      }
    }
  edge_end(edge);
}

// Places a string (with its terminator) so that it ends `gap` bytes below
// the boundary and starts at the given alignment.
u8 *place_at_edge(unsigned long edge, const char *s, unsigned long gap) {
  unsigned long len = strlen(s) + 1;
  u8 *p = at<u8>(edge - gap - len);
  memcpy(ka(p), s, len);
  memset(ka(p) + len, 'x', gap);  // the bytes after the terminator are not zero
  return p;
}

void t_strncpy_from_user(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  char (&ustr)[64] = uw.k->ustr;
  memset(ustr, 'q', sizeof(ustr));
  memcpy(ustr, "abc", 4);
  struct str_case {
    unsigned long off;  // where the string starts in ustr
    const char *s;
    long count, ret;
  };
  static const str_case cases[] = {
      {0, "abc", 10, 3},  {0, "abc", 4, 3},   {0, "abc", 3, 3},
      {0, "abc", 1, 1},   {0, "abc", 0, 0},   {0, "abc", -5, 0},
      {0, "", 10, 0},     {1, "hello, world", 64, 12},
      {2, "hello, world", 12, 12},  {3, "hello, world", 13, 12},
      {5, "0123456789abcdef0123456789abcdef", 50, 32},
      {6, "0123456789abcdef0123456789abcdef", 31, 31},
  };
  for (const str_case &c : cases) {
    unsigned long len = strlen(c.s);
    memset(ustr, 'q', sizeof(ustr));
    memcpy(ustr + c.off, c.s, len + 1);
    char dst[72];
    memset(dst, '#', sizeof(dst));
    long r = strncpy_from_user(dst, ua(ustr) + c.off, c.count);
    if (r != c.ret) {
      KT_FAIL(t, "\"%s\"+%lu count %ld: %ld, expected %ld", c.s, c.off, c.count, r, c.ret);
      continue;
    }
    KT_EXPECT_EQ(t, memcmp(dst, c.s, (unsigned long)r), 0);
    // Terminated when it fitted; nothing written past count.
    if (r < c.count) KT_EXPECT_EQ(t, dst[r], '\0');
    if (r == c.count && (unsigned long)r < len + 1) KT_EXPECT_EQ(t, dst[r], '#');
    if (c.count >= 0 && (unsigned long)c.count < sizeof(dst)) KT_EXPECT_EQ(t, dst[c.count], '#');
  }

  unsigned long edge = edge_begin(t);
  if (!edge) return;
  // Strings that end just below the boundary, from every start alignment:
  // a word read may reach into the unmapped page; the string is still found.
  static const char *const strs[] = {"a", "abc", "abcdef", "abcdefghijk"};
  for (const char *s : strs)
    for (unsigned long gap = 0; gap < 4; gap++) {
      u8 *p = place_at_edge(edge, s, gap);
      char dst[32];
      long r = strncpy_from_user(dst, (const char *)p, 32);
      if (r != (long)strlen(s) || strcmp(dst, s)) KT_FAIL(t, "\"%s\" %lu below the edge: %ld", s, gap, r);
    }
  // A string that runs into the unmapped page.
  memset(ka(at<void>(edge - 8)), 'z', 8);
  char dst[32];
  KT_EXPECT_EQ(t, strncpy_from_user(dst, at<char>(edge - 8), 32), -EFAULT);
  KT_EXPECT_EQ(t, strncpy_from_user(dst, at<char>(edge - 7), 32), -EFAULT);
  // ... unless the count stops first.
  KT_EXPECT_EQ(t, strncpy_from_user(dst, at<char>(edge - 8), 8), 8);
  KT_EXPECT_EQ(t, strncpy_from_user(dst, at<char>(edge - 7), 5), 5);
  KT_EXPECT_EQ(t, strncpy_from_user(dst, at<char>(edge), 32), -EFAULT);
  edge_end(edge);
  // Near the limit the source range is cut at the limit: one byte here.
  long r = 0;
  unsigned long fault = fault_address_of([](void *res) {
    char d[16];
    *(long *)res = strncpy_from_user(d, (const char *)(limit - 1), 16);
  }, &r);
  KT_EXPECT_EQ(t, fault, limit - 1);
  KT_EXPECT_EQ(t, r, -EFAULT);
  KT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)limit, 16), -EFAULT);
}

void t_strnlen_user(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  char (&ustr)[64] = uw.k->ustr;
  struct len_case {
    unsigned long off;
    const char *s;
    long count, ret;
  };
  static const len_case cases[] = {
      {0, "abc", 10, 4},  {0, "abc", 4, 4},  {0, "abc", 3, 4},  {0, "abc", 2, 3},
      {0, "abc", 1, 2},   {0, "abc", 0, 0},  {0, "abc", -1, 0}, {0, "", 1, 1},
      {1, "abc", 2, 3},   {1, "abc", 3, 4},  {1, "abc", 4, 4},  {2, "", 5, 1},
      {3, "abcdefgh", 100, 9},  {3, "abcdefgh", 8, 9},  {3, "abcdefgh", 7, 8},
      {1, "0123456789abcdef0123456789abcde", 40, 32},
      {2, "0123456789abcdef0123456789abcde", 31, 32},
  };
  for (const len_case &c : cases) {
    memset(ustr, 'q', sizeof(ustr));
    memcpy(ustr + c.off, c.s, strlen(c.s) + 1);
    long r = strnlen_user(ua(ustr) + c.off, c.count);
    if (r != c.ret) KT_FAIL(t, "\"%s\"+%lu count %ld: %ld, expected %ld", c.s, c.off, c.count, r, c.ret);
  }
  // A zero byte before the start does not end the string.
  memset(ustr, 0, sizeof(ustr));
  memcpy(ustr + 3, "xy", 3);
  KT_EXPECT_EQ(t, strnlen_user(ua(ustr) + 3, 10), 3);

  unsigned long edge = edge_begin(t);
  if (!edge) return;
  static const char *const strs[] = {"", "a", "abc", "abcdef", "abcdefghijk"};
  for (const char *s : strs)
    for (unsigned long gap = 0; gap < 4; gap++) {
      u8 *p = place_at_edge(edge, s, gap);
      long r = strnlen_user((const char *)p, 100);
      if (r != (long)strlen(s) + 1) KT_FAIL(t, "\"%s\" %lu below the edge: %ld", s, gap, r);
    }
  memset(ka(at<void>(edge - 8)), 'z', 8);
  KT_EXPECT_EQ(t, strnlen_user(at<char>(edge - 8), 100), 0);
  KT_EXPECT_EQ(t, strnlen_user(at<char>(edge - 6), 7), 0);
  KT_EXPECT_EQ(t, strnlen_user(at<char>(edge - 6), 6), 7);  // the count ends first
  KT_EXPECT_EQ(t, strnlen_user(at<char>(edge - 8), 8), 9);
  KT_EXPECT_EQ(t, strnlen_user(at<char>(edge), 8), 0);
  edge_end(edge);
  KT_EXPECT_EQ(t, strnlen_user((const char *)limit, 8), 0);
  KT_EXPECT_EQ(t, strnlen_user((const char *)(limit - 1), 8), 0);
}

void t_check_zeroed_user(struct ktest *t) {
  user_window uw(t);
  if (!uw.k) return;
  u8 (&ubytes)[32] = uw.k->ubytes;
  memset(ubytes, 0xff, sizeof(ubytes));
  memset(ubytes + 3, 0, 7);  // 7 zero bytes from an address 3 mod 4
  KT_EXPECT_EQ(t, check_zeroed_user(ua(ubytes) + 3, 7), 1);
  for (unsigned long i = 0; i < 7; i++) {
    ubytes[3 + i] = 1;
    KT_EXPECT_EQ(t, check_zeroed_user(ua(ubytes) + 3, 7), 0);
    ubytes[3 + i] = 0;
  }
  // Every start and length inside a zero run bordered by non-zero bytes.
  memset(ubytes, 0xff, sizeof(ubytes));
  memset(ubytes + 4, 0, 20);
  for (unsigned long s = 4; s < 24; s++)
    for (unsigned long e = s + 1; e <= 24; e++) {
      if (check_zeroed_user(ua(ubytes) + s, e - s) != 1) KT_FAIL(t, "zeros [%lu, %lu)", s, e);
      if (check_zeroed_user(ua(ubytes) + s, 25 - s) != 0) KT_FAIL(t, "[%lu, 25)", s);
      if (check_zeroed_user(ua(ubytes) + 3, e - 3) != 0) KT_FAIL(t, "[3, %lu)", e);
    }
  // Size 0 whatever the address.
  KT_EXPECT_EQ(t, check_zeroed_user((const void *)0xfffffffd, 0), 1);
  KT_EXPECT_EQ(t, check_zeroed_user((const void *)0x10000000, 0), 1);
  KT_EXPECT_EQ(t, check_zeroed_user((const void *)(limit - 3), 4), -EFAULT);
  KT_EXPECT_EQ(t, check_zeroed_user((const void *)0x10000001, 9), -EFAULT);
  // A widened range must not wrap into acceptance.
  KT_EXPECT_EQ(t, check_zeroed_user(ua(ubytes) + 3, 0xfffffffe), -EFAULT);

  unsigned long edge = edge_begin(t);
  if (!edge) return;
  memset(ka(at<void>(edge - 16)), 0, 16);
  KT_EXPECT_EQ(t, check_zeroed_user(at<void>(edge - 13), 13), 1);
  KT_EXPECT_EQ(t, check_zeroed_user(at<void>(edge - 13), 14), -EFAULT);
  *ka(at<u8>(edge - 16)) = 1;  // stops before the fault
  KT_EXPECT_EQ(t, check_zeroed_user(at<void>(edge - 16), 20), 0);
  edge_end(edge);
}

const struct ktest_case uaccess_cases[] = {
    KTEST_CASE(t_copy_mapped),       KTEST_CASE(t_copy_fault_boundary),
    KTEST_CASE(t_copy_from_user_nmi),
    KTEST_CASE(t_range_limits),      KTEST_CASE(t_kernel_addresses),
    KTEST_CASE(t_single_values),     KTEST_CASE(t_register_convention),
    KTEST_CASE(t_clear_user),        KTEST_CASE(t_strncpy_from_user),
    KTEST_CASE(t_strnlen_user),      KTEST_CASE(t_check_zeroed_user),
};

}  // namespace

KTEST_SUITE(uaccess, uaccess_cases);
// With SMAP the routines' windows are patched in and the kernel's own
// reads outside them fault.
KTEST_CONFIG(uaccess, "max", "-cpu max", "");
