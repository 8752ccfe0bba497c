// Address-space calls: mapping in both layouts, unmapping, protection,
// sync, moving, the heap end, and the emulated non-linear remapping.
#include "conf.h"

using namespace conf;

namespace {

// A page-aligned user address (results of the mapping calls are not errors).
bool mapped(long p) { return (unsigned long)p - 1 < 0xbffff000UL && (p & 4095) == 0; }

enum : long {
  NR_BRK = 45, NR_OLD_MMAP = 90, NR_MUNMAP = 91, NR_MPROTECT = 125, NR_MSYNC = 144, NR_MREMAP = 163,
  NR_MMAP2 = 192, NR_REMAP_FILE_PAGES = 257, NR_MLOCK = 150, NR_MUNLOCK = 151, NR_MLOCKALL = 152,
  NR_MUNLOCKALL = 153, NR_MINCORE = 218, NR_MADVISE = 219, NR_MLOCK2 = 376, NR_PROCESS_MADVISE = 440,
  NR_SETRLIMIT = 75, NR_SETUID = 213, NR_GETPID = 20, NR_PIDFD_OPEN = 434,
};
constexpr long RLIMIT_MEMLOCK = 8, MAP_LOCKED = 0x2000;
constexpr long PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANON = 0x20;

void mapping() {
  long p = sc(NR_MMAP2, 0, 8192, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  TAP_EXPECT_TRUE(mapped(p));
  *(volatile char *)p = 1;
  TAP_EXPECT_EQ(sc(NR_MMAP2, 0, 0, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_ANON, -1, 0), -22);  // neither shared nor private
  TAP_EXPECT_EQ(sc(NR_MMAP2, p + 1, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON | MAP_FIXED, -1, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE, 99, 0), -9);
  // The old call takes one pointer to its six arguments, and its offset is in bytes, where the
  // newer call counts pages of 4096.
  struct { unsigned long addr, len, prot, flags, fd, offset; } a = {0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON,
                                                                      ~0ul, 0};
  long q = sc(NR_OLD_MMAP, (long)&a);
  TAP_EXPECT_TRUE(mapped(q));
  a.offset = 1;
  TAP_EXPECT_EQ(sc(NR_OLD_MMAP, (long)&a), -22);  // the byte offset must be page-aligned
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p, 4096, 1), 0);
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p + 1, 4096, 1), -22);
  // 0x100 is not a protection bit, so the whole request is refused.
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p, 4096, 0x100), -22);
  TAP_EXPECT_EQ(sc(NR_MSYNC, p, 8192, 4), 0);
  TAP_EXPECT_EQ(sc(NR_MSYNC, p, 4096, 1 | 4), -22);  // async and sync at once
  // The checks after this need p gone: an aligned range with nothing in it is ENOMEM, while a
  // misaligned unmap is still EINVAL.
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p, 8192), 0);
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p, 4096, 1), -12);  // nothing mapped there
  TAP_EXPECT_EQ(sc(NR_MSYNC, p, 4096, 4), -12);
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p + 1, 4096), -22);
  TAP_EXPECT_EQ(sc(NR_MUNMAP, q, 4096), 0);
}

void moving_and_heap() {
  long p = sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  *(volatile char *)p = 42;
  // Once this succeeds only r may be used, as p may no longer be mapped. The 42 written before has
  // to arrive with the page.
  long r = sc(NR_MREMAP, p, 4096, 65536, 1, 0);  // may move
  TAP_EXPECT_TRUE(mapped(r));
  TAP_EXPECT_EQ(*(volatile char *)r, 42);
  TAP_EXPECT_EQ(sc(NR_MREMAP, r, 65536, 4096, 0, 0), r);  // shrinking stays
  // 0x10 is an unknown flag; the call after it has a valid flag but a misaligned address.
  TAP_EXPECT_EQ(sc(NR_MREMAP, r, 4096, 8192, 0x10, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MREMAP, r + 1, 4096, 8192, 1, 0), -22);
  // The raw call reports the heap end and never an error code: 0 queries it, and a refused request
  // returns the old end. The heap is put back to cur before that last check.
  long cur = sc(NR_BRK, 0);
  TAP_EXPECT_TRUE(mapped(cur));
  TAP_EXPECT_EQ(sc(NR_BRK, cur + 8192), cur + 8192);
  *(volatile char *)(cur + 8191) = 1;
  TAP_EXPECT_EQ(sc(NR_BRK, cur), cur);
  TAP_EXPECT_EQ(sc(NR_BRK, 0xb0000000L), cur);  // refused: the end stays
}

