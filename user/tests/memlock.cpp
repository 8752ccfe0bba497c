// Memory locking and advice from user space: what locked memory is
// reported as (VmLck, Mlocked, Unevictable), the lock limits, the advice
// that drops, wipes or withholds memory across fork, lazy freeing and
// page-out by residency, the edges of advice (file, shared and holed
// ranges) and of residency without write access, and the remote advice
// call's privilege check.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_MUNMAP = 91, NR_SETRLIMIT = 75, NR_MLOCK = 150, NR_MUNLOCK = 151, NR_MLOCKALL = 152, NR_MUNLOCKALL = 153,
  NR_MMAP2 = 192, NR_SETUID = 213, NR_MINCORE = 218, NR_MADVISE = 219, NR_PIDFD_OPEN = 434,
  NR_PROCESS_MADVISE = 440, NR_GETPID = 20, NR_MOUNT = 21, NR_MKDIR = 39, NR_FTRUNCATE = 93, NR_UNLINK = 10,
};
enum : long {
  ADV_DONTNEED = 4, ADV_FREE = 8, ADV_DONTFORK = 10, ADV_WIPEONFORK = 18, ADV_COLD = 20, ADV_PAGEOUT = 21,
};
constexpr long PAGE = 4096;

long map_anon(long pages, long flags = 0) { return sys::call6(NR_MMAP2, 0, pages * PAGE, 3, 0x22 | flags, -1, 0); }

void proc_mounted() {
  sys::call(NR_MKDIR, (long)"/proc", 0555);
  sys::call(NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
}

// The number after `key` in a /proc file (kB), or -1.
long proc_value(const char *path, const char *key) {
  static char buf[4096];
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return -1;
  long n = sys::read((int)fd, buf, sizeof(buf) - 1);
  sys::close((int)fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  size_t klen = sys::strlen(key);
  for (char *line = buf; *line;) {
    bool match = true;
    for (size_t i = 0; i < klen; i++)
      if (line[i] != key[i]) match = false;
    if (match) {
      char *v = line + klen;
      while (*v == ' ' || *v == '\t') v++;
      long value = 0;
      while (*v >= '0' && *v <= '9') value = value * 10 + (*v++ - '0');
      return value;
    }
    while (*line && *line != '\n') line++;
    if (*line) line++;
  }
  return -1;
}

void residency(long p, long pages, unsigned char *v) {
  for (long i = 0; i < pages; i++) v[i] = 0xee;
  TAP_EXPECT_EQ(sys::call(NR_MINCORE, p, pages * PAGE, (long)v), 0);
}

void locked_memory_reported() {
  proc_mounted();
  long mlocked = proc_value("/proc/meminfo", "Mlocked:");
  long unevictable = proc_value("/proc/meminfo", "Unevictable:");
  long p = map_anon(8);
  TAP_EXPECT_EQ(proc_value("/proc/self/status", "VmLck:"), 0);
  TAP_EXPECT_EQ(sys::call(NR_MLOCK, p, 8 * PAGE), 0);
  TAP_EXPECT_EQ(proc_value("/proc/self/status", "VmLck:"), 32);
  TAP_EXPECT_EQ(proc_value("/proc/meminfo", "Mlocked:"), mlocked + 32);
  TAP_EXPECT_EQ(proc_value("/proc/meminfo", "Unevictable:"), unevictable + 32);
  unsigned char v[8];
  residency(p, 8, v);
  for (int i = 0; i < 8; i++) TAP_EXPECT_EQ(v[i], 1);  // populated by the lock
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, PAGE, ADV_DONTNEED), -22);  // locked: refused
  TAP_EXPECT_EQ(sys::call(NR_MUNLOCK, p, 4 * PAGE), 0);
  TAP_EXPECT_EQ(proc_value("/proc/self/status", "VmLck:"), 16);
  TAP_EXPECT_EQ(proc_value("/proc/meminfo", "Mlocked:"), mlocked + 16);
  TAP_EXPECT_EQ(sys::call(NR_MUNLOCKALL), 0);
  TAP_EXPECT_EQ(proc_value("/proc/self/status", "VmLck:"), 0);
  TAP_EXPECT_EQ(proc_value("/proc/meminfo", "Mlocked:"), mlocked);
  TAP_EXPECT_EQ(proc_value("/proc/meminfo", "Unevictable:"), unevictable);
  // Locking future mappings only: a new area comes locked.
  TAP_EXPECT_EQ(sys::call(NR_MLOCKALL, 2), 0);
  long q = map_anon(2);
  TAP_EXPECT_EQ(proc_value("/proc/self/status", "VmLck:"), 8);
  TAP_EXPECT_EQ(sys::call(NR_MUNLOCKALL), 0);
  TAP_EXPECT_EQ(sys::call(NR_MLOCKALL, 4), -22);  // on fault alone
  sys::call(NR_MUNMAP, q, 2 * PAGE);
  sys::call(NR_MUNMAP, p, 8 * PAGE);
}

