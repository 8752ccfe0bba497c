// /proc/vmcore: in a kernel started to capture a crash dump, the crashed
// kernel's memory as one ELF core file, from the core header the crashed
// kernel left behind ("elfcorehdr="): its notes merged into one segment and
// its memory ranges read from the old page frames, by read or by mmap.
#include "vmcore.h"
#include "nolvo/crash_core.h"
#include "nolvo/crash_dump.h"
#include "nolvo/elf.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/mm_util.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"

// ---- reading old memory -------------------------------------------------------------------------

static int (*oldmem_pfn_is_ram)(unsigned long pfn);

// One test at a time: a second registration gets -EBUSY until the first is taken out, so a caller
// cannot silently replace another's test.
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn)) {
  if (oldmem_pfn_is_ram) return -EBUSY;
  oldmem_pfn_is_ram = fn;
  return 0;
}

void unregister_oldmem_pfn_is_ram(void) { oldmem_pfn_is_ram = nullptr; }

// With no test registered, each frame counts as RAM; with one, any nonzero answer does.
static bool pfn_is_ram(unsigned long pfn) { return !oldmem_pfn_is_ram || oldmem_pfn_is_ram(pfn); }

// Copies page by page, the first piece from the offset inside its page and later ones from offset
// 0: 8 bytes at 0x1ffc become 4 from frame 1 and 4 from frame 2. *ppos moves with each finished
// piece, so after an error it may already have advanced although no count is returned. The last
// parameter is ignored.
ssize_t old_memory_read(char *buf, size_t count, u64 *ppos, bool userbuf, bool) {
  if (!count) return 0;
  u64 pfn = *ppos / 4096;
  unsigned long offset = (unsigned long)(*ppos % 4096);
  ssize_t done = 0;
  while (count) {
    size_t nr = min(count, (size_t)(4096 - offset));
    // A frame number this kernel cannot name is no old page it can read.
    if (pfn > (u64)(unsigned long)-1) return -EFAULT;
    // A rejected frame is never touched, yet it still counts as read, so the bytes after it keep
    // their places in the file.
    if (!pfn_is_ram((unsigned long)pfn)) {
      if (userbuf) {
        if (clear_user((void __user *)buf, nr)) return -EFAULT;
      } else {
        memset(buf, 0, nr);
      }
    } else {
      ssize_t r = crash_old_memory_read_page((unsigned long)pfn, buf, nr, offset, userbuf);
      if (r < 0) return r;
    }
    *ppos += nr;
    count -= nr;
    buf += nr;
    done += (ssize_t)nr;
    pfn++;
    offset = 0;
  }
  return done;
}

// Both header readers pass userbuf as false, so buf must be kernel memory.
ssize_t core_header_read(char *buf, size_t count, u64 *ppos) { return old_memory_read(buf, count, ppos, false, false); }
ssize_t core_header_read_notes(char *buf, size_t count, u64 *ppos) {
  return old_memory_read(buf, count, ppos, false, false);
}

// Platform hooks around the header's use; nothing to do on this machine.
int vmcore_core_header_alloc(void) { return 0; }
void vmcore_core_header_free(void) {}

// ---- the 32-bit and 64-bit ELF records ----------------------------------------------------------

namespace {

// Old memory is copied straight into this struct, so field order and widths must match the ELF
// layout; the assert catches stray padding.
struct elf64_hdr {
  u8 e_ident[16];
  u16 e_type, e_machine;
  u32 e_version;
  u64 e_entry, e_phoff, e_shoff;
  u32 e_flags;
  u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf64_hdr) == 64);

// p_flags comes second here but near the end of the 32-bit record. parse reaches fields by name
// only, so one body serves both.
struct elf64_phdr {
  u32 p_type, p_flags;
  u64 p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};
static_assert(sizeof(elf64_phdr) == 56);

// The name and then the descriptor follow this header, each padded to 4 bytes.
struct elf_note_hdr {
  u32 n_namesz, n_descsz, n_type;
};
static_assert(sizeof(elf_note_hdr) == 12);

constexpr u32 PT_NOTE_TYPE = 4;

// The two format structs hold what differs between the ELF classes; parse takes one of them as its
// template argument.
struct format32 {
  using ehdr = struct elf32_hdr;
  using phdr = struct elf32_phdr;
  static constexpr u8 elf_class = 1;
  static bool machine_ok(u16 m) { return m == EM_386 || m == EM_486; }
};
struct format64 {
  using ehdr = struct elf64_hdr;
  using phdr = struct elf64_phdr;
  static constexpr u8 elf_class = 2;
  // A 64-bit header may also come from the 32-bit machines, while 0x3e is accepted here only.
  static bool machine_ok(u16 m) { return m == EM_386 || m == EM_486 || m == 0x3e; }
};

