// The throttling policy: bytes and operations per second, per control
// group and disk, for reads and writes.  A bio over a limit waits in the
// lanes of a service queue and moves up one level per admission, by
// timers, until the release work submits it again.
#include "blk_throttle.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/ctype.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/kernfs.h"
#include "nolvo/kernel.h"
#include "nolvo/math.h"
#include "nolvo/math64.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/sscanf.h"
#include "nolvo/string.h"
#include "blk_internal.h"

namespace {

// Bios that exceed a limit are held here and let go at the configured rate. throttle_bio_check
// charges a new bio to its group and then to the groups above it, and queues it at the first level
// that refuses. Each service keeps the child groups with held bios in a tree sorted by dispatch
// time, and its timer moves due bios one level up. Those that reach the top service are
// resubmitted by the release work. Submission, timer and release work change lanes, trees and
// slice counts under the queue lock, and throttle_may_pass must agree before throttle_charge books
// a bio.
struct workqueue *throttle_wq;

// All ones stands for "no limit" here and in NO_IOPS. The two differ in width, so an operations
// limit has to be translated before it is compared with NO_BPS.
constexpr u64 NO_BPS = ~0ull;
// Rounds up to a multiple of slice: with a slice of 100, 250 gives 300, 300 stays 300 and 0 stays
// 0. The slice must not be zero, as it is the divisor.
constexpr unsigned long round_to_slice(unsigned long x, unsigned long slice) { return (x + slice - 1) / slice * slice; }
constexpr u32 NO_IOPS = ~0u;

int bio_dir(const struct bio *bio) { return op_is_write(bio_op(bio)) ? 1 : 0; }
// A discard names a range but carries no data, so it costs a fixed charge instead of the size of
// that range.
u64 bio_charge_bytes(const struct bio *bio) {
  return bio_op(bio) == REQ_OP_DISCARD ? THROTTLE_DISCARD_CHARGE : bio->cursor.bytes_left;
}

struct throttle_group *pd_to_tg(struct blkg_pstate *pd) {
  return pd ? container_of(pd, struct throttle_group, header) : nullptr;
}
struct blkg *tg_to_blkg(struct throttle_group *tg) { return tg->header.blkg; }

// The group a service queue belongs to; none for the top one.
struct throttle_group *sq_to_tg(struct throttle_service *sq) {
  return sq && sq->parent ? container_of(sq, struct throttle_group, service) : nullptr;
}
// Works at both levels: a group's service reaches the state through the group, while the top
// service is itself embedded in the state.
struct throttle_queue_state *sq_to_qstate(struct throttle_service *sq) {
  struct throttle_group *tg = sq_to_tg(sq);
  return tg ? tg->qstate : container_of(sq, struct throttle_queue_state, top);
}

// On the default hierarchy the root group is never limited, whatever its fields hold; otherwise
// the stored value applies. Admission code asks here and in throttle_iops_limit instead of reading
// the fields.
u64 throttle_bps_limit(struct throttle_group *tg, int rw) {
  if (blkcg_on_dfl() && !tg_to_blkg(tg)->parent) return NO_BPS;
  return tg->bps[rw];
}
u32 throttle_iops_limit(struct throttle_group *tg, int rw) {
  if (blkcg_on_dfl() && !tg_to_blkg(tg)->parent) return NO_IOPS;
  return tg->iops[rw];
}

void service_init(struct throttle_service *sq);
void throttle_timer_fire(struct wheel_timer *timer);

void service_init(struct throttle_service *sq) {
  INIT_LIST_HEAD(&sq->lanes[0]);
  INIT_LIST_HEAD(&sq->lanes[1]);
  sq->pending.node = nullptr;
  sq->first_pending = nullptr;
  init_timer_key(&sq->timer, throttle_timer_fire, 0, "sq->pending_timer", nullptr);
}

void lane_init(struct bio_lane *lane, struct throttle_group *tg) {
  INIT_LIST_HEAD(&lane->link);
  bio_fifo_init(&lane->bios);
  lane->owner = tg;
}

// ---- lanes and the pending tree -----------------------------------------------------------------

void lane_add(struct bio *bio, struct bio_lane *lane, struct list_head *lanes) {
  bio_fifo_add(&lane->bios, bio);
  // The lane joins the list, and takes a reference on its owner, only with its first bio. That one
  // reference covers the lane until throttle_lane_pop empties it, so a group cannot go away while
  // its lane holds bios.
  if (list_empty(&lane->link)) {
    list_add_tail(&lane->link, lanes);
    blkg_get(tg_to_blkg(lane->owner));
  }
}

struct bio *lane_peek(struct list_head *lanes) {
  if (list_empty(lanes)) return nullptr;
  struct bio_lane *lane = list_first_entry(lanes, struct bio_lane, link);
  // A linked lane is never empty: lane_add links it after adding a bio, and throttle_lane_pop
  // unlinks it with the last one.
  WARN_ON_ONCE(bio_fifo_empty(&lane->bios));
  return lane->bios.head;
}

// Takes the first bio of the first lane; an emptied lane leaves the list
// and its group reference goes to *put (or is dropped at once).
struct bio *throttle_lane_pop(struct list_head *lanes, struct throttle_group **put) {
  if (list_empty(lanes)) return nullptr;
  struct bio_lane *lane = list_first_entry(lanes, struct bio_lane, link);
  struct bio *bio = bio_fifo_pop(&lane->bios);
  WARN_ON_ONCE(!bio);
  if (bio_fifo_empty(&lane->bios)) {
    list_del_init(&lane->link);
    if (put)
      *put = lane->owner;
    else
      blkg_put(tg_to_blkg(lane->owner));
  } else {
    // Moving the lane to the tail after each bio makes the lanes take turns. With three bios in
    // lane A and one in lane B, the order is A, B, A, A, so a busy child cannot starve its
    // siblings.
    list_move_tail(&lane->link, lanes);
  }
  return bio;
}

struct throttle_group *first_pending(struct throttle_service *sq) {
  if (!sq->nr_pending) return nullptr;
  if (WARN_ON_ONCE(!sq->first_pending)) return nullptr;
  return rb_entry(sq->first_pending, struct throttle_group, tree_node);
}

// Links the group into its parent's tree at its current dispatch_time, so that field must be set
// first or corrected afterwards by throttle_group_reschedule. The group must not be in the tree
// already.
void throttle_group_activate(struct throttle_group *tg) {
  struct throttle_service *psq = tg->service.parent;
  struct rb_tree_node **link = &psq->pending.node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    struct throttle_group *other = rb_entry(parent, struct throttle_group, tree_node);
    // The comparison is strict, so groups with equal times go to the right and are served in order
    // of arrival. A single step to the right means the new node is not the earliest.
    if (time_before(tg->dispatch_time, other->dispatch_time)) {
      link = &parent->left;
    } else {
      link = &parent->right;
      leftmost = false;
    }
  }
  rb_link_node(&tg->tree_node, parent, link);
  rb_insert_color(&tg->tree_node, &psq->pending);
  if (leftmost) psq->first_pending = &tg->tree_node;
  tg->flags |= THROTTLE_PENDING;
  psq->nr_pending++;
}

