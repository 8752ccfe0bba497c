// IP fragment queues shared by the IP families: the family descriptor and
// its queue cache, the per-namespace fragment directory (hash table of
// queues and memory account), queue lookup and creation, the insertion of
// fragments into a queue's tree of runs with duplicate and overlap
// detection, the two steps that join a complete datagram, and the
// killing, destruction and directory teardown that free queues.
#include "net/inet_frag.h"
#include "net/sock.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

const u8 ip_frag_ecn_table[16] = {
    0, 0, 0, 0xff,     // Not-ECT alone or with ECT(1)
    0, 0xff, 0, 0xff,  // ECT(0)
    0, 0xff, 3, 0xff,  // CE with ECT(1): set CE
    3, 0xff, 3, 0xff,  // CE with ECT(0) (and ECT(1)): set CE
};

namespace {

inline struct skbuff *skb_of(struct rb_tree_node *n) { return n ? rb_entry(n, struct skbuff, tree_node) : nullptr; }

inline void add_mem(struct fqdir *fqdir, long n) { atomic_long_add(n, &fqdir->mem); }
inline void sub_mem(struct fqdir *fqdir, long n) { atomic_long_sub(n, &fqdir->mem); }

// A fragment that starts a run of its own.
void fragcb_clear(struct skbuff *skb) {
  RB_CLEAR_NODE(&skb->tree_node);
  frag_cb(skb)->next_frag = nullptr;
  frag_cb(skb)->frag_run_len = (int)skb->len;
}

// Appends skb to the last run: it is not in the tree itself.
void fragrun_append_to_last(struct inet_frag_queue *q, struct skbuff *skb) {
  fragcb_clear(skb);
  frag_cb(q->last_run_head)->frag_run_len += (int)skb->len;
  frag_cb(q->fragments_tail)->next_frag = skb;
  q->fragments_tail = skb;
}

// Starts a new last run: the right child of the last run's head (or the root).
void fragrun_create(struct inet_frag_queue *q, struct skbuff *skb) {
  fragcb_clear(skb);
  if (q->last_run_head)
    rb_link_node(&skb->tree_node, &q->last_run_head->tree_node, &q->last_run_head->tree_node.right);
  else
    rb_link_node(&skb->tree_node, nullptr, &q->rb_fragments.node);
  rb_insert_color(&skb->tree_node, &q->rb_fragments);
  q->fragments_tail = skb;
  q->last_run_head = skb;
}

// A buffer's data area made private (a clone's copy taken).
int skb_make_private(struct skbuff *skb) {
  return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0;
}

void destroy_rcu(struct rcu_entry *head) {
  struct inet_frag_queue *q = container_of(head, struct inet_frag_queue, rcu);
  struct inet_frags *f = q->fqdir->f;
  if (f->destructor) f->destructor(q);
  kmem_cache_free(f->frags_cachep, q);
}

// The directory teardown's release of one queue left in the table.
void free_left_queue(void *ptr, void *) {
  auto *q = (struct inet_frag_queue *)ptr;
  int count = del_timer(&q->timer) ? 1 : 0;
  spin_lock_bh(&q->lock);
  if (!(q->flags & FRAG_COMPLETE)) {
    q->flags |= FRAG_COMPLETE;
    count++;
  } else if (q->flags & FRAG_HASH_DEAD) {
    count++;
  }
  spin_unlock_bh(&q->lock);
  if (count && refcount_sub_and_test(count, &q->refcnt)) inet_frag_destroy(q);
}

void fqdir_work(struct work_item *work) {
  struct fqdir *fqdir = container_of(work, struct fqdir, destroy_work);
  struct inet_frags *f = fqdir->f;
  rhashtable_free_and_destroy(&fqdir->rhashtable, free_left_queue, nullptr);
  // The queues' deferred frees read the directory.
  rcu_barrier();
  if (refcount_dec_and_test(&f->refcnt)) complete(&f->completion);
  kfree(fqdir);
}

struct inet_frag_queue *frag_create(struct fqdir *fqdir, const void *key, struct inet_frag_queue **prev) {
  struct inet_frags *f = fqdir->f;
  auto *q = (struct inet_frag_queue *)kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC);
  if (!q) return nullptr;
  q->fqdir = fqdir;
  f->constructor(q, key);
  add_mem(fqdir, f->qsize);
  init_timer_key(&q->timer, f->frag_expire, 0, "inet_frag_queue", nullptr);
  spin_lock_init(&q->lock);
  refcount_set(&q->refcnt, 3);
  mod_timer(&q->timer, jiffies + (unsigned long)fqdir->timeout);
  *prev = (struct inet_frag_queue *)__rhashtable_insert_fast(&fqdir->rhashtable, &q->key, &q->node);
  if (!*prev) return q;
  // Another queue with the key got in first, or the table refused it.
  q->flags |= FRAG_COMPLETE;
  inet_frag_kill(q);
  inet_frag_destroy(q);
  return nullptr;
}

} // namespace

