// The parts of the NIC drivers' register models: the PHY, the bit-banged
// management line and serial EEPROM, the function with its two windows, and
// the count of the model's frames that reach the stack.
#include "nolvo/kernel.h"
#include "nolvo/timer.h"
#include "net/skbuff.h"
#include "fake_nic.h"

// ---- the PHY -------------------------------------------------------------------------------------

u16 fake_phy_read(const struct fake_phy *p, int addr, int reg) {
  // A PHY address of 0 means that none is fitted. A read nobody answers gives 0xffff, as on a line
  // pulled high.
  return p->addr && addr == p->addr ? p->regs[reg & 31] : 0xffff;
}

bool fake_phy_write(struct fake_phy *p, int addr, int reg, u16 val) {
  if (!p->addr || addr != p->addr) return false;
  p->regs[reg & 31] = val;
  return true;
}

// ---- the bit-banged management line --------------------------------------------------------------

bool fake_mdio_data(const struct fake_mdio_line *l) {
  if (l->ph != fake_mdio_line::phase::read_out) return true;  // pulled up
  if (l->idx == 1) return !l->present;                         // turnaround: the PHY drives 0
  // The word goes out highest bit first: index 2 carries bit 15 and index 17 carries bit 0.
  if (l->idx >= 2 && l->idx <= 17) return l->out & (1u << (17 - l->idx));
  return true;
}

bool fake_mdio_lines(struct fake_mdio_line *l, bool clk, bool driving, bool bit, struct fake_phy *phy) {
  using phase = fake_mdio_line::phase;
  // Only a low-to-high clock step moves the model. The level is stored before the early return, so
  // repeated calls with the same level count once.
  bool rising = clk && !l->clk;
  l->clk = clk;
  if (!rising) return false;
  if (!driving) {
    // With the host off the line, clocks advance the read-out, and the 19th returns the line to
    // idle.
    if (l->ph == phase::read_out && ++l->idx >= 19) l->ph = phase::idle;
    return false;
  }
  switch (l->ph) {
    case phase::idle:
    case phase::read_out:
      l->ph = phase::idle;
      if (bit) {
        l->ones++;
      } else {
        // At least 32 ones must come first. The 0 that ends them is the first start bit, so the
        // command begins with one bit already counted.
        if (l->ones >= 32) {
          l->ph = phase::command;
          l->shift = 0;
          l->bits = 1;
        }
        l->ones = 0;
      }
      break;
    case phase::command:
      l->shift = l->shift << 1 | (u32)bit;
      // Fourteen bits are start, opcode, address and register, 2 + 2 + 5 + 5. Reading register 2
      // of PHY 1 gives 0x1822: opcode 2, address 1, register 2.
      if (++l->bits == 14) {
        u32 op = (l->shift >> 10) & 3;
        l->addr = (int)(l->shift >> 5) & 31;
        l->reg = (int)l->shift & 31;
        l->present = phy->addr && l->addr == phy->addr;
        if (op == 2) {
          l->ph = phase::read_out;
          l->out = fake_phy_read(phy, l->addr, l->reg);
          l->idx = 0;
        } else if (op == 1) {
          l->ph = phase::write_data;
          l->shift = 0;
          l->bits = 0;
        } else {
          l->ph = phase::idle;
        }
      }
      break;
    case phase::write_data:
      l->shift = l->shift << 1 | (u32)bit;
      // Two turnaround bits, which must be 10, precede the 16 data bits. Otherwise nothing is
      // written and the result is false.
      if (++l->bits == 18) {
        bool wrote = (l->shift >> 16) == 2 && fake_phy_write(phy, l->addr, l->reg, (u16)l->shift);
        l->ph = phase::idle;
        l->ones = 0;
        return wrote;
      }
      break;
  }
  return false;
}

// ---- the serial EEPROM ---------------------------------------------------------------------------

bool fake_eeprom_data(const struct fake_eeprom_line *e) {
  // Index -1 is the 0 bit sent ahead of the data. The next rising clock moves to index 0, bit 15.
  if (e->state != 2 || e->idx < 0 || e->idx > 15) return false;
  return e->out & (1u << (15 - e->idx));
}

