// The plug-and-play ids: devices the PnP layer enumerates from ACPI are
// claimed here, so that they get no platform device.  An "X" in an entry
// matches any hexadecimal digit.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/ctype.h"
#include "nolvo/string.h"

namespace {

// Decides which ACPI devices belong to the PnP layer by comparing their hardware ids with a fixed
// table. The scan handler ties that table to a match function that understands the "X" wildcard,
// and to an attach function that claims a device by returning 1. Registration hands the handler to
// the ACPI scan code, and acpi_is_pnp_device later recognises a claimed device by its handler
// pointer. An entry with an empty id ends each table, and loops over the tables depend on it.
const struct acpi_device_id acpi_pnp_device_ids[] = {
    {"PNP0600", 0, 0, 0}, {"PNP0700", 0, 0, 0}, {"IFX0101", 0, 0, 0}, {"IFX0102", 0, 0, 0}, {"PNP0C31", 0, 0, 0},
    {"ATM1200", 0, 0, 0}, {"IFX0102", 0, 0, 0}, {"BCM0101", 0, 0, 0}, {"BCM0102", 0, 0, 0}, {"NSC1200", 0, 0, 0},
    {"ICO0102", 0, 0, 0}, {"PNP0600", 0, 0, 0}, {"ASB16fd", 0, 0, 0}, {"AZT3001", 0, 0, 0}, {"CDC0001", 0, 0, 0},
    {"CSC0001", 0, 0, 0}, {"CSC000f", 0, 0, 0}, {"CSC0101", 0, 0, 0}, {"CTL7001", 0, 0, 0}, {"CTL7002", 0, 0, 0},
    {"CTL7005", 0, 0, 0}, {"ENS2020", 0, 0, 0}, {"ESS0001", 0, 0, 0}, {"ESS0005", 0, 0, 0}, {"ESS6880", 0, 0, 0},
    {"IBM0012", 0, 0, 0}, {"OPT0001", 0, 0, 0}, {"YMH0006", 0, 0, 0}, {"YMH0022", 0, 0, 0}, {"PNPb02f", 0, 0, 0},
    {"PNP0300", 0, 0, 0}, {"PNP0301", 0, 0, 0}, {"PNP0302", 0, 0, 0}, {"PNP0303", 0, 0, 0}, {"PNP0304", 0, 0, 0},
    {"PNP0305", 0, 0, 0}, {"PNP0306", 0, 0, 0}, {"PNP0309", 0, 0, 0}, {"PNP030a", 0, 0, 0}, {"PNP030b", 0, 0, 0},
    {"PNP0320", 0, 0, 0}, {"PNP0343", 0, 0, 0}, {"PNP0344", 0, 0, 0}, {"PNP0345", 0, 0, 0}, {"CPQA0D7", 0, 0, 0},
    {"AUI0200", 0, 0, 0}, {"FJC6000", 0, 0, 0}, {"FJC6001", 0, 0, 0}, {"PNP0f03", 0, 0, 0}, {"PNP0f0b", 0, 0, 0},
    {"PNP0f0e", 0, 0, 0}, {"PNP0f12", 0, 0, 0}, {"PNP0f13", 0, 0, 0}, {"PNP0f19", 0, 0, 0}, {"PNP0f1c", 0, 0, 0},
    {"SYN0801", 0, 0, 0}, {"AVM0900", 0, 0, 0}, {"MSM0c24", 0, 0, 0}, {"ADS7183", 0, 0, 0}, {"MFRad13", 0, 0, 0},
    {"ENE0100", 0, 0, 0}, {"ENE0200", 0, 0, 0}, {"ENE0201", 0, 0, 0}, {"ENE0202", 0, 0, 0}, {"FIT0002", 0, 0, 0},
    {"ITE8704", 0, 0, 0}, {"ITE8713", 0, 0, 0}, {"ITE8708", 0, 0, 0}, {"ITE8709", 0, 0, 0}, {"WEC0530", 0, 0, 0},
    {"NTN0530", 0, 0, 0}, {"WEC1022", 0, 0, 0}, {"WEC0517", 0, 0, 0}, {"WEC0518", 0, 0, 0}, {"TCM5090", 0, 0, 0},
    {"TCM5091", 0, 0, 0}, {"TCM5094", 0, 0, 0}, {"TCM5095", 0, 0, 0}, {"TCM5098", 0, 0, 0}, {"PNP80f7", 0, 0, 0},
    {"PNP80f8", 0, 0, 0}, {"NSC6001", 0, 0, 0}, {"HWPC224", 0, 0, 0}, {"IBM0071", 0, 0, 0}, {"SMCf010", 0, 0, 0},
    {"GIC1000", 0, 0, 0}, {"PNP0400", 0, 0, 0}, {"PNP0401", 0, 0, 0}, {"APP000B", 0, 0, 0}, {"PNP0c02", 0, 0, 0},
    {"PNP0c01", 0, 0, 0}, {"PNP0b00", 0, 0, 0}, {"PNP0b01", 0, 0, 0}, {"PNP0b02", 0, 0, 0}, {"PNP0400", 0, 0, 0},
    {"PNP0401", 0, 0, 0}, {"NIC1900", 0, 0, 0}, {"NIC2400", 0, 0, 0}, {"NIC2500", 0, 0, 0}, {"NIC2600", 0, 0, 0},
    {"NIC2700", 0, 0, 0}, {"AAC000F", 0, 0, 0}, {"ADC0001", 0, 0, 0}, {"ADC0002", 0, 0, 0}, {"AEI0250", 0, 0, 0},
    {"AEI1240", 0, 0, 0}, {"AKY1021", 0, 0, 0}, {"ALI5123", 0, 0, 0}, {"AZT4001", 0, 0, 0}, {"BDP3336", 0, 0, 0},
    {"BRI0A49", 0, 0, 0}, {"BRI1400", 0, 0, 0}, {"BRI3400", 0, 0, 0}, {"BRI0A49", 0, 0, 0}, {"BDP3336", 0, 0, 0},
    {"CPI4050", 0, 0, 0}, {"CTL3001", 0, 0, 0}, {"CTL3011", 0, 0, 0}, {"DAV0336", 0, 0, 0}, {"DMB1032", 0, 0, 0},
    {"DMB2001", 0, 0, 0}, {"ETT0002", 0, 0, 0}, {"FUJ0202", 0, 0, 0}, {"FUJ0205", 0, 0, 0}, {"FUJ0206", 0, 0, 0},
    {"FUJ0209", 0, 0, 0}, {"GVC000F", 0, 0, 0}, {"GVC0303", 0, 0, 0}, {"HAY0001", 0, 0, 0}, {"HAY000C", 0, 0, 0},
    {"HAY000D", 0, 0, 0}, {"HAY5670", 0, 0, 0}, {"HAY5674", 0, 0, 0}, {"HAY5675", 0, 0, 0}, {"HAYF000", 0, 0, 0},
    {"HAYF001", 0, 0, 0}, {"IBM0033", 0, 0, 0}, {"PNP4972", 0, 0, 0}, {"IXDC801", 0, 0, 0}, {"IXDC901", 0, 0, 0},
    {"IXDD801", 0, 0, 0}, {"IXDD901", 0, 0, 0}, {"IXDF401", 0, 0, 0}, {"IXDF801", 0, 0, 0}, {"IXDF901", 0, 0, 0},
    {"KOR4522", 0, 0, 0}, {"KORF661", 0, 0, 0}, {"LAS4040", 0, 0, 0}, {"LAS4540", 0, 0, 0}, {"LAS5440", 0, 0, 0},
    {"MNP0281", 0, 0, 0}, {"MNP0336", 0, 0, 0}, {"MNP0339", 0, 0, 0}, {"MNP0342", 0, 0, 0}, {"MNP0500", 0, 0, 0},
    {"MNP0501", 0, 0, 0}, {"MNP0502", 0, 0, 0}, {"MOT1105", 0, 0, 0}, {"MOT1111", 0, 0, 0}, {"MOT1114", 0, 0, 0},
    {"MOT1115", 0, 0, 0}, {"MOT1190", 0, 0, 0}, {"MOT1501", 0, 0, 0}, {"MOT1502", 0, 0, 0}, {"MOT1505", 0, 0, 0},
    {"MOT1509", 0, 0, 0}, {"MOT150A", 0, 0, 0}, {"MOT150F", 0, 0, 0}, {"MOT1510", 0, 0, 0}, {"MOT1550", 0, 0, 0},
    {"MOT1560", 0, 0, 0}, {"MOT1580", 0, 0, 0}, {"MOT15B0", 0, 0, 0}, {"MOT15F0", 0, 0, 0}, {"MVX00A1", 0, 0, 0},
    {"MVX00F2", 0, 0, 0}, {"nEC8241", 0, 0, 0}, {"PMC2430", 0, 0, 0}, {"PNP0500", 0, 0, 0}, {"PNP0501", 0, 0, 0},
    {"PNPC000", 0, 0, 0}, {"PNPC001", 0, 0, 0}, {"PNPC031", 0, 0, 0}, {"PNPC032", 0, 0, 0}, {"PNPC100", 0, 0, 0},
    {"PNPC101", 0, 0, 0}, {"PNPC102", 0, 0, 0}, {"PNPC103", 0, 0, 0}, {"PNPC104", 0, 0, 0}, {"PNPC105", 0, 0, 0},
    {"PNPC106", 0, 0, 0}, {"PNPC107", 0, 0, 0}, {"PNPC108", 0, 0, 0}, {"PNPC109", 0, 0, 0}, {"PNPC10A", 0, 0, 0},
    {"PNPC10B", 0, 0, 0}, {"PNPC10C", 0, 0, 0}, {"PNPC10D", 0, 0, 0}, {"PNPC10E", 0, 0, 0}, {"PNPC10F", 0, 0, 0},
    {"PNP2000", 0, 0, 0}, {"ROK0030", 0, 0, 0}, {"ROK0100", 0, 0, 0}, {"ROK4120", 0, 0, 0}, {"ROK4920", 0, 0, 0},
    {"RSS00A0", 0, 0, 0}, {"RSS0262", 0, 0, 0}, {"RSS0250", 0, 0, 0}, {"SUP1310", 0, 0, 0}, {"SUP1381", 0, 0, 0},
    {"SUP1421", 0, 0, 0}, {"SUP1590", 0, 0, 0}, {"SUP1620", 0, 0, 0}, {"SUP1760", 0, 0, 0}, {"SUP2171", 0, 0, 0},
    {"TEX0011", 0, 0, 0}, {"UAC000F", 0, 0, 0}, {"USR0000", 0, 0, 0}, {"USR0002", 0, 0, 0}, {"USR0004", 0, 0, 0},
    {"USR0006", 0, 0, 0}, {"USR0007", 0, 0, 0}, {"USR0009", 0, 0, 0}, {"USR2002", 0, 0, 0}, {"USR2070", 0, 0, 0},
    {"USR2080", 0, 0, 0}, {"USR3031", 0, 0, 0}, {"USR3050", 0, 0, 0}, {"USR3070", 0, 0, 0}, {"USR3080", 0, 0, 0},
    {"USR3090", 0, 0, 0}, {"USR9100", 0, 0, 0}, {"USR9160", 0, 0, 0}, {"USR9170", 0, 0, 0}, {"USR9180", 0, 0, 0},
    {"USR9190", 0, 0, 0}, {"WACFXXX", 0, 0, 0}, {"FPI2002", 0, 0, 0}, {"FUJ02B2", 0, 0, 0}, {"FUJ02B3", 0, 0, 0},
    {"FUJ02B4", 0, 0, 0}, {"FUJ02B6", 0, 0, 0}, {"FUJ02B7", 0, 0, 0}, {"FUJ02B8", 0, 0, 0}, {"FUJ02B9", 0, 0, 0},
    {"FUJ02BC", 0, 0, 0}, {"FUJ02E5", 0, 0, 0}, {"FUJ02E6", 0, 0, 0}, {"FUJ02E7", 0, 0, 0}, {"FUJ02E9", 0, 0, 0},
    {"LTS0001", 0, 0, 0}, {"WCI0003", 0, 0, 0}, {"WEC1022", 0, 0, 0}, {"NSC0800", 0, 0, 0}, {"PNPb006", 0, 0, 0},
    {"CSC0100", 0, 0, 0}, {"CSC0103", 0, 0, 0}, {"CSC0110", 0, 0, 0}, {"CSC0000", 0, 0, 0}, {"GIM0100", 0, 0, 0},
    {"ESS1869", 0, 0, 0}, {"ESS1879", 0, 0, 0}, {"YMH0021", 0, 0, 0}, {"NMX2210", 0, 0, 0},
    {"", 0, 0, 0},
};
// Counts the rows, repeated ones included, plus the empty end marker, so adding or dropping an id
// means changing 264 as well. Repeated ids such as IFX0102 do no harm, because the search stops at
// the first row that matches.
static_assert(sizeof(acpi_pnp_device_ids) / sizeof(acpi_pnp_device_ids[0]) == 264 + 1);

// The cast matters: isxdigit is undefined for negative values other than EOF, which a plain char
// above 0x7f can become.
bool is_hex_digit_noncase(char c) { return isxdigit((unsigned char)c); }

// Same length, the first three characters equal, and each of the next four a
// hexadecimal digit equal (ignoring case) to the entry's unless that is "X".
bool matching_id(const char *idstr, const char *list_id) {
  // Comes first because it keeps the fixed indexes below inside both strings: the table's ids are
  // seven characters long, so an id that passes has characters 0 to 6. "ACPI0009", with eight,
  // stops here.
  if (strlen(idstr) != strlen(list_id)) return false;
  // The three-letter prefix is compared with its case, so the entry "nEC8241" does not match
  // "NEC8241".
  if (memcmp(idstr, list_id, 3)) return false;
  // Only positions 3 to 6 are folded to upper case and may be wildcards, so "PNP0C02" matches the
  // entry "PNP0c02".
  for (int i = 3; i < 7; i++) {
    char c = (char)toupper((unsigned char)idstr[i]);
    // The device's character has to be a hexadecimal digit even where the entry has "X". Against
    // "WACFXXX", "WACF004" matches, while "WACF00G" fails at its last character.
    if (!is_hex_digit_noncase(c) || (list_id[i] != 'X' && c != toupper((unsigned char)list_id[i]))) return false;
  }
  return true;
}

// The caller may pass a null matchid when it only wants the answer. On a miss *matchid is left as
// it was, so it may be read only after a true result.
bool acpi_pnp_match(const char *idstr, const struct acpi_device_id **matchid) {
  // Walks the table in order up to the empty id; without that end marker the loop would run past
  // the array.
  for (const struct acpi_device_id *devid = acpi_pnp_device_ids; devid->id[0]; devid++) {
    if (matching_id(idstr, devid->id)) {
      if (matchid) *matchid = devid;
      return true;
    }
  }
  return false;
}

// The PnP layer makes the device; nothing is created here.
int acpi_pnp_attach(struct acpi_device *, const struct acpi_device_id *) { return 1; }

// The designators have to follow the order in which the structure declares its members, as C++
// requires. Members set to nullptr are callbacks this handler does not offer, and callers such as
// acpi_device_platform_notify test bind and unbind before calling them. The hotplug profile starts
// out zeroed.
struct acpi_scan_handler acpi_pnp_handler = {.ids = acpi_pnp_device_ids, .list_node = {}, .match = acpi_pnp_match,
                                             .attach = acpi_pnp_attach, .detach = nullptr, .bind = nullptr,
                                             .unbind = nullptr, .hotplug = {}};

// These ids go through acpi_match_device_ids, which compares whole strings with their case, unlike
// matching_id above. That is why they are spelled in upper case here, while the PnP table has them
// as "PNP0b00" and so on.
const struct acpi_device_id acpi_nonpnp_cmos_ids[] = {
    {"PNP0B00", 0, 0, 0}, {"PNP0B01", 0, 0, 0}, {"PNP0B02", 0, 0, 0}, {"", 0, 0, 0}};

} // namespace


// Devices the PnP handler claimed; CMOS clocks have a scan handler of
// their own but stay PnP devices.
bool acpi_is_pnp_device(struct acpi_device *adev) {
  // acpi_match_device_ids returns 0 for a match, hence the negation. It also refuses a device that
  // is not present, so the CMOS half of the test needs a present device, whereas the handler
  // comparison does not.
  return adev->handler == &acpi_pnp_handler || !acpi_match_device_ids(adev, acpi_nonpnp_cmos_ids);
}

// The address registered here is the one acpi_is_pnp_device compares with, so a copy of the
// handler must not be registered in its place.
void acpi_pnp_handler_init(void) { acpi_scan_add_handler(&acpi_pnp_handler); }
