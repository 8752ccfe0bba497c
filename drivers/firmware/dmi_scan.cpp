// DMI/SMBIOS: the entry-point search in the legacy BIOS area, the decoding
// of the structure table into identification texts, listed devices and
// the memory-device inventory, and the lookups and quirk matching over them.
#include "dmi_internal.h"
#include "nolvo/dump_stack.h"
#include "nolvo/errno.h"
#include "nolvo/io.h"
#include "nolvo/kernel.h"
#include "nolvo/memblock.h"
#include "nolvo/printk.h"
#include "nolvo/random.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/x86/fixmap.h"

// Finds the SMBIOS or legacy DMI entry point in a mapped 64 KiB area and turns the table it points
// to into lookups. dmi_scan_area tries the entry forms; the accepted one sets version, base,
// length and count before dmi_walk_table feeds complete structures to dmi_decode_structure. Two
// more walks count and fill the memory-device array. Results are kept as copies in a dmi_state,
// because the table is unmapped again, and lookups read the state dmi_active points to. dmi_walk
// maps the table once more for callers that want the raw structures.
const struct dmi_field_desc dmi_fields[DMI_STRING_MAX] = {
    {nullptr, 0, nullptr},
    {"bios_vendor", 0444, "bvn"},
    {"bios_version", 0444, "bvr"},
    {"bios_date", 0444, "bd"},
    {"bios_release", 0444, "br"},
    {"ec_firmware_release", 0444, "efr"},
    {"sys_vendor", 0444, "svn"},
    {"product_name", 0444, "pn"},
    {"product_version", 0444, "pvr"},
    {"product_serial", 0400, nullptr},
    {"product_uuid", 0400, nullptr},
    {"product_sku", 0444, nullptr},
    {"product_family", 0444, nullptr},
    {"board_vendor", 0444, "rvn"},
    {"board_name", 0444, "rn"},
    {"board_version", 0444, "rvr"},
    {"board_serial", 0400, nullptr},
    {"board_asset_tag", 0444, nullptr},
    {"chassis_vendor", 0444, "cvn"},
    {"chassis_type", 0444, "ct"},
    {"chassis_version", 0444, "cvr"},
    {"chassis_serial", 0400, nullptr},
    {"chassis_asset_tag", 0444, nullptr},
};

static void *boot_early_map(u64 phys, unsigned long len) { return early_memremap(phys, len); }
static void boot_early_unmap(void *addr, unsigned long len) { early_memunmap(addr, len); }
static void *boot_map(u64 phys, unsigned long len) { return memremap(phys, len, MEMREMAP_WB); }
static void boot_unmap(void *addr, unsigned long) { memunmap(addr); }
static void *boot_alloc(size_t size) { return memblock_alloc(size, 8); }

// There is an allocation hook but none to free, so texts and list entries stay for good once made.
static const struct dmi_memory_ops dmi_boot_ops = {boot_early_map, boot_early_unmap, boot_map, boot_unmap,
                                                   boot_alloc};
static struct dmi_state dmi_boot_state = {.ops = &dmi_boot_ops,
                                          .devices = LIST_HEAD_INIT(dmi_boot_state.devices)};
struct dmi_state *dmi_active = &dmi_boot_state;

// ---- the table walk -------------------------------------------------------------------------------

void dmi_walk_table(const u8 *buf, u32 *len, u16 num, void (*fn)(const struct dmi_header *, void *),
                    void *priv) {
  // A num of 0 means the count is unknown; the walk then runs to the end-of-table structure or to
  // the end of *len.
  u32 off = 0;
  u32 i = 0;
  while ((!num || i < num) && off + sizeof(struct dmi_header) <= *len) {
    const struct dmi_header *dm = (const struct dmi_header *)(buf + off);
    // The string set ends in two NULs; a structure whose set does not end
    // inside the table is not handed on.
    u32 d = off + dm->length;
    while (d + 1 < *len && (buf[d] || buf[d + 1])) d++;
    if (d + 1 < *len) fn(dm, priv);
    // Steps over the two closing NULs. A structure of length 4 at offset 0 without strings has its
    // NULs at 4 and 5, so d is 4 and the next one starts at 6.
    off = d + 2;
    i++;
    // Type 127 marks the end of the table. When a count was given, the count decides instead.
    if (!num && dm->type == 127) break;
  }
  // Shortens the caller's length to what was really walked, so anyone who mapped the table must
  // keep the mapped length separately for the unmap.
  if (off < *len) *len = off;
}

