// Lock-free lists: a push tells whether the list was empty; taking all
// gives the nodes newest first; taking the first; reversing a chain.
#include "nolvo/ktest.h"
#include "nolvo/llist.h"

static void t_llist(struct ktest *t) {
  struct llist_node nodes[4];
  struct llist_head head = LLIST_HEAD_INIT(head);
  KT_EXPECT_TRUE(t, llist_empty(&head));
  KT_EXPECT_EQ(t, llist_del_first(&head), (struct llist_node *)nullptr);
  KT_EXPECT_EQ(t, llist_del_all(&head), (struct llist_node *)nullptr);
  KT_EXPECT_TRUE(t, llist_add(&nodes[0], &head));   // was empty
  KT_EXPECT_FALSE(t, llist_add(&nodes[1], &head));
  // A batch: nodes[2] -> nodes[3] in front.
  nodes[2].next = &nodes[3];
  KT_EXPECT_FALSE(t, llist_add_batch(&nodes[2], &nodes[3], &head));
  KT_EXPECT_EQ(t, llist_del_first(&head), &nodes[2]);
  struct llist_node *all = llist_del_all(&head);
  KT_EXPECT_TRUE(t, llist_empty(&head));
  const struct llist_node *expect[] = {&nodes[3], &nodes[1], &nodes[0]};
  unsigned int i = 0;
  for (struct llist_node *n = all; n; n = n->next, i++) KT_EXPECT_EQ(t, n, i < 3 ? expect[i] : nullptr);
  KT_EXPECT_EQ(t, i, 3u);
  struct llist_node *oldest_first = llist_reverse_order(all);
  KT_EXPECT_EQ(t, oldest_first, &nodes[0]);
  KT_EXPECT_EQ(t, oldest_first->next, &nodes[1]);
  KT_EXPECT_EQ(t, oldest_first->next->next, &nodes[3]);
  KT_EXPECT_EQ(t, oldest_first->next->next->next, (struct llist_node *)nullptr);
  KT_EXPECT_EQ(t, llist_reverse_order(nullptr), (struct llist_node *)nullptr);
}

static const struct ktest_case llist_cases[] = {KTEST_CASE(t_llist)};
KTEST_SUITE(llist, llist_cases);
