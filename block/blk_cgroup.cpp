// The block control group: its records, the policy registry, creating,
// finding and tearing down groups, the controller callbacks, binding bios
// to groups, the configuration-line parser of policy files, punting bios
// to a worker, and the per-queue set-up.
#include "nolvo/blk-cgroup.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/backing-dev.h"
#include "nolvo/ctype.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/init.h"
#include "nolvo/iocontext.h"
#include "nolvo/kdev_t.h"
#include "nolvo/kthread.h"
#include "nolvo/printk.h"
#include "nolvo/radix-tree.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "blk_internal.h"
#include "blk_throttle.h"

// Joins control groups to request queues through one group record per pair in use, reached by a
// tree in the control group keyed by queue id and by a list on either side. Binding a bio or
// writing a configuration line finds the group or creates it, ancestors first. A policy owns one
// slot number, which selects its table entry, its data in both kinds of record and its bit in the
// queue's mask. Teardown unlinks a group and kills its initial reference; the memory goes after
// the last reference and an RCU grace period.
struct blkcg blkcg_root;
struct cgroup_css *const blkcg_root_css = &blkcg_root.css;
struct blkcg_policy *blkcg_policy_table[BLKCG_MAX_POLS];
struct workqueue *blkcg_punt_wq;
// Guards the policy table, the list of control groups and their per-policy data.
DEFINE_MUTEX(blkcg_policy_lock);

