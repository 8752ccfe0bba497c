// Scanning and the sysfs objects on the RAM LUN host: REPORT LUNS re-read
// for long lists, the INQUIRY passes, well-known LUNs, scsi_mod.scan=none;
// the device and host attribute files; VPD and mode-page queries; device
// blocking, quiescing, events and host removal during recovery.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../base/tests/device_fixture.h"
#include "ramlun_host.h"

using ramlun::inject;
using ramlun::outcome;

namespace {

struct fixture {
  ramlun::host *h = nullptr;
  explicit fixture(const ramlun::config &cfg, bool scan = true) {
    h = ramlun::create(cfg);
    if (h && scan) scsi_scan_host(h->shost);
  }
  ~fixture() {
    if (h) ramlun::destroy(h);
  }
  fixture(const fixture &) = delete;
  struct scsi_device *dev(u64 lun, unsigned int id = 0) { return ramlun::device(h, id, lun); }
  unsigned int host_no() const { return h->shost->host_no; }
};

unsigned int count_devices(struct scsi_host *host) {
  unsigned int n = 0;
  struct scsi_device *sdev;
  shost_for_each_device(sdev, host) n++;
  return n;
}

void t_report_luns_reread(struct ktest *t) {
  ramlun::config cfg;
  cfg.report_luns = 600;
  cfg.report_first = 1000;  // past the host's LUN bound: skipped with a warning
  static ktest_capture_buffer<8192> cap;  // too large for the kernel stack
  cap.start();
  fixture f(cfg);
  cap.stop();
  KT_ASSERT_TRUE(t, f.h != nullptr);
  KT_EXPECT_EQ(t, f.h->st.report_lun_lengths[0], 4096u);
  KT_EXPECT_EQ(t, f.h->st.report_lun_lengths[1], 4808u);
  KT_EXPECT_EQ(t, count_devices(f.h->shost), 8u);
  KT_EXPECT_TRUE(t, cap.has("lun1008 has a LUN larger than allowed by the host adapter"));
}

// A device whose list always claims more than was asked for: re-read three
// times at most, then only what the buffer holds is walked.
void t_report_luns_overclaim(struct ktest *t) {
  ramlun::config cfg;
  cfg.report_claims_more = true;
  fixture f(cfg);
  KT_ASSERT_TRUE(t, f.h != nullptr);
  static const unsigned int lengths[] = {4096, 4104, 4112, 4120};
  for (unsigned int i = 0; i < 4; i++) KT_EXPECT_EQ(t, f.h->st.report_lun_lengths[i], lengths[i]);
  KT_EXPECT_EQ(t, count_devices(f.h->shost), 8u);
}

// A SCSI-2 target is probed LUN by LUN (no REPORT LUNS), its devices carry
// the LUN in the CDB; cmd_per_lun above can_queue was lowered when the host was added.
void t_scsi2_sequential_scan(struct ktest *t) {
  ramlun::config cfg;
  cfg.ansi = 2;
  cfg.cmd_per_lun = 64;
  fixture f(cfg);
  KT_ASSERT_TRUE(t, f.h != nullptr);
  KT_EXPECT_EQ(t, f.h->shost->cmd_per_lun, 32);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[REPORT_LUNS], 0u);
  KT_EXPECT_EQ(t, count_devices(f.h->shost), 8u);
  struct scsi_device *sdev = f.dev(7);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  KT_EXPECT_EQ(t, sdev->scsi_level, 3);
  KT_EXPECT_TRUE(t, sdev->lun_in_cdb);
  KT_EXPECT_EQ(t, sdev->queue_depth, 32);
  scsi_device_put(sdev);
}

void t_inquiry_passes(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.inquiry_additional = 0x5b;
  fixture f(cfg);
  KT_ASSERT_TRUE(t, f.h != nullptr);
  KT_EXPECT_EQ(t, f.h->st.inquiry_lengths[0], 36u);
  KT_EXPECT_EQ(t, f.h->st.inquiry_lengths[1], 96u);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  KT_EXPECT_EQ(t, sdev->inquiry_len, 96u);
  scsi_device_put(sdev);
}

