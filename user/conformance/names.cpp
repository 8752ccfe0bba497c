// System names in the three record layouts (with guard bytes past 390, 325
// and 45 bytes), the name setters, the time calls, random bytes and the
// kernel log.
#include "conf.h"

using namespace conf;

namespace {

enum : long {
  NR_TIME = 13, NR_STIME = 25, NR_OLDOLDUNAME = 59, NR_SETHOSTNAME = 74, NR_GETTIMEOFDAY = 78,
  NR_SETTIMEOFDAY = 79, NR_OLDUNAME = 109, NR_SETDOMAINNAME = 121, NR_UNAME = 122, NR_NANOSLEEP = 162,
  NR_GETRANDOM = 355, NR_SYSLOG = 103, NR_REBOOT = 88, NR_KEXEC_LOAD = 283,
};

void name_records() {
  TAP_EXPECT_TRUE(guarded(390, 0, [](void *b) { return sc(NR_UNAME, (long)b); }));
  TAP_EXPECT_TRUE(guarded(325, 0, [](void *b) { return sc(NR_OLDUNAME, (long)b); }));
  TAP_EXPECT_TRUE(guarded(45, 0, [](void *b) { return sc(NR_OLDOLDUNAME, (long)b); }));
  char u[6][65];
  sc(NR_UNAME, (long)u);
  TAP_EXPECT_EQ(sys::strcmp(u[0], "Nolvo"), 0);
}

void name_setters() {
  TAP_EXPECT_EQ(sc(NR_SETHOSTNAME, (long)"conf-host", 9), 0);
  TAP_EXPECT_EQ(sc(NR_SETDOMAINNAME, (long)"conf-domain", 11), 0);
  char u[6][65];
  sc(NR_UNAME, (long)u);
  TAP_EXPECT_EQ(sys::strcmp(u[1], "conf-host"), 0);
  TAP_EXPECT_EQ(sys::strcmp(u[5], "conf-domain"), 0);
  TAP_EXPECT_EQ(sc(NR_SETHOSTNAME, (long)"x", 65), -22);
  TAP_EXPECT_EQ(sc(NR_SETDOMAINNAME, (long)"x", -1), -22);
}

void time_calls() {
  long t = 0;
  long now = sc(NR_TIME, (long)&t);
  TAP_EXPECT_GE(now, 0);
  TAP_EXPECT_EQ(t, now);
  TAP_EXPECT_GE(sc(NR_TIME, 0), now);
  struct { long sec, usec; } tv = {0, 0};
  struct { int minuteswest, dsttime; } tz = {1, 1};
  TAP_EXPECT_EQ(sc(NR_GETTIMEOFDAY, (long)&tv, (long)&tz), 0);
  TAP_EXPECT_GE(tv.sec, now);
  TAP_EXPECT_TRUE(tv.usec >= 0 && tv.usec < 1000000);
  // Setting the clock forward (the caller has CAP_SYS_TIME); never before the boot.
  long later = 1700000000;
  TAP_EXPECT_EQ(sc(NR_STIME, (long)&later), 0);
  TAP_EXPECT_GE(sc(NR_TIME, 0), later);
  tv = {1800000000, 0};
  TAP_EXPECT_EQ(sc(NR_SETTIMEOFDAY, (long)&tv, 0), 0);
  TAP_EXPECT_GE(sc(NR_TIME, 0), 1800000000);
  tv = {0, 0};
  TAP_EXPECT_EQ(sc(NR_SETTIMEOFDAY, (long)&tv, 0), -22);
  tv.usec = 1000000;
  TAP_EXPECT_EQ(sc(NR_SETTIMEOFDAY, (long)&tv, 0), -22);
  tv.usec = -1;
  TAP_EXPECT_EQ(sc(NR_SETTIMEOFDAY, (long)&tv, 0), -22);
  struct { long sec, nsec; } ts = {0, 1000000}, rem = {9, 9};
  TAP_EXPECT_EQ(sc(NR_NANOSLEEP, (long)&ts, (long)&rem), 0);
  ts.nsec = 1000000000;
  TAP_EXPECT_EQ(sc(NR_NANOSLEEP, (long)&ts, 0), -22);
  ts = {-1, 0};
  TAP_EXPECT_EQ(sc(NR_NANOSLEEP, (long)&ts, 0), -22);
}

// Random bytes: the buffer filled (not all the same byte), 0 for nothing,
// and the flags checked.
void random_bytes() {
  unsigned char buf[64 + 64];
  for (unsigned char &b : buf) b = 0xa5;
  TAP_EXPECT_EQ(sc(NR_GETRANDOM, (long)buf, 64, 4), 64);  // insecure: never waits for the pool
  bool varied = false;
  for (int i = 1; i < 64; i++) varied |= buf[i] != buf[0];
  TAP_EXPECT_TRUE(varied);
  bool kept = true;
  for (int i = 64; i < 128; i++) kept &= buf[i] == 0xa5;
  TAP_EXPECT_TRUE(kept);
  TAP_EXPECT_EQ(sc(NR_GETRANDOM, (long)buf, 0, 0), 0);
  TAP_EXPECT_EQ(sc(NR_GETRANDOM, (long)buf, 16, 0x8), -22);  // an unknown flag
  TAP_EXPECT_EQ(sc(NR_GETRANDOM, (long)buf, 16, 2 | 4), -22);  // random and insecure at once
}

// The kernel log through syslog: its size, a copy of it, and the checks.
void kernel_log() {
  long size = sc(NR_SYSLOG, 10, 0, 0);  // the buffer's size
  TAP_EXPECT_GT(size, 0);
  static char buf[4096];
  long n = sc(NR_SYSLOG, 3, (long)buf, sizeof(buf));  // read all, leaving it in place
  TAP_EXPECT_GT(n, 0);
  TAP_EXPECT_TRUE(buf[0] == '<');  // records keep their level prefix
  TAP_EXPECT_EQ(sc(NR_SYSLOG, 3, 0, 16), -22);
  TAP_EXPECT_EQ(sc(NR_SYSLOG, 3, (long)buf, -1), -22);
  TAP_EXPECT_EQ(sc(NR_SYSLOG, 99, 0, 0), -22);
}

// The reboot call's guard words: each accepted second word switches the
// reboot key combination, anything else is refused before any action.
void reboot_guards() {
  constexpr long M1 = (long)0xfee1deadu, CAD_ON = (long)0x89abcdefu, CAD_OFF = 0;
  static const long second[] = {0x28121969, 0x05121996, 0x16041998, 0x20112000};
  for (long m2 : second) {
    TAP_EXPECT_EQ(sc(NR_REBOOT, M1, m2, CAD_OFF, 0), 0);
    TAP_EXPECT_EQ(sc(NR_REBOOT, M1, m2, CAD_ON, 0), 0);
  }
  TAP_EXPECT_EQ(sc(NR_REBOOT, M1, 0x28121968, CAD_ON, 0), -22);
  TAP_EXPECT_EQ(sc(NR_REBOOT, M1 + 1, 0x28121969, CAD_ON, 0), -22);
  TAP_EXPECT_EQ(sc(NR_REBOOT, M1, 0x28121969, 0x12345678, 0), -22);
  // A restart text that cannot be read is refused, the machine runs on.
  TAP_EXPECT_EQ(sc(NR_REBOOT, M1, 0x28121969, (long)0xa1b2c3d4u, (long)KERNEL_ADDR), -14);
}

// The kexec load call's checks, all made before anything is loaded; an
// empty load unloads, and with nothing loaded the reboot call's kexec
// command is refused.
void kexec_load_checks() {
  struct seg {
    unsigned long src, src_len, dst, dst_len;
  };
  static char buf[8];
  const unsigned long b = (unsigned long)buf;
  const seg one[] = {{b, 8, 0x2000000, 0x1000}};
  const seg misaligned[] = {{b, 8, 0x2000800, 0x1000}};
  const seg ragged_end[] = {{b, 8, 0x2000000, 0x800}};
  const seg wrapping[] = {{b, 8, 0xfffff000, 0x2000}};
  const seg overlapping[] = {{b, 8, 0x2000000, 0x2000}, {b, 8, 0x2001000, 0x1000}};
  const seg longer_source[] = {{b, 0x1001, 0x2000000, 0x1000}};
  static const struct {
    const seg *segs;
    long count, flags, entry, result;
  } rows[] = {
      {one, 1, 0x2, 0x2000000, -22},                // preserve-context flag
      {one, 1, 0x8000, 0x2000000, -22},             // unknown flag
      {one, 1, 0x3e0000, 0x2000000, -22},           // another architecture
      {one, 17, 0, 0x2000000, -22},                 // too many segments
      {misaligned, 1, 0x30000, 0x2000000, -99},     // i386 named, bad start
      {ragged_end, 1, 0, 0x2000000, -99},
      {wrapping, 1, 0, 0x2000000, -99},
      {overlapping, 2, 0, 0x2000000, -22},
      {longer_source, 1, 0, 0x2000000, -22},
      {one, 1, 1, 0x2000000, -99},                  // crash image without a crash region
      {(const seg *)KERNEL_ADDR, 1, 0, 0x2000000, -14},
      {nullptr, 0, 0, 0, 0},                         // nothing to unload
      {nullptr, 0, 1, 0, 0},
  };
  for (const auto &r : rows) TAP_EXPECT_EQ(sc(NR_KEXEC_LOAD, r.entry, r.count, (long)r.segs, r.flags), r.result);
  TAP_EXPECT_EQ(sc(NR_REBOOT, (long)0xfee1deadu, 0x28121969, 0x45584543, 0), -22);
}

void name_pointers() {
  static const fault_row rows[] = {
      {NR_UNAME, {0}, 0, true},
      {NR_OLDUNAME, {0}, 0, true},
      {NR_OLDOLDUNAME, {0}, 0, true},
      {NR_SETHOSTNAME, {0, 4}, 0, true},
      {NR_SETDOMAINNAME, {0, 4}, 0, true},
      {NR_TIME, {0}, 0, false},
      {NR_STIME, {0}, 0, true},
      {NR_GETTIMEOFDAY, {0, 0}, 0, false},
      {NR_GETTIMEOFDAY, {0, 0}, 1, false},
      {NR_SETTIMEOFDAY, {0, 0}, 0, false},
      {NR_NANOSLEEP, {0, 0}, 0, true},
      {NR_GETRANDOM, {0, 16, 4}, 0, true},
      {NR_SYSLOG, {3, 0, 4096}, 1, false},  // room for the newest record
  };
  CONF_FAULTS(rows);
}

const conf_case cases[] = {
    {"name_records", name_records, "122 109 59"},
    {"name_setters", name_setters, "74 121"},
    {"time_calls", time_calls, "13 25 78 79 162"},
    {"random_bytes", random_bytes, "355"},
    {"kernel_log", kernel_log, "103"},
    {"reboot_guards", reboot_guards, "88"},
    {"kexec_load_checks", kexec_load_checks, "283"},
    {"name_pointers", name_pointers, ""},
};

}  // namespace

CONF_AREA(area_names, "names", cases);
