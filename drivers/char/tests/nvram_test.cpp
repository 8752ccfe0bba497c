// The CMOS memory device: reads and writes bounded by the 114 bytes and the
// checksum that guards them (on the machine's own CMOS, restored after),
// the open rules, the control commands, and the decoded settings file.
#include "../nvram.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/rtc.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

constexpr unsigned long UADDR = 0x37000000;

// The machine's CMOS registers 14..127, saved and put back.
struct cmos_saved {
  unsigned char regs[128];
  cmos_saved() {
    for (int r = 14; r < 128; r++) regs[r] = rtc_cmos_read((unsigned char)r);
  }
  ~cmos_saved() {
    for (int r = 14; r < 128; r++) rtc_cmos_write(regs[r], (unsigned char)r);
  }
};

struct open_file {
  struct file f = {};
  int err;
  open_file(unsigned int flags, unsigned int mode) {
    f.f_flags = flags;
    f.f_mode = mode;
    err = nvram_misc_fops.open(nullptr, &f);
  }
  ~open_file() {
    if (!err) nvram_misc_fops.release(nullptr, &f);
  }
};

ssize_t rd(struct file *f, size_t n, loff_t pos) { return nvram_misc_fops.read(f, (char *)UADDR, n, &pos); }

void t_read_write(struct ktest *t) {
  ktest_user_window win(t, UADDR, 2);
  KT_ASSERT_TRUE(t, win);
  cmos_saved saved;
  open_file f(O_RDWR, FM_READ | FM_WRITE);
  KT_ASSERT_EQ(t, f.err, 0);
  // A broken checksum fails reads and writes until the command stores one.
  rtc_cmos_write((unsigned char)(rtc_cmos_read(47) ^ 0xff), 47);
  KT_EXPECT_FALSE(t, nvram_checksum_valid());
  KT_EXPECT_EQ(t, rd(&f.f, 10, 0), -EIO);
  loff_t pos = 0;
  KT_EXPECT_EQ(t, nvram_misc_fops.write(&f.f, (const char *)UADDR, 1, &pos), -EIO);
  KT_EXPECT_EQ(t, nvram_misc_fops.ioctl(&f.f, 0x7041, 0), 0);
  KT_EXPECT_TRUE(t, nvram_checksum_valid());
  struct {
    loff_t pos;
    size_t n;
    ssize_t result;
  } reads[] = {{100, 200, 14}, {114, 1, 0}, {0, 4096, 114}, {113, 5, 1}, {500, 1, 0}};
  for (auto &c : reads) KT_EXPECT_EQ(t, rd(&f.f, c.n, c.pos), c.result);
  // Byte i is register 14 + i.
  KT_EXPECT_EQ(t, rd(&f.f, 114, 0), 114);
  KT_EXPECT_EQ(t, win.obj<unsigned char>(2), rtc_cmos_read(16));
  // A one-byte write keeps the checksum valid; past the end nothing is written.
  win.obj<unsigned char>(0) = (unsigned char)(rtc_cmos_read(20) + 1);
  pos = 6;
  KT_EXPECT_EQ(t, nvram_misc_fops.write(&f.f, (const char *)UADDR, 1, &pos), 1);
  KT_EXPECT_EQ(t, pos, 7);
  KT_EXPECT_EQ(t, rtc_cmos_read(20), win.obj<unsigned char>(0));
  KT_EXPECT_TRUE(t, nvram_checksum_valid());
  pos = 114;
  KT_EXPECT_EQ(t, nvram_misc_fops.write(&f.f, (const char *)UADDR, 1, &pos), 0);
  // A bad caller buffer: -EFAULT, the position unchanged.
  pos = 10;
  KT_EXPECT_EQ(t, nvram_misc_fops.read(&f.f, (char *)(UADDR + 2 * 4096), 4, &pos), -EFAULT);
  KT_EXPECT_EQ(t, pos, 10);
  pos = 10;
  KT_EXPECT_EQ(t, nvram_misc_fops.write(&f.f, (const char *)(UADDR + 2 * 4096), 4, &pos), -EFAULT);
  // The seek end is the last byte + 1.
  KT_EXPECT_EQ(t, nvram_misc_fops.llseek(&f.f, 0, 2), 114);
  // Initialising clears every register after the clock's (but the
  // checksum, and the century registers 50 and 55, which QEMU's clock
  // keeps current).
  KT_EXPECT_EQ(t, nvram_misc_fops.ioctl(&f.f, 0x7040, 0), 0);
  bool zero = true;
  for (int r = 14; r < 128; r++)
    zero &= r == 46 || r == 47 || r == 50 || r == 55 || rtc_cmos_read((unsigned char)r) == 0;
  KT_EXPECT_TRUE(t, zero);
  KT_EXPECT_TRUE(t, nvram_checksum_valid());
  KT_EXPECT_EQ(t, nvram_misc_fops.ioctl(&f.f, 0x7042, 0), -ENOTTY);
  struct cred *c = prepare_creds();
  KT_ASSERT_TRUE(t, c != nullptr);
  c->caps_effective &= ~cap_bit(CAP_SYS_ADMIN);
  const struct cred *old = override_creds(c);
  KT_EXPECT_EQ(t, nvram_misc_fops.ioctl(&f.f, 0x7041, 0), -EACCES);
  KT_EXPECT_EQ(t, nvram_misc_fops.ioctl(&f.f, 0x7042, 0), -ENOTTY);
  revert_creds(old);
  cred_put(c);
}