// An answer shorter than 36 bytes is taken as 36, the host saying so once.
void t_short_inquiry(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 2;
  cfg.inquiry_additional = 20;
  static ktest_capture_buffer<4096> cap;  // too large for the kernel stack
  cap.start();
  fixture f(cfg);
  cap.stop();
  KT_ASSERT_TRUE(t, f.h != nullptr);
  struct scsi_device *sdev = f.dev(1);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  KT_EXPECT_EQ(t, sdev->inquiry_len, 36u);
  char line[80];
  snprintf(line, sizeof(line), "host%u: scsi scan: INQUIRY result too short (25), using 36", f.host_no());
  KT_EXPECT_EQ(t, cap.count(line), 1u);
  scsi_device_put(sdev);
}

void t_well_known_lun_type(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.extra_wlun = 0xc101;
  cfg.max_lun = 0x10000;
  static ktest_capture_buffer<4096> cap;  // too large for the kernel stack
  cap.start();
  fixture f(cfg);
  cap.stop();
  struct scsi_device *sdev = f.dev(0xc101);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  KT_EXPECT_EQ(t, sdev->type, TYPE_WLUN);
  KT_EXPECT_TRUE(t, cap.has("scsi_add_lun: correcting incorrect peripheral device type 0x0 for W-LUN"));
  scsi_device_put(sdev);
}

void t_scan_none(struct ktest *t) {
  char saved[sizeof(scsi_scan_type)];
  memcpy(saved, scsi_scan_type, sizeof(saved));
  strcpy(scsi_scan_type, "none");
  ramlun::config cfg;
  fixture f(cfg);
  KT_EXPECT_EQ(t, count_devices(f.h->shost), 0u);
  KT_EXPECT_EQ(t, scsi_add_device(f.h->shost, 0, 0, 0), -ENODEV);
  memcpy(scsi_scan_type, saved, sizeof(saved));
  KT_EXPECT_EQ(t, scsi_add_device(f.h->shost, 0, 0, 0), 0);
  KT_EXPECT_EQ(t, count_devices(f.h->shost), 1u);
}

// Asynchronous scans of two hosts: nothing is published until each scan
// finishes; a synchronous scan waits for them.
void t_async_scans(struct ktest *t) {
  char saved[sizeof(scsi_scan_type)];
  memcpy(saved, scsi_scan_type, sizeof(saved));
  strcpy(scsi_scan_type, "async");
  ramlun::config cfg;
  cfg.luns = 2;
  fixture a(cfg, false), b(cfg, false);
  KT_ASSERT_TRUE(t, a.h && b.h);
  scsi_scan_host(a.h->shost);
  scsi_scan_host(b.h->shost);
  memcpy(scsi_scan_type, saved, sizeof(saved));
  scsi_complete_async_scans();
  mutex_lock(&a.h->shost->scan_mutex);  // the asynchronous part's end runs under it
  mutex_unlock(&a.h->shost->scan_mutex);
  mutex_lock(&b.h->shost->scan_mutex);
  mutex_unlock(&b.h->shost->scan_mutex);
  fixture *both[] = {&a, &b};
  for (fixture *f : both) {
    KT_EXPECT_FALSE(t, f->h->shost->async_scan);
    for (unsigned int lun = 0; lun < 2; lun++) {
      struct scsi_device *sdev = f->dev(lun);
      KT_EXPECT_TRUE(t, sdev && sdev->is_visible);
      if (sdev) scsi_device_put(sdev);
    }
  }
}

using device_fixture::sysfs_view;

