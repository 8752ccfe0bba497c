// The PHY layer: MDIO buses and the devices on them, PHY devices and their
// drivers, register access and link-mode bookkeeping, the generic drivers,
// the software PHY and the per-PHY state machine.  The cable-test result
// routines at the end are what PHY drivers call while a cable test runs
// (the ethtool layer builds the notification).
#pragma once

#include "nolvo/device.h"
#include "nolvo/fwnode.h"
#include "nolvo/mutex.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"
#include "net/ethtool.h"
#include "net/ethtool_netlink.h"

// Declares the records and calls that tie a network interface to its PHY. Devices nest: a
// phy_device embeds an mdio_device, which embeds the generic device, and drivers nest in the same
// way, so container_of helpers climb from what the device core passes around to the full record.
// The inline register calls take the bus pointer and address out of the PHY and hand them to the
// mdiobus functions; a bus carries its controller's read and write hooks. Link abilities are
// bitmaps of LINK_MODE_WORDS words, worked on by the linkmode helpers. The order of the PHY states
// and the negative interrupt values carry meaning that the inline tests depend on.
struct net_device;
struct skbuff;
struct nlattr;
struct gpio_line_desc;
struct module;
struct mii_ioctl_data;
struct ifreq_record;
struct netlink_extended_ack;
struct stats_record;
struct eee_record;
struct wol_record;

// ---- MDIO buses -------------------------------------------------------------------------------------

inline constexpr int PHY_MAX_ADDR = 32;
// Bit 30 marks a register number as a packed clause 45 address. Because it is not the sign bit,
// the packed number stays positive when it reaches the bus hooks, which take an int.
inline constexpr u32 MII_ADDR_C45 = 0x40000000;
// Packs the device number above the 16-bit register: device 7, register 0x3c gives 0x40000000 |
// 0x70000 | 0x3c = 0x4007003c. Nothing is masked here, so a negative or oversized mmd would spill
// into the flag bit and the bits around it.
inline constexpr u32 mdiobus_c45_addr(int mmd, u16 reg) { return MII_ADDR_C45 | (u32)mmd << 16 | reg; }

// Interrupt line of a PHY: polled, or handled by the MAC.
inline constexpr int PHY_POLL = -1;
// Negative like PHY_POLL, so neither value can be mistaken for a real line number;
// phy_interrupt_is_valid() rules out exactly these two.
inline constexpr int PHY_MAC_INTERRUPT = -2;

// Counting starts at 1, so a bus record that was merely zeroed is in none of these states.
enum mdiobus_state : int { MDIOBUS_ALLOCATED = 1, MDIOBUS_REGISTERED = 2, MDIOBUS_UNREGISTERED = 3, MDIOBUS_RELEASED = 4 };
// The values combine as bits: MDIOBUS_C22 | MDIOBUS_C45 is 1 | 2 = 3, which is MDIOBUS_C22_C45. A
// further capability would need the value 4.
enum mdiobus_probe_caps : int { MDIOBUS_NO_CAP = 0, MDIOBUS_C22 = 1, MDIOBUS_C45 = 2, MDIOBUS_C22_C45 = 3 };

// One set of counters exists per bus address, see stats[] in struct mii_bus.
struct mdio_bus_stats {
  u64 transfers;
  u64 errors;
  u64 writes;
  u64 reads;
};

struct mdio_device;
struct phy_package_shared;

// One MDIO controller and the devices found on it. The stats, mdio_map, irq and shared arrays have
// PHY_MAX_ADDR entries, so an address must be checked to lie in 0 to 31 before it indexes any of
// them.
struct mii_bus {
  struct module *owner;
  const char *name;
  // Room for 60 characters and the terminating zero.
  char id[61];
  void *priv;
  // The register number is either a plain one or one packed by mdiobus_c45_addr(), so a hook tells
  // them apart by MII_ADDR_C45. The int result has room for a negative error beside the 16-bit
  // register value.
  int (*read)(struct mii_bus *bus, int addr, int regnum);
  int (*write)(struct mii_bus *bus, int addr, int regnum, u16 val);
  int (*reset)(struct mii_bus *bus);
  struct mdio_bus_stats stats[PHY_MAX_ADDR];
  struct mutex mdio_lock;
  struct device *parent;
  int state;  // enum mdiobus_state
  // Embedded rather than pointed to, so the memory of the whole bus must stay valid for as long as
  // anyone holds this device.
  struct device dev;
  struct mdio_device *mdio_map[PHY_MAX_ADDR];
  // A u32 has as many bits as there are addresses; raising PHY_MAX_ADDR would outgrow this mask
  // and the next one.
  u32 phy_mask;
  u32 phy_ignore_ta_mask;
  int irq[PHY_MAX_ADDR];
  int reset_delay_us;
  int reset_post_delay_us;
  struct gpio_line_desc *reset_gpiod;
  int probe_capabilities;  // enum mdiobus_probe_caps
  struct mutex shared_lock;
  struct phy_package_shared *shared[PHY_MAX_ADDR];
  bool devm_allocated;
};

