// Thread-local-storage descriptors: three per task, in GDT entries 6-8
// while the task runs (selectors 0x33, 0x3b, 0x43).
#include "nolvo/kernel.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

namespace {
// Fields of the user record's flags word.
constexpr u32 ud_seg_32bit = 1u << 0;
constexpr u32 ud_contents_shift = 1, ud_contents_mask = 3u << 1;
constexpr u32 ud_read_exec_only = 1u << 3;
constexpr u32 ud_limit_in_pages = 1u << 4;
constexpr u32 ud_seg_not_present = 1u << 5;
constexpr u32 ud_useable = 1u << 6;
// Bits above these seven are masked off before the emptiness test, so stray high bits cannot make
// an empty record look filled.
constexpr u32 ud_flag_bits = 0x7f;

// Base 0, limit 0 and flags either 0 or read/exec-only + not present.
bool tls_record_empty(const struct user_desc *info) {
  u32 f = info->flags & ud_flag_bits;
  // A zero descriptor converts back to the second form (flags 0x28), so a record read from a free
  // slot passes as empty when it is written again.
  return info->base_addr == 0 && info->limit == 0 && (f == 0 || f == (ud_read_exec_only | ud_seg_not_present));
}

// A non-empty record must describe a present 32-bit data or expand-down segment.
bool tls_record_valid(const struct user_desc *info) {
  if (tls_record_empty(info)) return true;
  if (!(info->flags & ud_seg_32bit)) return false;
  // Contents 2 and 3 would set the code bit of the descriptor type. Flags 0x05, for example, hold
  // contents 2 and are refused.
  if (((info->flags & ud_contents_mask) >> ud_contents_shift) > 1) return false;
  if (info->flags & ud_seg_not_present) return false;
  return true;
}

// The index clamped to 0..size-1 without a branch, so that a mispredicted
// range check cannot read beyond the array.
unsigned long index_clamp(unsigned long index, unsigned long size) {
  unsigned long mask;
  // The compare sets carry when index is below size as unsigned numbers, and the subtract with
  // borrow spreads carry over the mask. With size 3, index 2 stays 2 and index 3 becomes 0.
  __asm__("cmpl %1, %2\n\tsbbl %0, %0" : "=r"(mask) : "g"(size), "r"(index) : "cc");
  return index & mask;
}
} // namespace

bool x86_tls_record_valid(const struct user_desc *info) { return tls_record_valid(info); }

u64 x86_tls_desc_from_user(const struct user_desc *info) {
  if (tls_record_empty(info)) return 0;
  u32 f = info->flags;
  // 0x71 fixes privilege level 3, the code-or-data bit and the accessed bit, whatever the user
  // asked for. A writable, present data segment gives 0x71 | 0x2 | 0x80 = 0xf3.
  u64 access = 0x71 | ((f & ud_read_exec_only) ? 0 : 0x2) | (((f & ud_contents_mask) >> ud_contents_shift) << 2) |
               ((f & ud_seg_not_present) ? 0 : 0x80);
  u64 gran = ((info->limit >> 16) & 0xf) | ((f & ud_useable) ? 0x10 : 0) | ((f & ud_seg_32bit) ? 0x40 : 0) |
             ((f & ud_limit_in_pages) ? 0x80 : 0);
  // Limit and base are split across the descriptor: base 0x12345678, limit 0xfffff and flags 0x51
  // give 0x12dff3345678ffff.
  return (u64)(info->limit & 0xffff) | ((u64)(info->base_addr & 0xffff) << 16) |
         ((u64)((info->base_addr >> 16) & 0xff) << 32) | (access << 40) | (gran << 48) |
         ((u64)(info->base_addr >> 24) << 56);
}

void x86_tls_desc_to_user(struct user_desc *info, u64 desc, int entry) {
  u32 access = (u32)(desc >> 40) & 0xff, gran = (u32)(desc >> 48) & 0xff;
  info->entry_number = (u32)entry;
  info->base_addr = (u32)((desc >> 16) & 0xffff) | (u32)(((desc >> 32) & 0xff) << 16) | (u32)((desc >> 56) << 24);
  info->limit = (u32)(desc & 0xffff) | ((gran & 0xf) << 16);
  info->flags = ((gran & 0x40) ? ud_seg_32bit : 0) | (((access >> 2) & 3) << ud_contents_shift) |
                ((access & 0x2) ? 0 : ud_read_exec_only) | ((gran & 0x80) ? ud_limit_in_pages : 0) |
                ((access & 0x80) ? 0 : ud_seg_not_present) | ((gran & 0x10) ? ud_useable : 0);
}

void x86_load_tls(const struct task_struct *task) {
  // Zero descriptors are copied as well, so a slot this task leaves free does not keep the segment
  // loaded there before.
  for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) gdt_page[GDT_ENTRY_TLS_MIN + i] = task->thread.tls_descriptors[i];
}

int x86_set_thread_area(struct task_struct *task, int entry, struct user_desc *user_record, bool may_allocate) {
  struct user_desc info;
  // The checks and the conversion use this kernel copy, so a later change to the user's record
  // cannot slip past them.
  if (_copy_from_user(&info, user_record, sizeof(info))) return -EFAULT;
  if (!tls_record_valid(&info)) return -EINVAL;

  if (entry == -1) entry = (int)info.entry_number;
  if (entry == -1 && may_allocate) {
    // A zero descriptor marks a free slot, so an empty record stored through -1 leaves its slot
    // free.
    int slot = 0;
    while (slot < GDT_ENTRY_TLS_ENTRIES && task->thread.tls_descriptors[slot]) slot++;
    if (slot == GDT_ENTRY_TLS_ENTRIES) return -ESRCH;
    entry = GDT_ENTRY_TLS_MIN + slot;
    // The chosen number is reported before the descriptor is stored, so a fault here leaves the
    // task's slots unchanged.
    if (put_user((u32)entry, &user_record->entry_number)) return -EFAULT;
  }
  // An entry still at -1 because allocation is not allowed also fails here.
  if (entry < GDT_ENTRY_TLS_MIN || entry > GDT_ENTRY_TLS_MAX) return -EINVAL;

  task->thread.tls_descriptors[entry - GDT_ENTRY_TLS_MIN] = x86_tls_desc_from_user(&info);
  // The GDT holds the running task's segments; for another task the saved copy alone changes.
  if (task == current_task) x86_load_tls(task);
  return 0;
}

int x86_get_thread_area(struct task_struct *task, int entry, struct user_desc *user_record) {
  if (entry == -1) {
    u32 e;
    if (get_user(e, &user_record->entry_number)) return -EFAULT;
    entry = (int)e;
  }
  if (entry < GDT_ENTRY_TLS_MIN || entry > GDT_ENTRY_TLS_MAX) return -EINVAL;
  unsigned long index = index_clamp((unsigned long)(entry - GDT_ENTRY_TLS_MIN), GDT_ENTRY_TLS_ENTRIES);
  struct user_desc info;
  x86_tls_desc_to_user(&info, task->thread.tls_descriptors[index], entry);
  if (_copy_to_user(user_record, &info, sizeof(info))) return -EFAULT;
  return 0;
}

// Slot 243: the record at bx, entry taken from the record, a free slot allocated for -1.
extern "C" long x86_set_thread_area_call(struct saved_regs *regs) {
  return x86_set_thread_area(current_task, -1, (struct user_desc *)regs->bx, true);
}

// Slot 244.
extern "C" long x86_get_thread_area_call(struct saved_regs *regs) {
  return x86_get_thread_area(current_task, -1, (struct user_desc *)regs->bx);
}