const char *dmi_structure_string(const struct dmi_header *dm, u8 n) {
  // String numbers start at 1, and the strings follow the formatted part. With the set "AB", "CD",
  // number 2 steps once to "CD"; number 3 stops on the empty string that ends the set and gives
  // "". The scan relies on dmi_walk_table having seen the closing NULs inside the table.
  if (!n) return "";
  const char *bp = (const char *)dm + dm->length;
  while (--n > 0 && *bp) bp += strlen(bp) + 1;
  for (const char *p = bp; *p; p++)
    if (*p != ' ') return bp;
  return "";
}

static char *dmi_copy(struct dmi_state *s, const char *text) {
  // The texts must outlive the mapping of the table, hence the copy. Null on a failed allocation,
  // which leaves the field absent.
  size_t n = strlen(text) + 1;
  char *c = (char *)s->ops->alloc(n);
  if (c) memcpy(c, text, n);
  return c;
}

// ---- decoding -------------------------------------------------------------------------------------

struct dmi_decode_ctx {
  struct dmi_state *s;
};

static void dmi_save_ident(struct dmi_state *s, const struct dmi_header *dm, int slot, u32 offset) {
  // The first structure to supply a field wins. The length test covers structures that end before
  // this field: the SKU byte at 0x19 needs a length of at least 0x1a. A string number of 0 stores
  // "", which makes the field present but empty.
  if (s->ident[slot] || dm->length <= offset) return;
  const u8 *d = (const u8 *)dm;
  s->ident[slot] = dmi_copy(s, dmi_structure_string(dm, d[offset]));
}

static void dmi_save_release(struct dmi_state *s, const struct dmi_header *dm, int slot, u32 offset) {
  const u8 *d = (const u8 *)dm;
  if (s->ident[slot] || dm->length <= offset + 1) return;
  // Both bytes 0xff mean that no release is given.
  if (d[offset] == 0xff && d[offset + 1] == 0xff) return;
  // Bytes 5 and 14 give "5.14"; the longest result has seven characters, which fills the buffer
  // with its NUL.
  char text[8];
  snprintf(text, sizeof(text), "%u.%u", d[offset], d[offset + 1]);
  s->ident[slot] = dmi_copy(s, text);
}

static void dmi_save_uuid(struct dmi_state *s, const struct dmi_header *dm, int slot, u32 offset) {
  const u8 *d = (const u8 *)dm + offset;
  if (s->ident[slot] || dm->length < offset + 16) return;
  bool all_zero = true, all_ones = true;
  for (int i = 0; i < 16; i++) {
    if (d[i] != 0x00) all_zero = false;
    if (d[i] != 0xff) all_ones = false;
  }
  // All zeros or all ones mean that no UUID is set, so the field stays absent.
  if (all_zero || all_ones) return;
  // From version 2.6 on the first three groups are stored little-endian.
  static const u8 le_order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // 0x205ff is the highest value a 2.5 version can have, and 2.6.0 is 0x20600. The version must
  // therefore be in the state before the table is decoded. In the little-endian form the stored
  // bytes 33 22 11 00 print as "00112233".
  bool le = s->ver > 0x205ff;
  // 32 hex digits, 4 dashes and the NUL.
  char text[37];
  char *p = text;
  for (int i = 0; i < 16; i++) {
    p += snprintf(p, 3, "%02x", d[le ? le_order[i] : i]);
    if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
  }
  *p = '\0';
  s->ident[slot] = dmi_copy(s, text);
}

static void dmi_save_type(struct dmi_state *s, const struct dmi_header *dm, int slot, u32 offset) {
  if (s->ident[slot] || dm->length <= offset) return;
  char text[4];
  // The top bit is not part of the chassis type: 0x8a gives "10".
  snprintf(text, sizeof(text), "%u", ((const u8 *)dm)[offset] & 0x7f);
  s->ident[slot] = dmi_copy(s, text);
}

