// SMBus transactions: the adapter's native routine with retries, or the
// same transaction built from one or two I2C messages, with the packet
// error code added and checked; and the convenience calls on a client.
#include "nolvo/kernel.h"
#include "nolvo/i2c.h"
#include "nolvo/slab.h"
#include "nolvo/errno.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"

// The SMBus packet error code: CRC-8, polynomial x^8 + x^2 + x + 1, bitwise.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count) {
  // The caller's crc is the seed, so a checksum can run over several buffers: pass 0 first, then
  // the previous result. A count of 0 returns the seed unchanged.
  for (size_t i = 0; i < count; i++) {
    u16 value = (u16)((crc ^ p[i]) << 8);
    for (int bit = 0; bit < 8; bit++) {
      // 0x8380 is the nine-bit polynomial 0x107 shifted left by 7, lining its top bit up with bit
      // 15. After eight rounds the remainder sits in the high byte: seed 0 and byte 0x01 give
      // 0x07.
      if (value & 0x8000) value ^= 0x8380;
      value = (u16)(value << 1);
    }
    crc = (u8)(value >> 8);
  }
  return crc;
}

namespace {

// The address byte as sent on the wire, which the PEC must cover although it is in no data buffer.
// A read from 0x4c gives 0x99, a write 0x98.
u8 msg_address_byte(const struct i2c_message *msg) {
  return (u8)((msg->address << 1) | ((msg->flags & I2C_MF_READ) ? 1 : 0));
}

// The PEC of one message: its address byte, then its data.
u8 i2c_smbus_pec_of_message(u8 crc, const struct i2c_message *msg) {
  u8 addr = msg_address_byte(msg);
  crc = i2c_smbus_pec(crc, &addr, 1);
  return i2c_smbus_pec(crc, msg->data, msg->length);
}

// Moves a message to a zeroed heap buffer and marks it with I2C_MF_DMA_SAFE, which also tells the
// emulation's cleanup to free it. Callers must fill in the data afterwards, through msg->data. The
// sizes leave room for count, data and PEC on a read, and for the command as well on a write.
void use_dma_safe_buffer(struct i2c_message *msg, u8 command) {
  bool read = msg->flags & I2C_MF_READ;
  auto *buf = static_cast<u8 *>(kzalloc(read ? SMBUS_BLOCK_MAX + 2 : SMBUS_BLOCK_MAX + 3, GFP_KERNEL));
  if (!buf) return;  // the local buffer serves
  // A zero command needs no store, as the buffer is already zeroed.
  if (command) buf[0] = command;
  msg->data = buf;
  msg->flags |= I2C_MF_DMA_SAFE;
}

// Builds the transaction in msg[0], the write that starts with the command, and msg[1], the read
// that follows it; most writes use msg[0] alone. The switch sets lengths and data, then the PEC is
// added, the messages are sent, the PEC is checked and the result is unpacked into data. Returns 0
// or a negative error.
int i2c_smbus_emulate(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command,
                      int kind, union smbus_data *data) {
  u8 buf0[SMBUS_BLOCK_MAX + 3];
  u8 buf1[SMBUS_BLOCK_MAX + 2];
  int nmsgs = direction == SMBUS_READ ? 2 : 1;
  struct i2c_message msg[2] = {{address, flags, 1, buf0}, {address, (u16)(flags | I2C_MF_READ), 0, buf1}};
  bool wants_pec = (flags & I2C_CF_PEC) && kind != SMBUS_PROTO_QUICK && kind != SMBUS_PROTO_I2C_BLOCK;
  buf0[0] = command;
  int status = 0;
  switch (kind) {
    case SMBUS_PROTO_QUICK:
      // No data byte is sent: the read/write bit of the address byte is the whole message.
      msg[0].length = 0;
      msg[0].flags = (u16)(flags | (direction == SMBUS_READ ? I2C_MF_READ : 0));
      nmsgs = 1;
      break;
    case SMBUS_PROTO_BYTE:
      // A receive byte has no command phase, so the only message is a read into buf0. For a write
      // the command is itself the byte sent, and data is not touched.
      if (direction == SMBUS_READ) {
        msg[0].flags = (u16)(flags | I2C_MF_READ);
        nmsgs = 1;
      }
      break;
    case SMBUS_PROTO_BYTE_DATA:
      if (direction == SMBUS_READ) {
        msg[1].length = 1;
      } else {
        msg[0].length = 2;
        buf0[1] = data->byte_value;
      }
      break;
    case SMBUS_PROTO_WORD_DATA:
      if (direction == SMBUS_READ) {
        msg[1].length = 2;
      } else {
        msg[0].length = 3;
        // Words travel low byte first: 0x1234 is sent as 0x34, 0x12.
        buf0[1] = (u8)(data->word_value & 0xff);
        buf0[2] = (u8)(data->word_value >> 8);
      }
      break;
    case SMBUS_PROTO_PROC_CALL:
      nmsgs = 2;
      // The caller's direction is overridden so that the unpacking below stores the reply.
      direction = SMBUS_READ;
      msg[0].length = 3;
      msg[1].length = 2;
      buf0[1] = (u8)(data->word_value & 0xff);
      buf0[2] = (u8)(data->word_value >> 8);
      break;
    case SMBUS_PROTO_BLOCK_DATA:
    case SMBUS_PROTO_BLOCK_PROC_CALL:
      if (kind == SMBUS_PROTO_BLOCK_PROC_CALL) {
        if (data->block[0] > SMBUS_BLOCK_MAX) {
          dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
          // No heap buffer exists yet, so a plain return leaks nothing.
          return -EINVAL;
        }
        nmsgs = 2;
        direction = SMBUS_READ;
      }
      if (direction == SMBUS_READ) {
        // The device decides the count, so only the count byte is requested here. The code below
        // relies on the adapter adding the received count to msg[1].length.
        msg[1].flags |= I2C_MF_LEN_FIRST;
        msg[1].length = 1;
        use_dma_safe_buffer(&msg[1], 0);
      }
      if (kind == SMBUS_PROTO_BLOCK_PROC_CALL || direction == SMBUS_WRITE) {
        // Command and count byte come on top of the data. Only a plain block write can fail the
        // next check, as a block process call was checked above.
        msg[0].length = (u16)(data->block[0] + 2);
        if (msg[0].length > SMBUS_BLOCK_MAX + 2) {
          dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
          status = -EINVAL;
          goto cleanup;
        }
        use_dma_safe_buffer(&msg[0], command);
        // The copy starts at block[0], so the count goes out ahead of the data.
        memcpy(msg[0].data + 1, data->block, (size_t)data->block[0] + 1);
      }
      break;
    case SMBUS_PROTO_I2C_BLOCK:
      if (data->block[0] > SMBUS_BLOCK_MAX) {
        dev_err(&adap->dev, "Invalid block %s size %d\n", direction == SMBUS_READ ? "read" : "write",
                data->block[0]);
        return -EINVAL;
      }
      if (direction == SMBUS_READ) {
        msg[1].length = data->block[0];
        use_dma_safe_buffer(&msg[1], 0);
      } else {
        msg[0].length = (u16)(data->block[0] + 1);
        use_dma_safe_buffer(&msg[0], command);
        // Unlike the SMBus block write, no count goes on the wire, so the copy skips block[0].
        memcpy(msg[0].data + 1, data->block + 1, data->block[0]);
      }
      break;
    default:
      dev_err(&adap->dev, "Unsupported transaction %d\n", kind);
      return -EOPNOTSUPP;
  }

  {
    u8 partial_pec = 0;
    bool pec_read = false;
    if (wants_pec) {
      if (!(msg[0].flags & I2C_MF_READ)) {
        if (nmsgs == 1) {
          // The PEC goes just past the data and must be computed before length grows, or it would
          // cover itself.
          msg[0].data[msg[0].length] = i2c_smbus_pec_of_message(0, &msg[0]);
          msg[0].length++;
        } else {
          // With a read to follow, the write carries no PEC of its own. Its checksum seeds that of
          // the read, so the device's PEC covers both messages.
          partial_pec = i2c_smbus_pec_of_message(0, &msg[0]);
        }
      }
      if (msg[nmsgs - 1].flags & I2C_MF_READ) {
        // Asks for one byte more, the PEC the device sends last.
        msg[nmsgs - 1].length++;
        pec_read = true;
      }
    }
    status = __i2c_transfer(adap, msg, nmsgs);
    if (status < 0) goto cleanup;
    // A non-negative status is the number of messages completed; fewer than asked is a failure.
    if (status != nmsgs) {
      status = -EIO;
      goto cleanup;
    }
    status = 0;
    if (pec_read) {
      struct i2c_message *last = &msg[nmsgs - 1];
      // Takes the PEC off the length again, so that the checksum covers data only. For a word,
      // length goes from 3 to 2 and data[2] is the PEC.
      last->length--;
      u8 received = last->data[last->length];
      u8 expected = i2c_smbus_pec_of_message(partial_pec, last);
      if (received != expected) {
        dev_printk(KERN_DEBUG, &adap->dev, "Bad PEC 0x%02x vs. 0x%02x\n", received, expected);
        status = -EBADMSG;
        goto cleanup;
      }
    }
    if (direction == SMBUS_READ) {
      switch (kind) {
        case SMBUS_PROTO_BYTE:
          data->byte_value = msg[0].data[0];
          break;
        case SMBUS_PROTO_BYTE_DATA:
          data->byte_value = msg[1].data[0];
          break;
        case SMBUS_PROTO_WORD_DATA:
        case SMBUS_PROTO_PROC_CALL:
          data->word_value = (u16)(msg[1].data[0] | (msg[1].data[1] << 8));
          break;
        case SMBUS_PROTO_I2C_BLOCK:
          memcpy(data->block + 1, msg[1].data, data->block[0]);
          break;
        case SMBUS_PROTO_BLOCK_DATA:
        case SMBUS_PROTO_BLOCK_PROC_CALL:
          // The count comes from the device and sizes the copy below, so it must be checked before
          // data->block is written.
          if (msg[1].data[0] > SMBUS_BLOCK_MAX) {
            dev_err(&adap->dev, "Invalid block size returned: %d\n", msg[1].data[0]);
            status = -EPROTO;
            goto cleanup;
          }
          memcpy(data->block, msg[1].data, (size_t)msg[1].data[0] + 1);
          break;
      }
    }
  }

cleanup:
  // Only buffers from use_dma_safe_buffer carry the flag; the others are on the stack and must not
  // be freed.
  for (auto &m : msg)
    if (m.flags & I2C_MF_DMA_SAFE) kfree(m.data);
  return status;
}

}  // namespace

