// The generic side of an oops report, smallest form: no pause-on-oops handshake yet.
#pragma once

// Called first by an oops report.
void oops_start(void);
// Called last: prints the end-of-trace line and runs the log dumpers.
void oops_finish(void);
// True when oops details may be printed now.
bool oops_printing_allowed(void);
// "Modules linked in:" and the loaded modules, the line oops and warning
// reports print.
void modules_print_loaded(void);
