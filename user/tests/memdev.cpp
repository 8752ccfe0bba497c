// The memory-style devices from user space: zero, null, full and port
// edge cases, a minor without a device, and mappings of zero.
#include "../lib/misc_node.h"
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

enum : long { NR_MKNOD = 14, NR_PREAD64 = 180, NR_LSEEK = 19, NR_LLSEEK = 140, NR_MMAP2 = 192 };
constexpr long SEEK_SET = 0, SEEK_CUR = 1;
constexpr long ENXIO = 6, ENOSPC = 28, EOVERFLOW = 75;
constexpr long PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2;

long lseek(long fd, long off, long whence) { return sys::call(NR_LSEEK, fd, off, whence); }

long mmap(long len, long prot, long flags, long fd) { return sys::call6(NR_MMAP2, 0, len, prot, flags, fd, 0); }

unsigned char big[10000];

void zero_null_full() {
  long fd = sys::open("/dev/zero", sys::O_RDWR);
  TAP_EXPECT_TRUE(fd >= 0);
  for (unsigned char &c : big) c = 0xff;
  TAP_EXPECT_EQ(sys::read((int)fd, big, sizeof(big)), 10000);
  int nonzero = 0;
  for (unsigned char c : big) nonzero += c != 0;
  TAP_EXPECT_EQ(nonzero, 0);
  TAP_EXPECT_EQ(sys::write((int)fd, big, 123), 123);
  // An empty read is no fault, and touches nothing.
  big[0] = 0xff;
  TAP_EXPECT_EQ(sys::read((int)fd, big, 0), 0);
  TAP_EXPECT_EQ(big[0], 0xff);
  sys::close((int)fd);

  fd = sys::open("/dev/null", sys::O_RDWR);
  TAP_EXPECT_EQ(sys::read((int)fd, big, 10), 0);
  TAP_EXPECT_EQ(sys::write((int)fd, big, 5000), 5000);
  TAP_EXPECT_EQ(lseek(fd, 1000, SEEK_SET), 0);
  TAP_EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  sys::close((int)fd);

  fd = sys::open("/dev/full", sys::O_RDWR);
  TAP_EXPECT_EQ(sys::read((int)fd, big, 0), 0);
  big[0] = 1;
  TAP_EXPECT_EQ(sys::read((int)fd, big, 100), 100);
  TAP_EXPECT_EQ(big[0], 0);
  TAP_EXPECT_EQ(sys::write((int)fd, big, 1), -ENOSPC);
  TAP_EXPECT_EQ(sys::write((int)fd, big, 0), -ENOSPC);
  sys::close((int)fd);

  TAP_EXPECT_EQ(sys::open("/dev/mem1", sys::O_RDONLY), -ENXIO);
}

void port() {
  long fd = sys::open("/dev/port", sys::O_RDWR);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(lseek(fd, 65534, SEEK_SET), 65534);
  unsigned char buf[4];
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 4), 2);
  TAP_EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 65536);
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 4), 0);
  TAP_EXPECT_EQ(lseek(fd, 65535, SEEK_SET), 65535);
  // -1 as a 64-bit offset lies among the error numbers.
  long long result = 0;
  TAP_EXPECT_EQ(sys::call(NR_LLSEEK, fd, -1, -1, (long)&result, SEEK_SET), -EOVERFLOW);
  TAP_EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 65535);
  TAP_EXPECT_EQ(sys::call(NR_LLSEEK, fd, 0, 100, (long)&result, SEEK_SET), 0);
  TAP_EXPECT_EQ(result, 100);
  // 2^32 + 65534 is past the last port, not port 65534 again.
  TAP_EXPECT_EQ(sys::call(NR_LLSEEK, fd, 1, 65534, (long)&result, SEEK_SET), 0);
  TAP_EXPECT_EQ(sys::read((int)fd, buf, 4), 0);
  sys::close((int)fd);
}

int child_writes(void *p) {
  volatile int *shared = (volatile int *)p;
  int seen = shared[0];
  shared[1] = 42;
  return seen == 7 ? 0 : 1;
}

void zero_mappings() {
  long fd = sys::open("/dev/zero", sys::O_RDWR);
  long shared_addr = mmap(8192, PROT_RW, MAP_SHARED, fd);
  long private_addr = mmap(8192, PROT_RW, MAP_PRIVATE, fd);
  sys::close((int)fd);
  TAP_EXPECT_TRUE((unsigned long)shared_addr < 0xfffff000ul);
  TAP_EXPECT_TRUE((unsigned long)private_addr < 0xfffff000ul);
  volatile int *shared = (volatile int *)shared_addr, *priv = (volatile int *)private_addr;
  TAP_EXPECT_EQ(shared[0] | shared[2047] | priv[0] | priv[2047], 0);
  shared[0] = 7;
  priv[0] = 7;
  // The shared mapping is one object across fork; the private one is not.
  TAP_EXPECT_EQ(sys::run_child(child_writes, (void *)shared_addr), 0);
  TAP_EXPECT_EQ(shared[1], 42);
  TAP_EXPECT_EQ(sys::run_child(child_writes, (void *)private_addr), 0);
  TAP_EXPECT_EQ(priv[1], 0);
}

// The latency limit a process holds through /dev/cpu_dma_latency: 4 raw
// bytes or hexadecimal text, read back as the aggregate; gone on close.
long read_limit(long fd) {
  int v = -1;
  return sys::call(NR_PREAD64, fd, (long)&v, 4, 0, 0) == 4 ? v : -1;
}

// The node of a dynamic misc minor, made from its /proc/misc line.
bool make_misc_node(const char *name, const char *path) { return misc::make_node(name, path) == 0; }

void cpu_dma_latency() {
  TAP_EXPECT_TRUE(make_misc_node("cpu_dma_latency", "/dev/cpu_dma_latency"));
  long fd = sys::open("/dev/cpu_dma_latency", sys::O_RDWR);
  if (!TAP_EXPECT_TRUE(fd >= 0)) return;
  TAP_EXPECT_EQ(read_limit(fd), 2000000000);
  int fifty = 50;
  TAP_EXPECT_EQ(sys::write((int)fd, &fifty, 4), 4);
  TAP_EXPECT_EQ(read_limit(fd), 50);
  TAP_EXPECT_EQ(sys::write((int)fd, "64", 2), 2);  // 0x64 = 100
  TAP_EXPECT_EQ(read_limit(fd), 100);
  TAP_EXPECT_EQ(sys::write((int)fd, "32\n", 3), 3);
  TAP_EXPECT_EQ(read_limit(fd), 50);
  TAP_EXPECT_EQ(sys::write((int)fd, "zz", 2), -22);
  long other = sys::open("/dev/cpu_dma_latency", sys::O_RDONLY);
  TAP_EXPECT_EQ(read_limit(other), 50);
  sys::close((int)fd);
  TAP_EXPECT_EQ(read_limit(other), 2000000000);
  sys::close((int)other);
}

const tap::test_case cases[] = {
    {"zero_null_full", zero_null_full},
    {"cpu_dma_latency", cpu_dma_latency},
    {"port", port},
    {"zero_mappings", zero_mappings},
};

}  // namespace

extern "C" int main() { tap::run("memdev", cases, sizeof(cases) / sizeof(cases[0])); }
