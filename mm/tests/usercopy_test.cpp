// Tests of the fault-tolerant copies and the user-copy object check.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"

// Tests two groups of kernel routines: copies that return an error instead of failing on a bad
// address, and the check that stops a copy whose kernel range does not fit one valid object. The
// copy tests place ranges against the edge of a mapped page and compare both the result and the
// bytes that arrived. The object-check tests run a small callback under ktest_expect_trap, which
// reports whether it trapped, and search the captured log for the message. The capture buffer is
// shared, so it is zeroed before each capture. The boot-switch test changes global state and has
// to put it back.
extern int usercopy_checks_bypassed;
int hardened_usercopy_setup(char *value);
int hardened_usercopy_apply(void);

namespace {

char capture_buf[4096];
struct ktest_capture capture_rec;
// The search stops at the first zero byte, so text left by an earlier capture could match if the
// buffer were not cleared first.
bool captured(const char *text) { return strstr(capture_buf, text) != nullptr; }

// ---- fault-tolerant kernel copies ---------------------------------------------

struct kcopy_case {
  const char *what;
  unsigned long offset;  // from the start of a one-page vmalloc area (a guard page follows)
  size_t size;
  long result;
  // When this is below size, the byte at this index must still hold the fill value, which shows
  // that nothing was written past the fault.
  size_t copied;         // leading bytes that must have arrived
};

void t_kernel_nofault(struct ktest *t) {
  u8 *area = (u8 *)vmalloc(4096);
  KT_ASSERT_TRUE(t, area != nullptr);
  // Neighbouring bytes differ, and the pattern repeats only every 256 bytes, so a copy from a
  // slightly wrong offset does not compare equal.
  for (unsigned int i = 0; i < 4096; i++) area[i] = (u8)(i * 7 + 1);
  // The copy works in units of 8, 4, 2 and 1 bytes, and a unit that faults stores nothing. For
  // offset 4084 and size 15, the 8-byte unit ends at 4092 and the 4-byte unit at 4096, so the
  // 2-byte unit hits the guard page and 12 bytes remain. At 4089 with size 8, the single unit
  // faults and 0 bytes arrive.
  static const kcopy_case cases[] = {
      {"7 bytes ending at the guard page: 4+2+1 units", 4089, 7, 0, 7},
      {"8 bytes ending at the guard page", 4088, 8, 0, 8},
      {"8 bytes crossing into the guard page", 4089, 8, -EFAULT, 0},
      {"a fault in the 2-byte unit keeps the 8+4 before it", 4084, 15, -EFAULT, 12},
      {"inside the guard page", 4096, 4, -EFAULT, 0},
  };
  for (const auto &c : cases) {
    u8 dst[16];
    memset(dst, 0xee, sizeof(dst));
    long r = copy_from_kernel_nofault(dst, area + c.offset, c.size);
    if (!KT_EXPECT_EQ(t, r, c.result)) KT_FAIL(t, "%s", c.what);
    KT_EXPECT_MEMEQ(t, dst, area + c.offset, c.copied);
    if (c.copied < c.size) KT_EXPECT_EQ(t, dst[c.copied], 0xee);
  }
  // User addresses are not read as kernel memory.
  u8 b;
  // The result is -ERANGE rather than -EFAULT, which separates an address refused by range from
  // one that was tried and faulted. 0xbfffffff is the last byte below the user limit of
  // 0xc0000000.
  KT_EXPECT_EQ(t, copy_from_kernel_nofault(&b, (const void *)0x1000, 1), (long)-ERANGE);
  KT_EXPECT_EQ(t, copy_from_kernel_nofault(&b, (const void *)0xbfffffff, 1), (long)-ERANGE);

  u8 src[7] = {1, 2, 3, 4, 5, 6, 7};
  KT_EXPECT_EQ(t, copy_to_kernel_nofault(area + 4089, src, 7), 0L);
  KT_EXPECT_MEMEQ(t, area + 4089, src, 7);
  // Seven bytes go as 4+2+1: the first unit fills 4092 to 4095 and the next one faults, so exactly
  // four bytes must have changed.
  KT_EXPECT_EQ(t, copy_to_kernel_nofault(area + 4092, src, 7), (long)-EFAULT);
  KT_EXPECT_MEMEQ(t, area + 4092, src, 4);
  int pf = current_task->pagefault_disabled;
  vfree(area);
  KT_EXPECT_EQ(t, current_task->pagefault_disabled, pf);
}

// ---- fault-tolerant user copies -------------------------------------------------

constexpr unsigned long top_page = 0xbffff000UL;  // the last user page

void t_user_nofault(struct ktest *t) {
  // The returned pointer is a kernel view of the same page, so the test can fill it and inspect it
  // without going through the user address.
  u8 *k = (u8 *)ktest_user_map(top_page, 1);
  KT_ASSERT_TRUE(t, k != nullptr);
  for (unsigned int i = 0; i < 4096; i++) k[i] = (u8)i;
  u8 buf[16];
  // A range ending exactly at the user-space limit is attempted.
  KT_EXPECT_EQ(t, copy_from_user_nofault(buf, (const void __user *)(0xc0000000UL - 16), 16), 0L);
  KT_EXPECT_MEMEQ(t, buf, k + 4096 - 16, 16);
  // One byte past the limit is enough to refuse the whole range.
  KT_EXPECT_EQ(t, copy_from_user_nofault(buf, (const void __user *)(0xc0000000UL - 15), 16), (long)-EFAULT);
  // With 32-bit addresses the end wraps round to 8, so comparing only the end with the limit would
  // wrongly accept this range.
  KT_EXPECT_EQ(t, copy_from_user_nofault(buf, (const void __user *)0xfffffff8UL, 16), (long)-EFAULT);
  // A page below the mapped one is missing: no fault is handled.
  KT_EXPECT_EQ(t, copy_from_user_nofault(buf, (const void __user *)(top_page - 8), 16), (long)-EFAULT);
  memset(buf, 0x5a, sizeof(buf));
  KT_EXPECT_EQ(t, copy_to_user_nofault((void __user *)top_page, buf, 16), 0L);
  KT_EXPECT_MEMEQ(t, k, buf, 16);
  KT_EXPECT_EQ(t, copy_to_user_nofault((void __user *)(top_page - 4), buf, 8), (long)-EFAULT);
  KT_EXPECT_EQ(t, copy_to_user_nofault((void __user *)(0xc0000000UL - 4), buf, 8), (long)-EFAULT);
  ktest_user_unmap(top_page, 1);
}

// ---- the object check -----------------------------------------------------------

struct check_case {
  const void *ptr;
  unsigned long n;
  bool to_user;
};

void run_check(void *arg) {
  auto *c = (check_case *)arg;
  __check_object_size(c->ptr, c->n, c->to_user);
}

// The object is a local of this function; extra extends the range past it.
noinline bool stack_copy_traps(unsigned long extra) {
  char local[64];
  // Handing the address to an empty asm with a memory clobber makes the compiler keep the array in
  // this frame, although nothing else reads or writes its contents.
  __asm__ __volatile__("" : : "r"(local) : "memory");
  check_case c = {local, sizeof(local) + extra, true};
  return ktest_expect_trap(-1, run_check, &c, nullptr);
}

// A copy routine: it runs the check on the buffer it is handed.
noinline void copy_routine(const void *ptr, unsigned long n, bool to_user) {
  // The check judges stack objects by the frame they lie in, so this routine must stay a separate
  // frame between the check and the owner of the buffer.
  __check_object_size(ptr, n, to_user);
  __asm__ __volatile__("" : : : "memory");  // no tail call: this frame stays
}

// The frame of the function that calls the copy routine holds the object.
noinline void check_own_local(void *arg) {
  char local[48];
  __asm__ __volatile__("" : : "r"(local) : "memory");
  copy_routine(local, sizeof(local), *(bool *)arg);
}

// The copy routine's own frame holds the object: no copy routine copies
// its own locals, so this is refused.
noinline void check_routine_local(void *) {
  char local[48];
  __asm__ __volatile__("" : : "r"(local) : "memory");
  __check_object_size(local, sizeof(local), true);
  __asm__ __volatile__("" : : : "memory");
}

char data_object[32];

void t_check_passes(struct ktest *t) {
  bool to_user = true;
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, check_own_local, &to_user, nullptr));
  KT_EXPECT_FALSE(t, stack_copy_traps(0));
  char *heap = (char *)kmalloc(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, heap != nullptr);
  // The heap entries cover the whole 64-byte object and its tail, where 8 + 56 ends exactly at the
  // object's end. The string has 14 characters plus its terminator, hence 15.
  const check_case cases[] = {
      {nullptr, 0, true},  // nothing to copy: even a null pointer passes
      {heap, 64, true},
      {heap + 8, 56, false},
      {data_object, sizeof(data_object), true},
      {"read-only data", 15, true},
  };
  for (const auto &c : cases) {
    check_case cc = c;
    KT_EXPECT_FALSE(t, ktest_expect_trap(-1, run_check, &cc, nullptr));
  }
  kfree(heap);
}

