// The SPI core on a test-build-only loopback controller: what a transfer
// sends comes back as what it receives, chip-select levels are recorded and
// a transfer may be left running so that completion or the time-out ends
// it.  Controllers and devices are numbered and named, set up and checked;
// messages are validated, split, run synchronously (in the caller, "spi_sync_immediate")
// and asynchronously, under the bus lock, with dummy buffers and DMA
// mapping; the statistics count them.  With the SSDT, a SpiSerialBus
// device below an ACPI controller becomes "spi-NLVS002:00".
// With "spi_test_boot" a controller "spi-boot" with one device is left
// registered for the user-space test of the files.
#include "nolvo/spi.h"
#include "nolvo/acpi_bus.h"
#include "nolvo/device.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/vmalloc.h"
#include "../spi_internal.h"
#include "../../gpio/tests/gpio_test_chip.h"
#include "nolvo/gpio_consumer.h"

namespace {

// ---- the loopback controller -------------------------------------------------------------------------

struct loopback {
  int transfers;
  u32 lens[16];
  u32 offsets[16];           // tx_buf - the first transfer's tx_buf, when both are set
  const void *tx_seen[16];   // the transmit buffers as the controller saw them
  unsigned int tx_nents[16]; // mapped transmit segments
  u32 tx_sg_bytes[16];       // and the bytes they cover
  bool leave_running;        // return 1 and never complete
  bool complete_later;       // return 1 and complete from a timer
  int cs_levels[32];
  int cs_changes;
  int setups;
  struct wheel_timer later;
  struct spi_controller *ctlr;
};

struct loopback *lb_of(struct spi_controller *ctlr) { return (struct loopback *)spi_controller_get_devdata(ctlr); }

void lb_drive_cs(struct spi_dev *spi, bool level) {
  struct loopback *lb = lb_of(spi->controller);
  if (lb->cs_changes < 32) lb->cs_levels[lb->cs_changes] = level;
  lb->cs_changes++;
}

void lb_complete(struct wheel_timer *t) {
  struct loopback *lb = container_of(t, struct loopback, later);
  spi_finalize_current_transfer(lb->ctlr);
}

int lb_run_transfer(struct spi_controller *ctlr, struct spi_dev *, struct spi_transfer *xfer) {
  struct loopback *lb = lb_of(ctlr);
  int i = lb->transfers++;
  if (i < 16) {
    lb->lens[i] = xfer->len;
    lb->tx_seen[i] = xfer->tx_buf;
    lb->tx_nents[i] = xfer->tx_sg.orig_nents;
    lb->tx_sg_bytes[i] = 0;
    struct scatterlist *sg;
    unsigned int k;
    for_each_sg(xfer->tx_sg.sgl, sg, xfer->tx_sg.orig_nents, k) lb->tx_sg_bytes[i] += sg->length;
  }
  if (xfer->rx_buf && xfer->tx_buf) memcpy(xfer->rx_buf, xfer->tx_buf, xfer->len);
  xfer->effective_speed_hz = xfer->speed_hz;
  if (lb->leave_running) return 1;
  if (lb->complete_later) {
    mod_timer(&lb->later, jiffies + 2);
    return 1;
  }
  return 0;
}

int lb_setup(struct spi_dev *) { return 0; }

struct platform_device *lb_parent;

struct spi_controller *new_loopback(s16 bus, u32 mode_bits, u16 flags = 0, u16 num_cs = 4) {
  struct spi_controller *ctlr = __spi_alloc_controller(&lb_parent->dev, sizeof(struct loopback), false);
  if (!ctlr) return nullptr;
  struct loopback *lb = lb_of(ctlr);
  lb->ctlr = ctlr;
  init_timer_key(&lb->later, lb_complete, 0, "spi-loopback", nullptr);
  ctlr->bus_num = bus;
  ctlr->mode_bits = mode_bits;
  ctlr->flags = flags;
  ctlr->num_chipselect = num_cs;
  ctlr->max_speed_hz = 50000000;
  ctlr->run_transfer = lb_run_transfer;
  ctlr->drive_cs = lb_drive_cs;
  ctlr->setup = lb_setup;
  return ctlr;
}

struct spi_dev *new_dev(struct spi_controller *ctlr, u8 cs, u32 mode = 0, u8 bpw = 0) {
  struct spi_dev *spi = spi_alloc_device(ctlr);
  if (!spi) return nullptr;
  spi->chip_select = cs;
  spi->mode = mode;
  spi->bits_per_word = bpw;
  strscpy(spi->modalias, "nlvspi-test", sizeof(spi->modalias));
  if (spi_add_device(spi)) {
    spi_dev_put(spi);
    return nullptr;
  }
  return spi;
}

ktest_capture_buffer<4096> cap;

int ensure_parent() {
  if (lb_parent) return 0;
  lb_parent = platform_device_register_simple("spi-loopback", -1, nullptr, 0);
  return IS_ERR(lb_parent) ? (int)PTR_ERR(lb_parent) : 0;
}

// ---- controllers and devices -------------------------------------------------------------------------

void t_bus_numbers_and_names(struct ktest *t) {
  KT_ASSERT_EQ(t, ensure_parent(), 0);
  struct spi_controller *a = new_loopback(7, 0), *b = new_loopback(7, 0), *c = new_loopback(-1, 0);
  KT_ASSERT_TRUE(t, a && b && c);
  KT_EXPECT_EQ(t, spi_register_controller(a), 0);
  KT_EXPECT_STREQ(t, dev_name(&a->dev), "spi7");
  cap.start();
  KT_EXPECT_EQ(t, spi_register_controller(b), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("couldn't get idr"));
  put_device(&b->dev);
  // A dynamic number is the lowest free one.
  KT_EXPECT_EQ(t, spi_register_controller(c), 0);
  struct spi_controller *probe = spi_busnum_to_master((u16)c->bus_num);
  KT_EXPECT_TRUE(t, probe == c);
  spi_controller_put(probe);
  char want[16];
  snprintf(want, sizeof(want), "spi%d", c->bus_num);
  KT_EXPECT_STREQ(t, dev_name(&c->dev), want);
  for (int n = 0; n < c->bus_num; n++) {
    struct spi_controller *other = spi_busnum_to_master((u16)n);
    KT_EXPECT_TRUE(t, other != nullptr);
    spi_controller_put(other);
  }
  // A controller without a way to run messages, or without a parent, is refused.
  struct spi_controller *d = new_loopback(-1, 0);
  d->run_transfer = nullptr;
  KT_EXPECT_EQ(t, spi_register_controller(d), -EINVAL);
  put_device(&d->dev);
  KT_EXPECT_TRUE(t, __spi_alloc_controller(nullptr, 0, false) == nullptr);

  // Devices: names, chip-select range and collisions.
  struct spi_dev *s1 = new_dev(a, 1);
  KT_ASSERT_TRUE(t, s1 != nullptr);
  KT_EXPECT_STREQ(t, dev_name(&s1->dev), "spi7.1");
  struct spi_dev *bad = spi_alloc_device(a);
  bad->chip_select = 4;
  cap.start();
  KT_EXPECT_EQ(t, spi_add_device(bad), -EINVAL);
  bad->chip_select = 1;
  KT_EXPECT_EQ(t, spi_add_device(bad), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("cs4 >= max 4"));
  KT_EXPECT_TRUE(t, cap.has("chipselect 1 already in use"));
  spi_dev_put(bad);
  spi_unregister_controller(a);
  spi_unregister_controller(c);
  // The number is free again.
  KT_EXPECT_TRUE(t, spi_busnum_to_master(7) == nullptr);
}

void t_setup_modes(struct ktest *t) {
  KT_ASSERT_EQ(t, ensure_parent(), 0);
  struct spi_controller *ctlr = new_loopback(-1, SPI_MODE_CPOL | SPI_MODE_CPHA | SPI_MODE_TX_DUAL);
  ctlr->bits_per_word_mask = (1u << 7) | (1u << 15) | (1u << 8);  // 8, 16 and 9 bits
  KT_ASSERT_EQ(t, spi_register_controller(ctlr), 0);
  struct spi_dev *spi = spi_alloc_device(ctlr);
  static const struct {
    u32 mode;
    u8 bpw;
    int rc;
    u32 mode_after;
    const char *msg;
  } cases[] = {
      {SPI_MODE_TX_QUAD | SPI_MODE_CPOL, 0, 0, SPI_MODE_CPOL, "ignoring unsupported mode bits 200"},
      {SPI_MODE_LSB_FIRST, 8, -EINVAL, SPI_MODE_LSB_FIRST, "unsupported mode bits 8"},
      {SPI_MODE_TX_DUAL | SPI_MODE_TX_QUAD, 8, -EINVAL, 0, "can not select dual and quad"},
      {SPI_MODE_3WIRE | SPI_MODE_TX_DUAL, 8, -EINVAL, 0, nullptr},
      {0, 33, -EINVAL, 0, nullptr},
      {0, 12, -EINVAL, 0, nullptr},
      {SPI_MODE_CS_WORD, 9, 0, SPI_MODE_CS_WORD, nullptr},
  };
  for (const auto &c : cases) {
    spi->mode = c.mode;
    spi->bits_per_word = c.bpw;
    spi->max_speed_hz = 0;
    cap.start();
    int rc = spi_setup(spi);
    cap.stop();
    KT_EXPECT_EQ(t, rc, c.rc);
    if (!c.rc) {
      KT_EXPECT_EQ(t, spi->mode, c.mode_after);
      KT_EXPECT_EQ(t, spi->bits_per_word, c.bpw ? c.bpw : 8);
      KT_EXPECT_EQ(t, spi->max_speed_hz, 50000000u);
    }
    if (c.msg) KT_EXPECT_TRUE(t, cap.has(c.msg));
  }
  spi_dev_put(spi);
  spi_unregister_controller(ctlr);
}

// ---- drivers and board records --------------------------------------------------------------------------

int probes, removes;
int test_probe(struct spi_dev *) {
  probes++;
  return 0;
}
int test_remove(struct spi_dev *) {
  removes++;
  return 0;
}
const struct spi_id_entry test_ids[] = {{"nlvspi-a", 1}, {"nlvspi-b", 2}, {"", 0}};
struct spi_driver_record test_driver = {test_ids, test_probe, test_remove, nullptr, {.name = "nlvspi-drv"}};

void t_board_records_and_binding(struct ktest *t) {
  KT_ASSERT_EQ(t, ensure_parent(), 0);
  probes = removes = 0;
  KT_ASSERT_EQ(t, __spi_register_driver(nullptr, &test_driver), 0);
  struct spi_board_record boards[2] = {
      {"nlvspi-b", nullptr, nullptr, nullptr, 5, 1000000, 9, 2, SPI_MODE_CPHA},
      {"", nullptr, nullptr, nullptr, 0, 0, 9, 3, 0},
  };
  memcpy(boards[1].modalias, "nlvspi-a-name-of-thirty-two-char", 32);  // no terminator in the room
  cap.start();
  KT_EXPECT_EQ(t, spi_add_board_records(boards, 2), 0);
  KT_EXPECT_EQ(t, spi_add_board_records(boards, 0), 0);
  // A controller registered later with that number picks the records up.
  struct spi_controller *ctlr = new_loopback(9, SPI_MODE_CPHA);
  KT_ASSERT_EQ(t, spi_register_controller(ctlr), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("WARNING"));  // the modalias of 32 characters
  struct device *d2 = bus_find_device_by_name(&spi_bus_type, nullptr, "spi9.2");
  struct device *d3 = bus_find_device_by_name(&spi_bus_type, nullptr, "spi9.3");
  KT_ASSERT_TRUE(t, d2 && d3);
  struct spi_dev *s2 = to_spi_dev(d2), *s3 = to_spi_dev(d3);
  KT_EXPECT_EQ(t, s2->irq, 5);
  KT_EXPECT_EQ(t, s2->mode, (u32)SPI_MODE_CPHA);
  KT_EXPECT_EQ(t, s2->max_speed_hz, 1000000u);
  KT_EXPECT_STREQ(t, s3->modalias, "nlvspi-a-name-of-thirty-two-cha");
  // Bound through the id table; the cut name matches no entry.
  KT_EXPECT_TRUE(t, s2->dev.driver == &test_driver.driver);
  KT_EXPECT_EQ(t, spi_get_device_id(s2)->driver_data, 2u);
  KT_EXPECT_TRUE(t, s3->dev.driver == nullptr);
  KT_EXPECT_TRUE(t, spi_get_device_id(s3) == nullptr);
  // An override names the one driver that may bind.
  const char over[] = "nlvspi-drv\n";
  KT_EXPECT_EQ(t, driver_set_override(&s3->dev, &s3->driver_override, over, sizeof(over) - 1), 0);
  KT_EXPECT_STREQ(t, s3->driver_override, "nlvspi-drv");
  KT_EXPECT_EQ(t, device_attach(&s3->dev), 1);
  KT_EXPECT_TRUE(t, s3->dev.driver == &test_driver.driver);
  KT_EXPECT_EQ(t, probes, 2);
  put_device(d2);
  put_device(d3);
  spi_unregister_controller(ctlr);
  KT_EXPECT_EQ(t, removes, 2);
  spi_unregister_driver(&test_driver);
}

// ---- messages --------------------------------------------------------------------------------------

struct rig {
  struct spi_controller *ctlr;
  struct spi_dev *spi;
  struct loopback *lb;
  explicit rig(u32 mode_bits = SPI_MODE_CS_HIGH, u16 flags = 0, u32 dev_mode = 0, u8 bpw = 8) {
    ctlr = ensure_parent() ? nullptr : new_loopback(-1, mode_bits, flags);
    if (ctlr && spi_register_controller(ctlr)) {
      put_device(&ctlr->dev);
      ctlr = nullptr;
    }
    spi = ctlr ? new_dev(ctlr, 0, dev_mode, bpw) : nullptr;
    lb = ctlr ? lb_of(ctlr) : nullptr;
  }
  ~rig() {
    if (ctlr) spi_unregister_controller(ctlr);
  }
  explicit operator bool() const { return spi != nullptr; }
};

struct one_msg {
  struct spi_msg m;
  struct spi_transfer x[4];
  one_msg() {
    spi_message_init(&m);
    memset(x, 0, sizeof(x));
  }
  one_msg &add(const void *tx, void *rx, u32 len, u8 bpw = 0) {
    for (auto &xf : x)
      if (!xf.len && !xf.tx_buf && !xf.rx_buf) {
        xf.tx_buf = tx;
        xf.rx_buf = rx;
        xf.len = len;
        xf.bits_per_word = bpw;
        spi_message_add_tail(&xf, &m);
        break;
      }
    return *this;
  }
};

void t_validation(struct ktest *t) {
  rig r(SPI_MODE_CS_HIGH, SPI_CF_HALF_DUPLEX);
  KT_ASSERT_TRUE(t, r);
  r.ctlr->bits_per_word_mask = (1u << 7) | (1u << 8) | (1u << 15) | (1u << 16);
  u8 buf[8] = {}, in[8];
  {
    one_msg e;
    KT_EXPECT_EQ(t, spi_sync(r.spi, &e.m), -EINVAL);
    KT_EXPECT_EQ(t, spi_async(r.spi, &e.m), -EINVAL);
    KT_EXPECT_EQ(t, spi_async_locked(r.spi, &e.m), -EINVAL);
  }
  static const struct {
    u8 bpw;
    u32 len;
    bool rx_too;
    int rc;
  } cases[] = {
      {16, 3, false, -EINVAL}, {9, 2, false, 0}, {17, 6, false, -EINVAL},
      {17, 8, false, 0},       {12, 2, false, -EINVAL}, {8, 2, true, -EINVAL},  // both buffers, half duplex
  };
  for (const auto &c : cases) {
    one_msg m;
    m.add(buf, c.rx_too ? in : nullptr, c.len, c.bpw);
    KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), c.rc);
  }
  // Two lines need a dual or quad device; the speed comes down to the controller's.
  one_msg m;
  m.add(buf, nullptr, 2);
  spi_xfer_set_tx_nbits(&m.x[0], 2);
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), -EINVAL);
  one_msg f;
  f.add(buf, nullptr, 2);
  f.x[0].speed_hz = 90000000;
  KT_EXPECT_EQ(t, spi_sync(r.spi, &f.m), 0);
  KT_EXPECT_EQ(t, f.x[0].speed_hz, 50000000u);
  KT_EXPECT_EQ(t, f.m.frame_length, 2u);
  KT_EXPECT_EQ(t, spi_xfer_tx_nbits(&f.x[0]), 1u);
}

