// Kernel log start-up: the log buffer's enlargement and the console
// set-up step of the start routine.
#include <nolvo/kernel.h>
#include <nolvo/init.h>
#include "../../startup/boot_services.h"

// Smallest form: nothing; the static log buffer stays and the safe buffers come with the log ring.
__weak void __init log_buf_enlarge(bool early) {}

// Registers the default line discipline, then calls every function of the
// console init table in table order, ignoring their results.
__weak void __init console_init_table_run(void) {
  tty_register_ldisc(0, &n_tty_ops);
  for (const initcall_entry_t *e = __con_initcall_start; e < __con_initcall_end; e++)
    initcall_from_entry(e)();
}