static bool dmi_device_listed(struct dmi_state *s, int type, const char *name) {
  struct dmi_device *dev;
  list_for_each_entry(dev, &s->devices, list) if (dev->type == type && !strcmp(dev->name, name)) return true;
  return false;
}

static void dmi_list_device(struct dmi_state *s, int type, const char *name) {
  // An equal type and name is listed once, however often the table repeats it.
  if (dmi_device_listed(s, type, name)) return;
  struct dmi_device *dev = (struct dmi_device *)s->ops->alloc(sizeof(*dev));
  if (!dev) return;
  dev->name = dmi_copy(s, name);
  // An entry is linked only once it has a name, so searches can compare dev->name without a null
  // test.
  if (!dev->name) return;
  dev->type = type;
  list_add(&dev->list, &s->devices);
}

static void dmi_list_pci_device(struct dmi_state *s, int type, const char *name, int instance, int segment, int bus,
                                int devfn) {
  // Unlike dmi_list_device this does not look for duplicates, since equal names can stand for
  // different PCI positions.
  struct dmi_dev_onboard *dev = (struct dmi_dev_onboard *)s->ops->alloc(sizeof(*dev));
  if (!dev) return;
  dev->dev.name = dmi_copy(s, name);
  if (!dev->dev.name) return;
  dev->instance = instance;
  dev->segment = segment;
  dev->bus = bus;
  dev->devfn = devfn;
  dev->dev.type = type;
  // Points back to the enclosing structure, so a caller holding the plain list entry can reach the
  // PCI position.
  dev->dev.device_data = dev;
  list_add(&dev->dev.list, &s->devices);
}

// Reads byte by byte: fields in the table are little-endian and need not be aligned.
static u16 get_u16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
static u32 get_u32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static void dmi_decode_structure(const struct dmi_header *dm, void *priv) {
  struct dmi_state *s = (struct dmi_state *)priv;
  const u8 *d = (const u8 *)dm;
  // Each case checks dm->length, directly or in its helper, before it reads a field, because
  // structures of older versions are shorter.
  switch (dm->type) {
    case 0:
      dmi_save_ident(s, dm, DMI_BIOS_VENDOR, 4);
      dmi_save_ident(s, dm, DMI_BIOS_VERSION, 5);
      dmi_save_ident(s, dm, DMI_BIOS_DATE, 8);
      dmi_save_release(s, dm, DMI_BIOS_RELEASE, 0x14);
      dmi_save_release(s, dm, DMI_EC_FIRMWARE_RELEASE, 0x16);
      break;
    case 1:
      dmi_save_ident(s, dm, DMI_SYS_VENDOR, 4);
      dmi_save_ident(s, dm, DMI_PRODUCT_NAME, 5);
      dmi_save_ident(s, dm, DMI_PRODUCT_VERSION, 6);
      dmi_save_ident(s, dm, DMI_PRODUCT_SERIAL, 7);
      dmi_save_uuid(s, dm, DMI_PRODUCT_UUID, 8);
      dmi_save_ident(s, dm, DMI_PRODUCT_SKU, 0x19);
      dmi_save_ident(s, dm, DMI_PRODUCT_FAMILY, 0x1a);
      break;
    case 2:
      dmi_save_ident(s, dm, DMI_BOARD_VENDOR, 4);
      dmi_save_ident(s, dm, DMI_BOARD_NAME, 5);
      dmi_save_ident(s, dm, DMI_BOARD_VERSION, 6);
      dmi_save_ident(s, dm, DMI_BOARD_SERIAL, 7);
      dmi_save_ident(s, dm, DMI_BOARD_ASSET_TAG, 8);
      break;
    case 3:
      dmi_save_ident(s, dm, DMI_CHASSIS_VENDOR, 4);
      dmi_save_type(s, dm, DMI_CHASSIS_TYPE, 5);
      dmi_save_ident(s, dm, DMI_CHASSIS_VERSION, 6);
      dmi_save_ident(s, dm, DMI_CHASSIS_SERIAL, 7);
      dmi_save_ident(s, dm, DMI_CHASSIS_ASSET_TAG, 8);
      break;
    case 9:
      // The last byte read is at 0x10, hence a length of at least 0x11.
      if (dm->length < 0x11) break;
      // All ones in segment, bus and devfn mean that the slot has no PCI address.
      if (get_u16(d + 0x0d) == 0xffff && d[0x0f] == 0xff && d[0x10] == 0xff) break;
      dmi_list_pci_device(s, DMI_DEV_TYPE_DEV_SLOT, dmi_structure_string(dm, d[4]), get_u16(d + 9), get_u16(d + 0x0d),
                          d[0x0f], d[0x10]);
      break;
    case 10:
      // After the 4-byte header come pairs of a type byte and a string number, so a length of 8
      // holds two devices. Bit 7 of the type byte says whether the device is enabled.
      for (int i = 0; dm->length >= 4 && i < (dm->length - 4) / 2; i++) {
        u8 type = d[4 + 2 * i];
        if (!(type & 0x80)) continue;
        dmi_list_device(s, type & 0x7f, dmi_structure_string(dm, d[5 + 2 * i]));
      }
      break;
    case 11:
      if (dm->length < 5) break;
      // d[4] is the number of strings. Each goes to the front of the list, so dmi_find_device
      // meets them in reverse order.
      for (int i = 1; i <= d[4]; i++) {
        const char *name = dmi_structure_string(dm, (u8)i);
        if (!*name) continue;
        struct dmi_device *dev = (struct dmi_device *)s->ops->alloc(sizeof(*dev));
        if (!dev) break;
        dev->name = dmi_copy(s, name);
        if (!dev->name) break;
        dev->type = DMI_DEV_TYPE_OEM_STRING;
        list_add(&dev->list, &s->devices);
      }
      break;
    case 38: {
      // The whole record is kept as device_data, because the decoded table is unmapped after the
      // walk.
      u8 *copy = (u8 *)s->ops->alloc(dm->length);
      struct dmi_device *dev = copy ? (struct dmi_device *)s->ops->alloc(sizeof(*dev)) : nullptr;
      if (!dev) break;
      memcpy(copy, d, dm->length);
      dev->type = DMI_DEV_TYPE_IPMI;
      dev->name = "IPMI controller";
      dev->device_data = copy;
      // Added at the end, while the other kinds of device go to the front.
      list_add_tail(&dev->list, &s->devices);
      break;
    }
    case 41: {
      if (dm->length < 0x0b || !(d[5] & 0x80)) break;
      const char *name = dmi_structure_string(dm, d[4]);
      dmi_list_pci_device(s, DMI_DEV_TYPE_DEV_ONBOARD, name, d[6], get_u16(d + 7), d[9], d[0x0a]);
      // An enabled onboard device is listed twice: above with its PCI position, and here under its
      // own device type.
      dmi_list_device(s, d[5] & 0x7f, name);
      break;
    }
    default: break;
  }
}

