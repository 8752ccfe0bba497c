// Tests of NVMEM providers: stride checks on cells, bit-field cells read
// and written around their neighbours, the "nvmem" file's word-size
// rules, and cells found through tables and lookups.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gpio.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/nvmem.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "device_fixture.h"
#include "../../gpio/tests/gpio_test_chip.h"

using namespace device_fixture;

namespace {

// The RAM image behind the providers these tests register: ram_read and ram_write copy out of and
// into it, so a test sets the device's state by storing here and sees what reached the device by
// looking here. Tests that check its bytes fill it first, since it keeps what an earlier test
// left.
u8 mem[16];

// The sum is taken as size_t, and a range ending exactly at byte 16 still passes. Out of range
// gives -EIO, which differs from the -EINVAL the tests expect of the layer above, so a bad range
// let through to here would show up in a result.
int ram_read(void *priv, unsigned int off, void *val, size_t bytes) {
  if (off + bytes > sizeof(mem)) return -EIO;
  memcpy(val, mem + off, bytes);
  return 0;
}
// Same bounds as ram_read; a write past the end fails whole and leaves the image untouched.
int ram_write(void *priv, unsigned int off, void *val, size_t bytes) {
  if (off + bytes > sizeof(mem)) return -EIO;
  memcpy(mem + off, val, bytes);
  return 0;
}

// The device name matters: lookup entries and the gpio table find their consumer by it. The caller
// ends the device with device_unregister.
struct test_device *parent_new(const char *name) {
  struct test_device *p = test_device_new();
  dev_set_name(&p->dev, "%s", name);
  device_register(&p->dev);
  return p;
}

// A provider over the RAM image above, under `parent`, with no id.
struct nvmem_provider_config ram_config(struct test_device *parent, const char *name,
                                        decltype(nvmem_provider_config::reg_write) write = ram_write) {
  // Zeroing first leaves cells, stride, word size and type unset, so a test states only the fields
  // it is about.
  struct nvmem_provider_config cfg = {};
  cfg.dev = &parent->dev;
  cfg.name = name;
  // With -1 no number is appended, so the sysfs entry is exactly `name`, as in
  // "bus/nvmem/devices/ktnv".
  cfg.id = -1;
  cfg.reg_read = ram_read;
  cfg.reg_write = write;
  cfg.size = sizeof(mem);
  return cfg;
}

} // namespace

