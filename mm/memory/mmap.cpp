// Mapping creation: the protection table, the free-range pickers, the
// address-space limits, the checks of a mapping request and the
// installation of its area (replacing what was mapped there), the mapping
// calls 90 and 192, the deprecated call 257, and the fixed page-array areas.
#include "nolvo/mman.h"

#include "nolvo/backing-dev.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/path.h"
#include "nolvo/printk.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/syscalls.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

// Turns a mapping request into an installed area. A system call resolves its descriptor in
// mmap_by_descriptor, vm_mmap_core takes the map lock for writing, mm_map_region picks the address
// and checks the request, and mm_install_region clears the range, charges memory and merges or
// links the area. The last two work on the current task's mm and rely on their caller to hold that
// lock; populating waits until it is released. Errors travel as negative numbers in the returned
// address, so a result must pass IS_ERR_VALUE before it is used as one. Page-array areas at the
// end take a shorter way of their own.
void perf_record_mmap_region(struct vm_area_struct *area);

unsigned long mmap_min_addr = 4096;
bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0644);

// Set with the first warning of their kind and not cleared in this code, so that each message is
// printed once.
bool data_limit_warned, remap_file_pages_warned;

unsigned long rlimit_cur(unsigned int resource) {
  return current_task->signal_group_ref->rlimits[resource].rlim_cur;
}
unsigned long rlimit_max(unsigned int resource) {
  return current_task->signal_group_ref->rlimits[resource].rlim_max;
}

