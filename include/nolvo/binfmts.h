// Program execution: the record that carries a pending exec from the
// system call to a format's loader, the registry of executable formats,
// and the argument-area services the loaders use.
#pragma once

#include "nolvo/list.h"
#include "nolvo/read_write.h"
#include "nolvo/types.h"

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct vm_area_struct;

// The strings' top: one pointer below the end of user space.
constexpr unsigned long EXEC_STACK_TOP = 0xc0000000UL;
constexpr unsigned long EXEC_ARG_TOP = EXEC_STACK_TOP - sizeof(u32);
// The longest argument or environment string, with its terminating zero.
constexpr unsigned long EXEC_MAX_ARG_STRLEN = 0x20000UL;
// How many format searches an interpreter chain may use.
constexpr int EXEC_MAX_SEARCHES = 6;

// The personality bit that makes readable mappings executable.
constexpr unsigned int EXEC_READ_IMPLIES_EXEC = 0x400000u;

// Bits of `bprm::flag_bits`.
enum : u32 {
  BPRM_HAS_EXEC_FD = 0x1,      // hand the executable to the interpreter as a descriptor
  BPRM_EXEC_FD_CREDS = 0x2,    // credentials come from `executable`
  BPRM_SECURE_EXEC = 0x4,      // the new image runs with raised privileges
  BPRM_PAST_NO_RETURN = 0x8,   // the old image is gone
};
// Bits of `bprm::unsafe`.
enum : u32 { BPRM_UNSAFE_SHARED_FS = 0x1, BPRM_UNSAFE_TRACED = 0x2, BPRM_UNSAFE_NO_NEW_PRIVS = 0x4 };
// Bits of `bprm::interp_flags`.
enum : u32 { BINPRM_ENFORCE_NONDUMP = 0x1, BINPRM_PATH_INACCESSIBLE = 0x4 };

struct bprm {
  struct vm_area_struct *stack_area;
  u32 stack_pages;             // pages of the stack charged to the caller's space
  struct mm_struct *mm;        // owned until the image commit installs it
  unsigned long p;             // lowest used byte of the argument area
  unsigned long arg_floor;     // the strings may not go below this
  u32 flag_bits;               // BPRM_*
  struct file *executable;
  struct file *interpreter;    // set by a loader that wants another file run
  struct file *file;           // being executed; writes to it are denied
  struct cred *cred;           // the new credentials until committed
  u32 unsafe;                  // BPRM_UNSAFE_*
  u32 personality_clear;
  int argc, envc;
  const char *filename;        // as given, or `fd_path`
  const char *interp;          // the file really executed
  char *fd_path;               // "/dev/fd/N[/name]", allocated
  u32 interp_flags;            // BINPRM_*
  int exec_fd;
  unsigned long loader;
  unsigned long exec_pos;      // where the copied file name lies
  unsigned long stack_rlimit[2];  // soft, hard
  char buf[256];
};

struct binfmt {
  struct list_head link;
  struct module *module;
  int (*load_program)(struct bprm *bprm);
  int (*load_library)(struct file *file);
  int (*dump_core)(void *params);
  unsigned long min_core_size;
};

void __register_binfmt(struct binfmt *fmt, int insert);
static inline void register_binfmt(struct binfmt *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(struct binfmt *fmt);

// The argument area's size for a soft stack limit.
unsigned long exec_arg_limit(unsigned long stack_soft);

// A new record for dfd/name with its address space and one-page stack, or an error pointer.
struct bprm *bprm_create(int dfd, struct filename *name);
void bprm_free(struct bprm *bprm);
// Sets `arg_floor` from the counts: 0 or -E2BIG.
int bprm_set_arg_floor(struct bprm *bprm);
// Counts a user pointer array (null counts 0): the count or a negative error.
int exec_count_user_strings(const char __user *const __user *array);
// Copies count user strings from the last to the first below `p`.
int exec_copy_user_strings(int count, const char __user *const __user *array, struct bprm *bprm);
int copy_string_kernel(const char *text, struct bprm *bprm);
// Copies count kernel strings from the last to the first below `p`, with
// the fatal-signal check before and a reschedule point after each.
int exec_copy_kernel_strings(int count, const char *const *array, struct bprm *bprm);
int remove_arg_zero(struct bprm *bprm);
int bprm_change_interp(const char *name, struct bprm *bprm);

struct file *open_exec(const char *name);
// Opens dfd/name for execution with the exec call's flags.
struct file *exec_file_open(int dfd, struct filename *name, int flags);
void exec_file_release(struct file *file);
// Asks each format in turn: the loader's result, -8 or -2.
int exec_format_search(struct bprm *bprm);

// The caller's space stops seeing the new stack's pages.
void bprm_uncharge_stack(struct bprm *bprm);

// Committing the new image, in the loader's order: the point of no return
// (0 or an error; afterwards the exec kills the task on failure), the new
// space's layout (releases the exec locks), the stack placed below
// stack_top with the executable-stack request (0 default, 1 off, 2 on).
int begin_new_exec(struct bprm *bprm);
void setup_new_exec(struct bprm *bprm);
int setup_arg_pages(struct bprm *bprm, unsigned long stack_top, int executable_stack);

// The commit's neighbours: marks the image not dumpable when the caller may
// not read a file of it; the format the current space remembers; the
// stack limit taken from the record.
void would_dump(struct bprm *bprm, struct file *file);
void set_binfmt(struct binfmt *fmt);
void finalize_exec(struct bprm *bprm);

int exec_from_kernel(const char *filename, const char *const *argv, const char *const *envp);