// One config serves three registrations and is changed in between: a misaligned cell is refused, a
// 2-byte-word provider works, and an unknown type is refused.
static void t_stride_and_file(struct ktest *t) {
  struct test_device *parent = parent_new("ktnvp");
  // Offset 6 leaves a remainder of 2 against the stride of 4 set below, so this cell fails the
  // check.
  static const struct nvmem_cell_description unaligned[] = {{"mac", 6, 2, 0, 0}};
  struct nvmem_provider_config cfg = ram_config(parent, "ktnv");
  cfg.stride = 4;
  cfg.cells = unaligned;
  cfg.ncells = 1;
  char log[256];
  struct ktest_capture cap;
  // The capture spans only the registration, whose message is checked afterwards.
  ktest_capture_begin(&cap, log, sizeof(log));
  struct nvmem_provider *nv = nvmem_register(&cfg);
  ktest_capture_end(&cap);
  KT_EXPECT_EQ(t, PTR_ERR(nv), (long)-EINVAL);
  KT_EXPECT_TRUE(t, strstr(log, "cell mac unaligned to nvmem stride 4\n") != nullptr);
  struct mount *mnt = sys_mount();
  // One bad cell refuses the whole provider, so no device may be left in sysfs.
  KT_EXPECT_FALSE(t, sys_exists(mnt, "bus/nvmem/devices/ktnv"));

  // Word size 2: counts shorter than a word are refused and counts round down to whole words
  // (the file layer first cuts a count to the end of the file).
  cfg.cells = nullptr;
  cfg.ncells = 0;
  cfg.stride = 1;
  cfg.word_size = 2;
  cfg.type = NVMEM_TYPE_EEPROM;
  // Distinct bytes 'a' to 'p' make a shifted or short read visible in the comparison below.
  for (unsigned int i = 0; i < sizeof(mem); i++) mem[i] = (u8)('a' + i);
  nv = nvmem_register(&cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));
  struct file *f = kernfs_fixture::open(mnt, "bus/nvmem/devices/ktnv/nvmem", O_RDONLY);
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  char buf[20] = {};
  static const struct {
    loff_t pos;
    size_t count;
    ssize_t result;
  } reads[] = {{15, 4, -EINVAL}, {0, 1, -EINVAL}, {16, 4, 0}, {2, 5, 4}, {13, 8, 2}, {0, 20, 16}};
  // At 15 the count is cut to 1, less than a word, hence -EINVAL; at 16 nothing is left, which is
  // end of file and not an error. From 13, 8 is cut to 3 and rounds down to 2. The full read has
  // to stay last, because buf is compared with the whole image after the loop.
  for (const auto &r : reads) KT_EXPECT_EQ(t, kernfs_fixture::read_at(f, buf, r.count, r.pos), r.result);
  KT_EXPECT_EQ(t, memcmp(buf, "abcdefghijklmnop", 16), 0);
  kernfs_fixture::close(f);
  char text[16] = {};
  kernfs_fixture::read_text(mnt, "bus/nvmem/devices/ktnv/type", text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "EEPROM\n");
  nvmem_unregister(nv);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "bus/nvmem/devices/ktnv"));
  // A refused type returns an error pointer and registers nothing, so no unregister follows.
  cfg.type = 4;
  KT_EXPECT_EQ(t, PTR_ERR(nvmem_register(&cfg)), (long)-EINVAL);
  kernfs_fixture::unmount(mnt);
  device_unregister(&parent->dev);
}

