// Tests of SMBus transactions: the PEC, the messages emulation builds for
// each kind, PEC added and checked, block sizes, the fall-back from a
// native routine, and the emulated I2C-block read.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/string.h"
#include "i2c_model.h"

namespace {

struct i2c_model model;
struct i2c_client *client;

// A model at `number` with a target at 0x4c whose registers hold their own number plus 0x10.
int add_model(int number, bool native) {
  memset(&model, 0, sizeof(model));
  model.targets[0].address = 0x4c;
  for (int r = 0; r < 256; r++) model.targets[0].regs[r] = (u8)(r + 0x10);
  int res = i2c_model_add(&model, "smbus model", number, native);
  if (res) return res;
  struct i2c_board_record rec = {};
  strscpy(rec.type, "chip", sizeof(rec.type));
  rec.address = 0x4c;
  client = i2c_new_client_device(&model.adap, &rec);
  return IS_ERR(client) ? (int)PTR_ERR(client) : 0;
}

void t_pec(struct ktest *t) {
  static const struct {
    const char *text;
    u8 pec;
  } cases[] = {{"abc", 0x5f}, {"123456789", 0xf4}, {"", 0x00}};
  for (const auto &c : cases)
    KT_EXPECT_EQ(t, i2c_smbus_pec(0, reinterpret_cast<const u8 *>(c.text), strlen(c.text)), c.pec);
}

// The messages emulation sends for each kind.
void t_emulated_shapes(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(90, false), 0);
  static const struct {
    int kind;
    char direction;
    u8 command;
    u8 block0;  // block[0] or the byte written
    int count;
    u16 flags0, len0, flags1, len1;
    u8 first[3];  // the first bytes of message 0 (writes)
  } cases[] = {
      {SMBUS_PROTO_QUICK, SMBUS_WRITE, 0, 0, 1, 0, 0, 0, 0, {0}},
      {SMBUS_PROTO_QUICK, SMBUS_READ, 0, 0, 1, I2C_MF_READ, 0, 0, 0, {0}},
      {SMBUS_PROTO_BYTE, SMBUS_WRITE, 0x21, 0, 1, 0, 1, 0, 0, {0x21}},
      {SMBUS_PROTO_BYTE, SMBUS_READ, 0, 0, 1, I2C_MF_READ, 1, 0, 0, {0}},
      {SMBUS_PROTO_BYTE_DATA, SMBUS_WRITE, 0x22, 0x99, 1, 0, 2, 0, 0, {0x22, 0x99}},
      {SMBUS_PROTO_BYTE_DATA, SMBUS_READ, 0x22, 0, 2, 0, 1, I2C_MF_READ, 1, {0x22}},
      {SMBUS_PROTO_WORD_DATA, SMBUS_WRITE, 0x23, 0x34, 1, 0, 3, 0, 0, {0x23, 0x34, 0x12}},
      {SMBUS_PROTO_WORD_DATA, SMBUS_READ, 0x23, 0, 2, 0, 1, I2C_MF_READ, 2, {0x23}},
      {SMBUS_PROTO_PROC_CALL, SMBUS_WRITE, 0x24, 0x34, 2, 0, 3, I2C_MF_READ, 2, {0x24, 0x34, 0x12}},
      {SMBUS_PROTO_BLOCK_DATA, SMBUS_WRITE, 0x25, 3, 1, I2C_MF_DMA_SAFE, 5, 0, 0, {0x25, 3, 0xa0}},
      {SMBUS_PROTO_I2C_BLOCK, SMBUS_WRITE, 0x26, 3, 1, I2C_MF_DMA_SAFE, 4, 0, 0, {0x26, 0xa0, 0xa1}},
      {SMBUS_PROTO_I2C_BLOCK, SMBUS_READ, 0x26, 3, 2, 0, 1, I2C_MF_READ | I2C_MF_DMA_SAFE, 3, {0x26}},
  };
  for (const auto &c : cases) {
    union smbus_data data = {};
    if (c.kind == SMBUS_PROTO_WORD_DATA || c.kind == SMBUS_PROTO_PROC_CALL)
      data.word_value = (u16)(0x1200 | c.block0);
    else if (c.kind == SMBUS_PROTO_BLOCK_DATA || c.kind == SMBUS_PROTO_I2C_BLOCK) {
      data.block[0] = c.block0;
      for (int i = 1; i <= c.block0; i++) data.block[i] = (u8)(0x9f + i);
    } else {
      data.byte_value = c.block0;
    }
    memset(model.log, 0, sizeof(model.log));
    int r = i2c_smbus_xfer(&model.adap, 0x4c, 0, c.direction, c.command, c.kind, &data);
    if (!KT_EXPECT_EQ(t, r, 0)) ktest_note("kind %d direction %d", c.kind, c.direction);
    KT_EXPECT_EQ(t, model.last_count, c.count);
    KT_EXPECT_EQ(t, model.log[0].flags, c.flags0);
    KT_EXPECT_EQ(t, model.log[0].length, c.len0);
    if (!(c.flags0 & I2C_MF_READ)) KT_EXPECT_MEMEQ(t, model.log[0].data, c.first, c.len0 < 3 ? c.len0 : 3);
    if (c.count == 2) {
      KT_EXPECT_EQ(t, model.log[1].flags, c.flags1);
      KT_EXPECT_EQ(t, model.log[1].length, c.len1);
    }
  }
  // Results of reads: registers hold their number plus 0x10.
  KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(client, 0x30), 0x40);
  KT_EXPECT_EQ(t, i2c_smbus_read_word_data(client, 0x30), 0x4140);
  KT_EXPECT_EQ(t, i2c_smbus_read_byte(client), 0x42);  // the pointer moved on
  u8 vals[4];
  KT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(client, 0x50, 4, vals), 4);
  const u8 want[4] = {0x60, 0x61, 0x62, 0x63};
  KT_EXPECT_MEMEQ(t, vals, want, 4);
  KT_EXPECT_EQ(t, i2c_smbus_write_word_data(client, 0x60, 0xbeef), 0);
  KT_EXPECT_EQ(t, model.targets[0].regs[0x60], 0xefu);
  KT_EXPECT_EQ(t, model.targets[0].regs[0x61], 0xbeu);
  i2c_del_adapter(&model.adap);
}

