// Benchmark: the costs a router pays, in one boot, each in cycles (rdtsc)
// beside the null call (int 0x80 to a slot without a handler) measured just
// before and just after its batch, since the emulator runs a guest at
// different speeds from one moment to the next; the ratio is taken to the
// mean of the two.  Run as the first program (tools/bench-costs.py packs
// and boots it) with an ext4 disk as /dev/sda and an f2fs disk as
// /dev/sdb, each holding a directory "big" of 10 000 empty files:
// - a UDP connect, first of all, while the random generator is still
//   empty (its state is printed beside it);
// - UDP and TCP round trips of one byte over lo between two processes,
//   and a TCP connect+accept+close;
// - 16 MiB streamed over TCP on lo, beside a memcpy of the same bytes,
//   and one 16 MiB stream to a reader forked for it, timed to the
//   reader's exit, beside the fastest of twenty 64 KiB copies;
// - a create and a create+fsync on ext4 and f2fs, and cold listings (the
//   first after a mount) of the tools' 10 000 names and of 10 000 names
//   made here, the latter also with an lstat of each name as ls takes it,
//   beside the same on tmpfs; the f2fs listings beside ext4's.
// Each figure is the lowest mean of its batches.  Lines start with
// "# bench costs: "; the run ends with one TAP result.
#include "../lib/sock.h"
#include "../lib/bench.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long {
  NR_MKNOD = 14, NR_EMPTY = 17, NR_UMOUNT2 = 52, NR_FSYNC = 118, NR_LSTAT64 = 196, NR_GETDENTS64 = 220,
  NR_SOCKET = 359, NR_BIND = 361, NR_CONNECT = 362, NR_LISTEN = 363, NR_ACCEPT4 = 364, NR_SETSOCKOPT = 366,
};

using bench::rdtsc;

bool failed;

void say(const char *text) {
  char line[256];
  tap::format(line, sizeof(line), "# bench costs: %s\n", text);
  sys::print(line);
}

void check(bool ok, const char *what) {
  if (ok) return;
  failed = true;
  char buf[160];
  tap::format(buf, sizeof(buf), "%s failed", what);
  say(buf);
}

// The lowest mean cycles per step of `batches` batches of `steps` steps.
template <typename F> unsigned long long lowest_mean(int batches, int steps, F &&step) {
  unsigned long long best = ~0ULL;
  for (int b = 0; b < batches; b++) {
    unsigned long long start = rdtsc();
    for (int i = 0; i < steps; i++) step();
    unsigned long long mean = (rdtsc() - start) / (unsigned long long)steps;
    if (mean < best) best = mean;
  }
  return best;
}

unsigned long long null_call() {
  return lowest_mean(5, 2000, [] { sys::call(NR_EMPTY); });
}

// v / 100 as "N.NN".
void hundredths(char *buf, unsigned long long v100) {
  tap::format(buf, 32, "%lu.%lu%lu", (unsigned long)(v100 / 100), (unsigned long)(v100 / 10 % 10),
              (unsigned long)(v100 % 10));
}

// One figure beside the null calls around its batch.
template <typename F> unsigned long long row(const char *what, F &&measure) {
  unsigned long long before = null_call(), cycles = measure(), after = null_call();
  unsigned long long base = (before + after) / 2;
  char ratio[32], line[256];
  if (!cycles) {  // a failed measure: no figure
    tap::format(line, sizeof(line), "%s: no figure, the run failed", what);
    say(line);
    return 0;
  }
  hundredths(ratio, base ? cycles * 100 / base : 0);
  tap::format(line, sizeof(line), "%s: %lu cycles; null call %lu before, %lu after; ratio %sx", what,
              (unsigned long)cycles, (unsigned long)before, (unsigned long)after, ratio);
  say(line);
  return cycles;
}

// A figure beside another of the same boot: "what: a beside base_what: b; ratio a/b".
void beside(const char *what, unsigned long long a, const char *base_what, unsigned long long b) {
  char ratio[32], line[256];
  hundredths(ratio, b ? a * 100 / b : 0);
  tap::format(line, sizeof(line), "%s: %lu cycles beside %s: %lu cycles; ratio %sx", what, (unsigned long)a,
              base_what, (unsigned long)b, ratio);
  say(line);
}