// 1 gives 4096, 4096 stays 4096 and 0 stays 0; the last case means that empty notes take no page
// in the file.
u64 round_up_page(u64 n) { return (n + 4095) & ~4095ULL; }

// Smallest page order that holds the bytes: 4096 gives 0, 4097 gives 1.
unsigned int order_of(size_t bytes) {
  unsigned int order = 0;
  while (((size_t)4096 << order) < bytes) order++;
  return order;
}

void sane_warning() { pr_warn("Warning: Core image elf header is not sane\n"); }

// The real length of the notes of one segment read into buf (memsz bytes).
u64 notes_real_length(const u8 *buf, u64 memsz) {
  u64 real = 0;
  // The whole note header must fit before it is read. With memsz 0 the loop never runs, so buf may
  // then be null.
  while (real + sizeof(elf_note_hdr) <= memsz) {
    const elf_note_hdr *n = (const elf_note_hdr *)(buf + real);
    // A zero name size marks the padding after the last note.
    if (n->n_namesz == 0) break;
    // Summed in 64 bits, because sizes near the 32-bit limit would wrap and pass the check below.
    // "CORE" with a 144-byte descriptor takes 12 + 8 + 144 = 164.
    u64 sz = sizeof(*n) + (((u64)n->n_namesz + 3) & ~3ULL) + (((u64)n->n_descsz + 3) & ~3ULL);
    // A note that runs past the segment ends the walk, and the notes before it are kept. With a
    // 200-byte descriptor, "CORE" needs 220 bytes, so a 64-byte segment yields 0.
    if (real + sz > memsz) {
      pr_warn("Warning: Exceeded p_memsz, dropping PT_NOTE entry n_namesz=0x%x, n_descsz=0x%x\n", n->n_namesz,
              n->n_descsz);
      break;
    }
    real += sz;
  }
  return real;
}

