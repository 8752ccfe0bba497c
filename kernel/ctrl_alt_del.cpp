// The keyboard's control-alt-delete action.
#include "nolvo/kernel.h"
#include "nolvo/signal.h"
#include "nolvo/startup.h"

// Smallest form: the reboot call that switches this key combination to an
// immediate restart is not built yet, so it always signals the process in
// cad_pid (init); that call brings the restart.
void reboot_on_ctrl_alt_del(void) {
  if (cad_pid) kill_pid(cad_pid, SIGINT, 1);
}
