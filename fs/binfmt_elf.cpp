// The ELF program loader, its checks: the file header, the program
// headers, the program interpreter with its own headers, and the stack
// request.  Nothing here changes the caller's image.
#include "nolvo/kernel.h"
#include "nolvo/binfmt_elf.h"
#include "nolvo/binfmts.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/read_write.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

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
