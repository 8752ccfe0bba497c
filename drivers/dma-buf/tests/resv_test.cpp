// Tests of reservation objects: reserved room and its growth, replacing
// fences of one context, exclusive fences emptying the shared list,
// copies, snapshots, the signalled test and waits without time.
#include "nolvo/dma-resv.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "test_fence.h"

using test_fence::make;
using test_fence::make_signalled;

namespace {

// Fills reservation objects with known fences and checks slots, capacity, change counter and
// exclusive fence by reading the fields directly. Each case locks an object before changing it and
// unlocks it before dma_resv_fini. At the end, each case expects a count of 1 on its fences, which
// shows that the object returned the references it took. add_args and add_shared_call pack one add
// into the function and pointer that ktest_expect_trap takes.
struct add_args {
  struct dma_resv *obj;
  struct dma_fence *fence;
};

void add_shared_call(void *p) {
  auto *a = (struct add_args *)p;
  dma_resv_add_shared_fence(a->obj, a->fence);
}

// Without an acquire context there is no back-off to handle, so the result is not looked at.
void lock(struct dma_resv *obj) { dma_resv_lock(obj, nullptr); }

}  // namespace

static void t_reserve_room(struct ktest *t) {
  struct dma_resv obj;
  dma_resv_init(&obj);
  lock(&obj);
  KT_ASSERT_EQ(t, dma_resv_reserve_shared(&obj, 1), 0);
  KT_ASSERT_TRUE(t, obj.shared_list);
  // Asking for one slot on a new object gives four, so the four adds below fit without another
  // reservation.
  KT_EXPECT_EQ(t, obj.shared_list->shared_capacity, 4u);
  struct dma_fence *f[5];
  for (int i = 0; i < 5; i++) f[i] = make(dma_fence_context_alloc(1), 1);
  for (int i = 0; i < 4; i++) dma_resv_add_shared_fence(&obj, f[i]);
  KT_EXPECT_EQ(t, obj.shared_list->shared_used, 4u);
  // The counter is odd while a change is under way, so an even value shows that each add closed
  // its update.
  KT_EXPECT_EQ(t, obj.change_seq % 2, 0u);
  struct add_args fifth = {&obj, f[4]};
  struct ktest_trap_info info;
  // Adding without a free slot must trap instead of writing past the list; the count stays at 4
  // afterwards.
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, add_shared_call, &fifth, &info));
  KT_EXPECT_EQ(t, obj.shared_list->shared_used, 4u);
  // Growing keeps the pending fences in order and drops the signalled.
  dma_fence_signal(f[1]);
  // Four slots are used and one more is wanted, so the list has to grow. The signalled f[1] is
  // left behind, which leaves 3 used.
  KT_ASSERT_EQ(t, dma_resv_reserve_shared(&obj, 1), 0);
  KT_EXPECT_GE(t, obj.shared_list->shared_capacity, 8u);
  KT_EXPECT_EQ(t, obj.shared_list->shared_used, 3u);
  KT_EXPECT_TRUE(t, obj.shared_list->shared[0] == f[0] && obj.shared_list->shared[1] == f[2] &&
                        obj.shared_list->shared[2] == f[3]);
  KT_EXPECT_EQ(t, refcount_read(&f[1]->refs), 1u);
  // Room that is there already is not reallocated.
  struct dma_resv_fence_list *before = obj.shared_list;
  // Three used plus two wanted is 5, which fits in the capacity of at least 8, so the list pointer
  // must not change.
  KT_EXPECT_EQ(t, dma_resv_reserve_shared(&obj, 2), 0);
  KT_EXPECT_TRUE(t, obj.shared_list == before);
  // On an empty object a large reservation is a power of two.
  struct dma_resv big;
  dma_resv_init(&big);
  lock(&big);
  // 5 is rounded up to the next power of two, 8.
  KT_ASSERT_EQ(t, dma_resv_reserve_shared(&big, 5), 0);
  KT_EXPECT_GE(t, big.shared_list->shared_capacity, 8u);
  dma_resv_unlock(&big);
  dma_resv_fini(&big);
  dma_resv_unlock(&obj);
  dma_resv_fini(&obj);
  for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, refcount_read(&f[i]->refs), 1u);
  for (int i = 0; i < 5; i++) dma_fence_put(f[i]);
}

