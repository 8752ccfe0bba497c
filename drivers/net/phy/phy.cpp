// The PHY state machine (a delayed work item per PHY on
// "events_power_efficient"), its interrupts, the MAC's entry points, and
// the operations ethtool and the MII ioctls reach the PHY through: link
// settings, EEE, wake-on-LAN, statistics, cable tests and speed-down.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/interrupt.h"
#include "nolvo/mii.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "net/dev_ioctl.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/phy.h"

// Register 4 layout into the 10/100 and pause modes (generic clause-22 file).
void mii_adv_mod_linkmode_adv_t(u32 *adv, u32 reg);

namespace {

// Indexed by the state value, so the order must follow the state constants. phy_state_to_str takes
// PHY_CABLETEST as the last index.
constexpr const char *state_names[] = {"DOWN", "READY", "HALTED", "UP", "RUNNING", "NOLINK", "CABLETEST"};

}  // namespace

const char *phy_state_to_str(int state) {
  if (state < 0 || state > PHY_CABLETEST) return nullptr;
  return state_names[state];
}

// ---- helpers ----------------------------------------------------------------------------------------

bool phy_polling_mode(struct phy_device *phydev) {
  // Such a driver is polled during a cable test even if the PHY has an interrupt. The answer
  // depends on state, so state must be set before asking.
  if (phydev->state == PHY_CABLETEST && phydev->drv && (phydev->drv->flags & PHY_POLL_CABLE_TEST)) return true;
  return phydev->irq == PHY_POLL;
}

namespace {

void phy_link_up(struct phy_device *phydev) {
  if (phydev->phy_link_change) phydev->phy_link_change(phydev, true);
}

void phy_link_down(struct phy_device *phydev) {
  if (phydev->phy_link_change) phydev->phy_link_change(phydev, false);
}

// Testing mode of the attached interface; a change fires a link-watch event.
void set_testing(struct phy_device *phydev, bool on) {
  struct net_device *dev = phydev->attached_dev;
  if (!dev) return;
  bool was = netif_testing(dev);
  if (on) dev->link_state_bits |= 1ul << LINK_TESTING;
  else dev->link_state_bits &= ~(1ul << LINK_TESTING);
  if (was != on) linkwatch_fire_event(dev);
}

// The hardware is set up again because the test was cut off midway; an error there is only logged.
// The state is not changed here, so each caller sets the next one itself.
void phy_abort_cable_test(struct phy_device *phydev) {
  ethnl_cable_test_finished(phydev);
  int err = phy_init_hw(phydev);
  if (err) dev_err(&phydev->mdio.dev, "Error while aborting cable test");
  set_testing(phydev, false);
}

int phy_config_aneg(struct phy_device *phydev) {
  if (phydev->drv->config_aneg) return phydev->drv->config_aneg(phydev);
  // A clause-45 PHY without clause-22 registers.
  if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & 1)) return genphy_c45_config_aneg(phydev);
  return genphy_config_aneg(phydev);
}

// Moves a forced speed and duplex to a mode the PHY supports: 1000 half on a PHY with
// 1000baseT_Full but no 1000baseT_Half becomes 1000 full. Both become unknown only if no speed
// mode is supported at all.
void phy_sanitize_settings(struct phy_device *phydev) {
  const struct phy_setting *setting = phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);
  if (setting) {
    phydev->speed = (int)setting->speed;
    phydev->duplex = setting->duplex;
  } else {
    phydev->speed = SPEED_NONE;
    phydev->duplex = DUPLEX_NONE;
  }
}

int phy_read_status(struct phy_device *phydev) {
  if (!phydev->drv) return -EIO;
  if (phydev->drv->read_status) return phydev->drv->read_status(phydev);
  return genphy_read_status(phydev);
}

// Link check, `lock` held.
int phy_check_link_status(struct phy_device *phydev) {
  // Moves the state to PHY_RUNNING or PHY_NOLINK to match the link just read. The link callback
  // runs only on such a move, so polling a steady link reports nothing. A failed read leaves the
  // state alone.
  WARN_ONCE(!mutex_is_locked(&phydev->lock), "phy link check without the PHY lock\n");
  // Some PHYs report no link in loopback.
  if (phydev->loopback_enabled) return 0;
  int err = phy_read_status(phydev);
  if (err) return err;
  if (phydev->link && phydev->state != PHY_RUNNING) {
    // Done before the link is reported, so that downshifted_rate is already set if the callback
    // prints the status.
    phy_check_downshift(phydev);
    phydev->state = PHY_RUNNING;
    phy_link_up(phydev);
  } else if (!phydev->link && phydev->state != PHY_NOLINK) {
    phydev->state = PHY_NOLINK;
    phy_link_down(phydev);
  }
  return 0;
}

