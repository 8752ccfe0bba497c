// The generic clause-22 and clause-37 routines, the two generic drivers
// "Generic PHY" and "Generic Clause 45 PHY", the standard feature sets and
// the start-up of the PHY layer.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/hrtimer.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/printk.h"
#include "nolvo/timer.h"
#include "nolvo/mii.h"
#include "net/phy.h"

namespace {

// Drives PHYs through the MII registers and keeps the results in struct phy_device. On the way
// out, the config routines turn advertising, speed and duplex into register bits and restart
// negotiation only when something changed. On the way back, the status routines refresh link and
// autoneg_complete first, because the partner abilities, speed and duplex are read according to
// those two fields. Errors travel as negative values, while a positive result from a config helper
// means a register changed. At start-up the link mode sets are filled before the two fallback
// drivers are registered.
enum : u16 {
  BMCR_LOOPBACK = 0x4000,
  BMCR_PDOWN = 0x0800,
  BMCR_ISOLATE = 0x0400,
  BMSR_100FULL = 0x4000,
  BMSR_100HALF = 0x2000,
  BMSR_10FULL = 0x1000,
  BMSR_10HALF = 0x0800,
  BMSR_ANEGCAPABLE = 0x0008,
  CTL1000_PREFER_MASTER = 0x0400,
  CTL1000_AS_MASTER = 0x0800,
  CTL1000_ENABLE_MASTER = 0x1000,
  LPA_1000MSFAIL = 0x8000,
  LPA_1000MSRES = 0x4000,
  ESTATUS_1000_XFULL = 0x8000,
  ADVERTISE_1000XFULL = 0x0020,
  ADVERTISE_1000XHALF = 0x0040,
  ADVERTISE_1000XPAUSE = 0x0080,
  ADVERTISE_1000XPSE_ASYM = 0x0100,
  LPA_1000XFULL = 0x0020,
  LPA_1000XPAUSE = 0x0080,
  LPA_1000XPAUSE_ASYM = 0x0100,
};

}  // namespace

// ---- register 4/5/9/10 translations ----------------------------------------------------------------

static u16 linkmode_adv_to_mii_adv_t(const u32 *adv) {
  // Only the modes held in register 4 are translated; gigabit modes in adv are ignored here and go
  // to register 9 in genphy_config_advert. For example, 100baseT_Full plus Pause gives 0x0100 |
  // 0x0400 = 0x0500.
  u16 r = 0;
  if (linkmode_test_bit(LINK_MODE_10baseT_Half, adv)) r |= ADVERTISE_10HALF;
  if (linkmode_test_bit(LINK_MODE_10baseT_Full, adv)) r |= ADVERTISE_10FULL;
  if (linkmode_test_bit(LINK_MODE_100baseT_Half, adv)) r |= ADVERTISE_100HALF;
  if (linkmode_test_bit(LINK_MODE_100baseT_Full, adv)) r |= ADVERTISE_100FULL;
  if (linkmode_test_bit(LINK_MODE_Pause, adv)) r |= ADVERTISE_PAUSE_CAP;
  if (linkmode_test_bit(LINK_MODE_Asym_Pause, adv)) r |= ADVERTISE_PAUSE_ASYM;
  return r;
}

// Register 4 or 5 bits into the 10/100 and pause modes (others untouched).
void mii_adv_mod_linkmode_adv_t(u32 *adv, u32 reg) {
  // Each mode is set or cleared to match its bit, so a reg of 0 clears all six. genphy_read_lpa
  // relies on that to forget the partner.
  linkmode_mod_bit(LINK_MODE_10baseT_Half, adv, reg & ADVERTISE_10HALF);
  linkmode_mod_bit(LINK_MODE_10baseT_Full, adv, reg & ADVERTISE_10FULL);
  linkmode_mod_bit(LINK_MODE_100baseT_Half, adv, reg & ADVERTISE_100HALF);
  linkmode_mod_bit(LINK_MODE_100baseT_Full, adv, reg & ADVERTISE_100FULL);
  linkmode_mod_bit(LINK_MODE_Pause, adv, reg & ADVERTISE_PAUSE_CAP);
  linkmode_mod_bit(LINK_MODE_Asym_Pause, adv, reg & ADVERTISE_PAUSE_ASYM);
}

