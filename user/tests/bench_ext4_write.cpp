// Benchmark: a 64 MiB sequential buffered write plus fsync into a file of a
// freshly mounted ext4 on the IDE disk, in MB/s, beside the same amount
// written to a raw IDE disk in 1 MiB steps and synced (what dd bs=1M
// conv=fsync does) in the same boot, and the ratio.  Run by hand with the
// ext4 write-benchmark archive (README).
// Usage: bench_ext4_write FILE RAW-DISK
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_FSYNC = 118;
constexpr long O_WRONLY = 1, O_LARGEFILE = 0100000;
constexpr long SIZE = 64l << 20;
constexpr size_t CHUNK = 1 << 20;
alignas(4096) char buf[CHUNK];

// SIZE bytes to fd in 1 MiB writes and an fsync: the bytes written, the time through *us.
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
  if (argc < 3) return 2;
  for (size_t i = 0; i < CHUNK; i++) buf[i] = (char)(i * 31 + (i >> 12));
  long long file_us = 0, disk_us = 0;
  long long file = write_size(sys::open(argv[1], O_WRONLY | O_LARGEFILE), &file_us);
  long long raw = write_size(sys::open(argv[2], O_WRONLY | O_LARGEFILE), &disk_us);
  bool ok = file == SIZE && raw == SIZE;
  char line[256];
  if (!ok) {
    tap::format(line, sizeof(line), "# bench ext4 write: file write %ld, disk write %ld\n", (long)file, (long)raw);
  } else {
    long rate = mb_per_s(file, file_us), base = mb_per_s(raw, disk_us);
    long ratio100 = base ? rate * 100 / base : 0;
    tap::format(line, sizeof(line),
                "# bench ext4: 64 MiB sequential buffered write + fsync: %ld MB/s; baseline 64 MiB write + fsync of "
                "%s: %ld MB/s; ratio %ld.%ld%ld\n",
                rate, argv[2], base, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  }
  sys::write(1, line, sys::strlen(line));
  tap::run_single("bench_ext4.write", ok);
}
