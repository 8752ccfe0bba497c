// SCSI device-information lists: keyed lists of vendor/model patterns with
// quirk flags.  List 0 is filled at start-up from scsi_mod.dev_flags and the
// built-in table, and grows at run time through "/proc/scsi/device_info",
// which also lists every entry of every list.
#include "nolvo/scsi_devinfo.h"

#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/kstrtox.h"
#include "nolvo/module.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/printk.h"
#include "nolvo/proc_fs.h"
#include "nolvo/scsi.h"
#include "nolvo/scsi_proc.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "scsi_mod."

static char scsi_dev_flags[256];
module_param_string(dev_flags, scsi_dev_flags, sizeof(scsi_dev_flags), 0);
unsigned long long scsi_default_dev_flags;
module_param_named(default_dev_flags, scsi_default_dev_flags, ullong, 0644);

struct scsi_dev_info_list_table {
  struct list_head node;     // on scsi_dev_info_chain
  struct list_head entries;  // scsi_dev_info_entry.dev_info_list
  const char *name;
  int key;
};

// All lists, in the order they were added.  Entries are added at start-up,
// by transport classes and by proc writes; scanning reads them.  The lock
// keeps a walk from meeting an entry being freed; the __ forms run under it.
static LIST_HEAD(scsi_dev_info_chain);
static DEFINE_MUTEX(scsi_dev_info_lock);

// The quirk names by bit; bits from 34 up have none.
static constexpr const char *flag_names[34] = {
    "NOLUN",  // 0
    "FORCELUN",  // 1
    "BORKEN",  // 2
    "KEY",  // 3
    "SINGLELUN",  // 4
    "NOTQ",  // 5
    "SPARSELUN",  // 6
    "MAX5LUN",  // 7
    "ISROM",  // 8
    "LARGELUN",  // 9
    "INQUIRY_36",  // 10
    nullptr,  // 11
    "NOSTARTONADD",  // 12
    nullptr,  // 13
    nullptr,  // 14
    nullptr,  // 15
    nullptr,  // 16
    "REPORTLUN2",  // 17
    "NOREPORTLUN",  // 18
    "NOT_LOCKABLE",  // 19
    "NO_ULD_ATTACH",  // 20
    "SELECT_NO_ATN",  // 21
    "RETRY_HWERROR",  // 22
    "MAX_512",  // 23
    nullptr,  // 24
    "NO_DIF",  // 25
    "SKIP_VPD_PAGES",  // 26
    nullptr,  // 27
    "TRY_VPD_PAGES",  // 28
    "NO_RSOC",  // 29
    "MAX_1024",  // 30
    "UNMAP_LIMIT_WS",  // 31
    "RETRY_ITF",  // 32
    "RETRY_ASC_C1",  // 33
};

static constexpr bool names_match_mask() {
  for (unsigned int bit = 0; bit < 64; bit++)
    if ((bit >= 34 || flag_names[bit] == nullptr) != (((BLIST_UNUSED_MASK >> bit) & 1) != 0)) return false;
  return true;
}
static_assert(names_match_mask(), "every named quirk bit is outside the refused mask");

const char *scsi_devinfo_flag_name(unsigned int bit) { return bit < 34 ? flag_names[bit] : nullptr; }

struct builtin_row {
  const char *vendor;
  const char *model;
  u64 flags;
};

