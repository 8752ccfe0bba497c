// /sys/kernel read and written through a kernel mount of sysfs (the text
// files, the helper path's length limit and newline, the crash-size
// parser, the notes walked as ELF notes), and the address classifiers and
// exception-table search over core, start-up and module text.
#include "nolvo/kernel.h"
#include "nolvo/capability.h"
#include "nolvo/crash_core.h"
#include "nolvo/err.h"
#include "nolvo/extable.h"
#include "nolvo/fcntl.h"
#include "nolvo/file.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/mount.h"
#include "nolvo/mutex.h"
#include "nolvo/startup.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/text_address.h"
#include "nolvo/version.h"
#include "nolvo/x86/unwind.h"
#include "../module/internal.h"
#include "../../fs/kernfs/tests/kernfs_fixture.h"

using namespace kernfs_fixture;

extern "C" char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

namespace {

char text[4096];

void t_text_files(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char want[64];
  struct {
    const char *path;
    const char *want;
  } cases[] = {
      {"kernel/fscaps", file_capabilities_on ? "1\n" : "0\n"},
      {"kernel/kexec_loaded", "0\n"},
      {"kernel/kexec_crash_loaded", "0\n"},
      {"kernel/kexec_crash_size", "0\n"},
      {"kernel/uevent_helper", nullptr},
      {"kernel/vmcoreinfo", nullptr},
  };
  for (auto &c : cases) {
    ssize_t n = read_text(s.mnt, c.path, text, sizeof(text));
    KT_EXPECT_GT(t, n, 0);
    if (c.want) KT_EXPECT_STREQ(t, text, c.want);
  }
  snprintf(want, sizeof(want), "%s\n", uevent_helper);
  read_text(s.mnt, "kernel/uevent_helper", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, want);
  snprintf(want, sizeof(want), "0x%08x 1024\n", (unsigned int)paddr_vmcoreinfo_note());
  read_text(s.mnt, "kernel/vmcoreinfo", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, want);
  snprintf(want, sizeof(want), "%llu\n", (unsigned long long)uevent_seqnum);
  read_text(s.mnt, "kernel/uevent_seqnum", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, want);
  // The numbers of a file nobody may write stay as they are.
  expect_open(t, s.mnt, "kernel/uevent_seqnum", O_WRONLY, -EACCES);
}

void t_writes(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  char saved[UEVENT_HELPER_PATH_LEN];
  strscpy(saved, uevent_helper, sizeof(saved));
  static char long_path[257];
  memset(long_path, 'x', 256);
  struct {
    const char *file, *text;
    size_t len;
    ssize_t ret;
    const char *stored;  // the helper path afterwards (null: unchecked)
  } cases[] = {
      {"kernel/uevent_helper", "/sbin/mdev\n", 11, 11, "/sbin/mdev"},
      {"kernel/uevent_helper", "/bin/hp", 7, 7, "/bin/hp"},
      {"kernel/uevent_helper", long_path, 256, -ENOENT, "/bin/hp"},
      {"kernel/uevent_helper", long_path, 255, 255, nullptr},
      {"kernel/uevent_helper", "\n", 1, 1, ""},
      {"kernel/kexec_crash_size", "0", 1, 1, nullptr},
      {"kernel/kexec_crash_size", "0x0\n", 4, 4, nullptr},
      {"kernel/kexec_crash_size", "4096", 4, -EINVAL, nullptr},
      {"kernel/kexec_crash_size", "ten", 3, -EINVAL, nullptr},
  };
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, write_file(s.mnt, c.file, c.text, c.len), c.ret);
    if (c.stored) KT_EXPECT_STREQ(t, uevent_helper, c.stored);
  }
  KT_EXPECT_EQ(t, strlen(uevent_helper), 0u);  // the newline-only write left it empty
  write_file(s.mnt, "kernel/uevent_helper", long_path, 255);
  KT_EXPECT_EQ(t, strlen(uevent_helper), 255u);
  strscpy(uevent_helper, saved, sizeof(uevent_helper));
}

