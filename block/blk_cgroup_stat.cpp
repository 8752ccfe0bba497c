// Block control group statistics and delay: per-group I/O counts folded up
// the tree and shown in "stat", the print and read/write-statistic
// helpers of policy files, and the delay charged to tasks at their return
// to user mode.
#include "nolvo/blk-cgroup.h"
#include "nolvo/bio.h"
#include "nolvo/blkdev.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/gendisk.h"
#include "nolvo/hrtimer.h"
#include "nolvo/kthread.h"
#include "nolvo/moduleparam.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/timekeeping.h"
#include "blk_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "blk_cgroup."

bool blkcg_debug_stats;
module_param(blkcg_debug_stats, bool, 0644);

namespace {

constexpr const char *rwstat_labels[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async", "Discard"};

int bio_slot(const struct bio *bio) {
  unsigned int op = bio_op(bio);
  if (op == REQ_OP_DISCARD) return BLKG_IO_DISCARD;
  return op_is_write(op) ? BLKG_IO_WRITE : BLKG_IO_READ;
}

void iocount_add(struct blkg_iocount *dst, const struct blkg_iocount *src) {
  for (int i = 0; i < BLKG_IO_NR; i++) {
    dst->bytes[i] += src->bytes[i];
    dst->ios[i] += src->ios[i];
  }
}
void iocount_sub(struct blkg_iocount *dst, const struct blkg_iocount *src) {
  for (int i = 0; i < BLKG_IO_NR; i++) {
    dst->bytes[i] -= src->bytes[i];
    dst->ios[i] -= src->ios[i];
  }
}

// The root groups show each disk's own totals.
void blkcg_root_stats_fill(void) {
  struct class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_device_type);
  struct device *dev;
  while ((dev = class_dev_iter_next(&iter))) {
    struct gendisk *disk = dev_to_disk(dev);
    struct blkg *blkg = disk->queue ? disk->queue->root_blkg : nullptr;
    if (!blkg) continue;
    struct disk_part_stats st;
    disk_part_stat_sum(&disk->whole, &st);
    struct blkg_iocount cur = {};
    for (int i = 0; i < BLKG_IO_NR; i++) {
      cur.bytes[i] = (u64)st.sectors[i] * 512;
      cur.ios[i] = st.ios[i];
    }
    unsigned long flags;
    spin_lock_irqsave(&disk->queue->queue_lock, flags);
    blkg->counts.cur = cur;
    spin_unlock_irqrestore(&disk->queue->queue_lock, flags);
  }
  class_dev_iter_exit(&iter);
}

} // namespace

void blkcg_bio_account(struct bio *bio) {
  struct blkg *blkg = bio->cgroup_link;
  if (!blkg) return;
  int slot = bio_slot(bio);
  struct blkg_iocount *cur = &blkg->counts_cpu.cur;
  if (!bio_flagged(bio, BIO_CGROUP_COUNTED)) {
    bio_set_flag(bio, BIO_CGROUP_COUNTED);
    cur->bytes[slot] += bio->cursor.bytes_left;
  }
  cur->ios[slot]++;
  if (blkcg_on_dfl()) cgroup_stats_mark_updated(blkg->blkcg->css.group, 0);
}

void blkcg_stats_fold(struct cgroup_css *css, int cpu) {
  struct blkcg *blkcg = css_to_blkcg(css);
  rcu_read_lock();
  struct blkg *blkg;
  list_for_each_entry(blkg, &blkcg->group_list, blkcg_link) {
    struct blkg_iocount delta = blkg->counts_cpu.cur;
    iocount_sub(&delta, &blkg->counts_cpu.last);
    iocount_add(&blkg->counts.cur, &delta);
    iocount_add(&blkg->counts_cpu.last, &delta);
    if (blkg->parent) {
      delta = blkg->counts.cur;
      iocount_sub(&delta, &blkg->counts.last);
      iocount_add(&blkg->parent->counts.cur, &delta);
      iocount_add(&blkg->counts.last, &delta);
    }
  }
  rcu_read_unlock();
}

