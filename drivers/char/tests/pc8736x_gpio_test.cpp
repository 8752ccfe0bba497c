// The pc8736x GPIO driver on a register model of the Super-I/O chip: which
// chips and states the start-up accepts, and the pin file protocol (reads,
// drive and configuration commands, the dump, bad characters and minors).
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/ioport.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/nsc_gpio.h"
#include "nolvo/string.h"

namespace {

constexpr u16 BASE = 0x7e00;
constexpr u8 offsets[4] = {0, 4, 8, 10};
constexpr unsigned long UADDR = 0x31000000;

// The chip: configuration space behind an index and a data port, and the
// GPIO unit's four output and input registers.
struct {
  u16 sio;  // the index port the chip answers on
  u8 id, siocf1, unit_active;
  u8 index, ldn, pin_select;
  u8 pin_config[32];
  u8 out[4], in[4];
  unsigned int selects;  // writes of the pin-select register
} m;

int gpio_port(u16 port, u8 *which) {
  for (int p = 0; p < 4; p++)
    if (port == BASE + offsets[p] || port == BASE + offsets[p] + 1) {
      *which = (u8)(port - BASE - offsets[p]);
      return p;
    }
  return -1;
}

unsigned int selected_pin() { return ((m.pin_select >> 4) & 3) * 8 + (m.pin_select & 7); }

u8 model_in(u16 port) {
  u8 which;
  int p = gpio_port(port, &which);
  if (p >= 0) return which ? m.in[p] : m.out[p];
  if (port != m.sio + 1) return 0xff;
  switch (m.index) {
  case 0x20: return m.id;
  case 0x21: return m.siocf1;
  case 0x30: return m.ldn == 7 ? m.unit_active : 0;
  case 0x60: return m.ldn == 7 ? (u8)(BASE >> 8) : 0;
  case 0x61: return m.ldn == 7 ? (u8)BASE : 0;
  case 0xf1: return m.ldn == 7 ? m.pin_config[selected_pin()] : 0;
  default: return 0;
  }
}

void model_out(u8 value, u16 port) {
  u8 which;
  int p = gpio_port(port, &which);
  if (p >= 0) {
    // The model reads its pins back as driven.
    if (!which) m.out[p] = m.in[p] = value;
    return;
  }
  if (port == m.sio) {
    m.index = value;
  } else if (port == m.sio + 1) {
    if (m.index == 0x07) m.ldn = value;
    if (m.index == 0xf0) {
      m.pin_select = value;
      m.selects++;
    }
    if (m.index == 0xf1 && m.ldn == 7) m.pin_config[selected_pin()] = value;
  }
}

const struct pc8736x_port_access model = {model_in, model_out};

void model_reset() {
  memset(&m, 0, sizeof(m));
  m.sio = 0x2e;
  m.id = 0xe9;
  m.siocf1 = 1;
  m.unit_active = 1;
}

// Start-up on the model, with what it logged.
int start(ktest_capture_buffer<2048> *cap) {
  pc8736x_io = &model;
  cap->start();
  int ret = pc8736x_gpio_init();
  cap->stop();
  return ret;
}

void finish(int started) {
  if (started == 0) pc8736x_gpio_cleanup();
}

void t_startup_accepts(struct ktest *t) {
  const struct pc8736x_port_access *saved = pc8736x_io;
  static const struct {
    const char *what;
    u16 sio;
    u8 id, siocf1, unit;
    int result;
    const char *message;
  } cases[] = {
      {"PC87366 at 0x2e", 0x2e, 0xe9, 1, 1, 0, "GPIO ioport 7e00 reserved"},
      {"PC87365 at 0x4e", 0x4e, 0xe5, 1, 1, 0, "GPIO ioport 7e00 reserved"},
      {"id 0xe1", 0x2e, 0xe1, 1, 1, -ENODEV, "no device found"},
      {"id 0xed", 0x4e, 0xed, 1, 1, -ENODEV, "no device found"},
      {"chip disabled", 0x2e, 0xe9, 0, 1, -ENODEV, "device not enabled"},
      {"GPIO unit off", 0x2e, 0xe9, 1, 0, -ENODEV, "GPIO unit not enabled"},
  };
  for (const auto &c : cases) {
    model_reset();
    m.sio = c.sio;
    m.id = c.id;
    m.siocf1 = c.siocf1;
    m.unit_active = c.unit;
    static ktest_capture_buffer<2048> cap;
    int ret = start(&cap);
    if (!KT_EXPECT_EQ(t, ret, c.result) || !KT_EXPECT_TRUE(t, cap.has(c.message))) KT_FAIL(t, "case %s", c.what);
    KT_EXPECT_TRUE(t, cap.has("NatSemi pc8736x GPIO Driver Initializing"));
    finish(ret);
  }
  // Ports somebody else holds.
  model_reset();
  struct resource *held = request_region(BASE, 16, "kt_holder");
  KT_ASSERT_TRUE(t, held != nullptr);
  static ktest_capture_buffer<2048> cap;
  int ret = start(&cap);
  KT_EXPECT_EQ(t, ret, -ENODEV);
  KT_EXPECT_TRUE(t, cap.has("GPIO ioport 7e00 busy"));
  finish(ret);
  release_region(BASE, 16);
  pc8736x_io = saved;
}

struct pin_file {
  struct inode inode;
  struct file file;
};

int open_pin(pin_file *p, unsigned int minor) {
  memset(p, 0, sizeof(*p));
  p->inode.i_rdev = MKDEV((unsigned int)pc8736x_gpio_major, minor);
  p->file.f_inode = &p->inode;
  return pc8736x_gpio_fops.open(&p->inode, &p->file);
}

ssize_t write_pin(pin_file *p, ktest_user_window &w, const char *text) {
  size_t n = strlen(text);
  memcpy(&w.obj<char>(0), text, n);
  loff_t pos = 0;
  return pc8736x_gpio_fops.write(&p->file, (const char *)w.user(0), n, &pos);
}

void t_pin_protocol(struct ktest *t) {
  const struct pc8736x_port_access *saved = pc8736x_io;
  ktest_user_window w(t, UADDR);
  KT_ASSERT_TRUE(t, w);
  model_reset();
  static ktest_capture_buffer<2048> cap;
  int started = start(&cap);
  KT_ASSERT_EQ(t, started, 0);
  static pin_file p;

  // Reads: port 1 bit 1 is minor 9; the file never ends.
  m.in[1] = 0x02;
  KT_ASSERT_EQ(t, open_pin(&p, 9), 0);
  for (int i = 0; i < 2; i++) {
    loff_t pos = 0;
    w.obj<char>(0) = 0;
    KT_EXPECT_EQ(t, pc8736x_gpio_fops.read(&p.file, (char *)w.user(0), 8, &pos), 1);
    KT_EXPECT_EQ(t, w.obj<char>(0), '1');
  }
  // A read of no bytes stores nothing.
  {
    loff_t pos = 0;
    w.obj<char>(0) = 'x';
    KT_EXPECT_EQ(t, pc8736x_gpio_fops.read(&p.file, (char *)w.user(0), 0, &pos), 0);
    KT_EXPECT_EQ(t, w.obj<char>(0), 'x');
  }

  static const struct {
    const char *text;
    unsigned int minor;
    ssize_t result;
    u8 port, out;       // the output register afterwards
    u8 config;          // the pin's configuration afterwards
    unsigned int bad;   // bad-setting messages
  } cases[] = {
      {"1\n", 3, 2, 0, 0x08, 0x00, 0},
      {"x1", 4, -EINVAL, 0, 0x18, 0x00, 1},
      {"0", 3, 1, 0, 0x10, 0x00, 0},
      {"OTP", 27, 3, 3, 0x00, 0x07, 0},
      {"otP", 27, 3, 3, 0x00, 0x04, 0},
  };
  for (const auto &c : cases) {
    KT_ASSERT_EQ(t, open_pin(&p, c.minor), 0);
    cap.start();
    ssize_t n = write_pin(&p, w, c.text);
    cap.stop();
    if (!KT_EXPECT_EQ(t, n, c.result)) KT_FAIL(t, "write %s", c.text);
    KT_EXPECT_EQ(t, m.out[c.port], c.out);
    KT_EXPECT_EQ(t, m.pin_config[c.minor], c.config);
    KT_EXPECT_EQ(t, cap.count("bad setting"), c.bad);
  }
  // Pin 27 is port 3 bit 3: 0x33 after 0xF0.
  KT_EXPECT_EQ(t, m.pin_select, 0x33);

  // The bad character is named by its code.
  KT_ASSERT_EQ(t, open_pin(&p, 4), 0);
  cap.start();
  write_pin(&p, w, "x1");
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("io 4 bad setting: chr<0x78>"));