void nonlinear_remap() {
  long fd = sys::open("/c/m", sys::O_RDWR | sys::O_CREAT, 0644);
  static char page[8192];
  // The shift gives 0 for bytes 0 to 4095 and 1 for 4096 to 8191, so any byte read through the
  // mapping tells which file page is behind it.
  for (int i = 0; i < 8192; i++) page[i] = (char)(i >> 12);
  sys::write((int)fd, page, sizeof(page));
  long p = sc(NR_MMAP2, 0, 8192, PROT_RW, MAP_SHARED, fd, 0);
  TAP_EXPECT_TRUE(mapped(p));
  TAP_EXPECT_EQ(sc(NR_REMAP_FILE_PAGES, p, 4096, 0, 1, 0), 0);  // page 1 of the file at the start
  TAP_EXPECT_EQ(*(volatile char *)p, 1);
  TAP_EXPECT_EQ(sc(NR_REMAP_FILE_PAGES, p, 4096, 1, 0, 0), -22);  // protection must be 0
  // A private mapping cannot be rearranged, even with arguments that are otherwise valid.
  long anon = sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  TAP_EXPECT_EQ(sc(NR_REMAP_FILE_PAGES, anon, 4096, 0, 0, 0), -22);
}

// Without the lock capability, under a memory-lock limit of `limit` bytes.
int locking_limited(void *arg) {
  unsigned long limit = (unsigned long)arg;
  unsigned long rl[2] = {limit, limit};
  if (sc(NR_SETRLIMIT, RLIMIT_MEMLOCK, (long)rl) || sc(NR_SETUID, 1000)) return 90;
  long p = sc(NR_MMAP2, 0, 8192, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  // A limit of zero means no right to lock at all, so the answer is EPERM; with a nonzero limit,
  // going over it is ENOMEM.
  if (!limit) {
    if (sc(NR_MLOCK, p, 4096) != -1) return 1;
    if (sc(NR_MLOCKALL, 1) != -1) return 2;
    if (sc(NR_MLOCK2, p, 4096, 0) != -1) return 3;
    return 0;
  }
  if (sc(NR_MLOCK, p, 8192) != -12) return 4;  // two pages over a one-page limit
  if (sc(NR_MLOCK, p, 4096) != 0) return 5;
  if (sc(NR_MLOCK, p, 4096) != 0) return 6;    // locked already: counted once
  // Locking all current mappings counts the whole address space, far more than the one page
  // allowed.
  if (sc(NR_MLOCKALL, 1) != -12) return 7;
  // The same limit reported by the mapping call is EAGAIN, not ENOMEM.
  if (sc(NR_MMAP2, 0, 8192, PROT_RW, MAP_PRIVATE | MAP_ANON | MAP_LOCKED, -1, 0) != -11) return 8;
  return 0;
}

void locking() {
  long p = sc(NR_MMAP2, 0, 16384, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  TAP_EXPECT_EQ(sc(NR_MLOCK, p, 8192), 0);
  TAP_EXPECT_EQ(*(volatile char *)p, 0);
  // Ten bytes from p + 8193 lie in the third page, so the page from p + 8192 is locked.
  TAP_EXPECT_EQ(sc(NR_MLOCK, p + 8193, 10), 0);  // rounded out to the page
  TAP_EXPECT_EQ(sc(NR_MUNLOCK, p, 16384), 0);
  TAP_EXPECT_EQ(sc(NR_MLOCK2, p, 4096, 1), 0);   // on fault
  TAP_EXPECT_EQ(sc(NR_MLOCK2, p, 4096, 2), -22);
  TAP_EXPECT_EQ(sc(NR_MUNLOCK, p, 4096), 0);
  // 0 asks for nothing, 4 (on fault) is only a modifier and needs current or future beside it, and
  // 8 and 12 contain an unknown bit.
  static const long bad_flags[] = {0, 4, 8, 12};
  for (long bad : bad_flags) TAP_EXPECT_EQ(sc(NR_MLOCKALL, bad), -22);
  TAP_EXPECT_EQ(sc(NR_MLOCKALL, 2), 0);          // future mappings only
  // Has to follow, or every later mapping of this process would be locked as well.
  TAP_EXPECT_EQ(sc(NR_MUNLOCKALL), 0);
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p + 4096, 4096), 0);
  TAP_EXPECT_EQ(sc(NR_MLOCK, p, 8192), -12);     // a hole
  TAP_EXPECT_EQ(sc(NR_MUNLOCK, p, 8192), -12);
  // Unmapping accepts the hole at p + 4096 that made both lock calls fail.
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p, 16384), 0);
  TAP_EXPECT_EQ(sys::run_child(locking_limited, (void *)0), 0);
  TAP_EXPECT_EQ(sys::run_child(locking_limited, (void *)4096), 0);
}