// ---- the generator ------------------------------------------------------------------------------

void generator_state() {
  char text[32] = {}, buf[96];
  long fd = sys::open("/proc/sys/kernel/random/entropy_avail", sys::O_RDONLY);
  long n = fd >= 0 ? sys::read((int)fd, text, sizeof(text) - 1) : -1;
  if (fd >= 0) sys::close((int)fd);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = 0;
  tap::format(buf, sizeof(buf), "random generator: entropy_avail %s", n > 0 ? text : "unknown");
  say(buf);
}

// ---- sockets over lo ----------------------------------------------------------------------------

// The fixed ports below lie under the local port range (32768-60999), where
// connect picks its ports: a connection of an earlier figure still in
// TIME-WAIT on one of them would make the bind fail.
sock::sockaddr_in lo_addr(uint16_t port) { return {2, __builtin_bswap16(port), 0x0100007f, {}}; }

int udp_end(uint16_t port, uint16_t peer) {
  int fd = (int)sys::call(NR_SOCKET, 2, 2, 0);
  sock::sockaddr_in me = lo_addr(port), him = lo_addr(peer);
  if (fd < 0 || sys::call(NR_BIND, fd, (long)&me, sizeof(me)) || sys::call(NR_CONNECT, fd, (long)&him, sizeof(him)))
    return -1;
  return fd;
}

// A listener on port, or the error of the step that failed.
int tcp_listener(uint16_t port) {
  int fd = (int)sys::call(NR_SOCKET, 2, 1, 0);
  if (fd < 0) return fd;
  sock::sockaddr_in a = lo_addr(port);
  int one = 1;
  sys::call(NR_SETSOCKOPT, fd, 1, 2, (long)&one, sizeof(one));  // SO_REUSEADDR
  long err = sys::call(NR_BIND, fd, (long)&a, sizeof(a));
  if (!err) err = sys::call(NR_LISTEN, fd, 64);
  if (err) {
    sys::close(fd);
    return (int)err;
  }
  return fd;
}

void no_delay(int fd) {
  int one = 1;
  sys::call(NR_SETSOCKOPT, fd, 6, 1, (long)&one, sizeof(one));  // TCP_NODELAY
}

// A connected TCP pair over lo: the client's end and the accepted one.  A
// step that fails is said with its error.
bool tcp_pair(uint16_t port, int *client, int *server) {
  const char *step = nullptr;
  long err = 0;
  int l = tcp_listener(port), c = -1, s = -1;
  sock::sockaddr_in a = lo_addr(port);
  if (l < 0) {
    step = "listener";
    err = l;
  } else if ((c = (int)sys::call(NR_SOCKET, 2, 1, 0)) < 0) {
    step = "socket";
    err = c;
  } else if ((err = sys::call(NR_CONNECT, c, (long)&a, sizeof(a))) != 0) {
    step = "connect";
  } else if ((s = (int)sys::call(NR_ACCEPT4, l, 0, 0, 0)) < 0) {
    step = "accept";
    err = s;
  }
  if (l >= 0) sys::close(l);
  if (step) {
    char buf[96];
    tap::format(buf, sizeof(buf), "TCP pair on port %u: %s: %ld", (unsigned)port, step, err);
    say(buf);
    if (c >= 0) sys::close(c);
    return false;
  }
  no_delay(c);
  no_delay(s);
  *client = c;
  *server = s;
  return true;
}

unsigned long long udp_connect() {
  int fd = (int)sys::call(NR_SOCKET, 2, 2, 0);
  sock::sockaddr_in to = lo_addr(9);
  bool ok = fd >= 0;
  unsigned long long cycles =
      lowest_mean(5, 200, [&] { ok &= sys::call(NR_CONNECT, fd, (long)&to, sizeof(to)) == 0; });
  check(ok, "UDP connect");
  sys::close(fd);
  return cycles;
}

// One-byte round trips between this process and an echoing child over the pair (a, b).
unsigned long long round_trips(int a, int b) {
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(a);
    char c;
    while (sys::read(b, &c, 1) == 1 && c != 'q') sys::write(b, &c, 1);
    sys::exit(0);
  }
  bool ok = pid > 0;
  unsigned long long cycles = lowest_mean(5, 400, [&] {
    char c = 'x';
    ok &= sys::write(a, &c, 1) == 1 && sys::read(a, &c, 1) == 1;
  });
  sys::write(a, "q", 1);
  int st;
  sys::wait4(pid, &st, 0);
  check(ok, "round trips");
  sys::close(a);
  sys::close(b);
  return cycles;
}

