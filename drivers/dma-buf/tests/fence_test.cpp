// Tests of fences, fence arrays and fence chains: context numbering,
// signalling once, callbacks on signalled fences, waits without time,
// release with pending callbacks, arrays (all and any) with their errors,
// chains with their walk and sequence lookup.
#include "nolvo/dma-fence.h"
#include "nolvo/errno.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "test_fence.h"

using test_fence::make;
using test_fence::make_signalled;

namespace {

// Exercises the fence library case by case: a case builds fences with make or make_signalled,
// signals them itself, and checks return values, flags and callback counts. counting_cb with
// count_cb records how often a callback ran and which error the fence held then. The cases share
// the global context counter, so their order in fence_cases matters. Ownership is part of what is
// tested: array and chain constructors take over the references they are given, so a case takes
// extra ones for fences it looks at later.
struct counting_cb {
  struct fence_callback cb;
  int calls;
  int error_seen;
};

// Reads the error at the moment of the call, so error_seen shows whether the error was set before
// the callbacks ran.
void count_cb(struct dma_fence *f, struct fence_callback *cb) {
  struct counting_cb *c = container_of(cb, struct counting_cb, cb);
  c->calls++;
  c->error_seen = f->error;
}

// Passed to ktest_expect_trap, because initialising a fence without a lock is expected to trap
// rather than return.
void init_null_lock(void *) {
  static struct dma_fence f;
  dma_fence_init(&f, &test_fence::ops, nullptr, 1, 1);
}

}  // namespace

// Must stay the suite's first case: no context has been handed out before.
static void t_context_numbering(struct ktest *t) {
  // The call returns the first number of the block it hands out: 1 and 2 go here, so the next
  // calls get 3 and then 4.
  KT_EXPECT_EQ(t, dma_fence_context_alloc(2), 1ull);
  KT_EXPECT_EQ(t, dma_fence_context_alloc(1), 3ull);
  KT_EXPECT_EQ(t, dma_fence_context_alloc(1), 4ull);
}

static void t_signal_once_and_callbacks(struct ktest *t) {
  struct dma_fence *f = make(dma_fence_context_alloc(1), 1);
  KT_ASSERT_TRUE(t, f);
  struct counting_cb a = {}, late = {};
  KT_EXPECT_EQ(t, dma_fence_add_callback(f, &a.cb, count_cb), 0);
  KT_EXPECT_EQ(t, dma_fence_get_status(f), 0);
  KT_EXPECT_EQ(t, dma_fence_signal(f), 0);
  KT_EXPECT_EQ(t, a.calls, 1);
  // Signalling unlinks the node before the callback's owner sees it again, so the owner can test
  // for this.
  KT_EXPECT_TRUE(t, list_empty(&a.cb.node));
  KT_EXPECT_TRUE(t, test_bit(DMA_FENCE_FLAG_TIMESTAMP_BIT, &f->flags));
  KT_EXPECT_EQ(t, dma_fence_signal(f), -EINVAL);
  KT_EXPECT_EQ(t, a.calls, 1);
  // too late: refused and left unlinked
  late.cb.node.next = late.cb.node.prev = nullptr;
  KT_EXPECT_EQ(t, dma_fence_add_callback(f, &late.cb, count_cb), -ENOENT);
  // list_empty is true only for a node that points to itself. With the pointers nulled above, this
  // proves that the refused call initialised the node.
  KT_EXPECT_TRUE(t, list_empty(&late.cb.node));
  KT_EXPECT_EQ(t, late.calls, 0);
  KT_EXPECT_EQ(t, dma_fence_get_status(f), 1);
  KT_EXPECT_EQ(t, dma_fence_signal(nullptr), -EINVAL);
  // a removed callback is not run
  struct dma_fence *g = make(dma_fence_context_alloc(1), 1);
  struct counting_cb r = {};
  KT_EXPECT_EQ(t, dma_fence_add_callback(g, &r.cb, count_cb), 0);
  KT_EXPECT_TRUE(t, dma_fence_remove_callback(g, &r.cb));
  // The first removal reports true because the callback was still pending; the second finds it
  // unlinked and reports false.
  KT_EXPECT_FALSE(t, dma_fence_remove_callback(g, &r.cb));
  // The error has to be in place before signalling; the status then reads -EIO instead of the 1 of
  // a clean signal.
  dma_fence_set_error(g, -EIO);
  dma_fence_signal(g);
  KT_EXPECT_EQ(t, r.calls, 0);
  KT_EXPECT_EQ(t, dma_fence_get_status(g), -EIO);
  dma_fence_put(f);
  dma_fence_put(g);
}

