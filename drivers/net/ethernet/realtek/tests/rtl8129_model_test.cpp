// 8139too on an RTL8129 register model: a made-up PCI function whose
// registers, serial EEPROM (93C56, 8-bit addresses), external MII PHY
// (bit-banged through config4, at address 1), receive ring buffer and
// transmit slots behave as the chip's, with an interrupt line of its own.
// The cases: the probe with its PHY scan (through the memory BAR), the
// bit-banged MII, receive through the interrupt and the poll, the media
// thread and the transmit watchdog's recovery, a record spanning the ring's
// end, bad records, a record still being copied, the transmit status
// words; then an RTL-8139C model: wake-up at probe, a board forcing ports,
// a forced medium and wake-on-LAN; last a function that cannot be enabled.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/errno.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/pci.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/workqueue.h"
#include "net/addrconf.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/net_namespace.h"
#include "net/packet_type.h"
#include "net/rtnetlink.h"
#include "net/skbuff.h"
#include "../8139too.h"
#include "../../../../pci/tests/fake_nic.h"

using namespace rtl8139;

namespace {

constexpr u32 IO_BASE = 0x5100, MEM_BASE = 0xe8000000u;
constexpr int PHY_ADDR = 1;
const u8 model_mac[6] = {0x00, 0xe0, 0x4c, 0x81, 0x29, 0x01};

// ---- the model ---------------------------------------------------------------------------------------

struct rtl8129_model {
  struct fake_device fd;
  u8 regs[256];
  u32 version;       // tx_config's version bits
  u32 tx_config;     // the rest as written
  unsigned int rx_write;  // the chip's write offset into the ring
  int resets, rx_restarts, abort_clears, tx_count;
  u32 tx_status_next;  // the status a transmit ends with (0: sent OK)
  u32 tx_commands[16];
  // serial EEPROM
  u16 eeprom[256];
  struct fake_eeprom_line ee;
  // MII
  struct fake_phy phy;  // at PHY_ADDR
  struct fake_mdio_line mii;
  int phy_writes;
  struct wheel_timer tx_irq;  // the interrupt after a transmit, raised from a timer
} m;

u16 r16(unsigned int off) { return (u16)(m.regs[off] | m.regs[off + 1] << 8); }
u32 r32(unsigned int off) { return (u32)r16(off) | (u32)r16(off + 2) << 16; }
void put16le(u8 *p, u16 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
}
void put32le(u8 *p, u32 v) {
  put16le(p, (u16)v);
  put16le(p + 2, (u16)(v >> 16));
}

bool rx_empty() { return ((u16)(r16(RxBufPtr) + 16) % RX_BUF_LEN) == m.rx_write % RX_BUF_LEN; }

void refresh() {
  m.regs[ChipCmd] = (u8)((m.regs[ChipCmd] & (CmdRxEnb | CmdTxEnb)) | (rx_empty() ? RxBufEmpty : 0));
  m.regs[Cfg9346] = (u8)((m.regs[Cfg9346] & ~EE_DATA_READ) | (fake_eeprom_data(&m.ee) ? EE_DATA_READ : 0));
  m.regs[Config4] = (u8)((m.regs[Config4] & ~MDIO_DATA_IN) | (fake_mdio_data(&m.mii) ? MDIO_DATA_IN : 0));
  put32le(&m.regs[TxConfig], m.version | (m.tx_config & ~HwVersionMask));
}

void chip_reset() {
  m.resets++;
  memset(&m.regs[IntrMask], 0, 4);
  m.regs[ChipCmd] = 0;
  put16le(&m.regs[RxBufPtr], 0xfff0);
  m.rx_write = 0;
}

void transmit(unsigned int slot, u32 cmd) {
  if (m.tx_count < 16) m.tx_commands[m.tx_count] = cmd;
  m.tx_count++;
  u32 len = cmd & 0x1fff;
  u32 status = m.tx_status_next ? m.tx_status_next : (TxStatOK | (len & 0x7ff));
  put32le(&m.regs[TxStatus0 + 4 * slot], status);
  put16le(&m.regs[IntrStatus], r16(IntrStatus) | ((status & TxStatOK) ? TxOK : TxErr));
  mod_timer(&m.tx_irq, jiffies);
}

u32 model_read(struct fake_device *, int, unsigned long off, unsigned int width) {
  if (off + width > sizeof(m.regs)) return 0xffffffffu;
  refresh();
  u32 v = 0;
  for (unsigned int i = 0; i < width; i++) v |= (u32)m.regs[off + i] << (8 * i);
  return v;
}

void model_write(struct fake_device *, int, unsigned long off, u32 val, unsigned int width) {
  if (off + width > sizeof(m.regs)) return;
  if (off == IntrStatus) {
    put16le(&m.regs[IntrStatus], r16(IntrStatus) & (u16)~val);
    return;
  }
  if (off == TxConfig && width == 4) {
    if (val == TxConfigClearAbort) m.abort_clears++;
    else m.tx_config = val;
    return;
  }
  if (off == ChipCmd) {
    if (val & CmdReset) {
      chip_reset();
      return;
    }
    if ((m.regs[ChipCmd] & CmdRxEnb) && !(val & CmdRxEnb)) {
      m.rx_restarts++;
      m.rx_write = 0;
      put16le(&m.regs[RxBufPtr], 0xfff0);
    }
    m.regs[ChipCmd] = (u8)(val & (CmdRxEnb | CmdTxEnb));
    return;
  }
  for (unsigned int i = 0; i < width; i++) m.regs[off + i] = (u8)(val >> (8 * i));
  if (off == Cfg9346)  // the EEPROM takes eight address bits
    fake_eeprom_lines(&m.ee, (val & EE_PROGRAM) && (val & EE_CS), val & EE_SHIFT_CLK, val & EE_DATA_WRITE, m.eeprom, 8);
  if (off == Config4 && fake_mdio_lines(&m.mii, val & MDIO_CLK, val & MDIO_DIR, val & MDIO_DATA_OUT, &m.phy))
    m.phy_writes++;
  if (off >= TxStatus0 && off < TxStatus0 + 16 && width == 4) transmit((unsigned int)(off - TxStatus0) / 4, val);
}

u8 *ring() { return (u8 *)fake_device_dma(&m.fd, r32(RxBuf), RX_BUF_TOT_LEN); }

// A record the chip stores: header, `n` bytes of frame, and (for a good
// length) the advance of its write offset.
void store_record(u16 status, u16 len_field, const u8 *data, unsigned int n, bool advance = true) {
  u8 *r = ring();
  unsigned int off = m.rx_write;
  put16le(r + off, status);
  put16le(r + off + 2, len_field);
  if (n) memcpy(r + off + 4, data, n);
  m.rx_write = advance ? ((off + len_field + 4 + 3) & ~3u) % RX_BUF_LEN : (off + 16) % RX_BUF_LEN;
  put16le(&m.regs[IntrStatus], r16(IntrStatus) | RxOK);
}

// A good frame of `payload` bytes to the model's address, the payload
// bytes counting up from `seed`.
void store_frame(unsigned int payload, u8 seed) {
  static u8 f[1800];
  memcpy(f, model_mac, 6);
  memcpy(f + 6, "\x02\x00\x00\x00\x00\x09", 6);
  f[12] = FAKE_NIC_ETH_P >> 8;
  f[13] = FAKE_NIC_ETH_P & 0xff;
  for (unsigned int i = 0; i < payload; i++) f[14 + i] = (u8)(seed + i);
  memset(f + 14 + payload, 0, 4);  // the CRC
  store_record(RxStatusOK, (u16)(14 + payload + 4), f, 14 + payload + 4);
}

void model_raise() {
  refresh();
  if (r16(IntrStatus) & r16(IntrMask)) fake_device_raise(&m.fd);
}

void tx_irq_fn(struct wheel_timer *) { model_raise(); }

// ---- the fixture ---------------------------------------------------------------------------------

struct fake_pci fk;
struct pci_dev *pdev;
struct net_device *ndev;
ktest_capture_buffer<8192> cap;

struct fake_nic_frames got;
struct fake_nic_listener model_listener;

struct rtl8139_adapter *tp() { return rtl_of(ndev); }

int direct_rx() {
  local_bh_disable();
  spin_lock(&tp()->rx_lock);
  int n = rtl8139_rx(ndev, tp(), 64);
  spin_unlock(&tp()->rx_lock);
  local_bh_enable();
  return n;
}


void run_thread_now() {
  mod_delayed_work(system_wq, &tp()->thread, 0);
  flush_delayed_work(&tp()->thread);
}

// ---- cases -----------------------------------------------------------------------------------------

// A fresh model of the chip version `version` whose EEPROM holds `mac` (the
// model's EEPROM takes 8-bit addresses), with its PHY at PHY_ADDR.
void model_fresh(u32 version, const u8 *mac) {
  memset(&m, 0, sizeof(m));
  init_timer_key(&m.tx_irq, tx_irq_fn, 0, "rtl8129 model", nullptr);
  m.version = version;
  m.eeprom[0] = 0x8129;
  for (int i = 0; i < 3; i++) m.eeprom[7 + i] = (u16)(mac[2 * i] | mac[2 * i + 1] << 8);
  m.phy.addr = PHY_ADDR;
  m.fd.read = model_read;
  m.fd.write = model_write;
}

// The model behind `fn` (added and set up by the case) probed, its messages
// in cap: the interface, or null.
struct net_device *model_probe(struct fake_fn *fn) {
  pdev = fake_nic_function(&fk, &m.fd, fn, IO_BASE, MEM_BASE, 256);
  if (!pdev) return nullptr;
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  return (struct net_device *)dev_get_drvdata(&pdev->dev);
}

void t_probe(struct ktest *t) {
  model_fresh(0x40000000, model_mac);  // "RTL-8139"
  m.phy.regs[MII_BMCR] = 0x1000;
  m.phy.regs[MII_BMSR] = 0x782d;
  m.phy.regs[MII_ADVERTISE] = 0x01e1;
  m.phy.regs[MII_LPA] = 0x0021;  // 10 Mb/s half duplex until the media thread's cases
  m.regs[Config1] = 0x03;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(2, 0), 0x10ec, 0x8129, 0x020000, 0);
  KT_ASSERT_TRUE(t, fn != nullptr);
  ndev = model_probe(fn);
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("RealTek RTL8129 at 0x"));
  KT_EXPECT_TRUE(t, cap.has("MII transceiver 1 status 0x782d advertising 01e1"));
  KT_EXPECT_MEMEQ(t, ndev->address, model_mac, 6);
  KT_EXPECT_EQ(t, (u32)tp()->drv_flags, HAS_MII_XCVR);
  KT_EXPECT_EQ(t, tp()->chipset, CH_8139);
  KT_EXPECT_EQ(t, (int)tp()->phys[0], PHY_ADDR);
  KT_EXPECT_EQ(t, tp()->mii.phy_address, PHY_ADDR);
  // Through the memory BAR (8139too.use_io=0); an old chip's sleep bits
  // cleared; reset; the clock halted.
  KT_EXPECT_FALSE(t, rtl8139_use_io);
  KT_EXPECT_GE(t, (unsigned long)tp()->mmio_addr, PIO_RESERVED);
  KT_EXPECT_EQ(t, m.regs[Config1] & 0x03, 0);
  KT_EXPECT_GE(t, m.resets, 1);
  KT_EXPECT_EQ(t, m.regs[HltClk], HltClk_Halt);
  fake_nic_listen(&model_listener, &got, ndev, 4);
}