// Does the transfer without taking the bus lock; i2c_smbus_xfer is the variant that takes it.
int __i2c_smbus_xfer(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command,
                     int kind, union smbus_data *data) {
  if (i2c_check_suspended(adap)) return -ESHUTDOWN;
  // The flags end up in the message flags of the emulation, so other client bits are dropped here.
  flags &= I2C_CF_PEC | I2C_CF_TENBIT | I2C_CF_SCCB;
  const struct i2c_transfer_ops *ops = adap->xfer_ops;
  auto native = ops->smbus;
  // In atomic mode the atomic native routine is preferred. With only an atomic transfer, native is
  // cleared to force the emulation; with neither, the ordinary routine stays.
  if (i2c_in_atomic_mode()) {
    if (ops->smbus_atomic)
      native = ops->smbus_atomic;
    else if (ops->transfer_atomic)
      native = nullptr;
  }
  if (native) {
    unsigned long start = jiffies;
    int res = 0;
    // Only -EAGAIN is retried, for at most retries + 1 attempts, and no longer once the adapter's
    // timeout has passed.
    for (int attempt = 0; attempt <= adap->retries; attempt++) {
      res = native(adap, address, flags, direction, command, kind, data);
      if (res != -EAGAIN) break;
      if (time_after(jiffies, start + (unsigned long)adap->timeout)) break;
    }
    // An unsupported transaction falls through to the emulation only if the adapter can transfer
    // plain messages.
    if (res != -EOPNOTSUPP || !ops->transfer) return res;
  }
  return i2c_smbus_emulate(adap, address, flags, direction, command, kind, data);
}