// ---- the memory-device inventory -------------------------------------------------------------------

static void dmi_count_memdev(const struct dmi_header *dm, void *priv) {
  // Counts structures of any length, so the result is an upper bound on the entries
  // dmi_save_memdev fills.
  if (dm->type == 17) (*(u32 *)priv)++;
}

struct memdev_fill {
  struct dmi_state *s;
  u32 next;
};

static u64 dmi_memdev_bytes(const struct dmi_header *dm) {
  const u8 *d = (const u8 *)dm;
  u16 w = get_u16(d + 0x0c);
  if (w == 0) return 0;
  // Must come before the bit 15 test, which 0xffff would also pass. All ones stand for an unknown
  // size, while 0 above means an empty socket.
  if (w == 0xffff) return ~0ULL;
  // Bit 15 selects KiB instead of MiB: 0x8200 is 512 KiB, 0x2000 is 8192 MiB.
  if (w & 0x8000) return (u64)(w & 0x7fff) << 10;
  // 0x7fff says that the size does not fit in 16 bits and stands in the 32-bit field at 0x1c, in
  // MiB.
  if (w == 0x7fff && dm->length >= 0x20) return (u64)get_u32(d + 0x1c) << 20;
  return (u64)w << 20;
}

static void dmi_save_memdev(const struct dmi_header *dm, void *priv) {
  struct memdev_fill *f = (struct memdev_fill *)priv;
  // 0x13 bytes cover the fields up to the type byte at 0x12; the extended size has its own length
  // test.
  if (dm->type != 17 || dm->length < 0x13) return;
  // The array was sized by an earlier walk, so the index is checked again before each write.
  if (f->next >= f->s->memdev_nr) {
    pr_warn("[Firmware Bug]: Too many DIMM entries in SMBIOS table\n");
    return;
  }
  const u8 *d = (const u8 *)dm;
  struct dmi_memory_device *m = &f->s->memdev[f->next++];
  m->handle = get_u16(d + 2);
  m->device = dmi_copy(f->s, dmi_structure_string(dm, d[0x10]));
  m->bank = dmi_copy(f->s, dmi_structure_string(dm, d[0x11]));
  m->type = d[0x12];
  m->size = dmi_memdev_bytes(dm);
}

