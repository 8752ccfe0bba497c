// The PHY state machine on the register model: start, link up and down
// by polling, errors halting the PHY, stop, link settings from ethtool,
// the MII ioctls, speed-down, interrupts falling back to polling, cable
// tests, EEE and the status messages.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mii.h"
#include "nolvo/timer.h"
#include "net/dev_ioctl.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/phy.h"
#include "mdio_model.h"

using namespace mdio_model;

namespace {

// The tests run a PHY over a modelled bus and compare two views of it: the state kept in the
// phy_device and net_device, and the register values held by the model. Each test builds its
// fixture with make(), drives the PHY through the public calls, and tears it down with drop().
// Work done by the state machine happens in the background, so tests wait for a state or sleep
// before they check. The counters, the capture buffer and the model driver are shared by the whole
// file, so counters are zeroed just before the step they measure.
ktest_capture_buffer<4096> cap;
// Adjust-link callbacks since make() last zeroed it; a link going up and a link going down each
// add one.
int adjusts;
void count_adjust(struct net_device *) { adjusts++; }

// A test driver for the model's identifier: generic routines plus a cable
// test that finishes at the first status poll, and a soft reset.
int ct_starts, ct_polls;
// The comma expression counts the call and then yields 0, which reports success.
int ct_start(struct phy_device *) { return ++ct_starts, 0; }
// Every poll reports the test as finished, so ct_polls ends at 1 if polling stops when it should.
int ct_status(struct phy_device *, bool *finished) {
  ct_polls++;
  *finished = true;
  return 0;
}

// PHY statistics of the test driver: two counters.
int st_count(struct phy_device *) { return 2; }
// The buffer must hold two names of ETH_GSTRING_LEN bytes, matching the 2 from st_count. Clearing
// it first leaves zeros after each name, and the order of the names is that of the values in
// st_values.
void st_strings(struct phy_device *, u8 *data) {
  memset(data, 0, 2 * ETH_GSTRING_LEN);
  strscpy((char *)data, "phy_rx_errors", ETH_GSTRING_LEN);
  strscpy((char *)data + ETH_GSTRING_LEN, "phy_idle_errors", ETH_GSTRING_LEN);
}
void st_values(struct phy_device *, struct stats_record *, u64 *data) {
  data[0] = 7;
  data[1] = 9;
}

struct phy_driver model_driver = {};

struct fixture {
  model_bus *m;
  model_phy *mp;
  struct phy_device *p;
  struct net_device *nd;
};

// The name doubles as the "already registered" mark: the first caller fills in and registers the
// driver, later callers get 0 at once. No test unregisters it, so it stays available to the tests
// that follow.
int register_model_driver() {
  if (model_driver.name) return 0;
  model_driver.phy_id = 0x0022abc0;
  // The low four bits are ignored: 0x0022abc1 masked gives 0x0022abc0 and matches, while make()'s
  // default 0x00221555 gives 0x00221550 and is left to the generic driver.
  model_driver.phy_id_mask = 0xfffffff0;
  model_driver.name = "Model PHY";
  model_driver.flags = PHY_POLL_CABLE_TEST;
  model_driver.soft_reset = genphy_soft_reset;
  model_driver.suspend = genphy_suspend;
  model_driver.resume = genphy_resume;
  model_driver.cable_test_start = ct_start;
  model_driver.cable_test_get_status = ct_status;
  model_driver.get_sset_count = st_count;
  model_driver.get_strings = st_strings;
  model_driver.get_stats = st_values;
  return phy_driver_register(&model_driver, nullptr);
}

// A connected PHY at address 1 (the generic driver, or the model driver
// for identifier 0x0022abc1).
fixture make(const char *id, u32 phy_id = 0x00221555) {
  // On any failure the fixture is returned partly filled with p still null, so callers check p
  // before using the rest.
  fixture f = {};
  f.m = new_bus(id);
  if (!f.m) return f;
  add_phy(f.m, 1, phy_id);
  f.mp = &f.m->phy[1];
  f.mp->bmsr_extra = 0x7800;  // all four 10/100 modes
  // A set bit keeps an address from being scanned; ~2u clears bit 1 alone, so only address 1 is
  // probed.
  f.m->bus->phy_mask = ~2u;
  if (mdiobus_register(f.m->bus)) return f;
  f.nd = alloc_etherdev_mqs(0, 1, 1);
  struct phy_device *p = mdiobus_get_phy(f.m->bus, 1);
  if (!p || !f.nd || phy_connect_direct(f.nd, p, count_adjust, PHY_INTERFACE_MODE_MII)) return f;
  // Set only once the connection has succeeded, which lets drop() take a non-null p to mean
  // "connected".
  f.p = p;
  adjusts = 0;
  return f;
}

// The order matters: the PHY is disconnected while its interface and bus still exist, then the
// interface is freed, and the bus goes last.
void drop(fixture &f) {
  if (f.p) phy_disconnect(f.p);
  if (f.nd) free_netdev(f.nd);
  end_bus(f.m);
}

// Samples the state every 20 ms, looking before it sleeps, so a state already reached returns at
// once. With ms = 1000 it looks 51 times, at 0, 20, up to 1000. A state entered and left between
// two samples is missed.
bool wait_state(struct phy_device *p, int state, unsigned int ms) {
  for (unsigned int waited = 0; waited <= ms; waited += 20) {
    // The state machine changes the state concurrently, so it has to be loaded afresh on each
    // pass.
    if (READ_ONCE(p->state) == state) return true;
    msleep(20);
  }
  return false;
}

void t_start_link_and_stop(struct ktest *t) {
  fixture f = make("pmt-run");
  KT_ASSERT_TRUE(t, f.p != nullptr);
  KT_EXPECT_EQ(t, f.p->state, (int)PHY_READY);
  phy_start(f.p);
  KT_ASSERT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1000));
  KT_EXPECT_TRUE(t, netif_carrier_ok(f.nd));
  KT_EXPECT_EQ(t, adjusts, 1);
  KT_EXPECT_EQ(t, f.p->speed, 100);
  KT_EXPECT_EQ(t, f.p->duplex, (int)DUPLEX_FULL);
  // Started again while running: a warning, nothing changes.
  cap.start();
  phy_start(f.p);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("called from state RUNNING"));
  KT_EXPECT_EQ(t, f.p->state, (int)PHY_RUNNING);
  // The link drops: polled, NOLINK within a second, one adjust-link call.
  f.mp->st.link = 0;
  unsigned long start = jiffies;
  KT_ASSERT_TRUE(t, wait_state(f.p, PHY_NOLINK, 1500));
  // The wait above tolerates a longer delay; this is the tighter limit on how soon polling must
  // notice the drop.
  KT_EXPECT_LE(t, jiffies - start, 110ul);
  // The new state can be seen before the callback has been counted. The pause lets it arrive, and
  // would also expose a surplus call: 2 is one for link up and one for link down.
  msleep(50);
  KT_EXPECT_EQ(t, adjusts, 2);
  KT_EXPECT_FALSE(t, netif_carrier_ok(f.nd));
  f.mp->st.link = 1;
  KT_ASSERT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1500));
  // Stop: link reported down, the PHY suspended, the machine quiet.
  phy_stop(f.p);
  KT_EXPECT_EQ(t, f.p->state, (int)PHY_HALTED);
  KT_EXPECT_FALSE(t, netif_carrier_ok(f.nd));
  // Bit 0x0800 of register 0 is power-down.
  KT_EXPECT_TRUE(t, (f.mp->bmcr & 0x0800) != 0);
  int before = adjusts;
  // Longer than one polling interval, so a machine still running would get a chance to call back.
  msleep(1200);
  KT_EXPECT_EQ(t, adjusts, before);
  cap.start();
  phy_stop(f.p);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("called from state HALTED"));
  drop(f);
}

