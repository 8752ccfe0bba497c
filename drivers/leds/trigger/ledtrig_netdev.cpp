// The LED trigger "netdev": shows the link state of one network interface
// ("device_name", "link") and flashes on its traffic ("tx", "rx"), polled
// every two intervals ("interval", 5-10000 ms); the interface is followed
// through its register, rename and unregister events.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kstrtox.h"
#include "nolvo/leds.h"
#include "nolvo/notifier.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "net/net_namespace.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"

namespace {

enum : unsigned int {
  NETDEV_LED_LINK = 0,
  NETDEV_LED_TX = 1,
  NETDEV_LED_RX = 2,
  NETDEV_LED_MODE_LINKUP = 3,
};

constexpr size_t DEVICE_NAME_SIZE = 16;

struct led_netdev_data {
  spinlock_t lock;
  struct delayed_work_item work;
  struct notifier_block notifier;
  struct led_device *led;
  struct net_device *net_dev;
  char device_name[DEVICE_NAME_SIZE];
  atomic_t interval;
  unsigned int last_activity;
  unsigned long mode;
};

struct led_netdev_data *data_of(struct device *dev) {
  return (struct led_netdev_data *)led_get_trigger_data((struct led_device *)dev_get_drvdata(dev));
}

void set_baseline_state(struct led_netdev_data *d) {
  struct led_device *led = d->led;
  unsigned int current = led->brightness;
  if (current) led->blink_brightness = (int)current;
  if (!led->blink_brightness) led->blink_brightness = (int)led->max_brightness;
  if (!test_bit(NETDEV_LED_MODE_LINKUP, &d->mode)) {
    led_set_brightness(led, LED_OFF);
    return;
  }
  if (test_bit(NETDEV_LED_LINK, &d->mode))
    led_set_brightness(led, (unsigned int)led->blink_brightness);
  else
    led_set_brightness(led, LED_OFF);
  // The traffic modes poll from now on.
  if (test_bit(NETDEV_LED_TX, &d->mode) || test_bit(NETDEV_LED_RX, &d->mode))
    schedule_delayed_work(&d->work, 0);
}

ssize_t device_name_show(struct device *dev, struct device_attribute_file *, char *buf) {
  struct led_netdev_data *d = data_of(dev);
  spin_lock_bh(&d->lock);
  ssize_t len = sysfs_emit(buf, "%s\n", d->device_name);
  spin_unlock_bh(&d->lock);
  return len;
}

ssize_t device_name_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct led_netdev_data *d = data_of(dev);
  if (size >= DEVICE_NAME_SIZE) return -EINVAL;
  cancel_delayed_work_sync(&d->work);
  rtnl_lock();
  spin_lock_bh(&d->lock);
  if (d->net_dev) {
    dev_put(d->net_dev);
    d->net_dev = nullptr;
  }
  memcpy(d->device_name, buf, size);
  d->device_name[size] = 0;
  if (size > 0 && d->device_name[size - 1] == '\n') d->device_name[size - 1] = 0;
  if (d->device_name[0]) d->net_dev = dev_get_by_name(&init_net, d->device_name);
  clear_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
  if (d->net_dev && netif_carrier_ok(d->net_dev)) set_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
  d->last_activity = 0;
  set_baseline_state(d);
  spin_unlock_bh(&d->lock);
  rtnl_unlock();
  return (ssize_t)size;
}

ssize_t mode_show(struct device *dev, unsigned int bit, char *buf) {
  return sysfs_emit(buf, "%u\n", test_bit(bit, &data_of(dev)->mode) ? 1u : 0u);
}

ssize_t mode_store(struct device *dev, unsigned int bit, const char *buf, size_t size) {
  struct led_netdev_data *d = data_of(dev);
  unsigned long state;
  int ret = kstrtoul(buf, 0, &state);
  if (ret) return ret;
  cancel_delayed_work_sync(&d->work);
  if (state)
    set_bit(bit, &d->mode);
  else
    clear_bit(bit, &d->mode);
  set_baseline_state(d);
  return (ssize_t)size;
}

ssize_t link_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return mode_show(dev, NETDEV_LED_LINK, buf);
}
ssize_t link_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  return mode_store(dev, NETDEV_LED_LINK, buf, size);
}
ssize_t tx_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return mode_show(dev, NETDEV_LED_TX, buf);
}
ssize_t tx_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  return mode_store(dev, NETDEV_LED_TX, buf, size);
}
ssize_t rx_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return mode_show(dev, NETDEV_LED_RX, buf);
}
ssize_t rx_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  return mode_store(dev, NETDEV_LED_RX, buf, size);
}

ssize_t interval_show(struct device *dev, struct device_attribute_file *, char *buf) {
  return sysfs_emit(buf, "%u\n", jiffies_to_msecs((unsigned long)atomic_read(&data_of(dev)->interval)));
}

ssize_t interval_store(struct device *dev, struct device_attribute_file *, const char *buf, size_t size) {
  struct led_netdev_data *d = data_of(dev);
  unsigned long value;
  int ret = kstrtoul(buf, 0, &value);
  if (ret) return ret;
  // Only 5 ms to 10 s is taken; other values change nothing.
  if (value >= 5 && value <= 10000) {
    cancel_delayed_work_sync(&d->work);
    atomic_set(&d->interval, (int)__msecs_to_jiffies((unsigned int)value));
    set_baseline_state(d);
  }
  return (ssize_t)size;
}

