// The GPIO pins of a National Semiconductor PC8736x Super-I/O chip: 32 pins
// in four 8-bit ports, one character-device minor each.  Pin levels are read
// and driven through the GPIO unit's I/O ports; a pin's configuration lives
// in the Super-I/O configuration space (logical device 7, pin select 0xF0,
// configuration 0xF1).
#include "nolvo/kernel.h"
#include "nolvo/cdev.h"
#include "nolvo/device.h"
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/kdev_t.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/nsc_gpio.h"
#include "nolvo/platform_device.h"
#include "nolvo/read_write.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/io.h"

#undef MODULE_PARAM_PREFIX
// pc8736x_gpio_init probes for the chip, claims the I/O ports and registers the character device;
// cleanup undoes this in reverse. The shared nsc_gpio read and write reach the pins through
// pc8736x_ops, which gpio_open puts in private_data, with the minor as the pin number. Level
// changes are serialised by set_lock and configuration changes by config_lock. Port accesses go
// through the pc8736x_io table, so replacing it redirects them all.
#define MODULE_PARAM_PREFIX "pc8736x_gpio."

namespace {

constexpr const char *DEVNAME = "pc8736x_gpio";
constexpr unsigned int PIN_COUNT = 32;
constexpr unsigned int IO_PORTS = 16;
constexpr u8 SIO_LDN = 0x07, SIO_SID = 0x20, SIO_SIOCF1 = 0x21, SIO_UNIT_ACT = 0x30, SIO_BASE_HADDR = 0x60,
             SIO_BASE_LADDR = 0x61, SIO_GPIO_PIN_SELECT = 0xf0, SIO_GPIO_PIN_CONFIG = 0xf1;
constexpr u8 SIO_GPIO_UNIT = 7;
constexpr u8 SIO_PC87365_ID = 0xe5, SIO_PC87366_ID = 0xe9;
constexpr u8 PORT_OUT = 0, PORT_IN = 1;

// The last port lies at 10, not 12.
constexpr u8 port_offsets[4] = {0, 4, 8, 10};

u8 real_in(u16 port) {
  u8 v = inb(port);
  outb(0, 0x80);  // the short I/O delay
  return v;
}
void real_out(u8 value, u16 port) {
  outb(value, port);
  outb(0, 0x80);
}
const struct pc8736x_port_access real_access = {real_in, real_out};

u16 superio_port;
u16 io_base;
// One byte per port: the output register as read at start-up, then the input levels read back
// after each pin_set on that port.
u8 output_shadow[4];
DEFINE_MUTEX(config_lock);
// Each set is a read-modify-write of the port's output register.
DEFINE_SPINLOCK(set_lock);
struct platform_device *pdev;
struct cdev gpio_cdev;
dev_t devid;

// Index and data ports form a pair, so two callers must not interleave here. pin_config holds
// config_lock for this; pc8736x_gpio_init runs before the pins can be opened.
u8 sio_in(u8 reg) {
  pc8736x_io->out(reg, superio_port);
  return pc8736x_io->in((u16)(superio_port + 1));
}
void sio_out(u8 reg, u8 value) {
  pc8736x_io->out(reg, superio_port);
  pc8736x_io->out(value, (u16)(superio_port + 1));
}
void select_gpio_unit() { sio_out(SIO_LDN, SIO_GPIO_UNIT); }

u16 port_reg(unsigned int port, u8 which) { return (u16)(io_base + port_offsets[port & 3] + which); }

// Bits set in mask are kept and bits is then ORed in, so mask ~2 with bits 2 turns on bit 1 alone.
// The result is the configuration before the change.
u32 pin_config(unsigned int index, u32 mask, u32 bits) {
  // Held over the whole sequence: the selected unit and pin are chip state, and another caller in
  // between would send the write to the wrong pin.
  mutex_guard guard(&config_lock);
  select_gpio_unit();
  select_gpio_unit();
  // Port number in bits 4-5, bit number in bits 0-2.
  sio_out(SIO_GPIO_PIN_SELECT, (u8)(((index << 1) & 0xf0) | (index & 7)));
  u32 old = sio_in(SIO_GPIO_PIN_CONFIG);
  sio_out(SIO_GPIO_PIN_CONFIG, (u8)((old & mask) | bits));
  return old;
}

int pin_get(unsigned int index) {
  unsigned int port = (index & 0x1f) >> 3;
  return (pc8736x_io->in(port_reg(port, PORT_IN)) >> (index & 7)) & 1;
}

void pin_set(unsigned int index, int value) {
  unsigned int port = (index & 0x1f) >> 3, bit = index & 7;
  unsigned long flags;
  spin_lock_irqsave(&set_lock, flags);
  u8 val = pc8736x_io->in(port_reg(port, PORT_OUT));
  // Only the one bit changes, the other seven being written back as read: setting pin 27 turns
  // 0x81 into 0x89. Any non-zero value counts as high.
  val = (u8)((val & ~(1u << bit)) | ((value ? 1u : 0u) << bit));
  pc8736x_io->out(val, port_reg(port, PORT_OUT));
  pc8736x_io->in(port_reg(port, PORT_OUT));
  output_shadow[port] = pc8736x_io->in(port_reg(port, PORT_IN));
  spin_unlock_irqrestore(&set_lock, flags);
}

// Answers from the shadow without touching the hardware, so a level that changed since the last
// pin_set on the port does not show.
int pin_current(unsigned int index) { return (output_shadow[(index >> 3) & 3] >> (index & 7)) & 1; }

void pin_change(unsigned int index) { pin_set(index, !pin_current(index)); }

int gpio_open(struct inode *inode, struct file *file) {
  file->private_data = &pc8736x_ops;
  if (MINOR(inode->i_rdev) >= PIN_COUNT) return -EINVAL;
  return nonseekable_open(inode, file);
}


// Leaves superio_port at the port just probed, and later configuration accesses rely on that. The
// second address is therefore tried only when the first has failed.
bool chip_found(u16 port) {
  superio_port = port;
  u8 id = sio_in(SIO_SID);
  return id == SIO_PC87365_ID || id == SIO_PC87366_ID;
}

// Valid only after platform_device_add has succeeded; when the add fails, the put alone is needed.
void drop_platform_device() {
  platform_device_del(pdev);
  platform_device_put(pdev);
  pdev = nullptr;
}

} // namespace

