// Device quirks by model and firmware revision: shell-style patterns,
// matched case-sensitively, the first matching row wins (a row of no bits
// shields the rows after it).
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"
#include "nolvo/glob.h"

namespace {

// Picks the special-case bits for a drive from its own identify data. ata_dev_quirks takes the
// model and revision text out of dev->id, ata_id_c_string turns each into a trimmed, terminated
// string, and ata_quirks_lookup walks quirk_table from the top until a row fits both. The result
// is the bits of that single row; rows are not merged. The table is constant and no result is
// cached, so the calls share no changing state.
struct quirk_row {
  // The pattern has to cover the whole trimmed model, not just its start: "CRD-84" has no star, so
  // it does not catch "CRD-8400B", which needs its own row.
  const char *model;
  const char *rev;  // null: any revision
  // The complete set for the drives this row catches, because the lookup adds nothing from later
  // rows. The "MU01" row of "Crucial_CT512MX100*" therefore repeats the 0x500000 of the row after
  // it and adds 0x80000, giving 0x580000.
  unsigned int bits;
};

// Keep narrow patterns above wide ones. "Samsung SSD 840 EVO*" yields 0xc80000 and the other 840
// models fall through to 0x480000; with the two rows swapped, the wide one would take both. For
// the same reason a new row for one Crucial model has no effect below "Crucial*".
const struct quirk_row quirk_table[] = {
    {"WDC AC11000H", nullptr, 0x2},
    {"WDC AC22100H", nullptr, 0x2},
    {"WDC AC32500H", nullptr, 0x2},
    {"WDC AC33100H", nullptr, 0x2},
    {"WDC AC31600H", nullptr, 0x2},
    {"WDC AC32100H", "24.09P07", 0x2},
    {"WDC AC23200L", "21.10N21", 0x2},
    {"Compaq CRD-8241B", nullptr, 0x2},
    {"CRD-8400B", nullptr, 0x2},
    {"CRD-848[02]B", nullptr, 0x2},
    {"CRD-84", nullptr, 0x2},
    {"SanDisk SDP3B", nullptr, 0x2},
    {"SanDisk SDP3B-64", nullptr, 0x2},
    {"SANYO CD-ROM CRD", nullptr, 0x2},
    {"HITACHI CDR-8", nullptr, 0x2},
    {"HITACHI CDR-8[34]35", nullptr, 0x2},
    {"Toshiba CD-ROM XM-6202B", nullptr, 0x2},
    {"TOSHIBA CD-ROM XM-1702BC", nullptr, 0x2},
    {"CD-532E-A", nullptr, 0x2},
    {"E-IDE CD-ROM CR-840", nullptr, 0x2},
    {"CD-ROM Drive/F5A", nullptr, 0x2},
    {"WPI CDD-820", nullptr, 0x2},
    {"SAMSUNG CD-ROM SC-148C", nullptr, 0x2},
    {"SAMSUNG CD-ROM SC", nullptr, 0x2},
    {"ATAPI CD-ROM DRIVE 40X MAXIMUM", nullptr, 0x2},
    {"_NEC DV5800A", nullptr, 0x2},
    {"SAMSUNG CD-ROM SN-124", "N001", 0x2},
    {"Seagate STT20000A", nullptr, 0x2},
    {" 2GB ATA Flash Disk", "ADMA428M", 0x2},
    {"VRFDFC22048UCHC-TE*", nullptr, 0x2},
    {"Config  Disk", nullptr, 0x20},
    {"ASMT109x- Config", nullptr, 0x20},
    {"TORiSAN DVD-ROM DRD-N216", nullptr, 0x8},
    {"QUANTUM DAT    DAT72-000", nullptr, 0x800},
    {"Slimtype DVD A  DS8A8SH", nullptr, 0x20000},
    {"Slimtype DVD A  DS8A9SH", nullptr, 0x20000},
    {"ST380013AS", "3.20", 0x2000000},
    {"LITEON CX1-JB*-HP", nullptr, 0x2000000},
    {"LITEON EP1-*", nullptr, 0x2000000},
    {"WDC WD740ADFD-00", nullptr, 0x4},
    {"WDC WD740ADFD-00NLR1", nullptr, 0x4},
    {"FUJITSU MHT2060BH", nullptr, 0x4},
    {"Maxtor *", "BANC*", 0x4},
    {"Maxtor 7V300F0", "VA111630", 0x4},
    {"ST380817AS", "3.42", 0x4},
    {"ST3160023AS", "3.42", 0x4},
    {"OCZ CORE_SSD", "02.10104", 0x4},
    {"ST31500341AS", "SD1[5-9]", 0x1004},
    {"ST31000333AS", "SD1[5-9]", 0x1004},
    {"ST3640[36]23AS", "SD1[5-9]", 0x1004},
    {"ST3320[68]13AS", "SD1[5-9]", 0x1004},
    {"ST1000LM024 HN-M101MBB", nullptr, 0x108000},
    {"VB0250EAVER", "HPG7", 0x8000},
    {"HTS541060G9SA00", "MB3OC60D", 0x4},
    {"HTS541080G9SA00", "MB4OC60D", 0x4},
    {"HTS541010G9SA00", "MBZOC60D", 0x4},
    {"C300-CTFDDAC128MAG", "0001", 0x4},
    {"SanDisk SD[789]*", nullptr, 0x4000000},
    {"HDS724040KLSA80", "KFAOA20N", 0x10},
    {"WDC WD3200JD-00KLB0", "WD-WCAMR1130137", 0x10},
    {"WDC WD2500JD-00HBB0", "WD-WMAL71490727", 0x10},
    {"MAXTOR 6L080L4", "A93.0500", 0x10},
    {"OCZ-VERTEX", "1.30", 0x10},
    {"ST340823A", nullptr, 0x40},
    {"ST320413A", nullptr, 0x40},
    {"ST310211A", nullptr, 0x40},
    {"QUANTUM FIREBALLlct10 05", "A03.0900", 0x100},
    {"TSSTcorp CDDVDW SH-S202[HJN]", "SB0[01]", 0x100},
    {"MTRON MSP-SATA*", nullptr, 0x400},
    {"BUFFALO HD-QSU2/R5", nullptr, 0x400},
    {"WD My Book", nullptr, 0x2000},
    {"Seagate FreeAgent GoFlex", nullptr, 0x2000},
    {"PIONEER DVD-RW  DVRTD08", nullptr, 0x4000},
    {"PIONEER DVD-RW  DVRTD08A", nullptr, 0x4000},
    {"PIONEER DVD-RW  DVR-215", nullptr, 0x4000},
    {"PIONEER DVD-RW  DVR-212D", nullptr, 0x4000},
    {"PIONEER DVD-RW  DVR-216D", nullptr, 0x4000},
    {"PIONEER BD-RW   BDR-207M", nullptr, 0x100000},
    {"PIONEER BD-RW   BDR-205", nullptr, 0x100000},
    {"CT500BX100SSD1", nullptr, 0x100000},
    {"Crucial_CT512MX100*", "MU01", 0x580000},
    {"Crucial_CT512MX100*", nullptr, 0x500000},
    {"Crucial_CT480M500*", nullptr, 0x580000},
    {"Crucial_CT960M500*", nullptr, 0x580000},
    {"SAMSUNG MZMPC128HBFU-000MV", "CXM14M1Q", 0x100000},
    {"SAMSUNG SSD PM830 mSATA *", "CXM13D1Q", 0x100000},
    {"SAMSUNG MZ7TD256HAFV-000L9", nullptr, 0x100000},
    {"SAMSUNG MZ7TE512HMHP-000L1", "EXT06L0Q", 0x100000},
    {"Micron_M500IT_*", "MU01", 0x480000},
    {"Micron_M500_*", nullptr, 0x480000},
    {"Crucial_CT*M500*", nullptr, 0x480000},
    {"Micron_M5[15]0_*", "MU01", 0x480000},
    {"Crucial_CT*M550*", "MU01", 0x480000},
    {"Crucial_CT*MX100*", "MU01", 0x480000},
    {"Samsung SSD 840 EVO*", nullptr, 0xc80000},
    {"Samsung SSD 840*", nullptr, 0x480000},
    {"Samsung SSD 850*", nullptr, 0x480000},
    {"Samsung SSD 860*", nullptr, 0x8480000},
    {"Samsung SSD 870*", nullptr, 0x8480000},
    {"FCCT*M500*", nullptr, 0x480000},
    {"SuperSSpeed S238*", nullptr, 0x1000000},
    {"M88V29*", nullptr, 0x1000000},
    {"INTEL*SSDSC2MH*", nullptr, 0x0},
    {"Micron*", nullptr, 0x400000},
    {"Crucial*", nullptr, 0x400000},
    {"INTEL*SSD*", nullptr, 0x400000},
    {"SSD*INTEL*", nullptr, 0x400000},
    {"Samsung*SSD*", nullptr, 0x400000},
    {"SAMSUNG*SSD*", nullptr, 0x400000},
    {"SAMSUNG*MZ7KM*", nullptr, 0x400000},
    {"ST[1248][0248]0[FH]*", nullptr, 0x400000},
    {"WDC WD800JD-*", nullptr, 0x200000},
    {"WDC WD1200JD-*", nullptr, 0x200000},
    {"WDC WD1600JD-*", nullptr, 0x200000},
    {"WDC WD2000JD-*", nullptr, 0x200000},
    {"WDC WD2500JD-*", nullptr, 0x200000},
    {"WDC WD3000JD-*", nullptr, 0x200000},
    {"WDC WD3200JD-*", nullptr, 0x200000},
};

}  // namespace

