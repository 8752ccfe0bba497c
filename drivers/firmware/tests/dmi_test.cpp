// The SMBIOS scanner over tables built here: entry-point variants, the
// decoded fields and devices, dates, quirk matching, the module alias and
// the memory inventory, each scan into a state of its own.
#include "../dmi_internal.h"
#include "../dmi_sysfs.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/device.h"
#include "nolvo/file.h"
#include "nolvo/init.h"
#include "nolvo/namei_dir.h"
#include "nolvo/open.h"
#include "nolvo/read_write.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mm.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// Test memory: the "physical" addresses are those of direct-mapped
// buffers, and allocations come from an arena reset by each scan.
u8 *arena;  // 16 KiB for the length of a case
// The budget for the allocations of one scan; beyond it t_alloc returns null.
constexpr size_t ARENA_SIZE = 16384;
size_t arena_used;
void *t_map(u64 phys, unsigned long) { return __va((phys_addr_t)phys); }
void t_unmap(void *, unsigned long) {}
void *t_alloc(size_t size) {
  // Rounds up to a multiple of 8, so a request for 13 bytes takes 16 and the next block stays
  // aligned.
  size = (size + 7) & ~(size_t)7;
  if (!arena || arena_used + size > ARENA_SIZE) return nullptr;
  void *p = arena + arena_used;
  // Each scan starts again at the front of the arena, so bytes of an earlier scan have to be
  // cleared.
  memset(p, 0, size);
  arena_used += size;
  return p;
}
// One map and unmap pair fills both pairs of slots. Unmapping does nothing, as direct-mapped
// buffers need no release.
const struct dmi_memory_ops test_ops = {t_map, t_unmap, t_map, t_unmap, t_alloc};

// A structure table under construction.
struct table {
  u8 *buf;
  u32 len;
  // formatted begins at structure offset 4, while length also counts the four header bytes made
  // here. With length 4 the pointer is not read and may be null. Nothing checks the room left, so
  // a case must stay within the 4096 bytes that scene::begin allocates.
  void add(u8 type, const u8 *formatted, u8 length, const char *const *strings = nullptr, int nstrings = 0) {
    u8 *s = buf + len;
    s[0] = type;
    s[1] = length;
    // The handle is the low byte of the structure's own offset: after the 43-byte BIOS structure
    // of basic_table the next one gets 43. Handles differ as long as the structures start below
    // 256.
    s[2] = (u8)len;
    s[3] = 0;
    if (length > 4) memcpy(s + 4, formatted, length - 4u);
    len += length;
    for (int i = 0; i < nstrings; i++) {
      size_t n = strlen(strings[i]) + 1;
      memcpy(buf + len, strings[i], n);
      len += (u32)n;
    }
    // A structure without strings still ends in two NULs; with strings, the last one's own NUL is
    // the first of the pair.
    if (!nstrings) buf[len++] = 0;
    buf[len++] = 0;
  }
};

u8 checksum_byte(const u8 *p, u32 n) {
  u8 sum = 0;
  for (u32 i = 0; i < n; i++) sum = (u8)(sum + p[i]);
  // Makes the sum of the range 0 modulo 256: a sum of 0x30 gives 0xd0. The checksum byte itself
  // must still be zero when this runs.
  return (u8)-sum;
}

// EP_BAD_SM2 spoils just the outer checksum, so the inner _DMI_ part can still be found as a
// legacy entry point. EP_BOTH holds a version 3 and a version 2 entry point, of which the version
// 3 one is expected to win.
enum ep_kind { EP_NONE, EP_SM3, EP_SM2, EP_LEGACY, EP_BAD_SM2, EP_BOTH };

