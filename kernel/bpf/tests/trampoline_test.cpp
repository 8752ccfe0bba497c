// Trampolines and dispatchers: the attach limits and conflicts a trampoline
// checks before its image step, the refused image step that leaves nothing
// behind, the trampoline table's sharing by key, and the dispatcher's slot
// table with its user counts.
#include "nolvo/bpf_core.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/btf.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "net/xdp.h"

namespace {

struct bpf_prog *test_prog(u32 expected_attach) {
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  if (prog) {
    prog->type = 26;
    prog->expected_attach = expected_attach;
  }
  return prog;
}

u64 refs_of(const struct bpf_prog *prog) { return (u64)atomic64_read(&prog->aux->refs); }

// Puts a program on a trampoline's list as a successful link would have.
void place(struct bpf_trampoline *tr, struct bpf_prog *prog) {
  enum bpf_tramp_kind k = bpf_tramp_kind_of(prog);
  list_add(&prog->aux->tramp_node, &tr->progs[k]);
  tr->counts[k]++;
}

void unplace(struct bpf_trampoline *tr, struct bpf_prog *prog) {
  list_del_init(&prog->aux->tramp_node);
  tr->counts[bpf_tramp_kind_of(prog)]--;
}

void acquire_shares_by_key(struct ktest *t) {
  struct attach_target a = {}, b = {};
  a.address = 0x1000;
  a.model.nr_args = 2;
  b.address = 0x2000;
  u64 key = (7ull << 32) | 3;
  struct bpf_trampoline *tr = bpf_tramp_acquire(key, &a);
  KT_ASSERT_TRUE(t, tr != nullptr);
  struct bpf_trampoline *again = bpf_tramp_acquire(key, &b);
  KT_EXPECT_TRUE(t, again == tr);
  KT_EXPECT_EQ(t, refcount_read(&tr->refs), 2u);
  KT_EXPECT_EQ(t, (unsigned long)tr->func_addr, 0x1000ul);  // the first target's address is kept
  KT_EXPECT_EQ(t, tr->model.nr_args, 2);
  struct bpf_trampoline *other = bpf_tramp_acquire((8ull << 32) | 3, &b);
  KT_ASSERT_TRUE(t, other != nullptr);
  KT_EXPECT_TRUE(t, other != tr);
  bpf_tramp_release(other);
  bpf_tramp_release(again);
  KT_EXPECT_EQ(t, refcount_read(&tr->refs), 1u);
  bpf_tramp_release(tr);
}

// A first fentry link reaches the image step, which refuses: no program,
// image, symbol or JIT page is left.
void refused_image_leaves_nothing(struct ktest *t) {
  struct bpf_trampoline *tr = bpf_tramp_acquire(0x55, nullptr);
  KT_ASSERT_TRUE(t, tr != nullptr);
  struct bpf_prog *prog = test_prog(24);
  KT_ASSERT_TRUE(t, prog != nullptr);
  long pages = bpf_jit_pages_in_use();
  KT_EXPECT_EQ(t, bpf_tramp_add_prog(prog, tr), -ENOTSUPP);
  KT_EXPECT_EQ(t, tr->counts[TRAMP_FENTRY], 0);
  KT_EXPECT_TRUE(t, list_empty(&tr->progs[TRAMP_FENTRY]));
  KT_EXPECT_TRUE(t, list_empty(&prog->aux->tramp_node));
  KT_EXPECT_TRUE(t, tr->cur_image == nullptr);
  KT_EXPECT_EQ(t, tr->selector, 0ull);
  KT_EXPECT_EQ(t, bpf_jit_pages_in_use(), pages);
  // An extension is refused at the patch step and is not recorded either.
  struct bpf_prog *ext = test_prog(0);
  ext->type = 28;
  KT_EXPECT_EQ(t, bpf_tramp_add_prog(ext, tr), -ENOTSUPP);
  KT_EXPECT_TRUE(t, tr->extension_prog == nullptr);
  bpf_tramp_release(tr);
  bpf_prog_free(ext);
  bpf_prog_free(prog);
}

// The checks before the image step, each on a trampoline prepared as the
// case describes.
void attach_conflicts(struct ktest *t) {
  struct case_row {
    const char *what;
    u32 attach;        // of the program linked
    int fentry_before; // fentry programs already linked
    bool ext_before;   // an extension already replaces the target
    bool same_twice;   // the program is already on the list
    int want;
  };
  static const case_row rows[] = {
      {"extension over an fentry program", 0, 1, false, false, -EBUSY},
      {"fentry over an extension", 24, 0, true, false, -EBUSY},
      {"extension over an extension", 0, 0, true, false, -EBUSY},
      {"the 41st program", 25, BPF_MAX_TRAMP_PROGS, false, false, -E2BIG},
      {"the same program twice", 24, 0, false, true, -EBUSY},
      {"fmod_ret beside fentry programs", 26, 3, false, false, -ENOTSUPP},
  };
  struct bpf_prog *others[BPF_MAX_TRAMP_PROGS] = {};
  for (auto &o : others) {
    o = test_prog(24);
    KT_ASSERT_TRUE(t, o != nullptr);
  }
  for (const auto &r : rows) {
    struct bpf_trampoline *tr = bpf_tramp_acquire(0x99, nullptr);
    KT_ASSERT_TRUE(t, tr != nullptr);
    struct bpf_prog *prog = test_prog(r.attach);
    KT_ASSERT_TRUE(t, prog != nullptr);
    if (!r.attach) prog->type = 28;
    struct bpf_prog *ext = test_prog(0);
    ext->type = 28;
    for (int i = 0; i < r.fentry_before; i++) place(tr, others[i]);
    if (r.ext_before) tr->extension_prog = ext;
    if (r.same_twice) place(tr, prog);
    int counts[TRAMP_KINDS];
    for (int k = 0; k < TRAMP_KINDS; k++) counts[k] = tr->counts[k];
    int got = bpf_tramp_add_prog(prog, tr);
    if (got != r.want) KT_FAIL(t, "%s: %d, want %d", r.what, got, r.want);
    for (int k = 0; k < TRAMP_KINDS; k++)
      if (tr->counts[k] != counts[k]) KT_FAIL(t, "%s: count %d changed", r.what, k);
    KT_EXPECT_TRUE(t, tr->extension_prog == (r.ext_before ? ext : nullptr));
    if (r.same_twice) unplace(tr, prog);
    for (int i = 0; i < r.fentry_before; i++) unplace(tr, others[i]);
    tr->extension_prog = nullptr;
    bpf_tramp_release(tr);
    bpf_prog_free(ext);
    bpf_prog_free(prog);
  }
  for (auto o : others) bpf_prog_free(o);
}

// Unlinking the last program leaves an empty trampoline and needs no image step.
void unlink_last(struct ktest *t) {
  struct bpf_trampoline *tr = bpf_tramp_acquire(0x77, nullptr);
  KT_ASSERT_TRUE(t, tr != nullptr);
  struct bpf_prog *prog = test_prog(25);
  place(tr, prog);
  KT_EXPECT_EQ(t, bpf_tramp_remove_prog(prog, tr), 0);
  KT_EXPECT_EQ(t, tr->counts[TRAMP_FEXIT], 0);
  KT_EXPECT_TRUE(t, list_empty(&prog->aux->tramp_node));
  KT_EXPECT_EQ(t, bpf_tramp_remove_prog(prog, tr), -EINVAL);  // not linked any more
  bpf_tramp_release(tr);
  bpf_prog_free(prog);
}

void security_hook_kind(struct ktest *t) {
  struct bpf_prog *prog = test_prog(27);
  KT_ASSERT_TRUE(t, prog != nullptr);
  struct btf_type returns_int = {}, returns_void = {};
  returns_int.size_or_type = 1;
  prog->aux->attach_func_proto = &returns_int;
  KT_EXPECT_EQ(t, bpf_tramp_kind_of(prog), TRAMP_MODIFY_RETURN);
  prog->aux->attach_func_proto = &returns_void;
  KT_EXPECT_EQ(t, bpf_tramp_kind_of(prog), TRAMP_FEXIT);
  prog->aux->attach_func_proto = nullptr;
  bpf_prog_free(prog);
}

struct bpf_dispatcher_slot *slot_of(struct bpf_dispatcher *d, struct bpf_prog *prog) {
  for (auto &s : d->progs)
    if (s.prog == prog) return &s;
  return nullptr;
}

// The XDP dispatcher through the XDP attach path: two programs in, one out.
void xdp_dispatcher_records(struct ktest *t) {
  struct bpf_dispatcher *d = &bpf_dispatcher_xdp;
  struct bpf_prog *p1 = test_prog(0), *p2 = test_prog(0);
  KT_ASSERT_TRUE(t, p1 && p2);
  p1->type = p2->type = 6;
  int base = d->num_progs;
  xdp_prog_swap_dispatch(nullptr, p1);
  xdp_prog_swap_dispatch(nullptr, p2);
  KT_EXPECT_TRUE(t, d->image != nullptr);
  KT_EXPECT_EQ(t, d->num_progs, base + 2);
  KT_EXPECT_EQ(t, refs_of(p1), 2ull);
  xdp_prog_swap_dispatch(nullptr, p1);  // a second user keeps one slot
  struct bpf_dispatcher_slot *s1 = slot_of(d, p1);
  KT_ASSERT_TRUE(t, s1 != nullptr);
  KT_EXPECT_EQ(t, s1->users, 2u);
  KT_EXPECT_EQ(t, d->num_progs, base + 2);
  KT_EXPECT_EQ(t, refs_of(p1), 2ull);
  xdp_prog_swap_dispatch(p1, nullptr);
  KT_EXPECT_EQ(t, s1->users, 1u);
  xdp_prog_swap_dispatch(p1, nullptr);
  KT_EXPECT_TRUE(t, slot_of(d, p1) == nullptr);
  KT_EXPECT_EQ(t, refs_of(p1), 1ull);
  KT_EXPECT_EQ(t, d->num_progs, base + 1);
  KT_EXPECT_TRUE(t, slot_of(d, p2) != nullptr);
  KT_EXPECT_EQ(t, d->image_off, 0u);  // no image was ever built: the live half never moved
  xdp_prog_swap_dispatch(p2, p1);  // a replacement swaps slots
  KT_EXPECT_TRUE(t, slot_of(d, p2) == nullptr);
  KT_EXPECT_TRUE(t, slot_of(d, p1) != nullptr);
  xdp_prog_swap_dispatch(p1, nullptr);
  KT_EXPECT_EQ(t, d->num_progs, base);
  KT_EXPECT_EQ(t, refs_of(p1), 1ull);
  KT_EXPECT_EQ(t, refs_of(p2), 1ull);
  bpf_prog_free(p1);
  bpf_prog_free(p2);
}

// A dispatcher of its own: the 49th distinct program is not recorded.
void dispatcher_full(struct ktest *t) {
  static struct bpf_dispatcher d = {};
  mutex_init(&d.mutex);
  d.name = "bpf_dispatcher_ktest";
  struct bpf_prog *progs[BPF_DISPATCHER_MAX + 1] = {};
  for (auto &p : progs) {
    p = test_prog(0);
    KT_ASSERT_TRUE(t, p != nullptr);
  }
  for (auto p : progs) bpf_dispatcher_swap_prog(&d, nullptr, p);
  KT_EXPECT_EQ(t, d.num_progs, BPF_DISPATCHER_MAX);
  KT_EXPECT_TRUE(t, slot_of(&d, progs[BPF_DISPATCHER_MAX]) == nullptr);
  KT_EXPECT_EQ(t, refs_of(progs[BPF_DISPATCHER_MAX]), 1ull);
  bpf_dispatcher_swap_prog(&d, progs[0], nullptr);  // a free slot takes the next newcomer
  bpf_dispatcher_swap_prog(&d, nullptr, progs[BPF_DISPATCHER_MAX]);
  KT_EXPECT_TRUE(t, d.progs[0].prog == progs[BPF_DISPATCHER_MAX]);
  for (int i = 1; i <= BPF_DISPATCHER_MAX; i++) bpf_dispatcher_swap_prog(&d, progs[i], nullptr);
  KT_EXPECT_EQ(t, d.num_progs, 0);
  for (auto p : progs) {
    KT_EXPECT_EQ(t, refs_of(p), 1ull);
    bpf_prog_free(p);
  }
  if (d.image) {
    bpf_image_symbol_remove(&d.ksym);
    bpf_jit_exec_free(d.image);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(acquire_shares_by_key),
    KTEST_CASE(refused_image_leaves_nothing),
    KTEST_CASE(attach_conflicts),
    KTEST_CASE(unlink_last),
    KTEST_CASE(security_hook_kind),
    KTEST_CASE(xdp_dispatcher_records),
    KTEST_CASE(dispatcher_full),
};

}  // namespace

KTEST_SUITE(bpf_trampoline, cases);
