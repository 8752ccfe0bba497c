// The ELF program loader: its checks (the file header, the program
// headers, the program interpreter with its own headers, and the stack
// request), which leave the caller's image intact, then, after the commit,
// the segments of the program and its interpreter, the heap, the initial
// stack with the auxiliary vector, and the new thread's start.
#include "nolvo/kernel.h"
#include "nolvo/binfmt_elf.h"
#include "nolvo/binfmts.h"
#include "nolvo/coredump.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/cred.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/random.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"
#include "nolvo/utsname.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

static bool elf_magic(const struct elf32_hdr *hdr) {
  return hdr->e_ident[0] == 0x7f && hdr->e_ident[1] == 'E' && hdr->e_ident[2] == 'L' && hdr->e_ident[3] == 'F';
}

static bool elf_machine(const struct elf32_hdr *hdr) { return hdr->e_machine == EM_386 || hdr->e_machine == EM_486; }

// Reads exactly size bytes at pos: 0, -EIO for a short read, or the read's error.
static int read_exact(struct file *file, void *buf, size_t size, loff_t pos) {
  ssize_t got = kernel_read(file, buf, size, &pos);
  if (got < 0) return (int)got;
  return (size_t)got == size ? 0 : -EIO;
}

// The program-header table of hdr in file, allocated, or null.
static struct elf32_phdr *elf_read_phdrs(const struct elf32_hdr *hdr, struct file *file) {
  if (hdr->e_phentsize != sizeof(struct elf32_phdr)) return nullptr;
  u32 size = (u32)hdr->e_phnum * sizeof(struct elf32_phdr);
  if (size < 1 || size > 4096) return nullptr;
  auto *phdrs = (struct elf32_phdr *)kmalloc(size, GFP_KERNEL);
  if (!phdrs) return nullptr;
  if (read_exact(file, phdrs, size, hdr->e_phoff)) {
    kfree(phdrs);
    return nullptr;
  }
  return phdrs;
}

void elf_state_release(struct elf_load_state *state) {
  kfree(state->phdrs);
  kfree(state->interp_hdr);
  kfree(state->interp_phdrs);
  if (state->interp) exec_file_release(state->interp);
  *state = {};
}

// The interpreter named by phdr: opened, its file header read.
static int elf_open_interp(struct bprm *bprm, const struct elf32_phdr *phdr, struct elf_load_state *state) {
  if (phdr->p_filesz < 2 || phdr->p_filesz > 4096) return -ENOEXEC;
  char *name = (char *)kmalloc(phdr->p_filesz, GFP_KERNEL);
  if (!name) return -ENOMEM;
  int ret = read_exact(bprm->file, name, phdr->p_filesz, phdr->p_offset);
  if (!ret && name[phdr->p_filesz - 1]) ret = -ENOEXEC;
  if (ret) {
    kfree(name);
    return ret;
  }
  struct file *interp = open_exec(name);
  kfree(name);
  if (IS_ERR(interp)) return (int)PTR_ERR(interp);
  state->interp = interp;
  would_dump(bprm, interp);
  state->interp_hdr = (struct elf32_hdr *)kmalloc(sizeof(struct elf32_hdr), GFP_KERNEL);
  if (!state->interp_hdr) return -ENOMEM;
  return read_exact(interp, state->interp_hdr, sizeof(struct elf32_hdr), 0);
}

int elf_prepare(struct bprm *bprm, struct elf_load_state *state) {
  *state = {};
  auto *hdr = (struct elf32_hdr *)bprm->buf;
  if (!elf_magic(hdr) || (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN) || !elf_machine(hdr) ||
      !bprm->file->f_op->mmap)
    return -ENOEXEC;
  state->hdr = hdr;
  state->phdrs = elf_read_phdrs(hdr, bprm->file);
  if (!state->phdrs) return -ENOEXEC;
  int ret = 0;
  for (u32 i = 0; i < hdr->e_phnum; i++) {
    if (state->phdrs[i].p_type != PT_INTERP) continue;
    ret = elf_open_interp(bprm, &state->phdrs[i], state);
    if (ret) goto fail;
    break;
  }
  for (u32 i = 0; i < hdr->e_phnum; i++)
    if (state->phdrs[i].p_type == PT_GNU_STACK)
      state->stack = (state->phdrs[i].p_flags & PF_X) ? elf_stack_request::enable : elf_stack_request::disable;
  if (state->interp) {
    ret = -ELIBBAD;
    if (!elf_magic(state->interp_hdr) || !elf_machine(state->interp_hdr)) goto fail;
    state->interp_phdrs = elf_read_phdrs(state->interp_hdr, state->interp);
    if (!state->interp_phdrs) goto fail;
  }
  return 0;
fail:
  elf_state_release(state);
  return ret;
}

