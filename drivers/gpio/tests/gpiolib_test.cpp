// The GPIO library on "gpio-test" chips: where chips land in the number
// space and what a failed registration leaves, claiming lines, removal
// under claimed lines, line names from firmware, hogs and the debugfs
// listing; lookups by table, lookup and request flags, open-drain and
// open-source emulation, arrays and their fast path, shared lines and the
// legacy numbers; the interrupt side.
#include "nolvo/kernel.h"
#include "nolvo/completion.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/platform_device.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "gpio_test_chip.h"
#include "../gpiolib.h"

namespace {

ktest_capture_buffer<4096> cap;

int add(gpio_test_chip *c, const char *label, u16 ngpio, int base, struct device *parent = nullptr) {
  return gpio_test_chip_add(c, label, ngpio, base, parent);
}

struct gpio_chip *chip_at(unsigned int gpio) {
  struct gpio_line_desc *d = gpio_to_desc(gpio);
  return d ? gpiod_to_chip(d) : nullptr;
}

int chip_id(const gpio_test_chip *c) { return c->gc.chip_device->id; }

struct platform_device *named_device(const char *name, const struct property_entry *props = nullptr) {
  struct platform_device_params p = {};
  p.name = name;
  p.id = -1;
  if (props) {
    struct fwnode_handle *node = fwnode_create_software_node(props, nullptr);
    if (IS_ERR(node)) return nullptr;
    p.fwnode = node;
  }
  struct platform_device *pdev = platform_device_register_full(&p);
  return IS_ERR(pdev) ? nullptr : pdev;
}

void remove_device(struct platform_device *pdev) {
  struct fwnode_handle *node = pdev->dev.fwnode;
  platform_device_unregister(pdev);
  if (node) fwnode_remove_software_node(node);
}

// ---- chips and lines -------------------------------------------------------------------------------

// Dynamic chips fill the space from the top; a fixed chip at 0 goes first
// in the list; an overlapping chip, one larger than the free space and one
// without lines fail and leave nothing behind (not even their number).
void t_bases(struct ktest *t) {
  static gpio_test_chip a, b, f, o, big, z;
  gpio_test_chip *all[] = {&a, &b, &f, &o, &big, &z};
  for (gpio_test_chip *c : all) memset(c, 0, sizeof(*c));
  KT_ASSERT_EQ(t, add(&a, "kt-a", 32, -1), 0);
  KT_ASSERT_EQ(t, add(&b, "kt-b", 32, -1), 0);
  KT_EXPECT_EQ(t, a.gc.base, 480);
  KT_EXPECT_EQ(t, b.gc.base, 448);
  KT_ASSERT_EQ(t, add(&f, "kt-f", 32, 0), 0);
  KT_EXPECT_EQ(t, f.gc.base, 0);
  KT_EXPECT_TRUE(t, list_first_entry(&gpio_chips, struct gpio_chip_device, list)->chip == &f.gc);
  KT_EXPECT_TRUE(t, chip_at(0) == &f.gc);
  KT_EXPECT_TRUE(t, chip_at(511) == &a.gc);
  KT_EXPECT_TRUE(t, chip_at(448) == &b.gc);
  KT_EXPECT_TRUE(t, chip_at(447) == nullptr);
  KT_EXPECT_EQ(t, desc_to_gpio(gpiochip_get_desc(&b.gc, 3)), 451);

  static const struct {
    gpio_test_chip *c;
    const char *label;
    u16 ngpio;
    int base;
    int error;
    const char *message, *report;
  } failures[] = {
      {&o, "kt-o", 10, 460, -EBUSY, "GPIO integer space overlap, cannot add chip",
       "gpiochip_add_data_with_key: GPIOs 460..469 (kt-o) failed to register, -16"},
      {&big, "kt-big", 417, -1, -ENOSPC, "gpiochip_find_base: cannot find free range",
       "gpiochip_add_data_with_key: GPIOs -1..415 (kt-big) failed to register, -28"},
      {&z, "kt-z", 0, -1, -EINVAL, "(kt-z): tried to insert a GPIO chip with zero lines",
       "gpiochip_add_data_with_key: GPIOs -1..-2 (kt-z) failed to register, -22"},
  };
  for (const auto &c : failures) {
    cap.start();
    int ret = gpio_test_chip_add(c.c, c.label, c.ngpio, c.base, nullptr);
    cap.stop();
    KT_EXPECT_EQ(t, ret, c.error);
    if (!KT_EXPECT_TRUE(t, cap.has(c.message) && cap.has(c.report))) ktest_note("%s", cap.buf);
    KT_EXPECT_TRUE(t, c.c->gc.chip_device == nullptr);
  }
  KT_EXPECT_TRUE(t, chip_at(465) == &b.gc);
  // The failed chips gave their numbers back: the next chip takes the lowest.
  KT_ASSERT_EQ(t, add(&big, "kt-big", 416, -1), 0);
  KT_EXPECT_EQ(t, big.gc.base, 32);
  KT_EXPECT_EQ(t, chip_id(&big), chip_id(&f) + 1);
  gpio_test_chip_remove(&big);
  gpio_test_chip_remove(&f);
  gpio_test_chip_remove(&b);
  gpio_test_chip_remove(&a);
  KT_EXPECT_TRUE(t, chip_at(511) == nullptr);
}

int refuse_line_5(struct gpio_test_chip *, unsigned int offset) { return offset == 5 ? -EIO : 0; }

// A claimed line stays with its first label; a line the valid mask leaves
// out and a line the chip refuses are not claimed.
void t_claim(struct ktest *t) {
  static gpio_test_chip c;
  memset(&c, 0, sizeof(c));
  c.invalid_lines = 1ul << 3;
  c.request_hook = refuse_line_5;
  KT_ASSERT_EQ(t, add(&c, "kt-claim", 8, 200), 0);
  KT_EXPECT_FALSE(t, gpiochip_line_is_valid(&c.gc, 3));
  KT_EXPECT_TRUE(t, gpiochip_line_is_valid(&c.gc, 2));
  KT_EXPECT_EQ(t, gpio_request(201, "first"), 0);
  KT_EXPECT_EQ(t, gpio_request(201, "second"), -EBUSY);
  KT_EXPECT_STREQ(t, gpiochip_is_requested(&c.gc, 1), "first");
  unsigned int requests = c.requests;
  KT_EXPECT_EQ(t, gpio_request(203, "masked"), -EINVAL);
  KT_EXPECT_EQ(t, c.requests, requests);  // the chip was not asked
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&c.gc, 3) == nullptr);
  KT_EXPECT_EQ(t, gpio_request(205, "refused"), -EIO);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&c.gc, 5) == nullptr);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&c.gc, 8) == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(gpiochip_get_desc(&c.gc, 8)), (long)-EINVAL);
  KT_EXPECT_EQ(t, gpio_request(300, "nochip"), -EPROBE_DEFER);
  cap.start();
  KT_EXPECT_TRUE(t, gpio_to_desc(600) == nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("invalid GPIO 600"));
  gpio_free(201);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&c.gc, 1) == nullptr);
  KT_EXPECT_EQ(t, c.frees, 1u);
  gpio_test_chip_remove(&c);
}