void throttle_group_deactivate(struct throttle_group *tg) {
  struct throttle_service *psq = tg->service.parent;
  // The successor has to be looked up while the node is still linked; after rb_erase its
  // neighbours can no longer be found from it.
  if (psq->first_pending == &tg->tree_node) psq->first_pending = rb_next(&tg->tree_node);
  rb_erase(&tg->tree_node, &psq->pending);
  RB_CLEAR_NODE(&tg->tree_node);
  tg->flags &= ~THROTTLE_PENDING;
  psq->nr_pending--;
}

void throttle_group_queue_bio(struct bio *bio, struct bio_lane *lane, struct throttle_group *tg) {
  struct throttle_service *sq = &tg->service;
  int rw = bio_dir(bio);
  // Without a lane the bio is the group's own. Bios coming up from a child arrive with that
  // child's up_lane, which keeps the sources apart for the turn-taking.
  if (!lane) lane = &tg->own_lane[rw];
  // Tested before the count goes up. The flag tells the caller that this direction has a new first
  // bio, so the group's dispatch time is out of date and needs throttle_group_reschedule.
  if (!sq->nr_queued[rw]) tg->flags |= THROTTLE_WAS_EMPTY;
  lane_add(bio, lane, &sq->lanes[rw]);
  sq->nr_queued[rw]++;
  if (!(tg->flags & THROTTLE_PENDING)) throttle_group_activate(tg);
}

// The group becomes due when the earlier of its two first bios may pass. If the read must wait 40
// ticks and the write 10, it is due in 10, and the read is asked again then.
void throttle_group_reschedule(struct throttle_group *tg) {
  struct throttle_service *sq = &tg->service;
  unsigned long min_wait = ~0ul;
  for (int rw = 0; rw < 2; rw++) {
    struct bio *bio = lane_peek(&sq->lanes[rw]);
    if (!bio) continue;
    unsigned long wait;
    throttle_may_pass(tg, bio, &wait);
    if (wait < min_wait) min_wait = wait;
  }
  tg->dispatch_time = jiffies + min_wait;
  // The tree is sorted by dispatch_time, so a changed time means taking the node out and linking
  // it again. Removal follows links and compares no times, so it still works after the field has
  // changed.
  if (tg->flags & THROTTLE_PENDING) throttle_group_deactivate(tg);
  throttle_group_activate(tg);
  tg->flags &= ~THROTTLE_WAS_EMPTY;
}

// True when nothing needs dispatching now (the timer is armed for it).
bool throttle_arm_next(struct throttle_service *sq, bool force) {
  struct throttle_group *tg = first_pending(sq);
  // With no child pending there is nothing to wait for, and the timer is left as it is.
  if (!tg) return true;
  sq->first_dispatch = tg->dispatch_time;
  // With force the timer is set even for a group that is already due, so a caller on the
  // submission or configuration path leaves the dispatching to the timer.
  if (force || time_after(sq->first_dispatch, jiffies)) {
    // The sleep is capped at a fixed number of slices. A timer that fires early does no harm:
    // throttle_service_run finds nothing due and the timer is set again for the rest.
    unsigned long horizon = jiffies + THROTTLE_ARM_SLICES * sq_to_qstate(sq)->slice;
    mod_timer(&sq->timer, time_after(sq->first_dispatch, horizon) ? horizon : sq->first_dispatch);
    return true;
  }
  return false;
}

// ---- dispatch -----------------------------------------------------------------------------------

void parent_slice_credit(struct throttle_group *child, struct throttle_group *parent, int rw) {
  unsigned long now = jiffies;
  // Acts only when the parent's own slice does not cover the present. A running slice keeps its
  // counts, as clearing them would hand out its allowance twice.
  if (!time_after_eq(now, parent->slice_start[rw]) || !time_before_eq(now, parent->slice_end[rw])) {
    parent->bytes_disp[rw] = 0;
    parent->io_disp[rw] = 0;
    atomic_set(&parent->split_count[rw], 0);
    // The new slice begins where the child's began, provided that is not before the parent's old
    // start. The time a bio spent waiting in the child thus counts as credit in the parent,
    // instead of being waited for again at each level.
    if (!time_before(child->slice_start[rw], parent->slice_start[rw]))
      parent->slice_start[rw] = child->slice_start[rw];
    parent->slice_end[rw] = now + parent->qstate->slice;
  }
}

