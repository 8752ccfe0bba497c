// ACPI events: the notifier chain of device events, the "acpi_event"
// generic-netlink family, and the firmware files under /sys/firmware/acpi.
#pragma once
#include "nolvo/acpi_bus.h"
#include "nolvo/list.h"

struct notifier_block;

// What the notifier chain passes to its listeners.
struct acpi_bus_event {
  struct list_head node;
  char device_class[20];
  char bus_id[8];
  u32 type;
  u32 data;
};

#define ACPI_GENL_FAMILY_NAME "acpi_event"
#define ACPI_GENL_VERSION 0x01
#define ACPI_GENL_MCAST_GROUP_NAME "acpi_mc_group"
#define ACPI_GENL_CMD_EVENT 1
#define ACPI_GENL_ATTR_EVENT 1
#define ACPI_GENL_ATTR_MAX 1

// Attribute ACPI_GENL_ATTR_EVENT of an "acpi_event" message (host order).
struct acpi_genl_event {
  char device_class[20];
  char bus_id[15];
  u8 pad;  // zero
  u32 type;
  u32 data;
};
static_assert(sizeof(struct acpi_genl_event) == 44, "netlink payload");
static_assert(__builtin_offsetof(struct acpi_genl_event, type) == 36, "netlink payload");

struct genl_family_record;
extern struct genl_family_record acpi_event_genl_family;

// 0, or -EINVAL when a listener vetoed.
int acpi_notifier_call_chain(struct acpi_device *dev, u8 type, u32 data);
int register_acpi_notifier(struct notifier_block *nb);
int unregister_acpi_notifier(struct notifier_block *nb);
// Multicasts an event to the group: 0 (whatever the delivery), -ENOMEM or -EINVAL.
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type, u32 data);

// ---- /sys/firmware/acpi ---------------------------------------------------------------------------
// The event counters and GPE controls of "interrupts" (once, before the SCI).
void acpi_irq_stats_init(void);
// The table files, "hotplug", "force_remove" and "pm_profile": 0 or an error.
int acpi_sysfs_init(void);
acpi_status acpi_sysfs_table_handler(u32 event, void *table, void *context);
void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug, const char *name);
// Masks the GPEs "acpi_mask_gpe=" named.
void acpi_gpe_apply_masked_gpes(void);
