// Benchmark: a 64 MiB sequential write into an empty file of a read-write
// f2fs on the IDE disk, in 1 MiB writes, followed by fsync, in MB/s, beside
// the same writes and fsync made to a raw IDE disk in the same boot, and the
// ratio.  Run by hand with its own archive and disks (fs/f2fs/README.md).
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_FSYNC = 118;
constexpr long SIZE = 64l << 20;
constexpr size_t CHUNK = 1 << 20;
alignas(4096) char buf[CHUNK];

// SIZE bytes to fd in 1 MiB writes, then fsync: the bytes written, the time through *us.
long long write_size(long fd, long long *us) {
  if (fd < 0) return fd;
  long long start = sys::now_us(), total = 0;
  long n = 1;
  while (total < SIZE && (n = sys::write((int)fd, buf, CHUNK)) > 0) total += n;
  long err = sys::call(NR_FSYNC, fd);
  *us = sys::now_us() - start;
  sys::close((int)fd);
  if (err < 0) return err;
  return n < 0 ? n : total;
}

long mb_per_s(long long bytes, long long us) { return us ? (long)(bytes / us) : 0; }

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  const char *file = argc > 1 ? argv[1] : "/mnt/bench";
  const char *disk = argc > 2 ? argv[2] : "/dev/sdb";
  for (size_t i = 0; i < CHUNK; i++) buf[i] = (char)(i * 7 + 3);
  long long file_us = 0, disk_us = 0;
  long long written = write_size(sys::open(file, sys::O_WRONLY), &file_us);
  long long raw = write_size(sys::open(disk, sys::O_WRONLY), &disk_us);
  bool ok = written == SIZE && raw == SIZE;
  char line[320];
  if (!ok) {
    tap::format(line, sizeof(line), "# bench f2fs: file write %ld, disk write %ld\n", (long)written, (long)raw);
  } else {
    long rate = mb_per_s(written, file_us), base = mb_per_s(raw, disk_us);
    // The same bytes both ways: the ratio of the times, finer than that of the rounded rates.
    long ratio100 = file_us ? (long)(disk_us * 100 / file_us) : 0;
    tap::format(line, sizeof(line),
                "# bench f2fs: 64 MiB sequential write plus fsync: %ld MB/s; baseline 64 MiB write of %s plus "
                "fsync: %ld MB/s; ratio %ld.%ld%ld\n",
                rate, disk, base, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  }
  sys::write(1, line, sys::strlen(line));
  tap::run_single("bench_f2fs.write", ok);
}