// The MDIO device: first member of every device on a bus.
inline constexpr u32 MDIO_DEVICE_FLAG_PHY = 1;
// What PHYs and other devices on the bus have in common. The three function pointers let the bus
// code match, free and remove a device without knowing which larger record, such as a phy_device,
// surrounds it.
struct mdio_device {
  struct device dev;
  struct mii_bus *bus;
  char modalias[32];
  // mdio_device_bus_match() has this signature and serves devices made from board information.
  int (*bus_match)(struct device *dev, struct device_driver *drv);
  void (*device_free)(struct mdio_device *mdiodev);
  void (*device_remove)(struct mdio_device *mdiodev);
  int addr;
  u32 flags;
  struct gpio_line_desc *reset_gpio;
  void *reset_ctrl;
  unsigned int reset_assert_delay;
  unsigned int reset_deassert_delay;
};
// Valid for a device embedded in an mdio_device. The bus has an embedded device of its own, and
// passing that one here would give a pointer to a record that does not exist.
static inline struct mdio_device *to_mdio_device(struct device *dev) {
  return container_of(dev, struct mdio_device, dev);
}

// The common part of an MDIO driver; bit 31 of the flags marks a PHY driver.
inline constexpr u32 MDIO_DEVICE_IS_PHY = 0x80000000;
// Shared by struct mdio_driver and struct phy_driver, both of which begin with it. Test the flags
// here before casting outward, since the two outer records differ from the next member on.
struct mdio_driver_common {
  struct device_driver driver;
  u32 flags;
};
// The callbacks take the mdio_device itself; those of struct phy_driver take the phy_device around
// it.
struct mdio_driver {
  struct mdio_driver_common mdiodrv;
  int (*probe)(struct mdio_device *mdiodev);
  void (*remove)(struct mdio_device *mdiodev);
  void (*shutdown)(struct mdio_device *mdiodev);
};

// modalias has the same 32 bytes as the field in struct mdio_device, so a name that fits here with
// its terminating zero fits there too.
struct mdio_board_info {
  const char *bus_id;
  char modalias[32];
  int mdio_addr;
  const void *platform_data;
};

extern struct bus_type mdio_bus_type;
extern struct device_class mdio_bus_class;

struct mii_bus *mdiobus_alloc_size(size_t size);
// Asks for a size of 0; a driver that wants private data allocated along with the bus calls
// mdiobus_alloc_size() instead.
static inline struct mii_bus *mdiobus_alloc(void) { return mdiobus_alloc_size(0); }
struct mii_bus *devm_mdiobus_alloc_size(struct device *dev, int sizeof_priv);
int __mdiobus_register(struct mii_bus *bus, struct module *owner);
// Passes a null owner, so no module is named for the bus. A caller whose bus hooks live in a
// loadable module should pass that module to __mdiobus_register() itself.
#define mdiobus_register(bus) __mdiobus_register((bus), nullptr)
int __devm_mdiobus_register(struct device *dev, struct mii_bus *bus, struct module *owner);
void mdiobus_unregister(struct mii_bus *bus);
void mdiobus_free(struct mii_bus *bus);
struct phy_device *mdiobus_scan(struct mii_bus *bus, int addr);

