// Tests of the shared system-call image: its mapping at exec in a test
// address space ("[vvar]" below "[vdso]", only the data page served, the
// setting), moves with the memory-remap call, the fast return for a
// process without the image, and the image's time functions run on a
// copy of the image over a fake data page.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/vdso_time.h"
#include "nolvo/x86/alternative.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/vdso.h"
#include "../../../../mm/memory/tests/fault_space.h"

using namespace fault_space;

extern "C" long sys_mremap(struct saved_regs *regs);

namespace {

constexpr unsigned long P = PAGE_SIZE;

struct vm_area_struct *area_at(unsigned long addr) {
  struct vm_area_struct *a = find_vma(current_task->mm, addr);
  return a && a->start <= addr ? a : nullptr;
}

template <typename T> struct keep {
  T &ref;
  T saved;
  keep(T &r, T v) : ref(r), saved(r) { ref = v; }
  ~keep() { ref = saved; }
};

} // namespace

// The image and the data area at exec; only the data page is served.
static void t_map_at_exec(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  struct page *image_page = virt_to_page(vdso_image_32.data);
  const int refs = page_ref_count(image_page);
  auto body = [&] {
    long before = page_balance();
    {
      keep<int> off(vdso32_enabled, 0);
      KT_EXPECT_EQ(t, vdso32_setup_on_exec(nullptr, 0), 0);
      KT_EXPECT_EQ(t, mm_vdso_base(current_task->mm), 0UL);
      KT_EXPECT_TRUE(t, current_task->mm->first_area == nullptr);
    }
    KT_ASSERT_EQ(t, vdso32_setup_on_exec(nullptr, 0), 0);
    unsigned long base = mm_vdso_base(current_task->mm);
    KT_ASSERT_TRUE(t, base && !(base & (P - 1)));
    struct vm_area_struct *text = area_at(base), *data = area_at(base - 0x4000);
    KT_ASSERT_TRUE(t, text && data);
    KT_EXPECT_STREQ(t, text->ops->name(text), "[vdso]");
    KT_EXPECT_STREQ(t, data->ops->name(data), "[vvar]");
    KT_EXPECT_EQ(t, text->end - text->start, P);
    KT_EXPECT_EQ(t, data->start, base - 0x4000);
    KT_EXPECT_EQ(t, data->end, base);
    KT_EXPECT_EQ(t, text->flags & 0x75UL, 0x75UL);
    KT_EXPECT_EQ(t, text->flags & (VM_WRITE | VM_SHARED), 0UL);
    KT_EXPECT_EQ(t, data->flags & 0x4004411UL, 0x4004411UL);
    u8 head[P];
    KT_ASSERT_TRUE(t, user_read(base, head, P));
    KT_EXPECT_TRUE(t, memcmp(head, vdso_image_32.data, P) == 0);
    KT_EXPECT_TRUE(t, page_of(current_task->mm, base) == virt_to_page(vdso_image_32.data));
    // The data page is the kernel's: the zone fields lie outside the
    // sequence protocol and hold still.
    s32 tz[2];
    KT_ASSERT_TRUE(t, user_read(base - 0x4000 + VDSO_TIME_DATA_OFFSET + 224, tz, sizeof(tz)));
    KT_EXPECT_EQ(t, tz[0], vdso_clock_records()[0].tz_minuteswest);
    KT_EXPECT_EQ(t, tz[1], vdso_clock_records()[0].tz_dsttime);
    static const unsigned long unserved[] = {0x1000, 0x2000, 0x3000};
    for (unsigned long off : unserved)
      KT_EXPECT_EQ(t, fault_at(base - 0x4000 + off, 0), VM_FAULT_BUS_ERROR);
    space_clear_check(t, before);
  };
  run_in(mm, body);
  KT_EXPECT_EQ(t, page_ref_count(image_page), refs);
}