// Cells reach the provider from a table added apart from its config, and the consumer finds them
// through lookups. Here the parent "ktnvq" is both the provider's device and the consumer.
static void t_bit_cells(struct ktest *t) {
  struct test_device *parent = parent_new("ktnvq");
  static const struct nvmem_cell_description cells[] = {
      {"six", 0, 0, 3, 6},   // bits 3-7 of byte 0 and bit 0 of byte 1
      {"four", 4, 0, 2, 4},  // bits 2-5 of byte 4
      {"word", 8, 2, 0, 0},
  };
  // Matched by provider name: "ktnvc" must equal the name in the config below. The table is added
  // before the provider registers.
  struct nvmem_cell_table_entry table = {"ktnvc", cells, 3, {}};
  nvmem_add_cell_table(&table);
  // Each entry gives provider, cell, consumer device and the consumer's name for the cell.
  // "missing" has a lookup but no cell in the table, to reach that failure separately.
  struct nvmem_cell_lookup_entry lookups[] = {
      {"ktnvc", "six", "ktnvq", "six", {}},
      {"ktnvc", "four", "ktnvq", "four", {}},
      {"ktnvc", "word", "ktnvq", "word", {}},
      {"ktnvc", "missing", "ktnvq", "missing", {}},
  };
  nvmem_add_cell_lookups(lookups, 4);
  memset(mem, 0, sizeof(mem));
  // Byte 0 shifted right by 3 gives 0x1d, and bit 0 of byte 1 adds 0x20, so "six" reads 0x3d. The
  // other bits of byte 1 are set to show that they are masked off.
  mem[0] = 0xe8;
  mem[1] = 0xff;
  mem[4] = 0xff;
  mem[8] = 0x34;
  mem[9] = 0x12;
  struct nvmem_provider_config cfg = ram_config(parent, "ktnvc");
  // Managed by the parent, so the provider goes with device_unregister at the end and is not
  // unregistered by hand.
  struct nvmem_provider *nv = devm_nvmem_register(&parent->dev, &cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));

  struct nvmem_cell_entry *six = nvmem_cell_get(&parent->dev, "six");
  KT_ASSERT_TRUE(t, !IS_ERR(six));
  size_t len = 0;
  u8 *v = (u8 *)nvmem_cell_read(six, &len);
  KT_ASSERT_TRUE(t, !IS_ERR(v));
  // Offset 3 plus 6 bits is 9 bits, which span two bytes; the value itself fits in the first, so
  // the second reads 0.
  KT_EXPECT_EQ(t, len, 2u);
  KT_EXPECT_EQ(t, v[0], 0x3d);
  KT_EXPECT_EQ(t, v[1], 0);
  // The read hands back an allocated buffer that the caller frees.
  kfree(v);
  nvmem_cell_put(six);

  // A 4-bit write keeps the two bits below and the two above.
  struct nvmem_cell_entry *four = nvmem_cell_get(&parent->dev, "four");
  KT_ASSERT_TRUE(t, !IS_ERR(four));
  u8 zero = 0;
  KT_EXPECT_EQ(t, nvmem_cell_write(four, &zero, 1), 1);
  // Bits 2-5 are mask 0x3c, and 0xff without them is 0xc3.
  KT_EXPECT_EQ(t, mem[4], 0xc3);
  nvmem_cell_put(four);

  u16 w = 0;
  u32 d = 0;
  KT_EXPECT_EQ(t, nvmem_cell_read_u16(&parent->dev, "word", &w), 0);
  // The cell's bytes 0x34, 0x12 are taken low byte first.
  KT_EXPECT_EQ(t, w, 0x1234);
  // The width has to match the cell: a 2-byte cell is refused as a u32, not widened.
  KT_EXPECT_EQ(t, nvmem_cell_read_u32(&parent->dev, "word", &d), -EINVAL);
  // "missing" fails at the cell and "nothing" already at the lookup; the caller sees -ENOENT for
  // both.
  KT_EXPECT_EQ(t, nvmem_cell_read_u16(&parent->dev, "missing", &w), -ENOENT);
  KT_EXPECT_EQ(t, nvmem_cell_read_u16(&parent->dev, "nothing", &w), -ENOENT);
  KT_EXPECT_EQ(t, PTR_ERR(nvmem_cell_get(&parent->dev, nullptr)), (long)-EINVAL);

  // Whole-provider access by name; an unknown provider defers.
  struct nvmem_provider *again = nvmem_device_get(&parent->dev, "ktnvc");
  KT_ASSERT_TRUE(t, again == nv);
  u8 two[2];
  KT_EXPECT_EQ(t, nvmem_device_read(again, 8, 2, two), 2);
  KT_EXPECT_EQ(t, two[1], 0x12);
  // A description passed directly needs neither table nor lookup. The result still takes two
  // bytes, which `two` must have room for.
  static const struct nvmem_cell_description six_again = {"six", 0, 0, 3, 6};
  KT_EXPECT_EQ(t, nvmem_device_cell_read(again, &six_again, two), 2);
  KT_EXPECT_EQ(t, two[0], 0x3d);
  nvmem_device_put(again);
  KT_EXPECT_EQ(t, PTR_ERR(nvmem_device_get(&parent->dev, "ktnvnone")), (long)-EPROBE_DEFER);

  // Both lists link to objects on this stack frame, so they must be taken out before the function
  // returns.
  nvmem_del_cell_lookups(lookups, 4);
  nvmem_del_cell_table(&table);
  device_unregister(&parent->dev);
}

