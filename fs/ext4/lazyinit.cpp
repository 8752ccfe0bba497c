// ext4's lazy initialisation: one kernel thread, "ext4lazyinit", shared by
// every mounted ext4 filesystem, works through one request per mount.  A
// request first prefetches block bitmaps (with "prefetch_block_bitmaps"),
// then zeroes the inode tables of the groups whose descriptor does not say
// ITABLE_ZEROED, pausing after each table for the measured time of the first
// one times the mount's multiplier ("init_itable=%u"), so that the device is
// kept busy about 1/(multiplier + 1) of the time.  The thread exists only
// while requests do, and frees the shared record itself when the list runs
// empty.
#include "ext4.h"
#include "mballoc.h"

#include "nolvo/jiffies.h"
#include "nolvo/sched.h"
#include "nolvo/kthread.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/timekeeping.h"

// One mount's request.
struct ext4_lazyinit_request {
  struct super_block *lr_super;
  u32 lr_mode;  // EXT4_LI_MODE_*
  u32 lr_first_not_zeroed;
  u32 lr_next_group;
  struct list_head lr_request;
  unsigned long lr_next_sched;  // earliest tick of the next step
  unsigned long lr_timeout;     // pause between inode-table steps, 0: measure at the next step
};

namespace {

constexpr u32 EXT4_LI_MODE_PREFETCH_BBITMAP = 0;
constexpr u32 EXT4_LI_MODE_ITABLE = 1;
constexpr unsigned long EXT4_LAZYINIT_QUIT = 0x1;
constexpr unsigned long EXT4_LAZYINIT_RUNNING = 0x2;
// Requests start at a random point within this many ticks, so that several
// filesystems mounted together do not start together.
constexpr u32 EXT4_LI_START_SPREAD = 5 * HZ;

struct ext4_lazyinit_info {
  unsigned long li_state;
  struct list_head li_request_list;
  struct mutex li_list_mtx;  // "&eli->li_list_mtx"
};

// Guards the existence of ext4_li_info and of the thread; taken before the
// list mutex.
DEFINE_MUTEX(ext4_li_mtx);
struct ext4_lazyinit_info *ext4_li_info;
struct task_struct *ext4_lazyinit_task;

unsigned long random_start(void) { return jiffies + get_random_u32() % EXT4_LI_START_SPREAD; }

// With the list mutex held (or before the request is listed).
void remove_request(struct ext4_lazyinit_request *elr) {
  if (!elr) return;
  list_del(&elr->lr_request);
  EXT4_SB(elr->lr_super)->s_lazyinit_request = nullptr;
  kfree(elr);
}

// One step of a request: 0 when more remains, else 1 or a negative error
// (the request ends either way).
int run_request(struct ext4_lazyinit_request *elr) {
  struct super_block *sb = elr->lr_super;
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  const u32 ngroups = sbi->s_group_count;
  u32 group = elr->lr_next_group;
  if (elr->lr_mode == EXT4_LI_MODE_PREFETCH_BBITMAP) {
    unsigned int ios = 0;
    elr->lr_next_group = ext4_mb_prefetch_bitmaps(sb, group, sbi->s_mb_prefetch, &ios);
    if (ios) ext4_mb_prefetch_finish(sb, elr->lr_next_group, ios);
    if (group < elr->lr_next_group) return 0;
    // No progress: every bitmap has been read (the walk wrapped around).
    if (elr->lr_first_not_zeroed != ngroups && !sb_rdonly(sb) && test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)) {
      elr->lr_next_group = elr->lr_first_not_zeroed;
      elr->lr_mode = EXT4_LI_MODE_ITABLE;
      return 0;
    }
    return 1;
  }
  for (; group < ngroups; group++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, group, nullptr);
    if (!gd) return 1;
    if (!(gd->gd_flags & EXT4_BG_INODE_ZEROED)) break;
  }
  if (group >= ngroups) return 1;
  const s64 start = ktime_get_real();
  // Only the measured first step flushes the device's cache.
  int ret = ext4_init_inode_table(sb, group, elr->lr_timeout == 0);
  if (ret) return ret;
  if (elr->lr_timeout == 0) {
    const u64 elapsed = (u64)(ktime_get_real() - start);
    elr->lr_timeout = nsecs_to_jiffies(elapsed * sbi->s_lazyinit_wait_mult);
  }
  elr->lr_next_sched = jiffies + elr->lr_timeout;
  elr->lr_next_group = group + 1;
  return 0;
}