const struct file_ops pc8736x_gpio_fops = {
    .llseek = no_llseek,
    .read = nsc_gpio_read,
    .write = nsc_gpio_write,
    .open = gpio_open,
};
const struct pc8736x_port_access *pc8736x_io = &real_access;
// 0 asks for a free major, and pc8736x_gpio_init then stores the one it was given here.
int pc8736x_gpio_major;
module_param_named(major, pc8736x_gpio_major, int, 0);

struct nsc_gpio_pin_ops pc8736x_ops = {
    .owner = nullptr,
    .config = pin_config,
    .dump = nsc_gpio_dump,
    .get = pin_get,
    .set = pin_set,
    .change = pin_change,
    .current = pin_current,
    .device = nullptr,
};

int pc8736x_gpio_init(void) {
  pdev = platform_device_alloc(DEVNAME, 0);
  if (!pdev) return -ENOMEM;
  if (platform_device_add(pdev)) {
    platform_device_put(pdev);
    pdev = nullptr;
    return -ENODEV;
  }
  struct device *dev = &pdev->dev;
  dev_info(dev, "NatSemi pc8736x GPIO Driver Initializing\n");

  // The result for each failure up to the port reservation; the later steps set their own.
  int ret = -ENODEV;
  if (!chip_found(0x2e) && !chip_found(0x4e)) {
    dev_err(dev, "no device found\n");
    goto fail;
  }
  pc8736x_ops.device = dev;
  if (!(sio_in(SIO_SIOCF1) & 1)) {
    dev_err(dev, "device not enabled\n");
    goto fail;
  }
  select_gpio_unit();
  if (!sio_in(SIO_UNIT_ACT)) {
    dev_err(dev, "GPIO unit not enabled\n");
    goto fail;
  }
  // These registers belong to the selected logical device, so this depends on select_gpio_unit
  // above. High byte 0x66 and low byte 0x00 give 0x6600.
  io_base = (u16)((sio_in(SIO_BASE_HADDR) << 8) | sio_in(SIO_BASE_LADDR));
  if (!request_region(io_base, IO_PORTS, DEVNAME)) {
    dev_err(dev, "GPIO ioport %x busy\n", io_base);
    goto fail;
  }
  dev_info(dev, "GPIO ioport %x reserved\n", io_base);

  if (pc8736x_gpio_major) {
    devid = MKDEV((unsigned int)pc8736x_gpio_major, 0);
    ret = register_chrdev_region(devid, PIN_COUNT, DEVNAME);
  } else {
    ret = alloc_chrdev_region(&devid, 0, PIN_COUNT, DEVNAME);
    pc8736x_gpio_major = (int)MAJOR(devid);
  }
  if (ret < 0) {
    dev_err(dev, "register-chrdev failed: %d\n", ret);
    goto fail_region;
  }
  // Filled before cdev_add, since pins can be opened from then on and pin_current needs a starting
  // value.
  for (unsigned int port = 0; port < 4; port++) output_shadow[port] = pc8736x_io->in(port_reg(port, PORT_OUT));

  cdev_init(&gpio_cdev, &pc8736x_gpio_fops);
  ret = cdev_add(&gpio_cdev, devid, PIN_COUNT);
  if (ret) {
    dev_err(dev, "cdev_add failed: %d\n", ret);
    unregister_chrdev_region(devid, PIN_COUNT);
    goto fail_region;
  }
  return 0;

fail_region:
  release_region(io_base, IO_PORTS);
fail:
  drop_platform_device();
  return ret;
}

// For use after a successful init only. The character device goes first, so no new open can reach
// ports that are already released.
void pc8736x_gpio_cleanup(void) {
  cdev_del(&gpio_cdev);
  unregister_chrdev_region(devid, PIN_COUNT);
  release_region(io_base, IO_PORTS);
  drop_platform_device();
}

static int pc8736x_gpio_setup(void) { return pc8736x_gpio_init(); }
device_initcall(pc8736x_gpio_setup);
