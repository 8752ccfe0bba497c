// Futexes from user space on raw clone threads: wake counts and bitsets, a
// changed word, relative and absolute time-outs, requeue limits, the
// wake-op table, futexes shared between processes on shared anonymous
// memory and on a mapped tmpfs file, joining through the child-id word,
// robust lists released by a dying thread, and the lock calls' errors.
#include "../lib/sys.h"
#include "../lib/tap.h"
#include "../lib/text.h"

namespace {

enum : long {
  NR_FTRUNCATE = 93, NR_MMAP2 = 192, NR_FUTEX = 240, NR_SET_THREAD_AREA = 243,
  NR_SET_ROBUST_LIST = 311, NR_GET_ROBUST_LIST = 312,
};
enum : long {
  WAIT = 0, WAKE = 1, REQUEUE = 3, CMP_REQUEUE = 4, WAKE_OP = 5, LOCK_PI = 6, UNLOCK_PI = 7, TRYLOCK_PI = 8,
  WAIT_BITSET = 9, WAKE_BITSET = 10, WAIT_REQUEUE_PI = 11, CMP_REQUEUE_PI = 12, PRIVATE = 128, CLOCK_RT = 256,
};
constexpr long CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
               CLONE_THREAD = 0x10000, CLONE_SETTLS = 0x80000, CLONE_CHILD_CLEARTID = 0x200000;
constexpr long THREAD_FLAGS =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SETTLS | CLONE_CHILD_CLEARTID;
constexpr uint32_t OWNER_DIED = 0x40000000u, WAITERS = 0x80000000u;

struct timespec32 {
  long sec, nsec;
};

long futex(volatile void *uaddr, long op, long val, const void *ts_or_count = nullptr, volatile void *uaddr2 = nullptr,
           long val3 = 0) {
  return sys::call6(NR_FUTEX, (long)uaddr, op, val, (long)ts_or_count, (long)uaddr2, val3);
}

long mmap(long len, long flags, long fd) { return sys::call6(NR_MMAP2, 0, len, 3, flags, fd, 0); }

void settle() {
  timespec32 ts{0, 30 * 1000 * 1000};
  sys::call(sys::NR_NANOSLEEP, (long)&ts, 0);
}

// Waits until the thread or process named sleeps (state S in its stat
// file): the wait it was started into has begun, however late a busy host
// ran it. A pause alone may end before a thread started last reaches it.
void wait_sleeping(const char *format, long id) {
  char path[64];
  tap::format(path, sizeof(path), format, id);
  while (text::stat_state(path) != 'S') settle();
}
void thread_sleeping(long tid) { wait_sleeping("/proc/self/task/%ld/stat", tid); }

// ---- threads ------------------------------------------------------------------------------

struct user_desc {
  unsigned int entry_number, base_addr, limit, flags;
};

struct thread {
  alignas(16) char stack[8192];
  volatile int tid_word;  // cleared and woken by the kernel at the thread's exit
  int tls_block[4];
  user_desc tls;
  int (*fn)(thread *);
  volatile long result;
  void *arg;
};

thread threads[4];
int tls_entry = -1;

int thread_main(void *p) {
  thread *t = (thread *)p;
  t->result = t->fn(t);
  return 0;
}

long start(thread *t, int (*fn)(thread *), void *arg = nullptr) {
  if (tls_entry < 0) {
    user_desc d{0xffffffffu, 0, 0xfffff, 0x51};
    if (sys::call(NR_SET_THREAD_AREA, (long)&d) == 0) tls_entry = (int)d.entry_number;
  }
  t->tls = user_desc{(unsigned int)tls_entry, (unsigned int)(unsigned long)t->tls_block, 0xfffff, 0x51};
  t->fn = fn;
  t->arg = arg;
  t->result = -999;
  t->tid_word = 1;
  return thread_spawn_tid(THREAD_FLAGS, t->stack + sizeof(t->stack), thread_main, t, &t->tid_word, &t->tls);
}

// Waits for the thread's exit through its child-id word (a shared futex).
void join(thread *t) {
  for (int v; (v = t->tid_word) != 0;) futex(&t->tid_word, WAIT, v);
}

// ---- wait and wake ------------------------------------------------------------------------

volatile uint32_t word_a, word_b;

int wait_bitset_thread(thread *t) { return (int)futex(&word_a, WAIT_BITSET | PRIVATE, 0, nullptr, nullptr, (long)t->arg); }

void wake_counts_and_bitsets() {
  word_a = 0;
  for (long i = 0; i < 3; i++) {
    long tid = start(&threads[i], wait_bitset_thread, (void *)(1l << i));
    TAP_EXPECT_TRUE(tid > 0);
    if (tid > 0) thread_sleeping(tid);
  }
  TAP_EXPECT_EQ(futex(&word_a, WAKE_BITSET | PRIVATE, 10, nullptr, nullptr, 2), 1);  // the second thread only
  TAP_EXPECT_EQ(futex(&word_a, WAKE_BITSET | PRIVATE, 10, nullptr, nullptr, 0), -22);
  TAP_EXPECT_EQ(futex(&word_a, WAKE | PRIVATE, 1), 1);
  TAP_EXPECT_EQ(futex(&word_a, WAKE, 10), 0);  // a shared identity is another word
  TAP_EXPECT_EQ(futex(&word_a, WAKE | PRIVATE, 10), 1);
  TAP_EXPECT_EQ(futex(&word_a, WAKE | PRIVATE, 10), 0);
  for (int i = 0; i < 3; i++) {
    join(&threads[i]);
    TAP_EXPECT_EQ(threads[i].result, 0);
  }
}

void changed_word_and_timeouts() {
  word_a = 3;
  TAP_EXPECT_EQ(futex(&word_a, WAIT | PRIVATE, 4), -11);
  timespec32 rel{0, 20 * 1000 * 1000};
  long long before = sys::now_us();
  TAP_EXPECT_EQ(futex(&word_a, WAIT | PRIVATE, 3, &rel), -110);
  TAP_EXPECT_TRUE(sys::now_us() - before >= 20000);
  // Absolute: a monotonic time long past expires at once; one 20 ms ahead is waited for, as is a real time.
  timespec32 past{0, 1};
  TAP_EXPECT_EQ(futex(&word_a, WAIT_BITSET | PRIVATE, 3, &past, nullptr, -1), -110);
  timespec32 mono{};
  TAP_EXPECT_EQ(sys::call(265 /* clock_gettime */, 1 /* CLOCK_MONOTONIC */, (long)&mono), 0);
  mono.nsec += 20 * 1000 * 1000;
  if (mono.nsec >= 1000000000) {
    mono.nsec -= 1000000000;
    mono.sec++;
  }
  TAP_EXPECT_EQ(futex(&word_a, WAIT_BITSET | PRIVATE, 3, &mono, nullptr, -1), -110);
  timespec32 after{};
  sys::call(265, 1, (long)&after);
  TAP_EXPECT_TRUE(after.sec > mono.sec || (after.sec == mono.sec && after.nsec >= mono.nsec));
  long long start_us = sys::now_us(), end_us = start_us + 20000;
  timespec32 abs{(long)(end_us / 1000000), (long)(end_us % 1000000) * 1000};
  TAP_EXPECT_EQ(futex(&word_a, WAIT_BITSET | PRIVATE | CLOCK_RT, 3, &abs, nullptr, -1), -110);
  TAP_EXPECT_TRUE(sys::now_us() >= end_us);
  TAP_EXPECT_EQ(futex(&word_a, WAIT | PRIVATE | CLOCK_RT, 3, &rel), -38);
  timespec32 bad{0, 1000000000};
  TAP_EXPECT_EQ(futex(&word_a, WAIT | PRIVATE, 3, &bad), -22);
  TAP_EXPECT_EQ(futex(&word_a, WAIT | PRIVATE, 3, (void *)8), -14);
}

// A timed wait stopped and continued goes on through the restart record to its first deadline.
void stopped_wait_restarts() {
  word_a = 0;
  long pid = sys::fork();
  if (pid == 0) {
    timespec32 rel{0, 300 * 1000 * 1000};
    long long before = sys::now_us();
    long r = futex(&word_a, WAIT | PRIVATE, 0, &rel);
    sys::exit(r == -110 && sys::now_us() - before >= 300000 ? 0 : 1);
  }
  settle();
  TAP_EXPECT_EQ(sys::call(37 /* kill */, pid, 19 /* SIGSTOP */), 0);
  settle();
  TAP_EXPECT_EQ(sys::call(37, pid, 18 /* SIGCONT */), 0);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

int wait_a_thread(thread *t) { return (int)futex(&word_a, WAIT | PRIVATE, 0); }

void requeue_limits() {
  word_a = 0;
  for (int i = 0; i < 4; i++) {
    long tid = start(&threads[i], wait_a_thread);
    TAP_EXPECT_TRUE(tid > 0);
    if (tid > 0) thread_sleeping(tid);
  }
  TAP_EXPECT_EQ(futex(&word_a, CMP_REQUEUE | PRIVATE, 1, (void *)1, &word_b, 5), -11);
  TAP_EXPECT_EQ(futex(&word_a, REQUEUE | PRIVATE, -1, (void *)1, &word_b), -22);
  // One woken, two moved: three handled; one is left on word a.
  TAP_EXPECT_EQ(futex(&word_a, CMP_REQUEUE | PRIVATE, 1, (void *)2, &word_b, 0), 3);
  TAP_EXPECT_EQ(futex(&word_b, WAKE | PRIVATE, 10), 2);
  TAP_EXPECT_EQ(futex(&word_a, WAKE | PRIVATE, 10), 1);
  for (int i = 0; i < 4; i++) join(&threads[i]);
}

// ---- wake-op ------------------------------------------------------------------------------

int wait_b_thread(thread *t) { return (int)futex(&word_b, WAIT | PRIVATE, (long)t->arg); }

long encode(long op, long cmp, long oparg, long cmparg) { return op << 28 | cmp << 24 | (oparg & 0xfff) << 12 | (cmparg & 0xfff); }

void wake_op_table() {
  static const struct {
    uint32_t before;
    long encoded;
    long result;
    uint32_t after;
  } cases[] = {
      {5, encode(0, 0, 9, 5), 0, 9},                  // set; old 5 == 5
      {5, encode(1, 1, -2, 5), 0, 3},                 // add a negative operand
      {0x10, encode(2, 2, 1, 0x20), 0, 0x11},         // or; 16 < 32
      {0x13, encode(3, 3, 2, 0x13), 0, 0x11},         // and-not
      {0x13, encode(4, 4, 3, 0x12), 0, 0x10},         // xor; 19 > 18
      {1, encode(8 | 1, 5, 4, 1), 0, 17},             // add 1 << 4
      {0, encode(8 | 0, 0, 40, 0), 0, 256},           // a shift of 40 is taken as 8 (and reported)
      {7, encode(1, 8, 1, 0), -38, 8},                // unknown comparison: modified, nobody woken
      {7, encode(5, 0, 1, 0), -38, 7},                // unknown operation
  };
  for (const auto &c : cases) {
    word_b = c.before;
    TAP_EXPECT_EQ(futex(&word_a, WAKE_OP | PRIVATE, 1, (void *)1, &word_b, c.encoded), c.result);
    TAP_EXPECT_EQ(word_b, c.after);
  }
  // Waiters on both words: add 1 to a 0 compared equal to 0 wakes both.
  word_a = 0;
  word_b = 0;
  long a_tid = start(&threads[0], wait_a_thread), b_tid = start(&threads[1], wait_b_thread, (void *)0);
  TAP_EXPECT_TRUE(a_tid > 0 && b_tid > 0);
  if (a_tid > 0) thread_sleeping(a_tid);
  if (b_tid > 0) thread_sleeping(b_tid);
  TAP_EXPECT_EQ(futex(&word_a, WAKE_OP | PRIVATE, 1, (void *)1, &word_b, encode(1, 0, 1, 0)), 2);
  TAP_EXPECT_EQ(word_b, 1u);
  join(&threads[0]);
  join(&threads[1]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  TAP_EXPECT_EQ(threads[1].result, 0);
}

// ---- shared between processes ---------------------------------------------------------------

// The child announces itself in word 1 and waits on word 0 (a shared futex).
int shared_waiter(void *p) {
  volatile uint32_t *w = (volatile uint32_t *)p;
  w[1] = 1;
  return futex(&w[0], WAIT, 0) == 0 ? 0 : 1;
}

void wake_across_fork(volatile uint32_t *w) {
  w[0] = 0;
  w[1] = 0;
  long pid = sys::fork();
  if (pid == 0) sys::exit(shared_waiter((void *)w));
  wait_sleeping("/proc/%ld/stat", pid);
  TAP_EXPECT_EQ(futex(&w[0], WAKE | PRIVATE, 1), 0);  // a private identity does not reach it
  TAP_EXPECT_EQ(futex(&w[0], WAKE, 1), 1);
  int status = -1;
  TAP_EXPECT_EQ(sys::wait4(pid, &status, 0), pid);
  TAP_EXPECT_EQ(status, 0);
}

void shared_anonymous_and_file() {
  long anon = mmap(4096, 1 /* MAP_SHARED */ | 0x20 /* MAP_ANONYMOUS */, -1);
  TAP_EXPECT_TRUE((unsigned long)anon < 0xfffff000ul);
  wake_across_fork((volatile uint32_t *)(anon + 64));
  long fd = sys::open("/futex-file", sys::O_RDWR | sys::O_CREAT | sys::O_TRUNC, 0600);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(sys::call(NR_FTRUNCATE, fd, 4096), 0);
  long file = mmap(4096, 1 /* MAP_SHARED */, fd);
  TAP_EXPECT_TRUE((unsigned long)file < 0xfffff000ul);
  wake_across_fork((volatile uint32_t *)(file + 128));
}

// ---- joining and robust lists ---------------------------------------------------------------

int quick_thread(thread *) { return 7; }

void join_through_child_tid() {
  TAP_EXPECT_TRUE(start(&threads[0], quick_thread) > 0);
  join(&threads[0]);
  TAP_EXPECT_EQ(threads[0].tid_word, 0);
  TAP_EXPECT_EQ(threads[0].result, 7);
}

struct robust_entry {
  robust_entry *next;
  volatile uint32_t lock;
};
struct robust_head {
  robust_entry *first;
  long futex_offset;
  robust_entry *pending;
};

robust_entry held;
robust_head head;
volatile uint32_t go_word;

// Takes the lock, registers it on its robust list, and exits holding it.
int robust_owner(thread *t) {
  held.lock = (uint32_t)sys::call(sys::NR_GETTID);
  head = robust_head{&held, (long)__builtin_offsetof(robust_entry, lock), nullptr};
  held.next = (robust_entry *)&head;
  if (sys::call(NR_SET_ROBUST_LIST, (long)&head, 12)) return -1;
  while (!go_word) futex(&go_word, WAIT | PRIVATE, 0);
  return 0;
}

// Waits for the lock like a locker that set the waiters bit.
int robust_waiter(thread *t) {
  uint32_t v = held.lock;
  return (int)futex(&held.lock, WAIT, v);
}

void robust_owner_dies() {
  go_word = 0;
  held.lock = 0;
  TAP_EXPECT_TRUE(start(&threads[0], robust_owner) > 0);
  // A loaded host may run the owner late: wait for it to take the lock.
  while (!held.lock) settle();
  TAP_EXPECT_TRUE(held.lock != 0);
  __atomic_fetch_or(&held.lock, WAITERS, __ATOMIC_SEQ_CST);
  long waiter = start(&threads[1], robust_waiter);
  TAP_EXPECT_TRUE(waiter > 0);
  if (waiter > 0) thread_sleeping(waiter);
  go_word = 1;
  futex(&go_word, WAKE | PRIVATE, 1);
  join(&threads[0]);
  join(&threads[1]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  TAP_EXPECT_EQ(threads[1].result, 0);  // woken by the owner's death
  TAP_EXPECT_EQ(held.lock, WAITERS | OWNER_DIED);
}

// A list of 2100 held locks: the walk at exit stops after 2048 entries.
robust_entry long_list[2100];
robust_head long_head;
int robust_long_owner(thread *t) {
  uint32_t me = (uint32_t)sys::call(sys::NR_GETTID);
  long_head = robust_head{&long_list[0], (long)__builtin_offsetof(robust_entry, lock), nullptr};
  for (int i = 0; i < 2100; i++) {
    long_list[i].lock = me;
    long_list[i].next = i + 1 < 2100 ? &long_list[i + 1] : (robust_entry *)&long_head;
  }
  return (int)sys::call(NR_SET_ROBUST_LIST, (long)&long_head, 12);
}

void robust_walk_stops_at_2048() {
  long tid = start(&threads[0], robust_long_owner);
  TAP_EXPECT_TRUE(tid > 0);
  join(&threads[0]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  int died = 0;
  for (auto &e : long_list) died += e.lock == OWNER_DIED;
  TAP_EXPECT_EQ(died, 2048);
  TAP_EXPECT_EQ(long_list[2047].lock, OWNER_DIED);
  TAP_EXPECT_EQ(long_list[2048].lock, (uint32_t)tid);
}

void robust_list_calls() {
  robust_head h{(robust_entry *)&h, 0, nullptr};
  TAP_EXPECT_EQ(sys::call(NR_SET_ROBUST_LIST, (long)&h, 16), -22);
  TAP_EXPECT_EQ(sys::call(NR_SET_ROBUST_LIST, (long)&h, 12), 0);
  void *got = nullptr;
  long len = 0;
  TAP_EXPECT_EQ(sys::call(NR_GET_ROBUST_LIST, 0, (long)&got, (long)&len), 0);
  TAP_EXPECT_TRUE(got == &h);
  TAP_EXPECT_EQ(len, 12);
  TAP_EXPECT_EQ(sys::call(NR_GET_ROBUST_LIST, 0x3ffffff, (long)&got, (long)&len), -3);
  TAP_EXPECT_EQ(sys::call(NR_GET_ROBUST_LIST, 0, 8, (long)&len), -14);
  TAP_EXPECT_EQ(sys::call(NR_SET_ROBUST_LIST, 0, 12), 0);
}

// ---- priority-inheriting words ------------------------------------------------------------

volatile uint32_t pi_word;
volatile int pi_locked;

// Takes the free word in user space, holds it until told, then unlocks through the kernel.
int pi_holder(thread *t) {
  pi_word = (uint32_t)sys::call(sys::NR_GETTID);
  pi_locked = 1;
  while (!go_word) futex(&go_word, WAIT | PRIVATE, 0);
  settle();  // the main thread blocks in the lock call meanwhile
  return (int)futex(&pi_word, UNLOCK_PI | PRIVATE, 0);
}

void pi_lock_errors_and_hand_over() {
  uint32_t me = (uint32_t)sys::call(sys::NR_GETTID);
  pi_word = me;
  TAP_EXPECT_EQ(futex(&pi_word, LOCK_PI | PRIVATE, 0), -35);
  pi_word = 0;
  TAP_EXPECT_EQ(futex(&pi_word, TRYLOCK_PI | PRIVATE, 0), 0);
  TAP_EXPECT_EQ(pi_word, me);
  TAP_EXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), 0);
  TAP_EXPECT_EQ(pi_word, 0u);

  go_word = 0;
  pi_locked = 0;
  TAP_EXPECT_TRUE(start(&threads[0], pi_holder) > 0);
  while (!pi_locked) settle();
  uint32_t holder = pi_word;
  TAP_EXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), -1);  // another's lock
  TAP_EXPECT_EQ(futex(&pi_word, TRYLOCK_PI | PRIVATE, 0), -11);
  TAP_EXPECT_EQ(pi_word, holder | WAITERS);
  go_word = 1;
  futex(&go_word, WAKE | PRIVATE, 1);
  TAP_EXPECT_EQ(futex(&pi_word, LOCK_PI | PRIVATE, 0), 0);  // handed over at the holder's unlock
  TAP_EXPECT_EQ(pi_word, me | WAITERS);
  join(&threads[0]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  TAP_EXPECT_EQ(futex(&pi_word, WAKE | PRIVATE, 1), 0);
  TAP_EXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), 0);
  TAP_EXPECT_EQ(pi_word, 0u);
}