// regnum is a u32, not a u16, so that one parameter can carry either a plain register number or a
// packed clause 45 address with bit 30 set.
int __mdiobus_read(struct mii_bus *bus, int addr, u32 regnum);
int __mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val);
int __mdiobus_modify_changed(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_read(struct mii_bus *bus, int addr, u32 regnum);
int mdiobus_read_nested(struct mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(struct mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_write_nested(struct mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_modify(struct mii_bus *bus, int addr, u32 regnum, u16 mask, u16 set);

int mdiobus_register_device(struct mdio_device *mdiodev);
int mdiobus_unregister_device(struct mdio_device *mdiodev);
struct phy_device *mdiobus_get_phy(struct mii_bus *bus, int addr);
bool mdiobus_is_registered_device(struct mii_bus *bus, int addr);

struct mdio_device *mdio_device_create(struct mii_bus *bus, int addr);
int mdio_device_register(struct mdio_device *mdiodev);
void mdio_device_remove(struct mdio_device *mdiodev);
void mdio_device_free(struct mdio_device *mdiodev);
void mdio_device_reset(struct mdio_device *mdiodev, int value);
// The match of a device made from board information: a plain MDIO driver
// whose name is the device's modalias.
int mdio_device_bus_match(struct device *dev, struct device_driver *drv);
int mdio_driver_register(struct mdio_driver *drv);
void mdio_driver_unregister(struct mdio_driver *drv);

int mdiobus_register_board_info(const struct mdio_board_info *info, unsigned int n);
int mdiobus_setup_mdiodev_from_board_info(struct mii_bus *bus,
                                          int (*cb)(struct mii_bus *bus, struct mdio_board_info *bi));
struct mii_bus *mdio_find_bus(const char *mdio_name);
int mdio_bus_init(void);
void mdio_bus_exit(void);
// Sleeps as the bus's reset delays want: busy up to 10 us, a range up to
// 20 ms, whole milliseconds above.
void mdio_fsleep(unsigned long usecs);

// ---- PHY devices ----------------------------------------------------------------------------------

enum phy_state : int {
  // Zero, so a zeroed phy_device starts out in this state.
  PHY_DOWN = 0,
  PHY_READY = 1,
  PHY_HALTED = 2,
  // The order is part of the contract: phy_is_started() tests for a state of at least PHY_UP. The
  // values 0 to 2 count as not started and 3 to 6 as started, so a new state has to go on the
  // correct side of this line.
  PHY_UP = 3,
  PHY_RUNNING = 4,
  PHY_NOLINK = 5,
  PHY_CABLETEST = 6,
};

enum phy_interface_mode : int {
  // The enumerators below count up from this 0 without explicit values. Inserting one in the
  // middle renumbers those after it, which matters to tables indexed by mode, such as the names
  // phy_modes() returns.
  PHY_INTERFACE_MODE_NA = 0,
  PHY_INTERFACE_MODE_INTERNAL,
  PHY_INTERFACE_MODE_MII,
  PHY_INTERFACE_MODE_GMII,
  PHY_INTERFACE_MODE_SGMII,
  PHY_INTERFACE_MODE_TBI,
  PHY_INTERFACE_MODE_REVMII,
  PHY_INTERFACE_MODE_RMII,
  PHY_INTERFACE_MODE_RGMII,
  PHY_INTERFACE_MODE_RGMII_ID,
  PHY_INTERFACE_MODE_RGMII_RXID,
  PHY_INTERFACE_MODE_RGMII_TXID,
  PHY_INTERFACE_MODE_RTBI,
  PHY_INTERFACE_MODE_SMII,
  PHY_INTERFACE_MODE_XGMII,
  PHY_INTERFACE_MODE_XLGMII,
  PHY_INTERFACE_MODE_MOCA,
  PHY_INTERFACE_MODE_QSGMII,
  PHY_INTERFACE_MODE_TRGMII,
  PHY_INTERFACE_MODE_100BASEX,
  PHY_INTERFACE_MODE_1000BASEX,
  PHY_INTERFACE_MODE_2500BASEX,
  PHY_INTERFACE_MODE_RXAUI,
  PHY_INTERFACE_MODE_XAUI,
  PHY_INTERFACE_MODE_10GBASER,
  PHY_INTERFACE_MODE_USXGMII,
  PHY_INTERFACE_MODE_10GKR,
};
// Ties the last mode to the count declared outside this enum. PHY_INTERFACE_MODE_10GKR comes out
// as 26, so the count must be 27; adding a mode after it without raising the count stops the build
// here.
static_assert(PHY_INTERFACE_MODE_10GKR + 1 == PHY_INTERFACE_MODE_MAX);
// The name of an interface mode ("unknown" beyond the table).
const char *phy_modes(int interface);

// Needs a signed field, as speed in struct phy_device is. Stored in the u32 speed of struct
// phy_setting it would read as 4294967295.
inline constexpr int SPEED_NONE = -1;
// Unlike SPEED_NONE this is not negative, so it also fits a u8 duplex field.
inline constexpr int DUPLEX_NONE = 255;
inline constexpr u8 PORT_TP = 0x00, PORT_BNC = 0x04;  // PORT_MII beside the link modes

// Master-slave configuration and state.
// (the configuration values are the link-modes message's)
enum : u8 {
  // Zero, so a PHY whose master_slave_state was never set reads as unsupported rather than
  // unknown.
  MASTER_SLAVE_STATE_UNSUPPORTED = 0,
  MASTER_SLAVE_STATE_UNKNOWN = 1,
  MASTER_SLAVE_STATE_MASTER = 2,
  MASTER_SLAVE_STATE_SLAVE = 3,
  MASTER_SLAVE_STATE_ERR = 4,
};

// Identifiers of a clause 45 PHY. device_ids has 32 slots, one per device number, and each of the
// two masks has a bit for each of those numbers.
struct phy_c45_device_ids {
  u32 devices_in_package;
  u32 mmds_present;
  u32 device_ids[32];
};

// State common to several PHYs of one package. refcnt is a plain int, not an atomic, so joining
// and leaving must be serialised; the bus keeps shared_lock next to its shared[] table.
struct phy_package_shared {
  int addr;
  int refcnt;
  size_t priv_size;
  void *priv;
};

struct phy_driver;

// A time-stamping unit that sits at the PHY; its capability query fills a
// device's time-stamping record (and then answers for the device), its
// hardware time-stamping request serves the interface's SIOCSHWTSTAMP, and
// its link-state hook hears every link change of the PHY.  Each is
// optional.  No PHY driver here provides one.
struct ifreq_record;
struct phy_device;
struct phy_timestamper {
  int (*ts_info)(struct phy_timestamper *ts, struct ts_info_record *info);
  int (*hwtstamp)(struct phy_timestamper *ts, struct ifreq_record *ifr);
  void (*link_state)(struct phy_timestamper *ts, struct phy_device *phydev);
};

// One PHY: its place on the bus, bound driver, link settings, state machine and attached
// interface. It starts with the embedded mdio_device, and to_phy_device() depends on that
// embedding.
struct phy_device {
  struct mdio_device mdio;
  struct phy_driver *drv;
  u32 phy_id;
  struct phy_c45_device_ids c45_ids;
  // These fourteen flags are adjacent bit-fields, which the language treats as one memory
  // location. Writing link also rewrites its neighbours, so two threads setting different flags
  // without the same lock can lose an update. Nor can a pointer be taken to one of them.
  bool is_c45 : 1;
  bool is_internal : 1;
  bool is_pseudo_fixed_link : 1;
  bool is_gigabit_capable : 1;
  bool has_fixups : 1;
  bool suspended : 1;
  bool suspended_by_mdio_bus : 1;
  bool sysfs_links : 1;
  bool loopback_enabled : 1;
  bool downshifted_rate : 1;
  bool autoneg : 1;
  bool link : 1;
  bool autoneg_complete : 1;
  bool interrupts : 1;
  int state;  // enum phy_state
  u32 dev_flags;
  int interface;  // enum phy_interface_mode
  // Signed so that it can hold SPEED_NONE.
  int speed;
  int duplex;
  int port;
  int pause;
  int asym_pause;
  u8 master_slave_get;
  u8 master_slave_set;
  u8 master_slave_state;
  // This and the next three arrays are link-mode bitmaps. Use the linkmode helpers on them: they
  // are arrays, so plain assignment between two of them does not compile.
  u32 supported[LINK_MODE_WORDS];
  u32 advertising[LINK_MODE_WORDS];
  u32 lp_advertising[LINK_MODE_WORDS];
  u32 adv_old[LINK_MODE_WORDS];
  u32 eee_broken_modes;
  // PHY_POLL, PHY_MAC_INTERRUPT or a line number. Zero passes for a valid line in
  // phy_interrupt_is_valid(), so a zeroed record needs this set before the test means anything.
  int irq;
  void *priv;
  struct phy_package_shared *shared;
  void *sfp_bus;
  bool sfp_bus_attached;
  struct net_device *attached_dev;
  u8 mdix;
  u8 mdix_ctrl;
  struct phy_timestamper *timestamper;  // or null
  void (*phy_link_change)(struct phy_device *phydev, bool up);
  // Has the type of the handler that phy_connect() and phy_connect_direct() take. It is given the
  // interface, whereas phy_link_change is given the PHY and the new link state.
  void (*adjust_link)(struct net_device *dev);
  struct mutex lock;  // "&dev->lock": state, settings and the driver calls
  // Embedded, so the record must not be freed while this work is still queued or running.
  // phy_state_machine() receives just the work item and has to find the PHY from it.
  struct delayed_work_item state_queue;
  // Attach bookkeeping: the generic driver was bound at attach, the bus
  // owner's module reference was taken.
  bool generic_bound;
  bool bus_module_taken;
  // The cable-test notification being built: the message, its family
  // header and the open results nest.
  struct skbuff *skb;
  // Both this and nest refer to places inside the message in skb, so they are stale once that
  // message is sent, freed or replaced.
  void *ehdr;
  struct nlattr *nest;
};
// Climbs two levels, from device to mdio_device to phy_device. Plain MDIO devices sit on the same
// bus without a phy_device around them, so the caller must know that it holds a PHY, for which
// mdio.flags has MDIO_DEVICE_FLAG_PHY.
static inline struct phy_device *to_phy_device(struct device *dev) {
  return container_of(to_mdio_device(dev), struct phy_device, mdio);
}
// PHY_HALTED (2) gives false and PHY_NOLINK (5) true: started means the state machine is in use,
// not that the link is up. No lock is taken here, so the answer may be outdated unless the caller
// holds phydev->lock.
static inline bool phy_is_started(const struct phy_device *phydev) { return phydev->state >= PHY_UP; }
// Polled: no interrupt line, or a cable test the driver wants polled.
bool phy_polling_mode(struct phy_device *phydev);
// -1 and -2 give false; any other number, 0 included, gives true.
static inline bool phy_interrupt_is_valid(const struct phy_device *phydev) {
  return phydev->irq != PHY_POLL && phydev->irq != PHY_MAC_INTERRUPT;
}
static inline bool phy_is_internal(const struct phy_device *phydev) { return phydev->is_internal; }
// Passes regnum on unchanged, so a number packed by mdiobus_c45_addr() works here as well. Check
// the int result for a negative error before narrowing it to u16.
static inline int phy_read(struct phy_device *phydev, u32 regnum) {
  return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum);
}
// Differs from phy_read() just in the bus function it reaches, so whatever that function demands
// of its caller about bus locking applies here too.
static inline int __phy_read(struct phy_device *phydev, u32 regnum) {
  return __mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum);
}
// val is a u16: a wider value is cut to its low 16 bits on the way in, so 0x12345 would be written
// as 0x2345.
static inline int phy_write(struct phy_device *phydev, u32 regnum, u16 val) {
  return mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
static inline int __phy_write(struct phy_device *phydev, u32 regnum, u16 val) {
  return __mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
static inline const char *phydev_name(const struct phy_device *phydev) { return dev_name(&phydev->mdio.dev); }
const char *phy_state_to_str(int state);

// The TDR configuration handed to the PHY driver (distances in centimetres).
struct phy_tdr_config {
  u32 first;
  u32 last;
  u32 step;
  // Signed because PHY_PAIR_ALL is -1. The result routines at the end of the header take a u8
  // pair, where -1 would turn into 255, so report each pair under its own number.
  s8 pair;  // 0 to 3, or -1 for all pairs
};
inline constexpr s8 PHY_PAIR_ALL = -1;

// PHY driver flags.
inline constexpr u32 PHY_IS_INTERNAL = 0x1, PHY_RST_AFTER_CLK_EN = 0x2, PHY_POLL_CABLE_TEST = 0x4;

// What a PHY driver supplies: its identity, a feature bitmap and hooks that take the phy_device.
// One such record serves every PHY bound to the driver, so state of a single PHY belongs in
// phydev->priv and not here.
struct phy_driver {
  struct mdio_driver_common mdiodrv;
  u32 phy_id;
  const char *name;
  u32 phy_id_mask;
  // A bitmap such as phy_gbit_features. The pointer carries no length, so the array behind it must
  // have LINK_MODE_WORDS words.
  const u32 *features;
  u32 flags;
  const void *driver_data;
  int (*soft_reset)(struct phy_device *phydev);
  int (*config_init)(struct phy_device *phydev);
  int (*probe)(struct phy_device *phydev);
  int (*get_features)(struct phy_device *phydev);
  int (*suspend)(struct phy_device *phydev);
  int (*resume)(struct phy_device *phydev);
  int (*config_aneg)(struct phy_device *phydev);
  int (*aneg_done)(struct phy_device *phydev);
  int (*read_status)(struct phy_device *phydev);
  int (*ack_interrupt)(struct phy_device *phydev);
  int (*config_intr)(struct phy_device *phydev);
  int (*did_interrupt)(struct phy_device *phydev);
  int (*handle_interrupt)(struct phy_device *phydev);  // an irqreturn value
  void (*detach)(struct phy_device *phydev);
  void (*remove)(struct phy_device *phydev);
  int (*match_phy_device)(struct phy_device *phydev);
  int (*set_wol)(struct phy_device *phydev, struct wol_record *wol);
  void (*get_wol)(struct phy_device *phydev, struct wol_record *wol);
  void (*link_change_notify)(struct phy_device *phydev);
  // genphy_read_mmd_unsupported() and its write counterpart have the signatures of this hook and
  // the next, so a driver can name them here.
  int (*read_mmd)(struct phy_device *phydev, int devnum, u16 regnum);
  int (*write_mmd)(struct phy_device *phydev, int devnum, u16 regnum, u16 val);
  int (*read_page)(struct phy_device *phydev);
  int (*write_page)(struct phy_device *phydev, int page);
  int (*module_info)(struct phy_device *phydev, struct module_info_record *modinfo);
  int (*module_eeprom)(struct phy_device *phydev, struct eeprom_record *ee, u8 *data);
  int (*cable_test_start)(struct phy_device *phydev);
  int (*cable_test_tdr_start)(struct phy_device *phydev, const struct phy_tdr_config *config);
  // The end of the test is reported through *finished, apart from the int result, so a test still
  // in progress need not look like an error.
  int (*cable_test_get_status)(struct phy_device *phydev, bool *finished);
  // get_strings and get_stats below receive a bare data pointer with no length. The caller has to
  // size that buffer from this count, and a driver must not fill in more entries than it returned
  // here.
  int (*get_sset_count)(struct phy_device *phydev);
  void (*get_strings)(struct phy_device *phydev, u8 *data);
  void (*get_stats)(struct phy_device *phydev, struct stats_record *stats, u64 *data);
  int (*get_tunable)(struct phy_device *phydev, struct tunable_record *tuna, void *data);
  int (*set_tunable)(struct phy_device *phydev, struct tunable_record *tuna, const void *data);
  int (*set_loopback)(struct phy_device *phydev, bool enable);
  int (*get_sqi)(struct phy_device *phydev);
  int (*get_sqi_max)(struct phy_device *phydev);
};
// Climbs from the generic driver through mdio_driver_common to the phy_driver. A struct
// mdio_driver embeds the same common part, so check the flags for MDIO_DEVICE_IS_PHY first; for a
// plain MDIO driver the result would be used with the wrong layout.
static inline struct phy_driver *to_phy_driver(struct device_driver *d) {
  return container_of(container_of(d, struct mdio_driver_common, driver), struct phy_driver, mdiodrv);
}

// ---- PHY devices, drivers and attachment -----------------------------------------------------------

struct phy_device *get_phy_device(struct mii_bus *bus, int addr, bool is_c45);
struct phy_device *phy_device_create(struct mii_bus *bus, int addr, u32 phy_id, bool is_c45,
                                     const struct phy_c45_device_ids *c45_ids);
int phy_device_register(struct phy_device *phydev);
void phy_device_remove(struct phy_device *phydev);
void phy_device_free(struct phy_device *phydev);
struct phy_device *phy_find_first(struct mii_bus *bus);
int phy_driver_register(struct phy_driver *drv, struct module *owner);
int phy_drivers_register(struct phy_driver *drv, int n, struct module *owner);
void phy_driver_unregister(struct phy_driver *drv);
void phy_drivers_unregister(struct phy_driver *drv, int n);
bool phy_driver_is_genphy(struct phy_device *phydev);
bool phy_driver_is_genphy_10g(struct phy_device *phydev);
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *));
// Takes no bus_id, and phy_register_fixup_for_id() takes no identifier or mask;
// phy_register_fixup() takes all of them. The three removal calls split their arguments in the
// same way.
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(struct phy_device *));
int phy_register_fixup_for_id(const char *bus_id, int (*run)(struct phy_device *));
int phy_unregister_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_id(const char *bus_id);
int phy_attach_direct(struct net_device *dev, struct phy_device *phydev, u32 flags, int interface);
// The handler has the type of adjust_link in struct phy_device. phy_attach_direct() takes device
// flags in place of a handler.
int phy_connect_direct(struct net_device *dev, struct phy_device *phydev, void (*handler)(struct net_device *),
                       int interface);
struct phy_device *phy_connect(struct net_device *dev, const char *bus_id, void (*handler)(struct net_device *),
                               int interface);
struct phy_device *phy_attach(struct net_device *dev, const char *bus_id, int interface);
void phy_detach(struct phy_device *phydev);
void phy_disconnect(struct phy_device *phydev);
int phy_suspend(struct phy_device *phydev);
int phy_resume(struct phy_device *phydev);
int __phy_resume(struct phy_device *phydev);
int phy_init_hw(struct phy_device *phydev);
int phy_reset_after_clk_enable(struct phy_device *phydev);
int phy_loopback(struct phy_device *phydev, bool enable);
int phy_package_join(struct phy_device *phydev, int addr, size_t priv_size);
int devm_phy_package_join(struct device *dev, struct phy_device *phydev, int addr, size_t priv_size);
void phy_package_leave(struct phy_device *phydev);
void phy_attached_info(struct phy_device *phydev);
void phy_attached_print(struct phy_device *phydev, const char *fmt, ...) __printf(2, 3);
char *phy_attached_info_irq(struct phy_device *phydev);
s32 phy_get_internal_delay(struct phy_device *phydev, struct device *dev, const int *delay_values, int size,
                           bool is_rx);
int phy_sfp_attach(void *upstream, void *bus);
void phy_sfp_detach(void *upstream, void *bus);
int phy_sfp_probe(struct phy_device *phydev, const void *ops);
int genphy_read_mmd_unsupported(struct phy_device *phydev, int devad, u16 regnum);
int genphy_write_mmd_unsupported(struct phy_device *phydev, int devnum, u16 regnum, u16 val);
// The driver module request of a PHY identifier: "mdio:" and 32 binary digits.
void phy_module_alias(char out[38], u32 id);

// ---- register access and link-mode settings --------------------------------------------------------

int phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int __phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int __phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set);
int phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum);
int phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val);
int __phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum);
int __phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val);
int phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set);
// Saving, selecting and restoring bracket a paged access: the int from the first step goes back in
// as oldpage, and the outcome of the accesses in between as ret, so that phy_restore_page() has
// both when it ends the sequence.
int phy_save_page(struct phy_device *phydev);
int phy_select_page(struct phy_device *phydev, int page);
int phy_restore_page(struct phy_device *phydev, int oldpage, int ret);
int phy_read_paged(struct phy_device *phydev, int page, u32 regnum);
int phy_write_paged(struct phy_device *phydev, int page, u32 regnum, u16 val);
int phy_modify_paged(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set);
int phy_modify_paged_changed(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set);

