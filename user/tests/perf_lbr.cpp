// Branch stacks of samples from user space.  Booted with "pmu_model=skylake
// pmu_model_lbr=1" the register model has the 32-deep last-branch-record
// stack its ticks fill (a loop's back edge, the interrupt into the kernel):
// cycles samples carry the stack newest first, the user-only filter keeps
// the kernel's branches out; under the emulator's qemu32 there are no
// branch records and the request is refused.
#include "../lib/branch_loop.h"
#include "../lib/perf_attr.h"
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

using branch_loop_run::back_edge;
using branch_loop_run::inside;
using branch_loop_run::KERNEL_START;

enum : long { NR_PERF_EVENT_OPEN = 336, NR_IOCTL = 54, NR_MMAP2 = 192, NR_MUNMAP = 91 };
enum : unsigned long { C_ENABLE = 0x2400, C_DISABLE = 0x2401 };
enum : unsigned long long { F_DISABLED = 1, S_IP = 1, S_BRANCH_STACK = 0x800 };
enum : unsigned long long { BR_USER = 0x1, BR_KERNEL = 0x2, BR_ANY = 0x8 };
enum : unsigned { REC_SAMPLE = 9 };

struct user_page {
  unsigned char head[1024];
  unsigned long long write_pos, read_pos, data_offset, data_size;
};

struct branch_entry {
  unsigned long long from, to, flags;
};
static_assert(sizeof(branch_entry) == 24);

bool model;

// Cycles sampled every 1,000,000 (every fifth tick of the model) with the
// branch stack under `filter`.
long open_cycles(unsigned long long filter) {
  attr_rec a = {};
  a.type = 0;
  a.size = sizeof(a);
  a.sample_interval = 1000000;
  a.sample_kinds = S_IP | S_BRANCH_STACK;
  a.branch_filter = filter;
  a.flags = F_DISABLED;
  return sys::call(NR_PERF_EVENT_OPEN, (long)&a, 0, -1, -1, 0);
}

struct stacks {
  long samples, entries, deepest, loops, bad_loop, kernel, kernel_top;
  bool ok;
};

// Samples the loop for 600 ms and sums up the branch stacks.
stacks sample(unsigned long long filter) {
  stacks st = {};
  long fd = open_cycles(filter);
  if (!TAP_EXPECT_GE(fd, 0)) return st;
  long base = sys::call6(NR_MMAP2, 0, 17 * 4096L, 3, 1, fd, 0);
  if (!TAP_EXPECT_TRUE((unsigned long)base < 0xfffff000ul)) return st;
  user_page *up = (user_page *)base;
  sys::call(NR_IOCTL, fd, (long)C_ENABLE, 0);
  branch_loop_run::until(600, [] { return false; });
  sys::call(NR_IOCTL, fd, (long)C_DISABLE, 0);
  unsigned long long head = __atomic_load_n(&up->write_pos, __ATOMIC_ACQUIRE), pos = 0;
  const unsigned char *data = (const unsigned char *)(base + 4096);
  st.ok = head <= up->data_size;
  while (st.ok && pos < head) {
    unsigned type = *(const unsigned *)(data + pos), size = *(const unsigned short *)(data + pos + 6);
    st.ok = size >= 8 && !(size & 7) && pos + size <= head;
    if (st.ok && type == REC_SAMPLE) {
      unsigned long long nr = *(const unsigned long long *)(data + pos + 16);
      st.ok = size == 24 + 24 * nr;
      const branch_entry *e = (const branch_entry *)(data + pos + 24);
      st.samples++;
      for (unsigned long long i = 0; st.ok && i < nr; i++) {
        st.entries++;
        if (e[i].from >= KERNEL_START || e[i].to >= KERNEL_START) st.kernel++;
        if (back_edge(e[i].from, e[i].to)) st.loops++;
        else if (inside(e[i].from) && e[i].to < KERNEL_START) st.bad_loop++;
      }
      if (nr && e[0].to >= KERNEL_START) st.kernel_top++;
      if ((long)nr > st.deepest) st.deepest = (long)nr;
    }
    pos += size;
  }
  sys::call(NR_MUNMAP, base, 17 * 4096L);
  sys::close((int)fd);
  return st;
}

// User-only branches: every entry is user code, the loop's are its back
// edge, and the stack fills to the model's depth.
void user_branches() {
  if (!model) {
    TAP_EXPECT_EQ(open_cycles(BR_USER | BR_ANY), -2L);
    return;
  }
  stacks st = sample(BR_USER | BR_ANY);
  TAP_EXPECT_TRUE(st.ok);
  TAP_EXPECT_GE(st.samples, 2);
  TAP_EXPECT_GT(st.loops, 0);
  TAP_EXPECT_EQ(st.kernel, 0);
  TAP_EXPECT_EQ(st.bad_loop, 0);
  TAP_EXPECT_EQ(st.deepest, 32);
}

// Kernel and user branches: the newest entry of each stack is the
// interrupt of the tick whose overflow took the sample.
void all_branches() {
  if (!model) return;
  stacks st = sample(BR_USER | BR_KERNEL | BR_ANY);
  TAP_EXPECT_TRUE(st.ok);
  TAP_EXPECT_GE(st.samples, 2);
  TAP_EXPECT_GT(st.loops, 0);
  TAP_EXPECT_EQ(st.bad_loop, 0);
  TAP_EXPECT_EQ(st.kernel_top, st.samples);
}

const tap::test_case cases[] = {
    {"user_branches", user_branches},
    {"all_branches", all_branches},
};

}  // namespace

extern "C" int main(int, char **) {
  sys::mount_fresh("proc", "/proc", 0555);
  static char cmdline[512];
  if (text::slurp("/proc/cmdline", cmdline, sizeof(cmdline)) > 0) model = text::contains(cmdline, "pmu_model_lbr=1");
  tap::run("perf_lbr", cases, sizeof(cases) / sizeof(cases[0]));
}