static void t_replace_and_exclusive(struct ktest *t) {
  struct dma_resv obj;
  dma_resv_init(&obj);
  lock(&obj);
  KT_EXPECT_TRUE(t, dma_resv_test_signaled_rcu(&obj, true));
  KT_EXPECT_TRUE(t, dma_resv_test_signaled_rcu(&obj, false));
  // An empty object counts as signalled, and a zero timeout then gives 1 rather than 0, which
  // would mean time ran out.
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(&obj, true, false, 0), 1);
  u64 ctx = dma_fence_context_alloc(2);
  struct dma_fence *a1 = make(ctx, 1), *a2 = make(ctx, 2), *b1 = make(ctx + 1, 1), *sig = make_signalled(ctx + 1, 0);
  dma_resv_reserve_shared(&obj, 3);
  // Taken before the adds: the counter has to move with each change so that readers without the
  // lock notice and retry.
  u32 seq = obj.change_seq;
  dma_resv_add_shared_fence(&obj, a1);
  dma_resv_add_shared_fence(&obj, b1);
  dma_resv_add_shared_fence(&obj, a2);  // same context as a1: takes its slot
  KT_EXPECT_GT(t, obj.change_seq, seq);
  KT_EXPECT_EQ(t, obj.shared_list->shared_used, 2u);
  KT_EXPECT_TRUE(t, obj.shared_list->shared[0] == a2 && obj.shared_list->shared[1] == b1);
  // Being replaced costs a1 the object's reference; only the test's own is left.
  KT_EXPECT_EQ(t, refcount_read(&a1->refs), 1u);
  KT_EXPECT_FALSE(t, dma_resv_test_signaled_rcu(&obj, true));
  KT_EXPECT_TRUE(t, dma_resv_test_signaled_rcu(&obj, false));  // no exclusive fence
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(&obj, true, false, 0), 0);
  // Only the exclusive fence is asked for and there is none, so the pending shared fences do not
  // matter.
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(&obj, false, false, 0), 1);

  // snapshots, with the exclusive fence apart or appended
  struct dma_fence *excl_out = a1, **shared = nullptr;
  unsigned int count = 9;
  KT_ASSERT_EQ(t, dma_resv_get_fences_rcu(&obj, &excl_out, &count, &shared), 0);
  KT_EXPECT_TRUE(t, excl_out == nullptr);
  KT_EXPECT_EQ(t, count, 2u);
  // The snapshot holds a reference on each fence and an allocated array; the caller has to give
  // back both.
  for (unsigned int i = 0; i < count; i++) dma_fence_put(shared[i]);
  kfree(shared);

  // an exclusive fence empties the shared list
  struct dma_fence *x = make(ctx + 1, 7);
  dma_resv_add_excl_fence(&obj, x);
  KT_EXPECT_EQ(t, obj.shared_list->shared_used, 0u);
  KT_EXPECT_EQ(t, refcount_read(&a2->refs), 1u);
  KT_EXPECT_EQ(t, refcount_read(&b1->refs), 1u);
  KT_EXPECT_FALSE(t, dma_resv_test_signaled_rcu(&obj, true));
  // Without a place for the exclusive fence it is appended to the array: no shared fences plus x
  // makes 1.
  KT_ASSERT_EQ(t, dma_resv_get_fences_rcu(&obj, nullptr, &count, &shared), 0);
  KT_EXPECT_EQ(t, count, 1u);
  KT_EXPECT_TRUE(t, shared && shared[0] == x);
  dma_fence_put(shared[0]);
  kfree(shared);
  // a signalled shared fence's slot is reused
  dma_resv_add_shared_fence(&obj, sig);
  // a1 and sig are on different contexts, so a1 takes the slot only because sig has signalled. The
  // count stays at 1.
  dma_resv_add_shared_fence(&obj, a1);
  KT_EXPECT_EQ(t, obj.shared_list->shared_used, 1u);
  KT_EXPECT_TRUE(t, obj.shared_list->shared[0] == a1);

  // waits: all fences against the exclusive one only
  dma_fence_signal(x);
  KT_EXPECT_TRUE(t, dma_resv_test_signaled_rcu(&obj, false));
  KT_EXPECT_FALSE(t, dma_resv_test_signaled_rcu(&obj, true));
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(&obj, false, false, 5), 5);
  // x has signalled but a1 is still pending, so a wait for all fences runs out.
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(&obj, true, false, 1), 0);
  dma_fence_signal(a1);
  KT_EXPECT_EQ(t, dma_resv_wait_timeout_rcu(&obj, true, false, 5), 5);
  KT_EXPECT_TRUE(t, dma_resv_test_signaled_rcu(&obj, true));
  // A null fence is accepted and clears the exclusive slot.
  dma_resv_add_excl_fence(&obj, nullptr);
  KT_EXPECT_TRUE(t, obj.exclusive_fence == nullptr);
  dma_resv_unlock(&obj);
  dma_resv_fini(&obj);
  struct dma_fence *all[] = {a1, a2, b1, sig, x};
  for (auto *f : all) {
    KT_EXPECT_EQ(t, refcount_read(&f->refs), 1u);
    dma_fence_put(f);
  }
}

