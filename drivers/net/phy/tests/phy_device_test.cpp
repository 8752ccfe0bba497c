// PHY devices on the register model: identifiers of clause 22 and 45,
// driver matching by masked identifier, the generic driver bound at attach
// and released at detach, attachment refusals, fixups, suspend with
// wake-on-LAN, packages and the module request name.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mii.h"
#include "nolvo/module.h"
#include "net/netdevice.h"
#include "net/phy.h"
#include "mdio_model.h"

using namespace mdio_model;

namespace {

ktest_capture_buffer<4096> cap;

model_bus *registered_bus(const char *id, u32 mask) {
  model_bus *m = new_bus(id);
  if (!m) return nullptr;
  add_phy(m, 3, 0x0022155a);
  m->bus->phy_mask = mask;
  if (mdiobus_register(m->bus)) {
    mdiobus_free(m->bus);
    return nullptr;
  }
  return m;
}

void t_identifiers(struct ktest *t) {
  model_bus *m = new_bus("pdt-ids");
  KT_ASSERT_TRUE(t, m);
  // Nothing answering (0xFFFF twice): -19.
  struct phy_device *p = get_phy_device(m->bus, 4, false);
  KT_EXPECT_EQ(t, PTR_ERR(p), (long)-ENODEV);
  // Clause 45: devices in package from MMD 1; MMD 30 is in the word but
  // its register 8 reads 0, so its identifiers are not read.
  model_phy *mp = &m->phy[6];
  mp->present = true;
  mp->err_reg = -1;
  const u32 devs = 1u << 1 | 1u << 7 | 1u << 30;
  set_c45(mp, 1, 5, (u16)devs);
  set_c45(mp, 1, 6, (u16)(devs >> 16));
  set_c45(mp, 1, 2, 0x0141);
  set_c45(mp, 1, 3, 0x0e40);
  set_c45(mp, 7, 2, 0x0141);
  set_c45(mp, 7, 3, 0x0e41);
  set_c45(mp, 30, 8, 0x0000);
  set_c45(mp, 30, 2, 0x1234);
  p = get_phy_device(m->bus, 6, true);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_TRUE(t, p->is_c45);
  KT_EXPECT_EQ(t, p->c45_ids.devices_in_package, devs);
  KT_EXPECT_EQ(t, p->c45_ids.mmds_present, devs & ~1u);
  KT_EXPECT_EQ(t, p->c45_ids.device_ids[1], 0x01410e40u);
  KT_EXPECT_EQ(t, p->c45_ids.device_ids[7], 0x01410e41u);
  KT_EXPECT_EQ(t, p->c45_ids.device_ids[30], 0xffffffffu);
  KT_EXPECT_EQ(t, p->c45_ids.device_ids[2], 0xffffffffu);
  phy_device_free(p);
  // The module request names the identifier in 32 binary digits.
  char alias[38];
  phy_module_alias(alias, 0x0022155a);
  KT_EXPECT_STREQ(t, alias, "mdio:00000000001000100001010101011010");
  mdiobus_free(m->bus);
}

struct phy_driver masked_driver = {};

void t_match_by_mask(struct ktest *t) {
  model_bus *m = registered_bus("pdt-match", ~(1u << 3));
  KT_ASSERT_TRUE(t, m);
  struct phy_device *p = mdiobus_get_phy(m->bus, 3);
  KT_ASSERT_TRUE(t, p != nullptr);
  masked_driver.phy_id = 0x00221550;
  masked_driver.name = "pdt masked";
  masked_driver.mdiodrv.flags = MDIO_DEVICE_IS_PHY;
  struct device_driver *d = &masked_driver.mdiodrv.driver;
  masked_driver.phy_id_mask = 0xfffffff0;
  KT_EXPECT_EQ(t, mdio_bus_type.match(&p->mdio.dev, d), 1);
  masked_driver.phy_id_mask = 0xffffffff;
  KT_EXPECT_EQ(t, mdio_bus_type.match(&p->mdio.dev, d), 0);
  // The generic drivers never match by identifier.
  KT_EXPECT_EQ(t, mdio_bus_type.match(&p->mdio.dev, &genphy_driver.mdiodrv.driver), 0);
  // A driver with both fixed features and get_features is refused.
  struct phy_driver bad = {};
  bad.name = "pdt bad";
  bad.features = phy_basic_features;
  bad.get_features = genphy_read_abilities;
  cap.start();
  KT_EXPECT_EQ(t, phy_driver_register(&bad, nullptr), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("features and get_features must not both be set"));
  end_bus(m);
}

int fixup_runs;
int count_fixup(struct phy_device *) { return ++fixup_runs, 0; }

void t_attach_generic_and_fixups(struct ktest *t) {
  KT_ASSERT_EQ(t, phy_register_fixup_for_uid(0xffffffff, 0xffffffff, count_fixup), 0);
  fixup_runs = 0;
  model_bus *m = registered_bus("pdt-att", ~(1u << 3));
  KT_ASSERT_TRUE(t, m);
  struct phy_device *p = mdiobus_get_phy(m->bus, 3);
  KT_ASSERT_TRUE(t, p != nullptr);
  KT_EXPECT_EQ(t, fixup_runs, 1);  // at registration
  KT_EXPECT_TRUE(t, p->has_fixups);
  KT_EXPECT_TRUE(t, p->drv == nullptr);

  struct net_device *nd = alloc_etherdev_mqs(0, 1, 1);
  KT_ASSERT_TRUE(t, nd != nullptr);
  KT_ASSERT_EQ(t, phy_attach_direct(nd, p, 0, PHY_INTERFACE_MODE_MII), 0);
  KT_EXPECT_EQ(t, fixup_runs, 2);  // and at hardware initialisation
  KT_EXPECT_TRUE(t, phy_driver_is_genphy(p));
  KT_EXPECT_TRUE(t, p->drv == &genphy_driver);
  KT_EXPECT_EQ(t, p->state, (int)PHY_READY);
  KT_EXPECT_EQ(t, p->port, (int)PORT_MII);
  KT_EXPECT_TRUE(t, nd->phydev == p);
  KT_EXPECT_TRUE(t, p->attached_dev == nd);
  KT_EXPECT_FALSE(t, netif_carrier_ok(nd));
  // The model PHY at 100/full: the generic abilities.
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_100baseT_Full, p->supported));
  KT_EXPECT_FALSE(t, linkmode_test_bit(LINK_MODE_100baseT_Half, p->supported));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_Autoneg, p->supported));
  KT_EXPECT_TRUE(t, linkmode_test_bit(LINK_MODE_Pause, p->supported));

  // A second attach fails and leaves the first in place.
  struct net_device *nd2 = alloc_etherdev_mqs(0, 1, 1);
  KT_ASSERT_TRUE(t, nd2 != nullptr);
  cap.start();
  KT_EXPECT_EQ(t, phy_attach_direct(nd2, p, 0, PHY_INTERFACE_MODE_MII), -EBUSY);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("PHY already attached"));
  KT_EXPECT_TRUE(t, nd->phydev == p);
  KT_EXPECT_TRUE(t, p->attached_dev == nd);
  KT_EXPECT_TRUE(t, phy_driver_is_genphy(p));

  // Detach releases the generic driver and suspends the PHY (power down).
  phy_detach(p);
  KT_EXPECT_TRUE(t, p->drv == nullptr);
  KT_EXPECT_TRUE(t, p->mdio.dev.driver == nullptr);
  KT_EXPECT_EQ(t, p->state, (int)PHY_DOWN);
  KT_EXPECT_TRUE(t, nd->phydev == nullptr);
  KT_EXPECT_TRUE(t, (m->phy[3].bmcr & 0x0800) != 0);
  // Standalone attach works too and takes the generic driver again.
  KT_EXPECT_EQ(t, phy_attach_direct(nullptr, p, 0, PHY_INTERFACE_MODE_GMII), 0);
  KT_EXPECT_TRUE(t, phy_driver_is_genphy(p));
  phy_detach(p);
  KT_EXPECT_EQ(t, phy_unregister_fixup_for_uid(0xffffffff, 0xffffffff), 0);
  KT_EXPECT_EQ(t, phy_unregister_fixup_for_uid(0xffffffff, 0xffffffff), -ENODEV);
  free_netdev(nd2);
  free_netdev(nd);
  end_bus(m);
}