// One row pairs a speed and duplex with the number of a link mode. That number is a bit position
// for linkmode_test_bit(), not a mask.
struct phy_setting {
  u32 speed;
  u8 duplex;
  u8 bit;
};
// Declared without a bound, so sizeof cannot give its length here; loops must stop at
// phy_settings_count.
extern const struct phy_setting phy_settings_table[];
extern const unsigned int phy_settings_count;
const struct phy_setting *phy_lookup_setting(int speed, int duplex, const u32 *mask, bool exact);
int phy_set_max_speed(struct phy_device *phydev, u32 max_speed);
void phy_resolve_aneg_linkmode(struct phy_device *phydev);
void phy_resolve_aneg_pause(struct phy_device *phydev);
void phy_check_downshift(struct phy_device *phydev);
const char *phy_speed_to_str(int speed);
const char *phy_duplex_to_str(unsigned int duplex);
void linkmode_set_pause(u32 *advertisement, bool tx, bool rx);
void linkmode_resolve_pause(const u32 *local_adv, const u32 *partner_adv, bool *tx_pause, bool *rx_pause);
void phy_get_pause(struct phy_device *phydev, bool *tx_pause, bool *rx_pause);
// Takes rx before tx, as does phy_set_asym_pause(), while linkmode_set_pause(),
// linkmode_resolve_pause() and phy_get_pause() take tx first. The arguments are plain bools, so
// the compiler will not notice a swap.
void phy_set_sym_pause(struct phy_device *phydev, bool rx, bool tx, bool autoneg);
void phy_set_asym_pause(struct phy_device *phydev, bool rx, bool tx);
void phy_support_sym_pause(struct phy_device *phydev);
void phy_support_asym_pause(struct phy_device *phydev);
bool phy_validate_pause(struct phy_device *phydev, const struct pause_record *pp);
void phy_advertise_supported(struct phy_device *phydev);
void phy_remove_link_mode(struct phy_device *phydev, u32 link_mode);