u64 stat_u64(struct device *dev, const char *name) {
  // Reads through the files' own show routine.
  const struct sysfs_attribute_group *g = &spi_statistics_group;
  for (struct sysfs_attribute **a = g->attrs; *a; a++) {
    if (strcmp((*a)->name, name)) continue;
    struct device_attribute_file *f = container_of(*a, struct device_attribute_file, attr);
    char *buf = (char *)get_zeroed_page(GFP_KERNEL);  // a file's page
    if (!buf) return ~3ull;
    u64 v = 0;
    if (f->show(dev, f, buf) <= 0)
      v = ~0ull;
    else if (strchr(buf, '\n'))
      v = ~1ull;  // no newline follows the number
    else
      for (char *p = buf; *p >= '0' && *p <= '9'; p++) v = v * 10 + (u64)(*p - '0');
    free_page((unsigned long)buf);
    return v;
  }
  return ~2ull;
}

void t_sync_statistics_and_loopback(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r);
  u8 *big = (u8 *)kzalloc(65536, GFP_KERNEL);
  KT_ASSERT_TRUE(t, big != nullptr);
  u8 out[3] = {1, 2, 3}, in[3] = {};
  one_msg m;
  m.add(out, in, 3).add(big, nullptr, 65536).add(out, nullptr, 1);
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), 0);
  KT_EXPECT_MEMEQ(t, in, out, 3);
  KT_EXPECT_EQ(t, m.m.actual_length, 65540u);
  KT_EXPECT_EQ(t, m.m.status, 0);
  struct device *both[] = {&r.ctlr->dev, &r.spi->dev};
  for (struct device *dev : both) {
    KT_EXPECT_EQ(t, stat_u64(dev, "messages"), 1ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "transfers"), 3ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "spi_sync"), 1ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "spi_sync_immediate"), 1ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "bytes"), 65540ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "bytes_tx"), 65540ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "bytes_rx"), 3ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "transfer_bytes_histo_0-1"), 1ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "transfer_bytes_histo_2-3"), 1ull);
    KT_EXPECT_EQ(t, stat_u64(dev, "transfer_bytes_histo_65536+"), 1ull);
  }
  kfree(big);
  // spi_write_then_read: the shared buffer or, when it is busy or too small, one of its own.
  u8 cmd[40], reply[30];
  for (int i = 0; i < 40; i++) cmd[i] = (u8)(i + 1);
  KT_EXPECT_EQ(t, spi_write_then_read(r.spi, cmd, 10, reply, 10), 0);
  KT_EXPECT_EQ(t, spi_write_then_read(r.spi, cmd, 40, reply, 30), 0);
  mutex_lock(&spi_small_buf_mutex);
  KT_EXPECT_EQ(t, spi_write_then_read(r.spi, cmd, 10, reply, 10), 0);
  mutex_unlock(&spi_small_buf_mutex);
  KT_EXPECT_EQ(t, stat_u64(&r.spi->dev, "messages"), 4ull);
  KT_EXPECT_EQ(t, stat_u64(&r.spi->dev, "bytes_tx"), 65540ull + 60);
}