// The 64 KiB BIOS area with the entry points asked for.
void place_entry_points(u8 *area, ep_kind kind, u32 base, u32 len, u16 num, u8 major, u8 minor) {
  memset(area, 0, 0x10000);
  if (kind == EP_SM3 || kind == EP_BOTH) {
    u8 *e = area + 0x100;
    memcpy(e, "_SM3_", 5);
    e[6] = 0x18;
    // Version 3.1.2, which the scan reports as 0x030102. This form has no structure count, so num
    // is not used here.
    e[7] = 3;
    e[8] = 1;
    e[9] = 2;
    memcpy(e + 0x0c, &len, 4);
    memcpy(e + 0x10, &base, 4);
    e[5] = checksum_byte(e, 0x18);
  }
  if (kind == EP_SM2 || kind == EP_LEGACY || kind == EP_BAD_SM2 || kind == EP_BOTH) {
    u8 *e = area + 0x800;
    if (kind != EP_LEGACY) {
      memcpy(e, "_SM_", 4);
      e[5] = 0x1f;
      e[6] = major;
      e[7] = minor;
    }
    // The _DMI_ part sits 16 bytes into the _SM_ one and is placed there for the legacy kind too,
    // with nothing in front of it.
    u8 *d = e + 0x10;
    memcpy(d, "_DMI_", 5);
    u16 l16 = (u16)len;
    memcpy(d + 6, &l16, 2);
    memcpy(d + 8, &base, 4);
    memcpy(d + 0x0c, &num, 2);
    d[0x0e] = 0x24;  // BCD revision 2.4
    d[5] = checksum_byte(d, 15);
    // The outer sum covers 0x1f bytes, including the 15 of the _DMI_ part, so it has to follow the
    // inner checksum.
    if (kind != EP_LEGACY) e[4] = checksum_byte(e, 0x1f);
    if (kind == EP_BAD_SM2) e[4] ^= 1;
  }
}

// One case's buffers, table and scanner state. The order is begin, then t.add for the structures,
// then scan, then the lookups, and end last. A case may reset t.len and scan again, which
// overwrites the results of the scan before.
struct scene {
  u8 *area;
  u8 *tbl;
  struct dmi_state st;
  struct dmi_state *saved;
  ktest_capture_buffer<1024> log;
  table t;
  bool ok() const { return area && tbl && arena; }
  void begin() {
    arena = (u8 *)kmalloc(ARENA_SIZE, GFP_KERNEL);
    area = (u8 *)kmalloc(0x10000, GFP_KERNEL);
    tbl = (u8 *)kzalloc(4096, GFP_KERNEL);
    t = {tbl, 0};
    // Remembered so that end can give the lookups back the state that was active before the case.
    saved = dmi_active;
  }
  // Scans into the scene's own state, which the lookups then read.
  void scan(ep_kind kind, u16 num, u8 major = 2, u8 minor = 8) {
    place_entry_points(area, kind, (u32)__pa(tbl), t.len, num, major, minor);
    // Results of the previous scan live in the arena, so pointers taken from them must not be used
    // after this.
    arena_used = 0;
    memset(&st, 0, sizeof(st));
    st.ops = &test_ops;
    INIT_LIST_HEAD(&st.devices);
    log.start();
    dmi_scan_area(&st, area);
    log.stop();
    // Lookups such as dmi_get_system_info take no state argument; they see this scan through
    // dmi_active.
    dmi_active = &st;
  }
  void end() {
    // The old state comes back before the buffers behind the scene's state are freed.
    dmi_active = saved;
    kfree(area);
    kfree(tbl);
    kfree(arena);
    arena = nullptr;
  }
};

// Index 0 is structure offset 4. Bytes 1, 2 and 3 name the vendor, version and date strings,
// offsets 0x14 and 0x15 hold release 1.2, and the two 0xff after them mean no controller release.
const u8 bios_fmt[0x14] = {1, 2, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0xff, 0xff};
const char *const bios_strings[] = {"Vend", "1.0", "12/31/99"};
// Strings 1 and 2 are vendor and product, and the zeros name no string. The sixteen 0xff are a
// UUID that is not set, for which the lookup returns null.
const u8 system_fmt[0x17] = {1, 2, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0};
const char *const system_strings[] = {"Acme", "Rocket"};

void basic_table(table &t) {
  t.add(0, bios_fmt, 0x18, bios_strings, 3);
  t.add(1, system_fmt, 0x1b, system_strings, 2);
}