// Removing a chip under a claimed line: the critical message, value calls
// that only say the chip is gone, and the last put frees the chip device
// (its number is free again).
void t_remove_claimed(struct ktest *t) {
  static gpio_test_chip c, next;
  memset(&c, 0, sizeof(c));
  memset(&next, 0, sizeof(next));
  KT_ASSERT_EQ(t, add(&c, "kt-rm", 4, 220), 0);
  int id = chip_id(&c);
  KT_ASSERT_EQ(t, gpio_request_one(221, 0, "held"), 0);
  struct gpio_line_desc *desc = gpio_to_desc(221);
  cap.start();
  gpio_test_chip_remove(&c);
  gpiod_set_value(desc, 1);
  int v = gpiod_get_value(desc);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED"));
  KT_EXPECT_TRUE(t, cap.has("gpiod_set_value: backing chip is gone"));
  KT_EXPECT_TRUE(t, cap.has("gpiod_get_value: backing chip is gone"));
  KT_EXPECT_EQ(t, v, 0);
  KT_EXPECT_TRUE(t, gpio_to_desc(221) == desc);  // still listed while held
  KT_ASSERT_EQ(t, add(&next, "kt-rm2", 1, -1), 0);
  KT_EXPECT_NE(t, chip_id(&next), id);
  gpio_test_chip_remove(&next);
  gpiod_put(desc);
  KT_EXPECT_TRUE(t, gpio_to_desc(221) == nullptr);
  KT_ASSERT_EQ(t, add(&next, "kt-rm2", 1, -1), 0);
  KT_EXPECT_EQ(t, chip_id(&next), id);
  gpio_test_chip_remove(&next);
}

// "gpio-line-names" of the parent's node names the first ngpio lines;
// chip-given names that collide are warned about and still used.
void t_line_names(struct ktest *t) {
  static const char *const names[] = {"kt-n0", "kt-n1", "kt-n2", "kt-n3"};
  struct property_entry props[2] = {};
  props[0].name = "gpio-line-names";
  props[0].length = sizeof(names);
  props[0].type = DEV_PROP_STRING;
  props[0].pointer = names;
  struct platform_device *pdev = named_device("kt-names", props);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  static gpio_test_chip c, d;
  memset(&c, 0, sizeof(c));
  memset(&d, 0, sizeof(d));
  cap.start();
  int ret = add(&c, "kt-named", 2, -1, &pdev->dev);
  cap.stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap.has("gpio-line-names is length 4 but should be at most length 2"));
  KT_EXPECT_STREQ(t, c.gc.chip_device->lines[0].name, "kt-n0");
  KT_EXPECT_STREQ(t, c.gc.chip_device->lines[1].name, "kt-n1");
  KT_EXPECT_TRUE(t, gpio_line_by_name("kt-n2") == nullptr);
  static const char *const own[] = {"kt-n1", "kt-own"};
  d.names = own;
  cap.start();
  ret = add(&d, "kt-named2", 2, -1);
  cap.stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap.has("Detected name collision for GPIO name 'kt-n1'"));
  KT_EXPECT_STREQ(t, d.gc.chip_device->lines[0].name, "kt-n1");
  // The first chip in list order answers for the name.
  KT_EXPECT_TRUE(t, gpio_line_by_name("kt-n1") == &d.gc.chip_device->lines[0] ||
                        gpio_line_by_name("kt-n1") == &c.gc.chip_device->lines[1]);
  KT_EXPECT_TRUE(t, gpio_line_by_name("kt-own") == &d.gc.chip_device->lines[1]);
  gpio_test_chip_remove(&d);
  gpio_test_chip_remove(&c);
  remove_device(pdev);
}

// Machine hogs: registered before the chip they are hogged at its
// registration, after it at once; removal releases them.
void t_hogs(struct ktest *t) {
  static struct gpio_hog_entry early[] = {
      {{}, "kt-hog", 1, "hog-out", 0, GPIOD_OUT_HIGH},
      {{}, "kt-hog", 2, "hog-in", GPIO_LOOKUP_ACTIVE_LOW, GPIOD_IN},
      {{}, "kt-hog", 9, "hog-far", 0, GPIOD_IN},
      {},
  };
  static struct gpio_hog_entry late[] = {{{}, "kt-hog", 3, "hog-late", 0, GPIOD_OUT_LOW}, {}};
  static gpio_test_chip c;
  memset(&c, 0, sizeof(c));
  gpiod_add_hogs(early);
  cap.start();
  int ret = add(&c, "kt-hog", 4, 240);
  cap.stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap.has("gpio-241 (hog-out): hogged as output/high"));
  KT_EXPECT_TRUE(t, cap.has("gpio-242 (hog-in): hogged as input\n"));
  KT_EXPECT_TRUE(t, cap.has("(kt-hog): gpiochip_machine_hog: unable to get GPIO desc: -22"));
  KT_EXPECT_EQ(t, gpio_test_chip_level(&c, 1), 1);
  KT_EXPECT_EQ(t, (int)c.is_out[1], 1);
  struct gpio_line_desc *in = gpiochip_get_desc(&c.gc, 2);
  KT_EXPECT_TRUE(t, gpio_flag(in, GPIO_LINE_HOGGED) && gpio_flag(in, GPIO_LINE_ACTIVE_LOW));
  KT_EXPECT_EQ(t, gpio_request(241, "user"), -EBUSY);
  cap.start();
  gpiod_add_hogs(late);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("gpio-243 (hog-late): hogged as output/low"));
  unsigned int frees = c.frees;
  gpio_test_chip_remove(&c);
  KT_EXPECT_EQ(t, c.frees, frees + 3);
}

bool going_freed;

// A listing in a task of its own, which stops in the chip it shows until
// it is let go; the chip's registration fails meanwhile.
struct completion reader_holds, reader_go, reader_done;
char reader_buf[2048];
int listing_reader(void *) {
  ktest_seq_show(reader_buf, sizeof(reader_buf), [](struct seq_file *s) { gpiolib_debugfs_show(s, nullptr); });
  complete(&reader_done);
  return 0;
}
void show_held(struct seq_file *s, struct gpio_chip *) {
  seq_puts(s, " held while its registration failed\n");
  complete(&reader_holds);
  wait_for_completion(&reader_go);
}
int fail_while_listed(struct gpio_chip *gc) {
  gc->debug_show = show_held;
  if (spawn_kernel_task(listing_reader, nullptr, 0) < 1) return -ECHILD;
  wait_for_completion(&reader_holds);
  return -EIO;
}