// Triggering the machine after the halt lets its PHY_HALTED case report the link down and suspend
// the PHY. The lock is taken here, so callers must have released it.
void phy_error(struct phy_device *phydev) {
  WARN_ON(1);
  mutex_lock(&phydev->lock);
  phydev->state = PHY_HALTED;
  mutex_unlock(&phydev->lock);
  phy_trigger_machine(phydev);
}

}  // namespace

// ---- negotiation --------------------------------------------------------------------------------------

int _phy_start_aneg(struct phy_device *phydev) {
  WARN_ONCE(!mutex_is_locked(&phydev->lock), "negotiation without the PHY lock\n");
  if (!phydev->drv) return -EIO;
  // Only forced settings need fitting to the PHY; with autoneg on, speed and duplex come out of
  // the negotiation.
  if (phydev->autoneg == 0) phy_sanitize_settings(phydev);
  int err = phy_config_aneg(phydev);
  if (err < 0) return err;
  // On a started PHY this moves the state out of PHY_UP at once, so that the next run of the
  // machine checks the link instead of negotiating again.
  if (phy_is_started(phydev)) err = phy_check_link_status(phydev);
  return err;
}

int phy_start_aneg(struct phy_device *phydev) {
  mutex_lock(&phydev->lock);
  int err = _phy_start_aneg(phydev);
  mutex_unlock(&phydev->lock);
  return err;
}

int phy_restart_aneg(struct phy_device *phydev) {
  if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & 1)) return genphy_c45_restart_aneg(phydev);
  return genphy_restart_aneg(phydev);
}

// Above zero means done, 0 means still going, and negative is an error; phy_speed_down polls on
// that.
int phy_aneg_done(struct phy_device *phydev) {
  if (phydev->drv && phydev->drv->aneg_done) return phydev->drv->aneg_done(phydev);
  if (phydev->is_c45) return genphy_c45_aneg_done(phydev);
  return genphy_aneg_done(phydev);
}

// ---- the machine ------------------------------------------------------------------------------------

void phy_queue_state_machine(struct phy_device *phydev, unsigned long jiffies) {
  // mod_delayed_work moves a run that is already pending, so a trigger with 0 cuts short the wait
  // for the next poll and does not queue a second run.
  mod_delayed_work(system_power_efficient_wq, &phydev->state_queue, jiffies);
}

void phy_trigger_machine(struct phy_device *phydev) { phy_queue_state_machine(phydev, 0); }
void phy_start_machine(struct phy_device *phydev) { phy_trigger_machine(phydev); }
void phy_mac_interrupt(struct phy_device *phydev) { phy_trigger_machine(phydev); }

// Each run handles the current state once under the lock and then does the follow-up without it.
// PHY_UP leads to negotiation, PHY_RUNNING and PHY_NOLINK to a link check, PHY_CABLETEST to a
// question for the result, and PHY_HALTED to link down and suspend.
void phy_state_machine(struct work_item *work) {
  struct delayed_work_item *dwork = to_delayed_work(work);
  struct phy_device *phydev = container_of(dwork, struct phy_device, state_queue);
  bool needs_aneg = false, do_suspend = false;
  int err = 0;

  mutex_lock(&phydev->lock);
  int old_state = phydev->state;
  switch (phydev->state) {
    case PHY_DOWN:
    case PHY_READY: break;
    case PHY_UP: needs_aneg = true; break;
    case PHY_NOLINK:
    case PHY_RUNNING: err = phy_check_link_status(phydev); break;
    case PHY_CABLETEST: {
      bool finished = false;
      // Called without a check, because cable_test_begin refuses a driver that lacks this
      // callback.
      err = phydev->drv->cable_test_get_status(phydev, &finished);
      if (err) {
        phy_abort_cable_test(phydev);
        needs_aneg = true;
        phydev->state = PHY_UP;
        // A failed test does not halt the PHY: the error is dropped and the link is negotiated
        // again, as after a finished test.
        err = 0;
        break;
      }
      if (finished) {
        ethnl_cable_test_finished(phydev);
        set_testing(phydev, false);
        needs_aneg = true;
        phydev->state = PHY_UP;
      }
      break;
    }
    case PHY_HALTED:
      if (phydev->link) {
        // Cleared so that another run in this state does not report the link down a second time.
        phydev->link = 0;
        phy_link_down(phydev);
      }
      do_suspend = true;
      break;
  }
  mutex_unlock(&phydev->lock);

  // phy_start_aneg takes the PHY lock itself, so this has to wait until the lock is released
  // above.
  if (needs_aneg) err = phy_start_aneg(phydev);
  else if (do_suspend) phy_suspend(phydev);

  if (err < 0) phy_error(phydev);

  // Compared after negotiation, so going from PHY_UP to PHY_RUNNING within one run gives a single
  // notification.
  if (old_state != phydev->state && phydev->drv && phydev->drv->link_change_notify)
    phydev->drv->link_change_notify(phydev);

  // Re-arm while polling and started (and while a polled cable test runs).
  mutex_lock(&phydev->lock);
  // The state is looked at afresh, since it may have become PHY_HALTED after the switch, and then
  // no further poll may be queued.
  if (phy_polling_mode(phydev) && phy_is_started(phydev)) phy_queue_state_machine(phydev, PHY_STATE_TIME);
  mutex_unlock(&phydev->lock);
}

