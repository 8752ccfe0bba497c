// The parallel SCSI transport class on the RAM LUN host with test transport
// operations (they record what they are told) and a bus model that garbles
// data while an agreement is faster than it carries: period texts in both
// directions, the messages, the agreement line, the target and host files,
// and domain validation's fall-back chain down to asynchronous, the wide
// test, the echo-buffer tests with a refusing device, and the release of a
// removed host.
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/scsi_devinfo.h"
#include "nolvo/scsi_transport_spi.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "../../base/tests/device_fixture.h"
#include "ramlun_host.h"

namespace {

// The bus model: synchronous transfers faster than `slowest_good` fail, and
// wide ones when `wide_bad`; information units fail when `iu_bad`.
struct bus_model {
  int slowest_good = 0;
  bool wide_bad = false;
  bool iu_bad = false;
  unsigned int sets = 0;
} bus;

bool garbles(struct scsi_device *sdev) {
  struct scsi_target *t = sdev->sdev_target;
  if (!t || !sdev->host->transportt || !spi_target(t)) return false;
  if (bus.wide_bad && spi_flag(t, SPI_WIDTH)) return true;
  if (spi_offset(t) <= 0) return false;
  if (bus.iu_bad && spi_flag(t, SPI_IU)) return true;
  return spi_period(t) < bus.slowest_good;
}

void set_period(struct scsi_target *t, int v) { spi_period(t) = v, bus.sets++; }
void set_offset(struct scsi_target *t, int v) { spi_offset(t) = v, bus.sets++; }
#define FLAG_SETTER(name, bit) \
  void set_##name(struct scsi_target *t, int v) { spi_set_flag(t, bit, v), bus.sets++; }
FLAG_SETTER(width, SPI_WIDTH)
FLAG_SETTER(iu, SPI_IU)
FLAG_SETTER(dt, SPI_DT)
FLAG_SETTER(qas, SPI_QAS)
FLAG_SETTER(wr_flow, SPI_WR_FLOW)
FLAG_SETTER(rd_strm, SPI_RD_STRM)
FLAG_SETTER(rti, SPI_RTI)
FLAG_SETTER(pcomp_en, SPI_PCOMP_EN)
int signalling_set;
void set_signalling(struct scsi_host *h, enum spi_signal_type s) { spi_signalling(h) = s, signalling_set = s; }

struct spi_transport_ops ops = [] {
  struct spi_transport_ops o = {};
  o.set_period = set_period;
  o.set_offset = set_offset;
  o.set_width = set_width;
  o.set_iu = set_iu;
  o.set_dt = set_dt;
  o.set_qas = set_qas;
  o.set_wr_flow = set_wr_flow;
  o.set_rd_strm = set_rd_strm;
  o.set_rti = set_rti;
  o.set_pcomp_en = set_pcomp_en;
  o.set_signalling = set_signalling;
  o.show_period = o.show_offset = o.show_width = o.show_iu = o.show_dt = o.show_qas = 1;
  return o;
}();

// One template for the suite: a template is released only with no class
// node left, and a device's may go after its host's removal returns.
struct scsi_transport_template *suite_template() {
  static struct scsi_transport_template *tt;
  if (!tt) tt = spi_attach_transport(&ops);
  return tt;
}

struct fixture {
  struct scsi_transport_template *tt;
  ramlun::host *h = nullptr;
  explicit fixture(ramlun::config cfg) {
    bus = bus_model{};
    tt = suite_template();
    cfg.transport = tt;
    cfg.luns = 1;
    cfg.inquiry_additional = 59;
    cfg.inquiry_byte7 = 0x32;           // sync, wide, command queueing
    if (!cfg.inquiry_byte56) cfg.inquiry_byte56 = 0x0f;  // ST and DT, QAS, IU
    cfg.garbles = garbles;
    h = tt ? ramlun::create(cfg) : nullptr;
    if (h) scsi_scan_host(h->shost);
  }
  ~fixture() {
    if (h) ramlun::destroy(h);
  }
  fixture(const fixture &) = delete;
  struct scsi_device *dev() { return ramlun::device(h, 0, 0); }
};

void t_period_texts(struct ktest *t) {
  struct row {
    int factor;
    const char *text;
  };
  static const row rows[] = {{7, "3.125"}, {8, "6.25"},  {9, "12.5"},     {10, "25"},       {11, "30.3"},
                             {12, "50"},   {25, "100"},  {13, "52"},      {6, "reserved"},  {256, "reserved"}};
  char buf[16];
  for (const row &r : rows) {
    spi_period_text(buf, sizeof(buf), r.factor);
    KT_EXPECT_STREQ(t, buf, r.text);
  }
  struct in {
    const char *text;
    int factor;
  };
  static const in ins[] = {{"3.125", 7}, {"6.25", 8}, {"12.5\n", 9}, {"25", 10}, {"30.3", 11}, {"50", 12},
                           {"3", 7},     {"26", 11},  {"100", 25},   {"1000", 250}, {"2000", 255}, {"1000001", 255},
                           {"99999999999", 255}, {"12.5004", -EINVAL},
                           {"x", -EINVAL}, {"", -EINVAL}};
  for (const in &r : ins) KT_EXPECT_EQ(t, spi_period_from_text(r.text), r.factor);
}

void t_messages(struct ktest *t) {
  unsigned char m[258] = {};
  KT_EXPECT_EQ(t, spi_populate_width_msg(m, 1), 4);
  KT_EXPECT_EQ(t, memcmp(m, "\x01\x02\x03\x01", 4), 0);
  KT_EXPECT_EQ(t, spi_populate_sync_msg(m, 10, 15), 5);
  KT_EXPECT_EQ(t, memcmp(m, "\x01\x03\x01\x0a\x0f", 5), 0);
  KT_EXPECT_EQ(t, spi_populate_ppr_msg(m, 8, 127, 1, 0x43), 8);
  KT_EXPECT_EQ(t, memcmp(m, "\x01\x06\x04\x08\x00\x7f\x01\x43", 8), 0);
  KT_EXPECT_EQ(t, spi_print_msg(m), 8);
  m[1] = 0;
  KT_EXPECT_EQ(t, spi_print_msg(m), 258);  // an extended length of 0 means 256
  m[0] = 0x20, m[1] = 0x05;
  KT_EXPECT_EQ(t, spi_print_msg(m), 2);
  m[0] = 0x80;
  KT_EXPECT_EQ(t, spi_print_msg(m), 1);
  m[0] = 0x30;
  KT_EXPECT_EQ(t, spi_print_msg(m), 1);
}

void t_agreement_line(struct ktest *t) {
  fixture f(ramlun::config{});
  KT_ASSERT_TRUE(t, f.h != nullptr);
  struct scsi_device *sdev = f.dev();
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct scsi_target *st = sdev->sdev_target;
  struct row {
    int period, offset;
    u16 flags;
    const char *line;
  };
  static const row rows[] = {
      {10, 15, SPI_WIDTH, "FAST-40 WIDE SCSI 80.0 MB/s ST (25 ns, offset 15)"},
      {12, 8, 0, "FAST-20 SCSI 20.0 MB/s ST (50 ns, offset 8)"},
      {8, 127, SPI_WIDTH | SPI_DT | SPI_IU | SPI_QAS | SPI_RD_STRM | SPI_RTI | SPI_WR_FLOW | SPI_PCOMP_EN,
       "FAST-160 WIDE SCSI 320.0 MB/s DT IU QAS RDSTRM RTI WRFLOW PCOMP (6.25 ns, offset 127)"},
      {25, 8, 0, "FAST-10 SCSI 10.0 MB/s ST (100 ns, offset 8)"},
      {10, 0, SPI_WIDTH, "wide asynchronous"},
  };
  for (const row &r : rows) {
    spi_period(st) = r.period;
    spi_offset(st) = r.offset;
    spi_target(st)->flags = r.flags;
    ktest_capture_buffer<512> cap;
    cap.start();
    spi_display_xfer_agreement(st);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(r.line));
  }
  scsi_device_put(sdev);
}