// Pages 0 and 2 are touched and page 1 is not, so the residency bytes must read 1, 0, 1. The range
// has 12288 / 4096 = 3 pages, so the fourth byte keeps its 9.
void residency_and_advice() {
  long p = sc(NR_MMAP2, 0, 12288, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  *(volatile char *)p = 1;
  *(volatile char *)(p + 8192) = 1;
  unsigned char v[4] = {9, 9, 9, 9};
  TAP_EXPECT_EQ(sc(NR_MINCORE, p, 12288, (long)v), 0);
  TAP_EXPECT_EQ(v[0], 1);
  TAP_EXPECT_EQ(v[1], 0);
  TAP_EXPECT_EQ(v[2], 1);
  TAP_EXPECT_EQ(v[3], 9);
  TAP_EXPECT_EQ(sc(NR_MINCORE, p + 1, 4096, (long)v), -22);
  // 0xbffff000 + 8192 is 0xc0001000, one page beyond the end of user space.
  TAP_EXPECT_EQ(sc(NR_MINCORE, 0xbffff000L, 8192, (long)v), -12);  // past the user range
  TAP_EXPECT_EQ(sc(NR_MADVISE, p, 12288, 4), 0);  // do not need: zeros next time
  TAP_EXPECT_EQ(*(volatile char *)p, 0);
  TAP_EXPECT_EQ(sc(NR_MADVISE, p, 4096, 5), -22);
  TAP_EXPECT_EQ(sc(NR_MADVISE, p + 1, 4096, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MADVISE, p, 0, 0), 0);
  // A length of 0xffffffff wraps to 0 when rounded up to a page. It is refused, unlike the true
  // zero length before it.
  TAP_EXPECT_EQ(sc(NR_MADVISE, p, -1L, 0), -22);  // rounds up to nothing
  long pidfd = sc(NR_PIDFD_OPEN, sc(NR_GETPID), 0);
  TAP_EXPECT_TRUE(pidfd >= 0);
  struct { unsigned long base, len; } iov[2] = {{(unsigned long)p, 4096}, {(unsigned long)p + 4096, 8192}};
  // Advice 20 marks pages cold, and the result is the bytes covered: 4096 + 8192. Advice 4, which
  // the plain call took, is not accepted here.
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, pidfd, (long)iov, 2, 20, 0), 12288);
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, pidfd, (long)iov, 1, 4, 0), -22);
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, pidfd, (long)iov, 1, 20, 1), -22);
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, 99, (long)iov, 1, 20, 0), -9);
  // A range in a hole after one done: the bytes done.
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p + 4096, 4096), 0);
  iov[1] = {(unsigned long)p + 4096, 4096};
  // The first range counts 4096 bytes before the second meets the hole, so the caller gets the
  // partial count and not ENOMEM.
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, pidfd, (long)iov, 2, 21, 0), 4096);
  sys::close((int)pidfd);
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p, 12288), 0);
  TAP_EXPECT_EQ(sc(NR_MINCORE, p, 4096, (long)v), -12);
  TAP_EXPECT_EQ(sc(NR_MADVISE, p, 4096, 0), -12);
}