// Walks the table through the early mapper: 0, or -ENOMEM.
static int dmi_walk_early(struct dmi_state *s, void (*fn)(const struct dmi_header *, void *), void *priv) {
  u8 *buf = (u8 *)s->ops->early_map(s->base, s->len);
  if (!buf) return -ENOMEM;
  // dmi_walk_table may shorten s->len, and the unmap needs the length that was mapped.
  u32 mapped = s->len;
  dmi_walk_table(buf, &s->len, s->num, fn, priv);
  s->ops->early_unmap(buf, mapped);
  return 0;
}

static void dmi_memdev_walk(struct dmi_state *s) {
  u32 count = 0;
  // The first walk counts and the second fills, because the array has to be allocated in one
  // piece.
  if (dmi_walk_early(s, dmi_count_memdev, &count) || !count) return;
  s->memdev = (struct dmi_memory_device *)s->ops->alloc(sizeof(*s->memdev) * count);
  if (!s->memdev) return;
  // Set only after the allocation succeeded; until then the count is 0 and the queries find
  // nothing.
  s->memdev_nr = count;
  struct memdev_fill f = {s, 0};
  dmi_walk_early(s, dmi_save_memdev, &f);
}

// ---- the entry-point search -------------------------------------------------------------------------

static bool dmi_checksum(const u8 *buf, u32 len) {
  // The bytes must add up to 0 modulo 256: 0x5f, 0x01 and 0xa0 add up to 0x100 and pass.
  u8 sum = 0;
  for (u32 i = 0; i < len; i++) sum = (u8)(sum + buf[i]);
  return sum == 0;
}

// Fails only when the table cannot be mapped; a table without any known structure still counts as
// decoded.
static int dmi_decode_table(struct dmi_state *s) {
  u8 *buf = (u8 *)s->ops->early_map(s->base, s->len);
  if (!buf) return -ENOMEM;
  u32 mapped = s->len;
  dmi_walk_table(buf, &s->len, s->num, dmi_decode_structure, s);
  // Runs after the walk, so just the bytes really used go into the random pool, and before the
  // unmap.
  add_device_randomness(buf, s->len);
  s->ops->early_unmap(buf, mapped);
  return 0;
}

// Appends text to the identification line, writing bytes that are not
// printable as "\xNN".
static size_t id_append(char *line, size_t at, size_t size, const char *text) {
  // at + 1 < size keeps a place for the NUL, so a text that is too long is cut, if need be inside
  // an escape. The returned position is where the next piece starts.
  for (const u8 *p = (const u8 *)text; *p && at + 1 < size; p++) {
    if ((*p >= 0x20 && *p <= 0x7e) || *p >= 0xa0) {
      line[at++] = (char)*p;
    } else {
      char esc[5];
      snprintf(esc, sizeof(esc), "\\x%02x", *p);
      for (const char *e = esc; *e && at + 1 < size; e++) line[at++] = *e;
    }
  }
  line[at] = '\0';
  return at;
}

static void dmi_format_ids(struct dmi_state *s) {
  char *line = s->id_line;
  const size_t size = sizeof(s->id_line);
  size_t at = 0;
  line[0] = '\0';
  // An absent field adds nothing, but the separators around it stay. Vendor "V", product "P",
  // board "B", version "1.2" and date "03/04/2010" give "V P/B, BIOS 1.2 03/04/2010".
  auto field = [&](int id) {
    if (s->ident[id]) at = id_append(line, at, size, s->ident[id]);
  };
  field(DMI_SYS_VENDOR);
  at = id_append(line, at, size, " ");
  field(DMI_PRODUCT_NAME);
  if (s->ident[DMI_BOARD_NAME]) {
    at = id_append(line, at, size, "/");
    field(DMI_BOARD_NAME);
  }
  at = id_append(line, at, size, ", BIOS ");
  field(DMI_BIOS_VERSION);
  at = id_append(line, at, size, " ");
  field(DMI_BIOS_DATE);
}