namespace {

LIST_HEAD(blkcg_all_list);
// Outer lock, taken before blkcg_policy_lock: registration adds its control files after dropping
// the inner lock, yet a second registration or removal still has to wait.
DEFINE_MUTEX(blkcg_policy_register_lock);

// Tree nodes are allocated while the queue's spinlock is held, so this mask must not allow
// sleeping.
constexpr gfp_t group_index_gfp = GFP_NOWAIT | __GFP_NOWARN;

bool blkcg_is_root(const struct blkcg *blkcg) { return blkcg == &blkcg_root; }

// ---- group records -------------------------------------------------------------------------------

void blkg_release_memory(struct blkg *blkg) {
  // Empty slots are skipped, so this also serves a group that blkg_new filled only in part. The
  // parent and control group references are not dropped here; the caller has to settle those.
  for (int i = 0; i < BLKCG_MAX_POLS; i++)
    if (blkg->policy_data[i]) blkcg_policy_table[i]->group_data_free(blkg->policy_data[i]);
  percpu_ref_exit(&blkg->refs);
  kfree(blkg);
}

void blkg_rcu_free(struct rcu_entry *head) {
  struct blkg *blkg = container_of(head, struct blkg, free_callback);
  WARN_ON_ONCE(!bio_fifo_empty(&blkg->punt_list));
  // Both references are dropped before the memory goes, since their pointers are read from the
  // record. The root is skipped because blkg_insert_new took no css reference for it.
  if (!blkcg_is_root(blkg->blkcg)) css_put(&blkg->blkcg->css);
  if (blkg->parent) blkg_put(blkg->parent);
  blkg_release_memory(blkg);
}

// Runs once the reference has been killed and the count reaches zero. Freeing waits for a grace
// period because lookups may walk the tree under RCU without the queue lock.
void blkg_ref_released(struct percpu_ref *ref) {
  struct blkg *blkg = container_of(ref, struct blkg, refs);
  call_rcu(&blkg->free_callback, blkg_rcu_free);
}

void blkg_punt_work_run(struct work_item *work) {
  struct blkg *blkg = container_of(work, struct blkg, punt_work);
  struct bio_fifo bios;
  spin_lock_bh(&blkg->punt_lock);
  // The whole list is detached under the lock and submitted outside it. Bios punted meanwhile land
  // on the emptied list and queue the work again.
  bios = blkg->punt_list;
  bio_fifo_init(&blkg->punt_list);
  spin_unlock_bh(&blkg->punt_lock);
  if (bio_fifo_empty(&bios)) return;
  // Head and tail differ when there are at least two bios; only then is there something for a plug
  // to batch.
  bool plugged = bios.head != bios.tail;
  struct task_plug plug;
  if (plugged) blk_start_plug(&plug);
  struct bio *bio;
  while ((bio = bio_fifo_pop(&bios))) submit_bio(bio);
  if (plugged) blk_finish_plug(&plug);
}

// A fresh group of blkcg on q with the data of every active policy.
struct blkg *blkg_new(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp) {
  struct blkg *blkg = (struct blkg *)kzalloc(sizeof(*blkg), gfp);
  if (!blkg) return nullptr;
  if (percpu_ref_init(&blkg->refs, blkg_ref_released, 0, gfp)) {
    // A plain kfree is enough: the reference counter was not set up and no policy data exists yet.
    kfree(blkg);
    return nullptr;
  }
  INIT_LIST_HEAD(&blkg->queue_link);
  INIT_LIST_HEAD(&blkg->blkcg_link);
  spin_lock_init(&blkg->punt_lock);
  bio_fifo_init(&blkg->punt_list);
  INIT_WORK(&blkg->punt_work, blkg_punt_work_run);
  blkg->queue = q;
  blkg->blkcg = blkcg;
  for (int i = 0; i < BLKCG_MAX_POLS; i++) {
    struct blkcg_policy *pol = blkcg_policy_table[i];
    // An empty table slot gives a null pol, for which the helper returns false.
    if (!blkcg_policy_active_on(q, pol)) continue;
    struct blkg_pstate *pd = pol->group_data_alloc(gfp, q, blkcg);
    if (!pd) {
      blkg_release_memory(blkg);
      return nullptr;
    }
    blkg->policy_data[i] = pd;
    pd->blkg = blkg;
    pd->policy_id = i;
  }
  return blkg;
}

// Links a group of blkcg into q (queue lock held): the group or an error pointer.
struct blkg *blkg_insert_new(struct blkcg *blkcg, struct request_queue *q, struct blkg *new_blkg) {
  // A new_blkg passed in is consumed on every path: linked on success, released on failure, so
  // callers must not touch it after an error. If it is null, a group is allocated here without
  // sleeping.
  int ret;
  if (blk_queue_dying(q)) {
    ret = -ENODEV;
    goto fail_free;
  }
  // The group holds this reference until blkg_rcu_free. Taking it fails for a control group that
  // is going offline, so no new group is made there.
  if (!blkcg_is_root(blkcg) && !css_tryget_online(&blkcg->css)) {
    ret = -ENODEV;
    goto fail_free;
  }
  if (!new_blkg) {
    new_blkg = blkg_new(blkcg, q, GFP_NOWAIT | __GFP_NOWARN);
    if (!new_blkg) {
      ret = -ENOMEM;
      goto fail_put;
    }
  }
  if (blkcg_parent(blkcg)) {
    // The parent must already have a group on q, which is why callers create from the top down.
    new_blkg->parent = blkg_find(blkcg_parent(blkcg), q, false);
    if (WARN_ON_ONCE(!new_blkg->parent)) {
      ret = -ENODEV;
      goto fail_put;
    }
    blkg_get(new_blkg->parent);
  }
  for (int i = 0; i < BLKCG_MAX_POLS; i++)
    if (new_blkg->policy_data[i] && blkcg_policy_table[i]->group_data_init)
      blkcg_policy_table[i]->group_data_init(new_blkg->policy_data[i]);
  // The policy data is initialised before this step because RCU readers can find the group as soon
  // as it is in the tree.
  ret = radix_tree_insert(&blkcg->group_index, (u32)q->id, new_blkg);
  if (likely(!ret)) {
    list_add(&new_blkg->blkcg_link, &blkcg->group_list);
    // Adding at the head leaves children in front of their parents. A forward walk, as in
    // blkg_teardown_all, meets children first; the backward walk in blkcg_activate_policy meets
    // parents first.
    list_add(&new_blkg->queue_link, &q->blkg_list);
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
      if (new_blkg->policy_data[i] && blkcg_policy_table[i]->group_data_online)
        blkcg_policy_table[i]->group_data_online(new_blkg->policy_data[i]);
  }
  new_blkg->online = true;
  if (likely(!ret)) return new_blkg;
  // The tree refused it: its last reference frees it (and drops the pins).
  percpu_ref_kill(&new_blkg->refs);
  return (struct blkg *)ERR_PTR(ret);
fail_put:
  // Needed only for failures before the tree insert. After a refused insert the css reference is
  // dropped by blkg_rcu_free, so that path must not come through here.
  if (!blkcg_is_root(blkcg)) css_put(&blkcg->css);
fail_free:
  if (new_blkg) blkg_release_memory(new_blkg);
  return (struct blkg *)ERR_PTR(ret);
}

// The topmost state between blkcg (included) and its nearest ancestor that
// has a group on q; *fallback becomes that ancestor's group.
struct blkcg *blkcg_topmost_missing(struct blkcg *blkcg, struct request_queue *q, struct blkg **fallback) {
  // With states root, A, A/B and A/B/C, where only root and A have groups, a call for A/B/C
  // returns A/B and sets the fallback to A's group.
  struct blkcg *pos = blkcg;
  struct blkcg *parent = blkcg_parent(blkcg);
  *fallback = q->root_blkg;
  while (parent) {
    struct blkg *found = blkg_find(parent, q, false);
    if (found) {
      *fallback = found;
      break;
    }
    pos = parent;
    parent = blkcg_parent(parent);
  }
  return pos;
}

// Finds or makes, top-down, the group of blkcg on q (RCU held): the group,
// or the closest existing ancestor's when one cannot be made.
struct blkg *blkg_find_or_create(struct blkcg *blkcg, struct request_queue *q) {
  // The common case needs RCU alone. It leaves last_hit unchanged; the hint is updated by the
  // second lookup, under the queue lock.
  struct blkg *blkg = blkg_find(blkcg, q, false);
  if (blkg) return blkg;
  unsigned long flags;
  spin_lock_irqsave(&q->queue_lock, flags);
  // Another task may have created the group between the first lookup and taking the lock.
  blkg = blkg_find(blkcg, q, true);
  while (!blkg) {
    struct blkg *fallback;
    // One pass makes one level: with B and C missing below A, the first pass makes B, the second
    // C, and the loop ends because pos is then the wanted control group.
    struct blkcg *pos = blkcg_topmost_missing(blkcg, q, &fallback);
    struct blkg *made = blkg_insert_new(pos, q, nullptr);
    if (IS_ERR(made)) {
      blkg = fallback;
      break;
    }
    if (pos == blkcg) blkg = made;
  }
  spin_unlock_irqrestore(&q->queue_lock, flags);
  return blkg;
}

// Takes a group out of its queue and control group (queue lock held).
void blkg_teardown(struct blkg *blkg) {
  struct blkcg *blkcg = blkg->blkcg;
  WARN_ON_ONCE(list_empty(&blkg->queue_link));
  WARN_ON_ONCE(list_empty(&blkg->blkcg_link));
  // Policies are told while the group is still linked and its parent still referenced, so their
  // callbacks can use both.
  for (int i = 0; i < BLKCG_MAX_POLS; i++)
    if (blkg->policy_data[i] && blkcg_policy_table[i]->group_data_offline)
      blkcg_policy_table[i]->group_data_offline(blkg->policy_data[i]);
  blkg->online = false;
  radix_tree_delete(&blkcg->group_index, (u32)blkg->queue->id);
  list_del_init(&blkg->queue_link);
  list_del_init(&blkg->blkcg_link);
  // blkg_find trusts the hint before the tree, so a stale one would keep handing out a group that
  // is about to be freed.
  if (READ_ONCE(blkcg->last_hit) == blkg) WRITE_ONCE(blkcg->last_hit, nullptr);
  // Drops the initial reference; holders such as bios keep the memory until they put theirs.
  percpu_ref_kill(&blkg->refs);
}

void blkg_teardown_all(struct request_queue *q) {
  unsigned long flags;
  spin_lock_irqsave(&q->queue_lock, flags);
  struct blkg *blkg, *n;
  list_for_each_entry_safe(blkg, n, &q->blkg_list, queue_link) blkg_teardown(blkg);
  // For the root control group blkg_find returns this pointer without a tree lookup, so unlinking
  // the groups does not hide it.
  q->root_blkg = nullptr;
  spin_unlock_irqrestore(&q->queue_lock, flags);
}

// ---- configuration lines -------------------------------------------------------------------------

// The whole disk named by the "major:minor " prefix of input (with disk
// and module references) and the body after it, or an error pointer.
struct gendisk *blkg_conf_parse_device(char *input, char **body) {
  unsigned int major, minor;
  int off = 0;
  // %n stores the characters consumed and does not count in the result, so 2 means both numbers
  // were read. For "8:16 x" off becomes 4 and input moves to the space.
  if (sscanf(input, "%u:%u%n", &major, &minor, &off) != 2) return (struct gendisk *)ERR_PTR(-EINVAL);
  input += off;
  if (!isspace((unsigned char)*input)) return (struct gendisk *)ERR_PTR(-EINVAL);
  input = skip_spaces(input);
  // A number outside the device-number fields names no disk (it would
  // otherwise spill into the major).
  if (major > (~0u >> MINORBITS) || minor > MINORMASK) return (struct gendisk *)ERR_PTR(-ENODEV);
  int part = 0;
  struct gendisk *disk = disk_lookup_by_number(MKDEV(major, minor), &part);
  if (!disk) return (struct gendisk *)ERR_PTR(-ENODEV);
  // Groups belong to a queue, so only a whole disk is accepted; the references from the lookup are
  // given back.
  if (part) {
    put_disk_and_module(disk);
    return (struct gendisk *)ERR_PTR(-ENODEV);
  }
  *body = input;
  return disk;
}

} // namespace