// The lock limits without the lock capability: no limit, one page, four pages.
int limit_rows(void *arg) {
  long which = (long)arg;
  unsigned long limit = which == 0 ? 0 : which == 1 ? PAGE : 4 * PAGE;
  unsigned long rl[2] = {limit, limit};
  if (sys::call(NR_SETRLIMIT, 8, (long)rl) || sys::call(NR_SETUID, 1000)) return 90;
  long p = map_anon(4);
  if (which == 0) {
    if (sys::call(NR_MLOCK, p, PAGE) != -1) return 1;
    if (sys::call(NR_MLOCKALL, 1) != -1) return 2;
    return 0;
  }
  if (which == 1) {
    if (sys::call(NR_MLOCK, p, 2 * PAGE) != -12) return 3;
    if (map_anon(2, 0x2000) != -11) return 4;
    if (sys::call(NR_MLOCKALL, 1) != -12) return 5;
    return 0;
  }
  if (sys::call(NR_MLOCK, p, 2 * PAGE) || sys::call(NR_MLOCK, p, 2 * PAGE)) return 6;  // counted once
  if (sys::call(NR_MLOCK, p + 2 * PAGE, 2 * PAGE)) return 7;
  if (sys::call(NR_MLOCK, p, 4 * PAGE)) return 8;  // all four pages locked already
  long q = map_anon(1);
  if (sys::call(NR_MLOCK, q, PAGE) != -12) return 9;
  return 0;
}

void lock_limits() {
  for (long which = 0; which < 3; which++) TAP_EXPECT_EQ(sys::run_child(limit_rows, (void *)which), 0);
}

int child_reads(void *arg) {
  long *a = (long *)arg;
  return *(volatile char *)a[0] == (char)a[1] ? 0 : 1;
}

void advice_table() {
  unsigned char v[4];
  // Do not need: the next read gives zeros.
  long p = map_anon(2);
  *(volatile char *)p = 'x';
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, 2 * PAGE, ADV_DONTNEED), 0);
  TAP_EXPECT_EQ(*(volatile char *)p, 0);
  // Wipe on fork: the child sees zeros, the parent keeps its data.
  *(volatile char *)p = 'w';
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, PAGE, ADV_WIPEONFORK), 0);
  long args[2] = {p, 0};
  TAP_EXPECT_EQ(sys::run_child(child_reads, args), 0);
  TAP_EXPECT_EQ(*(volatile char *)p, 'w');
  // Do not fork: the area is missing in the child, which faults on it.
  long q = map_anon(1);
  *(volatile char *)q = 'f';
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, q, PAGE, ADV_DONTFORK), 0);
  long qargs[2] = {q, 'f'};
  TAP_EXPECT_EQ(sys::run_child(child_reads, qargs), 11);  // SIGSEGV
  // Lazily freed pages written again keep their data; clean ones go at page-out.
  long r = map_anon(4);
  for (int i = 0; i < 4; i++) *(volatile char *)(r + i * PAGE) = 'l';
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, r, 4 * PAGE, ADV_FREE), 0);
  *(volatile char *)(r + 3 * PAGE) = 'k';  // dirty again
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, r, 4 * PAGE, ADV_COLD), 0);
  residency(r, 4, v);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(v[i], 1);  // cold only deactivates
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, r, 4 * PAGE, ADV_PAGEOUT), 0);
  residency(r, 4, v);
  TAP_EXPECT_EQ(v[0], 0);
  TAP_EXPECT_EQ(v[2], 0);
  TAP_EXPECT_EQ(v[3], 1);
  TAP_EXPECT_EQ(*(volatile char *)r, 0);
  TAP_EXPECT_EQ(*(volatile char *)(r + 3 * PAGE), 'k');
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, r, 4 * PAGE, 7), -22);  // no such advice
  sys::call(NR_MUNMAP, p, 2 * PAGE);
  sys::call(NR_MUNMAP, q, PAGE);
  sys::call(NR_MUNMAP, r, 4 * PAGE);
}