// ---- clause 22 -------------------------------------------------------------------------------------

int genphy_setup_forced(struct phy_device *phydev) {
  // Speeds other than 1000 and 100 leave both speed bits clear, which selects 10 Mb/s. 1000 with
  // full duplex gives 0x0040 | 0x0100 = 0x0140.
  u16 ctl = 0;
  phydev->pause = 0;
  phydev->asym_pause = 0;
  if (phydev->speed == 1000) ctl |= BMCR_SPEED1000;
  else if (phydev->speed == 100) ctl |= BMCR_SPEED100;
  if (phydev->duplex == DUPLEX_FULL) ctl |= BMCR_FULLDPLX;
  // The mask is 0xB3FF, so everything except loopback, isolate and power-down is replaced. This
  // also clears BMCR_ANENABLE, without which the PHY would go on negotiating and ignore the forced
  // speed and duplex.
  return phy_modify(phydev, MII_BMCR, (u16) ~(BMCR_LOOPBACK | BMCR_ISOLATE | BMCR_PDOWN), ctl);
}

// Sets the enable bit together with the restart bit, since a restart has no effect while
// negotiation is off. Isolate is cleared so that the PHY is connected to the MII again.
int genphy_restart_aneg(struct phy_device *phydev) {
  return phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, BMCR_ANENABLE | BMCR_ANRESTART);
}

// Avoids a needless restart, which would drop a working link. Even with unchanged advertisements a
// restart is needed if the PHY was left in forced mode or isolated, so the control register is
// checked when the caller does not ask for one.
int genphy_check_and_restart_aneg(struct phy_device *phydev, bool restart) {
  if (!restart) {
    int ret = phy_read(phydev, MII_BMCR);
    if (ret < 0) return ret;
    if (!(ret & BMCR_ANENABLE) || (ret & BMCR_ISOLATE)) restart = true;
  }
  if (restart) return genphy_restart_aneg(phydev);
  return 0;
}

// Clears the bits in eee_broken_modes from register 60 of MMD 7. Returns a positive value if the
// register changed, so that __genphy_config_aneg restarts negotiation, and 0 when there is nothing
// to clear.
int genphy_config_eee_advert(struct phy_device *phydev) {
  if (!phydev->eee_broken_modes) return 0;
  int err = phy_modify_mmd_changed(phydev, 7, 60, (u16)phydev->eee_broken_modes, 0);
  // An error means the PHY has no EEE.
  return err < 0 ? 0 : err;
}