void t_entry_points(struct ktest *t) {
  struct {
    ep_kind kind;
    u8 major, minor;
    bool available;
    u32 ver;
    // Which entry point was used shows in its size: 0x18 for version 3, 0x1f for version 2 and 15
    // for the bare _DMI_ part.
    u32 ep_size;
    const char *line;
  } cases[] = {
      {EP_BOTH, 2, 8, true, 0x030102, 0x18, "SMBIOS 3.1.2 present."},
      {EP_SM3, 2, 8, true, 0x030102, 0x18, "SMBIOS 3.1.2 present."},
      {EP_SM2, 2, 8, true, 0x020800, 0x1f, "SMBIOS 2.8 present."},
      {EP_SM2, 2, 51, true, 0x020600, 0x1f, "SMBIOS 2.6 present."},
      {EP_SM2, 2, 31, true, 0x020300, 0x1f, "SMBIOS 2.3 present."},
      {EP_SM2, 2, 33, true, 0x020300, 0x1f, "SMBIOS 2.3 present."},
      {EP_SM2, 0, 0, true, 0x020400, 0x1f, "SMBIOS 2.4 present."},  // version from the revision byte
      {EP_BAD_SM2, 2, 8, true, 0x020400, 15, "Legacy DMI 2.4 present."},
      {EP_LEGACY, 2, 8, true, 0x020400, 15, "Legacy DMI 2.4 present."},
      {EP_NONE, 2, 8, false, 0, 0, "DMI not present or invalid."},
  };
  struct scene s;
  s.begin();
  KT_ASSERT_TRUE(t, s.ok());
  for (auto &c : cases) {
    s.t.len = 0;
    basic_table(s.t);
    // A trailing end-of-table structure and bytes after it: only a table
    // without a structure count (SMBIOS 3) stops at the end structure.
    s.t.add(127, nullptr, 4);
    // Taken right after the end structure; the scan is expected to cut the table length down to
    // this, leaving out the structure added next.
    u32 end_len = s.t.len;
    s.t.add(2, nullptr, 4);
    s.scan(c.kind, 3, c.major, c.minor);
    KT_EXPECT_EQ(t, s.st.available, c.available);
    KT_EXPECT_EQ(t, s.st.ver, c.ver);
    KT_EXPECT_EQ(t, s.st.entry_point_size, c.ep_size);
    KT_EXPECT_TRUE(t, s.log.has(c.line));
    if (!c.available) continue;
    // A count is known just from the version 2 and legacy forms: BIOS, system and end structure
    // make 3.
    KT_EXPECT_EQ(t, s.st.num, c.kind == EP_SM3 || c.kind == EP_BOTH ? 0 : 3);
    // The count of three ends the walk at the same place.
    KT_EXPECT_EQ(t, s.st.len, end_len);
    KT_EXPECT_TRUE(t, s.log.has("DMI: Acme Rocket, BIOS 1.0 12/31/99"));
    if (c.ep_size == 15) KT_EXPECT_MEMEQ(t, s.st.entry_point, "_DMI_", 5);
  }
  s.end();
}

void t_fields(struct ktest *t) {
  struct scene s;
  s.begin();
  KT_ASSERT_TRUE(t, s.ok());
  basic_table(s.t);
  // A board whose version names string 0 and whose name has a colon,
  // spaces and a control byte; a second system structure changes nothing.
  const u8 board_fmt[5] = {1, 2, 0, 3, 0};
  const char *const board_strings[] = {"Brd", "X: 1\x01y", "   "};
  s.t.add(2, board_fmt, 8, board_strings, 3);
  const char *const other[] = {"Other", "Thing"};
  s.t.add(1, system_fmt, 0x1b, other, 2);
  s.scan(EP_SM2, 4);
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_SYS_VENDOR), "Acme");
  KT_EXPECT_TRUE(t, dmi_get_system_info(DMI_PRODUCT_UUID) == nullptr);  // all 0xff
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_BOARD_VERSION), "");
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_BOARD_SERIAL), "");  // spaces only
  KT_EXPECT_TRUE(t, dmi_get_system_info(DMI_BOARD_ASSET_TAG) == nullptr);  // past the length
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_BIOS_RELEASE), "1.2");
  KT_EXPECT_TRUE(t, dmi_get_system_info(DMI_EC_FIRMWARE_RELEASE) == nullptr);
  KT_EXPECT_TRUE(t, dmi_match(DMI_SYS_VENDOR, "Acme"));
  KT_EXPECT_FALSE(t, dmi_match(DMI_SYS_VENDOR, "Acm"));
  // There is no chassis structure, and an absent field equals a null string.
  KT_EXPECT_TRUE(t, dmi_match(DMI_CHASSIS_VENDOR, nullptr));
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_SKU), "");
  // A substring is enough here; among the vendors it occurs in the board's Brd.
  KT_EXPECT_TRUE(t, dmi_name_in_vendors("rd"));
  KT_EXPECT_TRUE(t, s.log.has("DMI: Acme Rocket/X: 1\\x01y, BIOS 1.0 12/31/99"));
  char alias[256];
  size_t n = dmi_modalias_build(alias, sizeof(alias));
  // Spaces, colons and control bytes are dropped, so the board name becomes X1y. A field with an
  // empty string keeps its prefix, as in pvr, while an absent one leaves no trace.
  KT_EXPECT_STREQ(t, alias, "dmi:bvnVend:bvr1.0:bd12/31/99:br1.2:svnAcme:pnRocket:pvr:rvnBrd:rnX1y:rvr:");
  KT_EXPECT_EQ(t, n, strlen(alias));
  n = dmi_modalias_build(alias, 12);
  // The 11 characters and the NUL fill the 12 bytes exactly: the value is cut, but the closing
  // colon is kept.
  KT_EXPECT_STREQ(t, alias, "dmi:bvnVen:");
  n = dmi_modalias_build(alias, 5);
  KT_EXPECT_STREQ(t, alias, "dmi:");
  KT_EXPECT_EQ(t, n, 4u);

  // A newer table reads the first UUID groups little-endian.
  s.t.len = 0;
  // The first three groups are stored lowest byte first: 78 56 34 12 reads as 12345678. The
  // trailing bytes not listed are zero.
  u8 uuid_fmt[0x17] = {1, 2, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde, 1, 2, 3, 4, 5, 6, 7, 8};
  s.t.add(1, uuid_fmt, 0x1b, system_strings, 2);
  s.scan(EP_SM2, 1, 2, 6);
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_UUID), "12345678-9abc-def0-0102-030405060708");
  n = dmi_modalias_build(alias, sizeof(alias));
  KT_EXPECT_STREQ(t, alias, "dmi:svnAcme:pnRocket:pvr:");
  // The same table announced as 2.5 gives the UUID bytes in stored order, so the byte order
  // depends on the version alone.
  s.scan(EP_SM2, 1, 2, 5);
  KT_EXPECT_STREQ(t, dmi_get_system_info(DMI_PRODUCT_UUID), "78563412-bc9a-f0de-0102-030405060708");
  // A table without any alias field.
  s.t.len = 0;
  s.t.add(4, nullptr, 4);
  s.scan(EP_SM2, 1);
  n = dmi_modalias_build(alias, sizeof(alias));
  KT_EXPECT_STREQ(t, alias, "dmi:");
  KT_EXPECT_TRUE(t, s.log.has("DMI:  , BIOS  \n"));
  s.end();
}