static const struct builtin_row builtin_rows[] = {
    {"Aashima", "IMAGERY 2400SP", BLIST_NOLUN},
    {"CHINON", "CD-ROM CDS-431", BLIST_NOLUN},
    {"CHINON", "CD-ROM CDS-535", BLIST_NOLUN},
    {"DENON", "DRD-25X", BLIST_NOLUN},
    {"HITACHI", "DK312C", BLIST_NOLUN},
    {"HITACHI", "DK314C", BLIST_NOLUN},
    {"IBM", "2104-DU3", BLIST_NOLUN},
    {"IBM", "2104-TU3", BLIST_NOLUN},
    {"IMS", "CDD521/10", BLIST_NOLUN},
    {"MAXTOR", "XT-3280", BLIST_NOLUN},
    {"MAXTOR", "XT-4380S", BLIST_NOLUN},
    {"MAXTOR", "MXT-1240S", BLIST_NOLUN},
    {"MAXTOR", "XT-4170S", BLIST_NOLUN},
    {"MAXTOR", "XT-8760S", BLIST_NOLUN},
    {"MEDIAVIS", "RENO CD-ROMX2A", BLIST_NOLUN},
    {"MICROTEK", "ScanMakerIII", BLIST_NOLUN},
    {"NEC", "CD-ROM DRIVE:841", BLIST_NOLUN},
    {"PHILIPS", "PCA80SC", BLIST_NOLUN},
    {"RODIME", "RO3000S", BLIST_NOLUN},
    {"SUN", "SENA", BLIST_NOLUN},
    {"SANYO", "CRD-250S", BLIST_NOLUN},
    {"SEAGATE", "ST157N", BLIST_NOLUN},
    {"SEAGATE", "ST296", BLIST_NOLUN},
    {"SEAGATE", "ST1581", BLIST_NOLUN},
    {"SONY", "CD-ROM CDU-541", BLIST_NOLUN},
    {"SONY", "CD-ROM CDU-55S", BLIST_NOLUN},
    {"SONY", "CD-ROM CDU-561", BLIST_NOLUN},
    {"SONY", "CD-ROM CDU-8012", BLIST_NOLUN},
    {"SONY", "SDT-5000", BLIST_SELECT_NO_ATN},
    {"TANDBERG", "TDC 3600", BLIST_NOLUN},
    {"TEAC", "CD-R55S", BLIST_NOLUN},
    {"TEAC", "CD-ROM", BLIST_NOLUN},
    {"TEAC", "MT-2ST/45S2-27", BLIST_NOLUN},
    {"HP", "C1750A", BLIST_NOLUN},
    {"HP", "C1790A", BLIST_NOLUN},
    {"HP", "C2500A", BLIST_NOLUN},
    {"MEDIAVIS", "CDR-H93MV", BLIST_NOLUN},
    {"MICROTEK", "ScanMaker II", BLIST_NOLUN},
    {"MITSUMI", "CD-R CR-2201CS", BLIST_NOLUN},
    {"NEC", "D3856", BLIST_NOLUN},
    {"QUANTUM", "LPS525S", BLIST_NOLUN},
    {"QUANTUM", "PD1225S", BLIST_NOLUN},
    {"QUANTUM", "FIREBALL ST4.3S", BLIST_NOLUN},
    {"RELISYS", "Scorpio", BLIST_NOLUN},
    {"SANKYO", "CP525", BLIST_NOLUN},
    {"TEXEL", "CD-ROM", BLIST_NOLUN|BLIST_BORKEN},
    {"transtec", "T5008", BLIST_NOREPORTLUN},
    {"YAMAHA", "CDR100", BLIST_NOLUN},
    {"YAMAHA", "CDR102", BLIST_NOLUN},
    {"YAMAHA", "CRW8424S", BLIST_NOLUN},
    {"YAMAHA", "CRW6416S", BLIST_NOLUN},
    {"", "Scanner", BLIST_NOLUN},
    {"3PARdata", "VV", BLIST_REPORTLUN2},
    {"ADAPTEC", "AACRAID", BLIST_FORCELUN},
    {"ADAPTEC", "Adaptec 5400S", BLIST_FORCELUN},
    {"AIX", "VDASD", BLIST_TRY_VPD_PAGES},
    {"AFT PRO", "-IX CF", BLIST_FORCELUN},
    {"BELKIN", "USB 2 HS-CF", BLIST_FORCELUN|BLIST_INQUIRY_36},
    {"BROWNIE", "1200U3P", BLIST_NOREPORTLUN},
    {"BROWNIE", "1600U3P", BLIST_NOREPORTLUN},
    {"CANON", "IPUBJD", BLIST_SPARSELUN},
    {"CBOX3", "USB Storage-SMC", BLIST_FORCELUN|BLIST_INQUIRY_36},
    {"CMD", "CRA-7280", BLIST_SPARSELUN},
    {"CNSI", "G7324", BLIST_SPARSELUN},
    {"CNSi", "G8324", BLIST_SPARSELUN},
    {"COMPAQ", "ARRAY CONTROLLER", BLIST_SPARSELUN|BLIST_LARGELUN|BLIST_REPORTLUN2|BLIST_MAX_512},
    {"COMPAQ", "LOGICAL VOLUME", BLIST_FORCELUN|BLIST_MAX_512},
    {"COMPAQ", "CR3500", BLIST_FORCELUN},
    {"COMPAQ", "MSA1000", BLIST_SPARSELUN|BLIST_NOSTARTONADD},
    {"COMPAQ", "MSA1000 VOLUME", BLIST_SPARSELUN|BLIST_NOSTARTONADD},
    {"COMPAQ", "HSV110", BLIST_REPORTLUN2|BLIST_NOSTARTONADD},
    {"DDN", "SAN DataDirector", BLIST_SPARSELUN},
    {"DEC", "HSG80", BLIST_REPORTLUN2|BLIST_NOSTARTONADD},
    {"DELL", "PV660F", BLIST_SPARSELUN},
    {"DELL", "PV660F   PSEUDO", BLIST_SPARSELUN},
    {"DELL", "PSEUDO DEVICE .", BLIST_SPARSELUN},
    {"DELL", "PV530F", BLIST_SPARSELUN},
    {"DELL", "PERCRAID", BLIST_FORCELUN},
    {"DGC", "RAID", BLIST_SPARSELUN},
    {"DGC", "DISK", BLIST_SPARSELUN},
    {"EMC", "Invista", BLIST_SPARSELUN|BLIST_LARGELUN},
    {"EMC", "SYMMETRIX", BLIST_SPARSELUN|BLIST_LARGELUN|BLIST_REPORTLUN2|BLIST_RETRY_ITF},
    {"EMULEX", "MD21/S2     ESDI", BLIST_SINGLELUN},
    {"easyRAID", "16P", BLIST_NOREPORTLUN},
    {"easyRAID", "X6P", BLIST_NOREPORTLUN},
    {"easyRAID", "F8", BLIST_NOREPORTLUN},
    {"FSC", "CentricStor", BLIST_SPARSELUN|BLIST_LARGELUN},
    {"FUJITSU", "ETERNUS_DXM", BLIST_RETRY_ASC_C1},
    {"Generic", "USB SD Reader", BLIST_FORCELUN|BLIST_INQUIRY_36},
    {"Generic", "USB Storage-SMC", BLIST_FORCELUN|BLIST_INQUIRY_36},
    {"HITACHI", "DF400", BLIST_REPORTLUN2},
    {"HITACHI", "DF500", BLIST_REPORTLUN2},
    {"HITACHI", "DISK-SUBSYSTEM", BLIST_REPORTLUN2},
    {"HITACHI", "HUS1530", BLIST_NO_DIF},
    {"HITACHI", "OPEN-", BLIST_REPORTLUN2|BLIST_TRY_VPD_PAGES},
    {"HP", "A6189A", BLIST_SPARSELUN|BLIST_LARGELUN},
    {"HP", "OPEN-", BLIST_REPORTLUN2|BLIST_TRY_VPD_PAGES},
    {"HP", "NetRAID-4M", BLIST_FORCELUN},
    {"HP", "HSV100", BLIST_REPORTLUN2|BLIST_NOSTARTONADD},
    {"HP", "C1557A", BLIST_FORCELUN},
    {"HP", "C3323-300", BLIST_NOTQ},
    {"HP", "C5713A", BLIST_NOREPORTLUN},
    {"HP", "DISK-SUBSYSTEM", BLIST_REPORTLUN2},
    {"HPE", "OPEN-", BLIST_REPORTLUN2|BLIST_TRY_VPD_PAGES},
    {"IBM", "AuSaV1S2", BLIST_FORCELUN},
    {"IBM", "ProFibre 4000R", BLIST_SPARSELUN|BLIST_LARGELUN},
    {"IBM", "2105", BLIST_RETRY_HWERROR},
    {"iomega", "jaz 1GB", BLIST_NOLUN|BLIST_NOTQ},
    {"IOMEGA", "ZIP", BLIST_NOLUN|BLIST_NOTQ},
    {"IOMEGA", "Io20S         *F", BLIST_KEY},
    {"INSITE", "Floptical   F*8I", BLIST_KEY},
    {"INSITE", "I325VM", BLIST_KEY},
    {"Intel", "Multi-Flex", BLIST_NO_RSOC},
    {"iRiver", "iFP Mass Driver", BLIST_INQUIRY_36|BLIST_NOT_LOCKABLE},
    {"LASOUND", "CDX7405", BLIST_SINGLELUN|BLIST_MAX5LUN},
    {"Marvell", "Console", BLIST_SKIP_VPD_PAGES},
    {"Marvell", "91xx Config", BLIST_SKIP_VPD_PAGES},
    {"MATSHITA", "PD-1", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"MATSHITA", "DMC-LC5", BLIST_INQUIRY_36|BLIST_NOT_LOCKABLE},
    {"MATSHITA", "DMC-LC40", BLIST_INQUIRY_36|BLIST_NOT_LOCKABLE},
    {"Medion", "Flash XL  MMC/SD", BLIST_FORCELUN},
    {"MegaRAID", "LD", BLIST_FORCELUN},
    {"MICROP", "4110", BLIST_NOTQ},
    {"MSFT", "Virtual HD", BLIST_NO_RSOC|BLIST_MAX_1024},
    {"MYLEX", "DACARMRB", BLIST_REPORTLUN2},
    {"nCipher", "Fastness Crypto", BLIST_FORCELUN},
    {"NAKAMICH", "MJ-4.8S", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"NAKAMICH", "MJ-5.16S", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"NEC", "PD-1 ODX654P", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"NEC", "iStorage", BLIST_REPORTLUN2},
    {"NRC", "MBR-7", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"NRC", "MBR-7.4", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"PIONEER", "CD-ROM DRM-600", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"PIONEER", "CD-ROM DRM-602X", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"PIONEER", "CD-ROM DRM-604X", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"PIONEER", "CD-ROM DRM-624X", BLIST_FORCELUN|BLIST_SINGLELUN},
    {"Promise", "VTrak E610f", BLIST_SPARSELUN|BLIST_NO_RSOC},
    {"Promise", "", BLIST_SPARSELUN},
    {"QEMU", "QEMU CD-ROM", BLIST_SKIP_VPD_PAGES},
    {"QNAP", "iSCSI Storage", BLIST_MAX_1024},
    {"SYNOLOGY", "iSCSI Storage", BLIST_MAX_1024},
    {"QUANTUM", "XP34301", BLIST_NOTQ},
    {"REGAL", "CDC-4X", BLIST_SINGLELUN|BLIST_MAX5LUN},
    {"SanDisk", "ImageMate CF-SD1", BLIST_FORCELUN},
    {"SEAGATE", "ST34555N", BLIST_NOTQ},
    {"SEAGATE", "ST3390N", BLIST_NOTQ},
    {"SEAGATE", "ST900MM0006", BLIST_SKIP_VPD_PAGES},
    {"SGI", "RAID3", BLIST_SPARSELUN},
    {"SGI", "RAID5", BLIST_SPARSELUN},
    {"SGI", "TP9100", BLIST_REPORTLUN2},
    {"SGI", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"IBM", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"SUN", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"DELL", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"STK", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"NETAPP", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"LSI", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"ENGENIO", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"LENOVO", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"FUJITSU", "Universal Xport", BLIST_NO_ULD_ATTACH},
    {"SanDisk", "Cruzer Blade", BLIST_INQUIRY_36|BLIST_TRY_VPD_PAGES},
    {"SMSC", "USB 2 HS-CF", BLIST_SPARSELUN|BLIST_INQUIRY_36},
    {"SONY", "CD-ROM CDU-8001", BLIST_BORKEN},
    {"SONY", "TSL", BLIST_FORCELUN},
    {"ST650211", "CF", BLIST_RETRY_HWERROR},
    {"SUN", "T300", BLIST_SPARSELUN},
    {"SUN", "T4", BLIST_SPARSELUN},
    {"Tornado-", "F4", BLIST_NOREPORTLUN},
    {"TOSHIBA", "CDROM", BLIST_ISROM},
    {"TOSHIBA", "CD-ROM", BLIST_ISROM},
    {"Traxdata", "CDR4120", BLIST_NOLUN},
    {"USB2.0", "SMARTMEDIA/XD", BLIST_FORCELUN|BLIST_INQUIRY_36},
    {"WangDAT", "Model 2600", BLIST_SELECT_NO_ATN},
    {"WangDAT", "Model 3200", BLIST_SELECT_NO_ATN},
    {"WangDAT", "Model 1300", BLIST_SELECT_NO_ATN},
    {"WDC WD25", "00JB-00FUA0", BLIST_NOREPORTLUN},
    {"XYRATEX", "RS", BLIST_SPARSELUN|BLIST_LARGELUN},
    {"Zzyzx", "RocketStor 500S", BLIST_SPARSELUN},
    {"Zzyzx", "RocketStor 2000", BLIST_SPARSELUN},
};
static_assert(sizeof(builtin_rows) / sizeof(builtin_rows[0]) == 179);