// Reads and writes on the PHY's lines, and a PHY that is not there.
void t_bitbanged_mii(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct {
    int phy, reg;
    int want;
  } reads[] = {{PHY_ADDR, MII_BMSR, 0x782d}, {PHY_ADDR, MII_LPA, 0x0021}, {PHY_ADDR, MII_ADVERTISE, 0x01e1},
               {7, MII_BMSR, 0xffff}, {0, MII_BMCR, 0xffff}};
  for (const auto &r : reads) KT_EXPECT_EQ(t, rtl8139_mdio_read(ndev, r.phy, r.reg), r.want);
  rtl8139_mdio_write(ndev, PHY_ADDR, MII_ADVERTISE, 0x0061);
  KT_EXPECT_EQ(t, m.phy.regs[MII_ADVERTISE], 0x0061);
  KT_EXPECT_EQ(t, rtl8139_mdio_read(ndev, PHY_ADDR, MII_ADVERTISE), 0x0061);
  int writes = m.phy_writes;
  rtl8139_mdio_write(ndev, 9, MII_ADVERTISE, 0x0021);
  KT_EXPECT_EQ(t, m.phy_writes, writes);
  rtl8139_mdio_write(ndev, PHY_ADDR, MII_ADVERTISE, 0x01e1);
  KT_EXPECT_EQ(t, m.phy.regs[MII_ADVERTISE], 0x01e1);
}

