// The device-information lists: matching of built-in and text entries,
// text parsing, refused flags, keyed lists and the flags a device gets
// without a match.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/scsi.h"
#include "nolvo/scsi_devinfo.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

namespace {

// The raw INQUIRY fields: vendor padded to 8 bytes, model to 16.
struct fields {
  char vendor[8];
  char model[16];
  // Cuts the text at the field's width and writes no terminator: "HP" becomes HP and six blanks,
  // "LONGVENDOR" would become LONGVEND. The arrays are therefore fixed-width data, not C strings.
  fields(const char *v, const char *m) {
    memset(vendor, ' ', sizeof(vendor));
    memset(model, ' ', sizeof(model));
    memcpy(vendor, v, strnlen(v, sizeof(vendor)));
    memcpy(model, m, strnlen(m, sizeof(model)));
  }
};

// Folds both outcomes of a lookup into one signed value, the entry's flags on a hit or the
// negative errno on a miss, so a table row can hold either. Despite the name, `key` can pick
// another list; the global one is the default.
s64 global_flags(const char *v, const char *m, int key = SCSI_DEVINFO_GLOBAL) {
  fields f(v, m);
  struct scsi_dev_info_entry *e = scsi_dev_info_lookup(f.vendor, f.model, key);
  return IS_ERR(e) ? PTR_ERR(e) : (s64)e->flags;
}

void t_builtin_matches(struct ktest *t) {
  static const struct {
    const char *vendor, *model;
    s64 flags;
  } rows[] = {
      {" HP ", "OPEN-V", (s64)(BLIST_REPORTLUN2 | BLIST_TRY_VPD_PAGES)},  // vendor stripped, model prefix
      {"HP", "OPEN", -ENOENT},                                            // shorter than the prefix
      {"HPX", "OPEN-V", -ENOENT},                                         // vendor must match whole
      {"Promise", "VTrak E610f 2", (s64)(BLIST_SPARSELUN | BLIST_NO_RSOC)},
      {"Promise", "VTrak E310", (s64)BLIST_SPARSELUN},                    // empty model: any model
      {"", "Scanner 3000", (s64)BLIST_NOLUN},                             // blank vendor
      {"IOMEGA", "ZIP 100", (s64)(BLIST_NOLUN | BLIST_NOTQ)},
      {"Aashima", "IMAGERY 2400SP", (s64)BLIST_NOLUN},                    // the first row
      {"Zzyzx", "RocketStor 2000", (s64)BLIST_SPARSELUN},                 // the last row
      {"EMC", "SYMMETRIX", (s64)(BLIST_SPARSELUN | BLIST_LARGELUN | BLIST_REPORTLUN2 | BLIST_RETRY_ITF)},
      {"QEMU", "QEMU HARDDISK", -ENOENT},
  };
  // A failed comparison adds a note with the row's texts and the loop goes on, so one wrong row
  // does not hide the others.
  for (const auto &r : rows)
    if (!KT_EXPECT_EQ(t, global_flags(r.vendor, r.model), r.flags)) ktest_note("row %s/%s", r.vendor, r.model);
  // A key with no list behind it gives -EINVAL, distinct from the -ENOENT of a list that holds no
  // match.
  fields f("HP", "OPEN-V");
  KT_EXPECT_EQ(t, PTR_ERR(scsi_dev_info_lookup(f.vendor, f.model, 99)), -EINVAL);
}

// A text entry goes to the head of list 0 and matches only the exact,
// blank-padded fields; it is found before built-in row "IOMEGA"/"ZIP".
void t_text_entry_first(struct ktest *t) {
  char text[] = "IOMEGA:ZIP:0x20";
  KT_ASSERT_EQ(t, scsi_dev_info_list_add_str(text), 0);
  // The value tells which entry was found: 0x20 comes from the text entry, BLIST_NOLUN |
  // BLIST_NOTQ from the built-in row.
  KT_EXPECT_EQ(t, global_flags("IOMEGA", "ZIP"), (s64)0x20);
  KT_EXPECT_EQ(t, global_flags("IOMEGA", "ZIP 100"), (s64)(BLIST_NOLUN | BLIST_NOTQ));
  fields lead(" IOMEGA", "ZIP");  // not the raw bytes of the entry
  // The leading blank makes the raw vendor field differ from the text entry's, so the search
  // passes that entry by. The built-in comparison strips blanks and still matches, which
  // `compatible` confirms.
  struct scsi_dev_info_entry *e = scsi_dev_info_lookup(lead.vendor, lead.model, SCSI_DEVINFO_GLOBAL);
  KT_ASSERT_TRUE(t, !IS_ERR(e));
  KT_EXPECT_TRUE(t, e->compatible);
  fields f("IOMEGA", "ZIP");
  // The list outlives this test, so the entry has to go again; the lookup after it shows the
  // built-in row back in effect.
  KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed(f.vendor, f.model, SCSI_DEVINFO_GLOBAL), 0);
  KT_EXPECT_EQ(t, global_flags("IOMEGA", "ZIP"), (s64)(BLIST_NOLUN | BLIST_NOTQ));
}

