// The lm90 register model.
#include "nolvo/kernel.h"
#include "nolvo/string.h"
#include "lm90_model.h"

namespace {

// Write addresses of registers read elsewhere.
u8 read_address(u8 reg) {
  switch (reg) {
    case 0x09: return 0x03;  // configuration
    case 0x0a: return 0x04;  // conversion rate
    case 0x0b: return 0x05;  // local high
    case 0x0c: return 0x06;  // local low
    case 0x0d: return 0x07;  // remote high
    case 0x0e: return 0x08;  // remote low
  }
  // Any other register is written at the address it is read from.
  return reg;
}

// Takes read addresses: a write to 0x0d has to be turned into 0x07 before it is looked up here.
bool in_bank(u8 reg) {
  return reg == 0x01 || reg == 0x10 || reg == 0x07 || reg == 0x08 || reg == 0x16 || reg == 0x19;
}

// The configuration register 0x03 is itself not banked, so a write to 0x09 can switch the bank
// back.
u8 *cell(struct lm90_model *m, u8 reg) {
  if (m->banked && (m->regs[0x03] & 0x08) && in_bank(reg)) return &m->regs2[reg];
  return &m->regs[reg];
}

}  // namespace

u8 lm90_model_read(struct i2c_model_target *t, u8 reg) { return *cell((struct lm90_model *)t->priv, reg); }

void lm90_model_write(struct i2c_model_target *t, u8 reg, u8 value) {
  struct lm90_model *m = (struct lm90_model *)t->priv;
  // Counted under the address as sent, before translation, so a configuration write shows up in
  // writes[0x09].
  m->writes[reg]++;
  *cell(m, read_address(reg)) = value;
}

void lm90_model_init(struct lm90_model *m, struct i2c_model_target *t, u16 address, u8 man_id, u8 chip_id,
                     u8 config, u8 rate) {
  // Clears the bank flag, the counts and the target's settings too, so callers set banked or
  // append_pec after this call.
  memset(m, 0, sizeof(*m));
  memset(t, 0, sizeof(*t));
  m->regs[0xfe] = man_id;
  m->regs[0xff] = chip_id;
  m->regs[0x03] = config;
  m->regs[0x04] = rate;
  t->address = address;
  t->read_reg = lm90_model_read;
  t->write_reg = lm90_model_write;
  t->priv = m;
}