static struct scsi_dev_info_list_table *find_list(int key) {
  struct scsi_dev_info_list_table *t;
  list_for_each_entry(t, &scsi_dev_info_chain, node) if (t->key == key) return t;
  return nullptr;
}

static int __scsi_dev_info_add_list(int key, const char *name) {
  if (find_list(key)) return -EEXIST;
  auto *t = (struct scsi_dev_info_list_table *)kzalloc(sizeof(struct scsi_dev_info_list_table), GFP_KERNEL);
  if (!t) return -ENOMEM;
  INIT_LIST_HEAD(&t->entries);
  t->name = name;
  t->key = key;
  list_add_tail(&t->node, &scsi_dev_info_chain);
  return 0;
}

static int __scsi_dev_info_remove_list(int key) {
  struct scsi_dev_info_list_table *t = find_list(key);
  if (!t) return -EINVAL;
  list_del(&t->node);
  struct scsi_dev_info_entry *e, *tmp;
  list_for_each_entry_safe(e, tmp, &t->entries, dev_info_list) {
    list_del(&e->dev_info_list);
    kfree(e);
  }
  kfree(t);
  return 0;
}

// Copies text into a field of `width` bytes, padded with blanks or NULs and
// cut (with a warning) at the width.
static void scsi_strcpy_devinfo(const char *name, char *to, size_t width, const char *from, bool compatible) {
  size_t len = from ? strlen(from) : 0;
  size_t n = len < width ? len : width;
  if (n) memcpy(to, from, n);
  memset(to + n, compatible ? '\0' : ' ', width - n);
  if (len > width) pr_warn("%s: %s string '%s' is too long\n", "scsi_strcpy_devinfo", name, from);
}