// Builds the image in img, whose region list must already be initialised. Error returns leave
// partial allocations in img for vmcore_parse to free.
template <typename F> int parse(u64 hdr_addr, struct vmcore_image *img) {
  using Ehdr = typename F::ehdr;
  using Phdr = typename F::phdr;
  Ehdr eh;
  u64 pos = hdr_addr;
  if (core_header_read((char *)&eh, sizeof(eh), &pos) < 0) return -EINVAL;
  static const u8 magic[4] = {0x7f, 'E', 'L', 'F'};
  if (memcmp(eh.e_ident, magic, 4) || eh.e_type != 4 || !F::machine_ok(eh.e_machine) ||
      eh.e_ident[4] != F::elf_class || eh.e_ident[6] != 1 || eh.e_version != 1 || eh.e_ehsize != sizeof(Ehdr) ||
      eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0) {
    sane_warning();
    return -EINVAL;
  }
  // Room for one program header more than the old kernel wrote, so that a
  // header without note segments still gets its (empty) merged one.
  size_t hdr_len = sizeof(Ehdr) + ((size_t)eh.e_phnum + 1) * sizeof(Phdr);
  // The order is kept in the image because free_pages needs the same one back.
  img->headers_order = order_of(hdr_len);
  img->headers = (u8 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, img->headers_order);
  if (!img->headers) return -ENOMEM;
  // The first read moved pos past the ELF header, so it starts over.
  pos = hdr_addr;
  if (core_header_read((char *)img->headers, sizeof(Ehdr) + (size_t)eh.e_phnum * sizeof(Phdr), &pos) < 0)
    return -EINVAL;
  Ehdr *h = (Ehdr *)img->headers;
  Phdr *ph = (Phdr *)(img->headers + sizeof(Ehdr));
  if (h->e_phoff != sizeof(Ehdr)) {
    // The program headers may sit elsewhere in the old header.
    pos = hdr_addr + h->e_phoff;
    if (core_header_read((char *)ph, (size_t)eh.e_phnum * sizeof(Phdr), &pos) < 0) return -EINVAL;
  }

  // The notes: each segment's real length, then one buffer for them all.
  u64 notes_len = 0;
  unsigned int nr_notes = 0;
  for (unsigned int i = 0; i < h->e_phnum; i++) {
    if (ph[i].p_type != PT_NOTE_TYPE) continue;
    nr_notes++;
    u64 memsz = ph[i].p_memsz;
    // A segment larger than the address space has no buffer here.
    if (memsz > (u64)(size_t)-1) return -ENOMEM;
    u8 *buf = memsz ? (u8 *)kvmalloc((size_t)memsz, GFP_KERNEL) : nullptr;
    if (memsz && !buf) return -ENOMEM;
    // In the old header p_offset is a physical address in the crashed kernel's memory, not a file
    // offset.
    u64 p = ph[i].p_offset;
    ssize_t r = memsz ? core_header_read_notes((char *)buf, (size_t)memsz, &p) : 0;
    u64 real = r < 0 ? 0 : notes_real_length(buf, memsz);
    // Freed before the error check, so both outcomes release the buffer.
    kvfree(buf);
    if (r < 0) return (int)r;
    if (!real) pr_warn("Warning: Zero PT_NOTE entries found\n");
    // The real length replaces p_memsz; the copying pass below uses it as its length and skips
    // segments where it is 0.
    ph[i].p_memsz = real;
    notes_len += real;
  }
  img->notes_len = notes_len;
  // Whole pages, so that the memory ranges after the notes start on a page boundary and can be
  // mapped.
  img->notes_rounded = round_up_page(notes_len);
  if (img->notes_rounded > (u64)(unsigned long)-1) return -ENOMEM;
  img->notes = img->notes_rounded ? (u8 *)vmalloc_user((unsigned long)img->notes_rounded) : nullptr;
  if (img->notes_rounded && !img->notes) return -ENOMEM;
  // Notes are packed back to back without their segments' trailing padding: lengths 164, 44 and 0
  // land at 0 and 164, for a total of 208.
  u64 at = 0;
  for (unsigned int i = 0; i < h->e_phnum; i++) {
    if (ph[i].p_type != PT_NOTE_TYPE || !ph[i].p_memsz) continue;
    u64 p = ph[i].p_offset;
    ssize_t r = core_header_read_notes((char *)img->notes + at, (size_t)ph[i].p_memsz, &p);
    if (r < 0) return (int)r;
    at += ph[i].p_memsz;
  }

  // One merged note header first, the other headers after it.
  unsigned int phnum = h->e_phnum - nr_notes + 1;
  // Five headers of which three are notes leave 5 - 3 + 1 = 3.
  Phdr merged = {};
  merged.p_type = PT_NOTE_TYPE;
  merged.p_offset = round_up_page(sizeof(Ehdr) + (u64)phnum * sizeof(Phdr));
  // The exact length, not the rounded one, so a reader of the core stops at the last note.
  merged.p_filesz = merged.p_memsz = notes_len;
  merged.p_align = 4;
  unsigned int out = 1;
  for (unsigned int i = 0; i < h->e_phnum; i++)
    if (ph[i].p_type != PT_NOTE_TYPE) ph[out++] = ph[i];
  ph[0] = merged;
  size_t used = sizeof(Ehdr) + (size_t)phnum * sizeof(Phdr);
  // Wipes stale program headers up to the end of the allocation, since read and mmap hand out
  // these pages whole.
  memset(img->headers + used, 0, ((size_t)4096 << img->headers_order) - used);
  // Changed only now: the loops above still walk the old count.
  h->e_phnum = (u16)phnum;
  img->headers_len = round_up_page(used);

  // The memory ranges: whole old pages, laid out one after another.
  u64 running = img->headers_len + img->notes_rounded;
  for (unsigned int i = 1; i < phnum; i++) {
    if (ph[i].p_type != PT_LOAD) continue;
    // In 64 bits: a 32-bit segment may end at 4 GiB.
    u64 start = ph[i].p_offset & ~4095ULL;
    // A range at page offset 0x10 with length 0x100 widens to its whole page, so its region is
    // 4096 bytes.
    u64 end = round_up_page((u64)ph[i].p_offset + ph[i].p_memsz);
    struct vmcore_region *r = (struct vmcore_region *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r) return -ENOMEM;
    r->paddr = start;
    r->size = end - start;
    // Added at the tail: list order is file order, and the read and mmap walks depend on it.
    list_add_tail(&r->list, &img->regions);
    // From here p_offset is a file offset that keeps its place inside the page, such as 8192 +
    // 0x10; the old physical address lives on in the region.
    ph[i].p_offset = running + (ph[i].p_offset - start);
    running += r->size;
  }
  u64 offset = img->headers_len + img->notes_rounded;
  struct vmcore_region *r;
  // Starts from the same base and adds the same sizes as the loop above, so region offsets agree
  // with the program headers.
  list_for_each_entry(r, &img->regions, list) {
    r->offset = offset;
    offset += r->size;
  }
  img->size = offset;
  return 0;
}

}  // namespace

