// Baud rates: the termios baud field and rates in bits per second, in
// both directions.
#include "nolvo/tty.h"

namespace {

// Translates both ways between the baud codes in c_cflag and plain bit rates. Two parallel tables
// pair each rate with its code, so an index found in one is valid in the other. Decoding turns a
// code straight into an index, while encoding scans the rates for a near match and falls back to
// BOTHER, which leaves the number itself in c_ispeed or c_ospeed. The input code sits IBSHIFT bits
// above the output code.
constexpr speed_t baud_table[] = {
    0,      50,     75,     110,    134,    150,    200,    300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,  57600,  115200, 230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};
constexpr tcflag_t baud_bits[] = {
    0x0,    0x1,    0x2,    0x3,    0x4,    0x5,    0x6,    0x7,    0x8,    0x9,    0xa,
    0xb,    0xc,    0xd,    0xe,    0xf,    0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006,
    0x1007, 0x1008, 0x1009, 0x100a, 0x100b, 0x100c, 0x100d, 0x100e, 0x100f,
};
constexpr int n_baud_table = (int)ARRAY_SIZE(baud_table);
static_assert(ARRAY_SIZE(baud_bits) == ARRAY_SIZE(baud_table) && n_baud_table == 31);

// The rate of a field code (without BOTHER).
speed_t rate_of(tcflag_t cbaud) {
  unsigned int i = cbaud & 0xf;
  // Extended codes start at 1 and carry on after the sixteen plain ones: 0x1002 gives 2 + 15 = 17,
  // which is 115200.
  if (cbaud & CBAUDEX) i += 15;
  return i < (unsigned int)n_baud_table ? baud_table[i] : 0;
}

unsigned int distance(speed_t a, speed_t b) { return a > b ? a - b : b - a; }

} // namespace

speed_t tty_termios_baud_rate(const struct ktermios *termios) {
  tcflag_t cbaud = termios->c_cflag & CBAUD;
  if (cbaud == BOTHER) return termios->c_ospeed;
  return rate_of(cbaud);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios) {
  tcflag_t cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;
  // B0 in the input field means no separate input rate, so input follows output.
  if (cbaud == B0) return tty_termios_baud_rate(termios);
  if (cbaud == BOTHER) return termios->c_ispeed;
  return rate_of(cbaud);
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud) {
  if (obaud == 0) ibaud = 0;
  termios->c_ispeed = ibaud;
  termios->c_ospeed = obaud;
  // The tolerance is 2 percent: 9500 allows 190 either way and gets the code of 9600, while
  // c_ospeed keeps 9500.
  unsigned int oclose = obaud / 50, iclose = ibaud / 50;
  bool ispecified = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;
  // A termios that already used BOTHER gets a table code only on an exact match.
  if ((termios->c_cflag & CBAUD) == BOTHER) {
    oclose = 0;
    if (!ispecified) iclose = 0;
  }
  if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER) iclose = 0;
  termios->c_cflag &= ~CBAUD;
  termios->c_cflag &= ~(CBAUD << IBSHIFT);
  int ifound = -1, ofound = -1;
  for (int i = 0; i < n_baud_table; i++) {
    if (distance(obaud, baud_table[i]) <= oclose) {
      termios->c_cflag |= baud_bits[i];
      ofound = i;
    }
    if (distance(ibaud, baud_table[i]) <= iclose) {
      // The output match serves the input when no input rate was given.
      if (ofound == i && !ispecified) {
        ifound = i;
      } else {
        ifound = i;
        termios->c_cflag |= baud_bits[i] << IBSHIFT;
      }
    }
  }
  if (ofound == -1) termios->c_cflag |= BOTHER;
  // Equal rates with no earlier input code leave the field at B0, which reads back as the output
  // rate.
  if (ifound == -1 && (ibaud != obaud || ispecified)) termios->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(struct tty *tty, speed_t ibaud, speed_t obaud) {
  tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}