unsigned long long udp_round_trip() {
  int a = udp_end(21000, 21001), b = udp_end(21001, 21000);
  check(a >= 0 && b >= 0, "UDP pair");
  return round_trips(a, b);
}

unsigned long long tcp_round_trip() {
  int a = -1, b = -1;
  check(tcp_pair(21002, &a, &b), "TCP pair");
  return round_trips(a, b);
}

unsigned long long tcp_connect_accept_close() {
  int l = tcp_listener(21003);
  sock::sockaddr_in a = lo_addr(21003);
  bool ok = l >= 0;
  unsigned long long cycles = lowest_mean(3, 40, [&] {
    int c = (int)sys::call(NR_SOCKET, 2, 1, 0);
    ok &= sys::call(NR_CONNECT, c, (long)&a, sizeof(a)) == 0;
    int s = (int)sys::call(NR_ACCEPT4, l, 0, 0, 0);
    ok &= s >= 0;
    sys::close(c);
    sys::close(s);
  });
  check(ok, "TCP connect+accept+close");
  sys::close(l);
  return cycles;
}

// ---- bytes --------------------------------------------------------------------------------------

constexpr size_t CHUNK = 65536, STREAM = 16u << 20;
char chunk[CHUNK], sink[CHUNK];

using bench::copy_words;

// The reader of a stream: reads until `bytes` came or the stream ends; the count it got.
size_t read_stream(int fd, size_t bytes) {
  size_t got = 0;
  long n = 1;
  while (got < bytes && (n = sys::read(fd, sink, sizeof(sink))) > 0) got += (size_t)n;
  return got;
}

// STREAM bytes written to fd in CHUNK writes; false on a failed write.
bool write_stream(int fd) {
  for (size_t sent = 0; sent < STREAM;) {
    long n = sys::write(fd, chunk, CHUNK);
    if (n <= 0) {
      char buf[96];
      tap::format(buf, sizeof(buf), "TCP stream: write at %lu of %lu bytes: %ld", (unsigned long)sent,
                  (unsigned long)STREAM, n);
      say(buf);
      return false;
    }
    sent += (size_t)n;
  }
  return true;
}

// Cycles to stream STREAM bytes over a TCP pair to a reading child that
// answers with the count it got, the lowest of three streams.  A stream
// whose write failed or whose reader did not get every byte is an error,
// never a figure: 0 when any stream failed.
unsigned long long tcp_stream() {
  int a = -1, b = -1;
  if (!tcp_pair(21004, &a, &b)) {
    check(false, "TCP stream pair");
    return 0;
  }
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(a);
    for (;;) {
      unsigned int got = (unsigned int)read_stream(b, STREAM);
      if (sys::write(b, &got, sizeof(got)) != sizeof(got) || got < STREAM) sys::exit(0);
    }
  }
  bool ok = pid > 0;
  unsigned long long best = ~0ULL;
  for (int run = 0; ok && run < 3; run++) {
    unsigned long long start = rdtsc();
    ok = write_stream(a);
    unsigned int got = 0;
    long n = ok ? sys::read(a, &got, sizeof(got)) : 0;
    unsigned long long cycles = rdtsc() - start;
    if (ok && (n != sizeof(got) || got != STREAM)) {
      char buf[128];
      tap::format(buf, sizeof(buf), "TCP stream %d: the reader got %u of %lu bytes (answer %ld)", run + 1, got,
                  (unsigned long)STREAM, n);
      say(buf);
      ok = false;
    }
    if (ok && cycles < best) best = cycles;
  }
  check(ok, "TCP stream");
  sys::close(a);
  int st;
  if (pid > 0) sys::wait4(pid, &st, 0);
  sys::close(b);
  return ok ? best : 0;
}

