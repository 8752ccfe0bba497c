// The default line discipline "n_tty".
#include "nolvo/tty.h"

// Smallest form: the discipline's table names it and has no editing, echo or reading yet.
struct line_discipline_ops n_tty_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
};
