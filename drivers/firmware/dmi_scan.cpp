// Quirk-table matching against the machine's DMI identification.
#include "nolvo/dmi.h"

// Smallest form: the firmware's SMBIOS tables are not read yet, so no field
// is known and no quirk entry matches; the DMI service brings the scan.
int dmi_check_system(const struct dmi_quirk_entry *) { return 0; }

const struct dmi_quirk_entry *dmi_first_match(const struct dmi_quirk_entry *) { return nullptr; }
