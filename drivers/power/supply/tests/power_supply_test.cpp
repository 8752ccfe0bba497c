// Tests of the power-supply class: refused descriptions, the property
// files (words, numbers, text, USB types, visibility and writes), uevents
// and the one changed round per burst, the first announcement, the
// supplied-to and supplied-from relation, the thermal zone and cooling
// device, the LED triggers, the OCV tables and the supply's life window.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/leds.h"
#include "nolvo/limits.h"
#include "nolvo/notifier.h"
#include "nolvo/power_supply.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/swnode.h"
#include "nolvo/thermal.h"
#include "../../../base/tests/device_fixture.h"

namespace {

namespace df = device_fixture;

// ---- fixture: a supply whose property values the test sets ----

struct fake_state {
  // Both arrays are indexed by property; a test changes them while the supply is registered, and
  // the next read sees the new value.
  int values[POWER_SUPPLY_PROP_COUNT];
  // A nonzero entry is returned by fake_get in place of the value; 0 means the read succeeds.
  int errors[POWER_SUPPLY_PROP_COUNT];
  int writable_mask_charge_type;
  // Record what fake_set last received, so a test can tell which property was written and with
  // what.
  int last_set_prop, last_set_value, sets;
  // Counts calls of the external_power_changed hook, which tell a battery that one of its
  // suppliers changed.
  int external_changes;
};

// Works only for supplies registered with a fake_state as drv_data, as reg does.
fake_state *state_of(struct power_supply *psy) { return (fake_state *)power_supply_get_drvdata(psy); }

// The injected error is checked first, so it also overrides the fixed model name. The name is a
// string literal and stays valid after the return.
int fake_get(struct power_supply *psy, enum power_supply_property psp, union power_supply_propval *val) {
  fake_state *s = state_of(psy);
  if (s->errors[psp]) return s->errors[psp];
  if (psp == POWER_SUPPLY_PROP_MODEL_NAME) {
    val->strval = "TB-1";
    return 0;
  }
  val->intval = s->values[psp];
  return 0;
}

// Stores the value where fake_get reads it, so a write shows in later reads. It accepts any
// property, listed or not, and does not consult errors.
int fake_set(struct power_supply *psy, enum power_supply_property psp, const union power_supply_propval *val) {
  fake_state *s = state_of(psy);
  s->last_set_prop = psp;
  s->last_set_value = val->intval;
  s->values[psp] = val->intval;
  s->sets++;
  return 0;
}

// Makes only these two files writable; status and capacity stay read-only for the refusal checks.
int fake_writeable(struct power_supply *, enum power_supply_property psp) {
  return psp == POWER_SUPPLY_PROP_CHARGE_TYPE || psp == POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT;
}

void fake_external(struct power_supply *psy) { state_of(psy)->external_changes++; }

// TEMP and the charge control limits are included because they give the supply a thermal zone and
// a cooling device.
const enum power_supply_property battery_props[] = {
    POWER_SUPPLY_PROP_STATUS,     POWER_SUPPLY_PROP_CHARGE_TYPE,          POWER_SUPPLY_PROP_CAPACITY,
    POWER_SUPPLY_PROP_TEMP,       POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT, POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX,
    POWER_SUPPLY_PROP_MODEL_NAME,
};
// TEMP is listed so that no_thermal has something to suppress; with no charge control limit, a
// mains supply gets no cooling device.
const enum power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CURRENT_MAX,
                                                  POWER_SUPPLY_PROP_TEMP};
const enum power_supply_property usb_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_USB_TYPE};
const enum power_supply_usb_type usb_types[] = {POWER_SUPPLY_USB_TYPE_SDP, POWER_SUPPLY_USB_TYPE_DCP,
                                                POWER_SUPPLY_USB_TYPE_C};

// Returned by value so that each test can alter its own copy. The copy must stay alive until the
// supply is unregistered, because the class keeps reading it through psy->desc.
struct power_supply_desc battery_desc(const char *name) {
  struct power_supply_desc d = {};
  d.name = name;
  d.type = POWER_SUPPLY_TYPE_BATTERY;
  d.properties = battery_props;
  d.num_properties = ARRAY_SIZE(battery_props);
  d.get_property = fake_get;
  d.set_property = fake_set;
  d.property_is_writeable = fake_writeable;
  d.external_power_changed = fake_external;
  return d;
}

// Has no property_is_writeable hook, so every file of a mains supply is read-only, although a
// setter is present.
struct power_supply_desc mains_desc(const char *name) {
  struct power_supply_desc d = {};
  d.name = name;
  d.type = POWER_SUPPLY_TYPE_MAINS;
  d.properties = mains_props;
  d.num_properties = ARRAY_SIZE(mains_props);
  d.get_property = fake_get;
  d.set_property = fake_set;
  return d;
}

// A parent device for the supplies (registered while the record lives).
struct parent_dev {
  // Declared first in the tests, so it is destroyed last, after the supplies below it have been
  // unregistered.
  struct device dev;
  parent_dev(const char *name) {
    // Cleared first, since device_initialize expects a zeroed device and the record may lie on the
    // stack.
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    dev_set_name(&dev, "%s", name);
    device_add(&dev);
  }
  ~parent_dev() { device_del(&dev); }
};

