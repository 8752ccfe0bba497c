// Program list arrays: allocation and the shared empty array, rebuilding
// with programs excluded and included, the placeholder of safe deletion
// (skipped by counts, indexes and id copies).
#include "nolvo/bpf_prog.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"

namespace {

// Two cases drive the list-array functions over program records on the test's own stack and
// compare slots by address. A progs links each record to its aux and gives them ids 10, 11 and 12.
// Arrays come from rebuild, which makes a new array and leaves the old one to the caller, or from
// array_of, which fills slots directly. The arrays only point at the records, so they are freed
// while the progs is still in scope.
struct progs {
  struct bpf_prog rec[3];
  struct bpf_prog_aux aux[3];
  progs() {
    for (int i = 0; i < 3; i++) {
      rec[i] = {};
      aux[i] = {};
      rec[i].aux = &aux[i];
      aux[i].id = 10 + (u32)i;
    }
  }
};

// An array of the given programs (null: the placeholder).
struct bpf_prog_list_array *array_of(struct bpf_prog *const *list, u32 n) {
  struct bpf_prog_list_array *a = bpf_prog_list_array_alloc(n, GFP_KERNEL);
  // Only the n slots are written here; the null entry that ends the list is left as the allocation
  // made it. A failed allocation skips the loop and returns null.
  for (u32 i = 0; a && i < n; i++) a->items[i].prog = list[i] ? list[i] : &bpf_placeholder_prog;
  return a;
}

void empty_and_rebuild(struct ktest *t) {
  progs p;
  KT_EXPECT_TRUE(t, bpf_prog_list_array_alloc(0, GFP_KERNEL) == bpf_prog_list_array_empty);
  KT_EXPECT_TRUE(t, bpf_prog_list_array_is_empty(bpf_prog_list_array_empty));
  bpf_prog_list_array_free(bpf_prog_list_array_empty);  // nothing happens
  bpf_prog_list_array_free(nullptr);

  struct bpf_prog_list_array *a = nullptr, *b = nullptr;
  KT_ASSERT_EQ(t, bpf_prog_list_array_rebuild(nullptr, nullptr, &p.rec[0], &a), 0);
  KT_ASSERT_EQ(t, bpf_prog_list_array_rebuild(a, nullptr, &p.rec[1], &b), 0);
  KT_EXPECT_EQ(t, bpf_prog_list_array_length(b), 2);
  KT_EXPECT_TRUE(t, b->items[0].prog == &p.rec[0] && b->items[1].prog == &p.rec[1] && !b->items[2].prog);
  struct bpf_prog_list_array *c = nullptr;
  // Both refusals leave c untouched: rec[1] is already in b, and rec[2] is not there to be
  // excluded.
  KT_EXPECT_EQ(t, bpf_prog_list_array_rebuild(b, nullptr, &p.rec[1], &c), -EEXIST);
  KT_EXPECT_EQ(t, bpf_prog_list_array_rebuild(b, &p.rec[2], nullptr, &c), -ENOENT);
  KT_EXPECT_TRUE(t, c == nullptr);
  // Exclusion closes the gap and the newcomer goes last: {rec[0], rec[1]} becomes {rec[1], rec[2],
  // null}.
  KT_ASSERT_EQ(t, bpf_prog_list_array_rebuild(b, &p.rec[0], &p.rec[2], &c), 0);
  KT_EXPECT_TRUE(t, c->items[0].prog == &p.rec[1] && c->items[1].prog == &p.rec[2] && !c->items[2].prog);
  bpf_prog_list_array_free(a);
  bpf_prog_list_array_free(b);
  bpf_prog_list_array_free(c);

  // Placeholders only, nothing excluded or included: no array at all.
  struct bpf_prog *const holes[2] = {nullptr, nullptr};
  a = array_of(holes, 2);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_TRUE(t, bpf_prog_list_array_is_empty(a));
  // Starts non-null so that the null check below proves rebuild wrote its output.
  c = bpf_prog_list_array_empty;
  KT_EXPECT_EQ(t, bpf_prog_list_array_rebuild(a, nullptr, nullptr, &c), 0);
  KT_EXPECT_TRUE(t, c == nullptr);
  bpf_prog_list_array_free(a);
}

void placeholders(struct ktest *t) {
  progs p;
  struct bpf_prog *const list[3] = {nullptr, &p.rec[0], &p.rec[1]};
  struct bpf_prog_list_array *a = array_of(list, 3);
  KT_ASSERT_TRUE(t, a != nullptr);
  KT_EXPECT_EQ(t, bpf_prog_list_array_length(a), 2);
  // Index 0 is the first real program, past the leading placeholder.
  KT_EXPECT_EQ(t, bpf_prog_list_array_clear_at(a, 0), 0);
  KT_EXPECT_TRUE(t, a->items[1].prog == &bpf_placeholder_prog);
  // The slots are now placeholder, placeholder, rec[1]: one real program is left, so index 1 finds
  // none, and index 0 in the set_at below means slot 2.
  KT_EXPECT_EQ(t, bpf_prog_list_array_clear_at(a, 1), -ENOENT);
  KT_EXPECT_EQ(t, bpf_prog_list_array_clear_at(a, -1), -EINVAL);
  KT_EXPECT_EQ(t, bpf_prog_list_array_set_at(a, 0, &p.rec[2]), 0);
  KT_EXPECT_TRUE(t, a->items[2].prog == &p.rec[2]);
  bpf_prog_list_array_clear_prog(a, &p.rec[2]);
  bpf_prog_list_array_clear_prog(a, &p.rec[0]);  // absent: no effect
  KT_EXPECT_TRUE(t, bpf_prog_list_array_is_empty(a));
  KT_EXPECT_EQ(t, bpf_placeholder_prog.bpf_func(nullptr, nullptr), 1u);
  bpf_prog_list_array_free(a);

  // Ids: a placeholder after the last copied program still means "more".
  struct bpf_prog *const list2[3] = {&p.rec[0], &p.rec[1], nullptr};
  a = array_of(list2, 3);
  u32 ids[3] = {}, count = 0;
  KT_EXPECT_EQ(t, bpf_prog_list_array_ids(a, ids, 2, &count), -ENOSPC);
  KT_EXPECT_EQ(t, count, 2u);
  KT_EXPECT_TRUE(t, ids[0] == 10 && ids[1] == 11);
  KT_EXPECT_EQ(t, bpf_prog_list_array_ids(a, ids, 3, &count), 0);
  // Room for 0 ids succeeds instead of giving -ENOSPC, and a null array counts as one with no
  // programs.
  KT_EXPECT_EQ(t, bpf_prog_list_array_ids(a, ids, 0, &count), 0);
  KT_EXPECT_EQ(t, bpf_prog_list_array_ids(nullptr, ids, 3, &count), 0);
  KT_EXPECT_EQ(t, count, 0u);
  bpf_prog_list_array_free(a);
}

const struct ktest_case cases[] = {
    KTEST_CASE(empty_and_rebuild),
    KTEST_CASE(placeholders),
};

}  // namespace

KTEST_SUITE(bpf_prog_list, cases);