namespace {

// Builds the master/slave bits of register 9: forced master gives 0x1800, forced slave 0x1000,
// preferred master 0x0400 and preferred slave 0. Unknown and unsupported settings return 0 before
// the write, so the register keeps what it had. Returns positive if the register changed.
int genphy_setup_master_slave(struct phy_device *phydev) {
  u16 ctl = 0;
  if (!phydev->is_gigabit_capable) return 0;
  switch (phydev->master_slave_set) {
    case MASTER_SLAVE_CFG_MASTER_PREFERRED: ctl |= CTL1000_PREFER_MASTER; break;
    case MASTER_SLAVE_CFG_SLAVE_PREFERRED: break;
    // Forcing either role needs the enable bit; the master case adds the role bit and then shares
    // the slave case for the enable.
    case MASTER_SLAVE_CFG_MASTER_FORCE: ctl |= CTL1000_AS_MASTER;
      [[fallthrough]];
    case MASTER_SLAVE_CFG_SLAVE_FORCE: ctl |= CTL1000_ENABLE_MASTER; break;
    case MASTER_SLAVE_CFG_UNKNOWN:
    case MASTER_SLAVE_CFG_UNSUPPORTED: return 0;
    default: dev_warn(&phydev->mdio.dev, "Unsupported Master/Slave mode\n"); return -EOPNOTSUPP;
  }
  return phy_modify_changed(phydev, MII_CTRL1000,
                            CTL1000_ENABLE_MASTER | CTL1000_AS_MASTER | CTL1000_PREFER_MASTER, ctl);
}

int genphy_read_master_slave(struct phy_device *phydev) {
  if (!phydev->is_gigabit_capable) {
    phydev->master_slave_get = MASTER_SLAVE_CFG_UNSUPPORTED;
    phydev->master_slave_state = MASTER_SLAVE_STATE_UNSUPPORTED;
    return 0;
  }
  int val = phy_read(phydev, MII_CTRL1000);
  if (val < 0) return val;
  int cfg;
  // The reverse of genphy_setup_master_slave: the enable bit decides between forced and preferred,
  // and only then does the matching role bit count. 0x1800 reads as forced master, 0x1000 as
  // forced slave.
  if (val & CTL1000_ENABLE_MASTER) cfg = (val & CTL1000_AS_MASTER) ? MASTER_SLAVE_CFG_MASTER_FORCE : MASTER_SLAVE_CFG_SLAVE_FORCE;
  else cfg = (val & CTL1000_PREFER_MASTER) ? MASTER_SLAVE_CFG_MASTER_PREFERRED : MASTER_SLAVE_CFG_SLAVE_PREFERRED;
  val = phy_read(phydev, MII_STAT1000);
  if (val < 0) return val;
  int state;
  // The fault bit is tested first because the resolution bit says nothing useful after a failed
  // resolution. Without a link the role is not settled either, so it is reported as unknown.
  if (val & LPA_1000MSFAIL) state = MASTER_SLAVE_STATE_ERR;
  else if (phydev->link) state = (val & LPA_1000MSRES) ? MASTER_SLAVE_STATE_MASTER : MASTER_SLAVE_STATE_SLAVE;
  else state = MASTER_SLAVE_STATE_UNKNOWN;
  // Both fields are stored only after both reads have succeeded, so a bus error leaves the
  // previous pair intact.
  phydev->master_slave_get = (u8)cfg;
  phydev->master_slave_state = (u8)state;
  return 0;
}

int genphy_config_advert(struct phy_device *phydev) {
  bool changed = false;
  // Narrows the advertising set in place, so modes the PHY does not support are dropped from
  // phydev itself and not just from the register value.
  linkmode_and(phydev->advertising, phydev->advertising, phydev->supported);
  u16 adv = linkmode_adv_to_mii_adv_t(phydev->advertising);
  // 100BASE-T4 is in the mask but never in adv, so it is always withdrawn. Bits outside the mask,
  // such as the selector field, are kept.
  int err = phy_modify_changed(phydev, MII_ADVERTISE,
                               ADVERTISE_ALL | ADVERTISE_100BASE4 | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM, adv);
  if (err < 0) return err;
  if (err > 0) changed = true;
  int bmsr = phy_read(phydev, MII_BMSR);
  if (bmsr < 0) return bmsr;
  // Registers 9 and 10 exist only with the extended status.
  if (!(bmsr & BMSR_ESTATEN)) return changed;
  u16 ctl = 0;
  if (linkmode_test_bit(LINK_MODE_1000baseT_Half, phydev->advertising)) ctl |= ADVERTISE_1000HALF;
  if (linkmode_test_bit(LINK_MODE_1000baseT_Full, phydev->advertising)) ctl |= ADVERTISE_1000FULL;
  err = phy_modify_changed(phydev, MII_CTRL1000, ADVERTISE_1000FULL | ADVERTISE_1000HALF, ctl);
  if (err < 0) return err;
  if (err > 0) changed = true;
  return changed;
}

}  // namespace

// Collects changes from the EEE, master/slave and advertisement steps into one flag and restarts
// at most once, at the end, because the new values take effect only through a negotiation. A
// caller passes changed as true when it has already altered something that needs a restart.
int __genphy_config_aneg(struct phy_device *phydev, bool changed) {
  int err = genphy_config_eee_advert(phydev);
  if (err > 0) changed = true;
  err = genphy_setup_master_slave(phydev);
  if (err < 0) return err;
  if (err) changed = true;
  // Forced mode ends here: the changed flag is dropped, since there is no negotiation to restart.
  if (!phydev->autoneg) return genphy_setup_forced(phydev);
  err = genphy_config_advert(phydev);
  if (err < 0) return err;
  if (err) changed = true;
  return genphy_check_and_restart_aneg(phydev, changed);
}

