// Tests of device records as sysfs shows them: naming, the directories
// class devices land in (shared glue directories), device numbers with
// their "dev" files, links and uevent keys, and the "uevent" file.
#include "nolvo/kernel.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/kdev_t.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/path.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/fwnode.h"
#include "nolvo/swnode.h"
#include "device_fixture.h"

using namespace device_fixture;

namespace {

// Registers devices with different mixes of bus, class, parent, number and firmware node, then
// checks the resulting paths, links, file texts and uevents. The tests that look at sysfs take a
// mount of their own and drop it once their devices are gone, before the class or bus is
// unregistered. Tests that use test_device_new expect exact values of the shared counter released,
// so they set it back to 0 before they end. Uevent checks see only the latest message, which makes
// the order of device calls and checks matter.
struct bus_type naming_bus = {.name = "ktnaming", .device_name_prefix = "cpu"};

// Changes only the mode and returns no name, so the node name still comes from the device name.
// The 0600 set here is what the tests expect back as DEVMODE=0600.
char *ktchr_devnode(struct device *dev, u16 *mode) {
  *mode = 0600;
  return nullptr;
}

struct device_class ktclass = {.name = "ktclass"};
struct device_class ktchr = {.name = "ktchr", .devnode = ktchr_devnode};

} // namespace

static void t_naming(struct ktest *t) {
  KT_ASSERT_EQ(t, bus_register(&naming_bus), 0);
  // An initial name is used as it stands. Without one, the bus prefix and the id make the name, so
  // "cpu" and 3 give "cpu3". With neither a name nor a bus there is nothing to build from, and
  // registration fails with -EINVAL.
  static const struct {
    const char *initial;
    bool on_bus;
    int ret;
    const char *name;
    const char *where;  // below /sys, or null when nothing is left
  } cases[] = {
      {"ktinit", true, 0, "ktinit", "devices/ktinit"},
      {nullptr, true, 0, "cpu3", "bus/ktnaming/devices/cpu3"},
      {nullptr, false, -EINVAL, nullptr, nullptr},
  };
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  for (const auto &c : cases) {
    struct test_device *td = test_device_new();
    td->dev.initial_name = c.initial;
    td->dev.id = 3;
    if (c.on_bus) td->dev.bus = &naming_bus;
    int ret = device_register(&td->dev);
    KT_EXPECT_EQ(t, ret, c.ret);
    if (c.name) {
      KT_EXPECT_STREQ(t, dev_name(&td->dev), c.name);
      // The initial name is cleared once it has been taken over, so dev_name is the one place to
      // read the name from.
      KT_EXPECT_TRUE(t, td->dev.initial_name == nullptr);
    } else {
      KT_EXPECT_FALSE(t, device_is_registered(&td->dev));
      KT_EXPECT_TRUE(t, td->dev.core_state == nullptr);
    }
    if (c.where) KT_EXPECT_TRUE(t, sys_exists(mnt, c.where));
    // Only a registered device may be deleted. The reference is dropped separately below, because
    // a failed device_register leaves it with the caller too.
    if (!ret) device_del(&td->dev);
    put_device(&td->dev);
    // Holds for the failing case as well: one put releases the record, so registration left no
    // extra reference behind.
    KT_EXPECT_EQ(t, released, 1u);
    released = 0;
  }
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktinit"));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "bus/ktnaming/devices/cpu3"));
  kernfs_fixture::unmount(mnt);
  bus_unregister(&naming_bus);
  // get and put of nothing do nothing.
  KT_EXPECT_TRUE(t, get_device(nullptr) == nullptr);
  // The null calls must not reach a release function or touch a reference count.
  put_device(nullptr);
}

