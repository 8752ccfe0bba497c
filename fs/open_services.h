// Services of the terminal layer and of leases that the open and
// attribute calls use.  Declared here until their owners have headers of
// their own.
#pragma once

struct inode;

// Hangs up the caller's controlling terminal, if it has one.
void tty_vhangup_current(void);
// Waits for the delegation on *delegated to be broken and drops the
// reference the break attempt took: 0 or an error.
int break_deleg_wait(struct inode **delegated);
