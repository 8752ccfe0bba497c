// A register model of an MDIO bus for the PHY layer's tests: up to 32
// PHYs, each answering from the software PHY's register file of its link
// state, with writable control, advertisement and 1000BASE-T control
// registers, a small clause-45 register table, injected errors, and counts
// of every access.
#pragma once

#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/mii.h"
#include "net/phy.h"

namespace mdio_model {

struct c45_reg {
  u32 regnum;  // MII_ADDR_C45 | MMD << 16 | register
  u16 value;
};

struct model_phy {
  bool present;
  u32 id;
  struct fixed_phy_status st;
  u16 bmcr, adv, ctrl1000;
  bool sticky_reset;     // the reset bit never clears
  bool ext_status;       // status shows 0x0100 (extended status present)
  u16 bmsr_extra;        // further ability bits of the status register
  bool link_drops;       // next status read shows the link down once (latched low)
  int err_reg;           // this register answers `err` (-1: none)
  int err;
  u16 reg13, reg14;      // indirect MMD access registers
  c45_reg c45[24];
  int nc45;
  int reads[32], writes[32];
  int c45_reads;
};

struct model_bus {
  struct mii_bus *bus;
  model_phy phy[PHY_MAX_ADDR];
  int calls;               // bus routine calls of any address
  int write_log[16];       // registers of the last writes, in order
  int nwrites;
};

inline model_bus *current;

inline u16 *c45_slot(model_phy *p, u32 regnum) {
  for (int i = 0; i < p->nc45; i++)
    if (p->c45[i].regnum == regnum) return &p->c45[i].value;
  return nullptr;
}

inline void set_c45(model_phy *p, int mmd, u16 reg, u16 v) {
  u32 r = mdiobus_c45_addr(mmd, reg);
  u16 *s = c45_slot(p, r);
  if (s) {
    *s = v;
    return;
  }
  if (p->nc45 < (int)ARRAY_SIZE(p->c45)) p->c45[p->nc45++] = {r, v};
}

inline int model_read(struct mii_bus *bus, int addr, int regnum) {
  model_bus *m = (model_bus *)bus->priv;
  m->calls++;
  if (addr < 0 || addr >= PHY_MAX_ADDR) return -EFAULT;  // never reached: the accessors check
  model_phy *p = &m->phy[addr];
  if ((u32)regnum & MII_ADDR_C45) {
    p->c45_reads++;
    if (!p->present) return 0xffff;
    u16 *s = c45_slot(p, (u32)regnum);
    return s ? *s : 0;
  }
  if (regnum < 0 || regnum > 31) return -EINVAL;
  p->reads[regnum]++;
  if (p->err_reg == regnum) return p->err;
  if (!p->present) return 0xffff;
  switch (regnum) {
    case MII_BMCR: return p->bmcr;
    case MII_BMSR: {
      int v = swphy_read_reg(MII_BMSR, &p->st);
      v |= p->bmsr_extra;
      if (p->ext_status) v |= BMSR_ESTATEN;
      else v &= ~BMSR_ESTATEN;
      if (p->link_drops) {
        p->link_drops = false;
        v &= ~BMSR_LSTATUS;
      }
      return v;
    }
    case 2: return (int)(p->id >> 16);
    case 3: return (int)(p->id & 0xffff);
    case MII_ADVERTISE: return p->adv;
    case MII_CTRL1000: return p->ctrl1000;
    case 13: return p->reg13;
    case 14:
      // The data function reads the addressed MMD register.
      if (p->reg13 & 0x4000) {
        u16 *s = c45_slot(p, mdiobus_c45_addr(p->reg13 & 0x1f, p->reg14));
        return s ? *s : 0;
      }
      return p->reg14;
    default: return swphy_read_reg(regnum, &p->st);
  }
}

inline int model_write(struct mii_bus *bus, int addr, int regnum, u16 val) {
  model_bus *m = (model_bus *)bus->priv;
  m->calls++;
  if (addr < 0 || addr >= PHY_MAX_ADDR) return -EFAULT;
  model_phy *p = &m->phy[addr];
  if (m->nwrites < (int)ARRAY_SIZE(m->write_log)) m->write_log[m->nwrites++] = regnum;
  if ((u32)regnum & MII_ADDR_C45) {
    set_c45(p, (regnum >> 16) & 0x1f, (u16)regnum, val);
    return 0;
  }
  if (regnum < 0 || regnum > 31) return -EINVAL;
  p->writes[regnum]++;
  if (p->err_reg == regnum) return p->err;
  switch (regnum) {
    case MII_BMCR:
      // A restart of negotiation completes at once; a reset too, unless sticky.
      p->bmcr = val & (u16)~BMCR_ANRESTART;
      if (!p->sticky_reset) p->bmcr &= (u16)~BMCR_RESET;
      break;
    case MII_ADVERTISE: p->adv = val; break;
    case MII_CTRL1000: p->ctrl1000 = val; break;
    case 13: p->reg13 = val; break;
    case 14:
      if (p->reg13 & 0x4000) set_c45(p, p->reg13 & 0x1f, p->reg14, val);
      else p->reg14 = val;
      break;
    default: break;
  }
  return 0;
}

// A PHY at `addr` with link up at the given speed and duplex.
inline void add_phy(model_bus *m, int addr, u32 id, int speed = 100, int duplex = 1, bool link = true) {
  model_phy *p = &m->phy[addr];
  p->present = true;
  p->id = id;
  p->st = {link ? 1 : 0, speed, duplex, 0, 0};
  p->bmcr = BMCR_ANENABLE;
  p->err_reg = -1;
}

inline void reset_counts(model_bus *m) {
  m->calls = 0;
  m->nwrites = 0;
  for (auto &p : m->phy) {
    memset(p.reads, 0, sizeof(p.reads));
    memset(p.writes, 0, sizeof(p.writes));
    p.c45_reads = 0;
  }
}

// A bus (not yet registered) whose private area is the model.
inline model_bus *new_bus(const char *id) {
  struct mii_bus *bus = mdiobus_alloc_size(sizeof(model_bus));
  if (!bus) return nullptr;
  model_bus *m = (model_bus *)bus->priv;
  memset(m, 0, sizeof(*m));
  for (auto &p : m->phy) p.err_reg = -1;
  m->bus = bus;
  bus->name = "model";
  strscpy(bus->id, id, sizeof(bus->id));
  bus->read = model_read;
  bus->write = model_write;
  current = m;
  return m;
}

inline void end_bus(model_bus *m) {
  if (!m) return;
  struct mii_bus *bus = m->bus;
  if (bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(bus);
  mdiobus_free(bus);
}

inline u64 total_transfers(struct mii_bus *bus) {
  u64 n = 0;
  for (auto &s : bus->stats) n += s.transfers + s.errors + s.reads + s.writes;
  return n;
}

}  // namespace mdio_model