// Moves: only with the exact size; a pending return at the old landing
// point follows the image.
static void t_mremap_rules(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    KT_ASSERT_EQ(t, vdso32_setup_on_exec(nullptr, 0), 0);
    unsigned long base = mm_vdso_base(current_task->mm);
    const unsigned long to = 0x20000000UL;
    const unsigned long mv = MREMAP_MAYMOVE | MREMAP_FIXED;
    // Half the data area cannot move.
    KT_EXPECT_EQ(t, call(sys_mremap, base - 0x4000, 0x2000, 0x2000, mv, to), (long)-EINVAL);
    KT_EXPECT_TRUE(t, area_at(base - 0x4000) && area_at(base - 0x4000)->end == base);
    KT_EXPECT_EQ(t, call(sys_mremap, base - 0x4000, 0x4000, 0x4000, mv, to), (long)to);
    struct saved_regs *regs = task_pt_regs(current_task);
    unsigned long saved_ip = regs->ip;
    regs->ip = base + GATE_OFF_LANDING;
    KT_EXPECT_EQ(t, call(sys_mremap, base, P, P, mv, to + 0x4000), (long)(to + 0x4000));
    KT_EXPECT_EQ(t, regs->ip, to + 0x4000 + GATE_OFF_LANDING);
    KT_EXPECT_EQ(t, mm_vdso_base(current_task->mm), to + 0x4000);
    regs->ip = 0x1234;
    KT_EXPECT_EQ(t, call(sys_mremap, to + 0x4000, P, P, mv, to + 0x8000), (long)(to + 0x8000));
    KT_EXPECT_EQ(t, regs->ip, 0x1234UL);
    regs->ip = saved_ip;
    u8 b[4];
    KT_EXPECT_TRUE(t, user_read(to + 0x8000, b, 4) && memcmp(b, "\x7f" "ELF", 4) == 0);
    s32 tz;
    KT_EXPECT_TRUE(t, user_read(to + VDSO_TIME_DATA_OFFSET + 224, &tz, 4) && tz == vdso_clock_records()[0].tz_minuteswest);
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

// The fast return needs the image: without it a call entered by SYSENTER
// leaves through IRET; with it, SYSEXIT to the landing point on SEP.
static void t_sysexit_needs_the_image(struct ktest *t) {
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    long before = page_balance();
    unsigned long stack = vm_mmap(nullptr, 0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_ASSERT_TRUE(t, !IS_ERR_VALUE(stack));
    u32 bp = 0x1234;
    KT_ASSERT_TRUE(t, user_write(stack, &bp, 4));
    auto fast = [&]() {
      ktest_user_stand_in user;
      struct saved_regs r = {};
      r.orig_ax = 20;  // getpid
      r.cs = __USER_CS;
      r.ss = __USER_DS;
      r.flags = 0x202;
      r.bp = stack;
      unsigned long flags = native_save_fl();
      bool sysexit = sysenter_syscall_prepare(&r);
      if (flags & X86_EFLAGS_IF_MASK) local_irq_enable();
      KT_EXPECT_EQ(t, (long)r.ax, (long)task_tgid_vnr(current_task));
      KT_EXPECT_EQ(t, r.bp, 0x1234UL);
      KT_EXPECT_EQ(t, r.ip, mm_vdso_base(current_task->mm) + GATE_OFF_LANDING);
      return sysexit;
    };
    KT_EXPECT_FALSE(t, fast());
    KT_ASSERT_EQ(t, vdso32_setup_on_exec(nullptr, 0), 0);
    KT_EXPECT_EQ(t, fast(), boot_cpu_has(X86_FEATURE_SEP));
    space_clear_check(t, before);
  };
  run_in(mm, body);
}

static void t_setting_words(struct ktest *t) {
  static const struct {
    const char *word;
    int value;
    bool warns;
  } cases[] = {{"0", 0, false}, {"1", 1, false}, {"0x1", 1, false}, {"2", 0, true}, {"010", 0, true}};
  keep<int> restore(vdso32_enabled, vdso32_enabled);
  for (const auto &c : cases) {
    static ktest_capture_buffer<512> cap;
    cap.start();
    vdso32_setting_store(c.word);
    cap.stop();
    KT_EXPECT_EQ(t, vdso32_enabled, c.value);
    KT_EXPECT_EQ(t, cap.has("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled"), c.warns);
  }
}

// ---- the time functions on a copy of the image -------------------------------------------------

namespace {

u32 fallback_nr;

typedef long (*gate_fn2)(long, void *);

struct gate_copy {
  struct page *pages = nullptr;
  u8 *area = nullptr;
  gate_copy() {
    pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 3);
    if (!pages) return;
    area = (u8 *)lowmem_page_address(pages);
    u8 *image = area + 0x4000;
    memcpy(image, vdso_image_32.data, P);
    // The copy's system call becomes "mov %eax, fallback_nr": the number
    // is recorded and returned.
    u8 *slot = image + GATE_OFF_VSYSCALL + 3;
    u32 addr = (u32)(unsigned long)&fallback_nr;
    slot[0] = 0xa3;
    memcpy(slot + 1, &addr, 4);
    slot[5] = 0x90;
  }
  ~gate_copy() {
    if (pages) __free_pages(pages, 3);
  }
  struct vdso_clock_data *data() const { return (struct vdso_clock_data *)(area + VDSO_TIME_DATA_OFFSET); }
  template <typename F> F fn(unsigned long off) const { return (F)(void *)(area + 0x4000 + off); }
};

} // namespace

