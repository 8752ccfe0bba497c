// Tests of red-black trees, interval trees and timer queues: random
// sequences against simple models with the colour rules, black heights,
// parent links, order, cached leftmost nodes and augmented values checked
// after every step, and the edge cases of each.
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/kernel.h"
#include "nolvo/interval_tree.h"
#include "nolvo/rbtree_augmented.h"
#include "nolvo/timerqueue.h"

namespace {

// Each random case keeps a flag or queued state and an insertion number beside every node, changes
// one node per step and then compares the structure with that record. check_tree_shape, built on
// the recursive check_rb, is shared by all three kinds of container, since interval trees and
// timer queues are red-black trees underneath. On top of it, check_keyed adds the walks of plain
// trees, check_intervals the cached and augmented data, and check_query compares overlap searches
// with a full scan. The edge cases use small fixed inputs with known answers. next_seq is shared
// and only grows, so it orders equal keys in each container.
struct ktest_rng rng = {0xdeadbeef};
u32 rnd() { return ktest_rng_next(&rng); }
u32 rnd_below(u32 n) { return rnd() % n; }

const struct rb_tree_node *const NO_NODE = nullptr;

// ---- red-black invariants, for any tree ----

struct rb_check {
  // count gathers the nodes visited, so the caller can tell whether some were lost.
  struct ktest *t;
  unsigned int count;
  bool ok;
};

// Black height of the subtree, or -1 on a broken rule.
int check_rb(rb_check *c, const struct rb_tree_node *node, const struct rb_tree_node *parent) {
  // An empty subtree counts as height 1, which keeps every valid height positive and leaves -1
  // free for failure. In the seven-key tree of t_rbtree_shape, node 1 gives 2, red 4 also gives 2,
  // and the black root 2 gives 3.
  if (!node) return 1;
  c->count++;
  // The parent pointer and the colour share one word. Bit 1 belongs to neither and has to stay
  // clear.
  if (rb_parent(node) != parent || (node->parent_colour & 2)) {
    KT_FAIL(c->t, "node %p: parent word %lx, want parent %p", node, node->parent_colour, parent);
    c->ok = false;
    return -1;
  }
  // Looking at the children is enough: a red node under a red parent is caught when the parent is
  // visited.
  if (rb_is_red(node) && ((node->left && rb_is_red(node->left)) || (node->right && rb_is_red(node->right)))) {
    KT_FAIL(c->t, "red node %p has a red child", node);
    c->ok = false;
    return -1;
  }
  int left = check_rb(c, node->left, node);
  int right = check_rb(c, node->right, node);
  // The fault was already reported further down, so it is only passed up.
  if (left < 0 || right < 0) return -1;
  if (left != right) {
    KT_FAIL(c->t, "node %p: black heights %d and %d", node, left, right);
    c->ok = false;
    return -1;
  }
  return left + (rb_is_black(node) ? 1 : 0);
}

bool check_tree_shape(struct ktest *t, const struct rb_tree_root *root, unsigned int want_count) {
  rb_check c = {t, 0, true};
  // check_rb does not test the root's colour, so that rule is checked here.
  if (root->node && rb_is_red(root->node)) {
    KT_FAIL(t, "red root");
    return false;
  }
  check_rb(&c, root->node, nullptr);
  // A subtree that was dropped can leave a valid tree behind; only the count against the model
  // shows it.
  if (c.ok && c.count != want_count) {
    KT_FAIL(t, "tree holds %u nodes, want %u", c.count, want_count);
    return false;
  }
  return c.ok;
}

// ---- plain trees ----

struct keyed {
  struct rb_tree_node rb;
  u32 key;
  u32 seq;  // insertion order: equal keys keep it
  // The model's view of membership, kept by the cases themselves and not read from the node.
  bool in_tree;
  bool visited;
};

constexpr unsigned int NODES = 400;
keyed nodes[NODES];
u32 next_seq;

// Null gives null, so walk results can be passed straight in.
keyed *K(const struct rb_tree_node *rb) { return rb ? rb_entry(rb, keyed, rb) : nullptr; }

// A strict order: two nodes in the tree never share a seq, so exactly one of them comes first.
bool before(const keyed *a, const keyed *b) {
  return a->key < b->key || (a->key == b->key && a->seq < b->seq);
}

void insert_keyed(struct rb_tree_root *root, keyed *n) {
  // link is the address of the child pointer to fill, parent the node that holds it. Both are
  // needed, since the new node is hooked in by hand before rebalancing.
  struct rb_tree_node **link = &root->node, *parent = nullptr;
  while (*link) {
    parent = *link;
    // Equal keys go right, which puts a new node behind the older ones with the same key.
    link = n->key < K(parent)->key ? &parent->left : &parent->right;
  }
  n->seq = next_seq++;
  n->in_tree = true;
  // Linking comes first; the colouring step then starts from the new node and may rotate up to the
  // root.
  rb_link_node(&n->rb, parent, link);
  rb_insert_color(&n->rb, root);
}

// Order, neighbours in both directions and post-order against the model.
bool check_keyed(struct ktest *t, const struct rb_tree_root *root) {
  unsigned int in_tree = 0;
  for (auto &n : nodes) in_tree += n.in_tree;
  if (!check_tree_shape(t, root, in_tree)) return false;

  unsigned int count = 0;
  const keyed *prev = nullptr;
  for (const struct rb_tree_node *rb = rb_first(root); rb; rb = rb_next(rb)) {
    const keyed *n = K(rb);
    // The order is strict, so a node returned twice in a row fails as well.
    if (!n->in_tree || (prev && !before(prev, n))) {
      KT_FAIL(t, "in-order walk: %u/%u after %u/%u", n->key, n->seq, prev ? prev->key : 0, prev ? prev->seq : 0);
      return false;
    }
    prev = n;
    count++;
  }
  // The node where the forward walk ended must be what rb_last finds; in an empty tree both are
  // null.
  if (count != in_tree || (prev ? &prev->rb : nullptr) != rb_last(root)) {
    KT_FAIL(t, "in-order walk saw %u of %u nodes", count, in_tree);
    return false;
  }
  count = 0;
  for (const struct rb_tree_node *rb = rb_last(root); rb; rb = rb_prev(rb)) count++;
  if (count != in_tree) {
    KT_FAIL(t, "reverse walk saw %u of %u nodes", count, in_tree);
    return false;
  }
  // Post-order: each node once, after both of its children.
  for (auto &n : nodes) n.visited = false;
  count = 0;
  for (struct rb_tree_node *rb = rb_first_postorder(root); rb; rb = rb_next_postorder(rb)) {
    keyed *n = K(rb);
    if (n->visited || (rb->left && !K(rb->left)->visited) || (rb->right && !K(rb->right)->visited)) {
      KT_FAIL(t, "post-order visits %u/%u out of turn", n->key, n->seq);
      return false;
    }
    n->visited = true;
    count++;
  }
  if (count != in_tree) {
    KT_FAIL(t, "post-order saw %u of %u nodes", count, in_tree);
    return false;
  }
  return true;
}

void t_rbtree_random(struct ktest *t) {
  struct rb_tree_root root = RB_ROOT;
  memset(nodes, 0, sizeof(nodes));
  for (auto &n : nodes) RB_CLEAR_NODE(&n.rb);
  for (unsigned int step = 0; step < 12000; step++) {
    keyed *n = &nodes[rnd_below(NODES)];
    // A free record is inserted on 5 of 8 draws, and a record in the tree is erased on 7 of 8 and
    // replaced on the other. The tree therefore settles near 5/12 of the records, about 167 of
    // 400.
    u32 op = rnd_below(8);
    if (!n->in_tree && op < 5) {
      n->key = rnd_below(3) ? rnd_below(1000) : rnd_below(20);  // many equal keys too
      insert_keyed(&root, n);
    } else if (n->in_tree && op < 7) {
      rb_erase(&n->rb, &root);
      RB_CLEAR_NODE(&n->rb);
      n->in_tree = false;
    } else if (n->in_tree) {
      // Replace by a free record with the same key and place.
      keyed *spare = nullptr;
      for (auto &s : nodes)
        if (!s.in_tree) spare = &s;
      if (!spare) continue;
      spare->key = n->key;
      // With the same key and seq the spare takes exactly the old node's place in the order, so no
      // search or rebalancing is needed.
      spare->seq = n->seq;
      spare->in_tree = true;
      // Both variants must leave the same tree behind, so either is followed by the same checks.
      if (rnd_below(2))
        rb_replace_node(&n->rb, &spare->rb, &root);
      else
        rb_replace_node_rcu(&n->rb, &spare->rb, &root);
      RB_CLEAR_NODE(&n->rb);
      n->in_tree = false;
    }
    if (!check_keyed(t, &root)) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
  }
  // Free everything in post-order without rebalancing.
  unsigned int freed = 0;
  struct rb_tree_node *rb = rb_first_postorder(&root);
  while (rb) {
    // The successor must be fetched before the node is overwritten, as finding it reads the node's
    // parent link.
    struct rb_tree_node *next = rb_next_postorder(rb);
    // Only the embedded links are destroyed; in_tree lies outside them and is still usable. If the
    // walk came back to a finished node, it would follow the filler.
    memset(rb, 0x5a, sizeof(*rb));  // the node may be reused at once
    K(rb)->in_tree = false;
    freed++;
    rb = next;
  }
  unsigned int left = 0;
  for (auto &n : nodes) left += n.in_tree;
  KT_EXPECT_EQ(t, left, 0u);
  // Guards against the loop passing because the tree happened to be empty.
  KT_EXPECT_GT(t, freed, 0u);
}

void t_rbtree_shape(struct ktest *t) {
  struct rb_tree_root root = RB_ROOT;
  memset(nodes, 0, sizeof(nodes));
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_first(&root), NO_NODE);
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_last(&root), NO_NODE);
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_first_postorder(&root), NO_NODE);
  // Insertion order fixes the shape: 3 rotates 2 to the top, 4 only recolours, 5 rotates 4 above 3
  // and 5, 6 recolours 4 to red, and 7 rotates 6 above 5 and 7. nodes[0] is left out so that
  // position and key agree.
  for (u32 k = 1; k <= 7; k++) {
    nodes[k].key = k;
    insert_keyed(&root, &nodes[k]);
  }
  // 2 at the root (black) with 1 (black) on its left and 4 (red) on its
  // right; 4 has the black children 3 and 6; 6 has the red children 5 and 7.
  struct rb_tree_node *r = root.node;
  KT_ASSERT_TRUE(t, r && K(r)->key == 2 && rb_is_black(r));
  KT_EXPECT_TRUE(t, K(r->left)->key == 1 && rb_is_black(r->left));
  struct rb_tree_node *four = r->right;
  KT_ASSERT_TRUE(t, four && K(four)->key == 4 && rb_is_red(four));
  KT_EXPECT_TRUE(t, K(four->left)->key == 3 && rb_is_black(four->left));
  struct rb_tree_node *six = four->right;
  KT_ASSERT_TRUE(t, six && K(six)->key == 6 && rb_is_black(six));
  KT_EXPECT_TRUE(t, K(six->left)->key == 5 && rb_is_red(six->left));
  KT_EXPECT_TRUE(t, K(six->right)->key == 7 && rb_is_red(six->right));

  // Ends and the cleared state.
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_next(&nodes[7].rb), NO_NODE);
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_prev(&nodes[1].rb), NO_NODE);
  // A cleared node belongs to no tree, so both neighbours must be null, not whatever its links
  // would lead to.
  RB_CLEAR_NODE(&nodes[9].rb);
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_next(&nodes[9].rb), NO_NODE);
  KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_prev(&nodes[9].rb), NO_NODE);

  // Erasing in several orders keeps the rules and the first node.
  static const u32 orders[][7] = {{4, 2, 6, 1, 7, 3, 5}, {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}};
  for (const auto &order : orders) {
    for (u32 k = 1; k <= 7; k++) {
      // The first round uses the tree built above; later rounds refill it, because the previous
      // order erased all seven.
      if (!nodes[k].in_tree) {
        nodes[k].key = k;
        insert_keyed(&root, &nodes[k]);
      }
    }
    for (u32 k : order) {
      rb_erase(&nodes[k].rb, &root);
      nodes[k].in_tree = false;
      if (!check_keyed(t, &root)) return;
      // Smallest key still present, found by scanning the model; 0 means the tree is empty.
      u32 first = 0;
      for (u32 j = 1; j <= 7; j++)
        if (nodes[j].in_tree) {
          first = j;
          break;
        }
      KT_EXPECT_EQ(t, (const struct rb_tree_node *)rb_first(&root),
                   first ? (const struct rb_tree_node *)&nodes[first].rb : NO_NODE);
    }
  }
}