void t_error_halts(struct ktest *t) {
  fixture f = make("pmt-err");
  KT_ASSERT_TRUE(t, f.p != nullptr);
  phy_start(f.p);
  KT_ASSERT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1000));
  // From here on, reads of the status register answer the error below, which the next poll runs
  // into.
  f.mp->err_reg = MII_BMSR;
  f.mp->err = -ETIMEDOUT;
  cap.start();
  bool halted = wait_state(f.p, PHY_HALTED, 1500);
  cap.stop();
  KT_EXPECT_TRUE(t, halted);
  KT_EXPECT_FALSE(t, netif_carrier_ok(f.nd));
  // -1 names no register, so reads succeed again; this has to precede the restart or the PHY would
  // halt once more.
  f.mp->err_reg = -1;
  phy_start(f.p);
  // The machine may already have moved on from UP by the time the state is read, so both states
  // are accepted.
  KT_EXPECT_TRUE(t, f.p->state == PHY_UP || f.p->state == PHY_RUNNING);
  KT_EXPECT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1000));
  drop(f);
}

void t_ethtool_settings(struct ktest *t) {
  fixture f = make("pmt-set");
  KT_ASSERT_TRUE(t, f.p != nullptr);
  phy_start(f.p);
  KT_ASSERT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1000));
  struct link_settings_record cmd = {};
  KT_EXPECT_EQ(t, phy_ethtool_get_link_ksettings(f.nd, &cmd), 0);
  KT_EXPECT_EQ(t, cmd.base.speed, 100u);
  KT_EXPECT_EQ(t, cmd.base.phy_address, 1);
  KT_EXPECT_EQ(t, cmd.base.autoneg, 1);
  KT_EXPECT_EQ(t, cmd.base.port, PORT_MII);
  KT_EXPECT_EQ(t, cmd.base.transceiver, 1);
  // Refusals.
  struct {
    u8 addr, autoneg, duplex;
    u32 speed;
  } bad[] = {{2, 1, 1, 100}, {1, 2, 1, 100}, {1, 0, 1, 2500}, {1, 0, 7, 100}};
  // Each row spoils one value of a valid request: an address other than 1, a negotiation setting
  // that is neither 0 nor 1, a forced speed of 2500, and a duplex of 7.
  for (auto &b : bad) {
    struct link_settings_record c = cmd;
    c.base.phy_address = b.addr;
    c.base.autoneg = b.autoneg;
    c.base.duplex = b.duplex;
    c.base.speed = b.speed;
    KT_EXPECT_EQ(t, phy_ethtool_ksettings_set(f.p, &c), -EINVAL);
  }
  // Copied while cmd still has negotiation on; an empty advertisement is refused in that mode.
  struct link_settings_record none = cmd;
  linkmode_zero(none.link_modes.advertising);
  KT_EXPECT_EQ(t, phy_ethtool_ksettings_set(f.p, &none), -EINVAL);
  // Forced 10/half on a started PHY: UP, and the machine programs it.
  cmd.base.autoneg = 0;
  cmd.base.speed = 10;
  cmd.base.duplex = DUPLEX_HALF;
  KT_EXPECT_EQ(t, phy_ethtool_set_link_ksettings(f.nd, &cmd), 0);
  msleep(100);
  // Forced 10/half is the absence of all three bits: no negotiation, no 100 Mbps, no full duplex.
  KT_EXPECT_EQ(t, f.mp->bmcr & (BMCR_ANENABLE | BMCR_SPEED100 | BMCR_FULLDPLX), 0);
  KT_EXPECT_FALSE(t, f.p->autoneg);
  KT_EXPECT_EQ(t, f.p->speed, 10);
  KT_EXPECT_EQ(t, f.p->state, (int)PHY_RUNNING);
  // An interface with no PHY attached, for which both calls answer -ENODEV.
  struct net_device *lone = alloc_etherdev_mqs(0, 1, 1);
  KT_EXPECT_EQ(t, phy_ethtool_set_link_ksettings(lone, &cmd), -ENODEV);
  KT_EXPECT_EQ(t, phy_ethtool_nway_reset(lone), -ENODEV);
  free_netdev(lone);
  drop(f);
}