struct async_done {
  struct completion c;
  int calls;
};
void on_done(void *ctx) {
  struct async_done *d = (struct async_done *)ctx;
  d->calls++;
  complete(&d->c);
}

void t_async_bus_lock_and_completion(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r);
  r.lb->complete_later = true;
  u8 out[4] = {9, 8, 7, 6}, in[4] = {};
  struct async_done d = {};
  init_completion(&d.c);
  one_msg m;
  m.add(out, in, 4);
  m.m.complete = on_done;
  m.m.context = &d;
  spi_bus_lock(r.ctlr);
  KT_EXPECT_EQ(t, spi_async(r.spi, &m.m), -EBUSY);
  KT_EXPECT_EQ(t, spi_async_locked(r.spi, &m.m), 0);
  KT_EXPECT_EQ(t, m.m.status, -EINPROGRESS);
  KT_EXPECT_TRUE(t, wait_for_completion_timeout(&d.c, HZ * 5) > 0);
  spi_bus_unlock(r.ctlr);
  KT_EXPECT_EQ(t, m.m.status, 0);
  KT_EXPECT_EQ(t, d.calls, 1);
  KT_EXPECT_MEMEQ(t, in, out, 4);
  KT_EXPECT_EQ(t, stat_u64(&r.spi->dev, "spi_async"), 1ull);
  // A transfer left running ends at its time-out: 2 × 8000 × 1 / speed + 200 ms.
  r.lb->complete_later = false;
  r.lb->leave_running = true;
  one_msg s;
  s.add(out, nullptr, 1);
  s.x[0].speed_hz = 10000000;
  cap.start();
  unsigned long t0 = jiffies;
  KT_EXPECT_EQ(t, spi_sync(r.spi, &s.m), -ETIMEDOUT);
  unsigned long waited = jiffies - t0;
  cap.stop();
  KT_EXPECT_GE(t, waited, __msecs_to_jiffies(200));
  KT_EXPECT_TRUE(t, cap.has("SPI transfer timed out"));
  KT_EXPECT_EQ(t, stat_u64(&r.spi->dev, "timedout"), 1ull);
}

