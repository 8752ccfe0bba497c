// Parts a network function's register model is made of, shared by the NIC
// drivers' model suites: the PHY at the far end of the management
// interface, the two serial lines a driver bit-bangs through one of its
// registers (to that PHY and to the serial EEPROM) as the parts on the
// other end see them, the function itself with its two register windows on
// a made-up hierarchy (fake_pci.h), and the count of the frames the model
// stores that reach the stack.
#pragma once

#include "net/packet_type.h"
#include "fake_pci.h"

// ---- the PHY -------------------------------------------------------------------------------------

// A PHY's registers at its management address (0: no PHY there).
struct fake_phy {
  int addr;
  u16 regs[32];
};

// A read of register `reg` at address `addr`: the register, or all ones
// (the data line pulled up) where no PHY answers.
u16 fake_phy_read(const struct fake_phy *p, int addr, int reg);
// A write: true when a PHY at `addr` took it.
bool fake_phy_write(struct fake_phy *p, int addr, int reg, u16 val);

// ---- the bit-banged management line --------------------------------------------------------------

// The line to the PHY: 32 ones of preamble, then start (01), op (10 read,
// 01 write), five address and five register bits; a read turns around (the
// PHY drives 0, none there leaves the line pulled up) and shifts out 16
// bits; a write takes turnaround "10" and 16 data bits.
struct fake_mdio_line {
  enum class phase : u8 { idle, command, write_data, read_out };
  phase ph;
  bool clk;
  bool present;  // the command's address is the PHY's
  int ones, bits, idx, reg, addr;
  u32 shift;
  u16 out;
};

// The bit the host reads back from the line.
bool fake_mdio_data(const struct fake_mdio_line *l);
// One write of the line register: clock level, whether the host drives the
// data line, and its bit.  The PHY answers reads and takes writes; true
// when a register was written.
bool fake_mdio_lines(struct fake_mdio_line *l, bool clk, bool driving, bool bit, struct fake_phy *phy);

// ---- the serial EEPROM ---------------------------------------------------------------------------

// An EEPROM read by the three-wire protocol: while selected, a start bit,
// opcode "10" and addr_bits address bits, then the word's bits from the
// most significant on the following clocks.
struct fake_eeprom_line {
  bool clk;
  int state, bits, idx;  // state: 0 wait for start, 1 command, 2 shifting out, 3 ignored command
  u32 shift;
  u16 out;
};

// The bit the host reads back while the EEPROM shifts a word out.
bool fake_eeprom_data(const struct fake_eeprom_line *e);
// One write of the EEPROM register: chip select, clock level and the host's
// data bit; `words` is the EEPROM's contents.
void fake_eeprom_lines(struct fake_eeprom_line *e, bool selected, bool clk, bool bit, const u16 *words,
                       int addr_bits);

// ---- the function --------------------------------------------------------------------------------

// `fn` (added to `f` by the caller and set up as its case needs) with the
// interrupt line of `d` and its registers, served by d's callbacks, behind
// BAR 0 (256 ports at `io`) and BAR 1 (`mem_size` bytes of memory at
// `mem`); the root bus scanned, both windows claimed and the line set.  The
// function's pci_dev, not yet bound to a driver, or null.
struct pci_dev *fake_nic_function(struct fake_pci *f, struct fake_device *d, struct fake_fn *fn, u32 io, u32 mem,
                                  u32 mem_size);

// ---- the frames the model delivers ---------------------------------------------------------------

// The EtherType of the frames a model stores; their bytes after the first
// rise by one from it.
inline constexpr u16 FAKE_NIC_ETH_P = 0x88b5;

// What reached the stack of those frames.
struct fake_nic_frames {
  int frames, bad;  // delivered, and of those the ones whose bytes broke the rise
  unsigned int last_len;
};

// The handler that counts them into `got` on one interface.
struct fake_nic_listener {
  struct fake_nic_frames *got;
  unsigned int crc;  // bytes at a frame's end left out of the check (a CRC the driver hands up)
  struct rx_protocol_handler handler;
};

void fake_nic_listen(struct fake_nic_listener *l, struct fake_nic_frames *got, struct net_device *dev,
                     unsigned int crc);
void fake_nic_unlisten(struct fake_nic_listener *l);
// Waits until `goal` frames have come, in 10 ms sleeps for at most 3 s:
// whether they did.
bool fake_nic_wait_frames(const struct fake_nic_frames *got, int goal);