static void t_time_functions_on_a_copy(struct ktest *t) {
  gate_copy g;
  KT_ASSERT_TRUE(t, g.area);
  struct vdso_clock_data *d = g.data();
  const u32 shift = 4;
  for (int r = 0; r < 2; r++) {
    d[r].counter_mode = 1;
    d[r].last_cycles = 1ULL << 62;  // ahead of the counter: no cycles are added
    d[r].mask = ~0ULL;
    d[r].mult = 1;
    d[r].shift = shift;
  }
  d[0].clock_base_time[0] = {100, 1500000000ULL << shift};  // carries one second
  d[0].clock_base_time[1] = {200, 7ULL << shift};
  d[0].clock_base_time[5] = {300, 999999999ULL};            // coarse: plain ns
  d[0].clock_base_time[6] = {400, 5};
  d[0].clock_base_time[7] = {500, 123456789ULL << shift};
  d[0].clock_base_time[11] = {600, 0};
  d[1].clock_base_time[4] = {700, 42ULL << shift};
  d[0].tz_minuteswest = -60;
  d[0].tz_dsttime = 1;
  d[0].resolution_ns = 1;

  auto gettimeofday = g.fn<long (*)(s32 *, s32 *)>(0x580);
  auto time = g.fn<long (*)(s32 *)>(0x710);
  auto gettime = g.fn<long (*)(long, s32 *)>(0x740);
  auto gettime64 = g.fn<long (*)(long, s64 *)>(0x8f0);
  auto getres = g.fn<long (*)(long, s32 *)>(0xac0);

  s32 tv[2] = {}, tz[2] = {};
  KT_EXPECT_EQ(t, gettimeofday(tv, tz), 0L);
  KT_EXPECT_TRUE(t, tv[0] == 101 && tv[1] == 500000 && tz[0] == -60 && tz[1] == 1);
  s32 sec = 0;
  KT_EXPECT_EQ(t, time(&sec), 100L);
  KT_EXPECT_EQ(t, sec, 100);
  static const struct {
    long clock;
    s64 sec, ns;  // sec < 0: the system call
  } clocks[] = {{0, 101, 500000000}, {1, 200, 7},  {4, 700, 42}, {5, 300, 999999999}, {6, 400, 5},
                {7, 500, 123456789}, {11, 600, 0}, {2, -1, 0},   {3, -1, 0},          {15, -1, 0},
                {16, -1, 0},         {-6, -1, 0}};
  for (const auto &c : clocks) {
    s32 ts[2] = {};
    s64 ts64[2] = {};
    fallback_nr = 0;
    long r32 = gettime(c.clock, ts);
    u32 nr32 = fallback_nr;
    fallback_nr = 0;
    long r64 = gettime64(c.clock, ts64);
    if (c.sec < 0) {
      KT_EXPECT_TRUE(t, r32 == 265 && nr32 == 265 && r64 == 403 && fallback_nr == 403);
    } else {
      KT_EXPECT_TRUE(t, r32 == 0 && ts[0] == c.sec && ts[1] == c.ns);
      KT_EXPECT_TRUE(t, r64 == 0 && ts64[0] == c.sec && ts64[1] == c.ns);
    }
    if (t->failures) {
      ktest_note("clock %ld", c.clock);
      return;
    }
  }
  static const struct {
    long clock;
    s32 ns;  // 0: the system call
  } res[] = {{0, 1}, {1, 1}, {4, 1}, {7, 1}, {11, 1}, {5, 10000000}, {6, 10000000}, {2, 0}, {16, 0}};
  for (const auto &c : res) {
    s32 ts[2] = {-1, -1};
    fallback_nr = 0;
    long r = getres(c.clock, ts);
    if (c.ns)
      KT_EXPECT_TRUE(t, r == 0 && ts[0] == 0 && ts[1] == c.ns);
    else
      KT_EXPECT_TRUE(t, r == 266 && fallback_nr == 266);
  }
  KT_EXPECT_EQ(t, getres(0, nullptr), 0L);

  // Counter mode 0: the high-resolution clocks take the system call; the
  // coarse ones still answer.
  d[0].counter_mode = d[1].counter_mode = 0;
  fallback_nr = 0;
  KT_EXPECT_EQ(t, gettimeofday(tv, tz), 78L);
  KT_EXPECT_EQ(t, fallback_nr, 78u);
  s32 ts[2];
  KT_EXPECT_EQ(t, gettime(0, ts), 265L);
  KT_EXPECT_EQ(t, gettime(4, ts), 265L);
  KT_EXPECT_EQ(t, gettime(5, ts), 0L);
  // Only the zone: no clock is read.
  fallback_nr = 0;
  KT_EXPECT_EQ(t, gettimeofday(nullptr, tz), 0L);
  KT_EXPECT_EQ(t, fallback_nr, 0u);
  // Cycles since the last update count once the counter is ahead.
  d[0].counter_mode = 1;
  d[0].last_cycles = 0;
  d[0].mult = 0;
  KT_EXPECT_EQ(t, gettime(0, ts), 0L);
  KT_EXPECT_TRUE(t, ts[0] == 101 && ts[1] == 500000000);
}