// Lets the first announcement and any changed round run.
void settle(struct power_supply *psy) {
  // The order matters: the deferred work is what queues the first changed round, so flushing
  // changed_work first could miss it.
  flush_delayed_work(&psy->deferred_register_work);
  flush_work(&psy->changed_work);
}

// Registers with the fake state as driver data and, if given, the names of the supplies this one
// feeds. The result may be an error pointer, so callers check IS_ERR before touching it.
struct power_supply *reg(struct device *parent, const struct power_supply_desc *desc, fake_state *s,
                         char **supplied_to = nullptr, size_t n = 0) {
  struct power_supply_config cfg = {};
  cfg.drv_data = s;
  cfg.supplied_to = supplied_to;
  cfg.num_supplicants = n;
  return power_supply_register(parent, desc, &cfg);
}

// ---- cases ----

void t_refused_descriptions(struct ktest *t) {
  parent_dev parent("psy_test_parent0");
  struct power_supply_desc good = battery_desc("psy_refused");
  // Each copy breaks one thing in a good description, so a refusal can come only from that fault.
  struct power_supply_desc no_name = good, no_props = good, zero_props = good, usb_no_types = good;
  no_name.name = nullptr;
  no_props.properties = nullptr;
  zero_props.num_properties = 0;
  // Lists USB_TYPE while usb_types stays empty, leaving the class nothing to print for that file.
  usb_no_types.properties = usb_props;
  usb_no_types.num_properties = ARRAY_SIZE(usb_props);
  const struct {
    const char *what;
    const struct power_supply_desc *desc;
  } cases[] = {{"no description", nullptr}, {"no name", &no_name},
               {"no property list", &no_props}, {"zero properties", &zero_props},
               {"USB_TYPE without types", &usb_no_types}};
  for (const auto &c : cases) {
    struct power_supply *psy = power_supply_register(&parent.dev, c.desc, nullptr);
    // Both an accepted description and a refusal with another code count as failures.
    if (!IS_ERR(psy) || PTR_ERR(psy) != -EINVAL) {
      KT_FAIL(t, "%s: %ld", c.what, IS_ERR(psy) ? PTR_ERR(psy) : 0L);
      // A supply accepted by mistake is removed at once, so the next case does not meet its name.
      if (!IS_ERR(psy)) power_supply_unregister(psy);
    }
  }
  // Without a parent the supply registers after a warning.
  ktest_capture_buffer<1024> cap;
  fake_state s = {};
  struct power_supply_desc d = mains_desc("psy_orphan");
  // The mains list contains TEMP, so without this flag a thermal zone would be registered as well.
  d.no_thermal = true;
  // Captures only around the registration, so the warning found below must come from that call.
  cap.start();
  struct power_supply *psy = reg(nullptr, &d, &s);
  cap.stop();
  // An assertion and not an expectation, because settle would follow an error pointer.
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  KT_EXPECT_TRUE(t, cap.has("__power_supply_register: Expected proper parent device for 'psy_orphan'"));
  settle(psy);
  power_supply_unregister(psy);
}