// ---- lookups -------------------------------------------------------------------------------------

bool blkcg_policy_active_on(const struct request_queue *q, const struct blkcg_policy *pol) {
  return pol && (q->blkcg_pols & (1ul << pol->policy_id));
}

struct blkg *blkg_lookup_slowpath(struct blkcg *blkcg, struct request_queue *q, bool update_hint) {
  auto *blkg = (struct blkg *)radix_tree_lookup(&blkcg->group_index, (u32)q->id);
  // The key is the queue id cut to 32 bits, so the queue pointer is compared too before the entry
  // counts as a match.
  if (blkg && blkg->queue == q) {
    if (update_hint) WRITE_ONCE(blkcg->last_hit, blkg);
    return blkg;
  }
  return nullptr;
}

// Tries the cheapest source first: the queue's root pointer, the last hit, then the tree. Callers
// need RCU or the queue lock to keep the result from being freed, and must expect null.
struct blkg *blkg_find(struct blkcg *blkcg, struct request_queue *q, bool update_hint) {
  if (blkcg_is_root(blkcg)) return q->root_blkg;
  struct blkg *hint = READ_ONCE(blkcg->last_hit);
  if (hint && hint->queue == q) return hint;
  return blkg_lookup_slowpath(blkcg, q, update_hint);
}