// The debugfs listing: the chip's head line, claimed lines with direction,
// level and flags, named free lines, nothing for unnamed free lines.
void t_debugfs(struct ktest *t) {
  static const char *const names[] = {"alpha", nullptr, "gamma", nullptr};
  static gpio_test_chip c;
  memset(&c, 0, sizeof(c));
  c.names = names;
  KT_ASSERT_EQ(t, add(&c, "kt-dbg", 4, 100), 0);
  KT_ASSERT_EQ(t, gpio_request_one(100, GPIOF_INIT_HIGH, "user"), 0);
  KT_ASSERT_EQ(t, gpio_request_one(101, GPIOF_IN | GPIOF_ACTIVE_LOW, "second"), 0);
  static char buf[2048];
  ktest_seq_show(buf, sizeof(buf), [](struct seq_file *s) { gpiolib_debugfs_show(s, nullptr); });
  char head[80];
  snprintf(head, sizeof(head), "%s: GPIOs 100-103, kt-dbg:\n", dev_name(&c.gc.chip_device->dev));
  const char *at = strstr(buf, head);
  KT_ASSERT_TRUE(t, at != nullptr);
  const char *want = " gpio-100 (alpha               |user                ) out hi \n"
                     " gpio-101 (                    |second              ) in  lo ACTIVE LOW\n"
                     " gpio-102 (gamma               )\n";
  const char *after = at + strlen(head) + strlen(want);
  if (!KT_EXPECT_TRUE(t, strncmp(at + strlen(head), want, strlen(want)) == 0 && (*after == 0 || *after == '\n')))
    ktest_note("%s", buf);
  gpio_free(100);
  gpio_free(101);
  gpio_test_chip_remove(&c);
  // A chip removed while it is being listed (here by its own listing) is
  // held until the walk has stepped past it: its record is not freed under
  // the walk, which goes on with the next chip.
  static gpio_test_chip going, next;
  memset(&going, 0, sizeof(going));
  memset(&next, 0, sizeof(next));
  KT_ASSERT_EQ(t, add(&going, "kt-going", 4, 104), 0);
  KT_ASSERT_EQ(t, add(&next, "kt-after", 4, 108), 0);
  going.gc.debug_show = [](struct seq_file *s, struct gpio_chip *gc) {
    struct gpio_chip_device *gdev = gc->chip_device;
    seq_puts(s, " removed while listed\n");
    gpiochip_remove(gc);
    // A record freed now would be the next one of its size handed out.
    void *probe = kmalloc(sizeof(*gdev), GFP_KERNEL);
    going_freed = probe == gdev;
    kfree(probe);
  };
  going_freed = false;
  ktest_seq_show(buf, sizeof(buf), [](struct seq_file *s) { gpiolib_debugfs_show(s, nullptr); });
  KT_EXPECT_FALSE(t, going_freed);
  KT_EXPECT_TRUE(t, strstr(buf, ", kt-going:\n removed while listed\n") != nullptr);
  snprintf(head, sizeof(head), "\n%s: GPIOs 108-111, kt-after:\n", dev_name(&next.gc.chip_device->dev));
  KT_EXPECT_TRUE(t, strstr(buf, head) != nullptr);
  ktest_seq_show(buf, sizeof(buf), [](struct seq_file *s) { gpiolib_debugfs_show(s, nullptr); });
  KT_EXPECT_TRUE(t, strstr(buf, "kt-going") == nullptr);
  gpio_test_chip_remove(&next);

  // A chip whose registration fails after it was listed, while a reader
  // holds it: the reader keeps it (listed as dangling) until its walk has
  // left it; then it is gone and its range free again.
  static gpio_test_chip failing;
  memset(&failing, 0, sizeof(failing));
  failing.add_pin_ranges = fail_while_listed;
  init_completion(&reader_holds);
  init_completion(&reader_go);
  init_completion(&reader_done);
  cap.start();
  int ret = add(&failing, "kt-failing", 4, 112);
  cap.stop();
  KT_EXPECT_EQ(t, ret, -EIO);
  if (!KT_EXPECT_TRUE(t, cap.has("gpiochip_add_data_with_key: GPIOs 112..115 (kt-failing) failed to register, -5")))
    ktest_note("%s", cap.buf);
  KT_EXPECT_TRUE(t, failing.gc.chip_device == nullptr);
  ktest_seq_show(buf, sizeof(buf), [](struct seq_file *s) { gpiolib_debugfs_show(s, nullptr); });
  if (!KT_EXPECT_TRUE(t, strstr(buf, ": (dangling chip)") != nullptr)) {
    // Freed under its reader, whose next step would start from the freed
    // record: the reader is left waiting.
    ktest_note("%s", buf);
    return;
  }
  complete(&reader_go);
  wait_for_completion(&reader_done);
  KT_EXPECT_TRUE(t, strstr(reader_buf, ", kt-failing:\n held while its registration failed\n") != nullptr);
  ktest_seq_show(buf, sizeof(buf), [](struct seq_file *s) { gpiolib_debugfs_show(s, nullptr); });
  KT_EXPECT_TRUE(t, strstr(buf, "(dangling chip)") == nullptr);
  memset(&failing, 0, sizeof(failing));
  KT_ASSERT_EQ(t, add(&failing, "kt-again", 4, 112), 0);
  gpio_test_chip_remove(&failing);
}

// Chip drivers reach registration, lookup, own lines, hogs and the pin-range bridge.
void t_chip_exports(struct ktest *t) {
  static const struct ktest_export chip_exports[] = {
      KTEST_EXPORT(gpiochip_add_data_with_key),
      KTEST_EXPORT(devm_gpiochip_add_data_with_key),
      KTEST_EXPORT(gpiochip_remove),
      KTEST_EXPORT(gpiochip_get_data),
      KTEST_EXPORT(gpiochip_find),
      KTEST_EXPORT(gpiochip_get_desc),
      KTEST_EXPORT(gpio_to_desc),
      KTEST_EXPORT(desc_to_gpio),
      KTEST_EXPORT(gpiod_to_chip),
      KTEST_EXPORT(gpiochip_is_requested),
      KTEST_EXPORT(gpiochip_line_is_irq),
      KTEST_EXPORT(gpiochip_line_is_open_drain),
      KTEST_EXPORT(gpiochip_line_is_open_source),
      KTEST_EXPORT(gpiochip_line_is_persistent),
      KTEST_EXPORT(gpiochip_line_is_valid),
      KTEST_EXPORT(gpiochip_request_own_desc),
      KTEST_EXPORT(gpiochip_free_own_desc),
      KTEST_EXPORT(gpiod_add_hogs),
      KTEST_EXPORT(gpiochip_add_pin_range),
      KTEST_EXPORT(gpiochip_add_pingroup_range),
      KTEST_EXPORT(gpiochip_remove_pin_ranges),
      KTEST_EXPORT(gpiochip_generic_request),
      KTEST_EXPORT(gpiochip_generic_free),
      KTEST_EXPORT(gpiochip_generic_config),
  };
  ktest_expect_exported(t, chip_exports);
}

