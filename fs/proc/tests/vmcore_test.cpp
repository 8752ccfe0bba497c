// /proc/vmcore from an old kernel's core header made here in pages of this
// kernel: the header checks, the merge of note segments, reads across the
// parts, frames the RAM test rejects, and the mapping rules.
#include "../vmcore.h"
#include "../../../mm/memory/tests/fault_space.h"
#include "nolvo/anon_inodes.h"
#include "nolvo/crash_dump.h"
#include "nolvo/elf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/string.h"
#include "nolvo/x86/pgtable.h"

using namespace fault_space;

namespace {

struct old_memory {
  u8 *hdr;   // one page: ELF header, program headers, notes
  u8 *data;  // two pages of "memory"
  u64 hdr_pa, data_pa;
  bool ok() const { return hdr && data; }
  old_memory() {
    hdr = (u8 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
    data = (u8 *)__get_free_pages(GFP_KERNEL, 1);
    hdr_pa = hdr ? __pa(hdr) : 0;
    data_pa = data ? __pa(data) : 0;
    for (int i = 0; data && i < 8192; i++) data[i] = (u8)(i * 7 + 1);
  }
  ~old_memory() {
    if (hdr) free_pages((unsigned long)hdr, 0);
    if (data) free_pages((unsigned long)data, 1);
  }
  u32 note(u32 at, const char *name, u32 type, u32 descsz) {
    u32 *h = (u32 *)(hdr + at);
    h[0] = (u32)strlen(name) + 1;
    h[1] = descsz;
    h[2] = type;
    strscpy((char *)(h + 3), name, 32);
    return 12 + ((h[0] + 3) & ~3u) + ((descsz + 3) & ~3u);
  }
  // Three note segments (the last one's note runs past its segment) and
  // two memory ranges, the first starting inside a page.
  void standard() {
    struct elf32_hdr *eh = (struct elf32_hdr *)hdr;
    static const u8 ident[7] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    memcpy(eh->e_ident, ident, 7);
    eh->e_type = 4;
    eh->e_machine = EM_386;
    eh->e_version = 1;
    eh->e_phoff = 52;
    eh->e_ehsize = 52;
    eh->e_phentsize = 32;
    eh->e_phnum = 5;
    struct elf32_phdr *ph = (struct elf32_phdr *)(hdr + 52);
    u32 a = note(0x400, "CORE", 1, 144);
    u32 b = note(0x600, "VMCOREINFO", 0, 20);
    note(0x700, "CORE", 3, 200);
    ph[0] = {4, (u32)hdr_pa + 0x400, 0, 0, a + 64, a + 64, 0, 0};  // zeros after the note
    ph[1] = {1, (u32)data_pa + 0x10, 0xc0000000u, 0, 0x100, 0x100, 7, 4096};
    ph[2] = {4, (u32)hdr_pa + 0x600, 0, 0, b, b, 0, 0};
    ph[3] = {4, (u32)hdr_pa + 0x700, 0, 0, 64, 64, 0, 0};
    ph[4] = {1, (u32)data_pa + 0x1000, 0xc0001000u, 0, 0x1000, 0x1000, 7, 4096};
  }
};

void t_header_checks(struct ktest *t) {
  old_memory m;
  KT_ASSERT_TRUE(t, m.ok());
  struct {
    unsigned off;
    u8 value;
    const char *warning;
  } cases[] = {
      {0, 0x7e, "Warning: Core image elf header not found"},
      {4, 3, "Warning: Core image elf header is not sane"},     // class
      {16, 2, "Warning: Core image elf header is not sane"},    // type 2
      {18, 62, "Warning: Core image elf header is not sane"},   // a 64-bit machine in a 32-bit header
      {6, 0, "Warning: Core image elf header is not sane"},     // identification version
      {42, 31, "Warning: Core image elf header is not sane"},   // program header size
      {44, 0, "Warning: Core image elf header is not sane"},    // no program header
  };
  ktest_capture_buffer<1024> log;
  for (auto &c : cases) {
    m.standard();
    m.hdr[c.off] = c.value;
    struct vmcore_image img = {};
    log.start();
    KT_EXPECT_EQ(t, vmcore_parse(m.hdr_pa, &img), -EINVAL);
    log.stop();
    KT_EXPECT_TRUE(t, log.has(c.warning));
    KT_EXPECT_TRUE(t, img.headers == nullptr && img.notes == nullptr);
  }
}

void t_merged_notes(struct ktest *t) {
  old_memory m;
  KT_ASSERT_TRUE(t, m.ok());
  m.standard();
  struct vmcore_image img = {};
  ktest_capture_buffer<1024> log;
  log.start();
  KT_ASSERT_EQ(t, vmcore_parse(m.hdr_pa, &img), 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x5, n_descsz=0xc8"));
  KT_EXPECT_TRUE(t, log.has("Warning: Zero PT_NOTE entries found"));
  const struct elf32_hdr *eh = (const struct elf32_hdr *)img.headers;
  const struct elf32_phdr *ph = (const struct elf32_phdr *)(img.headers + 52);
  KT_EXPECT_EQ(t, eh->e_phnum, 3);  // three note segments became one
  KT_EXPECT_EQ(t, ph[0].p_type, 4u);
  KT_EXPECT_EQ(t, ph[0].p_offset, 4096u);
  u32 real = (12 + 8 + 144) + (12 + 12 + 20);
  KT_EXPECT_EQ(t, ph[0].p_filesz, real);
  KT_EXPECT_EQ(t, ph[0].p_memsz, real);
  KT_EXPECT_EQ(t, ph[0].p_align, 4u);
  KT_EXPECT_EQ(t, img.notes_len, real);
  KT_EXPECT_TRUE(t, !memcmp(img.notes, m.hdr + 0x400, 164) && !memcmp(img.notes + 164, m.hdr + 0x600, 44));
  // The ranges follow headers and notes, each whole pages.
  KT_EXPECT_EQ(t, ph[1].p_type, 1u);
  KT_EXPECT_EQ(t, ph[1].p_offset, 8192u + 0x10);
  KT_EXPECT_EQ(t, ph[2].p_offset, 8192u + 4096);
  KT_EXPECT_EQ(t, img.size, 8192u + 4096 + 4096);
  // The rest of the header pages is cleared.
  bool clear = true;
  for (u32 i = 52 + 3 * 32; i < 4096; i++) clear &= img.headers[i] == 0;
  KT_EXPECT_TRUE(t, clear);
  vmcore_image_free(&img);
}

// Segments at the edges of what the header can say: a 32-bit memory range
// that ends at 4 GiB is one page long; a 64-bit note segment larger than
// this kernel's address space has no buffer (and nothing is read past the
// bytes that were read); an old address whose frame number does not fit
// this kernel's is refused, not read from the frame its low bits name.
void t_segment_bounds(struct ktest *t) {
  old_memory m;
  KT_ASSERT_TRUE(t, m.ok());
  u8 got[16];
  u64 far = (1ull << 44) + m.data_pa;
  KT_EXPECT_EQ(t, old_memory_read((char *)got, sizeof(got), &far, false, false), -EFAULT);
  m.standard();
  struct elf32_phdr *ph = (struct elf32_phdr *)(m.hdr + 52);
  ph[4].p_offset = 0xfffff000u;
  struct vmcore_image img = {};
  KT_ASSERT_EQ(t, vmcore_parse(m.hdr_pa, &img), 0);
  struct vmcore_region *last = list_last_entry(&img.regions, struct vmcore_region, list);
  KT_EXPECT_EQ(t, last->paddr, 0xfffff000ull);
  KT_EXPECT_EQ(t, last->size, 4096ull);
  KT_EXPECT_EQ(t, img.size, 8192u + 4096 + 4096);
  vmcore_image_free(&img);

  memset(m.hdr, 0, 4096);
  static const u8 ident[7] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  memcpy(m.hdr, ident, 7);
  auto put16 = [&](unsigned off, u16 v) { memcpy(m.hdr + off, &v, 2); };
  auto put32 = [&](unsigned off, u32 v) { memcpy(m.hdr + off, &v, 4); };
  auto put64 = [&](unsigned off, u64 v) { memcpy(m.hdr + off, &v, 8); };
  put16(16, 4);   // core
  put16(18, 3);   // i386
  put32(20, 1);
  put64(32, 64);  // program headers right after the header
  put16(52, 64);
  put16(54, 56);
  put16(56, 1);
  put32(64, 4);   // one note segment of 4 GiB and 64 bytes
  put64(64 + 8, m.hdr_pa + 0x400);
  put64(64 + 32, 0x100000040ull);
  put64(64 + 40, 0x100000040ull);
  m.note(0x400, "CORE", 1, 0x1000);
  img = {};
  KT_EXPECT_EQ(t, vmcore_parse(m.hdr_pa, &img), -ENOMEM);
  KT_EXPECT_TRUE(t, img.headers == nullptr && img.notes == nullptr);
}

struct vmcore_image *mapped_image;
int test_mmap(struct file *, struct vm_area_struct *vma) { return vmcore_mmap_image(mapped_image, vma); }
const struct file_ops test_fops = {.mmap = test_mmap};
unsigned long zero_pfn_of_test;
int not_ram(unsigned long pfn) { return pfn != zero_pfn_of_test; }

void t_read_and_map(struct ktest *t) {
  old_memory m;
  KT_ASSERT_TRUE(t, m.ok());
  m.standard();
  struct vmcore_image img = {};
  KT_ASSERT_EQ(t, vmcore_parse(m.hdr_pa, &img), 0);
  mapped_image = &img;
  struct file *f = anon_inode_getfile("[kt-vmcore]", &test_fops, nullptr, O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  case_space mm(t);
  KT_ASSERT_TRUE(t, mm);
  layout_install(mm);
  auto body = [&] {
    constexpr unsigned long BUF = 0x20000000;
    KT_ASSERT_EQ(t, (long)vm_mmap(nullptr, BUF, 3 * 4096, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                 (long)BUF);
    u8 got[64];
    // Across the end of the notes into the first range.
    loff_t pos = 8192 - 8;
    KT_EXPECT_EQ(t, vmcore_read_into(&img, (char *)BUF, 32, &pos), 32);
    KT_EXPECT_EQ(t, pos, 8192 + 24);
    KT_ASSERT_TRUE(t, user_read(BUF, got, 32));
    static const u8 zeros[8] = {};
    KT_EXPECT_MEMEQ(t, got, zeros, 8);
    KT_EXPECT_MEMEQ(t, got + 8, m.data, 24);
    // Across the two ranges; the file's end cuts the read.
    pos = 8192 + 4096 - 4;
    KT_EXPECT_EQ(t, vmcore_read_into(&img, (char *)BUF, 8, &pos), 8);
    KT_ASSERT_TRUE(t, user_read(BUF, got, 8));
    KT_EXPECT_MEMEQ(t, got, m.data + 4092, 8);
    pos = (loff_t)img.size - 2;
    KT_EXPECT_EQ(t, vmcore_read_into(&img, (char *)BUF, 64, &pos), 2);
    KT_EXPECT_EQ(t, vmcore_read_into(&img, (char *)BUF, 64, &pos), 0);
    // A frame the RAM test rejects reads as zeros.
    zero_pfn_of_test = (unsigned long)(m.data_pa >> 12) + 1;
    KT_EXPECT_EQ(t, register_oldmem_pfn_is_ram(not_ram), 0);
    KT_EXPECT_EQ(t, register_oldmem_pfn_is_ram(not_ram), -EBUSY);
    pos = 8192 + 4096;
    KT_EXPECT_EQ(t, vmcore_read_into(&img, (char *)BUF, 16, &pos), 16);
    KT_ASSERT_TRUE(t, user_read(BUF, got, 16));
    u8 z16[16] = {};
    KT_EXPECT_MEMEQ(t, got, z16, 16);
    unregister_oldmem_pfn_is_ram();
    // A fault in the caller's buffer.
    pos = 0;
    KT_EXPECT_EQ(t, vmcore_read_into(&img, (char *)0x30000000, 16, &pos), -EFAULT);

    // Mappings: writable or executable ones are refused, and none may pass the end.
    constexpr unsigned long MAP = 0x21000000;
    KT_EXPECT_EQ(t, (long)vm_mmap(f, MAP, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, 0), -EPERM);
    KT_EXPECT_EQ(t, (long)vm_mmap(f, MAP, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_FIXED, 0), -EPERM);
    KT_EXPECT_EQ(t, (long)vm_mmap(f, MAP, 5 * 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, 0), -EINVAL);
    KT_EXPECT_EQ(t, (long)vm_mmap(f, MAP, 2 * 4096, PROT_READ, MAP_PRIVATE | MAP_FIXED, 3 * 4096), -EINVAL);
    KT_ASSERT_EQ(t, (long)vm_mmap(f, MAP, 4 * 4096, PROT_READ, MAP_SHARED | MAP_FIXED, 0), (long)MAP);
    KT_ASSERT_TRUE(t, user_read(MAP, got, 52));
    KT_EXPECT_MEMEQ(t, got, img.headers, 52);
    KT_ASSERT_TRUE(t, user_read(MAP + 4096, got, 16));
    KT_EXPECT_MEMEQ(t, got, img.notes, 16);
    KT_ASSERT_TRUE(t, user_read(MAP + 8192 + 0x10, got, 16));
    KT_EXPECT_MEMEQ(t, got, m.data + 0x10, 16);
    KT_ASSERT_TRUE(t, user_read(MAP + 3 * 4096 + 100, got, 16));
    KT_EXPECT_MEMEQ(t, got, m.data + 4096 + 100, 16);
    // The mapping cannot be made writable later.
    struct vm_area_struct *a = find_vma(current_task->mm, MAP);
    KT_EXPECT_TRUE(t, a && !(a->flags & (VM_MAYWRITE | VM_MAYEXEC)));
  };
  run_in(mm, body);
  fput(f);
  vmcore_image_free(&img);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_header_checks),
    KTEST_CASE(t_merged_notes),
    KTEST_CASE(t_segment_bounds),
    KTEST_CASE(t_read_and_map),
};

}  // namespace

KTEST_SUITE(proc_vmcore, cases);