void t_block_sizes(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(91, false), 0);
  u8 values[40];
  for (int i = 0; i < 40; i++) values[i] = (u8)i;
  {
    union smbus_data data = {};
    data.block[0] = 33;
    ktest_capture_buffer<512> cap;
    cap.start();
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&model.adap, 0x4c, 0, SMBUS_WRITE, 1, SMBUS_PROTO_BLOCK_DATA, &data), -EINVAL);
    KT_EXPECT_EQ(t, i2c_smbus_xfer(&model.adap, 0x4c, 0, SMBUS_READ, 1, SMBUS_PROTO_I2C_BLOCK, &data), -EINVAL);
    cap.stop();
    KT_EXPECT_TRUE(t, cap.has("Invalid block write size 33"));
    KT_EXPECT_TRUE(t, cap.has("Invalid block read size 33"));
  }
  // Length 40 is cut to 32: command, count and 32 bytes.
  KT_EXPECT_EQ(t, i2c_smbus_write_block_data(client, 0x80, 40, values), 0);
  KT_EXPECT_EQ(t, model.log[0].length, 34u);
  KT_EXPECT_EQ(t, model.log[0].data[1], 32u);
  // With PEC the same block gets one more byte, the PEC of the message.
  client->flags |= I2C_CF_PEC;
  KT_EXPECT_EQ(t, i2c_smbus_write_block_data(client, 0x80, 32, values), 0);
  KT_EXPECT_EQ(t, model.log[0].length, 35u);
  u8 addr = 0x4c << 1;
  u8 pec = i2c_smbus_pec(i2c_smbus_pec(0, &addr, 1), model.log[0].data, 34);
  KT_EXPECT_EQ(t, model.log[0].data[34], pec);
  client->flags &= (u16)~I2C_CF_PEC;
  // A block read whose count is 40 is refused.
  model.targets[0].regs[0xc0] = 40;
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_smbus_read_block_data(client, 0xc0, values), -EPROTO);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Invalid block size returned: 40"));
  model.targets[0].regs[0xc0] = 3;
  KT_EXPECT_EQ(t, i2c_smbus_read_block_data(client, 0xc0, values), 3);
  KT_EXPECT_EQ(t, values[0], 0xd1u);
  i2c_del_adapter(&model.adap);
}