static int __scsi_dev_info_list_add_keyed(bool compatible, const char *vendor, const char *model, const char *strflags,
                                 u64 flags, int key) {
  struct scsi_dev_info_list_table *t = find_list(key);
  if (!t) return -EINVAL;
  auto *e = (struct scsi_dev_info_entry *)kmalloc(sizeof(struct scsi_dev_info_entry), GFP_KERNEL);
  if (!e) {
    pr_err("%s: no memory\n", "scsi_dev_info_list_add_keyed");
    return -ENOMEM;
  }
  scsi_strcpy_devinfo("vendor", e->vendor, sizeof(e->vendor), vendor, compatible);
  scsi_strcpy_devinfo("model", e->model, sizeof(e->model), model, compatible);
  if (strflags) {
    unsigned long long parsed;
    int ret = kstrtoull(strflags, 0, &parsed);
    if (ret) {
      kfree(e);
      return ret;
    }
    flags = parsed;
  }
  if (flags & BLIST_UNUSED_MASK) {
    pr_err("scsi_devinfo (%s:%s): unsupported flags 0x%llx\n", vendor ? vendor : "", model ? model : "",
           (unsigned long long)(flags & BLIST_UNUSED_MASK));
    kfree(e);
    return -EINVAL;
  }
  e->flags = flags;
  e->compatible = compatible;
  if (compatible) list_add_tail(&e->dev_info_list, &t->entries);
  else list_add(&e->dev_info_list, &t->entries);
  return 0;
}

