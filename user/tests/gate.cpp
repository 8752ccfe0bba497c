// The shared system-call image and signal handlers seen from user space:
// the auxiliary-vector entries, __kernel_vsyscall's bytes and calls through
// it, the unserved data pages, moving the image, the time functions against
// the system calls, and handlers returning through the image's sigreturn
// entries (or, without the image, through the frame's own code) with
// registers, x87 and SSE state intact.  Booted with the init argument
// "novdso" (and vdso32=0) it checks the process without the image.
#include "../lib/sys.h"
#include "../lib/tap.h"

// ---- signals -------------------------------------------------------------------------------------

// Globals the inline assembly names: the vsyscall entry and sixth
// argument of vcall, an ebp seen after a call.
extern "C" {
unsigned long vc_entry;
long vc_arg6, vc_ebp;
}

struct seen_t {
  unsigned long esp, frame_ret;
  int sig;
  void *info, *uc;
  unsigned fcw, mxcsr;
  unsigned uc_flags;
  int count;
};
extern "C" {
seen_t seen;
}

extern "C" void handler_c(int sig, void *info, void *uc) {
  seen.sig = sig;
  seen.info = info;
  seen.uc = uc;
  seen.count++;
  unsigned short cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  seen.fcw = cw;
  asm volatile("stmxcsr %0" : "=m"(seen.mxcsr));
  // Other values, which must not survive the return.
  unsigned short other = 0x0b7f;
  unsigned m = 0x1f80 | 0x6000;
  asm volatile("fldcw %0\n\tldmxcsr %1" : : "m"(other), "m"(m));
  if (uc) seen.uc_flags = *(unsigned *)uc;
}

// The entry keeps the stack pointer and the return address the frame gives.
extern "C" void handler_entry(int, void *, void *);
asm(".text\n.globl handler_entry\nhandler_entry:\n"
    "  movl %esp, seen\n"
    "  movl (%esp), %eax\n"
    "  movl %eax, seen+4\n"
    "  jmp handler_c\n");

// A handler that breaks magic1 of the frame's FPU descriptor.
extern "C" void handler_break_magic(int sig, void *info, void *uc) {
  handler_c(sig, info, uc);
  unsigned fpstate = ((unsigned *)uc)[5 + 19];  // uc_mcontext.fpstate
  *(unsigned *)(fpstate + 112 + 464) = 0;
}

// A handler that asks for IOPL 3 and a cleared IF in the context.
extern "C" void handler_flags(int sig, void *info, void *uc) {
  handler_c(sig, info, uc);
  unsigned *eflags = &((unsigned *)uc)[5 + 16];
  *eflags |= 0x3000;
  *eflags &= ~0x200u;
}


