// The I/O scheduler core: the registry of scheduler types, the default
// scheduler of a queue, switching through the queue's "scheduler" file, the
// "iosched" directory of an instance, and the merge hash, sort tree and
// merge decisions every scheduler shares.  No type registers itself, so
// queues run with "none" unless a module brings one.
#include "nolvo/elevator.h"
#include "nolvo/blk_mq.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/kmod.h"
#include "nolvo/module.h"
#include "nolvo/printk.h"
#include "nolvo/rcupdate.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "blk_internal.h"

namespace {

// Keeps a locked list of scheduler types and attaches instances of them to queues. A type is found
// under sched_list_lock, pinned through its module and attached while the queue is frozen and
// quiesced, either by sched_default_init or by a sysfs write that goes through sched_switch. The
// attached instance carries a hash of requests keyed by the sector after their last one. The merge
// functions try the queue's merge_hint first, then that hash, and for a bio also the type's own
// hook. After a merge they rehash the grown request and make it the new hint.
DEFINE_SPINLOCK(sched_list_lock);
LIST_HEAD(sched_list);

bool type_matches(const struct io_sched_type *t, const char *name) {
  return !strcmp(t->name, name) || (t->alias && !strcmp(t->alias, name));
}

// The caller must hold sched_list_lock. Every requested feature bit has to be present: features
// 0b110 satisfy a request for 0b010, but not the reverse. Passing 0 accepts any type, which
// elv_register uses to find name clashes.
struct io_sched_type *sched_type_find(const char *name, u32 features) {
  struct io_sched_type *t;
  list_for_each_entry(t, &sched_list, list) {
    if ((t->features & features) == features && type_matches(t, name)) return t;
  }
  return nullptr;
}

// A type is returned with a reference on its module, which the caller must hand on or drop. Null
// covers an unknown name, missing features and a module that is going away.
struct io_sched_type *sched_type_get(struct request_queue *q, const char *name, bool may_load) {
  spin_lock(&sched_list_lock);
  struct io_sched_type *t = sched_type_find(name, q->required_sched_features);
  if (!t && may_load) {
    // request_module can sleep, so the spinlock must be dropped. The list may change meanwhile,
    // hence the second lookup.
    spin_unlock(&sched_list_lock);
    request_module("%s-iosched", name);
    spin_lock(&sched_list_lock);
    t = sched_type_find(name, q->required_sched_features);
  }
  // Pinned before the lock is released: elv_unregister needs the same lock to unlink the type, so
  // it cannot leave the list between lookup and pin.
  if (t && !try_module_get(t->owner)) t = nullptr;
  spin_unlock(&sched_list_lock);
  return t;
}

bool queue_may_have_sched(const struct request_queue *q) {
  return queue_is_mq(q) && !(q->tag_set && (q->tag_set->flags & BLK_MQ_F_NO_SCHED));
}

// ---- the "iosched" directory ----------------------------------------------------------------------

ssize_t sched_attr_show(struct kobject *kobj, struct sysfs_attribute *attr, char *page) {
  auto *e = container_of(kobj, struct sched_instance, kobj);
  auto *a = container_of(attr, struct sched_attribute, attr);
  if (!a->show) return -EIO;
  // sched_instance_exit holds this lock around scheduler_detach, so a handler never overlaps the
  // detach. The test of e->type must stay below the lock.
  mutex_guard guard(&e->sysfs_lock);
  return e->type ? a->show(e, page) : -ENOENT;
}

ssize_t sched_attr_store(struct kobject *kobj, struct sysfs_attribute *attr, const char *page, size_t count) {
  auto *e = container_of(kobj, struct sched_instance, kobj);
  auto *a = container_of(attr, struct sched_attribute, attr);
  if (!a->store) return -EIO;
  mutex_guard guard(&e->sysfs_lock);
  return e->type ? a->store(e, page, count) : -ENOENT;
}

const struct sysfs_ops sched_sysfs_ops = {sched_attr_show, sched_attr_store};

// Runs when the last kobject reference goes, which may be after the detach. e->type must still be
// set here, because the module reference is dropped through it.
void sched_instance_release(struct kobject *kobj) {
  auto *e = container_of(kobj, struct sched_instance, kobj);
  module_put(e->type->owner);
  kfree(e);
}

const struct kobject_kind sched_kind = {.release = sched_instance_release, .sysfs_ops = &sched_sysfs_ops};

// Shuts an attached scheduler down: its directory, the queue's context links, its requests and its state.
void sched_shutdown(struct request_queue *q, struct sched_instance *e) {
  // sched_sysfs_unregister finds the instance through queue_sched(q), so it has to run before the
  // detach. The flag is clear if registration failed in sched_switch.
  if (test_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) sched_sysfs_unregister(q);
  io_ctx_queue_clear(q);
  sched_instance_exit(q, e);
}

// ---- merge hash -----------------------------------------------------------------------------------

u64 rq_hash_key(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }

// Only the low 32 bits of the key count, the product wraps, and its top ELV_HASH_BITS bits form
// the index. Keys 5 and 5 + 2^32 therefore share a bucket, so rqhash_find must compare the full
// key.
unsigned int hash_bucket(u64 key) { return ((u32)key * 1640531527u) >> (32 - ELV_HASH_BITS); }

void rqhash_unlink(struct request *rq) {
  hlist_del_init(&rq->hash_link);
  rq->rq_flags &= ~RQF_HASHED;
}

} // namespace