// ---- mapping the image ------------------------------------------------------------------------

constexpr unsigned long ELF_ET_DYN_BASE = 0x400000UL;
constexpr unsigned long ELF_MAP_FLAGS = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
constexpr unsigned int ADDR_NO_RANDOMIZE = 0x40000u;
constexpr unsigned int MMAP_PAGE_ZERO = 0x100000u;

static bool elf_bad_addr(unsigned long addr) { return addr >= EXEC_STACK_TOP; }
static unsigned long page_down(unsigned long addr) { return addr & PAGE_MASK; }
static unsigned long page_up(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

static unsigned long elf_prot(u32 p_flags) {
  return ((p_flags & PF_R) ? PROT_READ : 0) | ((p_flags & PF_W) ? PROT_WRITE : 0) |
         ((p_flags & PF_X) ? PROT_EXEC : 0);
}

// The span from the first loadable segment's page to the last one's end; 0 without any.
static unsigned long elf_total_size(const struct elf32_phdr *phdrs, unsigned int count) {
  int first = -1, last = -1;
  for (unsigned int i = 0; i < count; i++) {
    if (phdrs[i].p_type != PT_LOAD) continue;
    if (first < 0) first = (int)i;
    last = (int)i;
  }
  if (first < 0) return 0;
  return phdrs[last].p_vaddr + phdrs[last].p_memsz - page_down(phdrs[first].p_vaddr);
}

// The largest power-of-two alignment of the loadable segments, page-rounded; 0 for none.
static unsigned long elf_max_align(const struct elf32_phdr *phdrs, unsigned int count) {
  unsigned long align = 0;
  for (unsigned int i = 0; i < count; i++) {
    unsigned long a = phdrs[i].p_align;
    if (phdrs[i].p_type == PT_LOAD && a && !(a & (a - 1)) && a > align) align = a;
  }
  return align ? page_up(align) : 0;
}

// Maps one segment's file pages at addr; with a total size the whole image
// span is reserved first and its tail beyond the segment unmapped.
static unsigned long elf_map(struct file *file, unsigned long addr, const struct elf32_phdr *ph, unsigned long prot,
                             unsigned long flags, unsigned long total) {
  unsigned long in_page = ph->p_vaddr & ~PAGE_MASK;
  unsigned long size = page_up(ph->p_filesz + in_page);
  unsigned long off = ph->p_offset - in_page;
  addr = page_down(addr);
  if (!size) return addr;
  if (!total) return vm_mmap(file, addr, size, prot, flags, off);
  total = page_up(total);
  unsigned long map = vm_mmap(file, addr, total, prot, flags, off);
  if (!IS_ERR_VALUE(map)) vm_munmap(map + size, total - size);
  return map;
}

// Zeroes from addr to the end of its page: 0 or -EFAULT.
static int elf_pad_zero(unsigned long addr) {
  unsigned long in_page = addr & ~PAGE_MASK;
  if (!in_page) return 0;
  return clear_user((void __user *)addr, PAGE_SIZE - in_page) ? -EFAULT : 0;
}

// Anonymous pages from start to end (both page-rounded up); the heap begins above them.
static int elf_set_brk(unsigned long start, unsigned long end, unsigned long prot) {
  start = page_up(start);
  end = page_up(end);
  if (end > start) {
    int ret = vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
    if (ret) return ret;
  }
  struct mm_struct *mm = current_task->mm;
  mm->heap_start = mm->heap_end = end;
  return 0;
}

// Maps the interpreter: its load address, or an error value.
static unsigned long elf_load_interp(struct elf_load_state *state, unsigned long program_bias) {
  const struct elf32_hdr *ih = state->interp_hdr;
  const struct elf32_phdr *iph = state->interp_phdrs;
  struct file *file = state->interp;
  if ((ih->e_type != ET_EXEC && ih->e_type != ET_DYN) || !elf_machine(ih) || !file->f_op->mmap)
    return (unsigned long)-EPERM;
  unsigned long total = elf_total_size(iph, ih->e_phnum);
  if (!total) return (unsigned long)-EINVAL;
  unsigned long load_addr = 0, file_end = 0, mem_end = 0, end_prot = 0;
  bool load_addr_set = false;
  for (unsigned int i = 0; i < ih->e_phnum; i++) {
    const struct elf32_phdr *ph = &iph[i];
    if (ph->p_type != PT_LOAD) continue;
    unsigned long prot = elf_prot(ph->p_flags);
    unsigned long flags = MAP_PRIVATE | MAP_DENYWRITE;
    // Only the first segment of a position-independent interpreter is
    // placed by the mapping service, reserving the whole span; a
    // fixed-address one maps each segment where it says, so that nothing
    // lying between them is replaced.
    bool placed = ih->e_type == ET_DYN && !load_addr_set;
    if (!placed)
      flags |= MAP_FIXED;
    else if (program_bias)
      load_addr = -(unsigned long)ph->p_vaddr;
    unsigned long map = elf_map(file, load_addr + ph->p_vaddr, ph, prot, flags, placed ? total : 0);
    if (elf_bad_addr(map)) return map;
    if (!load_addr_set && ih->e_type == ET_DYN) {
      load_addr = map - page_down(ph->p_vaddr);
      load_addr_set = true;
    }
    unsigned long k = load_addr + ph->p_vaddr;
    if (k >= EXEC_STACK_TOP || ph->p_filesz > ph->p_memsz || ph->p_memsz > EXEC_STACK_TOP ||
        EXEC_STACK_TOP - ph->p_memsz < k)
      return (unsigned long)-ENOMEM;
    if (k + ph->p_filesz > file_end) file_end = k + ph->p_filesz;
    if (k + ph->p_memsz > mem_end) {
      mem_end = k + ph->p_memsz;
      end_prot = prot;
    }
  }
  if (elf_pad_zero(file_end)) return (unsigned long)-EFAULT;
  file_end = page_up(file_end);
  mem_end = page_up(mem_end);
  if (mem_end > file_end) {
    int ret = vm_brk_flags(file_end, mem_end - file_end, (end_prot & PROT_EXEC) ? VM_EXEC : 0);
    if (ret) return (unsigned long)ret;
  }
  return load_addr;
}

// ---- the initial stack ------------------------------------------------------------------------

enum : u32 {
  AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8,
  AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15, AT_HWCAP = 16,
  AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_HWCAP2 = 26, AT_EXECFN = 31, AT_SYSINFO = 32,
  AT_SYSINFO_EHDR = 33,
};

struct elf_image {
  unsigned long entry;        // the program's own entry (with its bias)
  unsigned long phdr_addr;    // where its program headers lie in memory
  unsigned long interp_base;  // the interpreter's load address, 0 without one
  unsigned int phnum;
};

// Fills the space's saved vector: the number of words used, with the end pair.
static unsigned int elf_fill_auxv(struct bprm *bprm, const struct elf_image *img, unsigned long u_platform,
                                  unsigned long u_random) {
  struct mm_struct *mm = current_task->mm;
  const struct cred *cred = current_cred();
  struct user_namespace *ns = cred->userns;
  unsigned long *v = mm->saved_auxv;
  unsigned int n = 0;
  auto put = [&](u32 type, unsigned long value) {
    v[n++] = type;
    v[n++] = value;
  };
  const struct x86_mm_context *ctx = &mm->context;
  if (ctx->vdso_base) {
    put(AT_SYSINFO, ctx->vdso_entry);
    put(AT_SYSINFO_EHDR, ctx->vdso_base);
  }
  put(AT_HWCAP, boot_cpu_data.x86_capability[0]);
  put(AT_PAGESZ, PAGE_SIZE);
  put(AT_CLKTCK, HZ);
  put(AT_PHDR, img->phdr_addr);
  put(AT_PHENT, sizeof(struct elf32_phdr));
  put(AT_PHNUM, img->phnum);
  put(AT_BASE, img->interp_base);
  put(AT_FLAGS, 0);
  put(AT_ENTRY, img->entry);
  put(AT_UID, from_kuid_munged(ns, cred->uid));
  put(AT_EUID, from_kuid_munged(ns, cred->euid));
  put(AT_GID, from_kgid_munged(ns, cred->gid));
  put(AT_EGID, from_kgid_munged(ns, cred->egid));
  put(AT_SECURE, (bprm->flag_bits & BPRM_SECURE_EXEC) ? 1 : 0);
  put(AT_RANDOM, u_random);
  put(AT_HWCAP2, elf_hwcap2);
  put(AT_EXECFN, bprm->exec_pos);
  put(AT_PLATFORM, u_platform);
  if (bprm->flag_bits & BPRM_HAS_EXEC_FD) put(AT_EXECFD, (unsigned long)bprm->exec_fd);
  put(AT_NULL, 0);
  for (unsigned int i = n; i < MM_SAVED_AUXV_WORDS; i++) v[i] = 0;
  return n;
}

// Writes count pointers to the strings starting at *pos, then a null one.
static int elf_put_string_pointers(u32 __user **slot, int count, unsigned long *pos) {
  while (count-- > 0) {
    if (put_user((u32)*pos, (*slot)++)) return -EFAULT;
    long len = strnlen_user((const char __user *)*pos, (long)EXEC_MAX_ARG_STRLEN);
    if (!len || (unsigned long)len > EXEC_MAX_ARG_STRLEN) return -EINVAL;
    *pos += (unsigned long)len;
  }
  return put_user((u32)0, (*slot)++) ? -EFAULT : 0;
}

static int elf_create_tables(struct bprm *bprm, const struct elf_image *img) {
  struct mm_struct *mm = current_task->mm;
  unsigned long p = x86_stack_top_random_align(bprm->p);
  const char *platform = utsname()->machine;
  size_t len = strlen(platform) + 1;
  p -= len;
  if (_copy_to_user((void __user *)p, platform, len)) return -EFAULT;
  unsigned long u_platform = p;
  u8 random[16];
  get_random_bytes(random, sizeof(random));
  p -= sizeof(random);
  if (_copy_to_user((void __user *)p, random, sizeof(random))) return -EFAULT;
  unsigned long u_random = p;

  unsigned int words = elf_fill_auxv(bprm, img, u_platform, u_random);
  unsigned long sp = (u_random - words * sizeof(u32) - sizeof(u32) * ((unsigned long)bprm->argc + bprm->envc + 3)) &
                     ~0xfUL;
  bprm->p = sp;
  if (down_read_killable(&mm->mmap_lock)) return -EINTR;
  struct vm_area_struct *area = find_extend_vma(mm, sp);
  up_read(&mm->mmap_lock);
  if (!area) return -EFAULT;

  u32 __user *slot = (u32 __user *)sp;
  if (put_user((u32)bprm->argc, slot++)) return -EFAULT;
  unsigned long pos = mm->arg_start;
  int ret = elf_put_string_pointers(&slot, bprm->argc, &pos);
  if (ret) return ret;
  mm->arg_end = mm->env_start = pos;
  ret = elf_put_string_pointers(&slot, bprm->envc, &pos);
  if (ret) return ret;
  mm->env_end = pos;
  if (_copy_to_user(slot, mm->saved_auxv, words * sizeof(u32))) return -EFAULT;
  return 0;
}

// ---- the loader -------------------------------------------------------------------------------

static int load_elf_program(struct bprm *bprm);
static struct binfmt elf_format = {.link = {}, .module = nullptr, .load_program = load_elf_program,
                                   .load_library = nullptr, .dump_core = elf_core_dump, .min_core_size = 4096};

// The program's segments in table order; *img gets its addresses.
static int elf_map_segments(struct bprm *bprm, struct elf_load_state *state, struct elf_image *img,
                            unsigned long *bias_out) {
  struct task_struct *cur = current_task;
  const struct elf32_hdr *hdr = state->hdr;
  unsigned long bias = 0, file_end = 0, mem_end = 0, end_prot = 0, phdr_addr = 0;
  unsigned long code_start = ~0UL, code_end = 0, data_start = 0, data_end = 0;
  bool first = true;
  for (unsigned int i = 0; i < hdr->e_phnum; i++) {
    const struct elf32_phdr *ph = &state->phdrs[i];
    if (ph->p_type != PT_LOAD) continue;
    if (mem_end > file_end) {
      int ret = elf_set_brk(file_end + bias, mem_end + bias, end_prot);
      if (ret) return ret;
      unsigned long at = file_end + bias, in_page = at & ~PAGE_MASK;
      if (in_page) {
        unsigned long n = min(PAGE_SIZE - in_page, mem_end - file_end);
        clear_user((void __user *)at, n);  // a fault here is not the program's concern
      }
    }
    unsigned long prot = elf_prot(ph->p_flags);
    unsigned long flags = ELF_MAP_FLAGS, total = 0;
    if (!first || hdr->e_type == ET_EXEC) {
      flags |= MAP_FIXED;
    } else {
      if (state->interp) {
        bias = ELF_ET_DYN_BASE + x86_mmap_random_offset(cur->flags);
        unsigned long align = elf_max_align(state->phdrs, hdr->e_phnum);
        if (align) bias &= ~(align - 1);
        flags |= MAP_FIXED;
      }
      bias = page_down(bias - ph->p_vaddr);
      total = elf_total_size(state->phdrs, hdr->e_phnum);
      if (!total) return -EINVAL;
    }
    unsigned long map = elf_map(bprm->file, ph->p_vaddr + bias, ph, prot, flags, total);
    if (elf_bad_addr(map)) return IS_ERR_VALUE(map) ? (int)map : -EINVAL;
    if (first && hdr->e_type == ET_DYN) bias += map - page_down(ph->p_vaddr + bias);
    first = false;
    if (ph->p_offset <= hdr->e_phoff && hdr->e_phoff < ph->p_offset + ph->p_filesz)
      phdr_addr = hdr->e_phoff - ph->p_offset + ph->p_vaddr;
    if ((ph->p_flags & PF_X) && ph->p_vaddr < code_start) code_start = ph->p_vaddr;
    if (ph->p_vaddr > data_start) data_start = ph->p_vaddr;
    if (ph->p_vaddr >= EXEC_STACK_TOP || ph->p_filesz > ph->p_memsz || ph->p_memsz > EXEC_STACK_TOP ||
        EXEC_STACK_TOP - ph->p_memsz < ph->p_vaddr)
      return -EINVAL;
    unsigned long k = ph->p_vaddr + ph->p_filesz;
    if (k > file_end) file_end = k;
    if ((ph->p_flags & PF_X) && k > code_end) code_end = k;
    if (k > data_end) data_end = k;
    k = ph->p_vaddr + ph->p_memsz;
    if (k > mem_end) {
      mem_end = k;
      end_prot = prot;
    }
  }
  img->entry = hdr->e_entry + bias;
  img->phdr_addr = phdr_addr + bias;
  img->phnum = hdr->e_phnum;
  file_end += bias;
  mem_end += bias;
  struct mm_struct *mm = cur->mm;
  mm->code_start = code_start + bias;
  mm->code_end = code_end + bias;
  mm->data_start = data_start + bias;
  mm->data_end = data_end + bias;
  int ret = elf_set_brk(file_end, mem_end, end_prot);
  if (ret) return ret;
  if (file_end != mem_end && elf_pad_zero(file_end)) return -EFAULT;
  *bias_out = bias;
  return 0;
}

// Everything after the commit: any error kills the task.
static int elf_build_image(struct bprm *bprm, struct elf_load_state *state) {
  struct task_struct *cur = current_task;
  if (state->stack == elf_stack_request::none) cur->personality |= EXEC_READ_IMPLIES_EXEC;
  if (!(cur->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) cur->flags |= PF_RANDOMIZE;
  setup_new_exec(bprm);

  unsigned long top = EXEC_STACK_TOP;
  if (cur->flags & PF_RANDOMIZE) {
    top -= ((unsigned long)get_random_u32() << 12) & 0x7ff000UL;
  }
  int ret = setup_arg_pages(bprm, top, (int)state->stack);
  if (ret) return ret;

  struct elf_image img = {};
  unsigned long bias = 0;
  ret = elf_map_segments(bprm, state, &img, &bias);
  if (ret) return ret;
  unsigned long entry = img.entry;
  if (state->interp) {
    unsigned long base = elf_load_interp(state, bias);
    if (!IS_ERR_VALUE(base)) {
      img.interp_base = base;
      entry = base + state->interp_hdr->e_entry;
    } else {
      entry = base;
    }
  }
  if (elf_bad_addr(entry)) return IS_ERR_VALUE(entry) ? (int)entry : -EINVAL;
  u16 type = state->hdr->e_type;
  bool has_interp = state->interp != nullptr;
  elf_state_release(state);

  set_binfmt(&elf_format);
  ret = vdso32_setup_on_exec(bprm, has_interp);
  if (ret < 0) return ret;
  ret = elf_create_tables(bprm, &img);
  if (ret) return ret;

  struct mm_struct *mm = cur->mm;
  mm->stack_start = bprm->p;
  if ((cur->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
    if (type == ET_DYN && !has_interp) mm->heap_start = mm->heap_end = ELF_ET_DYN_BASE;
    mm->heap_start = mm->heap_end = x86_heap_start_random(mm);
  }
  if (cur->personality & MMAP_PAGE_ZERO) vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

  struct saved_regs *regs = task_pt_regs(cur);
  regs->ax = regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = 0;
  finalize_exec(bprm);
  start_thread(regs, entry, bprm->p);
  return 0;
}

static int load_elf_program(struct bprm *bprm) {
  struct elf_load_state state;
  int ret = elf_prepare(bprm, &state);
  if (ret) return ret;
  ret = begin_new_exec(bprm);
  if (!ret) ret = elf_build_image(bprm, &state);
  elf_state_release(&state);
  return ret;
}


static int __init elf_format_setup(void) {
  register_binfmt(&elf_format);
  return 0;
}
core_initcall(elf_format_setup);