namespace {

// Rounds 5000 up to 8192. A length within the last page of the number range wraps to 0, which
// callers have to test for.
inline unsigned long page_align(unsigned long len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

inline bool read_implies_exec() { return x86_task_personality(current_task) & READ_IMPLIES_EXEC; }

// Locked pages would pass the memory-lock limit without the lock capability.
inline bool lock_limit_exceeded(struct mm_struct *mm, unsigned long pages) {
  // The limit is in bytes and is rounded down to whole pages: 65536 allows 16. Reaching it exactly
  // is allowed, and the capability is only asked for once it is passed.
  unsigned long limit = rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
  return mm->locked_pages + pages > limit && !capable(CAP_IPC_LOCK);
}

// ---- the protection table -----------------------------------------------------------

constexpr u32 protection_table[16] = {
    0x120, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0x25,  // private: no access, read, (write: copy on write) ...
    0x120, 0x25, 0x27, 0x27, 0x25, 0x25, 0x27, 0x27,  // shared: writable ones keep the write bit
};

// Only the bits in PROT_CHANGE_MASK come from prot; the rest, such as bits a driver has set, stay
// as they were in old.
inline u32 prot_modify(u32 old, u32 prot) { return (old & ~PROT_CHANGE_MASK) | (prot & PROT_CHANGE_MASK); }

} // namespace

// The low four area flags are the table index, and VM_SHARED selects the second row.
u32 vm_get_page_prot(unsigned long flags) { return x86_supported_prot(protection_table[flags & 0xf]); }

// Tells whether writable shared pages should be mapped read-only at first, so that the first write
// to a page faults and can be noticed. The prot argument is the protection the area would get
// otherwise.
bool vm_area_wants_write_notify(struct vm_area_struct *area, u32 prot) {
  unsigned long flags = area->flags;
  if ((flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
  if (area->ops && (area->ops->page_mkwrite || area->ops->pfn_mkwrite)) return true;
  // Protection bits that differ from the standard ones for these flags were chosen by someone
  // else, so they are left alone.
  if ((prot & PROT_CHANGE_MASK) != (prot_modify(prot, vm_get_page_prot(flags)) & PROT_CHANGE_MASK)) return false;
  if (flags & VM_PFNMAP) return false;
  return area->file && mapping_can_writeback(area->file->f_mapping);
}

void vm_area_set_page_prot(struct vm_area_struct *area) {
  unsigned long flags = area->flags;
  u32 prot = prot_modify(area->page_prot, vm_get_page_prot(flags));
  // Without VM_SHARED the lookup falls into the private row, where no entry carries the write bit.
  // The area's own flags still say shared and writable, so only the hardware protection changes.
  if (vm_area_wants_write_notify(area, prot)) prot = prot_modify(prot, vm_get_page_prot(flags & ~VM_SHARED));
  WRITE_ONCE(area->page_prot, prot);
}

// ---- free ranges ----------------------------------------------------------------------

namespace {

// The hint when it is usable as it stands; 0 otherwise.
unsigned long usable_hint(unsigned long addr, unsigned long len) {
  if (!addr) return 0;
  addr = page_align(addr);
  // Rounding a hint in the last page up wraps to 0, which counts as no hint.
  if (!addr) return 0;
  struct vm_area_struct *prev;
  struct vm_area_struct *next = vm_area_find_with_previous(current_task->mm, addr, &prev);
  // The pickers have already refused lengths that would make the subtraction wrap, and testing it
  // first keeps addr + len from overflowing in the next test. The gap helpers leave room for the
  // guard gaps of neighbouring areas.
  if (TASK_SIZE - len >= addr && addr >= mmap_min_addr && (!next || addr + len <= vm_start_gap(next)) &&
      (!prev || addr >= vm_end_gap(prev)))
    return addr;
  return 0;
}

} // namespace

unsigned long pick_area_bottom_up(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                  unsigned long flags) {
  (void)file, (void)pgoff;
  if (len > TASK_SIZE - mmap_min_addr) return -ENOMEM;
  // A fixed address is returned as it is, even if something is mapped there; its alignment and
  // upper end are checked in get_unmapped_area.
  if (flags & MAP_FIXED) return addr;
  unsigned long hint = usable_hint(addr, len);
  if (hint) return hint;
  struct unmapped_area_request r = {len, current_task->mm->map_base, TASK_SIZE, 0, 0};
  return unmapped_area_lowest(&r);
}

unsigned long pick_area_top_down(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                 unsigned long flags) {
  (void)file, (void)pgoff;
  if (len > TASK_SIZE - mmap_min_addr) return -ENOMEM;
  if (flags & MAP_FIXED) return addr;
  unsigned long hint = usable_hint(addr, len);
  if (hint) return hint;
  // Looks for the highest fit below the mapping base and never returns the first page or anything
  // under mmap_min_addr.
  struct unmapped_area_request r = {len, max(PAGE_SIZE, mmap_min_addr), current_task->mm->map_base, 0, 0};
  addr = unmapped_area_highest(&r);
  // A found address is page aligned, while an error code is not: -ENOMEM has low bits set. The
  // alignment test therefore tells success from failure.
  if (!(addr & ~PAGE_MASK)) return addr;
  // Nothing below the base: take the lowest fit above the legacy base.
  r.low_limit = MMAP_LEGACY_BASE;
  r.high_limit = TASK_SIZE;
  return unmapped_area_lowest(&r);
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) {
  // Also keeps TASK_SIZE - len further down from wrapping.
  if (len > TASK_SIZE) return -ENOMEM;
  unsigned long (*pick)(struct file *, unsigned long, unsigned long, unsigned long, unsigned long) =
      current_task->mm->pick_unmapped_area;
  if (file) {
    // A file without a picker of its own uses the one of the mm.
    if (file->f_op && file->f_op->pick_map_address) pick = file->f_op->pick_map_address;
  } else if (flags & MAP_SHARED) {
    // Shared anonymous memory is backed by shmem, which lays out its own addresses; a page offset
    // has no meaning here and is set to 0.
    pgoff = 0;
    pick = shmem_pick_map_address;
  }
  if (!pick) return -ENOMEM;
  addr = pick(file, addr, len, pgoff, flags);
  // Must come before the range test: an error code is a very large number and would otherwise turn
  // into -ENOMEM.
  if (IS_ERR_VALUE(addr)) return addr;
  if (addr > TASK_SIZE - len) return -ENOMEM;
  if (addr & ~PAGE_MASK) return -EINVAL;
  int err = cap_mmap_addr_check(addr);
  return err ? (unsigned long)err : addr;
}

// ---- limits --------------------------------------------------------------------------------

bool mm_may_expand(struct mm_struct *mm, unsigned long flags, unsigned long pages) {
  // Compares in pages, with the byte limit rounded down. This limit counts every kind of area, the
  // next one only data.
  if (mm->total_pages + pages > rlimit_cur(RLIMIT_AS) >> PAGE_SHIFT) return false;
  // Data means writable, private and not growing down, so shared mappings and stacks are not held
  // to RLIMIT_DATA.
  if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE &&
      mm->data_pages + pages > rlimit_cur(RLIMIT_DATA) >> PAGE_SHIFT) {
    // A soft limit of 0 is not enforced as long as the request stays within the hard limit.
    if (rlimit_cur(RLIMIT_DATA) == 0 && mm->data_pages + pages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
      return true;
    if (!data_limit_warned) {
      data_limit_warned = true;
      printk(KERN_WARNING "mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n",
             current_task->comm, current_task->pid, (mm->data_pages + pages) << PAGE_SHIFT,
             rlimit_cur(RLIMIT_DATA), ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
    }
    // The warning is printed once, but the refusal applies to each request unless
    // ignore_rlimit_data is set.
    return ignore_rlimit_data;
  }
  return true;
}

// ---- the request ---------------------------------------------------------------------------

namespace {

// The largest size a mapping of the file may reach; 0 for no limit.
unsigned long long file_map_limit(struct file *file) {
  unsigned int type = file->f_inode->i_mode & S_IFMT;
  if (type == S_IFREG || type == S_IFBLK || type == 0xC000u /* socket */) return 0xFFFFFFFF000ULL;
  // Files that use offsets as unsigned numbers have no limit here, which file_mapping_fits reads
  // from the 0.
  if (file->f_mode & FM_UNSIGNED_OFFSET) return 0;
  return 0xFFFFFFFFULL;
}

bool file_mapping_fits(struct file *file, unsigned long pgoff, unsigned long len) {
  unsigned long long limit = file_map_limit(file);
  if (!limit) return true;
  if (len > limit) return false;
  // The length is taken off first, so nothing overflows. With a limit of 0xFFFFFFFF and a length
  // of 0x1000, the last offset allowed is page 0xFFFFE.
  return pgoff <= (limit - len) >> PAGE_SHIFT;
}

// The file checks of a request: 0 or a negative error; the area flags grow.
long file_request_check(struct file *file, unsigned long *flags, unsigned long *vm_flags,
                        unsigned long pgoff, unsigned long len) {
  if (!file_mapping_fits(file, pgoff, len)) return -EOVERFLOW;
  struct inode *inode = file->f_inode;
  unsigned long type = *flags & MAP_TYPE;
  // The cases fall through on purpose: a shared mapping passes its own checks and then those of a
  // private one.
  switch (type) {
  case MAP_SHARED:
    *flags &= LEGACY_MAP_MASK;
    [[fallthrough]];
  case MAP_SHARED_VALIDATE:
    // For MAP_SHARED the unknown flag bits were just masked off and are silently ignored;
    // MAP_SHARED_VALIDATE arrives with them and is refused.
    if (*flags & ~(LEGACY_MAP_MASK | (file->f_op ? file->f_op->mmap_flags : 0))) return -EOPNOTSUPP;
    if (*vm_flags & VM_WRITE) {
      // Only shared writes need a writable descriptor, as private ones go to copies of the pages.
      if (!(file->f_mode & FM_WRITE)) return -EACCES;
      if (inode->i_flags & IF_SWAPFILE) return -ETXTBSY;
      if (inode->i_flags & IF_APPEND) return -EACCES;
    } else if ((inode->i_flags & IF_APPEND) && (file->f_mode & FM_WRITE)) {
      return -EACCES;
    }
    *vm_flags |= VM_SHARED | VM_MAYSHARE;
    // Through a read-only descriptor the area loses VM_SHARED and can't be made writable later,
    // but VM_MAYSHARE still records that sharing was asked for.
    if (!(file->f_mode & FM_WRITE)) *vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
    [[fallthrough]];
  case MAP_PRIVATE:
    // Read access is needed for each mapping type, even one that is only to be written.
    if (!(file->f_mode & FM_READ)) return -EACCES;
    // On a noexec mount an executable request fails, and dropping VM_MAYEXEC blocks adding the
    // right later on.
    if (path_on_noexec_mount(&file->f_path)) {
      if (*vm_flags & VM_EXEC) return -EPERM;
      *vm_flags &= ~VM_MAYEXEC;
    }
    if (!file->f_op || !file->f_op->mmap) return -ENODEV;
    if (*vm_flags & VM_GROWSDOWN) return -EINVAL;
    return 0;
  default:
    return -EINVAL;
  }
}

} // namespace

unsigned long mm_map_region(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate) {
  struct mm_struct *mm = current_task->mm;
  *populate = 0;
  if (!len) return -EINVAL;
  // With this personality a readable mapping becomes executable too, except for files on noexec
  // mounts, where the added right would make the request fail.
  if ((prot & PROT_READ) && read_implies_exec() && !(file && path_on_noexec_mount(&file->f_path)))
    prot |= PROT_EXEC;
  // The no-replace variant needs a fixed address first; the check for areas already there follows
  // once the address is known.
  if (flags & MAP_FIXED_NOREPLACE) flags |= MAP_FIXED;
  if (!(flags & MAP_FIXED)) {
    // A hint may be rounded and lifted to the lowest allowed address, whereas a fixed address
    // stays exact and fails later if it is not aligned.
    addr &= PAGE_MASK;
    if (addr && addr < mmap_min_addr) addr = page_align(mmap_min_addr);
  }
  len = page_align(len);
  // The length was not 0 before, so 0 now means that the rounding wrapped.
  if (!len) return -ENOMEM;
  unsigned long pages = len >> PAGE_SHIFT;
  // The page index just past the end must not wrap around.
  if (pgoff + pages < pgoff) return -EOVERFLOW;
  if (mm->area_count > sysctl_max_map_count) return -ENOMEM;

  addr = get_unmapped_area(file, addr, len, pgoff, flags);
  if (IS_ERR_VALUE(addr)) return addr;
  if (flags & MAP_FIXED_NOREPLACE) {
    struct vm_area_struct *there = find_vma(mm, addr);
    // find_vma gives the first area that ends above addr, so it overlaps the range exactly when it
    // starts before the end. Nothing has been unmapped at this point.
    if (there && there->start < addr + len) return -EEXIST;
  }

  unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
                           (flags & (MAP_GROWSDOWN | MAP_DENYWRITE | MAP_LOCKED)) |
                           ((flags & MAP_SYNC) ? VM_SYNC : 0) | mm->default_area_flags | VM_MAYREAD |
                           VM_MAYWRITE | VM_MAYEXEC;
  // These flags are copied into vm_flags without translation, which only works while both sets
  // have equal values.
  static_assert(MAP_GROWSDOWN == VM_GROWSDOWN && MAP_DENYWRITE == VM_DENYWRITE && MAP_LOCKED == VM_LOCKED);
  if ((flags & MAP_LOCKED) && !can_do_mlock()) return -EPERM;
  // Tests vm_flags and not flags, because default_area_flags can ask for locking without
  // MAP_LOCKED.
  if ((vm_flags & VM_LOCKED) && lock_limit_exceeded(mm, pages)) return -EAGAIN;

  if (file) {
    long err = file_request_check(file, &flags, &vm_flags, pgoff, len);
    if (err) return err;
  } else {
    switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      if (vm_flags & VM_GROWSDOWN) return -EINVAL;
      pgoff = 0;
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      break;
    case MAP_PRIVATE:
      // Private anonymous areas take their page offset from the address, so neighbours have
      // consecutive offsets: 0x08048000 gives 0x8048.
      pgoff = addr >> PAGE_SHIFT;
      break;
    default:
      return -EINVAL;
    }
  }
  // Under strict overcommit the flag is ignored and the memory is charged as usual.
  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER) vm_flags |= VM_NORESERVE;

  addr = mm_install_region(file, addr, len, vm_flags, pgoff);
  // Only reports how much to populate, since that needs the map lock released. MAP_NONBLOCK
  // cancels MAP_POPULATE, but locked areas are populated in any case.
  if (!IS_ERR_VALUE(addr) &&
      ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

namespace {

// Pages of existing areas inside [addr, end).
unsigned long pages_mapped_in(struct mm_struct *mm, unsigned long addr, unsigned long end) {
  // Counts only the overlap: with 4096-byte pages, an area from 0x1000 to 0x5000 and a range from
  // 0x3000 to 0x9000 give 2 pages.
  unsigned long n = 0;
  for (struct vm_area_struct *a = find_vma(mm, addr); a && a->start < end; a = a->next_area)
    n += (min(end, a->end) - max(addr, a->start)) >> PAGE_SHIFT;
  return n;
}

void lock_pages_account(struct mm_struct *mm, struct vm_area_struct *area, unsigned long pages) {
  if (!(area->flags & VM_LOCKED)) return;
  // Special areas are not counted in locked_pages.
  if (area->flags & VM_SPECIAL)
    area->flags &= ~VM_LOCKED_CLEAR_MASK;
  else
    mm->locked_pages += pages;
}

// The temporary counts a file area holds while its mmap operation runs.
int file_counts_take(struct file *file, unsigned long vm_flags) {
  if (vm_flags & VM_DENYWRITE) {
    // A positive i_writecount means writers, and a negative one means that writing is denied. This
    // step fails with -ETXTBSY while a writer has the file open.
    if (!atomic_dec_unless_positive(&file->f_inode->i_writecount)) return -ETXTBSY;
  }
  if (vm_flags & VM_SHARED) {
    // Fails with -EPERM while the mapping refuses writable maps, shown by a negative count. The
    // first count is then given back, so a failure leaves nothing held.
    if (!atomic_inc_unless_negative(&file->f_mapping->writable_map_count)) {
      if (vm_flags & VM_DENYWRITE) atomic_inc(&file->f_inode->i_writecount);
      return -EPERM;
    }
  }
  return 0;
}
// Must be given the same flags as file_counts_take, or the counts drift.
void file_counts_drop(struct file *file, unsigned long vm_flags) {
  if (vm_flags & VM_SHARED) atomic_dec(&file->f_mapping->writable_map_count);
  if (vm_flags & VM_DENYWRITE) atomic_inc(&file->f_inode->i_writecount);
}

} // namespace

unsigned long mm_install_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                unsigned long pgoff) {
  struct mm_struct *mm = current_task->mm;
  unsigned long pages = len >> PAGE_SHIFT, end = addr + len;
  // The quick test counts all pages as new. Only if it fails are the pages to be replaced counted
  // and taken off, as that means walking the areas.
  if (!mm_may_expand(mm, vm_flags, pages)) {
    // What is mapped there now will be replaced.
    unsigned long replaced = pages_mapped_in(mm, addr, end);
    if (!mm_may_expand(mm, vm_flags, pages - replaced)) return -ENOMEM;
  }

  struct vm_area_struct *prev;
  struct rb_tree_node **link, *parent;
  // Unmapping changes the tree, so the insertion place is searched again until nothing overlaps
  // the range. From here on the old contents are gone, even if a later step fails.
  while (vm_area_find_links(mm, addr, end, &prev, &link, &parent))
    if (mm_unmap_range(mm, addr, len)) return -ENOMEM;

  unsigned long charged = 0;
  // Only private writable memory without VM_NORESERVE is charged, because just these pages may
  // need memory of their own. VM_ACCOUNT records the charge in the area.
  if ((vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE) {
    if (vm_commit_charge_check(mm, (long)pages, current_is_sys_admin_quiet())) return -ENOMEM;
    charged = pages;
    vm_flags |= VM_ACCOUNT;
  }

  // If a neighbour can grow over the range, no new area and no file reference are needed, and the
  // mmap operation is not called.
  struct vm_area_struct *area = vm_area_merge(mm, prev, addr, end, vm_flags, nullptr, file, pgoff);
  if (area) goto out;

  area = vm_area_struct_alloc(mm);
  if (!area) {
    vm_commit_uncharge((long)charged);
    return -ENOMEM;
  }
  area->start = addr;
  area->end = end;
  area->flags = vm_flags;
  area->page_prot = vm_get_page_prot(vm_flags);
  area->file_pgoff = pgoff;

  if (file) {
    // Held while the mmap operation runs, before the area is linked, so that nobody can break the
    // conditions checked here in the meantime.
    int err = file_counts_take(file, vm_flags);
    if (err) {
      vm_area_struct_free(area);
      vm_commit_uncharge((long)charged);
      return err;
    }
    // The area owns a reference of its own, separate from the one the caller keeps.
    area->file = get_file(file);
    err = file->f_op->mmap(file, area);
    if (err) {
      area->file = nullptr;
      // Gives up the area's reference only; the caller's keeps the file valid for file_counts_drop
      // below.
      fput(file);
      // Whatever the driver mapped before it failed goes again.
      mm_unmap_region_pages(mm, area, prev, area->start, area->end);
      file_counts_drop(file, vm_flags);
      vm_area_struct_free(area);
      vm_commit_uncharge((long)charged);
      return (unsigned long)(long)err;
    }
    // The operation is not expected to move the area; if it does, the warning fires and the new
    // start is returned.
    if (WARN_ON(addr != area->start)) addr = area->start;
    if (area->flags != vm_flags && prev) {
      // The driver changed the flags: the area may merge now after all.
      struct vm_area_struct *merged =
          vm_area_merge(mm, prev, area->start, area->end, area->flags, nullptr, area->file, area->file_pgoff);
      if (merged) {
        // The surviving area has its own file reference, so the one taken for the discarded area
        // goes back.
        fput(area->file);
        vm_area_struct_free(area);
        file_counts_drop(file, vm_flags);
        area = merged;
        vm_flags = area->flags;
        goto out;
      }
    }
    vm_area_link(mm, area, prev, link, parent);
    // The temporary counts are the ones taken for the request, whatever
    // flags the driver left on the area.
    file_counts_drop(file, vm_flags);
    // The operation may have changed the flags, and the counters below must follow the final ones.
    vm_flags = area->flags;
  } else {
    if (vm_flags & VM_SHARED) {
      int err = shmem_setup_anon_shared_vma(area);
      if (err) {
        vm_area_struct_free(area);
        vm_commit_uncharge((long)charged);
        return (unsigned long)(long)err;
      }
    }
    // The place found by vm_area_find_links is still valid here, as no area was linked or removed
    // since.
    vm_area_link(mm, area, prev, link, parent);
  }

out:
  perf_record_mmap_region(area);
  address_space_counters_add(mm, vm_flags, (long)pages);
  lock_pages_account(mm, area, pages);
  // Comes last because the protection depends on the final flags and operations, which the driver
  // or a merge may have changed.
  vm_area_set_page_prot(area);
  return addr;
}

unsigned long vm_mmap_core(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                           unsigned long flags, unsigned long pgoff) {
  struct mm_struct *mm = current_task->mm;
  // A fatal signal ends the wait for the lock; populate is not yet set then, so the function must
  // return here.
  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  unsigned long populate;
  unsigned long ret = mm_map_region(file, addr, len, prot, flags, pgoff, &populate);
  up_write(&mm->mmap_lock);
  // Runs without the lock because faulting pages in takes it again and may sleep for long.
  // populate is 0 after an error, so an error code is never used as an address.
  if (populate) populate_user_range(ret, populate, true);
  return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flags, unsigned long offset) {
  // Catches an end that wraps; the core works in pages, so the byte offset must be aligned as
  // well.
  if (offset + page_align(len) < offset) return -EINVAL;
  if (offset & ~PAGE_MASK) return -EINVAL;
  return vm_mmap_core(file, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

unsigned long mmap_by_descriptor(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                                 unsigned long fd, unsigned long pgoff) {
  struct file *file = nullptr;
  // Callers from user space can't ask to deny writes to a file; the flag is dropped without an
  // error.
  flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
  // With MAP_ANONYMOUS the descriptor is not looked at, whatever it holds.
  if (!(flags & MAP_ANONYMOUS)) {
    file = fget((unsigned int)fd);
    if (!file) return -EBADF;
  }
  unsigned long ret = -EINVAL;
  // Huge page mappings are refused with the preset -EINVAL, but a bad descriptor is reported
  // first.
  if (!(flags & MAP_HUGETLB)) ret = vm_mmap_core(file, addr, len, prot, flags, pgoff);
  if (file) fput(file);
  return ret;
}

// ---- the calls ---------------------------------------------------------------------------

// One user pointer to hint, length, protection, flags, descriptor and byte offset.
extern "C" long sys_old_mmap(struct saved_regs *regs) {
  u32 a[6];
  // The registers can't carry six arguments in this older call, so they are copied from user
  // memory in one go.
  if (_copy_from_user(a, (const void __user *)regs->bx, sizeof(a))) return -EFAULT;
  // This call takes the offset in bytes while the common path wants pages, so a remainder can't be
  // expressed.
  if (a[5] & ~PAGE_MASK) return -EINVAL;
  return (long)mmap_by_descriptor(a[0], a[1], a[2], a[3], a[4], a[5] >> PAGE_SHIFT);
}

// hint, length, protection, flags, descriptor, page offset.
extern "C" long sys_mmap_pgoff(struct saved_regs *regs) {
  return (long)mmap_by_descriptor(regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp);
}

long remap_file_pages_call(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                           unsigned long flags) {
  struct mm_struct *mm = current_task->mm;
  if (!remap_file_pages_warned) {
    remap_file_pages_warned = true;
    printk(KERN_WARNING
           "mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.rst.\n",
           current_task->comm, current_task->pid);
  }
  // The protection is taken from the existing area, so the argument has to be 0.
  if (prot) return -EINVAL;
  start &= PAGE_MASK;
  size &= PAGE_MASK;
  // Refuses a size that rounds down to 0 as well as an end that wraps.
  if (start + size <= start) return -EINVAL;
  if (pgoff + (size >> PAGE_SHIFT) < pgoff) return -EINVAL;

  if (down_write_killable(&mm->mmap_lock)) return -EINTR;
  long ret = -EINVAL;
  struct vm_area_struct *area = find_vma(mm, start);
  // find_vma may return an area that begins above start, so the first page must be checked to lie
  // inside it.
  if (!area || !(area->flags & VM_SHARED) || start < area->start) goto out;
  if (start + size > area->end) {
    // Every area up to the end must continue the first one.
    struct vm_area_struct *prev = area, *next;
    for (next = area->next_area; next; prev = next, next = next->next_area) {
      if (next->start != prev->end || next->file != area->file || next->flags != area->flags) goto out;
      if (start + size <= next->end) break;
    }
    // The areas ended before the range did.
    if (!next) goto out;
  }
  {
    unsigned long map_prot = area->flags & (VM_READ | VM_WRITE | VM_EXEC);
    // MAP_FIXED replaces the old range in place. Of the caller's flags only MAP_NONBLOCK is passed
    // on, and it turns populating off.
    unsigned long map_flags = MAP_SHARED | MAP_FIXED | MAP_POPULATE | (flags & MAP_NONBLOCK);
    if (area->flags & VM_LOCKED) {
      map_flags |= MAP_LOCKED;
      // Only the pages of the range: the parts of the areas outside it stay
      // locked, and the unmapping of the range takes its pages off
      // locked_pages.
      unsigned long end = start + size;
      for (struct vm_area_struct *a = area; a && a->start < end; a = a->next_area) {
        unsigned long area_flags = a->flags;
        area_munlock_range(a, max(a->start, start), min(a->end, end));
        a->flags = area_flags;
      }
    }
    // Mapping over the range can remove the old areas together with their file references, so one
    // is held until the new mapping has its own.
    struct file *file = get_file(area->file);
    unsigned long populate;
    unsigned long addr = mm_map_region(file, start, size, map_prot, map_flags, pgoff, &populate);
    fput(file);
    // This path releases the lock itself and returns, so it must not reach the label below, which
    // would release it twice.
    up_write(&mm->mmap_lock);
    if (IS_ERR_VALUE(addr)) return (long)addr;
    if (populate) populate_user_range(addr, populate, true);
    return 0;
  }
out:
  up_write(&mm->mmap_lock);
  return ret;
}

// start, size, protection (must be 0), page offset, flags.
extern "C" long sys_remap_file_pages(struct saved_regs *regs) {
  return remap_file_pages_call(regs->bx, regs->cx, regs->dx, regs->si, regs->di);
}

// ---- page-array areas ------------------------------------------------------------------

namespace {

unsigned int page_array_fault(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  auto *spec = (const struct page_array_spec *)area->private_data;
  // A spec with its own fault handler takes over completely, and its page array is then not looked
  // at.
  if (spec->fault) return spec->fault(spec, area, desc);
  unsigned long index = desc->file_index;
  struct page **pages = spec->pages;
  // The array ends with a null pointer and has no stored length, so it is walked step by step.
  // With 2 pages, index 5 stops at the terminator and gives a bus error.
  for (; index && *pages; index--) pages++;
  if (!*pages) return VM_FAULT_BUS_ERROR;
  // The mapping needs a reference of its own, since the array keeps the one it has.
  get_page(*pages);
  desc->page = *pages;
  return 0;
}

void page_array_close(struct vm_area_struct *) {}

int page_array_move(struct vm_area_struct *area) {
  auto *spec = (const struct page_array_spec *)area->private_data;
  // The move callback is only meant to run for the current task's own address space.
  if (WARN_ON_ONCE(current_task->mm != area->owner_mm)) return -EFAULT;
  return spec->move ? spec->move(spec, area) : 0;
}

const char *page_array_name(struct vm_area_struct *area) {
  return ((const struct page_array_spec *)area->private_data)->name;
}

const struct vm_operations_struct page_array_ops = [] {
  struct vm_operations_struct ops = {};
  ops.close = page_array_close;
  ops.fault = page_array_fault;
  ops.move = page_array_move;
  ops.name = page_array_name;
  return ops;
}();

} // namespace

// Returns the area or an encoded error, never null. The spec is kept by pointer, so it must
// outlive the area.
struct vm_area_struct *page_array_area_install(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                               unsigned long vm_flags, const struct page_array_spec *spec) {
  struct vm_area_struct *area = vm_area_struct_alloc(mm);
  if (!area) return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
  area->start = addr;
  area->end = addr + len;
  area->flags = vm_flags | mm->default_area_flags | VM_DONTEXPAND;
  area->page_prot = vm_get_page_prot(area->flags);
  // Operations and spec are set before the insertion, so the area is complete once it can be
  // found.
  area->ops = &page_array_ops;
  area->private_data = (void *)spec;
  int err = vm_area_insert(mm, area);
  // Nothing was counted yet, so freeing the area is the whole cleanup.
  if (err) {
    vm_area_struct_free(area);
    return (struct vm_area_struct *)ERR_PTR(err);
  }
  address_space_counters_add(mm, area->flags, (long)(len >> PAGE_SHIFT));
  perf_record_mmap_region(area);
  return area;
}

bool page_array_area_is(const struct vm_area_struct *area, const struct page_array_spec *spec) {
  // The operations are compared too, because private_data of some other kind of area could hold
  // any pointer.
  return area->private_data == spec && area->ops == &page_array_ops;
}