int inet_frags_init(struct inet_frags *f) {
  f->frags_cachep = kmem_cache_create(f->frags_cache_name, f->qsize, 0, 0, nullptr);
  if (!f->frags_cachep) return -ENOMEM;
  refcount_set(&f->refcnt, 1);
  init_completion(&f->completion);
  return 0;
}

void inet_frags_fini(struct inet_frags *f) {
  if (refcount_dec_and_test(&f->refcnt)) complete(&f->completion);
  wait_for_completion(&f->completion);
  kmem_cache_destroy(f->frags_cachep);
  f->frags_cachep = nullptr;
}

int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net_namespace *net) {
  auto *fqdir = (struct fqdir *)kzalloc(sizeof(struct fqdir), GFP_KERNEL);
  if (!fqdir) return -ENOMEM;
  fqdir->f = f;
  fqdir->net = net;
  int err = rhashtable_init(&fqdir->rhashtable, &f->rhash_params);
  if (err < 0) {
    kfree(fqdir);
    return err;
  }
  refcount_inc(&f->refcnt);
  *fqdirp = fqdir;
  return 0;
}

void fqdir_exit(struct fqdir *fqdir) {
  INIT_WORK(&fqdir->destroy_work, fqdir_work);
  schedule_work(&fqdir->destroy_work);
}

unsigned int fqdir_queue_count(struct fqdir *fqdir) { return (unsigned int)atomic_read(&fqdir->rhashtable.count); }

void inet_frag_kill(struct inet_frag_queue *q) {
  if (del_timer(&q->timer)) refcount_dec(&q->refcnt);
  if (q->flags & FRAG_COMPLETE) return;
  struct fqdir *fqdir = q->fqdir;
  q->flags |= FRAG_COMPLETE;
  rcu_read_lock();
  if (!READ_ONCE(fqdir->dead)) {
    rhashtable_remove_fast(&fqdir->rhashtable, &q->node);
    refcount_dec(&q->refcnt);
  } else {
    // The teardown walks the table and drops the table's reference.
    q->flags |= FRAG_HASH_DEAD;
  }
  rcu_read_unlock();
}

unsigned int inet_frag_rbtree_purge(struct rb_tree_root *root) {
  unsigned int sum = 0;
  struct rb_tree_node *p = rb_first(root);
  while (p) {
    struct skbuff *skb = skb_of(p);
    p = rb_next(p);
    rb_erase(&skb->tree_node, root);
    while (skb) {
      struct skbuff *next = frag_cb(skb)->next_frag;
      sum += skb->true_size;
      skb->next = skb->prev = nullptr;
      skb->sk = nullptr;
      kfree_skb(skb);
      skb = next;
    }
  }
  return sum;
}

void inet_frag_destroy(struct inet_frag_queue *q) {
  WARN_ON(!(q->flags & FRAG_COMPLETE));
  WARN_ON(del_timer(&q->timer) != 0);
  struct fqdir *fqdir = q->fqdir;
  unsigned int sum = inet_frag_rbtree_purge(&q->rb_fragments) + fqdir->f->qsize;
  call_rcu(&q->rcu, destroy_rcu);
  sub_mem(fqdir, (long)sum);
}

struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, const void *key) {
  long high = READ_ONCE(fqdir->high_thresh);
  if (!high || frag_mem_limit(fqdir) > high) return nullptr;
  rcu_read_lock();
  struct inet_frag_queue *q = rhashtable_lookup<struct inet_frag_queue>(&fqdir->rhashtable, key);
  if (q) {
    if (!refcount_inc_not_zero(&q->refcnt)) q = nullptr;
  } else {
    struct inet_frag_queue *prev = nullptr;
    q = frag_create(fqdir, key, &prev);
    if (!q && prev && !IS_ERR(prev) && refcount_inc_not_zero(&prev->refcnt)) q = prev;
  }
  rcu_read_unlock();
  return q;
}

int inet_frag_queue_insert(struct inet_frag_queue *q, struct skbuff *skb, int offset, int end) {
  struct skbuff *last = q->fragments_tail;
  if (!last) {
    fragrun_create(q, skb);
  } else if (last->reasm_offset + (int)last->len < end) {
    // The usual case: past the end of what came so far.
    int last_end = last->reasm_offset + (int)last->len;
    if (offset < last_end) return FRAG_INSERT_OVERLAP;
    if (offset == last_end)
      fragrun_append_to_last(q, skb);
    else
      fragrun_create(q, skb);
  } else {
    // Somewhere before the tail: find the place among the runs.
    struct rb_tree_node **link = &q->rb_fragments.node, *parent = nullptr;
    while (*link) {
      parent = *link;
      struct skbuff *curr = skb_of(parent);
      int run_start = curr->reasm_offset, run_end = run_start + frag_cb(curr)->frag_run_len;
      if (end <= run_start)
        link = &parent->left;
      else if (offset >= run_end)
        link = &parent->right;
      else if (offset >= run_start && end <= run_end)
        return FRAG_INSERT_DUP;
      else
        return FRAG_INSERT_OVERLAP;
    }
    fragcb_clear(skb);
    rb_link_node(&skb->tree_node, parent, link);
    rb_insert_color(&skb->tree_node, &q->rb_fragments);
  }
  skb->reasm_offset = offset;
  return FRAG_INSERT_OK;
}

void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct skbuff *skb, struct skbuff *parent) {
  struct skbuff *head = skb_of(rb_first(&q->rb_fragments));
  if (head != skb) {
    // The caller's buffer becomes the result: a clone holds its data at
    // its offset, and it takes the first fragment's contents and place.
    struct skbuff *fp = skb_clone(skb, GFP_ATOMIC);
    if (!fp) return nullptr;
    fp->reasm_offset = skb->reasm_offset;
    frag_cb(fp)->next_frag = frag_cb(skb)->next_frag;
    if (RB_EMPTY_NODE(&skb->tree_node))
      frag_cb(parent)->next_frag = fp;
    else
      rb_replace_node(&skb->tree_node, &fp->tree_node, &q->rb_fragments);
    if (q->fragments_tail == skb) q->fragments_tail = fp;
    if (q->last_run_head == skb) q->last_run_head = fp;
    skb_morph(skb, head);
    skb->reasm_offset = head->reasm_offset;
    frag_cb(skb)->next_frag = frag_cb(head)->next_frag;
    rb_replace_node(&head->tree_node, &skb->tree_node, &q->rb_fragments);
    head->next = head->prev = nullptr;
    head->sk = nullptr;
    kfree_skb(head);
    head = skb;
  }
  WARN_ON(head->reasm_offset != 0);
  long delta = -(long)head->true_size;
  if (skb_make_private(head)) return nullptr;
  delta += head->true_size;
  if (delta) add_mem(q->fqdir, delta);
  if (skb_has_chain(head)) {
    // The head's own chain moves to an empty buffer that leads the list.
    struct skbuff *clone = alloc_skb(0, GFP_ATOMIC);
    if (!clone) return nullptr;
    skb_shinfo(clone)->frag_chain = skb_shinfo(head)->frag_chain;
    skb_shinfo(head)->frag_chain = nullptr;
    unsigned int plen = 0;
    for (unsigned int i = 0; i < skb_shinfo(head)->nr_frags; i++) plen += skb_shinfo(head)->frags[i].size;
    clone->paged_len = head->paged_len - plen;
    clone->len = clone->paged_len;
    head->true_size += clone->true_size;
    clone->csum = 0;
    clone->ip_summed = head->ip_summed;
    add_mem(q->fqdir, clone->true_size);
    skb_shinfo(head)->frag_chain = clone;
    return &clone->next;
  }
  return &skb_shinfo(head)->frag_chain;
}