// ---- interval trees ----

struct interval {
  struct interval_tree_node it;
  u32 seq;
  bool in_tree;
};
interval intervals[300];

interval *I(struct interval_tree_node *n) { return container_of(n, interval, it); }

// Recomputes the largest high of the subtree and compares it with the stored one. Searches use
// this value to skip subtrees that end too early, so a stale one would lose results.
u32 check_subtree_high(struct ktest *t, const struct rb_tree_node *rb, bool *ok) {
  if (!rb) return 0;
  const struct interval_tree_node *n = rb_entry(rb, struct interval_tree_node, rb);
  u32 max = n->high;
  u32 l = check_subtree_high(t, rb->left, ok), r = check_subtree_high(t, rb->right, ok);
  if (rb->left && l > max) max = l;
  if (rb->right && r > max) max = r;
  if (n->subtree_high != max) {
    KT_FAIL(t, "[%u,%u]: subtree_high %u, want %u", n->low, n->high, n->subtree_high, max);
    *ok = false;
  }
  // Returns the stored value, not the recomputed one, so a single wrong node is not reported again
  // at each ancestor that agrees with it.
  return n->subtree_high;
}

bool check_intervals(struct ktest *t, struct rb_tree_root_cached *root) {
  unsigned int in_tree = 0;
  for (auto &i : intervals) in_tree += i.in_tree;
  if (!check_tree_shape(t, &root->root, in_tree)) return false;
  bool ok = true;
  check_subtree_high(t, root->root.node, &ok);
  // The cached pointer must follow each insert and removal at the low end, including the change to
  // null when the tree empties.
  if (root->leftmost != rb_first(&root->root)) {
    KT_FAIL(t, "cached leftmost is stale");
    ok = false;
  }
  return ok;
}

