// The model adapter of the I2C suites.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "i2c_model.h"

namespace {

// Implements an I2C bus in memory. i2c_model_add() fills the ops table and registers the adapter;
// the core then calls model_transfer() with messages or, if a native routine was asked for,
// model_smbus() with single SMBus kinds. Both get from the embedded adapter back to its model, use
// up a scripted "again" answer first, look the target up by address and reach its registers
// through reg_read() and reg_write(), so a target's hooks work on either path. The counters and
// the message log are left for the suites to check.
struct i2c_model *model_of(struct i2c_adapter *adap) { return container_of(adap, struct i2c_model, adap); }

// This byte counts towards the PEC: for 0x4c a write gives 0x98 and a read 0x99.
u8 address_byte(const struct i2c_message *msg) {
  return (u8)((msg->address << 1) | ((msg->flags & I2C_MF_READ) ? 1 : 0));
}

u8 reg_read(struct i2c_model_target *t, u8 reg) { return t->read_reg ? t->read_reg(t, reg) : t->regs[reg]; }
void reg_write(struct i2c_model_target *t, u8 reg, u8 value) {
  if (t->write_reg)
    t->write_reg(t, reg, value);
  else
    t->regs[reg] = value;
}

int model_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int count) {
  struct i2c_model *m = model_of(adap);
  m->transfers++;
  // A positive count runs down, so 2 means two -EAGAIN answers before a call gets through; a
  // negative one does not run out. The call is already counted in transfers, but the log stays as
  // it was.
  if (m->again_left) {
    if (m->again_left > 0) m->again_left--;
    return -EAGAIN;
  }
  m->last_count = count;
  u8 pec = 0;
  for (int i = 0; i < count; i++) {
    struct i2c_message *msg = &msgs[i];
    struct i2c_model_target *t = i2c_model_target_at(m, msg->address);
    if (!t) return -ENXIO;  // no acknowledge
    u8 ab = address_byte(msg);
    pec = i2c_smbus_pec(pec, &ab, 1);
    if (msg->flags & I2C_MF_READ) {
      t->reads_seen++;
      if (msg->length == 0) t->quick_seen++;
      u16 len = msg->length;
      for (u16 j = 0; j < len; j++) {
        u8 v = reg_read(t, t->pointer++);
        // A block read starts with its count: a length of 1 and a first byte of 3 give 4 bytes in
        // all. A count above SMBUS_BLOCK_MAX leaves the length unchanged.
        if (j == 0 && (msg->flags & I2C_MF_LEN_FIRST) && v <= SMBUS_BLOCK_MAX) len = (u16)(len + v);
        // By now pec covers everything before this byte. A one-byte read keeps its data.
        if (t->append_pec && j == len - 1 && len > 1) v = (u8)(pec ^ (t->corrupt_pec ? 0x55 : 0));
        msg->data[j] = v;
        pec = i2c_smbus_pec(pec, &v, 1);
      }
      msg->length = len;
    } else {
      if (msg->length == 0) t->quick_seen++;
      for (u16 j = 0; j < msg->length; j++) {
        // The first byte only sets the pointer, so a one-byte write prepares the read that
        // follows.
        if (j == 0)
          t->pointer = msg->data[0];
        else
          reg_write(t, t->pointer++, msg->data[j]);
      }
      pec = i2c_smbus_pec(pec, msg->data, msg->length);
    }
    if (i < I2C_MODEL_LOG) {
      struct i2c_model_message *l = &m->log[i];
      l->address = msg->address;
      l->flags = msg->flags;
      l->length = msg->length;
      memcpy(l->data, msg->data, msg->length < sizeof(l->data) ? msg->length : sizeof(l->data));
    }
  }
  return count;
}

// Native byte-data and word-data transactions straight on the register file.
int model_smbus(struct i2c_adapter *adap, u16 address, unsigned short, char direction, u8 command, int kind,
                union smbus_data *data) {
  struct i2c_model *m = model_of(adap);
  m->native_calls++;
  if (m->again_left) {
    if (m->again_left > 0) m->again_left--;
    return -EAGAIN;
  }
  if (m->native_refused & (1u << kind)) return -EOPNOTSUPP;
  struct i2c_model_target *t = i2c_model_target_at(m, address);
  if (!t) return -ENXIO;
  switch (kind) {
    case SMBUS_PROTO_QUICK:
      t->quick_seen++;
      return 0;
    case SMBUS_PROTO_BYTE_DATA:
      if (direction == SMBUS_READ)
        data->byte_value = reg_read(t, command);
      else
        reg_write(t, command, data->byte_value);
      return 0;
    case SMBUS_PROTO_WORD_DATA:
      if (direction == SMBUS_READ) {
        // Low byte first: 0x34 at command and 0x12 after it read as 0x1234. Command 0xff wraps to
        // register 0 for the high byte.
        data->word_value = (u16)(reg_read(t, command) | reg_read(t, (u8)(command + 1)) << 8);
      } else {
        reg_write(t, command, (u8)data->word_value);
        reg_write(t, (u8)(command + 1), (u8)(data->word_value >> 8));
      }
      return 0;
    default:
      return -EOPNOTSUPP;
  }
}

u32 model_caps(struct i2c_adapter *adap) { return model_of(adap)->caps; }

}  // namespace

struct i2c_model_target *i2c_model_target_at(struct i2c_model *m, u16 address) {
  for (auto &t : m->targets)
    if (t.address && t.address == address) return &t;
  return nullptr;
}

int i2c_model_add(struct i2c_model *m, const char *name, int number, bool native, struct device *parent) {
  m->ops = {};
  m->ops.transfer = model_transfer;
  m->ops.smbus = native ? model_smbus : nullptr;
  m->ops.capabilities = model_caps;
  if (!m->caps) m->caps = I2C_CAP_I2C | 0x0fff0000u;  // plain I2C and every SMBus kind
  m->adap.xfer_ops = &m->ops;
  m->adap.number = number;
  m->adap.dev.parent = parent;
  strscpy(m->adap.name, name, sizeof(m->adap.name));
  return i2c_add_numbered_adapter(&m->adap);
}
