// Services of leases that the open and attribute calls use.  Declared here until their owners have headers of
// their own.
#pragma once

struct inode;

// Waits for the delegation on *delegated to be broken and drops the
// reference the break attempt took: 0 or an error.
int break_deleg_wait(struct inode **delegated);