// Open starts the media thread (the board has no link-change interrupt);
// frames come in through the interrupt and the poll.
void t_open_and_receive(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  // No IPv6 on it: its neighbour and listener frames, sent from timers at
  // random times, would move the transmit ring between a case's steps.
  if (struct inet6_device *idev = __in6_dev_get(ndev)) idev->cnf.disable_ipv6 = 1;
  rtnl_lock();
  int rc = dev_open(ndev, nullptr);
  rtnl_unlock();
  KT_ASSERT_EQ(t, rc, 0);
  KT_EXPECT_EQ(t, r32(RxBuf), (u32)tp()->rx_ring_dma);
  KT_EXPECT_EQ(t, r16(IntrMask), rtl8139_intr_mask);
  KT_EXPECT_EQ(t, m.regs[ChipCmd] & (CmdRxEnb | CmdTxEnb), CmdRxEnb | CmdTxEnb);
  KT_EXPECT_EQ(t, m.regs[HltClk], HltClk_Run);
  KT_EXPECT_TRUE(t, netif_carrier_ok(ndev));
  KT_EXPECT_EQ(t, (int)tp()->have_thread, 1);
  KT_EXPECT_TRUE(t, delayed_work_pending(&tp()->thread));
  memset(&got, 0, sizeof(got));
  for (int i = 0; i < 3; i++) store_frame(100 + (unsigned int)i, (u8)i);
  model_raise();
  KT_EXPECT_TRUE(t, fake_nic_wait_frames(&got, 3));
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_EQ(t, tp()->rx_stats.packets, 3ull);
  KT_EXPECT_EQ(t, r16(RxBufPtr), (u16)(tp()->cur_rx - 16));
  KT_EXPECT_EQ(t, tp()->cur_rx, m.rx_write);
  KT_EXPECT_EQ(t, r16(IntrMask), rtl8139_intr_mask);  // back on once the poll is done
  KT_EXPECT_EQ(t, r16(IntrStatus) & RxAckBits, 0);
}

