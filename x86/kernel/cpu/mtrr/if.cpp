// /proc/mtrr: the variable ranges as text, changed by "base= size= type="
// and "disable=" lines or the 'M' ioctls.  Each open file counts the uses
// it added and gives them back when it is closed.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/proc_fs.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/mtrr.h"

struct mtrr_range_request {
  u32 base, size, type;
};
struct mtrr_register_query {
  u32 regnum, base, size, type;
};
// The command numbers below carry the argument size in bits 16 to 29: 0x400c4d00 holds 0x0c, or 12
// bytes, and 0xc0104d03 holds 0x10, or 16. A field added to either struct would break callers that
// use these numbers.
static_assert(sizeof(mtrr_range_request) == 12);
static_assert(sizeof(mtrr_register_query) == 16);

#define MTRRIOC_ADD_ENTRY 0x400c4d00u
#define MTRRIOC_SET_ENTRY 0x400c4d01u
#define MTRRIOC_DEL_ENTRY 0x400c4d02u
#define MTRRIOC_GET_ENTRY 0xc0104d03u
#define MTRRIOC_KILL_ENTRY 0x400c4d04u
#define MTRRIOC_ADD_PAGE_ENTRY 0x400c4d05u
#define MTRRIOC_SET_PAGE_ENTRY 0x400c4d06u
#define MTRRIOC_DEL_PAGE_ENTRY 0x400c4d07u
#define MTRRIOC_GET_PAGE_ENTRY 0xc0104d08u
#define MTRRIOC_KILL_PAGE_ENTRY 0x400c4d09u

// The per-register counts hang off the seq_file's private pointer, which mtrr_open leaves null.
// The array is allocated by the first add, so with make false a null result means that this file
// has added nothing.
static unsigned int *file_counts(struct file *file, bool make) {
  auto *m = (struct seq_file *)file->private_data;
  if (!m->private_data && make) m->private_data = kcalloc(MTRR_MAX_VAR_RANGES, sizeof(unsigned int), GFP_KERNEL);
  return (unsigned int *)m->private_data;
}

// Returns the register number or a negative error. The count array is obtained before the register
// is touched, so running out of memory cannot leave a use that the close would not give back.
static int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, bool page, struct file *file) {
  unsigned int *fcount = file_counts(file, true);
  if (!fcount) return -ENOMEM;
  if (!page) {
    if ((base & 0xfff) || (size & 0xfff)) return -EINVAL;
    // The core works in 4 KiB pages: a base of 0xd0000000 bytes becomes page 0xd0000.
    base >>= 12;
    size >>= 12;
  }
  int reg = x86_mtrr_add_page_validated(base, size, type, true);
  if (reg >= 0) ++fcount[reg];
  return reg;
}

// The register holding exactly [base, base + size) in pages, or -1.
static int mtrr_find_register(unsigned long base, unsigned long size) {
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long lbase, lsize;
    u8 ltype;
    mtrr_backend->get_range(i, &lbase, &lsize, &ltype);
    if (lsize && lbase == base && lsize == size) return (int)i;
  }
  return -1;
}

// A use this file did not add is refused before anything is deleted.
static int mtrr_file_del(unsigned long base, unsigned long size, bool page, struct file *file) {
  unsigned int *fcount = file_counts(file, false);
  if (!page) {
    if ((base & 0xfff) || (size & 0xfff)) return -EINVAL;
    base >>= 12;
    size >>= 12;
  }
  // When nothing matches, reg stays -1 and x86_mtrr_del_page makes its own search and reports the
  // error.
  int reg = mtrr_find_register(base, size);
  if (reg >= 0 && (!fcount || !fcount[reg])) return -EINVAL;
  reg = x86_mtrr_del_page(reg, base, size);
  if (reg < 0) return reg;
  if (fcount && fcount[reg]) --fcount[reg];
  return reg;
}

// A number in any base at *p, moving *p past it; false when none is there.
static bool parse_number(char **p, unsigned long long *value) {
  char *start = *p;
  *value = simple_strtoull(start, p, 0);
  // An unmoved pointer is the one sign that no digits were there. Without this test "disable="
  // would read as 0 and delete register 0.
  return *p != start;
}