const struct ktest_case chip_cases[] = {
    KTEST_CASE(t_bases), KTEST_CASE(t_claim), KTEST_CASE(t_remove_claimed),
    KTEST_CASE(t_line_names), KTEST_CASE(t_hogs), KTEST_CASE(t_debugfs),
    KTEST_CASE(t_chip_exports),
};

// ---- consumers -------------------------------------------------------------------------------------

gpio_test_chip look;
struct platform_device *consumer;

#define LOOKUP_TABLE(name, dev, ...)                                     \
  static const struct gpio_lookup_entry name##_entries[] = {__VA_ARGS__}; \
  static struct gpio_lookup_table name = {{}, dev, name##_entries}

bool setup_consumer(struct ktest *t) {
  static const char *const names[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "kt-name-7"};
  memset(&look, 0, sizeof(look));
  look.names = names;
  look.set_config_result = -ENOTSUPP;
  if (!KT_EXPECT_EQ(t, add(&look, "kt-look", 8, -1), 0)) return false;
  consumer = named_device("kt-lookdev");
  return KT_EXPECT_TRUE(t, consumer != nullptr);
}

void teardown_consumer() {
  remove_device(consumer);
  gpio_test_chip_remove(&look);
}

// Which entry of the device's table answers a connection and index.
void t_lookup(struct ktest *t) {
  if (!setup_consumer(t)) return;
  LOOKUP_TABLE(table, "kt-lookdev", {"kt-look", 2, "led", 1, 0}, {"kt-look", 3, nullptr, 0, 0},
                      {"kt-look", 4, "led", 0, 0}, {"kt-gone", 0, "late", 2, 0}, {"kt-look", 9, "far", 3, 0},
                      {"kt-name-7", GPIO_LOOKUP_BY_NAME, "named", 4, 0},
                      {"kt-nosuch", GPIO_LOOKUP_BY_NAME, "lost", 5, 0}, {});
  LOOKUP_TABLE(nodev, nullptr, {"kt-look", 5, "nodev", 1, 0}, {});
  gpiod_add_lookup_table(&table);
  gpiod_add_lookup_table(&nodev);
  static const struct {
    const char *connection;
    unsigned int index;
    int result;  // the line offset, or an error
    const char *message;
  } cases[] = {
      {"led", 1, 2, nullptr},
      {"led", 0, 3, nullptr},   // the entry without connection comes first
      {nullptr, 0, 3, nullptr},
      {nullptr, 1, -ENOENT, nullptr},  // none matches only entries without connection
      {"late", 2, -EPROBE_DEFER, "cannot find GPIO chip kt-gone, deferring"},
      {"far", 3, -EINVAL, "requested GPIO 3 (9) is out of range [0..7] for chip kt-look"},
      {"named", 4, 7, nullptr},
      {"lost", 5, -EPROBE_DEFER, "cannot find GPIO line kt-nosuch, deferring"},
      {"led", 6, -ENOENT, nullptr},
      {"nodev", 1, -ENOENT, nullptr},  // the table without device serves no device
  };
  for (const auto &c : cases) {
    cap.start();
    struct gpio_line_desc *desc = gpiod_get_index(&consumer->dev, c.connection, c.index, GPIOD_ASIS);
    cap.stop();
    if (c.result >= 0) {
      if (!KT_EXPECT_TRUE(t, desc == gpiochip_get_desc(&look.gc, (unsigned int)c.result)))
        ktest_note("%s %u: %ld", c.connection ? c.connection : "(none)", c.index, PTR_ERR(desc));
      KT_EXPECT_STREQ(t, desc->label, c.connection ? c.connection : "kt-lookdev");
      gpiod_put(desc);
    } else {
      if (!KT_EXPECT_EQ(t, PTR_ERR(desc), (long)c.result))
        ktest_note("%s %u", c.connection ? c.connection : "(none)", c.index);
    }
    if (c.message) KT_EXPECT_TRUE(t, cap.has(c.message));
  }
  struct gpio_line_desc *desc = gpiod_get_index(nullptr, "nodev", 1, GPIOD_ASIS);
  KT_EXPECT_TRUE(t, desc == gpiochip_get_desc(&look.gc, 5));
  gpiod_put(desc);
  KT_EXPECT_TRUE(t, gpiod_get_index_optional(&consumer->dev, "none", 6, GPIOD_ASIS) == nullptr);
  KT_EXPECT_EQ(t, PTR_ERR(gpiod_get_index_optional(&consumer->dev, "late", 2, GPIOD_ASIS)), (long)-EPROBE_DEFER);
  KT_EXPECT_EQ(t, gpiod_count(&consumer->dev, "led"), 2);
  KT_EXPECT_EQ(t, gpiod_count(&consumer->dev, nullptr), 1);
  KT_EXPECT_EQ(t, gpiod_count(&consumer->dev, "zzz"), -ENOENT);
  for (unsigned int i = 0; i < 8; i++) KT_EXPECT_TRUE(t, gpiochip_is_requested(&look.gc, i) == nullptr);
  gpiod_remove_lookup_table(&nodev);
  gpiod_remove_lookup_table(&table);
  teardown_consumer();
}

// Lookup flags and request flags: open drain and open source emulated by
// switching direction, active low on top, pulls through the chip's
// configuration, both pulls refused, forced open drain warned about.
void t_flags(struct ktest *t) {
  if (!setup_consumer(t)) return;
  LOOKUP_TABLE(table, "kt-lookdev", {"kt-look", 0, "od", 0, GPIO_LOOKUP_ACTIVE_LOW | GPIO_LOOKUP_OPEN_DRAIN},
                      {"kt-look", 1, "os", 0, GPIO_LOOKUP_OPEN_SOURCE},
                      {"kt-look", 2, "both", 0, GPIO_LOOKUP_PULL_UP | GPIO_LOOKUP_PULL_DOWN},
                      {"kt-look", 3, "up", 0, GPIO_LOOKUP_PULL_UP}, {"kt-look", 4, "forced", 0, 0}, {});
  gpiod_add_lookup_table(&table);
  struct device *dev = &consumer->dev;

  // Logical low on an active-low open-drain line is a released (input) line.
  struct gpio_line_desc *od = gpiod_get(dev, "od", GPIOD_OUT_LOW);
  KT_ASSERT_TRUE(t, !IS_ERR(od));
  KT_EXPECT_EQ(t, (int)look.is_out[0], 0);
  KT_EXPECT_EQ(t, gpiod_get_direction(od), 0);
  gpiod_set_value(od, 1);  // drives low
  KT_EXPECT_EQ(t, (int)look.is_out[0], 1);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 0), 0);
  gpiod_set_value(od, 0);  // lets go
  KT_EXPECT_EQ(t, (int)look.is_out[0], 0);
  KT_EXPECT_EQ(t, gpiod_get_direction(od), 0);
  gpiod_put(od);

  struct gpio_line_desc *os = gpiod_get(dev, "os", GPIOD_IN);
  KT_ASSERT_TRUE(t, !IS_ERR(os));
  gpiod_set_value(os, 1);
  KT_EXPECT_EQ(t, (int)look.is_out[1], 1);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 1), 1);
  gpiod_set_value(os, 0);
  KT_EXPECT_EQ(t, (int)look.is_out[1], 0);
  gpiod_put(os);

  cap.start();
  struct gpio_line_desc *both = gpiod_get(dev, "both", GPIOD_IN);
  cap.stop();
  KT_EXPECT_EQ(t, PTR_ERR(both), (long)-EINVAL);
  KT_EXPECT_TRUE(t, cap.has("both pull-up and pull-down enabled, invalid configuration"));
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&look.gc, 2) == nullptr);

  struct gpio_line_desc *up = gpiod_get(dev, "up", GPIOD_IN);
  KT_ASSERT_TRUE(t, !IS_ERR(up));
  KT_EXPECT_EQ(t, look.last_config[3], gpio_config_pack(GPIO_CONFIG_BIAS_PULL_UP, 1));
  gpiod_put(up);

  cap.start();
  struct gpio_line_desc *forced = gpiod_get(dev, "forced", GPIOD_OUT_HIGH_OPEN_DRAIN);
  cap.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(forced));
  KT_EXPECT_TRUE(t, cap.has("enforced open drain please flag it properly"));
  KT_EXPECT_TRUE(t, gpiod_direction_output(forced, 1) == 0 && look.is_out[4] == 0);  // high: released
  gpiod_put(forced);

  // A chip without direction_input: a line whose get_direction answers
  // input (any positive value) is an input already; one that answers output
  // cannot be made one.
  struct gpio_line_desc *plain = gpiod_get(dev, "forced", GPIOD_ASIS);
  KT_ASSERT_TRUE(t, !IS_ERR(plain));
  auto direction_input = look.gc.direction_input;
  auto get_direction = look.gc.get_direction;
  look.gc.direction_input = nullptr;
  static const struct {
    int answer, result;
  } answers[] = {{1, 0}, {2, 0}, {0, -EIO}, {-EIO, -EIO}};
  static int answer;
  look.gc.get_direction = [](struct gpio_chip *, unsigned int) { return answer; };
  for (const auto &a : answers) {
    answer = a.answer;
    cap.start();
    int ret = gpiod_direction_input(plain);
    cap.stop();
    if (!KT_EXPECT_EQ(t, ret, a.result)) ktest_note("get_direction %d", a.answer);
    KT_EXPECT_EQ(t, cap.has("missing direction_input() operation and line is output"), a.result != 0);
  }
  look.gc.direction_input = direction_input;
  look.gc.get_direction = get_direction;
  gpiod_put(plain);
  // Release clears what the lookup set.
  KT_EXPECT_FALSE(t, gpio_flag(gpiochip_get_desc(&look.gc, 0), GPIO_LINE_OPEN_DRAIN));
  KT_EXPECT_FALSE(t, gpio_flag(gpiochip_get_desc(&look.gc, 0), GPIO_LINE_ACTIVE_LOW));
  gpiod_remove_lookup_table(&table);
  teardown_consumer();
}

