// Free lists and LRU lists over a block of test elements: the free list's
// last-in-first-out order, the common LRU's local lists, and eviction
// through the removal callback with referenced nodes kept.
#include "../bpf_lru_list.h"
#include "nolvo/ktest.h"
#include "nolvo/string.h"

namespace {

struct elem {
  struct pcpu_freelist_node fnode;
  struct bpf_lru_node lru;
  u32 hash;
  bool in_table;
};
static_assert(__builtin_offsetof(elem, hash) - __builtin_offsetof(elem, lru) == 12);

elem block[4];
int removals;

bool remove_cb(void *, struct bpf_lru_node *node) {
  elem *e = container_of(node, elem, lru);
  if (!e->in_table) return false;
  e->in_table = false;
  removals++;
  return true;
}

elem *of(struct bpf_lru_node *n) { return n ? container_of(n, elem, lru) : nullptr; }

void freelist_order(struct ktest *t) {
  struct pcpu_freelist fl;
  KT_ASSERT_EQ(t, pcpu_freelist_init(&fl), 0);
  pcpu_freelist_populate(&fl, block, __builtin_offsetof(elem, fnode), sizeof(elem), 4);
  for (int i = 3; i >= 0; i--) KT_EXPECT_TRUE(t, pcpu_freelist_pop(&fl) == &block[i].fnode);
  KT_EXPECT_TRUE(t, pcpu_freelist_pop(&fl) == nullptr);
  pcpu_freelist_push(&fl, &block[2].fnode);
  KT_EXPECT_TRUE(t, pcpu_freelist_pop(&fl) == &block[2].fnode);
}

void common_lru_local_lists(struct ktest *t) {
  memset(block, 0, sizeof(block));
  removals = 0;
  static struct bpf_lru lru;
  KT_ASSERT_EQ(t, bpf_lru_init(&lru, false, 12, remove_cb, nullptr), 0);
  bpf_lru_populate(&lru, block, __builtin_offsetof(elem, lru), sizeof(elem), 4);
  elem *a = of(bpf_lru_pop_free(&lru, 0x1111));
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, a->hash, 0x1111u);  // the hash goes into the element
  KT_EXPECT_EQ(t, a->lru.type, (u8)LRU_LOCAL_PENDING);
  // A node handed out and given back at once returns to the local free list.
  bpf_lru_push_free(&lru, &a->lru);
  KT_EXPECT_EQ(t, a->lru.type, (u8)LRU_LOCAL_FREE);
  KT_EXPECT_EQ(t, lru.common.counts[LRU_ACTIVE] + lru.common.counts[LRU_INACTIVE], 0u);
  // Fill all four; the fourth pending node is referenced.
  elem *e[4];
  for (auto &x : e) {
    x = of(bpf_lru_pop_free(&lru, 1));
    KT_ASSERT_TRUE(t, x != nullptr);
    x->in_table = true;
  }
  e[3]->lru.ref = 1;
  // The next refill moves the pending nodes in and evicts every unreferenced one.
  elem *n = of(bpf_lru_pop_free(&lru, 2));
  KT_ASSERT_TRUE(t, n != nullptr);
  KT_EXPECT_EQ(t, removals, 3);
  KT_EXPECT_TRUE(t, e[3]->in_table);
  KT_EXPECT_EQ(t, e[3]->lru.type, (u8)LRU_ACTIVE);
  KT_EXPECT_EQ(t, lru.common.counts[LRU_ACTIVE], 1u);
}

void percpu_lru_forced_shrink(struct ktest *t) {
  memset(block, 0, sizeof(block));
  removals = 0;
  static struct bpf_lru lru;
  KT_ASSERT_EQ(t, bpf_lru_init(&lru, true, 12, remove_cb, nullptr), 0);
  bpf_lru_populate(&lru, block, __builtin_offsetof(elem, lru), sizeof(elem), 2);
  elem *x = of(bpf_lru_pop_free(&lru, 1)), *y = of(bpf_lru_pop_free(&lru, 2));
  KT_ASSERT_TRUE(t, x && y);
  x->in_table = y->in_table = true;
  x->lru.ref = y->lru.ref = 1;
  // Everything referenced: the rotation makes both active, and the forced
  // shrink still frees one node.
  elem *z = of(bpf_lru_pop_free(&lru, 3));
  KT_ASSERT_TRUE(t, z != nullptr);
  KT_EXPECT_EQ(t, removals, 1);
  KT_EXPECT_EQ(t, z->lru.type, (u8)LRU_INACTIVE);
}

const struct ktest_case cases[] = {
    KTEST_CASE(freelist_order),
    KTEST_CASE(common_lru_local_lists),
    KTEST_CASE(percpu_lru_forced_shrink),
};

}  // namespace

KTEST_SUITE(bpf_lru, cases);
