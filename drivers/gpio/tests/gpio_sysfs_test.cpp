// The class "gpio" through its files on a loopback "gpio-test" chip: export
// and unexport, the chip's files, direction, value, active_low, edges
// that wake pollers of "value", and what removing the chip leaves.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/poll.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "gpio_test_chip.h"
#include "../../base/tests/device_fixture.h"

using device_fixture::sysfs_view;

namespace {

ktest_capture_buffer<2048> cap;
gpio_test_chip chip;
char path[96];

const char *line_file(int offset, const char *file) {
  snprintf(path, sizeof(path), "class/gpio/gpio%d/%s", chip.gc.base + offset, file);
  return path;
}

ssize_t write_number(sysfs_view &v, const char *file, int number) {
  char text[16];
  snprintf(text, sizeof(text), "%d\n", number);
  return v.write(file, text);
}

bool setup(struct ktest *t, bool with_irq) {
  memset(&chip, 0, sizeof(chip));
  chip.loopback = true;
  chip.with_irq = with_irq;
  return KT_EXPECT_EQ(t, gpio_test_chip_add(&chip, "kt-sys", 4, -1, nullptr), 0);
}

// Export and unexport by number, the chip's files, direction and value.
void t_export(struct ktest *t) {
  if (!setup(t, false)) return;
  sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  int base = chip.gc.base;
  char chipdir[64];
  snprintf(chipdir, sizeof(chipdir), "class/gpio/gpiochip%d/base", base);
  char want[16];
  snprintf(want, sizeof(want), "%d\n", base);
  KT_EXPECT_STREQ(t, v.read(chipdir), want);
  snprintf(chipdir, sizeof(chipdir), "class/gpio/gpiochip%d/label", base);
  KT_EXPECT_STREQ(t, v.read(chipdir), "kt-sys\n");
  snprintf(chipdir, sizeof(chipdir), "class/gpio/gpiochip%d/ngpio", base);
  KT_EXPECT_STREQ(t, v.read(chipdir), "4\n");

  KT_EXPECT_EQ(t, write_number(v, "class/gpio/export", base), 4);
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&chip.gc, 0), "sysfs");
  KT_EXPECT_STREQ(t, v.read(line_file(0, "direction")), "in\n");
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, line_file(0, "edge")));  // no interrupts
  KT_EXPECT_EQ(t, v.write(line_file(0, "value"), "1"), -EPERM);                 // an input
  static const struct {
    const char *direction;
    ssize_t result;
    const char *reads;
    int level;
  } directions[] = {
      {"high\n", 5, "out\n", 1}, {"low", 3, "out\n", 0}, {"out", 3, "out\n", 0},
      {"in\n", 3, "in\n", 0},    {"bogus", -EINVAL, "in\n", 0},
  };
  for (const auto &d : directions) {
    KT_EXPECT_EQ(t, v.write(line_file(0, "direction"), d.direction), d.result);
    KT_EXPECT_STREQ(t, v.read(line_file(0, "direction")), d.reads);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), d.level);
  }
  KT_EXPECT_EQ(t, v.write(line_file(0, "direction"), "out"), 3);
  static const struct {
    const char *text;
    ssize_t result;
    int level;
  } values[] = {{"1", 1, 1}, {"0\n", 2, 0}, {"0x10", 4, 1}, {"00", 2, 0}, {"7\n", 2, 1}, {"x", -EINVAL, 1}};
  for (const auto &w : values) {
    KT_EXPECT_EQ(t, v.write(line_file(0, "value"), w.text), w.result);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), w.level);
  }
  KT_EXPECT_STREQ(t, v.read(line_file(0, "value")), "1\n");
  KT_EXPECT_STREQ(t, v.read(line_file(1, "value")), "");  // line 1 is not exported
  KT_EXPECT_EQ(t, v.write(line_file(0, "active_low"), "1"), 1);
  KT_EXPECT_STREQ(t, v.read(line_file(0, "active_low")), "1\n");
  KT_EXPECT_STREQ(t, v.read(line_file(0, "value")), "0\n");
  KT_EXPECT_EQ(t, v.write(line_file(0, "value"), "1"), 1);  // logical 1: low
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 0), 0);

  // A line a driver holds, a number without a line, a line exported twice.
  KT_ASSERT_EQ(t, gpio_request((unsigned int)base + 2, "driver"), 0);
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/export", base + 2), -EBUSY);
  cap.start();
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/export", base - 1), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("export_store: invalid GPIO"));
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/export", base), -EBUSY);
  KT_EXPECT_EQ(t, gpiod_export(gpio_to_desc((unsigned int)base), true), -EPERM);
  KT_EXPECT_EQ(t, gpiod_export(gpio_to_desc((unsigned int)base + 3), true), -EPERM);  // not claimed
  // A driver's own export, under a name of its choosing (a '%' that is not
  // a number conversion stays text).
  struct gpio_line_desc *own = gpio_to_desc((unsigned int)base + 2);
  KT_EXPECT_EQ(t, __gpiod_export(own, false, "kt-own-%d-%s"), 0);
  char own_dir[64];
  snprintf(own_dir, sizeof(own_dir), "class/gpio/kt-own-%d-%%s/value", base + 2);
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, own_dir));
  snprintf(own_dir, sizeof(own_dir), "class/gpio/kt-own-%d-%%s/direction", base + 2);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, own_dir));  // direction fixed
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/unexport", base + 2), -EINVAL);  // not the class file's
  gpiod_unexport(own);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, own_dir));
  gpio_free((unsigned int)base + 2);

  KT_EXPECT_EQ(t, write_number(v, "class/gpio/unexport", base), 4);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&chip.gc, 0) == nullptr);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, line_file(0, "value")));
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/unexport", base), -EINVAL);

  // Removing the chip releases what the class file exported.
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/export", base + 1), 4);
  unsigned int frees = chip.frees;
  gpio_test_chip_remove(&chip);
  KT_EXPECT_EQ(t, chip.frees, frees + 1);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, line_file(1, "value")));
  snprintf(chipdir, sizeof(chipdir), "class/gpio/gpiochip%d", base);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, chipdir));
}