void throttle_move_one_bio(struct throttle_group *tg, int rw) {
  struct throttle_service *sq = &tg->service;
  struct throttle_service *psq = sq->parent;
  struct throttle_group *ptg = sq_to_tg(psq);
  struct throttle_group *put = nullptr;
  // The reference of an emptied lane is handed back in put rather than dropped at once, because it
  // may be the last one on tg, which is used until the end of this function.
  struct bio *bio = throttle_lane_pop(&sq->lanes[rw], &put);
  sq->nr_queued[rw]--;
  throttle_charge(tg, bio);
  if (ptg) {
    // The bio now waits in the parent under this group's up_lane and must pass the parent's limits
    // as well. The queue-wide count stays unchanged, since the bio is still held.
    throttle_group_queue_bio(bio, &tg->up_lane[rw], ptg);
    parent_slice_credit(tg, ptg, rw);
  } else {
    // No group is left above, so the bio goes to the top lanes for the release work and stops
    // counting as held. This balances the increment in throttle_bio_check.
    lane_add(bio, &tg->up_lane[rw], &psq->lanes[rw]);
    struct throttle_queue_state *qs = tg->qstate;
    BUG_ON(qs->nr_queued[rw] == 0);
    qs->nr_queued[rw]--;
  }
  // Runs after the charge, so that the trimmed counts already include this bio.
  throttle_slice_trim(tg, rw);
  if (put) blkg_put(tg_to_blkg(put));
}

unsigned int dispatch_group(struct throttle_group *tg) {
  struct throttle_service *sq = &tg->service;
  unsigned int moved = 0;
  // Separate quotas for reads and writes keep a long run in one direction from using up the
  // other's share of a round.
  static constexpr unsigned int quantum[2] = {THROTTLE_GRP_QUANTUM_READS, THROTTLE_GRP_QUANTUM_WRITES};
  for (int rw = 0; rw < 2; rw++) {
    unsigned int n = 0;
    struct bio *bio;
    // The first bio is looked at but not taken until it may pass, so a refused bio keeps its place
    // at the head.
    while (n < quantum[rw] && (bio = lane_peek(&sq->lanes[rw])) && throttle_may_pass(tg, bio, nullptr)) {
      throttle_move_one_bio(tg, rw);
      n++;
    }
    moved += n;
  }
  return moved;
}

unsigned int throttle_service_run(struct throttle_service *sq) {
  unsigned int moved = 0;
  struct throttle_group *tg;
  while ((tg = first_pending(sq))) {
    if (time_before(jiffies, tg->dispatch_time)) break;
    // The group leaves the tree before its bios move, because its dispatch time no longer holds.
    // It returns with a new time only if bios are left; an emptied group stays out until the next
    // bio is queued.
    throttle_group_deactivate(tg);
    moved += dispatch_group(tg);
    if (tg->service.nr_queued[0] || tg->service.nr_queued[1]) throttle_group_reschedule(tg);
    // Bounds the work done in one go under the queue lock. Groups still due are picked up when the
    // caller finds that throttle_arm_next returns false.
    if (moved >= THROTTLE_RUN_QUANTUM) break;
  }
  return moved;
}

// Serves the service that owns the timer, then climbs. Once bios have moved into a group, the same
// loop can go on with the parent service if something is due there, without waiting for the
// parent's own timer.
void throttle_timer_fire(struct wheel_timer *timer) {
  struct throttle_service *sq = container_of(timer, struct throttle_service, timer);
  struct throttle_queue_state *qs = sq_to_qstate(sq);
  struct request_queue *q = qs->queue;
  unsigned long flags;
  spin_lock_irqsave(&q->queue_lock, flags);
  for (;;) {
    struct throttle_service *psq = sq->parent;
    bool moved = false;
    for (;;) {
      if (throttle_service_run(sq)) moved = true;
      if (throttle_arm_next(sq, false)) break;
      // Something is still due, but the lock is released for a moment between rounds so that other
      // processors spinning on it, and interrupts on this one, get a turn.
      spin_unlock_irqrestore(&q->queue_lock, flags);
      spin_lock_irqsave(&q->queue_lock, flags);
    }
    if (!moved) break;
    if (psq) {
      struct throttle_group *tg = sq_to_tg(sq);
      // Without the flag the group already had waiting bios in that direction, so the arrivals
      // stand behind them and its place in the parent's tree still holds.
      if (tg->flags & THROTTLE_WAS_EMPTY) {
        throttle_group_reschedule(tg);
        // True means the parent has nothing due and its timer is set, so the climb ends here.
        if (!throttle_arm_next(psq, false)) {
          sq = psq;
          continue;
        }
      }
    } else {
      // At the top the bios are ready, but submission is left to a work item, since this code runs
      // in timer context with the queue lock held.
      queue_work(throttle_wq, &qs->release_work);
    }
    break;
  }
  spin_unlock_irqrestore(&q->queue_lock, flags);
}

void throttle_release_work(struct work_item *work) {
  struct throttle_queue_state *qs = container_of(work, struct throttle_queue_state, release_work);
  struct request_queue *q = qs->queue;
  // The bios are collected in a local list under the lock and submitted after it is released. They
  // carry BIO_THROTTLED, so throttle_bio_check neither counts nor holds them again.
  struct bio_fifo ready;
  bio_fifo_init(&ready);
  spin_lock_irq(&q->queue_lock);
  for (int rw = 0; rw < 2; rw++) {
    struct bio *bio;
    while ((bio = throttle_lane_pop(&qs->top.lanes[rw], nullptr))) bio_fifo_add(&ready, bio);
  }
  spin_unlock_irq(&q->queue_lock);
  if (bio_fifo_empty(&ready)) return;
  struct task_plug plug;
  blk_start_plug(&plug);
  struct bio *bio;
  while ((bio = bio_fifo_pop(&ready))) submit_bio_noacct(bio);
  blk_finish_plug(&plug);
}

