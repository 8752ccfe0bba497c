// MDIO buses on the register model: registration and the scan with its
// mask and errors, the accessors and their statistics, addresses beyond
// the bus's 32, board information and plain MDIO drivers.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/mii.h"
#include "nolvo/gpio_consumer.h"
#include "net/phy.h"
#include "mdio_model.h"
#include "../../../gpio/tests/gpio_test_chip.h"

using namespace mdio_model;

namespace {

ktest_capture_buffer<4096> cap;

// The mask leaves only address 0 to scan: PHYs elsewhere are not seen.
void t_scan_mask(struct ktest *t) {
  model_bus *m = new_bus("mbt-mask");
  KT_ASSERT_TRUE(t, m);
  add_phy(m, 0, 0x01410cc2);
  add_phy(m, 1, 0x01410cc2);
  add_phy(m, 5, 0x01410cc2);
  m->bus->phy_mask = 0xFFFFFFFE;
  KT_ASSERT_EQ(t, mdiobus_register(m->bus), 0);
  KT_EXPECT_EQ(t, m->bus->state, (int)MDIOBUS_REGISTERED);
  struct phy_device *p0 = mdiobus_get_phy(m->bus, 0);
  KT_EXPECT_TRUE(t, p0 != nullptr);
  KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 1) == nullptr);
  KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 5) == nullptr);
  KT_EXPECT_EQ(t, m->phy[1].reads[2] + m->phy[5].reads[2], 0);
  if (p0) {
    KT_EXPECT_EQ(t, p0->phy_id, 0x01410cc2u);
    KT_EXPECT_STREQ(t, phydev_name(p0), "mbt-mask:00");
    KT_EXPECT_EQ(t, p0->state, (int)PHY_DOWN);
    KT_EXPECT_EQ(t, p0->irq, PHY_POLL);
    KT_EXPECT_TRUE(t, phy_find_first(m->bus) == p0);
  }
  // Two identifier reads at address 0, nothing anywhere else.
  KT_EXPECT_EQ(t, m->bus->stats[0].transfers, 2u);
  KT_EXPECT_EQ(t, m->bus->stats[0].reads, 2u);
  KT_EXPECT_EQ(t, m->bus->stats[1].transfers, 0u);
  KT_EXPECT_TRUE(t, mdio_find_bus("mbt-mask") == m->bus);
  if (mdio_find_bus("mbt-mask")) put_device(&m->bus->dev);
  KT_EXPECT_TRUE(t, mdio_find_bus("mbt-none") == nullptr);
  end_bus(m);
}

// A read error of -5 or -19 at an address means nothing is there; any
// other error fails the registration with -5 and removes the PHYs found.
void t_scan_errors(struct ktest *t) {
  struct {
    int err;
    int want;
  } cases[] = {{-EIO, 0}, {-ENODEV, 0}, {-ETIMEDOUT, -EIO}, {-EBUSY, -EIO}};
  for (auto &c : cases) {
    model_bus *m = new_bus("mbt-err");
    KT_ASSERT_TRUE(t, m);
    add_phy(m, 1, 0x00221555);
    m->phy[5].err_reg = 2;
    m->phy[5].err = c.err;
    int r = mdiobus_register(m->bus);
    KT_EXPECT_EQ(t, r, c.want);
    KT_EXPECT_EQ(t, m->bus->stats[5].errors, 1u);
    if (r == 0) {
      KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 1) != nullptr);
      KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 5) == nullptr);
      // The scan went on past the error.
      KT_EXPECT_EQ(t, m->phy[6].reads[2], 1);
      end_bus(m);
    } else {
      // The PHY found below the failing address was removed again.
      KT_EXPECT_TRUE(t, m->bus->mdio_map[1] == nullptr);
      KT_EXPECT_EQ(t, m->phy[6].reads[2], 0);
      mdiobus_free(m->bus);
    }
  }
}