void phy_start(struct phy_device *phydev) {
  mutex_lock(&phydev->lock);
  if (phydev->state != PHY_READY && phydev->state != PHY_HALTED) {
    WARN(1, "called from state %s\n", phy_state_to_str(phydev->state));
    goto out;
  }
  // The PHY is resumed before the machine is queued, so that the negotiation of the first run
  // meets a PHY that is awake.
  __phy_resume(phydev);
  phydev->state = PHY_UP;
  phy_start_machine(phydev);
out:
  mutex_unlock(&phydev->lock);
}

void phy_stop(struct phy_device *phydev) {
  if (phydev->state == PHY_READY || phydev->state == PHY_HALTED) {
    WARN(1, "called from state %s\n", phy_state_to_str(phydev->state));
    return;
  }
  mutex_lock(&phydev->lock);
  if (phydev->state == PHY_CABLETEST) phy_abort_cable_test(phydev);
  phydev->state = PHY_HALTED;
  mutex_unlock(&phydev->lock);

  // Called directly and not queued, so that link down and suspend are done before phy_stop goes
  // on. The machine takes the lock itself, hence the unlock before it.
  phy_state_machine(&phydev->state_queue.work);
  // Waits for a run in progress, which needs the PHY lock to finish; waiting with the lock held
  // would deadlock.
  cancel_delayed_work_sync(&phydev->state_queue);

  // Started again later, the machine begins with negotiation.
  mutex_lock(&phydev->lock);
  if (phy_is_started(phydev)) phydev->state = PHY_UP;
  mutex_unlock(&phydev->lock);
}

void phy_print_status(struct phy_device *phydev) {
  struct net_device *dev = phydev->attached_dev;
  if (!dev) return;
  if (!phydev->link) {
    netdev_info(dev, "Link is Down\n");
    return;
  }
  const char *fc;
  bool local_pause = linkmode_test_bit(LINK_MODE_Pause, phydev->advertising);
  bool local_asym = linkmode_test_bit(LINK_MODE_Asym_Pause, phydev->advertising);
  // Flow control follows the scheme of linkmode_resolve_pause, with the partner's bits taken from
  // pause and asym_pause. If both ends have Asym_Pause but only this end has Pause, the text is
  // "rx"; if only the partner has Pause, it is "tx". Without autoneg it reads "off".
  if (!phydev->autoneg) fc = "off";
  else if (local_pause && phydev->pause) fc = "rx/tx";
  else if (local_asym && phydev->asym_pause) fc = local_pause ? "rx" : phydev->pause ? "tx" : "off";
  else fc = "off";
  netdev_info(dev, "Link is Up - %s/%s %s- flow control %s\n", phy_speed_to_str(phydev->speed),
              phy_duplex_to_str((unsigned int)phydev->duplex), phydev->downshifted_rate ? "(downshifted) " : "",
              fc);
}

// ---- interrupts -------------------------------------------------------------------------------------

namespace {

int phy_clear_interrupt(struct phy_device *phydev) {
  if (phydev->drv && phydev->drv->ack_interrupt) return phydev->drv->ack_interrupt(phydev);
  return 0;
}

int phy_config_interrupt(struct phy_device *phydev, bool interrupts) {
  // Stored before the callback, which gets only phydev and can find the wanted state in this
  // field.
  phydev->interrupts = interrupts;
  if (phydev->drv && phydev->drv->config_intr) return phydev->drv->config_intr(phydev);
  return 0;
}

int phy_enable_interrupts(struct phy_device *phydev) {
  mutex_lock(&phydev->lock);
  // Acknowledged before enabling, so that an old event does not raise an interrupt at once.
  int err = phy_clear_interrupt(phydev);
  mutex_unlock(&phydev->lock);
  if (err < 0) return err;
  return phy_config_interrupt(phydev, true);
}

irqreturn_t phy_interrupt(int, void *phy_dat) {
  struct phy_device *phydev = (struct phy_device *)phy_dat;
  struct phy_driver *drv = phydev->drv;
  // A driver with handle_interrupt does all the work itself, and the machine is not triggered
  // here. Otherwise did_interrupt, if present, tells whether this PHY raised the interrupt, and
  // ack_interrupt is called only for drivers without did_interrupt.
  if (drv->handle_interrupt) {
    mutex_lock(&phydev->lock);
    irqreturn_t r = drv->handle_interrupt(phydev);
    mutex_unlock(&phydev->lock);
    return r;
  }
  if (drv->did_interrupt) {
    mutex_lock(&phydev->lock);
    int did = drv->did_interrupt(phydev);
    mutex_unlock(&phydev->lock);
    // The line is shared, so an interrupt from another device must be left unclaimed for its own
    // handler.
    if (!did) return IRQ_UNCLAIMED;
  }
  phy_trigger_machine(phydev);
  if (!drv->did_interrupt) {
    mutex_lock(&phydev->lock);
    int err = phy_clear_interrupt(phydev);
    mutex_unlock(&phydev->lock);
    if (err < 0) {
      phy_error(phydev);
      return IRQ_UNCLAIMED;
    }
  }
  return IRQ_CLAIMED;
}

}  // namespace

