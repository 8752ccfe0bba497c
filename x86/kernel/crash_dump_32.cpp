// The crash-dump kernel's read of one page of the crashed kernel's memory:
// the frame is mapped for the copy only, and user copies go through a
// bounce page so that no fault can happen while the atomic map is held.
#include "nolvo/crash_dump.h"
#include "nolvo/errno.h"
#include "nolvo/highmem.h"
#include "nolvo/init.h"
#include "nolvo/x86/fixmap.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

static void *kdump_bounce_page;

ssize_t crash_old_memory_read_page(unsigned long pfn, char *buf, size_t size, unsigned long offset, bool userbuf) {
  if (!size) return 0;
  if (pfn >= 0x100000) return -EFAULT;  // beyond 4 GiB
  if (offset >= 4096 || size > 4096 - offset) return -EFAULT;
  // An atomic map of its own: the frame may lie outside the direct mapping
  // (memory the crashed kernel's range was reserved from).
  void *vaddr = kmap_atomic_pfn(pfn);
  auto unmap = [&]() { iounmap_atomic(vaddr); };
  if (!userbuf) {
    memcpy(buf, (const char *)vaddr + offset, size);
    unmap();
    return (ssize_t)size;
  }
  if (!kdump_bounce_page) {
    pr_warn("Kdump: Kdump buffer page not allocated\n");
    unmap();
    return -EFAULT;
  }
  memcpy(kdump_bounce_page, vaddr, 4096);
  unmap();
  if (_copy_to_user((void __user *)buf, (const char *)kdump_bounce_page + offset, size)) return -EFAULT;
  return (ssize_t)size;
}

static int kdump_buffer_init(void) {
  kdump_bounce_page = kzalloc(4096, GFP_KERNEL);
  if (!kdump_bounce_page) {
    pr_warn("Kdump: Failed to allocate kdump buffer page\n");
    return -ENOMEM;
  }
  return 0;
}
arch_initcall(kdump_buffer_init);