// ---- group data ---------------------------------------------------------------------------------

void throttle_rules_refresh(struct throttle_group *tg) {
  // A rule on the parent counts for the child too, so parents must be refreshed before their
  // children. A service placed directly under the top one has no parent group and looks at its own
  // limits alone.
  struct throttle_group *ptg = sq_to_tg(tg->service.parent);
  for (int rw = 0; rw < 2; rw++)
    tg->has_rules[rw] = (ptg && ptg->has_rules[rw]) || throttle_bps_limit(tg, rw) != NO_BPS ||
                        throttle_iops_limit(tg, rw) != NO_IOPS;
}

struct blkg_pstate *throttle_gdata_alloc(gfp_t gfp, struct request_queue *q, struct blkcg *blkcg) {
  struct throttle_group *tg = (struct throttle_group *)kzalloc(sizeof(*tg), gfp);
  if (!tg) return nullptr;
  blkg_rwstat_init(&tg->stat_bytes, gfp);
  blkg_rwstat_init(&tg->stat_ios, gfp);
  service_init(&tg->service);
  for (int rw = 0; rw < 2; rw++) {
    lane_init(&tg->own_lane[rw], tg);
    lane_init(&tg->up_lane[rw], tg);
    tg->bps[rw] = tg->bps_conf[rw] = NO_BPS;
    tg->iops[rw] = tg->iops_conf[rw] = NO_IOPS;
    // An empty slice at the present: tick 0 may lie in the future of a
    // clock that starts just before its wrap, which would put a parent's
    // credited slice end before its start.
    tg->slice_start[rw] = tg->slice_end[rw] = jiffies;
  }
  // Marks the node as unlinked, matching the cleared THROTTLE_PENDING flag of the zeroed
  // allocation.
  RB_CLEAR_NODE(&tg->tree_node);
  return &tg->header;
}

void throttle_gdata_init(struct blkg_pstate *pd) {
  struct throttle_group *tg = pd_to_tg(pd);
  struct blkg *blkg = tg_to_blkg(tg);
  // The queue's td must be set before group data is initialised, which is why throttle_queue_init
  // stores it before activating the policy.
  struct throttle_queue_state *qs = blkg->queue->td;
  tg->qstate = qs;
  struct throttle_group *ptg = blkg->parent ? blkg_to_tg(blkg->parent) : nullptr;
  // On the default hierarchy services nest like the groups, and a bio passes every level.
  // Otherwise each group sits directly under the top service and its limits do not add up with
  // those of its ancestors.
  tg->service.parent = blkcg_on_dfl() && ptg ? &ptg->service : &qs->top;
}

void throttle_gdata_online(struct blkg_pstate *pd) { throttle_rules_refresh(pd_to_tg(pd)); }

// Held bios need no action here: they keep moving by the timers, and each non-empty lane holds a
// reference on its owner.
void throttle_gdata_offline(struct blkg_pstate *pd) {}

void throttle_gdata_free(struct blkg_pstate *pd) {
  struct throttle_group *tg = pd_to_tg(pd);
  del_timer(&tg->service.timer);
  blkg_rwstat_exit(&tg->stat_bytes);
  blkg_rwstat_exit(&tg->stat_ios);
  kfree(tg);
}

// ---- files --------------------------------------------------------------------------------------

// File private values: which limit a version-1 file reads or writes.
enum throttle_field : int { TF_BPS_READ, TF_BPS_WRITE, TF_IOPS_READ, TF_IOPS_WRITE };

int file_private(struct seq_file *sf) { return (int)of_cft(kernfs_handle_of_seq(sf))->private_value; }

struct blkcg *seq_blkcg(struct seq_file *sf) { return css_to_blkcg(seq_css(sf)); }

u64 throttle_v1_fill(struct seq_file *sf, struct blkg_pstate *pd, int field) {
  struct throttle_group *tg = pd_to_tg(pd);
  u64 v;
  switch (field) {
    case TF_BPS_READ: v = tg->bps[0]; break;
    case TF_BPS_WRITE: v = tg->bps[1]; break;
    // An unlimited operations value is widened to NO_BPS, so that one test below covers all four
    // fields.
    case TF_IOPS_READ: v = tg->iops[0] == NO_IOPS ? NO_BPS : tg->iops[0]; break;
    default: v = tg->iops[1] == NO_IOPS ? NO_BPS : tg->iops[1]; break;
  }
  // A device without this limit gets no line at all, instead of a line with a huge number.
  if (v == NO_BPS) return 0;
  return __blkg_prfill_u64(sf, pd, v);
}

int v1_limit_show(struct seq_file *sf, void *v) {
  blkcg_print_blkgs(sf, seq_blkcg(sf), throttle_v1_fill, &throttle_policy, file_private(sf), false);
  return 0;
}