void t_text_parsing(struct ktest *t) {
  static ktest_capture_buffer<2048> cap;
  // Entries before a bad one stay; the quoted form ends a flag text at a quote.
  char text[] = "TVEND1:TMODEL1:1,TVEND2:TMODEL2";
  cap.start();
  // The second item has no flags part. Parsing stops there with an error, and the message quotes
  // the missing part as ''.
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_str(text), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("scsi_dev_info_list_add_str: bad dev info string 'TVEND2' 'TMODEL2' ''"));
  KT_EXPECT_EQ(t, global_flags("TVEND1", "TMODEL1"), (s64)1);
  KT_EXPECT_EQ(t, global_flags("TVEND2", "TMODEL2"), (s64)-ENOENT);
  char quoted[] = "\"TVEND3:TMODEL3:0x10\"";
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_str(quoted), 0);
  KT_EXPECT_EQ(t, global_flags("TVEND3", "TMODEL3"), (s64)0x10);
  // A leading 0 selects octal, so the entry's flags are 020, that is 16, not 20.
  char octal[] = "TVEND4:TMODEL4:020";
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_str(octal), 0);
  KT_EXPECT_EQ(t, global_flags("TVEND4", "TMODEL4"), (s64)020);
  char junk[] = "TVEND5:TMODEL5:zz";
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_str(junk), -EINVAL);
  char empty[] = "";
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_str(empty), 0);
  static const char *const added[] = {"TVEND1", "TVEND3", "TVEND4"};
  for (const char *v : added) {
    char model[] = "TMODEL0";
    // Copies the digit across: v[5] of "TVEND3" replaces the last character of "TMODEL0" and gives
    // "TMODEL3".
    model[6] = v[5];
    fields f(v, model);
    KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed(f.vendor, f.model, SCSI_DEVINFO_GLOBAL), 0);
  }
  fields gone("TVEND1", "TMODEL1");
  KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed(gone.vendor, gone.model, SCSI_DEVINFO_GLOBAL), -ENOENT);
}

void t_refused_flags_and_keys(struct ktest *t) {
  static ktest_capture_buffer<2048> cap;
  constexpr int key = 77;
  // A list of its own keeps the entries below out of the global list. Adding the same key twice is
  // refused.
  KT_ASSERT_EQ(t, scsi_dev_info_add_list(key, "test list"), 0);
  KT_EXPECT_EQ(t, scsi_dev_info_add_list(key, "again"), -EEXIST);
  cap.start();
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(true, "VEND", "MODEL", nullptr, 0x800, key), -EINVAL);
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(true, "VEND", "MODEL", nullptr, 1ull << 34, key), -EINVAL);
  // A vendor that is too long only draws a warning. The entry is stored cut to 8 bytes, which is
  // why the lookup further down finds it as "LONGVEND", with "MODEL" matching as a prefix of
  // "MODEL X".
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(true, "LONGVENDOR", "MODEL", nullptr, BLIST_NOLUN, key), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("scsi_devinfo (VEND:MODEL): unsupported flags 0x800"));
  KT_EXPECT_TRUE(t, cap.has("unsupported flags 0x400000000"));
  KT_EXPECT_TRUE(t, cap.has("scsi_strcpy_devinfo: vendor string 'LONGVENDOR' is too long"));
  KT_EXPECT_EQ(t, global_flags("LONGVEND", "MODEL X", key), (s64)BLIST_NOLUN);
  KT_EXPECT_EQ(t, scsi_dev_info_list_add_keyed(true, "VEND", "MODEL", nullptr, 0, 1234), -EINVAL);
  // No match: 0 for a key other than 0, never the default flags.
  fields f("NOBODY", "NOTHING");
  unsigned long long saved = scsi_default_dev_flags;
  // A default that is not 0 makes the two unmatched lookups below differ: 0 for key 77, this value
  // for the global list.
  scsi_default_dev_flags = BLIST_NOREPORTLUN;
  auto *sdev = (struct scsi_device *)kzalloc(sizeof(struct scsi_device), GFP_KERNEL);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  const auto *v = (const unsigned char *)f.vendor, *m = (const unsigned char *)f.model;
  KT_EXPECT_EQ(t, scsi_get_device_flags_keyed(sdev, v, m, key), 0ull);
  KT_EXPECT_EQ(t, scsi_get_device_flags_keyed(sdev, v, m, SCSI_DEVINFO_GLOBAL), (u64)BLIST_NOREPORTLUN);
  // Flags already held by the device come before the global default when no entry matches.
  sdev->sdev_bflags = BLIST_NOTQ;
  KT_EXPECT_EQ(t, scsi_get_global_device_flags(sdev, v, m), (u64)BLIST_NOTQ);
  // A matching entry in turn comes before the device's own flags: the answer is BLIST_FORCELUN
  // although sdev_bflags still holds BLIST_NOTQ.
  fields hp("HP", "C1557A");
  KT_EXPECT_EQ(t, scsi_get_global_device_flags(sdev, (const unsigned char *)hp.vendor,
                                               (const unsigned char *)hp.model),
               (u64)BLIST_FORCELUN);
  scsi_default_dev_flags = saved;
  kfree(sdev);
  KT_EXPECT_EQ(t, scsi_dev_info_remove_list(key), 0);
  KT_EXPECT_EQ(t, scsi_dev_info_remove_list(key), -EINVAL);
  // Bit 11 is the 0x800 refused above; it has no name, and the answer is a null pointer rather
  // than a placeholder text.
  KT_EXPECT_TRUE(t, scsi_devinfo_flag_name(11) == nullptr);
  KT_EXPECT_EQ(t, strcmp(scsi_devinfo_flag_name(33), "RETRY_ASC_C1"), 0);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_builtin_matches),
    KTEST_CASE(t_text_entry_first),
    KTEST_CASE(t_text_parsing),
    KTEST_CASE(t_refused_flags_and_keys),
};

} // namespace

KTEST_SUITE(scsi_devinfo, cases);