// The field without leading and trailing blanks: its start and length.
static const char *strip_blanks(const char *field, size_t width, size_t *len) {
  while (width && *field == ' ') {
    field++;
    width--;
  }
  while (width && field[width - 1] == ' ') width--;
  *len = width;
  return field;
}

static struct scsi_dev_info_entry *__scsi_dev_info_lookup(const char *vendor, const char *model, int key) {
  struct scsi_dev_info_list_table *t = find_list(key);
  if (!t) return (struct scsi_dev_info_entry *)ERR_PTR(-EINVAL);
  size_t vlen, mlen;
  const char *v = strip_blanks(vendor, 8, &vlen);
  const char *m = strip_blanks(model, 16, &mlen);
  struct scsi_dev_info_entry *e;
  list_for_each_entry(e, &t->entries, dev_info_list) {
    if (e->compatible) {
      size_t ev = strnlen(e->vendor, sizeof(e->vendor));
      size_t em = strnlen(e->model, sizeof(e->model));
      if (ev != vlen || memcmp(e->vendor, v, vlen)) continue;
      if (em > mlen || memcmp(e->model, m, em)) continue;
      return e;
    }
    if (!memcmp(e->vendor, vendor, sizeof(e->vendor)) && !memcmp(e->model, model, sizeof(e->model))) return e;
  }
  return (struct scsi_dev_info_entry *)ERR_PTR(-ENOENT);
}