// len is the size of the buffer including the terminator, so it must be at least 1; a len of 41
// leaves room for 40 characters. Leading blanks stay, which the table row starting with " 2GB"
// relies on.
void ata_id_c_string(const u16 *id, unsigned char *s, unsigned int ofs, unsigned int len) {
  ata_id_string(id, s, ofs, len - 1);
  // The text ends at its first NUL; blanks before that end go too.
  unsigned char *p = s;
  // The bound is tested before the byte is read: text that fills the field has no NUL of its own,
  // and the last byte of the buffer is not set until the end of this function.
  while (p < s + len - 1 && *p)
    p++;
  // A field of nothing but blanks backs up to s and becomes the empty string; the p > s test keeps
  // p[-1] inside the buffer.
  while (p > s && p[-1] == ' ')
    p--;
  *p = 0;
}

// Both strings must already be trimmed, since padding blanks would keep a pattern without a
// trailing star from matching.
unsigned int ata_quirks_lookup(const char *model, const char *rev) {
  for (const auto &r : quirk_table) {
    if (!glob_match(r.model, model))
      continue;
    // A row whose model fits but whose revision does not is passed over, and the search goes on.
    // "Crucial_CT512MX100SSD1" with revision "MU02" misses the "MU01" row and gets 0x500000 from
    // the next one.
    if (!r.rev || glob_match(r.rev, rev))
      return r.bits;
  }
  // A drive with no row and a drive caught by a row of no bits both give 0, so callers cannot tell
  // them apart.
  return 0;
}

unsigned int ata_dev_quirks(const struct ata_device *dev) {
  // The identify data holds 40 characters of model from word 27 and 8 of revision from word 23;
  // each buffer has one byte more for the terminator.
  unsigned char model[41], rev[9];
  ata_id_c_string(dev->id, model, 27, sizeof(model));
  ata_id_c_string(dev->id, rev, 23, sizeof(rev));
  return ata_quirks_lookup(reinterpret_cast<const char *>(model), reinterpret_cast<const char *>(rev));
}