static void t_glue_directories(struct ktest *t) {
  KT_ASSERT_EQ(t, class_register(&ktclass), 0);
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  struct test_device *parent = test_device_new();
  dev_set_name(&parent->dev, "ktparent");
  KT_ASSERT_EQ(t, device_register(&parent->dev), 0);

  struct device *a = device_create(&ktclass, &parent->dev, 0, nullptr, "kta");
  struct device *b = device_create(&ktclass, &parent->dev, 0, nullptr, "ktb");
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  // Both devices sit in the same glue directory, named after the class, rather than in one each.
  KT_EXPECT_TRUE(t, a->kobj.parent == b->kobj.parent);
  KT_EXPECT_STREQ(t, kobject_name(a->kobj.parent), "ktclass");
  const char *present[] = {"devices/ktparent/ktclass/kta", "devices/ktparent/ktclass/ktb", "class/ktclass/kta",
                           "devices/ktparent/ktclass/kta/device", "devices/ktparent/ktclass/kta/subsystem",
                           "devices/ktparent/ktclass/kta/uevent"};
  for (const char *p : present)
    if (!sys_exists(mnt, p)) KT_FAIL(t, "no /sys/%s", p);
  char body[64];
  KT_EXPECT_GT(t, kernfs_fixture::link_body(mnt, "class/ktclass/kta", body, sizeof(body)), 0);
  // The link lies in class/ktclass, so two steps up reach the top of sysfs, and the path leads
  // down again from there.
  KT_EXPECT_STREQ(t, body, "../../devices/ktparent/ktclass/kta");

  // The glue directory goes with the last device in it.
  device_unregister(a);
  // ktb still lives in the glue directory, so removing kta must take away only its own directory
  // and its class link.
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktparent/ktclass"));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "class/ktclass/kta"));
  device_unregister(b);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/ktparent/ktclass"));

  // Without a parent: /sys/devices/virtual/<class>; below a class device: no glue.
  struct device *c = device_create(&ktclass, nullptr, 0, nullptr, "ktc");
  KT_ASSERT_TRUE(t, !IS_ERR(c));
  // The parent is itself a class device, so ktd goes straight below ktc with no ktclass directory
  // between them.
  struct device *d = device_create(&ktclass, c, 0, nullptr, "ktd");
  KT_ASSERT_TRUE(t, !IS_ERR(d));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/virtual/ktclass/ktc"));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/virtual/ktclass/ktc/ktd"));
  // The uevent file of a device without bus or class prints nothing.
  char text[256];
  KT_EXPECT_EQ(t, kernfs_fixture::read_text(mnt, "devices/ktparent/uevent", text, sizeof(text)), 0);
  // The child goes before its parent, and the virtual glue directory is empty only after both are
  // gone.
  device_unregister(d);
  device_unregister(c);
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/virtual/ktclass"));
  device_unregister(&parent->dev);
  // Only ktparent came from test_device_new. The devices made by device_create have another
  // release function and do not count here.
  KT_EXPECT_EQ(t, released, 1u);
  released = 0;
  // A null class gives -ENODEV.
  KT_EXPECT_EQ(t, PTR_ERR(device_create(nullptr, nullptr, 0, nullptr, "ktnone")), -ENODEV);
  kernfs_fixture::unmount(mnt);
  class_unregister(&ktclass);
}

