// The serio bus with a counting protocol driver: automatic and manual
// binding, the "drvctl" words and rescans started by bytes on unbound ports.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/timer.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/serio.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sysfs.h"
#include "nolvo/workqueue.h"

extern const struct sysfs_attribute_group *const serio_device_attr_groups[];

namespace {

constexpr u8 KT_TYPE = 0x42;
unsigned int connects;

int kt_connect(struct serio *serio, struct serio_port_driver *drv) {
  connects++;
  return serio_open(serio, drv);
}
void kt_disconnect(struct serio *serio) { serio_close(serio); }
irqreturn_t kt_interrupt(struct serio *, unsigned char, unsigned int) { return IRQ_CLAIMED; }

const struct serio_device_id kt_ids[] = {{KT_TYPE, SERIO_ANY, SERIO_ANY, SERIO_ANY}, {0, 0, 0, 0}};
struct serio_port_driver kt_drv;

struct device_attribute_file *port_attr(const char *name) {
  for (unsigned int g = 0; serio_device_attr_groups[g]; g++)
    for (unsigned int i = 0; serio_device_attr_groups[g]->attrs[i]; i++)
      if (!strcmp(serio_device_attr_groups[g]->attrs[i]->name, name))
        return container_of(serio_device_attr_groups[g]->attrs[i], struct device_attribute_file, attr);
  return nullptr;
}

ssize_t drvctl(struct serio *port, const char *text) {
  struct device_attribute_file *a = port_attr("drvctl");
  return a ? a->store(&port->dev, a, text, strlen(text)) : -ENOENT;
}

// Waits until the bus has settled: every serio event queued so far has
// been handled by the event work.
void settle(void) { flush_workqueue(system_long_wq); }

bool wait_bound(struct serio *port, bool bound) {
  settle();
  return (port->drv != nullptr) == bound;
}

struct serio *plug(bool manual) {
  struct serio *port = (struct serio *)kzalloc(sizeof(*port), GFP_KERNEL);
  if (!port) return nullptr;
  port->id.type = KT_TYPE;
  port->manual_bind = manual;
  strscpy(port->name, "kt serio", sizeof(port->name));
  strscpy(port->phys, "kt-serio", sizeof(port->phys));
  serio_register_port(port);
  return port;
}

bool set_up(void) {
  connects = 0;
  kt_drv = {};
  kt_drv.description = "kt serio driver";
  kt_drv.id_table = kt_ids;
  kt_drv.connect = kt_connect;
  kt_drv.disconnect = kt_disconnect;
  kt_drv.interrupt = kt_interrupt;
  kt_drv.driver.name = "kt-serio";
  return serio_register_driver(&kt_drv) == 0;
}

void t_manual_port_stays_unbound(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  struct serio *port = plug(true);
  KT_ASSERT_TRUE(t, port != nullptr);
  settle();
  KT_EXPECT_EQ(t, connects, 0u);
  KT_EXPECT_TRUE(t, port->drv == nullptr);
  // Named on "drvctl", the driver binds.
  KT_EXPECT_EQ(t, drvctl(port, "kt-serio"), (ssize_t)8);
  KT_EXPECT_TRUE(t, port->drv == &kt_drv);
  serio_unregister_port(port);
  serio_unregister_driver(&kt_drv);
}

ssize_t port_store(struct serio *port, const char *name, const char *text) {
  struct device_attribute_file *a = port_attr(name);
  return a && a->store ? a->store(&port->dev, a, text, strlen(text)) : -ENOENT;
}

// A manual port waiting on the bus when the driver registers stays unbound;
// set back to "auto" (the exact word), its next rescan binds it.
void t_manual_port_before_driver(struct ktest *t) {
  connects = 0;
  struct serio *port = plug(true);
  KT_ASSERT_TRUE(t, port != nullptr);
  settle();
  KT_ASSERT_TRUE(t, set_up());
  settle();
  KT_EXPECT_EQ(t, connects, 0u);
  KT_EXPECT_TRUE(t, port->drv == nullptr);
  char buf[16] = {};
  struct device_attribute_file *mode = port_attr("bind_mode");
  KT_ASSERT_TRUE(t, mode != nullptr);
  KT_EXPECT_EQ(t, mode->show(&port->dev, mode, buf), (ssize_t)7);
  KT_EXPECT_STREQ(t, buf, "manual\n");
  KT_EXPECT_EQ(t, port_store(port, "bind_mode", "auto\n"), (ssize_t)-EINVAL);
  KT_EXPECT_TRUE(t, port->manual_bind);
  KT_EXPECT_EQ(t, port_store(port, "bind_mode", "auto"), (ssize_t)4);
  KT_EXPECT_FALSE(t, port->manual_bind);
  serio_rescan(port);
  KT_EXPECT_TRUE(t, wait_bound(port, true));
  KT_EXPECT_EQ(t, connects, 1u);
  serio_unregister_port(port);
  serio_unregister_driver(&kt_drv);
}

void t_drvctl_and_rescans(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  struct serio *port = plug(false);
  KT_ASSERT_TRUE(t, port != nullptr);
  KT_ASSERT_TRUE(t, wait_bound(port, true));
  KT_EXPECT_EQ(t, connects, 1u);
  // The words are whole: "none" with a newline is no word.
  KT_EXPECT_EQ(t, drvctl(port, "none\n"), (ssize_t)-EINVAL);
  KT_EXPECT_TRUE(t, port->drv == &kt_drv);
  KT_EXPECT_EQ(t, drvctl(port, "none"), (ssize_t)4);
  KT_EXPECT_TRUE(t, port->drv == nullptr);
  // A byte with an error flag on the unbound port starts nothing; a clean one a rescan.
  serio_interrupt(port, 0x55, SERIO_PARITY);
  serio_interrupt(port, 0x55, SERIO_TIMEOUT);
  settle();
  KT_EXPECT_EQ(t, connects, 1u);
  serio_interrupt(port, 0x55, 0);
  KT_EXPECT_TRUE(t, wait_bound(port, true));
  KT_EXPECT_EQ(t, connects, 2u);
  serio_unregister_port(port);
  serio_unregister_driver(&kt_drv);
}

void t_rescan_queued_once(struct ktest *t) {
  KT_ASSERT_TRUE(t, set_up());
  struct serio *port = plug(false);
  KT_ASSERT_TRUE(t, port != nullptr);
  KT_ASSERT_TRUE(t, wait_bound(port, true));
  KT_EXPECT_EQ(t, connects, 1u);
  // Both requests are queued before the event work can run: one rescan,
  // which disconnects and binds again once.
  unsigned long flags;
  local_irq_save(flags);
  serio_rescan(port);
  serio_rescan(port);
  local_irq_restore(flags);
  settle();
  KT_EXPECT_EQ(t, connects, 2u);
  KT_EXPECT_TRUE(t, port->drv == &kt_drv);
  serio_unregister_port(port);
  serio_unregister_driver(&kt_drv);
}

// Modules reach the bus record.
void t_exports(struct ktest *t) {
  static const struct ktest_export serio_exports[] = {
      KTEST_EXPORT(serio_bus),
  };
  ktest_expect_exported(t, serio_exports);
}

const struct ktest_case serio_cases[] = {
    KTEST_CASE(t_manual_port_stays_unbound),
    KTEST_CASE(t_drvctl_and_rescans),
    KTEST_CASE(t_rescan_queued_once),
    KTEST_CASE(t_manual_port_before_driver),
    KTEST_CASE(t_exports),
};

}  // namespace

KTEST_SUITE(serio_bus, serio_cases);