int i2c_smbus_xfer(struct i2c_adapter *adap, u16 address, unsigned short flags, char direction, u8 command,
                   int kind, union smbus_data *data) {
  int res = __i2c_lock_bus_helper(adap);
  if (res) return res;
  res = __i2c_smbus_xfer(adap, address, flags, direction, command, kind, data);
  i2c_unlock_bus(adap, I2C_LOCKF_SEGMENT);
  return res;
}

// ---- convenience calls ----------------------------------------------------------------------------

static s32 client_xfer(const struct i2c_client *c, char direction, u8 command, int kind, union smbus_data *data) {
  return i2c_smbus_xfer(c->adapter, c->address, c->flags, direction, command, kind, data);
}

s32 i2c_smbus_read_byte(const struct i2c_client *client) {
  union smbus_data data;
  s32 st = client_xfer(client, SMBUS_READ, 0, SMBUS_PROTO_BYTE, &data);
  return st < 0 ? st : data.byte_value;
}

s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value) {
  // The value travels as the command, so there is no data to pass.
  return client_xfer(client, SMBUS_WRITE, value, SMBUS_PROTO_BYTE, nullptr);
}

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command) {
  union smbus_data data;
  s32 st = client_xfer(client, SMBUS_READ, command, SMBUS_PROTO_BYTE_DATA, &data);
  return st < 0 ? st : data.byte_value;
}

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value) {
  union smbus_data data;
  data.byte_value = value;
  return client_xfer(client, SMBUS_WRITE, command, SMBUS_PROTO_BYTE_DATA, &data);
}

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command) {
  union smbus_data data;
  s32 st = client_xfer(client, SMBUS_READ, command, SMBUS_PROTO_WORD_DATA, &data);
  return st < 0 ? st : data.word_value;
}

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value) {
  union smbus_data data;
  data.word_value = value;
  return client_xfer(client, SMBUS_WRITE, command, SMBUS_PROTO_WORD_DATA, &data);
}

