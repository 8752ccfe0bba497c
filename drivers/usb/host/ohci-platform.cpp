// The OHCI platform glue "ohci-platform": a generic platform OHCI
// controller with the board's flags, port count and power hooks, or the
// defaults that switch the device's clocks.
#include "ohci.h"

#include "nolvo/acpi_bus.h"
#include "nolvo/clk.h"
#include "nolvo/device.h"
#include "nolvo/dma-mapping.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/ioport.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/usb.h"
#include "nolvo/usb_ohci_pdriver.h"

namespace ohci {

// Binds an OHCI controller that appears as a platform device to the shared host code. Probe picks
// the board's data or the built-in defaults, creates the HCD, applies the flags, switches power
// on, maps the registers and adds the HCD, in that order. The chosen data stays in board_data, so
// that remove reaches the same power hooks. Remove goes the other way: the HCD stops first, then
// the power goes off, then the memory is released.
static const char hcd_name[] = "ohci-platform";
constexpr unsigned OHCI_MAX_CLKS = 3;

// The glue's private area after the driver's record.
struct ohci_platform_priv {
  // Filled from the front: power-on and remove stop at the first null slot.
  struct clk *clks[OHCI_MAX_CLKS];
  void *rst;
};

static struct ohci_platform_priv *platform_priv(struct usb_hcd *hcd) {
  // The cast holds for an HCD made from ohci_platform_hc_driver, whose overrides ask for this many
  // extra bytes behind the record.
  return (struct ohci_platform_priv *)hcd_to_ohci(hcd)->priv;
}

// Enables the device's clocks in order; a failure undoes the ones enabled.
static int ohci_platform_power_on(struct platform_device *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)platform_get_drvdata(dev);
  struct ohci_platform_priv *priv = platform_priv(hcd);
  int clk;
  for (clk = 0; clk < (int)OHCI_MAX_CLKS && priv->clks[clk]; clk++) {
    int ret = clk_prepare_enable(priv->clks[clk]);
    // If the clock at index 2 fails, clk steps to 1 and then 0, so the two enabled clocks are
    // switched off and the failed one is left alone.
    if (ret) {
      while (--clk >= 0) clk_disable_unprepare(priv->clks[clk]);
      return ret;
    }
  }
  return 0;
}

static void ohci_platform_power_off(struct platform_device *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)platform_get_drvdata(dev);
  struct ohci_platform_priv *priv = platform_priv(hcd);
  // Goes in the reverse order of enabling.
  for (int clk = (int)OHCI_MAX_CLKS - 1; clk >= 0; clk--)
    if (priv->clks[clk]) clk_disable_unprepare(priv->clks[clk]);
}

// Zero flags and a zero port count make probe leave the controller's own values in place.
static struct usb_ohci_pdata ohci_platform_defaults = {
    0, 0, ohci_platform_power_on, ohci_platform_power_off, ohci_platform_power_off,
};

static struct usb_host_driver_ops ohci_platform_hc_driver;
static const struct ohci_driver_overrides platform_overrides = {"Generic Platform OHCI controller",
                                                                sizeof(struct ohci_platform_priv), nullptr};

