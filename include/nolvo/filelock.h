// Leases and delegations: what opens and attribute changes ask of them.
#pragma once

struct inode;

// Breaks the leases an open of `mode` (the open flags) conflicts with: 0 or an error.
int break_lease(struct inode *inode, unsigned int mode);
// Starts breaking a delegation on the inode without waiting: 0, or
// -EWOULDBLOCK with *delegated set (referenced) when the caller must wait
// and retry; without a slot the break is waited for here.
int try_break_deleg(struct inode *inode, struct inode **delegated);
// Waits for the delegation on *delegated to be broken and drops the
// reference the break attempt took: 0 or an error.
int break_deleg_wait(struct inode **delegated);
