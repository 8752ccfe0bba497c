// Test build: the two serial lines a NIC driver bit-bangs through one of its registers, as the part on the
// other end sees them. A model embeds one record of each, feeds every register write to the *_lines
// call (clock, direction and data as the register carries them) and reports the *_data bit on reads.
#pragma once

#include "nolvo/types.h"

// The management line to a PHY: 32 ones of preamble, then start (01), op (10 read, 01 write), five
// address and five register bits; a read turns around (the PHY drives 0, none there leaves the line
// pulled up) and shifts out 16 bits; a write takes turnaround "10" and 16 data bits.
struct mdio_line_model {
  enum class phase : u8 { idle, command, write_data, read_out };
  phase ph;
  bool clk;
  bool present;  // the command's address is the PHY's
  int ones, bits, idx, reg, addr;
  u32 shift;
  u16 out;
};

// The bit the host reads back from the line.
inline bool mdio_model_data(const mdio_line_model &l) {
  if (l.ph != mdio_line_model::phase::read_out) return true;  // pulled up
  if (l.idx == 1) return !l.present;                           // turnaround: the PHY drives 0
  if (l.idx >= 2 && l.idx <= 17) return l.out & (1u << (17 - l.idx));
  return true;
}

// One write of the line register: clock level, whether the host drives the data line, and its bit.
// The PHY at phy_addr (0: no PHY) answers from and writes to regs[32]; returns true when a register
// was written.
inline bool mdio_model_lines(mdio_line_model &l, bool clk, bool driving, bool bit, u16 *regs, int phy_addr) {
  using phase = mdio_line_model::phase;
  bool rising = clk && !l.clk;
  l.clk = clk;
  if (!rising) return false;
  if (!driving) {
    if (l.ph == phase::read_out && ++l.idx >= 19) l.ph = phase::idle;
    return false;
  }
  switch (l.ph) {
    case phase::idle:
    case phase::read_out:
      l.ph = phase::idle;
      if (bit) {
        l.ones++;
      } else {
        if (l.ones >= 32) {
          l.ph = phase::command;
          l.shift = 0;
          l.bits = 1;
        }
        l.ones = 0;
      }
      break;
    case phase::command:
      l.shift = l.shift << 1 | (u32)bit;
      if (++l.bits == 14) {
        u32 op = (l.shift >> 10) & 3;
        l.addr = (int)(l.shift >> 5) & 31;
        l.reg = (int)l.shift & 31;
        l.present = phy_addr && l.addr == phy_addr;
        if (op == 2) {
          l.ph = phase::read_out;
          l.out = l.present ? regs[l.reg] : 0xffff;
          l.idx = 0;
        } else if (op == 1) {
          l.ph = phase::write_data;
          l.shift = 0;
          l.bits = 0;
        } else {
          l.ph = phase::idle;
        }
      }
      break;
    case phase::write_data:
      l.shift = l.shift << 1 | (u32)bit;
      if (++l.bits == 18) {
        bool wrote = l.present && (l.shift >> 16) == 2;
        if (wrote) regs[l.reg] = (u16)l.shift;
        l.ph = phase::idle;
        l.ones = 0;
        return wrote;
      }
      break;
  }
  return false;
}

// A serial EEPROM read by the three-wire protocol: while selected, a start bit, opcode "10" and
// addr_bits address bits, then the word's bits from the most significant on the following clocks.
struct eeprom_line_model {
  bool clk;
  int state, bits, idx;  // state: 0 wait for start, 1 command, 2 shifting out, 3 ignored command
  u32 shift;
  u16 out;
};

inline bool eeprom_model_data(const eeprom_line_model &e) {
  if (e.state != 2 || e.idx < 0 || e.idx > 15) return false;
  return e.out & (1u << (15 - e.idx));
}

inline void eeprom_model_lines(eeprom_line_model &e, bool selected, bool clk, bool bit, const u16 *words, int addr_bits) {
  bool rising = clk && !e.clk;
  e.clk = clk;
  if (!selected) {
    e.state = 0;
    return;
  }
  if (!rising) return;
  if (e.state == 0) {
    if (bit) {
      e.state = 1;
      e.shift = 0;
      e.bits = 0;
    }
  } else if (e.state == 1) {
    e.shift = e.shift << 1 | (u32)bit;
    if (++e.bits == addr_bits + 2) {
      if ((e.shift >> addr_bits) == 2) {
        e.state = 2;
        e.out = words[e.shift & ((1u << addr_bits) - 1)];
        e.idx = -1;
      } else {
        e.state = 3;
      }
    }
  } else if (e.state == 2) {
    e.idx++;
  }
}