namespace {

enum : long {
  NR_KILL = 37, NR_TIME = 13, NR_GETTIMEOFDAY = 78, NR_MMAP2 = 192, NR_MREMAP = 163, NR_RT_SIGACTION = 174,
  NR_RT_SIGRETURN = 173, NR_SIGALTSTACK = 186,
};
constexpr int SIGBUS = 7, SIGUSR1 = 10, SIGSEGV = 11;
constexpr unsigned long SA_SIGINFO = 4, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000;
constexpr unsigned long AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33;

bool no_image;  // booted with vdso32=0
unsigned long base, sysinfo;

struct kaction {
  void *handler;
  unsigned long flags;
  void *restorer;
  unsigned long long mask;
};

long set_handler(int sig, void *handler, unsigned long flags) {
  kaction a = {handler, flags, nullptr, 0};
  return sys::call(NR_RT_SIGACTION, sig, (long)&a, 0, 8);
}

int exited(int status) { return (status & 0x7f) ? -1000 - (status & 0x7f) : (status >> 8) & 0xff; }

// cpuid leaf 1: edx and ecx.
void cpuid1(unsigned *edx, unsigned *ecx) {
  unsigned a = 1, b, c = 0, d;
  asm volatile("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
  *edx = d;
  *ecx = c;
}
bool has_sep() {
  unsigned d, c;
  cpuid1(&d, &c);
  return d & (1u << 11);
}
bool has_xsave() {
  unsigned d, c;
  cpuid1(&d, &c);
  return (c & (1u << 26)) && (c & (1u << 27));  // XSAVE and OSXSAVE
}

// A call through __kernel_vsyscall: number in eax, arguments in ebx, ecx,
// edx, esi, edi, ebp.  The entry and the sixth argument sit in globals,
// addressed absolutely while ebp and the stack pointer change.
long vcall(unsigned long entry, long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long ret;
  vc_entry = entry;
  vc_arg6 = f;
  asm volatile("push %%ebp\n\tmov vc_arg6, %%ebp\n\tcall *vc_entry\n\tpop %%ebp"
               : "=a"(ret)
               : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
               : "memory");
  return ret;
}

void auxv_entries() {
  if (no_image) {
    TAP_EXPECT_EQ(base, 0);
    TAP_EXPECT_EQ(sysinfo, 0);
    return;
  }
  TAP_EXPECT_TRUE(base != 0 && (base & 0xfff) == 0);
  TAP_EXPECT_EQ(sysinfo, base + 0x540);
  const unsigned char *p = (const unsigned char *)base;
  TAP_EXPECT_TRUE(p[0] == 0x7f && p[1] == 'E' && p[2] == 'L' && p[3] == 'F');
}

void vsyscall_entry() {
  if (no_image) return;
  const unsigned char *slot = (const unsigned char *)(base + 0x543);
  if (has_sep()) {
    TAP_EXPECT_TRUE(slot[0] == 0x89 && slot[1] == 0xe5 && slot[2] == 0x0f && slot[3] == 0x34);
  } else {
    // One 4-byte no-operation of the kernel's chosen set, not four.
    TAP_EXPECT_TRUE(!(slot[0] == 0x90 && slot[1] == 0x90 && slot[2] == 0x90 && slot[3] == 0x90));
  }
  TAP_EXPECT_EQ(vcall(sysinfo, sys::NR_GETPID), sys::call(sys::NR_GETPID));
  // Six arguments: an anonymous mapping with the offset in ebp; the
  // registers the call does not return come back unchanged.
  long m = vcall(sysinfo, NR_MMAP2, 0, 4096, 3, 0x22, -1, 0);
  TAP_EXPECT_TRUE((unsigned long)m < 0xfffff000UL && (m & 0xfff) == 0);
  long ebx = 0, esi = 0, edi = 0;
  vc_entry = sysinfo;
  asm volatile("push %%ebp\n\tmov $0x5555, %%ebp\n\tmov %3, %%eax\n\tcall *vc_entry\n\tmov %%ebp, vc_ebp\n\tpop %%ebp"
               : "=b"(ebx), "=S"(esi), "=D"(edi)
               : "i"(sys::NR_GETPID), "0"(0x1111), "1"(0x3333), "2"(0x4444)
               : "eax", "ecx", "edx", "memory");
  TAP_EXPECT_TRUE(ebx == 0x1111 && esi == 0x3333 && edi == 0x4444 && vc_ebp == 0x5555);
}

// Only the data page of [vvar] is served.
void unserved_data_pages() {
  if (no_image) return;
  static const unsigned long offsets[] = {0x1000, 0x2000, 0x3000};
  for (unsigned long off : offsets) {
    unsigned long at = base - 0x4000 + off;
    int status = sys::run_child([](void *p) -> int { return *(volatile unsigned char *)*(unsigned long *)p; }, &at);
    TAP_EXPECT_EQ(exited(status), -1000 - SIGBUS);
  }
  volatile unsigned *seq = (volatile unsigned *)(base - 0x4000 + 0x80);
  TAP_EXPECT_EQ(*seq & 1, 0);
}

typedef long (*gtod_fn)(long *, int *);
typedef long (*time_fn)(long *);
typedef long (*gettime_fn)(long, long *);

void time_functions() {
  if (no_image) return;
  auto gtod = (gtod_fn)(base + 0x580);
  auto vtime = (time_fn)(base + 0x710);
  auto gettime = (gettime_fn)(base + 0x740);
  auto getres = (gettime_fn)(base + 0xac0);
  long a[2], b[2], c[2];
  int tz[2] = {-1, -1};
  TAP_EXPECT_EQ(sys::call(NR_GETTIMEOFDAY, (long)a, 0), 0);
  TAP_EXPECT_EQ(gtod(b, tz), 0);
  TAP_EXPECT_EQ(sys::call(NR_GETTIMEOFDAY, (long)c, 0), 0);
  auto us = [](long *t) { return (long long)t[0] * 1000000 + t[1]; };
  TAP_EXPECT_TRUE(us(a) <= us(b) && us(b) <= us(c));
  TAP_EXPECT_TRUE(b[1] >= 0 && b[1] < 1000000);
  TAP_EXPECT_TRUE(tz[0] == 0 && tz[1] == 0);
  long t1 = sys::call(NR_TIME, 0), t2 = 0, t3;
  long r = vtime(&t2);
  t3 = sys::call(NR_TIME, 0);
  TAP_EXPECT_EQ(r, t2);
  TAP_EXPECT_TRUE(t1 <= t2 && t2 <= t3);
  // The coarse clocks answer from the data page in every counter mode;
  // the high-resolution ones need counter mode 1 ([vvar] + 0x84), else
  // they take the system call; the CPU-time clocks always take it.
  long ts[2];
  TAP_EXPECT_EQ(gettime(5, ts), 0);
  TAP_EXPECT_TRUE(ts[0] >= t1 && ts[1] >= 0 && ts[1] < 1000000000);
  TAP_EXPECT_EQ(gettime(1, ts), 0);
  TAP_EXPECT_EQ(getres(5, ts), 0);
  TAP_EXPECT_TRUE(ts[0] == 0 && ts[1] == 10000000);
  TAP_EXPECT_EQ(getres(0, ts), 0);
  TAP_EXPECT_TRUE(ts[0] == 0 && (ts[1] == 1 || ts[1] == 10000000));
  TAP_EXPECT_EQ(getres(2, ts), 0);
  TAP_EXPECT_TRUE(ts[0] == 0 && ts[1] == 1);
}

// The image moves only whole; calls through the moved entry still work.
void move_image() {
  if (no_image) return;
  const long to = 0x30000000;
  TAP_EXPECT_EQ(sys::call(NR_MREMAP, (long)(base - 0x4000), 0x2000, 0x2000, 3, to), -22);
  TAP_EXPECT_EQ(sys::call(NR_MREMAP, (long)base, 4096, 4096, 3, to), to);
  TAP_EXPECT_EQ(vcall(to + 0x540, sys::NR_GETPID), sys::call(sys::NR_GETPID));
  TAP_EXPECT_EQ(*(const unsigned char *)(to + 1), 'E');
}

struct round_trip {
  unsigned fcw, mxcsr;
  long kill_result;
  unsigned long flags_after;
  long esi;
};

round_trip raise_with(void *handler, unsigned long flags) {
  seen = {};
  TAP_EXPECT_EQ(set_handler(SIGUSR1, handler, flags), 0);
  unsigned short cw = 0x077f;
  unsigned m = 0x1f80 | 0x2000;  // round down
  asm volatile("fldcw %0\n\tldmxcsr %1" : : "m"(cw), "m"(m));
  round_trip r = {};
  long pid = sys::call(sys::NR_GETPID);
  long esi = 0x5a5a5a5a;
  asm volatile("int $0x80" : "=a"(r.kill_result), "+S"(esi) : "a"(NR_KILL), "b"(pid), "c"(SIGUSR1) : "memory");
  r.esi = esi;
  unsigned short cw2;
  asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(cw2), "=m"(r.mxcsr));
  r.fcw = cw2;
  asm volatile("pushfl\n\tpopl %0" : "=r"(r.flags_after));
  return r;
}

void handler_round_trips() {
  static const struct {
    unsigned long flags;
    void *handler;
    bool needs_xsave;
  } cases[] = {
      {0, (void *)handler_entry, false},
      {SA_SIGINFO, (void *)handler_entry, false},
      {SA_SIGINFO, (void *)handler_break_magic, true},
      {SA_SIGINFO, (void *)handler_flags, false},
  };
  for (auto &c : cases) {
    if (c.needs_xsave && !has_xsave()) continue;
    round_trip r = raise_with(c.handler, c.flags);
    TAP_EXPECT_EQ(seen.count, 1);
    TAP_EXPECT_EQ(seen.sig, SIGUSR1);
    TAP_EXPECT_EQ(r.kill_result, 0);
    TAP_EXPECT_EQ(r.esi, 0x5a5a5a5a);
    // The handler starts with the initial FPU state; its changes go.
    TAP_EXPECT_EQ(seen.fcw, 0x037f);
    TAP_EXPECT_EQ(seen.mxcsr & 0xffff, 0x1f80);
    TAP_EXPECT_EQ(r.fcw, 0x077f);
    TAP_EXPECT_EQ(r.mxcsr & 0xffff, 0x3f80);
    TAP_EXPECT_EQ(r.flags_after & 0x3200, 0x200);  // IF on, IOPL 0
    if (c.handler == (void *)handler_entry) {
      TAP_EXPECT_EQ((seen.esp + 4) % 16, 0);
      unsigned long frame = seen.esp;
      unsigned long want = no_image ? frame + (c.flags ? 260 : 724) : base + (c.flags ? 0x570 : 0x560);
      TAP_EXPECT_EQ(seen.frame_ret, want);
    }
    if (c.flags & SA_SIGINFO) {
      TAP_EXPECT_EQ(*(int *)seen.info, SIGUSR1);
      TAP_EXPECT_EQ(seen.uc_flags, has_xsave() ? 1 : 0);
    }
  }
}

// AVX state (-cpu max): the upper half of ymm0 survives a handler that
// clears every vector register.
bool has_avx() {
  unsigned d, c;
  cpuid1(&d, &c);
  if (!(c & (1u << 28)) || !(c & (1u << 27))) return false;
  unsigned lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (lo & 6) == 6;
}

extern "C" void avx_clobber(int) { asm volatile("vzeroall" ::: "memory"); }

void avx_state_kept() {
  if (!has_avx()) return;
  TAP_EXPECT_EQ(set_handler(SIGUSR1, (void *)avx_clobber, 0), 0);
  static unsigned in[8] __attribute__((aligned(32))) = {1, 2, 3, 4, 5, 6, 7, 8};
  static unsigned out[8] __attribute__((aligned(32)));
  asm volatile("vmovdqu %0, %%ymm0" : : "m"(in));
  sys::call(NR_KILL, sys::call(sys::NR_GETPID), SIGUSR1);
  asm volatile("vmovdqu %%ymm0, %0" : "=m"(out));
  bool same = true;
  for (int i = 0; i < 8; i++) same = same && out[i] == in[i];
  TAP_EXPECT_TRUE(same);
}

// A fault's context: trap 14, the user error bit, the address in cr2 and
// in the information.
struct fault_seen {
  unsigned trapno, err, cr2;
  unsigned long addr;
};
volatile fault_seen fault;

extern "C" void segv_handler(int, void *info, void *uc) {
  unsigned *sc = (unsigned *)uc + 5;
  fault.trapno = sc[12];
  fault.err = sc[13];
  fault.cr2 = sc[21];
  fault.addr = ((unsigned long *)info)[3];
  sys::exit(fault.trapno == 14 && (fault.err & 4) && fault.cr2 == 0x1234 && fault.addr == 0x1234 ? 0 : 1);
}

void page_fault_context() {
  int status = sys::run_child([](void *) -> int {
    set_handler(SIGSEGV, (void *)segv_handler, SA_SIGINFO);
    return *(volatile int *)0x1234;
  }, nullptr);
  TAP_EXPECT_EQ(exited(status), 0);
}

// Restarts: wait4 resumes with SA_RESTART and ends with -4 without it; a
// sleep with a handler always ends with -4.
extern "C" void count_handler(int) { seen.count++; }

long interrupted_call(unsigned long flags, bool sleep_call) {
  struct arg { unsigned long flags; bool sleep; } a = {flags, sleep_call};
  int status = sys::run_child([](void *p) -> int {
    auto *q = (arg *)p;
    set_handler(SIGUSR1, (void *)count_handler, q->flags);
    long parent = sys::call(sys::NR_GETPID);
    long sleeper = sys::fork();
    if (sleeper == 0) {
      long ts[2] = {0, 300000000};
      sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
      sys::exit(7);
    }
    long killer = sys::fork();
    if (killer == 0) {
      long ts[2] = {0, 50000000};
      sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
      sys::call(NR_KILL, parent, SIGUSR1);
      sys::exit(0);
    }
    long r;
    if (q->sleep) {
      long ts[2] = {2, 0};
      r = sys::call(sys::NR_NANOSLEEP, (long)ts, 0);
    } else {
      int st = 0;
      r = sys::wait4(sleeper, &st, 0);
      if (r == sleeper) r = 100 + exited(st);
    }
    sys::wait4(-1, nullptr, 0);
    sys::wait4(-1, nullptr, 0);
    return seen.count == 1 ? (int)(r < 0 ? 200 + r : r) : 255;
  }, &a);
  return exited(status);
}

void restarts() {
  TAP_EXPECT_EQ(interrupted_call(SA_RESTART, false), 107);  // the sleeper's status after the restart
  TAP_EXPECT_EQ(interrupted_call(0, false), 200 - 4);
  TAP_EXPECT_EQ(interrupted_call(SA_RESTART, true), 200 - 4);
}

// A signal on a full alternate stack: the frame does not fit, SIGSEGV.
void altstack_overflow() {
  int status = sys::run_child([](void *) -> int {
    static char stack[2048];
    struct { void *sp; int flags; unsigned long size; } ss = {stack, 0, sizeof(stack)};
    if (sys::call(NR_SIGALTSTACK, (long)&ss, 0)) return 1;
    // The handler raises the signal again on the same stack, until no frame fits.
    set_handler(SIGUSR1, (void *)+[](int) { sys::call(NR_KILL, sys::call(sys::NR_GETPID), SIGUSR1); },
                SA_ONSTACK | 0x40000000 /* SA_NODEFER */);
    sys::call(NR_KILL, sys::call(sys::NR_GETPID), SIGUSR1);
    return 2;
  }, nullptr);
  TAP_EXPECT_EQ(exited(status), -1000 - SIGSEGV);
}

// rt_sigreturn with a stack that holds no frame.
void bad_frame() {
  int status = sys::run_child([](void *) -> int {
    asm volatile("mov $0x100, %%esp\n\tint $0x80" : : "a"(NR_RT_SIGRETURN) : "memory");
    return 3;
  }, nullptr);
  TAP_EXPECT_EQ(exited(status), -1000 - SIGSEGV);
}

const tap::test_case cases[] = {
    {"auxv_entries", auxv_entries},
    {"vsyscall_entry", vsyscall_entry},
    {"unserved_data_pages", unserved_data_pages},
    {"time_functions", time_functions},
    {"move_image", move_image},
    {"handler_round_trips", handler_round_trips},
    {"avx_state_kept", avx_state_kept},
    {"page_fault_context", page_fault_context},
    {"restarts", restarts},
    {"altstack_overflow", altstack_overflow},
    {"bad_frame", bad_frame},
};

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  for (int i = 1; i < argc; i++)
    if (!sys::strcmp(argv[i], "novdso")) no_image = true;
  for (unsigned long *a = auxv; a[0]; a += 2) {
    if (a[0] == AT_SYSINFO_EHDR) base = a[1];
    if (a[0] == AT_SYSINFO) sysinfo = a[1];
  }
  tap::run("gate", cases, sizeof(cases) / sizeof(cases[0]));
}