// A MAC driver module that owns the bus its PHY sits on takes no reference
// on itself when it attaches the PHY (it could never be unloaded); an
// interface of another driver holds the bus's module while attached.
struct module mac_module;
struct device_driver mac_driver;
struct device mac_parent;

void t_attach_bus_module(struct ktest *t) {
  mac_module = {};
  mac_module.state = MODULE_STATE_LIVE;
  atomic_set(&mac_module.refcnt, 1);
  mac_driver = {};
  mac_driver.name = "pdt-mac";
  mac_driver.owner = &mac_module;
  model_bus *m = new_bus("pdt-own");
  KT_ASSERT_TRUE(t, m);
  add_phy(m, 3, 0x0022155a);
  m->bus->phy_mask = ~(1u << 3);
  KT_ASSERT_EQ(t, __mdiobus_register(m->bus, &mac_module), 0);
  struct phy_device *p = mdiobus_get_phy(m->bus, 3);
  struct net_device *nd = alloc_etherdev_mqs(0, 1, 1);
  KT_ASSERT_TRUE(t, p != nullptr && nd != nullptr);
  struct {
    struct device_driver *drv;
    int held;
  } cases[] = {{&mac_driver, 0}, {nullptr, 1}};
  for (auto &c : cases) {
    mac_parent = {};
    mac_parent.driver = c.drv;
    SET_NETDEV_DEV(nd, &mac_parent);
    KT_EXPECT_EQ(t, phy_attach_direct(nd, p, 0, PHY_INTERFACE_MODE_MII), 0);
    KT_EXPECT_EQ(t, module_refcount(&mac_module), c.held);
    phy_detach(p);
    KT_EXPECT_EQ(t, module_refcount(&mac_module), 0);
  }
  SET_NETDEV_DEV(nd, nullptr);
  free_netdev(nd);
  end_bus(m);
}

