// The faults the dispatch hands on: faults through an area's `fault`
// operation (with fault-around for reads, a private copy for writes to
// private areas and write-enable notification for shared ones),
// write-protect faults (reuse, notification or copy-on-write) and faults
// on swap entries.
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/highmem.h"
#include "nolvo/kernel.h"
#include "nolvo/lru.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/pagemap.h"
#include "nolvo/rmap.h"
#include "nolvo/sched.h"
#include "nolvo/swap.h"
#include "nolvo/swapops.h"
#include "nolvo/uaccess.h"
#include "nolvo/vfs_file_io.h"
#include "nolvo/vmstat.h"
#include "nolvo/writeback.h"
#include "fault_internal.h"

namespace {

// The file-fault results that end a fault before its page is installed.
constexpr unsigned int STOP_BEFORE_INSTALL = VM_FAULT_ANY_ERROR | VM_FAULT_ENTRY_SET | VM_FAULT_MUST_RETRY;  // 0xd73
constexpr unsigned int STOP_AFTER_MKWRITE = VM_FAULT_ANY_ERROR | VM_FAULT_ENTRY_SET;                         // 0x973
// Includes the 0x200 of VM_FAULT_PAGE_LOCKED: a callback that hands the page back locked makes
// fault_page_mkwrite return at once, as a second lock_page would wait for itself.
constexpr unsigned int STOP_MKWRITE_CALL = STOP_AFTER_MKWRITE | VM_FAULT_PAGE_LOCKED;                       // 0xb73
// Any of these bits means call_fault_handler has no page to lock: the fault ended, the page came
// locked, or the handler made the copy itself (0xd73 | 0x200 | 0x1000 = 0x1f73).
constexpr unsigned int HANDLER_DONE =
    STOP_BEFORE_INSTALL | VM_FAULT_PAGE_LOCKED | VM_FAULT_COPIED;                                            // 0x1f73
static_assert(STOP_BEFORE_INSTALL == 0xd73 && STOP_AFTER_MKWRITE == 0x973 && STOP_MKWRITE_CALL == 0xb73 &&
              HANDLER_DONE == 0x1f73);

// Maps the table slot for the fault's address and names the lock for it, the page_table_lock of
// the address space, without taking it. The directory entry must already name a table.
inline void map_table(struct fault_desc *desc) {
  desc->entry_ptr = table_map_entry(READ_ONCE(*desc->dir_entry), desc->address);
  desc->table_lock = &desc->area->owner_mm->page_table_lock;
}
// Clearing the pointer matters: fault_set_entry and fault_install_page take a non-null entry_ptr
// as a table that is still mapped.
inline void unmap_table(struct fault_desc *desc) {
  table_unmap_entry(desc->entry_ptr);
  desc->entry_ptr = nullptr;
}
// Leaves the locked, mapped table of a write-protect fault.
inline void unlock_unmap(struct fault_desc *desc) {
  spin_unlock(desc->table_lock);
  unmap_table(desc);
}

// ---- file faults -------------------------------------------------------------------------

// The area's fault operation, with a spare table ready; the page comes back locked.
unsigned int call_fault_handler(struct fault_desc *desc) {
  // The table is allocated before the handler can return a locked page, so the install normally
  // needs no allocation under the page lock. A table left unused is freed at the end of
  // fault_file.
  if (!READ_ONCE(*desc->dir_entry) && !desc->spare_table) {
    desc->spare_table = x86_pte_page_alloc(desc->area->owner_mm);
    if (!desc->spare_table) return VM_FAULT_OOM;
  }
  unsigned int ret = desc->area->ops->fault(desc);
  if (ret & HANDLER_DONE) return ret;
  lock_page(desc->page);
  return ret;
}

// Installs the fault's page (its copy for a private write) and unmaps the table.
unsigned int fault_install_page(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  bool private_area = !(area->flags & VM_SHARED);
  struct page *page = (desc->flags & FAULT_ON_WRITE) && private_area ? desc->cow_page : desc->page;
  unsigned int ret;
  if (private_area && mm_unstable(area->owner_mm))
    ret = VM_FAULT_BUS_ERROR;
  else
    ret = fault_set_entry(desc, page);
  // fault_set_entry leaves the table mapped on success and when the slot was taken, but reports
  // VM_FAULT_OOM before it maps one.
  if (desc->entry_ptr) unmap_table(desc);
  return ret;
}

// Lets the area map the pages it can supply around a read fault. VM_FAULT_ENTRY_SET means the
// faulting address has an entry now; 0 sends the caller on to the ordinary fault, which reuses the
// descriptor, so address and entry_ptr are reset before returning from the mapping step.
unsigned int fault_around(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  unsigned long address = desc->address;
  unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
  // The window is aligned to its own size, a power of two, and cut to the area's start. With 4 KiB
  // pages, 1024-entry tables and a 64 KiB window, a fault at 0x12345000 for file index 100 gives
  // from = 0x12340000, five pages lower, and first = 95.
  unsigned long mask = ~(fault_around_bytes - 1) & PAGE_MASK;
  unsigned long from = max(address & mask, area->start);
  unsigned long first = desc->file_index - (((address - from) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
  // The file index that the table's last slot would map, so the window stays within one table. In
  // the example from has slot 0x340 = 832, table_end is 95 - 832 + 1023 = 286, and last is
  // min(286, 95 + 15) = 110 unless the area ends sooner.
  unsigned long table_end = first - ((from >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
  unsigned long last = min(min(table_end, first + nr_pages - 1), vma_last_pgoff(area));

  if (!READ_ONCE(*desc->dir_entry)) {
    desc->spare_table = x86_pte_page_alloc(area->owner_mm);
    if (!desc->spare_table) return 0;
  }
  desc->address = from;
  area->ops->map_pages(desc, first, last);
  unsigned int ret = 0;
  if (desc->entry_ptr) {
    // map_pages may leave entry_ptr at another slot, so the slot of the faulting address is found
    // again from the start of the table's page.
    desc->entry_ptr = (pte_t *)((unsigned long)desc->entry_ptr & PAGE_MASK) + pte_index(address);
    if (READ_ONCE(*desc->entry_ptr)) ret = VM_FAULT_ENTRY_SET;
    table_unmap_entry(desc->entry_ptr);
  }
  desc->address = address;
  desc->entry_ptr = nullptr;
  return ret;
}

unsigned int fault_read(struct fault_desc *desc) {
  if (desc->area->ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
    unsigned int ret = fault_around(desc);
    if (ret) return ret;
  }
  unsigned int ret = call_fault_handler(desc);
  if (ret & STOP_BEFORE_INSTALL) return ret;
  ret |= fault_install_page(desc);
  unlock_page(desc->page);
  // No entry was written, so nothing took over the reference that came with the page.
  if (ret & STOP_BEFORE_INSTALL) put_page(desc->page);
  return ret;
}

// A write to a private file area: the file's page is copied and the copy is mapped. The anon_vma,
// the new page and its charge come before the handler, so their failures return with no file page
// locked or referenced.
unsigned int fault_cow(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  if (area_anon_ready(area)) return VM_FAULT_OOM;
  struct page *cow = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
  if (!cow) return VM_FAULT_OOM;
  if (memcg_page_charge(cow, area->owner_mm, GFP_KERNEL)) {
    put_page(cow);
    return VM_FAULT_OOM;
  }
  swap_rate_throttle_for_cgroup(cow, GFP_KERNEL);
  desc->cow_page = cow;

  unsigned int ret = call_fault_handler(desc);
  if (ret & STOP_BEFORE_INSTALL) {
    put_page(cow);
    return ret;
  }
  // The handler finished the copy itself: no source page is left to copy, unlock or release here.
  if (ret & VM_FAULT_COPIED) return ret;
  copy_highpage(cow, desc->page);
  SetPageUptodate(cow);
  ret |= fault_install_page(desc);
  unlock_page(desc->page);
  put_page(desc->page);
  if (ret & STOP_BEFORE_INSTALL) put_page(cow);
  return ret;
}

// Tells the area that a page is about to be written.  With 0 (the page was
// truncated meanwhile) the page is unlocked; otherwise it comes back locked.
unsigned int fault_page_mkwrite(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct page *page = desc->page;
  unsigned int old_flags = desc->flags;
  // The callback sees these two flags alone, so it is not offered a retry. Each way out restores
  // the old flags, which fault_install_page and fault_dirty_page read later.
  desc->flags = FAULT_ON_WRITE | FAULT_MAKE_WRITABLE;
  if (area->file && (area->file->f_mapping->host->i_flags & IF_SWAPFILE)) {
    desc->flags = old_flags;
    return VM_FAULT_BUS_ERROR;
  }
  unsigned int ret = area->ops->page_mkwrite(desc);
  desc->flags = old_flags;
  if (ret & STOP_MKWRITE_CALL) return ret;
  lock_page(page);
  // Truncation may have taken the page from its file while it was unlocked. Both callers read the
  // 0 as a reason to drop the page and let the access fault again.
  if (!page->mapping) {
    unlock_page(page);
    return 0;
  }
  return ret | VM_FAULT_PAGE_LOCKED;
}

// After a write made a shared file page writable: the page is dirtied and
// unlocked, and the writer throttled, outside the map lock when it may be
// given up.
unsigned int fault_dirty_page(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct page *page = desc->page;
  bool dirtied = set_page_dirty(page);
  // Read before the unlock, since truncation can take the page from its file afterwards.
  struct address_space *mapping = PageAnon(page) ? nullptr : (struct address_space *)page_rmap_target(page);
  unlock_page(page);
  // A driver's area may have no operations table.
  if (!(area->ops && area->ops->page_mkwrite) && area->file) file_update_time(area->file);
  if (!dirtied || !mapping) return 0;
  unsigned int flags = desc->flags;
  // A first try that may wait gives up the map lock for the throttling. The area can be freed
  // after up_read, so the file is pinned first to keep its mapping alive, and the area is not used
  // again.
  if ((flags & FAULT_MAY_RETRY) && !(flags & (FAULT_SECOND_TRY | FAULT_NO_WAIT))) {
    struct file *pinned = get_file(area->file);
    up_read(&area->owner_mm->mmap_lock);
    balance_dirty_pages_ratelimited(mapping);
    fput(pinned);
    return VM_FAULT_MUST_RETRY;
  }
  balance_dirty_pages_ratelimited(mapping);
  return 0;
}

unsigned int fault_shared(struct fault_desc *desc) {
  unsigned int ret = call_fault_handler(desc);
  if (ret & STOP_BEFORE_INSTALL) return ret;
  struct page *page = desc->page;
  if (desc->area->ops->page_mkwrite) {
    // The callback may want the page lock itself; fault_page_mkwrite brings the page back locked
    // when the install can go on.
    unlock_page(page);
    unsigned int tmp = fault_page_mkwrite(desc);
    if (!tmp || (tmp & STOP_AFTER_MKWRITE)) {
      put_page(page);
      return tmp;
    }
  }
  ret |= fault_install_page(desc);
  if (ret & STOP_BEFORE_INSTALL) {
    unlock_page(page);
    put_page(page);
    return ret;
  }
  return ret | fault_dirty_page(desc);
}

// ---- write-protect faults ------------------------------------------------------------------

// Makes the locked, mapped entry writable in place; unmaps.
void reuse_entry(struct fault_desc *desc) {
  // Built from orig_entry and not from the table, so callers must know the two are equal. Without
  // VM_WRITE the entry becomes dirty but not writable, a state that can_follow_write in gup.cpp
  // accepts for forced writes.
  pte_t entry = desc->orig_entry | _PAGE_ACCESSED | _PAGE_DIRTY;
  if (desc->area->flags & VM_WRITE) entry |= _PAGE_RW;
  x86_pte_update_access_flags(desc->area, desc->address, desc->entry_ptr, entry, 1);
  unlock_unmap(desc);
  count_vm_event(PGREUSE);
}

// The table was unlocked for the callback, so the entry is compared with orig_entry again under
// the lock. If it changed, VM_FAULT_ENTRY_SET ends the fault and the access starts over.
unsigned int finish_write_enable(struct fault_desc *desc) {
  WARN_ON_ONCE(!(desc->area->flags & VM_SHARED));
  map_table(desc);
  spin_lock(desc->table_lock);
  if (READ_ONCE(*desc->entry_ptr) != desc->orig_entry) {
    unlock_unmap(desc);
    return VM_FAULT_ENTRY_SET;
  }
  reuse_entry(desc);
  return 0;
}

// Fills a copy of the page at the fault's user address from user memory
// itself (an area without page records): true when it could be read.
bool copy_from_fault_address(struct page *dst, struct fault_desc *desc) {
  // No sleeping is allowed inside the atomic mapping, so the copy used is one that fails on a
  // missing page instead of faulting it in.
  void *kaddr = kmap_atomic(dst);
  bool ok = !copy_from_user_nofault(kaddr, (const void __user *)desc->address, PAGE_SIZE);
  kunmap_atomic(kaddr);
  return ok;
}

// Breaks copy-on-write: the table is unmapped, desc->page (a reference
// held) is the old page or null.
unsigned int wp_copy(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct mm_struct *mm = area->owner_mm;
  struct page *old = desc->page;
  if (area_anon_ready(area)) {
    if (old) put_page(old);
    return VM_FAULT_OOM;
  }
  struct page *fresh;
  if (entry_frame(desc->orig_entry) == zero_frame()) {
    fresh = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_ZERO, 0);
  } else {
    fresh = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
    if (fresh && old) {
      copy_highpage(fresh, old);
    } else if (fresh && !copy_from_fault_address(fresh, desc)) {
      // The source could not be read. If the entry changed meanwhile, 0 lets the access start
      // over; otherwise one more read is tried before the copy is zeroed. old is null on this
      // path, so fresh is the one page to give back.
      map_table(desc);
      bool changed = READ_ONCE(*desc->entry_ptr) != desc->orig_entry;
      if (!changed && !copy_from_fault_address(fresh, desc)) {
        WARN_ONCE(1, "the copy-on-write source at %#lx cannot be read: the copy is zeroed\n", desc->address);
        clear_highpage(fresh);
      }
      unmap_table(desc);
      if (changed) {
        put_page(fresh);
        return 0;
      }
    }
  }
  if (!fresh) {
    if (old) put_page(old);
    return VM_FAULT_OOM;
  }
  if (memcg_page_charge(fresh, mm, GFP_KERNEL)) {
    put_page(fresh);
    if (old) put_page(old);
    return VM_FAULT_OOM;
  }
  swap_rate_throttle_for_cgroup(fresh, GFP_KERNEL);
  SetPageUptodate(fresh);

  unsigned int ret = 0;
  struct page *release = fresh;
  map_table(desc);
  spin_lock(desc->table_lock);
  if (READ_ONCE(*desc->entry_ptr) == desc->orig_entry) {
    // A file or shmem page moves its count to the anonymous counter, an anonymous one is replaced
    // by its like and changes nothing, and a frame without a page record adds one.
    if (old && !PageAnon(old)) {
      add_mm_counter(mm, page_mm_counter(old), -1);
      add_mm_counter(mm, MM_ANONPAGES, 1);
    } else if (!old) {
      add_mm_counter(mm, MM_ANONPAGES, 1);
    }
    pte_t entry = page_entry(fresh, area->page_prot) | _PAGE_DIRTY;
    if (area->flags & VM_WRITE) entry |= _PAGE_RW;
    // The old translation is cleared and flushed before the new entry appears, so no thread keeps
    // reading the old page while another writes to the new one.
    pte_clear_and_flush(area, desc->address, desc->entry_ptr);
    page_add_new_anon_map(fresh, area, desc->address);
    lru_cache_add_for_vma(fresh, area);
    WRITE_ONCE(*desc->entry_ptr, entry);
    // The map count falls after the entry has left old. Dropped earlier, it could make another
    // process look like the sole user in fault_write_protected and let it write to a page still
    // readable here.
    if (old) page_remove_map(old);
    // The new page's reference is the entry's now; the one given up is the
    // old entry's reference on the old page.
    release = old;
    ret = VM_FAULT_MADE_WRITABLE;
  }
  unlock_unmap(desc);
  if (release) put_page(release);
  if (old) {
    // ret is non-zero when the copy went in. lock_page may sleep, so this waits until the table
    // lock is released.
    if (ret && (area->flags & VM_LOCKED)) {
      lock_page(old);
      if (PageMlocked(old)) page_munlock(old);
      unlock_page(old);
    }
    put_page(old);
  }
  return ret;
}

// A file page of a shared writable area.
unsigned int wp_shared_page(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct page *page = desc->page;
  // Taken under the table lock; after the unlock the entry could go away and the page with it.
  get_page(page);
  unsigned int ret;
  if (area->ops && area->ops->page_mkwrite) {
    unlock_unmap(desc);
    unsigned int tmp = fault_page_mkwrite(desc);
    if (!tmp || (tmp & STOP_AFTER_MKWRITE)) {
      put_page(page);
      return tmp;
    }
    tmp = finish_write_enable(desc);
    if (tmp & STOP_AFTER_MKWRITE) {
      unlock_page(page);
      put_page(page);
      return tmp;
    }
    ret = fault_dirty_page(desc) | VM_FAULT_MADE_WRITABLE;
  } else {
    // This also releases the table lock, which must happen before lock_page, as that may sleep.
    reuse_entry(desc);
    lock_page(page);
    ret = fault_dirty_page(desc) | VM_FAULT_MADE_WRITABLE;
  }
  put_page(page);
  return ret;
}

} // namespace

unsigned int fault_file(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  unsigned int ret;
  // Such an area shows what was mapped in advance. A slot filled by now was filled by somebody
  // else, so the access is repeated; an empty one is a bus error.
  if (!area->ops->fault) {
    if (!(READ_ONCE(*desc->dir_entry) & PDE_PRESENT_TEST)) {
      ret = VM_FAULT_BUS_ERROR;
    } else {
      map_table(desc);
      ret = READ_ONCE(*desc->entry_ptr) ? VM_FAULT_ENTRY_SET : VM_FAULT_BUS_ERROR;
      unmap_table(desc);
    }
  } else if (!(desc->flags & FAULT_ON_WRITE)) {
    ret = fault_read(desc);
  } else if (!(area->flags & VM_SHARED)) {
    ret = fault_cow(desc);
  } else {
    ret = fault_shared(desc);
  }
  if (desc->spare_table) {
    table_page_free_unused(desc->spare_table);
    desc->spare_table = nullptr;
  }
  return ret;
}

// Writes the entry for a page, mapping the table first if the caller has not. On success the
// page's reference belongs to the entry; on any other result it stays with the caller, and no
// counter has changed.
unsigned int fault_set_entry(struct fault_desc *desc, struct page *page) {
  struct vm_area_struct *area = desc->area;
  struct mm_struct *mm = area->owner_mm;
  if (!desc->entry_ptr) {
    if (!READ_ONCE(*desc->dir_entry)) {
      if (desc->spare_table) {
        // False means another thread installed a table first: that one is mapped below, and the
        // spare is left for fault_file to free.
        if (table_install(mm, desc->dir_entry, desc->spare_table)) desc->spare_table = nullptr;
      } else if (pte_table_alloc(mm, desc->dir_entry)) {
        return VM_FAULT_OOM;
      }
    }
    map_table(desc);
  }
  if (READ_ONCE(*desc->entry_ptr)) return VM_FAULT_ENTRY_SET;

  bool write = desc->flags & FAULT_ON_WRITE;
  pte_t entry = page_entry(page, area->page_prot);
  if (write) {
    entry |= _PAGE_DIRTY;
    if (area->flags & VM_WRITE) entry |= _PAGE_RW;
  }
  if (write && !(area->flags & VM_SHARED)) {
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_map(page, area, desc->address);
    lru_cache_add_for_vma(page, area);
  } else {
    add_mm_counter(mm, PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
    page_add_file_map(page);
  }
  WRITE_ONCE(*desc->entry_ptr, entry);
  return 0;
}

// Entered with the slot mapped, locked and equal to orig_entry; each path unlocks and unmaps it,
// directly or through a helper.
unsigned int fault_write_protected(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct page *page = pte_normal_page(area, desc->address, desc->orig_entry);
  desc->page = page;
  const unsigned long shared_writable = VM_WRITE | VM_SHARED;

  if (!page) {
    if ((area->flags & shared_writable) == shared_writable) {
      if (area->ops && area->ops->pfn_mkwrite) {
        unlock_unmap(desc);
        desc->flags |= FAULT_MAKE_WRITABLE;
        unsigned int ret = area->ops->pfn_mkwrite(desc);
        if (ret & STOP_AFTER_MKWRITE) return ret;
        return finish_write_enable(desc);
      }
      reuse_entry(desc);
      return VM_FAULT_MADE_WRITABLE;
    }
    unlock_unmap(desc);
    return wp_copy(desc);
  }

  if (PageAnon(page)) {
    // Reuse needs a single mapping and a single reference, the entry's own; a page mapped twice
    // has a count of at least 2 and is copied. The page is only try-locked because a spinlock is
    // held, and both counts are read under the page lock.
    if (page_count(page) == 1 && trylock_page(page)) {
      bool sole = __page_mapcount(page) == 1 && page_count(page) == 1;
      unlock_page(page);
      if (sole) {
        reuse_entry(desc);
        return VM_FAULT_MADE_WRITABLE;
      }
    }
  } else if ((area->flags & shared_writable) == shared_writable) {
    return wp_shared_page(desc);
  }
  // Keeps the page alive past the unlock; wp_copy drops this reference on each way out.
  get_page(page);
  unlock_unmap(desc);
  return wp_copy(desc);
}

// A fault on a swap entry: the page from the swap cache, read around the
// cache for a synchronous device whose slot only this entry uses, or by
// read-ahead; then mapped in place of the entry.
unsigned int fault_swap_in(struct fault_desc *desc) {
  struct vm_area_struct *area = desc->area;
  struct mm_struct *mm = area->owner_mm;
  table_unmap_entry(desc->entry_ptr);
  desc->entry_ptr = nullptr;
  swp_entry_t entry = pte_to_swp_entry(desc->orig_entry);
  if (is_migration_entry(entry)) {
    migration_entry_wait_on_pte(mm, desc->dir_entry, desc->address);
    return 0;
  }
  unsigned int ret = 0;
  struct swap_info *si = get_swap_device(entry);
  struct page *page = swap_cache_lookup(entry, area, desc->address);
  bool from_cache = true;
  if (!page) {
    if (si && (si->flags & SWP_SYNC_IO) && swap_entry_count(entry) == 1) {
      // Read around the cache: nobody else can look this slot up.
      from_cache = false;
      page = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
      if (page) {
        __SetPageLocked(page);
        __SetPageSwapBacked(page);
        page->private_data = entry.val;
        page_flag_set(page, PG_swapcache);
        int err = memcg_page_charge(page, mm, GFP_KERNEL);
        page_flag_clear(page, PG_swapcache);
        if (err) {
          unlock_page(page);
          put_page(page);
          return VM_FAULT_OOM;
        }
        void *shadow = swap_cache_shadow_lookup(entry);
        if (shadow) workingset_note_refault(page, shadow);
        lru_cache_add(page);
        swap_page_read(page, true);
      }
    } else {
      page = swap_readahead(entry, GFP_HIGHUSER_MOVABLE, desc);
    }
    if (!page) {
      map_table(desc);
      // With the entry unchanged this is a real shortage; a changed entry means somebody else
      // handled the fault, and 0 lets the access repeat.
      ret = READ_ONCE(*desc->entry_ptr) == desc->orig_entry ? VM_FAULT_OOM : 0;
      unmap_table(desc);
      return ret;
    }
    ret = VM_FAULT_DID_IO;
    count_vm_event(PGMAJFAULT);
    memcg_event_count_mm(mm, PGMAJFAULT);
  }
  if (!trylock_page(page) && !page_lock_or_retry(page, mm, desc->flags)) {
    put_page(page);
    return ret | VM_FAULT_MUST_RETRY;
  }
  // The page may have left the swap cache or moved to another slot before it was locked, so its
  // identity is checked again under the page lock.
  if (from_cache && (!page_flag_test(page, PG_swapcache) || page->private_data != entry.val)) {
    unlock_page(page);
    put_page(page);
    return ret;
  }
  swap_rate_throttle_for_cgroup(page, GFP_KERNEL);
  map_table(desc);
  desc->table_lock = &mm->page_table_lock;
  spin_lock(desc->table_lock);
  // A changed entry means the work is done elsewhere. An unchanged entry with a page not up to
  // date means the read failed, which becomes a bus error.
  if (READ_ONCE(*desc->entry_ptr) != desc->orig_entry || !PageUptodate(page)) {
    if (READ_ONCE(*desc->entry_ptr) == desc->orig_entry) ret = VM_FAULT_BUS_ERROR;
    unlock_unmap(desc);
    unlock_page(page);
    put_page(page);
    return ret;
  }
  add_mm_counter(mm, MM_ANONPAGES, 1);
  add_mm_counter(mm, MM_SWAPENTS, -1);
  pte_t pte = page_entry(page, area->page_prot);
  unsigned int rmap_flags = 0;
  // A page nobody else uses becomes writable at once. Clearing FAULT_ON_WRITE keeps the end of the
  // function from handling the same write again.
  if ((desc->flags & FAULT_ON_WRITE) && swap_page_reusable(page, nullptr)) {
    pte |= _PAGE_DIRTY;
    if (area->flags & VM_WRITE) pte |= _PAGE_RW;
    desc->flags &= ~FAULT_ON_WRITE;
    ret |= VM_FAULT_MADE_WRITABLE;
    rmap_flags = RMAP_EXCLUSIVE;
  }
  WRITE_ONCE(*desc->entry_ptr, pte);
  // fault_write_protected builds on orig_entry and wp_copy compares with it, so it must name the
  // new entry and not the swap entry.
  desc->orig_entry = pte;
  if (from_cache) {
    page_add_anon_map_flags(page, area, desc->address, rmap_flags);
  } else {
    page_add_new_anon_map(page, area, desc->address);
  }
  swap_slot_put(entry);
  if (!from_cache) page->private_data = 0;
  if (swap_full_for_page(page) || (area->flags & VM_LOCKED) || PageMlocked(page)) swap_cache_try_free_page(page);
  // fault_write_protected try-locks this same page; still locked, it would look busy and be
  // copied. The table stays mapped and locked for that call.
  unlock_page(page);
  if (desc->flags & FAULT_ON_WRITE) {
    unsigned int wp = fault_write_protected(desc);
    ret |= wp;
    if (ret & VM_FAULT_ANY_ERROR) ret &= VM_FAULT_ANY_ERROR;
    return ret;
  }
  unlock_unmap(desc);
  return ret;
}
