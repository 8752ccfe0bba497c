// A test interface with a PHY, registered when the command line carries
// "phy_test_switch": the MDIO bus "phytest" (the register model of
// mdio_model.h) with one PHY at address 1, bound by the test PHY driver
// "Model PHY" (the generic routines plus a cable test that reports every
// pair OK at its first poll), and the interface "phy0" connected to it.
// Bringing phy0 up starts the PHY; its ethtool link settings, EEE and MII
// ioctls are the PHY layer's.  It lets user-space tools see a PHY end to end.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/phy.h"
#include "mdio_model.h"

using namespace mdio_model;

namespace {

int pts_cable_start(struct phy_device *) { return 0; }

int pts_cable_status(struct phy_device *phydev, bool *finished) {
  for (u8 pair = 0; pair < 4; pair++) ethnl_cable_test_result(phydev, pair, 1);  // OK
  *finished = true;
  return 0;
}

struct phy_driver pts_phy_driver = {};

int pts_xmit(struct skbuff *skb, struct net_device *) {
  dev_consume_skb_any(skb);
  return NETDEV_TX_OK;
}

int pts_open(struct net_device *dev) {
  phy_start(dev->phydev);
  return 0;
}

int pts_stop(struct net_device *dev) {
  phy_stop(dev->phydev);
  return 0;
}

int pts_get_eee(struct net_device *dev, struct eee_record *e) { return phy_ethtool_get_eee(dev->phydev, e); }
int pts_set_eee(struct net_device *dev, struct eee_record *e) { return phy_ethtool_set_eee(dev->phydev, e); }

const struct netdev_driver_ops pts_netdev_ops = {
    .ndo_open = pts_open,
    .ndo_stop = pts_stop,
    .ndo_start_xmit = pts_xmit,
    .ndo_do_ioctl = phy_do_ioctl,
};

struct ethtool_ops pts_ethtool_ops = {};

bool pts_at_boot;
int pts_switch(char *) {
  pts_at_boot = true;
  return 1;
}
__setup("phy_test_switch", pts_switch);

int pts_register(void) {
  if (!pts_at_boot) return 0;
  pts_phy_driver.phy_id = 0x0022abc0;
  pts_phy_driver.phy_id_mask = 0xfffffff0;
  pts_phy_driver.name = "Model PHY";
  pts_phy_driver.soft_reset = genphy_soft_reset;
  pts_phy_driver.suspend = genphy_suspend;
  pts_phy_driver.resume = genphy_resume;
  pts_phy_driver.cable_test_start = pts_cable_start;
  pts_phy_driver.cable_test_get_status = pts_cable_status;
  pts_phy_driver.flags = PHY_POLL_CABLE_TEST;
  int err = phy_driver_register(&pts_phy_driver, nullptr);
  if (err) return err;

  model_bus *m = new_bus("phytest");
  if (!m) return -ENOMEM;
  add_phy(m, 1, 0x0022abc1);
  m->phy[1].bmsr_extra = 0x7800;  // all four 10/100 modes
  // EEE: 100BASE-TX and 1000BASE-T able, 100BASE-TX advertised by both.
  set_c45(&m->phy[1], 3, 20, 0x0006);
  set_c45(&m->phy[1], 7, 60, 0x0002);
  set_c45(&m->phy[1], 7, 61, 0x0002);
  m->bus->phy_mask = ~2u;
  err = mdiobus_register(m->bus);
  if (err) {
    mdiobus_free(m->bus);
    return err;
  }
  struct phy_device *phydev = mdiobus_get_phy(m->bus, 1);
  if (!phydev) return -ENODEV;

  pts_ethtool_ops.get_link = ethtool_op_get_link;
  pts_ethtool_ops.nway_reset = phy_ethtool_nway_reset;
  pts_ethtool_ops.get_link_ksettings = phy_ethtool_get_link_ksettings;
  pts_ethtool_ops.set_link_ksettings = phy_ethtool_set_link_ksettings;
  pts_ethtool_ops.get_eee = pts_get_eee;
  pts_ethtool_ops.set_eee = pts_set_eee;
  struct net_device *nd = alloc_netdev(0, "phy%d", NET_NAME_ENUM, ether_setup);
  if (!nd) return -ENOMEM;
  nd->driver_ops = &pts_netdev_ops;
  nd->ethtool_ops = &pts_ethtool_ops;
  const u8 mac[6] = {0x02, 0x70, 0x68, 0x79, 0x00, 0x01};
  memcpy(nd->address, mac, sizeof(mac));
  err = register_netdev(nd);
  if (err) {
    free_netdev(nd);
    return err;
  }
  err = phy_connect_direct(nd, phydev, nullptr, PHY_INTERFACE_MODE_MII);
  if (err) return err;
  phy_attached_info(phydev);
  return 0;
}
late_initcall(pts_register);

}  // namespace