// The wait results tested here: 0 means time ran out, a positive value is the time left, and a
// negative one is an error. A signalled fence with a timeout of 0 gives 1, so that success differs
// from running out.
static void t_waits(struct ktest *t) {
  struct dma_fence *f = make(dma_fence_context_alloc(1), 1);
  KT_ASSERT_TRUE(t, f);
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(f, false, 0), 0);
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(f, true, 2), 0);  // runs out
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(f, false, -1), -EINVAL);
  struct dma_fence *pair[2] = {f, make_signalled(dma_fence_context_alloc(1), 1)};
  // Starts at a value that is no valid index, so the check for 1 proves that the wait wrote it.
  u32 idx = 9;
  KT_EXPECT_EQ(t, dma_fence_wait_any_timeout(pair, 2, false, 0, &idx), 1);
  KT_EXPECT_EQ(t, idx, 1u);
  KT_EXPECT_EQ(t, dma_fence_wait_any_timeout(pair, 2, false, 50, &idx), 50);
  // A count of 1 leaves only the pending f in view, so the signalled second fence does not help.
  KT_EXPECT_EQ(t, dma_fence_wait_any_timeout(pair, 1, false, 0, &idx), 0);
  KT_EXPECT_EQ(t, dma_fence_wait_any_timeout(pair, 0, false, 0, &idx), -EINVAL);
  dma_fence_signal(f);
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(f, false, 0), 1);
  KT_EXPECT_EQ(t, dma_fence_wait_timeout(f, false, 7), 7);
  // Unlike the timeout variants, the plain wait returns 0 for success.
  KT_EXPECT_EQ(t, dma_fence_wait(f, true), 0);
  dma_fence_put(pair[0]);
  dma_fence_put(pair[1]);
}

static void t_release_pending(struct ktest *t) {
  struct dma_fence *f = make(dma_fence_context_alloc(1), 5);
  struct counting_cb c = {};
  KT_ASSERT_EQ(t, dma_fence_add_callback(f, &c.cb, count_cb), 0);
  char log[512];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  // Drops the only reference while c is still linked. The release must warn, set -EDEADLK and run
  // the callback, so that a waiter is not left hanging; the output is captured because the warning
  // is expected here.
  dma_fence_put(f);
  ktest_capture_end(&cap);
  KT_EXPECT_TRUE(t, strstr(log, "Fence ktest:ktest-timeline:") && strstr(log, ":5 released with pending signals!"));
  KT_EXPECT_EQ(t, c.calls, 1);
  KT_EXPECT_EQ(t, c.error_seen, -EDEADLK);
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(6, init_null_lock, nullptr, &info));
}

static void t_stub(struct ktest *t) {
  struct dma_fence *s = dma_fence_get_stub();
  KT_EXPECT_TRUE(t, dma_fence_is_signaled(s));
  // Context numbers are handed out from 1, so 0 cannot match an allocated context.
  KT_EXPECT_EQ(t, s->context, 0ull);
  KT_EXPECT_STREQ(t, s->ops->driver_name(s), "stub");
  KT_EXPECT_EQ(t, dma_fence_get_status(s), 1);
  dma_fence_put(s);
}

