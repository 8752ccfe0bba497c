// The early console ("earlycon="): a table of accepted names, the address
// and option text, and the registration of the boot console that the
// regular serial console replaces later.
#define pr_fmt(fmt) "earlycon: " fmt

#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/serial_earlycon.h"
#include "nolvo/setup.h"
#include "nolvo/mm_types.h"
#include "nolvo/x86/fixmap.h"

// Turns an "earlycon=" word into a registered boot console. earlycon_setup_word looks the name up
// with earlycon_find; earlycon_register then parses the address, maps a memory-mapped port, names
// the console and runs the entry's set-up before registering it. The work is done on one static
// pair, early_con and early_console_dev, so there is a single early console at a time.
bool earlycon_spcr_flag;

namespace {

struct console early_con = {.name = "uart", .write = nullptr, .read = nullptr, .setup = nullptr,
                            .flags = CON_PRINTBUFFER | CON_BOOT, .index = 0, .cflag = 0, .data = nullptr,
                            .next = nullptr};

struct earlycon_device early_console_dev = {.con = &early_con, .port = {}, .options = {}, .baud = 0};

const struct earlycon_id earlycon_table[] = {
    {"uart", "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", "ns16550a", early_serial8250_setup},
    {"ns16550", "ns16550", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},
    {"uart8250", "", early_serial8250_setup},
};

// The register window of a memory-mapped UART, through the early slot.
unsigned char *earlycon_map(phys_addr_t addr) {
  // The slot maps a whole page, so the address is split: with 4096-byte pages, 0xfe034010 maps
  // page 0xfe034000 and the returned pointer adds 0x010 back.
  x86_fixmap_map(FIX_EARLYCON_MEM_BASE, addr & ~(phys_addr_t)(PAGE_SIZE - 1), PAGE_KERNEL | _PAGE_PCD);
  return (unsigned char *)(fix_to_virt(FIX_EARLYCON_MEM_BASE) + (addr & (PAGE_SIZE - 1)));
}

// The console name is the entry name without its trailing digits, which
// become the index ("uart8250" is uart, index 8250).
void earlycon_name(struct earlycon_device *device, const char *name) {
  struct console *con = device->con;
  const char *s = name + strlen(name);
  while (s > name && s[-1] >= '0' && s[-1] <= '9') s--;
  // A name without trailing digits, such as "ns16550a", keeps the index it had, while "ns16550"
  // gives "ns" and 16550.
  if (*s) con->index = (short)simple_strtoul(s, nullptr, 10);
  size_t len = (size_t)(s - name);
  if (len > sizeof(con->name) - 1) len = sizeof(con->name) - 1;
  memcpy(con->name, name, len);
  con->name[len] = '\0';
}

void earlycon_report(struct earlycon_device *device) {
  struct console *con = device->con;
  struct uart *port = &device->port;
  const char *suffix = nullptr;
  switch (port->io_type) {
  case UPIO_MEM: suffix = ""; break;
  case UPIO_MEM16: suffix = "16"; break;
  case UPIO_MEM32: suffix = "32"; break;
  case UPIO_MEM32BE: suffix = "32be"; break;
  }
  if (suffix)
    pr_info("%s%d at MMIO%s %pa (options '%s')\n", con->name, con->index, suffix, &port->iomem_base, device->options);
  else
    pr_info("%s%d at I/O port 0x%lx (options '%s')\n", con->name, con->index, port->io_port, device->options);
}

int earlycon_register(char *options, const struct earlycon_id *match) {
  struct earlycon_device *device = &early_console_dev;
  struct uart *port = &device->port;
  // Text that is no address goes to the set-up as it is.
  if (options && !earlycon_parse_port(device, options)) options = nullptr;
  spin_lock_init(&port->lock);
  port->uartclk = 1843200;
  // Needs the address from the parse above and has to precede the set-up, which receives the
  // device with mapped_base filled. Port I/O leaves iomem_base zero and is not mapped.
  if (port->iomem_base) port->mapped_base = earlycon_map(port->iomem_base);
  earlycon_name(device, match->name);
  int err = match->setup(device, options);
  earlycon_report(device);
  if (err < 0) return err;
  // early_con starts without a write hook, so a set-up that installs none is turned away here.
  if (!device->con->write) return -ENODEV;
  register_console(device->con);
  return 0;
}

} // namespace

const struct earlycon_id *earlycon_find(char *value, char **options) {
  for (int pass = 0; pass < 2; pass++) {
    for (const struct earlycon_id &id : earlycon_table) {
      // The first pass skips entries that carry a compatible string and the second takes the whole
      // table, so a plain entry is preferred when several share a name.
      if (pass == 0 && id.compatible[0]) continue;
      size_t len = strlen(id.name);
      if (strncmp(value, id.name, len)) continue;
      // "uart8250,io,0x3f8" begins with "uart" too, but the next character is '8', so the search
      // goes on to the full name.
      if (value[len] && value[len] != ',') continue;
      *options = value[len] ? value + len + 1 : nullptr;
      return &id;
    }
  }
  return nullptr;
}

int earlycon_parse_port(struct earlycon_device *device, char *options) {
  struct uart *port = &device->port;
  unsigned char io_type;
  resource_size_t addr;
  // The parser moves this function's own copy of options past the address, so on failure the
  // caller still holds the full text for the set-up.
  if (uart_parse_earlycon(options, &io_type, &addr, &options)) return -EINVAL;
  switch (io_type) {
  case UPIO_MEM: port->iomem_base = addr; break;
  case UPIO_MEM16:
    port->iomem_base = addr;
    port->reg_shift = 1;
    break;
  case UPIO_MEM32:
  case UPIO_MEM32BE:
    port->iomem_base = addr;
    port->reg_shift = 2;
    break;
  case UPIO_PORT: port->io_port = addr; break;
  default: return -EINVAL;
  }
  port->io_type = io_type;
  if (options) {
    // "115200n8" gives 115200, as the number ends at the first non-digit; the text itself is kept
    // up to a space, cut to fit.
    device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
    size_t len = strcspn(options, " ");
    if (len > sizeof(device->options) - 1) len = sizeof(device->options) - 1;
    memcpy(device->options, options, len);
    device->options[len] = '\0';
  }
  return 0;
}

// "earlycon[=name[,options]]"; also reached by "console=" words.
int __init earlycon_setup_word(char *value) {
  if (!value || !value[0]) {
    earlycon_spcr_flag = true;
    return 0;
  }
  if (early_con.flags & CON_ENABLED) return 0;
  char *options;
  const struct earlycon_id *match = earlycon_find(value, &options);
  // An unknown name is no error, since "console=" words meant for other consoles come through here
  // as well.
  if (!match) return 0;
  int err = earlycon_register(options, match);
  return err == -EALREADY ? 0 : err;
}
early_param("earlycon", earlycon_setup_word);
