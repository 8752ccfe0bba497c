// PHY register access and link-mode bookkeeping: MMD access native and
// indirect, paged access, the settings table searches, negotiated
// speed and pause, and the texts.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/mii.h"
#include "net/phy.h"
#include "mdio_model.h"

using namespace mdio_model;

namespace {

struct phy_fixture {
  model_bus *m;
  struct phy_device *phydev;
};

// An unregistered PHY at address 2 on an unregistered model bus.
phy_fixture make(bool c45) {
  phy_fixture f = {new_bus("pct"), nullptr};
  if (!f.m) return f;
  add_phy(f.m, 2, 0x00221555);
  struct phy_device *p = phy_device_create(f.m->bus, 2, 0x00221555, c45, nullptr);
  if (!IS_ERR(p)) f.phydev = p;
  reset_counts(f.m);
  return f;
}

void drop(phy_fixture &f) {
  if (f.phydev) phy_device_free(f.phydev);
  mdiobus_free(f.m->bus);
}

void t_mmd_access(struct ktest *t) {
  phy_fixture f = make(false);
  KT_ASSERT_TRUE(t, f.phydev != nullptr);
  // Out of range: refused before any transfer.
  KT_EXPECT_EQ(t, phy_read_mmd(f.phydev, 33, 0), -EINVAL);
  KT_EXPECT_EQ(t, phy_read_mmd(f.phydev, 7, 0x10000), -EINVAL);
  KT_EXPECT_EQ(t, phy_write_mmd(f.phydev, 33, 0, 1), -EINVAL);
  KT_EXPECT_EQ(t, f.m->calls, 0);
  // Clause 22: four writes 13, 14, 13, 14.
  KT_EXPECT_EQ(t, phy_write_mmd(f.phydev, 7, 60, 0x0006), 0);
  KT_ASSERT_EQ(t, f.m->nwrites, 4);
  const int want[] = {13, 14, 13, 14};
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, f.m->write_log[i], want[i]);
  KT_EXPECT_EQ(t, f.m->phy[2].reg13, 0x4007);
  KT_EXPECT_EQ(t, f.m->phy[2].reg14, 60);
  reset_counts(f.m);
  KT_EXPECT_EQ(t, phy_read_mmd(f.phydev, 7, 60), 0x0006);
  KT_EXPECT_EQ(t, f.m->nwrites, 3);
  KT_EXPECT_EQ(t, f.m->phy[2].reads[14], 1);
  drop(f);

  // Clause 45: one transfer with the clause-45 register number.
  f = make(true);
  KT_ASSERT_TRUE(t, f.phydev != nullptr);
  set_c45(&f.m->phy[2], 1, 8, 0x8000);
  KT_EXPECT_EQ(t, phy_read_mmd(f.phydev, 1, 8), 0x8000);
  KT_EXPECT_EQ(t, f.m->calls, 1);
  KT_EXPECT_EQ(t, phy_modify_mmd_changed(f.phydev, 1, 8, 0x8000, 0x0001), 1);
  KT_EXPECT_EQ(t, phy_modify_mmd_changed(f.phydev, 1, 8, 0x8000, 0x0001), 0);
  KT_EXPECT_EQ(t, phy_read_mmd(f.phydev, 1, 8), 0x0001);
  drop(f);
}

// A driver that banks its registers behind a page register (31).
int cur_page, page_writes;
int model_read_page(struct phy_device *) { return cur_page; }
int model_write_page(struct phy_device *, int page) {
  page_writes++;
  cur_page = page;
  return 0;
}

