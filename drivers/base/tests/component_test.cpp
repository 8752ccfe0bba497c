// Tests of component aggregation: an aggregate binds once its last
// component arrives and in match order, a duplicate entry binds its
// component once, a deferring component unbinds the others silently,
// removal takes the aggregate down, typed components, and the debug file.
#include "nolvo/kernel.h"
#include "nolvo/component.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/debugfs.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs_open.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/path.h"
#include "nolvo/read_write.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../../fs/debugfs/debugfs_internal.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

char order[16];
size_t order_len;
int comp_results[3];
unsigned int master_binds, master_unbinds;

struct test_device *devs[4];  // the master, then three components

int comp_index(struct device *dev) {
  for (int i = 1; i < 4; i++)
    if (&devs[i]->dev == dev) return i - 1;
  return -1;
}

int comp_bind(struct device *comp, struct device *master, void *data) {
  int i = comp_index(comp);
  if (order_len < sizeof(order) - 1) order[order_len++] = (char)('a' + i);
  return comp_results[i];
}
void comp_unbind(struct device *comp, struct device *master, void *data) {
  if (order_len < sizeof(order) - 1) order[order_len++] = (char)('A' + comp_index(comp));
}
const struct component_ops cops = {comp_bind, comp_unbind};

int master_bind(struct device *master) {
  master_binds++;
  return component_bind_all(master, nullptr);
}
void master_unbind(struct device *master) {
  master_unbinds++;
  component_unbind_all(master, nullptr);
}
const struct component_master_ops mops = {master_bind, master_unbind};

int compare_dev(struct device *dev, void *data) { return dev == data; }
int compare_typed(struct device *dev, int type, void *data) { return type == 7 && dev == data; }

void setup() {
  memset(order, 0, sizeof(order));
  order_len = 0;
  memset(comp_results, 0, sizeof(comp_results));
  master_binds = master_unbinds = 0;
  static const char *const names[] = {"ktagg", "ktcomp0", "ktcomp1", "ktcomp2"};
  for (int i = 0; i < 4; i++) {
    devs[i] = test_device_new();
    dev_set_name(&devs[i]->dev, "%s", names[i]);
    device_register(&devs[i]->dev);
  }
}

void teardown() {
  for (int i = 3; i >= 0; i--) device_unregister(&devs[i]->dev);
}

// The aggregate's debug file, read through a user page as a reader would.
void debug_text(struct ktest *t, char *buf, size_t size) {
  buf[0] = 0;
  struct file *f = device_fixture::debugfs_open("device_component", "ktagg");
  if (!f) return;
  ktest_user_window win(t, 0x30000000);
  if (win) device_fixture::read_text(f, win.user(0), &win.obj<char>(0), buf, size);
  __fput_sync(f);
}

// Whether the debug text holds the "%-40s %20s" line of name and status (and a blank line after it).
bool has_line(const char *text, const char *name, const char *status, bool blank_after = false) {
  char line[80];
  snprintf(line, sizeof(line), blank_after ? "%-40s %20s\n\n" : "%-40s %20s\n", name, status);
  return strstr(text, line) != nullptr;
}

} // namespace