// Arrays: (signal on any, members signalled before enabling, errors set
// on the members in signalling order) -> signalled after how many, error.
static void t_arrays(struct ktest *t) {
  static const struct {
    bool any;
    int pre_signalled;
    int errors[3];
    // Counts signalled members, including those signalled beforehand; 0 means the array is
    // signalled as soon as it is enabled.
    int signalled_after;
    int error;
  } cases[] = {
      {true, 0, {0, -EIO, -ENOMEM}, 1, 0},
      {true, 0, {-EIO, -ENOMEM, 0}, 1, -EIO},
      {false, 0, {0, -EIO, -ENOMEM}, 3, -EIO},
      {false, 0, {0, 0, 0}, 3, 0},
      {false, 3, {0, -ENOMEM, 0}, 0, -ENOMEM},
      {false, 1, {0, 0, 0}, 3, 0},
  };
  // Example, row {false, 0, {0, -EIO, -ENOMEM}, 3, -EIO}: the array stays pending after the first
  // two members, signals after the third and keeps the first error, -EIO, not the later -ENOMEM.
  for (const auto &c : cases) {
    u64 ctx = dma_fence_context_alloc(3);
    struct dma_fence **members = (struct dma_fence **)kcalloc(3, sizeof(*members), GFP_KERNEL);
    struct dma_fence *keep[3];
    // Each member gets a context of its own, ctx to ctx + 2, which is why the array matches no
    // single context below.
    for (int i = 0; i < 3; i++) keep[i] = members[i] = make(ctx + i, 1);
    for (int i = 0; i < c.pre_signalled; i++) {
      dma_fence_set_error(keep[i], c.errors[i]);
      dma_fence_signal(keep[i]);
    }
    struct dma_fence_array *array = dma_fence_array_create(3, members, dma_fence_context_alloc(1), 1, c.any);
    KT_ASSERT_TRUE(t, array);
    // The array now owns the members block and the references in it. These extra ones keep the
    // fences valid for the test and are dropped at the end of the round.
    for (int i = 0; i < 3; i++) dma_fence_get(keep[i]);
    KT_EXPECT_TRUE(t, dma_fence_is_array(&array->base));
    KT_EXPECT_FALSE(t, dma_fence_match_context(&array->base, ctx));
    dma_fence_enable_sw_signaling(&array->base);
    int after = dma_fence_is_signaled(&array->base) ? 0 : -1;
    for (int i = c.pre_signalled; i < 3 && after < 0; i++) {
      dma_fence_set_error(keep[i], c.errors[i]);
      dma_fence_signal(keep[i]);
      // the array is signalled from deferred work: wait where it is due
      long wait = i + 1 == c.signalled_after ? 100 : 0;
      // Where the array is not due the wait is 0, so signalling too early ends the loop with a
      // smaller count and fails the check. For the row with one member signalled beforehand, the
      // waits are 0 and then 100.
      if (dma_fence_wait_timeout(&array->base, false, wait) > 0) after = i + 1;
    }
    KT_EXPECT_EQ(t, after, c.signalled_after);
    KT_EXPECT_EQ(t, array->base.error, c.error);
    for (int i = 0; i < 3; i++) {
      // An array that signals on any member ends the loop early; the remaining members are
      // signalled here, before their references go.
      if (!dma_fence_is_signaled(keep[i])) dma_fence_signal(keep[i]);
      dma_fence_put(keep[i]);
    }
    dma_fence_put(&array->base);
  }
  // all members of one context
  u64 ctx = dma_fence_context_alloc(1);
  struct dma_fence **members = (struct dma_fence **)kcalloc(2, sizeof(*members), GFP_KERNEL);
  members[0] = make_signalled(ctx, 1);
  members[1] = make_signalled(ctx, 2);
  struct dma_fence_array *array = dma_fence_array_create(2, members, dma_fence_context_alloc(1), 1, false);
  KT_EXPECT_TRUE(t, dma_fence_match_context(&array->base, ctx));
  KT_EXPECT_FALSE(t, dma_fence_is_signaled(&array->base));  // counted only once enabled
  dma_fence_enable_sw_signaling(&array->base);
  KT_EXPECT_TRUE(t, dma_fence_is_signaled(&array->base));
  KT_EXPECT_EQ(t, array->base.error, 0);
  dma_fence_put(&array->base);
}