// Returns a negative error, 0 while negotiation is running, or the nonzero BMSR_ANEGCOMPLETE bit,
// so callers must test for nonzero and not for 1.
int genphy_aneg_done(struct phy_device *phydev) {
  int retval = phy_read(phydev, MII_BMSR);
  return retval < 0 ? retval : (retval & BMSR_ANEGCOMPLETE);
}

int genphy_update_link(struct phy_device *phydev) {
  int bmcr = phy_read(phydev, MII_BMCR);
  if (bmcr < 0) return bmcr;
  int status;
  // A pending restart: the status still shows the old link.
  if (bmcr & BMCR_ANRESTART) {
    // A zero status makes the code at done report no link and negotiation incomplete.
    status = 0;
    goto done;
  }
  // The link bit latches low: unless polled with the link up, one read
  // showing the link is enough; else read again for the present state.
  if (!(phy_polling_mode(phydev) && phydev->link)) {
    status = phy_read(phydev, MII_BMSR);
    if (status < 0) return status;
    if (status & BMSR_LSTATUS) goto done;
  }
  status = phy_read(phydev, MII_BMSR);
  if (status < 0) return status;
done:
  phydev->link = (status & BMSR_LSTATUS) ? 1 : 0;
  phydev->autoneg_complete = (status & BMSR_ANEGCOMPLETE) ? 1 : 0;
  // With negotiation on, link means usable and not just detected: a status of 0x0004 has the link
  // bit but not 0x0020, so link becomes 0. Otherwise callers could see a link before its speed and
  // duplex are resolved.
  if (phydev->autoneg == 1 && !phydev->autoneg_complete) phydev->link = 0;
  return 0;
}

// Fills lp_advertising from registers 10 and 5. It uses autoneg_complete as left by
// genphy_update_link, so that must run first.
int genphy_read_lpa(struct phy_device *phydev) {
  if (phydev->autoneg == 1) {
    if (!phydev->autoneg_complete) {
      // Nothing negotiated yet: forget the partner's abilities.
      linkmode_clear_bit(LINK_MODE_1000baseT_Half, phydev->lp_advertising);
      linkmode_clear_bit(LINK_MODE_1000baseT_Full, phydev->lp_advertising);
      mii_adv_mod_linkmode_adv_t(phydev->lp_advertising, 0);
      linkmode_clear_bit(LINK_MODE_Autoneg, phydev->lp_advertising);
      return 0;
    }
    if (phydev->is_gigabit_capable) {
      int lpagb = phy_read(phydev, MII_STAT1000);
      if (lpagb < 0) return lpagb;
      if (lpagb & LPA_1000MSFAIL) {
        // Register 9 is read only to choose the message: with a forced role, both ends may have
        // been set to the same one. Either way -ENOLINK goes up to the caller and register 5 is
        // not read.
        int adv = phy_read(phydev, MII_CTRL1000);
        if (adv < 0) return adv;
        if (adv & CTL1000_ENABLE_MASTER)
          dev_err(&phydev->mdio.dev, "Master/Slave resolution failed, maybe conflicting manual settings?\n");
        else dev_err(&phydev->mdio.dev, "Master/Slave resolution failed\n");
        return -ENOLINK;
      }
      linkmode_mod_bit(LINK_MODE_1000baseT_Half, phydev->lp_advertising, lpagb & LPA_1000HALF);
      linkmode_mod_bit(LINK_MODE_1000baseT_Full, phydev->lp_advertising, lpagb & LPA_1000FULL);
    }
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0) return lpa;
    // A value of 0x45E1, for example, sets all four 10/100 modes and Pause, clears Asym_Pause, and
    // its 0x4000 bit sets Autoneg on the next line.
    mii_adv_mod_linkmode_adv_t(phydev->lp_advertising, (u32)lpa);
    linkmode_mod_bit(LINK_MODE_Autoneg, phydev->lp_advertising, lpa & LPA_LPACK);
  } else {
    // In forced mode there is no partner word, so the whole set is emptied, not just the modes
    // handled above.
    linkmode_zero(phydev->lp_advertising);
  }
  return 0;
}