void t_files(struct ktest *t) {
  fixture f(ramlun::config{});
  KT_ASSERT_TRUE(t, f.h != nullptr);
  struct scsi_device *sdev = f.dev();
  KT_ASSERT_TRUE(t, sdev != nullptr);
  struct scsi_target *st = sdev->sdev_target;
  KT_EXPECT_TRUE(t, spi_support_sync(st) && spi_support_wide(st) && spi_support_dt(st));
  KT_EXPECT_EQ(t, spi_support_ius(st), 1);
  KT_EXPECT_EQ(t, spi_support_qas(st), 1);
  device_fixture::sysfs_view v;
  KT_ASSERT_TRUE(t, !IS_ERR(v.mnt));
  char dir[64], p[128];
  snprintf(dir, sizeof(dir), "class/spi_transport/target%u:0:0", f.h->shost->host_no);
  auto at = [&](const char *file) {
    snprintf(p, sizeof(p), "%s/%s", dir, file);
    return p;
  };
  KT_EXPECT_STREQ(t, v.read(at("max_offset")), "255\n");
  KT_EXPECT_EQ(t, v.write(at("min_period"), "25"), 2);
  KT_EXPECT_STREQ(t, v.read(at("min_period")), "25\n");
  KT_EXPECT_EQ(t, v.write(at("period"), "12.5"), 4);  // raised to the minimum
  KT_EXPECT_EQ(t, spi_period(st), 10);
  KT_EXPECT_STREQ(t, v.read(at("period")), "25\n");
  KT_EXPECT_EQ(t, v.write(at("max_offset"), "0x20"), 4);
  KT_EXPECT_EQ(t, v.write(at("offset"), "100"), 3);  // lowered to the maximum
  KT_EXPECT_STREQ(t, v.read(at("offset")), "32\n");
  KT_EXPECT_EQ(t, v.write(at("max_width"), "0"), 1);
  KT_EXPECT_EQ(t, v.write(at("width"), "1"), 1);
  KT_EXPECT_STREQ(t, v.read(at("width")), "0\n");
  // No hold_mcs setter and no show flag: the file has no mode bits at all.
  KT_EXPECT_LT(t, v.write(at("hold_mcs"), "1"), 0);
  snprintf(dir, sizeof(dir), "class/spi_host/host%u", f.h->shost->host_no);
  KT_EXPECT_STREQ(t, v.read(at("signalling")), "unknown\n");
  KT_EXPECT_EQ(t, v.write(at("signalling"), "LVD\n"), 4);
  KT_EXPECT_STREQ(t, v.read(at("signalling")), "LVD\n");
  KT_EXPECT_EQ(t, v.write(at("signalling"), "LVDX"), 4);  // unknown text: nothing changes
  KT_EXPECT_STREQ(t, v.read(at("signalling")), "LVD\n");
  KT_EXPECT_STREQ(t, v.read(at("host_width")), "narrow\n");
  KT_EXPECT_STREQ(t, v.read(at("hba_id")), "-1\n");
  scsi_device_put(sdev);
}

