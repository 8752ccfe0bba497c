// CMOS clocks ("PNP0B00", "PNP0B01", "PNP0B02"): their scan handler serves
// the CMOS operation regions below them from the clock's registers.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/errno.h"
#include "nolvo/rtc.h"
#include "nolvo/spinlock.h"

namespace {

const struct acpi_device_id cmos_rtc_ids[] = {
    {"PNP0B00", 0, 0, 0}, {"PNP0B01", 0, 0, 0}, {"PNP0B02", 0, 0, 0}, {"", 0, 0, 0}};

// Reads or writes (bit width + 7) / 8 registers from the address on, the
// register number wrapping within 8 bits.
acpi_status cmos_space_handler(u32 function, u64 address, u32 bits, u64 *value, void *, void *) {
  if ((function != ACPI_READ && function != ACPI_WRITE) || address > 0xff || !value) return AE_BAD_PARAMETER;
  u32 bytes = (bits + 7) / 8;
  if (bytes > 8) bytes = 8;
  u8 *v = (u8 *)value;
  unsigned long flags;
  local_irq_save(flags);
  for (u32 i = 0; i < bytes; i++) {
    u8 reg = (u8)(address + i);
    if (function == ACPI_READ) v[i] = rtc_cmos_read(reg);
    else rtc_cmos_write(v[i], reg);
  }
  local_irq_restore(flags);
  return AE_OK;
}

int cmos_rtc_attach(struct acpi_device *adev, const struct acpi_device_id *) {
  if (acpi_install_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS, cmos_space_handler, nullptr, nullptr)) {
    pr_err("ACPI: Error installing CMOS-RTC region handler\n");
    return -ENODEV;
  }
  return 1;
}

void cmos_rtc_detach(struct acpi_device *adev) {
  if (acpi_remove_address_space_handler(adev->handle, ACPI_ADR_SPACE_CMOS, cmos_space_handler))
    pr_err("ACPI: Error removing CMOS-RTC region handler\n");
}

struct acpi_scan_handler cmos_rtc_handler = {.ids = cmos_rtc_ids, .list_node = {}, .match = nullptr,
                                             .attach = cmos_rtc_attach, .detach = cmos_rtc_detach,
                                             .bind = nullptr, .unbind = nullptr, .hotplug = {}};

}  // namespace

void acpi_cmos_rtc_init(void) { acpi_scan_add_handler(&cmos_rtc_handler); }
