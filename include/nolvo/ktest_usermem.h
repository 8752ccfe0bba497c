// User memory for tests: fresh pages mapped at a chosen user address in the
// current page directory, so that user-access code can be run against real
// user mappings (and against the unmapped addresses around them).
#pragma once

// Maps `pages` fresh zeroed pages at the page-aligned user address `uaddr`
// (the whole range below 0xc0000000) with user, writable, present entries.
// The pages are contiguous in the kernel's direct mapping: returns the
// kernel address of the first one, or null if the range is bad, already
// (partly) mapped, or memory ran out.  Nothing is mapped around the range.
void *ktest_user_map(unsigned long uaddr, unsigned int pages);

// Removes what ktest_user_map(uaddr, pages) mapped, flushes the entries and
// frees the pages, and the page-table pages left mapping nothing.
void ktest_user_unmap(unsigned long uaddr, unsigned int pages);

#include "nolvo/ktest.h"

// Fresh user pages for the length of a case: mapped at construction (a
// failure is reported on the case and leaves the window empty) and removed
// at the end of the scope.
class ktest_user_window {
public:
  ktest_user_window(struct ktest *t, unsigned long uaddr, unsigned int pages = 1)
      : uaddr_(uaddr), pages_(pages), kbase_((u8 *)ktest_user_map(uaddr, pages)) {
    if (!kbase_) KT_FAIL(t, "cannot map a user page at %#lx", uaddr);
  }
  ~ktest_user_window() {
    if (kbase_) ktest_user_unmap(uaddr_, pages_);
  }
  ktest_user_window(const ktest_user_window &) = delete;
  ktest_user_window &operator=(const ktest_user_window &) = delete;
  explicit operator bool() const { return kbase_ != nullptr; }
  // The object of type T at `off` bytes into the window, through its kernel address.
  template <typename T> T &obj(unsigned long off) const { return *(T *)(kbase_ + off); }
  // The user address of an object in the window, and of an offset into it.
  template <typename T> T *user_addr(T *k) const {
    return (T *)(uaddr_ + ((unsigned long)k - (unsigned long)kbase_));
  }
  unsigned long user(unsigned long off) const { return uaddr_ + off; }

private:
  unsigned long uaddr_;
  unsigned int pages_;
  u8 *kbase_;
};

// Writes `text` (without its NUL) to the open file from position 0 through
// a user window at 0x30000000, as a user program's write would pass it:
// the write operation's result, or -EFAULT when the window cannot be mapped.
struct file;
long ktest_write_user_text(struct ktest *t, struct file *f, const char *text);

// While it lives, the current task stands in for a user task: it is no
// kernel thread, so the way back to user mode (its FPU reload) treats it as
// one.  Cases that run a return to user mode on their own task use it.
struct ktest_user_stand_in {
  unsigned int saved_flags;
  ktest_user_stand_in();
  ~ktest_user_stand_in();
};

// Runs user code on the current task: drops to ring 3 at the user address
// ip with the stack pointer sp (pages mapped with ktest_user_map) and the
// registers of *regs (ax to bp; null: all 0), through the entry code's exit
// to user mode, and returns when the code raises the first trap that would
// send the task a signal (end the code with ud2).  Returns whether it came
// back; *info describes the trap.  Meanwhile entries from user mode (the
// code's system calls, interrupts) build their frames below this call, so
// the caller's stack survives them; the task stands in for a user task.
struct ktest_trap_info;
struct saved_regs;
bool ktest_user_run(unsigned long ip, unsigned long sp, const struct saved_regs *regs,
                    struct ktest_trap_info *info);
