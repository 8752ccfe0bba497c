// The generic drivers' routines and the software PHY on the register
// model: soft reset and its time-out, advertisement and the restart
// decision, link and status reading with the latched-low bit, forced
// modes, abilities, clause-45 forced setup, and the software PHY's
// register file.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/mii.h"
#include "net/phy.h"
#include "mdio_model.h"

using namespace mdio_model;

namespace {

ktest_capture_buffer<2048> cap;

struct fixture {
  model_bus *m;
  struct phy_device *p;
  model_phy *mp;
};

fixture make(int speed = 100, int duplex = 1, bool link = true) {
  fixture f = {new_bus("pgt"), nullptr, nullptr};
  if (!f.m) return f;
  add_phy(f.m, 1, 0x00221555, speed, duplex, link);
  f.mp = &f.m->phy[1];
  mutex_init(&f.m->bus->mdio_lock);
  struct phy_device *p = phy_device_create(f.m->bus, 1, 0x00221555, false, nullptr);
  if (IS_ERR(p)) return f;
  f.p = p;
  p->drv = &genphy_driver;
  genphy_read_abilities(p);
  phy_advertise_supported(p);
  reset_counts(f.m);
  return f;
}

void drop(fixture &f) {
  if (f.p) {
    f.p->drv = nullptr;
    phy_device_free(f.p);
  }
  mdiobus_free(f.m->bus);
}

void t_swphy_registers(struct ktest *t) {
  struct {
    struct fixed_phy_status st;
    int bmsr, lpa, lpagb, estat;
  } cases[] = {
      {{1, 100, 1, 0, 0}, 0x402C, 0x0100, 0, 0},
      {{1, 100, 1, 1, 1}, 0x402C, 0x0D00, 0, 0},
      {{0, 1000, 0, 0, 0}, 0x0108, 0, 0, 0x1000},
      {{1, 1000, 1, 0, 0}, 0x012C, 0, 0x0800, 0x2000},
      {{1, 10, 0, 0, 0}, 0x002C, 0x0020, 0, 0},
  };
  for (auto &c : cases) {
    KT_EXPECT_EQ(t, swphy_read_reg(MII_BMSR, &c.st), c.bmsr);
    KT_EXPECT_EQ(t, swphy_read_reg(MII_LPA, &c.st), c.lpa);
    KT_EXPECT_EQ(t, swphy_read_reg(MII_STAT1000, &c.st), c.lpagb);
    KT_EXPECT_EQ(t, swphy_read_reg(MII_ESTATUS, &c.st), c.estat);
    KT_EXPECT_EQ(t, swphy_read_reg(MII_BMCR, &c.st), 0x1000);
    KT_EXPECT_EQ(t, swphy_read_reg(2, &c.st), 0);
    KT_EXPECT_EQ(t, swphy_read_reg(13, &c.st), -1);
    KT_EXPECT_EQ(t, swphy_read_reg(7, &c.st), 0xffff);
    KT_EXPECT_EQ(t, swphy_read_reg(30, &c.st), -1);
    KT_EXPECT_EQ(t, swphy_validate_state(&c.st), 0);
  }
  struct fixed_phy_status bad = {1, 2500, 1, 0, 0};
  cap.start();
  KT_EXPECT_EQ(t, swphy_validate_state(&bad), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("swphy: unknown speed"));
  bad.link = 0;
  KT_EXPECT_EQ(t, swphy_validate_state(&bad), 0);
}

void t_soft_reset(struct ktest *t) {
  fixture f = make();
  KT_ASSERT_TRUE(t, f.p != nullptr);
  f.mp->bmcr = BMCR_ANENABLE | 0x0400;  // isolated
  KT_EXPECT_EQ(t, genphy_soft_reset(f.p), 0);
  KT_EXPECT_EQ(t, f.mp->bmcr, BMCR_ANENABLE);
  KT_EXPECT_EQ(t, f.mp->writes[MII_BMCR], 1);
  // A reset bit that never clears: -110 after about 600 ms.
  f.mp->sticky_reset = true;
  unsigned long start = jiffies;
  cap.start();
  KT_EXPECT_EQ(t, genphy_soft_reset(f.p), -ETIMEDOUT);
  cap.stop();
  unsigned long took = jiffies - start;
  KT_EXPECT_GE(t, took, 55ul);
  KT_EXPECT_LT(t, took, 120ul);
  KT_EXPECT_TRUE(t, cap.has("phy_poll_reset failed: -110"));
  drop(f);
}

void t_config_aneg(struct ktest *t) {
  fixture f = make();
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct phy_device *p = f.p;
  // Only 1000baseT/Full advertised, no extended status: register 4 is
  // rewritten, register 9 never touched, negotiation restarted.
  linkmode_set_bit(LINK_MODE_1000baseT_Full, p->supported);
  linkmode_zero(p->advertising);
  linkmode_set_bit(LINK_MODE_1000baseT_Full, p->advertising);
  f.mp->adv = 0x01e1;
  KT_EXPECT_EQ(t, genphy_config_aneg(p), 0);
  KT_EXPECT_EQ(t, f.mp->writes[MII_ADVERTISE], 1);
  KT_EXPECT_EQ(t, f.mp->adv, 0x0001);
  KT_EXPECT_EQ(t, f.mp->writes[MII_CTRL1000] + f.mp->reads[MII_CTRL1000], 0);
  KT_EXPECT_EQ(t, f.mp->writes[MII_BMCR], 1);  // the restart
  KT_EXPECT_TRUE(t, (f.mp->bmcr & BMCR_ANENABLE) != 0);
  // Nothing to change, negotiation on and not isolated: no restart.
  f.mp->bmcr = BMCR_ANENABLE;
  reset_counts(f.m);
  KT_EXPECT_EQ(t, genphy_config_aneg(p), 0);
  KT_EXPECT_EQ(t, f.mp->writes[MII_BMCR] + f.mp->writes[MII_ADVERTISE], 0);
  // With extended status the gigabit modes go to register 9.
  f.mp->ext_status = true;
  linkmode_set_bit(LINK_MODE_100baseT_Full, p->advertising);
  KT_EXPECT_EQ(t, genphy_config_aneg(p), 0);
  KT_EXPECT_EQ(t, f.mp->ctrl1000, ADVERTISE_1000FULL);
  KT_EXPECT_EQ(t, f.mp->adv, 0x0101);
  // Forced 100/full keeps power-down and loopback as they were.
  p->autoneg = 0;
  p->speed = 100;
  p->duplex = DUPLEX_FULL;
  f.mp->bmcr = BMCR_ANENABLE | 0x0800;
  KT_EXPECT_EQ(t, genphy_config_aneg(p), 0);
  KT_EXPECT_EQ(t, f.mp->bmcr, 0x2100 | 0x0800);
  // An unsupported master-slave setting on a gigabit PHY.
  p->autoneg = 1;
  p->is_gigabit_capable = 1;
  p->master_slave_set = 9;
  cap.start();
  KT_EXPECT_EQ(t, genphy_config_aneg(p), -EOPNOTSUPP);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Unsupported Master/Slave mode"));
  drop(f);
}

void t_read_status(struct ktest *t) {
  fixture f = make(100, 1, true);
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct phy_device *p = f.p;
  p->is_gigabit_capable = 1;
  KT_EXPECT_EQ(t, genphy_read_status(p), 0);
  KT_EXPECT_TRUE(t, p->link);
  KT_EXPECT_EQ(t, p->speed, 100);
  KT_EXPECT_EQ(t, p->duplex, (int)DUPLEX_FULL);
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_100baseT_Full, p->lp_advertising));
  KT_EXPECT_EQ(t, p->master_slave_state, (u8)MASTER_SLAVE_STATE_SLAVE);
  // Up before and now: registers 5, 9 and 10 are not read again.
  reset_counts(f.m);
  KT_EXPECT_EQ(t, genphy_read_status(p), 0);
  KT_EXPECT_EQ(t, f.mp->reads[MII_LPA] + f.mp->reads[MII_CTRL1000] + f.mp->reads[MII_STAT1000], 0);
  // Polled with the link up, one status read; a latched drop is seen.
  reset_counts(f.m);
  f.mp->link_drops = true;
  KT_EXPECT_EQ(t, genphy_update_link(p), 0);
  KT_EXPECT_EQ(t, f.mp->reads[MII_BMSR], 1);
  KT_EXPECT_FALSE(t, p->link);
  // Link down with the latch: the second read decides.
  reset_counts(f.m);
  f.mp->link_drops = true;
  KT_EXPECT_EQ(t, genphy_update_link(p), 0);
  KT_EXPECT_EQ(t, f.mp->reads[MII_BMSR], 2);
  KT_EXPECT_TRUE(t, p->link);
  // A PHY with an interrupt line is polled during a cable test its driver
  // wants polled: one read there, a latched drop seen; two elsewhere.
  struct phy_driver polled_test = genphy_driver;
  polled_test.flags = PHY_POLL_CABLE_TEST;
  struct {
    struct phy_driver *drv;
    int reads;
    bool link;
  } irq_cases[] = {{&polled_test, 1, false}, {&genphy_driver, 2, true}};
  p->irq = 5;
  p->state = PHY_CABLETEST;
  for (const auto &c : irq_cases) {
    p->drv = c.drv;
    p->link = 1;
    reset_counts(f.m);
    f.mp->link_drops = true;
    KT_EXPECT_EQ(t, genphy_update_link(p), 0);
    KT_EXPECT_EQ(t, f.mp->reads[MII_BMSR], c.reads);
    KT_EXPECT_EQ(t, (bool)p->link, c.link);
  }
  p->drv = &genphy_driver;
  p->irq = PHY_POLL;
  p->state = PHY_DOWN;
  // A pending restart reports the link down without reading the status.
  f.mp->bmcr = BMCR_ANENABLE | BMCR_ANRESTART;
  reset_counts(f.m);
  KT_EXPECT_EQ(t, genphy_update_link(p), 0);
  KT_EXPECT_FALSE(t, p->link);
  KT_EXPECT_EQ(t, f.mp->reads[MII_BMSR], 0);
  drop(f);

  // Master-slave resolution failure: -67 with its message.
  fixture h = make(1000, 1, true);
  KT_ASSERT_TRUE(t, h.p != nullptr);
  h.p->is_gigabit_capable = 1;
  h.mp->ctrl1000 = 0x1000;
  // The model's register 10 answers the software PHY's value; make it fail.
  h.mp->err_reg = MII_STAT1000;
  h.mp->err = 0x8000;
  cap.start();
  KT_EXPECT_EQ(t, genphy_read_status(h.p), -ENOLINK);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Master/Slave resolution failed, maybe conflicting manual settings?"));
  drop(h);
}

