// The MII library against a made-up PHY: a register file whose link bit is
// latched low, with counts of the reads and writes of each register.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mii.h"
#include "nolvo/string.h"
#include "net/netdevice.h"

namespace {

struct fake_phy {
  u16 regs[32];
  bool link_latched_low;  // the link dropped since the last status read
  int reads[32], writes[32];
  int last_phy;
} phy;

int phy_read(struct net_device *, int addr, int reg) {
  phy.last_phy = addr;
  phy.reads[reg]++;
  u16 v = phy.regs[reg];
  if (reg == MII_BMSR && phy.link_latched_low) {
    phy.link_latched_low = false;
    v &= (u16)~BMSR_LSTATUS;
  }
  return v;
}

void phy_write(struct net_device *, int addr, int reg, int val) {
  phy.last_phy = addr;
  phy.writes[reg]++;
  phy.regs[reg] = (u16)val;
}

struct net_device *nd;
struct mii_interface mii;
ktest_capture_buffer<2048> cap;

void setup(u16 bmcr, u16 bmsr, u16 adv, u16 lpa) {
  memset(&phy, 0, sizeof(phy));
  phy.regs[MII_BMCR] = bmcr;
  phy.regs[MII_BMSR] = bmsr;
  phy.regs[MII_ADVERTISE] = adv;
  phy.regs[MII_LPA] = lpa;
  if (!nd) nd = alloc_etherdev_mqs(0, 1, 1);
  netif_carrier_off(nd);
  mii = {};
  mii.phy_address = 1;
  mii.phy_address_mask = 0x1f;
  mii.register_mask = 0x1f;
  mii.netdev = nd;
  mii.read_register = phy_read;
  mii.write_register = phy_write;
}

void reset_counts() {
  memset(phy.reads, 0, sizeof(phy.reads));
  memset(phy.writes, 0, sizeof(phy.writes));
}

void t_link_ok_and_restart(struct ktest *t) {
  setup(BMCR_ANENABLE, BMSR_LSTATUS, 0, 0);
  // Dropped and back since the last read: the second read says up.
  phy.link_latched_low = true;
  KT_EXPECT_EQ(t, mii_link_ok(&mii), 1);
  phy.regs[MII_BMSR] = 0;
  KT_EXPECT_EQ(t, mii_link_ok(&mii), 0);
  KT_EXPECT_EQ(t, mii_nway_restart(&mii), 0);
  KT_EXPECT_EQ(t, phy.regs[MII_BMCR], BMCR_ANENABLE | BMCR_ANRESTART);
  phy.regs[MII_BMCR] = 0;
  reset_counts();
  KT_EXPECT_EQ(t, mii_nway_restart(&mii), -EINVAL);
  KT_EXPECT_EQ(t, phy.writes[MII_BMCR], 0);
  // gigabit support needs the extended status register and a 1000BASE-T bit.
  phy.regs[MII_BMSR] = BMSR_ESTATEN;
  phy.regs[MII_ESTATUS] = ESTATUS_1000_TFULL;
  KT_EXPECT_EQ(t, mii_check_gmii_support(&mii), 1);
  phy.regs[MII_ESTATUS] = 0;
  KT_EXPECT_EQ(t, mii_check_gmii_support(&mii), 0);
}

void t_check_media_resolution(struct ktest *t) {
  struct {
    u16 adv, lpa;
    unsigned int duplex;
    const char *msg;
  } cases[] = {
      {0x01e0, 0x01e0, 1, "link up, 100Mbps, full-duplex, lpa 0x01E0"},
      {0x02a0, 0x0200, 0, "link up, 100Mbps, half-duplex, lpa 0x0200"},  // only 100BASE-T4 shared
      {0x00e0, 0x00a0, 0, "link up, 100Mbps, half-duplex, lpa 0x00A0"},
      {0x0060, 0x0040, 1, "link up, 10Mbps, full-duplex, lpa 0x0040"},
      {0x0020, 0x0000, 0, "link up, 10Mbps, half-duplex, lpa 0x0000"},
  };
  for (auto &c : cases) {
    setup(BMCR_ANENABLE, BMSR_LSTATUS, c.adv, c.lpa);
    cap.start();
    // Initial: 1 on link up even though the duplex did not change.
    KT_EXPECT_EQ(t, mii_check_media(&mii, 1, 1), 1u);
    cap.stop();
    KT_EXPECT_EQ(t, mii.full_duplex, c.duplex);
    KT_EXPECT_TRUE(t, cap.has(c.msg));
    KT_EXPECT_TRUE(t, netif_carrier_ok(nd));
  }
  // Carrier on, link still up, not initial: nothing read beyond the status.
  reset_counts();
  KT_EXPECT_EQ(t, mii_check_media(&mii, 0, 0), 0u);
  KT_EXPECT_EQ(t, phy.reads[MII_ADVERTISE] + phy.reads[MII_LPA], 0);
  // Link down: carrier off, 0 even when initial.
  phy.regs[MII_BMSR] = 0;
  cap.start();
  KT_EXPECT_EQ(t, mii_check_media(&mii, 1, 1), 0u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("link down"));
  KT_EXPECT_FALSE(t, netif_carrier_ok(nd));
  // Partner 1000 full forces full duplex; a duplex change answers 1.
  setup(BMCR_ANENABLE, BMSR_LSTATUS, 0x0020, 0x0020);
  mii.gigabit_capable = 1;
  phy.regs[MII_STAT1000] = LPA_1000FULL;
  cap.start();
  KT_EXPECT_EQ(t, mii_check_media(&mii, 1, 0), 1u);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("link up, 1000Mbps, full-duplex"));
  // Forced media: carrier on, 0, duplex untouched.
  setup(0, BMSR_LSTATUS, 0x01e0, 0x01e0);
  mii.force_media = 1;
  KT_EXPECT_EQ(t, mii_check_media(&mii, 0, 0), 0u);
  KT_EXPECT_TRUE(t, netif_carrier_ok(nd));
  KT_EXPECT_EQ(t, mii.full_duplex, 0u);
}