int matched_callbacks;
// Nonzero asks dmi_check_system to stop, which happens from the second call on.
int count_match(const struct dmi_system_id *) { return ++matched_callbacks >= 2; }

void t_devices_and_quirks(struct ktest *t) {
  struct scene s;
  s.begin();
  KT_ASSERT_TRUE(t, s.ok());
  basic_table(s.t);
  // Two pairs of type byte and string number. In 0x83 the top bit means enabled and the rest is
  // type 3, the number looked up below.
  const u8 onboard[4] = {0x83, 1, 0x83, 1};  // the same enabled video device twice
  const char *const video[] = {"VGA"};
  s.t.add(10, onboard, 8, video, 1);
  // The count covers the blank second string too, yet no device is listed for that one.
  const u8 oem[1] = {3};
  const char *const oem_strings[] = {"oem-one", "  ", "oem-two-long"};
  s.t.add(11, oem, 5, oem_strings, 3);
  const u8 ipmi[12] = {1, 2, 3};
  s.t.add(38, ipmi, 16);
  // Index plus 4 is the structure offset: slot number 7 at 9, bus 2 at 0x0f and device and
  // function 0x18 at 0x10.
  const u8 slot[13] = {1, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 2, 0x18};
  const char *const slot_name[] = {"PCIe1"};
  s.t.add(9, slot, 0x11, slot_name, 1);
  // Segment, bus and function are all ones, which marks a slot without a device; it must not be
  // listed.
  const u8 unpopulated[13] = {1, 0, 0, 0, 0, 8, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
  s.t.add(9, unpopulated, 0x11, slot_name, 1);
  s.scan(EP_SM2, 7);
  const struct dmi_device *d = dmi_find_device(3, "VGA", nullptr);
  KT_ASSERT_TRUE(t, d != nullptr);
  KT_EXPECT_TRUE(t, dmi_find_device(3, "VGA", d) == nullptr);  // listed once
  KT_EXPECT_TRUE(t, dmi_find_device(DMI_DEV_TYPE_OEM_STRING, "  ", nullptr) == nullptr);
  KT_EXPECT_TRUE(t, dmi_find_device(DMI_DEV_TYPE_OEM_STRING, "oem-two-long", nullptr) != nullptr);
  const struct dmi_device *ip = dmi_find_device(DMI_DEV_TYPE_IPMI, nullptr, nullptr);
  KT_ASSERT_TRUE(t, ip != nullptr);
  KT_EXPECT_STREQ(t, ip->name, "IPMI controller");
  // device_data starts at the structure header, so index 4 is the first formatted byte, the 1 in
  // ipmi.
  KT_EXPECT_EQ(t, ((const u8 *)ip->device_data)[4], 1);
  // The IPMI device is the list's last; the slots come first (newest first).
  KT_EXPECT_TRUE(t, ip->list.next == &s.st.devices);
  const struct dmi_device *sl = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, nullptr);
  KT_ASSERT_TRUE(t, sl && sl->type == DMI_DEV_TYPE_DEV_SLOT);
  const struct dmi_dev_onboard *pci = (const struct dmi_dev_onboard *)sl->device_data;
  KT_EXPECT_EQ(t, pci->instance, 7);
  KT_EXPECT_EQ(t, pci->bus, 2);
  KT_EXPECT_EQ(t, pci->devfn, 0x18);
  KT_EXPECT_TRUE(t, dmi_find_device(DMI_DEV_TYPE_DEV_SLOT, nullptr, sl) == nullptr);

  // OEM strings must match whole, so oem-two fails and oem-one succeeds. An absent chassis vendor
  // does not match even an empty substring. Vendor part needs both its conditions: cm inside Acme,
  // and Rocket exactly.
  static const struct dmi_system_id quirks[] = {
      {count_match, "oem substring", {DMI_MATCH(DMI_OEM_STRING, "oem-two")}, nullptr},
      {count_match, "oem exact", {DMI_MATCH(DMI_OEM_STRING, "oem-one")}, nullptr},
      {nullptr, "no field", {DMI_MATCH(DMI_CHASSIS_VENDOR, "")}, nullptr},
      {count_match, "vendor part", {DMI_MATCH(DMI_SYS_VENDOR, "cm"), DMI_EXACT_MATCH(DMI_PRODUCT_NAME, "Rocket")},
       nullptr},
      {count_match, "after the stop", {DMI_MATCH(DMI_SYS_VENDOR, "Acme")}, nullptr},
      {},
  };
  matched_callbacks = 0;
  KT_EXPECT_EQ(t, dmi_check_system(quirks), 2);  // the second callback stops the scan
  KT_EXPECT_EQ(t, matched_callbacks, 2);
  // This lookup runs no callback, so the counter checked above does not matter to it.
  const struct dmi_system_id *first = dmi_first_match(quirks);
  KT_EXPECT_STREQ(t, first ? first->ident : "", "oem exact");
  s.end();
}

