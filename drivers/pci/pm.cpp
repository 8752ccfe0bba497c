// PCI power management: moving a function between D0, D1, D2, D3hot and
// D3cold with the delays the power-management registers demand, arming
// and polling PME, choosing a low-power state, and deciding whether a
// bridge may go to D3.  The platform adds power control of its own
// through a table of operations.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/list.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/workqueue.h"
#include "pci_internal.h"

bool pci_bridge_d3_disabled, pci_bridge_d3_forced;
unsigned int pci_d3hot_min_delay_ms;

static const struct pci_platform_power_ops *platform_ops;

const char *pci_power_name(int state) {
  static const char *const names[] = {"error", "D0", "D1", "D2", "D3hot", "D3cold", "unknown"};
  if (state < -1 || state > PCI_POWER_UNKNOWN) return "invalid";
  return names[state + 1];
}

int pci_set_platform_power_ops(const struct pci_platform_power_ops *ops) {
  if (!ops || !ops->manageable || !ops->set_power || !ops->get_power || !ops->choose_power ||
      !ops->set_wake || !ops->needs_resume)
    return -EINVAL;
  platform_ops = ops;
  return 0;
}

static bool platform_manageable(struct pci_dev *dev) { return platform_ops && platform_ops->manageable(dev); }

static bool d1d2_forbidden(struct pci_dev *dev) {
  struct pci_dev *bridge = pci_upstream_bridge(dev);
  return dev->d1d2_forbidden || (bridge && bridge->d1d2_forbidden);
}

// ---- set-up at registration ------------------------------------------------------------------

void pci_pm_setup(struct pci_dev *dev) {
  dev->dev.power.async_suspend = true;
  dev->wake_armed = false;
  dev->pm_cap_offset = 0;
  dev->pme_states = 0;
  u8 pm = pci_find_capability(dev, PCI_CAP_ID_PM);
  if (!pm) return;
  u16 pmc;
  pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
  if ((pmc & PCI_PM_CAP_VER_MASK) > 3) {
    pci_err(dev, "unsupported PM cap regs version (%u)\n", pmc & PCI_PM_CAP_VER_MASK);
    return;
  }
  dev->pm_cap_offset = pm;
  dev->d3hot_wait_ms = 10;
  dev->d3cold_wait_ms = 100;
  dev->bridge_may_d3 = pci_bridge_can_d3(dev);
  dev->d3cold_permitted = true;
  dev->has_d1 = dev->has_d2 = false;
  if (!d1d2_forbidden(dev)) {
    dev->has_d1 = (pmc & PCI_PM_CAP_D1) != 0;
    dev->has_d2 = (pmc & PCI_PM_CAP_D2) != 0;
    if (dev->has_d1 || dev->has_d2)
      pci_info(dev, "supports%s%s\n", dev->has_d1 ? " D1" : "", dev->has_d2 ? " D2" : "");
  }
  unsigned int pme = (pmc >> PCI_PM_CAP_PME_SHIFT) & 0x1f;
  if (pme) {
    pci_info(dev, "PME# supported from%s%s%s%s%s\n", (pme & 1) ? " D0" : "", (pme & 2) ? " D1" : "",
             (pme & 4) ? " D2" : "", (pme & 8) ? " D3hot" : "", (pme & 16) ? " D3cold" : "");
    dev->pme_states = (u8)pme;
    dev->pme_polled = true;
    dev->dev.power.can_wakeup = true;
    pci_pme_active(dev, false);
  }
  u16 status;
  pci_read_config_word(dev, PCI_STATUS, &status);
  if (status & PCI_STATUS_IMM_READY) dev->immediate_ready = true;
}

// ---- state changes -----------------------------------------------------------------------------

