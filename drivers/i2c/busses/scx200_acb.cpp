// The ACCESS.bus controllers of the Geode companion chips: the SCx200 and
// SC1100 ones at the fixed ports of "scx200_acb.base" (when one of their
// bridges is present), else the CS5535/CS5536 one announced as the
// "cs5535-smb" cell. Each controller is one adapter that runs SMBus
// transactions natively, stepping a small state machine from polls of the
// status register.
#include "nolvo/kernel.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/i2c.h"
#include "nolvo/init.h"
#include "nolvo/ioport.h"
#include "nolvo/jiffies.h"
#include "nolvo/moduleparam.h"
#include "nolvo/mutex.h"
#include "nolvo/pci.h"
#include "nolvo/platform_device.h"
#include "nolvo/printk.h"
#include "nolvo/scx200_acb.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/processor.h"

#undef MODULE_PARAM_PREFIX
// Makes the parameter below appear as scx200_acb.base.
#define MODULE_PARAM_PREFIX "scx200_acb."

// Up to four I/O bases; entries that are zero or negative are skipped by scx200_acb_init.
// Permission 0 keeps the array out of sysfs.
int scx200_acb_base[4] = {0x820, 0x840, 0, 0};
module_param_array_named(base, scx200_acb_base, int, nullptr, 0);

namespace {

u8 real_in8(u16 port) { return inb(port); }
void real_out8(u8 value, u16 port) { outb(value, port); }
const struct scx200_acb_access real_access = {real_in8, real_out8};

}  // namespace

// The register helpers go through this table, so pointing it at another one redirects all
// controller access.
const struct scx200_acb_access *scx200_acb_io = &real_access;