int phy_disable_interrupts(struct phy_device *phydev) {
  // Disabled first and acknowledged after, so that no new interrupt can come in behind the
  // acknowledgement.
  int err = phy_config_interrupt(phydev, false);
  if (err) return err;
  return phy_clear_interrupt(phydev);
}

void phy_request_interrupt(struct phy_device *phydev) {
  // There is no hard handler: phy_interrupt runs in a thread, where it can sleep on the PHY lock.
  // IRQ_REQ_ONESHOT keeps the line masked until the thread is done; a level interrupt would
  // otherwise fire again before the PHY is acknowledged.
  int err = request_threaded_irq((unsigned int)phydev->irq, nullptr, phy_interrupt,
                                 IRQ_REQ_ONESHOT | IRQ_REQ_SHARED, phydev_name(phydev), phydev);
  if (err) {
    dev_warn(&phydev->mdio.dev, "Error %d requesting IRQ %d, falling back to polling\n", err, phydev->irq);
    phydev->irq = PHY_POLL;
    return;
  }
  if (phy_enable_interrupts(phydev)) {
    dev_warn(&phydev->mdio.dev, "Can't enable interrupt, falling back to polling\n");
    // free_irq needs the number, so irq may be overwritten only after it.
    free_irq((unsigned int)phydev->irq, phydev);
    phydev->irq = PHY_POLL;
  }
}

void phy_free_interrupt(struct phy_device *phydev) {
  phy_disable_interrupts(phydev);
  free_irq((unsigned int)phydev->irq, phydev);
}

// ---- link settings ----------------------------------------------------------------------------------

void phy_ethtool_ksettings_get(struct phy_device *phydev, struct link_settings_record *cmd) {
  mutex_lock(&phydev->lock);
  linkmode_copy(cmd->link_modes.supported, phydev->supported);
  linkmode_copy(cmd->link_modes.advertising, phydev->advertising);
  linkmode_copy(cmd->link_modes.lp_advertising, phydev->lp_advertising);
  cmd->base.speed = (u32)phydev->speed;
  cmd->base.duplex = (u8)phydev->duplex;
  cmd->base.master_slave_cfg = phydev->master_slave_get;
  cmd->base.master_slave_state = phydev->master_slave_state;
  cmd->base.port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? PORT_BNC : (u8)phydev->port;
  cmd->base.transceiver = phy_is_internal(phydev) ? 0 : 1;
  cmd->base.phy_address = (u8)phydev->mdio.addr;
  cmd->base.autoneg = phydev->autoneg;
  cmd->base.eth_tp_mdix_ctrl = phydev->mdix_ctrl;
  cmd->base.eth_tp_mdix = phydev->mdix;
  mutex_unlock(&phydev->lock);
}

int phy_ethtool_ksettings_set(struct phy_device *phydev, const struct link_settings_record *cmd) {
  u32 advertising[LINK_MODE_WORDS];
  u8 autoneg = cmd->base.autoneg;
  u8 duplex = cmd->base.duplex;
  u32 speed = cmd->base.speed;
  if (cmd->base.phy_address != phydev->mdio.addr) return -EINVAL;
  // Modes the PHY lacks are dropped without an error; with autoneg on, the request fails only if
  // nothing is left.
  linkmode_and(advertising, cmd->link_modes.advertising, phydev->supported);
  if (autoneg != 0 && autoneg != 1) return -EINVAL;
  if (autoneg == 1 && linkmode_empty(advertising)) return -EINVAL;
  // Forced settings are limited to 10, 100 and 1000 with a definite duplex. This checks the form
  // only; phy_sanitize_settings later fits the pair to what the PHY supports.
  if (autoneg == 0 && ((speed != 1000 && speed != 100 && speed != 10) || (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL)))
    return -EINVAL;

  mutex_lock(&phydev->lock);
  phydev->autoneg = autoneg;
  if (autoneg == 0) {
    phydev->speed = (int)speed;
    phydev->duplex = duplex;
  }
  linkmode_copy(phydev->advertising, advertising);
  linkmode_mod_bit(LINK_MODE_Autoneg, phydev->advertising, autoneg == 1);
  phydev->master_slave_set = cmd->base.master_slave_cfg;
  phydev->mdix_ctrl = cmd->base.eth_tp_mdix_ctrl;
  // A started PHY goes back to PHY_UP, and the machine negotiates with the new settings in its
  // next run. Otherwise negotiation is set up right here, through the variant that expects the
  // lock to be held. Its result is not passed on, so 0 means that the settings were accepted.
  if (phy_is_started(phydev)) {
    phydev->state = PHY_UP;
    phy_trigger_machine(phydev);
  } else {
    _phy_start_aneg(phydev);
  }
  mutex_unlock(&phydev->lock);
  return 0;
}

