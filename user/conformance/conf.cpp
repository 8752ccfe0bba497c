// The conformance suite's runner and its shared checks, and the entry
// area: unknown and unhandled slots, the registers kept across a call, and
// the generated check that every slot with a handler has a case.
#include "conf.h"
#include "slots.h"

namespace conf {

unsigned long vsyscall;

unsigned long unmapped() {
  static unsigned long addr;
  if (!addr) {
    long p = sc(192, 0, 4096, 3, 0x22, -1, 0);  // mmap2: private anonymous
    sc(91, p, 4096);
    addr = (unsigned long)p;
  }
  return addr;
}

bool mem_eq(const void *a, const void *b, size_t n) {
  const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
  for (size_t i = 0; i < n; i++)
    if (x[i] != y[i]) return false;
  return true;
}

bool str_has(const char *s, const char *part) {
  size_t n = sys::strlen(part);
  for (; *s; s++)
    if (mem_eq(s, part, n)) return true;
  return !*part;
}

void write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  TAP_EXPECT_TRUE(fd >= 0);
  sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
}

bool guard_check(const unsigned char *buf, size_t size) {
  bool written = false, kept = true;
  for (size_t i = 0; i < size; i++) written |= buf[i] != 0xa5;
  for (size_t i = size; i < size + 64; i++) kept &= buf[i] == 0xa5;
  TAP_EXPECT_TRUE(written);
  return TAP_EXPECT_TRUE(kept) && written;
}

void fault_rows(const fault_row *rows, int count) {
  long fds[4];
  fds[0] = sys::open("/c/fault-file", sys::O_RDWR | sys::O_CREAT, 0644);
  sys::write((int)fds[0], "0123456789", 10);
  fds[1] = sys::open("/c", sys::O_RDONLY | O_DIRECTORY);
  int pipe_fds[2] = {-1, -1};
  sc(42, (long)pipe_fds);
  sys::write(pipe_fds[1], "x", 1);
  fds[2] = pipe_fds[0];
  fds[3] = pipe_fds[1];
  for (int i = 0; i < count; i++) {
    const fault_row &r = rows[i];
    const unsigned long bad[] = {unmapped(), KERNEL_ADDR, 0};
    for (int k = 0; k < (r.null_refused ? 3 : 2); k++) {
      long a[6];
      for (int j = 0; j < 6; j++) a[j] = r.a[j] <= FD && r.a[j] >= PIPE_W ? fds[FD - r.a[j]] : r.a[j];
      a[(int)r.which] = (long)bad[k];
      sc(19, fds[0], 0, 0);  // reads start at the data
      long ret = sc(r.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
      if (!TAP_EXPECT_EQ(ret, -14)) {
        char note[80];
        tap::format(note, sizeof(note), "# slot %d argument %d = 0x%lx\n", r.nr, r.which, bad[k]);
        sys::print(note);
      }
    }
  }
  for (long fd : fds) sys::close((int)fd);
}

}  // namespace conf

using namespace conf;

namespace {

// Slots without a handler, and those configured out, give -ENOSYS whatever
// the arguments; so do numbers past the table.
void no_handler_slots() {
  const long junk[] = {0, -1, (long)KERNEL_ADDR, (long)unmapped(), 1};
  for (const slot_info &s : table_slots) {
    if (s.kind == 1) continue;
    for (long j : junk)
      if (!TAP_EXPECT_EQ(sc(s.nr, j, j, j, j, j, j), -38)) {
        char note[64];
        tap::format(note, sizeof(note), "# slot %d\n", s.nr);
        sys::print(note);
      }
  }
  const long beyond[] = {table_slot_count, 441, (long)0x80000000UL, (long)0xffffffffUL, 1000};
  for (long nr : beyond) TAP_EXPECT_EQ(sc(nr, 1, 2, 3, 4, 5, 6), -38);
}

}  // namespace

// The entry registers_kept calls: __kernel_vsyscall, or a stub around int 0x80.
extern "C" {
unsigned long conf_entry;
void conf_int80_entry();
}
asm(".text\nconf_int80_entry:\n\tint $0x80\n\tret\n");

