// Benchmark: the cycles (rdtsc) of the common system paths in one boot,
// each printed beside the cycles of int 0x80 to a slot without a handler
// and as a multiple of them.  Each figure is the lowest mean of several
// batches.  The random generator is usually not ready this early in a
// boot; fork+exit+wait and fork+execve+wait are measured again after a
// blocking get-random call has readied it.
#include "../lib/bench.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_EMPTY = 17, NR_PIPE = 42, NR_GETPPID = 64, NR_MUNMAP = 91, NR_PREAD64 = 180, NR_MMAP2 = 192, NR_STAT64 = 195,
  NR_FUTEX = 240, NR_GETRANDOM = 355,
};
constexpr long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
               CLONE_THREAD = 0x10000, CLONE_CHILD_CLEARTID = 0x200000;
// CLONE_THREAD requires CLONE_SIGHAND, which in turn requires CLONE_VM, so these flags stand or
// fall together. Such a thread cannot be collected with wait4; CLONE_CHILD_CLEARTID makes the
// kernel zero a word at its end instead, and thread_join waits for that.
constexpr long THREAD_FLAGS = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_CHILD_CLEARTID;
// The kernel's wake-up at a thread's end is a shared one, so thread_join uses plain FUTEX_WAIT; a
// private wait on that word would sleep through it. The ping and pong words are woken by this
// program itself and can use the private pair.
constexpr long FUTEX_WAIT_PRIVATE = 128, FUTEX_WAKE_PRIVATE = 129, FUTEX_WAIT = 0;

using bench::rdtsc;

// Filled by main from the auxiliary vector before the first row. Zero means that the entry was
// absent, and the rows that call through it are skipped.
unsigned long sysinfo, image_base;
// Only ever goes from false to true, so one failed check anywhere decides the final test result
// while the remaining rows still run.
bool failed;

void check(bool ok, const char *what) {
  if (ok) return;
  failed = true;
  char buf[128];
  tap::format(buf, sizeof(buf), "# bench syscalls: %s failed\n", what);
  sys::print(buf);
}

// The lowest mean cycles per round of `batches` batches of `rounds` rounds.
template <typename F> unsigned long measure(int batches, int rounds, F &&round) {
  // Starts at the largest value so that the first batch replaces it. Taking the lowest mean drops
  // batches lengthened by interrupts or other tasks. The mean is cut to a whole number: 1234567
  // cycles over 10000 rounds give 123.
  unsigned long best = ~0UL;
  for (int b = 0; b < batches; b++) {
    unsigned long long start = rdtsc();
    for (int i = 0; i < rounds; i++) round();
    unsigned long mean = (unsigned long)((rdtsc() - start) / (unsigned long long)rounds);
    if (mean < best) best = mean;
  }
  return best;
}

// ---- the rows ---------------------------------------------------------------------------------

unsigned long baseline;

// Advances the caller's p. The width is a minimum: shorter text is filled with blanks, in front if
// `right` is set and behind otherwise, and longer text is written whole. Nothing is stored at or
// past `end`, and no terminating zero is added.
void pad(char *&p, char *end, const char *text, int width, bool right) {
  int len = (int)sys::strlen(text);
  if (right)
    for (int i = len; i < width && p < end; i++) *p++ = ' ';
  for (int i = 0; i < len && p < end; i++) *p++ = text[i];
  if (!right)
    for (int i = len; i < width && p < end; i++) *p++ = ' ';
}

// A value in hundredths as "N.NN".
void hundredths(char *buf, unsigned long long v100) {
  // 1234 prints as 12, then 1234 / 10 % 10 = 3, then 4: "12.34". The buffer must hold 32 bytes.
  tap::format(buf, 32, "%lu.%lu%lu", (unsigned long)(v100 / 100), (unsigned long)(v100 / 10 % 10),
              (unsigned long)(v100 % 10));
}

void row(const char *what, unsigned long cycles) {
  char line[160], num[32], ratio[32];
  // Two bytes are held back so that the closing 'x' and newline fit even when the padded text
  // fills the line.
  char *p = line, *end = line + sizeof(line) - 2;
  pad(p, end, "# bench syscalls: ", 0, false);
  pad(p, end, what, 40, false);
  tap::format(num, sizeof(num), "%lu", cycles);
  pad(p, end, num, 10, true);
  pad(p, end, " cycles", 0, false);
  // Needs `baseline` measured first; until then the ratio is 0. With a baseline of 200, 500 cycles
  // give 250, printed "2.50". The product is widened because cycles * 100 would overflow 32 bits
  // from about 43 million cycles.
  hundredths(ratio, baseline ? (unsigned long long)cycles * 100 / baseline : 0);
  pad(p, end, ratio, 10, true);
  *p++ = 'x';
  *p++ = '\n';
  sys::write(1, line, (size_t)(p - line));
}

