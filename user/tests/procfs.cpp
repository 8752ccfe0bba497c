// The per-process directories of /proc seen from user space: the 52 fields
// of "stat" and the ones hidden from an unprivileged reader, a zombie's
// state, "status" memory lines growing with touched pages, "maps" names,
// another user's environment refused, descriptor links of a pipe, the
// small settings files, and exec through /proc/self/exe.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_PIPE = 42, NR_GETPPID = 64, NR_GETPGRP = 65, NR_READLINK = 85, NR_GETSID = 147, NR_MMAP2 = 192,
  NR_GETDENTS64 = 220,
};
constexpr long P = 4096;

long mmap_anon(long len) {
  long ret;
  asm volatile("push %%ebp\n\txor %%ebp, %%ebp\n\tint $0x80\n\tpop %%ebp"
               : "=a"(ret)
               : "a"(NR_MMAP2), "b"(0), "c"(len), "d"(3), "S"(0x22), "D"(-1)
               : "memory");
  return ret;
}

size_t length(const char *s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}
bool starts(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}
// The first occurrence of needle in text, or null.
const char *find(const char *text, const char *needle) {
  for (; *text; text++)
    if (starts(text, needle)) return text;
  return nullptr;
}

using text::slurp;

long write_file(const char *path, const char *text) {
  long fd = sys::open(path, sys::O_WRONLY);
  if (fd < 0) return fd;
  long n = sys::write((int)fd, text, length(text));
  sys::close((int)fd);
  return n;
}

// The stat line split at spaces; field 2 (the name) is taken whole between its parentheses.
struct stat_fields {
  char line[1024];
  const char *field[60];
  int count;
};

int split_stat(const char *path, stat_fields *s) {
  if (slurp(path, s->line, sizeof(s->line)) <= 0) return -1;
  s->count = 0;
  char *p = s->line;
  while (*p && *p != '\n' && s->count < 60) {
    s->field[s->count++] = p;
    if (*p == '(') {
      while (*p && *p != ')') p++;
      if (*p) p++;
    } else {
      while (*p && *p != ' ' && *p != '\n') p++;
    }
    if (*p == ' ' || *p == '\n') *p++ = 0;
  }
  return s->count;
}

long num(const char *s) { return sys::parse_long(s); }
// Addresses above 2 GiB do not fit a long.
unsigned long unum(const char *s) {
  unsigned long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned long)(*s++ - '0');
  return v;
}

char *path_of(char *buf, const char *fmt, long pid) {
  tap::format(buf, 64, fmt, pid);
  return buf;
}

void stat_has_52_fields_in_order() {
  static stat_fields s;
  TAP_EXPECT_EQ(split_stat("/proc/self/stat", &s), 52);
  TAP_EXPECT_EQ(num(s.field[0]), sys::call(sys::NR_GETPID));
  TAP_EXPECT_EQ(sys::strcmp(s.field[1], "(procfs)"), 0);
  TAP_EXPECT_EQ(s.field[2][0], 'R');
  TAP_EXPECT_EQ(num(s.field[3]), sys::call(NR_GETPPID));
  // Group and session: compared when the identity calls exist (-38 before).
  long pgrp = sys::call(NR_GETPGRP), sid = sys::call(NR_GETSID, 0);
  if (pgrp != -38) TAP_EXPECT_EQ(num(s.field[4]), pgrp);
  if (sid != -38) TAP_EXPECT_EQ(num(s.field[5]), sid);
  TAP_EXPECT_EQ(num(s.field[19]), 1);  // one thread
  // The reader may see its own layout: code and arguments are shown.
  TAP_EXPECT_TRUE(unum(s.field[25]) > 1 && unum(s.field[26]) > unum(s.field[25]));
  TAP_EXPECT_TRUE(unum(s.field[47]) > 0 && unum(s.field[48]) > unum(s.field[47]));
  // The thread's own file names the same task.
  char path[64];
  static stat_fields t;
  TAP_EXPECT_EQ(split_stat(path_of(path, "/proc/self/task/%ld/stat", sys::call(sys::NR_GETTID)), &t), 52);
  TAP_EXPECT_EQ(num(t.field[0]), sys::call(sys::NR_GETTID));
}

int sleep_forever(void *) {
  for (;;) {
    struct { long s, ns; } t = {1, 0};
    sys::call(sys::NR_NANOSLEEP, (long)&t, 0);
  }
}

// Counts the names of a directory that are not "." or "..", and whether `want` is among them.
int list_names(const char *path, const char *want, bool *found) {
  long dir = sys::open(path, 0x10000);
  if (dir < 0) return (int)dir;
  static char ents[4096];
  int names = 0;
  *found = false;
  for (long got; (got = sys::call(NR_GETDENTS64, dir, (long)ents, sizeof(ents))) > 0;) {
    for (long off = 0; off < got; off += *(unsigned short *)(ents + off + 16)) {
      const char *name = ents + off + 19;
      if (!sys::strcmp(name, ".") || !sys::strcmp(name, "..")) continue;
      names++;
      if (!sys::strcmp(name, want)) *found = true;
    }
  }
  sys::close((int)dir);
  return names;
}

// Run as the set-user-id copy (effective user 1000, no capabilities) with the parent's id.
int unprivileged_reads_stat(long parent) {
  char path[64];
  static stat_fields s;
  if (split_stat(path_of(path, "/proc/%ld/stat", parent), &s) != 52) return 11;
  if (unum(s.field[25]) != 1 || unum(s.field[26]) != 1) return 12;
  for (int i = 27; i < 30; i++)
    if (unum(s.field[i]) != 0) return 13;
  for (int i = 44; i < 52; i++)
    if (unum(s.field[i]) != 0) return 14;
  // Its own file is not hidden from it.
  if (split_stat("/proc/self/stat", &s) != 52 || unum(s.field[25]) == 1) return 15;
  return 0;
}

int unprivileged_reads_environ(long parent) {
  char path[64];
  if (sys::open(path_of(path, "/proc/%ld/environ", parent), sys::O_RDONLY) != -13) return 22;
  if (sys::open(path_of(path, "/proc/%ld/mem", parent), sys::O_RDONLY) != -13) return 23;
  // A set-user-id image is not dumpable: its own files belong to root now.
  if (sys::open("/proc/self/environ", sys::O_RDONLY) != -13) return 24;
  return 0;
}