// Arrays: members at offsets 0..n-1 of one chip go through one multiple
// call each way (active-low members inverted); a second member at offset 5
// gives up the fast path; a member on another chip is left to the slow path.
void t_arrays(struct ktest *t) {
  if (!setup_consumer(t)) return;
  static gpio_test_chip other;
  memset(&other, 0, sizeof(other));
  KT_ASSERT_EQ(t, add(&other, "kt-other", 4, -1), 0);
  LOOKUP_TABLE(table, "kt-lookdev", {"kt-look", 0, "bus", 0, 0},
                      {"kt-look", 1, "bus", 1, GPIO_LOOKUP_ACTIVE_LOW}, {"kt-look", 2, "bus", 2, 0},
                      {"kt-look", 3, "bus", 3, 0}, {"kt-look", 4, "gap", 0, 0}, {"kt-look", 5, "gap", 1, 0},
                      {"kt-look", 6, "mix", 0, 0}, {"kt-other", 1, "mix", 1, 0}, {});
  gpiod_add_lookup_table(&table);
  struct device *dev = &consumer->dev;
  struct gpio_desc_array *bus = gpiod_get_array(dev, "bus", GPIOD_OUT_LOW);
  KT_ASSERT_TRUE(t, !IS_ERR(bus));
  KT_EXPECT_EQ(t, bus->ndescs, 4u);
  KT_ASSERT_TRUE(t, bus->info != nullptr);
  KT_EXPECT_EQ(t, bus->info->invert_mask[0], 0x2ul);
  unsigned int sets = look.sets, set_multiples = look.set_multiples;
  unsigned long bits = 0xB;  // 1011
  KT_EXPECT_EQ(t, gpiod_set_array_value(bus->ndescs, bus->desc, bus->info, &bits), 0);
  KT_EXPECT_EQ(t, look.set_multiples, set_multiples + 1);
  KT_EXPECT_EQ(t, look.sets, sets);
  static const int want[4] = {1, 0, 0, 1};  // member 1 is active low
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, gpio_test_chip_level(&look, (unsigned int)i), want[i]);
  unsigned int get_multiples = look.get_multiples, gets = look.gets;
  unsigned long read = 0;
  KT_EXPECT_EQ(t, gpiod_get_array_value(bus->ndescs, bus->desc, bus->info, &read), 0);
  KT_EXPECT_EQ(t, read, 0xBul);
  KT_EXPECT_EQ(t, look.get_multiples, get_multiples + 1);
  KT_EXPECT_EQ(t, look.gets, gets);
  read = 0;
  KT_EXPECT_EQ(t, gpiod_get_raw_array_value(bus->ndescs, bus->desc, bus->info, &read), 0);
  KT_EXPECT_EQ(t, read, 0x9ul);
  KT_EXPECT_EQ(t, gpiod_set_array_value(4, nullptr, nullptr, &bits), -EINVAL);

  struct gpio_desc_array *gap = gpiod_get_array(dev, "gap", GPIOD_OUT_LOW);
  KT_ASSERT_TRUE(t, !IS_ERR(gap));
  KT_EXPECT_TRUE(t, gap->info == nullptr);
  bits = 0x2;
  KT_EXPECT_EQ(t, gpiod_set_array_value(gap->ndescs, gap->desc, gap->info, &bits), 0);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 4), 0);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 5), 1);

  struct gpio_desc_array *mix = gpiod_get_array(dev, "mix", GPIOD_OUT_LOW);
  KT_EXPECT_TRUE(t, PTR_ERR(mix) == 0 || !IS_ERR(mix));
  if (!IS_ERR(mix)) {
    KT_EXPECT_TRUE(t, mix->info == nullptr);  // member 0 is not offset 0
    bits = 0x3;
    KT_EXPECT_EQ(t, gpiod_set_array_value(mix->ndescs, mix->desc, mix->info, &bits), 0);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 6), 1);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&other, 1), 1);
    gpiod_put_array(mix);
  }
  KT_EXPECT_EQ(t, PTR_ERR(gpiod_get_array(dev, "none", GPIOD_ASIS)), (long)-ENOENT);
  KT_EXPECT_TRUE(t, gpiod_get_array_optional(dev, "none", GPIOD_ASIS) == nullptr);
  gpiod_put_array(gap);
  gpiod_put_array(bus);
  for (unsigned int i = 0; i < 8; i++) KT_EXPECT_TRUE(t, gpiochip_is_requested(&look.gc, i) == nullptr);
  gpiod_remove_lookup_table(&table);
  gpio_test_chip_remove(&other);
  teardown_consumer();
}