  // The dump of pin 12: configuration words, level and last output.
  m.pin_config[12] = NSC_GPIO_OE | NSC_GPIO_LEVEL | NSC_GPIO_HI;
  KT_ASSERT_EQ(t, open_pin(&p, 12), 0);
  cap.start();
  KT_EXPECT_EQ(t, write_pin(&p, w, "v"), 1);
  cap.stop();
  KT_EXPECT_EQ(t, cap.count("io12: "), 1u);
  KT_EXPECT_TRUE(t, cap.has("io12: 0x0031 OE OD PUD  LEVEL HI \tio:0/0"));
  KT_EXPECT_EQ(t, m.pin_config[12], NSC_GPIO_OE | NSC_GPIO_LEVEL | NSC_GPIO_HI);

  // A bad buffer, and a minor past the last pin.
  loff_t pos = 0;
  KT_EXPECT_EQ(t, pc8736x_gpio_fops.write(&p.file, (const char *)(UADDR + 4096), 1, &pos), -EFAULT);
  KT_EXPECT_EQ(t, pc8736x_gpio_fops.read(&p.file, (char *)(UADDR + 4096), 1, &pos), -EFAULT);
  KT_EXPECT_EQ(t, open_pin(&p, 32), -EINVAL);

  finish(started);
  pc8736x_io = saved;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_startup_accepts),
    KTEST_CASE(t_pin_protocol),
};

}  // namespace

KTEST_SUITE(pc8736x_gpio, cases);