struct abort_case {
  check_case check;
  const char *message;
};

void t_check_aborts(struct ktest *t) {
  KT_EXPECT_TRUE(t, stack_copy_traps(64));  // runs past the frame's end
  memset(capture_buf, 0, sizeof(capture_buf));
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  bool routine_local = ktest_expect_trap(-1, check_routine_local, nullptr, nullptr);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, routine_local && captured("from process stack (offset 0, size 48)!"));
  char *heap = (char *)kmalloc(64, GFP_KERNEL);
  KT_ASSERT_TRUE(t, heap != nullptr);
  char *stack = (char *)current_task->stack;
  // A true to_user gives "exposure ... from" and false gives "overwrite ... to". In the wrapped
  // case 0xfffffff0 + 0x20 comes to 0x10, which is the size of 16 in the message. The stack case
  // starts 4 bytes below the stack and reaches 4 bytes into it, and the heap case is one byte too
  // long.
  const abort_case cases[] = {
      {{(const void *)16, 1, true},
       "usercopy: Kernel memory exposure attempt detected from null address (offset 16, size 1)!"},
      {{(const void *)0xfffffff0UL, 0x20, false},
       "usercopy: Kernel memory overwrite attempt detected to wrapped address (offset 0, size 16)!"},
      {{(const void *)(_text + 0x10), 8, true},
       "usercopy: Kernel memory exposure attempt detected from kernel text (offset 16, size 8)!"},
      {{stack - 4, 8, true}, "from process stack (offset 0, size 8)!"},
      {{heap, 65, false}, "to SLUB object 'kmalloc-64' (offset 0, size 65)!"},
  };
  for (const auto &c : cases) {
    check_case cc = c.check;
    memset(capture_buf, 0, sizeof(capture_buf));
    ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
    bool trapped = ktest_expect_trap(-1, run_check, &cc, nullptr);
    ktest_capture_end(&capture_rec);
    KT_EXPECT_TRUE(t, trapped);
    if (!KT_EXPECT_TRUE(t, captured(c.message))) KT_FAIL(t, "missing: %s", c.message);
  }
  kfree(heap);
}