// Link-mode bitmaps of LINK_MODE_WORDS words.
static inline bool linkmode_test_bit(int nr, const u32 *m) { return (m[nr / 32] >> (nr % 32)) & 1; }
// Mode 37 lands in word 37 / 32 = 1 at bit 37 % 32 = 5, so m[1] gains 0x20. nr is not checked: it
// must lie in 0 to 32 * LINK_MODE_WORDS - 1. The update is a plain read and write, not an atomic
// one.
static inline void linkmode_set_bit(int nr, u32 *m) { m[nr / 32] |= 1u << (nr % 32); }
// Inverts the single-bit mask, so the other 31 modes in the word keep their values. Clearing a
// mode that is not set changes nothing.
static inline void linkmode_clear_bit(int nr, u32 *m) { m[nr / 32] &= ~(1u << (nr % 32)); }
// Both ways are handled, so a mode left over from an earlier call is removed when set is false.
static inline void linkmode_mod_bit(int nr, u32 *m, bool set) {
  if (set) linkmode_set_bit(nr, m);
  else linkmode_clear_bit(nr, m);
}
static inline void linkmode_zero(u32 *m) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) m[i] = 0;
}
// Copies whole words, so modes set in d before the call do not survive.
static inline void linkmode_copy(u32 *d, const u32 *s) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) d[i] = s[i];
}
// Each word is read before it is written, so d may be the same array as a or b; this allows
// narrowing a set in place. With 0x0f and 0x3c in a word the result is 0x0c.
static inline void linkmode_and(u32 *d, const u32 *a, const u32 *b) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) d[i] = a[i] & b[i];
}
// d may be a or b here too. With 0x0f and 0x3c in a word the result is 0x3f.
static inline void linkmode_or(u32 *d, const u32 *a, const u32 *b) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++) d[i] = a[i] | b[i];
}
// Compares whole words, including bits above the last defined mode. A stray bit up there makes two
// otherwise equal sets differ, so start bitmaps from linkmode_zero() or a copy.
static inline bool linkmode_equal(const u32 *a, const u32 *b) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++)
    if (a[i] != b[i]) return false;
  return true;
}
// Stops at the first word that is not zero; a bit that stands for no defined mode also makes the
// set count as not empty.
static inline bool linkmode_empty(const u32 *a) {
  for (unsigned int i = 0; i < LINK_MODE_WORDS; i++)
    if (a[i]) return false;
  return true;
}