void t_split_and_restore(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r);
  u8 out[10];
  one_msg m;
  m.add(out, nullptr, 10);
  m.m.spi = r.spi;
  KT_EXPECT_EQ(t, spi_split_transfers_maxsize(r.ctlr, &m.m, 4, GFP_KERNEL), 0);
  u32 lens[3] = {}, offs[3] = {};
  int n = 0;
  struct spi_transfer *x;
  list_for_each_entry(x, &m.m.transfers, transfer_list) {
    if (n < 3) {
      lens[n] = x->len;
      offs[n] = (u32)((const u8 *)x->tx_buf - out);
    }
    n++;
  }
  KT_EXPECT_EQ(t, n, 3);
  KT_EXPECT_EQ(t, lens[0], 4u);
  KT_EXPECT_EQ(t, lens[1], 4u);
  KT_EXPECT_EQ(t, lens[2], 2u);
  KT_EXPECT_EQ(t, offs[1], 4u);
  KT_EXPECT_EQ(t, offs[2], 8u);
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), 0);
  KT_EXPECT_EQ(t, r.lb->transfers, 3);
  // Finalising released the split: the one 10-byte transfer is back.
  KT_EXPECT_TRUE(t, list_is_singular(&m.m.transfers));
  KT_EXPECT_TRUE(t, list_first_entry(&m.m.transfers, struct spi_transfer, transfer_list) == &m.x[0]);
  KT_EXPECT_EQ(t, m.x[0].len, 10u);
  KT_EXPECT_EQ(t, stat_u64(&r.ctlr->dev, "transfers_split_maxsize"), 1ull);
  // Removing more transfers than there are puts them back.
  one_msg two;
  two.add(out, nullptr, 1);
  two.m.spi = r.spi;
  cap.start();
  KT_EXPECT_EQ(t, PTR_ERR(spi_replace_transfers(&two.m, &two.x[0], 2, 1, nullptr, 0, GFP_KERNEL)), (long)-EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("requested to remove more spi_transfers than are available"));
  KT_EXPECT_TRUE(t, list_is_singular(&two.m.transfers));
}