static void t_chains(struct ktest *t) {
  u64 ctx = dma_fence_context_alloc(1);
  struct dma_fence *points[3];
  struct dma_fence *head = nullptr;
  for (int i = 0; i < 3; i++) {
    points[i] = make(ctx, i + 1);
    struct dma_fence_chain *link = (struct dma_fence_chain *)kzalloc(sizeof(*link), GFP_KERNEL);
    // The link takes over both the reference to the previous head and the new one on the point, so
    // head stays the only chain reference the test holds.
    dma_fence_chain_init(link, head, dma_fence_get(points[i]), i + 1);
    head = &link->base;
  }
  u64 chain_ctx = head->context;
  KT_EXPECT_EQ(t, head->seqno, 3ull);
  KT_EXPECT_EQ(t, to_dma_fence_chain(head)->previous_seqno, 2ull);
  KT_EXPECT_EQ(t, to_dma_fence_chain(head)->previous->context, chain_ctx);

  // lookups: 0 is found at once, a number past the head is refused
  struct dma_fence *f = head;
  KT_EXPECT_EQ(t, dma_fence_chain_find_seqno(&f, 0), 0);
  KT_EXPECT_TRUE(t, f == head);
  KT_EXPECT_EQ(t, dma_fence_chain_find_seqno(&f, 4), -EINVAL);
  struct dma_fence *plain = points[0];
  // A plain fence is no chain, so the lookup is refused even though its number is 1.
  KT_EXPECT_EQ(t, dma_fence_chain_find_seqno(&plain, 1), -EINVAL);
  for (u64 want = 1; want <= 3; want++) {
    // A successful lookup consumes the reference passed in and hands back one on the link found,
    // hence a fresh one each round.
    f = dma_fence_get(head);
    KT_ASSERT_EQ(t, dma_fence_chain_find_seqno(&f, want), 0);
    KT_EXPECT_TRUE(t, f && f->seqno == want);
    dma_fence_put(f);
  }

  // a lower point on an older chain starts a new context at the old number
  struct dma_fence_chain *back = (struct dma_fence_chain *)kzalloc(sizeof(*back), GFP_KERNEL);
  // Number 2 is below the head's 3, so the link cannot continue that timeline: it keeps 3, the
  // larger of the two, and a previous number of 0. It still holds the old head and waits for it.
  dma_fence_chain_init(back, dma_fence_get(head), make(ctx, 9), 2);
  KT_EXPECT_NE(t, back->base.context, chain_ctx);
  KT_EXPECT_EQ(t, back->base.seqno, 3ull);
  KT_EXPECT_EQ(t, back->previous_seqno, 0ull);
  // With its own point signalled, back depends only on the old chain, which the check near the end
  // relies on.
  dma_fence_signal(back->point_fence);

  // signalled points are dropped from the history by the walk
  KT_EXPECT_FALSE(t, dma_fence_is_signaled(head));
  dma_fence_enable_sw_signaling(head);
  dma_fence_signal(points[0]);
  dma_fence_signal(points[1]);
  f = dma_fence_get(head);
  KT_ASSERT_EQ(t, dma_fence_chain_find_seqno(&f, 1), 0);
  KT_EXPECT_TRUE(t, f == nullptr);  // point 1 has signalled: nothing to wait for
  // Links 1 and 2 had signalled points, so the walk cut them off and left the head with its own
  // point only.
  KT_EXPECT_TRUE(t, to_dma_fence_chain(head)->previous == nullptr);
  KT_EXPECT_FALSE(t, dma_fence_is_signaled(head));
  dma_fence_signal(points[2]);
  // The chain may signal a little after its last point, so the test waits instead of checking at
  // once.
  KT_EXPECT_GT(t, dma_fence_wait_timeout(head, false, 100), 0);
  KT_EXPECT_TRUE(t, dma_fence_is_signaled(&back->base));
  dma_fence_put(&back->base);
  dma_fence_put(head);
  for (int i = 0; i < 3; i++) dma_fence_put(points[i]);

  // a long history is freed without recursion
  head = nullptr;
  for (int i = 0; i < 2000; i++) {
    struct dma_fence_chain *link = (struct dma_fence_chain *)kzalloc(sizeof(*link), GFP_KERNEL);
    KT_ASSERT_TRUE(t, link);
    dma_fence_chain_init(link, head, make_signalled(ctx, i + 1), i + 1);
    head = &link->base;
  }
  // Dropping the head releases all 2000 links in turn; one nested call per link could exhaust the
  // kernel stack.
  dma_fence_put(head);
}

static const struct ktest_case fence_cases[] = {
    KTEST_CASE(t_context_numbering), KTEST_CASE(t_signal_once_and_callbacks), KTEST_CASE(t_waits),
    KTEST_CASE(t_release_pending),   KTEST_CASE(t_stub),                      KTEST_CASE(t_arrays),
    KTEST_CASE(t_chains),
};
KTEST_SUITE(dma_fence, fence_cases);