// A bit-field write takes the device's bits around the field, whatever the
// value holds beyond its width; a field on whole bytes needs no read.
static void t_bit_writes_keep_neighbours(struct ktest *t) {
  struct test_device *parent = parent_new("ktnvb");
  struct nvmem_provider_config cfg = ram_config(parent, "ktnvb");
  struct nvmem_provider *nv = nvmem_register(&cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));
  // Each row gives the two bytes at offset 4 before the write, the value passed, and the bytes
  // expected after. For "six", 0x3f shifted left by 3 is 0x1f8, stored as 0xf8, 0x01. The 0x5a in
  // the one-byte rows shows that byte 5 stays untouched.
  static const struct {
    struct nvmem_cell_description cell;
    u8 device[2], value[2], after[2];
  } writes[] = {
      {{"four", 4, 0, 2, 4}, {0x00, 0x5a}, {0xff, 0xff}, {0x3c, 0x5a}},
      {{"four", 4, 0, 2, 4}, {0xff, 0x5a}, {0x00, 0x00}, {0xc3, 0x5a}},
      {{"low", 4, 0, 0, 4}, {0xa0, 0x5a}, {0xff, 0xff}, {0xaf, 0x5a}},
      {{"six", 4, 0, 3, 6}, {0x00, 0x00}, {0xff, 0xff}, {0xf8, 0x01}},
      {{"six", 4, 0, 3, 6}, {0x07, 0xfe}, {0x00, 0x00}, {0x07, 0xfe}},
      {{"twelve", 4, 0, 0, 12}, {0x00, 0x00}, {0xff, 0xff}, {0xff, 0x0f}},
  };
  for (const auto &w : writes) {
    memset(mem, 0, sizeof(mem));
    memcpy(mem + 4, w.device, 2);
    u8 value[2];
    // The call gets a scratch copy, so the const row stays intact whatever happens to the buffer.
    memcpy(value, w.value, 2);
    // Bytes touched, rounded up: "four" gives (2+4+7)/8 = 1, "six" (3+6+7)/8 = 2, "twelve"
    // (0+12+7)/8 = 2.
    int bytes = (int)((w.cell.bit_offset + w.cell.nbits + 7) / 8);
    KT_EXPECT_EQ(t, nvmem_device_cell_write(nv, &w.cell, value), bytes);
    KT_EXPECT_EQ(t, mem[4], w.after[0]);
    KT_EXPECT_EQ(t, mem[5], w.after[1]);
  }
  nvmem_unregister(nv);

  // Without reg_read: a whole-byte field is written, one that needs the device's bits is refused.
  cfg.reg_read = nullptr;
  nv = nvmem_register(&cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));
  static const struct nvmem_cell_description whole = {"byte", 2, 0, 0, 8}, part = {"part", 2, 0, 2, 4};
  memset(mem, 0, sizeof(mem));
  u8 v = 0x81;
  KT_EXPECT_EQ(t, nvmem_device_cell_write(nv, &whole, &v), 1);
  KT_EXPECT_EQ(t, mem[2], 0x81);
  KT_EXPECT_EQ(t, nvmem_device_cell_write(nv, &part, &v), -EINVAL);
  // Still the 0x81 of the whole-byte write, so the refused write changed nothing.
  KT_EXPECT_EQ(t, mem[2], 0x81);
  nvmem_unregister(nv);
  device_unregister(&parent->dev);
}

// The managed gets hold the provider until the consumer goes or puts them.
static void t_managed_gets(struct ktest *t) {
  struct test_device *parent = parent_new("ktnvm");
  struct test_device *consumer = parent_new("ktnvmc");
  static const struct nvmem_cell_description cells[] = {{"id", 0, 2, 0, 0}};
  // The consumer is a device of its own here, so its managed gets can be told apart from the
  // provider's parent.
  struct nvmem_cell_lookup_entry lookup = {"ktnvm", "id", "ktnvmc", "id", {}};
  nvmem_add_cell_lookups(&lookup, 1);
  // A null write callback: this provider is only looked up and held, not written.
  struct nvmem_provider_config cfg = ram_config(parent, "ktnvm", nullptr);
  cfg.cells = cells;
  cfg.ncells = 1;
  struct nvmem_provider *nv = nvmem_register(&cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));
  struct nvmem_provider *held = devm_nvmem_device_get(&consumer->dev, "ktnvm");
  KT_EXPECT_TRUE(t, held == nv);
  struct nvmem_cell_entry *cell = devm_nvmem_cell_get(&consumer->dev, "id");
  KT_ASSERT_TRUE(t, !IS_ERR(cell));
  KT_EXPECT_EQ(t, PTR_ERR(devm_nvmem_cell_get(&consumer->dev, "none")), (long)-ENOENT);
  KT_EXPECT_EQ(t, PTR_ERR(devm_nvmem_device_get(&consumer->dev, "ktnvmnone")), (long)-EPROBE_DEFER);
  struct mount *mnt = sys_mount();
  // Drops the registration while two gets are outstanding. The device must stay in sysfs until the
  // second put, so the checks after each step show that the cell and the device get each hold it.
  nvmem_unregister(nv);
  KT_EXPECT_TRUE(t, sys_exists(mnt, "bus/nvmem/devices/ktnvm"));
  devm_nvmem_cell_put(&consumer->dev, cell);
  KT_EXPECT_TRUE(t, sys_exists(mnt, "bus/nvmem/devices/ktnvm"));
  devm_nvmem_device_put(&consumer->dev, held);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "bus/nvmem/devices/ktnvm"));
  kernfs_fixture::unmount(mnt);
  device_unregister(&consumer->dev);
  nvmem_del_cell_lookups(&lookup, 1);
  device_unregister(&parent->dev);
}

