// The platform thermal-framework devices are claimed at scan time, so that
// no ACPI driver binds them and no platform device is made for them then.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"

namespace {

const struct acpi_device_id int340x_thermal_device_ids[] = {
    {"INT3400", 0, 0, 0},  {"INT3401", 1, 0, 0},  {"INT3402", 0, 0, 0},  {"INT3403", 0, 0, 0},  {"INT3404", 0, 0, 0},
    {"INT3406", 0, 0, 0},  {"INT3407", 0, 0, 0},  {"INT3408", 0, 0, 0},  {"INT3409", 0, 0, 0},  {"INT340A", 0, 0, 0},
    {"INT340B", 0, 0, 0},  {"INTC1040", 0, 0, 0}, {"INTC1041", 0, 0, 0}, {"INTC1043", 0, 0, 0}, {"INTC1044", 0, 0, 0},
    {"INTC1045", 0, 0, 0}, {"INTC1046", 0, 0, 0}, {"INTC1047", 0, 0, 0}, {"INTC1048", 0, 0, 0}, {"INTC1049", 0, 0, 0},
    {"INTC1060", 0, 0, 0}, {"INTC1061", 0, 0, 0}, {"", 0, 0, 0},
};

int int340x_thermal_handler_attach(struct acpi_device *, const struct acpi_device_id *) { return 1; }

struct acpi_scan_handler int340x_thermal_handler = {.ids = int340x_thermal_device_ids, .list_node = {}, .match = nullptr,
                                                    .attach = int340x_thermal_handler_attach, .detach = nullptr,
                                                    .bind = nullptr, .unbind = nullptr, .hotplug = {}};

} // namespace

void acpi_int340x_thermal_init(void) { acpi_scan_add_handler(&int340x_thermal_handler); }