// The media thread sets the duplex from the link partner, then waits 60 s
// for every adapter; a forced medium is left alone.  The transmit watchdog
// has it reset the chip.
void t_media_thread(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_EQ(t, rtl8139_next_tick, (unsigned long)(3 * HZ));
  struct {
    u16 lpa;
    bool force;
    unsigned int duplex;
    const char *line;
  } steps[] = {
      {0x45e1, false, 1, "Setting full-duplex based on MII #1 link partner ability of 45e1"},
      {0x0000, false, 0, "media is unconnected, link down, or incompatible connection"},
      {0x0041, false, 1, "Setting full-duplex based on MII #1 link partner ability of 0041"},
      {0x0021, false, 0, "Setting half-duplex based on MII #1 link partner ability of 0021"},
      {0x45e1, true, 0, nullptr},
      {0xffff, false, 0, nullptr},
  };
  for (const auto &s : steps) {
    m.phy.regs[MII_LPA] = s.lpa;
    tp()->mii.force_media = s.force;
    cap.start();
    run_thread_now();
    cap.stop();
    KT_EXPECT_EQ(t, (unsigned int)tp()->mii.full_duplex, s.duplex);
    if (s.line)
      KT_EXPECT_TRUE(t, cap.has(s.line));
    else
      KT_EXPECT_FALSE(t, cap.has("duplex"));
    KT_EXPECT_EQ(t, rtl8139_next_tick, (unsigned long)(60 * HZ));
    KT_EXPECT_TRUE(t, delayed_work_pending(&tp()->thread));
  }
  tp()->mii.force_media = 0;
  m.phy.regs[MII_LPA] = 0x45e1;

  // The watchdog: the thread's next run resets the chip and restarts it.
  int resets = m.resets;
  tp()->cur_tx = tp()->dirty_tx = 2;
  rtl8139_tx_timeout(ndev, 0);
  KT_EXPECT_EQ(t, (int)tp()->watchdog_fired, 1);
  run_thread_now();
  KT_EXPECT_EQ(t, (int)tp()->watchdog_fired, 0);
  KT_EXPECT_EQ(t, tp()->tx_timeouts, 1u);
  KT_EXPECT_EQ(t, m.resets, resets + 1);
  KT_EXPECT_EQ(t, tp()->cur_tx, 0ul);
  KT_EXPECT_EQ(t, r16(IntrMask), rtl8139_intr_mask);
  KT_EXPECT_FALSE(t, netif_queue_stopped(ndev));
  u64 vals[4];
  ndev->ethtool_ops->get_ethtool_stats(ndev, nullptr, vals);
  KT_EXPECT_EQ(t, vals[2], 1ull);
}