namespace {

gpio_test_chip wp_chip;
// -1 means no write has run yet, so the 0 checked later can only come from wp_write.
int level_during_write = -1;
int wp_write(void *priv, unsigned int off, void *val, size_t bytes) {
  // Samples the line from inside the callback, the one moment when it should be low.
  level_during_write = gpio_test_chip_level(&wp_chip, 0);
  return ram_write(priv, off, val, bytes);
}

} // namespace

// The parent's line "wp" holds writes off: high from registration, low
// only while a write runs, released with the provider.
static void t_write_protect_line(struct ktest *t) {
  // The chip is static, so its change counter is cleared before it is checked.
  memset(&wp_chip, 0, sizeof(wp_chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&wp_chip, "kt-nvmem-wp", 1, -1, nullptr), 0);
  static const struct gpio_lookup_entry entries[] = {{"kt-nvmem-wp", 0, "wp", 0, 0}, {}};
  static struct gpio_lookup_table table = {{}, "ktnvwp", entries};
  // Has to be in place before the provider registers, since the line is looked up then, by the
  // parent's name "ktnvwp".
  gpiod_add_lookup_table(&table);
  struct test_device *parent = parent_new("ktnvwp");
  struct nvmem_provider_config cfg = ram_config(parent, "ktnvw", wp_write);
  struct nvmem_provider *nv = nvmem_register(&cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(nv));
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&wp_chip.gc, 0), "wp");
  KT_EXPECT_EQ(t, gpio_test_chip_level(&wp_chip, 0), 1);
  u8 data[2] = {0x5a, 0xa5};
  KT_EXPECT_EQ(t, nvmem_device_write(nv, 0, sizeof(data), data), 2);
  KT_EXPECT_EQ(t, level_during_write, 0);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&wp_chip, 0), 1);
  KT_EXPECT_EQ(t, wp_chip.changes[0], 3u);  // high at registration, low, high
  nvmem_unregister(nv);
  // A null label means the line is free again.
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&wp_chip.gc, 0) == nullptr);
  // A line whose chip is not there yet defers the provider.
  gpio_test_chip_remove(&wp_chip);
  static const struct gpio_lookup_entry late_entries[] = {{"kt-nvmem-wp", 0, "wp", 0, 0}, {}};
  table.table = late_entries;
  // The table still names the line but its chip is gone, so the answer is to try later, not to
  // register without protection.
  KT_EXPECT_EQ(t, PTR_ERR(nvmem_register(&cfg)), (long)-EPROBE_DEFER);
  gpiod_remove_lookup_table(&table);
  device_unregister(&parent->dev);
}

static const struct ktest_case nvmem_cases[] = {
    KTEST_CASE(t_stride_and_file),
    KTEST_CASE(t_bit_cells),
    KTEST_CASE(t_write_protect_line),
    KTEST_CASE(t_bit_writes_keep_neighbours),
    KTEST_CASE(t_managed_gets),
};
KTEST_SUITE(nvmem, nvmem_cases);