int pci_raw_set_power_state(struct pci_dev *dev, int state) {
  if (dev->power_state == state) return 0;
  if (!dev->pm_cap_offset) return -EIO;
  if (state < PCI_D0 || state > PCI_D3hot) return -EINVAL;
  int old = dev->power_state;
  // Only D0 is reached from a deeper state.
  if (state != PCI_D0 && old <= PCI_D3cold && old > state) {
    pci_err(dev, "invalid power transition (from %s to %s)\n", pci_power_name(old), pci_power_name(state));
    return -EINVAL;
  }
  if ((state == PCI_D1 && !dev->has_d1) || (state == PCI_D2 && !dev->has_d2)) return -EIO;
  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &pmcsr);
  if (pmcsr == 0xffff) {
    pci_err(dev, "can't change power state from %s to %s (config space inaccessible)\n", pci_power_name(old),
            pci_power_name(state));
    return -EIO;
  }
  bool restore_bars = false;
  if (old == PCI_D0 || old == PCI_D1 || old == PCI_D2) {
    pmcsr = (u16)((pmcsr & ~PCI_PM_CTRL_STATE_MASK) | state);
  } else {
    // Leaving D3: PME Enable is cleared with the rest, PME Status kept.
    if ((pmcsr & PCI_PM_CTRL_STATE_MASK) == PCI_D3hot && !(pmcsr & PCI_PM_CTRL_NO_SOFT_RESET)) restore_bars = true;
    pmcsr = 0;
  }
  pci_write_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, pmcsr);
  if (state == PCI_D3hot || old == PCI_D3hot) {
    unsigned int ms = dev->d3hot_wait_ms > pci_d3hot_min_delay_ms ? dev->d3hot_wait_ms : pci_d3hot_min_delay_ms;
    msleep(ms);
  } else if (state == PCI_D2 || old == PCI_D2) {
    __udelay(200);
  }
  pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &pmcsr);
  dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  if (dev->power_state != state) {
    static unsigned long last;
    if (printk_timed_ratelimit(&last, 5000))
      pci_info(dev, "refused to change power state from %s to %s\n", pci_power_name(old), pci_power_name(state));
  }
  if (restore_bars)
    for (int i = 0; i < PCI_BRIDGE_RESOURCES; i++)
      if (dev->resource[i].flags) pci_write_bar(dev, i);
  return 0;
}

void pci_update_power_state(struct pci_dev *dev, int fallback) {
  if ((platform_ops && platform_ops->get_power(dev) == PCI_D3cold) ||
      dev->channel_state == pci_channel_io_perm_failure || !pci_device_is_present(dev)) {
    dev->power_state = PCI_D3cold;
  } else if (dev->pm_cap_offset) {
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &pmcsr);
    dev->power_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
  } else {
    dev->power_state = fallback;
  }
}

int pci_platform_power_transition(struct pci_dev *dev, int state) {
  int error;
  if (!platform_ops) {
    error = -ENOSYS;
  } else if (!platform_ops->manageable(dev)) {
    error = -ENODEV;
  } else {
    error = platform_ops->set_power(dev, state);
    if (!error) pci_update_power_state(dev, state);
  }
  if (error && !dev->pm_cap_offset) dev->power_state = PCI_D0;
  return error;
}

static int pci_power_on(struct pci_dev *dev) {
  pci_platform_power_transition(dev, PCI_D0);
  return pci_raw_set_power_state(dev, PCI_D0);
}

static int set_d3cold_below(struct pci_dev *dev, void *) {
  dev->power_state = PCI_D3cold;
  return 0;
}

int pci_set_power_state(struct pci_dev *dev, int state) {
  if (state > PCI_D3cold) state = PCI_D3cold;
  if (state < PCI_D0) state = PCI_D0;
  if ((state == PCI_D1 || state == PCI_D2) && d1d2_forbidden(dev)) return 0;
  if (dev->power_state == state) return 0;
  if (state == PCI_D0) return pci_power_on(dev);
  if (state >= PCI_D3hot && (dev->dev_flags & PCI_DEV_FLAGS_NO_D3)) return 0;
  int error = pci_raw_set_power_state(dev, state > PCI_D3hot ? PCI_D3hot : state);
  if (pci_platform_power_transition(dev, state)) return error;
  if (state == PCI_D3cold && dev->subordinate) pci_walk_bus(dev->subordinate, set_d3cold_below, nullptr);
  return 0;
}

