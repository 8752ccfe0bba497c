// Extended-match trees with one test match kind: refusals of malformed
// trees, the replay after a kind's module was loaded, evaluation of nested
// lists (and, or, invert), the container depth limit and the dump.
#include "net/ematch.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// The test kind: a simple element holding bit number b matches packets
// whose mark has bit b set.
int mark_bit_match(struct skbuff *skb, struct tcf_ematch *m, struct tcf_pkt_info *info) {
  return (skb->mark >> (m->data & 31)) & 1;
}
struct tcf_ematch_ops mark_bit = {.kind = 200, .datalen = 4, .match = mark_bit_match};

// One element of a tree under construction.
struct el {
  u16 kind;
  u16 flags;
  u32 value;
  int data_len;  // bytes of value sent (0 to 4)
};
constexpr u16 AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR, END = TCF_EM_REL_END, INV = TCF_EM_INVERT,
              S = TCF_EM_SIMPLE;
constexpr el leaf(u32 bit, u16 flags) { return {200, (u16)(flags | S), bit, 4}; }
constexpr el container(u32 target, u16 flags) { return {0, flags, target, 4}; }

struct tree_attr {
  struct skbuff *skb = alloc_skb(4096, GFP_KERNEL);
  ~tree_attr() { kfree_skb(skb); }
  struct nlattr *build(u16 count, const el *els, int n) {
    struct nlattr *top = nla_nest_start_noflag(skb, 3);
    struct tcf_ematch_tree_hdr hdr = {count, 0};
    nla_put(skb, TCA_EMATCH_TREE_HDR, sizeof(hdr), &hdr);
    struct nlattr *list = nla_nest_start_noflag(skb, TCA_EMATCH_TREE_LIST);
    for (int i = 0; i < n; i++) {
      u8 buf[12];
      struct tcf_ematch_hdr h = {(u16)i, els[i].kind, els[i].flags, 0};
      memcpy(buf, &h, sizeof(h));
      memcpy(buf + 8, &els[i].value, 4);
      nla_put(skb, i + 1, 8 + els[i].data_len, buf);
    }
    nla_nest_end(skb, list);
    nla_nest_end(skb, top);
    return top;
  }
};

int validate(struct tcf_ematch_tree *tree, u16 count, const el *els, int n) {
  tree_attr a;
  rtnl_lock();
  int err = tcf_em_tree_validate(nullptr, a.build(count, els, n), tree);
  rtnl_unlock();
  return err;
}

int match_mark(struct tcf_ematch_tree *tree, u32 mark) {
  struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
  skb->mark = mark;
  int r = tcf_em_tree_match(skb, tree, nullptr);
  kfree_skb(skb);
  return r;
}

int module_requests;
const char *registers_on_request;
int count_requests(const char *name) {
  module_requests++;
  if (registers_on_request && !strcmp(name, registers_on_request)) tcf_em_register(&mark_bit);
  return 0;
}

void t_refusals(struct ktest *t) {
  KT_ASSERT_EQ(t, tcf_em_register(&mark_bit), 0);
  KT_EXPECT_EQ(t, tcf_em_register(&mark_bit), -EEXIST);
  struct tcf_ematch_ops no_match = {.kind = 201};
  KT_EXPECT_EQ(t, tcf_em_register(&no_match), -EINVAL);
  static const struct {
    u16 count;
    el els[3];
    int n;
    int err;
  } rows[] = {
      {2, {leaf(0, END)}, 1, -EINVAL},                                   // fewer entries than the header says
      {1, {leaf(0, AND), leaf(1, END)}, 2, -EINVAL},                     // more
      {2, {container(0, END), leaf(0, END)}, 2, -EINVAL},                // refers to itself
      {2, {leaf(0, END), container(0, END)}, 2, -EINVAL},                // refers back
      {2, {container(2, END), leaf(0, END)}, 2, -EINVAL},                // past the end
      {2, {{0, END, 1, 2}, leaf(0, END)}, 2, -EINVAL},                   // short container data
      {1, {{200, TCF_EM_REL_MASK | S, 0, 4}}, 1, -EINVAL},               // relation 3
      {1, {{200, S, 0, 2}}, 1, -EINVAL},                                 // shorter than the kind's data
      {1, {{201, S, 0, 4}}, 1, -ENOENT},                                 // no such kind
      {2, {container(1, END), leaf(3, END)}, 2, 0},
  };
  request_module_hook = count_requests;
  for (const auto &r : rows) {
    struct tcf_ematch_tree tree;
    module_requests = 0;
    KT_EXPECT_EQ(t, validate(&tree, r.count, r.els, r.n), r.err);
    KT_EXPECT_EQ(t, module_requests, r.err == -ENOENT ? 1 : 0);
    if (r.err) KT_EXPECT_TRUE(t, tree.matches == nullptr);
    tcf_em_tree_destroy(&tree);
  }
  // A kind whose module registers it: the request is replayed, then works.
  tcf_em_unregister(&mark_bit);
  registers_on_request = "ematch-kind-200";
  struct tcf_ematch_tree tree;
  const el one[] = {leaf(2, END)};
  KT_EXPECT_EQ(t, validate(&tree, 1, one, 1), -EAGAIN);
  KT_EXPECT_EQ(t, validate(&tree, 1, one, 1), 0);
  KT_EXPECT_EQ(t, match_mark(&tree, 4), 1);
  tcf_em_tree_destroy(&tree);
  request_module_hook = nullptr;
  registers_on_request = nullptr;
  tcf_em_unregister(&mark_bit);
}

