// The ACCESS.bus driver on a register model of the controller (control,
// status and data registers with a target behind them, and a trace of the
// conditions and bytes on the bus): its SMBus kinds, a target that does not
// answer, a controller that never answers or reports a bus error, the
// "cs5535-smb" cell, and the SCx200 controllers behind a made-up SCx200
// bridge.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/err.h"
#include "nolvo/i2c.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/platform_device.h"
#include "nolvo/scx200_acb.h"
#include "nolvo/string.h"
#include "../../pci/tests/fake_pci.h"

namespace {

ktest_capture_buffer<2048> cap;

enum class phase { idle, address, tx, rx };

struct acb_model {
  u16 base;
  bool present;
  bool stuck;  // never raises a status bit
  bool bus_error;  // a start raises BER
  bool lose_master;  // the address byte loses the bus
  u8 ctrl1, ctrl2, own, status, ctrl_status;
  phase ph;
  bool first_tx, recv_nak, stop_pending;
  u16 target;
  u8 regs[256];
  u8 pointer;
  unsigned int accesses, freq_writes;
  char trace[256];
};

acb_model models[2];

void note(acb_model *m, const char *fmt, int v) {
  size_t n = strlen(m->trace);
  snprintf(m->trace + n, sizeof(m->trace) - n, fmt, v);
}

acb_model *model_at(u16 port, u16 *reg) {
  for (auto &m : models)
    if (m.present && port >= m.base && port < m.base + 8) {
      *reg = (u16)(port - m.base);
      return &m;
    }
  return nullptr;
}

void end_transfer(acb_model *m) {
  strlcat(m->trace, "P", sizeof(m->trace));
  m->ph = phase::idle;
  m->stop_pending = false;
  m->status &= (u8) ~(ACB_SDAST | ACB_MASTER);
}

u8 model_in8(u16 port) {
  u16 reg;
  acb_model *m = model_at(port, &reg);
  if (!m) return 0xff;
  m->accesses++;
  switch (reg) {
    case ACB_DATA: {
      if (m->ph != phase::rx) return 0xff;
      u8 v = m->regs[m->pointer++];
      note(m, "R%02x", v);
      strlcat(m->trace, m->recv_nak ? "- " : "+ ", sizeof(m->trace));
      m->status &= (u8)~ACB_SDAST;
      if (m->stop_pending) {
        end_transfer(m);
      } else {
        m->recv_nak = m->ctrl1 & ACB_ACK;  // the next byte comes in
        m->status |= ACB_SDAST;
      }
      return v;
    }
    case ACB_STATUS: return m->status;
    case ACB_CTRL_STATUS: return m->ctrl_status;
    case ACB_CTRL1: return m->ctrl1;
    case ACB_OWN_ADDR: return m->own;
    case ACB_CTRL2: return m->ctrl2;
  }
  return 0xff;
}

void model_out8(u8 v, u16 port) {
  u16 reg;
  acb_model *m = model_at(port, &reg);
  if (!m) return;
  m->accesses++;
  switch (reg) {
    case ACB_DATA:
      m->status &= (u8)~ACB_SDAST;
      if (m->ph == phase::address && m->lose_master) {
        m->ph = phase::idle;
        m->status = ACB_SDAST;
        return;
      }
      if (m->ph == phase::address) {
        note(m, "A%02x ", v);
        if ((v >> 1) != m->target) {
          m->status |= ACB_NEGACK;
          m->ph = phase::idle;
          return;
        }
        m->ph = (v & 1) ? phase::rx : phase::tx;
        m->first_tx = true;
        m->recv_nak = m->ctrl1 & ACB_ACK;
      } else if (m->ph == phase::tx) {
        note(m, "W%02x ", v);
        if (m->first_tx)
          m->pointer = v;
        else
          m->regs[m->pointer++] = v;
        m->first_tx = false;
      } else {
        return;
      }
      m->status |= ACB_SDAST;
      return;
    case ACB_STATUS:
      m->status &= (u8) ~(v & (ACB_BER | ACB_NEGACK | ACB_STASTR));
      return;
    case ACB_CTRL_STATUS:
      if (v & ACB_BB) m->ctrl_status &= (u8)~ACB_BB;
      return;
    case ACB_CTRL1:
      if (!(m->ctrl2 & ACB_ENABLE)) return;  // a disabled controller ignores it
      m->ctrl1 = v & (ACB_STASTRE | ACB_NMINTE | ACB_ACK);
      if ((v & ACB_START) && m->bus_error) {
        m->status |= ACB_BER | ACB_MASTER;
      } else if ((v & ACB_START) && !m->stuck) {
        strlcat(m->trace, "S ", sizeof(m->trace));
        m->ph = phase::address;
        m->status |= ACB_SDAST | ACB_MASTER;
      }
      if (v & ACB_STOP) {
        if (m->ph == phase::rx && (m->status & ACB_SDAST))
          m->stop_pending = true;  // after the byte waiting is read
        else if (m->status & ACB_MASTER)
          end_transfer(m);
      }
      return;
    case ACB_OWN_ADDR: m->own = v; return;
    case ACB_CTRL2:
      if (v == ACB_FREQ) m->freq_writes++;
      m->ctrl2 = v;
      if (!(v & ACB_ENABLE)) m->ctrl1 = 0;
      return;
  }
}

const struct scx200_acb_access model_access = {model_in8, model_out8};
const struct scx200_acb_access *saved_io;

void models_begin(u16 base0, u16 base1) {
  memset(models, 0, sizeof(models));
  models[0].base = base0;
  models[0].present = base0 != 0;
  models[1].base = base1;
  models[1].present = base1 != 0;
  for (auto &m : models) {
    m.target = 0x50;
    m.ctrl_status = ACB_BB;
    for (int i = 0; i < 256; i++) m.regs[i] = (u8)(0x80 + i);
  }
  saved_io = scx200_acb_io;
  scx200_acb_io = &model_access;
}

void models_end() { scx200_acb_io = saved_io; }

struct i2c_adapter *find_adapter(const char *name) {
  struct i2c_adapter *found = nullptr;
  struct match {
    const char *name;
    struct i2c_adapter **out;
  } mt = {name, &found};
  i2c_for_each_dev(&mt, [](struct device *dev, void *data) -> int {
    auto *m = (struct match *)data;
    struct i2c_adapter *adap = i2c_verify_adapter(dev);
    if (!adap || strcmp(adap->name, m->name)) return 0;
    *m->out = adap;
    return 1;
  });
  return found;
}

constexpr u16 CELL_BASE = 0x6180;
struct platform_device *cell;

// The cell's device as the multi-function driver makes it, on the model.
struct i2c_adapter *bind_cell(struct ktest *t) {
  models_begin(CELL_BASE, 0);
  static struct resource res;
  memset(&res, 0, sizeof(res));
  res.start = CELL_BASE;
  res.end = CELL_BASE + 7;
  res.flags = IORESOURCE_IO;
  cap.start();
  cell = platform_device_register_simple("cs5535-smb", -1, &res, 1);
  cap.stop();
  if (!KT_EXPECT_TRUE(t, !IS_ERR(cell))) {
    models_end();
    return nullptr;
  }
  KT_EXPECT_TRUE(t, cap.has("SCx200 device 'CS5535 ACB0' registered"));
  struct i2c_adapter *adap = find_adapter("CS5535 ACB0");
  if (!KT_EXPECT_TRUE(t, adap != nullptr)) {
    platform_device_unregister(cell);
    models_end();
  }
  return adap;
}

void unbind_cell() {
  platform_device_unregister(cell);
  models_end();
}

int xfer(struct i2c_adapter *adap, char dir, u8 cmd, int kind, union smbus_data *d) {
  models[0].trace[0] = 0;
  return i2c_smbus_xfer(adap, 0x50, 0, dir, cmd, kind, d);
}

// The adapter of the cell, its set-up writes, and each SMBus kind as the
// bytes and conditions it puts on the bus.
void t_cell_kinds(struct ktest *t) {
  struct i2c_adapter *adap = bind_cell(t);
  if (!adap) return;
  acb_model &m = models[0];
  KT_EXPECT_EQ(t, adap->class_, 0x81u);
  KT_EXPECT_TRUE(t, adap->dev.parent == &cell->dev);
  KT_EXPECT_EQ(t, i2c_get_capabilities(adap), 0x0c7f0000u);
  // The reset after the presence test: enabled, no own address, polling,
  // the bus-busy bit cleared.
  KT_EXPECT_EQ(t, m.ctrl2, (u8)(ACB_FREQ | ACB_ENABLE));
  KT_EXPECT_EQ(t, m.ctrl1 & (ACB_STASTRE | ACB_NMINTE), 0);
  KT_EXPECT_EQ(t, m.own, 0);
  KT_EXPECT_EQ(t, m.ctrl_status & ACB_BB, 0);

  union smbus_data d = {};
  static const struct {
    char dir;
    int kind;
    u8 cmd;
    u16 value;
    const char *trace;
  } cases[] = {
      {SMBUS_WRITE, SMBUS_PROTO_QUICK, 0, 0, "S Aa0 P"},
      {SMBUS_WRITE, SMBUS_PROTO_BYTE, 0x07, 0, "S Aa0 W07 P"},
      {SMBUS_READ, SMBUS_PROTO_BYTE, 0, 0x87, "S Aa1 R87- P"},
      {SMBUS_READ, SMBUS_PROTO_BYTE_DATA, 0x05, 0x85, "S Aa0 W05 S Aa1 R85- P"},
      {SMBUS_WRITE, SMBUS_PROTO_BYTE_DATA, 0x10, 0x42, "S Aa0 W10 W42 P"},
      {SMBUS_READ, SMBUS_PROTO_WORD_DATA, 0x20, 0xa1a0, "S Aa0 W20 S Aa1 Ra0+ Ra1- P"},
      {SMBUS_WRITE, SMBUS_PROTO_WORD_DATA, 0x30, 0x1234, "S Aa0 W30 W34 W12 P"},
  };
  for (const auto &c : cases) {
    d.word_value = c.value;
    int r = xfer(adap, c.dir, c.cmd, c.kind, &d);
    KT_EXPECT_EQ(t, r, 0);
    if (!KT_EXPECT_STREQ(t, m.trace, c.trace)) ktest_note("kind %d dir %d", c.kind, c.dir);
    if (c.dir == SMBUS_READ && c.kind == SMBUS_PROTO_WORD_DATA)
      KT_EXPECT_EQ(t, d.word_value, c.value);
    else if (c.dir == SMBUS_READ)
      KT_EXPECT_EQ(t, d.byte_value, (u8)c.value);
  }
  KT_EXPECT_EQ(t, m.regs[0x10], 0x42);
  KT_EXPECT_EQ(t, m.regs[0x30], 0x34);
  KT_EXPECT_EQ(t, m.regs[0x31], 0x12);

  // I2C block transfers: three bytes each way; 0 and 33 bytes refused.
  d.block[0] = 3;
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0x40, SMBUS_PROTO_I2C_BLOCK, &d), 0);
  KT_EXPECT_STREQ(t, m.trace, "S Aa0 W40 S Aa1 Rc0+ Rc1+ Rc2- P");
  KT_EXPECT_EQ(t, d.block[3], 0xc2);
  d.block[0] = 2;
  d.block[1] = 0xde;
  d.block[2] = 0xad;
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_WRITE, 0x50, SMBUS_PROTO_I2C_BLOCK, &d), 0);
  KT_EXPECT_STREQ(t, m.trace, "S Aa0 W50 Wde Wad P");
  unsigned int before = m.accesses;
  static const u8 refused_lengths[] = {0, 33};
  for (u8 len : refused_lengths) {
    d.block[0] = len;
    KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0, SMBUS_PROTO_I2C_BLOCK, &d), -EINVAL);
  }
  // A quick read and the kinds it lacks are refused without touching the controller.
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0, SMBUS_PROTO_QUICK, &d), -EINVAL);
  KT_EXPECT_EQ(t, i2c_smbus_xfer(adap, 0x50, 0, SMBUS_WRITE, 0, SMBUS_PROTO_PROC_CALL, &d), -EINVAL);
  KT_EXPECT_EQ(t, m.accesses, before);
  unbind_cell();
  KT_EXPECT_TRUE(t, find_adapter("CS5535 ACB0") == nullptr);
}

