// Unpacking speed of the initial RAM filesystem: a 32 MiB tree from a
// gzip and from a bzip2 archive, each beside the same tree from the
// uncompressed archive in the same boot.  Not run by default: build the
// archive with "cmake --build build --target bench_fixtures" and boot with
//   tools/run-qemu.py --kernel build/nolvo-boot.elf --initrd build/bench-initramfs.cpio
//                     --qemu-args "-m 1G" --suite bench_initramfs
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/file.h"
#include "nolvo/initramfs.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_bench.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/cpufeature.h"

namespace {

// The archive's bytes, read from the file the boot unpacked (vmalloc memory), or null.
char *load(const char *path, size_t *len) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return nullptr;
  size_t size = (size_t)file_inode(f)->i_size;
  char *buf = (char *)vmalloc(size);
  loff_t pos = 0;
  if (buf && kernel_read(f, buf, size, &pos) != (ssize_t)size) {
    vfree(buf);
    buf = nullptr;
  }
  fput(f);
  *len = size;
  return buf;
}

// Cycles to unpack the archive at `path` into a directory of its own.
u64 unpack_cycles(struct ktest *t, const char *path, const char *dir) {
  size_t len;
  char *buf = load(path, &len);
  if (!buf) {
    KT_FAIL(t, "%s: not found (boot with the benchmark archive)", path);
    return 0;
  }
  init_mkdir(dir, 0755);
  init_chdir(dir);
  u64 start = ktest_cycles();
  const char *msg = cpio_unpack(buf, len);
  u64 cycles = ktest_cycles() - start;
  init_chdir("/");
  vfree(buf);
  if (msg) KT_FAIL(t, "%s: %s", path, msg);
  return cycles;
}

void t_bench_unpack(struct ktest *t) {
  constexpr u64 TREE_BYTES = 32ull << 20;
  u64 plain = unpack_cycles(t, "/bench/tree.cpio", "/bench_plain");
  u64 gz = unpack_cycles(t, "/bench/tree.cpio.gz", "/bench_gz");
  u64 bz2 = unpack_cycles(t, "/bench/tree.cpio.bz2", "/bench_bz2");
  if (!plain || !gz || !bz2) return;
  // MB/s of the tree (decimal megabytes), from the processor's clock rate.
  auto mbps = [&](u64 cycles) -> u64 { return cpu_khz && cycles ? TREE_BYTES * cpu_khz / 1000 / cycles : 0; };
  ktest_note("initramfs unpacking: uncompressed %llu MB/s, gzip %llu MB/s, bzip2 %llu MB/s", mbps(plain), mbps(gz),
             mbps(bz2));
  ktest_bench_note_vs(TREE_BYTES, gz, TREE_BYTES, plain, "uncompressed", "gzip archive, bytes of the tree");
  ktest_bench_note_vs(TREE_BYTES, bz2, TREE_BYTES, plain, "uncompressed", "bzip2 archive, bytes of the tree");
}

const struct ktest_case bench_cases[] = {KTEST_CASE(t_bench_unpack)};

} // namespace

KTEST_SUITE_CONFIGURED(bench_initramfs, bench_cases);