static void t_bind_when_complete(struct ktest *t) {
  setup();
  struct component_match *match = nullptr;
  for (int i = 1; i < 4; i++) component_match_add(&devs[0]->dev, &match, compare_dev, &devs[i]->dev);
  // The second entry names the first component again: a duplicate.
  component_match_add(&devs[0]->dev, &match, compare_dev, &devs[1]->dev);
  KT_ASSERT_TRUE(t, !IS_ERR_OR_NULL(match));
  KT_ASSERT_EQ(t, component_add(&devs[3]->dev, &cops), 0);
  KT_ASSERT_EQ(t, component_master_add_with_match(&devs[0]->dev, &mops, match), 0);
  KT_ASSERT_EQ(t, component_add(&devs[1]->dev, &cops), 0);
  KT_EXPECT_EQ(t, master_binds, 0u);
  char text[1024];
  debug_text(t, text, sizeof(text));
  KT_EXPECT_TRUE(t, has_line(text, "master name", "status"));
  KT_EXPECT_TRUE(t, has_line(text, "ktagg", "not bound", true));
  KT_EXPECT_TRUE(t, has_line(text, "ktcomp0", "not bound"));
  KT_EXPECT_TRUE(t, has_line(text, "(unknown)", "not registered"));
  // The last one: everything binds in match order, the duplicate once.
  KT_ASSERT_EQ(t, component_add(&devs[2]->dev, &cops), 0);
  KT_EXPECT_EQ(t, master_binds, 1u);
  KT_EXPECT_STREQ(t, order, "abc");
  debug_text(t, text, sizeof(text));
  KT_EXPECT_TRUE(t, has_line(text, "ktagg", "bound", true));
  KT_EXPECT_TRUE(t, has_line(text, "ktcomp2", "bound"));
  KT_EXPECT_FALSE(t, has_line(text, "(unknown)", "not registered"));
  // Removing a component takes the aggregate down, last bound first.
  component_del(&devs[2]->dev, &cops);
  KT_EXPECT_EQ(t, master_unbinds, 1u);
  KT_EXPECT_STREQ(t, order, "abcCBA");
  // Back again: bound again.
  KT_ASSERT_EQ(t, component_add(&devs[2]->dev, &cops), 0);
  KT_EXPECT_EQ(t, master_binds, 2u);
  component_master_del(&devs[0]->dev, &mops);
  KT_EXPECT_EQ(t, master_unbinds, 2u);
  for (int i = 1; i < 4; i++) component_del(&devs[i]->dev, &cops);
  debug_text(t, text, sizeof(text));
  KT_EXPECT_STREQ(t, text, "");
  teardown();
}

static void t_deferring_component(struct ktest *t) {
  setup();
  struct component_match *match = nullptr;
  for (int i = 1; i < 4; i++) component_match_add(&devs[0]->dev, &match, compare_dev, &devs[i]->dev);
  for (int i = 1; i < 3; i++) KT_ASSERT_EQ(t, component_add(&devs[i]->dev, &cops), 0);
  comp_results[2] = -EPROBE_DEFER;
  KT_ASSERT_EQ(t, component_add(&devs[3]->dev, &cops), 0);
  char log[512];
  struct ktest_capture cap;
  ktest_capture_begin(&cap, log, sizeof(log));
  // The master's bind fails with -517: earlier components unbind, nothing is logged.
  KT_EXPECT_EQ(t, component_master_add_with_match(&devs[0]->dev, &mops, match), -EPROBE_DEFER);
  ktest_capture_end(&cap);
  KT_EXPECT_STREQ(t, order, "abcBA");
  KT_EXPECT_TRUE(t, strstr(log, "failed to bind") == nullptr && strstr(log, "master bind failed") == nullptr);
  for (int i = 1; i < 4; i++) component_del(&devs[i]->dev, &cops);
  KT_EXPECT_EQ(t, master_unbinds, 0u);
  teardown();
}

static void t_typed_components(struct ktest *t) {
  setup();
  struct component_match *match = nullptr;
  component_match_add_typed(&devs[0]->dev, &match, compare_typed, &devs[1]->dev);
  KT_EXPECT_EQ(t, component_add_typed(&devs[2]->dev, &cops, 0), -EINVAL);
  KT_ASSERT_EQ(t, component_master_add_with_match(&devs[0]->dev, &mops, match), 0);
  // Untyped, or of another type: no match.
  KT_ASSERT_EQ(t, component_add(&devs[1]->dev, &cops), 0);
  KT_EXPECT_EQ(t, master_binds, 0u);
  component_del(&devs[1]->dev, &cops);
  KT_ASSERT_EQ(t, component_add_typed(&devs[1]->dev, &cops, 7), 0);
  KT_EXPECT_EQ(t, master_binds, 1u);
  component_master_del(&devs[0]->dev, &mops);
  component_del(&devs[1]->dev, &cops);
  teardown();
}

static const struct ktest_case component_cases[] = {
    KTEST_CASE(t_bind_when_complete),
    KTEST_CASE(t_deferring_component),
    KTEST_CASE(t_typed_components),
};
KTEST_SUITE(component_aggregation, component_cases);
