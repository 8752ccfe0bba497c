// Resource limits and usage, the file-creation mask and system
// information, interval timers and alarm, the POSIX clocks in their 32-
// and 64-bit forms, clock adjustment, POSIX timers and getcpu.
#include "conf.h"

using namespace conf;

namespace {

// The names ending in 32 take the 32-bit time layout, and their unsuffixed twins from 403 up take
// the 64-bit one. The cases below run both forms against the same clock or timer, so a slot
// swapped between twins would misread the record.
enum : long {
  NR_ALARM = 27, NR_TIMES = 43, NR_UMASK = 60, NR_SETRLIMIT = 75, NR_OLD_GETRLIMIT = 76, NR_GETRUSAGE = 77,
  NR_SETITIMER = 104, NR_GETITIMER = 105, NR_SYSINFO = 116, NR_GETRLIMIT = 191, NR_TIMER_CREATE = 259,
  NR_TIMER_SETTIME32 = 260, NR_TIMER_GETTIME32 = 261, NR_TIMER_GETOVERRUN = 262, NR_TIMER_DELETE = 263,
  NR_CLOCK_SETTIME32 = 264, NR_CLOCK_GETTIME32 = 265, NR_CLOCK_GETRES32 = 266, NR_CLOCK_NANOSLEEP32 = 267,
  NR_ADJTIMEX = 124, NR_GETCPU = 318, NR_PRLIMIT64 = 340, NR_CLOCK_ADJTIME32 = 343, NR_CLOCK_GETTIME = 403, NR_CLOCK_SETTIME = 404,
  NR_CLOCK_ADJTIME = 405, NR_CLOCK_GETRES = 406, NR_CLOCK_NANOSLEEP = 407, NR_TIMER_GETTIME = 408,
  NR_TIMER_SETTIME = 409,
};
constexpr long RLIMIT_NOFILE = 7, CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1;

struct ts64 {
  long long sec, nsec;
};
// long is four bytes on this target, so this record is 8 bytes where ts64 is 16.
struct ts32 {
  long sec, nsec;
};

// The steps build on each other and nothing is put back: the process ends with a descriptor limit
// of 32 soft and 4096 hard, and a file-creation mask of 0.
void limits_and_usage() {
  struct { unsigned long cur, max; } lim = {0, 0};
  TAP_EXPECT_EQ(sc(NR_GETRLIMIT, RLIMIT_NOFILE, (long)&lim), 0);
  unsigned long max = lim.max;
  lim.cur = 64;
  TAP_EXPECT_EQ(sc(NR_SETRLIMIT, RLIMIT_NOFILE, (long)&lim), 0);
  // Cleared so that the 64 checked below has to come from the kernel and not from the value just
  // passed in.
  lim = {0, 0};
  TAP_EXPECT_EQ(sc(NR_GETRLIMIT, RLIMIT_NOFILE, (long)&lim), 0);
  TAP_EXPECT_TRUE(lim.cur == 64 && lim.max == max);
  TAP_EXPECT_EQ(sc(NR_OLD_GETRLIMIT, RLIMIT_NOFILE, (long)&lim), 0);
  TAP_EXPECT_EQ(lim.cur, 64ul);
  // The kernel accepted a soft limit of 64 under max, so max is above 16 and this pair is out of
  // order. The refused call must change nothing: prlimit64 still reports 64 as the old soft limit
  // further down.
  lim = {max, 16};
  TAP_EXPECT_EQ(sc(NR_SETRLIMIT, RLIMIT_NOFILE, (long)&lim), -22);  // soft above hard
  TAP_EXPECT_EQ(sc(NR_GETRLIMIT, 99, (long)&lim), -22);
  struct { unsigned long long cur, max; } l64 = {}, n64 = {32, 4096};
  // One call sets and reads: l64 receives the limit as it was before n64 took effect, hence 64 and
  // not 32. The next call passes no new limit and so only reads.
  TAP_EXPECT_EQ(sc(NR_PRLIMIT64, 0, RLIMIT_NOFILE, (long)&n64, (long)&l64), 0);
  TAP_EXPECT_EQ(l64.cur, 64ull);
  TAP_EXPECT_EQ(sc(NR_PRLIMIT64, 0, RLIMIT_NOFILE, 0, (long)&l64), 0);
  TAP_EXPECT_TRUE(l64.cur == 32 && l64.max == 4096);
  TAP_EXPECT_EQ(sc(NR_PRLIMIT64, 0x3fffffff, RLIMIT_NOFILE, 0, (long)&l64), -3);
  TAP_EXPECT_EQ(sc(NR_PRLIMIT64, 0, 99, 0, (long)&l64), -22);
  // 72 bytes is the whole 32-bit usage record: two 8-byte times and fourteen 4-byte counters.
  TAP_EXPECT_TRUE(guarded(72, 0, [](void *b) { return sc(NR_GETRUSAGE, 0, (long)b); }));
  unsigned char ru[72];
  TAP_EXPECT_EQ(sc(NR_GETRUSAGE, -1, (long)ru), 0);  // the children
  TAP_EXPECT_EQ(sc(NR_GETRUSAGE, 5, (long)ru), -22);
  // The return value is a running tick count with no fixed value to compare, so only the four
  // words are checked. Starting at -1 makes a word left unwritten fail.
  long t[4] = {-1, -1, -1, -1};
  sc(NR_TIMES, (long)t);
  TAP_EXPECT_TRUE(t[0] >= 0 && t[1] >= 0 && t[2] >= 0 && t[3] >= 0);
  // umask returns the mask it replaces, so each line checks what the line before it set. The first
  // expects the process to start with 022; 01777 comes back as 0777.
  TAP_EXPECT_EQ(sc(NR_UMASK, 027), 022);
  TAP_EXPECT_EQ(sc(NR_UMASK, 01777), 027);
  TAP_EXPECT_EQ(sc(NR_UMASK, 0), 0777);  // only the permission bits are kept
  unsigned long info[16];
  TAP_EXPECT_EQ(sc(NR_SYSINFO, (long)info), 0);
  TAP_EXPECT_GT(info[4], 0);  // total memory
  TAP_EXPECT_GT(info[13], 0);  // the memory unit
}

void interval_timers() {
  TAP_EXPECT_EQ(sc(NR_ALARM, 10), 0);
  // alarm(0) cancels the alarm and returns the seconds left. It has to come before the setitimer
  // calls, because alarm and interval timer 0 share one timer and a pending alarm would show up
  // there.
  long left = sc(NR_ALARM, 0);
  TAP_EXPECT_TRUE(left == 10 || left == 9);
  // The interval comes first in the record, then the time to the first expiry. A zero interval
  // makes the timer fire once.
  struct { long isec, iusec, sec, usec; } it = {0, 0, 5, 0}, old = {}, cur = {};
  TAP_EXPECT_EQ(sc(NR_SETITIMER, 0, (long)&it, (long)&old), 0);
  TAP_EXPECT_EQ(sc(NR_GETITIMER, 0, (long)&cur), 0);
  TAP_EXPECT_TRUE(cur.sec <= 5 && (cur.sec > 0 || cur.usec > 0));
  it = {0, 0, 0, 0};
  TAP_EXPECT_EQ(sc(NR_SETITIMER, 0, (long)&it, 0), 0);  // disarmed
  TAP_EXPECT_EQ(sc(NR_GETITIMER, 0, (long)&cur), 0);
  TAP_EXPECT_TRUE(cur.sec == 0 && cur.usec == 0);
  // One past the largest valid microsecond count, 999999.
  it.usec = 1000000;
  TAP_EXPECT_EQ(sc(NR_SETITIMER, 0, (long)&it, 0), -22);
  TAP_EXPECT_EQ(sc(NR_GETITIMER, 3, (long)&cur), -22);
}

void clocks() {
  ts64 a = {-1, -1}, b = {-1, -1}, res = {};
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)&a), 0);
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETTIME, CLOCK_MONOTONIC, (long)&b), 0);
  TAP_EXPECT_TRUE(b.sec > a.sec || (b.sec == a.sec && b.nsec >= a.nsec));
  TAP_EXPECT_TRUE(a.nsec >= 0 && a.nsec < 1000000000);
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETTIME, 99, (long)&a), -22);
  ts32 c = {-1, -1}, r32 = {};
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETTIME32, CLOCK_MONOTONIC, (long)&c), 0);
  // c is read after b, so its seconds cannot be lower if both forms read the same clock.
  TAP_EXPECT_GE(c.sec, (long)b.sec);
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETRES, CLOCK_MONOTONIC, (long)&res), 0);
  TAP_EXPECT_TRUE(res.sec == 0 && res.nsec > 0);
  // The result pointer may be null; the call then only checks the clock number.
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETRES, CLOCK_MONOTONIC, 0), 0);
  TAP_EXPECT_EQ(sc(NR_CLOCK_GETRES32, CLOCK_REALTIME, (long)&r32), 0);
  TAP_EXPECT_GT(r32.nsec, 0);
  // This moves the system's wall clock and does not restore it. The value stays below 2147483647,
  // so the 32-bit calls can hold it too.
  ts64 set = {1900000000, 0};
  TAP_EXPECT_EQ(sc(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&set), 0);
  TAP_EXPECT_EQ(sc(NR_CLOCK_SETTIME, CLOCK_MONOTONIC, (long)&set), -22);
  set.nsec = 1000000000;
  TAP_EXPECT_EQ(sc(NR_CLOCK_SETTIME, CLOCK_REALTIME, (long)&set), -22);
  // 100 seconds later than the 64-bit setting, so the time call below can tell that this one took
  // effect as well.
  ts32 set32 = {1900000100, 0};
  TAP_EXPECT_EQ(sc(NR_CLOCK_SETTIME32, CLOCK_REALTIME, (long)&set32), 0);
  TAP_EXPECT_GE(sc(13, 0), 1900000100);
  ts64 nap = {0, 1000000};
  TAP_EXPECT_EQ(sc(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, (long)&nap, 0), 0);
  // Flag 1 makes the time absolute. a was read at the top of this case, so it has already passed
  // and the call returns at once.
  TAP_EXPECT_EQ(sc(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 1, (long)&a, 0), 0);  // an absolute time passed
  nap.nsec = -1;
  TAP_EXPECT_EQ(sc(NR_CLOCK_NANOSLEEP, CLOCK_MONOTONIC, 0, (long)&nap, 0), -22);
  ts32 nap32 = {0, 1000000};
  TAP_EXPECT_EQ(sc(NR_CLOCK_NANOSLEEP32, CLOCK_MONOTONIC, 0, (long)&nap32, 0), 0);
  TAP_EXPECT_EQ(sc(NR_CLOCK_NANOSLEEP32, 99, 0, (long)&nap32, 0), -22);
  // Large enough for either record, 128 or 208 bytes, and zero, so no adjustment is requested.
  static unsigned char tx[256];
  // The monotonic clock cannot be adjusted; the record is read first.
  TAP_EXPECT_EQ(sc(NR_CLOCK_ADJTIME, CLOCK_MONOTONIC, (long)tx), -95);
  TAP_EXPECT_EQ(sc(NR_CLOCK_ADJTIME32, CLOCK_MONOTONIC, (long)tx), -95);
  TAP_EXPECT_EQ(sc(NR_CLOCK_ADJTIME, 99, (long)tx), -22);
  // Seeded with 9 so that the zeros must be written by the call. The check expects the program to
  // run on processor 0 of node 0.
  unsigned cpu = 9, node = 9;
  TAP_EXPECT_EQ(sc(NR_GETCPU, (long)&cpu, (long)&node, 0), 0);
  TAP_EXPECT_TRUE(cpu == 0 && node == 0);
}

