// Program execution, first half: the format registry, the record of a
// pending exec with its new address space and one-page stack, copying the
// argument and environment strings into that stack, opening the
// executable and the format search.
#include "nolvo/kernel.h"
#include "nolvo/binfmts.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/highmem.h"
#include "nolvo/kmod.h"
#include "nolvo/mm.h"
#include "nolvo/mman.h"
#include "nolvo/module.h"
#include "nolvo/mutex.h"
#include "nolvo/namei.h"
#include "nolvo/read_write.h"
#include "nolvo/rwsem.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_pages.h"
#include "nolvo/stat.h"
#include "nolvo/cred.h"
#include "nolvo/x86/thread_state.h"
#include "file_neighbours.h"

// ---- the format registry ----------------------------------------------------------------------

static LIST_HEAD(formats);
static DEFINE_SPINLOCK(formats_lock);

void __register_binfmt(struct binfmt *fmt, int insert) {
  BUG_ON(!fmt || !fmt->load_program);
  spin_lock(&formats_lock);
  if (insert)
    list_add(&fmt->link, &formats);
  else
    list_add_tail(&fmt->link, &formats);
  spin_unlock(&formats_lock);
}

void unregister_binfmt(struct binfmt *fmt) {
  spin_lock(&formats_lock);
  list_del(&fmt->link);
  spin_unlock(&formats_lock);
}