// Domain validation on buses of several qualities: what it ends with and
// what it said on the way.
void t_domain_validation(struct ktest *t) {
  struct row {
    int slowest_good;
    bool wide_bad, iu_bad;
    unsigned int echo_size;
    bool echo_refuse;
    u8 ansi, byte56;  // 0: the fixture's own
    int period, offset, width, iu;
    const char *said, *not_said;
  };
  static const row rows[] = {
      // A clean bus keeps the fastest agreement; the echo buffer carries the pattern.
      {0, false, false, 64, false, 0, 0, 8, 255, 1, 1, "Ending Domain Validation", "dropping back"},
      // Slower than FAST-80: IU off, QAS off, then one step at a time up to factor 10.
      {10, false, false, 0, false, 0, 0, 10, 255, 1, 0, "Domain Validation Disabling Quick Arbitration and Selection",
       "Asynchronous"},
      // Nothing synchronous works: the chain ends asynchronous.
      {1000, false, false, 0, false, 0, 0, -2, 0, 1, 0, "Domain Validation Failure, dropping back to Asynchronous", nullptr},
      // Wide transfers fail: narrow, and the period starts at 10.
      {0, true, false, 0, false, 0, 0, 10, 255, 0, 0, "Wide Transfers Fail", "dropping back"},
      // The device refuses echo writes with 0x24/0x00: the second pass skips them.
      {0, false, false, 64, true, 0, 0, 8, 255, 1, 1, "Domain Validation skipping write tests", "Write Buffer failure"},
      // A target without DT (a SCSI-2 device with ST clocking only) never writes the echo buffer.
      {0, false, false, 64, false, 2, 0x03, 8, 255, 1, 1, "Domain Validation skipping write tests", "dropping back"},
  };
  for (const row &r : rows) {
    ramlun::config cfg;
    cfg.echo_size = r.echo_size;
    cfg.echo_refuse = r.echo_refuse;
    if (r.ansi) cfg.ansi = r.ansi;
    cfg.inquiry_byte56 = r.byte56;
    fixture f(cfg);
    KT_ASSERT_TRUE(t, f.h != nullptr);
    struct scsi_device *sdev = f.dev();
    KT_ASSERT_TRUE(t, sdev != nullptr);
    struct scsi_target *st = sdev->sdev_target;
    spi_min_period(st) = 8;
    if (r.byte56) KT_EXPECT_FALSE(t, spi_support_dt(st));
    bus.slowest_good = r.slowest_good;
    bus.wide_bad = r.wide_bad;
    bus.iu_bad = r.iu_bad;
    ktest_capture_buffer<4096> cap;
    cap.start();
    spi_dv_device(sdev);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("Beginning Domain Validation"));
    KT_EXPECT_TRUE(t, cap.has("Ending Domain Validation"));
    KT_EXPECT_TRUE(t, cap.has(r.said));
    if (r.not_said) KT_EXPECT_FALSE(t, cap.has(r.not_said));
    if (r.period >= 0) KT_EXPECT_EQ(t, spi_period(st), r.period);
    KT_EXPECT_EQ(t, spi_offset(st), r.offset);
    KT_EXPECT_EQ(t, spi_flag(st, SPI_WIDTH), r.width);
    KT_EXPECT_EQ(t, spi_flag(st, SPI_IU), r.iu);
    KT_EXPECT_EQ(t, spi_flag(st, SPI_DV_DONE), 1);
    KT_EXPECT_EQ(t, (int)spi_target(st)->dv, 0);
    if (r.echo_size && !r.echo_refuse) {
      unsigned int echoes = r.byte56 ? 0u : 3u;  // the target without DT writes none
      KT_EXPECT_EQ(t, f.h->st.echo_writes, echoes);
      KT_EXPECT_EQ(t, f.h->st.echo_reads, echoes);
    }
    KT_EXPECT_EQ(t, sdev->sdev_state, SDEV_RUNNING);
    scsi_device_put(sdev);
  }
}