// adjtimex's old 32-bit record: word 11 is the tick, word 8 the
// tolerance; the 32- and 64-bit clock_adjtime read the same state.
void adjtimex() {
  // Word 0 selects what to change; while it is zero the call only reads.
  long tx[32] = {};
  TAP_EXPECT_EQ(sc(NR_ADJTIMEX, (long)tx), 5);  // unsynchronised
  TAP_EXPECT_EQ(tx[11], 10000);
  TAP_EXPECT_EQ(tx[8], 32768000);
  tx[0] = 0x4000;  // the tick
  // The tick may differ from 10000 by a tenth, 9000 to 11000, so 8999 is just out of range.
  tx[11] = 8999;
  TAP_EXPECT_EQ(sc(NR_ADJTIMEX, (long)tx), -22);
  // Sets the tick to the value it already has, so the later reads of 10000 still hold.
  tx[11] = 10000;
  TAP_EXPECT_EQ(sc(NR_ADJTIMEX, (long)tx), 5);
  TAP_EXPECT_EQ(sc(NR_ADJTIMEX, 16), -14);
  // The padding is cleared; nothing past the 128 bytes is written.
  long g[40];
  for (long &w : g) w = 0x11111111;
  // Word 0 must be zero again, or the fill pattern would be taken as a request to change things.
  // Words 21 to 31 are the padding, and words 32 to 39 lie past the record and must keep the
  // pattern.
  g[0] = 0;
  TAP_EXPECT_EQ(sc(NR_ADJTIMEX, (long)g), 5);
  TAP_EXPECT_TRUE(g[21] == 0 && g[31] == 0 && g[32] == 0x11111111 && g[39] == 0x11111111);
  long t32[32] = {};
  TAP_EXPECT_EQ(sc(NR_CLOCK_ADJTIME32, CLOCK_REALTIME, (long)t32), 5);
  TAP_EXPECT_EQ(t32[11], 10000);
  // 26 words of 8 bytes make the 208-byte record. Its int fields are padded to 8 bytes, so the
  // tick and the tolerance keep the word numbers 11 and 8.
  long long t64[26] = {};
  TAP_EXPECT_EQ(sc(NR_CLOCK_ADJTIME, CLOCK_REALTIME, (long)t64), 5);
  TAP_EXPECT_EQ(t64[11], 10000ll);
  TAP_EXPECT_EQ(t64[8], 32768000ll);
  t64[0] = 0x8000;
  TAP_EXPECT_EQ(sc(NR_CLOCK_ADJTIME, CLOCK_REALTIME, (long)t64), -22);
}