// Without write access to a mapped file its residency reads as all
// resident; lazy freeing and wiping are for private anonymous memory only;
// advice over a hole applies to the mapped parts and reports the hole.
int unprivileged_residency(void *arg) {
  if (sys::call(NR_SETUID, 1000)) return 90;
  long fd = sys::open((const char *)arg, sys::O_RDONLY);
  if (fd < 0) return 91;
  long m = sys::call6(NR_MMAP2, 0, 4 * PAGE, 1, 2, fd, 0);
  unsigned char v[4] = {};
  if (sys::call(NR_MINCORE, m, 4 * PAGE, (long)v)) return 92;
  for (int i = 0; i < 4; i++)
    if (v[i] != 1) return 1 + i;
  return 0;
}

void advice_edges() {
  static const char path[] = "/memlock-file";
  long fd = sys::open(path, sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0644);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::call(NR_FTRUNCATE, fd, 4 * PAGE), 0);
  long f = sys::call6(NR_MMAP2, 0, 4 * PAGE, 3, 2, fd, 0);
  unsigned char v[4];
  residency(f, 4, v);
  for (int i = 0; i < 4; i++) TAP_EXPECT_EQ(v[i], 0);  // never read: not cached
  TAP_EXPECT_EQ(sys::run_child(unprivileged_residency, (void *)path), 0);
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, f, 4 * PAGE, ADV_FREE), -22);
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, f, 4 * PAGE, ADV_WIPEONFORK), -22);
  long shared = sys::call6(NR_MMAP2, 0, PAGE, 3, 0x21, -1, 0);  // shared anonymous
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, shared, PAGE, ADV_WIPEONFORK), -22);
  long h = map_anon(3);
  *(volatile char *)h = 'a';
  *(volatile char *)(h + 2 * PAGE) = 'c';
  TAP_EXPECT_EQ(sys::call(NR_MUNMAP, h + PAGE, PAGE), 0);
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, h, 3 * PAGE, ADV_DONTNEED), -12);
  TAP_EXPECT_EQ(*(volatile char *)h, 0);
  TAP_EXPECT_EQ(*(volatile char *)(h + 2 * PAGE), 0);
  sys::call(NR_MUNMAP, h, 3 * PAGE);
  sys::call(NR_MUNMAP, shared, PAGE);
  sys::call(NR_MUNMAP, f, 4 * PAGE);
  sys::close((int)fd);
  sys::call(NR_UNLINK, (long)path);
}