// Reads each kind of value through sysfs, then writes to the one enumeration fake_writeable
// allows, and last injects a driver error.
void t_property_files(struct ktest *t) {
  parent_dev parent("psy_test_parent1");
  fake_state s = {};
  s.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_FULL;
  s.values[POWER_SUPPLY_PROP_CHARGE_TYPE] = POWER_SUPPLY_CHARGE_TYPE_TRICKLE;
  s.values[POWER_SUPPLY_PROP_CAPACITY] = 80;
  struct power_supply_desc d = battery_desc("psy_files");
  d.no_thermal = true;
  struct power_supply *psy = reg(&parent.dev, &d, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  settle(psy);
  {
    // The inner block ends the view before the supply and its files are taken away.
    df::sysfs_view v;
    const struct {
      const char *file;
      const char *text;
    } reads[] = {{"class/power_supply/psy_files/status", "Full\n"},
                 {"class/power_supply/psy_files/type", "Battery\n"},
                 {"class/power_supply/psy_files/charge_type", "Trickle\n"},
                 {"class/power_supply/psy_files/capacity", "80\n"},
                 {"class/power_supply/psy_files/model_name", "TB-1\n"}};
    for (const auto &r : reads) KT_EXPECT_STREQ(t, v.read(r.file), r.text);
    // A value outside the words shows as a number.
    s.values[POWER_SUPPLY_PROP_STATUS] = 7;
    // There are five status words, numbered 0 to 4, so 7 has none.
    KT_EXPECT_STREQ(t, v.read("class/power_supply/psy_files/status"), "7\n");
    // Unlisted properties have no file; read-only ones refuse writes.
    KT_EXPECT_FALSE(t, df::sys_exists(v.mnt, "class/power_supply/psy_files/online"));
    // The status file has mode 0444, since fake_writeable does not name the property.
    KT_EXPECT_TRUE(t, v.write("class/power_supply/psy_files/status", "Full") < 0);
    // Fast and 3 give the driver 3 either way; a bad number is refused.
    const struct {
      const char *text;
      // A successful write returns the number of bytes taken, newline included: "Fast\n" is 5.
      ssize_t result;
      int value;
    } writes[] = {{"Fast\n", 5, 3}, {"3", 1, 3}, {"Standard", 8, 4}, {"-1", 2, -1}, {"fast1", -EINVAL, -1}};
    // "-1" matches no word but parses as a number, so it reaches the driver; "fast1" is neither
    // and returns -EINVAL.
    for (const auto &w : writes) {
      // No case expects 99, so a write that succeeds without calling the setter is noticed.
      s.last_set_value = 99;
      ssize_t n = v.write("class/power_supply/psy_files/charge_type", w.text);
      // The stored value is compared only after a successful write, as a refused one leaves it at
      // 99.
      if (n != w.result || (n > 0 && s.last_set_value != w.value))
        KT_FAIL(t, "\"%s\": %zd, value %d", w.text, n, s.last_set_value);
    }
    // A driver error other than -19/-61/-11 reaches the reader with a message.
    ktest_capture_buffer<1024> cap;
    s.errors[POWER_SUPPLY_PROP_CAPACITY] = -EIO;
    // The message is rate limited and so might be withheld after many others; this single error
    // stays well below the limit of 10.
    cap.start();
    char buf[64];
    ssize_t n = kernfs_fixture::read_text(v.mnt, "class/power_supply/psy_files/capacity", buf, sizeof(buf));
    cap.stop();
    // The reader gets the driver's own code, and the log shows the same -EIO as -5.
    KT_EXPECT_EQ(t, n, -EIO);
    KT_EXPECT_TRUE(t, cap.has("driver failed to report `capacity' property: -5"));
    s.errors[POWER_SUPPLY_PROP_CAPACITY] = 0;
  }
  power_supply_unregister(psy);
}

// Reads the usb_type file once with a type the description lists and once with one it does not.
void t_usb_type(struct ktest *t) {
  fake_state s = {};
  struct power_supply_desc d = {};
  d.name = "psy_usb";
  d.type = POWER_SUPPLY_TYPE_USB;
  d.properties = usb_props;
  d.num_properties = ARRAY_SIZE(usb_props);
  d.usb_types = usb_types;
  d.num_usb_types = ARRAY_SIZE(usb_types);
  d.get_property = fake_get;
  parent_dev parent("psy_test_parent2");
  struct power_supply *psy = reg(&parent.dev, &d, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  settle(psy);
  {
    df::sysfs_view v;
    s.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_DCP;
    KT_EXPECT_STREQ(t, v.read("class/power_supply/psy_usb/usb_type"), "SDP [DCP] C\n");
    // CDP has a word but is not among the supported types, so the whole read fails and no list is
    // shown without brackets.
    s.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_CDP;
    char buf[64];
    KT_EXPECT_EQ(t, kernfs_fixture::read_text(v.mnt, "class/power_supply/psy_usb/usb_type", buf, sizeof(buf)),
                 -EINVAL);
  }
  power_supply_unregister(psy);
}

// Shared with the notifier callback, which is given no test state; the test resets the count
// before registering its supply.
unsigned int notifier_calls;
struct power_supply *notified;
// Ignores other events, so the count equals the number of changed rounds. NOTIFY_DONE lets the
// rest of the chain run.
int count_notifier(struct notifier_block *, unsigned long event, void *data) {
  if (event == PSY_EVENT_PROP_CHANGED) {
    notifier_calls++;
    notified = (struct power_supply *)data;
  }
  return NOTIFY_DONE;
}

// Counts uevents and notifier calls side by side: one of each for the first announcement and one
// of each for a burst of changes.
void t_uevents_and_rounds(struct ktest *t) {
  parent_dev parent("psy_test_parent3");
  fake_state s = {};
  s.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_FULL;
  struct power_supply_desc d = battery_desc("psy_events");
  d.no_thermal = true;
  struct notifier_block nb = {};
  nb.notifier_call = count_notifier;
  // Joined before the supply is registered, so that the first announcement is counted too.
  power_supply_reg_notifier(&nb);
  notifier_calls = 0;
  df::listen_uevents();
  struct power_supply *psy = reg(&parent.dev, &d, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  // Taken after registration, so the uevents of adding the device are not counted with the
  // announcement.
  unsigned int after_add = df::uevents_seen;
  // The first announcement comes a tick after registration.
  settle(psy);
  KT_EXPECT_EQ(t, df::uevents_seen, after_add + 1);
  KT_EXPECT_EQ(t, notifier_calls, 1u);
  KT_EXPECT_TRUE(t, df::uevent_starts("change@"));
  KT_EXPECT_TRUE(t, df::uevent_has("POWER_SUPPLY_NAME=psy_events"));
  KT_EXPECT_TRUE(t, df::uevent_has("POWER_SUPPLY_TYPE=Battery"));
  KT_EXPECT_TRUE(t, df::uevent_has("POWER_SUPPLY_STATUS=Full"));
  KT_EXPECT_TRUE(t, df::uevent_has("POWER_SUPPLY_MODEL_NAME=TB-1"));
  // Two changes before the work runs: one round.
  unsigned int before = df::uevents_seen;
  // The second call finds the work already pending, so the two requests merge into one run.
  power_supply_changed(psy);
  power_supply_changed(psy);
  flush_work(&psy->changed_work);
  KT_EXPECT_EQ(t, df::uevents_seen, before + 1);
  // One call from the first announcement and one from the merged round.
  KT_EXPECT_EQ(t, notifier_calls, 2u);
  KT_EXPECT_TRUE(t, notified == psy);
  // An absent battery (-19 everywhere) still names itself and its type.
  for (int &e : s.errors) e = -ENODEV;
  // Name and type do not come from the driver, so they survive; the failed properties are left out
  // and the uevent itself still goes out.
  power_supply_changed(psy);
  flush_work(&psy->changed_work);
  KT_EXPECT_TRUE(t, df::uevent_has("POWER_SUPPLY_NAME=psy_events"));
  KT_EXPECT_TRUE(t, df::uevent_has("POWER_SUPPLY_TYPE=Battery"));
  KT_EXPECT_FALSE(t, df::uevent_has("POWER_SUPPLY_STATUS=Full"));
  df::stop_uevents();
  // The notifier block lives on this stack frame and must leave the chain before the function
  // returns.
  power_supply_unreg_notifier(&nb);
  power_supply_unregister(psy);
}

// A writable array, because supplied_to takes char * elements and a string literal is const.
char bat_name[] = "psy_bat";
char *supplicants[] = {bat_name};

// Follows one battery from having no supplier, through an online one, to an offline one.
void t_supplies(struct ktest *t) {
  parent_dev parent("psy_test_parent4");
  fake_state bs = {}, ms = {};
  struct power_supply_desc bd = battery_desc("psy_bat"), md = mains_desc("psy_mains");
  bd.no_thermal = md.no_thermal = true;
  // A battery alone: the system is not supplied.
  struct power_supply *bat = reg(&parent.dev, &bd, &bs);
  KT_ASSERT_TRUE(t, !IS_ERR(bat));
  settle(bat);
  // The question covers every registered supply, so an online supply left behind by another test
  // would change the answer.
  KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 0);
  // -ENODEV means that no supplier was found; a supplier that is merely offline gives 0, as seen
  // further down.
  KT_EXPECT_EQ(t, power_supply_am_i_supplied(bat), -ENODEV);
  KT_EXPECT_EQ(t, power_supply_set_input_current_limit_from_supplier(bat), -ENODEV);
  // Mains feeding the battery.
  ms.values[POWER_SUPPLY_PROP_ONLINE] = 1;
  // Set before registration, so the first changed round of the mains already reports it as online.
  ms.values[POWER_SUPPLY_PROP_CURRENT_MAX] = 1500000;
  struct power_supply *mains = reg(&parent.dev, &md, &ms, supplicants, 1);
  KT_ASSERT_TRUE(t, !IS_ERR(mains));
  settle(mains);
  // At least one and not exactly one, since the number of calls depends on how many rounds the
  // mains has run.
  KT_EXPECT_GE(t, bs.external_changes, 1);
  KT_EXPECT_EQ(t, power_supply_am_i_supplied(bat), 1);
  KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);
  // Copies the supplier's CURRENT_MAX, 1500000, into the battery's INPUT_CURRENT_LIMIT. The
  // battery does not list that property, yet its setter is still called.
  KT_EXPECT_EQ(t, power_supply_set_input_current_limit_from_supplier(bat), 0);
  KT_EXPECT_EQ(t, bs.last_set_prop, (int)POWER_SUPPLY_PROP_INPUT_CURRENT_LIMIT);
  KT_EXPECT_EQ(t, bs.last_set_value, 1500000);
  // No changed round is needed after this: both questions read ONLINE from the driver each time.
  ms.values[POWER_SUPPLY_PROP_ONLINE] = 0;
  KT_EXPECT_EQ(t, power_supply_am_i_supplied(bat), 0);
  KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 0);
  // Lookup by name counts a use.
  struct power_supply *found = power_supply_get_by_name("psy_mains");
  KT_EXPECT_TRUE(t, found == mains);
  if (found) {
    // One use is held by the registration and one by the lookup, hence 2; power_supply_put gives
    // the second back.
    KT_EXPECT_EQ(t, atomic_read(&mains->use_cnt), 2);
    power_supply_put(found);
  }
  // An unknown name gives a null pointer, not an error pointer.
  KT_EXPECT_TRUE(t, power_supply_get_by_name("psy_none") == nullptr);
  KT_EXPECT_EQ(t, power_supply_set_battery_charged(bat), -EINVAL);  // no set_charged hook
  power_supply_unregister(mains);
  power_supply_unregister(bat);
}