void t_paged_access(struct ktest *t) {
  phy_fixture f = make(false);
  KT_ASSERT_TRUE(t, f.phydev != nullptr);
  struct phy_driver drv = {};
  drv.read_page = model_read_page;
  drv.write_page = model_write_page;
  f.phydev->drv = &drv;
  cur_page = 3;
  page_writes = 0;
  // The current page: no page write, and the lock is held until restore.
  KT_EXPECT_EQ(t, phy_select_page(f.phydev, 3), 3);
  KT_EXPECT_TRUE(t, mutex_is_locked(&f.m->bus->mdio_lock));
  KT_EXPECT_EQ(t, phy_restore_page(f.phydev, 3, 0), 0);
  KT_EXPECT_FALSE(t, mutex_is_locked(&f.m->bus->mdio_lock));
  KT_EXPECT_EQ(t, page_writes, 1);  // the restore writes the old page back
  // Another page: selected, the access done there, the old page restored.
  page_writes = 0;
  f.m->phy[2].adv = 0x01e1;
  KT_EXPECT_EQ(t, phy_read_paged(f.phydev, 5, MII_ADVERTISE), 0x01e1);
  KT_EXPECT_EQ(t, page_writes, 2);
  KT_EXPECT_EQ(t, cur_page, 3);
  // A failed access keeps its error through the restore.
  f.m->phy[2].err_reg = MII_ADVERTISE;
  f.m->phy[2].err = -ETIMEDOUT;
  KT_EXPECT_EQ(t, phy_modify_paged(f.phydev, 5, MII_ADVERTISE, 1, 0), -ETIMEDOUT);
  KT_EXPECT_FALSE(t, mutex_is_locked(&f.m->bus->mdio_lock));
  f.phydev->drv = nullptr;
  drop(f);
}


void t_lookup_setting(struct ktest *t) {
  u32 half[LINK_MODE_WORDS] = {}, mixed[LINK_MODE_WORDS] = {};
  linkmode_set_bit(LINK_MODE_1000baseT_Half, half);
  linkmode_set_bit(LINK_MODE_10000baseT_Full, mixed);
  linkmode_set_bit(LINK_MODE_10000baseKR_Full, mixed);
  linkmode_set_bit(LINK_MODE_1000baseT_Full, mixed);
  linkmode_set_bit(LINK_MODE_100baseT_Half, mixed);
  struct {
    int speed, duplex;
    const u32 *mask;
    bool exact;
    int want_bit;  // -1: none
  } cases[] = {
      {1000, DUPLEX_FULL, half, true, -1},
      {1000, DUPLEX_FULL, half, false, LINK_MODE_1000baseT_Half},
      {20000, DUPLEX_FULL, mixed, false, LINK_MODE_10000baseKR_Full},  // the first 10000 row present
      {1000, DUPLEX_FULL, mixed, true, LINK_MODE_1000baseT_Full},
      {10, DUPLEX_HALF, mixed, false, LINK_MODE_100baseT_Half},  // nothing slower: the slowest
      {100, DUPLEX_FULL, mixed, false, LINK_MODE_100baseT_Half},
  };
  for (auto &c : cases) {
    const struct phy_setting *s = phy_lookup_setting(c.speed, c.duplex, c.mask, c.exact);
    if (c.want_bit < 0) {
      KT_EXPECT_TRUE(t, s == nullptr);
    } else {
      KT_EXPECT_TRUE(t, s != nullptr);
      if (s) KT_EXPECT_EQ(t, (int)s->bit, c.want_bit);
    }
  }
  KT_EXPECT_EQ(t, phy_settings_count, 79u);
  for (unsigned int i = 1; i < phy_settings_count; i++)
    KT_EXPECT_LE(t, phy_settings_table[i].speed, phy_settings_table[i - 1].speed);
}