// A target that does not answer: -ENXIO, a stop, the status cleared. A
// controller that never raises a status bit: the timeout after 200 ms,
// -EIO and a reset.
void t_failures(struct ktest *t) {
  struct i2c_adapter *adap = bind_cell(t);
  if (!adap) return;
  acb_model &m = models[0];
  union smbus_data d = {};
  m.target = 0x51;
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0x05, SMBUS_PROTO_BYTE_DATA, &d), -ENXIO);
  KT_EXPECT_STREQ(t, m.trace, "S Aa0 P");
  KT_EXPECT_EQ(t, m.status, 0);
  // The next transaction runs as usual.
  m.target = 0x50;
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0x05, SMBUS_PROTO_BYTE_DATA, &d), 0);
  KT_EXPECT_EQ(t, d.byte_value, 0x85);

  m.stuck = true;
  unsigned int freq = m.freq_writes;
  m.ctrl_status = ACB_BB;
  cap.start();
  unsigned long start = jiffies;
  int r = xfer(adap, SMBUS_WRITE, 0, SMBUS_PROTO_QUICK, &d);
  unsigned long took = jiffies - start;
  cap.stop();
  KT_EXPECT_EQ(t, r, -EIO);
  KT_EXPECT_TRUE(t, cap.has("timeout in state quick"));
  KT_EXPECT_TRUE(t, took >= 20);
  KT_EXPECT_EQ(t, m.freq_writes, freq + 1);  // reset
  KT_EXPECT_EQ(t, m.ctrl_status & ACB_BB, 0);
  m.stuck = false;
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_WRITE, 0, SMBUS_PROTO_QUICK, &d), 0);

  // A bus error, and a controller that is no longer master: -EIO, logged
  // with the state, address byte, length and status, and a reset.
  static const struct {
    bool ber;
    const char *message;
  } errors[] = {
      {true, "bus error in state quick (addr=0xa1, len=1, status=0x22)"},
      {false, "not master in state read (addr=0xa1, len=1, status=0x40)"},
  };
  for (const auto &e : errors) {
    m.bus_error = e.ber;
    m.lose_master = !e.ber;
    freq = m.freq_writes;
    cap.start();
    r = xfer(adap, SMBUS_READ, 0, SMBUS_PROTO_BYTE, &d);
    cap.stop();
    KT_EXPECT_EQ(t, r, -EIO);
    if (!KT_EXPECT_TRUE(t, cap.has(e.message))) ktest_note("log: %s", cap.buf);
    KT_EXPECT_EQ(t, m.freq_writes, freq + 1);
    m.bus_error = m.lose_master = false;
    m.status = 0;
  }
  KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0x05, SMBUS_PROTO_BYTE_DATA, &d), 0);
  KT_EXPECT_EQ(t, d.byte_value, 0x85);
  unbind_cell();
}

