// Wake-up: handlers that decide whether an SCI woke the system, and the
// arming of the wake-capable devices of the namespace before a sleep
// state (power-off included).
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/mutex.h"
#include "nolvo/slab.h"

int acpi_sci_irq_number(void);

struct acpi_wakeup_handler {
  struct list_head list_node;
  bool (*wakeup)(void *context);
  void *context;
};

static LIST_HEAD(acpi_wakeup_handler_head);
static DEFINE_MUTEX(acpi_wakeup_handler_mutex);

// Only the SCI can wake the system here; other interrupts need no handler.
int acpi_register_wakeup_handler(int wake_irq, bool (*wakeup)(void *context), void *context) {
  int sci = acpi_sci_irq_number();
  if (sci < 0 || wake_irq != sci) return 0;
  struct acpi_wakeup_handler *h = (struct acpi_wakeup_handler *)kmalloc(sizeof(*h), GFP_KERNEL);
  if (!h) return -ENOMEM;
  h->wakeup = wakeup;
  h->context = context;
  mutex_lock(&acpi_wakeup_handler_mutex);
  list_add_tail(&h->list_node, &acpi_wakeup_handler_head);
  mutex_unlock(&acpi_wakeup_handler_mutex);
  return 0;
}

void acpi_unregister_wakeup_handler(bool (*wakeup)(void *context), void *context) {
  mutex_lock(&acpi_wakeup_handler_mutex);
  struct acpi_wakeup_handler *h;
  list_for_each_entry(h, &acpi_wakeup_handler_head, list_node) if (h->wakeup == wakeup && h->context == context) {
    list_del(&h->list_node);
    kfree(h);
    break;
  }
  mutex_unlock(&acpi_wakeup_handler_mutex);
}

bool acpi_check_wakeup_handlers(void) {
  struct acpi_wakeup_handler *h;
  list_for_each_entry(h, &acpi_wakeup_handler_head, list_node) if (h->wakeup(h->context)) return true;
  return false;
}

// The devices that take part in a sleep state: valid wake data deep
// enough, and either allowed to wake the system or prepared for it.
static bool wake_selected(struct acpi_device *dev, u8 sleep_state, bool *may_wake) {
  *may_wake = (dev->wakeup.flags & ACPI_WAKE_CAPABLE) && (dev->wakeup.flags & ACPI_WAKE_ENABLED);
  return (dev->wakeup.flags & ACPI_WAKE_VALID) && sleep_state <= dev->wakeup.sleep_state &&
         (*may_wake || dev->wakeup.prepare_count);
}

// A device that may wake the system gets its wake power first; then its
// GPE is armed.
void acpi_enable_wakeup_devices(u8 sleep_state) {
  mutex_lock(&acpi_device_lock);
  struct acpi_device *dev;
  list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
    bool may_wake;
    if (!wake_selected(dev, sleep_state, &may_wake)) continue;
    if (may_wake) __acpi_enable_wakeup_device_power(dev, sleep_state);
    acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_ENABLE);
  }
  mutex_unlock(&acpi_device_lock);
}

void acpi_disable_wakeup_devices(u8 sleep_state) {
  mutex_lock(&acpi_device_lock);
  struct acpi_device *dev;
  list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
    bool may_wake;
    if (!wake_selected(dev, sleep_state, &may_wake)) continue;
    acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number, ACPI_GPE_DISABLE);
    if (may_wake) __acpi_disable_wakeup_device_power(dev);
  }
  mutex_unlock(&acpi_device_lock);
}