void t_device_files(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 2;
  fixture f(cfg);
  sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  char dir[64], p[128];
  snprintf(dir, sizeof(dir), "bus/scsi/devices/%u:0:0:1", f.host_no());
  auto at = [&](const char *file) {
    snprintf(p, sizeof(p), "%s/%s", dir, file);
    return p;
  };
  struct row {
    const char *file, *text;
  };
  static const row rows[] = {
      {"vendor", "NOLVO   \n"},  {"model", "RAMLUN          \n"},
      {"rev", "0001\n"},          {"type", "0\n"},
      {"scsi_level", "6\n"},      {"state", "running\n"},
      {"modalias", "scsi:t-0x00\n"}, {"blacklist", ""},
      {"queue_depth", "4\n"},     {"eh_timeout", "10\n"},
      {"iocounterbits", "32\n"},  {"queue_type", "simple\n"},
      {"wwid", "naa.60112233445566778899aabbccddee01\n"},
  };
  for (const auto &r : rows) KT_EXPECT_STREQ(t, v.read(at(r.file)), r.text);
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, at("vpd_pg80")));
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, at("vpd_pg83")));
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, at("vpd_pg89")));
  // State: only "running" and "offline", each followed by a newline.
  KT_EXPECT_EQ(t, v.write(at("state"), "offline\n"), 8);
  KT_EXPECT_STREQ(t, v.read(at("state")), "offline\n");
  KT_EXPECT_EQ(t, v.write(at("state"), "running"), -EINVAL);
  KT_EXPECT_EQ(t, v.write(at("state"), "blocked\n"), -EINVAL);
  KT_EXPECT_EQ(t, v.write(at("state"), "running\n"), 8);
  KT_EXPECT_STREQ(t, v.read(at("state")), "running\n");
  // Times are set in seconds and kept in ticks; one whose ticks would wrap is refused.
  static const struct {
    const char *file, *text;
    int ret;
    const char *shown;
  } times[] = {
      {"timeout", "45\n", 3, "45\n"},          {"timeout", "50000000", -EINVAL, "45\n"},
      {"eh_timeout", "20\n", 3, "20\n"},       {"eh_timeout", "42949673", -EINVAL, "20\n"},
      {"eh_timeout", "42949672", 8, "42949672\n"},
  };
  for (const auto &r : times) {
    KT_EXPECT_EQ(t, v.write(at(r.file), r.text), r.ret);
    if (!KT_EXPECT_STREQ(t, v.read(at(r.file)), r.shown)) ktest_note("%s '%s'", r.file, r.text);
  }
  // Queue depth within 1 .. can_queue.
  KT_EXPECT_EQ(t, v.write(at("queue_depth"), "0x8"), 3);
  KT_EXPECT_STREQ(t, v.read(at("queue_depth")), "8\n");
  KT_EXPECT_EQ(t, v.write(at("queue_depth"), "33"), -EINVAL);
  KT_EXPECT_EQ(t, v.write(at("evt_media_change"), "2"), -EINVAL);
  KT_EXPECT_EQ(t, v.write(at("evt_media_change"), "1"), 1);
  KT_EXPECT_STREQ(t, v.read(at("evt_media_change")), "1\n");
  // Delete: gone; a second write finds the file gone.
  KT_EXPECT_EQ(t, v.write(at("delete"), "1"), 1);
  KT_EXPECT_FALSE(t, device_fixture::sys_exists(v.mnt, dir));
  KT_EXPECT_LT(t, v.write(at("delete"), "1"), 0);
  // The host's scan brings it back; a fourth field is refused.
  snprintf(p, sizeof(p), "class/scsi_host/host%u/scan", f.host_no());
  KT_EXPECT_EQ(t, v.write(p, "- - - -"), -EINVAL);
  KT_EXPECT_EQ(t, v.write(p, "00000000000 0"), -EINVAL);  // an 11-character channel is not split
  KT_EXPECT_EQ(t, v.write(p, "4294967296 0 0"), -EINVAL);  // past 32 bits, not channel 0
  KT_EXPECT_EQ(t, v.write(p, "- - -"), 5);
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, dir));
  KT_EXPECT_EQ(t, count_devices(f.h->shost), 2u);
}