// Two-digit years take their century from the value: 99 gives 1999 and 05 gives 2005. A bad month
// also clears the day but keeps the year, as in 13/01/2010. The day is held to 31 and not to the
// calendar, so 2/30/96 passes.
void t_dates(struct ktest *t) {
  struct {
    const char *date;
    int year, month, day;
  } cases[] = {
      {"12/31/99", 1999, 12, 31}, {"01/02/05", 2005, 1, 2},  {"13/01/2010", 2010, 0, 0},
      {"nodate", 0, 0, 0},        {"04/01/2014", 2014, 4, 1}, {"2/30/96", 1996, 2, 30},
      {"01/32/2000", 2000, 1, 0}, {"1/12345", 0, 1, 0},      {"05//2001", 2001, 5, 0},
  };
  struct scene s;
  s.begin();
  KT_ASSERT_TRUE(t, s.ok());
  for (auto &c : cases) {
    s.t.len = 0;
    const char *const strings[] = {"V", "1", c.date};
    s.t.add(0, bios_fmt, 0x12, strings, 3);
    s.scan(EP_SM2, 1);
    // Starting from -1 shows that each part is written, even when the result is 0.
    int y = -1, m = -1, d = -1;
    KT_EXPECT_TRUE(t, dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
    KT_EXPECT_EQ(t, y, c.year);
    KT_EXPECT_EQ(t, m, c.month);
    KT_EXPECT_EQ(t, d, c.day);
    // A date string without a usable year gives -ERANGE; the missing date further down gives
    // -ENODATA.
    KT_EXPECT_EQ(t, dmi_get_bios_year(), c.year ? c.year : -ERANGE);
  }
  s.t.len = 0;
  s.t.add(1, system_fmt, 0x1b, system_strings, 2);
  s.scan(EP_SM2, 1);
  // Null may be passed for the parts a caller does not want.
  KT_EXPECT_FALSE(t, dmi_get_date(DMI_BIOS_DATE, nullptr, nullptr, nullptr));
  KT_EXPECT_EQ(t, dmi_get_bios_year(), -ENODATA);
  s.end();
}

void t_memory_and_walk(struct ktest *t) {
  // The size word counts MiB, or KiB with the top bit set: 0x8000 | 512 is 512 KiB. 0 is an empty
  // socket and 0xffff an unknown size. 0x7fff refers to the extended field, unless the structure
  // is too short to hold it, as with length 0x1c, where 0x7fff itself is taken as MiB.
  struct {
    u16 word;
    u32 ext;
    u8 length;
    u64 size;
  } cases[] = {
      {0, 0, 0x22, 0},
      {0xffff, 0, 0x22, ~0ULL},
      {0x8000 | 512, 0, 0x22, 512ULL << 10},
      {0x7fff, 65536, 0x22, 65536ULL << 20},
      {0x7fff, 65536, 0x1c, 0x7fffULL << 20},
      {1024, 0, 0x13, 1024ULL << 20},
  };
  struct scene s;
  s.begin();
  KT_ASSERT_TRUE(t, s.ok());
  const char *const loc[] = {"DIMM", "BANK"};
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
    u8 f[0x1e] = {};
    // Subtracting 4 turns a structure offset into an index into f, which leaves out the header.
    memcpy(f + 0x0c - 4, &cases[i].word, 2);
    f[0x10 - 4] = 1;
    f[0x11 - 4] = 2;
    f[0x12 - 4] = 0x1a;
    memcpy(f + 0x1c - 4, &cases[i].ext, 4);
    s.t.add(17, f, cases[i].length, loc, 2);
  }
  s.scan(EP_SM2, (u16)ARRAY_SIZE(cases));
  KT_ASSERT_EQ(t, s.st.memdev_nr, ARRAY_SIZE(cases));
  for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
    // The six structures start at 0, 45, 90, 135, 180 and 219, so their one-byte handles are
    // distinct and each lookup finds its own device.
    u16 h = dmi_memdev_handle((int)i);
    KT_EXPECT_EQ(t, dmi_memdev_size(h), cases[i].size);
    KT_EXPECT_EQ(t, dmi_memdev_type(h), 0x1a);
    const char *bank = nullptr, *dev = nullptr;
    dmi_memdev_name(h, &bank, &dev);
    KT_EXPECT_STREQ(t, bank ? bank : "", "BANK");
    KT_EXPECT_STREQ(t, dev ? dev : "", "DIMM");
  }
  KT_EXPECT_EQ(t, dmi_memdev_handle(-1), 0xffff);
  KT_EXPECT_EQ(t, dmi_memdev_handle((int)ARRAY_SIZE(cases)), 0xffff);
  // For an unknown handle the size is all ones, the same answer as for a size the firmware does
  // not know.
  KT_EXPECT_EQ(t, dmi_memdev_size(0x7777), ~0ULL);
  KT_EXPECT_EQ(t, dmi_memdev_type(0x7777), 0);
  KT_EXPECT_EQ(t, dmi_walk([](const struct dmi_header *, void *) {}, nullptr), 0);
  s.st.available = false;
  KT_EXPECT_EQ(t, dmi_walk([](const struct dmi_header *, void *) {}, nullptr), -ENXIO);
  // A string set that runs off the table's end is not handed on, and the
  // length is kept.
  u8 cut[12] = {5, 4, 0, 0, 'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
  u32 len = sizeof(cut);
  int seen = 0;
  // A count of 0 means no limit by number, so the table's end has to stop the walk. The second
  // string, cdefg, reaches that end without its NULs.
  dmi_walk_table(cut, &len, 0, [](const struct dmi_header *, void *p) { (*(int *)p)++; }, &seen);
  KT_EXPECT_EQ(t, seen, 0);
  KT_EXPECT_EQ(t, len, sizeof(cut));
  s.end();
}