// With the SCx200 bridge present and both default bases answering, two
// adapters and no platform driver; one base without a controller is
// skipped with a message; a cell without ports is refused.
void t_scx200_bridge(struct ktest *t) {
  scx200_acb_cleanup();
  KT_EXPECT_TRUE(t, driver_find("cs5535-smb", &platform_bus_type) == nullptr);
  static struct fake_pci fk;
  fake_pci_begin(&fk);
  KT_ASSERT_TRUE(t, fake_fn_add(&fk, 0, (u8)PCI_DEVFN(18, 0), 0x100b, 0x0500, 0x060000, 0) != nullptr);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);

  models_begin(0x820, 0x840);
  KT_EXPECT_EQ(t, scx200_acb_init(), 0);
  struct i2c_adapter *a0 = find_adapter("SCx200 ACB0"), *a1 = find_adapter("SCx200 ACB1");
  KT_EXPECT_TRUE(t, a0 != nullptr && a1 != nullptr);
  KT_EXPECT_TRUE(t, driver_find("cs5535-smb", &platform_bus_type) == nullptr);
  if (a1) {
    union smbus_data d = {};
    models[0].trace[0] = 0;  // class 0x81: the lm90 driver's detection has scanned both
    models[1].trace[0] = 0;
    KT_EXPECT_EQ(t, i2c_smbus_xfer(a1, 0x50, 0, SMBUS_READ, 0x01, SMBUS_PROTO_BYTE_DATA, &d), 0);
    KT_EXPECT_EQ(t, d.byte_value, 0x81);
    KT_EXPECT_STREQ(t, models[1].trace, "S Aa0 W01 S Aa1 R81- P");
    KT_EXPECT_STREQ(t, models[0].trace, "");
  }
  scx200_acb_cleanup();
  KT_EXPECT_TRUE(t, find_adapter("SCx200 ACB0") == nullptr);
  models_end();

  // The first base's ports are taken: that controller is left out.
  models_begin(0x820, 0x840);
  struct resource *taken = request_region(0x820, 8, "kt busy");
  KT_EXPECT_TRUE(t, taken != nullptr);
  cap.start();
  KT_EXPECT_EQ(t, scx200_acb_init(), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("scx200_acb: can't allocate io 0x820-0x827"));
  KT_EXPECT_TRUE(t, find_adapter("SCx200 ACB0") == nullptr);
  KT_EXPECT_TRUE(t, find_adapter("SCx200 ACB1") != nullptr);
  if (taken) release_region(0x820, 8);
  scx200_acb_cleanup();
  models_end();

  // Only the second base answers.
  models_begin(0, 0x840);
  cap.start();
  KT_EXPECT_EQ(t, scx200_acb_init(), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("scx200_acb: probe failed"));
  KT_EXPECT_TRUE(t, find_adapter("SCx200 ACB0") == nullptr);
  KT_EXPECT_TRUE(t, find_adapter("SCx200 ACB1") != nullptr);
  scx200_acb_cleanup();
  models_end();

  // Neither answers: the platform driver instead.
  models_begin(0, 0);
  cap.start();
  KT_EXPECT_EQ(t, scx200_acb_init(), 0);
  cap.stop();
  KT_EXPECT_TRUE(t, driver_find("cs5535-smb", &platform_bus_type) != nullptr);
  scx200_acb_cleanup();
  models_end();
  fake_pci_end(&fk);

  // Back to the start-up state: no bridge, the platform driver.
  KT_EXPECT_EQ(t, scx200_acb_init(), 0);
  KT_EXPECT_TRUE(t, driver_find("cs5535-smb", &platform_bus_type) != nullptr);
  cap.start();
  struct platform_device *bare = platform_device_register_simple("cs5535-smb", -1, nullptr, 0);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("can't fetch device resource info"));
  if (!IS_ERR(bare)) platform_device_unregister(bare);
}