const char *blkg_device_name(struct blkg *blkg) {
  struct bdi *bdi = blkg->queue->bdi;
  // Without a backing device there is no name, so callers have to handle null.
  if (!bdi || !bdi->device) return nullptr;
  return bdi_dev_name(bdi);
}

// Success returns with the queue lock held, interrupts off and the disk references kept: the
// caller must not sleep and must end with blkg_conf_finish. On failure everything is already
// released and ctx is not written.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, char *input, struct blkg_conf_state *ctx) {
  char *body = nullptr;
  struct gendisk *disk = blkg_conf_parse_device(input, &body);
  if (IS_ERR(disk)) return (int)PTR_ERR(disk);
  struct request_queue *q = disk->queue;
  int ret;
  spin_lock_irq(&q->queue_lock);
  if (!blkcg_policy_active_on(q, pol)) {
    ret = -EOPNOTSUPP;
    goto fail_unlock;
  }
  {
    struct blkg *blkg = blkg_find(blkcg, q, true);
    while (!blkg) {
      struct blkg *fallback;
      struct blkcg *pos = blkcg_topmost_missing(blkcg, q, &fallback);
      // The lock is dropped so the allocations may sleep. What was checked under it may have
      // changed, so the policy and the group are checked again after relocking.
      spin_unlock_irq(&q->queue_lock);
      struct blkg *fresh = blkg_new(pos, q, GFP_KERNEL);
      if (!fresh) {
        ret = -ENOMEM;
        goto fail;
      }
      // Stocks tree nodes while sleeping is still allowed, as the insert under the lock cannot
      // wait for memory.
      if (radix_tree_preload(GFP_KERNEL)) {
        blkg_release_memory(fresh);
        ret = -ENOMEM;
        goto fail;
      }
      spin_lock_irq(&q->queue_lock);
      if (!blkcg_policy_active_on(q, pol)) {
        blkg_release_memory(fresh);
        ret = -EOPNOTSUPP;
        goto fail_unlock;
      }
      struct blkg *made = blkg_find(pos, q, true);
      if (made) {
        // Someone else made this group in the meantime: theirs is used and the spare is freed.
        blkg_release_memory(fresh);
      } else {
        made = blkg_insert_new(pos, q, fresh);
        if (IS_ERR(made)) {
          // blkg_insert_new has already disposed of fresh; only the lock and the disk references
          // are left to release.
          ret = (int)PTR_ERR(made);
          goto fail_unlock;
        }
      }
      if (pos == blkcg) blkg = made;
    }
    ctx->disk = disk;
    ctx->blkg = blkg;
    ctx->body = body;
    return 0;
  }
fail_unlock:
  spin_unlock_irq(&q->queue_lock);
fail:
  put_disk_and_module(disk);
  return ret;
}

void blkg_conf_finish(struct blkg_conf_state *ctx) {
  // The unlock comes first because the lock lives in the disk's queue, which the put below may let
  // go.
  spin_unlock_irq(&ctx->disk->queue->queue_lock);
  put_disk_and_module(ctx->disk);
}

// ---- policies ------------------------------------------------------------------------------------

