// The ELF loader's checks, on variants of one small program written to
// files: the file header's refusals (-8), the program-header table's size
// rules, the interpreter's name and file (-8, -5, its open error) and its
// headers (-80), and the stack request of PT_GNU_STACK.
#include "call_scene.h"
#include "nolvo/binfmt_elf.h"
#include "nolvo/binfmts.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/read_write.h"
#include "nolvo/string.h"

using call_scene::scene;
using file_fixture::syscall;

namespace {

enum : unsigned long { NR_WRITE = 4, NR_OPEN = 5, NR_CLOSE = 6 };

// A program: the header, three program headers at 52 (an interpreter
// name at 200 when asked for), 256 bytes in all.
struct image {
  struct elf32_hdr hdr;
  struct elf32_phdr ph[3];
  u8 rest[256 - 52 - 96];
};
static_assert(sizeof(image) == 256);

image good_image() {
  image im = {};
  memcpy(im.hdr.e_ident, "\x7f" "ELF\x01\x01\x01", 7);
  im.hdr.e_type = ET_EXEC;
  im.hdr.e_machine = EM_386;
  im.hdr.e_entry = 0x8048000;
  im.hdr.e_phoff = 52;
  im.hdr.e_ehsize = 52;
  im.hdr.e_phentsize = 32;
  im.hdr.e_phnum = 3;
  im.ph[0] = {PT_LOAD, 0, 0x8048000, 0, 256, 256, PF_R | PF_X, 0x1000};
  im.ph[1] = {0x6474e550, 0, 0, 0, 0, 0, 0, 0};  // another type: ignored
  im.ph[2] = {PT_GNU_STACK, 0, 0, 0, 0, 0, PF_R | PF_W, 16};
  return im;
}

// Places an interpreter name (with n bytes counted) in the image's third header.
void with_interp(image &im, const char *name, u32 n) {
  im.ph[2] = {PT_INTERP, 200, 0, 0, n, n, PF_R, 1};
  memcpy((u8 *)&im + 200, name, strlen(name) + 1);
}

bool put_file(scene &s, const char *name, const void *data, size_t n) {
  long fd = syscall(NR_OPEN, s.str(name), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd < 0) return false;
  unsigned long buf = s.area(n);
  memcpy(&s.at<u8>(buf), data, n);
  long w = syscall(NR_WRITE, (unsigned long)fd, buf, n);
  syscall(NR_CLOSE, (unsigned long)fd);
  toyfs::let_releases_run();
  return w == (long)n;
}

int no_map(struct file *file, struct vm_area_struct *area) { return -ENODEV; }

// elf_prepare on the file: its result and the stack request.  Toy files
// have no mapping slot; the program's open file gets one (with a mappable
// file as the only difference), unless asked not to.
int prepare(const char *path, elf_stack_request *stack, bool *has_interp, bool mappable = true) {
  struct bprm b = {};
  b.file = open_exec(path);
  if (IS_ERR(b.file)) return (int)PTR_ERR(b.file);
  static struct file_ops with_map;
  const struct file_ops *own = b.file->f_op;
  with_map = *own;
  with_map.mmap = no_map;
  if (mappable) b.file->f_op = &with_map;
  loff_t pos = 0;
  kernel_read(b.file, b.buf, sizeof(b.buf), &pos);
  struct elf_load_state st;
  int ret = elf_prepare(&b, &st);
  if (!ret) {
    *stack = st.stack;
    *has_interp = st.interp != nullptr;
    elf_state_release(&st);
  }
  b.file->f_op = own;
  exec_file_release(b.file);
  return ret;
}

void t_checks(struct ktest *t) {
  scene s(t);
  KT_ASSERT_TRUE(t, s);
  image good = good_image();
  KT_ASSERT_TRUE(t, put_file(s, "/good", &good, sizeof(good)));
  static const char text[64] = "#!/bin/sh\necho a text longer than an ELF header is\n";
  KT_ASSERT_TRUE(t, put_file(s, "/text", text, sizeof(text)));
  KT_ASSERT_TRUE(t, put_file(s, "/short", text, 10));
  image bad_interp_ph = good;
  bad_interp_ph.hdr.e_phentsize = 40;
  KT_ASSERT_TRUE(t, put_file(s, "/badph", &bad_interp_ph, sizeof(bad_interp_ph)));

  struct check_case {
    const char *what;
    void (*change)(image &);
    int result;
    elf_stack_request stack;
    bool interp;
  };
  static const check_case cases[] = {
      {"good", [](image &) {}, 0, elf_stack_request::disable, false},
      {"bad magic", [](image &im) { im.hdr.e_ident[1] = 'e'; }, -ENOEXEC},
      {"relocatable type", [](image &im) { im.hdr.e_type = 1; }, -ENOEXEC},
      {"position independent", [](image &im) { im.hdr.e_type = ET_DYN; }, 0, elf_stack_request::disable},
      {"80486", [](image &im) { im.hdr.e_machine = EM_486; }, 0, elf_stack_request::disable},
      {"x86-64", [](image &im) { im.hdr.e_machine = 62; }, -ENOEXEC},
      {"header entry size 56", [](image &im) { im.hdr.e_phentsize = 56; }, -ENOEXEC},
      {"no headers", [](image &im) { im.hdr.e_phnum = 0; }, -ENOEXEC},
      {"129 headers", [](image &im) { im.hdr.e_phnum = 129; }, -ENOEXEC},
      {"table past the end", [](image &im) { im.hdr.e_phoff = 240; }, -ENOEXEC},
      {"no stack header", [](image &im) { im.ph[2].p_type = 0; }, 0, elf_stack_request::none},
      {"executable stack", [](image &im) { im.ph[2].p_flags |= PF_X; }, 0, elf_stack_request::enable},
      {"last stack header wins",
       [](image &im) { im.ph[1] = {PT_GNU_STACK, 0, 0, 0, 0, 0, PF_X, 0}; }, 0, elf_stack_request::disable},
      {"interpreter", [](image &im) { with_interp(im, "/good", 6); }, 0, elf_stack_request::none, true},
      {"interpreter name of 1 byte", [](image &im) { with_interp(im, "", 1); }, -ENOEXEC},
      {"interpreter name of 4097 bytes", [](image &im) { with_interp(im, "/good", 4097); }, -ENOEXEC},
      {"interpreter name unterminated", [](image &im) { with_interp(im, "/good", 5); }, -ENOEXEC},
      {"interpreter name past the end",
       [](image &im) { with_interp(im, "/good", 6); im.ph[2].p_offset = 252; }, -EIO},
      {"missing interpreter", [](image &im) { with_interp(im, "/none", 6); }, -ENOENT},
      {"interpreter not ELF", [](image &im) { with_interp(im, "/text", 6); }, -ELIBBAD},
      {"interpreter shorter than a header", [](image &im) { with_interp(im, "/short", 7); }, -EIO},
      {"interpreter headers bad", [](image &im) { with_interp(im, "/badph", 7); }, -ELIBBAD},
  };
  for (const check_case &c : cases) {
    image im = good;
    c.change(im);
    KT_ASSERT_TRUE(t, put_file(s, "/v", &im, sizeof(im)));
    elf_stack_request stack = elf_stack_request::none;
    bool interp = false;
    int r = prepare("/v", &stack, &interp);
    if (r != c.result) {
      KT_FAIL(t, "%s: %d, expected %d", c.what, r, c.result);
      continue;
    }
    if (!r && (stack != c.stack || interp != c.interp))
      KT_FAIL(t, "%s: stack %d interpreter %d", c.what, (int)stack, interp);
  }
  // A file that cannot be mapped is not a program this loader runs.
  elf_stack_request stack;
  bool interp;
  KT_EXPECT_EQ(t, prepare("/good", &stack, &interp, false), -ENOEXEC);
  // Every file was given back: the variants can still be written.
  KT_EXPECT_TRUE(t, put_file(s, "/good", &good, sizeof(good)));
}

const struct ktest_case binfmt_elf_cases[] = {
    KTEST_CASE(t_checks),
};

} // namespace

KTEST_SUITE(binfmt_elf, binfmt_elf_cases);