void t_delays_and_chip_select(struct ktest *t) {
  struct spi_transfer x = {};
  static const struct {
    struct spi_delay_spec d;
    u32 speed, eff;
    int ns;
  } delays[] = {
      {{0, SPI_DELAY_UNIT_USECS, 0}, 0, 0, 0},       {{7, SPI_DELAY_UNIT_NSECS, 0}, 0, 0, 7},
      {{3, SPI_DELAY_UNIT_USECS, 0}, 0, 0, 3000},    {{2, SPI_DELAY_UNIT_SCK, 0}, 0, 0, -EINVAL},
      {{2, SPI_DELAY_UNIT_SCK, 0}, 2000000, 0, 2000}, {{2, SPI_DELAY_UNIT_SCK, 0}, 0, 3000000, 668},
      {{1, 3, 0}, 0, 0, -EINVAL},
  };
  for (const auto &c : delays) {
    x.speed_hz = c.speed;
    x.effective_speed_hz = c.eff;
    KT_EXPECT_EQ(t, spi_delay_to_ns(&c.d, &x), c.ns);
  }
  KT_EXPECT_EQ(t, spi_delay_to_ns(&delays[3].d, nullptr), -EINVAL);
  KT_EXPECT_EQ(t, spi_delay_exec(nullptr, nullptr), -EINVAL);

  rig r(SPI_MODE_CS_HIGH, 0, SPI_MODE_CS_HIGH);
  KT_ASSERT_TRUE(t, r);
  struct spi_delay_spec sck = {1, SPI_DELAY_UNIT_SCK, 0};
  cap.start();
  KT_EXPECT_EQ(t, spi_set_cs_timing(r.spi, &sck, nullptr, nullptr), -ENOTSUPP);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Clock-cycle delays for CS not supported in SW mode"));
  // An active-high device is driven high when selected; a second activation does nothing unless forced.
  r.lb->cs_changes = 0;
  spi_drive_chip_select(r.spi, true, false);
  spi_drive_chip_select(r.spi, true, false);
  KT_EXPECT_EQ(t, r.lb->cs_changes, 1);
  KT_EXPECT_EQ(t, r.lb->cs_levels[0], 1);
  spi_drive_chip_select(r.spi, true, true);
  KT_EXPECT_EQ(t, r.lb->cs_changes, 2);
  spi_drive_chip_select(r.spi, false, false);
  KT_EXPECT_EQ(t, r.lb->cs_levels[2], 0);
  // A chip-select change between transfers toggles it; on the last one it stays selected.
  u8 out[2] = {};
  one_msg m;
  m.add(out, nullptr, 1).add(out, nullptr, 1);
  m.x[0].xfer_flags |= SPI_XFER_CS_CHANGE;
  m.x[1].xfer_flags |= SPI_XFER_CS_CHANGE;
  r.lb->cs_changes = 0;
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), 0);
  KT_EXPECT_EQ(t, r.lb->cs_changes, 3);  // on, off, on: left selected
  KT_EXPECT_EQ(t, r.lb->cs_levels[2], 1);
  KT_EXPECT_TRUE(t, r.ctlr->last_cs_enable);
}

