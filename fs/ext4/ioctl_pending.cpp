// The ioctl commands of the mapping-migration and resize code.
#include "ext4.h"

// Smallest form: online resize answers "not supported" until its code lands.
int ext4_ioctl_group_extend(struct file *, unsigned long) { return -EOPNOTSUPP; }
int ext4_ioctl_group_add(struct file *, unsigned long) { return -EOPNOTSUPP; }
int ext4_ioctl_resize_fs(struct file *, unsigned long) { return -EOPNOTSUPP; }