// Builds the relation from the battery's side: the battery names its supplier, and the supplier
// knows nothing of it.
void t_supplied_from_property(struct ktest *t) {
  // The parent's "supplied-from" names the supplier.
  static const char *const from[] = {"psy_from_ac"};
  // The length is in bytes, here the size of one string pointer, and the empty entry ends the
  // list.
  const struct property_entry props[] = {
      {"supplied-from", sizeof(from), false, DEV_PROP_STRING, {.pointer = from}},
      {},
  };
  parent_dev parent("psy_test_parent5");
  struct fwnode_handle *node = fwnode_create_software_node(props, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(node));
  // Attached before the battery is registered, because the list of suppliers is read during
  // registration.
  parent.dev.fwnode = node;
  fake_state bs = {}, ms = {};
  struct power_supply_desc bd = battery_desc("psy_from_bat"), md = mains_desc("psy_from_ac");
  bd.no_thermal = md.no_thermal = true;
  ms.values[POWER_SUPPLY_PROP_ONLINE] = 1;
  struct power_supply *bat = reg(&parent.dev, &bd, &bs);
  // Registered after the battery, so the battery's list names a supply that does not exist yet. It
  // has no parent, so the "supplied-from" node applies to the battery alone.
  struct power_supply *ac = reg(nullptr, &md, &ms);
  KT_ASSERT_TRUE(t, !IS_ERR(bat) && !IS_ERR(ac));
  settle(bat);
  settle(ac);
  // Counts the names in the property, which is separate from whether such a supply is online.
  KT_EXPECT_EQ(t, (int)bat->num_supplies, 1);
  KT_EXPECT_EQ(t, power_supply_am_i_supplied(bat), 1);
  KT_EXPECT_GE(t, bs.external_changes, 1);
  power_supply_unregister(ac);
  power_supply_unregister(bat);
  // Detached before the node is removed, so the parent never points at a freed node.
  parent.dev.fwnode = nullptr;
  fwnode_remove_software_node(node);
}

