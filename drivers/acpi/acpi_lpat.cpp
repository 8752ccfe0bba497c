// Linear piecewise conversion tables ("LPAT"): pairs of a temperature and
// a sensor's raw value, interpolated linearly between neighbours.
#include "nolvo/kernel.h"
#include "nolvo/acpi_lpat.h"
#include "nolvo/errno.h"
#include "nolvo/slab.h"

int acpi_lpat_raw_to_temp(struct acpi_lpat_conversion_table *table, int raw) {
  if (!table || table->lpat_count < 2) return -ENOENT;
  const struct acpi_lpat *l = table->lpat;
  int i;
  for (i = 0; i < table->lpat_count - 1; i++) {
    if ((l[i].raw <= raw && raw <= l[i + 1].raw) || (l[i + 1].raw <= raw && raw < l[i].raw) || raw == l[i].raw) break;
  }
  if (i == table->lpat_count - 1) return -ENOENT;
  // Two points with one raw value answer the first point's temperature.
  if (l[i + 1].raw == l[i].raw) return l[i].temp;
  s64 delta_temp = (s64)l[i + 1].temp - l[i].temp, delta_raw = (s64)l[i + 1].raw - l[i].raw;
  return (int)(l[i].temp + delta_temp * ((s64)raw - l[i].raw) / delta_raw);
}

int acpi_lpat_temp_to_raw(struct acpi_lpat_conversion_table *table, int temp) {
  if (!table || table->lpat_count < 2) return -ENOENT;
  const struct acpi_lpat *l = table->lpat;
  int i;
  for (i = 0; i < table->lpat_count - 1; i++)
    if (l[i].temp <= temp && temp <= l[i + 1].temp) break;
  if (i == table->lpat_count - 1) return -ENOENT;
  // Two points with one temperature answer the first point's raw value.
  if (l[i + 1].temp == l[i].temp) return l[i].raw;
  s64 delta_temp = (s64)l[i + 1].temp - l[i].temp, delta_raw = (s64)l[i + 1].raw - l[i].raw;
  return (int)(l[i].raw + delta_raw * ((s64)temp - l[i].temp) / delta_temp);
}

struct acpi_lpat_conversion_table *acpi_lpat_get_conversion_table(acpi_handle handle) {
  struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
  if (acpi_evaluate_object(handle, "LPAT", nullptr, &buf)) return nullptr;
  union acpi_object *o = (union acpi_object *)buf.pointer;
  struct acpi_lpat_conversion_table *table = nullptr;
  if (!o || o->type != ACPI_TYPE_PACKAGE || o->package.count % 2 || o->package.count < 4) goto out;
  for (u32 i = 0; i < o->package.count; i++)
    if (o->package.elements[i].type != ACPI_TYPE_INTEGER) goto out;
  {
    struct acpi_lpat *lpat = (struct acpi_lpat *)kcalloc(o->package.count / 2, sizeof(*lpat), GFP_KERNEL);
    if (!lpat) goto out;
    for (u32 i = 0; i < o->package.count; i += 2) {
      lpat[i / 2].temp = (int)o->package.elements[i].integer.value;
      lpat[i / 2].raw = (int)o->package.elements[i + 1].integer.value;
    }
    table = (struct acpi_lpat_conversion_table *)kzalloc(sizeof(*table), GFP_KERNEL);
    if (!table) {
      kfree(lpat);
      goto out;
    }
    table->lpat = lpat;
    table->lpat_count = (int)(o->package.count / 2);
  }
out:
  kfree(buf.pointer);
  return table;
}

void acpi_lpat_free_conversion_table(struct acpi_lpat_conversion_table *table) {
  if (!table) return;
  kfree(table->lpat);
  kfree(table);
}