// Also handles a half-built image: a null headers or notes pointer is skipped, and both are
// cleared so that a second call frees nothing twice.
void vmcore_image_free(struct vmcore_image *img) {
  struct vmcore_region *r, *n;
  list_for_each_entry_safe(r, n, &img->regions, list) {
    list_del(&r->list);
    kfree(r);
  }
  if (img->headers) free_pages((unsigned long)img->headers, img->headers_order);
  vfree(img->notes);
  img->headers = nullptr;
  img->notes = nullptr;
  img->size = 0;
}

// The caller passes img with null headers and notes, because a failure frees whatever those
// pointers hold. The identification bytes are laid out alike in both classes, so they are read
// first and byte 4 picks the parser.
int vmcore_parse(u64 hdr_addr, struct vmcore_image *img) {
  INIT_LIST_HEAD(&img->regions);
  u8 ident[16];
  u64 pos = hdr_addr;
  int ret;
  static const u8 magic[4] = {0x7f, 'E', 'L', 'F'};
  if (core_header_read((char *)ident, sizeof(ident), &pos) < 0 || memcmp(ident, magic, 4)) {
    pr_warn("Warning: Core image elf header not found\n");
    ret = -EINVAL;
  } else if (ident[4] == 2) {
    ret = parse<format64>(hdr_addr, img);
  } else if (ident[4] == 1) {
    ret = parse<format32>(hdr_addr, img);
  } else {
    sane_warning();
    ret = -EINVAL;
  }
  if (ret) vmcore_image_free(img);
  return ret;
}

// *fpos moves only on success; an error part way drops the count of bytes already copied.
ssize_t vmcore_read_into(struct vmcore_image *img, char *buf, size_t len, loff_t *fpos) {
  u64 pos = (u64)*fpos;
  if (!len || pos >= img->size) return 0;
  // Clamped in 64 bits before narrowing. With a size of 16384, 64 bytes at 16382 become 2.
  len = (size_t)min((u64)len, img->size - pos);
  size_t done = 0;
  // Headers, then the notes, then the regions.
  if (pos < img->headers_len) {
    size_t n = (size_t)min((u64)len, img->headers_len - pos);
    if (_copy_to_user((void __user *)buf, img->headers + pos, n)) return -EFAULT;
    done += n;
    pos += n;
  }
  // After a read that crosses the headers, pos stands exactly at headers_len, so the copy carries
  // on here without a gap.
  if (done < len && pos < img->headers_len + img->notes_rounded) {
    u64 at = pos - img->headers_len;
    size_t n = (size_t)min((u64)(len - done), img->notes_rounded - at);
    if (_copy_to_user((void __user *)(buf + done), img->notes + at, n)) return -EFAULT;
    done += n;
    pos += n;
  }
  struct vmcore_region *r;
  list_for_each_entry(r, &img->regions, list) {
    if (done >= len) break;
    // Regions lie end to end, so the first one not skipped contains pos.
    if (pos >= r->offset + r->size) continue;
    size_t n = (size_t)min((u64)(len - done), r->offset + r->size - pos);
    // File position to old physical address: with a region offset of 8192, position 8208 is paddr
    // + 16. old_memory_read advances this local copy, not pos.
    u64 start = r->paddr + pos - r->offset;
    ssize_t got = old_memory_read(buf + done, n, &start, true, false);
    if (got < 0) return got;
    done += n;
    pos += n;
  }
  *fpos = (loff_t)pos;
  return (ssize_t)done;
}

namespace {

// vmcore_mmap_image installs the pages up front, so a fault that arrives here has nothing to bring
// in.
unsigned int vmcore_fault(struct fault_desc *) { return VM_FAULT_BUS_ERROR; }
const struct vm_operations_struct vmcore_mmap_ops = {.fault = vmcore_fault};

// Maps the old frames of [paddr, paddr + size) at uaddr, frames the RAM
// test calls not RAM as the zero page, in runs.
int map_old_frames(struct vm_area_struct *vma, unsigned long uaddr, u64 paddr, u64 size) {
  // Callers pass page-aligned addresses and sizes; the shifts would drop anything less.
  u64 pfn = paddr >> 12, end = (paddr + size) >> 12;
  while (pfn < end) {
    // Frames 10 and 11 RAM, 12 not, 13 RAM makes three runs: two frames in one call, one zero
    // page, then one frame.
    bool ram = pfn_is_ram((unsigned long)pfn);
    u64 run = pfn;
    while (run < end && pfn_is_ram((unsigned long)run) == ram) run++;
    unsigned long bytes = (unsigned long)((run - pfn) << 12);
    int ret = 0;
    if (ram) {
      ret = remap_pfn_range(vma, uaddr, (unsigned long)pfn, bytes, vma->page_prot);
    } else {
      // The zero page is a single frame, so it is mapped again for each page of the run.
      for (unsigned long off = 0; off < bytes && !ret; off += 4096)
        ret = remap_pfn_range(vma, uaddr + off, __pa(empty_zero_page) >> 12, 4096, vma->page_prot);
    }
    if (ret) return ret;
    uaddr += bytes;
    pfn = run;
  }
  return 0;
}

}  // namespace