// ---- the entry directories ----------------------------------------------------------------------

// The log's indexed ports: the data port answers with the last index
// written (its low byte mixed with the high byte the second port of
// method 1 got).
u16 sel_index;
// Index 7 with a zero high byte reads 0x5a ^ 7 = 0x5d. Method 0 leaves the high byte alone, so its
// log has to be read before method 1 sets that byte.
u8 sel_inb(u16 port) { return port == 0x101 ? (u8)((sel_index & 0xff) ^ (sel_index >> 8) ^ 0x5a) : 0xff; }
void sel_outb(u8 v, u16 port) {
  if (port == 0x100) sel_index = (u16)((sel_index & 0xff00) | v);
  else if (port == 0x101) sel_index = (u16)((sel_index & 0x00ff) | v << 8);
}
void sel_outw(u16 v, u16 port) {
  if (port == 0x100) sel_index = v;
}
const struct dmi_sel_port_ops mock_ports = {sel_inb, sel_outb, sel_outw};

// Returns the byte count or the negative error of the open or the read. The NUL is added when
// there is room, so a full buffer is not terminated.
ssize_t read_file(const char *path, char *buf, size_t n, loff_t pos = 0) {
  struct file *f = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  ssize_t r = kernel_read(f, buf, n, &pos);
  filp_close(f, nullptr);
  if (r >= 0 && (size_t)r < n) buf[r] = 0;
  return r;
}

