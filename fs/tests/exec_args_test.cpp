// Program execution, the part before a loader: the argument-area limit,
// the strings' layout in the new stack (arguments first, then the
// environment, the file name and four unused top bytes), an array of
// strings across a page boundary, the length and
// floor limits, dropping the first argument, and the format search with
// its one module request for unknown binary files.
#include "nolvo/kernel.h"
#include "nolvo/binfmts.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/kmod.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/namei.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/string.h"
#include "nolvo/user_pages.h"
#include "nolvo/vmalloc.h"

namespace {

void t_arg_limit_table(struct ktest *t) {
  struct limit_case {
    unsigned long stack_soft, limit;
  };
  static const limit_case cases[] = {
      {8UL << 20, 2UL << 20}, {RLIM_INFINITY, 6UL << 20}, {256UL << 10, 128UL << 10},
      {0, 128UL << 10},       {24UL << 20, 6UL << 20},    {(512UL << 10) + 7, (128UL << 10) + 1},
  };
  for (const limit_case &c : cases) KT_EXPECT_EQ(t, exec_arg_limit(c.stack_soft), c.limit);
}

// A record for "/prog" with the given soft stack limit and counts, its floor set.
struct bprm *record(struct ktest *t, unsigned long stack_soft, int argc, int envc) {
  struct filename *name = name_copy_from_kernel("/prog");
  if (IS_ERR(name)) return nullptr;
  struct bprm *bprm = bprm_create(AT_FDCWD, name);
  filename_release(name);
  if (IS_ERR(bprm)) {
    KT_FAIL(t, "bprm_create: %ld", PTR_ERR(bprm));
    return nullptr;
  }
  bprm->filename = bprm->interp = "/prog";
  bprm->stack_rlimit[0] = stack_soft;
  bprm->argc = argc;
  bprm->envc = envc;
  KT_EXPECT_EQ(t, bprm_set_arg_floor(bprm), 0);
  return bprm;
}

int read_stack(struct bprm *bprm, unsigned long addr, void *buf, int len) {
  return remote_vm_access_by_mm(bprm->mm, addr, buf, len, GET_FORCE);
}

void t_record_and_layout(struct ktest *t) {
  struct bprm *bprm = record(t, 8UL << 20, 2, 1);
  KT_ASSERT_TRUE(t, bprm);
  KT_EXPECT_EQ(t, bprm->p, 0xbffffffcUL);
  KT_EXPECT_EQ(t, bprm->stack_area->start, 0xbffff000UL);
  KT_EXPECT_EQ(t, bprm->stack_area->flags, 0x100173UL | 0x18000UL);
  KT_EXPECT_EQ(t, bprm->arg_floor, 0xbffffffcUL + 12 - (2UL << 20));
  // In the exec order: file name, environment from the last, arguments from the last.
  static const char *const strings[] = {"/prog", "E=1", "bb", "a"};
  for (const char *s : strings) KT_ASSERT_EQ(t, copy_string_kernel(s, bprm), 0);
  // The literal's own terminator is the last of the four top bytes.
  static const char expect[] = "a\0bb\0E=1\0/prog\0\0\0\0";
  char got[sizeof(expect)];
  KT_EXPECT_EQ(t, 0xc0000000UL - bprm->p, sizeof(expect));
  KT_ASSERT_EQ(t, read_stack(bprm, bprm->p, got, (int)sizeof(expect)), (int)sizeof(expect));
  KT_EXPECT_MEMEQ(t, got, expect, sizeof(expect));

  // Dropping the first argument leaves p at the second.
  KT_EXPECT_EQ(t, remove_arg_zero(bprm), 0);
  KT_EXPECT_EQ(t, bprm->argc, 1);
  KT_EXPECT_EQ(t, 0xc0000000UL - bprm->p, sizeof(expect) - 2);
  bprm->argc = 0;
  unsigned long p = bprm->p;
  KT_EXPECT_EQ(t, remove_arg_zero(bprm), 0);
  KT_EXPECT_EQ(t, bprm->p, p);
  bprm_free(bprm);
}

void t_string_arrays(struct ktest *t) {
  // An array of strings goes below p from its last string to its first:
  // the last two share the top page, the first runs across into the page
  // below; the stack reads back in order.
  static char a[3001], b[2001];
  memset(a, 'a', sizeof(a) - 1);
  memset(b, 'b', sizeof(b) - 1);
  static const char *const array[] = {a, b, "c=3"};
  struct bprm *bprm = record(t, 8UL << 20, 3, 0);
  KT_ASSERT_TRUE(t, bprm);
  KT_ASSERT_EQ(t, exec_copy_kernel_strings(3, array, bprm), 0);
  const unsigned long total = sizeof(a) + sizeof(b) + 4;
  KT_EXPECT_EQ(t, bprm->p, 0xbffffffcUL - total);
  KT_EXPECT_LT(t, bprm->p, 0xbffff000UL);
  KT_EXPECT_GT(t, bprm->p + sizeof(a), 0xbffff000UL);
  static char got[sizeof(a) + sizeof(b) + 4], expect[sizeof(got)];
  memcpy(expect, a, sizeof(a));
  memcpy(expect + sizeof(a), b, sizeof(b));
  memcpy(expect + sizeof(a) + sizeof(b), "c=3", 4);
  KT_ASSERT_EQ(t, read_stack(bprm, bprm->p, got, (int)total), (int)total);
  KT_EXPECT_MEMEQ(t, got, expect, total);
  // A string past the floor stops the array with -E2BIG.
  bprm->arg_floor = bprm->p - 3;
  KT_EXPECT_EQ(t, exec_copy_kernel_strings(3, array, bprm), -E2BIG);
  bprm_free(bprm);
}

void t_string_limits(struct ktest *t) {
  // A string of 131072 bytes with its zero fits, one more is refused; it
  // spans pages, so the stack grows below its first page and the caller's
  // space is charged for it while the record lives.
  char *text = (char *)vmalloc(EXEC_MAX_ARG_STRLEN + 1);
  KT_ASSERT_TRUE(t, text);
  memset(text, 'x', EXEC_MAX_ARG_STRLEN);
  text[EXEC_MAX_ARG_STRLEN] = 0;
  struct bprm *bprm = record(t, 8UL << 20, 1, 0);
  if (bprm) {
    long anon = current_task->mm ? (long)get_mm_counter(current_task->mm, MM_ANONPAGES) : 0;
    KT_EXPECT_EQ(t, copy_string_kernel(text, bprm), -E2BIG);
    text[EXEC_MAX_ARG_STRLEN - 1] = 0;
    KT_EXPECT_EQ(t, copy_string_kernel(text, bprm), 0);
    KT_EXPECT_EQ(t, bprm->p, 0xbffffffcUL - EXEC_MAX_ARG_STRLEN);
    KT_EXPECT_LE(t, bprm->stack_area->start, bprm->p);
    if (current_task->mm)
      KT_EXPECT_EQ(t, (long)get_mm_counter(current_task->mm, MM_ANONPAGES) - anon, (long)bprm->stack_pages);
    char edge[2];
    KT_EXPECT_EQ(t, read_stack(bprm, bprm->p + EXEC_MAX_ARG_STRLEN - 2, edge, 2), 2);
    KT_EXPECT_EQ(t, edge[0], 'x');
    KT_EXPECT_EQ(t, edge[1], 0);
    bprm_free(bprm);
  }
  // With a 256 KiB stack limit the area is 128 KiB: two 64 KiB strings do not fit.
  bprm = record(t, 256UL << 10, 2, 0);
  if (bprm) {
    text[0x10000 - 1] = 0;
    KT_EXPECT_EQ(t, copy_string_kernel(text, bprm), 0);
    KT_EXPECT_EQ(t, copy_string_kernel(text, bprm), -E2BIG);
    bprm_free(bprm);
  }
  // Pointer space as large as the area.
  bprm = record(t, 0, 0, 0);
  if (bprm) {
    bprm->envc = 0x20000 / 4 - 1;
    KT_EXPECT_EQ(t, bprm_set_arg_floor(bprm), -E2BIG);
    bprm->envc--;
    KT_EXPECT_EQ(t, bprm_set_arg_floor(bprm), 0);
    bprm_free(bprm);
  }
  vfree(text);
}

// ---- the format search ----

int calls[3], answers[3];
bool commit_in_first;
int requests;
char last_request[32];

int load(int i, struct bprm *bprm) {
  calls[i]++;
  if (i == 0 && commit_in_first) bprm->flag_bits |= BPRM_PAST_NO_RETURN;
  return answers[i];
}
int load0(struct bprm *bprm) { return load(0, bprm); }
int load1(struct bprm *bprm) { return load(1, bprm); }
int count_requests(const char *name) {
  requests++;
  strscpy(last_request, name, sizeof(last_request));
  return answers[2];
}

struct binfmt fmt0 = {.link = {}, .module = nullptr, .load_program = load0, .load_library = nullptr,
                      .dump_core = nullptr, .min_core_size = 0};
struct binfmt fmt1 = {.link = {}, .module = nullptr, .load_program = load1, .load_library = nullptr,
                      .dump_core = nullptr, .min_core_size = 0};

void t_format_search(struct ktest *t) {
  struct search_case {
    const char *head;   // first four bytes
    int a0, a1, req;    // answers of the two formats and the module request
    bool commit;
    int result, calls0, calls1, requests;
  };
  static const search_case cases[] = {
      {"abc\t", -ENOEXEC, -ENOEXEC, 0, false, -ENOEXEC, 1, 1, 0},  // printable: no request
      {"\x7f" "ELF", -ENOEXEC, -ENOEXEC, 0, false, -ENOEXEC, 2, 2, 1},  // request, second walk
      {"\x7f" "ELF", -ENOEXEC, -ENOEXEC, -2, false, -ENOEXEC, 1, 1, 1}, // request fails
      {"\x7f" "ELF", -EACCES, -ENOEXEC, 0, false, -EACCES, 1, 0, 0},    // a real error stops
      {"\x7f" "ELF", -ENOEXEC, 0, 0, false, 0, 1, 1, 0},               // accepted
      {"\x7f" "ELF", -ENOEXEC, -ENOEXEC, 0, true, -ENOEXEC, 1, 0, 0},   // committed: stop
  };
  __register_binfmt(&fmt1, 1);
  __register_binfmt(&fmt0, 1);
  request_module_hook = count_requests;
  struct bprm bprm = {};
  for (const search_case &c : cases) {
    memset(calls, 0, sizeof(calls));
    requests = 0;
    answers[0] = c.a0;
    answers[1] = c.a1;
    answers[2] = c.req;
    commit_in_first = c.commit;
    bprm.flag_bits = 0;
    memcpy(bprm.buf, c.head, 4);
    int ret = exec_format_search(&bprm);
    KT_EXPECT_EQ(t, ret, c.result);
    KT_EXPECT_EQ(t, calls[0], c.calls0);
    KT_EXPECT_EQ(t, calls[1], c.calls1);
    KT_EXPECT_EQ(t, requests, c.requests);
  }
  KT_EXPECT_STREQ(t, last_request, "binfmt-464c");
  request_module_hook = nullptr;
  unregister_binfmt(&fmt0);
  unregister_binfmt(&fmt1);
}

void t_open_flags(struct ktest *t) {
  struct filename *name = name_copy_from_kernel("/");
  KT_ASSERT_TRUE(t, !IS_ERR(name));
  KT_EXPECT_EQ(t, PTR_ERR(exec_file_open(AT_FDCWD, name, 0x200)), -EINVAL);
  KT_EXPECT_EQ(t, PTR_ERR(exec_file_open(AT_FDCWD, name, 0)), -EACCES);  // a directory
  filename_release(name);
}

const struct ktest_case exec_args_cases[] = {
    KTEST_CASE(t_arg_limit_table),
    KTEST_CASE(t_record_and_layout),
    KTEST_CASE(t_string_arrays),
    KTEST_CASE(t_string_limits),
    KTEST_CASE(t_format_search),
    KTEST_CASE(t_open_flags),
};

} // namespace

KTEST_SUITE(exec_args, exec_args_cases);