// A record whose end passes the ring's 32768 bytes is read on into the
// slack, and the offset after it continues past 32768.
void t_ring_wrap(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  memset(&got, 0, sizeof(got));
  KT_ASSERT_EQ(t, m.rx_write, 0u);  // the watchdog's restart began the ring anew
  KT_ASSERT_EQ(t, tp()->cur_rx, 0u);
  // 31 records of 1032 bytes (1028 of frame and CRC), in batches, end at 31992.
  for (int batch = 0; batch < 31; batch += 8) {
    for (int i = batch; i < 31 && i < batch + 8; i++) store_frame(1028 - 18, (u8)i);
    model_raise();
    KT_ASSERT_TRUE(t, fake_nic_wait_frames(&got, batch + 8 < 31 ? batch + 8 : 31));
  }
  KT_EXPECT_EQ(t, tp()->cur_rx, 31992u);
  // 1000 bytes of frame and CRC from 31996 to 32996, past the end.
  store_frame(1000 - 18, 0x40);
  model_raise();
  KT_ASSERT_TRUE(t, fake_nic_wait_frames(&got, 32));
  KT_EXPECT_EQ(t, got.last_len, 1000u - 4 - 14);
  KT_EXPECT_EQ(t, tp()->cur_rx, 32996u);
  KT_EXPECT_EQ(t, r16(RxBufPtr), (u16)(32996 - 16));
  KT_EXPECT_EQ(t, m.rx_write, 32996u - RX_BUF_LEN);
  // The next record is read at 32996 mod 32768.
  store_frame(60, 0x80);
  model_raise();
  KT_ASSERT_TRUE(t, fake_nic_wait_frames(&got, 33));
  KT_EXPECT_EQ(t, got.bad, 0);
  KT_EXPECT_EQ(t, got.last_len, 60u);
  KT_EXPECT_EQ(t, tp()->cur_rx % RX_BUF_LEN, m.rx_write);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors, 0ul);
}

// Records the chip could not have written, or wrote with errors: the
// receiver is restarted at offset 0 and the cause counted; with the
// receive-all feature the frames with CRC and runt errors are kept.
void t_bad_records(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct {
    u16 status, len;
    bool rxall;
    int ret;  // rtl8139_rx's result: -1 for a restart, else frames
    unsigned long errors, crc, length, frame;
    u32 lost;
  } cases[] = {
      {RxStatusOK, 4, false, -1, 1, 0, 0, 0, 1},
      {RxStatusOK, 7, false, -1, 1, 0, 0, 0, 1},
      {RxStatusOK, 1797, false, -1, 1, 0, 0, 0, 1},
      {RxStatusOK, 0xffef, false, -1, 1, 0, 0, 0, 1},
      {RxStatusOK, 1796, false, 1, 0, 0, 0, 0, 0},
      {RxCRCErr, 64, false, -1, 1, 1, 0, 0, 0},
      {RxRunt, 40, false, -1, 1, 0, 1, 0, 0},
      {RxTooLong, 64, false, -1, 1, 0, 1, 0, 0},
      {RxBadSymbol | RxBadAlign, 64, false, -1, 1, 0, 0, 1, 0},
      {RxCRCErr, 64, true, 1, 1, 1, 0, 0, 0},
      {RxRunt, 40, true, 1, 1, 0, 1, 0, 0},
      // Kept by neither branch: counted in rx_errors twice.
      {RxBadAlign, 64, true, -1, 2, 0, 0, 1, 0},
      {RxCRCErr, 4, true, -1, 1, 1, 0, 0, 0},
  };
  static u8 body[1800];
  for (unsigned int i = 0; i < sizeof(body); i++) body[i] = (u8)i;
  memcpy(body, model_mac, 6);
  body[12] = FAKE_NIC_ETH_P >> 8;
  body[13] = FAKE_NIC_ETH_P & 0xff;
  for (const auto &c : cases) {
    ndev->features = c.rxall ? ndev->features | NETIF_F_RXALL : ndev->features & ~NETIF_F_RXALL;
    struct net_device_stats before = ndev->legacy_stats;
    u32 lost = tp()->rx_lost_in_ring;
    int restarts = m.rx_restarts;
    int frames = got.frames;
    bool good_len = c.len >= 8 && c.len <= 1796;
    store_record(c.status, c.len, body, good_len ? c.len : 64, good_len);
    int ret = direct_rx();
    KT_EXPECT_EQ(t, ret, c.ret);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors - before.rx_errors, c.errors);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_crc_errors - before.rx_crc_errors, c.crc);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_length_errors - before.rx_length_errors, c.length);
    KT_EXPECT_EQ(t, ndev->legacy_stats.rx_frame_errors - before.rx_frame_errors, c.frame);
    KT_EXPECT_EQ(t, tp()->rx_lost_in_ring - lost, c.lost);
    KT_EXPECT_EQ(t, m.rx_restarts - restarts, c.ret < 0 ? 1 : 0);
    KT_EXPECT_EQ(t, got.frames - frames, c.ret < 0 ? 0 : 1);
    if (c.ret < 0) {
      KT_EXPECT_EQ(t, tp()->cur_rx, 0u);
      KT_EXPECT_EQ(t, m.rx_write, 0u);
    } else {
      KT_EXPECT_EQ(t, tp()->cur_rx % RX_BUF_LEN, m.rx_write);
    }
    if (!KT_EXPECT_EQ(t, r32(RxConfig), tp()->rx_config)) break;
  }
  ndev->features &= ~NETIF_F_RXALL;
  // A good frame after all of it.
  int frames = got.frames;
  store_frame(200, 0x11);
  KT_EXPECT_EQ(t, direct_rx(), 1);
  KT_EXPECT_EQ(t, got.frames, frames + 1);
}