int blkcg_stat_show(struct seq_file *sf, void *v) {
  blkcg_stat_print(sf, css_to_blkcg(seq_css(sf)));
  return 0;
}

void blkcg_stat_print(struct seq_file *sf, struct blkcg *blkcg) {
  if (!blkcg->css.parent)
    blkcg_root_stats_fill();
  else
    cgroup_stats_flush(blkcg->css.group);
  rcu_read_lock();
  struct blkg *blkg;
  list_for_each_entry(blkg, &blkcg->group_list, blkcg_link) {
    struct request_queue *q = blkg->queue;
    spin_lock_irq(&q->queue_lock);
    const char *name = blkg_device_name(blkg);
    if (!blkg->online || !name) {
      spin_unlock_irq(&q->queue_lock);
      continue;
    }
    char *buf;
    size_t size = seq_get_buf(sf, &buf);
    size_t off = 0;
    bool has_stats = false;
    auto emit = [&](const char *fmt, auto... args) {
      if (off < size) {
        int n = snprintf(buf + off, size - off, fmt, args...);
        off += n > 0 ? (size_t)n : 0;
      }
    };
    emit("%s ", name);
    const struct blkg_iocount *c = &blkg->counts.cur;
    for (int i = 0; i < BLKG_IO_NR && !has_stats; i++) has_stats = c->bytes[i] || c->ios[i];
    if (has_stats)
      emit("rbytes=%llu wbytes=%llu rios=%llu wios=%llu dbytes=%llu dios=%llu", (unsigned long long)c->bytes[0],
           (unsigned long long)c->bytes[1], (unsigned long long)c->ios[0], (unsigned long long)c->ios[1],
           (unsigned long long)c->bytes[2], (unsigned long long)c->ios[2]);
    if (blkcg_debug_stats && atomic_read(&blkg->use_delay)) {
      has_stats = true;
      emit(" use_delay=%d delay_nsec=%llu", atomic_read(&blkg->use_delay),
           (unsigned long long)atomic64_read(&blkg->delay_nsec));
    }
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
      struct blkcg_policy *pol = blkcg_policy_table[i];
      if (!blkg->policy_data[i] || !pol || !pol->group_data_stat) continue;
      if (off < size && pol->group_data_stat(blkg->policy_data[i], buf + off, size - off)) {
        has_stats = true;
        off += strnlen(buf + off, size - off);
      }
    }
    if (has_stats && size) {
      if (off < size - 1) {
        buf[off++] = '\n';
        seq_commit(sf, (int)off);
      } else {
        seq_commit(sf, -1);
      }
    }
    spin_unlock_irq(&q->queue_lock);
  }
  rcu_read_unlock();
}

int blkcg_stats_reset(struct cgroup_css *css, struct cgroup_file_type *cft, u64 val) {
  struct blkcg *blkcg = css_to_blkcg(css);
  mutex_guard lock(&blkcg_policy_lock);
  local_irq_disable();
  struct blkg *blkg;
  list_for_each_entry(blkg, &blkcg->group_list, blkcg_link) {
    memset(&blkg->counts_cpu, 0, sizeof(blkg->counts_cpu));
    memset(&blkg->counts, 0, sizeof(blkg->counts));
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
      struct blkcg_policy *pol = blkcg_policy_table[i];
      if (blkg->policy_data[i] && pol && pol->group_data_reset) pol->group_data_reset(blkg->policy_data[i]);
    }
  }
  local_irq_enable();
  return 0;
}

