// Test-build helpers for QEMU's USB HID devices, registered at boot with
// "hid_qemu.bind=1" (no HID device driver is built in): a driver binding
// every device with the default connect mask, the keyboard with hiddev
// forced (0x3d); and an input handler that lights Caps Lock on each device
// with LEDs as it connects (the console lights LEDs only through triggers).
#include "nolvo/errno.h"
#include "nolvo/hid.h"
#include "nolvo/init.h"
#include "nolvo/input.h"
#include "nolvo/moduleparam.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "hid_qemu."

static bool bind_devices;
module_param_named(bind, bind_devices, bool, 0444);

namespace {

int qemu_hid_probe(struct hid_dev *hdev, const struct hid_id_entry *) {
  int ret = hid_open_report(hdev);
  if (ret) return ret;
  unsigned int mask = HID_CONN_DEFAULT;
  if (strstr(hdev->name, "Keyboard")) mask |= HID_CONN_HIDDEV_FORCE;
  return hid_hw_start(hdev, mask);
}

const struct hid_id_entry qemu_hid_ids[] = {{HID_BUS_ANY, HID_GROUP_ANY, HID_ANY_ID, HID_ANY_ID, 0}, {}};
struct hid_driver qemu_hid_driver;

bool led_match(struct input_handler *, struct input_dev *dev) { return test_bit(INPUT_LED, dev->ev_bits); }

int led_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *) {
  auto *handle = (struct input_handle *)kzalloc(sizeof(struct input_handle), GFP_KERNEL);
  if (!handle) return -ENOMEM;
  handle->dev = dev;
  handle->handler = handler;
  handle->name = "hid_qemu_led";
  int err = input_register_handle(handle);
  if (err) {
    kfree(handle);
    return err;
  }
  input_inject_event(handle, INPUT_LED, LED_CAPSL, 1);
  input_inject_event(handle, INPUT_SYN, 0, 0);
  return 0;
}

void led_disconnect(struct input_handle *handle) {
  input_unregister_handle(handle);
  kfree(handle);
}

const struct input_device_id led_ids[] = {{.driver_info = 1}, {}};  // every device; the match wants LEDs
struct input_handler led_handler;

}  // namespace

static int __init hid_qemu_setup(void) {
  if (!bind_devices) return 0;
  led_handler.match = led_match;
  led_handler.connect = led_connect;
  led_handler.disconnect = led_disconnect;
  led_handler.name = "hid_qemu_led";
  led_handler.id_table = led_ids;
  int ret = input_register_handler(&led_handler);
  if (ret) return ret;
  qemu_hid_driver.name = "hid_qemu";
  qemu_hid_driver.id_table = qemu_hid_ids;
  qemu_hid_driver.probe = qemu_hid_probe;
  return hid_register_driver(&qemu_hid_driver);
}
late_initcall(hid_qemu_setup);