// A record still being copied: twice within its two ticks the poll waits
// (the whole budget reported, nothing delivered); past them the receiver restarts.
void t_record_being_copied(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  int frames = got.frames;
  u32 early = tp()->early_rx;
  unsigned long errors = ndev->legacy_stats.rx_errors;
  store_record(0, RX_EARLY_LEN, nullptr, 0, false);
  KT_EXPECT_EQ(t, direct_rx(), 64);
  KT_EXPECT_NE(t, tp()->fifo_copy_timeout, 0ul);
  KT_EXPECT_EQ(t, direct_rx(), 64);
  KT_EXPECT_EQ(t, tp()->early_rx - early, 2u);
  KT_EXPECT_EQ(t, got.frames, frames);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors, errors);
  tp()->fifo_copy_timeout = jiffies - 1;
  int restarts = m.rx_restarts;
  KT_EXPECT_EQ(t, direct_rx(), -1);
  KT_EXPECT_EQ(t, tp()->fifo_copy_timeout, 0ul);
  KT_EXPECT_EQ(t, m.rx_restarts, restarts + 1);
  KT_EXPECT_EQ(t, ndev->legacy_stats.rx_errors, errors + 1);
  KT_EXPECT_EQ(t, tp()->cur_rx, 0u);
}

struct skbuff *model_skb(unsigned int len) {
  struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = (u8 *)skb_put(skb, len);
  memset(p, 0x33, len);
  memcpy(p, model_mac, 6);
  skb->dev = ndev;
  return skb;
}

// Transmit status words: underruns raise the early-transmit threshold
// (five take it from 0x80000 to 0x120000) and the next command carries it;
// an abort is cleared and counted with its causes.
void t_transmit_status(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  struct net_device_stats before = ndev->legacy_stats;
  KT_EXPECT_EQ(t, tp()->tx_flag, TX_FIFO_THRESH_START);
  struct {
    u32 status;
    u32 flag_after;
  } steps[] = {
      {TxUnderrun | 100, 0xa0000}, {TxUnderrun | 100, 0xc0000}, {TxUnderrun | 100, 0xe0000},
      {TxUnderrun | 100, 0x100000}, {TxUnderrun | 100, 0x120000}, {0, 0x120000},
      {TxAborted | TxCarrierLost, 0x120000}, {TxOutOfWindow | TxStatOK | (3u << 24), 0x120000},
  };
  unsigned long flags;
  for (const auto &s : steps) {
    local_bh_disable();
    m.tx_count = 0;
    m.tx_status_next = s.status;
    u32 flag_before = tp()->tx_flag;
    rtl8139_start_xmit(model_skb(100), ndev);
    spin_lock_irqsave(&tp()->lock, flags);
    rtl8139_tx_interrupt(ndev, tp());
    spin_unlock_irqrestore(&tp()->lock, flags);
    local_bh_enable();
    KT_EXPECT_EQ(t, m.tx_commands[0], flag_before | 100u);
    KT_EXPECT_EQ(t, tp()->tx_flag, s.flag_after);
    KT_EXPECT_EQ(t, tp()->cur_tx, tp()->dirty_tx);
  }
  m.tx_status_next = 0;
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_fifo_errors - before.tx_fifo_errors, 5ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_errors - before.tx_errors, 2ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_aborted_errors - before.tx_aborted_errors, 1ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_carrier_errors - before.tx_carrier_errors, 1ul);
  KT_EXPECT_EQ(t, ndev->legacy_stats.tx_window_errors - before.tx_window_errors, 1ul);
  KT_EXPECT_EQ(t, m.abort_clears, 1);
  KT_EXPECT_EQ(t, ndev->legacy_stats.collisions - before.collisions, 0ul);
}