// Registration needs a name and both routines; an address holds one device.
void t_register_refusals(struct ktest *t) {
  model_bus *m = new_bus("mbt-ref");
  KT_ASSERT_TRUE(t, m);
  m->bus->write = nullptr;
  KT_EXPECT_EQ(t, mdiobus_register(m->bus), -EINVAL);
  m->bus->write = model_write;
  m->bus->name = nullptr;
  KT_EXPECT_EQ(t, mdiobus_register(m->bus), -EINVAL);
  KT_EXPECT_EQ(t, mdiobus_register(nullptr), -EINVAL);
  m->bus->name = "model";
  KT_EXPECT_EQ(t, m->bus->state, (int)MDIOBUS_ALLOCATED);
  add_phy(m, 3, 0x00221555);
  KT_ASSERT_EQ(t, mdiobus_register(m->bus), 0);
  struct mdio_device *dup = mdio_device_create(m->bus, 3);
  KT_ASSERT_TRUE(t, !IS_ERR(dup));
  KT_EXPECT_EQ(t, mdio_device_register(dup), -EBUSY);
  KT_EXPECT_TRUE(t, mdiobus_is_registered_device(m->bus, 3));
  mdio_device_free(dup);
  KT_EXPECT_TRUE(t, IS_ERR(mdio_device_create(m->bus, 32)));
  end_bus(m);
}

// An unregistered bus registers again as cleanly as the first time, with
// its reset line (on a controller that sleeps, driven without a warning),
// and finds its PHYs anew; a freed one is refused.
gpio_test_chip bus_reset_chip;
void t_register_again_and_freed(struct ktest *t) {
  memset(&bus_reset_chip, 0, sizeof(bus_reset_chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&bus_reset_chip, "mbt-bgpio", 2, -1, nullptr), 0);
  bus_reset_chip.gc.can_sleep = true;
  static const struct gpio_lookup_entry entries[] = {{"mbt-bgpio", 1, "reset", 0, 0}, {}};
  static struct gpio_lookup_table table = {{}, "mbt-again", entries};
  gpiod_add_lookup_table(&table);
  model_bus *m = new_bus("mbt-again");
  KT_ASSERT_TRUE(t, m);
  add_phy(m, 1, 0x00221555);
  m->bus->phy_mask = ~2u;
  for (int round = 0; round < 2; round++) {
    cap.start();
    int r = mdiobus_register(m->bus);
    cap.stop();
    KT_EXPECT_EQ(t, r, 0);
    KT_EXPECT_FALSE(t, cap.has("initialized object"));
    KT_EXPECT_FALSE(t, cap.has("couldn't get reset GPIO"));
    KT_EXPECT_FALSE(t, cap.has("cut here"));
    KT_EXPECT_EQ(t, gpio_test_chip_level(&bus_reset_chip, 1), 0);  // pulsed, then let go
    KT_EXPECT_EQ(t, m->bus->state, (int)MDIOBUS_REGISTERED);
    KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 1) != nullptr);
    struct mii_bus *found = mdio_find_bus("mbt-again");
    KT_EXPECT_TRUE(t, found == m->bus);
    if (found) put_device(&found->dev);
    if (r) break;
    cap.start();
    mdiobus_unregister(m->bus);
    cap.stop();
    KT_EXPECT_FALSE(t, cap.has("cut here"));
    KT_EXPECT_EQ(t, m->bus->state, (int)MDIOBUS_UNREGISTERED);
    KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 1) == nullptr);
    KT_EXPECT_EQ(t, gpio_test_chip_level(&bus_reset_chip, 1), 1);  // held in reset
  }
  // Freed while someone still holds the bus's device: registration refuses.
  struct mii_bus *bus = m->bus;
  get_device(&bus->dev);
  mdiobus_free(bus);
  KT_EXPECT_EQ(t, bus->state, (int)MDIOBUS_RELEASED);
  cap.start();
  KT_EXPECT_EQ(t, mdiobus_register(bus), -EINVAL);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("mbt-again: registered in state 4"));
  KT_EXPECT_EQ(t, bus->state, (int)MDIOBUS_RELEASED);
  put_device(&bus->dev);
  gpiod_remove_lookup_table(&table);
  gpio_test_chip_remove(&bus_reset_chip);
}