void clear_request_list_locked(struct ext4_lazyinit_info *eli) {
  while (!list_empty(&eli->li_request_list))
    remove_request(list_first_entry(&eli->li_request_list, struct ext4_lazyinit_request, lr_request));
}

int lazyinit_thread(void *arg) {
  struct ext4_lazyinit_info *eli = (struct ext4_lazyinit_info *)arg;
  for (;;) {
    mutex_lock(&eli->li_list_mtx);
    if (!list_empty(&eli->li_request_list)) {
      // The earliest time a request is due; none while have_wakeup is false
      // (a separate flag, since any tick value can be a real due time).
      bool have_wakeup = false;
      unsigned long next_wakeup = 0;
      struct list_head *pos = eli->li_request_list.next;
      while (pos != &eli->li_request_list) {
        struct ext4_lazyinit_request *elr = list_entry(pos, struct ext4_lazyinit_request, lr_request);
        struct list_head *n = pos->next;
        if (time_before(jiffies, elr->lr_next_sched)) {
          if (!have_wakeup || time_before(elr->lr_next_sched, next_wakeup)) next_wakeup = elr->lr_next_sched;
          have_wakeup = true;
          pos = n;
          continue;
        }
        struct super_block *sb = elr->lr_super;
        bool progress = false;
        int err = 0;
        // The unmount lock keeps the filesystem mounted while the step runs;
        // unmount takes it for writing and so waits for the step.
        if (down_read_trylock(&sb->s_umount)) {
          if (sb_start_write_trylock(sb)) {
            progress = true;
            mutex_unlock(&eli->li_list_mtx);
            err = run_request(elr);
            sb_end_write(sb);
            mutex_lock(&eli->li_list_mtx);
            n = pos->next;
          }
          up_read(&sb->s_umount);
        }
        if (err) {
          remove_request(elr);
          pos = n;
          continue;
        }
        if (!progress) elr->lr_next_sched = random_start();
        if (!have_wakeup || time_before(elr->lr_next_sched, next_wakeup)) next_wakeup = elr->lr_next_sched;
        have_wakeup = true;
        pos = n;
      }
      mutex_unlock(&eli->li_list_mtx);
      const unsigned long now = jiffies;
      if (!have_wakeup || time_after_eq(now, next_wakeup)) {
        yield();
        continue;
      }
      schedule_timeout_interruptible((long)(next_wakeup - now));
      if (!kthread_should_stop()) continue;
      mutex_lock(&eli->li_list_mtx);
      clear_request_list_locked(eli);
    }
    mutex_unlock(&eli->li_list_mtx);
    // The list is empty: end unless a request came meanwhile.
    mutex_lock(&ext4_li_mtx);
    mutex_lock(&eli->li_list_mtx);
    if (!list_empty(&eli->li_request_list)) {
      mutex_unlock(&eli->li_list_mtx);
      mutex_unlock(&ext4_li_mtx);
      continue;
    }
    mutex_unlock(&eli->li_list_mtx);
    kfree(ext4_li_info);
    ext4_li_info = nullptr;
    ext4_lazyinit_task = nullptr;
    mutex_unlock(&ext4_li_mtx);
    return 0;
  }
}

// With ext4_li_mtx held: drops every request and the shared record.
void drop_info_locked(void) {
  mutex_lock(&ext4_li_info->li_list_mtx);
  clear_request_list_locked(ext4_li_info);
  mutex_unlock(&ext4_li_info->li_list_mtx);
  kfree(ext4_li_info);
  ext4_li_info = nullptr;
}

}  // namespace