int blkcg_policy_register(struct blkcg_policy *pol) {
  int i;
  mutex_lock(&blkcg_policy_register_lock);
  mutex_lock(&blkcg_policy_lock);
  for (i = 0; i < BLKCG_MAX_POLS; i++)
    if (!blkcg_policy_table[i]) break;
  if (i >= BLKCG_MAX_POLS) {
    pr_warn("blkcg_policy_register: BLKCG_MAX_POLS too small\n");
    goto fail;
  }
  // Allocation and free callbacks must come in pairs. A mismatch, a full table and a failed
  // allocation all return -ENOSPC.
  if (!pol->cgroup_data_alloc != !pol->cgroup_data_free || !pol->group_data_alloc != !pol->group_data_free)
    goto fail;
  pol->policy_id = i;
  blkcg_policy_table[i] = pol;
  if (pol->cgroup_data_alloc) {
    struct blkcg *blkcg;
    // Existing control groups get their data here; later ones get it in blkcg_state_alloc, which
    // takes the same lock.
    list_for_each_entry(blkcg, &blkcg_all_list, registry_link) {
      struct blkcg_pstate *cpd = pol->cgroup_data_alloc(GFP_KERNEL);
      if (!cpd) {
        // The undo covers the whole list: control groups not reached yet hold null in this slot
        // and are skipped.
        list_for_each_entry(blkcg, &blkcg_all_list, registry_link) {
          if (blkcg->policy_data[i]) {
            pol->cgroup_data_free(blkcg->policy_data[i]);
            blkcg->policy_data[i] = nullptr;
          }
        }
        blkcg_policy_table[i] = nullptr;
        goto fail;
      }
      blkcg->policy_data[i] = cpd;
      cpd->blkcg = blkcg;
      cpd->policy_id = i;
      if (pol->cgroup_data_init) pol->cgroup_data_init(cpd);
    }
  }
  mutex_unlock(&blkcg_policy_lock);
  if (pol->v2_files) WARN_ON(cgroup_control_files_add_v2(&io_cgrp_subsys, pol->v2_files));
  if (pol->v1_files) WARN_ON(cgroup_control_files_add_v1(&io_cgrp_subsys, pol->v1_files));
  mutex_unlock(&blkcg_policy_register_lock);
  return 0;
fail:
  mutex_unlock(&blkcg_policy_lock);
  mutex_unlock(&blkcg_policy_register_lock);
  return -ENOSPC;
}

void blkcg_policy_unregister(struct blkcg_policy *pol) {
  mutex_guard reg(&blkcg_policy_register_lock);
  // Refuses a policy that is not in its own slot, for example one unregistered twice.
  if (WARN_ON(pol->policy_id < 0 || pol->policy_id >= BLKCG_MAX_POLS ||
              blkcg_policy_table[pol->policy_id] != pol))
    return;
  // The files go before the data they give access to is freed.
  if (pol->v2_files) cgroup_control_files_remove(pol->v2_files);
  if (pol->v1_files) cgroup_control_files_remove(pol->v1_files);
  mutex_guard lock(&blkcg_policy_lock);
  if (pol->cgroup_data_free) {
    struct blkcg *blkcg;
    list_for_each_entry(blkcg, &blkcg_all_list, registry_link) {
      if (blkcg->policy_data[pol->policy_id]) {
        pol->cgroup_data_free(blkcg->policy_data[pol->policy_id]);
        blkcg->policy_data[pol->policy_id] = nullptr;
      }
    }
  }
  blkcg_policy_table[pol->policy_id] = nullptr;
}

