// Many names in one directory, for the ext4 directory test and benchmark.
// Usage:
//   ext4_dirs churn DIR N       create N empty files, then rename each; prints "creates=N renames=N"
//   ext4_dirs whiteout DIR      rename DIR/w-src to DIR/w-dst leaving a whiteout; prints "whiteout=RESULT"
//   ext4_dirs seek DIR          SEEK_HOLE from 0 and SEEK_DATA from each hole found on the open
//                               directory; prints "seek=HOLE DATA"
//   ext4_dirs bench DIR BASE    creates plus unlinks of 10 000 empty files per second in DIR, beside BASE
//                               (a tmpfs directory) in the same boot, and the ratio
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_UNLINK = 10, NR_RENAME = 38, NR_LSEEK = 19, NR_RENAMEAT2 = 353;
constexpr long SEEK_DATA = 3, SEEK_HOLE = 4, O_DIRECTORY = 0x10000;
constexpr long RENAME_WHITEOUT = 4;
constexpr long BENCH_FILES = 10000;

void say(const char *line) { sys::write(1, line, sys::strlen(line)); }

// DIR/PREFIX-NNNNN-of-a-longer-name: longer names fill leaves sooner.
void path(char *out, size_t size, const char *dir, const char *prefix, long i) {
  tap::format(out, size, "%s/%s-%ld-of-a-longer-name", dir, prefix, i);
}

long create(const char *p) {
  long fd = sys::open(p, sys::O_WRONLY | sys::O_CREAT | sys::O_TRUNC, 0644);
  if (fd < 0) return fd;
  sys::close((int)fd);
  return 0;
}

int churn(const char *dir, long n) {
  char a[256], b[256], line[128];
  long made = 0, moved = 0, err = 0;
  for (; made < n; made++) {
    path(a, sizeof(a), dir, "f", made);
    if ((err = create(a)) < 0) break;
  }
  for (; !err && moved < made; moved++) {
    path(a, sizeof(a), dir, "f", moved);
    path(b, sizeof(b), dir, "r", moved);
    if ((err = sys::call(NR_RENAME, (long)a, (long)b)) < 0) break;
  }
  tap::format(line, sizeof(line), "creates=%ld renames=%ld err=%ld\n", made, moved, err);
  say(line);
  return err ? 1 : 0;
}

int whiteout(const char *dir) {
  char a[256], b[256], line[64];
  tap::format(a, sizeof(a), "%s/w-src", dir);
  tap::format(b, sizeof(b), "%s/w-dst", dir);
  long err = create(a);
  if (!err) err = sys::call6(NR_RENAMEAT2, sys::AT_FDCWD, (long)a, sys::AT_FDCWD, (long)b, RENAME_WHITEOUT, 0);
  tap::format(line, sizeof(line), "whiteout=%ld\n", err);
  say(line);
  return err ? 1 : 0;
}

// BENCH_FILES creates then as many unlinks: the operations, the time through *us.
long create_unlink(const char *dir, long long *us) {
  char p[256];
  long long start = sys::now_us();
  long done = 0;
  for (long i = 0; i < BENCH_FILES; i++, done++) {
    path(p, sizeof(p), dir, "b", i);
    if (create(p) < 0) return -1;
  }
  for (long i = 0; i < BENCH_FILES; i++, done++) {
    path(p, sizeof(p), dir, "b", i);
    if (sys::call(NR_UNLINK, (long)p) < 0) return -1;
  }
  *us = sys::now_us() - start;
  return done;
}

int bench(const char *dir, const char *base) {
  long long dir_us = 0, base_us = 0;
  long ops = create_unlink(dir, &dir_us), base_ops = create_unlink(base, &base_us);
  bool ok = ops > 0 && base_ops > 0 && dir_us > 0 && base_us > 0;
  char line[256];
  if (!ok) {
    tap::format(line, sizeof(line), "# bench ext4 dirs: %ld and %ld operations\n", ops, base_ops);
  } else {
    long rate = (long)(ops * 1000000ll / dir_us), base_rate = (long)(base_ops * 1000000ll / base_us);
    long ratio100 = base_rate ? rate * 100 / base_rate : 0;
    tap::format(line, sizeof(line),
                "# bench ext4: creates + unlinks of %ld empty files in one indexed directory: %ld ops/s; baseline "
                "tmpfs: %ld ops/s; ratio %ld.%ld%ld\n",
                BENCH_FILES, rate, base_rate, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  }
  say(line);
  tap::run_single("bench_ext4.dirs", ok);
}

long number(const char *s) {
  long n = 0;
  while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
  return n;
}

bool same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// A directory's holes as its block map has them.
int seek(const char *dir) {
  long fd = sys::open(dir, sys::O_RDONLY | O_DIRECTORY, 0);
  char line[64];
  if (fd < 0) {
    tap::format(line, sizeof(line), "seek=%ld\n", fd);
    say(line);
    return 1;
  }
  long hole = sys::call(NR_LSEEK, fd, 0, SEEK_HOLE);
  long data = hole < 0 ? hole : sys::call(NR_LSEEK, fd, hole, SEEK_DATA);
  sys::close((int)fd);
  tap::format(line, sizeof(line), "seek=%ld %ld\n", hole, data);
  say(line);
  return 0;
}

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  if (argc >= 4 && same(argv[1], "churn")) return churn(argv[2], number(argv[3]));
  if (argc >= 3 && same(argv[1], "whiteout")) return whiteout(argv[2]);
  if (argc >= 3 && same(argv[1], "seek")) return seek(argv[2]);
  if (argc >= 4 && same(argv[1], "bench")) return bench(argv[2], argv[3]);
  say("usage: ext4_dirs churn DIR N | whiteout DIR | seek DIR | bench DIR BASE\n");
  return 2;
}