// ---- registry -----------------------------------------------------------------------------------------

int elv_register(struct io_sched_type *type) {
  if (type->icq_size) {
    // Per-link state must be at least as large and as strictly aligned as struct io_ctx_link. A
    // type with icq_size zero gets no cache.
    if (WARN_ON(type->icq_size < sizeof(struct io_ctx_link)) ||
        WARN_ON(type->icq_align < alignof(struct io_ctx_link)))
      return -EINVAL;
    snprintf(type->icq_cache_name, sizeof(type->icq_cache_name), "%s_io_cq", type->name);
    // Created before the list lock is taken, because creating a cache can sleep. The price is the
    // undo below when the name is already in use.
    type->icq.cache = kmem_cache_create(type->icq_cache_name, type->icq_size, type->icq_align, 0, nullptr);
    if (!type->icq.cache) return -ENOMEM;
  }
  type->icq.init_link = type->ops.init_icq;
  type->icq.exit_link = type->ops.exit_icq;
  spin_lock(&sched_list_lock);
  // Name and alias are each compared with both names of every listed type: if "a" with alias "b"
  // is registered, a newcomer called "b" gets -EBUSY.
  if (sched_type_find(type->name, 0) || (type->alias && sched_type_find(type->alias, 0))) {
    spin_unlock(&sched_list_lock);
    if (type->icq.cache) kmem_cache_destroy(type->icq.cache);
    type->icq.cache = nullptr;
    return -EBUSY;
  }
  list_add_tail(&type->list, &sched_list);
  spin_unlock(&sched_list_lock);
  pr_info("io scheduler %s registered\n", type->name);
  return 0;
}

void elv_unregister(struct io_sched_type *type) {
  spin_lock(&sched_list_lock);
  list_del_init(&type->list);
  spin_unlock(&sched_list_lock);
  if (type->icq.cache) {
    // Waits for RCU callbacks already queued, so that one which frees an object into this cache
    // has finished before the cache is destroyed.
    rcu_barrier();
    kmem_cache_destroy(type->icq.cache);
    type->icq.cache = nullptr;
  }
}

// Takes no module reference, yet sched_instance_release drops one, so the caller must already hold
// the reference the instance will own. Once kobject_init has run, the instance is given up with
// kobject_put, not kfree.
struct sched_instance *elevator_alloc(struct request_queue *q, struct io_sched_type *type) {
  auto *e = (struct sched_instance *)kzalloc(sizeof(struct sched_instance), GFP_KERNEL);
  if (!e) return nullptr;
  e->links.links = type->icq.cache ? &type->icq : nullptr;
  e->type = type;
  kobject_init(&e->kobj, &sched_kind);
  __mutex_init(&e->sysfs_lock, "&eq->sysfs_lock", nullptr);
  for (unsigned int i = 0; i < ELV_HASH_SIZE; i++) INIT_HLIST_HEAD(&e->hash[i]);
  return e;
}