int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol) {
  if (blkcg_policy_active_on(q, pol)) return 0;
  struct blkg_pstate *pd_prealloc = nullptr;
  struct blkg *pinned = nullptr;
  int ret = 0;
  // Freezing drains the requests in progress, so none is running while the policy's data is put in
  // place.
  if (queue_is_mq(q)) blk_mq_freeze_queue(q);
retry:
  spin_lock_irq(&q->queue_lock);
  {
    struct blkg *blkg;
    // Parents come first. After a retry, groups that already got their data are skipped.
    list_for_each_entry_reverse(blkg, &q->blkg_list, queue_link) {
      if (blkg->policy_data[pol->policy_id]) continue;
      struct blkg_pstate *pd;
      if (blkg == pinned && pd_prealloc) {
        pd = pd_prealloc;
        pd_prealloc = nullptr;
      } else {
        pd = pol->group_data_alloc(GFP_NOWAIT | __GFP_NOWARN, q, blkg->blkcg);
      }
      // No memory without sleeping: the group is pinned so that it survives the unlock, data is
      // allocated for it with GFP_KERNEL and the scan restarts. If the group has left the list by
      // then, the spare is freed at the end.
      if (!pd) {
        if (pinned) blkg_put(pinned);
        blkg_get(blkg);
        pinned = blkg;
        spin_unlock_irq(&q->queue_lock);
        if (pd_prealloc) pol->group_data_free(pd_prealloc);
        pd_prealloc = pol->group_data_alloc(GFP_KERNEL, q, blkg->blkcg);
        if (pd_prealloc) goto retry;
        spin_lock_irq(&q->queue_lock);
        // No data has been initialised and the policy's bit is not set yet, so freeing is a
        // complete rollback.
        list_for_each_entry(blkg, &q->blkg_list, queue_link) {
          if (blkg->policy_data[pol->policy_id]) {
            pol->group_data_free(blkg->policy_data[pol->policy_id]);
            blkg->policy_data[pol->policy_id] = nullptr;
          }
        }
        spin_unlock_irq(&q->queue_lock);
        ret = -ENOMEM;
        goto out;
      }
      blkg->policy_data[pol->policy_id] = pd;
      pd->blkg = blkg;
      pd->policy_id = pol->policy_id;
    }
    // A separate pass, so initialisation starts only when no allocation can fail any more.
    if (pol->group_data_init)
      list_for_each_entry_reverse(blkg, &q->blkg_list, queue_link) pol->group_data_init(blkg->policy_data[pol->policy_id]);
  }
  // Set last and under the lock: from here on blkg_new gives new groups data for this policy.
  q->blkcg_pols |= 1ul << pol->policy_id;
  spin_unlock_irq(&q->queue_lock);
out:
  if (queue_is_mq(q)) blk_mq_unfreeze_queue(q);
  if (pinned) blkg_put(pinned);
  if (pd_prealloc) pol->group_data_free(pd_prealloc);
  return ret;
}

void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol) {
  if (!blkcg_policy_active_on(q, pol)) return;
  if (queue_is_mq(q)) blk_mq_freeze_queue(q);
  spin_lock_irq(&q->queue_lock);
  q->blkcg_pols &= ~(1ul << pol->policy_id);
  struct blkg *blkg;
  list_for_each_entry(blkg, &q->blkg_list, queue_link) {
    struct blkg_pstate *pd = blkg->policy_data[pol->policy_id];
    if (!pd) continue;
    if (pol->group_data_offline) pol->group_data_offline(pd);
    pol->group_data_free(pd);
    blkg->policy_data[pol->policy_id] = nullptr;
  }
  spin_unlock_irq(&q->queue_lock);
  if (queue_is_mq(q)) blk_mq_unfreeze_queue(q);
}

void blkcg_drop_groups(struct blkcg *blkcg) {
  local_irq_disable();
  // Each turn starts again from the head, so no list position has to survive the pause for
  // rescheduling.
  while (!list_empty(&blkcg->group_list)) {
    if (test_task_thread_flag(current_task, TIF_NEED_RESCHED)) {
      local_irq_enable();
      _cond_resched();
      local_irq_disable();
      continue;
    }
    blkg_teardown(list_first_entry(&blkcg->group_list, struct blkg, blkcg_link));
  }
  local_irq_enable();
}

// ---- binding bios --------------------------------------------------------------------------------

void bio_disassociate_blkg(struct bio *bio) {
  if (bio->cgroup_link) {
    blkg_put(bio->cgroup_link);
    bio->cgroup_link = nullptr;
  }
}

void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_css *css) {
  bio_disassociate_blkg(bio);
  struct request_queue *q = bio->disk->queue;
  rcu_read_lock();
  if (css && css->parent) {
    // The group found may be dying. The tryget then fails and the loop climbs to the nearest
    // ancestor that can still be held, or leaves the link null.
    struct blkg *blkg = blkg_find_or_create(css_to_blkcg(css), q);
    while (blkg && !blkg_tryget(blkg)) blkg = blkg->parent;
    bio->cgroup_link = blkg;
  } else if (q->root_blkg) {
    blkg_get(q->root_blkg);
    bio->cgroup_link = q->root_blkg;
  }
  rcu_read_unlock();
}

void bio_associate_blkg(struct bio *bio) {
  struct cgroup_css *css;
  // Must span the nested call: that call first drops the bio's old group, through which css may
  // have been reached.
  rcu_read_lock();
  // An existing link wins over the kthread's and the task's control group, so a bio moved to
  // another disk keeps its control group and gets the group on the new queue.
  if (bio->cgroup_link)
    css = &bio->cgroup_link->blkcg->css;
  else if (kthread_blkcg())
    css = kthread_blkcg();
  else
    css = task_css(current_task, io_cgrp_id);
  bio_associate_blkg_from_css(bio, css);
  rcu_read_unlock();
}

