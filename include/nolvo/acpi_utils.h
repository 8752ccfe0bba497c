// Evaluation helpers over the ACPI interpreter.
#pragma once

#include "nolvo/acpi_interp.h"

#define AE_BAD_DATA 0x1004u
#define AE_NULL_OBJECT 9u
#define ACPI_MAX_HANDLES 10
struct acpi_handle_list {
  u32 count;
  acpi_handle handles[ACPI_MAX_HANDLES];
};

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *path, struct acpi_object_list *args, u64 *out);
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *path, struct acpi_object_list *args,
                                    struct acpi_handle_list *list);
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code, struct acpi_buffer *status_buf);
acpi_status acpi_evaluate_reg(acpi_handle handle, u8 space_id, u32 function);
bool acpi_has_method(acpi_handle handle, const char *name);
// Logs "ACPI: PATH: message" at the level.
void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...) __printf(3, 4);
// The result object of _DSM (the caller frees it), or null.
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *guid, u64 rev, u64 func,
                                     union acpi_object *argv4);
bool acpi_check_dsm(acpi_handle handle, const u8 *guid, u64 rev, u64 funcs);
acpi_status acpi_evaluate_ej0(acpi_handle handle);
acpi_status acpi_evaluate_lck(acpi_handle handle, int lock);
bool acpi_sleep_state_supported(u8 state);

// Unpacks a package by a format of one letter per element ('N', 'S', 'B',
// 'R'); a length of ACPI_ALLOCATE_BUFFER allocates the record.
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format, struct acpi_buffer *buffer);

// A row of a table list for matching the firmware by OEM: the index of the
// first matching row, or -ENODEV.
enum acpi_predicate : int { ACPI_ALL_VERSIONS = 0, ACPI_REV_LESS_THAN = 1, ACPI_REV_EQUAL = 2, ACPI_REV_GREATER_THAN = 3 };
struct acpi_platform_list {
  char oem_id[7];
  char oem_table_id[9];
  u32 oem_revision;
  const char *table;
  enum acpi_predicate pred;
  const char *reason;
  u32 data;
};
int acpi_match_platform_list(const struct acpi_platform_list *plat);

// The reset through the FADT's reset register (returns when it did not work).
void acpi_reboot(void);

int acpi_register_wakeup_handler(int wake_irq, bool (*wakeup)(void *context), void *context);
void acpi_unregister_wakeup_handler(bool (*wakeup)(void *context), void *context);
bool acpi_check_wakeup_handlers(void);
void acpi_enable_wakeup_devices(u8 sleep_state);
void acpi_disable_wakeup_devices(u8 sleep_state);
int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data);

// The physical location (_PLD) of a device, decoded from its buffer.
struct acpi_pld_info {
  u8 revision, ignore_color;
  u8 red, green, blue;
  u16 width, height;
  u8 user_visible, dock, lid, panel, vertical_position, horizontal_position, shape, group_orientation;
  u8 group_token, group_position, bay, ejectable, ospm_eject_required, cabinet_number, card_cage_number;
  u8 reference, rotation, order;
  u16 vertical_offset, horizontal_offset;
};
// Decodes at least 16 bytes (20 for the offsets of revision 2 and later)
// into an allocated record the caller frees.
acpi_status acpi_decode_pld_buffer(const u8 *in, u32 length, struct acpi_pld_info **out);
acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld);