void insert_interval(struct rb_tree_root_cached *root, interval *i, u32 low, u32 high) {
  // The bounds have to be set before the insert, which sorts by low and carries high up the tree.
  i->it.low = low;
  i->it.high = high;
  i->seq = next_seq++;
  i->in_tree = true;
  interval_tree_insert(&i->it, root);
}

// The query's results against a brute-force scan: in order of low, equal
// lows in insertion order.
bool check_query(struct ktest *t, struct rb_tree_root_cached *root, u32 low, u32 high) {
  const interval *last = nullptr;
  unsigned int got = 0;
  for (struct interval_tree_node *n = interval_tree_iter_first(root, low, high); n;
       n = interval_tree_iter_next(n, low, high)) {
    interval *i = I(n);
    // Bounds are inclusive: two intervals overlap when each starts no later than the other ends.
    if (!i->in_tree || n->low > high || n->high < low) {
      KT_FAIL(t, "query [%u,%u] returned [%u,%u]", low, high, n->low, n->high);
      return false;
    }
    if (last && (last->it.low > n->low || (last->it.low == n->low && last->seq > i->seq))) {
      KT_FAIL(t, "query [%u,%u] out of order", low, high);
      return false;
    }
    last = i;
    got++;
  }
  unsigned int want = 0;
  for (auto &i : intervals) want += i.in_tree && i.it.low <= high && i.it.high >= low;
  // The results are already known to overlap and to come in order, so a count that differs points
  // to missing or repeated ones.
  if (got != want) {
    KT_FAIL(t, "query [%u,%u]: %u results, want %u", low, high, got, want);
    return false;
  }
  return true;
}