int phy_ethtool_get_link_ksettings(struct net_device *ndev, struct link_settings_record *cmd) {
  if (!ndev->phydev) return -ENODEV;
  phy_ethtool_ksettings_get(ndev->phydev, cmd);
  return 0;
}

int phy_ethtool_set_link_ksettings(struct net_device *ndev, const struct link_settings_record *cmd) {
  if (!ndev->phydev) return -ENODEV;
  return phy_ethtool_ksettings_set(ndev->phydev, cmd);
}

int phy_ethtool_nway_reset(struct net_device *ndev) {
  struct phy_device *phydev = ndev->phydev;
  if (!phydev) return -ENODEV;
  if (!phydev->drv) return -EIO;
  return phy_restart_aneg(phydev);
}

// ---- speed down and up -------------------------------------------------------------------------------

int phy_speed_down(struct phy_device *phydev, bool sync) {
  // Lowers the advertisement to the slowest full duplex speed both ends offer and negotiates
  // again. If both offer 10, 100 and 1000 full, min is 10 and the 100 and 1000 modes go. The
  // former advertisement is kept in adv_old for phy_speed_up.
  if (!phydev->autoneg) return 0;
  u32 adv_tmp[LINK_MODE_WORDS], common[LINK_MODE_WORDS];
  linkmode_copy(adv_tmp, phydev->advertising);
  linkmode_and(common, phydev->advertising, phydev->lp_advertising);
  // The lowest full-duplex speed both sides offer.
  const struct phy_setting *min = nullptr;
  for (int i = (int)phy_settings_count - 1; i >= 0; i--) {
    const struct phy_setting *p = &phy_settings_table[i];
    if (p->duplex == DUPLEX_FULL && linkmode_test_bit(p->bit, common)) {
      min = p;
      break;
    }
  }
  if (!min) return -EINVAL;
  // Only faster rows are cleared, so half duplex and slower modes in the advertisement remain.
  for (unsigned int i = 0; i < phy_settings_count; i++)
    if (phy_settings_table[i].speed > min->speed) linkmode_clear_bit(phy_settings_table[i].bit, phydev->advertising);
  linkmode_copy(phydev->adv_old, adv_tmp);
  if (linkmode_equal(phydev->advertising, adv_tmp)) return 0;
  int ret = phy_config_aneg(phydev);
  if (ret) return ret;
  if (!sync) return 0;
  // With sync set, waits up to 100 times 100 ms, about 10 seconds, for negotiation to end, so the
  // caller must be able to sleep.
  for (int tries = 0; tries < 100; tries++) {
    msleep(100);
    ret = phy_aneg_done(phydev);
    if (ret < 0) return ret;
    if (ret > 0) return 0;
  }
  return -ETIMEDOUT;
}

int phy_speed_up(struct phy_device *phydev) {
  if (!phydev->autoneg) return 0;
  // An empty adv_old means that there is no lowered advertisement to undo. It is emptied again
  // below, so a second call does nothing.
  if (linkmode_empty(phydev->adv_old)) return 0;
  u32 adv_tmp[LINK_MODE_WORDS];
  linkmode_copy(adv_tmp, phydev->advertising);
  linkmode_copy(phydev->advertising, phydev->adv_old);
  linkmode_zero(phydev->adv_old);
  if (linkmode_equal(phydev->advertising, adv_tmp)) return 0;
  return phy_config_aneg(phydev);
}

// ---- MII ioctls -------------------------------------------------------------------------------------

// The bus address and register an MII request names: a clause-45 form
// (0x8000 with port and device in the low bits) or a clause-22 one.
static void mii_ioctl_address(const struct mii_ioctl_data *mii_data, int *prtad, u32 *devad) {
  // Bit 15 set with bits 10 to 14 clear marks the clause-45 form: bits 5 to 9 are the port and
  // bits 0 to 4 the device. 0x8067 gives port 3 and device 7. In the other form phy_id is taken
  // whole, so callers must check prtad against PHY_MAX_ADDR.
  if ((mii_data->phy_id & 0xfc00) == 0x8000) {
    *prtad = (mii_data->phy_id >> 5) & 0x1f;
    *devad = mdiobus_c45_addr(mii_data->phy_id & 0x1f, mii_data->reg_num);
  } else {
    *prtad = mii_data->phy_id;
    *devad = mii_data->reg_num;
  }
}