static void t_copy(struct ktest *t) {
  struct dma_resv src, dst;
  dma_resv_init(&src);
  dma_resv_init(&dst);
  lock(&src);
  lock(&dst);
  u64 ctx = dma_fence_context_alloc(3);
  struct dma_fence *p = make(ctx, 1), *s = make_signalled(ctx + 1, 1), *x = make(ctx + 2, 1);
  // Put into dst beforehand, so the copy has an exclusive fence to replace and release.
  struct dma_fence *old = make(ctx, 9);
  dma_resv_reserve_shared(&src, 2);
  dma_resv_add_shared_fence(&src, p);
  dma_resv_add_shared_fence(&src, s);
  dma_resv_add_excl_fence(&dst, old);
  // src: exclusive x then shared p, s
  struct dma_resv_fence_list *keep = src.shared_list;
  dma_resv_add_excl_fence(&src, x);
  // Adding an exclusive fence empties the list but keeps its memory, and p and s have to be added
  // again below.
  KT_EXPECT_TRUE(t, src.shared_list == keep);
  dma_resv_reserve_shared(&src, 2);
  dma_resv_add_shared_fence(&src, p);
  dma_resv_add_shared_fence(&src, s);
  // Both objects are locked here. No room was reserved in dst, so the copy provides the list
  // itself.
  KT_ASSERT_EQ(t, dma_resv_copy_fences(&dst, &src), 0);
  KT_EXPECT_TRUE(t, dst.exclusive_fence == x);
  KT_ASSERT_TRUE(t, dst.shared_list);
  KT_EXPECT_EQ(t, dst.shared_list->shared_used, 1u);  // the signalled one is left out
  KT_EXPECT_TRUE(t, dst.shared_list->shared[0] == p);
  KT_EXPECT_EQ(t, refcount_read(&old->refs), 1u);
  dma_resv_unlock(&src);
  dma_resv_unlock(&dst);
  dma_resv_fini(&src);
  dma_resv_fini(&dst);
  struct dma_fence *all[] = {p, s, x, old};
  for (auto *f : all) {
    KT_EXPECT_EQ(t, refcount_read(&f->refs), 1u);
    dma_fence_put(f);
  }
}

static const struct ktest_case resv_cases[] = {
    KTEST_CASE(t_reserve_room),
    KTEST_CASE(t_replace_and_exclusive),
    KTEST_CASE(t_copy),
};
KTEST_SUITE(dma_resv, resv_cases);
