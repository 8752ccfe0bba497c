// Shared memory from user space: shared anonymous memory seen by parent and
// child after fork, SEEK_DATA and SEEK_HOLE over holes and preallocated
// pages, memory-file names and seals, and a tmpfs mount that runs out of
// space and inodes, tells its type and refuses a remount below its use.
#include "../lib/sys.h"
#include "../lib/tap.h"

namespace {

// Each case makes raw 32-bit x86 Linux system calls and checks the number that comes back: a
// count, descriptor or address on success, a small negative error number on failure. Every case
// makes its own memory, file or mount, but the steps inside a case build on each other, since
// sizes, seals and used pages carry over from one line to the next.
enum : long {
  NR_LSEEK = 19, NR_FCNTL = 55, NR_MUNMAP = 91, NR_FTRUNCATE = 93, NR_STATFS = 99, NR_MMAP2 = 192,
  NR_FALLOCATE = 324, NR_MEMFD_CREATE = 356,
};
constexpr long F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr long SEAL_SEAL = 1, SEAL_SHRINK = 2, SEAL_GROW = 4, SEAL_WRITE = 8;
constexpr long P = 4096;
constexpr long PROT_RW = 3, MAP_SHARED = 1, MAP_ANONYMOUS = 0x20;
constexpr long SEEK_SET = 0, SEEK_DATA = 3, SEEK_HOLE = 4;

long mmap(long len, long prot, long flags, long fd) {
  return sys::call6(NR_MMAP2, 0, len, prot, flags, fd, 0);
}
long fcntl(long fd, long cmd, long arg) { return sys::call(NR_FCNTL, fd, cmd, arg); }
long ftruncate(long fd, long size) { return sys::call(NR_FTRUNCATE, fd, size); }
long lseek(int fd, long off, int whence) { return sys::call(NR_LSEEK, fd, off, whence); }
// fallocate(fd, 0, offset, length): 64-bit offset and length in register pairs, the last high half in ebp (0).
long fallocate(int fd, long off, long len) {
  // Each 64-bit value goes low half first with a zero high half, so off and len must be
  // non-negative; a negative long would arrive as a huge positive value.
  return sys::call6(NR_FALLOCATE, fd, 0, off, 0, len, 0);
}

int child_writes(void *p) {
  volatile int *shared = (volatile int *)p;
  int seen = shared[0];
  shared[1] = 42;
  return seen == 7 ? 0 : 1;
}

void shared_anonymous_after_fork() {
  long addr = mmap(2 * P, PROT_RW, MAP_SHARED | MAP_ANONYMOUS, -1);
  // Errors occupy the last 4095 values of the address range. The unsigned compare matters because
  // a valid address above 2 GiB is negative as a long.
  TAP_EXPECT_TRUE((unsigned long)addr < 0xfffff000ul);
  volatile int *shared = (volatile int *)addr;
  // Stored before the fork, so the child reading 7 proves one direction and the parent reading 42
  // proves the other; a private mapping would still show 0 in shared[1].
  shared[0] = 7;
  TAP_EXPECT_EQ(sys::run_child(child_writes, (void *)addr), 0);
  TAP_EXPECT_EQ(shared[1], 42);
}

void seek_data_and_holes() {
  long fd = sys::call(NR_MEMFD_CREATE, (long)"seek", 0);
  TAP_EXPECT_TRUE(fd >= 0);
  char buf[16] = "0123456789abcde";
  TAP_EXPECT_EQ(sys::write((int)fd, buf, 16), 16);
  // Reserves bytes 12288 to 16383 without writing them. With the write at 20480 below, only pages
  // 0 and 5 hold data and the file ends at 20496.
  TAP_EXPECT_EQ(fallocate((int)fd, 3 * P, P), 0);
  TAP_EXPECT_EQ(lseek((int)fd, 5 * P, SEEK_SET), 5 * P);
  TAP_EXPECT_EQ(sys::write((int)fd, buf, 16), 16);
  // Data is tracked by whole pages: the 16 bytes written make all of page 0 data, so the hole
  // starts at 4096, not 16.
  TAP_EXPECT_EQ(lseek((int)fd, 0, SEEK_HOLE), P);
  TAP_EXPECT_EQ(lseek((int)fd, 10, SEEK_DATA), 10);
  TAP_EXPECT_EQ(lseek((int)fd, P, SEEK_DATA), 5 * P);   // the preallocated page is a hole
  TAP_EXPECT_EQ(lseek((int)fd, 3 * P, SEEK_HOLE), 3 * P);
  // The end of the file counts as a hole, so the answer is 20496 and not the page's end at 24576.
  TAP_EXPECT_EQ(lseek((int)fd, 5 * P, SEEK_HOLE), 5 * P + 16);
  TAP_EXPECT_EQ(lseek((int)fd, 5 * P + 16, SEEK_DATA), -6);
  sys::close((int)fd);
}

void memfd_names() {
  char name[251];
  for (int i = 0; i < 250; i++) name[i] = 'n';
  // The terminator at index 249 leaves 249 characters, the longest name accepted; moving it to 250
  // makes one too many.
  name[249] = 0;
  long fd = sys::call(NR_MEMFD_CREATE, (long)name, 0);
  TAP_EXPECT_TRUE(fd >= 0);
  sys::close((int)fd);
  name[249] = 'n';
  name[250] = 0;
  TAP_EXPECT_EQ(sys::call(NR_MEMFD_CREATE, (long)name, 0), -22);
  TAP_EXPECT_EQ(sys::call(NR_MEMFD_CREATE, (long)"h", 4), -38);
}

// Seals: shrinking and growing refused, a write seal refused while a
// writable shared mapping exists, nothing added after the lock seal.
void memfd_seals() {
  long fd = sys::call(NR_MEMFD_CREATE, (long)"seals", 2 /* allow sealing */);
  TAP_EXPECT_TRUE(fd >= 0);
  TAP_EXPECT_EQ(fcntl(fd, F_GET_SEALS, 0), 0);
  // The size must be set before the grow seal, as a new memory file is empty and could not be
  // enlarged afterwards.
  TAP_EXPECT_EQ(ftruncate(fd, 2 * P), 0);
  TAP_EXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_SHRINK | SEAL_GROW), 0);
  TAP_EXPECT_EQ(ftruncate(fd, P), -1);
  TAP_EXPECT_EQ(ftruncate(fd, 3 * P), -1);
  long addr = mmap(2 * P, PROT_RW, MAP_SHARED, fd);
  TAP_EXPECT_TRUE((unsigned long)addr < 0xfffff000ul);
  ((volatile char *)addr)[100] = 'w';
  TAP_EXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE), -16);
  TAP_EXPECT_EQ(sys::call(NR_MUNMAP, addr, 2 * P), 0);
  TAP_EXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_WRITE), 0);
  TAP_EXPECT_EQ(sys::write((int)fd, "x", 1), -1);
  TAP_EXPECT_EQ(mmap(P, PROT_RW, MAP_SHARED, fd), -1);
  char c = 0;
  // The offset is a register pair, low half 100 and high half 0. Reading still works under the
  // write seal and finds the byte stored through the mapping.
  TAP_EXPECT_EQ(sys::call(180 /* pread64 */, fd, (long)&c, 1, 100, 0), 1);
  TAP_EXPECT_EQ(c, 'w');
  TAP_EXPECT_EQ(fcntl(fd, F_ADD_SEALS, SEAL_SEAL), 0);
  TAP_EXPECT_EQ(fcntl(fd, F_ADD_SEALS, 0x10), -1);
  TAP_EXPECT_EQ(fcntl(fd, F_GET_SEALS, 0), SEAL_SEAL | SEAL_SHRINK | SEAL_GROW | SEAL_WRITE);
  sys::close((int)fd);
}