void t_host_files(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  char p[128];
  auto at = [&](const char *file) {
    snprintf(p, sizeof(p), "class/scsi_host/host%u/%s", f.host_no(), file);
    return p;
  };
  struct row {
    const char *file, *text;
  };
  static const row rows[] = {
      {"proc_name", "ramlun\n"}, {"can_queue", "32\n"},   {"cmd_per_lun", "4\n"},
      {"state", "running\n"},    {"use_blk_mq", "1\n"},   {"host_busy", "0\n"},
      {"supported_mode", "Initiator\n"}, {"active_mode", "Initiator\n"}, {"eh_deadline", "off\n"},
      {"nr_hw_queues", "1\n"},
  };
  for (const auto &r : rows) KT_EXPECT_STREQ(t, v.read(at(r.file)), r.text);
  KT_EXPECT_EQ(t, v.write(at("eh_deadline"), "30"), 2);
  KT_EXPECT_STREQ(t, v.read(at("eh_deadline")), "30\n");
  KT_EXPECT_EQ(t, v.write(at("eh_deadline"), "off"), 3);
  KT_EXPECT_STREQ(t, v.read(at("eh_deadline")), "off\n");
  f.h->shost->shost_state = SHOST_RECOVERY;
  KT_EXPECT_EQ(t, v.write(at("eh_deadline"), "30"), -EBUSY);
  f.h->shost->shost_state = SHOST_RUNNING;
  // The reset word alone, newlines around it allowed; the driver has no reset hook.
  static const struct {
    const char *text;
    int ret;
  } resets[] = {
      {"adapter\n", -EOPNOTSUPP}, {"\nfirmware", -EOPNOTSUPP}, {"bogus", -EINVAL},
      {" adapter", -EINVAL},       {"adapter\n\n\n\nzzz", -EINVAL}, {"adapt", -EINVAL},
  };
  for (const auto &r : resets)
    if (!KT_EXPECT_EQ(t, v.write(at("host_reset"), r.text), r.ret)) ktest_note("host_reset '%s'", r.text);
  // The host is on the bus as "host%d" with its target below it.
  snprintf(p, sizeof(p), "bus/scsi/devices/host%u", f.host_no());
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, p));
  snprintf(p, sizeof(p), "bus/scsi/devices/target%u:0:0", f.host_no());
  KT_EXPECT_TRUE(t, device_fixture::sys_exists(v.mnt, p));
}

void t_queries(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  cfg.reject_mode_sense10 = true;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  KT_EXPECT_TRUE(t, sdev->vpd_pg0 && sdev->vpd_pg80 && sdev->vpd_pg83);
  KT_EXPECT_TRUE(t, sdev->vpd_pg89 == nullptr);
  unsigned char buf[300];
  KT_EXPECT_EQ(t, scsi_get_vpd_page(sdev, 0x80, buf, 64), 0);
  KT_EXPECT_EQ(t, buf[1], 0x80);
  KT_EXPECT_EQ(t, scsi_get_vpd_page(sdev, 0x89, buf, 64), -EINVAL);
  // MODE SENSE(10) refused: retried as MODE SENSE(6), which the device keeps.
  sdev->use_10_for_ms = true;
  struct scsi_mode_data data;
  KT_EXPECT_EQ(t, scsi_mode_sense(sdev, 0, 0x08, buf, 64, 10 * HZ, 3, &data, nullptr), 0);
  KT_EXPECT_FALSE(t, sdev->use_10_for_ms);
  KT_EXPECT_EQ(t, data.length, 24u);
  KT_EXPECT_EQ(t, data.header_length, 4);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[MODE_SENSE_10], 1u);
  KT_EXPECT_EQ(t, f.h->st.by_opcode[MODE_SENSE], 1u);
  // MODE SELECT(6) with 300 bytes: refused before anything is sent.
  unsigned int queued = f.h->st.queued;
  KT_EXPECT_EQ(t, scsi_mode_select(sdev, 1, 0, 0, buf, 300, 10 * HZ, 3, &data, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, f.h->st.queued, queued);
  KT_EXPECT_EQ(t, scsi_test_unit_ready(sdev, 10 * HZ, 3, nullptr), 0);
  KT_EXPECT_EQ(t, scsi_report_opcode(sdev, buf, 64, READ_16), 1);
  sdev->scsi_level = 3;
  queued = f.h->st.queued;
  KT_EXPECT_EQ(t, scsi_report_opcode(sdev, buf, 64, READ_16), -EINVAL);
  KT_EXPECT_EQ(t, f.h->st.queued, queued);
  sdev->scsi_level = 6;
  char id[64];
  KT_EXPECT_EQ(t, scsi_vpd_lun_id(sdev, id, sizeof(id)), 36);
  KT_EXPECT_STREQ(t, id, "naa.60112233445566778899aabbccddee00");
  KT_EXPECT_EQ(t, scsi_vpd_lun_id(sdev, id, 20), -EINVAL);
  scsi_device_put(sdev);
}