// ---- entries and the shared image --------------------------------------------------------------

long getppid_vsyscall() {
  long ret;
  // The entry takes the call number in eax and returns the result there, the same convention as
  // int 0x80. The call goes indirectly through the address held in sysinfo, so sysinfo must not be
  // zero here.
  asm volatile("call *%1" : "=a"(ret) : "m"(sysinfo), "a"(NR_GETPPID) : "memory");
  return ret;
}

struct timespec32 {
  long sec, nsec;
};
typedef long (*gettime_fn)(long, timespec32 *);

// ---- pipes, threads and futexes ----------------------------------------------------------------

long futex(volatile int *word, long op, long val) { return sys::call(NR_FUTEX, (long)word, op, val, 0, 0); }

// One stack serves every thread started here, so a thread must be joined before the next one
// starts.
alignas(16) char thread_stack[16384];
volatile int thread_tid;

long thread_start(int (*fn)(void *), void *arg) {
  // Set before the spawn: a store afterwards could overwrite the kernel's zero if the thread had
  // already ended, and thread_join would then never return. The stack grows down, hence the
  // pointer to its upper end.
  thread_tid = 1;
  return thread_spawn_tid(THREAD_FLAGS, thread_stack + sizeof(thread_stack), fn, arg, &thread_tid, nullptr);
}

// Waits for the thread's end through its child-id word.
void thread_join() {
  // The kernel sleeps only if the word still equals v, so a thread that ends between the load and
  // the call is not missed. The loop reloads after every return, whatever its reason.
  for (int v; (v = thread_tid) != 0;) futex(&thread_tid, FUTEX_WAIT, v);
}

struct echo_pipes {
  int to[2], from[2];
};

// Sends back every byte until the writer closes.
int echo(void *p) {
  // Runs both in a forked child and in a thread. It closes nothing itself, since a thread shares
  // the descriptor table with its starter.
  echo_pipes *e = (echo_pipes *)p;
  char c;
  while (sys::read(e->to[0], &c, 1) == 1)
    if (sys::write(e->from[1], &c, 1) != 1) break;
  return 0;
}

unsigned long pipe_round_trip(bool threads) {
  echo_pipes e;
  if (sys::call(NR_PIPE, (long)e.to) || sys::call(NR_PIPE, (long)e.from)) {
    check(false, "pipe");
    return 0;
  }
  long child = threads ? thread_start(echo, &e) : sys::fork();
  if (child == 0) {
    // The child must drop its own copy of the write end; otherwise its read would never see end of
    // file after the parent closes, and wait4 would block. The thread case has one shared table
    // and needs no such close.
    sys::close(e.to[1]);
    sys::close(e.from[0]);
    sys::exit(echo(&e));
  }
  check(child > 0, threads ? "thread" : "fork");
  bool ok = true;
  unsigned long cycles = measure(5, 2000, [&] {
    char c = 'x';
    // The && skips the read after a failed write, which would otherwise wait for an echo that was
    // never requested; &= keeps an early failure to the end.
    ok &= sys::write(e.to[1], &c, 1) == 1 && sys::read(e.from[0], &c, 1) == 1;
  });
  check(ok, "pipe round trip");
  // This close ends the echo loop, so it must precede the join or wait. The other ends are closed
  // only afterwards because a thread is still using them, and `e` itself lives in this frame.
  sys::close(e.to[1]);
  if (threads) {
    thread_join();
  } else {
    int status;
    sys::wait4(child, &status, 0);
  }
  sys::close(e.to[0]);
  sys::close(e.from[0]);
  sys::close(e.from[1]);
  return cycles;
}

volatile int ping, pong;

// Answers each ping with a pong until the ping word becomes 2.
int ponger(void *) {
  for (;;) {
    int v;
    while ((v = ping) == 0) futex(&ping, FUTEX_WAIT_PRIVATE, 0);
    if (v == 2) return 0;
    // Cleared before pong is set. As soon as pong is 1 the other side may store its next ping, and
    // a later clear would erase that, leaving both sides asleep.
    ping = 0;
    pong = 1;
    futex(&pong, FUTEX_WAKE_PRIVATE, 1);
  }
}