void t_mii_ioctls(struct ktest *t) {
  // The driver must be known before make() registers the bus and attaches, or the generic driver
  // would be bound to this PHY.
  KT_ASSERT_EQ(t, register_model_driver(), 0);
  fixture f = make("pmt-mii", 0x0022abc1);
  KT_ASSERT_TRUE(t, f.p != nullptr);
  KT_EXPECT_TRUE(t, f.p->drv == &model_driver);
  struct mii_ioctl_data d = {0, MII_BMSR, 0, 0};
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(f.p, &d, SIOCGMIIPHY), 0);
  // The request went in with address 0; the PHY's own address comes back, along with the
  // register's value.
  KT_EXPECT_EQ(t, d.phy_id, 1);
  // 0x7800 from bmsr_extra plus 0x002C: negotiation complete, negotiation able and link up.
  KT_EXPECT_EQ(t, d.val_out, 0x782C);
  // Register 0 without reset and negotiation: forced mode from the value.
  d = {1, MII_BMCR, BMCR_FULLDPLX, 0};
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(f.p, &d, SIOCSMIIREG), 0);
  KT_EXPECT_FALSE(t, f.p->autoneg);
  // Neither speed bit is set in the written value, which means 10 Mbps.
  KT_EXPECT_EQ(t, f.p->speed, 10);
  KT_EXPECT_EQ(t, f.p->duplex, (int)DUPLEX_FULL);
  // Register 9 sets the gigabit advertising.
  d = {1, MII_CTRL1000, ADVERTISE_1000FULL, 0};
  phy_mii_ioctl_data(f.p, &d, SIOCSMIIREG);
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_1000baseT_Full, f.p->advertising));
  // A reset written to the PHY's own register 0 re-initialises it and
  // answers that result: here the reset never ends.
  f.mp->sticky_reset = true;
  d = {1, MII_BMCR, BMCR_RESET, 0};
  cap.start();
  // The model driver's soft reset is genphy_soft_reset, which gives up when the reset bit stays
  // set.
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(f.p, &d, SIOCSMIIREG), -ETIMEDOUT);
  cap.stop();
  f.mp->sticky_reset = false;
  f.mp->bmcr = BMCR_ANENABLE;
  // Through the interface's request record: the answer is copied back, an
  // address beyond the bus is refused before any transfer.
  struct ifreq_record ifr = {};
  d = {1, 2, 0, 0};
  memcpy(ifr.data, &d, sizeof(d));
  KT_EXPECT_EQ(t, phy_do_ioctl(f.nd, &ifr, SIOCGMIIREG), 0);
  memcpy(&d, ifr.data, sizeof(d));
  // Register 2 holds the upper half of the identifier 0x0022abc1.
  KT_EXPECT_EQ(t, d.val_out, 0x0022);
  reset_counts(f.m);
  d = {32, 2, 0, 0};
  memcpy(ifr.data, &d, sizeof(d));
  KT_EXPECT_EQ(t, phy_do_ioctl(f.nd, &ifr, SIOCSMIIREG), -EINVAL);
  // The counts were cleared just before, so zero shows the refusal came without touching the bus.
  KT_EXPECT_EQ(t, f.m->calls, 0);
  // The record still carries address 32, yet the answer is -ENODEV and not -EINVAL: the
  // interface's running state is checked first.
  KT_EXPECT_EQ(t, phy_do_ioctl_running(f.nd, &ifr, SIOCGMIIREG), -ENODEV);  // not up
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(f.p, &d, 0x89B0), -EOPNOTSUPP);
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(f.p, &d, 0x1234), -EOPNOTSUPP);
  // With a time-stamping unit at the PHY, SIOCSHWTSTAMP is its to answer,
  // and its link-state hook hears a link change after the MAC's callback.
  static int hw_calls, ls_calls, ls_adjusts;
  // Static, like the counters above, because the lambdas capture nothing and can reach only
  // objects with static storage.
  static struct phy_timestamper stamper;
  hw_calls = ls_calls = 0;
  // 7 is an arbitrary answer that shows the result came from this hook.
  stamper.hwtstamp = [](struct phy_timestamper *, struct ifreq_record *) { return ++hw_calls, 7; };
  stamper.link_state = [](struct phy_timestamper *, struct phy_device *) {
    ls_calls++;
    // Keeps the adjust count as it stood when the hook ran: 1 means the MAC's callback came first,
    // 0 would mean the reverse.
    ls_adjusts = adjusts;
  };
  f.p->timestamper = &stamper;
  KT_EXPECT_EQ(t, phy_do_ioctl(f.nd, &ifr, 0x89B0), 7);
  KT_EXPECT_EQ(t, hw_calls, 1);
  adjusts = 0;
  f.p->phy_link_change(f.p, true);
  KT_EXPECT_EQ(t, ls_calls, 1);
  KT_EXPECT_EQ(t, ls_adjusts, 1);
  // Taken off before drop(), so that disconnecting the PHY no longer involves the test's unit.
  f.p->timestamper = nullptr;
  drop(f);
}

