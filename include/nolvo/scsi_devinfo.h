// SCSI device-information lists: keyed lists of vendor/model patterns,
// each with a 64-bit word of quirk flags.  List 0 is the global list that
// scanning and error handling consult; transport classes keep lists of
// their own under other keys.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

struct scsi_device;

// Quirk flags.
#define BLIST_NOLUN (1ull << 0)
#define BLIST_FORCELUN (1ull << 1)
#define BLIST_BORKEN (1ull << 2)
#define BLIST_KEY (1ull << 3)
#define BLIST_SINGLELUN (1ull << 4)
#define BLIST_NOTQ (1ull << 5)
#define BLIST_SPARSELUN (1ull << 6)
#define BLIST_MAX5LUN (1ull << 7)
#define BLIST_ISROM (1ull << 8)
#define BLIST_LARGELUN (1ull << 9)
#define BLIST_INQUIRY_36 (1ull << 10)
#define BLIST_NOSTARTONADD (1ull << 12)
#define BLIST_REPORTLUN2 (1ull << 17)
#define BLIST_NOREPORTLUN (1ull << 18)
#define BLIST_NOT_LOCKABLE (1ull << 19)
#define BLIST_NO_ULD_ATTACH (1ull << 20)
#define BLIST_SELECT_NO_ATN (1ull << 21)
#define BLIST_RETRY_HWERROR (1ull << 22)
#define BLIST_MAX_512 (1ull << 23)
#define BLIST_NO_DIF (1ull << 25)
#define BLIST_SKIP_VPD_PAGES (1ull << 26)
#define BLIST_TRY_VPD_PAGES (1ull << 28)
#define BLIST_NO_RSOC (1ull << 29)
#define BLIST_MAX_1024 (1ull << 30)
#define BLIST_UNMAP_LIMIT_WS (1ull << 31)
#define BLIST_RETRY_ITF (1ull << 32)
#define BLIST_RETRY_ASC_C1 (1ull << 33)
// The bits without a name: refused when an entry is added.
#define BLIST_UNUSED_MASK 0xfffffffc0901e800ull

// The list keys in use.
enum scsi_devinfo_key : int {
  SCSI_DEVINFO_GLOBAL = 0,
  SCSI_DEVINFO_SPI = 1,
};

struct scsi_dev_info_entry {
  struct list_head dev_info_list;
  char vendor[8];  // not terminated when full
  char model[16];
  u64 flags;
  bool compatible;  // NUL-padded, loose match; else blank-padded, exact
};

// 0, -EEXIST for a key in use, -ENOMEM.
int scsi_dev_info_add_list(int key, const char *name);
// 0, or -EINVAL when no list has the key.
int scsi_dev_info_remove_list(int key);
// 0 or a negative error.  A flag text, when given, is parsed in place of
// `flags`.  Compatible entries go to the tail, others to the head.
int scsi_dev_info_list_add_keyed(bool compatible, const char *vendor, const char *model, const char *strflags,
                                 u64 flags, int key);
// Entries of a text of vendor:model:flags triples, added to list 0.
int scsi_dev_info_list_add_str(char *dev_list);
// The first entry matching the 8-byte vendor and 16-byte model fields:
// -EINVAL when no list has the key, -ENOENT without a match.
struct scsi_dev_info_entry *scsi_dev_info_lookup(const char *vendor, const char *model, int key);
int scsi_dev_info_list_del_keyed(const char *vendor, const char *model, int key);
u64 scsi_get_device_flags_keyed(struct scsi_device *sdev, const unsigned char *vendor, const unsigned char *model,
                                int key);
static inline u64 scsi_get_global_device_flags(struct scsi_device *sdev, const unsigned char *vendor,
                                               const unsigned char *model) {
  return scsi_get_device_flags_keyed(sdev, vendor, model, SCSI_DEVINFO_GLOBAL);
}
// The name of a quirk bit, or null when it has none.
const char *scsi_devinfo_flag_name(unsigned int bit);
extern unsigned long long scsi_default_dev_flags;  // scsi_mod.default_dev_flags

// Start-up and shut-down; "scsi/device_info" needs the "scsi" proc directory.
int scsi_init_devinfo(void);
void scsi_exit_devinfo(void);