// Field 18 (the priority) of a thread's stat file, or -1.
long stat_priority(long tid) {
  char path[64], buf[512];
  tap::format(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return -1;
  long n = sys::read((int)fd, buf, sizeof(buf) - 1);
  sys::close((int)fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  const char *p = buf + n;
  while (p > buf && *p != ')') p--;
  for (int field = 2; field < 18 && *p; p++)
    if (*p == ' ') field++;
  return *p ? sys::parse_long(p) : -1;
}

int pi_boost_waiter(thread *t) {
  long r = futex(&pi_word, LOCK_PI | PRIVATE, 0);
  if (r == 0) r = futex(&pi_word, UNLOCK_PI | PRIVATE, 0);
  return (int)r;
}

// A waiter at nice -5 lends its priority to the owner at nice 0 while it waits.
void pi_waiter_boosts_owner() {
  go_word = 0;
  pi_locked = 0;
  pi_word = 0;
  long owner = start(&threads[0], pi_holder);
  TAP_EXPECT_TRUE(owner > 0);
  while (!pi_locked) settle();
  TAP_EXPECT_EQ(stat_priority(owner), 20);
  long waiter = start(&threads[1], pi_boost_waiter);
  TAP_EXPECT_TRUE(waiter > 0);
  TAP_EXPECT_EQ(sys::call(97 /* setpriority */, 0, waiter, -5), 0);
  if (waiter > 0) thread_sleeping(waiter);
  TAP_EXPECT_EQ(pi_word, (uint32_t)owner | WAITERS);
  TAP_EXPECT_EQ(stat_priority(owner), 15);
  go_word = 1;
  futex(&go_word, WAKE | PRIVATE, 1);
  join(&threads[0]);
  join(&threads[1]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  TAP_EXPECT_EQ(threads[1].result, 0);
  TAP_EXPECT_EQ(pi_word, 0u);
}

// Takes the word and exits holding it.
int pi_exiting_owner(thread *t) {
  pi_word = (uint32_t)sys::call(sys::NR_GETTID);
  pi_locked = 1;
  while (!go_word) futex(&go_word, WAIT | PRIVATE, 0);
  return 0;
}

volatile uint32_t pi_after_lock;
int pi_waiter_records(thread *t) {
  long r = futex(&pi_word, LOCK_PI | PRIVATE, 0);
  pi_after_lock = pi_word;
  return (int)r;
}

// The owner's exit hands the lock to the waiter, marked owner-died.
void pi_owner_exit_hands_over() {
  go_word = 0;
  pi_locked = 0;
  pi_word = 0;
  TAP_EXPECT_TRUE(start(&threads[0], pi_exiting_owner) > 0);
  while (!pi_locked) settle();
  long waiter = start(&threads[1], pi_waiter_records);
  TAP_EXPECT_TRUE(waiter > 0);
  if (waiter > 0) thread_sleeping(waiter);
  go_word = 1;
  futex(&go_word, WAKE | PRIVATE, 1);
  join(&threads[0]);
  join(&threads[1]);
  TAP_EXPECT_EQ(threads[1].result, 0);
  TAP_EXPECT_EQ(pi_after_lock, (uint32_t)waiter | WAITERS | OWNER_DIED);
}

// The same with the word on a page of its own that a fork left shared with
// the child: writing the new owner into the word must fault the page in.
volatile uint32_t *forked_pi_word;
int forked_pi_owner(thread *t) {
  *forked_pi_word = (uint32_t)sys::call(sys::NR_GETTID);
  pi_locked = 1;
  while (!go_word) futex(&go_word, WAIT | PRIVATE, 0);
  return 0;
}
int forked_pi_waiter(thread *t) {
  long r = futex(forked_pi_word, LOCK_PI | PRIVATE, 0);
  pi_after_lock = *forked_pi_word;
  return (int)r;
}

void pi_hand_over_after_fork() {
  long page = mmap(4096, 2 /* MAP_PRIVATE */ | 0x20 /* MAP_ANONYMOUS */, -1);
  TAP_EXPECT_TRUE(page > 0 || page < -4095);
  if (page < 0 && page >= -4095) return;
  forked_pi_word = (volatile uint32_t *)page;
  go_word = 0;
  pi_locked = 0;
  pi_after_lock = 0;
  TAP_EXPECT_TRUE(start(&threads[0], forked_pi_owner) > 0);
  while (!pi_locked) settle();
  long waiter = start(&threads[1], forked_pi_waiter);
  TAP_EXPECT_TRUE(waiter > 0);
  if (waiter > 0) thread_sleeping(waiter);
  long child = sys::fork();
  if (child == 0) sys::call(sys::NR_EXIT, 0);
  TAP_EXPECT_TRUE(child > 0);
  TAP_EXPECT_EQ(sys::wait4(child, nullptr, 0), child);
  go_word = 1;
  futex(&go_word, WAKE | PRIVATE, 1);
  join(&threads[0]);
  join(&threads[1]);
  TAP_EXPECT_EQ(threads[1].result, 0);
  TAP_EXPECT_EQ(pi_after_lock, (uint32_t)waiter | WAITERS | OWNER_DIED);
}

// Waits on the condition word to be requeued onto the PI word, then
// records the word it got and unlocks it.
volatile uint32_t cond_word, got_word;
int requeue_pi_waiter(thread *t) {
  long r = futex(&cond_word, WAIT_REQUEUE_PI | PRIVATE, 0, nullptr, &pi_word);
  got_word = pi_word;
  if (r == 0) futex(&pi_word, UNLOCK_PI | PRIVATE, 0);
  return (int)r;
}

void requeue_onto_pi_word() {
  TAP_EXPECT_EQ(futex(&cond_word, WAIT_REQUEUE_PI | PRIVATE, 0, nullptr, &cond_word), -22);
  TAP_EXPECT_EQ(futex(&cond_word, CMP_REQUEUE_PI | PRIVATE, 2, (void *)1, &pi_word, 0), -22);
  // A free PI word is taken for the waiter by the requeue itself.
  cond_word = 0;
  pi_word = 0;
  long tid = start(&threads[0], requeue_pi_waiter);
  TAP_EXPECT_TRUE(tid > 0);
  if (tid > 0) thread_sleeping(tid);
  TAP_EXPECT_EQ(futex(&cond_word, CMP_REQUEUE_PI | PRIVATE, 1, (void *)0, &pi_word, 0), 1);
  join(&threads[0]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  TAP_EXPECT_EQ(got_word, (uint32_t)tid);
  TAP_EXPECT_EQ(pi_word, 0u);
  // A held PI word: the waiter is requeued and gets it at the unlock.
  uint32_t me = (uint32_t)sys::call(sys::NR_GETTID);
  pi_word = me;
  got_word = 0;
  tid = start(&threads[0], requeue_pi_waiter);
  TAP_EXPECT_TRUE(tid > 0);
  if (tid > 0) thread_sleeping(tid);
  TAP_EXPECT_EQ(futex(&cond_word, CMP_REQUEUE_PI | PRIVATE, 1, (void *)1, &pi_word, 0), 1);
  TAP_EXPECT_EQ(pi_word, me | WAITERS);
  TAP_EXPECT_EQ(futex(&cond_word, WAKE | PRIVATE, 1), 0);
  TAP_EXPECT_EQ(futex(&pi_word, UNLOCK_PI | PRIVATE, 0), 0);
  join(&threads[0]);
  TAP_EXPECT_EQ(threads[0].result, 0);
  TAP_EXPECT_EQ(got_word, (uint32_t)tid | WAITERS);
  TAP_EXPECT_EQ(pi_word, 0u);
}

const tap::test_case cases[] = {
    {"wake_counts_and_bitsets", wake_counts_and_bitsets},
    {"changed_word_and_timeouts", changed_word_and_timeouts},
    {"stopped_wait_restarts", stopped_wait_restarts},
    {"requeue_limits", requeue_limits},
    {"wake_op_table", wake_op_table},
    {"shared_anonymous_and_file", shared_anonymous_and_file},
    {"join_through_child_tid", join_through_child_tid},
    {"robust_owner_dies", robust_owner_dies},
    {"robust_walk_stops_at_2048", robust_walk_stops_at_2048},
    {"robust_list_calls", robust_list_calls},
    {"pi_lock_errors_and_hand_over", pi_lock_errors_and_hand_over},
    {"requeue_onto_pi_word", requeue_onto_pi_word},
    {"pi_waiter_boosts_owner", pi_waiter_boosts_owner},
    {"pi_owner_exit_hands_over", pi_owner_exit_hands_over},
    {"pi_hand_over_after_fork", pi_hand_over_after_fork},
};

}  // namespace

extern "C" int main() {
  sys::call(sys::NR_MKDIR, (long)"/proc", 0555);
  sys::call(sys::NR_MOUNT, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  tap::run("futex", cases, sizeof(cases) / sizeof(cases[0])); }
