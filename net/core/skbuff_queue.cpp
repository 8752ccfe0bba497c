// Socket buffers: locked queues and red-black tree queues.
//
// The queue lock keeps interrupts off, so producers in interrupt context
// and consumers in task context may share a queue.
#include "net/skbuff.h"
#include "nolvo/rbtree.h"

// Wraps the unlocked queue helpers in the queue's own lock, so an insertion, removal or relink is
// one step to other users of that queue. The unlocked purge and the tree variant take no lock, so
// their callers must keep others away.
void skb_queue_head(struct skb_queue *q, struct skbuff *nskb) {
  spin_guard_irqsave g(&q->lock);
  __skb_queue_head(q, nskb);
}

void skb_queue_tail(struct skb_queue *q, struct skbuff *nskb) {
  spin_guard_irqsave g(&q->lock);
  __skb_queue_tail(q, nskb);
}

struct skbuff *skb_dequeue(struct skb_queue *q) {
  spin_guard_irqsave g(&q->lock);
  return __skb_dequeue(q);
}

struct skbuff *skb_dequeue_tail(struct skb_queue *q) {
  spin_guard_irqsave g(&q->lock);
  return __skb_dequeue_tail(q);
}

void skb_unlink(struct skbuff *skb, struct skb_queue *q) {
  spin_guard_irqsave g(&q->lock);
  __skb_unlink(skb, q);
}

void skb_append(struct skbuff *old, struct skbuff *nskb, struct skb_queue *q) {
  spin_guard_irqsave g(&q->lock);
  __skb_queue_after(q, old, nskb);
}

// Takes the lock anew for each buffer: kfree_skb runs outside it, and a buffer queued meanwhile is
// freed too.
void skb_queue_purge(struct skb_queue *q) {
  struct skbuff *skb;
  while ((skb = skb_dequeue(q)) != nullptr) kfree_skb(skb);
}

void __skb_queue_purge(struct skb_queue *q) {
  struct skbuff *skb;
  while ((skb = __skb_dequeue(q)) != nullptr) kfree_skb(skb);
}

unsigned int skb_rbtree_free_all(struct rb_tree_root *root) {
  unsigned int sum = 0;
  struct rb_tree_node *node = rb_first(root);
  while (node) {
    struct skbuff *skb = rb_entry(node, struct skbuff, tree_node);
    // Step on before the erase, while this node's links still lead to its successor.
    node = rb_next(node);
    rb_erase(&skb->tree_node, root);
    sum += skb->true_size;
    kfree_skb(skb);
  }
  return sum;
}