void t_abilities(struct ktest *t) {
  fixture f = make(1000, 1, true);
  KT_ASSERT_TRUE(t, f.p != nullptr);
  f.mp->ext_status = true;
  linkmode_zero(f.p->supported);
  KT_EXPECT_EQ(t, genphy_read_abilities(f.p), 0);
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_1000baseT_Full, f.p->supported));
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_1000baseT_Half, f.p->supported));
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_100baseT_Full, f.p->supported));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_Autoneg, f.p->supported));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_MII, f.p->supported));
  // The feature sets built at start-up.
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_1000baseT_Half, phy_gbit_features));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_FIBRE, phy_gbit_fibre_features));
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_FIBRE, phy_gbit_features));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_10000baseT_Full, phy_10gbit_features));
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_10baseT_Half, phy_10gbit_full_features));
  // Modules reach the sets and the arrays they are built from.
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(phy_basic_features),          KTEST_EXPORT(phy_basic_t1_features),
      KTEST_EXPORT(phy_gbit_features),           KTEST_EXPORT(phy_gbit_fibre_features),
      KTEST_EXPORT(phy_gbit_all_ports_features), KTEST_EXPORT(phy_10gbit_features),
      KTEST_EXPORT(phy_10gbit_full_features),    KTEST_EXPORT(phy_10gbit_fec_features),
      KTEST_EXPORT(phy_basic_ports_array),       KTEST_EXPORT(phy_fibre_port_array),
      KTEST_EXPORT(phy_all_ports_features_array), KTEST_EXPORT(phy_10_100_features_array),
      KTEST_EXPORT(phy_basic_t1_features_array), KTEST_EXPORT(phy_gbit_features_array),
      KTEST_EXPORT(phy_10gbit_features_array),
  };
  ktest_expect_exported_names(t, exports);
  drop(f);
}