// ---- choosing a state ----------------------------------------------------------------------------

bool pci_pme_capable(struct pci_dev *dev, int state) {
  if (!dev->pm_cap_offset || state < PCI_D0 || state > PCI_D3cold) return false;
  return (dev->pme_states & (1u << state)) != 0;
}

int pci_pick_low_power_state(struct pci_dev *dev, bool wakeup) {
  if (platform_manageable(dev)) {
    int s = platform_ops->choose_power(dev);
    if (s == -1 || s == PCI_POWER_UNKNOWN) return PCI_D3hot;
    if (s == PCI_D1 || s == PCI_D2) return d1d2_forbidden(dev) ? PCI_D3hot : s;
    return s;
  }
  int start = dev->pm_cap_offset ? PCI_D3hot : PCI_D0;
  if (dev->power_state == PCI_D3cold) start = PCI_D3cold;
  if (wakeup && dev->pme_states) {
    for (int s = start; s >= PCI_D1; s--)
      if (pci_pme_capable(dev, s)) return s;
    if (pci_pme_capable(dev, PCI_D0)) return PCI_D0;
  }
  return start;
}

int pci_choose_state(struct pci_dev *dev, int event) {
  if (!dev->pm_cap_offset) return PCI_D0;
  if (platform_ops) {
    int s = platform_ops->choose_power(dev);
    if (s >= PCI_D0 && s <= PCI_D3cold) return s;
  }
  switch (event) {
    case PM_EVENT_ON:
      return PCI_D0;
    case PM_EVENT_FREEZE:
    case PM_EVENT_SUSPEND:
    case PM_EVENT_HIBERNATE:
    case PM_EVENT_PRETHAW:
      return PCI_D3hot;
    default:
      // An event nobody knows leaves the function powered: the safe answer.
      pci_info(dev, "unrecognized suspend event %d\n", event);
      return PCI_D0;
  }
}

// ---- PME -----------------------------------------------------------------------------------------

namespace {
struct pme_entry {
  struct list_head link;
  struct pci_dev *dev;
};
LIST_HEAD(pme_list);
DEFINE_MUTEX(pme_list_mutex);
struct delayed_work_item pme_poll_work;
bool pme_work_ready;
constexpr unsigned long PME_POLL_INTERVAL = HZ;
}  // namespace

bool pci_pme_status_take(struct pci_dev *dev) {
  if (!dev->pm_cap_offset) return false;
  u16 pmcsr;
  pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &pmcsr);
  if (!(pmcsr & PCI_PM_CTRL_PME_STATUS)) return false;
  bool ret = false;
  if (pmcsr & PCI_PM_CTRL_PME_ENABLE) {
    pmcsr &= (u16)~PCI_PM_CTRL_PME_ENABLE;
    ret = true;
  }
  pci_write_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, pmcsr);
  return ret;
}

static void pme_poll(struct work_item *) {
  mutex_lock(&pme_list_mutex);
  struct pme_entry *e, *n;
  list_for_each_entry_safe(e, n, &pme_list, link) {
    if (e->dev->pme_polled) {
      struct pci_dev *bridge = pci_upstream_bridge(e->dev);
      if ((bridge && bridge->power_state != PCI_D0) || e->dev->power_state == PCI_D3cold) continue;
      pci_pme_status_take(e->dev);
    } else {
      list_del(&e->link);
      kfree(e);
    }
  }
  bool again = !list_empty(&pme_list);
  mutex_unlock(&pme_list_mutex);
  if (again) queue_delayed_work(system_freezable_wq, &pme_poll_work, PME_POLL_INTERVAL);
}