void t_ethtool_get(struct ktest *t) {
  struct legacy_settings_record e = {};
  setup(BMCR_ANENABLE, BMSR_LSTATUS | BMSR_ANEGCOMPLETE, 0x01e1, 0x45e1);
  mii_ethtool_gset(&mii, &e);
  KT_EXPECT_EQ(t, e.supported, 0x2cfu);
  KT_EXPECT_EQ(t, e.advertising, 0x2cfu);
  KT_EXPECT_EQ(t, e.lp_advertising, 0x204fu);  // "Pause", and "Autoneg" from the acknowledge bit
  KT_EXPECT_EQ(t, legacy_speed(&e), 100u);
  KT_EXPECT_EQ(t, e.duplex, DUPLEX_FULL);
  KT_EXPECT_EQ(t, e.autoneg, AUTONEG_ENABLE);
  KT_EXPECT_EQ(t, e.port, PORT_MII);
  KT_EXPECT_EQ(t, e.phy_address, 1);
  // Negotiation not complete: 10 half, no partner.
  phy.regs[MII_BMSR] = BMSR_LSTATUS;
  struct link_settings_record k = {};
  mii_ethtool_get_link_ksettings(&mii, &k);
  KT_EXPECT_EQ(t, k.base.speed, 10u);
  KT_EXPECT_EQ(t, k.base.duplex, DUPLEX_HALF);
  KT_EXPECT_EQ(t, k.link_modes.lp_advertising[0], 0u);
  // Forced 100 full.
  phy.regs[MII_BMCR] = BMCR_SPEED100 | BMCR_FULLDPLX;
  mii_ethtool_get_link_ksettings(&mii, &k);
  KT_EXPECT_EQ(t, k.base.autoneg, AUTONEG_DISABLE);
  KT_EXPECT_EQ(t, k.base.speed, 100u);
  KT_EXPECT_EQ(t, mii.full_duplex, 1u);
}