bool tx_dma_ok(struct spi_controller *, struct spi_dev *, struct spi_transfer *x) { return x->tx_buf != nullptr; }

void t_dummy_buffers_and_mapping(struct ktest *t) {
  rig r(SPI_MODE_CS_HIGH, SPI_CF_MUST_TX);
  KT_ASSERT_TRUE(t, r);
  u8 in[16];
  memset(in, 0xee, sizeof(in));
  one_msg m;
  m.add(nullptr, in, 16);
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), 0);
  // The receive-only transfer sent the zeroed dummy, which came back; it is gone from the transfer after.
  KT_EXPECT_TRUE(t, r.lb->tx_seen[0] != nullptr);
  u8 zero[16] = {};
  KT_EXPECT_MEMEQ(t, in, zero, 16);
  KT_EXPECT_TRUE(t, m.x[0].tx_buf == nullptr);
  KT_EXPECT_EQ(t, stat_u64(&r.spi->dev, "bytes_tx"), 0ull);

  // DMA mapping: a vmalloc buffer goes page by page, a linear one by the largest segment.
  r.ctlr->can_dma = tx_dma_ok;
  r.ctlr->max_dma_len = 4096;
  u8 *vbuf = (u8 *)vmalloc(3 * 4096);
  u8 *lbuf = (u8 *)kmalloc(10000, GFP_KERNEL);
  KT_ASSERT_TRUE(t, vbuf && lbuf);
  memset(vbuf, 1, 3 * 4096);
  memset(lbuf, 2, 10000);
  one_msg d;
  d.add(vbuf + 100, nullptr, 2 * 4096).add(lbuf, nullptr, 10000);
  r.lb->transfers = 0;
  KT_EXPECT_EQ(t, spi_sync(r.spi, &d.m), 0);
  KT_EXPECT_EQ(t, r.lb->tx_nents[0], 3u);
  KT_EXPECT_EQ(t, r.lb->tx_nents[1], 3u);
  KT_EXPECT_EQ(t, d.x[0].tx_sg.orig_nents, 0u);  // unmapped at the end
  KT_EXPECT_FALSE(t, r.ctlr->cur_msg_mapped);

  // A segment limit below the page: segments stop at the limit and at every
  // page end, and together they cover the whole buffer.
  static const struct {
    unsigned int limit, offset, len, nents;
  } segs[] = {
      {3000, 0, 8192, 4},     // 3000 + 1096 in each page
      {2048, 3000, 3144, 2},  // 1096 up to the page end, then 2048
      {4096, 100, 8192, 3},
  };
  for (const auto &c : segs) {
    lb_parent->dma_parameters.max_segment_size = c.limit;
    one_msg s;
    s.add(vbuf + c.offset, nullptr, c.len);
    r.lb->transfers = 0;
    KT_EXPECT_EQ(t, spi_sync(r.spi, &s.m), 0);
    KT_EXPECT_EQ(t, r.lb->tx_nents[0], c.nents);
    KT_EXPECT_EQ(t, r.lb->tx_sg_bytes[0], c.len);
  }
  lb_parent->dma_parameters.max_segment_size = 0;

  // A buffer that cannot be mapped ends the message, and the transfers
  // mapped before it are unmapped again.
  one_msg bad;
  bad.add(lbuf, nullptr, 16).add((const void *)0xbfff0000ul, nullptr, 16);
  r.lb->transfers = 0;
  KT_EXPECT_EQ(t, spi_sync(r.spi, &bad.m), -EINVAL);
  KT_EXPECT_EQ(t, r.lb->transfers, 0);
  KT_EXPECT_EQ(t, bad.x[0].tx_sg.orig_nents, 0u);
  KT_EXPECT_FALSE(t, r.ctlr->cur_msg_mapped);
  vfree(vbuf);
  kfree(lbuf);
}