void inet_frag_reasm_finish(struct inet_frag_queue *q, struct skbuff *head, void *reasm_data, bool try_coalesce) {
  auto **nextp = (struct skbuff **)reasm_data;
  skb_push(head, (unsigned int)(head->data - skb_network_header(head)));
  struct skbuff *fp = frag_cb(head)->next_frag;
  struct rb_tree_node *rbn = rb_next(&head->tree_node);
  rb_erase(&head->tree_node, &q->rb_fragments);
  long sum = head->true_size;
  while (rbn || fp) {
    // fp walks the current run, rbn the runs after it.
    while (fp) {
      struct skbuff *next_frag = frag_cb(fp)->next_frag;
      sum += fp->true_size;
      if (head->ip_summed != fp->ip_summed)
        head->ip_summed = CHECKSUM_NONE;
      else if (head->ip_summed == CHECKSUM_COMPLETE)
        head->csum = csum_add(head->csum, fp->csum);
      bool stolen;
      int delta;
      fp->sk = nullptr;
      if (try_coalesce && skb_try_coalesce(head, fp, &stolen, &delta)) {
        fp->next = fp->prev = nullptr;
        kfree_skb_partial(fp, stolen);
      } else {
        memset(&fp->tree_node, 0, sizeof(fp->tree_node));
        head->paged_len += fp->len;
        head->len += fp->len;
        head->true_size += fp->true_size;
        *nextp = fp;
        nextp = &fp->next;
      }
      fp = next_frag;
    }
    if (rbn) {
      struct rb_tree_node *rbnext = rb_next(rbn);
      fp = skb_of(rbn);
      rb_erase(rbn, &q->rb_fragments);
      rbn = rbnext;
    }
  }
  sub_mem(q->fqdir, sum);
  *nextp = nullptr;
  head->next = head->prev = nullptr;
  head->timestamp = q->stamp;
  q->rb_fragments = RB_ROOT;
  q->fragments_tail = nullptr;
  q->last_run_head = nullptr;
}

bool inet_frag_set_end(struct inet_frag_queue *q, int end, bool last) {
  if (last) {
    // The final fragment: nothing may lie beyond it, nor may it move.
    if (end < q->len || ((q->flags & FRAG_LAST_IN) && end != q->len)) return false;
    q->flags |= FRAG_LAST_IN;
    q->len = end;
  } else if (end > q->len) {
    if (q->flags & FRAG_LAST_IN) return false;
    q->len = end;
  }
  return true;
}

int inet_frag_trim(struct skbuff *skb, unsigned int len) {
  if (len >= skb->len) return 0;
  return skb->ip_summed == CHECKSUM_COMPLETE ? pskb_trim_rcsum_slow(skb, len) : pskb_trim(skb, len);
}

void inet_frag_account(struct inet_frag_queue *q, struct skbuff *skb) {
  q->stamp = skb->timestamp;
  q->meat += (int)skb->len;
  add_mem(q->fqdir, (long)skb->true_size);
}

struct skbuff *inet_frag_pull_head(struct inet_frag_queue *q) {
  struct skbuff *head = skb_of(rb_first(&q->rb_fragments));
  if (!head) return nullptr;
  struct skbuff *foll = frag_cb(head)->next_frag;
  if (foll)
    rb_replace_node(&head->tree_node, &foll->tree_node, &q->rb_fragments);
  else
    rb_erase(&head->tree_node, &q->rb_fragments);
  memset(&head->tree_node, 0, sizeof(head->tree_node));
  barrier();
  if (head == q->fragments_tail) q->fragments_tail = nullptr;
  if (head == q->last_run_head) q->last_run_head = foll;
  head->sk = nullptr;
  sub_mem(q->fqdir, head->true_size);
  return head;
}