// Lengths at the edges of the advice call, and the remote call's advice
// values and partial results: a range that fails after one that was done
// gives the bytes done.
void advice_lengths() {
  long p = map_anon(2);
  *(volatile char *)p = 'z';
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, 0, ADV_DONTNEED), 0);
  TAP_EXPECT_EQ(*(volatile char *)p, 'z');  // nothing done
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, 0xFFFFF001L, ADV_DONTNEED), -22);  // rounds up to 0
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p, -p, ADV_DONTNEED), -22);  // wraps
  TAP_EXPECT_EQ(sys::call(NR_MADVISE, p + 1, PAGE, ADV_DONTNEED), -22);
  TAP_EXPECT_EQ(*(volatile char *)p, 'z');
  long pidfd = sys::call(NR_PIDFD_OPEN, sys::call(NR_GETPID), 0);
  TAP_EXPECT_TRUE(pidfd >= 0);
  struct { unsigned long base, len; } iov[2] = {{(unsigned long)p, PAGE}, {(unsigned long)p + PAGE + 1, PAGE}};
  TAP_EXPECT_EQ(sys::call6(NR_PROCESS_MADVISE, pidfd, (long)iov, 1, ADV_DONTNEED, 0, 0), -22);
  TAP_EXPECT_EQ(sys::call6(NR_PROCESS_MADVISE, pidfd, (long)iov, 1, ADV_COLD, 1, 0), -22);  // flags
  TAP_EXPECT_EQ(sys::call6(NR_PROCESS_MADVISE, pidfd, (long)iov, 2, ADV_COLD, 0, 0), PAGE);
  TAP_EXPECT_EQ(sys::call6(NR_PROCESS_MADVISE, pidfd, (long)(iov + 1), 1, ADV_COLD, 0, 0), -22);
  sys::close((int)pidfd);
  sys::call(NR_MUNMAP, p, 2 * PAGE);
}