void pci_pme_active(struct pci_dev *dev, bool enable) {
  if (dev->pme_states) {
    u16 pmcsr;
    pci_read_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, &pmcsr);
    pmcsr |= PCI_PM_CTRL_PME_STATUS;
    if (enable)
      pmcsr |= PCI_PM_CTRL_PME_ENABLE;
    else
      pmcsr &= (u16)~PCI_PM_CTRL_PME_ENABLE;
    pci_write_config_word(dev, dev->pm_cap_offset + PCI_PM_CTRL, pmcsr);
  }
  if (!dev->pme_polled) return;
  mutex_lock(&pme_list_mutex);
  if (!pme_work_ready) {
    INIT_DELAYED_WORK(&pme_poll_work, pme_poll);
    pme_work_ready = true;
  }
  struct pme_entry *e;
  bool found = false;
  list_for_each_entry(e, &pme_list, link) if (e->dev == dev) {
    found = true;
    break;
  }
  if (enable) {
    if (!found) {
      e = (struct pme_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
      if (!e) {
        pci_warn(dev, "can't enable PME#\n");
      } else {
        e->dev = dev;
        bool first = list_empty(&pme_list);
        list_add(&e->link, &pme_list);
        if (first) queue_delayed_work(system_freezable_wq, &pme_poll_work, PME_POLL_INTERVAL);
      }
    }
  } else if (found) {
    list_del(&e->link);
    kfree(e);
  }
  mutex_unlock(&pme_list_mutex);
}

// ---- wake-up -------------------------------------------------------------------------------------

static int pci_wake_arm(struct pci_dev *dev, int state, bool enable) {
  if (pci_is_bridge(dev) && !dev->bridge_may_d3) return 0;
  if (dev->wake_armed == enable) return 0;
  if (enable) {
    int ret;
    if (pci_pme_capable(dev, state) || pci_pme_capable(dev, PCI_D3cold)) {
      pci_pme_active(dev, true);
      if (platform_ops) platform_ops->set_wake(dev, true);
      ret = 0;
    } else {
      ret = platform_ops ? platform_ops->set_wake(dev, true) : -ENODEV;
    }
    if (!ret) dev->wake_armed = true;
    return ret;
  }
  if (platform_ops) platform_ops->set_wake(dev, false);
  pci_pme_active(dev, false);
  dev->wake_armed = false;
  return 0;
}

static bool may_wake_system(struct pci_dev *dev) {
  return dev->dev.power.can_wakeup && dev->dev.power.should_wakeup;
}

int pci_enable_wake(struct pci_dev *dev, int state, bool enable) {
  if (enable && !may_wake_system(dev)) return -EINVAL;
  return pci_wake_arm(dev, state, enable);
}

int pci_wake_from_d3(struct pci_dev *dev, bool enable) {
  return pci_enable_wake(dev, pci_pme_capable(dev, PCI_D3cold) ? PCI_D3cold : PCI_D3hot, enable);
}

int pci_prepare_to_sleep(struct pci_dev *dev) {
  bool wakeup = may_wake_system(dev);
  int target = pci_pick_low_power_state(dev, wakeup);
  if (target == -1) return -EIO;
  pci_wake_arm(dev, target, wakeup);
  int error = pci_set_power_state(dev, target);
  if (error) pci_wake_arm(dev, target, false);
  return error;
}

int pci_back_from_sleep(struct pci_dev *dev) {
  pci_wake_arm(dev, PCI_D0, false);
  return pci_set_power_state(dev, PCI_D0);
}

bool pci_dev_run_wake(struct pci_dev *dev) {
  if (!dev->pme_states) return false;
  if (!pci_pme_capable(dev, pci_pick_low_power_state(dev, true))) return false;
  if (dev->dev.power.can_wakeup) return true;
  for (struct pci_dev *b = pci_upstream_bridge(dev); b; b = pci_upstream_bridge(b))
    if (b->dev.power.can_wakeup) return true;
  // At the top, the host bridge's device above the root bus.
  struct pci_bus *bus = dev->bus;
  while (bus->parent) bus = bus->parent;
  return bus->bridge && bus->bridge->power.can_wakeup;
}

// ---- bridges and D3 ------------------------------------------------------------------------------