// If the queue requires features, the first listed type that has them all is used. Otherwise only
// a queue with a single hardware queue gets a scheduler. Finding no type is not an error and
// leaves the queue on "none".
void sched_default_init(struct request_queue *q) {
  if (!queue_may_have_sched(q) || q->io_sched) return;
  WARN_ON_ONCE(blk_queue_flag_test(q, QUEUE_FLAG_REGISTERED));
  struct io_sched_type *type = nullptr;
  if (q->required_sched_features) {
    spin_lock(&sched_list_lock);
    struct io_sched_type *t;
    list_for_each_entry(t, &sched_list, list) {
      // The pin is part of the condition, so a type whose module is going away is passed over and
      // the search continues.
      if ((t->features & q->required_sched_features) == q->required_sched_features && try_module_get(t->owner)) {
        type = t;
        break;
      }
    }
    spin_unlock(&sched_list_lock);
  } else if (q->nr_hw_queues == 1) {
    type = sched_type_get(q, "mq-deadline", false);
  }
  if (!type) return;
  // Freezing drains the requests in flight and holds new ones back, and quiescing stops dispatch,
  // so no request is handled while the scheduler changes. The two are undone in reverse order.
  blk_mq_freeze_queue(q);
  blk_mq_quiesce_queue(q);
  int err = scheduler_attach(q, type);
  blk_mq_unquiesce_queue(q);
  blk_mq_unfreeze_queue(q);
  if (err) printk(KERN_WARNING "\"%s\" elevator initialization failed, falling back to \"none\"\n", type->name);
}

// The queue must already be frozen and quiesced. A null type means "none" and has no directory to
// register. The old scheduler is shut down first, so after an error it is no longer attached.
int sched_switch(struct request_queue *q, struct io_sched_type *type) {
  if (struct sched_instance *old = queue_sched(q)) sched_shutdown(q, old);
  int err = scheduler_attach(q, type);
  if (err) return err;
  if (!type) return 0;
  err = sched_sysfs_register(q, true);
  if (err) sched_shutdown(q, queue_sched(q));
  return err;
}

// The current choice stands in brackets, as in "[mq-deadline] none" or, with nothing attached,
// "[none] mq-deadline". Other types are listed only if they have the features the queue requires.
ssize_t scheduler_attr_show(struct request_queue *q, char *page) {
  if (!queue_is_mq(q)) return sysfs_emit(page, "none\n");
  struct sched_instance *e = queue_sched(q);
  int len = 0;
  if (!e) len += sysfs_emit_at(page, len, "[none] ");
  spin_lock(&sched_list_lock);
  struct io_sched_type *t;
  list_for_each_entry(t, &sched_list, list) {
    if (e && type_matches(e->type, t->name))
      len += sysfs_emit_at(page, len, "[%s] ", t->name);
    else if (queue_may_have_sched(q) && (t->features & q->required_sched_features) == q->required_sched_features)
      len += sysfs_emit_at(page, len, "%s ", t->name);
  }
  spin_unlock(&sched_list_lock);
  if (e) len += sysfs_emit_at(page, len, "none");
  len += sysfs_emit_at(page, len, "\n");
  return len;
}

ssize_t scheduler_attr_store(struct request_queue *q, const char *page, size_t count) {
  // A queue that cannot have a scheduler ignores the write, and the writer sees success.
  if (!queue_may_have_sched(q)) return (ssize_t)count;
  if (!blk_queue_flag_test(q, QUEUE_FLAG_REGISTERED)) return -ENOENT;
  struct sched_instance *e = queue_sched(q);
  struct io_sched_type *type = nullptr;
  if (!strncmp(page, "none", 4)) {
    if (!e) return (ssize_t)count;
  } else {
    char name[ELV_NAME_MAX];
    // The extra byte is for the terminator: "abc\n" has count 4, so the limit is 5 unless the
    // array is smaller. strim then removes the newline.
    strscpy(name, page, min(count + 1, sizeof(name)));
    type = sched_type_get(q, strim(name), true);
    if (!type) return -EINVAL;
    // Naming the current scheduler again, by name or alias, changes nothing. The reference from
    // sched_type_get is returned, as no new instance will own it.
    if (e && type_matches(e->type, type->name)) {
      module_put(type->owner);
      return (ssize_t)count;
    }
  }
  blk_mq_freeze_queue(q);
  blk_mq_quiesce_queue(q);
  int err = sched_switch(q, type);
  blk_mq_unquiesce_queue(q);
  blk_mq_unfreeze_queue(q);
  return err ? err : (ssize_t)count;
}

int sched_sysfs_register(struct request_queue *q, bool send_event) {
  struct sched_instance *e = queue_sched(q);
  int err = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
  if (err) return err;
  if (struct sched_attribute *a = e->type->attrs) {
    // The array ends at an entry with a null name. A file that cannot be created ends the loop,
    // but the directory still counts as registered.
    for (; a->attr.name; a++) {
      if (sysfs_create_file(&e->kobj, &a->attr)) break;
    }
  }
  if (send_event) kobject_uevent(&e->kobj, KOBJ_ADD);
  set_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
  return 0;
}