// Under "hidepid" 1 another user's process is listed but closed, under 2 it is absent (the reader,
// of group 0, is outside the mounts' group 5).
int unprivileged_under_hidepid(long parent) {
  char path[64], name[16];
  tap::format(name, sizeof(name), "%ld", parent);
  bool found = false;
  if (list_names("/proc_h1", name, &found) <= 0 || !found) return 30;
  if (sys::open(path_of(path, "/proc_h1/%ld/stat", parent), sys::O_RDONLY) != -1) return 31;
  if (list_names("/proc_h2", name, &found) <= 0 || found) return 32;
  if (sys::open(path_of(path, "/proc_h2/%ld/stat", parent), sys::O_RDONLY) != -2) return 33;
  // Its own directory stays open to it.
  if (sys::open("/proc_h2/self/stat", sys::O_RDONLY) < 0) return 34;
  return 0;
}

// Runs the set-user-id copy of this program with a mode word and this process's id: its exit status.
int run_unprivileged(const char *mode) {
  static char pid[16];
  tap::format(pid, sizeof(pid), "%ld", sys::call(sys::NR_GETPID));
  static const char *argv[4];
  argv[0] = "unprivileged";
  argv[1] = mode;
  argv[2] = pid;
  argv[3] = nullptr;
  return sys::run_child([](void *) -> int {
    static const char *const envp[] = {"K=V", nullptr};
    return 100 + (int)-sys::execve("/f/suid_procfs", argv, envp);
  }, nullptr);
}

void stat_hides_fields_from_unprivileged_reader() { TAP_EXPECT_EQ(run_unprivileged("stat"), 0); }

void hidepid_mounts() {
  static const char *const mounts[][2] = {{"/proc_h1", "hidepid=1,gid=5"}, {"/proc_h2", "hidepid=invisible,gid=5"}};
  for (auto &m : mounts) {
    TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)m[0], 0555), 0);
    TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"proc", (long)m[0], (long)"proc", 0, (long)m[1]), 0);
  }
  TAP_EXPECT_EQ(run_unprivileged("hidepid"), 0);
}