void t_interval_random(struct ktest *t) {
  struct rb_tree_root_cached root = RB_ROOT_CACHED;
  memset(intervals, 0, sizeof(intervals));
  for (unsigned int step = 0; step < 10000; step++) {
    interval *i = &intervals[rnd_below(ARRAY_SIZE(intervals))];
    // A free interval is inserted two times in three and a present one is always removed, so about
    // 120 of the 300 are in the tree at a time.
    if (!i->in_tree && rnd_below(3)) {
      u32 low = rnd_below(2000);
      // Mostly short intervals, with some long enough to span many others, so that a subtree's
      // maximum often comes from a node far from its right edge.
      u32 len = rnd_below(4) ? rnd_below(50) : rnd_below(800);
      insert_interval(&root, i, low, low + len);
    } else if (i->in_tree) {
      interval_tree_remove(&i->it, &root);
      i->in_tree = false;
    }
    if (!check_intervals(t, &root)) {
      KT_FAIL(t, "after step %u", step);
      return;
    }
    // Intervals end at 2798 at most, so some queries start past all of them and must find nothing.
    u32 a = rnd_below(2900), b = a + (rnd_below(3) ? rnd_below(30) : rnd_below(600));
    if (!check_query(t, &root, a, b)) return;
  }
  // The extremes of the 32-bit space.
  interval *spare = &intervals[0];
  while (spare->in_tree) spare++;
  // The end is the largest 32-bit value, where any computation of high + 1 would wrap to 0.
  insert_interval(&root, spare, 0xFFFFFFF0u, 0xFFFFFFFFu);
  KT_EXPECT_TRUE(t, check_query(t, &root, 0xFFFFFFFFu, 0xFFFFFFFFu));
  KT_EXPECT_TRUE(t, check_query(t, &root, 0, 0xFFFFFFFFu));
}