// Shows that power_supply_set_battery_charged reaches the set_charged hook; a battery without that
// hook gets -EINVAL instead.
unsigned int charged_calls;
void count_charged(struct power_supply *) { charged_calls++; }

// The managed form goes with its parent's resources; "powers" links a device.
void t_managed_and_powers(struct ktest *t) {
  // The parent owns the managed registration, so there is no power_supply_unregister call in this
  // test.
  parent_dev parent("psy_test_parent9");
  parent_dev other("psy_test_powered");
  fake_state s = {};
  struct power_supply_desc d = battery_desc("psy_managed");
  d.no_thermal = true;
  d.set_charged = count_charged;
  struct power_supply_config cfg = {};
  cfg.drv_data = &s;
  struct power_supply *psy = devm_power_supply_register(&parent.dev, &d, &cfg);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  settle(psy);
  charged_calls = 0;
  KT_EXPECT_EQ(t, power_supply_set_battery_charged(psy), 0);
  KT_EXPECT_EQ(t, charged_calls, 1u);
  // Creates a link named "powers" in the supply's directory that leads to the other device.
  KT_EXPECT_EQ(t, power_supply_powers(psy, &other.dev), 0);
  {
    df::sysfs_view v;
    char body[128];
    KT_EXPECT_GT(t, kernfs_fixture::link_body(v.mnt, "class/power_supply/psy_managed/powers", body, sizeof(body)), 0);
    // The link holds a path, so the test searches it for the device name and does not compare the
    // whole text.
    KT_EXPECT_TRUE(t, strstr(body, "psy_test_powered") != nullptr);
  }
  // The lookup takes a use, which is put back before the unwind so that nobody holds the supply
  // when it is unregistered.
  KT_EXPECT_TRUE(t, power_supply_get_by_name("psy_managed") == psy);
  power_supply_put(psy);
  // Releases the parent's managed resources as unbinding a driver would; the failed lookup
  // afterwards proves that the supply went with them.
  devres_unwind_device(&parent.dev);
  KT_EXPECT_TRUE(t, power_supply_get_by_name("psy_managed") == nullptr);
}

