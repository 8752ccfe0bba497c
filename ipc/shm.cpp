// System V shared memory: segments as internal shared-memory files named
// "SYSV%08x", attach and detach with their address rules, the attach
// count that keeps a removed segment until its last detach, the control
// commands with their user layouts, orphans of exited creators, and the
// /proc/sysvipc/shm line.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/mman.h"
#include "nolvo/pid_namespace.h"
#include "nolvo/read_write.h"
#include "nolvo/seq_file.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/timekeeping.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/ptrace.h"
#include "util.h"

// SHM_RDONLY and SHM_NO_RESERVE share the value 0x1000 without clashing: shm_attach tests the
// first in attach flags, segment_create the second in creation flags.
#define SHM_RDONLY 0x1000
#define SHM_RND 0x2000
#define SHM_REPLACE 0x4000
#define SHM_EXECUTE 0x8000
#define SHM_NO_RESERVE 0x1000
#define SHM_HUGE_PAGES 0x800
// These two are state bits kept in perm.mode, just above the nine permission bits (0x1ff) that
// segment_create accepts from the caller.
#define SHM_DESTROY 0x200
#define SHM_LOCKED_MODE 0x400

#define SHM_PIN 11
#define SHM_UNPIN 12
#define SHM_INDEX_STAT 13
#define SHM_USAGE 14
#define SHM_INDEX_STAT_UNCHECKED 15

// SHMMAX_DEFAULT is a size in bytes, while SHMALL_DEFAULT is compared with a count of pages.
#define SHMMAX_DEFAULT 0xfeffffffUL
#define SHMALL_DEFAULT 0xfeffffffUL
#define SHMMNI_DEFAULT 4096
#define SHM_ALIGNMENT 4096UL

#ifndef RLIMIT_MEMLOCK
#define RLIMIT_MEMLOCK 8
#endif

namespace {

struct sysv_shm_segment {
  struct ipc_perm_header perm;
  struct file *file;
  // Counts mapped areas, plus one for each shm_attach call still in progress. While it is above
  // zero, removal only marks the segment.
  u32 nattch;
  u32 size;
  s64 atime, dtime, ctime;
  struct pid *cpid, *lpid;
  // The user passed to shmem_set_locked when the segment was locked. It is kept because the unlock
  // must name the same user, who may not be the one unlocking. Null while SHM_LOCKED_MODE is
  // clear.
  struct user_struct *locked_by;
  struct task_struct *creator;  // valid while creator_link is linked
  struct list_head creator_link;
  struct ipc_namespace *owner_ns;
};

// One exists per attach, hung on the private_data of the cloned file. Areas split or copied from
// that mapping share it, and shm_attach_release frees it.
struct shm_attach_data {
  int id;
  struct ipc_namespace *owner_ns;  // a reference is held
  struct file *file;               // the segment's file, a reference is held
  // The operations the segment's own file installed on the area. Null until shm_attach_mmap has
  // run.
  const struct vm_operations_struct *inner_vm_ops;
};

// ---- user layouts ---------------------------------------------------------------------------------

struct shmid64_ds {
  struct ipc64_perm perm;
  u32 size;
  u32 atime, atime_high, dtime, dtime_high, ctime, ctime_high;
  s32 cpid, lpid;
  u32 nattch;
  u32 unused4, unused5;
};
// User programs depend on these offsets: 36 bytes of perm, 4 of size and 24 of times put cpid at
// 64, and the two pids put nattch at 72.
static_assert(sizeof(shmid64_ds) == 84 && __builtin_offsetof(shmid64_ds, cpid) == 64 &&
              __builtin_offsetof(shmid64_ds, nattch) == 72);

struct shmid_old_ds {
  struct ipc_old_perm perm;
  s32 size;
  s32 atime, dtime, ctime;
  u16 cpid, lpid, nattch, unused;
  u32 unused2, unused3;
};
static_assert(sizeof(shmid_old_ds) == 48 && __builtin_offsetof(shmid_old_ds, cpid) == 32 &&
              __builtin_offsetof(shmid_old_ds, unused2) == 40);

struct shminfo64 {
  u32 shmmax, shmmin, shmmni, shmseg, shmall;
  u32 unused1, unused2, unused3, unused4;
};
static_assert(sizeof(shminfo64) == 36);

struct shminfo_old {
  s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo_old) == 20);

struct shm_info {
  s32 used_ids;
  u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info) == 24);

struct sysv_shm_segment *to_segment(struct ipc_perm_header *hdr) {
  return container_of(hdr, struct sysv_shm_segment, perm);
}

// The release callback given to ipc_put_ref. It gets from the embedded free_link back to the whole
// segment, and kvfree pairs with the kvmalloc_node in segment_create.
void segment_free_rcu(struct rcu_entry *head) {
  kvfree(container_of(head, struct sysv_shm_segment, perm.free_link));
}

struct pid *current_tgid(void) { return task_pid_ptr(current_task, PIDTYPE_TGID); }

void pid_ref_set(struct pid **slot, struct pid *pid) {
  // Without this return, put_pid could drop the last reference to the very pid that is about to be
  // taken again.
  if (*slot == pid) return;
  put_pid(*slot);
  *slot = get_pid(pid);
}