// Takes speed and duplex from the control register, as written by genphy_setup_forced. A value of
// 0x2100 means 100 Mb/s full duplex; with neither speed bit set the speed is 10.
int genphy_read_status_fixed(struct phy_device *phydev) {
  int bmcr = phy_read(phydev, MII_BMCR);
  if (bmcr < 0) return bmcr;
  phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
  if (bmcr & BMCR_SPEED1000) phydev->speed = 1000;
  else if (bmcr & BMCR_SPEED100) phydev->speed = 100;
  else phydev->speed = 10;
  return 0;
}

int genphy_read_status(struct phy_device *phydev) {
  // Saved before genphy_update_link overwrites it; the early return below needs both the old and
  // the new state.
  int old_link = phydev->link;
  int err = genphy_update_link(phydev);
  if (err) return err;
  // Negotiated and still up: nothing else changed.
  if (phydev->autoneg == 1 && old_link && phydev->link) return 0;
  // Cleared before the reads below, so that a failed read or an unfinished negotiation leaves
  // unknown values and not those of the previous link.
  phydev->speed = SPEED_NONE;
  phydev->duplex = DUPLEX_NONE;
  phydev->pause = 0;
  phydev->asym_pause = 0;
  err = genphy_read_master_slave(phydev);
  if (err < 0) return err;
  err = genphy_read_lpa(phydev);
  if (err < 0) return err;
  if (phydev->autoneg == 1 && phydev->autoneg_complete) {
    phy_resolve_aneg_linkmode(phydev);
  } else if (phydev->autoneg == 0) {
    err = genphy_read_status_fixed(phydev);
    if (err < 0) return err;
  }
  return 0;
}

int genphy_soft_reset(struct phy_device *phydev) {
  u16 res = BMCR_RESET;
  // Requests a new negotiation in the same write, which also clears isolate.
  if (phydev->autoneg == 1) res |= BMCR_ANRESTART;
  int ret = phy_modify(phydev, MII_BMCR, BMCR_ISOLATE, res);
  if (ret < 0) return ret;
  phydev->suspended = 0;
  // Wait for the reset bit to clear: at most 600 ms, reading every 12.5
  // to 50 ms, and once more at the end.
  unsigned long timeout = jiffies + __msecs_to_jiffies(600);
  int val;
  for (;;) {
    usleep_range(12500, 50000);
    val = phy_read(phydev, MII_BMCR);
    // A read error ends the wait as well as a cleared reset bit; the check after the loop tells
    // them apart.
    if (val < 0 || !(val & BMCR_RESET)) break;
    if (time_after(jiffies, timeout)) {
      // The sleep may have overrun the deadline by a long way, so the bit is read again before a
      // timeout is declared. A read error here is kept and not replaced by -ETIMEDOUT.
      val = phy_read(phydev, MII_BMCR);
      if (val >= 0 && (val & BMCR_RESET)) val = -ETIMEDOUT;
      break;
    }
  }
  if (val < 0) {
    dev_err(&phydev->mdio.dev, "%s failed: %d\n", "phy_poll_reset", val);
    return val;
  }
  msleep(1);
  // The reset returns the control register to its defaults, so forced speed and duplex have to be
  // written again.
  if (!phydev->autoneg) return genphy_setup_forced(phydev);
  return 0;
}

