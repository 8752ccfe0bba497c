// The pause after a slow port access: a write to port 0x80 (the default)
// or 0xed, a 2 us busy delay, or nothing; "io_delay=" and the sysctl
// "io_delay_type" choose.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/dmi.h"
#include "nolvo/export.h"
#include "nolvo/init.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/sysctl.h"
#include "nolvo/x86/io.h"

enum : int { IO_DELAY_TYPE_0X80 = 0, IO_DELAY_TYPE_0XED = 1, IO_DELAY_TYPE_UDELAY = 2, IO_DELAY_TYPE_NONE = 3 };

int io_delay_type = IO_DELAY_TYPE_0X80;
static bool io_delay_override;

void native_io_delay(void) {
  switch (io_delay_type) {
  default:
  case IO_DELAY_TYPE_0X80: __asm__ __volatile__("outb %%al, $0x80" ::: "memory"); break;
  case IO_DELAY_TYPE_0XED: __asm__ __volatile__("outb %%al, $0xed" ::: "memory"); break;
  // 2 us: the time of a port 0x80 write on old hardware.
  case IO_DELAY_TYPE_UDELAY: __udelay(2); break;
  case IO_DELAY_TYPE_NONE: break;
  }
}
EXPORT_SYMBOL(native_io_delay);

static int __init io_delay_param(char *value) {
  if (!value) return -EINVAL;
  if (!strcmp(value, "0x80")) io_delay_type = IO_DELAY_TYPE_0X80;
  else if (!strcmp(value, "0xed")) io_delay_type = IO_DELAY_TYPE_0XED;
  else if (!strcmp(value, "udelay")) io_delay_type = IO_DELAY_TYPE_UDELAY;
  else if (!strcmp(value, "none")) io_delay_type = IO_DELAY_TYPE_NONE;
  else return -EINVAL;
  io_delay_override = true;
  return 0;
}
early_param("io_delay", io_delay_param);

// Boards whose firmware or chipset misbehaves on writes to port 0x80: they
// get the 0xed port unless the command line chose a kind.
static int use_0xed_port(const struct dmi_system_id *id) {
  if (io_delay_type == IO_DELAY_TYPE_0X80) {
    pr_notice("%s: using 0xed I/O delay port\n", id->ident);
    io_delay_type = IO_DELAY_TYPE_0XED;
  }
  return 0;
}

#define QUANTA_BOARD(ident, name) \
  {use_0xed_port, ident, {DMI_MATCH(DMI_BOARD_VENDOR, "Quanta"), DMI_MATCH(DMI_BOARD_NAME, name)}, nullptr}

static const struct dmi_system_id io_delay_0xed_port_boards[] = {
    QUANTA_BOARD("Compaq Presario V6000", "30B7"),
    QUANTA_BOARD("HP Pavilion dv6000", "30B8"),
    QUANTA_BOARD("HP Pavilion dv9000z", "30B9"),
    QUANTA_BOARD("HP Pavilion tx1000", "30BF"),
    QUANTA_BOARD("Presario F700", "30D3"),
    {},
};

static int __init io_delay_init(void) {
  if (!io_delay_override) dmi_check_system(io_delay_0xed_port_boards);
  return 0;
}
core_initcall(io_delay_init);

static struct sysctl_table io_delay_table[] = {
    {.name = "io_delay_type", .data = &io_delay_type, .maxlen = sizeof(int), .mode = 0644, .handler = proc_dointvec},
    {},
};

static int __init io_delay_sysctl_init(void) { return register_sysctl("kernel", io_delay_table) ? 0 : -ENOMEM; }
late_initcall(io_delay_sysctl_init);