void t_c45_forced(struct ktest *t) {
  fixture f = make();
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct phy_device *p = f.p;
  p->is_c45 = true;
  set_c45(f.mp, 1, 0, 0x2040);
  set_c45(f.mp, 1, 7, 0x0009);
  set_c45(f.mp, 7, 0, 0x1200);
  p->speed = 1000;
  p->duplex = DUPLEX_HALF;
  KT_EXPECT_EQ(t, genphy_c45_pma_setup_forced(p), -EINVAL);
  p->duplex = DUPLEX_FULL;
  KT_EXPECT_EQ(t, genphy_c45_pma_setup_forced(p), 0);
  KT_EXPECT_EQ(t, *c45_slot(f.mp, mdiobus_c45_addr(1, 0)), 0x0040);
  KT_EXPECT_EQ(t, *c45_slot(f.mp, mdiobus_c45_addr(1, 7)), 0x000C);
  KT_EXPECT_EQ(t, *c45_slot(f.mp, mdiobus_c45_addr(7, 0)), 0);
  KT_EXPECT_EQ(t, genphy_c45_read_pma(p), 0);
  KT_EXPECT_EQ(t, p->speed, 1000);
  p->speed = 40000;
  KT_EXPECT_EQ(t, genphy_c45_pma_setup_forced(p), -EINVAL);
  drop(f);
}

