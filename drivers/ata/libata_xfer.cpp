// Transfer modes: the packed mask of PIO, multiword-DMA and Ultra-DMA
// modes, its mode codes, and the mask a device's IDENTIFY data offers.
#include "nolvo/ata.h"
#include "nolvo/ata_sff.h"

namespace {

struct xfer_kind {
  int shift;
  int bits;
  u8 base;
};
// One row per kind: bits of the packed mask and the first mode code.
constexpr xfer_kind xfer_tbl[] = {{0, 7, 0x08}, {7, 5, 0x20}, {12, 8, 0x40}};

int fls32(unsigned int v) {
  for (int i = 31; i >= 0; i--)
    if (v & (1u << i))
      return i + 1;
  return 0;
}

}  // namespace

u8 ata_xfer_mask2mode(unsigned int xfer_mask) {
  int highest = fls32(xfer_mask) - 1;
  for (const auto &k : xfer_tbl)
    if (highest >= k.shift && highest < k.shift + k.bits)
      return (u8)(k.base + highest - k.shift);
  return 0xff;
}

unsigned int ata_xfer_mode2mask(u8 xfer_mode) {
  for (const auto &k : xfer_tbl)
    if (xfer_mode >= k.base && xfer_mode < k.base + k.bits)
      return ((2u << (k.shift + xfer_mode - k.base)) - 1) & ~((1u << k.shift) - 1);
  return 0;
}

int ata_xfer_mode2shift(u8 xfer_mode) {
  for (const auto &k : xfer_tbl)
    if (xfer_mode >= k.base && xfer_mode < k.base + k.bits)
      return k.shift;
  return -1;
}

bool ata_id_is_cfa(const u16 *id) {
  if (id[0] == 0x848a || id[0] == 0x844a)
    return true;
  return (id[83] & 0xc004) == 0x4004;
}

unsigned int ata_id_xfermask(const u16 *id) {
  unsigned int pio_mask, mwdma_mask, udma_mask = 0;
  if (id[53] & 0x2) {
    pio_mask = (id[64] & 0x3) << 3 | 0x7;
  } else {
    unsigned int mode = (id[51] >> 8) & 0xff;
    pio_mask = mode < 5 ? (2u << mode) - 1 : 1;
  }
  mwdma_mask = id[63] & 0x7;
  if (ata_id_is_cfa(id)) {
    unsigned int pio = id[163] & 0x7, dma = (id[163] >> 3) & 0x7;
    if (pio)
      pio_mask |= 1 << 5;
    if (pio > 1)
      pio_mask |= 1 << 6;
    if (dma)
      mwdma_mask |= 1 << 3;
    if (dma > 1)
      mwdma_mask |= 1 << 4;
  }
  if (id[53] & 0x4)
    udma_mask = id[88] & 0xff;
  return ata_pack_xfermask(pio_mask, mwdma_mask, udma_mask);
}