struct device_attribute_file dev_attr_device_name = {{"device_name", 0644}, device_name_show, device_name_store};
struct device_attribute_file dev_attr_link = {{"link", 0644}, link_show, link_store};
struct device_attribute_file dev_attr_tx = {{"tx", 0644}, tx_show, tx_store};
struct device_attribute_file dev_attr_rx = {{"rx", 0644}, rx_show, rx_store};
struct device_attribute_file dev_attr_interval = {{"interval", 0644}, interval_show, interval_store};
struct sysfs_attribute *netdev_trig_attrs[] = {&dev_attr_device_name.attr, &dev_attr_link.attr, &dev_attr_rx.attr,
                                               &dev_attr_tx.attr, &dev_attr_interval.attr, nullptr};
const struct sysfs_attribute_group netdev_trig_group = {nullptr, nullptr, nullptr, netdev_trig_attrs, nullptr};
const struct sysfs_attribute_group *netdev_trig_groups[] = {&netdev_trig_group, nullptr};

int netdev_trig_notify(struct notifier_block *nb, unsigned long evt, void *info) {
  struct net_device *dev = netdev_notifier_info_to_dev(info);
  struct led_netdev_data *d = container_of(nb, struct led_netdev_data, notifier);
  if (evt != NETDEV_UP && evt != NETDEV_DOWN && evt != NETDEV_CHANGE && evt != NETDEV_REGISTER &&
      evt != NETDEV_UNREGISTER && evt != NETDEV_CHANGENAME)
    return NOTIFY_DONE;
  if (!(dev == d->net_dev ||
        (!strcmp(dev->name, d->device_name) && (evt == NETDEV_REGISTER || evt == NETDEV_CHANGENAME))))
    return NOTIFY_DONE;
  cancel_delayed_work_sync(&d->work);
  spin_lock_bh(&d->lock);
  clear_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
  switch (evt) {
    case NETDEV_CHANGENAME:
    case NETDEV_REGISTER:
      if (d->net_dev) dev_put(d->net_dev);
      dev_hold(dev);
      d->net_dev = dev;
      break;
    case NETDEV_UNREGISTER:
      dev_put(d->net_dev);
      d->net_dev = nullptr;
      break;
    case NETDEV_UP:
    case NETDEV_CHANGE:
      if (netif_carrier_ok(dev)) set_bit(NETDEV_LED_MODE_LINKUP, &d->mode);
      break;
  }
  set_baseline_state(d);
  spin_unlock_bh(&d->lock);
  return NOTIFY_DONE;
}

void netdev_trig_work(struct work_item *work) {
  struct led_netdev_data *d = container_of(to_delayed_work(work), struct led_netdev_data, work);
  if (!d->net_dev) {
    led_set_brightness(d->led, LED_OFF);
    return;
  }
  if (!test_bit(NETDEV_LED_TX, &d->mode) && !test_bit(NETDEV_LED_RX, &d->mode)) return;
  struct rtnl_link_stats64 temp;
  const struct rtnl_link_stats64 *stats = dev_get_stats(d->net_dev, &temp);
  unsigned int new_activity = (test_bit(NETDEV_LED_TX, &d->mode) ? (unsigned int)stats->tx_packets : 0) +
                              (test_bit(NETDEV_LED_RX, &d->mode) ? (unsigned int)stats->rx_packets : 0);
  unsigned long interval = (unsigned long)atomic_read(&d->interval);
  if (d->last_activity != new_activity) {
    led_stop_software_blink(d->led);
    int invert = test_bit(NETDEV_LED_LINK, &d->mode);
    unsigned long on = jiffies_to_msecs(interval), off = on;
    led_blink_set_oneshot(d->led, &on, &off, invert);
    d->last_activity = new_activity;
  }
  schedule_delayed_work(&d->work, interval * 2);
}

int netdev_trig_activate(struct led_device *led) {
  struct led_netdev_data *d = (struct led_netdev_data *)kzalloc(sizeof(*d), GFP_KERNEL);
  if (!d) return -ENOMEM;
  spin_lock_init(&d->lock);
  d->notifier.notifier_call = netdev_trig_notify;
  d->notifier.priority = 10;
  INIT_DELAYED_WORK(&d->work, netdev_trig_work);
  d->led = led;
  d->net_dev = nullptr;
  d->device_name[0] = 0;
  d->mode = 0;
  atomic_set(&d->interval, (int)__msecs_to_jiffies(50));
  d->last_activity = 0;
  led_set_trigger_data(led, d);
  int rc = register_netdevice_notifier(&d->notifier);
  if (rc) kfree(d);
  return rc;
}

void netdev_trig_deactivate(struct led_device *led) {
  struct led_netdev_data *d = (struct led_netdev_data *)led_get_trigger_data(led);
  unregister_netdevice_notifier(&d->notifier);
  cancel_delayed_work_sync(&d->work);
  dev_put(d->net_dev);
  kfree(d);
}

struct led_trigger netdev_led_trigger = {
    .name = "netdev", .activate = netdev_trig_activate, .deactivate = netdev_trig_deactivate,
    .trigger_type = nullptr, .leddev_list_lock = {}, .led_list = {}, .list_link = {},
    .groups = netdev_trig_groups};

int __init netdev_trig_init(void) { return led_trigger_register(&netdev_led_trigger); }
device_initcall(netdev_trig_init);

} // namespace
