// Container figures: insertion, lookup and removal of 100,000 entries in
// each container, timed with the time-stamp counter.  The figures are
// processor cycles (RDTSC); operations per second follow when the
// processor's clock rate is known.  Not a pass/fail test and not run by
// default: boot with "ktest=bench_containers".
#include "nolvo/ktest_bench.h"
#include "nolvo/kernel.h"
#include "nolvo/idr.h"
#include "nolvo/interval_tree.h"
#include "nolvo/radix-tree.h"
#include "nolvo/rbtree.h"
#include "nolvo/rhashtable.h"
#include "nolvo/timerqueue.h"
#include "nolvo/vmalloc.h"
#include "nolvo/xarray.h"

namespace {

constexpr u32 N = 100000;

// A scrambled order of 0..N-1: multiplication by a constant prime to N,
// modulo N.  Insertions go in index order, lookups and removals in this one.
inline u32 scrambled(u32 i) { return (u32)(((u64)i * 40503u + 12345u) % N); }

// One buffer, reused by each container for its records: allocated on first
// use, so that it takes no room in boots that do not run the figures.
constexpr size_t RECORD_SPACE = N * 24;
char *record_space;

template <typename T> T *records() {
  static_assert(sizeof(T) * N <= RECORD_SPACE);
  if (!record_space) record_space = (char *)vmalloc(RECORD_SPACE);
  return (T *)record_space;
}

void report(const char *container, const char *op, u32 n, u64 cycles) {
  ktest_bench_note(n, cycles, "bench_containers: %s %s", container, op);
}

// Times `body(i)` for i in 0..n-1.
template <typename F> u64 timed(u32 n, F body) {
  u64 start = ktest_cycles();
  for (u32 i = 0; i < n; i++) body(i);
  return ktest_cycles() - start;
}

void t_xarray(struct ktest *t) {
  DEFINE_XA_ARRAY(xa);
  unsigned int bad = 0;
  report("xarray", "store", N, timed(N, [&](u32 i) { bad += xa_is_err(xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL)); }));
  report("xarray", "load", N, timed(N, [&](u32 i) { bad += xa_load(&xa, scrambled(i)) != xa_mk_value(scrambled(i)); }));
  report("xarray", "erase", N, timed(N, [&](u32 i) { bad += xa_erase(&xa, scrambled(i)) == nullptr; }));
  KT_EXPECT_EQ(t, bad, 0u);
  KT_EXPECT_TRUE(t, xa_empty(&xa));
  rcu_barrier();
}

void t_radix_tree(struct ktest *t) {
  RADIX_TREE(root, GFP_KERNEL);
  unsigned int bad = 0;
  report("radix tree", "insert", N, timed(N, [&](u32 i) { bad += radix_tree_insert(&root, i, xa_mk_value(i)) != 0; }));
  report("radix tree", "lookup", N, timed(N, [&](u32 i) { bad += radix_tree_lookup(&root, scrambled(i)) != xa_mk_value(scrambled(i)); }));
  report("radix tree", "delete", N, timed(N, [&](u32 i) { bad += radix_tree_delete(&root, scrambled(i)) == nullptr; }));
  KT_EXPECT_EQ(t, bad, 0u);
  rcu_barrier();
}

void t_idr(struct ktest *t) {
  DEFINE_IDR(idr);
  unsigned int bad = 0;
  report("idr", "alloc", N, timed(N, [&](u32 i) { bad += idr_alloc(&idr, xa_mk_value(i), 0, 0, GFP_KERNEL) != (int)i; }));
  report("idr", "find", N, timed(N, [&](u32 i) { bad += idr_find(&idr, scrambled(i)) != xa_mk_value(scrambled(i)); }));
  report("idr", "remove", N, timed(N, [&](u32 i) { bad += idr_remove(&idr, scrambled(i)) == nullptr; }));
  KT_EXPECT_EQ(t, bad, 0u);
  idr_destroy(&idr);

  DEFINE_IDA(ida);
  report("ida", "alloc", N, timed(N, [&](u32 i) { bad += ida_alloc(&ida, GFP_KERNEL) != (int)i; }));
  report("ida", "free", N, timed(N, [&](u32 i) { ida_free(&ida, scrambled(i)); }));
  KT_EXPECT_EQ(t, bad, 0u);
  KT_EXPECT_TRUE(t, ida_is_empty(&ida));
  rcu_barrier();
}

struct keyed {
  struct rb_tree_node rb;
  u32 key;
};

keyed *rb_find(struct rb_tree_root *root, u32 key) {
  struct rb_tree_node *n = root->node;
  while (n) {
    keyed *k = rb_entry(n, keyed, rb);
    if (key < k->key)
      n = n->left;
    else if (key > k->key)
      n = n->right;
    else
      return k;
  }
  return nullptr;
}

