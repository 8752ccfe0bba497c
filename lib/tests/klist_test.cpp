// Counted lists: the callbacks run on joining and on the last reference;
// an iterator parked on a deleted node walks on to the next live one and
// lets the node go only then; walks skip dead nodes both ways; a remover
// sleeps until the node has really left the list.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/klist.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"

namespace {

struct item {
  struct klist_node node;
  char name;
  int gets, puts;
};

void item_get(struct klist_node *n) { container_of(n, struct item, node)->gets++; }
void item_put(struct klist_node *n) { container_of(n, struct item, node)->puts++; }

char name_of(struct klist_node *n) { return n ? container_of(n, struct item, node)->name : '-'; }

// The names a full forward or backward walk sees.
void walk(struct klist *k, char *out, bool forward) {
  struct klist_iter it;
  klist_iter_init(k, &it);
  int n = 0;
  while (struct klist_node *node = forward ? klist_next(&it) : klist_prev(&it)) out[n++] = name_of(node);
  out[n] = 0;
  klist_iter_exit(&it);
}

void t_order_and_callbacks(struct ktest *t) {
  static struct klist k;
  klist_init(&k, item_get, item_put);
  static item a, b, c, d;
  a = {{}, 'a', 0, 0};
  b = {{}, 'b', 0, 0};
  c = {{}, 'c', 0, 0};
  d = {{}, 'd', 0, 0};
  klist_add_tail(&b.node, &k);
  klist_add_head(&a.node, &k);
  klist_add_behind(&d.node, &b.node);
  klist_add_before(&c.node, &d.node);
  char seen[8];
  walk(&k, seen, true);
  KT_EXPECT_STREQ(t, seen, "abcd");
  walk(&k, seen, false);
  KT_EXPECT_STREQ(t, seen, "dcba");
  KT_EXPECT_EQ(t, a.gets + b.gets + c.gets + d.gets, 4);
  KT_EXPECT_EQ(t, a.puts + b.puts + c.puts + d.puts, 0);  // walks gave back what they took

  // Nobody holds c: deleting it releases it at once.
  klist_del(&c.node);
  KT_EXPECT_EQ(t, c.puts, 1);
  KT_EXPECT_FALSE(t, klist_node_attached(&c.node));
  walk(&k, seen, false);
  KT_EXPECT_STREQ(t, seen, "dba");

  // An iterator cannot start at a node whose count is gone.
  struct klist_iter it;
  klist_iter_init_node(&k, &it, &c.node);
  KT_EXPECT_TRUE(t, it.i_cur == nullptr);
  KT_EXPECT_EQ(t, name_of(klist_next(&it)), 'a');
  klist_iter_exit(&it);
  item *rest[] = {&a, &b, &d};
  for (item *x : rest) klist_del(&x->node);
  KT_EXPECT_TRUE(t, list_empty(&k.k_list));
}

void t_iterator_parked_on_deleted_node(struct ktest *t) {
  static struct klist k;
  klist_init(&k, item_get, item_put);
  static item a, b, c;
  a = {{}, 'a', 0, 0};
  b = {{}, 'b', 0, 0};
  c = {{}, 'c', 0, 0};
  item *all[] = {&a, &b, &c};
  for (item *x : all) klist_add_tail(&x->node, &k);

  struct klist_iter it;
  klist_iter_init(&k, &it);
  KT_EXPECT_EQ(t, name_of(klist_next(&it)), 'a');
  KT_EXPECT_EQ(t, name_of(klist_next(&it)), 'b');
  klist_del(&b.node);
  // The iterator's reference keeps b linked, dead, and its put waits.
  KT_EXPECT_EQ(t, b.puts, 0);
  KT_EXPECT_TRUE(t, klist_node_attached(&b.node));
  char seen[8];
  walk(&k, seen, true);
  KT_EXPECT_STREQ(t, seen, "ac");  // other walks skip it
  // Moving on reaches c and lets b go.
  KT_EXPECT_EQ(t, name_of(klist_next(&it)), 'c');
  KT_EXPECT_EQ(t, b.puts, 1);
  KT_EXPECT_FALSE(t, klist_node_attached(&b.node));
  KT_EXPECT_TRUE(t, klist_next(&it) == nullptr);
  klist_iter_exit(&it);
  klist_del(&a.node);
  klist_del(&c.node);
}

struct remover {
  struct klist_node *node;
  volatile bool done;
};

int remove_body(void *arg) {
  struct remover *r = (struct remover *)arg;
  klist_remove(r->node);
  r->done = true;
  return 0;
}

void t_remove_waits_for_iterator(struct ktest *t) {
  static struct klist k;
  klist_init(&k, item_get, item_put);
  static item a, b;
  a = {{}, 'a', 0, 0};
  b = {{}, 'b', 0, 0};
  klist_add_tail(&a.node, &k);
  klist_add_tail(&b.node, &k);
  struct klist_iter it;
  klist_iter_init(&k, &it);
  KT_EXPECT_EQ(t, name_of(klist_next(&it)), 'a');

  static struct remover r;
  r = {&a.node, false};
  struct task_struct *task = kthread_run(remove_body, &r, "klist-remove");
  KT_ASSERT_TRUE(t, !IS_ERR(task));
  for (int i = 0; i < 20; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_FALSE(t, r.done);  // a is still held by the iterator
  KT_EXPECT_EQ(t, name_of(klist_next(&it)), 'b');
  for (int i = 0; i < 100 && !r.done; i++) schedule_timeout_uninterruptible(1);
  KT_EXPECT_TRUE(t, r.done);
  KT_EXPECT_EQ(t, a.puts, 1);
  klist_iter_exit(&it);
  klist_del(&b.node);
}

const struct ktest_case klist_cases[] = {
    KTEST_CASE(t_order_and_callbacks),
    KTEST_CASE(t_iterator_parked_on_deleted_node),
    KTEST_CASE(t_remove_waits_for_iterator),
};

} // namespace

KTEST_SUITE(klist, klist_cases);