static bool dmi_smbios3_present(struct dmi_state *s, const u8 *buf) {
  // buf[6] is the entry's length; the limit of 31 keeps the checksum inside the scanned area and
  // the copy inside entry_point.
  if (memcmp(buf, "_SM3_", 5) || buf[6] > 31 || !dmi_checksum(buf, buf[6])) return false;
  s->ver = (u32)buf[7] << 16 | (u32)buf[8] << 8 | buf[9];
  // This entry form has no structure count, and its length is a maximum. The walk stops at type
  // 127 and trims s->len to the real size.
  s->num = 0;
  s->len = get_u32(buf + 0x0c);
  s->base = get_u32(buf + 0x10);
  if (dmi_decode_table(s)) return false;
  memcpy(s->entry_point, buf, buf[6]);
  s->entry_point_size = buf[6];
  pr_info("SMBIOS %d.%d.%d present.\n", buf[7], buf[8], buf[9]);
  return true;
}

// `buf` holds the previous paragraph and the current one.
static bool dmi_present(struct dmi_state *s, const u8 *buf) {
  u32 smbios_ver = 0;
  u8 saved[32];
  u32 saved_size = 0;
  // A valid "_SM_" paragraph makes this an SMBIOS table even when its
  // version bytes read 0.0 (the version then comes from the revision byte).
  bool smbios = !memcmp(buf, "_SM_", 4) && buf[5] <= 31 && dmi_checksum(buf, buf[5]);
  if (smbios) {
    smbios_ver = (u32)buf[6] << 8 | buf[7];
    // Versions some firmware gets wrong.
    if (smbios_ver == 0x021f || smbios_ver == 0x0221) smbios_ver = 0x0203;
    else if (smbios_ver == 0x0233) smbios_ver = 0x0206;
    saved_size = buf[5];
    memcpy(saved, buf, saved_size);
  }
  // The "_DMI_" part is needed in either case: it is the second half of an SMBIOS entry, or a
  // legacy entry on its own.
  const u8 *p = buf + 16;
  if (memcmp(p, "_DMI_", 5) || !dmi_checksum(p, 15)) return false;
  u32 ver = smbios_ver;
  // The revision byte holds one digit in each half: 0x24 gives 0x204, which the shift below turns
  // into 0x20400, version 2.4.0.
  if (!ver) ver = (u32)(p[14] & 0xf0) << 4 | (p[14] & 0x0f);
  s->ver = ver << 8;
  s->num = get_u16(p + 0x0c);
  s->len = get_u16(p + 0x06);
  s->base = get_u32(p + 0x08);
  if (dmi_decode_table(s)) return false;
  if (smbios) {
    memcpy(s->entry_point, saved, saved_size);
    s->entry_point_size = saved_size;
    pr_info("SMBIOS %d.%d present.\n", s->ver >> 16, (s->ver >> 8) & 0xff);
  } else {
    memcpy(s->entry_point, p, 15);
    s->entry_point_size = 15;
    pr_info("Legacy DMI %d.%d present.\n", s->ver >> 16, (s->ver >> 8) & 0xff);
  }
  return true;
}

static void dmi_found(struct dmi_state *s) {
  dmi_format_ids(s);
  pr_info("DMI: %s\n", s->id_line);
  s->available = true;
}

void dmi_scan_area(struct dmi_state *s, const u8 *area) {
  // The "_SM3_" form is looked for in the whole area first, so it is preferred over an older entry
  // at a lower address. The loop ends at 0xffe0 because an entry of up to 31 bytes must still fit
  // before 0x10000.
  bool found = false;
  for (u32 off = 0; off < 0xfff0 && !found; off += 16)
    found = dmi_smbios3_present(s, area + off);
  if (!found) {
    // Holds two paragraphs, the first all zero at the start. Copying lets the last paragraph, at
    // 0xfff0, be tested without reading past the area.
    u8 window[32] = {};
    for (u32 off = 0; off <= 0xfff0 && !found; off += 16) {
      memcpy(window + 16, area + off, 16);
      found = dmi_present(s, window);
      memcpy(window, window + 16, 16);
    }
  }
  if (!found) {
    pr_info("DMI not present or invalid.\n");
    return;
  }
  dmi_found(s);
  // Walks the table with the length already trimmed by the decoding walk.
  dmi_memdev_walk(s);
}

