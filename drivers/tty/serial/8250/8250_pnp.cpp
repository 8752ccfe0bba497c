// The PnP driver "serial": serial ports and modems that firmware
// describes on the PnP bus are registered with the 8250 core from their
// resources; consumer-IR ports are recognised and left alone.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/pnp.h"
#include "nolvo/string.h"
#include "nolvo/serial_8250.h"
#include "nolvo/interrupt.h"
#include "8250.h"

namespace {

// Matches PnP devices against an id table, builds a port template from their IRQ, I/O and memory
// resources and registers it with the 8250 core. The driver data of the matched id steers probe:
// UNKNOWN_DEV demands a modem-like name and a standard port address first, and CIR_PORT picks
// another I/O region and ends with the device declined. For a bound device the line number is kept
// in the driver data of the device, from where remove takes it to unregister the port.
constexpr unsigned long UNKNOWN_DEV = 0x3000;  // accepted only when it looks like a modem
constexpr unsigned long CIR_PORT = 0x0800;     // consumer infrared, never a terminal

// Entries with 0 are accepted on their id alone. PNPCXXX and PNPDXXX carry UNKNOWN_DEV and so go
// through check_unknown_device, while the two CIR_PORT entries are consumer-IR devices.
const struct pnp_match_id pnp_dev_table[] = {
    {"AAC000F", 0}, {"ADC0001", 0}, {"ADC0002", 0}, {"AEI0250", 0}, {"AEI1240", 0}, {"AKY1021", 0}, {"ALI5123", 0},
    {"AZT4001", 0}, {"BDP3336", 0}, {"BRI0A49", 0}, {"BRI1400", 0}, {"BRI3400", 0}, {"BRI0A49", 0}, {"BDP3336", 0},
    {"CPI4050", 0}, {"CTL3001", 0}, {"CTL3011", 0}, {"DAV0336", 0}, {"DMB1032", 0}, {"DMB2001", 0}, {"ETT0002", 0},
    {"FUJ0202", 0}, {"FUJ0205", 0}, {"FUJ0206", 0}, {"FUJ0209", 0}, {"GVC000F", 0}, {"GVC0303", 0}, {"HAY0001", 0},
    {"HAY000C", 0}, {"HAY000D", 0}, {"HAY5670", 0}, {"HAY5674", 0}, {"HAY5675", 0}, {"HAYF000", 0}, {"HAYF001", 0},
    {"IBM0033", 0}, {"PNP4972", 0}, {"IXDC801", 0}, {"IXDC901", 0}, {"IXDD801", 0}, {"IXDD901", 0}, {"IXDF401", 0},
    {"IXDF801", 0}, {"IXDF901", 0}, {"KOR4522", 0}, {"KORF661", 0}, {"LAS4040", 0}, {"LAS4540", 0}, {"LAS5440", 0},
    {"MNP0281", 0}, {"MNP0336", 0}, {"MNP0339", 0}, {"MNP0342", 0}, {"MNP0500", 0}, {"MNP0501", 0}, {"MNP0502", 0},
    {"MOT1105", 0}, {"MOT1111", 0}, {"MOT1114", 0}, {"MOT1115", 0}, {"MOT1190", 0}, {"MOT1501", 0}, {"MOT1502", 0},
    {"MOT1505", 0}, {"MOT1509", 0}, {"MOT150A", 0}, {"MOT150F", 0}, {"MOT1510", 0}, {"MOT1550", 0}, {"MOT1560", 0},
    {"MOT1580", 0}, {"MOT15B0", 0}, {"MOT15F0", 0}, {"MVX00A1", 0}, {"MVX00F2", 0}, {"nEC8241", 0}, {"PMC2430", 0},
    {"PNP0500", 0}, {"PNP0501", 0}, {"PNPC000", 0}, {"PNPC001", 0}, {"PNPC031", 0}, {"PNPC032", 0}, {"PNPC100", 0},
    {"PNPC101", 0}, {"PNPC102", 0}, {"PNPC103", 0}, {"PNPC104", 0}, {"PNPC105", 0}, {"PNPC106", 0}, {"PNPC107", 0},
    {"PNPC108", 0}, {"PNPC109", 0}, {"PNPC10A", 0}, {"PNPC10B", 0}, {"PNPC10C", 0}, {"PNPC10D", 0}, {"PNPC10E", 0},
    {"PNPC10F", 0}, {"PNP2000", 0}, {"ROK0030", 0}, {"ROK0100", 0}, {"ROK4120", 0}, {"ROK4920", 0}, {"RSS00A0", 0},
    {"RSS0262", 0}, {"RSS0250", 0}, {"SUP1310", 0}, {"SUP1381", 0}, {"SUP1421", 0}, {"SUP1590", 0}, {"SUP1620", 0},
    {"SUP1760", 0}, {"SUP2171", 0}, {"TEX0011", 0}, {"UAC000F", 0}, {"USR0000", 0}, {"USR0002", 0}, {"USR0004", 0},
    {"USR0006", 0}, {"USR0007", 0}, {"USR0009", 0}, {"USR2002", 0}, {"USR2070", 0}, {"USR2080", 0}, {"USR3031", 0},
    {"USR3050", 0}, {"USR3070", 0}, {"USR3080", 0}, {"USR3090", 0}, {"USR9100", 0}, {"USR9160", 0}, {"USR9170", 0},
    {"USR9180", 0}, {"USR9190", 0}, {"WACFXXX", 0}, {"FPI2002", 0}, {"FUJ02B2", 0}, {"FUJ02B3", 0}, {"FUJ02B4", 0},
    {"FUJ02B6", 0}, {"FUJ02B7", 0}, {"FUJ02B8", 0}, {"FUJ02B9", 0}, {"FUJ02BC", 0}, {"FUJ02E5", 0}, {"FUJ02E6", 0},
    {"FUJ02E7", 0}, {"FUJ02E9", 0}, {"LTS0001", 0}, {"WCI0003", 0}, {"PNPCXXX", UNKNOWN_DEV},
    {"PNPDXXX", UNKNOWN_DEV}, {"WEC1022", CIR_PORT}, {"SMCF010", CIR_PORT},
    {"", 0},
};

const char *const modem_names[] = {
    "MODEM", "Modem", "modem", "FAX",    "Fax",    "fax",    "56K",    "56k",    "K56",    "33.6",   "28.8",  "14.4",
    "33,600", "28,800", "14,400", "33.600", "28.800", "14.400", "33600", "28800", "14400", "V.90", "V.34", "V.32",
};

bool has_modem_name(const char *text) {
  // strstr makes this a case-sensitive substring match: "Fast 56k card" matches through "56k",
  // while "mOdEm" matches nothing. That is why several spellings are listed.
  for (const char *name : modem_names)
    if (strstr(text, name)) return true;
  return false;
}

// The device's own name, or else the name of the card it sits on.
bool looks_like_modem(struct pnp_device *dev) {
  if (has_modem_name(dev->name)) return true;
  return dev->card && has_modem_name(dev->card->name);
}

int check_unknown_device(struct pnp_device *dev) {
  // These are the usual PC addresses of COM2, COM1, COM4 and COM3. The device must be able to
  // decode 8 ports, one per 8250 register, at one of them.
  static const resource_size_t bases[] = {0x2f8, 0x3f8, 0x2e8, 0x3e8};
  // The name is tested first, so a device that does not look like a modem is refused whatever
  // addresses it offers.
  if (!looks_like_modem(dev)) return -ENODEV;
  for (resource_size_t base : bases)
    if (pnp_possible_config(dev, PNP_RES_IO, base, 8)) return 0;
  return -ENODEV;
}

// Accepts null, so the result of pnp_get_resource can be passed in without a check of its own.
bool usable(const struct resource *r) { return r && !(r->flags & PNP_RES_DISABLED); }

int serial_pnp_probe(struct pnp_device *dev, const struct pnp_match_id *id) {
  unsigned long flags = id->driver_data;
  if (flags & UNKNOWN_DEV) {
    int r = check_unknown_device(dev);
    if (r < 0) return r;
  }
  struct uart_8250 tmpl = {};
  struct uart *u = &tmpl.uart;
  struct resource *irq = pnp_get_resource(dev, PNP_RES_IRQ, 0);
  // Without a usable IRQ, u->irq stays 0 from the initialiser, which the port code takes as "no
  // interrupt".
  if (usable(irq)) u->irq = (unsigned int)irq->start;
  struct resource *io0 = pnp_get_resource(dev, PNP_RES_IO, 0);
  struct resource *io2 = pnp_get_resource(dev, PNP_RES_IO, 2);
  struct resource *mem = pnp_get_resource(dev, PNP_RES_MEM, 0);
  // The order is a preference: I/O region 2 for consumer IR, then I/O region 0, then memory region
  // 0. A consumer-IR device whose region 2 is absent or disabled falls through to the same choices
  // as a serial port.
  if ((flags & CIR_PORT) && usable(io2)) {
    u->io_port = io2->start;
    u->io_type = UPIO_PORT;
  } else if (usable(io0)) {
    u->io_port = io0->start;
    u->io_type = UPIO_PORT;
  } else if (usable(mem)) {
    u->iomem_base = mem->start;
    u->io_type = UPIO_MEM;
    u->flags = UPF_IOREMAP;
  } else {
    // Without a usable I/O or memory region there is nothing to address, so the device is declined
    // before anything is registered.
    return -ENODEV;
  }
  if (flags & CIR_PORT) {
    u->flags |= UPF_FIXED_PORT | UPF_FIXED_TYPE;
    u->type = PORT_8250_CIR;
  }
  // Added with |= so that UPF_IOREMAP and the fixed-port flags chosen above survive.
  u->flags |= UPF_SKIP_TEST | UPF_BOOT_AUTOCONF;
  // The port's start-up turns UPF_SHARE_IRQ into IRQ_REQ_SHARED before it requests the interrupt.
  if (usable(irq) && (irq->flags & PNP_IRQ_SHAREABLE)) u->flags |= UPF_SHARE_IRQ;
  // Sharing follows the driver's setting, as for the legacy ports.
  if (share_irqs) u->irq_flags |= IRQ_REQ_SHARED;
  // With the usual 16 clocks per bit this gives a top rate of 1843200 / 16 = 115200 baud.
  u->uartclk = 1843200;
  u->dev = &dev->dev;
  int line = serial8250_register_8250_port(&tmpl);
  // A consumer-IR device is declined even after a successful registration, so the driver does not
  // bind to it and stores no line number.
  if (line < 0 || (flags & CIR_PORT)) return -ENODEV;
  if (uart_is_console_line(&serial8250_get_port(line)->uart)) dev->capabilities |= PNP_CONSOLE;
  dev_set_drvdata(&dev->dev, (void *)(long)(line + 1));
  return 0;
}

void serial_pnp_remove(struct pnp_device *dev) {
  long line = (long)dev_get_drvdata(&dev->dev);
  dev->capabilities &= ~PNP_CONSOLE;
  // A stored value of 0 means there is no line to give back, so the unregister call is skipped.
  if (line) serial8250_unregister_port((int)(line - 1));
  dev_set_drvdata(&dev->dev, nullptr);
}

struct pnp_device_driver serial_pnp_driver = {
    .name = "serial",
    .id_table = pnp_dev_table,
    .flags = 0,
    .probe = serial_pnp_probe,
    .remove = serial_pnp_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {},
};

}  // namespace

int serial8250_pnp_init(void) { return pnp_register_driver(&serial_pnp_driver); }
void serial8250_pnp_exit(void) { pnp_unregister_driver(&serial_pnp_driver); }