void zombie_child_state() {
  long pid = sys::fork();
  if (pid == 0) sys::exit(3);
  char path[64], buf[2048];
  static stat_fields s;
  path_of(path, "/proc/%ld/stat", pid);
  // Wait until the child has exited (it stays unreaped).
  for (int i = 0; i < 1000 && !(split_stat(path, &s) > 2 && s.field[2][0] == 'Z'); i++) {
    struct { long s, ns; } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_EQ(s.field[2][0], 'Z');
  TAP_EXPECT_TRUE(slurp(path_of(path, "/proc/%ld/status", pid), buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(find(buf, "State:\tZ (zombie)\n") != nullptr);
  long dir = sys::open(path_of(path, "/proc/%ld", pid), 0x10000);
  TAP_EXPECT_TRUE(dir >= 0);
  int status = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  // Reaped: the name is gone and the directory still open lists nothing.
  TAP_EXPECT_EQ(sys::open(path_of(path, "/proc/%ld/stat", pid), sys::O_RDONLY), -2);
  static char ents[1024];
  TAP_EXPECT_EQ(sys::call(NR_GETDENTS64, dir, (long)ents, sizeof(ents)), -2);
  sys::close((int)dir);
}

// A child asleep in nanosleep is in a known wait channel (field 35 is 1);
// the reader itself, running, is in none.
void sleeper_has_a_wait_channel() {
  long pid = sys::fork();
  if (pid == 0) {
    struct { long s, ns; } ts = {10, 0};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
    sys::exit(0);
  }
  char path[64];
  static stat_fields s;
  path_of(path, "/proc/%ld/stat", pid);
  for (int i = 0; i < 1000 && !(split_stat(path, &s) > 34 && s.field[2][0] == 'S'); i++) {
    struct { long s, ns; } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_EQ(s.field[2][0], 'S');
  TAP_EXPECT_EQ(num(s.field[34]), 1);
  TAP_EXPECT_EQ(split_stat("/proc/self/stat", &s), 52);
  TAP_EXPECT_EQ(num(s.field[34]), 0);
  sys::call(37, pid, 9);  // kill
  int status = 0;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
}

// A child blocked in read on a pipe: "syscall" shows number 3 with the
// descriptor, buffer and count it passed.
void child_blocked_in_read_syscall() {
  int fds[2];
  if (!TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)fds), 0)) return;
  static char child_buf[100];
  long pid = sys::fork();
  if (pid == 0) {
    sys::read(fds[0], child_buf, 77);
    sys::exit(0);
  }
  char path[64], line[160] = {};
  path_of(path, "/proc/%ld/syscall", pid);
  static stat_fields s;
  char stat_path[64];
  path_of(stat_path, "/proc/%ld/stat", pid);
  for (int i = 0; i < 1000 && !(split_stat(stat_path, &s) > 2 && s.field[2][0] == 'S'); i++) {
    struct { long s, ns; } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_TRUE(slurp(path, line, sizeof(line)) > 0);
  char expect[64];
  tap::format(expect, sizeof(expect), "3 0x%x 0x%lx 0x4d ", fds[0], (unsigned long)child_buf);
  if (!TAP_EXPECT_TRUE(starts(line, expect))) sys::print(line);
  sys::write(fds[1], "x", 1);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
  sys::close(fds[0]);
  sys::close(fds[1]);
}

// The value of a status line right-aligned in 8 characters.
long status_kb(const char *name) {
  static char buf[2048];
  if (slurp("/proc/self/status", buf, sizeof(buf)) <= 0) return -1;
  const char *line = find(buf, name);
  if (!line) return -2;
  line += length(name);
  while (*line == ' ' || *line == '\t') line++;
  return num(line);
}

void status_lines_in_order() {
  static char buf[4096], names[1024];
  TAP_EXPECT_TRUE(slurp("/proc/self/status", buf, sizeof(buf)) > 0);
  size_t n = 0;
  for (const char *line = buf; *line; ) {
    const char *p = line;
    while (*p && *p != ':' && *p != '\n') names[n++] = *p++;
    names[n++] = ' ';
    while (*p && *p != '\n') p++;
    line = *p ? p + 1 : p;
  }
  names[n] = 0;
  TAP_EXPECT_EQ(sys::strcmp(names,
                            "Name Umask State Tgid Ngid Pid PPid TracerPid Uid Gid FDSize Groups NStgid NSpid NSpgid "
                            "NSsid VmPeak VmSize VmLck VmPin VmHWM VmRSS RssAnon RssFile RssShmem VmData VmStk VmExe "
                            "VmLib VmPTE VmSwap CoreDumping THP_enabled Threads SigQ SigPnd ShdPnd SigBlk SigIgn "
                            "SigCgt CapInh CapPrm CapEff CapBnd CapAmb NoNewPrivs Seccomp Seccomp_filters "
                            "Speculation_Store_Bypass Cpus_allowed Cpus_allowed_list voluntary_ctxt_switches "
                            "nonvoluntary_ctxt_switches "),
                0);
  TAP_EXPECT_TRUE(find(buf, "\nState:\tR (running)\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, "\nCpus_allowed:\t1\nCpus_allowed_list:\t0\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, "\nCapEff:\t000001ffffffffff\n") != nullptr);
}

void status_vmrss_grows_after_touching_pages() {
  long before = status_kb("VmRSS:");
  TAP_EXPECT_TRUE(before > 0);
  long addr = mmap_anon(64 * P);
  TAP_EXPECT_TRUE((unsigned long)addr < 0xfffff000ul);
  long size_after_map = status_kb("VmSize:");
  for (long off = 0; off < 64 * P; off += P) ((volatile char *)addr)[off] = 1;
  long after = status_kb("VmRSS:");
  TAP_EXPECT_TRUE(after - before >= 64 * 4);
  TAP_EXPECT_TRUE(size_after_map >= 64 * 4);
  // statm's resident count follows too.
  char buf[128];
  TAP_EXPECT_TRUE(slurp("/proc/self/statm", buf, sizeof(buf)) > 0);
  int spaces = 0;
  for (const char *p = buf; *p; p++) spaces += *p == ' ';
  TAP_EXPECT_EQ(spaces, 6);
  const char *second = find(buf, " ") + 1;
  TAP_EXPECT_TRUE(num(second) * 4 >= after);
}

void maps_names_heap_and_stack() {
  unsigned long cur = (unsigned long)sys::brk(0);
  TAP_EXPECT_EQ((unsigned long)sys::brk(cur + 2 * P), cur + 2 * P);
  ((volatile char *)cur)[0] = 1;
  static char buf[8192];
  TAP_EXPECT_TRUE(slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(find(buf, " [heap]\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, " [stack]\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, " [vvar]\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, " [vdso]\n") != nullptr);
  TAP_EXPECT_TRUE(find(buf, " /t/procfs\n") != nullptr);
  // Every line starts with "start-end perms offset dev inode".
  TAP_EXPECT_EQ(buf[8], '-');
  TAP_EXPECT_EQ(buf[17], ' ');
  TAP_EXPECT_TRUE(buf[21] == 'p' || buf[21] == 's');
  // The first line maps the program: map_files names it by its exact range, without leading zeros.
  char name[32], path[64], target[64] = {};
  int n = 0;
  for (int part = 0; part < 2; part++) {
    const char *hex = buf + part * 9;
    int i = 0;
    while (i < 7 && hex[i] == '0') i++;
    for (; i < 8; i++) name[n++] = hex[i];
    name[n++] = part ? 0 : '-';
  }
  tap::format(path, sizeof(path), "/proc/self/map_files/%s", name);
  TAP_EXPECT_EQ(sys::call(NR_READLINK, (long)path, (long)target, sizeof(target) - 1), 9);
  TAP_EXPECT_EQ(sys::strcmp(target, "/t/procfs"), 0);
  buf[17] = 0;
  tap::format(path, sizeof(path), "/proc/self/map_files/%s", buf);  // with its leading zeros
  TAP_EXPECT_EQ(sys::call(NR_READLINK, (long)path, (long)target, sizeof(target)), -2);
}

long mmap_file(long len, long prot, long flags, long fd) {
  long ret;
  asm volatile("push %%ebp\n\txor %%ebp, %%ebp\n\tint $0x80\n\tpop %%ebp"
               : "=a"(ret)
               : "a"(NR_MMAP2), "b"(0), "c"(len), "d"(prot), "S"(flags), "D"(fd)
               : "memory");
  return ret;
}

// A map_files link's mode follows the access its file was opened with, not
// the mapping's protection: a read-write file mapped for reading only, and
// a read-only file mapped privately for writing.
void map_files_link_modes() {
  enum : long { NR_UNLINK = 10, NR_MUNMAP = 91, NR_LSTAT64 = 196 };
  sys::mount_fresh("tmpfs", "/u", 0755);
  long rw = sys::open("/u/mapped", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_TRUE(rw >= 0);
  static char page[P];
  TAP_EXPECT_EQ(sys::write((int)rw, page, P), P);
  long ro = sys::open("/u/mapped", sys::O_RDONLY);
  struct { long fd, prot, flags; unsigned mode; } cases[] = {
      {rw, 1, 1, 0120600},  // PROT_READ, MAP_SHARED
      {ro, 3, 2, 0120400},  // PROT_READ | PROT_WRITE, MAP_PRIVATE
  };
  // Both stay mapped until the end, so that each range names its own link.
  unsigned long addrs[2] = {};
  for (int i = 0; i < 2; i++) {
    auto &c = cases[i];
    unsigned long addr = (unsigned long)mmap_file(P, c.prot, c.flags, c.fd);
    if (!TAP_EXPECT_TRUE(addr < 0xc0000000ul && !(addr & (P - 1)))) continue;
    addrs[i] = addr;
    char path[64];
    tap::format(path, sizeof(path), "/proc/self/map_files/%lx-%lx", addr, addr + P);
    unsigned int st[32] = {};
    TAP_EXPECT_EQ(sys::call(NR_LSTAT64, (long)path, (long)st), 0);
    TAP_EXPECT_EQ(st[4], c.mode);  // st_mode of the 96-byte stat64 record
  }
  for (unsigned long addr : addrs)
    if (addr) sys::call(NR_MUNMAP, (long)addr, P);
  sys::close((int)ro);
  sys::close((int)rw);
  sys::call(NR_UNLINK, (long)"/u/mapped");
}

void environ_of_another_user_refused() {
  char buf[256];
  TAP_EXPECT_TRUE(slurp("/proc/self/environ", buf, sizeof(buf)) >= 0);  // one's own is readable
  TAP_EXPECT_EQ(run_unprivileged("environ"), 0);
}

void fd_links_of_a_pipe() {
  int fds[2];
  TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)fds), 0);
  char path[64], a[64] = {}, b[64] = {};
  long na = sys::call(NR_READLINK, (long)path_of(path, "/proc/self/fd/%ld", fds[0]), (long)a, sizeof(a) - 1);
  long nb = sys::call(NR_READLINK, (long)path_of(path, "/proc/self/fd/%ld", fds[1]), (long)b, sizeof(b) - 1);
  TAP_EXPECT_TRUE(na > 7 && na == nb);
  TAP_EXPECT_TRUE(starts(a, "pipe:[") && a[na - 1] == ']');
  TAP_EXPECT_EQ(sys::strcmp(a, b), 0);
  char info[256];
  TAP_EXPECT_TRUE(slurp(path_of(path, "/proc/self/fdinfo/%ld", fds[0]), info, sizeof(info)) > 0);
  TAP_EXPECT_TRUE(starts(info, "pos:\t0\nflags:\t0"));
  long cloexec = sys::open("/proc/self/stat", sys::O_RDONLY | sys::O_CLOEXEC);
  TAP_EXPECT_TRUE(slurp(path_of(path, "/proc/self/fdinfo/%ld", cloexec), info, sizeof(info)) > 0);
  TAP_EXPECT_TRUE(find(info, "flags:\t02000000\n") != nullptr);
  sys::close((int)cloexec);
  sys::close(fds[1]);
  TAP_EXPECT_EQ(sys::call(NR_READLINK, (long)path_of(path, "/proc/self/fd/%ld", fds[1]), (long)b, sizeof(b)), -2);
  // The directory lists the open descriptors.
  long dir = sys::open("/proc/self/fd", 0x10000);
  TAP_EXPECT_TRUE(dir >= 0);
  static char ents[4096];
  long got = sys::call(NR_GETDENTS64, dir, (long)ents, sizeof(ents));
  TAP_EXPECT_TRUE(got > 0);
  int names = 0;
  for (long off = 0; off < got;) {
    unsigned short reclen = *(unsigned short *)(ents + off + 16);
    names++;
    off += reclen;
  }
  TAP_EXPECT_TRUE(names >= 4);  // ".", "..", 0-2 (the console), the pipe's read end, the directory
  sys::close((int)dir);
}

void small_files() {
  char buf[512];
  struct { const char *path, *text; long result; } writes[] = {
      {"/proc/self/oom_adj", "-17", 3},   {"/proc/self/oom_adj", "16", -22},
      {"/proc/self/oom_score_adj", "1001", -22}, {"/proc/self/comm", "abcdefghijklmnopqrst", 20},
  };
  for (auto &w : writes) TAP_EXPECT_EQ(write_file(w.path, w.text), w.result);
  TAP_EXPECT_TRUE(slurp("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "-1000\n"), 0);
  TAP_EXPECT_TRUE(slurp("/proc/self/oom_adj", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "-17\n"), 0);
  TAP_EXPECT_TRUE(slurp("/proc/self/comm", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "abcdefghijklmno\n"), 0);
  TAP_EXPECT_EQ(write_file("/proc/self/oom_adj", "15"), 2);
  TAP_EXPECT_TRUE(slurp("/proc/self/oom_score_adj", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "1000\n"), 0);
  TAP_EXPECT_TRUE(slurp("/proc/self/oom_adj", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "15\n"), 0);
  TAP_EXPECT_TRUE(slurp("/proc/self/oom_score", buf, sizeof(buf)) > 0);
  TAP_EXPECT_TRUE(num(buf) > 0);
  TAP_EXPECT_EQ(write_file("/proc/self/coredump_filter", "0x3"), 3);
  TAP_EXPECT_TRUE(slurp("/proc/self/coredump_filter", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "00000003\n"), 0);
  static char limits[2048];
  TAP_EXPECT_TRUE(slurp("/proc/self/limits", limits, sizeof(limits)) > 0);
  TAP_EXPECT_TRUE(starts(limits, "Limit                     Soft Limit           Hard Limit           Units     \n"));
  TAP_EXPECT_TRUE(find(limits, "\nMax nice priority         ") != nullptr);
  TAP_EXPECT_TRUE(slurp("/proc/self/cmdline", buf, sizeof(buf)) == 10);
  TAP_EXPECT_EQ(sys::strcmp(buf, "/t/procfs"), 0);
  // Read by the task itself, "syscall" shows the read it is in: number 3 and the descriptor.
  long sfd = sys::open("/proc/self/syscall", sys::O_RDONLY);
  char line[160] = {};
  TAP_EXPECT_TRUE(sys::read((int)sfd, line, sizeof(line) - 1) > 0);
  char expect[32];
  tap::format(expect, sizeof(expect), "3 0x%lx ", sfd);
  TAP_EXPECT_TRUE(starts(line, expect));
  sys::close((int)sfd);
  TAP_EXPECT_TRUE(slurp("/proc/self/personality", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(length(buf), 9u);
  char ns[64] = {};
  long n = sys::call(NR_READLINK, (long)"/proc/self/ns/uts", (long)ns, sizeof(ns) - 1);
  TAP_EXPECT_TRUE(n > 6 && starts(ns, "uts:[") && ns[n - 1] == ']');
}

// The timer list: the header, processor 0's timers, the broadcast
// section and the tick device, in that order; the local APIC timer carries
// the tick and the HPET or the PIT waits as the broadcast device.
void timer_list_sections_in_order() {
  static char text[32768];
  if (!TAP_EXPECT_TRUE(slurp("/proc/timer_list", text, sizeof(text)) > 0)) return;
  TAP_EXPECT_TRUE(starts(text, "Timer List Version: v0.8\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at "));
  const char *cpu = find(text, "\ncpu: 0\n clock 0:\n");
  const char *last_base = find(text, " clock 7:\n");
  const char *bc = find(text, "Tick Device: mode:     ");
  const char *bc_dev = find(text, "Broadcast device\nClock Event Device: ");
  const char *local = find(text, "Per CPU device: 0\nClock Event Device: ");
  TAP_EXPECT_TRUE(cpu && last_base && bc && bc_dev && local);
  TAP_EXPECT_TRUE(cpu < last_base && last_base < bc && bc < bc_dev && bc_dev < local);
  if (bc_dev) {
    const char *name = bc_dev + length("Broadcast device\nClock Event Device: ");
    TAP_EXPECT_TRUE(starts(name, "hpet\n") || starts(name, "pit\n"));
  }
  if (local) TAP_EXPECT_TRUE(starts(local + length("Per CPU device: 0\nClock Event Device: "), "lapic\n"));
  TAP_EXPECT_TRUE(find(text, "tick_broadcast_mask: 0\ntick_broadcast_oneshot_mask: 0\n") != nullptr);
  // An empty clock base lists no timers: the next base follows at once.
  TAP_EXPECT_TRUE(find(text, "active timers:\n clock ") != nullptr);
}

void exec_through_self_exe() {
  char target[64] = {};
  TAP_EXPECT_EQ(sys::call(NR_READLINK, (long)"/proc/self/exe", (long)target, sizeof(target)), 9);
  TAP_EXPECT_EQ(sys::strcmp(target, "/t/procfs"), 0);
  static const char *const argv[] = {"true", nullptr};
  static const char *const envp[] = {nullptr};
  int status = sys::run_child([](void *) -> int { return 100 + (int)-sys::execve("/proc/self/exe", argv, envp); },
                              nullptr);
  TAP_EXPECT_EQ(status, 0);
}

void process_listing() {
  long dir = sys::open("/proc", 0x10000);
  TAP_EXPECT_TRUE(dir >= 0);
  static char ents[8192];
  char self[16];
  tap::format(self, sizeof(self), "%ld", sys::call(sys::NR_GETPID));
  bool seen_self = false, seen_link = false;
  for (long got; (got = sys::call(NR_GETDENTS64, dir, (long)ents, sizeof(ents))) > 0;) {
    for (long off = 0; off < got;) {
      unsigned short reclen = *(unsigned short *)(ents + off + 16);
      const char *name = ents + off + 19;
      if (!sys::strcmp(name, self)) seen_self = ents[off + 18] == 4;
      if (!sys::strcmp(name, "self")) seen_link = ents[off + 18] == 10;
      off += reclen;
    }
  }
  sys::close((int)dir);
  TAP_EXPECT_TRUE(seen_self);
  TAP_EXPECT_TRUE(seen_link);
  // Names that are not plain decimal ids are not processes.
  static const char *const bad[] = {"/proc/01", "/proc/4294967296", "/proc/99999"};
  for (const char *name : bad) TAP_EXPECT_EQ(sys::open(name, sys::O_RDONLY), -2);
}

// The names of a directory after "." and "..", in listing order, joined by spaces.
void listing(const char *path, char *out, size_t size) {
  long dir = sys::open(path, 0x10000);
  size_t n = 0;
  out[0] = 0;
  if (dir < 0) return;
  static char ents[4096];
  for (long got; (got = sys::call(NR_GETDENTS64, dir, (long)ents, sizeof(ents))) > 0;) {
    for (long off = 0; off < got; off += *(unsigned short *)(ents + off + 16)) {
      const char *name = ents + off + 19;
      if (!sys::strcmp(name, ".") || !sys::strcmp(name, "..")) continue;
      while (*name && n + 2 < size) out[n++] = *name++;
      out[n++] = ' ';
    }
  }
  out[n] = 0;
  sys::close((int)dir);
}

void directory_tables_in_order() {
  static char names[1024], path[64];
  listing("/proc/self", names, sizeof(names));
  TAP_EXPECT_EQ(sys::strcmp(names,
                            "task fd map_files fdinfo ns net environ auxv status personality limits comm syscall "
                            "cmdline stat statm maps mem cwd root exe mounts mountinfo mountstats cgroup oom_score "
                            "oom_adj oom_score_adj coredump_filter uid_map gid_map projid_map setgroups "
                            "timerslack_ns arch_status "),
                0);
  listing(path_of(path, "/proc/self/task/%ld", sys::call(sys::NR_GETTID)), names, sizeof(names));
  TAP_EXPECT_EQ(sys::strcmp(names,
                            "fd fdinfo ns net environ auxv status personality limits comm syscall cmdline stat "
                            "statm maps mem cwd root exe mounts mountinfo cgroup oom_score oom_adj oom_score_adj "
                            "uid_map gid_map projid_map setgroups arch_status "),
                0);
  listing("/proc/self/ns", names, sizeof(names));
  TAP_EXPECT_EQ(sys::strcmp(names, "net uts ipc pid pid_for_children user mnt cgroup "), 0);
}

// The mode word of lstat64 (struct stat64: 64-bit device, padding, 32-bit inode, then the mode).
long link_mode(const char *path) {
  static unsigned char st[96];
  long r = sys::call(196 /* lstat64 */, (long)path, (long)st);
  return r ? r : (long)*(unsigned int *)(st + 16);
}

void memory_views_and_kernel_threads() {
  char path[64], buf[512];
  // mem reads this process's own memory at an address; auxv ends with its zero pair.
  static volatile unsigned int marker = 0x5eed1234;
  long fd = sys::open("/proc/self/mem", sys::O_RDONLY);
  TAP_EXPECT_TRUE(fd >= 0);
  unsigned int seen = 0;
  TAP_EXPECT_EQ(sys::call(180 /* pread64 */, fd, (long)&seen, 4, (long)&marker, 0), 4);
  TAP_EXPECT_EQ(seen, marker);
  sys::close((int)fd);
  long n = slurp("/proc/self/auxv", buf, sizeof(buf));
  TAP_EXPECT_TRUE(n >= 16 && n % 8 == 0);
  TAP_EXPECT_TRUE(((unsigned long *)buf)[n / 4 - 2] == 0 && ((unsigned long *)buf)[0] != 0);
  TAP_EXPECT_TRUE(slurp("/proc/self/timerslack_ns", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "50000\n"), 0);
  // Descriptor links take their mode from the file's access.
  long ro = sys::open("/proc/self/stat", sys::O_RDONLY);
  int fds[2];
  sys::call(NR_PIPE, (long)fds);
  TAP_EXPECT_EQ(link_mode(path_of(path, "/proc/self/fd/%ld", ro)), 0120500);
  TAP_EXPECT_EQ(link_mode(path_of(path, "/proc/self/fd/%ld", fds[1])), 0120300);
  TAP_EXPECT_EQ(link_mode("/proc/self/fd/0"), 0120700);
  // A kernel thread (kthreadd) has no memory: no memory lines, zero page counts, no code range.
  TAP_EXPECT_TRUE(slurp("/proc/2/statm", buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "0 0 0 0 0 0 0\n"), 0);
  static char status[2048];
  TAP_EXPECT_TRUE(slurp("/proc/2/status", status, sizeof(status)) > 0);
  TAP_EXPECT_TRUE(find(status, "VmRSS") == nullptr);
  static stat_fields s;
  TAP_EXPECT_EQ(split_stat("/proc/2/stat", &s), 52);
  TAP_EXPECT_EQ(sys::strcmp(s.field[1], "(kthreadd)"), 0);
  for (int i = 25; i < 28; i++) TAP_EXPECT_EQ(unum(s.field[i]), 0);
}

void threads_in_task_directory() {
  static char stack[16384] __attribute__((aligned(16)));
  // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
  long tid = thread_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, stack + sizeof(stack), sleep_forever, nullptr);
  TAP_EXPECT_TRUE(tid > 0);
  char path[64], name[16];
  tap::format(name, sizeof(name), "%ld", tid);
  bool found = false;
  TAP_EXPECT_EQ(list_names("/proc/self/task", name, &found), 2);
  TAP_EXPECT_TRUE(found);
  // The thread's own id opens in the root although only processes are listed there.
  static stat_fields s;
  TAP_EXPECT_EQ(split_stat(path_of(path, "/proc/%ld/stat", tid), &s), 52);
  TAP_EXPECT_EQ(num(s.field[0]), tid);
  TAP_EXPECT_EQ(list_names("/proc", name, &found) > 0, true);
  TAP_EXPECT_TRUE(!found);
  // The process's record counts both threads; the thread's own record names its thread.
  TAP_EXPECT_EQ(split_stat("/proc/self/stat", &s), 52);
  TAP_EXPECT_EQ(num(s.field[19]), 2);
  TAP_EXPECT_EQ(split_stat(path_of(path, "/proc/self/task/%ld/stat", tid), &s), 52);
  TAP_EXPECT_EQ(num(s.field[0]), tid);
  // A directory of a name that is not a thread of this process is absent.
  TAP_EXPECT_EQ(sys::open("/proc/self/task/1", sys::O_RDONLY), -2);
}

// Namespace files: links read "kind:[inode]" and agree across fork; an open link is an nsfs file
// shared by its openers, with its ioctl commands; setns joins through it.
void namespace_files() {
  enum : long { NR_IOCTL = 54, NR_SETNS = 346 };
  char mnt[64] = {}, uts[64] = {};
  long n = sys::call(NR_READLINK, (long)"/proc/self/ns/mnt", (long)mnt, sizeof(mnt) - 1);
  TAP_EXPECT_TRUE(n > 6 && starts(mnt, "mnt:[") && mnt[n - 1] == ']');
  TAP_EXPECT_TRUE(sys::call(NR_READLINK, (long)"/proc/self/ns/uts", (long)uts, sizeof(uts) - 1) > 6);
  // The namespace children will get reads as a pid namespace: the same name as "pid" here.
  char pid[64] = {}, pid_children[64] = {};
  TAP_EXPECT_TRUE(sys::call(NR_READLINK, (long)"/proc/self/ns/pid", (long)pid, sizeof(pid) - 1) > 6);
  sys::call(NR_READLINK, (long)"/proc/self/ns/pid_for_children", (long)pid_children, sizeof(pid_children) - 1);
  TAP_EXPECT_TRUE(starts(pid, "pid:["));
  TAP_EXPECT_EQ(sys::strcmp(pid_children, pid), 0);
  static char parent_view[64];
  for (int i = 0; i < 64; i++) parent_view[i] = mnt[i];
  TAP_EXPECT_EQ(sys::run_child([](void *) -> int {
    char child[64] = {};
    sys::call(NR_READLINK, (long)"/proc/self/ns/mnt", (long)child, sizeof(child) - 1);
    return sys::strcmp(child, parent_view) ? 1 : 0;
  }, nullptr), 0);
  // A child that unshares its mount namespace sees a new one, and joins the old one again through its file.
  TAP_EXPECT_EQ(sys::run_child([](void *) -> int {
    long old = sys::open("/proc/self/ns/mnt", sys::O_RDONLY);
    if (old < 0 || sys::call(310 /* unshare */, 0x20000)) return 1;
    char child[64] = {};
    sys::call(NR_READLINK, (long)"/proc/self/ns/mnt", (long)child, sizeof(child) - 1);
    if (!starts(child, "mnt:[") || !sys::strcmp(child, parent_view)) return 2;
    if (sys::call(NR_SETNS, old, 0x20000)) return 3;
    for (int i = 0; i < 64; i++) child[i] = 0;
    sys::call(NR_READLINK, (long)"/proc/self/ns/mnt", (long)child, sizeof(child) - 1);
    return sys::strcmp(child, parent_view) ? 4 : 0;
  }, nullptr), 0);
  long a = sys::open("/proc/self/ns/mnt", sys::O_RDONLY), b = sys::open("/proc/self/ns/mnt", sys::O_RDONLY);
  TAP_EXPECT_TRUE(a >= 0 && b >= 0);
  char path[64], name_a[64] = {}, name_b[64] = {};
  sys::call(NR_READLINK, (long)path_of(path, "/proc/self/fd/%ld", a), (long)name_a, sizeof(name_a) - 1);
  sys::call(NR_READLINK, (long)path_of(path, "/proc/self/fd/%ld", b), (long)name_b, sizeof(name_b) - 1);
  TAP_EXPECT_EQ(sys::strcmp(name_a, mnt), 0);  // the nsfs file is named as the link reads
  TAP_EXPECT_EQ(sys::strcmp(name_b, mnt), 0);
  unsigned int owner = 0;
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, a, 0xb703), 0x20000);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, a, 0xb704, (long)&owner), -22);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, a, 0xb7ff), -25);
  long user = sys::open("/proc/self/ns/user", sys::O_RDONLY);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, user, 0xb704, (long)&owner), 0);
  TAP_EXPECT_EQ(sys::call(NR_IOCTL, user, 0xb703), 0x10000000);
  // Joining: the file's own kind (0 means that kind), any other kind refused, other files refused.
  TAP_EXPECT_EQ(sys::call(NR_SETNS, a, 0), 0);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, a, 0x20000), 0);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, a, 0x4000000), -22);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, 0, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, 999, 0), -9);
  long utsf = sys::open("/proc/self/ns/uts", sys::O_RDONLY);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, utsf, 0x4000000), 0);
  // Through a pid file: chosen kinds only, none refused.
  long pidfd = sys::call(434 /* pidfd_open */, sys::call(sys::NR_GETPID), 0);
  TAP_EXPECT_TRUE(pidfd >= 0);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, pidfd, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, pidfd, 0x20000 | 0x1), -22);
  TAP_EXPECT_EQ(sys::call(NR_SETNS, pidfd, 0x20000 | 0x4000000), 0);
  // Still the same namespace afterwards.
  char again[64] = {};
  sys::call(NR_READLINK, (long)"/proc/self/ns/mnt", (long)again, sizeof(again) - 1);
  TAP_EXPECT_EQ(sys::strcmp(again, mnt), 0);
}