void dmi_scan_firmware(void) {
  struct dmi_state *s = &dmi_boot_state;
  // The area stays mapped during the whole scan, while the table itself is mapped and unmapped
  // separately inside it.
  u8 *area = (u8 *)s->ops->early_map(0xf0000, 0x10000);
  if (!area) {
    pr_info("DMI not present or invalid.\n");
    return;
  }
  dmi_scan_area(s, area);
  s->ops->early_unmap(area, 0x10000);
  if (!s->available) return;
  dump_stack_hardware_description("%s", s->id_line);
}

bool dmi_available(void) { return dmi_active->available; }

void dmi_table_describe(struct dmi_table_view *v) {
  v->base = dmi_active->base;
  // The length after trimming, not necessarily the one the entry point stated.
  v->len = dmi_active->len;
  v->entry_point = dmi_active->entry_point;
  v->entry_point_size = dmi_active->entry_point_size;
}

// ---- lookups --------------------------------------------------------------------------------------

const char *dmi_get_system_info(int field) {
  // Ids outside the table give null, the same answer as for a field the firmware did not supply.
  if (field <= DMI_NONE || field >= DMI_STRING_MAX) return nullptr;
  return dmi_active->ident[field];
}

bool dmi_match(enum dmi_field f, const char *str) {
  const char *info = dmi_get_system_info(f);
  // With a null on either side the result is true only if both are null, so dmi_match(f, nullptr)
  // asks whether the field is absent.
  if (!info || !str) return info == str;
  return !strcmp(info, str);
}

bool dmi_name_in_vendors(const char *str) {
  static const int fields[] = {DMI_SYS_VENDOR, DMI_BOARD_VENDOR};
  for (int f : fields) {
    const char *info = dmi_get_system_info(f);
    // Part of the vendor text is enough.
    if (info && strstr(info, str)) return true;
  }
  return false;
}

const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from) {
  const struct list_head *head = &dmi_active->devices;
  // The search starts after from, so passing the last result back in steps through all matches;
  // null starts at the front.
  const struct list_head *d = from ? from->list.next : head->next;
  for (; d != head; d = d->next) {
    const struct dmi_device *dev = container_of(d, const struct dmi_device, list);
    if ((type == DMI_DEV_TYPE_ANY || dev->type == type) && (!name || !strcmp(dev->name, name))) return dev;
  }
  return nullptr;
}

// An entry matches when every match it uses holds: an OEM string equal to
// the text, or a field equal to it (exact) or holding it.
static bool dmi_entry_matches(const struct dmi_system_id *d) {
  for (const struct dmi_strmatch &m : d->matches) {
    // Unused slots end the list of conditions; an entry that uses every slot needs no terminator.
    if (m.slot == DMI_NONE) break;
    if (m.slot == DMI_OEM_STRING) {
      bool found = false;
      // Tries the listed OEM strings one after another until one is equal.
      for (const struct dmi_device *dev = nullptr;
           !found && (dev = dmi_find_device(DMI_DEV_TYPE_OEM_STRING, nullptr, dev));)
        found = !strcmp(dev->name, m.substr);
      if (!found) return false;
      continue;
    }
    const char *info = dmi_get_system_info(m.slot);
    // An absent field fails the entry, even if the text to look for is empty.
    if (!info) return false;
    if (m.exact_match ? strcmp(info, m.substr) != 0 : !strstr(info, m.substr)) return false;
  }
  return true;
}

int dmi_check_system(const struct dmi_system_id *list) {
  int count = 0;
  // The list ends at the entry whose first slot is DMI_NONE.
  for (const struct dmi_system_id *d = list; d->matches[0].slot != DMI_NONE; d++) {
    if (!dmi_entry_matches(d)) continue;
    count++;
    // A callback that returns nonzero ends the search; its entry is already in the count.
    if (d->callback && d->callback(d)) break;
  }
  return count;
}

