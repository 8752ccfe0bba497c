// The USB driver model on registered devices and interfaces of the model
// controller: id matching (the vendor-specific rule), dynamic ids written
// as "new_id" text (binding, the read-back forms, the five-number form),
// claiming and releasing, a whole-device driver whose probe declines,
// and the uevent variables of devices and interfaces.
#include "model_hcd.h"

#include "nolvo/errno.h"
#include "nolvo/kobject.h"
#include "nolvo/ktest.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// Checks the driver model end to end on one fake device with a single interface. Each test builds
// a tree, whose up() registers the device and its interface, and then lets id matching, dynamic
// ids, claims or a whole-device driver act on them. The probe and disconnect callbacks report
// through one shared record, which the dynamic-id test clears before it registers its driver. That
// test is one long sequence: each step relies on the binding, id list and counts left by the step
// before. Teardown happens in the destructor of tree, after the test has deregistered its driver.
struct bound_record {
  unsigned int probes, disconnects;
  struct usb_interface *last;
};
bound_record record;

int kt_probe(struct usb_interface *intf, const struct usb_id_entry *) {
  record.probes++;
  record.last = intf;
  return 0;
}
void kt_disconnect(struct usb_interface *) { record.disconnects++; }

// Members start null, so the destructor can tell how far up() got. The interface points into alt,
// so the tree must outlive its registered interface.
struct tree {
  struct model_hcd *m = nullptr;
  struct usb_device *udev = nullptr;
  struct usb_interface *intf = nullptr;
  struct usb_altsetting alt = {};

  // Returns false at the first step that fails. The ids and the class are written before
  // device_add, because matching and uevents read them from then on.
  bool up(u16 vendor, u16 product, u8 dev_class) {
    m = model_hcd_create(HCD_USB2 | HCD_BH, false);
    if (!m || model_hcd_add(m)) return false;
    udev = model_hcd_attach(m, 1, nullptr, USB_SPEED_HIGH);
    if (!udev) return false;
    udev->descriptor.idVendor = vendor;
    udev->descriptor.idProduct = product;
    udev->descriptor.bcdDevice = 0x0100;
    udev->descriptor.bDeviceClass = dev_class;
    udev->state = USB_STATE_CONFIGURED;
    if (device_add(&udev->dev)) return false;
    intf = (struct usb_interface *)kzalloc(sizeof(*intf), GFP_KERNEL);
    // Interface 0, altsetting 0, no endpoints, class 3, subclass 1, protocol 2. The match cases
    // and the expected uevent strings depend on these values.
    alt.desc = {9, USB_DT_INTERFACE, 0, 0, 0, 3, 1, 2, 0};
    intf->altsetting = &alt;
    intf->cur_altsetting = &alt;
    intf->num_altsetting = 1;
    intf->minor = -1;
    intf->authorized = 1;
    // Takes the initial reference that the destructor drops with put_device.
    device_initialize(&intf->dev);
    intf->dev.parent = &udev->dev;
    intf->dev.bus = &usb_bus_type;
    intf->dev.type = &usb_if_device_type;
    dev_set_name(&intf->dev, "%d-1:1.0", m->hcd->self.busnum);
    return device_add(&intf->dev) == 0;
  }
  // Undoes up() from the leaf upwards: the interface is a child of the device, and the device
  // hangs off the controller.
  ~tree() {
    if (intf) {
      device_del(&intf->dev);
      put_device(&intf->dev);
    }
    if (udev) device_del(&udev->dev);
    if (m) model_hcd_remove(m);
  }
};

