// Block-device file figures on the test disk: 1 MiB sequential reads
// through the device file, cold (the device cache dropped before each
// pass, so every page goes through read-ahead, the multi-page reader and
// the disk) and cached, in MB/s, beside a 1 MiB memcpy timed in the same
// boot.  Not run by default: boot with "ktest=bench_bdev".
#include "nolvo/bdev.h"
#include "nolvo/err.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/math64.h"
#include "nolvo/mm.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/string.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/tsc.h"
#include "../../block/tests/test_disk.h"
#include "call_scene.h"

namespace {

constexpr u64 disk_sectors = 32768;  // 16 MiB
constexpr size_t chunk = 1 << 20;
constexpr unsigned int passes = 4;

// Reads the whole disk in 1 MiB chunks: the cycles, or 0 on a short read.
u64 read_pass(struct file *file, unsigned char *buf, bool cold) {
  if (cold) invalidate_bdev(I_BDEV(file->f_mapping->host));
  u64 start = ktest_cycles();
  loff_t pos = 0;
  for (u64 done = 0; done < disk_sectors * 512; done += chunk)
    if (kernel_read(file, buf, chunk, &pos) != (ssize_t)chunk) return 0;
  return ktest_cycles() - start;
}

void note_rate(const char *what, u64 bytes, u64 cycles) {
  if (!tsc_khz || !cycles) return;
  // bytes / (cycles / (tsc_khz * 1000)) in MB of 10^6 bytes.
  u64 mb_per_s = div64_u64(bytes * (u64)tsc_khz, cycles * 1000);
  ktest_note("bench_bdev: %s: %llu MB/s", what, mb_per_s);
}

void t_bench_sequential_reads(struct ktest *t) {
  call_scene::scene s(t);
  KT_ASSERT_TRUE(t, s);
  static struct test_disk td;
  KT_ASSERT_EQ(t, test_disk_init(&td, "tdbench", disk_sectors), 0);
  memset(td.md.data, 0x5c, disk_sectors * 512);
  KT_ASSERT_EQ(t, init_mknod("bd", S_IFBLK | 0600, disk_devt(td.disk)), 0);
  struct file *file = filp_open("bd", O_RDONLY, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(file));
  auto *buf = (unsigned char *)vmalloc(chunk);
  // The baseline copies from directly mapped memory, as reads copy from cached pages.
  struct page *src_pages = alloc_pages(GFP_KERNEL, 8);
  KT_ASSERT_TRUE(t, buf && src_pages);
  auto *src = (unsigned char *)page_address(src_pages);
  u64 cold = 0, cached = 0;
  for (unsigned int i = 0; i < passes; i++) {
    u64 c = read_pass(file, buf, true);
    KT_EXPECT_NE(t, c, 0ull);
    cold += c;
  }
  KT_EXPECT_EQ(t, buf[chunk - 1], 0x5cu);
  read_pass(file, buf, false);
  for (unsigned int i = 0; i < passes; i++) {
    u64 c = read_pass(file, buf, false);
    KT_EXPECT_NE(t, c, 0ull);
    cached += c;
  }
  unsigned int chunks = (unsigned int)(passes * disk_sectors * 512 / chunk);
  memset(src, 0x5c, chunk);
  // The library's copy, as the read path uses it (not an inlined expansion).
  void *(*volatile copy)(void *, const void *, size_t) = memcpy;
  copy(buf, src, chunk);
  u64 start = ktest_cycles();
  for (unsigned int i = 0; i < chunks; i++) {
    copy(buf, src, chunk);
    WRITE_ONCE(src[i & (chunk - 1)], buf[(i * 4099) & (chunk - 1)]);
  }
  u64 base = ktest_cycles() - start;
  u64 bytes = (u64)chunks * chunk;
  note_rate("1 MiB reads, cold", bytes, cold);
  note_rate("1 MiB reads, cached", bytes, cached);
  note_rate("1 MiB memcpy", bytes, base);
  ktest_bench_note_vs(chunks, cold, chunks, base, "1 MiB memcpy", "bench_bdev: 1 MiB read, cold");
  ktest_bench_note_vs(chunks, cached, chunks, base, "1 MiB memcpy", "bench_bdev: 1 MiB read, cached");
  vfree(buf);
  __free_pages(src_pages, 8);
  filp_close(file, nullptr);
  test_disk_exit(&td);
}

const struct ktest_case bench_cases[] = {
    KTEST_CASE(t_bench_sequential_reads),
};

} // namespace

KTEST_SUITE_CONFIGURED(bench_bdev, bench_cases);
