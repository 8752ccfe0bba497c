// The system-call conformance suite: one table of cases per area of the
// interface.  Each case names the slots it covers; a case generated from
// the slot list fails when a slot with a handler has none.  Calls go
// through conf::sc with all six argument registers: every case runs once
// through int 0x80 and, when the process has the shared system-call image,
// once more through its __kernel_vsyscall (AT_SYSINFO).
#pragma once

#include "../lib/sys.h"
#include "../lib/tap.h"

namespace conf {

// __kernel_vsyscall while a case runs through it, else 0.
extern unsigned long vsyscall;

inline long sc(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long args[3] = {nr, f, (long)vsyscall};
  long ret;
  if (vsyscall)
    asm volatile("push %%ebp\n\tmovl 4(%%eax), %%ebp\n\tpushl 8(%%eax)\n\tmovl (%%eax), %%eax\n\t"
                 "call *(%%esp)\n\taddl $4, %%esp\n\tpop %%ebp"
                 : "=a"(ret)
                 : "a"(args), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                 : "memory");
  else
    ret = sys::call6(nr, a, b, c, d, e, f);
  return ret;
}

struct conf_case {
  const char *name;
  void (*fn)();
  const char *slots;  // the slots it covers, as decimal numbers separated by spaces
};

struct area {
  const char *name;
  const conf_case *cases;
  int count;
};

extern const area area_files, area_attrs, area_dirs, area_process, area_signals, area_names, area_memory,
    area_pipes, area_ids, area_times, area_ipc, area_sockets, area_events, area_sched, area_notify;
#define CONF_AREA(var, label, table) \
  const ::conf::area conf::var = {label, table, (int)(sizeof(table) / sizeof(table[0]))}

// Addresses a call must refuse with -EFAULT: a page that was mapped and is
// not any more, and the first kernel address.
unsigned long unmapped();
constexpr unsigned long KERNEL_ADDR = 0xc0000000UL;

// A pointer-check row: the call with valid arguments, `which` the argument
// (0-5) that is replaced by each refused address.  Placeholders FD, DIRFD
// and PIPE_R / PIPE_W stand for descriptors the check opens first.
struct fault_row {
  short nr;
  long a[6];
  signed char which;
  bool null_refused;  // NULL is refused too
};
constexpr long FD = -1000, DIRFD = -1001, PIPE_R = -1002, PIPE_W = -1003;
void fault_rows(const fault_row *rows, int count);
#define CONF_FAULTS(rows) ::conf::fault_rows(rows, (int)(sizeof(rows) / sizeof(rows[0])))

// Guard bytes: fills size + 64 bytes with 0xa5, runs call(buffer), checks
// its result and that nothing past `size` changed while something inside did.
bool guard_check(const unsigned char *buf, size_t size);
template <typename F> bool guarded(size_t size, long expect, F call) {
  static unsigned char buf[4096 + 64];
  for (size_t i = 0; i < size + 64; i++) buf[i] = 0xa5;
  bool ok = TAP_EXPECT_EQ(call((void *)buf), expect);
  return guard_check(buf, size) && ok;
}

// Test files live under /c (a fresh ramfs per case, made by the runner).
void write_file(const char *path, const char *text);
bool mem_eq(const void *a, const void *b, size_t n);
bool str_has(const char *s, const char *part);

constexpr long O_LARGEFILE = 0x8000, O_DIRECTORY = 0x10000, O_EXCL = 0x80, O_NONBLOCK = 0x800, O_PATH = 0x200000;
constexpr long AT_SYMLINK_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200, AT_EMPTY_PATH = 0x1000;
constexpr unsigned S_IFMT = 0170000, S_IFREG = 0100000, S_IFDIR = 0040000, S_IFLNK = 0120000, S_IFCHR = 0020000,
                   S_IFIFO = 0010000;

}  // namespace conf