// Covers a battery with both zone and cooling device, a battery without a setter, and a mains
// supply that opts out.
void t_thermal(struct ktest *t) {
  parent_dev parent("psy_test_parent6");
  fake_state s = {};
  s.values[POWER_SUPPLY_PROP_TEMP] = 315;  // tenths of a degree
  s.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT] = 1;
  s.values[POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT_MAX] = 4;
  struct power_supply_desc d = battery_desc("psy_hot");
  struct power_supply *psy = reg(&parent.dev, &d, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  settle(psy);
  // Both objects are made during registration; the calls below go through these pointers, so the
  // test stops if either is missing.
  KT_ASSERT_TRUE(t, psy->tzd != nullptr && psy->tcd != nullptr);
  KT_EXPECT_TRUE(t, thermal_zone_get_zone_by_name("psy_hot") == psy->tzd);
  int temp = 0;
  KT_EXPECT_EQ(t, thermal_zone_get_temp(psy->tzd, &temp), 0);
  // Supplies report tenths of a degree and thermal zones thousandths, so 315 times 100 gives
  // 31500.
  KT_EXPECT_EQ(t, temp, 31500);
  unsigned long state = 0;
  KT_EXPECT_EQ(t, psy->tcd->ops->get_max_state(psy->tcd, &state), 0);
  // The highest cooling state is CHARGE_CONTROL_LIMIT_MAX and the current one is
  // CHARGE_CONTROL_LIMIT, so the states are the driver's own numbers, unscaled.
  KT_EXPECT_EQ(t, state, 4ul);
  KT_EXPECT_EQ(t, psy->tcd->ops->get_cur_state(psy->tcd, &state), 0);
  KT_EXPECT_EQ(t, state, 1ul);
  // State 3 lies within the maximum of 4 and reaches the driver unchanged.
  KT_EXPECT_EQ(t, psy->tcd->ops->set_cur_state(psy->tcd, 3), 0);
  KT_EXPECT_EQ(t, s.last_set_prop, (int)POWER_SUPPLY_PROP_CHARGE_CONTROL_LIMIT);
  KT_EXPECT_EQ(t, s.last_set_value, 3);
  power_supply_unregister(psy);
  // Unregistering the supply removes its zone; this lookup reports a missing name with an error
  // pointer, not null.
  KT_EXPECT_TRUE(t, IS_ERR(thermal_zone_get_zone_by_name("psy_hot")));
  // A driver with no setter: setting the cooling state is refused, not called.
  struct power_supply_desc ro = battery_desc("psy_ro_limit");
  // Suppresses the zone only: the cooling device is still made, as the assertion below requires.
  ro.no_thermal = true;
  ro.set_property = nullptr;
  psy = reg(&parent.dev, &ro, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  settle(psy);
  KT_ASSERT_TRUE(t, psy->tcd != nullptr);
  KT_EXPECT_EQ(t, psy->tcd->ops->set_cur_state(psy->tcd, 2), -ENODEV);
  power_supply_unregister(psy);
  // Mains listing TEMP with no_thermal: no zone.
  fake_state ms = {};
  struct power_supply_desc md = mains_desc("psy_cool");
  // TEMP is in the list, so the missing zone is due to this flag alone.
  md.no_thermal = true;
  struct power_supply *mains = reg(&parent.dev, &md, &ms);
  KT_ASSERT_TRUE(t, !IS_ERR(mains));
  settle(mains);
  KT_EXPECT_TRUE(t, mains->tzd == nullptr && mains->tcd == nullptr);
  KT_EXPECT_TRUE(t, IS_ERR(thermal_zone_get_zone_by_name("psy_cool")));
  power_supply_unregister(mains);
}

// ---- LED triggers: an LED that records its levels ----

struct rec_led {
  struct led_device led;
  // The last level the LED code passed to the callback.
  unsigned int level;
  unsigned int sets;
};
// Finds the record around the embedded led_device, so one callback serves every test LED.
void rec_set(struct led_device *led, unsigned int b) {
  rec_led *r = container_of(led, rec_led, led);
  r->level = b;
  r->sets++;
}

// Registers LEDs that name triggers which do not exist yet, then the supplies that create them,
// and follows the levels through one change of state.
void t_led_triggers(struct ktest *t) {
  parent_dev parent("psy_test_parent7");
  static rec_led charging, full, blink, online;
  // A trigger name is the supply's name followed by the suffix, so "psy_led_bat" and "-full" give
  // "psy_led_bat-full".
  const struct {
    rec_led *r;
    const char *name, *trigger;
  } leds[] = {{&charging, "psytest:charging", "psy_led_bat-charging"},
              {&full, "psytest:full", "psy_led_bat-full"},
              {&blink, "psytest:blink", "psy_led_bat-charging-blink-full-solid"},
              {&online, "psytest:online", "psy_led_ac-online"}};
  for (const auto &l : leds) {
    // The records are static and keep their contents between runs, so each is cleared before it is
    // registered.
    memset(l.r, 0, sizeof(*l.r));
    l.r->led.name = l.name;
    l.r->led.default_trigger = l.trigger;
    l.r->led.brightness_set = rec_set;
    KT_ASSERT_EQ(t, led_classdev_register(nullptr, &l.r->led), 0);
  }
  fake_state bs = {}, ms = {};
  bs.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_CHARGING;
  ms.values[POWER_SUPPLY_PROP_ONLINE] = 1;
  struct power_supply_desc bd = battery_desc("psy_led_bat"), md = mains_desc("psy_led_ac");
  bd.no_thermal = md.no_thermal = true;
  struct power_supply *bat = reg(&parent.dev, &bd, &bs);
  struct power_supply *ac = reg(&parent.dev, &md, &ms);
  KT_ASSERT_TRUE(t, !IS_ERR(bat) && !IS_ERR(ac));
  // Registering the triggers bound the LEDs that named them.
  KT_EXPECT_TRUE(t, charging.led.trigger != nullptr && online.led.trigger != nullptr);
  // The triggers exist by now, but levels are sent only in a changed round, so the first one has
  // to finish before they are checked.
  settle(bat);
  settle(ac);
  KT_EXPECT_EQ(t, charging.led.brightness, 255u);
  KT_EXPECT_EQ(t, full.led.brightness, 0u);
  // While charging, this trigger blinks in software. The 500 is the LED code's answer to the zero
  // delays passed by update_battery_leds.
  KT_EXPECT_TRUE(t, test_bit(LED_BLINK_SW, &blink.led.work_flags));
  KT_EXPECT_EQ(t, blink.led.blink_delay_on, 500ul);
  KT_EXPECT_EQ(t, online.led.brightness, 255u);
  bs.values[POWER_SUPPLY_PROP_STATUS] = POWER_SUPPLY_STATUS_FULL;
  ms.values[POWER_SUPPLY_PROP_ONLINE] = 0;
  // New property values alone do not move an LED; each supply has to announce its change.
  power_supply_changed(bat);
  power_supply_changed(ac);
  flush_work(&bat->changed_work);
  flush_work(&ac->changed_work);
  // Going from blinking to a solid level is finished in the LED's own work, so that is flushed as
  // well.
  flush_work(&blink.led.set_brightness_work);
  KT_EXPECT_EQ(t, charging.led.brightness, 0u);
  KT_EXPECT_EQ(t, full.led.brightness, 255u);
  KT_EXPECT_EQ(t, online.led.brightness, 0u);
  // The supplies' triggers go with them.
  power_supply_unregister(bat);
  // Removes the triggers while the LEDs are still registered, which must leave the LEDs without a
  // trigger and not with a dangling one.
  power_supply_unregister(ac);
  KT_EXPECT_TRUE(t, charging.led.trigger == nullptr && online.led.trigger == nullptr);
  for (const auto &l : leds) led_classdev_unregister(&l.r->led);
}

// Checks the interpolation by numbers; the tables run from the highest key down to the lowest.
void t_ocv_tables(struct ktest *t) {
  static const struct power_supply_battery_ocv_table table[] = {{4200, 100}, {3700, 50}, {3400, 0}};
  const struct {
    // 3950 lies halfway between 3700 and 4200 and gives 50 + 250 * 50 / 500 = 75. 3550 gives 150 *
    // 50 / 300 = 25. Values beyond either end take the capacity of that end.
    int ocv, capacity;
  } cases[] = {{3950, 75}, {4300, 100}, {4200, 100}, {3700, 50}, {3550, 25}, {3300, 0}};
  for (const auto &c : cases) {
    int got = power_supply_ocv2cap_simple(table, 3, c.ocv);
    if (got != c.capacity) KT_FAIL(t, "ocv %d: %d, not %d", c.ocv, got, c.capacity);
  }
  // A length of 0 still answers with the first entry's capacity, 100.
  KT_EXPECT_EQ(t, power_supply_ocv2cap_simple(table, 0, 3950), 100);
  static const struct power_supply_resistance_temp_table resist[] = {{40, 80}, {20, 100}, {0, 150}};
  // 10 is halfway between 0 and 20, and so is 125 between 150 and 100; below the lowest
  // temperature the last value, 150, holds.
  KT_EXPECT_EQ(t, power_supply_temp2resist_simple(resist, 3, 10), 125);
  KT_EXPECT_EQ(t, power_supply_temp2resist_simple(resist, 3, -10), 150);
  // Tables by temperature: the nearest, the earlier on ties.
  struct power_supply_battery_info info = {};
  // Not const, because the table pointers in the battery information are not; the shared const
  // table therefore needs the cast below.
  static struct power_supply_battery_ocv_table cold[] = {{4100, 100}, {3500, 0}};
  info.ocv_table[0] = cold;
  info.ocv_table_size[0] = 2;
  info.ocv_temp[0] = 0;
  info.ocv_table[1] = (struct power_supply_battery_ocv_table *)table;
  info.ocv_table_size[1] = 3;
  info.ocv_temp[1] = 20;
  int len = 0;
  // 25 is 5 away from the second table's 20 and 25 away from the first table's 0.
  KT_EXPECT_TRUE(t, power_supply_find_ocv2cap_table(&info, 25, &len) == table);
  KT_EXPECT_EQ(t, len, 3);
  // 10 is equally far from 0 and 20, so the first table wins.
  KT_EXPECT_TRUE(t, power_supply_find_ocv2cap_table(&info, 10, &len) == cold);
  // 22 selects the table for 20, where 3950 again gives 75.
  KT_EXPECT_EQ(t, power_supply_batinfo_ocv2cap(&info, 3950, 22), 75);
  // An empty first slot means that there are no tables, even though the second slot is still
  // filled.
  info.ocv_table[0] = nullptr;
  KT_EXPECT_EQ(t, power_supply_batinfo_ocv2cap(&info, 3950, 22), -EINVAL);
}

// Battery information is looked for only in a devicetree node: a supply
// given none, or a firmware node of another kind, gets the warning and -6.
void t_battery_info(struct ktest *t) {
  // The parent carries no firmware node, so the node in each case comes from the configuration
  // alone.
  parent_dev parent("psy_test_parent10");
  struct fwnode_handle *node = fwnode_create_software_node(nullptr, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(node));
  // Only the address is used, to give of_node a non-null value.
  static int dt_node;
  const struct {
    const char *what;
    void *of_node;
    struct fwnode_handle *fwnode;
    int ret;
  } cases[] = {{"no node", nullptr, nullptr, -ENXIO},
               {"firmware node", nullptr, node, -ENXIO},
               {"devicetree node", &dt_node, nullptr, -ENODEV}};
  for (const auto &c : cases) {
    fake_state s = {};
    struct power_supply_desc d = mains_desc("psy_batinfo");
    d.no_thermal = true;
    struct power_supply_config cfg = {};
    cfg.drv_data = &s;
    cfg.of_node = c.of_node;
    cfg.fwnode = c.fwnode;
    struct power_supply *psy = power_supply_register(&parent.dev, &d, &cfg);
    KT_ASSERT_TRUE(t, !IS_ERR(psy));
    settle(psy);
    struct power_supply_battery_info info;
    ktest_capture_buffer<512> cap;
    cap.start();
    int ret = power_supply_get_battery_info(psy, &info);
    cap.stop();
    bool warned = cap.has("power_supply_get_battery_info currently only supports devicetree");
    // The table size must read -EINVAL in every case, which shows that the defaults are filled in
    // before the node is examined.
    if (ret != c.ret || warned != (c.ret == -ENXIO) || info.ocv_table_size[0] != -EINVAL)
      KT_FAIL(t, "%s: %d, warned %d", c.what, ret, warned);
    power_supply_unregister(psy);
  }
  // Removed after the loop, when no supply refers to the node any longer.
  fwnode_remove_software_node(node);
}

void t_life_window(struct ktest *t) {
  // Before registration completes: -11; after unregistration: -19.
  fake_state s = {};
  struct power_supply_desc d = battery_desc("psy_life");
  d.no_thermal = true;
  // Zeroed apart from its description, so it looks like a supply whose registration has not
  // finished.
  struct power_supply early = {};
  early.desc = &d;
  union power_supply_propval val;
  // The answer is -EAGAIN and not -ENODEV: such a supply may still become usable.
  KT_EXPECT_EQ(t, power_supply_get_property(&early, POWER_SUPPLY_PROP_STATUS, &val), -EAGAIN);
  parent_dev parent("psy_test_parent8");
  struct power_supply *psy = reg(&parent.dev, &d, &s);
  KT_ASSERT_TRUE(t, !IS_ERR(psy));
  settle(psy);
  s.values[POWER_SUPPLY_PROP_CAPACITY] = 42;
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_CAPACITY, &val), 0);
  KT_EXPECT_EQ(t, val.intval, 42);
  struct power_supply_battery_info info;
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, power_supply_get_battery_info(psy, &info), -ENXIO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("power_supply_get_battery_info currently only supports devicetree"));
  // On failure the caller still gets defined contents: -EINVAL marks an unknown quantity, and the
  // lowest temperature starts at INT_MIN, which is no limit.
  KT_EXPECT_EQ(t, info.charge_full_design_uah, -EINVAL);
  KT_EXPECT_EQ(t, info.temp_min, INT_MIN);
  // Hold a reference over the unregistration to read through it afterwards.
  get_device(&psy->dev);
  // Ends the use of the supply, while the extra reference keeps its memory valid for the calls
  // below.
  power_supply_unregister(psy);
  KT_EXPECT_EQ(t, power_supply_get_property(psy, POWER_SUPPLY_PROP_CAPACITY, &val), -ENODEV);
  KT_EXPECT_EQ(t, power_supply_set_property(psy, POWER_SUPPLY_PROP_CAPACITY, &val), -ENODEV);
  // CHARGE_TYPE was writable while the supply lived, so the refusal comes from its state and not
  // from the property.
  KT_EXPECT_EQ(t, power_supply_property_is_writeable(psy, POWER_SUPPLY_PROP_CHARGE_TYPE), -ENODEV);
  // Gives back the reference taken above; psy must not be touched after this.
  put_device(&psy->dev);
}