void t_interval_edges(struct ktest *t) {
  struct rb_tree_root_cached root = RB_ROOT_CACHED;
  memset(intervals, 0, sizeof(intervals));
  KT_EXPECT_TRUE(t, interval_tree_iter_first(&root, 0, 100) == nullptr);
  insert_interval(&root, &intervals[0], 1, 5);
  insert_interval(&root, &intervals[1], 3, 4);
  insert_interval(&root, &intervals[2], 10, 20);
  // All three overlap [4,10]: the first two contain 4, and the last touches it only at 10.
  struct interval_tree_node *n = interval_tree_iter_first(&root, 4, 10);
  KT_ASSERT_TRUE(t, n == &intervals[0].it);
  n = interval_tree_iter_next(n, 4, 10);
  KT_ASSERT_TRUE(t, n == &intervals[1].it);
  n = interval_tree_iter_next(n, 4, 10);
  KT_ASSERT_TRUE(t, n == &intervals[2].it);
  KT_EXPECT_TRUE(t, interval_tree_iter_next(n, 4, 10) == nullptr);
  // [6,9] falls into the gap between 5 and 10.
  KT_EXPECT_TRUE(t, interval_tree_iter_first(&root, 6, 9) == nullptr);
  // Closed intervals: [5,5] overlaps [1,5].
  KT_EXPECT_TRUE(t, interval_tree_iter_first(&root, 5, 5) == &intervals[0].it);
  KT_EXPECT_TRUE(t, interval_tree_iter_first(&root, 21, 30) == nullptr);
  interval_tree_remove(&intervals[0].it, &root);
  intervals[0].in_tree = false;
  // The removed interval was the leftmost, so the cache has to move on to [3,4].
  KT_EXPECT_TRUE(t, root.leftmost == &intervals[1].it.rb);
  KT_EXPECT_TRUE(t, check_intervals(t, &root));
}

// ---- timer queues ----

struct timer {
  struct timerqueue_node node;
  u32 seq;
};
timer timers[256];

bool timer_before(const timer *a, const timer *b) {
  return a->node.expiry < b->node.expiry || (a->node.expiry == b->node.expiry && a->seq < b->seq);
}