void sched_sysfs_unregister(struct request_queue *q) {
  struct sched_instance *e = queue_sched(q);
  if (!e || !test_bit(ELEVATOR_FLAG_REGISTERED, &e->flags)) return;
  kobject_uevent(&e->kobj, KOBJ_REMOVE);
  kobject_del(&e->kobj);
  clear_bit(ELEVATOR_FLAG_REGISTERED, &e->flags);
}

void sched_instance_exit(struct request_queue *q, struct sched_instance *e) {
  scheduler_tags_release_requests(q);
  {
    mutex_guard guard(&e->sysfs_lock);
    scheduler_detach(q, e);
  }
  // Drops the reference that kobject_init set up in elevator_alloc. The memory stays until other
  // holders of the kobject let go.
  kobject_put(&e->kobj);
}

void sched_queue_exit(struct request_queue *q) {
  struct sched_instance *e = queue_sched(q);
  if (!e) return;
  io_ctx_queue_clear(q);
  sched_instance_exit(q, e);
}

static int __init elevator_setup(char *str) {
  pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
          "Please use sysfs to set IO scheduler for individual devices.\n");
  // Returning 1 marks the option as handled, so it is not passed on to init.
  return 1;
}
__setup("elevator=", elevator_setup);

// ---- merge hash -------------------------------------------------------------------------------------

void elv_rqhash_add(struct request_queue *q, struct request *rq) {
  struct sched_instance *e = queue_sched(q);
  BUG_ON(rq->rq_flags & RQF_HASHED);
  // The key is the sector after the request: one at sector 100 with 8 sectors is stored under 108,
  // where a bio starting at 108 finds it.
  hlist_add_head(&rq->hash_link, &e->hash[hash_bucket(rq_hash_key(rq))]);
  rq->rq_flags |= RQF_HASHED;
}

void elv_rqhash_del(struct request_queue *q, struct request *rq) {
  if (rq->rq_flags & RQF_HASHED) rqhash_unlink(rq);
}

// Must follow a change of the request's end. Unlinking works although the key has already changed,
// because the node knows its neighbours and no bucket is computed.
void rqhash_reposition(struct request_queue *q, struct request *rq) {
  elv_rqhash_del(q, rq);
  elv_rqhash_add(q, rq);
}

struct request *rqhash_find(struct request_queue *q, u64 offset) {
  struct sched_instance *e = queue_sched(q);
  struct hlist_node *pos = e->hash[hash_bucket(offset)].first;
  while (pos) {
    struct request *rq = container_of(pos, struct request, hash_link);
    // Read before the unlink below, which resets the node's own links.
    pos = pos->next;
    if (!rq_mergeable(rq)) {
      rqhash_unlink(rq);
      continue;
    }
    if (rq_hash_key(rq) == offset) return rq;
  }
  return nullptr;
}

// ---- sort tree --------------------------------------------------------------------------------------

void elv_rb_add(struct rb_tree_root *root, struct request *rq) {
  struct rb_tree_node **p = &root->node, *parent = nullptr;
  while (*p) {
    parent = *p;
    struct request *cur = container_of(parent, struct request, sort_node);
    // Equal start sectors go right, so duplicates are allowed. elv_rb_find returns the first one
    // it meets on the way down.
    p = blk_rq_pos(rq) < blk_rq_pos(cur) ? &parent->left : &parent->right;
  }
  rb_link_node(&rq->sort_node, parent, p);
  rb_insert_color(&rq->sort_node, root);
}

void elv_rb_del(struct rb_tree_root *root, struct request *rq) {
  // A node outside the tree must not be erased. Clearing it afterwards lets this check catch a
  // second delete.
  BUG_ON(RB_EMPTY_NODE(&rq->sort_node));
  rb_erase(&rq->sort_node, root);
  RB_CLEAR_NODE(&rq->sort_node);
}

// Matches the start sector, where the hash matches the end. This suits front merges: a bio
// covering sectors 100 to 107 fits before a request found at 108.
struct request *elv_rb_find(struct rb_tree_root *root, u64 sector) {
  struct rb_tree_node *n = root->node;
  while (n) {
    struct request *rq = container_of(n, struct request, sort_node);
    if (sector < blk_rq_pos(rq))
      n = n->left;
    else if (sector > blk_rq_pos(rq))
      n = n->right;
    else
      return rq;
  }
  return nullptr;
}

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq) {
  struct rb_tree_node *n = rb_prev(&rq->sort_node);
  return n ? container_of(n, struct request, sort_node) : nullptr;
}

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq) {
  struct rb_tree_node *n = rb_next(&rq->sort_node);
  return n ? container_of(n, struct request, sort_node) : nullptr;
}