// Rounds up to whole pages: 1 and 4096 give 1, 4097 gives 2. A size within 4095 of the type's
// maximum wraps to a tiny result, which segment_create has to catch.
unsigned long pages_of(unsigned long size) { return (size + 4095) / 4096; }

// An unattached segment may go if it was marked by a removal, or if the namespace forces removal.
// In a forcing namespace a newly created segment already qualifies, so callers choose the moment
// to ask.
bool may_destroy(struct ipc_namespace *ns, struct sysv_shm_segment *shp) {
  return shp->nattch == 0 && (ns->shm_rmid_forced || (shp->perm.mode & SHM_DESTROY));
}

// With the table's rwsem held for writing.
void shm_destroy_segment(struct ipc_namespace *ns, struct sysv_shm_segment *shp) {
  struct file *file = shp->file;
  // Gives back the same rounded page count that segment_create added, so the total stays balanced.
  ns->shm_pages_in_use -= pages_of(shp->size);
  // The link is already empty if the creator has exited, and then the creator pointer must not be
  // followed.
  if (!list_empty(&shp->creator_link)) {
    task_lock(shp->creator);
    list_del_init(&shp->creator_link);
    task_unlock(shp->creator);
  }
  ipc_table_remove(shm_ids(ns), &shp->perm);
  // The lock has to be undone while the file reference and locked_by are still there, so this
  // comes before fput.
  if (shp->perm.mode & SHM_LOCKED_MODE) shmem_set_locked(file, 0, shp->locked_by);
  shp->locked_by = nullptr;
  fput(file);
  put_pid(shp->cpid);
  put_pid(shp->lpid);
  shp->cpid = shp->lpid = nullptr;
  // Drops one reference only. The structure itself lasts until the final one is gone, but its file
  // and pids are already released by now.
  ipc_put_ref(&shp->perm, segment_free_rcu);
}

// Removal callback for both IPC_RMID and namespace teardown. An attached segment stays in the
// table, marked and with its key made private so that the key no longer leads to it;
// detach_count_step or the end of shm_attach then destroys it when the count reaches zero.
void shm_remove_or_mark(struct ipc_namespace *ns, struct ipc_perm_header *hdr) {
  struct sysv_shm_segment *shp = to_segment(hdr);
  WARN_ON(shp->owner_ns != ns);
  if (shp->nattch) {
    shp->perm.mode |= SHM_DESTROY;
    ipc_key_make_private(shm_ids(ns), hdr);
  } else {
    shm_destroy_segment(ns, shp);
  }
}

int segment_create(struct ipc_namespace *ns, struct ipc_get_params *params) {
  unsigned long size = params->count;
  int flags = params->flags;
  unsigned long pages = pages_of(size);
  if (size == 0 || size > ns->shmmax) return -EINVAL;
  if (pages < size / 4096) return -ENOSPC;  // the rounding overflowed
  // The first test catches a sum that wraps around, the second enforces the limit in pages.
  // Reaching shmall exactly is allowed.
  if (ns->shm_pages_in_use + pages < ns->shm_pages_in_use || ns->shm_pages_in_use + pages > ns->shmall)
    return -ENOSPC;
  struct sysv_shm_segment *shp = (struct sysv_shm_segment *)kvmalloc_node(sizeof(*shp), GFP_KERNEL_ACCOUNT, -1);
  if (!shp) return -ENOMEM;
  // Zeroing also sets atime and dtime to 0, which is what status calls report for a segment that
  // was never attached or detached.
  memset(shp, 0, sizeof(*shp));
  shp->perm.key = params->key;
  // The mask drops creation flags, so a caller cannot start a segment with SHM_DESTROY or
  // SHM_LOCKED_MODE set.
  shp->perm.mode = (u16)(flags & 0x1ff);
  shp->locked_by = nullptr;
  INIT_LIST_HEAD(&shp->creator_link);
  // Four letters, eight hex digits and the terminator make 13 bytes; key 0x1234 gives
  // "SYSV00001234".
  char name[13];
  snprintf(name, sizeof(name), "SYSV%08x", (unsigned int)params->key);
  struct file *file;
  if (flags & SHM_HUGE_PAGES) {
    // The error pointer goes through the same failure path as a failed file setup, which frees the
    // segment.
    file = (struct file *)ERR_PTR(-EINVAL);  // no huge-page segments
  } else {
    unsigned long charge = 0;
    // The no-reserve request is ignored when overcommit is set to 2, the strict accounting mode,
    // so the charge argument stays 0 there.
    if ((flags & SHM_NO_RESERVE) && sysctl_overcommit_memory != 2) charge = SHMEM_CHARGE_PER_PAGE;
    file = shmem_file_setup_internal(name, (loff_t)size, charge);
  }
  if (IS_ERR(file)) {
    // A plain free is enough here, since the segment has not been put in the table and no one else
    // can hold it.
    kvfree(shp);
    return (int)PTR_ERR(file);
  }
  shp->cpid = get_pid(current_tgid());
  shp->lpid = nullptr;
  shp->ctime = ktime_get_real_seconds();
  shp->size = (u32)size;
  shp->nattch = 0;
  shp->file = file;
  shp->creator = current_task;
  // From a successful insert on, lookups can find the segment, so its file, size and count are
  // filled in first.
  int err = ipc_table_insert(shm_ids(ns), &shp->perm, ns->shmmni);
  if (err < 0) {
    put_pid(shp->cpid);
    fput(file);
    ipc_put_ref(&shp->perm, segment_free_rcu);
    return err;
  }
  // Set before the segment joins the creator's list, because shm_exit reads owner_ns from segments
  // it finds there.
  shp->owner_ns = ns;
  task_lock(current_task);
  list_add(&shp->creator_link, &current_task->sysvshm_created);
  task_unlock(current_task);
  // Memory maps show the identifier as the inode number.
  file_inode(file)->i_ino = (unsigned long)shp->perm.id;
  // Counted only once nothing more can fail, so the error paths above have no pages to give back.
  ns->shm_pages_in_use += pages;
  return shp->perm.id;
}