// Counters per address, the modify forms' answers.
void t_accessors_and_statistics(struct ktest *t) {
  model_bus *m = new_bus("mbt-acc");
  KT_ASSERT_TRUE(t, m);
  add_phy(m, 4, 0x00221555);
  m->bus->phy_mask = ~0u;
  KT_ASSERT_EQ(t, mdiobus_register(m->bus), 0);
  m->phy[4].adv = 0x01e1;
  KT_EXPECT_EQ(t, mdiobus_read(m->bus, 4, MII_ADVERTISE), 0x01e1);
  KT_EXPECT_EQ(t, mdiobus_write(m->bus, 4, MII_ADVERTISE, 0x0061), 0);
  mutex_lock(&m->bus->mdio_lock);
  KT_EXPECT_EQ(t, __mdiobus_modify_changed(m->bus, 4, MII_ADVERTISE, 0x0040, 0), 1);
  KT_EXPECT_EQ(t, __mdiobus_modify_changed(m->bus, 4, MII_ADVERTISE, 0x0040, 0), 0);
  mutex_unlock(&m->bus->mdio_lock);
  KT_EXPECT_EQ(t, m->phy[4].adv, 0x0021);
  KT_EXPECT_EQ(t, mdiobus_modify(m->bus, 4, MII_ADVERTISE, 0, 0x0100), 0);
  KT_EXPECT_EQ(t, m->phy[4].adv, 0x0121);
  m->phy[4].err_reg = 7;
  m->phy[4].err = -ETIMEDOUT;
  KT_EXPECT_EQ(t, mdiobus_read(m->bus, 4, 7), -ETIMEDOUT);
  KT_EXPECT_EQ(t, mdiobus_modify(m->bus, 4, 7, 1, 0), -ETIMEDOUT);
  const struct mdio_bus_stats &s = m->bus->stats[4];
  // reads: 1 + 2 + 1 (modify) ; writes: 1 + 1 + 1 ; errors: 2
  KT_EXPECT_EQ(t, s.reads, 4u);
  KT_EXPECT_EQ(t, s.writes, 3u);
  KT_EXPECT_EQ(t, s.errors, 2u);
  KT_EXPECT_EQ(t, s.transfers, 9u);
  end_bus(m);
}

// Addresses of 32 and up name no device: the accessors and the MII ioctls
// refuse them before the bus routine and the counters (which have 32 slots).
void t_address_beyond_bus(struct ktest *t) {
  model_bus *m = new_bus("mbt-32");
  KT_ASSERT_TRUE(t, m);
  add_phy(m, 1, 0x00221555);
  KT_ASSERT_EQ(t, mdiobus_register(m->bus), 0);
  struct phy_device *phydev = mdiobus_get_phy(m->bus, 1);
  KT_ASSERT_TRUE(t, phydev != nullptr);
  reset_counts(m);
  u64 before = total_transfers(m->bus);
  KT_EXPECT_EQ(t, mdiobus_read(m->bus, 32, 2), -EINVAL);
  KT_EXPECT_EQ(t, mdiobus_write(m->bus, 0x7fff, 0, 0x8000), -EINVAL);
  KT_EXPECT_EQ(t, mdiobus_read(m->bus, -1, 2), -EINVAL);
  u16 ids[] = {32, 0x7fff, 0x8400, 0xffff};
  const int cmds[] = {SIOCGMIIREG, SIOCSMIIREG};
  for (u16 id : ids) {
    for (int cmd : cmds) {
      struct mii_ioctl_data d = {id, 0, 0x8000, 0};
      KT_EXPECT_EQ(t, phy_mii_ioctl_data(phydev, &d, cmd), -EINVAL);
    }
  }
  KT_EXPECT_EQ(t, m->calls, 0);
  KT_EXPECT_EQ(t, total_transfers(m->bus), before);
  // A clause-45 address reaches port 1 on the bus; a clause-22 one too.
  struct mii_ioctl_data d = {(u16)(0x8000 | 1 << 5 | 7), 60, 0, 0};
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(phydev, &d, SIOCGMIIREG), 0);
  KT_EXPECT_EQ(t, m->phy[1].c45_reads, 1);
  d = {1, 2, 0, 0};
  KT_EXPECT_EQ(t, phy_mii_ioctl_data(phydev, &d, SIOCGMIIREG), 0);
  KT_EXPECT_EQ(t, d.val_out, 0x0022);
  end_bus(m);
}