// ---- printing helpers ---------------------------------------------------------------------------

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_pstate *pd, u64 v) {
  const char *name = blkg_device_name(pd->blkg);
  if (!name) return 0;
  seq_printf(sf, "%s %llu\n", name, (unsigned long long)v);
  return v;
}

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
                       u64 (*fill)(struct seq_file *, struct blkg_pstate *, int), const struct blkcg_policy *pol,
                       int data, bool show_total) {
  u64 total = 0;
  rcu_read_lock();
  struct blkg *blkg;
  list_for_each_entry(blkg, &blkcg->group_list, blkcg_link) {
    spin_lock_irq(&blkg->queue->queue_lock);
    if (blkcg_policy_active_on(blkg->queue, pol)) total += fill(sf, blkg->policy_data[pol->policy_id], data);
    spin_unlock_irq(&blkg->queue->queue_lock);
  }
  rcu_read_unlock();
  if (show_total) seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_pstate *pd, const struct blkg_rwstat_snapshot *rws) {
  const char *name = blkg_device_name(pd->blkg);
  if (!name) return 0;
  for (int i = 0; i < BLKG_RWSTAT_NR; i++)
    seq_printf(sf, "%s %s %llu\n", name, rwstat_labels[i], (unsigned long long)rws->cnt[i]);
  u64 v = rws->cnt[BLKG_RWSTAT_READ] + rws->cnt[BLKG_RWSTAT_WRITE] + rws->cnt[BLKG_RWSTAT_DISCARD];
  seq_printf(sf, "%s Total %llu\n", name, (unsigned long long)v);
  return v;
}

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_pstate *pd, int off) {
  auto *rwstat = (struct blkg_rwstat *)((char *)pd + off);
  struct blkg_rwstat_snapshot rws;
  for (int i = 0; i < BLKG_RWSTAT_NR; i++) rws.cnt[i] = rwstat->cpu_cnt[i];
  return __blkg_prfill_rwstat(sf, pd, &rws);
}

int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp) {
  for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
    rwstat->cpu_cnt[i] = 0;
    atomic64_set(&rwstat->aux_cnt[i], 0);
  }
  return 0;
}

void blkg_rwstat_exit(struct blkg_rwstat *rwstat) {}

void blkg_rwstat_add(struct blkg_rwstat *rwstat, u32 op_flags, u64 val) {
  unsigned int op = op_of(op_flags);
  if (op == REQ_OP_DISCARD)
    rwstat->cpu_cnt[BLKG_RWSTAT_DISCARD] += val;
  else if (op_is_write(op))
    rwstat->cpu_cnt[BLKG_RWSTAT_WRITE] += val;
  else
    rwstat->cpu_cnt[BLKG_RWSTAT_READ] += val;
  bool sync = !op_is_write(op) || (op_flags & (REQ_SYNC_IO | REQ_FUA_WRITE | REQ_PREFLUSH));
  rwstat->cpu_cnt[sync ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC] += val;
}

void blkg_rwstat_recursive_sum(struct blkg *blkg, const struct blkcg_policy *pol, int off,
                               struct blkg_rwstat_snapshot *sum) {
  memset(sum, 0, sizeof(*sum));
  struct cgroup_css *root = &blkg->blkcg->css;
  rcu_read_lock();
  for (struct cgroup_css *pos = css_next_descendant_pre(nullptr, root); pos; pos = css_next_descendant_pre(pos, root)) {
    struct blkg *b = blkg_find(css_to_blkcg(pos), blkg->queue, false);
    if (!b || !b->online) continue;
    struct blkg_rwstat *rwstat;
    if (pol) {
      struct blkg_pstate *pd = blkg_to_pd(b, pol);
      if (!pd) continue;
      rwstat = (struct blkg_rwstat *)((char *)pd + off);
    } else {
      rwstat = (struct blkg_rwstat *)((char *)b + off);
    }
    for (int i = 0; i < BLKG_RWSTAT_NR; i++) sum->cnt[i] += rwstat->cpu_cnt[i] + (u64)atomic64_read(&rwstat->aux_cnt[i]);
  }
  rcu_read_unlock();
}