int segment_associate(struct ipc_perm_header *, int) { return 0; }

// An existing segment satisfies a request up to its own size. For one of 4096 bytes, 0 and 100 are
// accepted and 4097 gives -EINVAL.
int segment_reuse(struct ipc_perm_header *hdr, struct ipc_get_params *params) {
  return params->count > to_segment(hdr)->size ? -EINVAL : 0;
}

const struct ipc_get_ops shm_get_ops = {
    .create = segment_create, .associate_check = segment_associate, .reuse_check = segment_reuse};

// ---- attach files ------------------------------------------------------------------------------------

extern const struct vm_operations_struct shm_vm_ops;
extern const struct file_ops shm_attach_file_ops;

struct shm_attach_data *attach_data(struct file *file) { return (struct shm_attach_data *)file->private_data; }

// The segment behind an attach (by index), or an error: -EIDRM when removed,
// -EINVAL when the identifier was reused.
struct sysv_shm_segment *attach_segment(struct shm_attach_data *sfd) {
  struct ipc_perm_header *hdr = ipc_lookup_index(shm_ids(sfd->owner_ns), sfd->id);
  if (IS_ERR(hdr)) return ERR_CAST<struct sysv_shm_segment>(hdr);
  if (hdr->removed) return (struct sysv_shm_segment *)ERR_PTR(-EIDRM);
  return to_segment(hdr);
}

// Takes one count for an area, both when it is first mapped and when it is opened as a copy. It
// also records the attach time and the process that did it.
int attach_count_step(struct vm_area_struct *area) {
  struct shm_attach_data *sfd = attach_data(area->file);
  struct sysv_shm_segment *shp = attach_segment(sfd);
  if (IS_ERR(shp)) return (int)PTR_ERR(shp);
  // The slot may now hold a different segment. Comparing files settles it: the attach holds a
  // reference on its file, so that pointer cannot have been recycled for a new one.
  if (shp->file != sfd->file) return -EINVAL;
  shp->atime = ktime_get_real_seconds();
  pid_ref_set(&shp->lpid, current_tgid());
  shp->nattch++;
  return 0;
}

void detach_count_step(struct vm_area_struct *area) {
  struct shm_attach_data *sfd = attach_data(area->file);
  struct ipc_namespace *ns = sfd->owner_ns;
  // Taken for writing because dropping the count may destroy the segment and change the table.
  down_write(&shm_ids(ns)->rwsem);
  struct ipc_perm_header *hdr = ipc_lookup_index(shm_ids(ns), sfd->id);
  // The area's own count should have kept the segment in the table, so a failed lookup is
  // unexpected, and there is no count left to lower.
  if (WARN_ON_ONCE(IS_ERR(hdr))) {
    up_write(&shm_ids(ns)->rwsem);
    return;
  }
  struct sysv_shm_segment *shp = to_segment(hdr);
  pid_ref_set(&shp->lpid, current_tgid());
  shp->dtime = ktime_get_real_seconds();
  shp->nattch--;
  // The segment may be freed by this call, so the pid, time and count are updated first and shp is
  // not used afterwards.
  if (may_destroy(ns, shp)) shm_destroy_segment(ns, shp);
  up_write(&shm_ids(ns)->rwsem);
}

void shm_area_open(struct vm_area_struct *area) {
  int err = attach_count_step(area);
  // This hook returns nothing, so a failed count can only be warned about, not passed on.
  WARN_ON_ONCE(err);
}

void shm_area_close(struct vm_area_struct *area) { detach_count_step(area); }

unsigned int shm_area_fault(struct fault_desc *desc);

int shm_area_split(struct vm_area_struct *area, unsigned long addr) {
  struct shm_attach_data *sfd = attach_data(area->file);
  // With no split hook underneath, 0 lets the split go ahead.
  return sfd->inner_vm_ops->split ? sfd->inner_vm_ops->split(area, addr) : 0;
}

unsigned long shm_area_pagesize(struct vm_area_struct *area) {
  struct shm_attach_data *sfd = attach_data(area->file);
  return sfd->inner_vm_ops->pagesize ? sfd->inner_vm_ops->pagesize(area) : 4096;
}

