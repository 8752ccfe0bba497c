// /proc/kcore: the kernel's own memory as an ELF core file, generated on
// each read from the list of address ranges it shows (the vmalloc area and
// the directly mapped RAM), so that a debugger can read live kernel data.
#include "kcore.h"
#include "nolvo/capability.h"
#include "nolvo/crash_core.h"
#include "nolvo/elf.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/kernel.h"
#include "nolvo/mm.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/read_write.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/vmalloc.h"
#include "nolvo/x86/pgtable.h"

namespace {

// Everything in the file is placed relative to this address: the byte at address a is at
// data_start + (a - KCORE_BASE). The program headers publish that rule and kcore_read_into applies
// it backwards, so the two must change together.
constexpr u32 KCORE_BASE = 0xc0000000u;

LIST_HEAD(kcore_ranges);
DECLARE_RWSEM(kcore_ranges_lock);
// Starts true, so the first kcore_update_ram builds the RAM range. It goes back to true if that
// fails for lack of memory, which makes the next open try again.
bool kcore_needs_update = true;
// Static storage: it may sit on kcore_ranges but must not reach the kfree in kcore_update_ram,
// which picks its victims by kind.
struct kcore_range vmalloc_range;
struct proc_dir_entry *kcore_entry;
// While this is null, each page of a RAM range is taken as readable.
bool (*kcore_ram_test)(unsigned long pfn);

u32 offset_of(u32 addr) { return addr - KCORE_BASE; }

u32 round4(u32 n) { return (n + 3) & ~3u; }

}  // namespace

int kcore_ram_test_register(bool (*test)(unsigned long pfn)) {
  if (kcore_ram_test) return -EBUSY;
  kcore_ram_test = test;
  return 0;
}

// The caller must hold kcore_ranges_lock, for reading or writing, because the list is walked here.
void kcore_layout_compute(struct kcore_layout *l) {
  l->ranges = 0;
  u64 top = 0;
  struct kcore_range *r;
  list_for_each_entry(r, &kcore_ranges, list) {
    l->ranges++;
    // The size follows the highest range end, not the sum of sizes, so gaps between ranges take up
    // file offsets too.
    top = max(top, (u64)offset_of(r->addr) + r->size);
  }
  l->phdrs_len = (u32)sizeof(struct elf32_phdr) * (1 + l->ranges);
  size_t info_len;
  vmcoreinfo_text(&info_len);
  l->notes_len = KCORE_FIXED_NOTES_LEN + round4((u32)sizeof(struct task_struct)) + round4((u32)info_len);
  // Rounded up so that file pages line up with memory pages. If headers and notes took 5000 bytes,
  // data_start would be 8192 and address 0xc0001000 would be at offset 12288.
  l->data_start = ALIGN_UP((u32)sizeof(struct elf32_hdr) + l->phdrs_len + l->notes_len, 4096u);
  l->size = l->data_start + top;
}