// The user-copy routines run the check on their kernel side.
void copy_text_to_user(void *) { _copy_to_user((void __user *)0x1000, _text, 8); }
// The user address is in the user range in both helpers; it is the kernel side, text or a wrapped
// range, that must cause the trap.
void copy_user_to_wrapped(void *) { _copy_from_user((void *)0xfffffff0UL, (const void __user *)0x1000, 0x20); }

void t_copies_are_checked(struct ktest *t) {
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, copy_text_to_user, nullptr, nullptr));
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, copy_user_to_wrapped, nullptr, nullptr));
}

void t_whitelist_warning_once(struct ktest *t) {
  memset(capture_buf, 0, sizeof(capture_buf));
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  // Two identical calls must leave a single message, and neither may trap.
  usercopy_whitelist_warning("SLUB object", "test", true, 4, 9);
  usercopy_whitelist_warning("SLUB object", "test", true, 4, 9);
  ktest_capture_end(&capture_rec);
  const char *msg = "Bad or missing usercopy whitelist? Kernel memory exposure attempt detected from SLUB "
                    "object 'test' (offset 4, size 9)!";
  KT_EXPECT_TRUE(t, captured(msg));
  const char *first = strstr(capture_buf, msg);
  // Searching from first + 1 skips the match already found, so any hit is a second copy of the
  // message.
  KT_EXPECT_TRUE(t, first && !strstr(first + 1, msg));
}

void t_boot_switch(struct ktest *t) {
  char bad[] = "maybe";
  memset(capture_buf, 0, sizeof(capture_buf));
  ktest_capture_begin(&capture_rec, capture_buf, sizeof(capture_buf));
  hardened_usercopy_setup(bad);
  ktest_capture_end(&capture_rec);
  KT_EXPECT_TRUE(t, captured("usercopy: Invalid option string for hardened_usercopy: 'maybe'"));
  // An unreadable option must leave the checks on, so applying it keeps the bypass at zero.
  hardened_usercopy_apply();
  KT_EXPECT_EQ(t, usercopy_checks_bypassed, 0);

  char off[] = "0", on[] = "1";
  hardened_usercopy_setup(off);
  hardened_usercopy_apply();
  KT_EXPECT_NE(t, usercopy_checks_bypassed, 0);
  check_case null_copy = {(const void *)16, 1, true};
  // The same request is refused while the checks are on, so passing here shows that the switch
  // took effect. Only the check runs, and nothing is copied from address 16.
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, run_check, &null_copy, nullptr));
  hardened_usercopy_setup(on);
  // The test clears the bypass directly. Without this, later tests that expect a trap would run
  // with the checks off.
  usercopy_checks_bypassed = 0;
  KT_EXPECT_TRUE(t, ktest_expect_trap(-1, run_check, &null_copy, nullptr));
}

const struct ktest_case usercopy_cases[] = {
    KTEST_CASE(t_kernel_nofault), KTEST_CASE(t_user_nofault),          KTEST_CASE(t_check_passes),
    KTEST_CASE(t_check_aborts),   KTEST_CASE(t_whitelist_warning_once), KTEST_CASE(t_boot_switch),
    KTEST_CASE(t_copies_are_checked),
};

} // namespace

KTEST_SUITE(usercopy, usercopy_cases);
