// Core dumps from user space, on tmpfs: the core file of a faulting child
// and its ELF notes, the wait status with the core bit, the process id
// suffix, the size limit, a "|" helper that reads the dump on its
// standard input, and the core of a process with three threads: the
// others stopped and waited for, each with its status and register notes.
// Run with two arguments the program is that helper.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_UNLINK = 10, NR_CHDIR = 12, NR_KILL = 37, NR_SETRLIMIT = 75, NR_STAT64 = 195, NR_LSEEK = 19,
};
constexpr int RLIMIT_CORE = 4;

void write_text(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  TAP_EXPECT_TRUE(fd >= 0);
  sys::write((int)fd, text, sys::strlen(text));
  sys::close((int)fd);
}

void set_core_limit(unsigned long limit) {
  unsigned long rl[2] = {limit, ~0ul};
  TAP_EXPECT_EQ(sys::call(NR_SETRLIMIT, RLIMIT_CORE, (long)rl), 0);
}

int fault(void *) {
  volatile int *nowhere = nullptr;
  asm("" : "+r"(nowhere));  // a store through a pointer the compiler cannot see is null
  *nowhere = 1;
  return 0;
}

// Runs a faulting child: its wait status.
int crash_child() {
  long pid = sys::fork();
  if (pid == 0) {
    fault(nullptr);
    sys::exit(0);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  return status;
}

static unsigned char core[256 * 1024];

long read_whole(const char *path) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long total = 0, n;
  while ((n = sys::read((int)fd, core + total, sizeof(core) - (size_t)total)) > 0) total += n;
  sys::close((int)fd);
  return total;
}

