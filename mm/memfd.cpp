// Sealed anonymous memory files: the creating call and the two file-control
// commands that add and read seals, with the wait for pinned pages before
// a write seal.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/lru.h"
#include "nolvo/memfd.h"
#include "nolvo/mm.h"
#include "nolvo/pagemap.h"
#include "nolvo/sched.h"
#include "nolvo/shmem_fs.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched.h"
#include "nolvo/x86/ptrace.h"

#define MEMFD_PREFIX "memfd:"
#define MEMFD_PREFIX_LEN 6
#define MEMFD_NAME_MAX 250  // with the terminating zero
#define MEMFD_PIN_TAG XA_MARK_2
#define PIN_ROUNDS 5

namespace {

inline bool page_has_extra_refs(struct page *page, int own) {
  // `own`: the references the caller itself holds on the page.
  return page_count(page) - (atomic_read(&page->_mapcount) + 1) != 1 + own;
}

// Visits the pages carrying the tag (all pages when `all`) in batches; f
// decides for each whether it keeps the tag.
template <typename F> void visit_pages(struct address_space *mapping, bool all, F keep_tag) {
  struct page *pages[16];
  unsigned long index = 0;
  unsigned long visited = 0;
  for (;;) {
    unsigned int n = all ? page_cache_gather_pages(mapping, &index, ULONG_MAX, 16, pages)
                         : find_get_pages_range_tag(mapping, &index, ULONG_MAX, MEMFD_PIN_TAG, 16, pages);
    if (!n) break;
    for (unsigned int i = 0; i < n; i++) {
      struct page *page = pages[i];
      if (keep_tag(page))
        xa_set_mark(&mapping->pages, (u32)page->index, MEMFD_PIN_TAG);
      else if (!all)
        xa_clear_mark(&mapping->pages, (u32)page->index, MEMFD_PIN_TAG);
      put_page(page);
    }
    visited += n;
    if (visited >= 4096) {
      visited = 0;
      _cond_resched();
    }
  }
}

// Waits until no page of the file carries an extra reference: 0, or
// -EBUSY when some still do after the last round.
int memfd_wait_for_pins(struct address_space *mapping) {
  lru_drain_local_batches();
  visit_pages(mapping, true, [](struct page *page) { return page_has_extra_refs(page, 1); });
  int error = 0;
  for (int round = 0; round < PIN_ROUNDS && mapping_tagged(mapping, MEMFD_PIN_TAG); round++) {
    bool last = round == PIN_ROUNDS - 1;
    if (!round) {
      lru_drain_all_batches();
    } else if (schedule_timeout_killable((100 << round) / 200)) {
      last = true;
    }
    bool busy = false;
    visit_pages(mapping, false, [&](struct page *page) {
      if (!page_has_extra_refs(page, 1)) return false;
      if (last) {
        busy = true;
        return false;
      }
      return true;
    });
    if (last) {
      if (busy) error = -EBUSY;
      break;
    }
  }
  return error;
}

long memfd_add_seals(struct file *file, unsigned int seals) {
  if (!(file->f_mode & FM_WRITE)) return -EPERM;
  if (seals & ~SEAL_ALL) return -EINVAL;
  struct inode *inode = file_inode(file);
  inode_lock(inode);
  long error = 0;
  if (!file_is_shmem(file)) {
    error = -EINVAL;
  } else if (SHMEM_I(inode)->seal_bits & SEAL_LOCK_SEALS) {
    error = -EPERM;
  } else {
    u32 *file_seals = &SHMEM_I(inode)->seal_bits;
    if ((seals & SEAL_NO_WRITE) && !(*file_seals & SEAL_NO_WRITE)) {
      // Writable shared mappings must be gone, and stay so.
      if (!atomic_dec_unless_positive(&file->f_mapping->writable_map_count)) {
        error = -EBUSY;
      } else {
        error = memfd_wait_for_pins(file->f_mapping);
        if (error) atomic_inc(&file->f_mapping->writable_map_count);
      }
    }
    if (!error) *file_seals |= seals;
  }
  inode_unlock(inode);
  return error;
}

long memfd_get_seals(struct file *file) {
  if (!file_is_shmem(file)) return -EINVAL;
  return SHMEM_I(file_inode(file))->seal_bits;
}

} // namespace

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
  case F_ADD_SEALS:
    return memfd_add_seals(file, (unsigned int)arg);
  case F_GET_SEALS:
    return memfd_get_seals(file);
  default:
    return -EINVAL;
  }
}

long memfd_create_call(const char __user *uname, unsigned int flags) {
  if (!(flags & MFD_HUGETLB)) {
    if (flags & ~MFD_ALL_FLAGS) return -EINVAL;
  } else if (flags & MFD_HUGE_CODE_RESERVED) {
    return -EINVAL;
  }
  long len = strnlen_user(uname, MEMFD_NAME_MAX);
  if (len <= 0) return -EFAULT;
  if (len > MEMFD_NAME_MAX) return -EINVAL;
  char *name = (char *)kmalloc((size_t)len + MEMFD_PREFIX_LEN, GFP_KERNEL);
  if (!name) return -ENOMEM;
  memcpy(name, MEMFD_PREFIX, MEMFD_PREFIX_LEN);
  long error;
  int fd;
  struct file *file;
  if (_copy_from_user(name + MEMFD_PREFIX_LEN, uname, (size_t)len)) {
    error = -EFAULT;
    goto err_name;
  }
  // The name changed while we copied it.
  if (name[MEMFD_PREFIX_LEN + len - 1]) {
    error = -EFAULT;
    goto err_name;
  }
  fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
  if (fd < 0) {
    error = fd;
    goto err_name;
  }
  if (flags & MFD_HUGETLB) {
    error = -ENOSYS;  // huge-page files are not built
    goto err_fd;
  }
  file = shmem_file_setup(name, 0, VM_NORESERVE);
  if (IS_ERR(file)) {
    error = PTR_ERR(file);
    goto err_fd;
  }
  file->f_mode |= FM_SEEK | FM_PREAD | FM_PWRITE;
  file->f_flags |= O_LARGEFILE;
  if (flags & MFD_ALLOW_SEALING) SHMEM_I(file_inode(file))->seal_bits &= ~SEAL_LOCK_SEALS;
  fd_install((unsigned int)fd, file);
  kfree(name);
  return fd;
err_fd:
  put_unused_fd((unsigned int)fd);
err_name:
  kfree(name);
  return error;
}

// memfd_create (name, flags).
extern "C" long sys_memfd_create(struct saved_regs *regs) {
  return memfd_create_call((const char __user *)regs->bx, (unsigned int)regs->cx);
}