// ---- generic drivers, feature sets and the software PHY --------------------------------------------

extern u32 phy_basic_features[LINK_MODE_WORDS];
// Like the other feature bitmaps here this is not const, and it is shared: a write to it changes
// what everyone who refers to it sees. Copy it with linkmode_copy() before altering it for one
// PHY.
extern u32 phy_basic_t1_features[LINK_MODE_WORDS];
extern u32 phy_gbit_features[LINK_MODE_WORDS];
extern u32 phy_gbit_fibre_features[LINK_MODE_WORDS];
extern u32 phy_gbit_all_ports_features[LINK_MODE_WORDS];
extern u32 phy_10gbit_features[LINK_MODE_WORDS];
extern u32 phy_10gbit_full_features[LINK_MODE_WORDS];
extern u32 phy_10gbit_fec_features[LINK_MODE_WORDS];
// This and the arrays below are lists with their length in the type, so sizeof works on them. A
// change to a list's length has to be made in its declaration here as well.
extern const int phy_basic_ports_array[3];
extern const int phy_fibre_port_array[1];
extern const int phy_all_ports_features_array[7];
extern const int phy_10_100_features_array[4];
extern const int phy_basic_t1_features_array[2];
extern const int phy_gbit_features_array[2];
extern const int phy_10gbit_features_array[1];
extern struct phy_driver genphy_driver;
extern struct phy_driver genphy_c45_driver;