namespace {

// Every register but EAX comes back as it went in, after a call that
// succeeds and after one the table refuses.
void registers_kept() {
  conf_entry = vsyscall ? vsyscall : (unsigned long)conf_int80_entry;
  const long list2[] = {20L, 441L, 17L};
  for (long nr : list2) {
    unsigned long out[7];
    out[6] = (unsigned long)nr;
    asm volatile(
        "push %%ebp\n\t"
        "push %%eax\n\t"
        "movl 24(%%eax), %%eax\n\t"
        "movl $0x11111111, %%ebx\n\tmovl $0x22222222, %%ecx\n\tmovl $0x33333333, %%edx\n\t"
        "movl $0x44444444, %%esi\n\tmovl $0x55555555, %%edi\n\tmovl $0x66666666, %%ebp\n\t"
        "call *conf_entry\n\t"
        "xchgl (%%esp), %%eax\n\t"  // eax: the output array
        "movl %%ebx, 0(%%eax)\n\tmovl %%ecx, 4(%%eax)\n\tmovl %%edx, 8(%%eax)\n\t"
        "movl %%esi, 12(%%eax)\n\tmovl %%edi, 16(%%eax)\n\tmovl %%ebp, 20(%%eax)\n\t"
        "pop %%eax\n\t"
        "pop %%ebp"
        :
        : "a"(out)
        : "ebx", "ecx", "edx", "esi", "edi", "memory");
    const unsigned long want[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
    for (int i = 0; i < 6; i++) TAP_EXPECT_EQ(out[i], want[i]);
  }
}

const area *const areas[] = {&area_files,  &area_attrs, &area_dirs, &area_process, &area_signals, &area_names,
                             &area_memory, &area_pipes, &area_ids,  &area_times,   &area_ipc,     &area_sockets,
                             &area_events, &area_sched,   &area_notify};

bool covered(int nr) {
  for (const area *a : areas)
    for (int i = 0; i < a->count; i++)
      for (const char *p = a->cases[i].slots; *p;) {
        while (*p == ' ') p++;
        if (!*p) break;
        long v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
        if (v == nr) return true;
      }
  return false;
}

// Generated from the slot list: each slot with a handler has a case.
void every_slot_has_a_case() {
  for (const slot_info &s : table_slots) {
    if (s.kind != 1 || covered(s.nr)) continue;
    char note[80];
    tap::format(note, sizeof(note), "# slot %d (%s) has no case\n", s.nr, s.name);
    sys::print(note);
    TAP_EXPECT_TRUE(false);
  }
}

unsigned long sysinfo;  // AT_SYSINFO, 0 without the image
int first_pass_cases;

// Each case gets a fresh ramfs at /c as its working directory; the second
// pass goes through __kernel_vsyscall.
void fresh_scratch() {
  if (tap::current_case >= first_pass_cases) vsyscall = sysinfo;
  sc(52, (long)"/c", 2);  // detach what an earlier case left
  sc(21, (long)"none", (long)"/c", (long)"ramfs", 0, 0);
  sc(12, (long)"/c");
}

void sysenter_unmapped_stack();

tap::test_case all[512];
char pass_names[256][48];
const conf_case entry_cases[] = {
    {"no_handler_slots", no_handler_slots, ""},
    {"registers_kept", registers_kept, "20"},
    {"every_slot_has_a_case", every_slot_has_a_case, ""},
    {"sysenter_unmapped_stack", sysenter_unmapped_stack, ""},
};

}  // namespace

// SYSENTER with the stack pointer on an unmapped page: the entry cannot
// read the caller's saved registers and answers -EFAULT; the landing code
// then faults popping them, and a SIGSEGV handler on the alternate stack
// reports the eax it found.
extern "C" void sysenter_fault_handler(int sig, void *info, unsigned char *uc) {
  sys::exit((int)-*(long *)(uc + 64));  // the context's eax
}

namespace {

void sysenter_unmapped_stack() {
  const unsigned char *entry = (const unsigned char *)sysinfo;
  if (!entry || !(entry[3] == 0x89 && entry[4] == 0xe5 && entry[5] == 0x0f && entry[6] == 0x34)) return;
  int status = sys::run_child([](void *) -> int {
    static char alt[8192];
    struct { void *sp; int flags; unsigned long size; } ss = {alt, 0, sizeof(alt)};
    sc(186, (long)&ss, 0);
    struct { void *handler; unsigned long flags; void *restorer; unsigned long long mask; } act = {
        (void *)sysenter_fault_handler, 0x08000004UL, nullptr, 0};  // on the alternate stack, with information
    sc(174, 11, (long)&act, 0, 8);
    unsigned long sp = unmapped() + 2048, target = sysinfo + 3;
    asm volatile("movl %0, %%esp\n\tmovl $20, %%eax\n\tjmp *%1" : : "r"(sp), "r"(target) : "eax", "memory");
    return 0;
  }, nullptr);
  TAP_EXPECT_EQ(status, 14 << 8);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  sys::call(sys::NR_MKDIR, (long)"/c", 0755);
  tap::before_each = fresh_scratch;
  int n = 0;
  // An init argument picks one case by name.
  const char *only = argc > 1 ? argv[1] : nullptr;
  for (const conf_case &c : entry_cases)
    if (!only || !sys::strcmp(only, c.name)) all[n++] = {c.name, c.fn};
  for (const area *a : areas)
    for (int i = 0; i < a->count; i++)
      if (!only || !sys::strcmp(only, a->cases[i].name)) all[n++] = {a->cases[i].name, a->cases[i].fn};
  first_pass_cases = n;
  for (unsigned long *a = auxv; a[0]; a += 2)
    if (a[0] == 32) sysinfo = a[1];
  for (int i = 0; sysinfo && i < first_pass_cases; i++) {
    tap::format(pass_names[i], sizeof(pass_names[i]), "vsyscall.%s", all[i].name);
    all[n++] = {pass_names[i], all[i].fn};
  }
  tap::run("conformance", all, n);
}