void t_open_rules(struct ktest *t) {
  {
    open_file a(O_RDONLY | O_EXCL, FM_READ);
    open_file b(O_RDONLY | O_EXCL, FM_READ);
    open_file c(O_RDONLY, FM_READ);
    KT_EXPECT_EQ(t, a.err, 0);
    KT_EXPECT_EQ(t, b.err, -EBUSY);
    KT_EXPECT_EQ(t, c.err, -EBUSY);  // an exclusive opener holds it
  }
  {
    open_file a(O_RDONLY, FM_READ);
    open_file b(O_RDONLY, FM_READ);
    open_file w(O_WRONLY, FM_WRITE);
    open_file w2(O_RDWR, FM_READ | FM_WRITE);
    open_file x(O_RDONLY | O_EXCL, FM_READ);
    KT_EXPECT_EQ(t, a.err, 0);
    KT_EXPECT_EQ(t, b.err, 0);
    KT_EXPECT_EQ(t, w.err, 0);
    KT_EXPECT_EQ(t, w2.err, -EBUSY);  // one writer at a time
    KT_EXPECT_EQ(t, x.err, -EBUSY);   // others are open
  }
  // Everything released: an exclusive open succeeds again.
  open_file again(O_RDWR | O_EXCL, FM_READ | FM_WRITE);
  KT_EXPECT_EQ(t, again.err, 0);
}

void t_decoded_settings(struct ktest *t) {
  struct {
    unsigned idx;
    unsigned char value;
    const char *line;
  } cases[] = {
      {4, 0xf0, "HD 0 type      : 2f\n"},  // type 15: the extended type byte
      {4, 0x03, "HD 1 type      : 03\n"},
      {4, 0x00, "HD 0 type      : none\nHD 1 type      : none\n"},
      {2, 0x4f, "Floppy 0 type  : 3.5'' 1.44M\nFloppy 1 type  : 15 (unknown)\n"},
      {6, 0x41, "# floppies     : 2\n"},
      {6, 0x00, "# floppies     : 0\n"},
      {6, 0x30, "Gfx adapter    : monochrome\n"},
      {6, 0x02, "FPU            : installed\n"},
      {6, 0x00, "FPU            : not installed\n"},
      {7, 0x80, "DOS base memory: 640 kB\n"},
  };
  for (auto &c : cases) {
    unsigned char n[NVRAM_BYTES] = {};
    n[8] = 2;
    n[11] = 0x2f;
    n[c.idx] = c.value;
    char text[1024];
    ktest_seq_show(text, sizeof(text), [&](struct seq_file *s) { nvram_show_decoded(s, n, false); });
    KT_EXPECT_TRUE(t, strstr(text, c.line) != nullptr);
    KT_EXPECT_TRUE(t, !strncmp(text, "Checksum status: not valid\n", 27));
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_read_write),
    KTEST_CASE(t_open_rules),
    KTEST_CASE(t_decoded_settings),
};

}  // namespace

KTEST_SUITE(nvram, cases);