void t_cable_test(struct ktest *t) {
  KT_ASSERT_EQ(t, register_model_driver(), 0);
  fixture f = make("pmt-ct", 0x0022abc1);
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct netlink_extended_ack ack = {};
  KT_EXPECT_EQ(t, phy_start_cable_test(f.p, &ack), -EBUSY);
  KT_EXPECT_TRUE(t, ack.msg && !strcmp(ack.msg, "PHY not configured. Try setting interface up"));
  // The PHY is not started here either, but the missing driver operation is what gets reported.
  KT_EXPECT_EQ(t, phy_start_cable_test_tdr(f.p, &ack, nullptr), -EOPNOTSUPP);
  KT_EXPECT_TRUE(t, ack.msg && !strcmp(ack.msg, "PHY driver does not support cable test TDR"));
  phy_start(f.p);
  KT_ASSERT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1000));
  ct_starts = ct_polls = 0;
  KT_EXPECT_EQ(t, phy_ethtool_phy_ops.start_cable_test(f.p, &ack), 0);
  KT_EXPECT_EQ(t, ct_starts, 1);
  // Finished at the first poll, then negotiated and running again.
  KT_EXPECT_TRUE(t, wait_state(f.p, PHY_RUNNING, 1500));
  KT_EXPECT_EQ(t, ct_polls, 1);
  KT_EXPECT_FALSE(t, netif_testing(f.nd));
  KT_EXPECT_TRUE(t, f.p->skb == nullptr);
  // The ethtool core takes the PHY statistics set from the attached PHY.
  KT_EXPECT_EQ(t, ethtool_ioctl_sset_count(f.nd, ETH_SS_PHY_STATS), 2);
  u8 names[2 * ETH_GSTRING_LEN];
  ethtool_ioctl_strings(f.nd, ETH_SS_PHY_STATS, names);
  KT_EXPECT_STREQ(t, (const char *)names + ETH_GSTRING_LEN, "phy_idle_errors");
  u64 values[2] = {};
  // The null record does no harm to st_values, which writes only to the value array.
  KT_EXPECT_EQ(t, phy_ethtool_get_stats(f.p, nullptr, values), 0);
  KT_EXPECT_EQ(t, values[1], 9u);
  drop(f);

  fixture g = make("pmt-ct2");
  KT_ASSERT_TRUE(t, g.p != nullptr);
  KT_EXPECT_EQ(t, phy_start_cable_test(g.p, &ack), -EOPNOTSUPP);
  KT_EXPECT_TRUE(t, ack.msg && !strcmp(ack.msg, "PHY driver does not support cable testing"));
  KT_EXPECT_EQ(t, phy_ethtool_get_sset_count(g.p), -EOPNOTSUPP);
  drop(g);
}