void t_resolution_and_pause(struct ktest *t) {
  phy_fixture f = make(false);
  KT_ASSERT_TRUE(t, f.phydev != nullptr);
  struct phy_device *p = f.phydev;
  linkmode_set_bit(LINK_MODE_1000baseT_Full, p->advertising);
  linkmode_set_bit(LINK_MODE_1000baseT_Half, p->advertising);
  linkmode_set_bit(LINK_MODE_1000baseT_Full, p->lp_advertising);
  linkmode_set_bit(LINK_MODE_1000baseT_Half, p->lp_advertising);
  linkmode_set_bit(LINK_MODE_Pause, p->lp_advertising);
  phy_resolve_aneg_linkmode(p);
  KT_EXPECT_EQ(t, p->speed, 1000);
  KT_EXPECT_EQ(t, p->duplex, (int)DUPLEX_FULL);
  KT_EXPECT_EQ(t, p->pause, 1);
  KT_EXPECT_EQ(t, p->asym_pause, 0);
  // Downshift: negotiated 1000, running at 100.
  p->speed = 100;
  p->autoneg = 1;
  phy_check_downshift(p);
  KT_EXPECT_TRUE(t, p->downshifted_rate);
  p->speed = 1000;
  phy_check_downshift(p);
  KT_EXPECT_FALSE(t, p->downshifted_rate);

  // Annex 28B: partner Asym_Pause only, local both -> rx only; swapped -> tx only.
  u32 both[LINK_MODE_WORDS] = {}, asym[LINK_MODE_WORDS] = {};
  linkmode_set_bit(LINK_MODE_Pause, both);
  linkmode_set_bit(LINK_MODE_Asym_Pause, both);
  linkmode_set_bit(LINK_MODE_Asym_Pause, asym);
  bool tx = true, rx = false;
  linkmode_resolve_pause(both, asym, &tx, &rx);
  KT_EXPECT_TRUE(t, rx);
  KT_EXPECT_FALSE(t, tx);
  linkmode_resolve_pause(asym, both, &tx, &rx);
  KT_EXPECT_FALSE(t, rx);
  KT_EXPECT_TRUE(t, tx);
  // The pause bits survive advertising the supported set; removing a mode
  // drops it from both.
  linkmode_zero(p->supported);
  linkmode_set_bit(LINK_MODE_100baseT_Full, p->supported);
  linkmode_set_bit(LINK_MODE_1000baseT_Full, p->supported);
  linkmode_zero(p->advertising);
  linkmode_set_bit(LINK_MODE_Pause, p->advertising);
  phy_advertise_supported(p);
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_Pause, p->advertising));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_1000baseT_Full, p->advertising));
  phy_set_max_speed(p, 100);
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_1000baseT_Full, p->supported));
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_1000baseT_Full, p->advertising));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_100baseT_Full, p->advertising));
  // Validation: rx without Pause support is refused.
  struct pause_record pp = {0, 0, 1, 1};
  KT_EXPECT_FALSE(t, phy_validate_pause(p, &pp));
  linkmode_set_bit(LINK_MODE_Pause, p->supported);
  KT_EXPECT_TRUE(t, phy_validate_pause(p, &pp));
  pp.tx_pause = 0;
  KT_EXPECT_FALSE(t, phy_validate_pause(p, &pp));
  drop(f);
}

void t_texts(struct ktest *t) {
  struct {
    int speed;
    const char *s;
  } speeds[] = {{10, "10Mbps"}, {1000, "1Gbps"}, {2500, "2.5Gbps"}, {400000, "400Gbps"},
                {-1, "Unknown"}, {12345, "Unsupported (update phy-core)"}};
  for (auto &c : speeds) KT_EXPECT_STREQ(t, phy_speed_to_str(c.speed), c.s);
  KT_EXPECT_STREQ(t, phy_duplex_to_str(0), "Half");
  KT_EXPECT_STREQ(t, phy_duplex_to_str(1), "Full");
  KT_EXPECT_STREQ(t, phy_duplex_to_str(255), "Unknown");
  KT_EXPECT_STREQ(t, phy_duplex_to_str(7), "Unsupported (update phy-core)");
}

const struct ktest_case cases[] = {
    {"mmd_access", t_mmd_access},
    {"paged_access", t_paged_access},
    {"lookup_setting", t_lookup_setting},
    {"resolution_and_pause", t_resolution_and_pause},
    {"texts", t_texts},
};

}  // namespace

KTEST_SUITE(phy_core, cases);