struct ehdr {
  unsigned char ident[16];
  unsigned short type, machine;
  unsigned version, entry, phoff, shoff, flags;
  unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct phdr {
  unsigned type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

void setup() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  sys::call(sys::NR_MKDIR, (long)"/cd", 0755);
  sys::call(sys::NR_MOUNT, (long)"none", (long)"/cd", (long)"tmpfs", 0, 0);
  TAP_EXPECT_EQ(sys::call(NR_CHDIR, (long)"/cd"), 0);
}

void core_file_and_notes() {
  setup();
  write_text("/proc/sys/kernel/core_pattern", "core");
  write_text("/proc/sys/kernel/core_uses_pid", "0");
  set_core_limit(~0ul);
  int status = crash_child();
  TAP_EXPECT_EQ(status, 0x80 | 11);
  long size = read_whole("/cd/core");
  TAP_EXPECT_TRUE(size > 4096);
  ehdr *eh = (ehdr *)core;
  TAP_EXPECT_EQ(eh->ident[0], 0x7f);
  TAP_EXPECT_EQ(eh->type, 4);
  TAP_EXPECT_EQ(eh->machine, 3);
  TAP_EXPECT_EQ(eh->phoff, 52u);
  TAP_EXPECT_TRUE(eh->phnum >= 2);
  phdr *ph = (phdr *)(core + 52);
  TAP_EXPECT_EQ(ph[0].type, 4u);
  TAP_EXPECT_EQ(ph[0].offset, 52u + 32u * eh->phnum);
  // The notes in order: status (144 bytes), process information (124), signal, auxv, files.
  static const unsigned types[] = {1, 3, 0x53494749, 6, 0x46494c45};
  static const unsigned sizes[] = {144, 124, 128, 0, 0};
  unsigned off = ph[0].offset;
  for (int i = 0; i < 5; i++) {
    unsigned *n = (unsigned *)(core + off);
    TAP_EXPECT_EQ(n[0], 5u);
    TAP_EXPECT_EQ(n[2], types[i]);
    TAP_EXPECT_EQ(sys::strcmp((const char *)(n + 3), "CORE"), 0);
    if (sizes[i]) TAP_EXPECT_EQ(n[1], sizes[i]);
    if (i == 0) TAP_EXPECT_EQ(*(int *)(core + off + 20), 11);                      // the signal
    if (i == 1) TAP_EXPECT_EQ(((char *)(core + off + 20))[1], 'R');               // the state letter
    if (i == 2) TAP_EXPECT_EQ(*(int *)(core + off + 20), 11);                      // the signal number
    off += 12 + 8 + ((n[1] + 3) & ~3u);
  }
  // Loadable headers follow in address order with the data after the notes, page aligned.
  TAP_EXPECT_EQ(ph[1].type, 1u);
  TAP_EXPECT_EQ(ph[1].offset % 4096, 0u);
  TAP_EXPECT_TRUE(ph[1].offset >= off);
  for (int i = 2; i < eh->phnum; i++) TAP_EXPECT_TRUE(ph[i].vaddr > ph[i - 1].vaddr);
}

void core_name_with_pid_and_limit() {
  setup();
  write_text("/proc/sys/kernel/core_pattern", "dump-%e");
  write_text("/proc/sys/kernel/core_uses_pid", "1");
  set_core_limit(~0ul);
  long pid = sys::fork();
  if (pid == 0) {
    fault(nullptr);
    sys::exit(0);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  char name[64];
  tap::format(name, sizeof(name), "/cd/dump-coredump.%ld", pid);
  TAP_EXPECT_TRUE(read_whole(name) > 4096);
  // With the process-id specifier no suffix is added; a 4096-byte limit cuts the dump short.
  write_text("/proc/sys/kernel/core_pattern", "small-%p");
  set_core_limit(4096);
  pid = sys::fork();
  if (pid == 0) {
    fault(nullptr);
    sys::exit(0);
  }
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  tap::format(name, sizeof(name), "/cd/small-%ld", pid);
  long size = read_whole(name);
  TAP_EXPECT_TRUE(size > 52 && size <= 4096);
  // A command name cannot leave the directory: "." and ".." start with '!', '/' becomes '!'.
  write_text("/proc/sys/kernel/core_pattern", "n-%e");
  write_text("/proc/sys/kernel/core_uses_pid", "0");
  static const char *const comms[][2] = {{"..", "/cd/n-!."}, {".", "/cd/n-!"}, {"a/b", "/cd/n-a!b"}};
  for (auto &c : comms) {
    pid = sys::fork();
    if (pid == 0) {
      sys::prctl(15, (long)c[0]);
      fault(nullptr);
      sys::exit(0);
    }
    sys::wait4(pid, &status, 0);
    TAP_EXPECT_TRUE(read_whole(c[1]) > 0);
  }
  // Below the format's smallest core nothing is written.
  set_core_limit(1000);
  write_text("/proc/sys/kernel/core_pattern", "none");
  TAP_EXPECT_EQ(crash_child(), 11);
  TAP_EXPECT_EQ(read_whole("/cd/none"), -2);
  write_text("/proc/sys/kernel/core_uses_pid", "0");
}

// The helper's line, if it has written it.
bool read_helper(char *got, size_t size) {
  long fd = sys::open("/cd/helper.out", sys::O_RDONLY);
  if (fd < 0) return false;
  long n = sys::read((int)fd, got, size - 1);
  sys::close((int)fd);
  if (n <= 0 || got[n - 1] != '\n') return false;
  got[n - 1] = 0;
  return true;
}

// The helper's line, once it has written it. With no pipe limit nothing waits for the helper
// and it ends at its own pace: up to a minute of 10 ms naps, so that a loaded host's slow helper
// still counts and a helper that never writes ends the case.
bool wait_for_helper(char *got, size_t size) {
  for (int i = 0; i < 6000; i++) {
    if (read_helper(got, size)) return true;
    struct { long s, ns; } ts = {0, 10000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  return false;
}

void pipe_helper() {
  setup();
  write_text("/proc/sys/kernel/core_pattern", "|/t/coredump %p  %s");
  set_core_limit(0);  // pipes ignore the limit
  long pid = sys::fork();
  if (pid == 0) {
    fault(nullptr);
    sys::exit(0);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  char expect[64];
  tap::format(expect, sizeof(expect), "%ld 11 ELF", pid);
  char got[64] = {};
  TAP_EXPECT_TRUE(wait_for_helper(got, sizeof(got)));
  TAP_EXPECT_EQ(sys::strcmp(got, expect), 0);
  // Only the template's white space splits arguments: a command name with a space stays one.
  // With a pipe limit the dumper waits until the helper has closed the pipe, which it does
  // only by exiting, after its line is written: the crashed child's reaping means it is there.
  sys::call(NR_UNLINK, (long)"/cd/helper.out");
  write_text("/proc/sys/kernel/core_pipe_limit", "1");
  write_text("/proc/sys/kernel/core_pattern", "|/t/coredump %e\t%s");
  pid = sys::fork();
  if (pid == 0) {
    sys::prctl(15, (long)"a b");  // PR_SET_NAME
    fault(nullptr);
    sys::exit(0);
  }
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  TAP_EXPECT_TRUE(read_helper(got, sizeof(got)));
  TAP_EXPECT_EQ(sys::strcmp(got, "a b 11 ELF"), 0);
  // With a pipe limit the dumper waits for the helper to finish: its line is there when the wait returns.
  sys::call(NR_UNLINK, (long)"/cd/helper.out");
  write_text("/proc/sys/kernel/core_pattern", "|/t/coredump %p %s");
  pid = sys::fork();
  if (pid == 0) {
    fault(nullptr);
    sys::exit(0);
  }
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  tap::format(expect, sizeof(expect), "%ld 11 ELF", pid);
  TAP_EXPECT_TRUE(read_helper(got, sizeof(got)));
  TAP_EXPECT_EQ(sys::strcmp(got, expect), 0);
  write_text("/proc/sys/kernel/core_pipe_limit", "0");
  write_text("/proc/sys/kernel/core_pattern", "core");
}

// More than 0xffff program headers: the count moves to a section header at the end.
int many_areas(void *) {
  constexpr long PAGES = 70000;
  long base = sys::call6(192, 0, PAGES * 4096, 0, 0x22, -1, 0);  // mmap2: PROT_NONE, private anonymous
  if ((unsigned long)base > 0xfffff000ul) return 2;
  for (long i = 0; i < PAGES; i += 2) sys::call(125, base + i * 4096, 4096, 1);  // mprotect: every other page readable
  fault(nullptr);
  return 0;
}

void extended_numbering() {
  setup();
  write_text("/proc/sys/vm/max_map_count", "200000");
  write_text("/proc/sys/kernel/core_pattern", "many");
  set_core_limit(~0ul);
  int status = sys::run_child(many_areas, nullptr);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  long fd = sys::open("/cd/many", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  ehdr eh = {};
  TAP_EXPECT_EQ(sys::read((int)fd, &eh, sizeof(eh)), (long)sizeof(eh));
  TAP_EXPECT_EQ(eh.phnum, 0xffff);
  TAP_EXPECT_EQ(eh.shnum, 1);
  TAP_EXPECT_EQ(eh.shentsize, 40);
  unsigned sh[10] = {};
  TAP_EXPECT_EQ(sys::call(NR_LSEEK, fd, (long)eh.shoff, 0), (long)eh.shoff);
  TAP_EXPECT_EQ(sys::read((int)fd, sh, sizeof(sh)), 40);
  TAP_EXPECT_EQ(sh[5], 1u);                 // size field
  TAP_EXPECT_TRUE(sh[7] > 70000 && sh[7] < 70100);  // the real header count
  TAP_EXPECT_EQ(sys::read((int)fd, sh, 4), 0);      // nothing after it
  // An area that dumps nothing still has its header, with its memory size.
  phdr ph[3] = {};
  sys::call(NR_LSEEK, fd, 52 + 32, 0);
  TAP_EXPECT_EQ(sys::read((int)fd, ph, sizeof(ph)), (long)sizeof(ph));
  bool zero_sized = false;
  for (int i = 0; i < 3; i++)
    if (ph[i].filesz == 0 && ph[i].memsz >= 4096) zero_sized = true;
  TAP_EXPECT_TRUE(zero_sized);
  sys::close((int)fd);
  sys::call(NR_UNLINK, (long)"/cd/many");
  write_text("/proc/sys/kernel/core_pattern", "core");
}

// The process-information record keeps 79 bytes of the arguments, zeros shown as spaces.
void long_arguments() {
  setup();
  write_text("/proc/sys/kernel/core_pattern", "args");
  set_core_limit(~0ul);
  long pid = sys::fork();
  if (pid == 0) {
    const char *argv[] = {"/t/coredump", "crash", "0123456789012345678901234567890123456789",
                          "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz", nullptr};
    const char *envp[] = {nullptr};
    sys::execve("/t/coredump", argv, envp);
    sys::exit(9);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  TAP_EXPECT_TRUE(read_whole("/cd/args") > 4096);
  ehdr *eh = (ehdr *)core;
  phdr *ph = (phdr *)(core + 52);
  unsigned off = ph[0].offset;
  unsigned *n = (unsigned *)(core + off);
  off += 12 + 8 + ((n[1] + 3) & ~3u);  // past the status note
  n = (unsigned *)(core + off);
  TAP_EXPECT_EQ(n[2], 3u);
  const char *args = (const char *)(core + off + 20 + 44);
  static const char want[] =
      "/t/coredump crash 0123456789012345678901234567890123456789 abcdefghijklmnopqrstu";
  TAP_EXPECT_EQ(sys::strlen(args), 79u);
  bool same = true;
  for (int i = 0; i < 79; i++) same = same && args[i] == want[i];
  TAP_EXPECT_TRUE(same);
  TAP_EXPECT_EQ(sys::strcmp((const char *)(core + off + 20 + 28), "coredump"), 0);  // the command name
  TAP_EXPECT_TRUE(eh->phnum >= 2);
  write_text("/proc/sys/kernel/core_pattern", "core");
}

// An area advised "do not dump" is in the core with no bytes; its neighbour
// of the same size, dumped, carries its data.
void dontdump_area_left_out() {
  setup();
  write_text("/proc/sys/kernel/core_pattern", "core");
  write_text("/proc/sys/kernel/core_uses_pid", "0");
  set_core_limit(~0ul);
  constexpr long NR_MMAP2 = 192, NR_MADVISE = 219;
  long p = sys::call6(NR_MMAP2, 0, 4 * 4096, 3, 0x22, -1, 0);
  for (int i = 0; i < 4 * 4096; i += 4096) *(volatile char *)(p + i) = 'd';
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, 2 * 4096, 16), 0);  // the first two pages
  int status = crash_child();
  TAP_EXPECT_EQ(status, 0x80 | 11);
  TAP_EXPECT_TRUE(read_whole("/cd/core") > 4096);
  ehdr *eh = (ehdr *)core;
  phdr *ph = (phdr *)(core + 52);
  int found = 0;
  for (int i = 1; i < eh->phnum; i++) {
    if (ph[i].vaddr == (unsigned)p) {
      TAP_EXPECT_EQ(ph[i].filesz, 0u);
      TAP_EXPECT_EQ(ph[i].memsz, 2u * 4096);
      found++;
    }
    if (ph[i].vaddr == (unsigned)p + 2 * 4096) {
      TAP_EXPECT_EQ(ph[i].filesz, 2u * 4096);
      found++;
    }
  }
  TAP_EXPECT_EQ(found, 2);
  sys::call(91, p, 4 * 4096);
}

// Threads that spin in user space with a mark of their own in eax until the dump stops them.
struct spinner {
  alignas(16) unsigned char stack[8192];
  volatile int tid;
};
spinner spinners[2];

int spin(void *arg) {
  spinner *sp = (spinner *)arg;
  sp->tid = (int)sys::call(sys::NR_GETTID);
  unsigned mark = 0x5eed0000u + (unsigned)(sp - spinners) + 1;
  asm volatile("1: jmp 1b" : : "a"(mark));
  return 0;
}

// The status notes of a three-thread core: one per thread, the dumper's first and followed by the
// process notes (only there), each other thread's carrying the registers it spun with.
void threads_in_core() {
  setup();
  write_text("/proc/sys/kernel/core_pattern", "core-threads");
  write_text("/proc/sys/kernel/core_uses_pid", "0");
  set_core_limit(~0ul);
  long pid = sys::fork();
  if (pid == 0) {
    constexpr long flags = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;  // VM FS FILES SIGHAND THREAD
    for (spinner &sp : spinners) {
      sp.tid = 0;
      if (thread_spawn(flags, sp.stack + sizeof(sp.stack), spin, &sp) < 0) sys::exit(1);
      while (!sp.tid) sys::call(158);  // sched_yield until the thread runs
    }
    fault(nullptr);
    sys::exit(0);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  TAP_EXPECT_EQ(status, 0x80 | 11);
  long size = read_whole("/cd/core-threads");
  TAP_EXPECT_TRUE(size > 4096);
  if (size <= 4096) return;
  ehdr *eh = (ehdr *)core;
  phdr *ph = (phdr *)(core + eh->phoff);
  TAP_EXPECT_EQ(ph[0].type, 4u);
  struct status_note {
    int pid;
    unsigned eax;
    int index;
  } statuses[4] = {};
  int nstatus = 0, index = 0, process_notes = 0, process_after_first = 0;
  for (unsigned off = ph[0].offset; off < ph[0].offset + ph[0].filesz; index++) {
    unsigned *n = (unsigned *)(core + off);
    const unsigned char *desc = core + off + 12 + ((n[0] + 3) & ~3u);
    if (n[2] == 1 && nstatus < 4) statuses[nstatus++] = {*(int *)(desc + 24), *(unsigned *)(desc + 72 + 6 * 4), index};
    if (n[2] == 3 || n[2] == 6 || n[2] == 0x53494749 || n[2] == 0x46494c45) {
      process_notes++;
      if (nstatus == 1) process_after_first++;
    }
    off += 12 + ((n[0] + 3) & ~3u) + ((n[1] + 3) & ~3u);
  }
  TAP_EXPECT_EQ(nstatus, 3);
  TAP_EXPECT_EQ(statuses[0].index, 0);
  TAP_EXPECT_EQ(statuses[0].pid, (int)pid);  // the faulting thread dumps
  TAP_EXPECT_EQ(process_notes, 4);
  TAP_EXPECT_EQ(process_after_first, 4);
  int marked = 0;
  for (int i = 1; i < nstatus; i++) {
    unsigned k = statuses[i].eax - 0x5eed0000u;
    if (k >= 1 && k <= 2 && statuses[i].pid != (int)pid && statuses[i].pid > 0) marked |= 1 << k;
  }
  TAP_EXPECT_EQ(marked, 6);  // both spinners, each with its own mark
}

// A faulting child that first gave up the administrator's identity (its space then dumps
// by the "suid_dumpable" mode): its wait status.
int crash_child_as_user() {
  long pid = sys::fork();
  if (pid == 0) {
    constexpr long NR_SETRESUID32 = 208;
    if (sys::call(NR_SETRESUID32, 1000, 1000, 1000)) sys::exit(99);
    fault(nullptr);
    sys::exit(0);
  }
  int status = 0;
  sys::wait4(pid, &status, 0);
  return status;
}

// With fs.suid_dumpable 2 such a dump goes only to a fully qualified name, is created by
// the administrator with mode 0600, and never over a file that is already there; an
// ordinary dump replaces that file.
void suid_safe_dump() {
  setup();
  write_text("/proc/sys/kernel/core_uses_pid", "0");
  write_text("/proc/sys/kernel/core_pattern", "relative");
  write_text("/proc/sys/fs/suid_dumpable", "2");
  set_core_limit(~0ul);
  TAP_EXPECT_EQ(crash_child_as_user(), 11);
  TAP_EXPECT_EQ(read_whole("/cd/relative"), -2);
  write_text("/proc/sys/kernel/core_pattern", "/cd/safe");
  TAP_EXPECT_EQ(crash_child_as_user(), 0x80 | 11);
  unsigned st[32] = {};
  TAP_EXPECT_EQ(sys::call(NR_STAT64, (long)"/cd/safe", (long)st), 0);
  TAP_EXPECT_EQ(st[4] & 07777, 0600u);  // st_mode
  TAP_EXPECT_EQ(st[6], 0u);             // st_uid
  TAP_EXPECT_EQ(crash_child_as_user(), 11);  // the name is taken
  TAP_EXPECT_EQ(crash_child(), 0x80 | 11);   // unlinked first, then written
  write_text("/proc/sys/fs/suid_dumpable", "0");
  write_text("/proc/sys/kernel/core_pattern", "core");
}

const tap::test_case cases[] = {
    {"threads_in_core", threads_in_core},
    {"core_file_and_notes", core_file_and_notes},
    {"dontdump_area_left_out", dontdump_area_left_out},
    {"extended_numbering", extended_numbering},
    {"long_arguments", long_arguments},
    {"core_name_with_pid_and_limit", core_name_with_pid_and_limit},
    {"pipe_helper", pipe_helper},
    {"suid_safe_dump", suid_safe_dump},
};

// The helper: reads the dump from its standard input and records its arguments and the magic.
int helper(char **argv) {
  static unsigned char buf[65536];
  long total = 0, n;
  bool elf = false;
  while ((n = sys::read(0, buf, sizeof(buf))) > 0) {
    if (!total && n >= 4) elf = buf[0] == 0x7f && buf[1] == 'E' && buf[2] == 'L' && buf[3] == 'F';
    total += n;
  }
  char line[64];
  tap::format(line, sizeof(line), "%s %s %s\n", argv[1], argv[2], elf && total > 4096 ? "ELF" : "bad");
  long fd = sys::open("/cd/helper.tmp", sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  sys::write((int)fd, line, sys::strlen(line));
  sys::close((int)fd);
  sys::call(38, (long)"/cd/helper.tmp", (long)"/cd/helper.out");
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc == 3) return helper(argv);
  if (argc > 3) return fault(nullptr);
  tap::run("coredump", cases, sizeof(cases) / sizeof(cases[0]));
}