// "base=0x... size=0x... type=NAME" or "disable=N".
static ssize_t mtrr_write(struct file *file, const char __user *buf, size_t len, loff_t *) {
  char line[80];
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  // At most 79 bytes are taken, which leaves room for the terminator. A successful write still
  // reports the full len.
  size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
  if (_copy_from_user(line, buf, n)) return -EFAULT;
  line[n] = 0;
  // The newline that echo adds has to go, because the type name is compared with the whole rest of
  // the line.
  if (n && line[n - 1] == '\n') line[--n] = 0;

  char *ptr;
  if (!strncmp(line, "disable=", 8)) {
    unsigned long long reg;
    ptr = line + 8;
    // The upper limit keeps the cast to int exact and non-negative: 4294967296 would turn into
    // register 0, and 0xffffffff into -1, which x86_mtrr_del_page takes as a request to search.
    if (!parse_number(&ptr, &reg) || *skip_spaces(ptr) || reg > 0x7fffffffULL) return -EINVAL;
    // Lines work on the core's counts and leave the file's own alone, so a range added by a line
    // outlives the close.
    int err = x86_mtrr_del_page((int)reg, 0, 0);
    return err < 0 ? err : (ssize_t)len;
  }
  if (strncmp(line, "base=", 5)) return -EINVAL;
  unsigned long long base, size;
  ptr = line + 5;
  if (!parse_number(&ptr, &base)) return -EINVAL;
  ptr = skip_spaces(ptr);
  if (strncmp(ptr, "size=", 5)) return -EINVAL;
  ptr += 5;
  if (!parse_number(&ptr, &size)) return -EINVAL;
  if ((base & 0xfff) || (size & 0xfff)) return -EINVAL;
  ptr = skip_spaces(ptr);
  if (strncmp(ptr, "type=", 5)) return -EINVAL;
  ptr = skip_spaces(ptr + 5);
  for (unsigned int i = 0; i < MTRR_NUM_TYPES; i++) {
    if (strcmp(ptr, mtrr_type_name(i))) continue;
    // Page numbers must fit the core's page arithmetic.
    if ((base >> 12) > 0xffffffffULL || (size >> 12) > 0xffffffffULL) return -EINVAL;
    int err = x86_mtrr_add_page_validated((unsigned long)(base >> 12), (unsigned long)(size >> 12), i, true);
    return err < 0 ? err : (ssize_t)len;
  }
  return -EINVAL;
}

static long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  void __user *uarg = (void __user *)arg;
  struct mtrr_range_request r;
  struct mtrr_register_query q;
  bool query = cmd == MTRRIOC_GET_ENTRY || cmd == MTRRIOC_GET_PAGE_ENTRY;
  // The first switch fetches the argument and turns away unknown commands. The second one acts, so
  // its default case is reached by the two GET commands alone.
  switch (cmd) {
    case MTRRIOC_ADD_ENTRY: case MTRRIOC_SET_ENTRY: case MTRRIOC_DEL_ENTRY: case MTRRIOC_KILL_ENTRY:
    case MTRRIOC_ADD_PAGE_ENTRY: case MTRRIOC_SET_PAGE_ENTRY: case MTRRIOC_DEL_PAGE_ENTRY:
    case MTRRIOC_KILL_PAGE_ENTRY:
      if (_copy_from_user(&r, uarg, sizeof(r))) return -EFAULT;
      break;
    case MTRRIOC_GET_ENTRY: case MTRRIOC_GET_PAGE_ENTRY:
      if (_copy_from_user(&q, uarg, sizeof(q))) return -EFAULT;
      break;
    default: return -ENOTTY;
  }
  int err = 0;
  switch (cmd) {
    case MTRRIOC_ADD_ENTRY: err = mtrr_file_add(r.base, r.size, r.type, false, file); break;
    // SET passes increment as false, so a range already held keeps its count, and the use is not
    // charged to this file.
    case MTRRIOC_SET_ENTRY: err = x86_mtrr_add(r.base, r.size, r.type, false); break;
    case MTRRIOC_DEL_ENTRY: err = mtrr_file_del(r.base, r.size, false, file); break;
    // KILL passes -1 to have the core look the range up, and skips the check in mtrr_file_del that
    // this file added the use.
    case MTRRIOC_KILL_ENTRY: err = x86_mtrr_del(-1, r.base, r.size); break;
    case MTRRIOC_ADD_PAGE_ENTRY: err = mtrr_file_add(r.base, r.size, r.type, true, file); break;
    case MTRRIOC_SET_PAGE_ENTRY: err = x86_mtrr_add_page_validated(r.base, r.size, r.type, false); break;
    case MTRRIOC_DEL_PAGE_ENTRY: err = mtrr_file_del(r.base, r.size, true, file); break;
    case MTRRIOC_KILL_PAGE_ENTRY: err = x86_mtrr_del_page(-1, r.base, r.size); break;
    default: {
      if (q.regnum >= mtrr_variable_count) return -EINVAL;
      unsigned long base, size;
      u8 type;
      mtrr_backend->get_range(q.regnum, &base, &size, &type);
      // Ranges reaching 4 GiB cannot be told in 32-bit fields.
      if (base + size - 1 >= (1ul << 20) || size >= (1ul << 20)) {
        // The limit is 2^20 pages of 4 KiB, and it holds for the page form too. An empty register
        // at base 0 also lands here, since 0 + 0 - 1 wraps to the largest value.
        q.base = q.size = q.type = 0;
      } else {
        bool page = cmd == MTRRIOC_GET_PAGE_ENTRY;
        q.base = page ? (u32)base : (u32)(base << 12);
        q.size = page ? (u32)size : (u32)(size << 12);
        q.type = type;
      }
      break;
    }
  }
  // An add returns its register here, so one that lands in register 1 makes the ioctl return 1,
  // and one in register 0 returns 0.
  if (err) return err;
  if (query && _copy_to_user(uarg, &q, sizeof(q))) return -EFAULT;
  return 0;
}