void fake_eeprom_lines(struct fake_eeprom_line *e, bool selected, bool clk, bool bit, const u16 *words,
                       int addr_bits) {
  bool rising = clk && !e->clk;
  e->clk = clk;
  // Deselecting drops a command at any point, but the clock level above is still tracked, so no
  // false edge appears later.
  if (!selected) {
    e->state = 0;
    return;
  }
  if (!rising) return;
  if (e->state == 0) {
    if (bit) {
      e->state = 1;
      e->shift = 0;
      e->bits = 0;
    }
  } else if (e->state == 1) {
    e->shift = e->shift << 1 | (u32)bit;
    // With 6 address bits, a read of word 3 arrives as 0x83: 0x83 >> 6 is opcode 2 and the low six
    // bits are 3.
    if (++e->bits == addr_bits + 2) {
      if ((e->shift >> addr_bits) == 2) {
        e->state = 2;
        e->out = words[e->shift & ((1u << addr_bits) - 1)];
        e->idx = -1;
      } else {
        // Other opcodes are ignored until the chip is deselected.
        e->state = 3;
      }
    }
  } else if (e->state == 2) {
    e->idx++;
  }
}

// ---- the function --------------------------------------------------------------------------------

struct pci_dev *fake_nic_function(struct fake_pci *f, struct fake_device *d, struct fake_fn *fn, u32 io, u32 mem,
                                  u32 mem_size) {
  // The BARs must be set up before the scan, which sizes them. A nonzero result from a setup step
  // ends the chain.
  if (fake_device_begin(d, fn) || fake_device_bar(d, 0, 256, true, io) ||
      fake_device_bar(d, 1, mem_size, false, mem) || !fake_pci_scan(f, fn->bus, false))
    return nullptr;
  struct pci_dev *pdev = fake_pci_dev(f, fn->bus, fn->devfn);
  if (!pdev) return nullptr;
  pdev->irq = d->irq;
  if (pci_claim_resource(pdev, 0) || pci_claim_resource(pdev, 1)) return nullptr;
  return pdev;
}

// ---- the frames the model delivers ---------------------------------------------------------------

static int fake_nic_frame(struct skbuff *skb, struct net_device *, struct rx_protocol_handler *h,
                          struct net_device *) {
  struct fake_nic_listener *l = container_of(h, struct fake_nic_listener, handler);
  struct fake_nic_frames *got = l->got;
  got->frames++;
  got->last_len = skb->len;
  const u8 *p = skb->data;
  // Bytes count up from the first one modulo 256, so after 0xfe the byte at index 3 is 0x01. The
  // trailing crc bytes are left out, and adding them to i avoids an unsigned wrap on short frames.
  for (unsigned int i = 1; i + l->crc < skb->len; i++)
    if ((u8)(p[i] - p[0]) != (u8)i) {
      got->bad++;
      break;
    }
  // The handler owns the buffer and must free it, for good and bad frames alike.
  kfree_skb(skb);
  return 0;
}

void fake_nic_listen(struct fake_nic_listener *l, struct fake_nic_frames *got, struct net_device *dev,
                     unsigned int crc) {
  *l = {};
  l->got = got;
  l->crc = crc;
  l->handler.proto_type = eth_proto(FAKE_NIC_ETH_P);
  l->handler.bound_dev = dev;
  l->handler.receive_fn = fake_nic_frame;
  // Registration comes last, since frames may arrive as soon as it is done. The listener must stay
  // in memory until it is removed.
  dev_add_pack(&l->handler);
}

void fake_nic_unlisten(struct fake_nic_listener *l) { dev_remove_pack(&l->handler); }

bool fake_nic_wait_frames(const struct fake_nic_frames *got, int goal) {
  // Waits up to 300 * 10 ms, about three seconds, and stops early once the goal is reached.
  for (int i = 0; i < 300 && got->frames < goal; i++) msleep(10);
  return got->frames >= goal;
}