ssize_t throttle_v1_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  struct blkcg *blkcg = css_to_blkcg(of_css(of));
  int field = (int)of_cft(of)->private_value;
  struct blkg_conf_state ctx;
  int ret = blkg_conf_prep(blkcg, &throttle_policy, buf, &ctx);
  // On failure there is nothing to finish. After success each way out has to call
  // blkg_conf_finish.
  if (ret) return ret;
  unsigned long long v;
  if (sscanf(ctx.body, "%llu", &v) != 1) {
    blkg_conf_finish(&ctx);
    return -EINVAL;
  }
  // Writing 0 removes the limit. It is not a rate of zero, which would also become a divisor in
  // throttle_may_pass.
  if (!v) v = NO_BPS;
  struct throttle_group *tg = blkg_to_tg(ctx.blkg);
  switch (field) {
    case TF_BPS_READ: tg->bps[0] = v; break;
    case TF_BPS_WRITE: tg->bps[1] = v; break;
    // A value too large for 32 bits becomes "no limit"; a plain cast would turn 4294967297 into a
    // limit of 1.
    case TF_IOPS_READ: tg->iops[0] = v > NO_IOPS ? NO_IOPS : (u32)v; break;
    default: tg->iops[1] = v > NO_IOPS ? NO_IOPS : (u32)v; break;
  }
  // Applied before blkg_conf_finish, while the group found by blkg_conf_prep is still held for
  // this write.
  throttle_config_applied(tg);
  blkg_conf_finish(&ctx);
  return (ssize_t)nbytes;
}

u64 stat_fill(struct seq_file *sf, struct blkg_pstate *pd, int off) { return blkg_prfill_rwstat(sf, pd, off); }

u64 throttle_stat_fill_subtree(struct seq_file *sf, struct blkg_pstate *pd, int off) {
  struct blkg_rwstat_snapshot sum;
  blkg_rwstat_recursive_sum(pd_to_blkg(pd), &throttle_policy, off, &sum);
  return __blkg_prfill_rwstat(sf, pd, &sum);
}

int stat_show(struct seq_file *sf, void *v) {
  blkcg_print_blkgs(sf, seq_blkcg(sf), stat_fill, &throttle_policy, file_private(sf), true);
  return 0;
}
int stat_subtree_show(struct seq_file *sf, void *v) {
  blkcg_print_blkgs(sf, seq_blkcg(sf), throttle_stat_fill_subtree, &throttle_policy, file_private(sf), true);
  return 0;
}

u64 throttle_max_fill(struct seq_file *sf, struct blkg_pstate *pd, int) {
  char line[160];
  // The line is formatted in full and printed here; the returned 0 adds nothing to a total.
  size_t n = throttle_max_line(pd_to_tg(pd), line, sizeof(line));
  if (n) seq_puts(sf, line);
  return 0;
}

int max_show(struct seq_file *sf, void *v) {
  blkcg_print_blkgs(sf, seq_blkcg(sf), throttle_max_fill, &throttle_policy, 0, false);
  return 0;
}

ssize_t throttle_max_write(struct kernfs_file_handle *of, char *buf, size_t nbytes, loff_t off) {
  struct blkcg *blkcg = css_to_blkcg(of_css(of));
  struct blkg_conf_state ctx;
  int ret = blkg_conf_prep(blkcg, &throttle_policy, buf, &ctx);
  if (ret) return ret;
  ret = throttle_max_apply(blkg_to_tg(ctx.blkg), ctx.body);
  blkg_conf_finish(&ctx);
  return ret ? ret : (ssize_t)nbytes;
}

// The statistics files carry a counter's offset as their private value, so the same show functions
// serve both bytes and operations.
constexpr int OFF_BYTES = (int)__builtin_offsetof(struct throttle_group, stat_bytes);
constexpr int OFF_IOS = (int)__builtin_offsetof(struct throttle_group, stat_ios);

// The file is left out on the root group, matching throttle_bps_limit, which treats that group as
// unlimited. The empty entry ends the table.
struct cgroup_file_type throttle_v2_files[] = {
    {.name = "max", .flags = CFTYPE_NOT_ON_ROOT, .show = max_show, .write = throttle_max_write},
    {},
};

struct cgroup_file_type throttle_v1_files[] = {
    {.name = "throttle.read_bps_device", .private_value = TF_BPS_READ, .show = v1_limit_show, .write = throttle_v1_write},
    {.name = "throttle.write_bps_device", .private_value = TF_BPS_WRITE, .show = v1_limit_show, .write = throttle_v1_write},
    {.name = "throttle.read_iops_device", .private_value = TF_IOPS_READ, .show = v1_limit_show, .write = throttle_v1_write},
    {.name = "throttle.write_iops_device", .private_value = TF_IOPS_WRITE, .show = v1_limit_show, .write = throttle_v1_write},
    {.name = "throttle.io_service_bytes", .private_value = OFF_BYTES, .show = stat_show},
    {.name = "throttle.io_service_bytes_recursive", .private_value = OFF_BYTES, .show = stat_subtree_show},
    {.name = "throttle.io_serviced", .private_value = OFF_IOS, .show = stat_show},
    {.name = "throttle.io_serviced_recursive", .private_value = OFF_IOS, .show = stat_subtree_show},
    {},
};

} // namespace

struct blkcg_policy throttle_policy = {
    .v2_files = throttle_v2_files,
    .v1_files = throttle_v1_files,
    .group_data_alloc = throttle_gdata_alloc,
    .group_data_init = throttle_gdata_init,
    .group_data_online = throttle_gdata_online,
    .group_data_offline = throttle_gdata_offline,
    .group_data_free = throttle_gdata_free,
};

struct throttle_group *blkg_to_tg(struct blkg *blkg) { return pd_to_tg(blkg_to_pd(blkg, &throttle_policy)); }

// ---- slices and admission -----------------------------------------------------------------------

void throttle_slice_restart(struct throttle_group *tg, int rw) {
  tg->bytes_disp[rw] = 0;
  tg->io_disp[rw] = 0;
  atomic_set(&tg->split_count[rw], 0);
  tg->slice_start[rw] = jiffies;
  tg->slice_end[rw] = jiffies + tg->qstate->slice;
}