// A board-information device binds the plain MDIO driver of its modalias,
// the driver's probe runs with the reset deasserted.
int board_probes, board_removes;
int board_probe(struct mdio_device *) { board_probes++; return 0; }
void board_remove(struct mdio_device *) { board_removes++; }
struct mdio_driver board_driver = {{{.name = "mbt-switch"}, 0}, board_probe, board_remove, nullptr};

void t_board_info(struct ktest *t) {
  static const struct mdio_board_info info[] = {{"mbt-board", "mbt-switch", 9, nullptr}};
  KT_ASSERT_EQ(t, mdiobus_register_board_info(info, 1), 0);
  KT_ASSERT_EQ(t, mdio_driver_register(&board_driver), 0);
  model_bus *m = new_bus("mbt-board");
  KT_ASSERT_TRUE(t, m);
  m->bus->phy_mask = ~0u;
  KT_ASSERT_EQ(t, mdiobus_register(m->bus), 0);
  struct mdio_device *md = m->bus->mdio_map[9];
  KT_EXPECT_TRUE(t, md != nullptr);
  KT_EXPECT_TRUE(t, mdiobus_get_phy(m->bus, 9) == nullptr);  // not a PHY
  KT_EXPECT_EQ(t, board_probes, 1);
  if (md) KT_EXPECT_STREQ(t, dev_name(&md->dev), "mbt-board:09");
  end_bus(m);
  KT_EXPECT_EQ(t, board_removes, 1);
  mdio_driver_unregister(&board_driver);
}

// A PHY with a reset line: the line is taken as "PHY reset", asserted when
// the PHY joins the bus and let go for its registration; a controller that
// sleeps is driven without a warning.
gpio_test_chip reset_chip;
void t_phy_reset_line(struct ktest *t) {
  memset(&reset_chip, 0, sizeof(reset_chip));
  KT_ASSERT_EQ(t, gpio_test_chip_add(&reset_chip, "mbt-gpio", 4, -1, nullptr), 0);
  reset_chip.gc.can_sleep = true;
  static const struct gpio_lookup_entry entries[] = {{"mbt-gpio", 2, "reset", 0, 0}, {}};
  static struct gpio_lookup_table table = {{}, "mbt-rst:01", entries};
  gpiod_add_lookup_table(&table);
  model_bus *m = new_bus("mbt-rst");
  if (KT_EXPECT_TRUE(t, m != nullptr)) {
    add_phy(m, 1, 0x00221555);
    m->bus->phy_mask = ~2u;
    cap.start();
    KT_EXPECT_EQ(t, mdiobus_register(m->bus), 0);
    cap.stop();
    KT_EXPECT_FALSE(t, cap.has("cut here"));
    struct phy_device *p = mdiobus_get_phy(m->bus, 1);
    if (KT_EXPECT_TRUE(t, p != nullptr && p->mdio.reset_gpio != nullptr))
      KT_EXPECT_STREQ(t, p->mdio.reset_gpio->label, "PHY reset");
    KT_EXPECT_EQ(t, reset_chip.changes[2], 2u);  // asserted, then deasserted
    KT_EXPECT_EQ(t, gpio_test_chip_level(&reset_chip, 2), 0);
    end_bus(m);
  }
  gpiod_remove_lookup_table(&table);
  gpio_test_chip_remove(&reset_chip);
}

const struct ktest_case cases[] = {
    {"scan_mask", t_scan_mask},
    {"scan_errors", t_scan_errors},
    {"register_refusals", t_register_refusals},
    {"register_again_and_freed", t_register_again_and_freed},
    {"accessors_and_statistics", t_accessors_and_statistics},
    {"address_beyond_bus", t_address_beyond_bus},
    {"board_info", t_board_info},
    {"phy_reset_line", t_phy_reset_line},
};

}  // namespace

KTEST_SUITE(mdio_bus, cases);