int genphy_soft_reset(struct phy_device *phydev);
int __genphy_config_aneg(struct phy_device *phydev, bool changed);
// Fits the config_aneg hook, which takes the PHY alone, by filling in the second argument. Passing
// false says that the caller has changed nothing itself; one that has calls __genphy_config_aneg()
// with true.
static inline int genphy_config_aneg(struct phy_device *phydev) { return __genphy_config_aneg(phydev, false); }
int genphy_setup_forced(struct phy_device *phydev);
int genphy_restart_aneg(struct phy_device *phydev);
int genphy_check_and_restart_aneg(struct phy_device *phydev, bool restart);
int genphy_config_eee_advert(struct phy_device *phydev);
int genphy_aneg_done(struct phy_device *phydev);
int genphy_update_link(struct phy_device *phydev);
int genphy_read_status(struct phy_device *phydev);
int genphy_read_status_fixed(struct phy_device *phydev);
int genphy_read_lpa(struct phy_device *phydev);
int genphy_read_abilities(struct phy_device *phydev);
int genphy_suspend(struct phy_device *phydev);
int genphy_resume(struct phy_device *phydev);
int genphy_loopback(struct phy_device *phydev, bool enable);
int genphy_c37_config_aneg(struct phy_device *phydev);
int genphy_c37_read_status(struct phy_device *phydev);
int genphy_c45_config_aneg(struct phy_device *phydev);
int genphy_c45_an_config_aneg(struct phy_device *phydev);
int genphy_c45_pma_setup_forced(struct phy_device *phydev);
int genphy_c45_an_disable_aneg(struct phy_device *phydev);
int genphy_c45_restart_aneg(struct phy_device *phydev);
int genphy_c45_check_and_restart_aneg(struct phy_device *phydev, bool restart);
int genphy_c45_aneg_done(struct phy_device *phydev);
int genphy_c45_read_link(struct phy_device *phydev);
int genphy_c45_read_lpa(struct phy_device *phydev);
int genphy_c45_read_pma(struct phy_device *phydev);
int genphy_c45_read_mdix(struct phy_device *phydev);
int genphy_c45_read_status(struct phy_device *phydev);
int genphy_c45_pma_read_abilities(struct phy_device *phydev);
int gen10g_config_aneg(struct phy_device *phydev);
// The PHY layer's start-up (a subsystem init call).
int phy_init(void);

