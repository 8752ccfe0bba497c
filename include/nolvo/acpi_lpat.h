// Linear piecewise conversion tables ("LPAT") between temperatures and the
// raw values of thermal sensors.
#pragma once
#include "nolvo/acpi_interp.h"

struct acpi_lpat {
  int temp;
  int raw;
};

struct acpi_lpat_conversion_table {
  struct acpi_lpat *lpat;
  int lpat_count;
};

// The handle's "LPAT" (an even number, at least 4, of integers), or null.
struct acpi_lpat_conversion_table *acpi_lpat_get_conversion_table(acpi_handle handle);
void acpi_lpat_free_conversion_table(struct acpi_lpat_conversion_table *table);
// The temperature of a raw value, or -ENOENT outside the table.
int acpi_lpat_raw_to_temp(struct acpi_lpat_conversion_table *table, int raw);
// The raw value of a temperature, or -ENOENT outside the table.
int acpi_lpat_temp_to_raw(struct acpi_lpat_conversion_table *table, int temp);