// Close stops the chip and the thread's next run does not re-arm it;
// removing the function unregisters the interface.
void t_close_and_remove(struct ktest *t) {
  KT_ASSERT_TRUE(t, ndev != nullptr);
  rtnl_lock();
  dev_close(ndev);
  rtnl_unlock();
  KT_EXPECT_EQ(t, m.regs[ChipCmd] & (CmdRxEnb | CmdTxEnb), 0);
  KT_EXPECT_EQ(t, r16(IntrMask), 0);
  KT_EXPECT_EQ(t, m.regs[HltClk], HltClk_Halt);
  run_thread_now();
  KT_EXPECT_FALSE(t, delayed_work_pending(&tp()->thread));
  fake_nic_unlisten(&model_listener);
  while (try_to_del_timer_sync(&m.tx_irq) < 0) msleep(1);
  fake_pci_end(&fk);
  KT_EXPECT_TRUE(t, dev_get_by_name(&init_net, "eth0") == nullptr);
  fake_device_end(&m.fd);
  ndev = nullptr;
}

// An RTL-8139C model on a board whose subsystem forces ports, with
// `8139too.media=-1,0x31` for it (board 1): woken from its link-wake
// state at probe, forced to 100 Mb/s full duplex, and with the wake bits
// that wake-on-LAN sets.
void t_rtl8139c_board(struct ktest *t) {
  const u8 mac[6] = {0x00, 0xe0, 0x4c, 0x81, 0x39, 0x02};
  model_fresh(0x74000000, mac);  // "RTL-8139C"
  m.regs[Config1] = LWAKE;
  m.regs[Config4] = LWPTN;
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(3, 0), 0x10ec, 0x8139, 0x020000, 0);
  KT_ASSERT_TRUE(t, fn != nullptr);
  fake_poke(fn, PCI_CLASS_REVISION, 1, 0x10);  // revision 0x10
  fake_write32(fn, PCI_SUBSYSTEM_VENDOR_ID, 0x8139u << 16 | 0x168c);
  ndev = model_probe(fn);
  KT_ASSERT_TRUE(t, ndev != nullptr);
  KT_EXPECT_TRUE(t, cap.has("8139too: OQO Model 2 detected. Forcing PIO"));
  KT_EXPECT_TRUE(t, rtl8139_use_io);
  KT_EXPECT_LT(t, (unsigned long)tp()->mmio_addr, PIO_RESERVED);
  KT_EXPECT_EQ(t, tp()->chipset, CH_8139C);
  KT_EXPECT_MEMEQ(t, ndev->address, mac, 6);
  KT_EXPECT_EQ(t, (int)tp()->phys[0], 32);
  // Woken: link wake off, power management on, the link-wake pattern bit cleared.
  KT_EXPECT_EQ(t, m.regs[Config1], Cfg1_PM_Enable);
  KT_EXPECT_EQ(t, m.regs[Config4] & LWPTN, 0);
  KT_EXPECT_EQ(t, m.regs[Cfg9346] & Cfg9346_Unlock, 0);
  KT_EXPECT_EQ(t, m.regs[HltClk], HltClk_Run);  // no clock-halt register to stop
  // The media parameter of board 1.
  KT_EXPECT_TRUE(t, cap.has("Media type forced to Full Duplex"));
  KT_EXPECT_TRUE(t, cap.has("  Forcing 100Mbps full-duplex operation"));
  KT_EXPECT_EQ(t, r16(BasicModeCtrl), 0x2100);
  KT_EXPECT_EQ(t, (int)tp()->mii.force_media, 1);
  KT_EXPECT_EQ(t, (int)tp()->mii.full_duplex, 1);
  // Wake-on-LAN with the wake bits; no register dump through ports.
  const struct ethtool_ops *ops = ndev->ethtool_ops;
  struct wol_record wol = {};
  ops->get_wol(ndev, &wol);
  KT_EXPECT_EQ(t, wol.supported, 0x2fu);
  KT_EXPECT_EQ(t, wol.wolopts, 0u);
  struct wol_record set = {};
  set.wolopts = WAKE_MAGIC | WAKE_BCAST | WAKE_UCAST;
  KT_EXPECT_EQ(t, ops->set_wol(ndev, &set), 0);
  KT_EXPECT_EQ(t, m.regs[Config3] & (Cfg3_Magic | Cfg3_LinkUp), Cfg3_Magic);
  KT_EXPECT_EQ(t, m.regs[Config5] & (Cfg5_UWF | Cfg5_MWF | Cfg5_BWF), Cfg5_UWF | Cfg5_BWF);
  KT_EXPECT_EQ(t, m.regs[Cfg9346] & Cfg9346_Unlock, 0);
  ops->get_wol(ndev, &wol);
  KT_EXPECT_EQ(t, wol.wolopts, WAKE_MAGIC | WAKE_BCAST | WAKE_UCAST);
  set.wolopts = WAKE_PHY | WAKE_ARP;
  KT_EXPECT_EQ(t, ops->set_wol(ndev, &set), -EINVAL);
  ops->get_wol(ndev, &wol);
  KT_EXPECT_EQ(t, wol.wolopts, WAKE_MAGIC | WAKE_BCAST | WAKE_UCAST);
  KT_EXPECT_EQ(t, ops->get_regs_len(ndev), 0);
  fake_pci_end(&fk);
  fake_device_end(&m.fd);
  ndev = nullptr;
}