namespace {

// The header stores unpadded lengths while the data advances by padded ones: "CORE" counts 5 bytes
// but takes 8, so a 144-byte descriptor moves p by 12 + 8 + 144 = 164. A null desc leaves its
// space as it was, which is zero in the kzalloc buffer. Nothing is bounds-checked, so the layout
// must have counted every note.
u8 *note_append(u8 *p, const char *name, u32 type, const void *desc, u32 desc_len) {
  u32 name_len = (u32)strlen(name) + 1;
  u32 hdr[3] = {name_len, desc_len, type};
  memcpy(p, hdr, sizeof(hdr));
  p += sizeof(hdr);
  memcpy(p, name, name_len);
  p += round4(name_len);
  if (desc) memcpy(p, desc, desc_len);
  return p + round4(desc_len);
}

// ELF header, program headers and notes, in one zeroed buffer of
// 52 + program headers + notes bytes.
u8 *kcore_headers_build(const struct kcore_layout *l) {
  u32 len = (u32)sizeof(struct elf32_hdr) + l->phdrs_len + l->notes_len;
  u8 *buf = (u8 *)kzalloc(len, GFP_KERNEL);
  if (!buf) return nullptr;
  struct elf32_hdr *eh = (struct elf32_hdr *)buf;
  static const u8 ident[7] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  memcpy(eh->e_ident, ident, sizeof(ident));
  eh->e_type = 4;  // core
  eh->e_machine = EM_386;
  eh->e_version = 1;
  eh->e_phoff = sizeof(struct elf32_hdr);
  eh->e_ehsize = sizeof(struct elf32_hdr);
  eh->e_phentsize = sizeof(struct elf32_phdr);
  eh->e_phnum = (u16)(1 + l->ranges);

  struct elf32_phdr *ph = (struct elf32_phdr *)(buf + sizeof(*eh));
  ph->p_type = 4;  // note
  ph->p_offset = (u32)sizeof(*eh) + l->phdrs_len;
  ph->p_filesz = l->notes_len;
  ph++;
  struct kcore_range *r;
  list_for_each_entry(r, &kcore_ranges, list) {
    ph->p_type = PT_LOAD;
    ph->p_offset = offset_of(r->addr) + l->data_start;
    // A remapped range is advertised at vaddr, but its file offset and its contents still come
    // from addr.
    ph->p_vaddr = r->kind == KCORE_REMAP ? r->vaddr : r->addr;
    bool direct = r->kind == KCORE_TEXT || r->kind == KCORE_RAM || r->kind == KCORE_REMAP;
    // Directly mapped kinds have a physical address equal to their offset from the base; the
    // others get all ones, for no single physical address.
    ph->p_paddr = direct ? offset_of(r->addr) : 0xffffffffu;
    ph->p_filesz = ph->p_memsz = r->size;
    ph->p_flags = PF_R | PF_W | PF_X;
    ph->p_align = 4096;
    ph++;
  }

  // ph has moved past the last load header, which is exactly the p_offset given to the note
  // segment.
  u8 *p = (u8 *)ph;
  u8 *notes_end = p + l->notes_len;
  p = note_append(p, "CORE", 1, nullptr, 144);
  u8 psinfo[124] = {};
  psinfo[1] = 'R';
  strscpy((char *)psinfo + 28, "vmnolvo", 16);
  if (saved_cmdline) strscpy((char *)psinfo + 44, saved_cmdline, 80);
  p = note_append(p, "CORE", 3, psinfo, sizeof(psinfo));
  p = note_append(p, "CORE", 4, current_task, (u32)sizeof(struct task_struct));
  size_t info_len;
  const char *info = vmcoreinfo_text(&info_len);
  // What is left after this note's 12-byte header and padded name equals the text length the
  // layout counted, rounded up; text that has grown since is cut instead of running off the
  // buffer.
  u32 room = (u32)(notes_end - p) - 12 - round4(sizeof("VMCOREINFO"));
  note_append(p, "VMCOREINFO", 0, info, min((u32)info_len, room));
  return buf;
}

void kcore_update_ram(void) {
  LIST_HEAD(discard);
  down_write(&kcore_ranges_lock);
  // Tested again under the lock: of several openers that saw the flag set, one rebuilds and the
  // rest leave.
  if (!__atomic_exchange_n(&kcore_needs_update, false, __ATOMIC_SEQ_CST)) {
    up_write(&kcore_ranges_lock);
    return;
  }
  // Allocated before the old ranges are taken off, so a failure leaves the list as it was.
  struct kcore_range *ram = (struct kcore_range *)kzalloc(sizeof(*ram), GFP_KERNEL);
  if (!ram) {
    kcore_needs_update = true;
    up_write(&kcore_ranges_lock);
    return;
  }
  ram->addr = KCORE_BASE;
  // One range covers all directly mapped memory: a max_low_pfn of 0x10000 gives 0x10000000 bytes,
  // 256 MiB.
  ram->size = max_low_pfn * 4096;
  ram->kind = KCORE_RAM;
  struct kcore_range *r, *n;
  list_for_each_entry_safe(r, n, &kcore_ranges, list) {
    if (r->kind == KCORE_RAM || r->kind == KCORE_VMEMMAP) list_move(&r->list, &discard);
  }
  list_add_tail(&ram->list, &kcore_ranges);
  struct kcore_layout l;
  kcore_layout_compute(&l);
  if (kcore_entry) kcore_entry->size = (s64)l.size;
  up_write(&kcore_ranges_lock);
  list_for_each_entry_safe(r, n, &discard, list) kfree(r);
}

int kcore_open(struct inode *inode, struct file *file) {
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  file->private_data = kmalloc(4096, GFP_KERNEL);
  if (!file->private_data) return -ENOMEM;
  if (kcore_needs_update) kcore_update_ram();
  s64 size = kcore_entry ? kcore_entry->size : 0;
  // The inode may have been made before the entry's size last changed, so each open brings it up
  // to date.
  if (i_size_read(inode) != size) {
    inode_lock(inode);
    i_size_write(inode, size);
    inode_unlock(inode);
  }
  return 0;
}

int kcore_release(struct inode *, struct file *file) {
  kfree(file->private_data);
  return 0;
}

}  // namespace