unsigned long futex_round_trip() {
  ping = 0;
  pong = 0;
  check(thread_start(ponger, nullptr) > 0, "thread");
  unsigned long cycles = measure(5, 2000, [] {
    ping = 1;
    futex(&ping, FUTEX_WAKE_PRIVATE, 1);
    while (pong == 0) futex(&pong, FUTEX_WAIT_PRIVATE, 0);
    pong = 0;
  });
  // The last pong has been received, so ponger has already cleared ping and cannot overwrite this
  // 2.
  ping = 2;
  futex(&ping, FUTEX_WAKE_PRIVATE, 1);
  thread_join();
  return cycles;
}

// ---- processes ----------------------------------------------------------------------------------

const char *const argv_exit[] = {"/t/probe", "exit", nullptr};
const char *const no_env[] = {nullptr};

unsigned long fork_wait(bool with_exec) {
  bool ok = true;
  unsigned long cycles = measure(5, with_exec ? 20 : 50, [&] {
    long pid = sys::fork();
    if (pid == 0) {
      if (with_exec) sys::execve("/t/probe", argv_exit, no_env);
      sys::exit(0);
    }
    int status = -1;
    // The pid is tested first, since wait4 with -1 would wait for any child. A status of 0 means a
    // normal exit with code 0.
    ok &= pid > 0 && sys::wait4(pid, &status, 0) == pid && status == 0;
  });
  check(ok, with_exec ? "fork+execve+wait" : "fork+exit+wait");
  return cycles;
}

// ---- memory -------------------------------------------------------------------------------------

unsigned long page_fault() {
  constexpr long pages = 256;
  unsigned long best = ~0UL;
  for (int b = 0; b < 5; b++) {
    // Each batch maps fresh pages, because a page once written no longer faults. The unmapping
    // stays outside the timed span.
    long addr = sys::call6(NR_MMAP2, 0, pages * 4096, 3, 0x22, -1, 0);  // read-write, private anonymous
    // Errors are -4095 to -1. A test for addr < 0 alone would reject valid mappings in the upper
    // half of a 32-bit address space.
    if (addr < 0 && addr > -4096) {
      check(false, "mmap");
      return 0;
    }
    unsigned long long start = rdtsc();
    for (long i = 0; i < pages; i++) ((volatile char *)addr)[i * 4096] = 1;
    unsigned long mean = (unsigned long)((rdtsc() - start) / pages);
    if (mean < best) best = mean;
    sys::call(NR_MUNMAP, addr, pages * 4096);
  }
  return best;
}

using bench::copy_words;

char copy_from[65536], copy_to[65536];

// ---- tmpfs --------------------------------------------------------------------------------------

const char *const bench_file = "/bench/f";
char page[4096];

bool tmpfs_setup() {
  sys::call(sys::NR_MKDIR, (long)"/bench", 0755);
  if (sys::call(sys::NR_MOUNT, (long)"tmpfs", (long)"/bench", (long)"tmpfs", 0, 0)) return false;
  long fd = sys::open(bench_file, sys::O_RDWR | sys::O_CREAT, 0644);
  if (fd < 0) return false;
  for (size_t i = 0; i < sizeof(page); i++) page[i] = (char)i;
  // The file is exactly one page long, which lets the later 4 KiB pread return its full count.
  bool ok = sys::write((int)fd, page, sizeof(page)) == (long)sizeof(page);
  sys::close((int)fd);
  return ok;
}

// ---- bulk transfer ------------------------------------------------------------------------------

char chunk[65536];

// Cycles to move 1 MiB to another process through a pipe, in 64 KiB writes
// and reads, until the reader has it all.
unsigned long pipe_megabyte() {
  echo_pipes e;
  if (sys::call(NR_PIPE, (long)e.to) || sys::call(NR_PIPE, (long)e.from)) return 0;
  long child = sys::fork();
  if (child == 0) {
    sys::close(e.to[1]);
    for (;;) {
      // The count can stop exactly at 1 MiB because the parent sends nothing more until it has the
      // reply byte. A smaller total means end of file, and the child exits.
      long total = 0, n;
      while (total < (1 << 20) && (n = sys::read(e.to[0], chunk, sizeof(chunk))) > 0) total += n;
      if (total < (1 << 20)) sys::exit(0);
      char c = 'd';
      sys::write(e.from[1], &c, 1);
    }
  }
  check(child > 0, "fork");
  bool ok = true;
  unsigned long cycles = measure(5, 1, [&] {
    // Sixteen writes of 64 KiB make the 1 MiB; waiting for the reply puts the reader's work inside
    // the measured time.
    for (int i = 0; i < 16; i++) ok &= sys::write(e.to[1], chunk, sizeof(chunk)) == (long)sizeof(chunk);
    char c;
    ok &= sys::read(e.from[0], &c, 1) == 1;
  });
  check(ok, "1 MiB through a pipe");
  sys::close(e.to[1]);
  int status;
  sys::wait4(child, &status, 0);
  sys::close(e.to[0]);
  sys::close(e.from[0]);
  sys::close(e.from[1]);
  return cycles;
}