// One stream of STREAM bytes in CHUNK writes to a reader in a child forked
// for it, timed from the first write to the reader's exit; 0 when a write
// failed or the reader did not get every byte (its exit status says).
unsigned long long tcp_single_stream() {
  int a = -1, b = -1;
  if (!tcp_pair(21005, &a, &b)) {
    check(false, "TCP single stream pair");
    return 0;
  }
  long pid = sys::fork();
  if (pid == 0) {
    sys::close(a);
    sys::exit(read_stream(b, STREAM) == STREAM ? 0 : 1);
  }
  sys::close(b);
  unsigned long long start = rdtsc();
  bool wrote = pid > 0 && write_stream(a), ok = wrote;
  if (!wrote) sys::close(a);  // the reader sees the end and stops
  int st = -1;
  ok &= pid > 0 && sys::wait4(pid, &st, 0) == pid && st == 0;
  unsigned long long cycles = rdtsc() - start;
  if (pid > 0 && st != 0) {
    char buf[96];
    tap::format(buf, sizeof(buf), "TCP single stream: the reader did not get every byte (status %d)", st);
    say(buf);
  }
  check(ok, "TCP single stream");
  if (wrote) sys::close(a);
  return ok ? cycles : 0;
}

// The fastest of twenty CHUNK copies.
unsigned long long fastest_chunk_copy() { return bench::fastest_copy(sink, chunk, CHUNK, 20); }

unsigned long long memcpy_stream() {
  return lowest_mean(3, 1, [] {
    for (size_t done = 0; done < STREAM; done += CHUNK) copy_words(sink, chunk, CHUNK / 4);
  });
}

// Bytes per cycle of `bytes` moved in `cycles`, as "N.NNN".
void bytes_per_cycle(char *buf, unsigned long long cycles, unsigned long long bytes = STREAM) {
  unsigned long long v = cycles ? bytes * 1000 / cycles : 0;
  tap::format(buf, 32, "%lu.%lu%lu%lu", (unsigned long)(v / 1000), (unsigned long)(v / 100 % 10),
              (unsigned long)(v / 10 % 10), (unsigned long)(v % 10));
}

// ---- filesystems --------------------------------------------------------------------------------

constexpr int CREATES = 200, FSYNC_CREATES = 40, LISTED = 10000;

// "DIR/PREFIXn" into buf.
void name_of(char *buf, const char *dir, const char *prefix, int n) { tap::format(buf, 96, "%s/%s%d", dir, prefix, n); }

unsigned long long creates(const char *dir, const char *prefix, bool with_fsync, int count) {
  int next = 0;
  bool ok = true;
  unsigned long long cycles = lowest_mean(2, count / 2, [&] {
    char name[96];
    name_of(name, dir, prefix, next++);
    long fd = sys::open(name, sys::O_WRONLY | sys::O_CREAT, 0644);
    ok &= fd >= 0 && (!with_fsync || sys::call(NR_FSYNC, fd) == 0);
    sys::close((int)fd);
  });
  check(ok, with_fsync ? "create+fsync" : "create");
  return cycles;
}

// The names of one listing of dir, getdents64 until the end, and its cycles
// through *cycles; with_stat also takes lstat of each name, as ls does.
long listing(const char *dir, unsigned long long *cycles, bool with_stat) {
  static char buf[32768];
  alignas(8) static char st[128];  // struct stat64 is 96 bytes
  unsigned long long start = rdtsc();
  long fd = sys::open(dir, sys::O_RDONLY | 0x10000);  // O_DIRECTORY
  if (fd < 0) return fd;
  long names = 0, n;
  while ((n = sys::call(NR_GETDENTS64, fd, (long)buf, sizeof(buf))) > 0) {
    for (long off = 0; off < n;) {
      unsigned short reclen;
      __builtin_memcpy(&reclen, buf + off + 16, 2);
      const char *name = buf + off + 19;
      if (!(name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))) {
        names++;
        char path[96];
        tap::format(path, sizeof(path), "%s/%s", dir, name);
        if (with_stat && sys::call(NR_LSTAT64, (long)path, (long)st) != 0) return -1;
      }
      if (!reclen) return -1;
      off += reclen;
    }
  }
  sys::close((int)fd);
  *cycles = rdtsc() - start;
  return n < 0 ? n : names;
}