// The controller as the CS5536's multi-function driver announces it: the
// SMBus block at the function's BAR 0 becomes the "cs5535-smb" cell, and
// the cell the adapter; both go with the function.
void t_companion_function(struct ktest *t) {
  constexpr u16 SMB_BASE = 0x6580;
  static struct fake_pci fk;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(15, 0), 0x1022, 0x2090, 0x060100, 0);
  KT_ASSERT_TRUE(t, fn != nullptr);
  fake_bar(fn, 0, 8, 1, SMB_BASE);
  fake_bar(fn, 1, 256, 1, 0x6600);  // the other blocks at free ports of their own
  fake_bar(fn, 2, 64, 1, 0x6700);
  fake_bar(fn, 4, 128, 1, 0x6780);
  KT_ASSERT_TRUE(t, fake_pci_scan(&fk, 0, false) != nullptr);
  struct pci_dev *dev = fake_pci_dev(&fk, 0, (u8)PCI_DEVFN(15, 0));
  KT_ASSERT_TRUE(t, dev != nullptr);
  static const int bars[] = {0, 1, 2, 4};
  for (int bar : bars) pci_claim_resource(dev, bar);
  models_begin(SMB_BASE, 0);
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("SCx200 device 'CS5535 ACB0' registered"));
  struct i2c_adapter *adap = find_adapter("CS5535 ACB0");
  if (KT_EXPECT_TRUE(t, adap != nullptr)) {
    union smbus_data d = {};
    KT_EXPECT_EQ(t, xfer(adap, SMBUS_READ, 0x09, SMBUS_PROTO_BYTE_DATA, &d), 0);
    KT_EXPECT_EQ(t, d.byte_value, 0x89);
  }
  fake_pci_end(&fk);
  KT_EXPECT_TRUE(t, find_adapter("CS5535 ACB0") == nullptr);
  models_end();
}

const struct ktest_case scx200_acb_cases[] = {
    KTEST_CASE(t_cell_kinds),
    KTEST_CASE(t_failures),
    KTEST_CASE(t_companion_function),
    KTEST_CASE(t_scx200_bridge),
};

}  // namespace

KTEST_SUITE(i2c_scx200_acb, scx200_acb_cases);
