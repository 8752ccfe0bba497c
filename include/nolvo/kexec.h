// Loading a second kernel and starting it in place of this one, at once on
// request or, for a crash-dump kernel, when this kernel panics.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

struct page;
struct saved_regs;
struct task_struct;

// The load call's flags: bit 0 loads a crash-dump image; the architecture
// field (bits 16-31) names i386 or nothing.
enum : u32 {
  KEXEC_ON_CRASH = 0x00000001u,
  KEXEC_PRESERVE_CONTEXT = 0x00000002u,
  KEXEC_ARCH_MASK = 0xffff0000u,
  KEXEC_ARCH_DEFAULT = 0,
  KEXEC_ARCH_386 = 3u << 16,
};
#define KEXEC_SEGMENT_MAX 16

// Entry words of an image's page list: a page address and one kind bit.
typedef u32 kexec_entry_t;
enum : u32 {
  IND_DESTINATION = 0x1,  // the following sources go to consecutive pages from here
  IND_INDIRECTION = 0x2,  // the list continues in this page
  IND_DONE = 0x4,         // end of the list
  IND_SOURCE = 0x8,       // one page to copy to the current destination
};
// Entries in one list page before its link word.
#define KEXEC_ENTRIES_PER_PAGE 1023

// One segment as the caller hands it over (user ABI).
struct kexec_segment {
  u32 src;      // caller's buffer
  u32 src_len;  // bytes to copy from it
  u32 dst;      // physical destination, page aligned
  u32 dst_len;  // bytes to fill there (the rest after src_len zeroed), page aligned
};
static_assert(sizeof(struct kexec_segment) == 16);

// Image flags: a crash-dump image; an image that hands control back to
// this kernel (the load call never sets it).
enum : unsigned long { KEXEC_IMAGE_CRASH = 1ul << 0, KEXEC_IMAGE_PRESERVE_CONTEXT = 1ul << 1 };

struct kexec_kernel_image {
  kexec_entry_t first_entry;
  kexec_entry_t *cursor;    // the current entry word
  kexec_entry_t *page_end;  // the current list page's link word
  u32 entry_address;        // physical entry of the new kernel
  struct page *code_block;  // where the relocation code is copied to
  struct page *spare_page;  // used while pages are exchanged (normal images)
  void *text_copy;          // crash images: the kernel mapping of the safe information-text copy
  struct page *text_copy_page;
  unsigned int segment_count;
  struct kexec_segment segments[KEXEC_SEGMENT_MAX];
  struct list_head control_pages;
  struct list_head dest_pages;      // allocated pages that are some segment's destination
  struct list_head unusable_pages;  // pages above 4 GiB
  phys_addr_t next_control;         // crash images: next candidate for control pages
  unsigned long flags;
  // The platform's page tables for the jump.
  u32 *pgd;
  u32 *pte_virt;
  u32 *pte_ident;
};

// Set from the start of a kexec restart: drivers that shut down keep no
// device writing into memory the new kernel will own.
extern bool kexec_in_progress;
// The sysctl "kexec_load_disabled": once 1, loading stays refused.
extern int kexec_load_disabled;

// The load call: its checks, then the image built under the load lock
// and put in its slot (count 0 empties the slot).  0 or a negative error.
long kexec_load_checked(u32 entry, u32 count, const struct kexec_segment __user *segments, u32 flags);
// The segment checks of a load: 0, -EINVAL or -EADDRNOTAVAIL.
int kexec_segments_check(const struct kexec_kernel_image *image);
// Whether [start, end] meets some segment's destination.
bool kexec_is_destination_range(const struct kexec_kernel_image *image, phys_addr_t start, phys_addr_t end);
// The loaded images (null when none).
struct kexec_kernel_image *kexec_normal_image(void);
struct kexec_kernel_image *kexec_crash_image(void);

// The reboot call's kexec command: -EBUSY, -EINVAL (nothing loaded), or it
// does not return.
int kexec_start_loaded(void);
// Starts the crash image, if one is loaded and the load lock is free, with
// the registers at the fault (null: the current ones); returns otherwise.
void crash_kexec_run_locked(struct saved_regs *regs);
// The oops path's entry into the crash kernel, guarded against a second
// entry through the panicking-processor marker.
void crash_kexec_enter(struct saved_regs *regs);
// Whether an oops of `task` starts the crash kernel.
bool crash_dump_should_run(struct task_struct *task);

// The load lock, shared with the crash region's resizing.
struct mutex;
extern struct mutex image_load_mutex;

// The information text's safe copy in a crash image's control page (null
// drops it); the current text is copied into it.
void vmcoreinfo_set_safe_copy(void *copy);
// Adds the crash time to the text and rebuilds the note.
void vmcoreinfo_save_crash_time(void);

// Platform part: the page tables that map the control page for the jump,
// and the jump itself (interrupts off, relocation code copied, pages moved
// into place).  It returns only for an image that hands control back, with
// interrupts off, the pages swapped back and the image's re-entry address
// as its new start address.
int x86_kexec_build_pagetables(struct kexec_kernel_image *image);
void x86_kexec_free_pagetables(struct kexec_kernel_image *image);
void x86_kexec_map_control_page(u32 *pgd, u32 *table, unsigned long vaddr, phys_addr_t paddr);
void x86_kexec_jump_to_image(struct kexec_kernel_image *image);