int ext4_register_li_request(struct super_block *sb, u32 first_not_zeroed) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  int ret = 0;
  mutex_lock(&ext4_li_mtx);
  // The thread ends requests under the list mutex: look at this mount's
  // under it too.  Without the shared record no request exists.
  if (ext4_li_info) {
    mutex_lock(&ext4_li_info->li_list_mtx);
    struct ext4_lazyinit_request *old = sbi->s_lazyinit_request;
    // Measure the pace again, with a possibly new multiplier.
    if (old) old->lr_timeout = 0;
    mutex_unlock(&ext4_li_info->li_list_mtx);
    if (old) goto out;
  }
  if (!test_opt(sb, EXT4_MOUNT_PREFETCH_BLOCK_BITMAPS) &&
      (first_not_zeroed == sbi->s_group_count || sb_rdonly(sb) || !test_opt(sb, EXT4_MOUNT_INIT_INODE_TABLE)))
    goto out;
  {
    auto *elr = (struct ext4_lazyinit_request *)kzalloc(sizeof(struct ext4_lazyinit_request), GFP_KERNEL);
    if (!elr) {
      ret = -ENOMEM;
      goto out;
    }
    elr->lr_super = sb;
    elr->lr_first_not_zeroed = first_not_zeroed;
    if (test_opt(sb, EXT4_MOUNT_PREFETCH_BLOCK_BITMAPS)) {
      elr->lr_mode = EXT4_LI_MODE_PREFETCH_BBITMAP;
      elr->lr_next_group = 0;
    } else {
      elr->lr_mode = EXT4_LI_MODE_ITABLE;
      elr->lr_next_group = first_not_zeroed;
    }
    elr->lr_next_sched = random_start();
    INIT_LIST_HEAD(&elr->lr_request);
    if (!ext4_li_info) {
      auto *eli = (struct ext4_lazyinit_info *)kzalloc(sizeof(struct ext4_lazyinit_info), GFP_KERNEL);
      if (!eli) {
        kfree(elr);
        ret = -ENOMEM;
        goto out;
      }
      eli->li_state = EXT4_LAZYINIT_QUIT;
      INIT_LIST_HEAD(&eli->li_request_list);
      __mutex_init(&eli->li_list_mtx, "&eli->li_list_mtx", nullptr);
      ext4_li_info = eli;
    }
    mutex_lock(&ext4_li_info->li_list_mtx);
    list_add(&elr->lr_request, &ext4_li_info->li_request_list);
    mutex_unlock(&ext4_li_info->li_list_mtx);
    sbi->s_lazyinit_request = elr;
  }
  if (!(ext4_li_info->li_state & EXT4_LAZYINIT_RUNNING)) {
    struct task_struct *task = kthread_run(lazyinit_thread, ext4_li_info, "ext4lazyinit");
    if (IS_ERR(task)) {
      ret = (int)PTR_ERR(task);
      drop_info_locked();
      printk(KERN_CRIT "EXT4-fs: error %d creating inode table initialization thread\n", ret);
      goto out;
    }
    ext4_lazyinit_task = task;
    ext4_li_info->li_state |= EXT4_LAZYINIT_RUNNING;
  }
out:
  mutex_unlock(&ext4_li_mtx);
  return ret;
}

void ext4_unregister_li_request(struct super_block *sb) {
  // ext4_li_mtx keeps the shared record from being freed by the thread
  // while it is looked at.
  mutex_lock(&ext4_li_mtx);
  if (ext4_li_info) {
    mutex_lock(&ext4_li_info->li_list_mtx);
    remove_request(EXT4_SB(sb)->s_lazyinit_request);
    mutex_unlock(&ext4_li_info->li_list_mtx);
  }
  mutex_unlock(&ext4_li_mtx);
}

void ext4_clear_request_list(void) {
  mutex_lock(&ext4_li_mtx);
  if (ext4_li_info) {
    mutex_lock(&ext4_li_info->li_list_mtx);
    clear_request_list_locked(ext4_li_info);
    mutex_unlock(&ext4_li_info->li_list_mtx);
  }
  mutex_unlock(&ext4_li_mtx);
}

bool ext4_lazyinit_thread_running(void) {
  mutex_lock(&ext4_li_mtx);
  const bool running = ext4_li_info != nullptr;
  mutex_unlock(&ext4_li_mtx);
  return running;
}

u32 ext4_first_group_not_zeroed(struct super_block *sb) {
  struct ext4_fs_info *sbi = EXT4_SB(sb);
  if (!ext4_has_group_desc_csum(sb)) return sbi->s_group_count;
  for (u32 g = 0; g < sbi->s_group_count; g++) {
    struct ext4_disk_group_desc *gd = ext4_get_group_desc(sb, g, nullptr);
    if (!gd) break;
    if (!(gd->gd_flags & EXT4_BG_INODE_ZEROED)) return g;
  }
  return sbi->s_group_count;
}
