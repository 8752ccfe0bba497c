// /proc/kcore: the ELF header, program headers and notes a read builds,
// reads that cross from the headers into the data, addresses outside every
// range, and the raw-I/O capability the open needs.
#include "../kcore.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/elf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/vmalloc.h"
#include "nolvo/string.h"
#include "nolvo/x86/pgtable.h"

namespace {

constexpr unsigned long UADDR = 0x36000000;
constexpr unsigned int PAGES = 4;

// A marker the data part must show at its own address.
const char marker[] = "kcore data marker: the byte at V lies at data start + V - 0xc0000000";

struct read_scene {
  ktest_user_window win;
  u8 *bounce = (u8 *)kmalloc(4096, GFP_KERNEL);
  struct kcore_layout l;
  explicit read_scene(struct ktest *t) : win(t, UADDR, PAGES) { kcore_ranges_describe(&l); }
  ~read_scene() { kfree(bounce); }
  bool ok() const { return win && bounce; }
  // Reads n bytes at pos into the window's start: the result.
  ssize_t read(loff_t pos, size_t n) {
    loff_t p = pos;
    ssize_t r = kcore_read_into((char *)UADDR, n, &p, bounce);
    if (r > 0 && p != pos + r) return -1000;  // the position must follow the bytes given
    return r;
  }
  const u8 *bytes() const { return &win.obj<u8>(0); }
};

void t_headers_and_notes(struct ktest *t) {
  read_scene s(t);
  KT_ASSERT_TRUE(t, s.ok());
  KT_ASSERT_EQ(t, s.read(0, 52), 52);
  const struct elf32_hdr *eh = (const struct elf32_hdr *)s.bytes();
  static const u8 ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  KT_EXPECT_MEMEQ(t, eh->e_ident, ident, 16);
  KT_EXPECT_EQ(t, eh->e_type, 4);
  KT_EXPECT_EQ(t, eh->e_machine, 3);
  KT_EXPECT_EQ(t, eh->e_phoff, 52u);
  KT_EXPECT_EQ(t, eh->e_phentsize, 32);
  KT_EXPECT_EQ(t, eh->e_phnum, 1 + s.l.ranges);
  KT_EXPECT_EQ(t, s.l.ranges, 2u);  // the vmalloc area and the RAM
  KT_EXPECT_EQ(t, s.l.data_start % 4096, 0u);

  u32 meta = 52 + s.l.phdrs_len + s.l.notes_len;
  KT_ASSERT_TRUE(t, meta <= PAGES * 4096);
  KT_ASSERT_EQ(t, s.read(0, meta), (ssize_t)meta);
  const struct elf32_phdr *ph = (const struct elf32_phdr *)(s.bytes() + 52);
  KT_EXPECT_EQ(t, ph[0].p_type, 4u);
  KT_EXPECT_EQ(t, ph[0].p_offset, 52 + s.l.phdrs_len);
  KT_EXPECT_EQ(t, ph[0].p_filesz, s.l.notes_len);
  bool saw_ram = false, saw_vmalloc = false;
  for (u32 i = 1; i <= s.l.ranges; i++) {
    KT_EXPECT_EQ(t, ph[i].p_type, 1u);
    KT_EXPECT_EQ(t, ph[i].p_offset, ph[i].p_vaddr - 0xc0000000u + s.l.data_start);
    KT_EXPECT_EQ(t, ph[i].p_flags, 7u);
    KT_EXPECT_EQ(t, ph[i].p_align, 4096u);
    if (ph[i].p_vaddr == 0xc0000000u) {
      saw_ram = true;
      KT_EXPECT_EQ(t, ph[i].p_paddr, 0u);
      KT_EXPECT_EQ(t, ph[i].p_filesz, max_low_pfn * 4096);
    } else {
      saw_vmalloc = ph[i].p_vaddr == vmalloc_start();
      KT_EXPECT_EQ(t, ph[i].p_paddr, 0xffffffffu);
    }
  }
  KT_EXPECT_TRUE(t, saw_ram && saw_vmalloc);
  // The notes in order: names, types, descriptor sizes and the process
  // information's fields.
  struct {
    const char *name;
    u32 type, size;
  } want[] = {{"CORE", 1, 144}, {"CORE", 3, 124}, {"CORE", 4, (u32)sizeof(struct task_struct)}, {"VMCOREINFO", 0, 0}};
  const u8 *n = s.bytes() + ph[0].p_offset;
  for (auto &w : want) {
    const u32 *h = (const u32 *)n;
    KT_EXPECT_EQ(t, h[0], strlen(w.name) + 1);
    KT_EXPECT_STREQ(t, (const char *)(h + 3), w.name);
    KT_EXPECT_EQ(t, h[2], w.type);
    if (w.size) KT_EXPECT_EQ(t, h[1], w.size);
    const u8 *desc = n + 12 + ((h[0] + 3) & ~3u);
    if (w.type == 3) {
      KT_EXPECT_EQ(t, desc[1], 'R');
      KT_EXPECT_STREQ(t, (const char *)desc + 28, "vmnolvo");
      KT_EXPECT_EQ(t, desc[44 + 79], 0);
    }
    if (w.type == 0) {
      KT_EXPECT_TRUE(t, h[1] > 0 && !memcmp(desc, "OSRELEASE=", 10));
      KT_EXPECT_TRUE(t, desc + ((h[1] + 3) & ~3u) <= s.bytes() + meta);
    }
    n = desc + ((h[1] + 3) & ~3u);
  }
}

void t_reads_across_parts(struct ktest *t) {
  read_scene s(t);
  KT_ASSERT_TRUE(t, s.ok());
  u32 meta = 52 + s.l.phdrs_len + s.l.notes_len;
  u64 mark = s.l.data_start + ((unsigned long)marker - 0xc0000000ul);
  // From inside the program headers up to the data start: headers, notes
  // and the zero gap before the data in one read.
  loff_t from = 60;
  size_t n = s.l.data_start - from + 16;
  KT_ASSERT_TRUE(t, n <= PAGES * 4096);
  KT_ASSERT_EQ(t, s.read(from, n), (ssize_t)n);
  const u8 *b = s.bytes();
  KT_EXPECT_EQ(t, *(const u32 *)(b + 52 + 32 - from), 1u);  // the first load header's type
  bool zero_gap = true;
  for (u32 i = meta; i < s.l.data_start; i++) zero_gap &= b[i - from] == 0;
  KT_EXPECT_TRUE(t, zero_gap);
  // Physical page 0 at the data start.
  u8 page0[16];
  KT_ASSERT_EQ(t, copy_from_kernel_nofault(page0, (const void *)0xc0000000ul, 16), 0);
  KT_EXPECT_MEMEQ(t, b + s.l.data_start - from, page0, 16);
  // A read across a page boundary of the data finds the marker.
  KT_ASSERT_EQ(t, s.read((loff_t)mark, sizeof(marker)), (ssize_t)sizeof(marker));
  KT_EXPECT_STREQ(t, (const char *)s.bytes(), marker);
  // vmalloc memory through its range.
  char *v = (char *)vmalloc(8192);
  KT_ASSERT_TRUE(t, v != nullptr);
  memset(v, 0x6b, 8192);
  u64 vpos = s.l.data_start + ((unsigned long)v - 0xc0000000ul);
  KT_EXPECT_EQ(t, s.read((loff_t)(vpos + 4090), 12), 12);
  KT_EXPECT_TRUE(t, s.bytes()[0] == 0x6b && s.bytes()[11] == 0x6b);
  vfree(v);
  // The hole between low memory and the vmalloc area is in no range: zeros.
  memset(&s.win.obj<u8>(0), 0xee, 64);
  u64 hole = s.l.data_start + ((unsigned long)high_memory + 4096 - 0xc0000000ul);
  KT_EXPECT_EQ(t, s.read((loff_t)hole, 64), 64);
  bool zeros = true;
  for (int i = 0; i < 64; i++) zeros &= s.bytes()[i] == 0;
  KT_EXPECT_TRUE(t, zeros);
  // A buffer that runs past the user pages fails, in the headers as in the data.
  loff_t p = 0;
  KT_EXPECT_EQ(t, kcore_read_into((char *)(UADDR + PAGES * 4096 - 10), 64, &p, s.bounce), -EFAULT);
  p = (loff_t)mark;
  KT_EXPECT_EQ(t, kcore_read_into((char *)(UADDR + PAGES * 4096), 64, &p, s.bounce), -EFAULT);
}

void t_open_needs_raw_io(struct ktest *t) {
  init_mkdir("/kt-proc", 0755);
  int m = init_mount("proc", "/kt-proc", "proc", 0, nullptr);
  KT_ASSERT_TRUE(t, m == 0 || m == -EBUSY);
  struct file *f = filp_open("/kt-proc/kcore", O_RDONLY, 0);
  KT_EXPECT_FALSE(t, IS_ERR(f));
  if (!IS_ERR(f)) {
    struct kcore_layout l;
    kcore_ranges_describe(&l);
    KT_EXPECT_EQ(t, (u64)file_inode(f)->i_size, l.size);
    filp_close(f, nullptr);
  }
  struct cred *c = prepare_creds();
  KT_ASSERT_TRUE(t, c != nullptr);
  c->caps_effective &= ~cap_bit(CAP_SYS_RAWIO);
  const struct cred *saved = override_creds(c);
  f = filp_open("/kt-proc/kcore", O_RDONLY, 0);
  revert_creds(saved);
  cred_put(c);
  KT_EXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0, -EPERM);
  if (!IS_ERR(f)) filp_close(f, nullptr);
  KT_EXPECT_EQ(t, kcore_ram_test_register([](unsigned long) { return true; }), 0);
  KT_EXPECT_EQ(t, kcore_ram_test_register([](unsigned long) { return true; }), -EBUSY);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_headers_and_notes),
    KTEST_CASE(t_reads_across_parts),
    KTEST_CASE(t_open_needs_raw_io),
};

}  // namespace

KTEST_SUITE(proc_kcore, cases);