void bio_clone_blkg_association(struct bio *dst, struct bio *src) {
  // Passes on the control group, not the group itself, since dst may be on another queue;
  // dst->disk must be set before the call.
  if (src->cgroup_link) bio_associate_blkg_from_css(dst, &src->cgroup_link->blkcg->css);
}

struct cgroup_css *bio_blkcg_css(struct bio *bio) {
  return bio->cgroup_link ? &bio->cgroup_link->blkcg->css : blkcg_root_css;
}

bool blkcg_punt_bio_queue(struct bio *bio) {
  // Cleared before queueing because the worker submits the bio again, and with the flag still set
  // it could be punted once more.
  bio->op_flags &= ~REQ_CGROUP_PUNT;
  struct blkg *blkg = bio->cgroup_link;
  // A group without a parent is the root's. False leaves the bio with the caller, who has to
  // submit it.
  if (!blkg || !blkg->parent) return false;
  spin_lock_bh(&blkg->punt_lock);
  bio_fifo_add(&blkg->punt_list, bio);
  spin_unlock_bh(&blkg->punt_lock);
  queue_work(blkcg_punt_wq, &blkg->punt_work);
  return true;
}

// ---- controller callbacks ------------------------------------------------------------------------

namespace {

struct cgroup_css *blkcg_state_alloc(struct cgroup_css *parent_css) {
  struct blkcg *blkcg;
  // Held to the end, so a policy registering at the same time either is seen in the table here or
  // finds this control group in the list.
  mutex_guard lock(&blkcg_policy_lock);
  if (!parent_css) {
    blkcg = &blkcg_root;
  } else {
    blkcg = (struct blkcg *)kzalloc(sizeof(*blkcg), GFP_KERNEL);
    if (!blkcg) return (struct cgroup_css *)ERR_PTR(-ENOMEM);
  }
  for (int i = 0; i < BLKCG_MAX_POLS; i++) {
    struct blkcg_policy *pol = blkcg_policy_table[i];
    if (!pol || !pol->cgroup_data_alloc) continue;
    struct blkcg_pstate *cpd = pol->cgroup_data_alloc(GFP_KERNEL);
    if (!cpd) {
      // Starts below the slot that failed: if slot 3 fails, slots 2 to 0 are freed.
      for (i--; i >= 0; i--) {
        if (blkcg->policy_data[i]) {
          blkcg_policy_table[i]->cgroup_data_free(blkcg->policy_data[i]);
          blkcg->policy_data[i] = nullptr;
        }
      }
      if (blkcg != &blkcg_root) kfree(blkcg);
      return (struct cgroup_css *)ERR_PTR(-ENOMEM);
    }
    blkcg->policy_data[i] = cpd;
    cpd->blkcg = blkcg;
    cpd->policy_id = i;
    if (pol->cgroup_data_init) pol->cgroup_data_init(cpd);
  }
  // This reference stands for being online and is given back by blkcg_state_offline.
  refcount_set(&blkcg->online_refs, 1);
  INIT_RADIX_TREE(&blkcg->group_index, group_index_gfp);
  blkcg->last_hit = nullptr;
  INIT_LIST_HEAD(&blkcg->group_list);
  INIT_LIST_HEAD(&blkcg->writeback_list);
  list_add_tail(&blkcg->registry_link, &blkcg_all_list);
  return &blkcg->css;
}

int blkcg_state_online(struct cgroup_css *css) {
  struct blkcg *parent = blkcg_parent(css_to_blkcg(css));
  // Keeps the parent's groups until the child's are torn down, since making a child's group needs
  // the parent's.
  if (parent) blkcg_pin_online(parent);
  return 0;
}

void blkcg_state_offline(struct cgroup_css *css) {
  struct blkcg *blkcg = css_to_blkcg(css);
  blkcg_writeback_offline(blkcg);
  blkcg_pin_offline(blkcg);
}

void blkcg_state_free(struct cgroup_css *css) {
  struct blkcg *blkcg = css_to_blkcg(css);
  {
    mutex_guard lock(&blkcg_policy_lock);
    list_del(&blkcg->registry_link);
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
      if (blkcg->policy_data[i]) {
        blkcg_policy_table[i]->cgroup_data_free(blkcg->policy_data[i]);
        blkcg->policy_data[i] = nullptr;
      }
    }
  }
  if (blkcg != &blkcg_root) kfree(blkcg);
}