static bool printable(u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

int exec_format_search(struct bprm *bprm) {
  int result = -ENOENT;
  for (bool second = false;; second = true) {
    spin_lock(&formats_lock);
    struct binfmt *fmt;
    list_for_each_entry(fmt, &formats, link) {
      if (!try_module_get(fmt->module)) continue;
      // The walk does not keep the lock across the loader; the module
      // reference keeps the format in place.
      spin_unlock(&formats_lock);
      int ret = fmt->load_program(bprm);
      spin_lock(&formats_lock);
      module_put(fmt->module);
      if ((bprm->flag_bits & BPRM_PAST_NO_RETURN) || ret != -ENOEXEC) {
        spin_unlock(&formats_lock);
        return ret;
      }
      result = -ENOEXEC;
    }
    spin_unlock(&formats_lock);
    if (second) return result;
    const u8 *b = (const u8 *)bprm->buf;
    if (printable(b[0]) && printable(b[1]) && printable(b[2]) && printable(b[3])) return result;
    if (request_module("binfmt-%04x", (unsigned int)(b[2] | (b[3] << 8))) < 0) return result;
  }
}

// ---- the argument area ------------------------------------------------------------------------

unsigned long exec_arg_limit(unsigned long stack_soft) {
  unsigned long limit = stack_soft / 4;
  if (limit > 0x600000UL) limit = 0x600000UL;
  if (limit < 0x20000UL) limit = 0x20000UL;
  return limit;
}

int bprm_set_arg_floor(struct bprm *bprm) {
  unsigned long limit = exec_arg_limit(bprm->stack_rlimit[0]);
  unsigned long ptr_space = sizeof(u32) * ((unsigned long)max(bprm->argc, 1) + (unsigned long)bprm->envc);
  if (ptr_space >= limit) return -E2BIG;
  bprm->arg_floor = bprm->p + ptr_space - limit;
  return 0;
}

// The caller's own space sees the growing stack of the new one.
static void bprm_charge_stack(struct bprm *bprm) {
  struct mm_struct *mm = current_task->mm;
  u32 pages = (u32)vma_pages(bprm->stack_area);
  if (!mm || pages == bprm->stack_pages) return;
  add_mm_counter(mm, MM_ANONPAGES, (long)pages - (long)bprm->stack_pages);
  bprm->stack_pages = pages;
}

void bprm_uncharge_stack(struct bprm *bprm) {
  struct mm_struct *mm = current_task->mm;
  if (mm && bprm->stack_pages) add_mm_counter(mm, MM_ANONPAGES, -(long)bprm->stack_pages);
  bprm->stack_pages = 0;
}

// The page of the new stack that holds addr, with a reference, or null.
static struct page *bprm_arg_page(struct bprm *bprm, unsigned long addr, bool write) {
  struct page *page;
  unsigned int flags = GET_FORCE | (write ? GET_WRITE : 0);
  down_read(&bprm->mm->mmap_lock);
  long got = get_user_pages_remote(bprm->mm, addr, 1, flags, &page, nullptr, nullptr);
  up_read(&bprm->mm->mmap_lock);
  if (got <= 0) return nullptr;
  if (write) bprm_charge_stack(bprm);
  return page;
}

// The page a run of strings is copied into, kept from one string to the
// next: the strings of one array lie side by side going down, so most of
// them share the page of the one before.
struct arg_cursor {
  struct page *page;
  unsigned long base;
  char *kaddr;
};

static void arg_cursor_drop(struct arg_cursor *cur) {
  if (!cur->page) return;
  kunmap(cur->page);
  put_page(cur->page);
  cur->page = nullptr;
}

// Copies len bytes (from src, user or kernel) to the stack just below `p`,
// which the caller has already lowered; pieces never cross a page.
static int bprm_copy_down(struct bprm *bprm, struct arg_cursor *cur, const char *src, const char __user *usrc,
                          unsigned long len) {
  unsigned long pos = bprm->p + len;  // one past the last byte
  while (len) {
    if (task_fatal_signal_pending(current_task)) return -ERESTARTNOHAND;
    _cond_resched();
    unsigned long offset = pos & ~PAGE_MASK;
    unsigned long piece = offset ? offset : PAGE_SIZE;
    if (piece > len) piece = len;
    pos -= piece;
    len -= piece;
    if (!cur->page || (pos & PAGE_MASK) != cur->base) {
      arg_cursor_drop(cur);
      struct page *page = bprm_arg_page(bprm, pos, true);
      if (!page) return -E2BIG;
      cur->page = page;
      cur->base = pos & PAGE_MASK;
      cur->kaddr = (char *)kmap(page);
    }
    char *dst = cur->kaddr + (pos & ~PAGE_MASK);
    unsigned long from = len;  // offset of this piece in the string
    if (usrc) {
      if (_copy_from_user(dst, usrc + from, piece)) return -EFAULT;
    } else {
      memcpy(dst, src + from, piece);
    }
  }
  return 0;
}

static int copy_one_kernel_string(const char *text, struct bprm *bprm, struct arg_cursor *cur) {
  unsigned long len = strnlen(text, EXEC_MAX_ARG_STRLEN) + 1;
  if (len > EXEC_MAX_ARG_STRLEN) return -E2BIG;
  if (bprm->p - bprm->arg_floor < len) return -E2BIG;
  bprm->p -= len;
  int ret = bprm_copy_down(bprm, cur, text, nullptr, len);
  return ret == -EFAULT ? -E2BIG : ret;
}

int copy_string_kernel(const char *text, struct bprm *bprm) {
  struct arg_cursor cur = {};
  int ret = copy_one_kernel_string(text, bprm, &cur);
  arg_cursor_drop(&cur);
  return ret;
}

int exec_copy_kernel_strings(int count, const char *const *array, struct bprm *bprm) {
  struct arg_cursor cur = {};
  int ret = 0;
  while (count-- > 0) {
    if (task_fatal_signal_pending(current_task)) {
      ret = -ERESTARTNOHAND;
      break;
    }
    ret = copy_one_kernel_string(array[count], bprm, &cur);
    if (ret) break;
    _cond_resched();
  }
  arg_cursor_drop(&cur);
  return ret;
}

static int get_user_string_pointer(const char __user *const __user *array, int nr, const char __user **out) {
  u32 value;
  if (_copy_from_user(&value, (const char *)array + (unsigned long)nr * sizeof(u32), sizeof(value))) return -EFAULT;
  if (IS_ERR_VALUE((unsigned long)value)) return -EFAULT;
  *out = (const char __user *)(unsigned long)value;
  return 0;
}

int exec_count_user_strings(const char __user *const __user *array) {
  if (!array) return 0;
  for (int i = 0;; i++) {
    const char __user *s;
    int ret = get_user_string_pointer(array, i, &s);
    if (ret) return ret;
    if (!s) return i;
    if (i >= 0x7fffffff / (int)sizeof(u32)) return -E2BIG;
    if (task_fatal_signal_pending(current_task)) return -ERESTARTNOHAND;
    _cond_resched();
  }
}

static int copy_one_user_string(const char __user *const __user *array, int nr, struct bprm *bprm,
                                struct arg_cursor *cur) {
  const char __user *s;
  int ret = get_user_string_pointer(array, nr, &s);
  if (ret) return ret;
  long len = strnlen_user(s, (long)EXEC_MAX_ARG_STRLEN + 1);
  if (len <= 0) return -EFAULT;
  if ((unsigned long)len > EXEC_MAX_ARG_STRLEN) return -E2BIG;
  if (bprm->p - bprm->arg_floor < (unsigned long)len) return -E2BIG;
  bprm->p -= (unsigned long)len;
  return bprm_copy_down(bprm, cur, nullptr, s, (unsigned long)len);
}

int exec_copy_user_strings(int count, const char __user *const __user *array, struct bprm *bprm) {
  struct arg_cursor cur = {};
  int ret = 0;
  while (count-- > 0 && !ret) ret = copy_one_user_string(array, count, bprm, &cur);
  arg_cursor_drop(&cur);
  return ret;
}

int remove_arg_zero(struct bprm *bprm) {
  if (!bprm->argc) return 0;
  // Step over the first string and its terminating zero, a page at a time.
  for (;;) {
    struct page *page = bprm_arg_page(bprm, bprm->p, false);
    if (!page) return -EFAULT;
    const char *kaddr = (const char *)kmap(page);
    unsigned long offset = bprm->p & ~PAGE_MASK;
    const char *at = kaddr + offset;
    unsigned long n = strnlen(at, PAGE_SIZE - offset);
    kunmap(page);
    put_page(page);
    bprm->p += n;
    if (offset + n < PAGE_SIZE) break;
  }
  bprm->p++;
  bprm->argc--;
  return 0;
}

int bprm_change_interp(const char *name, struct bprm *bprm) {
  char *copy = kstrdup(name, GFP_KERNEL);
  if (!copy) return -ENOMEM;
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  bprm->interp = copy;
  return 0;
}

// ---- the record -------------------------------------------------------------------------------

static int bprm_stack_create(struct bprm *bprm) {
  struct mm_struct *mm = bprm->mm;
  struct vm_area_struct *area = vm_area_struct_alloc(mm);
  if (!area) return -ENOMEM;
  if (down_write_killable(&mm->mmap_lock)) {
    vm_area_struct_free(area);
    return -EINTR;
  }
  area->end = EXEC_STACK_TOP;
  area->start = EXEC_STACK_TOP - PAGE_SIZE;
  area->file_pgoff = area->start >> PAGE_SHIFT;
  area->flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN | VM_ACCOUNT |
                VM_SEQ_READ | VM_RAND_READ;
  if (x86_task_personality(current_task) & EXEC_READ_IMPLIES_EXEC) area->flags |= VM_EXEC;
  area->page_prot = vm_get_page_prot(area->flags);
  int ret = vm_area_insert(mm, area);
  if (ret) {
    up_write(&mm->mmap_lock);
    vm_area_struct_free(area);
    return ret;
  }
  mm->total_pages = mm->stack_pages = 1;
  up_write(&mm->mmap_lock);
  bprm->stack_area = area;
  bprm->p = EXEC_ARG_TOP;
  return 0;
}

void bprm_free(struct bprm *bprm) {
  bprm_uncharge_stack(bprm);
  if (bprm->mm) mmput(bprm->mm);
  if (bprm->cred) {
    mutex_unlock(&current_task->signal_group_ref->cred_guard_mutex);
    abort_creds(bprm->cred);
  }
  if (bprm->file) exec_file_release(bprm->file);
  if (bprm->executable) fput(bprm->executable);
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  kfree(bprm->fd_path);
  kfree(bprm);
}

struct bprm *bprm_create(int dfd, struct filename *name) {
  struct bprm *bprm = (struct bprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
  if (!bprm) return (struct bprm *)ERR_PTR(-ENOMEM);
  int ret = -ENOMEM;
  if (dfd == AT_FDCWD || name->text[0] == '/') {
    bprm->filename = name->text;
  } else {
    bprm->fd_path = name->text[0] ? kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", dfd, name->text)
                                  : kasprintf(GFP_KERNEL, "/dev/fd/%d", dfd);
    if (!bprm->fd_path) goto fail;
    bprm->filename = bprm->fd_path;
  }
  bprm->interp = bprm->filename;
  bprm->mm = mm_struct_alloc_for_current();
  if (!bprm->mm) goto fail;
  {
    const struct rlimit *stack = &current_task->signal_group_ref->rlimits[RLIMIT_STACK];
    bprm->stack_rlimit[0] = READ_ONCE(stack->rlim_cur);
    bprm->stack_rlimit[1] = READ_ONCE(stack->rlim_max);
  }
  ret = bprm_stack_create(bprm);
  if (ret) goto fail;
  return bprm;
fail:
  bprm_free(bprm);
  return (struct bprm *)ERR_PTR(ret);
}

// ---- the executable ---------------------------------------------------------------------------

struct file *exec_file_open(int dfd, struct filename *name, int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return (struct file *)ERR_PTR(-EINVAL);
  struct open_request req = {};
  req.open_flag = O_LARGEFILE | O_FOR_EXEC;
  req.acc_mode = AM_EXEC | AM_OPEN;
  req.intent = LF_OPEN;
  req.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0u : (unsigned int)LF_FOLLOW;
  if (flags & AT_EMPTY_PATH) req.lookup_flags |= LF_EMPTY;
  struct file *file = open_by_name_at(dfd, name, &req);
  if (IS_ERR(file)) return file;
  struct inode *inode = file_inode(file);
  if (WARN_ON_ONCE(!S_ISREG(inode->i_mode) || path_on_noexec_mount(&file->f_path))) {
    fput(file);
    return (struct file *)ERR_PTR(-EACCES);
  }
  // Writes are denied while the exec holds the file.
  if (!atomic_dec_unless_positive(&inode->i_writecount)) {
    fput(file);
    return (struct file *)ERR_PTR(-ETXTBSY);
  }
  if (name->text[0] && !(file->f_mode & FM_NO_NOTIFY)) fsnotify_hook_open(file);
  return file;
}

void exec_file_release(struct file *file) {
  atomic_inc(&file_inode(file)->i_writecount);
  fput(file);
}

struct file *open_exec(const char *name) {
  struct filename *fname = name_copy_from_kernel(name);
  if (IS_ERR(fname)) return (struct file *)fname;
  struct file *file = exec_file_open(AT_FDCWD, fname, 0);
  filename_release(fname);
  return file;
}