// A cold listing (the first since the mount) of the LISTED names of dir, per name.
unsigned long long listed(const char *dir, bool with_stat = false) {
  unsigned long long cycles = 0;
  long names = listing(dir, &cycles, with_stat);
  check(names == LISTED, with_stat ? "listing with lstat of 10000 names" : "listing of 10000 names");
  return cycles / LISTED;
}

struct fs_costs {
  unsigned long long create, create_fsync, list, tool_list, stat_list;
};

void make_names(const char *dir, int count) {
  sys::call(sys::NR_MKDIR, (long)dir, 0755);
  bool ok = true;
  for (int i = 0; i < count; i++) {
    char name[96];
    name_of(name, dir, "f", i);
    long fd = sys::open(name, sys::O_WRONLY | sys::O_CREAT, 0644);
    ok &= fd >= 0;
    sys::close((int)fd);
  }
  check(ok, "making the names to list");
}

bool mount_disk(const char *dev, const char *mnt, const char *type) {
  long r = sys::call(sys::NR_MOUNT, (long)dev, (long)mnt, (long)type, 0, 0);
  if (r) {
    char buf[96];
    tap::format(buf, sizeof(buf), "mount of %s (%s) on %s: %ld", dev, type, mnt, r);
    say(buf);
  }
  return r == 0;
}

// On a disk (dev set): first the cold listing (the first since the mount)
// of the LISTED names the script's tools made in MNT/big.  Then creates
// and creates+fsync in MNT/new, and the listing of LISTED names made here
// in MNT/made: on a disk the first after a fresh mount, so that nothing of
// the directory is cached.
fs_costs measure_fs(const char *label, const char *mnt, const char *dev, const char *type) {
  char dir[64], what[96];
  fs_costs c = {};
  if (dev) {
    tap::format(dir, sizeof(dir), "%s/big", mnt);
    tap::format(what, sizeof(what), "%s: cold listing of 10000 names made by the tools, per name", label);
    c.tool_list = row(what, [&] { return listed(dir); });
  }
  tap::format(dir, sizeof(dir), "%s/new", mnt);
  check(sys::call(sys::NR_MKDIR, (long)dir, 0755) == 0, "mkdir");
  tap::format(what, sizeof(what), "%s: create", label);
  c.create = row(what, [&] { return creates(dir, "c", false, CREATES); });
  tap::format(what, sizeof(what), "%s: create+fsync", label);
  c.create_fsync = row(what, [&] { return creates(dir, "s", true, FSYNC_CREATES); });
  tap::format(dir, sizeof(dir), "%s/made", mnt);
  make_names(dir, LISTED);
  if (dev) check(sys::call(NR_UMOUNT2, (long)mnt, 0) == 0 && mount_disk(dev, mnt, type), "the fresh mount");
  tap::format(what, sizeof(what), "%s: %slisting of 10000 names made here, per name", label, dev ? "cold " : "");
  c.list = row(what, [&] { return listed(dir); });
  // The same names listed as ls lists them, an lstat of each: on a disk after another fresh mount.
  if (dev) check(sys::call(NR_UMOUNT2, (long)mnt, 0) == 0 && mount_disk(dev, mnt, type), "the fresh mount");
  tap::format(what, sizeof(what), "%s: %slisting with lstat of 10000 names made here, per name", label,
              dev ? "cold " : "");
  c.stat_list = row(what, [&] { return listed(dir, true); });
  return c;
}

// The disk dev (block major 8, minor) with a filesystem of type mounted on mnt.
bool disk(const char *dev, long minor, const char *mnt, const char *type) {
  sys::call(NR_MKNOD, (long)dev, 0060600, 8 << 8 | minor);
  sys::call(sys::NR_MKDIR, (long)mnt, 0755);
  return mount_disk(dev, mnt, type);
}

}  // namespace

