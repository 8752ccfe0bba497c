// Evaluation helpers over the ACPI interpreter.
#pragma once

#include "nolvo/acpi_interp.h"

#define AE_BAD_DATA 0x1004u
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