// An absent array is put as nothing; a chip that cannot drive its lines
// is not asked to; once the chip is gone array calls only say so, on the
// fast path and the slow one, and the last puts free the chip device.
void t_array_edges(struct ktest *t) {
  if (!setup_consumer(t)) return;
  LOOKUP_TABLE(table, "kt-lookdev", {"kt-look", 0, "bus", 0, 0}, {"kt-look", 1, "bus", 1, 0},
                      {"kt-look", 4, "gap", 0, 0}, {"kt-look", 5, "gap", 1, 0}, {});
  gpiod_add_lookup_table(&table);
  gpiod_put_array(nullptr);
  struct device *dev = &consumer->dev;
  struct gpio_desc_array *bus = gpiod_get_array(dev, "bus", GPIOD_IN);
  struct gpio_desc_array *gap = gpiod_get_array(dev, "gap", GPIOD_IN);
  KT_ASSERT_TRUE(t, !IS_ERR(bus) && !IS_ERR(gap));
  KT_EXPECT_TRUE(t, bus->info != nullptr && gap->info == nullptr);
  struct gpio_desc_array *arrays[] = {bus, gap};
  auto set = look.gc.set;
  auto set_multiple = look.gc.set_multiple;
  look.gc.set = nullptr;
  look.gc.set_multiple = nullptr;
  unsigned long bits = 0x3;
  for (struct gpio_desc_array *a : arrays) KT_EXPECT_EQ(t, gpiod_set_array_value(a->ndescs, a->desc, a->info, &bits), 0);
  look.gc.set = set;
  look.gc.set_multiple = set_multiple;
  gpiod_remove_lookup_table(&table);
  cap.start();
  gpio_test_chip_remove(&look);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED"));
  unsigned int calls = look.gets + look.get_multiples + look.sets + look.set_multiples;
  for (struct gpio_desc_array *a : arrays) {
    cap.start();
    unsigned long read = 0;
    int got = gpiod_get_array_value(a->ndescs, a->desc, a->info, &read);
    bits = 0x3;
    int put = gpiod_set_raw_array_value(a->ndescs, a->desc, a->info, &bits);
    cap.stop();
    KT_EXPECT_EQ(t, got, 0);
    KT_EXPECT_EQ(t, put, 0);
    if (!KT_EXPECT_TRUE(t, cap.has("gpiod_get_array_value: backing chip is gone") &&
                               cap.has("gpiod_set_raw_array_value: backing chip is gone")))
      ktest_note("%s", cap.buf);
  }
  KT_EXPECT_EQ(t, look.gets + look.get_multiples + look.sets + look.set_multiples, calls);
  gpiod_put_array(gap);
  gpiod_put_array(bus);
  remove_device(consumer);
}