// The identifier page 0x83 gives, against pages made here: the lengths
// compared are designator lengths, a name string as long as the output
// is cut but keeps its priority, T10 vendor ids are escaped.
void t_vpd_lun_id_choice(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct desig {
    u8 type, len;
    const char *bytes;  // null: 0x60, then 0x11, 0x22 ...
  };
  struct row {
    const char *what;
    desig d[3];
    size_t out;
    const char *id;
  };
  static const row rows[] = {
      {"name string beats NAA 6", {{3, 16, nullptr}, {8, 20, "iqn.2027-01.nolvo:d0"}}, 64, "iqn.2027-01.nolvo:d0"},
      {"name string as long as the output", {{2, 8, "\x01\x02\x03\x04\x05\x06\x07\x08"},
                                             {8, 24, "iqn.2027-01.nolvo:disk01"}}, 24, "iqn.2027-01.nolvo:disk0"},
      {"longer name string: EUI-64 stays", {{2, 8, "\x01\x02\x03\x04\x05\x06\x07\x08"},
                                            {8, 25, "iqn.2027-01.nolvo:disk012"}}, 24, "eui.0102030405060708"},
      {"second T10 id of the same length", {{1, 6, "NOLVOa"}, {1, 6, "NOLVOb"}}, 64, "t10.NOLVOb"},
      {"T10 id escaped", {{1, 5, "AB\001C\n"}}, 64, "t10.AB\\001C\\n"},
  };
  struct scsi_vpd *orig = sdev->vpd_pg83;
  for (const row &r : rows) {
    auto *pg = (struct scsi_vpd *)kzalloc(sizeof(struct scsi_vpd) + 128, GFP_KERNEL);
    KT_ASSERT_TRUE(t, pg != nullptr);
    unsigned char *p = pg->data + 4;
    for (const desig &d : r.d) {
      if (!d.len) break;
      p[0] = 1, p[1] = d.type, p[3] = d.len;
      for (int i = 0; i < d.len; i++) p[4 + i] = d.bytes ? (u8)d.bytes[i] : i ? (u8)(i * 0x11) : 0x60;
      p += 4 + d.len;
    }
    pg->len = (int)(p - pg->data);
    pg->data[1] = 0x83, pg->data[3] = (u8)(pg->len - 4);
    sdev->vpd_pg83 = pg;
    char id[64];
    int n = scsi_vpd_lun_id(sdev, id, r.out);
    sdev->vpd_pg83 = orig;
    kfree(pg);
    bool ok = KT_EXPECT_EQ(t, n, (int)strlen(r.id));
    ok &= KT_EXPECT_STREQ(t, id, r.id);
    if (!ok) KT_FAIL(t, "row: %s", r.what);
  }
  scsi_device_put(sdev);
}

// TEST UNIT READY repeats after a unit attention once per retry, and not
// at all with none; MODE SELECT refuses a list its CDB cannot give the
// length of; MODE SENSE takes any good status, refuses a host error and
// asks for no more than its 6-byte CDB can carry.
void t_query_limits(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct tur_row {
    int retries;
    u16 attentions;
    unsigned int sent;
    bool good;
  };
  static const tur_row turs[] = {{2, 6, 3, false}, {0, 6, 1, false}, {-1, 6, 1, false}, {3, 2, 3, true}};
  for (const tur_row &r : turs) {
    inject in = {};
    in.opcode = TEST_UNIT_READY;
    in.kind = outcome::sense;
    in.key = UNIT_ATTENTION;
    in.asc = 0x28;
    in.lun = ~0u;
    in.count = r.attentions;
    ramlun::add_inject(f.h, in);
    unsigned int before = f.h->st.by_opcode[TEST_UNIT_READY];
    int res = scsi_test_unit_ready(sdev, 10 * HZ, r.retries, nullptr);
    bool ok = KT_EXPECT_EQ(t, f.h->st.by_opcode[TEST_UNIT_READY] - before, r.sent);
    ok &= KT_EXPECT_EQ(t, res == 0, r.good);
    if (!ok) KT_FAIL(t, "retries %d", r.retries);
    ramlun::clear_injects(f.h);
  }
  struct select_row {
    bool ten;
    int len;
    int ret;
  };
  static const select_row selects[] = {{false, 252, -EINVAL}, {false, 251, 0}, {true, 65528, -EINVAL}};
  auto *buf = (unsigned char *)kzalloc(65536, GFP_KERNEL);
  KT_ASSERT_TRUE(t, buf != nullptr);
  for (const select_row &r : selects) {
    struct scsi_mode_data data = {};
    sdev->use_10_for_ms = r.ten;
    unsigned int queued = f.h->st.queued;
    bool ok = KT_EXPECT_EQ(t, scsi_mode_select(sdev, 1, 0, 0, buf, r.len, 10 * HZ, 1, &data, nullptr), r.ret);
    ok &= KT_EXPECT_EQ(t, f.h->st.queued - queued, r.ret ? 0u : 1u);
    if (!ok) KT_FAIL(t, "mode select(%d) of %d bytes", r.ten ? 10 : 6, r.len);
  }
  sdev->use_10_for_ms = false;
  struct sense_row {
    outcome kind;
    u8 value;
    int ret;
  };
  static const sense_row senses[] = {{outcome::status, SAM_STAT_CONDITION_MET, 0}, {outcome::host_byte, DID_BAD_TARGET, -EIO}};
  for (const sense_row &r : senses) {
    inject in = {};
    in.opcode = MODE_SENSE;
    in.kind = r.kind;
    in.value = r.value;
    in.lun = ~0u;
    in.count = 4;
    ramlun::add_inject(f.h, in);
    struct scsi_mode_data data;
    KT_EXPECT_EQ(t, scsi_mode_sense(sdev, 0, 0x08, buf, 64, 10 * HZ, 0, &data, nullptr), r.ret);
    ramlun::clear_injects(f.h);
  }
  // MODE SENSE(6) asked for 256 bytes asks for the 255 its CDB can carry.
  struct scsi_mode_data data;
  KT_EXPECT_EQ(t, scsi_mode_sense(sdev, 0, 0x08, buf, 256, 10 * HZ, 0, &data, nullptr), 0);
  KT_EXPECT_EQ(t, data.length, 24u);
  kfree(buf);
  scsi_device_put(sdev);
}