void t_pec_checked(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(92, false), 0);
  client->flags |= I2C_CF_PEC;
  struct i2c_model_target *tg = &model.targets[0];
  tg->append_pec = true;
  static const struct {
    bool corrupt;
    int result;
  } cases[] = {{false, 0x45}, {true, -EBADMSG}};
  for (const auto &c : cases) {
    tg->corrupt_pec = c.corrupt;
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(client, 0x35), c.result);
    KT_EXPECT_EQ(t, model.log[1].length, 2u);  // the data byte and the PEC
  }
  // A word read and a block read with their PEC.
  tg->corrupt_pec = false;
  KT_EXPECT_EQ(t, i2c_smbus_read_word_data(client, 0x35), 0x4645);
  tg->regs[0x90] = 2;
  u8 values[34];
  KT_EXPECT_EQ(t, i2c_smbus_read_block_data(client, 0x90, values), 2);
  KT_EXPECT_EQ(t, values[0], 0xa1u);
  // A written byte carries its PEC; I2C block transfers never do.
  KT_EXPECT_EQ(t, i2c_smbus_write_byte_data(client, 0x40, 0x77), 0);
  KT_EXPECT_EQ(t, model.log[0].length, 3u);
  KT_EXPECT_EQ(t, i2c_smbus_write_i2c_block_data(client, 0x40, 2, values), 0);
  KT_EXPECT_EQ(t, model.log[0].length, 3u);
  i2c_del_adapter(&model.adap);
}

void t_native_and_fallback(struct ktest *t) {
  KT_ASSERT_EQ(t, add_model(93, true), 0);
  model.native_refused = 1u << SMBUS_PROTO_BYTE;
  model.transfers = 0;
  model.native_calls = 0;
  KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(client, 0x31), 0x41);  // native
  KT_EXPECT_EQ(t, model.native_calls, 1u);
  KT_EXPECT_EQ(t, model.transfers, 0u);
  KT_EXPECT_EQ(t, i2c_smbus_write_byte(client, 0x31), 0);  // refused natively: emulated
  KT_EXPECT_EQ(t, model.native_calls, 2u);
  KT_EXPECT_EQ(t, model.transfers, 1u);
  // Native "again" answers are retried like transfers.
  model.adap.retries = 2;
  model.again_left = 2;
  model.native_calls = 0;
  KT_EXPECT_EQ(t, i2c_smbus_read_word_data(client, 0x31), 0x4241);
  KT_EXPECT_EQ(t, model.native_calls, 3u);
  model.again_left = -1;
  KT_EXPECT_EQ(t, i2c_smbus_read_word_data(client, 0x31), -EAGAIN);
  model.again_left = 0;
  model.adap.retries = 0;
  // The emulated I2C-block read: two word reads and one byte read for five bytes.
  model.caps = I2C_CAP_I2C | I2C_CAP_READ_BYTE_DATA | I2C_CAP_READ_WORD_DATA;
  model.native_calls = 0;
  u8 values[5];
  KT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data_or_emulated(client, 0x70, 5, values), 5);
  KT_EXPECT_EQ(t, model.native_calls, 3u);
  const u8 want[5] = {0x80, 0x81, 0x82, 0x83, 0x84};
  KT_EXPECT_MEMEQ(t, values, want, 5);
  model.caps = I2C_CAP_I2C;
  KT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data_or_emulated(client, 0x70, 5, values), -EOPNOTSUPP);
  model.caps = I2C_CAP_I2C | 0x0fff0000u;
  // An I2C-block read gives the caller the length it asked for, whatever
  // count a native routine leaves in the block.
  model.ops.smbus = [](struct i2c_adapter *, u16, unsigned short, char, u8, int kind, union smbus_data *d) {
    if (kind != SMBUS_PROTO_I2C_BLOCK) return -EOPNOTSUPP;
    for (int i = 1; i <= SMBUS_BLOCK_MAX; i++) d->block[i] = (u8)(0xa0 + i);
    d->block[0] = 40;
    return 0;
  };
  u8 got[48];
  memset(got, 0xee, sizeof(got));
  KT_EXPECT_EQ(t, i2c_smbus_read_i2c_block_data(client, 0x10, 4, got), 4);
  const u8 block_want[6] = {0xa1, 0xa2, 0xa3, 0xa4, 0xee, 0xee};
  KT_EXPECT_MEMEQ(t, got, block_want, 6);
  KT_EXPECT_EQ(t, got[47], 0xee);
  model.ops.smbus = nullptr;
  // Unsupported kinds.
  union smbus_data data = {};
  ktest_capture_buffer<512> cap;
  cap.start();
  KT_EXPECT_EQ(t, i2c_smbus_xfer(&model.adap, 0x4c, 0, SMBUS_READ, 0, 6, &data), -EOPNOTSUPP);
  cap.stop();
  KT_EXPECT_TRUE(t, cap.has("Unsupported transaction 6"));
  i2c_del_adapter(&model.adap);
}

const struct ktest_case i2c_smbus_cases[] = {
    KTEST_CASE(t_pec),           KTEST_CASE(t_emulated_shapes),     KTEST_CASE(t_block_sizes),
    KTEST_CASE(t_pec_checked),   KTEST_CASE(t_native_and_fallback),
};

}  // namespace

KTEST_SUITE(i2c_smbus, i2c_smbus_cases);