// The kernel fills this by position, so field order and the 32-bit width of each of its 16 words
// must stay as they are.
struct statfs32 {
  unsigned long f_type, f_bsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_fsid[2], f_namelen, f_frsize,
      f_flags, f_spare[4];
};

void limited_mount() {
  TAP_EXPECT_EQ(sys::call(sys::NR_MKDIR, (long)"/lim", 0755), 0);
  // 64k is 16 pages of 4096 bytes. The root directory uses one of the four inodes, leaving three
  // for f, g and h.
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, (long)"none", (long)"/lim", (long)"tmpfs", 0,
                          (long)"size=64k,nr_inodes=4,mode=0700"),
                0);
  statfs32 st;
  TAP_EXPECT_EQ(sys::call(NR_STATFS, (long)"/lim", (long)&st), 0);
  TAP_EXPECT_EQ(st.f_type, 0x01021994);
  long fd = sys::open("/lim/f", sys::O_CREAT | sys::O_RDWR, 0644);
  TAP_EXPECT_TRUE(fd >= 0);
  static char page[P];
  long r;
  int pages = 0;
  while ((r = sys::write((int)fd, page, P)) == P) pages++;
  TAP_EXPECT_EQ(pages, 16);
  TAP_EXPECT_EQ(r, -28);
  // Empty files need an inode but no data page, so they can still be created on the full mount.
  TAP_EXPECT_TRUE(sys::open("/lim/g", sys::O_CREAT | sys::O_RDWR, 0644) >= 0);
  TAP_EXPECT_TRUE(sys::open("/lim/h", sys::O_CREAT | sys::O_RDWR, 0644) >= 0);
  TAP_EXPECT_EQ(sys::open("/lim/i", sys::O_CREAT | sys::O_RDWR, 0644), -28);
  TAP_EXPECT_EQ(sys::call(sys::NR_MOUNT, 0, (long)"/lim", 0, 0x20, (long)"size=32k"), -22);  // below the use
  TAP_EXPECT_EQ(st.f_bsize, 4096);
  // Fetched again because st still holds the figures from before the writes; 16 blocks also shows
  // that the refused remount left the limit alone.
  TAP_EXPECT_EQ(sys::call(NR_STATFS, (long)"/lim", (long)&st), 0);
  TAP_EXPECT_EQ(st.f_blocks, 16);
  TAP_EXPECT_EQ(st.f_bfree, 0);
  TAP_EXPECT_EQ(st.f_ffree, 0);
  TAP_EXPECT_EQ(fallocate((int)fd, 0, 128 * P), -28);
  // Cutting the file to one page frees 15, so the four pages reserved next fit.
  TAP_EXPECT_EQ(sys::call(NR_FTRUNCATE, fd, P), 0);
  TAP_EXPECT_EQ(fallocate((int)fd, P, 4 * P), 0);
}

const tap::test_case cases[] = {
    {"shared_anonymous_after_fork", shared_anonymous_after_fork},
    {"seek_data_and_holes", seek_data_and_holes},
    {"memfd_names", memfd_names},
    {"memfd_seals", memfd_seals},
    {"limited_mount", limited_mount},
};

}  // namespace

extern "C" int main() { tap::run("shmem", cases, sizeof(cases) / sizeof(cases[0])); }
