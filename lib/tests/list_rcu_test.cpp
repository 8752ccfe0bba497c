// Lists read under RCU: additions at either end appear in order to a walk,
// and a removed node still leads a reader standing on it back into the list.
#include "nolvo/ktest.h"
#include "nolvo/rculist.h"

namespace {

struct item {
  struct list_head link;
  int v;
};

// The values a reader's walk sees, as decimal digits (at most 9 items).
int walk(struct list_head *head) {
  int seen = 0;
  struct item *it;
  list_for_each_entry_rcu(it, head, link) seen = seen * 10 + it->v;
  return seen;
}

void t_list_rcu(struct ktest *t) {
  LIST_HEAD(head);
  struct item a{{}, 1}, b{{}, 2}, c{{}, 3}, d{{}, 4};
  KT_EXPECT_EQ(t, walk(&head), 0);
  list_add_tail_rcu(&b.link, &head);
  list_add_tail_rcu(&c.link, &head);
  list_add_rcu(&a.link, &head);
  KT_EXPECT_EQ(t, walk(&head), 123);
  // A reader standing on b when it goes on to c, then the end.
  list_del_rcu(&b.link);
  KT_EXPECT_EQ(t, walk(&head), 13);
  KT_EXPECT_EQ(t, list_entry(b.link.next, struct item, link), &c);
  KT_EXPECT_EQ(t, b.link.prev, LIST_POISON2);
  list_add_tail_rcu(&d.link, &head);
  KT_EXPECT_EQ(t, walk(&head), 134);
  KT_EXPECT_EQ(t, head.prev, &d.link);
  list_del_rcu(&a.link);
  list_del_rcu(&c.link);
  list_del_rcu(&d.link);
  KT_EXPECT_TRUE(t, list_empty(&head));
}

const struct ktest_case list_rcu_cases[] = {KTEST_CASE(t_list_rcu)};

} // namespace

KTEST_SUITE(list_rcu, list_rcu_cases);