namespace {

constexpr int ACB_PORTS = 8;
// The limit applies to one step, not to a whole transaction: each acb_poll call sets a new
// deadline.
constexpr unsigned long ACB_POLL_JIFFIES = 20;  // 200 ms

// Values index state_names, so both lists must keep the same order.
enum acb_state : int { state_idle, state_address, state_command, state_repeat_start, state_quick, state_read, state_write };
const char *const state_names[] = {"idle", "address", "command", "repeat_start", "quick", "read", "write"};

// One controller and its transaction in progress. From address_byte on, and with state and result,
// the fields belong to the holder of iface_lock; ptr and len advance together as bytes move.
struct acb_iface {
  struct acb_iface *next;
  struct i2c_adapter adapter;
  unsigned long base;
  struct mutex iface_lock;
  int state;
  int result;
  u8 address_byte;
  u8 command;
  u8 *ptr;
  // Set by errors that leave the controller unusable; acb_smbus then resets it once the state is
  // idle.
  bool needs_reset;
  int len;
};

// Controllers created without a parent device.
struct acb_iface *scx200_acb_list;
// Guards the list head and the next links. It is separate from each controller's own lock.
DEFINE_MUTEX(scx200_acb_list_mutex);

u8 acb_in(struct acb_iface *iface, u16 reg) { return scx200_acb_io->in8((u16)(iface->base + reg)); }
void acb_out(struct acb_iface *iface, u8 value, u16 reg) { scx200_acb_io->out8(value, (u16)(iface->base + reg)); }
void acb_set(struct acb_iface *iface, u16 reg, u8 bits) { acb_out(iface, (u8)(acb_in(iface, reg) | bits), reg); }
void acb_clear(struct acb_iface *iface, u16 reg, u8 bits) { acb_out(iface, (u8)(acb_in(iface, reg) & ~bits), reg); }

// Takes one step for one status value. Errors come first, then a refused byte, and only then the
// action of the current state; the transaction is over when the state returns to idle with result
// set.
void acb_machine(struct acb_iface *iface, u8 status) {
  const char *error = nullptr;
  if (status & ACB_BER)
    error = "bus error";
  else if (!(status & ACB_MASTER))
    error = "not master";
  if (error) {
    dev_err(&iface->adapter.dev, "%s in state %s (addr=0x%02x, len=%d, status=0x%02x)\n", error,
            state_names[iface->state], iface->address_byte, iface->len, status);
    iface->state = state_idle;
    iface->result = -EIO;
    iface->needs_reset = true;
    return;
  }
  // No acknowledge is an ordinary outcome, for example when no device has the address. It ends
  // with a STOP and cleared status bits, without a full reset.
  if (status & ACB_NEGACK) {
    iface->state = state_idle;
    iface->result = -ENXIO;
    acb_set(iface, ACB_CTRL1, ACB_STOP);
    acb_out(iface, ACB_STASTR | ACB_NEGACK, ACB_STATUS);
    acb_out(iface, 0, ACB_STATUS);
    return;
  }
  bool reading = iface->address_byte & 1;
  switch (iface->state) {
    case state_idle:
      dev_warn(&iface->adapter.dev, "interrupt in idle state\n");
      break;
    case state_address:
      // The command always goes first, with the write bit.
      acb_out(iface, (u8)(iface->address_byte & ~1), ACB_DATA);
      iface->state = state_command;
      break;
    case state_command:
      acb_out(iface, iface->command, ACB_DATA);
      // Only now do the directions part: a read needs a second START to turn the bus around, while
      // a write carries on with its data.
      iface->state = reading ? state_repeat_start : state_write;
      break;
    case state_repeat_start:
      // The START must be requested before the fallthrough loads the address again, this time with
      // the read bit.
      acb_set(iface, ACB_CTRL1, ACB_START);
      [[fallthrough]];
    case state_quick:
      if (reading) {
        // ACB_ACK is set when the coming byte is the last, so that it is refused. A one-byte read
        // has to arrange this before the address goes out.
        if (iface->len == 1)
          acb_set(iface, ACB_CTRL1, ACB_ACK);
        else
          acb_clear(iface, ACB_CTRL1, ACB_ACK);
        acb_out(iface, iface->address_byte, ACB_DATA);
        iface->state = state_read;
      } else {
        acb_out(iface, iface->address_byte, ACB_DATA);
        iface->state = state_write;
      }
      break;
    case state_read:
      // Again one byte ahead: with two bytes left, the one read now is followed by the last. For
      // len 3 the bit is clear, at 2 it is set, and at 1 the transfer ends.
      if (iface->len == 2)
        acb_set(iface, ACB_CTRL1, ACB_ACK);
      else
        acb_clear(iface, ACB_CTRL1, ACB_ACK);
      // For the last byte, STOP is requested before the data register is read. The state is
      // already idle then, but the byte is still stored below.
      if (iface->len == 1) {
        iface->result = 0;
        iface->state = state_idle;
        acb_set(iface, ACB_CTRL1, ACB_STOP);
      }
      *iface->ptr++ = acb_in(iface, ACB_DATA);
      iface->len--;
      break;
    case state_write:
      // Reached once the last byte has been acknowledged. A quick command starts with len 0 and
      // stops here right after its address.
      if (iface->len == 0) {
        iface->result = 0;
        iface->state = state_idle;
        acb_set(iface, ACB_CTRL1, ACB_STOP);
        break;
      }
      acb_out(iface, *iface->ptr++, ACB_DATA);
      iface->len--;
      break;
  }
}

// Waits for one event and passes it on. The loop in acb_smbus always ends, because a timeout
// forces the state to idle as well.
void acb_poll(struct acb_iface *iface) {
  unsigned long deadline = jiffies + ACB_POLL_JIFFIES;
  for (;;) {
    u8 status = acb_in(iface, ACB_STATUS);
    // The status is written back as 0 on every pass; the decision uses the copy read just before.
    acb_out(iface, 0, ACB_STATUS);
    if (status & (ACB_SDAST | ACB_BER | ACB_NEGACK)) {
      acb_machine(iface, status);
      return;
    }
    if (time_after(jiffies, deadline)) break;
    cpu_relax();
    _cond_resched();
  }
  dev_err(&iface->adapter.dev, "timeout in state %s\n", state_names[iface->state]);
  iface->state = state_idle;
  iface->result = -EIO;
  iface->needs_reset = true;
}

// Brings the controller to a known, enabled state. It runs after a successful probe and after each
// transaction that set needs_reset.
void acb_reset(struct acb_iface *iface) {
  acb_out(iface, ACB_FREQ, ACB_CTRL2);  // frequency field, controller disabled
  acb_out(iface, 0, ACB_CTRL1);         // polling, no interrupts
  acb_out(iface, 0, ACB_OWN_ADDR);
  acb_set(iface, ACB_CTRL2, ACB_ENABLE);
  acb_clear(iface, ACB_CTRL1, ACB_STASTRE | ACB_NMINTE);
  // A STOP releases a bus left in mid-transfer; the error bits and the busy flag are cleared after
  // it.
  acb_set(iface, ACB_CTRL1, ACB_STOP);
  acb_out(iface, ACB_BER | ACB_NEGACK | ACB_STASTR, ACB_STATUS);
  acb_set(iface, ACB_CTRL_STATUS, ACB_BB);
}

// Checks the request and picks the buffer without the lock, then runs the state machine under
// iface_lock until it is idle. Returns 0 or a negative error.
int acb_smbus(struct i2c_adapter *adap, u16 address, unsigned short, char direction, u8 command, int kind,
              union smbus_data *data) {
  struct acb_iface *iface = (struct acb_iface *)dev_get_drvdata(&adap->dev);
  int len;
  u8 *buffer;
  u8 word[2] = {};
  switch (kind) {
    case SMBUS_PROTO_QUICK:
      // A quick read has no buffer, while state_read stores a byte through ptr, so it is refused
      // here.
      if (direction == SMBUS_READ) return -EINVAL;
      len = 0;
      buffer = nullptr;
      break;
    case SMBUS_PROTO_BYTE:
      len = 1;
      // A plain byte write has no separate command: the command byte itself is the data sent.
      buffer = direction == SMBUS_READ ? &data->byte_value : &command;
      break;
    case SMBUS_PROTO_BYTE_DATA:
      len = 1;
      buffer = &data->byte_value;
      break;
    case SMBUS_PROTO_WORD_DATA:
      len = 2;
      // 0x1234 goes out as 0x34, then 0x12. For reads this array is the receive buffer and is
      // overwritten.
      word[0] = (u8)data->word_value;  // low byte first
      word[1] = (u8)(data->word_value >> 8);
      buffer = word;
      break;
    case SMBUS_PROTO_I2C_BLOCK:
      len = data->block[0];
      // Length 0 must not reach state_read, which ends only when len is exactly 1. The upper limit
      // keeps the transfer within the block buffer.
      if (len == 0 || len > SMBUS_BLOCK_MAX) return -EINVAL;
      buffer = &data->block[1];
      break;
    default:
      return -EINVAL;
  }