// ---- merge decisions --------------------------------------------------------------------------------

bool elv_bio_merge_ok(struct request *rq, struct bio *bio) {
  if (!request_bio_merge_ok(rq, bio)) return false;
  struct sched_instance *e = queue_sched(rq->queue);
  // Asked only after the general checks pass, so a scheduler can refuse more merges but cannot
  // allow one they rejected.
  if (e && e->type->ops.allow_merge) return e->type->ops.allow_merge(rq->queue, rq, bio);
  return true;
}

enum elv_merge sched_merge_kind(struct request_queue *q, struct request **req, struct bio *bio) {
  if (blk_queue_flag_test(q, QUEUE_FLAG_MERGES_OFF) || !bio_mergeable(bio)) return ELEVATOR_NO_MERGE;
  struct request *hint = q->merge_hint;
  if (hint && elv_bio_merge_ok(hint, bio)) {
    enum elv_merge k = bio_merge_position(hint, bio);
    if (k != ELEVATOR_NO_MERGE) {
      *req = hint;
      return k;
    }
  }
  if (blk_queue_flag_test(q, QUEUE_FLAG_EXT_MERGES_OFF)) return ELEVATOR_NO_MERGE;
  struct sched_instance *e = queue_sched(q);
  if (!e) return ELEVATOR_NO_MERGE;
  struct request *rq = rqhash_find(q, bio->cursor.sector);
  if (rq && elv_bio_merge_ok(rq, bio)) {
    *req = rq;
    // A hash hit ends where the bio starts, so no position check is needed: it is a back merge
    // unless the request merges as a discard.
    return blk_discard_mergable(rq) ? ELEVATOR_DISCARD_MERGE : ELEVATOR_BACK_MERGE;
  }
  if (e->type->ops.request_merge) return (enum elv_merge)e->type->ops.request_merge(q, req, bio);
  return ELEVATOR_NO_MERGE;
}

bool sched_insert_merge(struct request_queue *q, struct request *rq) {
  if (blk_queue_flag_test(q, QUEUE_FLAG_MERGES_OFF)) return false;
  if (q->merge_hint && request_pair_merge(q, q->merge_hint, rq)) return true;
  if (blk_queue_flag_test(q, QUEUE_FLAG_EXT_MERGES_OFF) || !queue_sched(q)) return false;
  bool merged = false;
  for (;;) {
    // Each success can make another possible. With 100-107 and 108-115 hashed and rq at 116-123,
    // rq joins the second, and the grown 108-123 is then looked up at 108 and can join the first.
    struct request *front = rqhash_find(q, blk_rq_pos(rq));
    if (!front || !request_pair_merge(q, front, rq)) break;
    merged = true;
    rq = front;
  }
  return merged;
}

void sched_merged_request(struct request_queue *q, struct request *rq, enum elv_merge type) {
  struct sched_instance *e = queue_sched(q);
  if (e && e->type->ops.request_merged) e->type->ops.request_merged(q, rq, type);
  // Only a back merge moves the end. A front merge that turns 100+8 into 92+16 keeps the key 108.
  if (e && type == ELEVATOR_BACK_MERGE && (rq->rq_flags & RQF_HASHED)) rqhash_reposition(q, rq);
  q->merge_hint = rq;
}

void sched_merge_requests(struct request_queue *q, struct request *rq, struct request *next) {
  struct sched_instance *e = queue_sched(q);
  if (e && e->type->ops.requests_merged) e->type->ops.requests_merged(q, rq, next);
  // rq now also covers the sectors of next: 100+8 joined by 108+8 moves from key 108 to 116.
  if (e && (rq->rq_flags & RQF_HASHED)) rqhash_reposition(q, rq);
  q->merge_hint = rq;
}

struct request *sched_next_request(struct request_queue *q, struct request *rq) {
  struct sched_instance *e = queue_sched(q);
  return e && e->type->ops.next_request ? e->type->ops.next_request(q, rq) : nullptr;
}

struct request *sched_prev_request(struct request_queue *q, struct request *rq) {
  struct sched_instance *e = queue_sched(q);
  return e && e->type->ops.former_request ? e->type->ops.former_request(q, rq) : nullptr;
}
