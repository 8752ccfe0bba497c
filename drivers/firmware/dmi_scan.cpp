// DMI/SMBIOS identity strings, records and the machine match tables.
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"

// Smallest form: the SMBIOS entry point is not searched until DMI/SMBIOS access is built, so no field is known.
const char *dmi_get_system_info(int field) { return nullptr; }

bool dmi_match(enum dmi_field f, const char *str) {
  const char *info = dmi_get_system_info(f);
  return info && str && strstr(info, str);
}

// An entry matches when every field it names holds its text (exactly, or
// as a part); a field that is not known never matches.
static bool dmi_entry_matches(const struct dmi_system_id *d) {
  for (const struct dmi_strmatch &m : d->matches) {
    if (m.slot == DMI_NONE) continue;
    const char *info = dmi_get_system_info(m.slot);
    if (!info) return false;
    if (m.exact_match ? strcmp(info, m.substr) != 0 : !strstr(info, m.substr)) return false;
  }
  return true;
}

int dmi_check_system(const struct dmi_system_id *list) {
  int count = 0;
  for (const struct dmi_system_id *d = list; d->matches[0].slot != DMI_NONE; d++) {
    if (!dmi_entry_matches(d)) continue;
    count++;
    if (d->callback && d->callback(d)) break;
  }
  return count;
}

const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list) {
  for (const struct dmi_system_id *d = list; d->matches[0].slot != DMI_NONE; d++)
    if (dmi_entry_matches(d)) return d;
  return nullptr;
}

// Smallest form: without the SMBIOS table the BIOS date is unknown; DMI/SMBIOS access brings it.
int dmi_bios_year(void) { return 0; }

// Smallest form: no SMBIOS table is mapped before DMI/SMBIOS access exists, so there is nothing to walk.
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data) { return -ENXIO; }