namespace {

bool slice_used(struct throttle_group *tg, int rw) {
  unsigned long now = jiffies;
  // The slice includes both of its ends. The time macros compare by signed difference and so stay
  // right when jiffies wraps.
  return !(time_after_eq(now, tg->slice_start[rw]) && time_before_eq(now, tg->slice_end[rw]));
}

void slice_extend(struct throttle_group *tg, int rw, unsigned long to) {
  unsigned long slice = tg->qstate->slice;
  // The slice length is zero in the zeroed queue state until throttle_queue_register sets it, and
  // rounding would divide by it.
  tg->slice_end[rw] = slice ? round_to_slice(to, slice) : to;
}

} // namespace

// Forgets whole elapsed slices together with the allowance they earned, so the counts stay small
// while the rate is kept. With a slice of 100 and 250 ticks elapsed, two slices go: the start
// moves by 200 and the usage drops by what 200 ticks allow.
void throttle_slice_trim(struct throttle_group *tg, int rw) {
  BUG_ON(time_before(tg->slice_end[rw], tg->slice_start[rw]));
  // An expired slice is left alone; the next throttle_may_pass restarts or extends it.
  if (slice_used(tg, rw)) return;
  unsigned long slice = tg->qstate->slice;
  slice_extend(tg, rw, jiffies + slice);
  unsigned long elapsed = jiffies - tg->slice_start[rw];
  unsigned long n = slice ? elapsed / slice : 0;
  // Under an operations limit only whole operations are trimmed: n is cut
  // to a multiple of the fewest slices whose allowance is a whole number of
  // operations, as a start moved past a fraction of one would lose it for
  // good (a limit of 8 kept about 5 a second).  With none the start stays.
  u32 iops = throttle_iops_limit(tg, rw);
  if (iops != NO_IOPS) {
    unsigned long part = (unsigned long)((u64)iops * slice % HZ);  // a slice's fraction of an operation, in 1/HZ
    // With HZ 1000, a slice of 100 and a limit of 8, a slice earns 0.8 of an operation: part is
    // 800, the gcd is 200 and whole is 5. Five slices make exactly 4 operations, so 7 elapsed
    // slices are trimmed as 5.
    unsigned long whole = part ? HZ / gcd(part, HZ) : 1;
    n -= n % whole;
  }
  if (!n) return;
  u64 bps = throttle_bps_limit(tg, rw);
  u64 bytes_trim = bps == NO_BPS ? NO_BPS : mul_u64_u64_div_u64(bps, (u64)slice * n, HZ);
  u32 ops_trim = (u32)(iops * (u32)slice * (u32)n) / HZ;
  // If the elapsed slices earned nothing that can be subtracted, the start must stay, or their
  // time would be lost from the allowance.
  if (!bytes_trim && !ops_trim) return;
  // Stops at zero, as a direction that used less than it earned would otherwise wrap to a huge
  // usage.
  tg->bytes_disp[rw] = tg->bytes_disp[rw] > bytes_trim ? tg->bytes_disp[rw] - bytes_trim : 0;
  tg->io_disp[rw] = tg->io_disp[rw] > ops_trim ? tg->io_disp[rw] - ops_trim : 0;
  tg->slice_start[rw] += n * slice;
}

// Decides whether the bio fits the allowance earned since the slice began, without charging it. If
// not, *wait receives the ticks until it is worth asking again. It still changes the group: it may
// restart or extend the slice and takes in the split count.
bool throttle_may_pass(struct throttle_group *tg, struct bio *bio, unsigned long *wait) {
  int rw = bio_dir(bio);
  u64 bps = throttle_bps_limit(tg, rw);
  u32 iops = throttle_iops_limit(tg, rw);
  unsigned long slice = tg->qstate->slice;
  // Only the first held bio of a direction is ever asked about.
  BUG_ON(tg->service.nr_queued[rw] && bio != lane_peek(&tg->service.lanes[rw]));
  if (bps == NO_BPS && iops == NO_IOPS) {
    if (wait) *wait = 0;
    return true;
  }
  unsigned long now = jiffies;
  // The slice starts afresh only when nothing is queued. With bios waiting, the time since
  // slice_start is the credit they wait for, and a restart would make them wait again from the
  // beginning; the slice is extended instead.
  if (slice_used(tg, rw) && !tg->service.nr_queued[rw])
    throttle_slice_restart(tg, rw);
  else if (time_before(tg->slice_end[rw], now + slice))
    slice_extend(tg, rw, now + slice);
  // The exchange reads and clears in one step, so a split counted at the same moment lands either
  // in this sum or in the next.
  if (iops != NO_IOPS) tg->io_disp[rw] += (u32)atomic_xchg(&tg->split_count[rw], 0);

  unsigned long elapsed = now - tg->slice_start[rw];
  unsigned long w = 0;
  bool pass = true;
  if (bps != NO_BPS) {
    u64 size = bio_charge_bytes(bio);
    // Time counts in whole slices, the current one included, so a fresh slice already has its
    // allowance. At 1048576 bytes a second with HZ 1000 and a slice of 100, that is 104857 bytes
    // at once.
    unsigned long rounded = elapsed ? round_to_slice(elapsed, slice) : slice;
    u64 allowed = mul_u64_u64_div_u64(bps, rounded, HZ);
    if (tg->bytes_disp[rw] + size > allowed) {
      u64 extra = tg->bytes_disp[rw] + size - allowed;
      u64 jw = mul_u64_u64_div_u64(extra, HZ, bps);
      if (!jw) jw = 1;
      // Continuing that example, a bio of 1048576 bytes is 943719 over, which takes 900 ticks to
      // earn. The 100 ticks granted ahead are added, so it waits 1000, after which the allowance
      // is exactly its size.
      w = (unsigned long)jw + (rounded - elapsed);
      pass = false;
    }
  }
  if (pass && iops != NO_IOPS) {
    // The added 1 puts a moment exactly on a slice boundary into the next slice. Otherwise the
    // wait computed below would be 0 there, and the bio would be refused and due at the same time.
    unsigned long rounded = round_to_slice(elapsed + 1, slice);
    u64 allowed = (u64)iops * rounded / HZ;
    if (allowed > NO_IOPS) allowed = NO_IOPS;
    // Operations are tested only once the bytes fit. A bio refused for its bytes meets this test
    // on a later call.
    if ((u64)tg->io_disp[rw] + 1 > allowed) {
      w = rounded - elapsed;
      pass = false;
    }
  }
  if (pass) {
    if (wait) *wait = 0;
    return true;
  }
  if (wait) *wait = w;
  // The slice must reach to the end of the wait, so that the credit gathered meanwhile still
  // counts when the bio is asked again.
  if (time_before(tg->slice_end[rw], now + w)) slice_extend(tg, rw, now + w);
  return false;
}

