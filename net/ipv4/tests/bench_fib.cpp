// Forwarding lookups per second on a table of 10^4 random prefixes, beside
// a linear scan of the same prefixes for the longest match, timed in the
// same boot.  Not run by default: boot with "ktest=bench_fib".
#include "net/ip_fib.h"
#include "net/rtnetlink.h"
#include "net/net_namespace.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"

namespace {

// Times fib_table_lookup on a table of random prefixes, then a brute-force scan of the same
// prefixes kept in a flat list, and reports the two together. All routes share one fib_info, and
// the table is changed under rtnl. There are fewer scans than lookups because each scan walks the
// whole list: 1000 * 10000 is ten million comparisons.
constexpr int PREFIXES = 10000, LOOKUPS = 100000, SCANS = 1000;

// Seed of a xorshift generator: it must not be zero, as zero would yield zero for ever.
u32 state = 0x2545f491u;
u32 rnd() {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

struct prefix {
  u32 key, mask;
  u8 len;
};

void t_bench_fib(struct ktest *t) {
  auto *list = (prefix *)vzalloc(sizeof(prefix) * PREFIXES);
  struct fib_table *tb = fib_table_alloc(RT_TABLE_MAIN, nullptr);
  auto *fi = (struct fib_info *)kzalloc(sizeof(struct fib_info), GFP_KERNEL);
  KT_ASSERT_TRUE(t, list && tb && fi);
  refcount_set(&fi->treeref, 1);
  refcount_set(&fi->clntref, 1);
  fi->nhs = 1;
  fi->net = &init_net;  // route events go to its chain
  rtnl_lock();
  int n = 0;
  while (n < PREFIXES) {
    // Lengths run from 8 to 32, so the shift below is 24 to 0 and never 32, which is undefined for
    // a u32.
    u8 len = (u8)(8 + rnd() % 25);
    u32 mask = ~0u << (32 - len), key = rnd() & mask;
    refcount_inc(&fi->treeref);
    const char *msg;
    struct fib_route_request req = {__builtin_bswap32(key), len, 0, RTN_UNICAST, NLM_F_CREATE_FLAG | NLM_F_EXCL_FLAG, fi};
    // A prefix drawn twice is refused and drawn anew, so list and table hold the same distinct
    // prefixes.
    if (fib_table_add_route(tb, &req, &msg) == 0) list[n++] = {key, mask, len};
  }
  rtnl_unlock();
  unsigned int hits = 0;
  u64 start = ktest_cycles();
  for (int i = 0; i < LOOKUPS; i++) {
    struct fib_flow_key fl = {__builtin_bswap32(rnd()), 0, 0, 0, 0};
    struct fib_lookup_result res;
    if (!fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF)) hits++;
  }
  u64 cycles = ktest_cycles() - start;
  unsigned int scan_hits = 0;
  start = ktest_cycles();
  for (int i = 0; i < SCANS; i++) {
    u32 addr = rnd();
    int best = -1;
    for (int j = 0; j < PREFIXES; j++)
      if ((addr & list[j].mask) == list[j].key && list[j].len > best) best = list[j].len;
    if (best >= 0) scan_hits++;
  }
  u64 base = ktest_cycles() - start;
  // The loops draw different addresses, so their hits are not compared; each must only be nonzero.
  KT_EXPECT_GT(t, hits, 0u);
  KT_EXPECT_GT(t, scan_hits, 0u);
  ktest_bench_note_vs(LOOKUPS, cycles, SCANS, base, "linear scan",
                      "bench_fib: longest-prefix lookups in a trie of %d prefixes", PREFIXES);
  rtnl_lock();
  // The routes point at fi, so they go before it is released.
  fib_table_flush_all(tb);
  rtnl_unlock();
  fib_info_release(fi);
  fib_table_release(tb);
  vfree(list);
}

const struct ktest_case bench_fib_cases[] = {KTEST_CASE(t_bench_fib)};

} // namespace

KTEST_SUITE_CONFIGURED(bench_fib, bench_fib_cases);