static int __scsi_dev_info_list_del_keyed(const char *vendor, const char *model, int key) {
  struct scsi_dev_info_entry *e = __scsi_dev_info_lookup(vendor, model, key);
  if (IS_ERR(e)) return (int)PTR_ERR(e);
  list_del(&e->dev_info_list);
  kfree(e);
  return 0;
}

u64 scsi_get_device_flags_keyed(struct scsi_device *sdev, const unsigned char *vendor, const unsigned char *model,
                                int key) {
  {
    mutex_guard g(&scsi_dev_info_lock);
    struct scsi_dev_info_entry *e = __scsi_dev_info_lookup((const char *)vendor, (const char *)model, key);
    if (!IS_ERR(e)) return e->flags;
  }
  if (key != SCSI_DEVINFO_GLOBAL) return 0;
  if (sdev && sdev->sdev_bflags) return sdev->sdev_bflags;
  return scsi_default_dev_flags;
}

static int __scsi_dev_info_list_add_str(char *dev_list) {
  if (!dev_list) return 0;
  char *next = dev_list;
  const char *flag_end = ",";
  if (*next == '"') {
    next++;
    flag_end = ",\"";
  }
  int res = 0;
  while (!res) {
    char *vendor = strsep(&next, ":");
    if (!vendor || !*vendor) break;
    char *model = strsep(&next, ":");
    char *strflags = strsep(&next, flag_end);
    if (!model || !strflags) {
      pr_err("%s: bad dev info string '%s' '%s' '%s'\n", "scsi_dev_info_list_add_str", vendor,
             model ? model : "", strflags ? strflags : "");
      return -EINVAL;
    }
    res = __scsi_dev_info_list_add_keyed(false, vendor, model, strflags, 0, SCSI_DEVINFO_GLOBAL);
  }
  return res;
}

// ---- the locked forms ----------------------------------------------------------------------------------------

int scsi_dev_info_add_list(int key, const char *name) {
  mutex_guard g(&scsi_dev_info_lock);
  return __scsi_dev_info_add_list(key, name);
}

int scsi_dev_info_remove_list(int key) {
  mutex_guard g(&scsi_dev_info_lock);
  return __scsi_dev_info_remove_list(key);
}

int scsi_dev_info_list_add_keyed(bool compatible, const char *vendor, const char *model, const char *strflags,
                                 u64 flags, int key) {
  mutex_guard g(&scsi_dev_info_lock);
  return __scsi_dev_info_list_add_keyed(compatible, vendor, model, strflags, flags, key);
}

struct scsi_dev_info_entry *scsi_dev_info_lookup(const char *vendor, const char *model, int key) {
  mutex_guard g(&scsi_dev_info_lock);
  return __scsi_dev_info_lookup(vendor, model, key);
}

int scsi_dev_info_list_del_keyed(const char *vendor, const char *model, int key) {
  mutex_guard g(&scsi_dev_info_lock);
  return __scsi_dev_info_list_del_keyed(vendor, model, key);
}

int scsi_dev_info_list_add_str(char *dev_list) {
  mutex_guard g(&scsi_dev_info_lock);
  return __scsi_dev_info_list_add_str(dev_list);
}

// ---- "/proc/scsi/device_info" -----------------------------------------------------------------------------

struct devinfo_iter {
  struct scsi_dev_info_list_table *table;
  struct scsi_dev_info_entry *entry;
};