int shm_attach_mmap(struct file *file, struct vm_area_struct *area) {
  struct shm_attach_data *sfd = attach_data(file);
  // The count is taken before the inner mapping is made, and given back if that fails. During
  // shm_attach the caller's own count is still held, so giving this one back does not destroy the
  // segment.
  int err = attach_count_step(area);
  if (err) return err;
  err = sfd->file->f_op->mmap(sfd->file, area);
  if (err) {
    detach_count_step(area);
    return err;
  }
  // The inner mmap has just put its own operations on the area. They are saved here before being
  // replaced, because faults, splits and page size queries are forwarded to them.
  sfd->inner_vm_ops = area->ops;
  WARN_ON(!sfd->inner_vm_ops || !sfd->inner_vm_ops->fault);
  // With these operations in place, opening and closing an area changes nattch. shm_detach also
  // recognises attached areas by this pointer.
  area->ops = &shm_vm_ops;
  return 0;
}

// Undoes what shm_attach stored in the clone: the namespace reference, the segment file reference
// and the record itself. The namespace pointer must be read before sfd is freed.
int shm_attach_release(struct inode *, struct file *file) {
  struct shm_attach_data *sfd = attach_data(file);
  ipc_ns_put(sfd->owner_ns);
  fput(sfd->file);
  kfree(sfd);
  file->private_data = nullptr;
  return 0;
}

int shm_attach_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  struct file *seg = attach_data(file)->file;
  return seg->f_op->fsync ? seg->f_op->fsync(seg, start, end, datasync) : -EINVAL;
}

long shm_attach_fallocate(struct file *file, int mode, loff_t offset, loff_t len) {
  struct file *seg = attach_data(file)->file;
  return seg->f_op->fallocate ? seg->f_op->fallocate(seg, mode, offset, len) : -EOPNOTSUPP;
}

unsigned long shm_attach_pick_address(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags) {
  struct file *seg = attach_data(file)->file;
  return seg->f_op->pick_map_address(seg, addr, len, pgoff, flags);
}

// ---- control ----------------------------------------------------------------------------------------------