void wol_on(struct phy_device *, struct wol_record *wol) { wol->wolopts = 0x20; }
int suspends;
int count_suspend(struct phy_device *) { return ++suspends, 0; }

void t_suspend_wol_loopback_packages(struct ktest *t) {
  model_bus *m = new_bus("pdt-susp");
  KT_ASSERT_TRUE(t, m);
  add_phy(m, 3, 0x0022155a);
  struct phy_device *p = phy_device_create(m->bus, 3, 0x0022155a, false, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  struct phy_driver drv = {};
  drv.get_wol = wol_on;
  drv.suspend = count_suspend;
  p->drv = &drv;
  suspends = 0;
  KT_EXPECT_EQ(t, phy_suspend(p), -EBUSY);
  KT_EXPECT_EQ(t, suspends, 0);
  drv.get_wol = nullptr;
  KT_EXPECT_EQ(t, phy_suspend(p), 0);
  KT_EXPECT_EQ(t, phy_suspend(p), 0);  // already suspended: not again
  KT_EXPECT_EQ(t, suspends, 1);
  KT_EXPECT_TRUE(t, p->suspended);
  // Loopback without the operation, then with it, twice.
  KT_EXPECT_EQ(t, phy_loopback(p, true), -EOPNOTSUPP);
  drv.set_loopback = genphy_loopback;
  KT_EXPECT_EQ(t, phy_loopback(p, false), -EINVAL);
  KT_EXPECT_EQ(t, phy_loopback(p, true), 0);
  KT_EXPECT_EQ(t, phy_loopback(p, true), -EBUSY);
  KT_EXPECT_TRUE(t, (m->phy[3].bmcr & 0x4000) != 0);
  KT_EXPECT_EQ(t, phy_reset_after_clk_enable(p), 0);
  // Packages: base 32 refused; a second member shares the record.
  mutex_init(&m->bus->shared_lock);
  KT_EXPECT_EQ(t, phy_package_join(p, 32, 16), -EINVAL);
  KT_EXPECT_EQ(t, phy_package_join(p, 0, 16), 0);
  struct phy_package_shared *sh = p->shared;
  KT_ASSERT_TRUE(t, sh != nullptr);
  struct phy_device *q = phy_device_create(m->bus, 4, 0, false, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(q));
  KT_EXPECT_EQ(t, phy_package_join(q, 0, 8), -EINVAL);
  KT_EXPECT_EQ(t, phy_package_join(q, 0, 16), 0);
  KT_EXPECT_TRUE(t, q->shared == sh);
  KT_EXPECT_EQ(t, sh->refcnt, 2);
  phy_package_leave(p);
  KT_EXPECT_TRUE(t, m->bus->shared[0] == sh);
  phy_package_leave(q);
  KT_EXPECT_TRUE(t, m->bus->shared[0] == nullptr);
  // The attached-PHY message and the internal delays.
  p->interface = PHY_INTERFACE_MODE_RGMII_TXID;
  KT_EXPECT_EQ(t, phy_get_internal_delay(p, nullptr, nullptr, 0, true), 0);
  KT_EXPECT_EQ(t, phy_get_internal_delay(p, nullptr, nullptr, 0, false), 1);
  p->drv = nullptr;
  cap.start();
  phy_attached_info(p);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("attached PHY driver [unbound] (mii_bus:phy_addr=pdt-susp:03, irq=POLL)"));
  phy_device_free(q);
  phy_device_free(p);
  mdiobus_free(m->bus);
}

const struct ktest_case cases[] = {
    {"identifiers", t_identifiers},
    {"match_by_mask", t_match_by_mask},
    {"attach_generic_and_fixups", t_attach_generic_and_fixups},
    {"attach_bus_module", t_attach_bus_module},
    {"suspend_wol_loopback_packages", t_suspend_wol_loopback_packages},
};

}  // namespace

KTEST_SUITE(phy_device, cases);