static void t_device_numbers_and_keys(struct ktest *t) {
  KT_ASSERT_EQ(t, class_register(&ktchr), 0);
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  listen_uevents();
  // A slash cannot be part of a directory name, so the device name carries "!" in its place. The
  // sysfs path and the uevent header keep the "!", while DEVNAME turns it back into "kt/sub".
  struct device *e = device_create(&ktchr, nullptr, MKDEV(240, 3), nullptr, "kt!sub");
  KT_ASSERT_TRUE(t, !IS_ERR(e));
  KT_EXPECT_EQ(t, uevents_seen, 1u);
  KT_EXPECT_TRUE(t, uevent_starts("add@/devices/virtual/ktchr/kt!sub"));
  const char *keys[] = {"SUBSYSTEM=ktchr", "MAJOR=240", "MINOR=3", "DEVNAME=kt/sub", "DEVMODE=0600"};
  for (const char *k : keys)
    if (!uevent_has(k)) KT_FAIL(t, "no %s", k);

  char text[512];
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "devices/virtual/ktchr/kt!sub/uevent", text, sizeof(text)), 0);
  // The file holds only the keys the device itself adds. SUBSYSTEM is in the message that goes out
  // but not in this text.
  KT_EXPECT_STREQ(t, text, "MAJOR=240\nMINOR=3\nDEVNAME=kt/sub\nDEVMODE=0600\n");
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "devices/virtual/ktchr/kt!sub/dev", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "240:3\n");
  KT_EXPECT_TRUE(t, sys_exists(mnt, "dev/char/240:3"));

  // Writing to "uevent": a synthetic event, or the parser's error and a line in the log.
  uevents_seen = 0;
  // The result is the full length written, the three letters and the newline, which tells the
  // writer that the whole command was taken.
  KT_EXPECT_EQ(t, sys_write(mnt, "devices/virtual/ktchr/kt!sub/uevent", "add\n"), 4);
  KT_EXPECT_EQ(t, uevents_seen, 1u);
  // The write gave no identifier of its own, so the event is marked as synthetic with the value 0.
  KT_EXPECT_TRUE(t, uevent_has("SYNTH_UUID=0"));
  ktest_capture_buffer<1024> cap;
  cap.start();
  KT_EXPECT_EQ(t, sys_write(mnt, "devices/virtual/ktchr/kt!sub/uevent", "garbage"), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("ktchr kt!sub: uevent: failed to send synthetic uevent"));

  // Major 0: no "dev" file, no /sys/dev link, no number keys.
  struct device *f = device_create(&ktchr, nullptr, MKDEV(0, 5), nullptr, "ktnomajor");
  KT_ASSERT_TRUE(t, !IS_ERR(f));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "devices/virtual/ktchr/ktnomajor/dev"));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "dev/char/0:5"));
  // With major 0 the name and mode keys are left out along with the numbers, so the file is empty
  // even though the class has a devnode function.
  KT_EXPECT_EQ(t, kernfs_fixture::read_text(mnt, "devices/virtual/ktchr/ktnomajor/uevent", text, sizeof(text)), 0);

  // device_destroy finds the device by its number.
  device_destroy(&ktchr, MKDEV(240, 3));
  KT_EXPECT_FALSE(t, sys_exists(mnt, "dev/char/240:3"));
  // This has to be checked before ktnomajor is unregistered, because that sends a remove message
  // of its own and replaces the recorded one.
  KT_EXPECT_TRUE(t, uevent_starts("remove@/devices/virtual/ktchr/kt!sub"));
  device_unregister(f);
  stop_uevents();
  kernfs_fixture::unmount(mnt);
  class_unregister(&ktchr);
}

static void t_top_of_tree(struct ktest *t) {
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  const char *present[] = {"devices/system/cpu/cpu0", "devices/system/container", "devices/platform",
                           "bus/cpu/devices/cpu0", "bus/platform/drivers_autoprobe", "class", "firmware",
                           "dev/block", "dev/char", "devices/system/cpu/cpu0/crash_notes_size"};
  for (const char *p : present)
    if (!sys_exists(mnt, p)) KT_FAIL(t, "no /sys/%s", p);
  char text[4096];
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "devices/system/cpu/kernel_max", text, sizeof(text)), 0);
  // The highest possible processor number is 0, which fits a kernel built for a single processor.
  // It is an index and not a count.
  KT_EXPECT_STREQ(t, text, "0\n");
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "devices/system/cpu/online", text, sizeof(text)), 0);
  KT_EXPECT_STREQ(t, text, "0\n");
  KT_EXPECT_GT(t, kernfs_fixture::read_text(mnt, "devices/system/cpu/cpu0/uevent", text, sizeof(text)), 0);
  // The processor driver's name may come first ("DRIVER=processor").
  const char *alias = strstr(text, "MODALIAS=cpu:type:x86,ven");
  // The key must begin the text or follow a newline, so that a match in the middle of another line
  // does not pass.
  KT_EXPECT_TRUE(t, alias && (alias == text || alias[-1] == '\n'));
  KT_EXPECT_TRUE(t, get_cpu_device(1) == nullptr);
  // Processor 0 has a device while processor 1, beyond kernel_max, gives null and not an error
  // pointer.
  KT_EXPECT_TRUE(t, get_cpu_device(0) != nullptr);
  kernfs_fixture::unmount(mnt);
}