// Shared lines, interrupt-locked lines, managed and legacy calls.
void t_shared_and_legacy(struct ktest *t) {
  if (!setup_consumer(t)) return;
  LOOKUP_TABLE(table, "kt-lookdev", {"kt-look", 0, "shared", 0, 0}, {"kt-look", 1, "irq", 0, 0},
                      {"kt-look", 2, "managed", 0, 0}, {});
  gpiod_add_lookup_table(&table);
  struct device *dev = &consumer->dev;
  cap.start();
  struct gpio_line_desc *a = gpiod_get(dev, "shared", GPIOD_IN | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
  struct gpio_line_desc *b = gpiod_get(dev, "shared", GPIOD_IN | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
  cap.stop();
  KT_ASSERT_TRUE(t, !IS_ERR(a));
  KT_EXPECT_TRUE(t, a == b);
  KT_EXPECT_TRUE(t, cap.has("nonexclusive access to GPIO for shared"));
  gpiod_put(a);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&look.gc, 0) == nullptr);
  gpiod_put(b);  // already released: nothing more
  KT_EXPECT_EQ(t, look.frees, 1u);

  // A line locked and enabled as interrupt refuses to become an output.
  struct gpio_line_desc *irq = gpiod_get(dev, "irq", GPIOD_IN);
  KT_ASSERT_TRUE(t, !IS_ERR(irq));
  KT_EXPECT_EQ(t, gpiochip_lock_as_irq(&look.gc, 1), 0);
  cap.start();
  KT_EXPECT_EQ(t, gpiod_direction_output(irq, 1), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("gpiod_direction_output: tried to set a GPIO tied to an IRQ as output"));
  gpiochip_unlock_as_irq(&look.gc, 1);
  KT_EXPECT_EQ(t, gpiod_direction_output(irq, 1), 0);
  gpiod_put(irq);

  // Managed lines: one resource for a shared line asked twice, all
  // released with the device.
  struct gpio_line_desc *m1 = devm_gpiod_get(dev, "managed", GPIOD_OUT_HIGH | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
  struct gpio_line_desc *m2 = devm_gpiod_get(dev, "managed", GPIOD_OUT_HIGH | GPIOD_FLAGS_BIT_NONEXCLUSIVE);
  KT_ASSERT_TRUE(t, !IS_ERR(m1) && m1 == m2);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 2), 1);
  KT_EXPECT_EQ(t, devm_gpio_request_one(dev, (unsigned int)look.gc.base + 3, GPIOF_IN, "legacy-managed"), 0);

  // Legacy numbers.
  int base = look.gc.base;
  KT_EXPECT_EQ(t, gpio_request_one((unsigned int)base + 4, GPIOF_INIT_HIGH | GPIOF_ACTIVE_LOW, "legacy"), 0);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&look, 4), 1);  // raw high
  KT_EXPECT_EQ(t, gpiod_get_value(gpio_to_desc((unsigned int)base + 4)), 0);
  static struct gpio_legacy_request array[] = {{0, GPIOF_IN, "arr0"}, {0, GPIOF_IN, "arr1"}};
  array[0].gpio = (unsigned int)base + 5;
  array[1].gpio = (unsigned int)base + 4;  // already claimed
  KT_EXPECT_EQ(t, gpio_request_array(array, 2), -EBUSY);
  KT_EXPECT_TRUE(t, gpiochip_is_requested(&look.gc, 5) == nullptr);  // unwound
  array[1].gpio = (unsigned int)base + 6;
  KT_EXPECT_EQ(t, gpio_request_array(array, 2), 0);
  gpio_free_array(array, 2);
  gpio_free((unsigned int)base + 4);
  remove_device(consumer);
  for (unsigned int i = 0; i < 8; i++) KT_EXPECT_TRUE(t, gpiochip_is_requested(&look.gc, i) == nullptr);
  gpiod_remove_lookup_table(&table);
  gpio_test_chip_remove(&look);
}

// Consumers reach the lookups, tables, puts and every call on a line.
void t_consumer_exports(struct ktest *t) {
  static const struct ktest_export consumer_exports[] = {
      KTEST_EXPORT(gpiod_get_index),
      KTEST_EXPORT(gpiod_get),
      KTEST_EXPORT(gpiod_get_optional),
      KTEST_EXPORT(gpiod_get_index_optional),
      KTEST_EXPORT(gpiod_count),
      KTEST_EXPORT(gpiod_get_array),
      KTEST_EXPORT(gpiod_get_array_optional),
      KTEST_EXPORT(fwnode_get_named_gpiod),
      KTEST_EXPORT(fwnode_gpiod_get_index),
      KTEST_EXPORT(gpiod_put),
      KTEST_EXPORT(gpiod_put_array),
      KTEST_EXPORT(gpiod_add_lookup_table),
      KTEST_EXPORT(gpiod_remove_lookup_table),
      KTEST_EXPORT(gpio_add_lookup_tables),
      KTEST_EXPORT(gpiod_get_direction),
      KTEST_EXPORT(gpiod_direction_input),
      KTEST_EXPORT(gpiod_direction_output),
      KTEST_EXPORT(gpiod_direction_output_raw),
      KTEST_EXPORT(gpiod_get_value),
      KTEST_EXPORT(gpiod_get_raw_value),
      KTEST_EXPORT(gpiod_get_value_cansleep),
      KTEST_EXPORT(gpiod_get_raw_value_cansleep),
      KTEST_EXPORT(gpiod_set_value),
      KTEST_EXPORT(gpiod_set_raw_value),
      KTEST_EXPORT(gpiod_set_value_cansleep),
      KTEST_EXPORT(gpiod_set_raw_value_cansleep),
      KTEST_EXPORT(gpiod_get_array_value),
      KTEST_EXPORT(gpiod_get_raw_array_value),
      KTEST_EXPORT(gpiod_get_array_value_cansleep),
      KTEST_EXPORT(gpiod_get_raw_array_value_cansleep),
      KTEST_EXPORT(gpiod_set_array_value),
      KTEST_EXPORT(gpiod_set_raw_array_value),
      KTEST_EXPORT(gpiod_set_array_value_cansleep),
      KTEST_EXPORT(gpiod_set_raw_array_value_cansleep),
      KTEST_EXPORT(gpiod_to_irq),
      KTEST_EXPORT(gpiod_is_active_low),
      KTEST_EXPORT(gpiod_toggle_active_low),
      KTEST_EXPORT(gpiod_cansleep),
      KTEST_EXPORT(gpiod_set_consumer_name),
      KTEST_EXPORT(gpiod_set_config),
      KTEST_EXPORT(gpiod_set_debounce),
      KTEST_EXPORT(gpiod_set_transitory),
  };
  ktest_expect_exported(t, consumer_exports);
}

const struct ktest_case consumer_cases[] = {
    KTEST_CASE(t_lookup),
    KTEST_CASE(t_flags),
    KTEST_CASE(t_arrays),
    KTEST_CASE(t_array_edges),
    KTEST_CASE(t_shared_and_legacy),
    KTEST_CASE(t_consumer_exports),
};

// ---- interrupts ------------------------------------------------------------------------------------

int early_to_irq;
int hw_init_asks(struct gpio_chip *gc) {
  early_to_irq = gpiod_to_irq(gpiochip_get_desc(gc, 0));
  return 0;
}

unsigned int fired;
irqreturn_t count_irq(int, void *) {
  fired++;
  return IRQ_CLAIMED;
}