// Adds what the status registers report to phydev->supported. TP and MII are set unconditionally,
// because no register bit describes them, while Autoneg is corrected once the status register has
// been read.
int genphy_read_abilities(struct phy_device *phydev) {
  linkmode_set_bit(LINK_MODE_Autoneg, phydev->supported);
  linkmode_set_bit(LINK_MODE_TP, phydev->supported);
  linkmode_set_bit(LINK_MODE_MII, phydev->supported);
  int val = phy_read(phydev, MII_BMSR);
  if (val < 0) return val;
  linkmode_mod_bit(LINK_MODE_Autoneg, phydev->supported, val & BMSR_ANEGCAPABLE);
  linkmode_mod_bit(LINK_MODE_100baseT_Full, phydev->supported, val & BMSR_100FULL);
  linkmode_mod_bit(LINK_MODE_100baseT_Half, phydev->supported, val & BMSR_100HALF);
  linkmode_mod_bit(LINK_MODE_10baseT_Full, phydev->supported, val & BMSR_10FULL);
  linkmode_mod_bit(LINK_MODE_10baseT_Half, phydev->supported, val & BMSR_10HALF);
  // Without extended status the gigabit bits in supported are left as they were, not cleared.
  if (val & BMSR_ESTATEN) {
    val = phy_read(phydev, MII_ESTATUS);
    if (val < 0) return val;
    linkmode_mod_bit(LINK_MODE_1000baseT_Full, phydev->supported, val & ESTATUS_1000_TFULL);
    linkmode_mod_bit(LINK_MODE_1000baseT_Half, phydev->supported, val & ESTATUS_1000_THALF);
    linkmode_mod_bit(LINK_MODE_1000baseX_Full, phydev->supported, val & ESTATUS_1000_XFULL);
  }
  return 0;
}

// Only the power-down bit changes here and in genphy_resume, so the speed, duplex and negotiation
// settings in the register survive a suspend.
int genphy_suspend(struct phy_device *phydev) { return phy_modify(phydev, MII_BMCR, 0, BMCR_PDOWN); }
int genphy_resume(struct phy_device *phydev) { return phy_modify(phydev, MII_BMCR, BMCR_PDOWN, 0); }
int genphy_loopback(struct phy_device *phydev, bool enable) {
  return phy_modify(phydev, MII_BMCR, BMCR_LOOPBACK, enable ? BMCR_LOOPBACK : 0);
}

// ---- clause 37 -------------------------------------------------------------------------------------

int genphy_c37_config_aneg(struct phy_device *phydev) {
  if (phydev->autoneg != 1) return genphy_setup_forced(phydev);
  // Selects 1000 Mb/s by clearing the 100 bit and setting the 1000 bit. This write does not count
  // as a change and so does not by itself cause a restart.
  int err = phy_modify(phydev, MII_BMCR, BMCR_SPEED1000 | BMCR_SPEED100, BMCR_SPEED1000);
  if (err) return err;
  linkmode_and(phydev->advertising, phydev->advertising, phydev->supported);
  // Register 4 has a different layout for 1000BASE-X, so linkmode_adv_to_mii_adv_t cannot be used.
  // Full duplex with symmetric pause gives 0x0020 | 0x0080 = 0x00A0.
  u16 adv = 0;
  if (linkmode_test_bit(LINK_MODE_1000baseX_Full, phydev->advertising)) adv |= ADVERTISE_1000XFULL;
  if (linkmode_test_bit(LINK_MODE_Pause, phydev->advertising)) adv |= ADVERTISE_1000XPAUSE;
  if (linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->advertising)) adv |= ADVERTISE_1000XPSE_ASYM;
  // 1000BASE-X half duplex is never advertised: its bit is cleared too.
  int changed = phy_modify_changed(phydev, MII_ADVERTISE,
                                   ADVERTISE_1000XFULL | ADVERTISE_1000XHALF | ADVERTISE_1000XPAUSE |
                                       ADVERTISE_1000XPSE_ASYM,
                                   adv);
  if (changed < 0) return changed;
  return genphy_check_and_restart_aneg(phydev, changed > 0);
}