void t_blocking(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    scsi_device_state start, blocked, unblock_to, end;
  };
  static const row rows[] = {
      {SDEV_CREATED, SDEV_CREATED_BLOCK, SDEV_RUNNING, SDEV_CREATED},
      {SDEV_CREATED, SDEV_CREATED_BLOCK, SDEV_TRANSPORT_OFFLINE, SDEV_TRANSPORT_OFFLINE},
      {SDEV_RUNNING, SDEV_BLOCK, SDEV_RUNNING, SDEV_RUNNING},
      {SDEV_OFFLINE, SDEV_BLOCK, SDEV_RUNNING, SDEV_RUNNING},
  };
  for (const auto &r : rows) {
    sdev->sdev_state = r.start;
    KT_EXPECT_EQ(t, scsi_internal_device_block_nowait(sdev), 0);
    KT_EXPECT_EQ(t, sdev->sdev_state, r.blocked);
    KT_EXPECT_TRUE(t, blk_queue_quiesced(sdev->request_queue));
    KT_EXPECT_EQ(t, scsi_internal_device_unblock_nowait(sdev, r.unblock_to), 0);
    KT_EXPECT_EQ(t, sdev->sdev_state, r.end);
    KT_EXPECT_FALSE(t, blk_queue_quiesced(sdev->request_queue));
  }
  // An offline device stays offline, but its queue runs again.
  sdev->sdev_state = SDEV_OFFLINE;
  blk_mq_quiesce_queue_nowait(sdev->request_queue);
  KT_EXPECT_EQ(t, scsi_internal_device_unblock_nowait(sdev, SDEV_RUNNING), 0);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_OFFLINE);
  KT_EXPECT_FALSE(t, blk_queue_quiesced(sdev->request_queue));
  KT_EXPECT_EQ(t, scsi_internal_device_unblock_nowait(sdev, SDEV_QUIESCE), -EINVAL);
  sdev->sdev_state = SDEV_RUNNING;
  // Quiesce twice from the same task; only power-management requests pass meanwhile.
  KT_EXPECT_EQ(t, scsi_device_quiesce(sdev), 0);
  KT_EXPECT_EQ(t, scsi_device_quiesce(sdev), 0);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_QUIESCE);
  unsigned char cdb[6] = {TEST_UNIT_READY};
  KT_EXPECT_EQ(t, __scsi_execute(sdev, cdb, DMA_NONE, nullptr, 0, nullptr, nullptr, 10 * HZ, 1, 0, RQF_PM, nullptr), 0);
  scsi_device_resume(sdev);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_RUNNING);
  KT_EXPECT_TRUE(t, sdev->quiesced_by == nullptr);
  // Host blocking walks every device.
  KT_EXPECT_EQ(t, scsi_host_block(sdev->host), 0);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_BLOCK);
  KT_EXPECT_EQ(t, scsi_host_unblock(sdev->host, SDEV_RUNNING), 0);
  KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_RUNNING);
  KT_EXPECT_EQ(t, scsi_test_unit_ready(sdev, 10 * HZ, 3, nullptr), 0);
  scsi_device_put(sdev);
}