void t_speed_down(struct ktest *t) {
  fixture f = make("pmt-sd", 0x00221555);
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct phy_device *p = f.p;
  f.mp->st.link = 0;  // negotiation never completes
  linkmode_zero(p->advertising);
  linkmode_set_bit(LINK_MODE_10baseT_Full, p->advertising);
  linkmode_set_bit(LINK_MODE_100baseT_Full, p->advertising);
  linkmode_copy(p->supported, p->advertising);
  linkmode_zero(p->lp_advertising);
  linkmode_set_bit(LINK_MODE_100baseT_Half, p->lp_advertising);
  // The partner offers only 100/half, while this side offers 10/full and 100/full.
  KT_EXPECT_EQ(t, phy_speed_down(p, false), -EINVAL);  // no common full-duplex mode
  linkmode_set_bit(LINK_MODE_10baseT_Full, p->lp_advertising);
  linkmode_set_bit(LINK_MODE_100baseT_Full, p->lp_advertising);
  unsigned long start = jiffies;
  // Both full-duplex modes are now common and the lowest, 10/full, is kept. With true the call
  // waits for negotiation, which cannot complete, but the reduced advertisement stays in place as
  // the next checks show.
  KT_EXPECT_EQ(t, phy_speed_down(p, true), -ETIMEDOUT);
  KT_EXPECT_GE(t, jiffies - start, 950ul);
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_100baseT_Full, p->advertising));
  // The mask keeps the four 10/100 mode bits of register 4 and leaves out the selector and pause
  // bits.
  KT_EXPECT_EQ(t, f.mp->adv & 0x01e0, ADVERTISE_10FULL);
  KT_EXPECT_EQ(t, phy_speed_up(p), 0);
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_100baseT_Full, p->advertising));
  KT_EXPECT_EQ(t, f.mp->adv & 0x01e0, ADVERTISE_10FULL | ADVERTISE_100FULL);
  drop(f);
}