  mutex_lock(&iface->iface_lock);
  iface->address_byte = (u8)((address << 1) | (direction == SMBUS_READ ? 1 : 0));
  iface->command = command;
  iface->ptr = buffer;
  iface->len = len;
  // A placeholder until the state machine sets the real outcome.
  iface->result = -EINVAL;
  iface->needs_reset = false;
  acb_set(iface, ACB_CTRL1, ACB_START);
  // Quick and byte transfers start with the address in its final direction; the others send
  // address and command as a write first.
  iface->state = (kind == SMBUS_PROTO_QUICK || kind == SMBUS_PROTO_BYTE) ? state_quick : state_address;
  while (iface->state != state_idle) acb_poll(iface);
  // The reset happens before the lock is released, so the next transaction finds a working
  // controller.
  if (iface->needs_reset) acb_reset(iface);
  int ret = iface->result;
  mutex_unlock(&iface->iface_lock);
  // Done only on success, so a failed read leaves the caller's word unchanged: bytes 0x34, 0x12
  // become 0x1234.
  if (ret == 0 && kind == SMBUS_PROTO_WORD_DATA && direction == SMBUS_READ) data->word_value = (u16)(word[0] | word[1] << 8);
  return ret;
}

u32 acb_capabilities(struct i2c_adapter *) {
  return I2C_CAP_QUICK | I2C_CAP_READ_BYTE | I2C_CAP_WRITE_BYTE | I2C_CAP_READ_BYTE_DATA |
         I2C_CAP_WRITE_BYTE_DATA | I2C_CAP_READ_WORD_DATA | I2C_CAP_WRITE_WORD_DATA | I2C_CAP_READ_I2C_BLOCK |
         I2C_CAP_WRITE_I2C_BLOCK;
}

const struct i2c_transfer_ops acb_ops = {
    .smbus = acb_smbus,
    .capabilities = acb_capabilities,
};

// 0 when a controller answers at the base, else -ENXIO.
int acb_probe(struct acb_iface *iface) {
  // Writing only the frequency field also leaves the controller disabled, which the next check
  // relies on.
  acb_out(iface, ACB_FREQ, ACB_CTRL2);
  if (acb_in(iface, ACB_CTRL2) != ACB_FREQ) return -ENXIO;
  // A disabled controller ignores its control register.
  acb_out(iface, ACB_NMINTE, ACB_CTRL1);
  if (acb_in(iface, ACB_CTRL1) != 0) return -ENXIO;
  acb_set(iface, ACB_CTRL2, ACB_ENABLE);
  // Once enabled, the same bit must stick. acb_reset clears it again afterwards.
  acb_set(iface, ACB_CTRL1, ACB_NMINTE);
  if (!(acb_in(iface, ACB_CTRL1) & ACB_NMINTE)) return -ENXIO;
  return 0;
}

// Returns a registered controller, or null with the port range and memory released. Only
// controllers without a parent join the list; one with a parent is kept by its platform device.
struct acb_iface *acb_create(const char *text, unsigned long base, int index, struct device *parent) {
  struct acb_iface *iface = (struct acb_iface *)kzalloc(sizeof(*iface), GFP_KERNEL);
  if (!iface) return nullptr;
  struct i2c_adapter *adapter = &iface->adapter;
  snprintf(adapter->name, sizeof(adapter->name), "%s ACB%d", text, index);
  adapter->owner = nullptr;
  adapter->xfer_ops = &acb_ops;
  adapter->class_ = I2C_CLASS_HWMON_BIT | 0x80;
  adapter->dev.parent = parent;
  // acb_smbus finds its controller through this pointer, so it has to be set before the adapter is
  // registered.
  dev_set_drvdata(&adapter->dev, iface);
  __mutex_init(&iface->iface_lock, "&iface->mutex", nullptr);