void t_match_one_id(struct ktest *t) {
  tree tr;
  KT_ASSERT_TRUE(t, tr.up(0x1234, 0x5678, USB_CLASS_VENDOR_SPEC));
  // The flags choose which fields are compared, and the rest are ignored. A class-only id fails
  // here although class 3 is right, because the device is vendor-specific; adding the vendor flag
  // makes the same class match. A low bound of 0x0101 excludes revision 0x0100.
  static const struct {
    struct usb_id_entry id;
    int match;
  } cases[] = {
      {{USB_DEVICE_ID_MATCH_INT_CLASS, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}, 0},  // vendor-specific device
      {{USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_VENDOR, 0x1234, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}, 1},
      {{USB_DEVICE_ID_MATCH_DEVICE, 0x1234, 0x5678, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{USB_DEVICE_ID_MATCH_DEVICE, 0x1234, 0x5679, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, 0, 0, 0x0100, 0x0100, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{USB_DEVICE_ID_MATCH_DEV_LO, 0, 0, 0x0101, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_PROTOCOL, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 1},
      {{USB_DEVICE_ID_MATCH_VENDOR | USB_DEVICE_ID_MATCH_INT_NUMBER, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, usb_match_one_id(tr.intf, &c.id), c.match);
  KT_EXPECT_EQ(t, usb_match_one_id(tr.intf, nullptr), 0);
  // The first entry misses, the second hits and the all-zero entry ends the table. Both lookups
  // must return a pointer to the table's own entry.
  static const struct usb_id_entry table[] = {
      {USB_DEVICE_ID_MATCH_DEVICE, 0x1111, 0x2222, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {USB_DEVICE_ID_MATCH_DEVICE, 0x1234, 0x5678, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7},
      {},
  };
  const struct usb_id_entry *hit = usb_match_id(tr.intf, table);
  KT_EXPECT_TRUE(t, hit == &table[1]);
  KT_EXPECT_TRUE(t, usb_device_id_lookup(tr.udev, table) == &table[1]);
}

void t_dynamic_ids(struct ktest *t) {
  tree tr;
  KT_ASSERT_TRUE(t, tr.up(0x1234, 0x5678, 0));
  // This id does not fit the device, so registering binds nothing and the later probe can only
  // come from the dynamic id. The 99 is looked for again in the five-number form.
  static const struct usb_id_entry table[] = {
      {USB_DEVICE_ID_MATCH_DEVICE, 0xaaaa, 0xbbbb, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99},
      {},
  };
  static struct usb_driver drv;
  memset(&drv, 0, sizeof(drv));
  drv.name = "kt_usb_dynid";
  drv.probe = kt_probe;
  drv.disconnect = kt_disconnect;
  drv.id_table = table;
  record = {};
  KT_ASSERT_EQ(t, usb_register(&drv), 0);
  KT_EXPECT_EQ(t, record.probes, 0u);
  struct device_driver *d = &drv.drvwrap.driver;

  const char *pair = "1234 5678\n";
  // The numbers are read as hex, and a trailing newline is accepted. Success returns the full
  // length written, and the matching interface is probed before the call returns.
  KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, drv.id_table, d, pair, strlen(pair)), (ssize_t)strlen(pair));
  KT_EXPECT_EQ(t, record.probes, 1u);
  KT_EXPECT_TRUE(t, record.last == tr.intf);
  KT_EXPECT_TRUE(t, tr.intf->dev.driver == d);
  KT_EXPECT_EQ(t, tr.intf->condition, USB_INTERFACE_BOUND);

  const char *with_class = "1234 5679 ff";
  KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, drv.id_table, d, with_class, strlen(with_class)),
               (ssize_t)strlen(with_class));
  char *page = (char *)kzalloc(4096, GFP_KERNEL);
  KT_EXPECT_EQ(t, usb_show_dynids(&drv.dynids, page), (ssize_t)strlen("1234 5678\n1234 5679 ff\n"));
  KT_EXPECT_STREQ(t, page, "1234 5678\n1234 5679 ff\n");

  // Bad writes add nothing.
  KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, drv.id_table, d, "1234", 4), -EINVAL);
  // The third number is a class and must fit a byte: hex 100 is 256.
  KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, drv.id_table, d, "1 2 100", 7), -EINVAL);
  // The last two numbers name a reference id, which must be in the driver's static table. bbbc is
  // not there; aaaa bbbb is, and the new id takes over its driver_info of 99.
  KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, drv.id_table, d, "1 2 0 aaaa bbbc", 15), -ENODEV);
  KT_EXPECT_EQ(t, usb_store_new_id(&drv.dynids, drv.id_table, d, "1 2 0 aaaa bbbb", 15), 15);
  struct usb_dynamic_id *last = list_last_entry(&drv.dynids.list, struct usb_dynamic_id, node);
  KT_EXPECT_EQ(t, last->id.driver_info, 99u);
  memset(page, 0, 4096);
  usb_show_dynids(&drv.dynids, page);
  // Ids read back in the order they were added, padded to four digits. The class is printed only
  // when it is not zero, so "1 2 0 ..." shows just the pair.
  KT_EXPECT_STREQ(t, page, "1234 5678\n1234 5679 ff\n0001 0002\n");
  kfree(page);

  // The uevent variables of the bound interface and its device.
  struct uevent_env *env = (struct uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
  // Both calls append to the same env: two variables from the bus, then two for the interface,
  // which makes the four counted below.
  KT_EXPECT_EQ(t, usb_bus_type.uevent(&tr.intf->dev, env), 0);
  KT_EXPECT_EQ(t, usb_if_uevent(&tr.intf->dev, env), 0);
  KT_ASSERT_EQ(t, env->envp_idx, 4);
  // The revision 0x0100 is unpadded here but has four digits in MODALIAS.
  KT_EXPECT_STREQ(t, env->envp[0], "PRODUCT=1234/5678/100");
  KT_EXPECT_STREQ(t, env->envp[1], "TYPE=0/0/0");
  KT_EXPECT_STREQ(t, env->envp[2], "INTERFACE=3/1/2");
  KT_EXPECT_STREQ(t, env->envp[3], "MODALIAS=usb:v1234p5678d0100dc00dsc00dp00ic03isc01ip02in00");
  memset(env, 0, sizeof(*env));
  // A device without a valid number gets no variables, only -ENODEV. A positive number is put back
  // for the steps that follow.
  tr.udev->devnum = -1;
  KT_EXPECT_EQ(t, usb_bus_type.uevent(&tr.udev->dev, env), -ENODEV);
  tr.udev->devnum = 2;
  kfree(env);

  // Claiming a bound interface is refused; releasing unbinds it.
  KT_EXPECT_EQ(t, usb_driver_claim_interface(&drv, tr.intf, nullptr), -EBUSY);
  KT_EXPECT_EQ(t, usb_driver_claim_interface(&drv, nullptr, nullptr), -ENODEV);
  usb_driver_release_interface(&drv, tr.intf);
  KT_EXPECT_EQ(t, record.disconnects, 1u);
  KT_EXPECT_TRUE(t, tr.intf->dev.driver == nullptr);
  KT_EXPECT_EQ(t, tr.intf->condition, USB_INTERFACE_UNBOUND);
  // An unauthorised interface cannot be claimed; an authorised one goes straight to bound.
  tr.intf->authorized = 0;
  KT_EXPECT_EQ(t, usb_driver_claim_interface(&drv, tr.intf, nullptr), -ENODEV);
  tr.intf->authorized = 1;
  // The address of record serves only as a recognisable pointer, which must come back as the
  // interface data.
  KT_EXPECT_EQ(t, usb_driver_claim_interface(&drv, tr.intf, &record), 0);
  KT_EXPECT_EQ(t, tr.intf->condition, USB_INTERFACE_BOUND);
  KT_EXPECT_TRUE(t, usb_get_intfdata(tr.intf) == &record);
  KT_EXPECT_EQ(t, record.probes, 1u);  // no probe for a claim
  // Deregistering also unbinds an interface that was claimed rather than probed, and empties the
  // dynamic id list.
  usb_deregister(&drv);
  KT_EXPECT_TRUE(t, list_empty(&drv.dynids.list));
  KT_EXPECT_TRUE(t, tr.intf->dev.driver == nullptr);
}

int declining_probe(struct usb_device *) { return -ENODEV; }

void t_whole_device_driver(struct ktest *t) {
  tree tr;
  KT_ASSERT_TRUE(t, tr.up(0x4321, 0x0001, 0));
  // The id fits the device exactly, so the driver is left unbound because its probe declines, not
  // because matching failed.
  static const struct usb_id_entry table[] = {
      {USB_DEVICE_ID_MATCH_DEVICE, 0x4321, 0x0001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {},
  };
  static struct usb_whole_device_driver drv;
  memset(&drv, 0, sizeof(drv));
  drv.name = "kt_usb_whole";
  drv.probe = declining_probe;
  drv.id_table = table;
  KT_ASSERT_EQ(t, usb_register_device_driver(&drv, nullptr), 0);
  // The declining driver leaves the device to the generic driver (on a later probe).
  KT_EXPECT_TRUE(t, tr.udev->use_generic_driver);
  KT_EXPECT_TRUE(t, tr.udev->dev.driver != &drv.drvwrap.driver);
  usb_deregister_device_driver(&drv);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_match_one_id),
    KTEST_CASE(t_dynamic_ids),
    KTEST_CASE(t_whole_device_driver),
};

}  // namespace

KTEST_SUITE(usb_driver, cases);