void t_queue_states(struct ktest *t) {
  rig r;
  KT_ASSERT_TRUE(t, r);
  KT_EXPECT_TRUE(t, r.ctlr->queued);
  cap.start();
  KT_EXPECT_EQ(t, spi_controller_resume(r.ctlr), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("queue restart failed"));
  KT_EXPECT_EQ(t, spi_controller_suspend(r.ctlr), 0);
  u8 out[1] = {};
  one_msg m;
  m.add(out, nullptr, 1);
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), -ESHUTDOWN);
  KT_EXPECT_EQ(t, spi_controller_resume(r.ctlr), 0);
  KT_EXPECT_EQ(t, spi_sync(r.spi, &m.m), 0);
}

// Chip selects on GPIO lines: the "cs" lines of the controller's device (named "%s CS%d"),
// driven by their logical value (an active-low line goes low when selected), with
// SPI_CF_GPIO_SS also the native drive_cs; a legacy number is driven raw.
void t_gpio_chip_selects(struct ktest *t) {
  static struct gpio_test_chip chip;
  memset(&chip, 0, sizeof(chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&chip, "spi-cs-chip", 8, -1, nullptr), 0);
  struct platform_device *pdev = platform_device_register_simple("spi-gpiocs", -1, nullptr, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(pdev));
  static const struct gpio_lookup_entry entries[] = {
      {"spi-cs-chip", 2, "cs", 0, 0}, {"spi-cs-chip", 3, "cs", 1, GPIO_LOOKUP_ACTIVE_LOW}, {}};
  static struct gpio_lookup_table table = {{}, "spi-gpiocs", entries};
  gpiod_add_lookup_table(&table);
  struct spi_controller *ctlr = __spi_alloc_controller(&pdev->dev, sizeof(struct loopback), false);
  KT_ASSERT_TRUE(t, ctlr != nullptr);
  lb_of(ctlr)->ctlr = ctlr;
  ctlr->run_transfer = lb_run_transfer;
  ctlr->drive_cs = lb_drive_cs;
  ctlr->use_gpio_descriptors = true;
  ctlr->flags = SPI_CF_GPIO_SS;
  KT_ASSERT_EQ(t, spi_register_controller(ctlr), 0);
  KT_EXPECT_EQ(t, ctlr->num_chipselect, 2);
  KT_EXPECT_TRUE(t, ctlr->mode_bits & SPI_MODE_CS_HIGH);
  KT_ASSERT_TRUE(t, ctlr->cs_gpiods && ctlr->cs_gpiods[0] && ctlr->cs_gpiods[1]);
  char want[32];
  snprintf(want, sizeof(want), "%s CS1", dev_name(&ctlr->dev));
  KT_EXPECT_STREQ(t, ctlr->cs_gpiods[1]->label, want);
  struct spi_dev *spi = new_dev(ctlr, 1);
  KT_ASSERT_TRUE(t, spi && spi->cs_gpiod == ctlr->cs_gpiods[1]);
  struct loopback *lb = lb_of(ctlr);
  lb->cs_changes = 0;
  u8 out[2] = {};
  one_msg m;
  m.add(out, nullptr, 2);
  spi_drive_chip_select(spi, false, true);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 3), 1);  // deselected: the active-low line is high
  unsigned int before = chip.changes[3];
  KT_EXPECT_EQ(t, spi_sync(spi, &m.m), 0);
  KT_EXPECT_EQ(t, chip.changes[3] - before, 2u);  // low while the message ran, high again
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 3), 1);
  KT_EXPECT_GE(t, lb->cs_changes, 2);  // SPI_CF_GPIO_SS: the native line follows too
  spi_unregister_controller(ctlr);
  gpiod_remove_lookup_table(&table);
  platform_device_unregister(pdev);

  // A legacy number: raw level, low when an active-low device is selected.
  struct spi_controller *legacy = new_loopback(-1, 0);
  static int numbers[4];
  numbers[0] = chip.gc.base + 5;
  legacy->cs_gpios = numbers;
  KT_ASSERT_EQ(t, gpio_request_one((unsigned int)numbers[0], GPIOF_INIT_HIGH, "spi-legacy-cs"), 0);
  KT_ASSERT_EQ(t, spi_register_controller(legacy), 0);
  struct spi_dev *ls = new_dev(legacy, 0);
  KT_ASSERT_TRUE(t, ls && ls->cs_gpio == numbers[0]);
  spi_drive_chip_select(ls, true, true);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 5), 0);
  spi_drive_chip_select(ls, false, false);
  KT_EXPECT_EQ(t, gpio_test_chip_level(&chip, 5), 1);
  spi_unregister_controller(legacy);
  gpio_free((unsigned int)numbers[0]);
  gpio_test_chip_remove(&chip);
}