// A process that wrote a longer title over its arguments (past their end, into the environment):
// cmdline reads the title up to its first zero instead of the argument area alone.
void retitled_cmdline(const char *const *envp) {
  long pid = sys::fork();
  if (pid == 0) {
    static const char *const argv[] = {"retitle", nullptr};
    sys::execve("/proc/self/exe", argv, envp);
    sys::exit(99);
  }
  char path[64], buf[64];
  path_of(path, "/proc/%ld/cmdline", pid);
  long n = 0;
  for (int i = 0; i < 1000; i++) {
    n = slurp(path, buf, sizeof(buf));
    if (n > 0 && starts(buf, "title-")) break;
    struct { long s, ns; } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_EQ(n, 12);
  TAP_EXPECT_EQ(sys::strcmp(buf, "title-abcde"), 0);
  sys::call(37 /* kill */, pid, 9);
  int status = 0;
  sys::wait4(pid, &status, 0);
}
void cmdline_of_a_retitled_process() {
  static const char *const envp[] = {"E=1", nullptr};
  retitled_cmdline(envp);
}
// With an environment longer than the title, the read after the title's zero ends the file
// (it must not fail though the old argument and environment area goes on past it).
void cmdline_of_a_retitled_process_ends_at_its_title() {
  static const char *const envp[] = {"E=1", "LONGER=abcdefghijklmnop", nullptr};
  retitled_cmdline(envp);
}

// A process whose first thread has ended while another runs on still shares its memory with a
// process made by CLONE_VM: oom_score_adj written for it reaches that process too.
void oom_score_adj_reaches_sharers_past_an_ended_leader() {
  int fds[2];
  if (!TAP_EXPECT_EQ(sys::call(NR_PIPE, (long)fds), 0)) return;
  long pid = sys::fork();
  if (pid == 0) {
    static char sharer_stack[16384] __attribute__((aligned(16)));
    static char thread_stack[16384] __attribute__((aligned(16)));
    // CLONE_VM with SIGCHLD: another process on this memory.
    long sharer = thread_spawn(0x100 | 17, sharer_stack + sizeof(sharer_stack), sleep_forever, nullptr);
    // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD
    thread_spawn(0x100 | 0x200 | 0x400 | 0x800 | 0x10000, thread_stack + sizeof(thread_stack), sleep_forever,
                 nullptr);
    sys::write(fds[1], &sharer, sizeof(sharer));
    for (;;) sys::call(sys::NR_EXIT, 0);  // this thread only
  }
  sys::close(fds[1]);
  long sharer = 0;
  TAP_EXPECT_EQ(sys::read(fds[0], &sharer, sizeof(sharer)), (long)sizeof(sharer));
  sys::close(fds[0]);
  char path[64], buf[32];
  path_of(path, "/proc/%ld/stat", pid);
  for (int i = 0; i < 10000 && text::stat_state(path) != 'Z'; i++) {
    struct { long s, ns; } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_EQ(text::stat_state(path), 'Z');
  TAP_EXPECT_EQ(write_file(path_of(path, "/proc/%ld/oom_score_adj", pid), "500"), 3);
  TAP_EXPECT_TRUE(slurp(path_of(path, "/proc/%ld/oom_score_adj", sharer), buf, sizeof(buf)) > 0);
  TAP_EXPECT_EQ(sys::strcmp(buf, "500\n"), 0);
  sys::call(37 /* kill */, sharer, 9);
  sys::call(37 /* kill */, pid, 9);
  int status = 0;
  sys::wait4(pid, &status, 0);
  sys::wait4(sharer, &status, 0);  // reaped here when it came to this process, else no child
}

// The line of "maps" that starts at addr (its text up to the newline), or null.
const char *maps_line_at(const char *maps, unsigned long addr, char *line, size_t size) {
  char head[10];
  for (int i = 0; i < 8; i++) head[i] = "0123456789abcdef"[(addr >> (28 - 4 * i)) & 15];
  head[8] = '-';
  head[9] = 0;
  for (const char *p = maps; p && *p;) {
    if (starts(p, head)) {
      size_t n = 0;
      while (p[n] && p[n] != '\n' && n + 1 < size) line[n] = p[n], n++;
      line[n] = 0;
      return line;
    }
    p = find(p, "\n");
    if (p) p++;
  }
  return nullptr;
}

long mmap_fixed_read_only(unsigned long addr) {
  long ret;
  // PROT_READ; MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE
  asm volatile("push %%ebp\n\txor %%ebp, %%ebp\n\tint $0x80\n\tpop %%ebp"
               : "=a"(ret)
               : "a"(NR_MMAP2), "b"(addr), "c"(P), "d"(1), "S"(0x100022), "D"(-1)
               : "memory");
  return ret;
}

// "[heap]" names only a mapping that overlaps the heap: one that starts
// right at the break, with the heap empty or grown, has no name.
void maps_heap_name_stops_at_the_break() {
  static char buf[8192];
  char line[128];
  unsigned long cur = (unsigned long)sys::brk(0);
  for (int grown = 0; grown < 2; grown++) {
    unsigned long end = cur + (unsigned long)grown * 2 * P;
    if (grown) {
      TAP_EXPECT_EQ((unsigned long)sys::brk(end), end);
      ((volatile char *)cur)[0] = 1;
    }
    if (!TAP_EXPECT_EQ((unsigned long)mmap_fixed_read_only(end), end)) return;
    TAP_EXPECT_TRUE(slurp("/proc/self/maps", buf, sizeof(buf)) > 0);
    const char *l = maps_line_at(buf, end, line, sizeof(line));
    if (!TAP_EXPECT_TRUE(l != nullptr)) return;
    size_t n = length(l);
    // Unnamed: the line ends right after " 0 " (inode 0 and its space).
    if (!TAP_EXPECT_TRUE(n > 3 && !sys::strcmp(l + n - 3, " 0 "))) {
      sys::print(l);
      sys::print("\n");
    }
    if (grown) {
      l = maps_line_at(buf, cur, line, sizeof(line));
      TAP_EXPECT_TRUE(l && find(l, " [heap]") != nullptr);
    }
    TAP_EXPECT_EQ(sys::call(91 /* munmap */, (long)end, P), 0);
  }
}

// "Groups:" holds the supplementary groups one space apart and one space after the last.
void status_groups_spacing() {
  static const struct {
    int count;
    unsigned int ids[3];
    const char *line;
  } cases[] = {
      {0, {}, "\nGroups:\t \n"},
      {1, {7}, "\nGroups:\t7 \n"},
      {3, {5, 7, 100}, "\nGroups:\t5 7 100 \n"},
  };
  static char buf[4096];
  for (auto &c : cases) {
    if (!TAP_EXPECT_EQ(sys::call(206 /* setgroups32 */, c.count, (long)c.ids), 0)) return;
    TAP_EXPECT_TRUE(slurp("/proc/self/status", buf, sizeof(buf)) > 0);
    if (!TAP_EXPECT_TRUE(find(buf, c.line) != nullptr)) sys::print(find(buf, "Groups:") ? find(buf, "Groups:") : buf);
  }
}

volatile int fault_thread_tid;
char *fault_area;

int touch_pages_and_exit(void *) {
  for (long off = 0; off < 32 * P; off += P) fault_area[off] = 1;
  sys::call(sys::NR_EXIT, 0);
  return 0;
}

// The process's "stat" keeps the faults of threads that have ended, and
// counts the faults of reaped children in fields 11 and 13.
void stat_faults_of_ended_threads_and_children() {
  static stat_fields s;
  static char stack[16384] __attribute__((aligned(16)));
  TAP_EXPECT_EQ(split_stat("/proc/self/stat", &s), 52);
  long before = num(s.field[9]), children_before = num(s.field[10]);
  fault_area = (char *)mmap_anon(32 * P);
  if (!TAP_EXPECT_TRUE((unsigned long)fault_area < 0xfffff000ul)) return;
  // CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_CHILD_CLEARTID
  long tid = thread_spawn_tid(0x100 | 0x200 | 0x400 | 0x800 | 0x10000 | 0x200000, stack + sizeof(stack),
                              touch_pages_and_exit, nullptr, &fault_thread_tid, nullptr);
  if (!TAP_EXPECT_TRUE(tid > 0)) return;
  for (int v; (v = fault_thread_tid) != 0;) sys::call(240 /* futex */, (long)&fault_thread_tid, 0, v, 0, 0);
  // The thread is released once its id word is cleared; its own directory goes with it.
  char path[64];
  for (int i = 0; i < 1000; i++) {
    long fd = sys::open(path_of(path, "/proc/self/task/%ld", tid), sys::O_RDONLY);
    if (fd < 0) break;
    sys::close((int)fd);
    struct { long s, ns; } ts = {0, 1000000};
    sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
  }
  TAP_EXPECT_EQ(split_stat("/proc/self/stat", &s), 52);
  TAP_EXPECT_TRUE(num(s.field[9]) - before >= 32);
  long pid = sys::fork();
  if (pid == 0) {
    char *area = (char *)mmap_anon(48 * P);
    for (long off = 0; off < 48 * P; off += P) area[off] = 1;
    sys::exit(0);
  }
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(split_stat("/proc/self/stat", &s), 52);
  TAP_EXPECT_TRUE(num(s.field[10]) - children_before >= 48);
}

const tap::test_case cases[] = {
    {"stat_has_52_fields_in_order", stat_has_52_fields_in_order},
    {"stat_hides_fields_from_unprivileged_reader", stat_hides_fields_from_unprivileged_reader},
    {"hidepid_mounts", hidepid_mounts},
    {"zombie_child_state", zombie_child_state},
    {"status_lines_in_order", status_lines_in_order},
    {"status_vmrss_grows_after_touching_pages", status_vmrss_grows_after_touching_pages},
    {"maps_names_heap_and_stack", maps_names_heap_and_stack},
    {"map_files_link_modes", map_files_link_modes},
    {"environ_of_another_user_refused", environ_of_another_user_refused},
    {"fd_links_of_a_pipe", fd_links_of_a_pipe},
    {"small_files", small_files},
    {"timer_list_sections_in_order", timer_list_sections_in_order},
    {"exec_through_self_exe", exec_through_self_exe},
    {"process_listing", process_listing},
    {"threads_in_task_directory", threads_in_task_directory},
    {"directory_tables_in_order", directory_tables_in_order},
    {"namespace_files", namespace_files},
    {"memory_views_and_kernel_threads", memory_views_and_kernel_threads},
    {"cmdline_of_a_retitled_process", cmdline_of_a_retitled_process},
    {"cmdline_of_a_retitled_process_ends_at_its_title", cmdline_of_a_retitled_process_ends_at_its_title},
    {"oom_score_adj_reaches_sharers_past_an_ended_leader", oom_score_adj_reaches_sharers_past_an_ended_leader},
    {"sleeper_has_a_wait_channel", sleeper_has_a_wait_channel},
    {"child_blocked_in_read_syscall", child_blocked_in_read_syscall},
    {"maps_heap_name_stops_at_the_break", maps_heap_name_stops_at_the_break},
    {"status_groups_spacing", status_groups_spacing},
    {"stat_faults_of_ended_threads_and_children", stat_faults_of_ended_threads_and_children},
};

// Peer programs over /proc: busybox applets run one after another, each reporting its exit status.
int run_peers() {
  static const char *const peers[][8] = {
      {"readlink", "/proc/self/exe", nullptr},
      {"ps", nullptr},
      {"ps", "-o", "pid,ppid,pgid,stat,args", nullptr},
      {"ls", "-l", "/proc/self/fd/", nullptr},
      {"cat", "/proc/timer_list", nullptr},
      {"nsenter", "-t", "1", "-m", "-u", "/bin/busybox", "true"},
      {"cat", "/proc/dma", nullptr},
  };
  static const char *const envp[] = {"PATH=/bin", nullptr};
  int failed = 0;
  for (auto &argv : peers) {
    long pid = sys::fork();
    if (pid == 0) sys::exit(100 + (int)-sys::execve("/bin/busybox", argv, envp));
    int status = -1;
    sys::wait4(pid, &status, 0);
    char line[64];
    tap::format(line, sizeof(line), "peer %s: status %d\n", argv[0], status);
    sys::print(line);
    failed += status != 0;
  }
  return failed;
}

}  // namespace

extern "C" int main(int argc, char **argv) {
  if (argc > 0 && !sys::strcmp(argv[0], "true")) return 0;
  if (argc > 0 && !sys::strcmp(argv[0], "retitle")) {
    // "retitle\0" and then "E=1\0": twelve bytes from the argument start.
    static const char title[] = "title-abcde";
    for (unsigned i = 0; i < sizeof(title); i++) argv[0][i] = title[i];
    for (;;) {
      struct { long s, ns; } ts = {1, 0};
      sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
    }
  }
  if (argc == 3 && !sys::strcmp(argv[0], "unprivileged")) {
    long parent = sys::parse_long(argv[2]);
    if (!sys::strcmp(argv[1], "stat")) return unprivileged_reads_stat(parent);
    if (!sys::strcmp(argv[1], "hidepid")) return unprivileged_under_hidepid(parent);
    return unprivileged_reads_environ(parent);
  }
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  if (sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0)) sys::print("proc mount failed\n");
  if (argc == 2 && !sys::strcmp(argv[1], "peers")) return run_peers();
  tap::run("procfs", cases, sizeof(cases) / sizeof(cases[0]));
}