int vmcore_mmap_image(struct vmcore_image *img, struct vm_area_struct *vma) {
  u64 start = (u64)vma->file_pgoff << 12;
  u64 size = vma->end - vma->start;
  // With a size of 16384, two pages at page 3 would end at 20480 and are refused.
  if (size > img->size || start + size > img->size) return -EINVAL;
  if (vma->flags & (VM_WRITE | VM_EXEC)) return -EPERM;
  // Without the MAY bits a later mprotect cannot add write or execute access.
  vma->flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
  vma->flags |= VM_MIXEDMAP;
  vma->ops = &vmcore_mmap_ops;
  unsigned long uaddr = vma->start;
  u64 pos = start, left = size;
  // uaddr advances only after a piece is mapped, so the zap covers the finished pieces. The caller
  // sees -EAGAIN whatever the cause.
  auto fail = [&]() {
    zap_vma_ptes(vma, vma->start, uaddr - vma->start);
    return -EAGAIN;
  };
  if (left && pos < img->headers_len) {
    u64 n = min(left, img->headers_len - pos);
    // The header pages are physically contiguous, so one call maps them.
    if (remap_pfn_range(vma, uaddr, (unsigned long)((__pa(img->headers) + pos) >> 12), (unsigned long)n,
                        vma->page_prot))
      return fail();
    uaddr += (unsigned long)n;
    pos += n;
    left -= n;
  }
  if (left && pos < img->headers_len + img->notes_rounded) {
    u64 at = pos - img->headers_len;
    u64 n = min(left, img->notes_rounded - at);
    // vmalloc memory is contiguous only in virtual addresses, so the notes need this call instead
    // of a frame range.
    if (remap_vmalloc_range_partial(vma, uaddr, img->notes + at, 0, (unsigned long)n)) return fail();
    uaddr += (unsigned long)n;
    pos += n;
    left -= n;
  }
  struct vmcore_region *r;
  list_for_each_entry(r, &img->regions, list) {
    if (!left) break;
    if (pos >= r->offset + r->size) continue;
    u64 n = min(left, r->offset + r->size - pos);
    if (map_old_frames(vma, uaddr, r->paddr + pos - r->offset, n)) return fail();
    uaddr += (unsigned long)n;
    pos += n;
    left -= n;
  }
  return 0;
}

// ---- the file ---------------------------------------------------------------------------------------

static struct vmcore_image vmcore_boot_image;
static struct proc_dir_entry *vmcore_entry;

static ssize_t vmcore_read(struct file *, char *buf, size_t len, loff_t *pos) {
  return vmcore_read_into(&vmcore_boot_image, buf, len, pos);
}

static int vmcore_mmap(struct file *, struct vm_area_struct *vma) { return vmcore_mmap_image(&vmcore_boot_image, vma); }

static const struct proc_entry_ops vmcore_entry_ops = {
    .proc_read = vmcore_read,
    .proc_lseek = default_llseek,
    .proc_mmap = vmcore_mmap,
};

// The entry goes first, because its read and mmap handlers use the image freed after it.
void vmcore_cleanup(void) {
  if (vmcore_entry) proc_remove(vmcore_entry);
  vmcore_entry = nullptr;
  vmcore_image_free(&vmcore_boot_image);
}

static int vmcore_init(void) {
  // All ones: no crash dump; all ones less one: already used.
  if (elfcorehdr_addr == ~0ULL || elfcorehdr_addr == ~0ULL - 1) return 0;
  int ret = vmcore_core_header_alloc();
  // The free hook below runs whether or not parsing worked.
  if (!ret) ret = vmcore_parse(elfcorehdr_addr, &vmcore_boot_image);
  vmcore_core_header_free();
  if (ret) {
    pr_warn("Kdump: vmcore not initialized\n");
    return ret;
  }
  // Marked as used only after a successful parse; a failure returns earlier and leaves the address
  // as it was.
  elfcorehdr_addr = ~0ULL - 1;
  vmcore_entry = proc_create("vmcore", 0400, nullptr, &vmcore_entry_ops);
  if (vmcore_entry) proc_set_size(vmcore_entry, (s64)vmcore_boot_image.size);
  return 0;
}
subsys_initcall(vmcore_init);