int phy_mii_ioctl_data(struct phy_device *phydev, struct mii_ioctl_data *mii_data, int cmd) {
  u16 val = mii_data->val_in;
  bool change_autoneg = false;
  int prtad;
  u32 devad;

  switch (cmd) {
    case SIOCGMIIPHY:
      // Filled in before the fall through, so the register read that follows goes to this PHY's
      // own address.
      mii_data->phy_id = (u16)phydev->mdio.addr;
      [[fallthrough]];
    case SIOCGMIIREG:
      mii_ioctl_address(mii_data, &prtad, &devad);
      // A clause-22 address names one of the bus's 32 devices.
      if (prtad >= PHY_MAX_ADDR) return -EINVAL;
      mii_data->val_out = (u16)mdiobus_read(phydev->mdio.bus, prtad, devad);
      return 0;

    case SIOCSMIIREG:
      mii_ioctl_address(mii_data, &prtad, &devad);
      if (prtad >= PHY_MAX_ADDR) return -EINVAL;
      if (prtad == phydev->mdio.addr) {
        switch (devad) {
          case MII_BMCR:
            // The fields of phydev follow the raw write, so that a later negotiation does not undo
            // it. For 0x2100, autoneg goes off and the result is 100 full. With the reset or the
            // autoneg bit set, autoneg goes on and speed and duplex are left alone.
            if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
              if (phydev->autoneg) change_autoneg = true;
              phydev->autoneg = 0;
              phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
              if (val & BMCR_SPEED1000) phydev->speed = 1000;
              else if (val & BMCR_SPEED100) phydev->speed = 100;
              else phydev->speed = 10;
            } else {
              if (!phydev->autoneg) change_autoneg = true;
              phydev->autoneg = 1;
            }
            break;
          case MII_ADVERTISE:
            mii_adv_mod_linkmode_adv_t(phydev->advertising, val);
            change_autoneg = true;
            break;
          case MII_CTRL1000:
            linkmode_mod_bit(LINK_MODE_1000baseT_Half, phydev->advertising, val & ADVERTISE_1000HALF);
            linkmode_mod_bit(LINK_MODE_1000baseT_Full, phydev->advertising, val & ADVERTISE_1000FULL);
            change_autoneg = true;
            break;
          default: break;
        }
      }
      mdiobus_write(phydev->mdio.bus, prtad, devad, val);
      // A reset loses the PHY's settings, so the PHY is set up again, and this comes before any
      // renegotiation.
      if (prtad == phydev->mdio.addr && devad == MII_BMCR && (val & BMCR_RESET)) return phy_init_hw(phydev);
      if (change_autoneg) return phy_start_aneg(phydev);
      return 0;

    case 0x89B0:  // hardware time stamping: only a time-stamping unit has it (phy_mii_ioctl)
    default: return -EOPNOTSUPP;
  }
}

int phy_mii_ioctl(struct phy_device *phydev, struct ifreq_record *ifr, int cmd) {
  // SIOCSHWTSTAMP goes to the PHY's time-stamping unit when it has one.
  if (cmd == 0x89B0 && phydev->timestamper && phydev->timestamper->hwtstamp)
    return phydev->timestamper->hwtstamp(phydev->timestamper, ifr);
  struct mii_ioctl_data data;
  memcpy(&data, ifr->data, sizeof(data));
  int ret = phy_mii_ioctl_data(phydev, &data, cmd);
  // Only the read commands change data, so only they copy it back to the request.
  if (cmd == SIOCGMIIPHY || cmd == SIOCGMIIREG) memcpy(ifr->data, &data, sizeof(data));
  return ret;
}

int phy_do_ioctl(struct net_device *dev, struct ifreq_record *ifr, int cmd) {
  if (!dev->phydev) return -ENODEV;
  return phy_mii_ioctl(dev->phydev, ifr, cmd);
}

int phy_do_ioctl_running(struct net_device *dev, struct ifreq_record *ifr, int cmd) {
  if (!netif_running(dev)) return -ENODEV;
  return phy_do_ioctl(dev, ifr, cmd);
}

// ---- wake-on-LAN and EEE ----------------------------------------------------------------------------

void phy_ethtool_get_wol(struct phy_device *phydev, struct wol_record *wol) {
  if (phydev->drv && phydev->drv->get_wol) phydev->drv->get_wol(phydev, wol);
}

int phy_ethtool_set_wol(struct phy_device *phydev, struct wol_record *wol) {
  if (phydev->drv && phydev->drv->set_wol) return phydev->drv->set_wol(phydev, wol);
  return -EOPNOTSUPP;
}