  // The ports are claimed before the probe touches them. On failure only the memory is to be
  // freed, hence no jump to fail.
  if (!request_region(base, ACB_PORTS, adapter->name)) {
    pr_err("scx200_acb: can't allocate io 0x%lx-0x%lx\n", base, base + ACB_PORTS - 1);
    kfree(iface);
    return nullptr;
  }
  iface->base = base;
  if (acb_probe(iface)) {
    pr_warn("scx200_acb: probe failed\n");
    goto fail;
  }
  acb_reset(iface);
  if (i2c_add_adapter(adapter) < 0) {
    pr_err("scx200_acb: failed to register\n");
    goto fail;
  }
  if (!parent) {
    mutex_lock(&scx200_acb_list_mutex);
    iface->next = scx200_acb_list;
    scx200_acb_list = iface;
    mutex_unlock(&scx200_acb_list_mutex);
  }
  return iface;
fail:
  release_region(base, ACB_PORTS);
  kfree(iface);
  return nullptr;
}

// The adapter goes first, so that no transfer can reach the ports or the memory being released.
void acb_destroy(struct acb_iface *iface) {
  i2c_del_adapter(&iface->adapter);
  release_region(iface->base, ACB_PORTS);
  kfree(iface);
}

int scx200_acb_pdev_probe(struct platform_device *pdev) {
  struct resource *res = platform_get_resource(pdev, IORESOURCE_IO, 0);
  if (!res) {
    dev_err(&pdev->dev, "can't fetch device resource info\n");
    return -ENODEV;
  }
  struct acb_iface *iface = acb_create("CS5535", (unsigned long)res->start, 0, &pdev->dev);
  // acb_create gives no reason for a failure, so busy ports, a failed probe and lack of memory all
  // become -EIO.
  if (!iface) return -EIO;
  dev_info(&pdev->dev, "SCx200 device '%s' registered\n", iface->adapter.name);
  platform_set_drvdata(pdev, iface);
  return 0;
}

int scx200_acb_pdev_remove(struct platform_device *pdev) {
  acb_destroy((struct acb_iface *)platform_get_drvdata(pdev));
  return 0;
}

struct platform_driver scx200_pci_driver = {
    .probe = scx200_acb_pdev_probe,
    .remove = scx200_acb_pdev_remove,
    .driver = {.name = "cs5535-smb"},
};
// Remembers a successful registration, so that cleanup unregisters the driver only when there is
// something to undo.
bool platform_driver_registered;

const struct pci_id_entry scx200_bridges[] = {
    PCI_DEVICE_ID_ENTRY(0x100b, 0x0500),  // SCx200 bridge
    PCI_DEVICE_ID_ENTRY(0x100b, 0x0510),  // SC1100 bridge
    {},
};

}  // namespace

// A base that fails is simply skipped. The platform driver is registered only when the list ends
// up empty, which includes a bridge being present but no controller answering.
int scx200_acb_init(void) {
  if (pci_dev_present(scx200_bridges)) {
    for (int i = 0; i < 4; i++)
      if (scx200_acb_base[i] > 0) acb_create("SCx200", (unsigned long)scx200_acb_base[i], i, nullptr);
  }
  mutex_lock(&scx200_acb_list_mutex);
  bool any = scx200_acb_list != nullptr;
  mutex_unlock(&scx200_acb_list_mutex);
  if (any) return 0;
  int ret = platform_driver_register(&scx200_pci_driver);
  platform_driver_registered = ret == 0;
  return ret;
}

void scx200_acb_cleanup(void) {
  if (platform_driver_registered) platform_driver_unregister(&scx200_pci_driver);
  platform_driver_registered = false;
  mutex_lock(&scx200_acb_list_mutex);
  while (struct acb_iface *iface = scx200_acb_list) {
    // Each controller is unlinked under the lock and destroyed outside it, so removing the adapter
    // does not hold up the list. The head is read afresh on every turn.
    scx200_acb_list = iface->next;
    mutex_unlock(&scx200_acb_list_mutex);
    acb_destroy(iface);
    mutex_lock(&scx200_acb_list_mutex);
  }
  mutex_unlock(&scx200_acb_list_mutex);
}

device_initcall(scx200_acb_init);