// A gigabit PHY: registers 9 and 10 join the settings both ways.
void t_ethtool_gigabit(struct ktest *t) {
  setup(BMCR_ANENABLE, BMSR_LSTATUS | BMSR_ANEGCOMPLETE, 0x01e1, 0x45e1);
  mii.gigabit_capable = 1;
  phy.regs[MII_CTRL1000] = ADVERTISE_1000FULL;
  phy.regs[MII_STAT1000] = LPA_1000FULL | LPA_1000HALF;
  struct link_settings_record k = {};
  mii_ethtool_get_link_ksettings(&mii, &k);
  KT_EXPECT_EQ(t, k.link_modes.supported[0], 0x2ffu);
  KT_EXPECT_EQ(t, k.link_modes.advertising[0], 0x2efu);  // 1000 full, not half
  KT_EXPECT_EQ(t, k.link_modes.lp_advertising[0], 0x207fu);
  KT_EXPECT_EQ(t, k.base.speed, 1000u);
  KT_EXPECT_EQ(t, k.base.duplex, DUPLEX_FULL);
  // Only 1000 half in common: 1000 half.
  phy.regs[MII_CTRL1000] = ADVERTISE_1000HALF;
  mii_ethtool_get_link_ksettings(&mii, &k);
  KT_EXPECT_EQ(t, k.base.speed, 1000u);
  KT_EXPECT_EQ(t, k.base.duplex, DUPLEX_HALF);
  KT_EXPECT_EQ(t, mii.full_duplex, 0u);
  // Negotiation with 1000 full only: register 9 changes, register 4 keeps
  // its pause bits and loses its 10/100 modes.
  reset_counts();
  k = {};
  k.base.speed = 1000;
  k.base.port = PORT_MII;
  k.base.phy_address = 1;
  k.base.autoneg = AUTONEG_ENABLE;
  k.link_modes.advertising[0] = 1u << LINK_MODE_1000baseT_Full;
  phy.regs[MII_ADVERTISE] = 0x05e1;
  KT_EXPECT_EQ(t, mii_ethtool_set_link_ksettings(&mii, &k), 0);
  KT_EXPECT_EQ(t, phy.regs[MII_CTRL1000], ADVERTISE_1000FULL);
  KT_EXPECT_EQ(t, phy.regs[MII_ADVERTISE], 0x0401);
  KT_EXPECT_EQ(t, mii.advertising, 0x0401);
  // Forced 1000 full.
  k.base.autoneg = AUTONEG_DISABLE;
  k.base.duplex = DUPLEX_FULL;
  KT_EXPECT_EQ(t, mii_ethtool_set_link_ksettings(&mii, &k), 0);
  KT_EXPECT_EQ(t, phy.regs[MII_BMCR], BMCR_SPEED1000 | BMCR_FULLDPLX | BMCR_ANRESTART);
}