void memory_pointers() {
  // Static because the static rows store this address once; the page stays mapped so that they
  // remain valid if the case runs again in this process. The mincore row needs a good range so
  // that only its vector is at fault.
  static long page = sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  static const fault_row rows[] = {
      {NR_OLD_MMAP, {0}, 0, true},
      {NR_MINCORE, {page, 4096, 0}, 2, false},
  };
  CONF_FAULTS(rows);
  long pidfd = sc(NR_PIDFD_OPEN, sc(NR_GETPID), 0);
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, pidfd, (long)unmapped(), 1, 20, 0), -14);
  TAP_EXPECT_EQ(sc(NR_PROCESS_MADVISE, pidfd, (long)KERNEL_ADDR, 1, 20, 0), -14);
  sys::close((int)pidfd);
}

// Swap areas: the flag word, missing paths, and a tmpfs file (tmpfs has no
// block map, so it can never hold an area).
void swap_areas() {
  // The unknown flag is refused before the path is looked up: the same missing name gives ENOENT
  // once the flags are 0.
  TAP_EXPECT_EQ(sc(87, (long)"none", 0x80000), -22);
  TAP_EXPECT_EQ(sc(87, (long)"none", 0), -2);
  TAP_EXPECT_EQ(sc(115, (long)"none"), -2);
  TAP_EXPECT_EQ(sc(39, (long)"t", 0755), 0);
  TAP_EXPECT_EQ(sc(21, (long)"none", (long)"t", (long)"tmpfs", 0, 0), 0);
  long fd = sys::open("t/swap", 0102, 0600);  // O_RDWR | O_CREAT
  TAP_EXPECT_TRUE(fd >= 0);
  // A well-formed swap header, with the signature in the last ten bytes of the page (4096 - 10 =
  // 4086), so that the refusal comes from the filesystem and not from a bad header.
  static char page[4096];
  page[1024] = 1;                                  // version
  page[1028] = 9;                                  // last slot
  for (int i = 0; i < 10; i++) page[4086 + i] = "SWAPSPACE2"[i];
  TAP_EXPECT_EQ(sys::write((int)fd, page, sizeof(page)), 4096);
  // An open descriptor would keep the tmpfs busy and make the unmount at the end fail.
  sys::close((int)fd);
  TAP_EXPECT_EQ(sc(87, (long)"t/swap", 0), -22);
  TAP_EXPECT_EQ(sc(115, (long)"t/swap"), -22);  // not an active area
  TAP_EXPECT_EQ(sc(52, (long)"t", 0), 0);
}

const conf_case cases[] = {
    {"mapping", mapping, "192 90 125 144 91"},
    {"moving_and_heap", moving_and_heap, "163 45"},
    {"nonlinear_remap", nonlinear_remap, "257"},
    {"locking", locking, "150 151 152 153 376"},
    {"residency_and_advice", residency_and_advice, "218 219 440"},
    {"memory_pointers", memory_pointers, ""},
    {"swap_areas", swap_areas, "87 115"},
};

}  // namespace

CONF_AREA(area_memory, "memory", cases);