// The entry at position `pos`, counted across the lists in chain order.
static bool devinfo_seek(struct devinfo_iter *it, loff_t pos) {
  struct scsi_dev_info_list_table *t;
  list_for_each_entry(t, &scsi_dev_info_chain, node) {
    struct scsi_dev_info_entry *e;
    list_for_each_entry(e, &t->entries, dev_info_list) {
      if (pos-- == 0) {
        it->table = t;
        it->entry = e;
        return true;
      }
    }
  }
  return false;
}

static void *devinfo_seq_start(struct seq_file *m, loff_t *pos) {
  mutex_lock(&scsi_dev_info_lock);  // released by stop
  auto *it = (struct devinfo_iter *)m->private_data;
  return devinfo_seek(it, *pos) ? it : nullptr;
}

static void *devinfo_seq_next(struct seq_file *, void *v, loff_t *pos) {
  auto *it = (struct devinfo_iter *)v;
  ++*pos;
  struct scsi_dev_info_list_table *t = it->table;
  if (it->entry->dev_info_list.next != &t->entries) {
    it->entry = list_next_entry(it->entry, dev_info_list);
    return it;
  }
  for (t = list_next_entry(t, node); &t->node != &scsi_dev_info_chain; t = list_next_entry(t, node)) {
    if (list_empty(&t->entries)) continue;
    it->table = t;
    it->entry = list_first_entry(&t->entries, struct scsi_dev_info_entry, dev_info_list);
    return it;
  }
  return nullptr;
}

static void devinfo_seq_stop(struct seq_file *, void *) { mutex_unlock(&scsi_dev_info_lock); }

static int devinfo_seq_show(struct seq_file *m, void *v) {
  auto *it = (struct devinfo_iter *)v;
  if (it->table->name && it->entry == list_first_entry(&it->table->entries, struct scsi_dev_info_entry, dev_info_list))
    seq_printf(m, "[%s]:\n", it->table->name);
  seq_printf(m, "'%.8s' '%.16s' 0x%llx\n", it->entry->vendor, it->entry->model,
             (unsigned long long)it->entry->flags);
  return 0;
}

static const struct seq_ops devinfo_seq_ops = {devinfo_seq_start, devinfo_seq_stop, devinfo_seq_next,
                                               devinfo_seq_show};

static int proc_scsi_devinfo_open(struct inode *, struct file *file) {
  return seq_open_private(file, &devinfo_seq_ops, sizeof(struct devinfo_iter));
}

static ssize_t proc_scsi_devinfo_write(struct file *, const char *buf, size_t length, loff_t *) {
  char *page = scsi_proc_copy_text(buf, length);
  if (IS_ERR(page)) return PTR_ERR(page);
  scsi_dev_info_list_add_str(page);
  free_page((unsigned long)page);
  return (ssize_t)length;
}

static const struct proc_entry_ops scsi_devinfo_proc_ops = {
    .proc_flags = 0,
    .proc_open = proc_scsi_devinfo_open,
    .proc_read = seq_read,
    .proc_read_iter = nullptr,
    .proc_write = proc_scsi_devinfo_write,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_private,
    .proc_poll = nullptr,
    .proc_ioctl = nullptr,
    .proc_mmap = nullptr,
    .proc_get_unmapped_area = nullptr,
};

// ---- start-up and shut-down ---------------------------------------------------------------------------------

int scsi_init_devinfo(void) {
  int error = scsi_dev_info_add_list(SCSI_DEVINFO_GLOBAL, nullptr);
  if (error) return error;
  error = scsi_dev_info_list_add_str(scsi_dev_flags);
  if (error) goto out;
  for (const auto &row : builtin_rows) {
    error = scsi_dev_info_list_add_keyed(true, row.vendor, row.model, nullptr, row.flags, SCSI_DEVINFO_GLOBAL);
    if (error) goto out;
  }
  if (!proc_create("scsi/device_info", 0, nullptr, &scsi_devinfo_proc_ops)) {
    error = -ENOMEM;
    goto out;
  }
  return 0;
out:
  scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
  return error;
}

void scsi_exit_devinfo(void) {
  remove_proc_entry("scsi/device_info", nullptr);
  scsi_dev_info_remove_list(SCSI_DEVINFO_GLOBAL);
}