int blkcg_attach_check(struct cgroup_move_set *tset) {
  struct cgroup_css *dst;
  for (struct task_struct *task = cgroup_migration_first_task(tset, &dst); task;
       task = cgroup_migration_next_task(tset, &dst)) {
    struct io_ctx *ioc = task->block_io_context;
    // Tasks sharing an I/O context could end up in different control groups, so one such task
    // refuses the whole move.
    if (ioc && atomic_read(&ioc->task_count) > 1) return -EINVAL;
  }
  return 0;
}

void blkcg_task_exit(struct task_struct *task) { blkcg_task_delay_drop(task); }

void blkcg_hierarchy_bind(struct cgroup_css *root_css) {
  mutex_guard lock(&blkcg_policy_lock);
  for (int i = 0; i < BLKCG_MAX_POLS; i++) {
    struct blkcg_policy *pol = blkcg_policy_table[i];
    if (!pol || !pol->cgroup_data_bind) continue;
    struct blkcg *blkcg;
    list_for_each_entry(blkcg, &blkcg_all_list, registry_link)
      if (blkcg->policy_data[i]) pol->cgroup_data_bind(blkcg->policy_data[i]);
  }
}

struct cgroup_file_type blkcg_v2_files[] = {
    {.name = "stat", .show = blkcg_stat_show},
    {},
};

struct cgroup_file_type blkcg_v1_files[] = {
    {.name = "reset_stats", .write_unsigned = blkcg_stats_reset},
    {},
};

int blkcg_subsys_init(void) {
  // WQ_MEM_RECLAIM gives the queue a rescuer thread, so punted bios still make progress when
  // memory is short.
  blkcg_punt_wq = alloc_workqueue("blkcg_punt_bio", WQ_UNBOUND_POOLS | WQ_FREEZE | WQ_MEM_RECLAIM | WQ_IN_SYSFS, 0);
  if (!blkcg_punt_wq) return -ENOMEM;
  throttle_subsys_init();
  return 0;
}

} // namespace

// One online reference of blkcg is given back: at zero its groups are torn
// down and its parent's reference goes too.
// A count already at zero, or saturated by an earlier fault, only warns.
void blkcg_pin_offline(struct blkcg *blkcg) {
  // Dropping a child's last reference gives back the one blkcg_state_online took on its parent, so
  // the loop climbs until a count stays above zero.
  while (blkcg) {
    if (!refcount_dec_and_test(&blkcg->online_refs)) return;
    blkcg_drop_groups(blkcg);
    blkcg = blkcg_parent(blkcg);
  }
}

// Saturating: a count at zero (its groups already dropped) or at the
// maximum stays pinned and warns.
void blkcg_pin_online(struct blkcg *blkcg) { refcount_inc(&blkcg->online_refs); }

subsys_initcall(blkcg_subsys_init);

static_assert((WQ_UNBOUND_POOLS | WQ_FREEZE | WQ_MEM_RECLAIM | WQ_IN_SYSFS) == 0x4e);

struct cgroup_subsys io_cgrp_subsys = {
    .css_alloc = blkcg_state_alloc,
    .state_online = blkcg_state_online,
    .state_offline = blkcg_state_offline,
    .css_free = blkcg_state_free,
    .state_stats_flush = blkcg_stats_fold,
    .attach_check = blkcg_attach_check,
    .task_exit = blkcg_task_exit,
    .bind_root = blkcg_hierarchy_bind,
    .v1_name = "blkio",
    .v2_files = blkcg_v2_files,
    .v1_files = blkcg_v1_files,
    // Writeback pairs each memory group with its I/O group: enabling io
    // enables memory with it.
    .requires_mask = 1u << memory_cgrp_id,
};

// ---- queue set-up --------------------------------------------------------------------------------

int blkcg_queue_setup(struct request_queue *q) {
  struct blkg *fresh = blkg_new(&blkcg_root, q, GFP_KERNEL);
  if (!fresh) return -ENOMEM;
  bool preloaded = !radix_tree_preload(GFP_KERNEL);
  (void)preloaded;
  spin_lock_irq(&q->queue_lock);
  struct blkg *blkg = blkg_insert_new(&blkcg_root, q, fresh);
  if (IS_ERR(blkg)) {
    spin_unlock_irq(&q->queue_lock);
    return (int)PTR_ERR(blkg);
  }
  // Set before the throttling set-up, as lookups for the root control group and the parent of
  // first-level groups depend on it.
  q->root_blkg = blkg;
  spin_unlock_irq(&q->queue_lock);
  int ret = throttle_queue_init(q);
  if (ret) blkg_teardown_all(q);
  return ret;
}

void blkcg_queue_teardown(struct request_queue *q) {
  // Groups go while the queue's throttling state still exists, because their teardown runs the
  // policies' offline callbacks.
  blkg_teardown_all(q);
  throttle_queue_exit(q);
}
