// Address-space calls: mapping in both layouts, unmapping, protection,
// sync, moving, the heap end, and the emulated non-linear remapping.
#include "conf.h"

using namespace conf;

namespace {

// A page-aligned user address (results of the mapping calls are not errors).
bool mapped(long p) { return (unsigned long)p - 1 < 0xbffff000UL && (p & 4095) == 0; }

enum : long {
  NR_BRK = 45, NR_OLD_MMAP = 90, NR_MUNMAP = 91, NR_MPROTECT = 125, NR_MSYNC = 144, NR_MREMAP = 163,
  NR_MMAP2 = 192, NR_REMAP_FILE_PAGES = 257,
};
constexpr long PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_FIXED = 0x10, MAP_ANON = 0x20;

void mapping() {
  long p = sc(NR_MMAP2, 0, 8192, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  TAP_EXPECT_TRUE(mapped(p));
  *(volatile char *)p = 1;
  TAP_EXPECT_EQ(sc(NR_MMAP2, 0, 0, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_ANON, -1, 0), -22);  // neither shared nor private
  TAP_EXPECT_EQ(sc(NR_MMAP2, p + 1, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON | MAP_FIXED, -1, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE, 99, 0), -9);
  struct { unsigned long addr, len, prot, flags, fd, offset; } a = {0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON,
                                                                      ~0ul, 0};
  long q = sc(NR_OLD_MMAP, (long)&a);
  TAP_EXPECT_TRUE(mapped(q));
  a.offset = 1;
  TAP_EXPECT_EQ(sc(NR_OLD_MMAP, (long)&a), -22);  // the byte offset must be page-aligned
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p, 4096, 1), 0);
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p + 1, 4096, 1), -22);
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p, 4096, 0x100), -22);
  TAP_EXPECT_EQ(sc(NR_MSYNC, p, 8192, 4), 0);
  TAP_EXPECT_EQ(sc(NR_MSYNC, p, 4096, 1 | 4), -22);  // async and sync at once
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p, 8192), 0);
  TAP_EXPECT_EQ(sc(NR_MPROTECT, p, 4096, 1), -12);  // nothing mapped there
  TAP_EXPECT_EQ(sc(NR_MSYNC, p, 4096, 4), -12);
  TAP_EXPECT_EQ(sc(NR_MUNMAP, p + 1, 4096), -22);
  TAP_EXPECT_EQ(sc(NR_MUNMAP, q, 4096), 0);
}

void moving_and_heap() {
  long p = sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  *(volatile char *)p = 42;
  long r = sc(NR_MREMAP, p, 4096, 65536, 1, 0);  // may move
  TAP_EXPECT_TRUE(mapped(r));
  TAP_EXPECT_EQ(*(volatile char *)r, 42);
  TAP_EXPECT_EQ(sc(NR_MREMAP, r, 65536, 4096, 0, 0), r);  // shrinking stays
  TAP_EXPECT_EQ(sc(NR_MREMAP, r, 4096, 8192, 0x10, 0), -22);
  TAP_EXPECT_EQ(sc(NR_MREMAP, r + 1, 4096, 8192, 1, 0), -22);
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
  for (int i = 0; i < 8192; i++) page[i] = (char)(i >> 12);
  sys::write((int)fd, page, sizeof(page));
  long p = sc(NR_MMAP2, 0, 8192, PROT_RW, MAP_SHARED, fd, 0);
  TAP_EXPECT_TRUE(mapped(p));
  TAP_EXPECT_EQ(sc(NR_REMAP_FILE_PAGES, p, 4096, 0, 1, 0), 0);  // page 1 of the file at the start
  TAP_EXPECT_EQ(*(volatile char *)p, 1);
  TAP_EXPECT_EQ(sc(NR_REMAP_FILE_PAGES, p, 4096, 1, 0, 0), -22);  // protection must be 0
  long anon = sc(NR_MMAP2, 0, 4096, PROT_RW, MAP_PRIVATE | MAP_ANON, -1, 0);
  TAP_EXPECT_EQ(sc(NR_REMAP_FILE_PAGES, anon, 4096, 0, 0, 0), -22);
}

void memory_pointers() {
  static const fault_row rows[] = {
      {NR_OLD_MMAP, {0}, 0, true},
  };
  CONF_FAULTS(rows);
}

const conf_case cases[] = {
    {"mapping", mapping, "192 90 125 144 91"},
    {"moving_and_heap", moving_and_heap, "163 45"},
    {"nonlinear_remap", nonlinear_remap, "257"},
    {"memory_pointers", memory_pointers, ""},
};

}  // namespace

CONF_AREA(area_memory, "memory", cases);