long segment_status(struct ipc_namespace *ns, int id, int cmd, void __user *buf, int version) {
  // IPC_STAT looks up a full identifier, the other two commands a table index.
  struct ipc_perm_header *hdr = cmd == IPC_STAT ? ipc_lookup_checked(shm_ids(ns), id) : ipc_lookup_index(shm_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  // Read permission is needed except for the unchecked command, which skips this test altogether.
  if (cmd != SHM_INDEX_STAT_UNCHECKED && ipc_check_access(ns, hdr, 0444)) return -EACCES;
  if (hdr->removed) return -EIDRM;
  struct sysv_shm_segment *shp = to_segment(hdr);
  struct shmid64_ds out;
  // The whole structure is copied out later, so the unused fields must hold zeros and not old
  // stack contents.
  memset(&out, 0, sizeof(out));
  ipc_perm_to_user64(hdr, &out.perm);
  out.size = shp->size;
  out.atime = (u32)shp->atime;
  // Each 64-bit time travels as two halves: 0x100000002 becomes low 2 and high 1.
  out.atime_high = (u32)(shp->atime >> 32);
  out.dtime = (u32)shp->dtime;
  out.dtime_high = (u32)(shp->dtime >> 32);
  out.ctime = (u32)shp->ctime;
  out.ctime_high = (u32)(shp->ctime >> 32);
  out.cpid = pid_vnr(shp->cpid);
  out.lpid = pid_vnr(shp->lpid);
  out.nattch = shp->nattch;
  // Commands that take an index return the identifier found there, so a caller walking the table
  // learns it. IPC_STAT returns 0.
  long result = cmd == IPC_STAT ? 0 : hdr->id;
  if (version == IPC_VERSION_64) return _copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : result;
  if (version != 0) return -EINVAL;
  struct shmid_old_ds old;
  memset(&old, 0, sizeof(old));
  ipc_perm64_to_old(&out.perm, &old.perm);
  old.size = (s32)out.size;
  old.atime = (s32)shp->atime;
  old.dtime = (s32)shp->dtime;
  old.ctime = (s32)shp->ctime;
  // The old layout has 16-bit fields and keeps just the low half: an attach count of 70000 is
  // reported as 4464.
  old.cpid = (u16)out.cpid;
  old.lpid = (u16)out.lpid;
  old.nattch = (u16)out.nattch;
  return _copy_to_user(buf, &old, sizeof(old)) ? -EFAULT : result;
}

long segment_limits(struct ipc_namespace *ns, void __user *buf, int version) {
  struct shminfo64 info;
  memset(&info, 0, sizeof(info));
  info.shmmax = (u32)ns->shmmax;
  // Matches segment_create, which refuses a size of 0.
  info.shmmin = 1;
  // No separate limit per process is kept, so shmseg repeats the namespace's segment limit.
  info.shmmni = info.shmseg = (u32)ns->shmmni;
  info.shmall = (u32)ns->shmall;
  down_read(&shm_ids(ns)->rwsem);
  int max_index = ipc_table_max_index(shm_ids(ns));
  up_read(&shm_ids(ns)->rwsem);
  // The call returns the highest index in use; an empty table, reported as a negative index,
  // becomes 0.
  if (max_index < 0) max_index = 0;
  if (version == IPC_VERSION_64) return _copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : max_index;
  if (version != 0) return -EINVAL;
  struct shminfo_old old;
  // The old field is signed. The default limit 0xfeffffff would read as a negative number, so it
  // is reported as 0x7fffffff.
  old.shmmax = info.shmmax > 0x7fffffffu ? 0x7fffffff : (s32)info.shmmax;
  old.shmmin = (s32)info.shmmin;
  old.shmmni = (s32)info.shmmni;
  old.shmseg = (s32)info.shmseg;
  old.shmall = (s32)info.shmall;
  return _copy_to_user(buf, &old, sizeof(old)) ? -EFAULT : max_index;
}

// Adds up cached and swapped pages over the segments in the table. The caller holds the table's
// rwsem, which keeps entries and used_count steady during the walk.
void segment_usage(struct ipc_namespace *ns, unsigned long *rss, unsigned long *swp) {
  *rss = *swp = 0;
  struct ipc_id_table *ids = shm_ids(ns);
  int found = 0;
  // idr_get_next moves index forward to the next used slot. With slots 0 and 5 in use, the loop
  // visits 0, resumes at 1, lands on 5 and stops because two were found.
  for (int index = 0; found < ids->used_count; index++) {
    struct ipc_perm_header *hdr = (struct ipc_perm_header *)idr_get_next(&ids->index_map, &index);
    if (!hdr) break;
    found++;
    struct inode *inode = file_inode(to_segment(hdr)->file);
    unsigned long flags;
    // Keeps interrupts on this CPU from changing the counters between the two reads.
    local_irq_save(flags);
    *rss += inode->i_mapping->nr_cached_pages;
    *swp += SHMEM_I(inode)->pages_swapped;
    local_irq_restore(flags);
  }
}

long segment_usage_info(struct ipc_namespace *ns, void __user *buf) {
  struct shm_info info;
  memset(&info, 0, sizeof(info));
  down_read(&shm_ids(ns)->rwsem);
  info.used_ids = shm_ids(ns)->used_count;
  info.shm_tot = (u32)ns->shm_pages_in_use;
  unsigned long rss, swp;
  segment_usage(ns, &rss, &swp);
  info.shm_rss = (u32)rss;
  info.shm_swp = (u32)swp;
  int max_index = ipc_table_max_index(shm_ids(ns));
  up_read(&shm_ids(ns)->rwsem);
  // The copy can fault and sleep, so it is done after the rwsem is released.
  if (_copy_to_user(buf, &info, sizeof(info))) return -EFAULT;
  return max_index < 0 ? 0 : max_index;
}

long segment_pin(struct ipc_namespace *ns, int id, int cmd) {
  struct ipc_perm_header *hdr = ipc_lookup_checked(shm_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  if (hdr->removed) return -EIDRM;
  struct sysv_shm_segment *shp = to_segment(hdr);
  // The capability over the namespace's owner replaces both the ownership test and the limit test
  // below.
  if (!ns_capable(ns->owner_ns, CAP_IPC_LOCK)) {
    u32 euid = current_cred()->euid;
    if (euid != hdr->uid && euid != hdr->cuid) return -EPERM;
    // Only locking is refused at a zero memlock limit; an owner can still unlock.
    if (cmd == SHM_PIN && !current_rlimit(RLIMIT_MEMLOCK)) return -EPERM;
  }
  struct file *file = shp->file;
  if (cmd == SHM_PIN) {
    struct user_struct *user = current_cred()->user;
    int err = shmem_set_locked(file, 1, user);
    // Locking an already locked segment leaves locked_by alone, so the later unlock still names
    // the first user.
    if (!err && !(hdr->mode & SHM_LOCKED_MODE)) {
      hdr->mode |= SHM_LOCKED_MODE;
      shp->locked_by = user;
    }
    return err;
  }
  // Unlocking a segment that is not locked succeeds and does nothing.
  if (!(hdr->mode & SHM_LOCKED_MODE)) return 0;
  shmem_set_locked(file, 0, shp->locked_by);
  hdr->mode &= ~SHM_LOCKED_MODE;
  shp->locked_by = nullptr;
  // The extra reference keeps the file and its mapping alive through the next call, even if the
  // segment is destroyed meanwhile.
  get_file(file);
  shmem_mapping_make_evictable(file->f_mapping);
  fput(file);
  return 0;
}

long segment_set_or_remove(struct ipc_namespace *ns, int id, int cmd, void __user *buf, int version) {
  struct shmid64_ds in;
  // For IPC_RMID the buffer is never read, and the zeroed structure is passed on as it is.
  memset(&in, 0, sizeof(in));
  if (cmd == IPC_SET) {
    if (version == IPC_VERSION_64) {
      if (_copy_from_user(&in, buf, sizeof(in))) return -EFAULT;
    } else if (version == 0) {
      struct shmid_old_ds old;
      if (_copy_from_user(&old, buf, sizeof(old))) return -EFAULT;
      // Of the old layout, only owner, group and mode are carried over; the other fields are
      // ignored.
      in.perm.uid = old.perm.uid;
      in.perm.gid = old.perm.gid;
      in.perm.mode = old.perm.mode;
    } else {
      return -EINVAL;
    }
  }
  return ipc_ctl_remove_or_set(ns, shm_ids(ns), id, cmd, &in.perm, shm_remove_or_mark,
                               [](struct ipc_perm_header *hdr) { to_segment(hdr)->ctime = ktime_get_real_seconds(); });
}

// ---- /proc/sysvipc/shm ---------------------------------------------------------------------------------

int shm_proc_show(struct seq_file *m, void *v) {
  struct ipc_perm_header *hdr = (struct ipc_perm_header *)v;
  struct sysv_shm_segment *shp = to_segment(hdr);
  // Pids and user ids are translated for the namespaces tied to this proc file, so readers in
  // different namespaces may see different numbers for one segment.
  struct pid_namespace *pidns = ipc_proc_pid_ns(m);
  struct user_namespace *userns = ipc_proc_user_ns(m);
  struct inode *inode = file_inode(shp->file);
  unsigned long rss = (unsigned long)inode->i_mapping->nr_cached_pages * 4096;
  unsigned long swp = (unsigned long)SHMEM_I(inode)->pages_swapped * 4096;
  seq_printf(m, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu\n", hdr->key,
             hdr->id, hdr->mode, (unsigned long)shp->size, (unsigned int)pid_nr_ns(shp->cpid, pidns),
             (unsigned int)pid_nr_ns(shp->lpid, pidns), (unsigned long)shp->nattch, from_kuid_munged(userns, hdr->uid),
             from_kgid_munged(userns, hdr->gid), from_kuid_munged(userns, hdr->cuid),
             from_kgid_munged(userns, hdr->cgid), (unsigned long long)shp->atime, (unsigned long long)shp->dtime,
             (unsigned long long)shp->ctime, rss, swp);
  return 0;
}

} // namespace

namespace {
unsigned int shm_area_fault(struct fault_desc *desc) {
  struct shm_attach_data *sfd = attach_data(desc->area->file);
  // inner_vm_ops needs no null test, as shm_attach_mmap stores it before giving the area the
  // operations that lead here.
  return sfd->inner_vm_ops->fault(desc);
}

const struct vm_operations_struct shm_vm_ops = {
    .open = shm_area_open,
    .close = shm_area_close,
    .split = shm_area_split,
    .fault = shm_area_fault,
    .pagesize = shm_area_pagesize,
};

// Operations of the cloned file made for each attach. There are no read or write entries: the
// segment's contents are reached through the mapping.
const struct file_ops shm_attach_file_ops = {
    .llseek = noop_llseek,
    .mmap = shm_attach_mmap,
    .release = shm_attach_release,
    .fsync = shm_attach_fsync,
    .pick_map_address = shm_attach_pick_address,
    .fallocate = shm_attach_fallocate,
};
} // namespace

void shm_namespace_setup(struct ipc_namespace *ns) {
  ns->shmmax = SHMMAX_DEFAULT;
  ns->shmall = SHMALL_DEFAULT;
  ns->shmmni = SHMMNI_DEFAULT;
  // With forcing off, an unattached segment stays until it is explicitly removed.
  ns->shm_rmid_forced = 0;
  ns->shm_pages_in_use = 0;
  ipc_table_init(shm_ids(ns));
}

void shm_namespace_teardown(struct ipc_namespace *ns) {
  // Segments go before the table, because destroying one takes it out of that table.
  ipc_free_all(ns, shm_ids(ns), shm_remove_or_mark);
  ipc_table_destroy(shm_ids(ns));
}

// Destroys unattached segments whose creator link is empty, meaning the creator has exited,
// provided the namespace forces removal or the segment is marked. Segments with a living creator
// are left for shm_exit.
void shm_destroy_orphans(struct ipc_namespace *ns) {
  struct ipc_id_table *ids = shm_ids(ns);
  down_write(&ids->rwsem);
  // used_count falls as segments are destroyed, so the loop ends when the table is empty or when
  // no used slot lies beyond index.
  for (int index = 0; ids->used_count;) {
    struct ipc_perm_header *hdr = (struct ipc_perm_header *)idr_get_next(&ids->index_map, &index);
    if (!hdr) break;
    index++;
    struct sysv_shm_segment *shp = to_segment(hdr);
    if (list_empty(&shp->creator_link) && may_destroy(ns, shp)) shm_destroy_segment(ns, shp);
  }
  up_write(&ids->rwsem);
}

// Takes the exiting task's segments off its list one at a time. The task lock is dropped before
// the rwsem is taken, because shm_destroy_segment takes the two in the opposite order: rwsem
// first, then the task lock.
void shm_exit(struct task_struct *task) {
  for (;;) {
    task_lock(task);
    if (list_empty(&task->sysvshm_created)) {
      task_unlock(task);
      return;
    }
    struct sysv_shm_segment *shp = list_first_entry(&task->sysvshm_created, struct sysv_shm_segment, creator_link);
    struct ipc_namespace *ns = shp->owner_ns;
    // refcount_inc_not_zero fails for a namespace whose last reference is already gone. Such a
    // namespace must not be revived, so the segment is just unlinked.
    if (!ns->shm_rmid_forced || !refcount_inc_not_zero(&ns->count)) {
      // The segment stays, an orphan.
      list_del_init(&shp->creator_link);
      task_unlock(task);
      continue;
    }
    // Taken while the segment is still linked and the task locked: shm_destroy_segment needs that
    // same lock to unlink it, so it cannot get past that step in the meantime.
    bool held = ipc_get_ref(&shp->perm);
    WARN_ON(!held);
    list_del_init(&shp->creator_link);
    task_unlock(task);
    down_write(&shm_ids(ns)->rwsem);
    if (held) ipc_put_ref(&shp->perm, segment_free_rcu);
    if (held && !shp->perm.removed && may_destroy(ns, shp)) shm_destroy_segment(ns, shp);
    up_write(&shm_ids(ns)->rwsem);
    ipc_ns_put(ns);
  }
}

void shm_proc_register(void) {
  // The heading's columns follow the field order and widths of the format in shm_proc_show, so the
  // two must change together.
  ipc_proc_register("sysvipc/shm",
                    "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      "
                    "dtime      ctime        rss       swap\n",
                    IPC_SHM_TABLE, shm_proc_show);
}

long shm_get(int key, size_t size, int flags) {
  struct ipc_namespace *ns = current_ipc_ns();
  struct ipc_get_params params = {key, flags, size};
  return ipc_get_or_create(ns, shm_ids(ns), &shm_get_ops, &params);
}

long shm_attach(int id, void __user *uaddr, int flags, unsigned long *result, unsigned long alignment) {
  unsigned long addr = (unsigned long)uaddr;
  if (id < 0) return -EINVAL;
  unsigned long map_flags = MAP_SHARED;
  if (addr) {
    // The mask works only if alignment is a power of two. With 4096, address 0x12345 is refused,
    // or becomes 0x12000 when SHM_RND is given.
    if (addr & (alignment - 1)) {
      if (flags & SHM_RND) {
        addr &= ~(alignment - 1);
        // An address below the alignment, such as 0x800, rounds down to 0, and replacing needs a
        // real address.
        if (!addr && (flags & SHM_REPLACE)) return -EINVAL;
      } else {
        return -EINVAL;
      }
    }
    // MAP_FIXED would silently replace whatever is mapped there, which is why the overlap check
    // further down is needed when SHM_REPLACE is absent.
    map_flags |= MAP_FIXED;
  } else if (flags & SHM_REPLACE) {
    return -EINVAL;
  }
  unsigned long prot;
  short access;
  unsigned int open_flags;
  if (flags & SHM_RDONLY) {
    prot = PROT_READ;
    access = 0444;
    open_flags = O_RDONLY;
  } else {
    prot = PROT_READ | PROT_WRITE;
    access = 0666;
    open_flags = O_RDWR;
  }
  if (flags & SHM_EXECUTE) {
    prot |= PROT_EXEC;
    access |= 0111;
  }

  struct ipc_namespace *ns = current_ipc_ns();
  struct ipc_perm_header *hdr = ipc_lookup_checked(shm_ids(ns), id);
  if (IS_ERR(hdr)) return PTR_ERR(hdr);
  if (ipc_check_access(ns, hdr, access)) return -EACCES;
  if (hdr->removed) return -EIDRM;
  struct sysv_shm_segment *shp = to_segment(hdr);
  struct file *base = get_file(shp->file);
  // A temporary count for the length of this call. A removal in the meantime then only marks the
  // segment, and out_count drops the count again on success and failure alike.
  shp->nattch++;
  unsigned long size = (unsigned long)i_size_read(file_inode(base));

  long err;
  struct file *file = nullptr;
  struct mm_struct *mm = current_task->mm;
  unsigned long populate = 0;
  struct shm_attach_data *sfd = (struct shm_attach_data *)kzalloc(sizeof(*sfd), GFP_KERNEL);
  if (!sfd) {
    fput(base);
    err = -ENOMEM;
    goto out_count;
  }
  file = file_alloc_clone(base, open_flags, &shm_attach_file_ops);
  // The clone does not own sfd and base yet, so both are released by hand here.
  if (IS_ERR(file)) {
    kfree(sfd);
    fput(base);
    err = PTR_ERR(file);
    goto out_count;
  }
  sfd->id = shp->perm.id;
  sfd->owner_ns = ipc_ns_get(ns);
  sfd->file = base;
  sfd->inner_vm_ops = nullptr;
  // From here on the clone owns sfd, the namespace reference and base. The later error paths just
  // drop the file, and shm_attach_release frees the rest.
  file->private_data = sfd;

  if (down_write_killable(&mm->mmap_lock)) {
    err = -EINTR;
    goto out_file;
  }
  if (addr && !(flags & SHM_REPLACE)) {
    err = -EINVAL;
    // Refuses a range that wraps past the end of the address space.
    if (addr + size < addr) goto out_unlock;
    struct vm_area_struct *area = find_vma(mm, addr);
    // find_vma gives the first area ending above addr, so it overlaps if it starts before the
    // range ends. For addr 0x10000 and size 0x3000, an area at 0x12000 is refused and one at
    // 0x13000 is not.
    if (area && area->start < addr + size) goto out_unlock;
  }
  // Mapping the clone runs shm_attach_mmap, which takes the area's own count. A failure comes back
  // encoded in the address.
  addr = mm_map_region(file, addr, size, prot, map_flags, 0, &populate);
  *result = addr;
  err = IS_ERR_VALUE(addr) ? (long)addr : 0;
out_unlock:
  up_write(&mm->mmap_lock);
  // Done after mmap_lock is released, since bringing pages in can take long and may need that lock
  // itself.
  if (!err && populate) populate_user_range(addr, populate, true);
out_file:
  fput(file);
out_count:
  // Drops the temporary count. After a successful first attach it goes from 2 to 1; if mapping
  // failed and the segment was marked meanwhile, it reaches 0 and the segment is destroyed here.
  down_write(&shm_ids(ns)->rwsem);
  hdr = ipc_lookup_index(shm_ids(ns), id);
  if (!WARN_ON_ONCE(IS_ERR(hdr))) {
    shp = to_segment(hdr);
    shp->nattch--;
    if (may_destroy(ns, shp)) shm_destroy_segment(ns, shp);
  }
  up_write(&shm_ids(ns)->rwsem);
  return err;
}

long shm_detach(void __user *uaddr) {
  unsigned long addr = (unsigned long)uaddr;
  if (addr & (SHM_ALIGNMENT - 1)) return -EINVAL;
  struct mm_struct *mm = current_task->mm;
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  long err = -EINVAL;
  struct vm_area_struct *area = find_vma(mm, addr);
  struct file *file = nullptr;
  unsigned long size = 0;
  while (area) {
    struct vm_area_struct *next = area->next_area;
    // An area belongs to an attach that began at addr if its distance from addr in pages equals
    // its offset in the file. With addr 0x40000000, an area at 0x40002000 must have page offset 2.
    // This finds the attach even if its first pages were unmapped earlier.
    if (area->ops == &shm_vm_ops && (area->start - addr) / 4096 == area->file_pgoff) {
      file = area->file;
      // Size and next area are read before unmapping, which may drop the last reference to the
      // file. Afterwards the file pointer is only compared, not followed.
      size = (unsigned long)i_size_read(file_inode(file));
      mm_unmap_range(mm, area->start, area->end - area->start);
      err = 0;
      area = next;
      break;
    }
    area = next;
  }
  // The other pieces of the same attach, split apart by other calls.
  size = (size + 4095) & ~4095UL;
  // The search stops at the end of the attach: a segment of 5000 bytes covers 8192. The file
  // comparison spares pieces of another attach that happen to lie in this range.
  while (area && (unsigned long)(area->end - addr) <= size) {
    struct vm_area_struct *next = area->next_area;
    if (area->ops == &shm_vm_ops && (area->start - addr) / 4096 == area->file_pgoff && area->file == file)
      mm_unmap_range(mm, area->start, area->end - area->start);
    area = next;
  }
  up_write(&mm->mmap_lock);
  return err;
}

long shm_control(int id, int cmd, void __user *buf, int version) {
  // A negative id is refused even for the commands that ignore it.
  if (id < 0 || cmd < 0) return -EINVAL;
  struct ipc_namespace *ns = current_ipc_ns();
  switch (cmd) {
  case IPC_LIMITS: return segment_limits(ns, buf, version);
  case SHM_USAGE: return segment_usage_info(ns, buf);
  case IPC_STAT:
  case SHM_INDEX_STAT:
  case SHM_INDEX_STAT_UNCHECKED: return segment_status(ns, id, cmd, buf, version);
  case SHM_PIN:
  case SHM_UNPIN: return segment_pin(ns, id, cmd);
  case IPC_SET:
  case IPC_RMID: return segment_set_or_remove(ns, id, cmd, buf, version);
  default: return -EINVAL;
  }
}

long shm_control_old(int id, int cmd, void __user *buf) {
  // The older call carries the layout version inside cmd. It must be split off first, or the
  // switch in shm_control would not match the command.
  int version = ipc_split_version(&cmd);
  return shm_control(id, cmd, buf, version);
}

// key, size, flags.
extern "C" long sys_shmget(struct saved_regs *regs) { return shm_get((int)regs->bx, (size_t)regs->cx, (int)regs->dx); }
// identifier, command, buffer (64-bit layouts).
extern "C" long sys_shmctl(struct saved_regs *regs) {
  return shm_control((int)regs->bx, (int)regs->cx, (void __user *)regs->dx, IPC_VERSION_64);
}
// identifier, address, flags: the mapped address.
extern "C" long sys_shmat(struct saved_regs *regs) {
  // The address comes back separately from the error, because a high address turned into a long
  // can be negative and look like a failure.
  unsigned long result = 0;
  long err = shm_attach((int)regs->bx, (void __user *)regs->cx, (int)regs->dx, &result, SHM_ALIGNMENT);
  return err ? err : (long)result;
}
// address.
extern "C" long sys_shmdt(struct saved_regs *regs) { return shm_detach((void __user *)regs->bx); }