void t_rbtree(struct ktest *t) {
  struct rb_tree_root root = RB_ROOT;
  keyed *nodes = records<keyed>();
  KT_ASSERT_TRUE(t, nodes != nullptr);
  unsigned int bad = 0;
  report("rbtree", "insert", N, timed(N, [&](u32 i) {
           keyed *n = &nodes[i];
           n->key = i;
           struct rb_tree_node **link = &root.node, *parent = nullptr;
           while (*link) {
             parent = *link;
             link = n->key < rb_entry(parent, keyed, rb)->key ? &parent->left : &parent->right;
           }
           rb_link_node(&n->rb, parent, link);
           rb_insert_color(&n->rb, &root);
         }));
  report("rbtree", "lookup", N, timed(N, [&](u32 i) { bad += rb_find(&root, scrambled(i)) == nullptr; }));
  report("rbtree", "erase", N, timed(N, [&](u32 i) { rb_erase(&nodes[scrambled(i)].rb, &root); }));
  KT_EXPECT_EQ(t, bad, 0u);
  KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&root));

  struct rb_tree_root_cached iroot = RB_ROOT_CACHED;
  struct interval_tree_node *iv = records<struct interval_tree_node>();
  KT_ASSERT_TRUE(t, iv != nullptr);
  report("interval tree", "insert", N, timed(N, [&](u32 i) {
           iv[i].low = scrambled(i) * 8;
           iv[i].high = iv[i].low + (i % 16);
           interval_tree_insert(&iv[i], &iroot);
         }));
  report("interval tree", "query", N, timed(N, [&](u32 i) {
           u32 at = scrambled(i) * 8;
           bad += interval_tree_iter_first(&iroot, at, at) == nullptr;
         }));
  report("interval tree", "remove", N, timed(N, [&](u32 i) { interval_tree_remove(&iv[i], &iroot); }));
  KT_EXPECT_EQ(t, bad, 0u);

  struct timerqueue_head head = TIMERQUEUE_HEAD_INIT;
  struct timerqueue_node *tq = records<struct timerqueue_node>();
  KT_ASSERT_TRUE(t, tq != nullptr);
  report("timerqueue", "add", N, timed(N, [&](u32 i) {
           timerqueue_init(&tq[i]);
           tq[i].expiry = scrambled(i);
           timerqueue_add(&head, &tq[i]);
         }));
  // Lookup of the earliest, then removal in expiry order, as a timer base does.
  u64 cycles = timed(N, [&](u32) {
    struct timerqueue_node *first = timerqueue_getnext(&head);
    timerqueue_del(&head, first);
  });
  report("timerqueue", "getnext+del", N, cycles);
  KT_EXPECT_TRUE(t, timerqueue_getnext(&head) == nullptr);
}

struct hobj {
  u32 key;
  struct rhash_head link;
};

void t_rhashtable(struct ktest *t) {
  struct rhashtable ht;
  // Tables of more than 65536 buckets would not fit the allocator (flat
  // tables above 16384 buckets are nested here); keep the load at 1.5.
  const struct rhashtable_config cfg = {0, sizeof(u32), __builtin_offsetof(hobj, key),
                                        __builtin_offsetof(hobj, link), 65536, 0, false,
                                        nullptr, nullptr, nullptr};
  KT_ASSERT_EQ(t, rhashtable_init(&ht, &cfg), 0);
  hobj *objs = records<hobj>();
  KT_ASSERT_TRUE(t, objs != nullptr);
  unsigned int bad = 0;
  report("rhashtable", "insert", N, timed(N, [&](u32 i) {
           objs[i].key = i;
           bad += rhashtable_insert_fast(&ht, &objs[i].link) != 0;
           if ((i & 1023) == 1023) flush_work(&ht.resize_work);  // the resize worker's turn
         }));
  unsigned int tables = 0;
  for (struct bucket_array *tbl = ht.table; tbl; tbl = tbl->next_table) {
    ktest_note("bench_containers: rhashtable table %u: %u buckets%s", tables, tbl->size,
               tbl->nest_bits ? " (nested)" : "");
    tables++;
  }
  report("rhashtable", "lookup", N, timed(N, [&](u32 i) { u32 key = scrambled(i);
    bad += rhashtable_lookup_fast<hobj>(&ht, &key) == nullptr; }));
  report("rhashtable", "remove", N, timed(N, [&](u32 i) { bad += rhashtable_remove_fast(&ht, &objs[scrambled(i)].link) != 0; }));
  KT_EXPECT_EQ(t, bad, 0u);
  rhashtable_destroy(&ht);
  rcu_barrier();
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_rhashtable), KTEST_CASE(t_xarray), KTEST_CASE(t_radix_tree), KTEST_CASE(t_idr),
    KTEST_CASE(t_rbtree),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_containers, bench_cases);