// One timer goes through its whole life here: created, armed through the 64-bit form, armed again
// through the 32-bit form, then deleted. Each step needs the id from the first.
void posix_timers() {
  int id = -1;
  // Three ints and 13 of padding fill the 64 bytes of the event record.
  struct { int value, signo, notify, pad[13]; } none = {0, 0, 1, {}};  // no notification
  TAP_EXPECT_EQ(sc(NR_TIMER_CREATE, CLOCK_MONOTONIC, (long)&none, (long)&id), 0);
  TAP_EXPECT_GE(id, 0);
  struct { ts64 interval, value; } spec = {{0, 0}, {10, 0}}, cur = {};
  TAP_EXPECT_EQ(sc(NR_TIMER_SETTIME, id, 0, (long)&spec, 0), 0);
  TAP_EXPECT_EQ(sc(NR_TIMER_GETTIME, id, (long)&cur), 0);
  TAP_EXPECT_TRUE(cur.value.sec <= 10 && (cur.value.sec > 0 || cur.value.nsec > 0));
  // 20 seconds is chosen to be told apart from the 10 set before: old32 must show at most 10 left,
  // and cur32 more than 10, which the earlier setting could not give.
  struct { ts32 interval, value; } spec32 = {{0, 0}, {20, 0}}, old32 = {}, cur32 = {};
  TAP_EXPECT_EQ(sc(NR_TIMER_SETTIME32, id, 0, (long)&spec32, (long)&old32), 0);
  TAP_EXPECT_TRUE(old32.value.sec <= 10);
  TAP_EXPECT_EQ(sc(NR_TIMER_GETTIME32, id, (long)&cur32), 0);
  TAP_EXPECT_TRUE(cur32.value.sec > 10 && cur32.value.sec <= 20);
  TAP_EXPECT_EQ(sc(NR_TIMER_GETOVERRUN, id), 0);
  spec.value.nsec = 1000000000;
  TAP_EXPECT_EQ(sc(NR_TIMER_SETTIME, id, 0, (long)&spec, 0), -22);
  TAP_EXPECT_EQ(sc(NR_TIMER_DELETE, id), 0);
  // The id is gone after the first delete, so a second delete and an overrun query are both
  // refused.
  TAP_EXPECT_EQ(sc(NR_TIMER_DELETE, id), -22);
  TAP_EXPECT_EQ(sc(NR_TIMER_GETOVERRUN, id), -22);
  TAP_EXPECT_EQ(sc(NR_TIMER_CREATE, 99, 0, (long)&id), -22);
  TAP_EXPECT_EQ(sc(NR_TIMER_CREATE, CLOCK_MONOTONIC, 0, (long)&id), 0);  // SIGALRM by default
  TAP_EXPECT_EQ(sc(NR_TIMER_DELETE, id), 0);
}