extern "C" int main(int, char **, char **, unsigned long *) {
  sys::mount_fresh("proc", "/proc", 0555);
  sock::lo_up();

  // First of all, while the generator is most likely still empty.
  generator_state();
  row("UDP connect", udp_connect);
  generator_state();

  row("UDP round trip over lo", udp_round_trip);
  row("TCP round trip over lo", tcp_round_trip);
  row("TCP connect+accept+close over lo", tcp_connect_accept_close);

  for (size_t i = 0; i < CHUNK; i++) chunk[i] = (char)(i * 7 + 1);
  unsigned long long copy = row("memcpy of 16 MiB", memcpy_stream);
  unsigned long long tcp = row("16 MiB streamed over TCP on lo", tcp_stream);
  char a[32], b[32], ratio[32], line[256];
  if (tcp) {
    bytes_per_cycle(a, tcp);
    bytes_per_cycle(b, copy);
    hundredths(ratio, copy * 100 / tcp);
    tap::format(line, sizeof(line), "TCP stream over lo: %s bytes per cycle beside memcpy: %s; ratio %s", a, b,
                ratio);
    say(line);
  } else {
    say("TCP stream over lo: no figure, a stream failed");
  }
  unsigned long long chunk_copy = fastest_chunk_copy();
  unsigned long long single = row("16 MiB single stream over TCP on lo to a forked reader's exit", tcp_single_stream);
  if (single) {
    bytes_per_cycle(a, single);
    bytes_per_cycle(b, chunk_copy, CHUNK);
    // (STREAM / single) / (CHUNK / chunk_copy), in hundredths.
    hundredths(ratio, chunk_copy * (STREAM / CHUNK) * 100 / single);
    tap::format(line, sizeof(line),
                "TCP single stream over lo (16 MiB in 64 KiB writes, first write to the reader's exit): %s bytes "
                "per cycle beside the fastest of twenty 64 KiB copies: %s; ratio %s",
                a, b, ratio);
    say(line);
  } else {
    say("TCP single stream over lo: no figure, the stream failed");
  }

  sys::mount_fresh("tmpfs", "/tmp", 01777);
  fs_costs tmp = measure_fs("tmpfs", "/tmp", nullptr, nullptr);
  fs_costs ext4 = {}, f2fs = {};
  sys::call(sys::NR_MKDIR, (long)"/dev", 0755);
  bool have_ext4 = disk("/dev/sda", 0, "/e", "ext4");
  if (have_ext4) ext4 = measure_fs("ext4", "/e", "/dev/sda", "ext4");
  bool have_f2fs = disk("/dev/sdb", 16, "/f", "f2fs");
  if (have_f2fs) f2fs = measure_fs("f2fs", "/f", "/dev/sdb", "f2fs");
  check(have_ext4 && have_f2fs, "the disks");
  // Each disk's figures beside tmpfs's.
  const struct {
    const char *name;
    bool have;
    const fs_costs *c;
  } disks[] = {{"ext4", have_ext4, &ext4}, {"f2fs", have_f2fs, &f2fs}};
  for (const auto &d : disks) {
    if (!d.have) continue;
    const struct {
      const char *what;
      unsigned long long fs_costs::*figure;
      const char *base_what;
      unsigned long long fs_costs::*base;
    } rows[] = {
        {"create", &fs_costs::create, "tmpfs create", &fs_costs::create},
        {"create+fsync", &fs_costs::create_fsync, "tmpfs create+fsync", &fs_costs::create_fsync},
        {"cold listing per name", &fs_costs::list, "tmpfs listing per name", &fs_costs::list},
        {"cold listing of the tools' names, per name", &fs_costs::tool_list, "tmpfs listing per name",
         &fs_costs::list},
        {"cold listing with lstat per name", &fs_costs::stat_list, "tmpfs listing with lstat per name",
         &fs_costs::stat_list},
    };
    for (const auto &r : rows) {
      char what[96];
      tap::format(what, sizeof(what), "%s %s", d.name, r.what);
      beside(what, d.c->*r.figure, r.base_what, tmp.*r.base);
    }
  }
  if (have_ext4 && have_f2fs) {
    beside("f2fs cold listing per name", f2fs.list, "ext4 cold listing per name", ext4.list);
    beside("f2fs cold listing of the tools' names, per name", f2fs.tool_list, "ext4's, per name", ext4.tool_list);
    beside("f2fs cold listing with lstat per name", f2fs.stat_list, "ext4's, per name", ext4.stat_list);
  }
  if (have_ext4) sys::call(NR_UMOUNT2, (long)"/e", 0);
  if (have_f2fs) sys::call(NR_UMOUNT2, (long)"/f", 0);
  tap::run_single("bench_costs.figures", !failed);
}