// Fills area length, method, status 1, address and a descriptor count of 3. The default length
// 0x17 makes 25 bytes with the closing NULs, while 0x14 makes 22, just short enough to be refused.
void add_sel(table &tb, u8 method, u32 address, u16 area_length, u8 length = 0x17) {
  u8 f[0x13] = {};
  memcpy(f, &area_length, 2);
  f[0x0a - 4] = method;
  f[0x0b - 4] = 1;
  memcpy(f + 0x10 - 4, &address, 4);
  f[0x15 - 4] = 3;
  tb.add(15, f, length);
}

void t_entries(struct ktest *t) {
  struct scene s;
  s.begin();
  u8 *log = (u8 *)kmalloc(64, GFP_KERNEL);
  // A parent of its own keeps these directories apart from the entries built at start-up.
  struct kobject *parent = kobject_create_and_add("kt-dmi", firmware_kobj);
  init_mkdir("/kt-sys", 0755);
  int m = init_mount("sysfs", "/kt-sys", "sysfs", 0, nullptr);
  // -EBUSY is accepted because sysfs may already be mounted there.
  KT_ASSERT_TRUE(t, s.ok() && log && parent && (m == 0 || m == -EBUSY));
  // Distinct bytes, so that a read from a wrong offset is noticed: offset 10 must give 0xca.
  for (int i = 0; i < 64; i++) log[i] = (u8)(0xc0 + i);
  basic_table(s.t);
  const char *const loc[] = {"DIMM", "BANK"};
  u8 mem[0x0f] = {};
  for (int i = 0; i < 3; i++) s.t.add(17, mem, 0x13, loc, 2);
  // Steps back over the structure just added: 0x13 formatted bytes and 11 for DIMM, BANK and their
  // NULs.
  u32 third_at = s.t.len - (0x13 + 11);
  add_sel(s.t, 0, 0x01010100, 8);          // one 8-bit index port
  add_sel(s.t, 1, 0x01010100, 0x102);      // two index ports
  add_sel(s.t, 2, 0x01010100, 4);          // a 16-bit index port
  add_sel(s.t, 3, (u32)__pa(log), 16);     // memory
  add_sel(s.t, 4, 0, 16);                  // general-purpose non-volatile data
  add_sel(s.t, 9, 0, 16);                  // not a method
  add_sel(s.t, 0, 0x01010100, 8, 0x14);    // too short to be read
  // Two basic structures, three memory devices and seven logs make twelve.
  s.scan(EP_SM2, 12);
  // Has to precede the first log read, which would otherwise go to real ports.
  dmi_sel_ports = &mock_ports;
  struct dmi_entries set = {nullptr, LIST_HEAD_INIT(set.list)};
  KT_ASSERT_EQ(t, dmi_entries_create(parent, &set), 0);
  char buf[512];
  const char *e = "/kt-sys/firmware/kt-dmi/entries/";
  struct {
    const char *file;
    const char *text;
  } texts[] = {
      {"17-2/instance", "2\n"}, {"17-2/position", "4\n"}, {"17-2/type", "17\n"}, {"17-2/length", "19\n"},
      {"0-0/position", "0\n"}, {"15-0/system_event_log/area_length", "8\n"},
      {"15-0/system_event_log/access_method_address", "16843008\n"},
      {"15-3/system_event_log/access_method", "3\n"},
      {"15-0/system_event_log/type_descriptors_supported_count", "3\n"},
  };
  char path[128];
  for (auto &c : texts) {
    snprintf(path, sizeof(path), "%s%s", e, c.file);
    ssize_t r = read_file(path, buf, sizeof(buf));
    KT_EXPECT_GT(t, r, 0);
    KT_EXPECT_STREQ(t, r > 0 ? buf : "", c.text);
  }
  // The header files need the administration capability; raw only its mode.
  struct cred *plain = prepare_creds();
  KT_ASSERT_TRUE(t, plain != nullptr);
  // Just the effective set of the copied credentials changes. Both reads happen while they are in
  // force, and the old ones return before the results are checked.
  plain->caps_effective &= ~cap_bit(CAP_SYS_ADMIN);
  const struct cred *saved_cred = override_creds(plain);
  snprintf(path, sizeof(path), "%s17-2/type", e);
  ssize_t denied = read_file(path, buf, sizeof(buf));
  snprintf(path, sizeof(path), "%s17-2/raw", e);
  ssize_t raw_len = read_file(path, buf, sizeof(buf));
  revert_creds(saved_cred);
  cred_put(plain);
  KT_EXPECT_EQ(t, denied, -EACCES);
  KT_EXPECT_EQ(t, raw_len, 0x13 + 11);
  // raw: the whole structure, strings and closing NULs included, from any offset.
  snprintf(path, sizeof(path), "%s17-2/raw", e);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), 0x13 + 11);
  KT_EXPECT_MEMEQ(t, buf, s.tbl + third_at, 0x13 + 11);
  // Offset 0x13 is where the strings begin, so the 11 bytes left are the string set.
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf), 0x13), 11);
  KT_EXPECT_STREQ(t, buf, "DIMM");
  // The event-log area by each method.
  struct {
    const char *entry;
    ssize_t len;
    // A start inside the area shortens the result: 15-3 has 16 bytes, so offset 10 leaves 6.
    loff_t off;
    u8 first, last;
  } logs[] = {
      {"15-0", 8, 0, 0x5a, 0x5a ^ 7},
      {"15-1", 2, 0x100, 0x5a ^ 1, 0x5a},  // indexes 0x100, 0x101
      {"15-2", 3, 1, 0x5a ^ 1, 0x5a ^ 3},
      {"15-3", 16, 0, 0xc0, 0xcf},
      {"15-3", 6, 10, 0xca, 0xcf},
  };
  for (auto &c : logs) {
    snprintf(path, sizeof(path), "%s%s/system_event_log/raw_event_log", e, c.entry);
    ssize_t r = read_file(path, buf, sizeof(buf), c.off);
    KT_EXPECT_EQ(t, r, c.len);
    // The index below uses the expected length, so a short read or an error must not get that far.
    if (r != c.len) continue;
    KT_EXPECT_EQ(t, (u8)buf[0], c.first);
    KT_EXPECT_EQ(t, (u8)buf[c.len - 1], c.last);
  }
  s.log.start();
  snprintf(path, sizeof(path), "%s15-4/system_event_log/raw_event_log", e);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EIO);
  snprintf(path, sizeof(path), "%s15-5/system_event_log/raw_event_log", e);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EIO);
  snprintf(path, sizeof(path), "%s15-6/system_event_log/status", e);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EIO);
  s.log.stop();
  KT_EXPECT_TRUE(t, s.log.has("dmi-sysfs: GPNV support missing.\n"));
  KT_EXPECT_TRUE(t, s.log.has("dmi-sysfs: Unknown access method 09\n"));
  // A structure that is no longer in the table reads as -EIO; no table, -EINVAL.
  s.st.num = 5;
  // Five structures cover the basic ones and the memory devices, so the walk ends before the first
  // log.
  snprintf(path, sizeof(path), "%s15-0/system_event_log/status", e);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EIO);
  s.st.available = false;
  snprintf(path, sizeof(path), "%s17-0/raw", e);
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EINVAL);
  // Works without a table, since it follows the set's own list. It comes before the log buffer and
  // the scene are freed, as the entries read from both.
  dmi_entries_remove(&set);
  dmi_sel_ports = &dmi_sel_hw_ports;
  snprintf(path, sizeof(path), "%s17-0/type", e);
  // The directory itself is gone, so the open fails and not the read.
  KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -ENOENT);
  kobject_put(parent);
  kfree(log);
  s.end();
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_entry_points),   KTEST_CASE(t_fields),         KTEST_CASE(t_devices_and_quirks),
    KTEST_CASE(t_dates),          KTEST_CASE(t_memory_and_walk), KTEST_CASE(t_entries),
};

}  // namespace

KTEST_SUITE(dmi_scan, cases);