// The device chooses the count, so values needs room for SMBUS_BLOCK_MAX bytes. Returns the count,
// or a negative error with values untouched.
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values) {
  union smbus_data data;
  s32 st = client_xfer(client, SMBUS_READ, command, SMBUS_PROTO_BLOCK_DATA, &data);
  if (st) return st;
  memcpy(values, &data.block[1], data.block[0]);
  return data.block[0];
}

s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values) {
  union smbus_data data;
  // A longer request is cut short silently, and success returns 0, not the number of bytes
  // written.
  if (length > SMBUS_BLOCK_MAX) length = SMBUS_BLOCK_MAX;
  data.block[0] = length;
  memcpy(&data.block[1], values, length);
  return client_xfer(client, SMBUS_WRITE, command, SMBUS_PROTO_BLOCK_DATA, &data);
}

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values) {
  union smbus_data data;
  if (length > SMBUS_BLOCK_MAX) length = SMBUS_BLOCK_MAX;
  // For this protocol the count is an input: it tells the transfer how many bytes to read.
  data.block[0] = length;
  s32 st = client_xfer(client, SMBUS_READ, command, SMBUS_PROTO_I2C_BLOCK, &data);
  if (st < 0) return st;
  // The length asked for, whatever a native routine left in the count.
  memcpy(values, &data.block[1], length);
  return length;
}

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values) {
  union smbus_data data;
  if (length > SMBUS_BLOCK_MAX) length = SMBUS_BLOCK_MAX;
  data.block[0] = length;
  memcpy(data.block + 1, values, length);
  return client_xfer(client, SMBUS_WRITE, command, SMBUS_PROTO_I2C_BLOCK, &data);
}

// Falls back from a block read to words, then bytes, as the adapter's capabilities allow. Length 5
// at command 0x10 reads words at 0x10 and 0x12 and a byte at 0x14. This fits devices whose
// successive commands address successive bytes. An error midway leaves the earlier bytes in
// values.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const struct i2c_client *client, u8 command, u8 length, u8 *values) {
  struct i2c_adapter *adap = client->adapter;
  if (length > SMBUS_BLOCK_MAX) length = SMBUS_BLOCK_MAX;
  if (i2c_check_capabilities(adap, I2C_CAP_READ_I2C_BLOCK))
    return i2c_smbus_read_i2c_block_data(client, command, length, values);
  if (!i2c_check_capabilities(adap, I2C_CAP_READ_BYTE_DATA)) return -EOPNOTSUPP;
  u8 i = 0;
  if (i2c_check_capabilities(adap, I2C_CAP_READ_WORD_DATA)) {
    while (i + 2 <= length) {
      s32 st = i2c_smbus_read_word_data(client, (u8)(command + i));
      if (st < 0) return st;
      values[i] = (u8)(st & 0xff);
      values[i + 1] = (u8)(st >> 8);
      i = (u8)(i + 2);
    }
  }
  while (i < length) {
    s32 st = i2c_smbus_read_byte_data(client, (u8)(command + i));
    if (st < 0) return st;
    values[i] = (u8)st;
    i++;
  }
  return i;
}

// ---- device identity ------------------------------------------------------------------------------

int i2c_get_device_id(const struct i2c_client *client, struct i2c_identity *id) {
  struct i2c_adapter *adap = client->adapter;
  if (!i2c_check_capabilities(adap, I2C_CAP_READ_I2C_BLOCK)) return -EOPNOTSUPP;
  union smbus_data raw;
  raw.block[0] = 3;
  // 0x7c is the I2C bus's reserved device ID address; the client's own address, shifted as on the
  // wire, goes in the command. Hence the direct call, with no client flags.
  int ret = i2c_smbus_xfer(adap, 0x7c, 0, SMBUS_READ, (u8)(client->address << 1), SMBUS_PROTO_I2C_BLOCK, &raw);
  if (ret) return ret;
  // The three bytes pack 12 bits of manufacturer, 9 of part and 3 of revision: 0x12, 0x34, 0x56
  // give 0x123, 0x8a and 6.
  id->manufacturer = (u16)(raw.block[1] << 4 | raw.block[2] >> 4);
  id->part = (u16)((raw.block[2] & 0xf) << 5 | raw.block[3] >> 3);
  id->revision = raw.block[3] & 7;
  return 0;
}