namespace {
unsigned int intf_adds, intf_removes;
// The comma operator counts the device and then returns 0, so each add is reported as a success.
int count_add(struct device *dev, struct class_interface *intf) { return ++intf_adds, 0; }
void count_remove(struct device *dev, struct class_interface *intf) { intf_removes++; }
// Turns the zero that strcmp gives for equal names into the nonzero value that class_find_device
// takes as a match.
int match_name(struct device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }
// Fills the show slot of the test attribute, so that store is the only function it lacks.
ssize_t no_show_store(struct device *dev, struct device_attribute_file *attr, char *buf) { return 0; }
} // namespace

static void t_classes_and_interfaces(struct ktest *t) {
  KT_ASSERT_EQ(t, class_register(&ktclass), 0);
  struct device *devs[3];
  const char *names[] = {"kti0", "kti1", "kti2"};
  for (int i = 0; i < 3; i++) devs[i] = device_create(&ktclass, nullptr, 0, nullptr, "%s", names[i]);
  struct class_interface intf = {.cls = &ktclass, .add_dev = count_add, .remove_dev = count_remove};
  intf_adds = intf_removes = 0;
  // The three devices already in the class are handed to add_dev during registration, so an
  // interface does not miss those that came before it.
  KT_EXPECT_EQ(t, class_interface_register(&intf), 0);
  KT_EXPECT_EQ(t, intf_adds, 3u);
  struct device *extra = device_create(&ktclass, nullptr, 0, nullptr, "kti3");
  KT_EXPECT_EQ(t, intf_adds, 4u);
  struct device *found = class_find_device(&ktclass, nullptr, "kti1", match_name);
  KT_EXPECT_TRUE(t, found == devs[1]);
  // The search returns the device with a reference taken, which has to be given back or kti1 would
  // never be released.
  put_device(found);
  device_unregister(extra);
  KT_EXPECT_EQ(t, intf_removes, 1u);
  class_interface_unregister(&intf);
  // One removal came from unregistering kti3. Unregistering the interface reports the three
  // devices still in the class, which makes 1 + 3 = 4, although the devices themselves live on.
  KT_EXPECT_EQ(t, intf_removes, 4u);
  for (struct device *d : devs) device_unregister(d);

  // A 0644 file without store warns and is created all the same.
  struct device_attribute_file lame = {{"ktlame", 0644}, no_show_store, nullptr};
  struct device *d = device_create(&ktclass, nullptr, 0, nullptr, "ktlamedev");
  ktest_capture_buffer<2048> cap;
  cap.start();
  // The mode allows writing but there is no store function. That is only worth a warning, so the
  // call still returns 0 and the file must be removed like any other.
  KT_EXPECT_EQ(t, device_create_file(d, &lame), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Attribute ktlame: write permission without 'store'"));
  device_remove_file(d, &lame);
  device_unregister(d);
  class_unregister(&ktclass);

  // A class never registered: a warning and nothing found; destroying an error does nothing.
  struct device_class never = {.name = "ktnever"};
  cap.start();
  KT_EXPECT_TRUE(t, class_find_device(&never, nullptr, "x", match_name) == nullptr);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("class_find_device called for class 'ktnever' before it was initialized"));
  // Lets a caller pass on the result of a failed class_create without checking it first.
  class_destroy((struct device_class *)ERR_PTR(-ENOMEM));
  struct device_class *made = class_create(nullptr, "ktmade");
  KT_ASSERT_TRUE(t, !IS_ERR(made));
  class_destroy(made);
}

namespace {
unsigned int supplier_walks;
struct device *supplier_walker;
// Counts the walks and remembers which device asked, so the test can tell which device was linked
// for the node.
int count_link_suppliers(struct fwnode_handle *fwnode, struct device *dev) {
  supplier_walks++;
  supplier_walker = dev;
  return 0;
}
const struct fwnode_ops kt_node_ops = {.link_suppliers = count_link_suppliers};
// One flag property, kept in the entry itself.
const struct property_entry kt_props[] = {{.name = "ktflag", .length = 0, .value_in_place = true, .type = DEV_PROP_U8}, {}};
} // namespace