void time_pointers() {
  // The number after the arguments is the position, from 0, of the pointer under test, so
  // prlimit64 has a row for each of its two. Calls that accept null there, such as times, getcpu
  // and clock_getres, carry false.
  static const fault_row rows[] = {
      {NR_GETRLIMIT, {RLIMIT_NOFILE, 0}, 1, true},
      {NR_SETRLIMIT, {RLIMIT_NOFILE, 0}, 1, true},
      {NR_OLD_GETRLIMIT, {RLIMIT_NOFILE, 0}, 1, true},
      {NR_PRLIMIT64, {0, RLIMIT_NOFILE, 0, 0}, 2, false},
      {NR_PRLIMIT64, {0, RLIMIT_NOFILE, 0, 0}, 3, false},
      {NR_GETRUSAGE, {0, 0}, 1, true},
      {NR_SYSINFO, {0}, 0, true},
      {NR_TIMES, {0}, 0, false},
      {NR_SETITIMER, {0, 0, 0}, 1, false},
      {NR_GETITIMER, {0, 0}, 1, true},
      {NR_CLOCK_GETTIME, {CLOCK_MONOTONIC, 0}, 1, true},
      {NR_CLOCK_GETTIME32, {CLOCK_MONOTONIC, 0}, 1, true},
      {NR_CLOCK_GETRES, {CLOCK_MONOTONIC, 0}, 1, false},
      {NR_CLOCK_GETRES32, {CLOCK_MONOTONIC, 0}, 1, false},
      {NR_CLOCK_SETTIME, {CLOCK_REALTIME, 0}, 1, true},
      {NR_CLOCK_SETTIME32, {CLOCK_REALTIME, 0}, 1, true},
      {NR_CLOCK_NANOSLEEP, {CLOCK_MONOTONIC, 0, 0, 0}, 2, true},
      {NR_CLOCK_NANOSLEEP32, {CLOCK_MONOTONIC, 0, 0, 0}, 2, true},
      {NR_CLOCK_ADJTIME, {CLOCK_REALTIME, 0}, 1, true},
      {NR_CLOCK_ADJTIME32, {CLOCK_REALTIME, 0}, 1, true},
      {NR_GETCPU, {0, 0, 0}, 0, false},
      {NR_TIMER_CREATE, {CLOCK_MONOTONIC, 0, 0}, 2, true},
  };
  CONF_FAULTS(rows);
}

// The last string names the slots a case covers. time_pointers leaves it empty because the slots
// in its table are already listed by the cases above it.
const conf_case cases[] = {
    {"limits_and_usage", limits_and_usage, "191 75 76 340 77 43 60 116"},
    {"interval_timers", interval_timers, "27 104 105"},
    {"clocks", clocks, "403 265 406 266 404 264 407 267 405 343 318"},
    {"adjtimex", adjtimex, "124"},
    {"posix_timers", posix_timers, "259 409 408 260 261 262 263"},
    {"time_pointers", time_pointers, ""},
};

}  // namespace

CONF_AREA(area_times, "times", cases);
