// The generic side of an oops report: the pause after it and its end.
#pragma once

// Called first by an oops report.
void oops_start(void);
// Called last: pauses "pause_on_oops" seconds after the first report,
// prints the end-of-trace line and runs the log dumpers.
void oops_finish(void);
// True when oops details may be printed now.
bool oops_printing_allowed(void);
// "Modules linked in:" and the loaded modules, the line oops and warning
// reports print.
void modules_print_loaded(void);
