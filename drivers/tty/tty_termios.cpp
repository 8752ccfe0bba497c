// Termios: every driver's default settings.
#include "nolvo/tty.h"

const struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = N_TTY,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
static_assert(ICRNL + IXON == 0x500 && OPOST + ONLCR == 0x5 && (B38400 | CS8 | CREAD | HUPCL) == 0x4bf &&
              (ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN) == 0x8a3b);