// The stored image as patched at boot: the vsyscall slot becomes MOV
// EBP,ESP; SYSENTER with SEP, else one no-operation of the selected set;
// each counter read becomes LFENCE; RDTSC or RDTSCP where those apply.
static void t_patched_image(struct ktest *t) {
  const u8 *slot = vdso_image_32.data + GATE_OFF_VSYSCALL + 3;
  static const u8 sysenter[4] = {0x89, 0xe5, 0x0f, 0x34};
  if (boot_cpu_has(X86_FEATURE_SEP))
    KT_EXPECT_MEMEQ(t, slot, sysenter, 4);
  else
    KT_EXPECT_MEMEQ(t, slot, nop_table[4], 4);
  KT_EXPECT_MEMEQ(t, slot - 3, "\x51\x52\x55", 3);
  KT_EXPECT_MEMEQ(t, slot + 4, "\xcd\x80\x5d\x5a\x59\xc3", 6);
  const struct alternative_record *rec =
      (const struct alternative_record *)(vdso_image_32.data + vdso_image_32.alt_offset);
  for (int i = 1; i < 7; i += 2) {
    const u8 *site = (const u8 *)&rec[i].site_offset + rec[i].site_offset;
    if (boot_cpu_has(X86_FEATURE_RDTSCP))
      KT_EXPECT_MEMEQ(t, site, "\x0f\x01\xf9", 3);
    else if (boot_cpu_has(X86_FEATURE_LFENCE_RDTSC))
      KT_EXPECT_MEMEQ(t, site, "\x0f\xae\xe8\x0f\x31", 5);
    else
      KT_EXPECT_MEMEQ(t, site, "\x0f\x31", 2);
  }
}

static const struct ktest_case vdso_cases[] = {
    KTEST_CASE(t_patched_image),
    KTEST_CASE(t_map_at_exec),
    KTEST_CASE(t_mremap_rules),
    KTEST_CASE(t_sysexit_needs_the_image),
    KTEST_CASE(t_setting_words),
    KTEST_CASE(t_time_functions_on_a_copy),
};
KTEST_SUITE(vdso, vdso_cases);
KTEST_CONFIG(vdso, "nosep", "-cpu qemu32,-sep", "");
KTEST_CONFIG(vdso, "max", "-cpu max", "");