// Called once per level after the bio was admitted there. The flag is set at the first level
// already, which does not stop the climb, since throttle_bio_check tests it only on entry.
void throttle_charge(struct throttle_group *tg, struct bio *bio) {
  int rw = bio_dir(bio);
  tg->bytes_disp[rw] += bio_charge_bytes(bio);
  tg->io_disp[rw] += 1;
  bio_set_flag(bio, BIO_THROTTLED);
}

void throttle_config_applied(struct throttle_group *tg) {
  struct blkg *blkg = tg_to_blkg(tg);
  struct request_queue *q = blkg->queue;
  rcu_read_lock();
  // Pre-order visits a parent before its children, as throttle_rules_refresh needs, because it
  // copies the parent's has_rules downwards.
  for (struct cgroup_css *pos = css_next_descendant_pre(nullptr, &blkg->blkcg->css); pos;
       pos = css_next_descendant_pre(pos, &blkg->blkcg->css)) {
    struct blkg *b = blkg_find(css_to_blkcg(pos), q, false);
    if (b && b->online && blkg_to_tg(b)) throttle_rules_refresh(blkg_to_tg(b));
  }
  rcu_read_unlock();
  // The usage was counted against the old limits, so both directions begin a new slice under the
  // new ones.
  throttle_slice_restart(tg, 0);
  throttle_slice_restart(tg, 1);
  // Held bios have a dispatch time worked out from the old limits. Without a new one, a raised
  // limit would take effect only after the old wait had passed.
  if (tg->flags & THROTTLE_PENDING) {
    throttle_group_reschedule(tg);
    throttle_arm_next(tg->service.parent, true);
  }
}

namespace {

// One "key=value" token into the four values: 0 or an error.
int max_token(char *tok, u64 v[4]) {
  char *eq = strchr(tok, '=');
  if (!eq) return -EINVAL;
  *eq = '\0';
  const char *key = tok, *val = eq + 1;
  unsigned long long n;
  int used = 0;
  // A decimal read whole: "10M", "4096abc" or "2x" is no value.
  if (!strcmp(val, "max"))
    n = NO_BPS;
  else if (!isdigit((unsigned char)*val) || sscanf(val, "%llu%n", &n, &used) != 1 || val[used])
    return -EINVAL;
  // Zero is refused with its own error before the key is looked at; in this file "max" is the way
  // to lift a limit.
  if (!n) return -ERANGE;
  static const char *const keys[4] = {"rbps", "wbps", "riops", "wiops"};
  for (int i = 0; i < 4; i++) {
    if (strcmp(key, keys[i])) continue;
    // The smallest limit accepted is 2, so "riops=1" fails with -EINVAL.
    if (n < 2) return -EINVAL;
    v[i] = i >= 2 && n > NO_IOPS ? NO_IOPS : n;
    return 0;
  }
  return -EINVAL;
}

} // namespace

int throttle_max_apply(struct throttle_group *tg, char *body) {
  // Starts from the present settings, so "wiops=100" alone leaves the other three as they are.
  // Values are stored only after every token was accepted; one bad token changes nothing.
  u64 v[4] = {tg->bps_conf[0], tg->bps_conf[1], tg->iops_conf[0], tg->iops_conf[1]};
  // Room for the longest plain token and its terminator: "wiops=18446744073709551615" has 26
  // characters. A longer run is cut there, and the rest is read as another token.
  char tok[27];
  for (;;) {
    while (isspace((unsigned char)*body)) body++;
    if (!*body) break;
    size_t len = 0;
    while (body[len] && !isspace((unsigned char)body[len]) && len < 26) len++;
    memcpy(tok, body, len);
    tok[len] = '\0';
    body += len;
    int err = max_token(tok, v);
    if (err) return err;
  }
  tg->bps_conf[0] = tg->bps[0] = v[0];
  tg->bps_conf[1] = tg->bps[1] = v[1];
  tg->iops_conf[0] = tg->iops[0] = (u32)v[2];
  tg->iops_conf[1] = tg->iops[1] = (u32)v[3];
  throttle_config_applied(tg);
  return 0;
}