static const struct dmi_system_id bridge_d3_deny[] = {
    {nullptr, "Gigabyte X299 DESIGNARE EX-CF",
     {DMI_MATCH(DMI_BOARD_VENDOR, "Gigabyte Technology Co., Ltd."), DMI_MATCH(DMI_BOARD_NAME, "X299 DESIGNARE EX-CF")},
     nullptr},
    {nullptr, "Elo i2",
     {DMI_MATCH(DMI_SYS_VENDOR, "Elo Touch Solutions"), DMI_MATCH(DMI_PRODUCT_NAME, "Elo i2"),
      DMI_MATCH(DMI_PRODUCT_VERSION, "RevB")},
     nullptr},
    {},
};

static bool hotplug_native(struct pci_dev *bridge) {
  struct pci_host_bridge *host = pci_find_host_bridge(bridge->bus);
  return host && host->own_pcie_hotplug;
}

bool pci_bridge_can_d3(struct pci_dev *bridge) {
  if (!pci_is_pcie(bridge)) return false;
  int type = pci_pcie_type(bridge);
  if (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_UPSTREAM && type != PCI_EXP_TYPE_DOWNSTREAM)
    return false;
  if (pci_bridge_d3_disabled) return false;
  if (bridge->hotplug_bridge && !hotplug_native(bridge)) return false;
  if (pci_bridge_d3_forced) return true;
  if (bridge->thunderbolt_port) return true;
  if (platform_ops && platform_ops->bridge_d3_ok && platform_ops->bridge_d3_ok(bridge)) return true;
  if (bridge->hotplug_bridge) return false;
  if (dmi_check_system(bridge_d3_deny)) return false;
  return dmi_get_bios_year() >= 2015;
}

static bool blocks_bridge_d3(struct pci_dev *dev) {
  if (dev->d3cold_forbidden || !dev->d3cold_permitted) return true;
  if (may_wake_system(dev) && !pci_pme_capable(dev, PCI_D3cold)) return true;
  return pci_is_bridge(dev) && !dev->bridge_may_d3;
}

static int any_blocks(struct pci_dev *dev, void *data) {
  struct pci_dev *skip = (struct pci_dev *)data;
  if (dev == skip) return 0;
  return blocks_bridge_d3(dev) ? 1 : 0;
}

void pci_bridge_d3_recheck(struct pci_dev *dev, bool remove) {
  struct pci_dev *bridge = pci_upstream_bridge(dev);
  if (!bridge || !pci_bridge_can_d3(bridge)) return;
  if (remove && bridge->bridge_may_d3) return;
  bool may = !(!remove && blocks_bridge_d3(dev));
  // Re-examine the others when the bridge is held back and this device frees it.
  if (may && !bridge->bridge_may_d3 && bridge->subordinate) {
    bool blocked = false;
    struct pci_dev *d;
    list_for_each_entry(d, &bridge->subordinate->device_list, bus_node) if (any_blocks(d, remove ? dev : nullptr)) {
      blocked = true;
      break;
    }
    may = !blocked;
  }
  if (bridge->bridge_may_d3 != may) {
    bridge->bridge_may_d3 = may;
    pci_bridge_d3_recheck(bridge, false);
  }
}

void pci_d3cold_enable(struct pci_dev *dev) {
  if (dev->d3cold_forbidden) {
    dev->d3cold_forbidden = false;
    pci_bridge_d3_recheck(dev, false);
  }
}

void pci_d3cold_disable(struct pci_dev *dev) {
  if (!dev->d3cold_forbidden) {
    dev->d3cold_forbidden = true;
    pci_bridge_d3_recheck(dev, false);
  }
}

void pci_ignore_hotplug(struct pci_dev *dev) {
  struct pci_dev *bridge = pci_upstream_bridge(dev);
  dev->hotplug_ignored = true;
  if (bridge) bridge->hotplug_ignored = true;
}

static int __init pcie_port_pm_setup(char *str) {
  if (!strcmp(str, "off"))
    pci_bridge_d3_disabled = true;
  else if (!strcmp(str, "force"))
    pci_bridge_d3_forced = true;
  return 1;
}
__setup("pcie_port_pm=", pcie_port_pm_setup);