ssize_t kcore_read_into(char *buf, size_t count, loff_t *fpos, u8 *bounce) {
  // Held for the whole read, so the headers, the layout and the range lookups agree with each
  // other.
  down_read(&kcore_ranges_lock);
  struct kcore_layout l;
  kcore_layout_compute(&l);
  u64 pos = (u64)*fpos;
  size_t done = 0;
  ssize_t ret = 0;
  u32 meta_len = (u32)sizeof(struct elf32_hdr) + l.phdrs_len + l.notes_len;
  if (pos < meta_len && count) {
    u8 *meta = kcore_headers_build(&l);
    if (!meta) {
      ret = -ENOMEM;
      goto out;
    }
    size_t n = min(count, (size_t)(meta_len - pos));
    bool fault = _copy_to_user((void __user *)buf, meta + pos, n) != 0;
    kfree(meta);
    if (fault) {
      ret = -EFAULT;
      goto out;
    }
    done += n;
    pos += n;
  }
  {
    // Kept between chunks, so the list is searched again only when the address leaves the last
    // range.
    struct kcore_range *hit = nullptr;
    while (done < count) {
      // Stops at the next page boundary: at pos 5000 a chunk is at most 3192 bytes. It therefore
      // fits the bounce page and, as data_start is page-aligned, stays in one memory page, so one
      // frame test covers it.
      size_t chunk = min(count - done, (size_t)(4096 - (pos & 4095)));
      u64 v = pos - l.data_start + KCORE_BASE;
      if (pos < l.data_start) {
        // The padding between the notes and data_start reads as zeros: this value lies in no
        // 32-bit range, and the chunk is cut where the data begins.
        v = ~0ULL;
        chunk = min(chunk, (size_t)(l.data_start - pos));
      }
      if (!hit || v < hit->addr || v >= (u64)hit->addr + hit->size) {
        hit = nullptr;
        struct kcore_range *r;
        list_for_each_entry(r, &kcore_ranges, list) if (v >= r->addr && v < (u64)r->addr + r->size) {
          hit = r;
          break;
        }
      }
      bool zeros = !hit;
      if (hit && hit->kind == KCORE_RAM && kcore_ram_test && !kcore_ram_test((unsigned long)(__pa((unsigned long)v) >> 12)))
        zeros = true;
      if (!zeros) {
        if (hit->kind == KCORE_VMALLOC) {
          if (!vread((char *)bounce, (char *)(unsigned long)v, chunk)) zeros = true;
        } else if (hit->kind == KCORE_USER) {
          // This kind is copied straight to the reader without the bounce page, so it advances the
          // counters itself and skips the shared copy below.
          if (_copy_to_user((void __user *)(buf + done), (const void *)(unsigned long)v, chunk)) {
            ret = -EFAULT;
            break;
          }
          done += chunk;
          pos += chunk;
          continue;
        } else if (copy_from_kernel_nofault(bounce, (const void *)(unsigned long)v, chunk)) {
          zeros = true;
        }
      }
      unsigned long left = zeros ? clear_user((void __user *)(buf + done), chunk)
                                 : _copy_to_user((void __user *)(buf + done), bounce, chunk);
      if (left) {
        ret = -EFAULT;
        break;
      }
      done += chunk;
      pos += chunk;
    }
  }
out:
  up_read(&kcore_ranges_lock);
  *fpos = (loff_t)pos;
  return ret ? ret : (ssize_t)done;
}

namespace {

ssize_t kcore_read(struct file *file, char *buf, size_t count, loff_t *fpos) {
  return kcore_read_into(buf, count, fpos, (u8 *)file->private_data);
}

const struct proc_entry_ops kcore_entry_ops = {
    .proc_open = kcore_open,
    .proc_read = kcore_read,
    .proc_lseek = default_llseek,
    .proc_release = kcore_release,
};

}  // namespace

void kcore_ranges_describe(struct kcore_layout *l) {
  down_read(&kcore_ranges_lock);
  kcore_layout_compute(l);
  up_read(&kcore_ranges_lock);
}

static int proc_kcore_init(void) {
  kcore_entry = proc_create("kcore", 0400, nullptr, &kcore_entry_ops);
  if (!kcore_entry) {
    pr_err("couldn't create /proc/kcore\n");
    return 0;
  }
  vmalloc_range.addr = (u32)vmalloc_start();
  vmalloc_range.size = (u32)(vmalloc_end() - vmalloc_start());
  vmalloc_range.kind = KCORE_VMALLOC;
  down_write(&kcore_ranges_lock);
  // Added before kcore_update_ram, so that the size it stores in the entry includes the vmalloc
  // area.
  list_add_tail(&vmalloc_range.list, &kcore_ranges);
  up_write(&kcore_ranges_lock);
  kcore_update_ram();
  return 0;
}
fs_initcall(proc_kcore_init);