int genphy_c37_read_status(struct phy_device *phydev) {
  int old_link = phydev->link;
  int err = genphy_update_link(phydev);
  if (err) return err;
  if (phydev->autoneg == 1 && old_link && phydev->link) return 0;
  phydev->duplex = DUPLEX_NONE;
  phydev->pause = 0;
  phydev->asym_pause = 0;
  if (phydev->autoneg == 1 && phydev->autoneg_complete) {
    // The same positions mean other things in clause 22: 0x0020 is 1000BASE-X full duplex here but
    // 10BASE-T half duplex in genphy_read_lpa. That is why mii_adv_mod_linkmode_adv_t is not
    // called.
    int lpa = phy_read(phydev, MII_LPA);
    if (lpa < 0) return lpa;
    linkmode_mod_bit(LINK_MODE_Autoneg, phydev->lp_advertising, lpa & LPA_LPACK);
    linkmode_mod_bit(LINK_MODE_1000baseX_Full, phydev->lp_advertising, lpa & LPA_1000XFULL);
    linkmode_mod_bit(LINK_MODE_Pause, phydev->lp_advertising, lpa & LPA_1000XPAUSE);
    linkmode_mod_bit(LINK_MODE_Asym_Pause, phydev->lp_advertising, lpa & LPA_1000XPAUSE_ASYM);
    phy_resolve_aneg_linkmode(phydev);
  } else if (phydev->autoneg == 0) {
    int bmcr = phy_read(phydev, MII_BMCR);
    if (bmcr < 0) return bmcr;
    phydev->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
  }
  return 0;
}

// ---- feature sets, drivers, start-up --------------------------------------------------------------------

u32 phy_basic_features[LINK_MODE_WORDS];
u32 phy_basic_t1_features[LINK_MODE_WORDS];
u32 phy_gbit_features[LINK_MODE_WORDS];
u32 phy_gbit_fibre_features[LINK_MODE_WORDS];
u32 phy_gbit_all_ports_features[LINK_MODE_WORDS];
u32 phy_10gbit_features[LINK_MODE_WORDS];
u32 phy_10gbit_full_features[LINK_MODE_WORDS];
u32 phy_10gbit_fec_features[LINK_MODE_WORDS];

// These arrays hold link mode bit numbers, not masks; features_init turns them into bitmaps
// through set_all.
const int phy_basic_ports_array[3] = {LINK_MODE_Autoneg, LINK_MODE_TP, LINK_MODE_MII};
const int phy_fibre_port_array[1] = {LINK_MODE_FIBRE};
const int phy_all_ports_features_array[7] = {LINK_MODE_Autoneg, LINK_MODE_TP,  LINK_MODE_MII,      LINK_MODE_FIBRE,
                                             LINK_MODE_AUI,     LINK_MODE_BNC, LINK_MODE_Backplane};
const int phy_10_100_features_array[4] = {LINK_MODE_10baseT_Half, LINK_MODE_10baseT_Full, LINK_MODE_100baseT_Half,
                                          LINK_MODE_100baseT_Full};
const int phy_basic_t1_features_array[2] = {LINK_MODE_TP, LINK_MODE_100baseT1_Full};
const int phy_gbit_features_array[2] = {LINK_MODE_1000baseT_Half, LINK_MODE_1000baseT_Full};
const int phy_10gbit_features_array[1] = {LINK_MODE_10000baseT_Full};

// Drivers in modules build their own sets from these.
EXPORT_SYMBOL(phy_basic_features);
EXPORT_SYMBOL(phy_basic_t1_features);
EXPORT_SYMBOL(phy_gbit_features);
EXPORT_SYMBOL(phy_gbit_fibre_features);
EXPORT_SYMBOL(phy_gbit_all_ports_features);
EXPORT_SYMBOL(phy_10gbit_features);
EXPORT_SYMBOL(phy_10gbit_full_features);
EXPORT_SYMBOL(phy_10gbit_fec_features);
EXPORT_SYMBOL(phy_basic_ports_array);
EXPORT_SYMBOL(phy_fibre_port_array);
EXPORT_SYMBOL(phy_all_ports_features_array);
EXPORT_SYMBOL(phy_10_100_features_array);
EXPORT_SYMBOL(phy_basic_t1_features_array);
EXPORT_SYMBOL(phy_gbit_features_array);
EXPORT_SYMBOL(phy_10gbit_features_array);