// List key 1: its built-in entries, and a listed device loses information units.
void t_devinfo_list(struct ktest *t) {
  struct scsi_dev_info_entry *e = scsi_dev_info_lookup("IBM     ", "ULTRIUM-TD3     ", SCSI_DEVINFO_SPI);
  KT_ASSERT_TRUE(t, !IS_ERR(e));
  KT_EXPECT_EQ(t, e->flags, 1ull);
  e = scsi_dev_info_lookup("HP      ", "Ultrium 3-SCSI  ", SCSI_DEVINFO_SPI);
  KT_EXPECT_TRUE(t, !IS_ERR(e));
  KT_ASSERT_EQ(t, scsi_dev_info_list_add_keyed(true, "NOLVO", "RAMLUN", nullptr, 1, SCSI_DEVINFO_SPI), 0);
  {
    ktest_capture_buffer<2048> c;
    c.start();
    fixture f(ramlun::config{});
    c.stop();
    KT_ASSERT_TRUE(t, f.h != nullptr);
    struct scsi_device *sdev = f.dev();
    KT_ASSERT_TRUE(t, sdev != nullptr);
    KT_EXPECT_EQ(t, spi_support_ius(sdev->sdev_target), 0);
    KT_EXPECT_EQ(t, spi_support_qas(sdev->sdev_target), 1);
    KT_EXPECT_TRUE(t, c.has("Information Units disabled by blacklist"));
    scsi_device_put(sdev);
  }
  KT_EXPECT_EQ(t, scsi_dev_info_list_del_keyed("NOLVO   ", "RAMLUN          ", SCSI_DEVINFO_SPI), 0);
}

// A removed host with transport nodes is released with its last
// reference: its number is free again (the lowest free number is handed out).
void t_removed_host_is_released(struct ktest *t) {
  unsigned int no;
  {
    fixture f(ramlun::config{});
    KT_ASSERT_TRUE(t, f.h != nullptr);
    no = f.h->shost->host_no;
  }
  static struct scsi_host_driver_ops plain = {};
  plain.can_queue = 1;
  struct scsi_host *got[64] = {};
  unsigned int n = 0, last = 0;
  while (n < ARRAY_SIZE(got)) {
    got[n] = scsi_host_alloc(&plain, 0);
    if (!got[n]) break;
    last = got[n++]->host_no;
    if (last >= no) break;
  }
  KT_EXPECT_EQ(t, last, no);
  while (n) scsi_host_put(got[--n]);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_devinfo_list), KTEST_CASE(t_removed_host_is_released),
    KTEST_CASE(t_period_texts), KTEST_CASE(t_messages),          KTEST_CASE(t_agreement_line),
    KTEST_CASE(t_files),        KTEST_CASE(t_domain_validation),
};

} // namespace

KTEST_SUITE(spi_transport, cases);