bool woken(struct file *f) { return (vfs_poll(f, nullptr) & POLLPRI) != 0; }

// Edges on line 1, which reads line 0: pollers of "value" wake on the
// selected edge; with active_low the detection follows the logical edge.
void t_edges(struct ktest *t) {
  if (!setup(t, true)) return;
  sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  int base = chip.gc.base;
  KT_ASSERT_EQ(t, write_number(v, "class/gpio/export", base), 4);
  KT_ASSERT_EQ(t, write_number(v, "class/gpio/export", base + 1), 4);
  KT_EXPECT_EQ(t, v.write(line_file(0, "direction"), "low"), 3);
  KT_EXPECT_STREQ(t, v.read(line_file(1, "edge")), "none\n");
  KT_EXPECT_EQ(t, v.write(line_file(1, "edge"), "sideways"), -EINVAL);
  KT_EXPECT_EQ(t, v.write(line_file(1, "edge"), "rising\n"), 7);
  KT_EXPECT_STREQ(t, v.read(line_file(1, "edge")), "rising\n");
  KT_EXPECT_TRUE(t, gpiochip_line_is_irq(&chip.gc, 1));
  KT_EXPECT_EQ(t, chip.irq_type[1], IRQ_TYPE_RISING);

  struct file *f = kernfs_fixture::open(v.mnt, line_file(1, "value"), O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char buf[4];
  KT_EXPECT_EQ(t, kernfs_fixture::read_at(f, buf, sizeof(buf), 0), 2);
  KT_EXPECT_FALSE(t, woken(f));
  static const struct {
    const char *level;    // line 0's new level
    const char *active_low;  // written first when set
    bool wakes;
  } steps[] = {
      {"1", nullptr, true},   // rising
      {"0", nullptr, false},  // falling: not selected
      {"1", "1", false},      // re-armed on the falling physical edge
      {"0", nullptr, true},
  };
  for (const auto &s : steps) {
    if (s.active_low) {
      KT_EXPECT_EQ(t, v.write(line_file(1, "active_low"), s.active_low), 1);
      KT_EXPECT_EQ(t, chip.irq_type[1], IRQ_TYPE_FALLING);
    }
    KT_EXPECT_EQ(t, kernfs_fixture::read_at(f, buf, sizeof(buf), 0), 2);  // re-arms the poll
    KT_EXPECT_EQ(t, v.write(line_file(0, "value"), s.level), 1);
    if (!KT_EXPECT_EQ(t, woken(f), s.wakes)) ktest_note("line 0 to %s", s.level);
  }
  KT_EXPECT_EQ(t, v.write(line_file(1, "edge"), "both"), 4);
  KT_EXPECT_EQ(t, chip.irq_type[1], IRQ_TYPE_EDGE_BOTH);
  KT_EXPECT_EQ(t, v.write(line_file(1, "edge"), "none"), 4);
  KT_EXPECT_FALSE(t, gpiochip_line_is_irq(&chip.gc, 1));
  kernfs_fixture::close(f);
  // An output whose direction may change keeps its edge file.
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, line_file(0, "edge")));
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/unexport", base + 1), 4);
  KT_EXPECT_EQ(t, write_number(v, "class/gpio/unexport", base), 4);
  gpio_test_chip_remove(&chip);
}

// Drivers export their own lines and links.
void t_exports(struct ktest *t) {
  static const struct ktest_export sysfs_exports[] = {
      KTEST_EXPORT(__gpiod_export),
      KTEST_EXPORT(gpiod_export_link),
      KTEST_EXPORT(gpiod_unexport),
  };
  ktest_expect_exported(t, sysfs_exports);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_export),
    KTEST_CASE(t_edges),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(gpio_sysfs, cases);