// ---- delay --------------------------------------------------------------------------------------

namespace {

// Moves a window start from old to now unless another task already did.
bool window_switch(atomic64_t *start, s64 old, s64 now) {
  unsigned long flags;
  local_irq_save(flags);
  bool won = atomic64_read(start) == old;
  if (won) atomic64_set(start, now);
  local_irq_restore(flags);
  return won;
}

} // namespace

void blkg_delay_decay(struct blkg *blkg, u64 now) {
  int use_delay = atomic_read(&blkg->use_delay);
  if (use_delay < 0) return;
  s64 old = atomic64_read(&blkg->delay_window_start);
  if (old + 1000000000ll < (s64)now && window_switch(&blkg->delay_window_start, old, (s64)now)) {
    u64 cur = (u64)atomic64_read(&blkg->delay_nsec);
    u64 sub = blkg->delay_left;
    if ((u64)((s64)now - old) < sub) sub = (u64)((s64)now - old);
    if (use_delay < blkg->use_delay_seen && sub < blkg->delay_left / 2) sub = blkg->delay_left / 2;
    if (cur < sub) {
      atomic64_set(&blkg->delay_nsec, 0);
      blkg->delay_left = 0;
    } else {
      atomic64_sub((s64)sub, &blkg->delay_nsec);
      blkg->delay_left = cur - sub;
    }
    blkg->use_delay_seen = use_delay;
  }
}

void blkcg_arm_task_delay(struct request_queue *q, bool use_memdelay) {
  struct task_struct *task = current_task;
  if (task->flags & PF_KTHREAD) return;
  if (!blk_get_queue(q)) return;
  if (task->blkcg_delay_queue) blk_put_queue(task->blkcg_delay_queue);
  task->blkcg_delay_queue = q;
  if (use_memdelay) task->blkcg_use_memdelay = true;
  set_task_thread_flag(task, TIF_NOTIFY_RESUME);
}

void blkcg_task_delay_drop(struct task_struct *task) {
  if (task->blkcg_delay_queue) {
    blk_put_queue(task->blkcg_delay_queue);
    task->blkcg_delay_queue = nullptr;
  }
}

namespace {

void blkcg_delay_sleep(struct blkg *blkg, u64 now) {
  u64 delay = 0;
  bool clamp = false;
  for (; blkg->parent; blkg = blkg->parent) {
    if (!atomic_read(&blkg->use_delay)) continue;
    blkg_delay_decay(blkg, now);
    u64 d = (u64)atomic64_read(&blkg->delay_nsec);
    if (d > delay) {
      delay = d;
      clamp = atomic_read(&blkg->use_delay) > 0;
    }
  }
  if (!delay) return;
  if (clamp && delay > 250000000ull) delay = 250000000ull;
  s64 until = (s64)(now + delay);
  do {
    __set_current_state(TASK_KILLABLE);
    int token = iowait_section_begin();
    schedule_hrtimeout(&until, HRT_ABS);
    iowait_section_end(token);
  } while (!task_fatal_signal_pending(current_task) && ktime_get() < until);
}

} // namespace

void blkcg_delay_current_task(void) {
  struct task_struct *task = current_task;
  struct request_queue *q = task->blkcg_delay_queue;
  if (!q) return;
  task->blkcg_delay_queue = nullptr;
  task->blkcg_use_memdelay = false;
  rcu_read_lock();
  struct cgroup_css *css = kthread_blkcg();
  if (!css) css = task_css(task, io_cgrp_id);
  struct blkg *blkg = blkg_find(css_to_blkcg(css), q, false);
  if (blkg && !blkg_tryget(blkg)) blkg = nullptr;
  rcu_read_unlock();
  if (!blkg) {
    blk_put_queue(q);
    return;
  }
  blkcg_delay_sleep(blkg, (u64)ktime_get());
  blkg_put(blkg);
  blk_put_queue(q);
}
