// Benchmark: a cold read of a 16 MiB file from a freshly mounted xz
// squashfs on a loop device (every block read through the loop device and
// decompressed into the page cache), in MB/s, then the same read cached,
// each beside a 16 MiB copy in memory timed in the same boot, and the
// ratios.  Run by hand with the squashfs benchmark archive (README).
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

constexpr size_t CHUNK = 1 << 20;
alignas(4096) char buf[CHUNK];
alignas(4096) char src[CHUNK];

// The whole file in 1 MiB reads: the bytes read, the time through *us.
long long read_all(const char *path, long long *us) {
  long fd = sys::open(path, sys::O_RDONLY);
  if (fd < 0) return fd;
  long long start = sys::now_us(), total = 0;
  long n;
  while ((n = sys::read((int)fd, buf, CHUNK)) > 0) total += n;
  *us = sys::now_us() - start;
  sys::close((int)fd);
  return n < 0 ? n : total;
}

// A plain word copy (the compiler must not turn it into a call).
void copy_words(void *dst, const void *from, size_t n) {
  unsigned int *d = (unsigned int *)dst;
  const unsigned int *f = (const unsigned int *)from;
  for (size_t i = 0; i < n / 4; i += 4) {
    unsigned int a = f[i], b = f[i + 1], c = f[i + 2], e = f[i + 3];
    __asm__ __volatile__("" : "+r"(a), "+r"(b), "+r"(c), "+r"(e));
    d[i] = a, d[i + 1] = b, d[i + 2] = c, d[i + 3] = e;
  }
}

long mb_per_s(long long bytes, long long us) { return us ? (long)(bytes / us) : 0; }

void report(const char *what, long long bytes, long long us, long long base_us) {
  char line[256];
  long rate = mb_per_s(bytes, us), base = mb_per_s(bytes, base_us);
  long ratio100 = base ? rate * 100 / base : 0;
  tap::format(line, sizeof(line), "# bench squashfs: 16 MiB read, %s: %ld MB/s; baseline 16 MiB memcpy: %ld MB/s; ratio %ld.%ld%ld\n",
              what, rate, base, ratio100 / 100, ratio100 / 10 % 10, ratio100 % 10);
  sys::write(1, line, sys::strlen(line));
}

}  // namespace

extern "C" int main(int argc, char **argv, char **envp, unsigned long *auxv) {
  const char *path = argc > 1 ? argv[1] : "/mnt/big";
  long long cold_us = 0, cached_us = 0;
  long long cold = read_all(path, &cold_us);
  long long cached = read_all(path, &cached_us);
  for (size_t i = 0; i < CHUNK; i++) src[i] = (char)i;
  copy_words(buf, src, CHUNK);  // both buffers faulted in before the clock starts
  long long start = sys::now_us();
  for (int i = 0; i < 16; i++) {
    copy_words(buf, src, CHUNK);
    src[i * 4099] = buf[i];
  }
  long long base_us = sys::now_us() - start;
  bool ok = cold == (16 << 20) && cached == cold;
  if (ok) {
    report("cold", cold, cold_us, base_us);
    report("cached", cached, cached_us, base_us);
  }
  tap::run_single("bench_squashfs.read", ok);
}