void t_ethtool_set(struct ktest *t) {
  struct {
    u32 speed;
    u8 port, transceiver, autoneg, phy;
    u32 adv;
  } refused[] = {
      {1000, PORT_MII, 0, AUTONEG_DISABLE, 1, 0},  // no gigabit
      {0x10000 | 100, PORT_MII, 0, AUTONEG_DISABLE, 1, 0},  // speed split over both halves
      {100, 0, 0, AUTONEG_DISABLE, 1, 0},
      {100, PORT_MII, 1, AUTONEG_DISABLE, 1, 0},
      {100, PORT_MII, 0, AUTONEG_DISABLE, 2, 0},
      {100, PORT_MII, 0, AUTONEG_ENABLE, 1, 1u << LINK_MODE_Pause},  // only Pause advertised
  };
  for (auto &c : refused) {
    setup(BMCR_ANENABLE, BMSR_LSTATUS, 0x01e1, 0);
    reset_counts();
    struct legacy_settings_record e = {};
    legacy_speed_set(&e, c.speed);
    e.port = c.port;
    e.transceiver = c.transceiver;
    e.autoneg = c.autoneg;
    e.phy_address = c.phy;
    e.advertising = c.adv;
    KT_EXPECT_EQ(t, mii_ethtool_sset(&mii, &e), -EINVAL);
    KT_EXPECT_EQ(t, phy.writes[MII_BMCR] + phy.writes[MII_ADVERTISE], 0);
  }
  // Autonegotiation with 10 full and Pause.
  setup(0, BMSR_LSTATUS, 0x01e1, 0);
  struct legacy_settings_record e = {};
  legacy_speed_set(&e, 100);
  e.port = PORT_MII;
  e.phy_address = 1;
  e.autoneg = AUTONEG_ENABLE;
  e.advertising = (1u << LINK_MODE_10baseT_Full) | (1u << LINK_MODE_Pause);
  KT_EXPECT_EQ(t, mii_ethtool_sset(&mii, &e), 0);
  KT_EXPECT_EQ(t, phy.regs[MII_ADVERTISE], 0x0441);
  KT_EXPECT_EQ(t, mii.advertising, 0x0441);
  KT_EXPECT_EQ(t, phy.regs[MII_BMCR], BMCR_ANENABLE | BMCR_ANRESTART);
  // Forced 100 full through the bitmap form.
  struct link_settings_record k = {};
  k.base.speed = 100;
  k.base.duplex = DUPLEX_FULL;
  k.base.port = PORT_MII;
  k.base.phy_address = 1;
  KT_EXPECT_EQ(t, mii_ethtool_set_link_ksettings(&mii, &k), 0);
  KT_EXPECT_EQ(t, phy.regs[MII_BMCR], BMCR_SPEED100 | BMCR_FULLDPLX | BMCR_ANRESTART);
  KT_EXPECT_TRUE(t, mii.force_media);
  KT_EXPECT_EQ(t, mii.full_duplex, 1u);
}

void t_ioctl(struct ktest *t) {
  setup(BMCR_ANENABLE, BMSR_LSTATUS, 0x01e1, 0);
  struct mii_ioctl_data d = {};
  unsigned int changed = 7;
  KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, SIOCGMIIPHY, &changed), 0);
  KT_EXPECT_EQ(t, changed, 0u);
  KT_EXPECT_EQ(t, d.phy_id, 1);
  KT_EXPECT_EQ(t, d.val_out, BMCR_ANENABLE);
  // Addresses from user space are masked.
  d = {0x21, 0x24, 0, 0};
  KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, SIOCGMIIREG, nullptr), 0);
  KT_EXPECT_EQ(t, d.phy_id, 1);
  KT_EXPECT_EQ(t, d.reg_num, MII_ADVERTISE);
  KT_EXPECT_EQ(t, d.val_out, 0x01e1);
  // Forcing full duplex on the adapter's own PHY.
  d = {1, MII_BMCR, BMCR_FULLDPLX, 0};
  KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
  KT_EXPECT_EQ(t, changed, 1u);
  KT_EXPECT_TRUE(t, mii.force_media);
  KT_EXPECT_EQ(t, mii.full_duplex, 1u);
  // The same write to another PHY changes neither.
  setup(BMCR_ANENABLE, BMSR_LSTATUS, 0x01e1, 0);
  d = {2, MII_BMCR, BMCR_FULLDPLX, 0};
  KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
  KT_EXPECT_EQ(t, changed, 0u);
  KT_EXPECT_FALSE(t, mii.force_media);
  KT_EXPECT_EQ(t, phy.last_phy, 2);
  KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, 0x89f0, nullptr), -EOPNOTSUPP);
}

void t_done(struct ktest *t) {
  if (nd) free_netdev(nd);
  nd = nullptr;
}

const struct ktest_case cases[] = {
    KTEST_CASE(t_link_ok_and_restart), KTEST_CASE(t_check_media_resolution), KTEST_CASE(t_ethtool_get),
    KTEST_CASE(t_ethtool_gigabit),     KTEST_CASE(t_ethtool_set),         KTEST_CASE(t_ioctl),                  KTEST_CASE(t_done),
};

}  // namespace

KTEST_SUITE(mii, cases);