void t_interrupt_fallback_eee_status(struct ktest *t) {
  fixture f = make("pmt-irq");
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct phy_device *p = f.p;
  p->irq = 250;  // no such line
  cap.start();
  phy_request_interrupt(p);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("requesting IRQ 250, falling back to polling"));
  KT_EXPECT_EQ(t, p->irq, PHY_POLL);

  // EEE through the indirect MMD registers.
  set_c45(f.mp, 3, 20, 0x0006);
  set_c45(f.mp, 7, 60, 0x0002);
  set_c45(f.mp, 7, 61, 0x0006);
  struct eee_record e = {};
  KT_EXPECT_EQ(t, phy_ethtool_get_eee(p, &e), 0);
  // Capability 0x0006 has bit 1 for 100/full and bit 2 for 1000/full.
  KT_EXPECT_EQ(t, e.supported, (1u << LINK_MODE_100baseT_Full) | (1u << LINK_MODE_1000baseT_Full));
  KT_EXPECT_EQ(t, e.advertised, 1u << LINK_MODE_100baseT_Full);
  KT_EXPECT_EQ(t, e.eee_enabled, 1u);
  // Active because the advertised 0x0002 and the partner's 0x0006 share bit 1.
  KT_EXPECT_EQ(t, e.eee_active, 1u);
  // Enabling with an empty advertisement means everything the PHY is capable of, so register 7.60
  // becomes 0x0006.
  e.advertised = 0;
  e.eee_enabled = 1;
  KT_EXPECT_EQ(t, phy_ethtool_set_eee(p, &e), 0);
  KT_EXPECT_EQ(t, *c45_slot(f.mp, mdiobus_c45_addr(7, 60)), 0x0006);
  // This PHY was never started, so the speed and duplex that phy_init_eee looks at are set by
  // hand.
  p->speed = 100;
  p->duplex = DUPLEX_FULL;
  KT_EXPECT_EQ(t, phy_init_eee(p, true), 0);
  // The true argument asks for the clock to be stoppable in low power, which is bit 0x0400 of
  // register 3.0.
  KT_EXPECT_EQ(t, *c45_slot(f.mp, mdiobus_c45_addr(3, 0)) & 0x0400, 0x0400);
  set_c45(f.mp, 3, 20, 0);
  KT_EXPECT_EQ(t, phy_init_eee(p, false), -EPROTONOSUPPORT);

  // Status messages.
  struct {
    int link, autoneg, pause, asym;
    bool adv_pause, adv_asym;
    const char *want;
  } msgs[] = {
      {0, 1, 0, 0, false, false, "Link is Down"},
      {1, 0, 1, 0, true, false, "Link is Up - 100Mbps/Full - flow control off"},
      {1, 1, 1, 0, true, false, "Link is Up - 100Mbps/Full - flow control rx/tx"},
      {1, 1, 0, 1, true, true, "Link is Up - 100Mbps/Full - flow control rx"},
      {1, 1, 1, 1, false, true, "Link is Up - 100Mbps/Full - flow control tx"},
  };
  // Flow control follows both sides' pause bits. Without negotiation it is off whatever the
  // partner says. With pause and asymmetric pause here and only asymmetric at the partner it is
  // rx; with the two sides swapped it is tx.
  for (auto &c : msgs) {
    p->link = c.link;
    p->autoneg = c.autoneg;
    p->pause = c.pause;
    p->asym_pause = c.asym;
    p->speed = 100;
    p->duplex = DUPLEX_FULL;
    linkmode_mod_bit(LINK_MODE_Pause, p->advertising, c.adv_pause);
    linkmode_mod_bit(LINK_MODE_Asym_Pause, p->advertising, c.adv_asym);
    cap.start();
    phy_print_status(p);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has(c.want));
  }
  // The last row left the link set by hand; it is cleared before the PHY is disconnected.
  p->link = 0;
  drop(f);
}

const struct ktest_case cases[] = {
    {"start_link_and_stop", t_start_link_and_stop},
    {"error_halts", t_error_halts},
    {"ethtool_settings", t_ethtool_settings},
    {"mii_ioctls", t_mii_ioctls},
    {"cable_test", t_cable_test},
    {"speed_down", t_speed_down},
    {"interrupt_fallback_eee_status", t_interrupt_fallback_eee_status},
};

}  // namespace

KTEST_SUITE(phy_machine, cases);
// The state machine's polling and auto-negotiation times are waited out.
KTEST_TIMING(phy_machine);