const struct ktest_case spi_cases[] = {
    KTEST_CASE(t_bus_numbers_and_names),     KTEST_CASE(t_setup_modes),
    KTEST_CASE(t_board_records_and_binding), KTEST_CASE(t_validation),
    KTEST_CASE(t_sync_statistics_and_loopback), KTEST_CASE(t_async_bus_lock_and_completion),
    KTEST_CASE(t_split_and_restore),         KTEST_CASE(t_delays_and_chip_select),
    KTEST_CASE(t_dummy_buffers_and_mapping), KTEST_CASE(t_queue_states),
    KTEST_CASE(t_gpio_chip_selects),
};

// ---- ACPI enumeration ------------------------------------------------------------------------------

void t_acpi_serial_bus(struct ktest *t) {
  struct acpi_device *adev = acpi_dev_get_first_match_dev("NLVS001", nullptr, -1);
  KT_ASSERT_TRUE(t, adev != nullptr);
  struct device *parent = acpi_get_first_physical_node(adev);
  KT_ASSERT_TRUE(t, parent != nullptr);
  struct spi_controller *ctlr = __spi_alloc_controller(parent, sizeof(struct loopback), false);
  KT_ASSERT_TRUE(t, ctlr != nullptr);
  lb_of(ctlr)->ctlr = ctlr;
  ctlr->mode_bits = SPI_MODE_CPOL | SPI_MODE_CPHA | SPI_MODE_CS_HIGH;
  ctlr->num_chipselect = 2;
  ctlr->run_transfer = lb_run_transfer;
  KT_ASSERT_EQ(t, spi_register_controller(ctlr), 0);
  struct device *d = bus_find_device_by_name(&spi_bus_type, nullptr, "spi-NLVS002:00");
  KT_ASSERT_TRUE(t, d != nullptr);
  struct spi_dev *spi = to_spi_dev(d);
  KT_EXPECT_EQ(t, spi->max_speed_hz, 1000000u);
  KT_EXPECT_EQ(t, spi->mode, (u32)(SPI_MODE_CPOL | SPI_MODE_CPHA | SPI_MODE_CS_HIGH));
  KT_EXPECT_EQ(t, spi->chip_select, 1);
  KT_EXPECT_EQ(t, spi->bits_per_word, 8);
  KT_EXPECT_STREQ(t, spi->modalias, "NLVS002");
  KT_EXPECT_EQ(t, spi->irq, 7);
  KT_EXPECT_TRUE(t, acpi_companion(d) != nullptr);
  // The device whose connection names another controller got none; neither got a platform device.
  KT_EXPECT_TRUE(t, bus_find_device_by_name(&spi_bus_type, nullptr, "spi-NLVS003:00") == nullptr);
  struct acpi_device *other = acpi_dev_get_first_match_dev("NLVS003", nullptr, -1);
  KT_ASSERT_TRUE(t, other != nullptr);
  KT_EXPECT_TRUE(t, other->flags & ACPI_DEV_ENUMERATION_BY_PARENT);
  KT_EXPECT_TRUE(t, acpi_get_first_physical_node(other) == nullptr);
  struct acpi_device *sd00 = acpi_companion(d);
  put_device(d);
  // Removal clears the enumerated mark, so a controller registered again makes the device again.
  spi_unregister_controller(ctlr);
  KT_EXPECT_FALSE(t, sd00->flags & ACPI_DEV_VISITED);
  put_device(&other->dev);
  put_device(&adev->dev);
}

const struct ktest_case spi_acpi_cases[] = {
    KTEST_CASE(t_acpi_serial_bus),
};

}  // namespace

KTEST_SUITE(spi, spi_cases);
KTEST_SUITE_CONFIGURED(spi_acpi, spi_acpi_cases);
KTEST_CONFIG(spi_acpi, "tables", "-acpitable file=@BUILD@/spi-test-ssdt.aml", "");

// ---- the user-space test's controller ----------------------------------------------------------------

namespace {

bool boot_rig;
int boot_rig_switch(char *) {
  boot_rig = true;
  return 1;
}

int spi_test_boot_rig(void) {
  if (!boot_rig || ensure_parent()) return 0;
  struct spi_controller *ctlr = new_loopback(0, SPI_MODE_CPHA | SPI_MODE_CPOL);
  if (!ctlr || spi_register_controller(ctlr)) return 0;
  struct spi_dev *spi = new_dev(ctlr, 0, SPI_MODE_CPHA);
  if (!spi) return 0;
  // Kernel traffic the statistics show: 3 bytes out, 2 back.
  u8 cmd[3] = {0x9f, 0, 0}, id[2];
  spi_write_then_read(spi, cmd, 3, id, 2);
  static struct spi_driver_record boot_driver = {nullptr, test_probe, test_remove, nullptr, {.name = "nlvspi-test-drv"}};
  __spi_register_driver(nullptr, &boot_driver);
  return 0;
}

}  // namespace

__setup("spi_test_boot", boot_rig_switch);
late_initcall(spi_test_boot_rig);