// Properties attached with device_add_properties beside the device's own
// firmware node go with the device: their software node is listed under
// /sys/kernel/software_nodes while the device lives, and not after.
// And a firmware node shared by two devices: only the first links to the
// node's suppliers, and the node is free again once that device is deleted.
static void t_firmware_nodes(struct ktest *t) {
  struct mount *mnt = sys_mount();
  KT_ASSERT_TRUE(t, !IS_ERR(mnt));
  // The node lives on the stack and the devices only point to it, so each of them must be
  // unregistered before the test returns.
  struct fwnode_handle node = {};
  node.ops = &kt_node_ops;
  supplier_walks = 0;
  struct test_device *first = test_device_new();
  dev_set_name(&first->dev, "ktfwfirst");
  first->dev.fwnode = &node;
  KT_ASSERT_EQ(t, device_register(&first->dev), 0);
  struct test_device *td = test_device_new();
  dev_set_name(&td->dev, "ktfw");
  td->dev.fwnode = &node;
  KT_ASSERT_EQ(t, device_register(&td->dev), 0);
  // The node already belongs to the first device, so registering the second one does not walk the
  // suppliers again.
  KT_EXPECT_EQ(t, supplier_walks, 1u);
  KT_EXPECT_TRUE(t, node.dev == &first->dev);
  device_unregister(&td->dev);
  // Deleting a device that merely shares the node must not clear the owner recorded in it.
  KT_EXPECT_TRUE(t, node.dev == &first->dev);
  device_unregister(&first->dev);
  KT_EXPECT_TRUE(t, node.dev == nullptr);
  KT_EXPECT_EQ(t, released, 2u);
  released = 0;

  td = test_device_new();
  dev_set_name(&td->dev, "ktfw");
  td->dev.fwnode = &node;
  // The properties are attached before registration, so the software node is there when the
  // device's sysfs entries are made and the software_node link can be created.
  KT_ASSERT_EQ(t, device_add_properties(&td->dev, kt_props), 0);
  KT_ASSERT_EQ(t, device_register(&td->dev), 0);
  // The device keeps its own node as the primary one, and the software node made from the
  // properties hangs behind it as secondary.
  struct fwnode_handle *props = node.secondary;
  KT_ASSERT_TRUE(t, is_software_node(props));
  char where[64];
  // The path is built while the node exists, since its name is needed again after the device and
  // the software node are gone.
  snprintf(where, sizeof(where), "kernel/software_nodes/%s", fwnode_get_name(props));
  KT_EXPECT_TRUE(t, sys_exists(mnt, where));
  KT_EXPECT_TRUE(t, sys_exists(mnt, "devices/ktfw/software_node"));
  // The node was free again after the first device left, so this device takes it over and causes
  // the second walk.
  KT_EXPECT_EQ(t, supplier_walks, 2u);
  KT_EXPECT_TRUE(t, supplier_walker == &td->dev && node.dev == &td->dev);
  device_unregister(&td->dev);
  KT_EXPECT_TRUE(t, node.dev == nullptr);
  // An error pointer can also mark the end of the node chain, so either that or null shows that
  // the software node was detached.
  KT_EXPECT_TRUE(t, IS_ERR_OR_NULL(node.secondary));
  KT_EXPECT_FALSE(t, sys_exists(mnt, where));
  KT_EXPECT_EQ(t, released, 1u);
  released = 0;
  kernfs_fixture::unmount(mnt);
}

static const struct ktest_case device_core_cases[] = {
    KTEST_CASE(t_naming),
    KTEST_CASE(t_glue_directories),
    KTEST_CASE(t_device_numbers_and_keys),
    KTEST_CASE(t_classes_and_interfaces),
    KTEST_CASE(t_top_of_tree),
    KTEST_CASE(t_firmware_nodes),
};
// The cases do not depend on each other's order, because each one unregisters what it set up and
// leaves released at 0.
KTEST_SUITE(device_core, device_core_cases);