static int ohci_platform_probe(struct platform_device *dev) {
  if (usb_disabled()) return -ENODEV;
  // A board without its own data gets the defaults.
  auto *pdata = (struct usb_ohci_pdata *)dev->dev.board_data;
  if (!pdata) pdata = &ohci_platform_defaults;
  // OHCI registers and descriptors hold 32-bit bus addresses, so both data buffers and descriptor
  // pools must be reachable with 32 bits.
  int err = dma_set_mask(&dev->dev, DMA_BIT_MASK(32));
  if (!err) err = dma_set_coherent_mask(&dev->dev, DMA_BIT_MASK(32));
  if (err) return err;
  int irq = platform_get_irq(dev, 0);
  if (irq < 0) return irq;
  struct usb_hcd *hcd = usb_create_hcd(&ohci_platform_hc_driver, &dev->dev, dev_name(&dev->dev));
  if (!hcd) return -ENOMEM;
  // Must precede power_on: the default hook finds the HCD, and through it the clocks, in the
  // driver data.
  platform_set_drvdata(dev, hcd);
  dev->dev.board_data = pdata;
  struct ohci_hcd *o = hcd_to_ohci(hcd);
  if (pdata->flags & OHCI_PLATFORM_BIG_ENDIAN_DESC) o->flags |= OHCI_QUIRK_BE_DESC;
  if (pdata->flags & OHCI_PLATFORM_BIG_ENDIAN_MMIO) o->flags |= OHCI_QUIRK_BE_MMIO;
  if (pdata->flags & OHCI_PLATFORM_NO_BIG_FRAME_NO) o->flags |= OHCI_QUIRK_FRAME_NO;
  if (pdata->num_ports) o->num_ports = (int)pdata->num_ports;
  // Both big-endian refusals come before power is applied, so they leave through err_put_hcd and
  // skip the power_off hook.
  if (o->flags & OHCI_QUIRK_BE_MMIO) {
    dev_err(&dev->dev, "Error: CONFIG_USB_OHCI_BIG_ENDIAN_MMIO not set\n");
    err = -EINVAL;
    goto err_put_hcd;
  }
  if (o->flags & OHCI_QUIRK_BE_DESC) {
    dev_err(&dev->dev, "Error: CONFIG_USB_OHCI_BIG_ENDIAN_DESC not set\n");
    err = -EINVAL;
    goto err_put_hcd;
  }
  if (pdata->power_on) {
    err = pdata->power_on(dev);
    // A power_on that fails has to undo its own part, as the default one does, because power_off
    // is not called on this path.
    if (err < 0) goto err_put_hcd;
  }
  {
    struct resource *res = platform_get_resource(dev, IORESOURCE_MEM, 0);
    // A missing resource becomes an error pointer too, so one check handles both failures; res is
    // therefore not null after it.
    hcd->regs = res ? devm_ioremap_resource(&dev->dev, res) : (void *)ERR_PTR(-EINVAL);
    if (IS_ERR(hcd->regs)) {
      err = (int)PTR_ERR(hcd->regs);
      hcd->regs = nullptr;
      goto err_power;
    }
    hcd->rsrc_start = res->start;
    // The end address is inclusive: 0x1000 to 0x10ff gives a length of 0x100.
    hcd->rsrc_len = res->end - res->start + 1;
  }
  // Interrupts may arrive from here on, so the registers must be mapped and the clocks running.
  err = usb_add_hcd(hcd, (unsigned)irq, IRQ_REQ_SHARED);
  if (err) goto err_power;
  dev->dev.power.should_wakeup = true;
  return 0;

// Falls through to err_put_hcd after the power is off, so the hook still finds the HCD in the
// driver data.
err_power:
  if (pdata->power_off) pdata->power_off(dev);
err_put_hcd:
  if (pdata == &ohci_platform_defaults) dev->dev.board_data = nullptr;
  platform_set_drvdata(dev, nullptr);
  usb_put_hcd(hcd);
  return err;
}

static int ohci_platform_remove(struct platform_device *dev) {
  struct usb_hcd *hcd = (struct usb_hcd *)platform_get_drvdata(dev);
  auto *pdata = (struct usb_ohci_pdata *)dev->dev.board_data;
  // The controller is stopped while its clocks still run. The private area lies inside the HCD's
  // memory, so the clocks are put before usb_put_hcd.
  usb_remove_hcd(hcd);
  if (pdata && pdata->power_off) pdata->power_off(dev);
  struct ohci_platform_priv *priv = platform_priv(hcd);
  for (unsigned clk = 0; clk < OHCI_MAX_CLKS && priv->clks[clk]; clk++) clk_put(priv->clks[clk]);
  usb_put_hcd(hcd);
  // The defaults are recognised by address and taken out again; a board's own data stays for a
  // later probe.
  if (pdata == &ohci_platform_defaults) dev->dev.board_data = nullptr;
  platform_set_drvdata(dev, nullptr);
  return 0;
}

static const struct platform_device_id ohci_platform_table[] = {{"ohci-platform", 0}, {"", 0}};
static const struct of_compatible_id ohci_platform_ids[] = {
    {"generic-ohci", nullptr}, {"cavium,octeon-6335-ohci", nullptr}, {"ti,ohci-omap3", nullptr}, {nullptr, nullptr}};

static struct platform_driver ohci_platform_driver;

// The table behind this pointer is filled by ohci_platform_register and is not usable before that.
const struct usb_host_driver_ops *ohci_platform_driver_ops(void) { return &ohci_platform_hc_driver; }

int ohci_platform_register(void) {
  if (usb_disabled()) return -ENODEV;
  pr_info("%s: OHCI generic platform driver\n", hcd_name);
  ohci_init_driver(&ohci_platform_hc_driver, &platform_overrides);
  ohci_platform_driver.probe = ohci_platform_probe;
  ohci_platform_driver.remove = ohci_platform_remove;
  ohci_platform_driver.shutdown = usb_hcd_platform_shutdown;
  ohci_platform_driver.id_table = ohci_platform_table;
  ohci_platform_driver.driver.name = hcd_name;
  ohci_platform_driver.driver.of_match_table = ohci_platform_ids;
  return platform_driver_register(&ohci_platform_driver);
}

}  // namespace ohci

static int __init ohci_platform_init(void) { return ohci::ohci_platform_register(); }
device_initcall(ohci_platform_init);