// Produces a line such as "8:0 rbps=1048576 wbps=max riops=max wiops=max". It returns 0 when the
// device has no name or no limit is set, and the caller then prints nothing.
size_t throttle_max_line(struct throttle_group *tg, char *buf, size_t size) {
  const char *name = blkg_device_name(tg_to_blkg(tg));
  if (!name) return 0;
  if (tg->bps_conf[0] == NO_BPS && tg->bps_conf[1] == NO_BPS && tg->iops_conf[0] == NO_IOPS &&
      tg->iops_conf[1] == NO_IOPS)
    return 0;
  // A 64-bit decimal has at most 20 digits, so 24 bytes hold it with its terminator.
  char val[4][24];
  for (int i = 0; i < 2; i++) {
    if (tg->bps_conf[i] == NO_BPS)
      strcpy(val[i], "max");
    else
      snprintf(val[i], sizeof(val[i]), "%llu", (unsigned long long)tg->bps_conf[i]);
    if (tg->iops_conf[i] == NO_IOPS)
      strcpy(val[2 + i], "max");
    else
      snprintf(val[2 + i], sizeof(val[2 + i]), "%u", tg->iops_conf[i]);
  }
  int n = snprintf(buf, size, "%s rbps=%s wbps=%s riops=%s wiops=%s%s%s\n", name, val[0], val[1], val[2], val[3],
                   "", "");
  // snprintf returns the length it wanted, so a cut line is reported as size - 1, the characters
  // really in the buffer.
  return n < 0 ? 0 : ((size_t)n >= size ? size - 1 : (size_t)n);
}

// ---- submission hooks ---------------------------------------------------------------------------

bool throttle_bio_check(struct bio *bio) {
  struct blkg *blkg = bio->cgroup_link;
  struct throttle_group *tg = blkg ? blkg_to_tg(blkg) : nullptr;
  // A bio that was already handled passes at once, so resubmission by the release work neither
  // charges nor counts it twice. True from this function means the bio is held and the caller must
  // not go on with it.
  if (!tg || bio_flagged(bio, BIO_THROTTLED)) return false;
  int rw = bio_dir(bio);
  if (!blkcg_on_dfl()) {
    blkg_rwstat_add(&tg->stat_bytes, bio->op_flags, bio->cursor.bytes_left);
    blkg_rwstat_add(&tg->stat_ios, bio->op_flags, 1);
  }
  // The common case without limits is settled here without taking the queue lock.
  if (!tg->has_rules[rw]) {
    bio_set_flag(bio, BIO_THROTTLED);
    return false;
  }
  struct request_queue *q = blkg->queue;
  struct throttle_queue_state *qs = q->td;
  struct bio_lane *lane = nullptr;
  spin_lock_irq(&q->queue_lock);
  for (;;) {
    struct throttle_service *sq = &tg->service;
    // Bios already waiting in this direction go first; a small newcomer must not overtake them
    // even if it would fit.
    if (sq->nr_queued[rw]) break;
    if (!throttle_may_pass(tg, bio, nullptr)) break;
    throttle_charge(tg, bio);
    throttle_slice_trim(tg, rw);
    // Having passed this group, the bio would wait in the parent under this group's up_lane. A bio
    // refused at the first level leaves lane null and goes to the group's own lane.
    lane = &tg->up_lane[rw];
    struct throttle_group *ptg = sq_to_tg(sq->parent);
    if (!ptg) {
      spin_unlock_irq(&q->queue_lock);
      bio_set_flag(bio, BIO_THROTTLED);
      return false;
    }
    tg = ptg;
  }
  // Counted once for the queue, however many levels the bio still has to climb.
  qs->nr_queued[rw]++;
  throttle_group_queue_bio(bio, lane, tg);
  // A new first bio may be due earlier than the group's current time, so the time is worked out
  // again and the timer set. Behind other bios the newcomer changes nothing.
  if (tg->flags & THROTTLE_WAS_EMPTY) {
    throttle_group_reschedule(tg);
    throttle_arm_next(tg->service.parent, true);
  }
  bio_set_flag(bio, BIO_THROTTLED);
  spin_unlock_irq(&q->queue_lock);
  return true;
}

void throttle_count_split(struct bio *bio) {
  struct blkg *blkg = bio->cgroup_link;
  struct throttle_group *tg = blkg ? blkg_to_tg(blkg) : nullptr;
  if (!tg) return;
  int rw = bio_dir(bio);
  // A split makes one more operation at each limited level. The walk can stop at the first group
  // without rules, because has_rules is inherited: no ancestor of such a group has one either.
  while (tg && tg->has_rules[rw]) {
    // Atomic because no queue lock is taken here; throttle_may_pass adds the count to the usage
    // later.
    atomic_inc(&tg->split_count[rw]);
    tg = sq_to_tg(tg->service.parent);
  }
}

// ---- per queue ----------------------------------------------------------------------------------

int throttle_queue_init(struct request_queue *q) {
  struct throttle_queue_state *qs = (struct throttle_queue_state *)kzalloc(sizeof(*qs), GFP_KERNEL);
  if (!qs) return -ENOMEM;
  INIT_WORK(&qs->release_work, throttle_release_work);
  service_init(&qs->top);
  qs->queue = q;
  q->td = qs;
  int ret = blkcg_activate_policy(q, &throttle_policy);
  if (ret) {
    // The pointer is cleared before the state is freed, so the queue does not keep a dangling td.
    q->td = nullptr;
    kfree(qs);
  }
  return ret;
}

void throttle_queue_exit(struct request_queue *q) {
  BUG_ON(!q->td);
  del_timer(&q->td->top.timer);
  cancel_work_sync(&q->td->release_work);
  blkcg_deactivate_policy(q, &throttle_policy);
  // Freed after the policy is deactivated, because the groups point into this state through qstate
  // and, at the top level, through service.parent.
  kfree(q->td);
  q->td = nullptr;
}

void throttle_queue_register(struct request_queue *q) {
  q->td->slice = THROTTLE_SLICE;
  if (queue_is_mq(q)) blk_stat_enable_accounting(q);
}

void throttle_subsys_init(void) {
  // WQ_MEM_RECLAIM gives the queue a rescuer thread, so held writes can still be submitted when
  // memory is short and no new worker can be created.
  throttle_wq = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
  if (!throttle_wq) panic("Failed to create kthrotld");
  blkcg_policy_register(&throttle_policy);
}