// A function that cannot be enabled (its BAR 2 was never claimed) is
// refused with the enable's error, and the failed probe leaves its regions
// and whoever holds them alone; removing a function that has no interface
// only says so.
void t_enable_fails(struct ktest *t) {
  model_fresh(0x40000000, model_mac);
  fake_pci_begin(&fk);
  struct fake_fn *fn = fake_fn_add(&fk, 0, (u8)PCI_DEVFN(4, 0), 0x10ec, 0x8129, 0x020000, 0);
  KT_ASSERT_TRUE(t, fn != nullptr);
  fake_bar(fn, 2, 256, 0, 0xe9000000u);
  pdev = fake_nic_function(&fk, &m.fd, fn, IO_BASE, MEM_BASE, 256);
  KT_ASSERT_TRUE(t, pdev != nullptr);
  struct resource *holder = request_region(IO_BASE, 256, "rtl8129 model holder");
  KT_ASSERT_TRUE(t, holder != nullptr);
  cap.start();
  pci_bus_add_devices(fk.root);
  cap.stop();
  KT_EXPECT_TRUE(t, dev_get_drvdata(&pdev->dev) == nullptr);
  KT_EXPECT_TRUE(t, cap.has("not claimed"));
  KT_EXPECT_FALSE(t, cap.has("Trying to free nonexistent resource"));
  KT_EXPECT_FALSE(t, pci_is_enabled(pdev));
  // The holder's claim stands: the ports are still busy.
  struct resource *again = request_region(IO_BASE, 256, "rtl8129 model again");
  KT_EXPECT_TRUE(t, again == nullptr);
  release_region(IO_BASE, 256);  // the holder's, or the second claim where the first was lost
  cap.start();
  rtl8139_remove_one(pdev);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("8139too: Assertion failed! dev != NULL,"));
  KT_EXPECT_TRUE(t, dev_get_drvdata(&pdev->dev) == nullptr);
  fake_pci_end(&fk);
  fake_device_end(&m.fd);
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_probe),        KTEST_CASE(t_bitbanged_mii),   KTEST_CASE(t_open_and_receive),
    KTEST_CASE(t_media_thread), KTEST_CASE(t_ring_wrap),       KTEST_CASE(t_bad_records),
    KTEST_CASE(t_record_being_copied), KTEST_CASE(t_transmit_status), KTEST_CASE(t_close_and_remove),
    KTEST_CASE(t_rtl8139c_board), KTEST_CASE(t_enable_fails),
};

}  // namespace

KTEST_SUITE_CONFIGURED(rtl8129_model, cases);
// The media thread's first run is 3 s after the open: on the counted clock
// a starved guest's clock cannot pass it before the cases look.
KTEST_TIMING(rtl8129_model);
KTEST_CONFIG(rtl8129_model, "no-nic", "-nic none", "8139too.use_io=0 8139too.media=-1,0x31");