const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list) {
  // Returns the entry itself and leaves its callback uncalled.
  for (const struct dmi_system_id *d = list; d->matches[0].slot != DMI_NONE; d++)
    if (dmi_entry_matches(d)) return d;
  return nullptr;
}

// A decimal number at p: its value (stopping before it overflows) and
// the position after it.
static const char *read_decimal(const char *p, int *value, bool *digits) {
  long long v = 0;
  *digits = false;
  for (; *p >= '0' && *p <= '9'; p++) {
    *digits = true;
    // Later digits are skipped but not added, so v stays below 1000000: "1234567" reads as 123456
    // with the position after the 7.
    if (v < 100000) v = v * 10 + (*p - '0');
  }
  *value = (int)v;
  return p;
}

bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp) {
  int year = 0, month = 0, day = 0;
  const char *s = dmi_get_system_info(field);
  bool exists = s != nullptr;
  if (s) {
    // The year follows the last slash, as in month/day/year.
    const char *y = strrchr(s, '/');
    if (y) {
      y++;
      bool digits;
      read_decimal(y, &year, &digits);
      if (digits && year < 100) {
        // Two-digit years fall in 1996 to 2095: 96 becomes 1996, while 08 becomes 1908 and then
        // 2008.
        year += 1900;
        if (year <= 1995) year += 100;
      } else if (year >= 10000) {
        year = 0;
      }
      const char *e = read_decimal(s, &month, &digits);
      if (digits && *e == '/' && month >= 1 && month <= 12) {
        const char *dp = e + 1;
        const char *de = read_decimal(dp, &day, &digits);
        // With a single slash, as in "03/2010", the day would start where the year does, so it is
        // reported as 0 while month and year stand.
        if (dp == y || !digits || *de != '/' || day >= 32) day = 0;
      } else {
        month = 0;
      }
    }
  }
  if (yearp) *yearp = year;
  if (monthp) *monthp = month;
  if (dayp) *dayp = day;
  // True as soon as the field has a text; parts that could not be read are 0.
  return exists;
}

int dmi_get_bios_year(void) {
  int year;
  if (!dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr)) return -ENODATA;
  // An absent date gives -ENODATA, one without a usable year -ERANGE.
  return year ? year : -ERANGE;
}

int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data) {
  struct dmi_state *s = dmi_active;
  if (!s->available) return -ENXIO;
  // Uses the mapping for the time after start-up. The structures handed to decode lie in it, so
  // the callback must copy whatever it wants to keep.
  u8 *buf = (u8 *)s->ops->map(s->base, s->len);
  if (!buf) return -ENOMEM;
  u32 mapped = s->len;
  dmi_walk_table(buf, &s->len, s->num, decode, private_data);
  s->ops->unmap(buf, mapped);
  return 0;
}

// ---- the memory-device queries ------------------------------------------------------------------------

static const struct dmi_memory_device *dmi_memdev_find(u16 handle) {
  for (u32 i = 0; i < dmi_active->memdev_nr; i++)
    if (dmi_active->memdev[i].handle == handle) return &dmi_active->memdev[i];
  return nullptr;
}

void dmi_memdev_name(u16 handle, const char **bank, const char **device) {
  const struct dmi_memory_device *m = dmi_memdev_find(handle);
  // For an unknown handle both outputs are left as they were, so callers should set them
  // beforehand.
  if (!m) return;
  *bank = m->bank;
  *device = m->device;
}

u64 dmi_memdev_size(u16 handle) {
  const struct dmi_memory_device *m = dmi_memdev_find(handle);
  // An unknown handle gives the same all-ones value as a module of unknown size.
  return m ? m->size : ~0ULL;
}

u8 dmi_memdev_type(u16 handle) {
  const struct dmi_memory_device *m = dmi_memdev_find(handle);
  return m ? m->type : 0;
}

u16 dmi_memdev_handle(int slot) {
  // 0xffff marks the end for a caller that counts slots up from 0; the sign is tested before the
  // cast to unsigned.
  if (slot < 0 || (u32)slot >= dmi_active->memdev_nr) return 0xffff;
  return dmi_active->memdev[slot].handle;
}