// ---- the generator ------------------------------------------------------------------------------

void generator_state(const char *when) {
  char text[32] = {}, buf[128];
  long fd = sys::open("/proc/sys/kernel/random/entropy_avail", sys::O_RDONLY);
  long n = fd >= 0 ? sys::read((int)fd, text, sizeof(text) - 1) : -1;
  if (fd >= 0) sys::close((int)fd);
  // The trailing newline would split the printed line in two. The zeroed buffer and the read of
  // one byte less than its size keep the text terminated.
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
  tap::format(buf, sizeof(buf), "# bench syscalls: %s: entropy_avail %s\n", when, n > 0 ? text : "unknown");
  sys::print(buf);
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  // The vector is a list of type and value pairs that ends at type 0.
  for (unsigned long *a = auxv; a[0]; a += 2) {
    if (a[0] == 32) sysinfo = a[1];
    if (a[0] == 33) image_base = a[1];
  }
  check(sysinfo && image_base, "the shared image");
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  check(tmpfs_setup(), "tmpfs set-up");
  generator_state("at start");

  baseline = measure(10, 10000, [] { sys::call(NR_EMPTY); });
  row("int 0x80 to an empty slot", baseline);
  row("getppid through int 0x80", measure(10, 10000, [] { sys::call(NR_GETPPID); }));
  if (sysinfo) row("getppid through __kernel_vsyscall", measure(10, 10000, getppid_vsyscall));
  if (image_base) {
    // The function is found by a fixed offset and not by a symbol lookup, so this number must
    // follow any change in the image's layout.
    auto gettime = (gettime_fn)(image_base + 0x740);
    timespec32 ts;
    row("clock_gettime through the shared image", measure(10, 10000, [&] { gettime(1, &ts); }));
  }
  row("pipe round trip, two processes", pipe_round_trip(false));
  row("pipe round trip, two threads", pipe_round_trip(true));
  row("futex round trip, two threads", futex_round_trip());
  row("fork+exit+wait", fork_wait(false));
  row("fork+execve+wait", fork_wait(true));
  row("page fault (anonymous write)", page_fault());
  bool ok = true;
  row("open+close on tmpfs", measure(5, 2000, [&] {
        long fd = sys::open(bench_file, sys::O_RDONLY);
        ok &= fd >= 0 && sys::close((int)fd) == 0;
      }));
  char st[128];
  row("stat on tmpfs", measure(5, 2000, [&] { ok &= sys::call(NR_STAT64, (long)bench_file, (long)st) == 0; }));
  long fd = sys::open(bench_file, sys::O_RDONLY);
  row("4 KiB pread on tmpfs", measure(5, 2000, [&] {
        // The offset is passed as two 32-bit halves, both 0. pread does not move the file
        // position, so each round reads the same page.
        ok &= sys::call(NR_PREAD64, fd, (long)page, sizeof(page), 0, 0) == (long)sizeof(page);
      }));
  sys::close((int)fd);
  check(ok, "tmpfs calls");
  unsigned long pipe_mib = pipe_megabyte();
  row("1 MiB through a pipe, two processes", pipe_mib);
  unsigned long copy = measure(10, 4, [] { copy_words(copy_to, copy_from, sizeof(copy_from) / 4); });
  row("64 KiB memcpy (rep movsl)", copy);
  char buf[160], share[32];
  // Sixteen copies of 64 KiB equal the pipe's 1 MiB. With 10000 cycles a copy and 400000 for the
  // pipe, the share is 40, printed "0.40".
  hundredths(share, pipe_mib ? (unsigned long long)copy * 16 * 100 / pipe_mib : 0);
  tap::format(buf, sizeof(buf), "# bench syscalls: the pipe moves %s of memcpy's bytes per cycle\n", share);
  sys::print(buf);

  // A blocking call waits until the generator is ready.
  unsigned char bytes[16];
  check(sys::call(NR_GETRANDOM, (long)bytes, sizeof(bytes), 0) == (long)sizeof(bytes), "getrandom");
  generator_state("after a blocking getrandom");
  row("fork+exit+wait (generator ready)", fork_wait(false));
  row("fork+execve+wait (generator ready)", fork_wait(true));
  tap::run_single("bench_syscalls.table", !failed);
}