namespace {

// Only adds bits, so successive calls on one set form a union. N is deduced from the array, which
// keeps the loop bound in step with the list.
template <unsigned int N> void set_all(u32 *m, const int (&bits)[N]) {
  for (unsigned int i = 0; i < N; i++) linkmode_set_bit(bits[i], m);
}

// The order matters: linkmode_copy replaces the whole destination, so a source must be complete
// before it is copied and additions must follow the copy. phy_gbit_fibre_features, for example, is
// phy_basic_features plus the two gigabit modes plus FIBRE.
void features_init(void) {
  set_all(phy_basic_features, phy_basic_ports_array);
  set_all(phy_basic_features, phy_10_100_features_array);
  set_all(phy_basic_t1_features, phy_basic_t1_features_array);
  linkmode_copy(phy_gbit_features, phy_basic_features);
  set_all(phy_gbit_features, phy_gbit_features_array);
  linkmode_copy(phy_gbit_fibre_features, phy_gbit_features);
  set_all(phy_gbit_fibre_features, phy_fibre_port_array);
  set_all(phy_gbit_all_ports_features, phy_all_ports_features_array);
  set_all(phy_gbit_all_ports_features, phy_10_100_features_array);
  set_all(phy_gbit_all_ports_features, phy_gbit_features_array);
  linkmode_copy(phy_10gbit_features, phy_gbit_all_ports_features);
  set_all(phy_10gbit_features, phy_10gbit_features_array);
  // Built from the port list and not copied from phy_10gbit_features, because that set contains
  // half duplex modes.
  set_all(phy_10gbit_full_features, phy_all_ports_features_array);
  linkmode_set_bit(LINK_MODE_10baseT_Full, phy_10gbit_full_features);
  linkmode_set_bit(LINK_MODE_100baseT_Full, phy_10gbit_full_features);
  linkmode_set_bit(LINK_MODE_1000baseT_Full, phy_10gbit_full_features);
  linkmode_set_bit(LINK_MODE_10000baseT_Full, phy_10gbit_full_features);
  // This set holds the FEC bit alone, with no port or speed modes.
  linkmode_set_bit(LINK_MODE_10000baseR_FEC, phy_10gbit_fec_features);
}

}  // namespace

// With genphy_read_abilities as get_features, the supported modes come from the PHY's own
// registers and not from one of the fixed sets above.
struct phy_driver genphy_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic PHY",
    .phy_id_mask = 0xffffffff,
    .get_features = genphy_read_abilities,
    .suspend = genphy_suspend,
    .resume = genphy_resume,
    .set_loopback = genphy_loopback,
};

// Has none of the callbacks of genphy_driver, since those work on clause 22 registers.
struct phy_driver genphy_c45_driver = {
    .phy_id = 0xffffffff,
    .name = "Generic Clause 45 PHY",
    .phy_id_mask = 0xffffffff,
    .read_status = genphy_c45_read_status,
};

// Brings up the MDIO bus first and registers the drivers last, when the ethtool operations and
// feature sets they may depend on are in place.
int phy_init(void) {
  int rc = mdio_bus_init();
  if (rc) return rc;
  ethtool_set_ethtool_phy_ops(&phy_ethtool_phy_ops);
  features_init();
  rc = phy_driver_register(&genphy_c45_driver, nullptr);
  // Jumps into the error block below, past the unregister call, because this driver was never
  // registered. If the second registration fails, the block runs from its top and undoes
  // everything in reverse order; rc keeps the original error.
  if (rc) goto err_c45;
  rc = phy_driver_register(&genphy_driver, nullptr);
  if (rc) {
    phy_driver_unregister(&genphy_c45_driver);
  err_c45:
    ethtool_set_ethtool_phy_ops(nullptr);
    mdio_bus_exit();
  }
  return rc;
}
// The subsys level runs before ordinary device initcalls, so built-in PHY drivers registering at
// that level find the bus and feature sets ready.
subsys_initcall(phy_init);
