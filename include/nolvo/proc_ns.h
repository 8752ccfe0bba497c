// The /proc services namespaces use: inode numbers for their namespace files.
#pragma once

// Takes a free number (0xF0000000 up): 0 or -ENOMEM / -ENOSPC.
int proc_inode_number_alloc(unsigned int *inum);
void proc_inode_number_free(unsigned int inum);