// The first address of the line of /proc/self/maps that names `name`, and
// its end, or 0.
unsigned long maps_area(const char *name, unsigned long *end) {
  static char buf[8192];
  long fd = sys::open("/proc/self/maps", sys::O_RDONLY);
  if (fd < 0) return 0;
  long n = 0, got;
  while (n < (long)sizeof(buf) - 1 && (got = sys::read((int)fd, buf + n, sizeof(buf) - 1 - n)) > 0) n += got;
  sys::close((int)fd);
  buf[n < 0 ? 0 : n] = 0;
  size_t nlen = sys::strlen(name);
  for (char *line = buf; *line;) {
    char *eol = line;
    while (*eol && *eol != '\n') eol++;
    bool match = (size_t)(eol - line) > nlen;
    for (size_t k = 0; match && k < nlen; k++) match = (eol - nlen)[k] == name[k];
    if (match) {
      unsigned long v[2] = {0, 0};
      const char *c = line;
      for (int k = 0; k < 2; k++, c++)
        for (; (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'); c++)
          v[k] = v[k] * 16 + (unsigned long)(*c <= '9' ? *c - '0' : *c - 'a' + 10);
      *end = v[1];
      return v[0];
    }
    line = *eol ? eol + 1 : eol;
  }
  return 0;
}

// Residency above the user range is a hole whatever the vector; an area
// with operations but no file (the vvar pages, never touched here) reads
// as all resident.
void residency_edges() {
  proc_mounted();
  static unsigned char v[16];
  TAP_EXPECT_EQ(sys::call(NR_MINCORE, 0xC0001000L, PAGE, 0xC0000000L), -12);
  TAP_EXPECT_EQ(sys::call(NR_MINCORE, 0xC0001000L, PAGE, (long)v), -12);
  unsigned long end = 0, start = maps_area(" [vvar]", &end);
  TAP_EXPECT_TRUE(start && end > start && end - start <= sizeof(v) * PAGE);
  if (!start || end <= start || end - start > sizeof(v) * PAGE) return;
  long pages = (long)((end - start) / PAGE);
  residency((long)start, pages, v);
  for (long i = 0; i < pages; i++) TAP_EXPECT_EQ(v[i], 1);
}

// A locked System V segment's pages are unevictable; unlocking it moves
// them back to their evictable list.
void shm_lock_unevictable() {
  proc_mounted();
  constexpr long NR_SHMGET = 395, NR_SHMCTL = 396, NR_SHMAT = 397, NR_SHMDT = 398;
  constexpr long IPC_CREAT = 01000, IPC_RMID = 0, SHM_LOCK = 11, SHM_UNLOCK = 12;
  constexpr long pages = 64, batch = 15;  // the last pages may still wait in the LRU batch
  long id = sys::call(NR_SHMGET, 0, pages * PAGE, IPC_CREAT | 0600);
  TAP_EXPECT_TRUE(id >= 0);
  long unevictable = proc_value("/proc/meminfo", "Unevictable:");
  TAP_EXPECT_EQ(sys::call(NR_SHMCTL, id, SHM_LOCK, 0), 0);
  long a = sys::call(NR_SHMAT, id, 0, 0);
  for (long i = 0; i < pages; i++) *(volatile char *)(a + i * PAGE) = 's';
  TAP_EXPECT_TRUE(proc_value("/proc/meminfo", "Unevictable:") >= unevictable + (pages - batch) * 4);
  TAP_EXPECT_EQ(sys::call(NR_SHMCTL, id, SHM_UNLOCK, 0), 0);
  TAP_EXPECT_EQ(proc_value("/proc/meminfo", "Unevictable:"), unevictable);
  TAP_EXPECT_EQ(sys::call(NR_SHMDT, a), 0);
  TAP_EXPECT_EQ(sys::call(NR_SHMCTL, id, IPC_RMID, 0), 0);
}

// Advice for another process needs the scheduling-priority capability.
int unprivileged_remote(void *) {
  long p = map_anon(1);
  long pidfd = sys::call(NR_PIDFD_OPEN, sys::call(NR_GETPID), 0);
  if (sys::call(NR_SETUID, 1000)) return 90;
  struct { unsigned long base, len; } iov = {(unsigned long)p, PAGE};
  long got = sys::call6(NR_PROCESS_MADVISE, pidfd, (long)&iov, 1, ADV_COLD, 0, 0);
  return got == -1 ? 0 : 1;
}

void remote_advice_privilege() { TAP_EXPECT_EQ(sys::run_child(unprivileged_remote, nullptr), 0); }

// The task flags field of /proc/self/stat (the sixth after the state), or -1.
long own_task_flags() {
  char buf[512];
  if (text::slurp("/proc/self/stat", buf, sizeof(buf)) <= 0) return -1;
  const char *at = text::find(buf, ") ");
  if (!at) return -1;
  at += 2;
  for (int field = 0; field < 6; field++) {
    while (*at && *at != ' ') at++;
    if (*at) at++;
  }
  long v = 0;
  if (*at < '0' || *at > '9') return -1;
  while (*at >= '0' && *at <= '9') v = v * 10 + (*at++ - '0');
  return v;
}

// Charging a private writable mapping to the committed total asks whether
// the caller is the administrator without marking it as having used a
// privilege (task flag 0x100, which process accounting reports).
int charge_without_privilege_mark(void *) {
  constexpr long USED_PRIVILEGE = 0x100;
  long before = own_task_flags();
  if (before < 0 || (before & USED_PRIVILEGE)) return 2;
  long p = map_anon(4);
  if (p < 0 && p > -4096) return 3;
  *(volatile char *)p = 1;
  long after = own_task_flags();
  return after >= 0 && !(after & USED_PRIVILEGE) ? 0 : 1;
}

void commit_charge_is_quiet() {
  proc_mounted();
  TAP_EXPECT_EQ(sys::run_child(charge_without_privilege_mark, nullptr), 0);
}

const tap::test_case cases[] = {
    {"locked_memory_reported", locked_memory_reported},
    {"lock_limits", lock_limits},
    {"advice_table", advice_table},
    {"advice_edges", advice_edges},
    {"shm_lock_unevictable", shm_lock_unevictable},
    {"remote_advice_privilege", remote_advice_privilege},
    {"residency_edges", residency_edges},
    {"advice_lengths", advice_lengths},
    {"commit_charge_is_quiet", commit_charge_is_quiet},
};

}  // namespace

extern "C" int main() { tap::run("memlock", cases, sizeof(cases) / sizeof(cases[0])); }
