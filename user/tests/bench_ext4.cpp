// Benchmark: a cold sequential read of a 64 MiB file from a freshly mounted
// ext4 on the IDE disk, in MB/s, beside a read of the same amount from the
// raw disk in 1 MiB steps (what dd bs=1M does) timed in the same boot, and
// the ratio.  The file is opened by its file handle (inode number, any
// generation) under the mount's root, so no name has to be looked up.  Run
// by hand with the ext4 benchmark archive (tools/CMakeLists.txt).
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr long NR_OPEN_BY_HANDLE_AT = 342;
constexpr long O_PATH = 0x200000;  // the mount's root names the mount, nothing is read from it
constexpr long SIZE = 64l << 20;
constexpr size_t CHUNK = 1 << 20;
alignas(4096) char buf[CHUNK];

struct handle {
  unsigned int handle_bytes;
  int handle_type;
  unsigned int ino, gen;  // FILEID_INO32_GEN
};

long parse(const char *s) {
  long v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  return v;
}

// SIZE bytes from fd in 1 MiB reads: the bytes read, the time through *us.
long long read_size(long fd, long long *us) {
  if (fd < 0) return fd;
  long long start = sys::now_us(), total = 0;
  long n = 1;
  while (total < SIZE && (n = sys::read((int)fd, buf, CHUNK)) > 0) total += n;
  *us = sys::now_us() - start;
  sys::close((int)fd);
  return n < 0 ? n : total;
}

long mb_per_s(long long bytes, long long us) { return us ? (long)(bytes / us) : 0; }

}  // namespace

extern "C" int main(int argc, char **argv, char **, unsigned long *) {
  const char *mnt = argc > 1 ? argv[1] : "/mnt";
  unsigned int ino = argc > 2 ? (unsigned int)parse(argv[2]) : 12;
  const char *disk = argc > 3 ? argv[3] : "/dev/sda";
  long mount_fd = sys::open(mnt, O_PATH);
  struct handle h = {8, 1, ino, 0};
  long fd = mount_fd < 0 ? mount_fd : sys::call(NR_OPEN_BY_HANDLE_AT, mount_fd, (long)&h, sys::O_RDONLY);
  long long file_us = 0, disk_us = 0;
  long long file = read_size(fd, &file_us);
  long long raw = read_size(sys::open(disk, sys::O_RDONLY), &disk_us);
  bool ok = file == SIZE && raw == SIZE;
  if (!ok) {
    char line[128];
    tap::format(line, sizeof(line), "# bench ext4: mount %ld, open %ld, file read %ld, disk read %ld\n", mount_fd,
                fd, (long)file, (long)raw);
    sys::write(1, line, sys::strlen(line));
  } else {
    char line[256];
    long rate = mb_per_s(file, file_us), base = mb_per_s(raw, disk_us);
    long ratio100 = base ? rate * 100 / base : 0;
    tap::format(line, sizeof(line),
                "# bench ext4: 64 MiB sequential read, cold: %ld MB/s; baseline 64 MiB read of %s: %ld MB/s; "
                "ratio %ld.%ld%ld\n",
                rate, disk, base, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
    sys::write(1, line, sys::strlen(line));
  }
  tap::run_single("bench_ext4.read", ok);
}