// The notes file holds whole ELF notes: the version code, the build salt
// and a 20-byte build identifier, and nothing after the last one.
void t_notes(struct ktest *t) {
  sysfs_mount s;
  KT_ASSERT_TRUE(t, !IS_ERR(s.mnt));
  struct file *f = open(s.mnt, "kernel/notes", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  static u8 raw[512];
  ssize_t n = read_at(f, (char *)raw, sizeof(raw), 0);
  KT_EXPECT_EQ(t, read_at(f, (char *)raw + 400, 16, n), 0);
  u8 tail[8];
  KT_EXPECT_EQ(t, read_at(f, (char *)tail, sizeof(tail), n - 4), 4);
  KT_EXPECT_MEMEQ(t, tail, raw + n - 4, 4);
  close(f);
  KT_ASSERT_GE(t, n, 12);
  bool version = false, salt = false, build_id = false;
  ssize_t at = 0;
  while (at + 12 <= n) {
    u32 h[3];
    memcpy(h, raw + at, sizeof(h));
    const char *name = (const char *)raw + at + 12;
    ssize_t next = at + 12 + (ssize_t)ALIGN_UP(h[0], 4) + (ssize_t)ALIGN_UP(h[1], 4);
    if (!KT_EXPECT_LE(t, next, n)) break;
    u32 word = 0;
    memcpy(&word, name + ALIGN_UP(h[0], 4), h[1] < 4 ? h[1] : 4);
    if (!strcmp(name, "Nolvo") && h[2] == 0 && h[1] == 4 && word == NOLVO_VERSION_CODE) version = true;
    if (!strcmp(name, "Nolvo") && h[2] == 0x100 && h[1] == 1 && word == 0) salt = true;
    if (!strcmp(name, "GNU") && h[2] == 3 && h[1] == 20) build_id = true;
    at = next;
  }
  KT_EXPECT_EQ(t, at, n);
  KT_EXPECT_TRUE(t, version);
  KT_EXPECT_TRUE(t, salt);
  KT_EXPECT_TRUE(t, build_id);
}

int plain_data = 5;

// Which classifiers accept an address, before and after start-up ends.
void t_classify(struct ktest *t) {
  static char bss_buffer[16];
  struct {
    const char *what;
    unsigned long addr;
    bool core, init, data, text, init_or_text, or_module;  // while starting
    bool core_after, text_after, init_or_text_after;        // system running
  } cases[] = {
      {"core text", (unsigned long)&t_classify, true, false, false, true, true, true, true, true, true},
      {"last text byte", (unsigned long)_etext - 1, true, false, false, true, true, true, true, true, true},
      {"end of text", (unsigned long)_etext, false, false, false, false, false, false, false, false, false},
      {"start-up text", (unsigned long)_sinittext, true, true, false, true, true, true, false, false, true},
      {"data", (unsigned long)&plain_data, false, false, true, false, false, false, false, false, false},
      {"zeroed data", (unsigned long)bss_buffer, false, false, false, false, false, false, false, false, false},
      {"user address", 0x08048000ul, false, false, false, false, false, false, false, false, false},
  };
  enum system_states saved = system_state;
  for (auto &c : cases) {
    ktest_note("%s", c.what);
    KT_EXPECT_EQ(t, kernel_core_text_contains(c.addr), c.core);
    KT_EXPECT_EQ(t, init_text_contains(c.addr), c.init);
    KT_EXPECT_EQ(t, kernel_data_contains(c.addr), c.data);
    KT_EXPECT_EQ(t, kernel_text_address_check(c.addr), c.text);
    KT_EXPECT_EQ(t, kernel_text_or_init_address(c.addr) != 0, c.init_or_text);
    KT_EXPECT_EQ(t, kernel_or_module_text(c.addr), c.or_module);
    WRITE_ONCE(system_state, SYSTEM_RUNNING);
    bool core = kernel_core_text_contains(c.addr), text = kernel_text_address_check(c.addr);
    bool init_or_text = kernel_text_or_init_address(c.addr) != 0, init = init_text_contains(c.addr);
    WRITE_ONCE(system_state, saved);
    KT_EXPECT_EQ(t, core, c.core_after);
    KT_EXPECT_EQ(t, text, c.text_after);
    KT_EXPECT_EQ(t, init_or_text, c.init_or_text_after);
    KT_EXPECT_EQ(t, init, c.init);
  }
}

// A module whose code lies in a buffer: its text counts as module text, and
// a fault in it is fixed up from the module's own table once the kernel's
// table has missed.
void t_module_text(struct ktest *t) {
  static u8 code[4096] __aligned(4096);
  static struct module mod;
  static struct extable_entry table[1];
  memset(&mod, 0, sizeof(mod));
  strscpy(mod.name, "fake_text", sizeof(mod.name));
  mod.state = MODULE_STATE_LIVE;
  mod.core.base = code;
  mod.core.size = sizeof(code);
  mod.core.text_size = 2048;
  mod.core.mod = &mod;
  unsigned long insn = (unsigned long)code + 100, fixup = (unsigned long)code + 200;
  table[0].insn = (s32)(insn - (unsigned long)&table[0].insn);
  table[0].fixup = (s32)(fixup - (unsigned long)&table[0].fixup);
  table[0].handler = 0;
  mod.extable = table;
  mod.num_exentries = 1;

  unsigned long kernel_insn = ex_insn_addr(__start___ex_table);
  KT_EXPECT_FALSE(t, kernel_text_address_check(insn));
  KT_EXPECT_TRUE(t, search_all_exception_tables(insn) == nullptr);

  mutex_lock(&module_mutex);
  module_address_bounds_widen(&mod.core);
  module_address_tree_insert(&mod.core);
  mutex_unlock(&module_mutex);
  KT_EXPECT_TRUE(t, kernel_text_address_check(insn));
  KT_EXPECT_TRUE(t, kernel_or_module_text(insn));
  KT_EXPECT_TRUE(t, kernel_text_or_init_address(insn));
  KT_EXPECT_FALSE(t, kernel_core_text_contains(insn));
  // Past the text, inside the region: data of the module, not text.
  KT_EXPECT_FALSE(t, kernel_text_address_check((unsigned long)code + 3000));
  KT_EXPECT_TRUE(t, search_all_exception_tables(insn) == &table[0]);
  KT_EXPECT_TRUE(t, search_all_exception_tables(insn + 1) == nullptr);
  // The kernel's own entries are still found first.
  if (__stop___ex_table != &__start___ex_table[0])
    KT_EXPECT_TRUE(t, search_all_exception_tables(kernel_insn) == search_kernel_exception_table(kernel_insn));

  mutex_lock(&module_mutex);
  module_address_tree_remove(&mod.core);
  mutex_unlock(&module_mutex);
  KT_EXPECT_TRUE(t, search_all_exception_tables(insn) == nullptr);
  KT_EXPECT_FALSE(t, kernel_text_address_check(insn));
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_text_files), KTEST_CASE(t_writes),      KTEST_CASE(t_notes),
    KTEST_CASE(t_classify),   KTEST_CASE(t_module_text),
};

}  // namespace

KTEST_SUITE(ksysfs, cases);