// Before the interrupt side is set up a line's interrupt is not ready yet;
// afterwards edges of the chip's lines reach their handlers, a requested
// interrupt locks the line, masking follows the enable bit.
void t_irq_lines(struct ktest *t) {
  static gpio_test_chip c;
  memset(&c, 0, sizeof(c));
  c.with_irq = true;
  c.set_config_result = -ENOTSUPP;
  c.hw_init = hw_init_asks;
  early_to_irq = 0;
  KT_ASSERT_EQ(t, add(&c, "kt-irq", 4, -1), 0);
  KT_EXPECT_EQ(t, early_to_irq, -EPROBE_DEFER);
  struct gpio_line_desc *in = gpiochip_request_own_desc(&c.gc, 0, "in", 0, GPIOD_IN);
  KT_ASSERT_TRUE(t, !IS_ERR(in));
  int irq = gpiod_to_irq(in);
  KT_ASSERT_GE(t, irq, 1);
  fired = 0;
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, count_irq, IRQ_TYPE_RISING, "kt-irq", &fired), 0);
  KT_EXPECT_TRUE(t, gpiochip_line_is_irq(&c.gc, 0));
  KT_EXPECT_TRUE(t, gpio_flag(in, GPIO_LINE_IRQ_ENABLED));
  gpio_test_chip_drive(&c, 0, 1);
  gpio_test_chip_drive(&c, 0, 0);
  KT_EXPECT_EQ(t, fired, 1u);
  // The wrapped mask and unmask reach the driver's and track the bit.
  struct irq_data *d = irq_get_irq_data((unsigned int)irq);
  d->chip->chip_mask(d);
  KT_EXPECT_FALSE(t, gpio_flag(in, GPIO_LINE_IRQ_ENABLED));
  KT_EXPECT_TRUE(t, c.irq_masked[0]);
  gpio_test_chip_drive(&c, 0, 1);
  KT_EXPECT_EQ(t, fired, 1u);
  d->chip->chip_unmask(d);
  KT_EXPECT_TRUE(t, gpio_flag(in, GPIO_LINE_IRQ_ENABLED));
  KT_EXPECT_FALSE(t, c.irq_masked[0]);
  free_irq((unsigned int)irq, &fired);
  KT_EXPECT_FALSE(t, gpiochip_line_is_irq(&c.gc, 0));

  // A push-pull output cannot be an interrupt; an open-drain output can.
  struct gpio_line_desc *pp = gpiochip_request_own_desc(&c.gc, 1, "pp", 0, GPIOD_OUT_LOW);
  struct gpio_line_desc *od = gpiochip_request_own_desc(&c.gc, 2, "od", GPIO_LOOKUP_OPEN_DRAIN, GPIOD_OUT_LOW);
  KT_ASSERT_TRUE(t, !IS_ERR(pp) && !IS_ERR(od));
  cap.start();
  KT_EXPECT_EQ(t, request_irq((unsigned int)gpiod_to_irq(pp), count_irq, 0, "kt-pp", &fired), -EIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("gpiochip_lock_as_irq: tried to flag a GPIO set as output for IRQ"));
  int od_irq = gpiod_to_irq(od);
  KT_EXPECT_EQ(t, request_irq((unsigned int)od_irq, count_irq, 0, "kt-od", &fired), 0);
  free_irq((unsigned int)od_irq, &fired);
  gpiochip_free_own_desc(pp);
  gpiochip_free_own_desc(od);
  gpiochip_free_own_desc(in);
  gpio_test_chip_remove(&c);
  KT_EXPECT_EQ(t, gpiod_to_irq(nullptr), -EINVAL);
}

// Two chips on one irq_chip: the second is told and wraps nothing, yet its
// lines lock through the resource callbacks; removal leaves the irq_chip
// as it was before the first registration.
unsigned int masks, unmasks;
void kt_mask(struct irq_data *) { masks++; }
void kt_unmask(struct irq_data *) { unmasks++; }

void t_irq_shared_chip(struct ktest *t) {
  static gpio_test_chip a, b;
  static struct irq_chip drv;
  memset(&a, 0, sizeof(a));
  memset(&b, 0, sizeof(b));
  memset(&drv, 0, sizeof(drv));
  drv.name = "kt-shared";
  drv.chip_mask = kt_mask;
  drv.chip_unmask = kt_unmask;
  const struct irq_chip before = drv;
  a.with_irq = b.with_irq = true;
  a.shared_irqchip = b.shared_irqchip = &drv;
  KT_ASSERT_EQ(t, add(&a, "kt-sha", 2, -1), 0);
  KT_EXPECT_TRUE(t, drv.chip_mask != kt_mask && drv.chip_unmask != kt_unmask);
  KT_EXPECT_TRUE(t, drv.chip_request_resources != nullptr);
  cap.start();
  int ret = add(&b, "kt-shb", 2, -1);
  cap.stop();
  KT_ASSERT_EQ(t, ret, 0);
  KT_EXPECT_TRUE(t, cap.has("(kt-shb): detected irqchip that is shared with multiple gpiochips: please fix the driver."));
  int irq = gpiod_to_irq(gpiochip_get_desc(&b.gc, 1));
  KT_ASSERT_GE(t, irq, 1);
  KT_ASSERT_EQ(t, request_irq((unsigned int)irq, count_irq, 0, "kt-shb", &fired), 0);
  KT_EXPECT_TRUE(t, gpiochip_line_is_irq(&b.gc, 1));
  free_irq((unsigned int)irq, &fired);
  KT_EXPECT_FALSE(t, gpiochip_line_is_irq(&b.gc, 1));
  gpio_test_chip_remove(&b);
  KT_EXPECT_TRUE(t, drv.chip_mask != kt_mask);  // a's wrappers stay
  gpio_test_chip_remove(&a);
  KT_EXPECT_TRUE(t, memcmp(&drv, &before, sizeof(before)) == 0);
}

// Chip drivers reach the interrupt set-up, locking and domain callbacks.
void t_irq_exports(struct ktest *t) {
  static const struct ktest_export irq_exports[] = {
      KTEST_EXPORT(gpiochip_irqchip_add_key),
      KTEST_EXPORT(gpiochip_irqchip_add_domain),
      KTEST_EXPORT(gpiochip_set_nested_irqchip),
      KTEST_EXPORT(gpiochip_irqchip_irq_valid),
      KTEST_EXPORT(gpiochip_lock_as_irq),
      KTEST_EXPORT(gpiochip_unlock_as_irq),
      KTEST_EXPORT(gpiochip_reqres_irq),
      KTEST_EXPORT(gpiochip_relres_irq),
      KTEST_EXPORT(gpiochip_enable_irq),
      KTEST_EXPORT(gpiochip_disable_irq),
      KTEST_EXPORT(gpiochip_irq_map),
      KTEST_EXPORT(gpiochip_irq_unmap),
      KTEST_EXPORT(gpiochip_irq_domain_activate),
      KTEST_EXPORT(gpiochip_irq_domain_deactivate),
      KTEST_EXPORT(gpiochip_populate_parent_fwspec_twocell),
      KTEST_EXPORT(gpiochip_populate_parent_fwspec_fourcell),
  };
  ktest_expect_exported(t, irq_exports);
}

const struct ktest_case irq_cases[] = {
    KTEST_CASE(t_irq_lines),
    KTEST_CASE(t_irq_shared_chip),
    KTEST_CASE(t_irq_exports),
};

}  // namespace

KTEST_SUITE(gpiolib, chip_cases);
KTEST_SUITE(gpio_consumer, consumer_cases);
KTEST_SUITE(gpio_irq, irq_cases);