void t_timerqueue_random(struct ktest *t) {
  struct timerqueue_head head = TIMERQUEUE_HEAD_INIT;
  for (auto &tm : timers) timerqueue_init(&tm.node);
  for (unsigned int step = 0; step < 10000; step++) {
    timer *tm = &timers[rnd_below(ARRAY_SIZE(timers))];
    if (!timerqueue_node_queued(&tm->node)) {
      s64 expiry = (s64)rnd_below(500) - 250;
      // One expiry in ten is the largest or smallest 64-bit value; a comparison by subtraction
      // would overflow on these. The minimum is written as -max - 1 because its magnitude does not
      // fit the type.
      if (!rnd_below(10)) expiry = rnd_below(2) ? (s64)0x7FFFFFFFFFFFFFFFLL : -(s64)0x7FFFFFFFFFFFFFFFLL - 1;
      tm->node.expiry = expiry;
      tm->seq = next_seq++;
      // The add must report true only when the new timer becomes the first. An equal expiry
      // already queued makes it false, since the newer seq sorts behind.
      bool earliest = true;
      for (auto &o : timers)
        if (&o != tm && timerqueue_node_queued(&o.node) && !timer_before(tm, &o)) earliest = false;
      KT_EXPECT_EQ(t, timerqueue_add(&head, &tm->node), earliest);
    } else {
      unsigned int queued = 0;
      for (auto &o : timers) queued += timerqueue_node_queued(&o.node);
      // The return value tells whether timers remain. queued was counted with this one still in,
      // hence more than 1.
      KT_EXPECT_EQ(t, timerqueue_del(&head, &tm->node), queued > 1);
      KT_EXPECT_FALSE(t, timerqueue_node_queued(&tm->node));
    }
    // Iteration from the earliest gives the model's order.
    const timer *prev = nullptr;
    unsigned int n = 0, queued = 0;
    for (auto &o : timers) queued += timerqueue_node_queued(&o.node);
    for (struct timerqueue_node *q = timerqueue_getnext(&head); q; q = timerqueue_iterate_next(q)) {
      const timer *cur = container_of(q, timer, node);
      if (prev && !timer_before(prev, cur)) {
        KT_FAIL(t, "step %u: timers out of order", step);
        return;
      }
      prev = cur;
      n++;
    }
    // The timers' tree gets the same colour and height checks as the plain ones.
    if (n != queued || !check_tree_shape(t, &head.rb_root.root, queued)) {
      KT_FAIL(t, "step %u: %u timers iterated, %u queued", step, n, queued);
      return;
    }
  }
  KT_EXPECT_TRUE(t, timerqueue_iterate_next(nullptr) == nullptr);
}

void t_timerqueue_edges(struct ktest *t) {
  struct timerqueue_head head;
  timerqueue_init_head(&head);
  timer a, b;
  timerqueue_init(&a.node);
  timerqueue_init(&b.node);
  a.node.expiry = b.node.expiry = 100;
  KT_EXPECT_TRUE(t, timerqueue_add(&head, &a.node));
  KT_EXPECT_FALSE(t, timerqueue_add(&head, &b.node));  // equal expiry queues behind
  KT_EXPECT_TRUE(t, timerqueue_getnext(&head) == &a.node);
  KT_EXPECT_TRUE(t, timerqueue_iterate_next(&a.node) == &b.node);
  KT_EXPECT_TRUE(t, timerqueue_del(&head, &a.node));
  KT_EXPECT_TRUE(t, timerqueue_getnext(&head) == &b.node);
  // Nothing is left to expire, so the result is false.
  KT_EXPECT_FALSE(t, timerqueue_del(&head, &b.node));  // the last one
  KT_EXPECT_TRUE(t, timerqueue_getnext(&head) == nullptr);

  // Deleting a node that is in no queue warns and leaves the queue intact.
  KT_EXPECT_TRUE(t, timerqueue_add(&head, &a.node));
  char buf[1024];
  struct ktest_capture cap;
  // Captures the expected warning so its text can be checked. The capture ends before the
  // expectations run, so their own messages stay out of buf.
  ktest_capture_begin(&cap, buf, sizeof(buf));
  bool left = timerqueue_del(&head, &b.node);
  ktest_capture_end(&cap);
  // The refused delete still reports that a timer is queued, namely a.
  KT_EXPECT_TRUE(t, left);
  KT_EXPECT_TRUE(t, strstr(buf, "WARNING") != nullptr);
  KT_EXPECT_TRUE(t, timerqueue_getnext(&head) == &a.node);
  KT_EXPECT_TRUE(t, check_tree_shape(t, &head.rb_root.root, 1));
  KT_EXPECT_FALSE(t, timerqueue_del(&head, &a.node));
}

// Modules that do their own augmented unlinking rebalance through the kernel.
void t_rbtree_exported(struct ktest *t) {
  static const struct ktest_export names[] = {KTEST_EXPORT(__rb_erase_color)};
  ktest_expect_exported(t, names);
}

const struct ktest_case rbtree_cases[] = {
    KTEST_CASE(t_rbtree_random),     KTEST_CASE(t_rbtree_shape),       KTEST_CASE(t_interval_random),
    KTEST_CASE(t_interval_edges),    KTEST_CASE(t_timerqueue_random), KTEST_CASE(t_timerqueue_edges),
    KTEST_CASE(t_rbtree_exported),
};

} // namespace

KTEST_SUITE(rbtree, rbtree_cases);