// The link as fixed values instead of registers. swphy_read_reg() turns a register number and this
// record into the value a read would give, with no bus or phy_device involved.
struct fixed_phy_status {
  int link;
  int speed;
  int duplex;
  int pause;
  int asym_pause;
};
// Returns an int apart from the register emulation, so a state can be checked once before
// swphy_read_reg() is asked for registers built from it.
int swphy_validate_state(const struct fixed_phy_status *state);
int swphy_read_reg(int reg, const struct fixed_phy_status *state);

// ---- the state machine and user operations ---------------------------------------------------------

inline constexpr unsigned long PHY_STATE_TIME = 100;  // ticks between polls

void phy_start(struct phy_device *phydev);
void phy_stop(struct phy_device *phydev);
int phy_start_aneg(struct phy_device *phydev);
int _phy_start_aneg(struct phy_device *phydev);
void phy_start_machine(struct phy_device *phydev);
void phy_mac_interrupt(struct phy_device *phydev);
// The delay is in ticks, the unit of PHY_STATE_TIME.
void phy_queue_state_machine(struct phy_device *phydev, unsigned long jiffies);
void phy_trigger_machine(struct phy_device *phydev);
void phy_state_machine(struct work_item *work);
void phy_print_status(struct phy_device *phydev);
void phy_request_interrupt(struct phy_device *phydev);
void phy_free_interrupt(struct phy_device *phydev);
int phy_disable_interrupts(struct phy_device *phydev);
int phy_restart_aneg(struct phy_device *phydev);
int phy_aneg_done(struct phy_device *phydev);
int phy_speed_down(struct phy_device *phydev, bool sync);
int phy_speed_up(struct phy_device *phydev);
int phy_ethtool_get_link_ksettings(struct net_device *ndev, struct link_settings_record *cmd);
int phy_ethtool_set_link_ksettings(struct net_device *ndev, const struct link_settings_record *cmd);
// Works on the PHY itself and returns nothing, while phy_ethtool_get_link_ksettings() starts from
// the interface and has an int result to report failure with.
void phy_ethtool_ksettings_get(struct phy_device *phydev, struct link_settings_record *cmd);
int phy_ethtool_ksettings_set(struct phy_device *phydev, const struct link_settings_record *cmd);
int phy_ethtool_nway_reset(struct net_device *ndev);
void phy_ethtool_get_wol(struct phy_device *phydev, struct wol_record *wol);
int phy_ethtool_set_wol(struct phy_device *phydev, struct wol_record *wol);
int phy_ethtool_get_eee(struct phy_device *phydev, struct eee_record *data);
int phy_ethtool_set_eee(struct phy_device *phydev, struct eee_record *data);
int phy_init_eee(struct phy_device *phydev, bool clk_stop_enable);
int phy_get_eee_err(struct phy_device *phydev);
int phy_ethtool_get_sset_count(struct phy_device *phydev);
int phy_ethtool_get_strings(struct phy_device *phydev, u8 *data);
int phy_ethtool_get_stats(struct phy_device *phydev, struct stats_record *stats, u64 *data);
int phy_start_cable_test(struct phy_device *phydev, struct netlink_extended_ack *extack);
int phy_start_cable_test_tdr(struct phy_device *phydev, struct netlink_extended_ack *extack,
                             const struct phy_tdr_config *config);
int phy_mii_ioctl(struct phy_device *phydev, struct ifreq_record *ifr, int cmd);
// The same on the request record alone (what the ioctl carries).
int phy_mii_ioctl_data(struct phy_device *phydev, struct mii_ioctl_data *mii_data, int cmd);
int phy_do_ioctl(struct net_device *dev, struct ifreq_record *ifr, int cmd);
int phy_do_ioctl_running(struct net_device *dev, struct ifreq_record *ifr, int cmd);
// The ethtool table the layer registers.
extern const struct phy_ethtool_table phy_ethtool_phy_ops;

// ---- cable-test results ---------------------------------------------------------------------------

// Cable-test results (cmd: the notification type 27, or 28 for TDR).
// Each returns 0 or a negative error; an entry that does not fit is
// removed again and -EMSGSIZE returned.
int ethnl_cable_test_alloc(struct phy_device *phydev, u8 cmd);
// The message under construction lives in the phy_device, so a PHY has room for one at a time.
// ethnl_cable_test_alloc() comes first, the result calls add to the open nest, and the sequence
// ends either with this call or with ethnl_cable_test_finished().
void ethnl_cable_test_free(struct phy_device *phydev);
void ethnl_cable_test_finished(struct phy_device *phydev);
int ethnl_cable_test_result(struct phy_device *phydev, u8 pair, u8 result);
// The length is in centimetres: a fault at 12.5 m is passed as 1250.
int ethnl_cable_test_fault_length(struct phy_device *phydev, u8 pair, u32 cm);
// Signed, unlike the pulse voltage below, so a reflection of either polarity can be reported,
// within -32768 to 32767 mV.
int ethnl_cable_test_amplitude(struct phy_device *phydev, u8 pair, s16 mv);
int ethnl_cable_test_pulse(struct phy_device *phydev, u16 mv);
// Has the same three distances as struct phy_tdr_config, so a driver that had to round the
// requested values can report those it used.
int ethnl_cable_test_step(struct phy_device *phydev, u32 first, u32 last, u32 step);