// Drivers reach the class, the notifier chain and every call.
void t_exports(struct ktest *t) {
  // Lists the symbols drivers link against; a new call meant for drivers should be added here too.
  static const struct ktest_export supply_exports[] = {
      KTEST_EXPORT(power_supply_class),
      KTEST_EXPORT(power_supply_notifier),
      KTEST_EXPORT(power_supply_register),
      KTEST_EXPORT(power_supply_register_no_ws),
      KTEST_EXPORT(devm_power_supply_register),
      KTEST_EXPORT(devm_power_supply_register_no_ws),
      KTEST_EXPORT(power_supply_unregister),
      KTEST_EXPORT(power_supply_changed),
      KTEST_EXPORT(power_supply_get_property),
      KTEST_EXPORT(power_supply_set_property),
      KTEST_EXPORT(power_supply_property_is_writeable),
      KTEST_EXPORT(power_supply_external_power_changed),
      KTEST_EXPORT(power_supply_set_battery_charged),
      KTEST_EXPORT(power_supply_get_by_name),
      KTEST_EXPORT(power_supply_put),
      KTEST_EXPORT(power_supply_get_drvdata),
      KTEST_EXPORT(power_supply_powers),
      KTEST_EXPORT(power_supply_reg_notifier),
      KTEST_EXPORT(power_supply_unreg_notifier),
      KTEST_EXPORT(power_supply_am_i_supplied),
      KTEST_EXPORT(power_supply_is_system_supplied),
  };
  ktest_expect_exported(t, supply_exports);
}

// The cases use distinct supply and parent names and remove what they register, so they do not
// depend on this order.
const struct ktest_case power_supply_cases[] = {
    KTEST_CASE(t_refused_descriptions), KTEST_CASE(t_property_files), KTEST_CASE(t_usb_type),
    KTEST_CASE(t_uevents_and_rounds),   KTEST_CASE(t_supplies),       KTEST_CASE(t_supplied_from_property),
    KTEST_CASE(t_managed_and_powers), KTEST_CASE(t_thermal), KTEST_CASE(t_led_triggers),   KTEST_CASE(t_ocv_tables),
    KTEST_CASE(t_battery_info), KTEST_CASE(t_life_window),
    KTEST_CASE(t_exports),
};

} // namespace

KTEST_SUITE(power_supply, power_supply_cases);