static int mtrr_seq_show(struct seq_file *seq, void *) {
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long base, size;
    u8 type;
    mtrr_backend->get_range(i, &base, &size, &type);
    if (!size) {
      // Reading the file has a side effect: the count of an empty register is reset to zero.
      mtrr_usage_table[i] = 0;
      continue;
    }
    char factor = 'K';
    // Pages times four gives KiB, so 16 pages show as 64KB. From 256 pages on the size is shown in
    // whole MiB, rounded down: 0x1000 pages give 16MB.
    unsigned long shown = size << 2;
    if (size >= 256) {
      factor = 'M';
      shown = size >> 8;
    }
    seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", i, base, base >> 8, shown,
               factor, mtrr_usage_table[i], mtrr_type_name(type));
  }
  return 0;
}

static int mtrr_open(struct inode *inode, struct file *file) {
  // These checks let the other handlers call mtrr_backend->get_range without testing for null.
  if (!mtrr_backend) return -EIO;
  if (!mtrr_backend->get_range) return -ENXIO;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  return single_open(file, mtrr_seq_show, nullptr);
}

static int mtrr_close(struct inode *inode, struct file *file) {
  unsigned int *fcount = file_counts(file, false);
  if (fcount) {
    // Each pass gives back one use, and the core empties the register when its count reaches zero.
    // This has to come before single_release, which frees the seq_file that holds the counts.
    for (unsigned int i = 0; i < mtrr_variable_count; i++)
      for (; fcount[i]; fcount[i]--) x86_mtrr_del_page((int)i, 0, 0);
    kfree(fcount);
    ((struct seq_file *)file->private_data)->private_data = nullptr;
  }
  return single_release(inode, file);
}

static const struct proc_entry_ops mtrr_proc_ops = {
    .proc_open = mtrr_open,
    .proc_read = seq_read,
    .proc_write = mtrr_write,
    .proc_lseek = seq_lseek,
    .proc_release = mtrr_close,
    .proc_ioctl = mtrr_ioctl,
};

static int __init mtrr_if_init(void) {
  if (!boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
      !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
    return -ENODEV;
  // The entry appears even if start-up chose no back-end; opening it then fails with -EIO. The
  // mode allows reading by everyone, but mtrr_open asks for CAP_SYS_ADMIN even for that.
  proc_create("mtrr", 0644, nullptr, &mtrr_proc_ops);
  return 0;
}
arch_initcall(mtrr_if_init);