// Clause 37: the 1000BASE-X advertisement in register 4 under 0x01E0, so a
// half-duplex bit left there by the PHY is withdrawn; a change restarts.
void t_c37_config_aneg(struct ktest *t) {
  fixture f = make(1000, 1, true);
  KT_ASSERT_TRUE(t, f.p != nullptr);
  struct phy_device *p = f.p;
  linkmode_zero(p->supported);
  linkmode_set_bit(LINK_MODE_1000baseX_Full, p->supported);
  linkmode_set_bit(LINK_MODE_Pause, p->supported);
  linkmode_copy(p->advertising, p->supported);
  f.mp->adv = 0x01e0;  // 1000X full and half, pause and asymmetric pause
  f.mp->bmcr = BMCR_ANENABLE | BMCR_SPEED100;
  reset_counts(f.m);
  KT_EXPECT_EQ(t, genphy_c37_config_aneg(p), 0);
  KT_EXPECT_EQ(t, f.mp->adv, 0x00a0);
  KT_EXPECT_EQ(t, f.mp->bmcr & (BMCR_SPEED1000 | BMCR_SPEED100), BMCR_SPEED1000);
  KT_EXPECT_EQ(t, f.mp->writes[MII_BMCR], 2);  // the speed bits, then the restart
  // Nothing left to change, negotiation on and not isolated: no write at all.
  f.mp->bmcr = BMCR_ANENABLE | BMCR_SPEED1000;
  reset_counts(f.m);
  KT_EXPECT_EQ(t, genphy_c37_config_aneg(p), 0);
  KT_EXPECT_EQ(t, f.mp->writes[MII_ADVERTISE] + f.mp->writes[MII_BMCR], 0);
  drop(f);
}

const struct ktest_case cases[] = {
    {"swphy_registers", t_swphy_registers},
    {"soft_reset", t_soft_reset},
    {"config_aneg", t_config_aneg},
    {"read_status", t_read_status},
    {"abilities", t_abilities},
    {"c45_forced", t_c45_forced},
    {"c37_config_aneg", t_c37_config_aneg},
};

}  // namespace

KTEST_SUITE(phy_generic, cases);