// A kind that parses its own data: only the elements it accepted are handed
// to its destroy; one refused before or by its change never is.
int parsed_changes, parsed_destroys;
int parsed_change(struct net_namespace *, void *data, int len, struct tcf_ematch *m) {
  u32 v;
  memcpy(&v, data, sizeof(v));
  if (v == 0xdead) return -EINVAL;
  parsed_changes++;
  m->data = (unsigned long)kmalloc(8, GFP_KERNEL);
  return 0;
}
void parsed_destroy(struct tcf_ematch *m) {
  parsed_destroys++;
  // A kind's destroy trusts what its change left.
  if (!m->data) parsed_destroys += 100;
  kfree((void *)m->data);
}
int parsed_match(struct skbuff *, struct tcf_ematch *, struct tcf_pkt_info *) { return 1; }
struct tcf_ematch_ops parsed = {
    .kind = 202, .datalen = 4, .change = parsed_change, .match = parsed_match, .destroy = parsed_destroy};

void t_refused_elements(struct ktest *t) {
  KT_ASSERT_EQ(t, tcf_em_register(&parsed), 0);
  constexpr el ok = {202, END, 1, 4}, ok_and = {202, AND, 1, 4};
  static const struct {
    el els[2];
    int n;
    int err;
    int changes, destroys;
  } rows[] = {
      {{{202, S | END, 1, 4}}, 1, -EINVAL, 0, 0},      // simple flag on a parsing kind
      {{{202, END, 1, 2}}, 1, -EINVAL, 0, 0},          // shorter than the kind's data
      {{{202, END, 0xdead, 4}}, 1, -EINVAL, 0, 0},     // the kind's change refuses
      {{ok_and, {202, END, 1, 2}}, 2, -EINVAL, 1, 1},  // the first stays the kind's
      {{ok}, 1, 0, 1, 1},
  };
  int k = 0;
  for (const auto &r : rows) {
    parsed_changes = parsed_destroys = 0;
    struct tcf_ematch_tree tree;
    KT_EXPECT_EQ(t, validate(&tree, (u16)r.n, r.els, r.n), r.err);
    tcf_em_tree_destroy(&tree);
    KT_EXPECT_EQ(t, parsed_changes, r.changes);
    if (!KT_EXPECT_EQ(t, parsed_destroys, r.destroys)) ktest_note("row %d", k);
    k++;
  }
  tcf_em_unregister(&parsed);
}

void t_evaluation(struct ktest *t) {
  KT_ASSERT_EQ(t, tcf_em_register(&mark_bit), 0);
  // X and (Y or Z), with bits 0, 1, 2 for X, Y, Z; then the same with the
  // container inverted: X and not (Y or Z).
  const el plain[] = {leaf(0, AND), container(2, END), leaf(1, OR), leaf(2, END)};
  const el inverted[] = {leaf(0, AND), container(2, END | INV), leaf(1, OR), leaf(2, END)};
  struct tcf_ematch_tree a, b;
  KT_ASSERT_EQ(t, validate(&a, 4, plain, 4), 0);
  KT_ASSERT_EQ(t, validate(&b, 4, inverted, 4), 0);
  for (u32 mark = 0; mark < 8; mark++) {
    bool x = mark & 1, y = mark & 2, z = mark & 4;
    if (!KT_EXPECT_EQ(t, match_mark(&a, mark), (int)(x && (y || z)))) ktest_note("mark %u", mark);
    if (!KT_EXPECT_EQ(t, match_mark(&b, mark), (int)(x && !(y || z)))) ktest_note("inverted, mark %u", mark);
  }

  // The dump gives back a tree that validates to the same expression.
  struct skbuff *skb = alloc_skb(1024, GFP_KERNEL);
  KT_EXPECT_EQ(t, tcf_em_tree_dump(skb, &b, 3), 0);
  struct tcf_ematch_tree c;
  rtnl_lock();
  KT_EXPECT_EQ(t, tcf_em_tree_validate(nullptr, (struct nlattr *)skb->data, &c), 0);
  rtnl_unlock();
  KT_EXPECT_EQ(t, c.hdr.nmatches, 4);
  for (u32 mark = 0; mark < 8; mark++) KT_EXPECT_EQ(t, match_mark(&c, mark), match_mark(&b, mark));
  kfree_skb(skb);
  tcf_em_tree_destroy(&a);
  tcf_em_tree_destroy(&b);
  tcf_em_tree_destroy(&c);
  // An empty tree matches.
  struct tcf_ematch_tree empty = {};
  KT_EXPECT_EQ(t, match_mark(&empty, 0), 1);
  tcf_em_unregister(&mark_bit);
}

// Containers nested n deep around one leaf.
void t_depth(struct ktest *t) {
  KT_ASSERT_EQ(t, tcf_em_register(&mark_bit), 0);
  static const struct { int depth; int result; } rows[] = {{1, 1}, {32, 1}, {33, -1}};
  for (const auto &r : rows) {
    el *els = (el *)kzalloc(sizeof(el) * (r.depth + 1), GFP_KERNEL);
    for (int i = 0; i < r.depth; i++) els[i] = container((u32)i + 1, END);
    els[r.depth] = leaf(0, END);
    struct tcf_ematch_tree tree;
    KT_ASSERT_EQ(t, validate(&tree, (u16)(r.depth + 1), els, r.depth + 1), 0);
    KT_EXPECT_EQ(t, match_mark(&tree, 1), r.result);
    tcf_em_tree_destroy(&tree);
    kfree(els);
  }
  tcf_em_unregister(&mark_bit);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_refusals),
    KTEST_CASE(t_refused_elements),
    KTEST_CASE(t_evaluation),
    KTEST_CASE(t_depth),
};

}  // namespace

KTEST_SUITE(tc_ematch, cases);