namespace {

enum : int { MDIO_MMD_PCS = 3, MDIO_MMD_AN = 7 };
enum : u16 { MDIO_PCS_EEE_ABLE = 20, MDIO_PCS_EEE_WK_ERR = 22, MDIO_AN_EEE_ADV = 60, MDIO_AN_EEE_LPABLE = 61 };
constexpr u16 MDIO_PCS_CTRL1_CLKSTOP_EN = 0x0400;
constexpr u16 EEE_ALL = 0x007E;

// Maps register bits 1 to 6 to link modes, so 0x0006 gives 100baseT_Full and 1000baseT_Full. The
// result is the first word of a link-mode mask, as eee_to_linkmode uses it, so each mode here must
// have a bit number below 32.
u32 eee_to_ethtool(u16 eee) {
  u32 r = 0;
  if (eee & 0x0002) r |= 1u << LINK_MODE_100baseT_Full;
  if (eee & 0x0004) r |= 1u << LINK_MODE_1000baseT_Full;
  if (eee & 0x0008) r |= 1u << LINK_MODE_10000baseT_Full;
  if (eee & 0x0010) r |= 1u << LINK_MODE_1000baseKX_Full;
  if (eee & 0x0020) r |= 1u << LINK_MODE_10000baseKX4_Full;
  if (eee & 0x0040) r |= 1u << LINK_MODE_10000baseKR_Full;
  return r;
}

void eee_to_linkmode(u32 *m, u16 eee) {
  linkmode_zero(m);
  m[0] = eee_to_ethtool(eee);
}

// The reverse of eee_to_ethtool; modes without a bit in the register are dropped.
u16 ethtool_to_eee(u32 modes) {
  u16 r = 0;
  if (modes & (1u << LINK_MODE_100baseT_Full)) r |= 0x0002;
  if (modes & (1u << LINK_MODE_1000baseT_Full)) r |= 0x0004;
  if (modes & (1u << LINK_MODE_10000baseT_Full)) r |= 0x0008;
  if (modes & (1u << LINK_MODE_1000baseKX_Full)) r |= 0x0010;
  if (modes & (1u << LINK_MODE_10000baseKX4_Full)) r |= 0x0020;
  if (modes & (1u << LINK_MODE_10000baseKR_Full)) r |= 0x0040;
  return r;
}

}  // namespace

// Returns 0 only if EEE can be used on the present link: full duplex, the PHY is able, and both
// ends advertise EEE for the current speed. Register values of 0 count as not supported, just like
// failed reads.
int phy_init_eee(struct phy_device *phydev, bool clk_stop_enable) {
  if (!phydev->drv) return -EIO;
  if (phydev->duplex == DUPLEX_FULL) {
    int status = phy_read_status(phydev);
    if (status) return status;
    int cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
    if (cap <= 0 || !(cap & EEE_ALL)) goto eee_exit_err;
    {
      int lp = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_LPABLE);
      if (lp <= 0) goto eee_exit_err;
      int adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
      if (adv <= 0) goto eee_exit_err;
      u32 a[LINK_MODE_WORDS], l[LINK_MODE_WORDS], common[LINK_MODE_WORDS];
      eee_to_linkmode(a, (u16)adv);
      eee_to_linkmode(l, (u16)lp);
      linkmode_and(common, a, l);
      // The exact lookup ties EEE to the running speed. At 1000 full with adv 0x0006 and lp
      // 0x0002, only 100baseT_Full is common, so the lookup gives null and EEE is refused.
      if (!phy_lookup_setting(phydev->speed, phydev->duplex, common, true)) goto eee_exit_err;
      // Mask 0 clears nothing, so this just sets the one bit in register 0 and keeps the rest.
      if (clk_stop_enable) phy_modify_mmd(phydev, MDIO_MMD_PCS, 0, 0, MDIO_PCS_CTRL1_CLKSTOP_EN);
      return 0;
    }
  }
eee_exit_err:
  return -EPROTONOSUPPORT;
}

int phy_get_eee_err(struct phy_device *phydev) {
  if (!phydev->drv) return -EIO;
  return phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_WK_ERR);
}

int phy_ethtool_get_eee(struct phy_device *phydev, struct eee_record *data) {
  int val = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
  if (val < 0) return val;
  data->supported = eee_to_ethtool((u16)val);
  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
  if (val < 0) return val;
  data->advertised = eee_to_ethtool((u16)val);
  data->eee_enabled = !!data->advertised;
  val = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_LPABLE);
  if (val < 0) return val;
  data->lp_advertised = eee_to_ethtool((u16)val);
  // Tells that both ends advertise a common EEE mode; the current speed is not looked at, unlike
  // in phy_init_eee.
  data->eee_active = !!(data->advertised & data->lp_advertised);
  return 0;
}

