// Test address spaces that faults fill: a space with its own page
// directory, areas inserted by the area code (anonymous, or over a test
// file through generic_file_mmap), a kernel thread that adopts the space
// to run a test body in it (user copies then fault as a process's would),
// synthetic user-mode page faults, and readers of the space's entries.
#pragma once

#include "nolvo/file.h"
#include "nolvo/mm.h"
#include "nolvo/ktest.h"
#include "nolvo/x86/pgtable.h"
#include "../../tests/page_cache_testfs.h"

namespace fault_space {

// Page protections: without the write bit writes fault (copy-on-write or
// write notification); with it they go through.
constexpr u32 PROT_READ_ONLY = 0x25;   // present, user, accessed
constexpr u32 PROT_WRITABLE = 0x27;

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long RO = VM_READ | VM_MAYREAD | VM_MAYWRITE;
constexpr unsigned long SHARED_RW = RW | VM_SHARED | VM_MAYSHARE;

// A new empty space (users 1, record 1), or null.
struct mm_struct *space_new(void);

// An area [start, end) in mm with the flags and protection; a file area is
// set up by generic_file_mmap at page offset pgoff.  Null when refused.
struct vm_area_struct *area_add(struct mm_struct *mm, unsigned long start, unsigned long end, unsigned long flags,
                                u32 prot = PROT_READ_ONLY, struct file *file = nullptr, unsigned long pgoff = 0);

// The entry that maps addr in mm (0 when there is none), and the page of a
// present entry (null otherwise).
pte_t entry_of(struct mm_struct *mm, unsigned long addr);
struct page *page_of(struct mm_struct *mm, unsigned long addr);
// Page-table pages under the space's directory.
unsigned int tables_of(struct mm_struct *mm);

// Runs fn(arg) on a kernel thread that adopts mm and afterwards leaves it
// (giving its hold on the record up); returns when fn has returned.
void run_in(struct mm_struct *mm, void (*fn)(void *), void *arg);
// The same with a lambda-like callable, for short bodies.
template <typename F> void run_in(struct mm_struct *mm, F &f) {
  run_in(mm, [](void *p) { (*(F *)p)(); }, &f);
}

// Byte copies through the user-copy routines (faulting as needed): true
// when every byte went.
bool user_write(unsigned long addr, const void *buf, unsigned long len);
bool user_read(unsigned long addr, void *buf, unsigned long len);
bool user_fill(unsigned long addr, u8 value, unsigned long len);

// A user-mode page fault at addr taken through the processor's fault
// handler by a child that shares the current task's space and stands in
// for a user task: the signal that ended the child (its default action on
// the way back to user mode), 0 when the fault was resolved.
int user_mode_fault(unsigned long addr, bool write);

// Calls handle_mm_fault as the processor's handler would for the current
// task's space (map lock taken and released here); the result.
unsigned int fault_at(unsigned long addr, unsigned int flags);

// Free pages (the per-processor lists and LRU batches drained) plus slab
// pages: unchanged across a body that gives back every page it took.
long page_balance(void);
// Installs the free-range picker and base that exec chooses.
void layout_install(struct mm_struct *mm);
// Unmaps everything of the current task's space and checks that no area,
// page table, resident page or page of the balance was left behind.
void space_clear_check(struct ktest *t, long balance_before);
// Runs a system-call handler with up to six register arguments.
long call(long (*handler)(struct saved_regs *), unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
          unsigned long a4 = 0, unsigned long a5 = 0, unsigned long a6 = 0);

// Ends a space: the last user goes (mappings torn down) and, with no
// borrower left, the record.
void space_put(struct mm_struct *mm);

// A space for the length of a case: made at construction (a failure is
// reported on the case and leaves it null), put when the scope ends.
class case_space {
public:
  explicit case_space(struct ktest *t) : mm_(space_new()) {
    if (!mm_) KT_FAIL(t, "no address space");
  }
  ~case_space() {
    if (mm_) space_put(mm_);
  }
  case_space(const case_space &) = delete;
  case_space &operator=(const case_space &) = delete;
  operator struct mm_struct *() const { return mm_; }
  struct mm_struct *operator->() const { return mm_; }

private:
  struct mm_struct *mm_;
};

// The test file of a case: `size` bytes whose first `cached` pages are in
// the cache, read at once when not; destroyed when the scope ends (declare
// it before the space that maps it).
class case_file {
public:
  case_file(struct ktest *t, testfs::tfile &f, loff_t size, unsigned long cached, u32 id);
  ~case_file();
  case_file(const case_file &) = delete;
  case_file &operator=(const case_file &) = delete;
  explicit operator bool() const { return ready_; }

private:
  testfs::tfile &f_;
  bool made_ = false, ready_ = false;
};

} // namespace fault_space