void t_events_reach_user_space(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  fixture f(cfg);
  struct scsi_device *sdev = f.dev(0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct row {
    int type;
    const char *var;
  };
  static const row rows[] = {
      {SDEV_EVT_MEDIA_CHANGE, "SDEV_MEDIA_CHANGE=1"},
      {SDEV_EVT_POWER_ON_RESET_OCCURRED, "SDEV_UA=POWER_ON_RESET_OCCURRED"},
      {SDEV_EVT_LUN_CHANGE_REPORTED, "SDEV_UA=REPORTED_LUNS_DATA_HAS_CHANGED"},
      {42, nullptr},  // unknown: a change event without variables
  };
  for (const auto &r : rows) {
    device_fixture::listen_uevents();
    sdev_evt_send_simple(sdev, (enum scsi_device_event)r.type, GFP_KERNEL);
    flush_work(&sdev->event_work);
    device_fixture::stop_uevents();
    KT_EXPECT_EQ(t, device_fixture::uevents_seen, 1u);
    KT_EXPECT_TRUE(t, device_fixture::uevent_starts("change@"));
    if (r.var) KT_EXPECT_TRUE(t, device_fixture::uevent_has(r.var));
    for (const auto &other : rows)
      if (other.var && other.var != r.var) KT_EXPECT_FALSE(t, device_fixture::uevent_has(other.var));
  }
  sdev_disable_disk_events(sdev);
  sdev_enable_disk_events(sdev);
  KT_EXPECT_EQ(t, atomic_read(&sdev->disk_events_disable_depth), 0);
  sdev_enable_disk_events(sdev);  // without a disable: a warning, the depth stays
  KT_EXPECT_EQ(t, atomic_read(&sdev->disk_events_disable_depth), 0);
  scsi_device_put(sdev);
}

void t_device_get_and_host_removal_in_recovery(struct ktest *t) {
  ramlun::config cfg;
  cfg.luns = 1;
  ramlun::host *h = ramlun::create(cfg);
  KT_ASSERT_TRUE(t, h != nullptr);
  scsi_scan_host(h->shost);
  struct scsi_device *sdev = ramlun::device(h, 0, 0);
  KT_ASSERT_TRUE(t, sdev != nullptr);
  sdev->sdev_state = SDEV_CANCEL;
  KT_EXPECT_EQ(t, scsi_device_get(sdev), -ENXIO);
  KT_EXPECT_TRUE(t, scsi_device_lookup(h->shost, 0, 0, 0) == nullptr);
  sdev->sdev_state = SDEV_RUNNING;
  scsi_device_put(sdev);
  struct scsi_host *host = scsi_host_get(h->shost);
  KT_ASSERT_TRUE(t, host != nullptr);
  struct scsi_host *found = scsi_host_lookup(host->host_no);
  KT_EXPECT_TRUE(t, found == host);
  if (found) scsi_host_put(found);
  scsi_host_put(host);
  host->shost_state = SHOST_RECOVERY;
  scsi_remove_host(host);
  KT_EXPECT_EQ(t, host->shost_state, SHOST_DEL_RECOVERY);
  KT_EXPECT_EQ(t, count_devices(host), 0u);
  ramlun::destroy(h);  // a second removal finds nothing to do
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_report_luns_reread),     KTEST_CASE(t_report_luns_overclaim),
    KTEST_CASE(t_scsi2_sequential_scan),  KTEST_CASE(t_inquiry_passes),
    KTEST_CASE(t_well_known_lun_type),    KTEST_CASE(t_scan_none),        KTEST_CASE(t_short_inquiry),
    KTEST_CASE(t_async_scans),
    KTEST_CASE(t_device_files),           KTEST_CASE(t_host_files),
    KTEST_CASE(t_queries),                KTEST_CASE(t_vpd_lun_id_choice),
    KTEST_CASE(t_query_limits),           KTEST_CASE(t_blocking),
    KTEST_CASE(t_events_reach_user_space), KTEST_CASE(t_device_get_and_host_removal_in_recovery),
};

} // namespace

KTEST_SUITE(scsi_scan, cases);
