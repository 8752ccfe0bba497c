// The PHY device record as the ethtool layer sees it: the network device it
// is attached to, its lock, and the state of a cable-test notification
// being built.  The result routines are what PHY drivers call while a
// cable test runs.
#pragma once

#include "nolvo/mutex.h"
#include "nolvo/types.h"

struct net_device;
struct skbuff;
struct nlattr;

struct phy_device {
  struct net_device *attached_dev;
  struct mutex lock;  // serialises the PHY driver's work, cable tests included
  // The cable-test notification being built: the message, its family
  // header and the open results nest.
  struct skbuff *skb;
  void *ehdr;
  struct nlattr *nest;
};

// The TDR configuration handed to the PHY driver (distances in centimetres).
struct phy_tdr_config {
  u32 first;
  u32 last;
  u32 step;
  s8 pair;  // 0 to 3, or -1 for all pairs
};
inline constexpr s8 PHY_PAIR_ALL = -1;

// Cable-test results (cmd: the notification type 27, or 28 for TDR).
// Each returns 0 or a negative error; an entry that does not fit is
// removed again and -EMSGSIZE returned.
int ethnl_cable_test_alloc(struct phy_device *phydev, u8 cmd);
void ethnl_cable_test_free(struct phy_device *phydev);
void ethnl_cable_test_finished(struct phy_device *phydev);
int ethnl_cable_test_result(struct phy_device *phydev, u8 pair, u8 result);
int ethnl_cable_test_fault_length(struct phy_device *phydev, u8 pair, u32 cm);
int ethnl_cable_test_amplitude(struct phy_device *phydev, u8 pair, s16 mv);
int ethnl_cable_test_pulse(struct phy_device *phydev, u16 mv);
int ethnl_cable_test_step(struct phy_device *phydev, u32 first, u32 last, u32 step);