int phy_ethtool_set_eee(struct phy_device *phydev, struct eee_record *data) {
  int cap = phy_read_mmd(phydev, MDIO_MMD_PCS, MDIO_PCS_EEE_ABLE);
  if (cap < 0) return cap;
  int old_adv = phy_read_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV);
  if (old_adv < 0) return old_adv;
  int adv = 0;
  if (data->eee_enabled) {
    // No list of modes means all that the PHY can do; otherwise the list is cut to cap. With cap
    // 0x0006 and only 1000baseT_Full asked for, adv is 0x0004. Bits in eee_broken_modes, which has
    // the register's layout, then come off. With EEE disabled adv stays 0.
    adv = !data->advertised ? cap : (ethtool_to_eee(data->advertised) & cap);
    adv &= ~(int)phydev->eee_broken_modes;
  }
  if (old_adv != adv) {
    int ret = phy_write_mmd(phydev, MDIO_MMD_AN, MDIO_AN_EEE_ADV, (u16)adv);
    if (ret < 0) return ret;
    // Restart negotiation so the new advertisement takes effect.
    if (phydev->autoneg) {
      ret = phy_restart_aneg(phydev);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// ---- statistics and cable tests ---------------------------------------------------------------------

int phy_ethtool_get_sset_count(struct phy_device *phydev) {
  if (!phydev->drv) return -EIO;
  // All three callbacks are needed, because a count is of no use without the names and values that
  // go with it.
  if (phydev->drv->get_sset_count && phydev->drv->get_strings && phydev->drv->get_stats) {
    mutex_lock(&phydev->lock);
    int ret = phydev->drv->get_sset_count(phydev);
    mutex_unlock(&phydev->lock);
    return ret;
  }
  return -EOPNOTSUPP;
}

int phy_ethtool_get_strings(struct phy_device *phydev, u8 *data) {
  if (!phydev->drv) return -EIO;
  mutex_lock(&phydev->lock);
  if (phydev->drv->get_strings) phydev->drv->get_strings(phydev, data);
  mutex_unlock(&phydev->lock);
  return 0;
}

int phy_ethtool_get_stats(struct phy_device *phydev, struct stats_record *stats, u64 *data) {
  if (!phydev->drv) return -EIO;
  mutex_lock(&phydev->lock);
  if (phydev->drv->get_stats) phydev->drv->get_stats(phydev, stats, data);
  mutex_unlock(&phydev->lock);
  return 0;
}

namespace {

// Refuses a driver without the needed callbacks, then checks the state, reports the link down and
// starts the test, all under the PHY lock. The results are collected later by phy_state_machine,
// so 0 means only that the test has started.
int cable_test_begin(struct phy_device *phydev, struct netlink_extended_ack *extack, bool tdr,
                     const struct phy_tdr_config *config) {
  struct net_device *dev = phydev->attached_dev;
  struct phy_driver *drv = phydev->drv;
  bool can_start = drv && (tdr ? drv->cable_test_tdr_start != nullptr : drv->cable_test_start != nullptr);
  if (!can_start || !drv->cable_test_get_status) {
    nl_set_err_msg(extack, tdr ? "PHY driver does not support cable test TDR"
                               : "PHY driver does not support cable testing");
    return -EOPNOTSUPP;
  }
  int err;
  mutex_lock(&phydev->lock);
  if (phydev->state == PHY_CABLETEST) {
    nl_set_err_msg(extack, "PHY already performing a test");
    err = -EBUSY;
    goto out;
  }
  // Relies on the order of the state constants: PHY_DOWN, PHY_READY and PHY_HALTED come before
  // PHY_UP.
  if (phydev->state < PHY_UP || !dev) {
    nl_set_err_msg(extack, "PHY not configured. Try setting interface up");
    err = -EBUSY;
    goto out;
  }
  err = ethnl_cable_test_alloc(phydev, tdr ? (u8)28 : (u8)27);
  if (err) goto out;
  // Mark the link down: a running test takes it.
  phy_link_down(phydev);
  set_testing(phydev, true);
  err = tdr ? drv->cable_test_tdr_start(phydev, config) : drv->cable_test_start(phydev);
  if (err) {
    // A failed start undoes the steps above in reverse order and leaves the state as it was.
    set_testing(phydev, false);
    phy_link_up(phydev);
    ethnl_cable_test_free(phydev);
    goto out;
  }
  // Set only once the test has started, and before phy_polling_mode, which takes
  // PHY_POLL_CABLE_TEST into account in this state alone. Otherwise a PHY with an interrupt whose
  // driver needs polling would not be polled.
  phydev->state = PHY_CABLETEST;
  if (phy_polling_mode(phydev)) phy_trigger_machine(phydev);
out:
  mutex_unlock(&phydev->lock);
  return err;
}

// Adapts the typed function to the table, whose entry passes the configuration as a plain pointer;
// config must point to a phy_tdr_config.
int start_tdr_op(struct phy_device *phydev, struct netlink_extended_ack *extack, const void *config) {
  return phy_start_cable_test_tdr(phydev, extack, (const struct phy_tdr_config *)config);
}

}  // namespace

int phy_start_cable_test(struct phy_device *phydev, struct netlink_extended_ack *extack) {
  return cable_test_begin(phydev, extack, false, nullptr);
}

int phy_start_cable_test_tdr(struct phy_device *phydev, struct netlink_extended_ack *extack,
                             const struct phy_tdr_config *config) {
  return cable_test_begin(phydev, extack, true, config);
}

// The entries are matched by position, so their order must follow the fields of phy_ethtool_table.
const struct phy_ethtool_table phy_ethtool_phy_ops = {
    phy_ethtool_get_sset_count, phy_ethtool_get_strings, phy_ethtool_get_stats, phy_start_cable_test,
    start_tdr_op,
};
