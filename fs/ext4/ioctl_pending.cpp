// The ioctl commands of the mapping-migration and resize code.
#include "ext4.h"

// Smallest form: migration, extent moves and online resize answer "not supported" until their code lands.
int ext4_ioctl_migrate(struct file *) { return -EOPNOTSUPP; }
int ext4_ioctl_move_ext(struct file *, unsigned long) { return -EOPNOTSUPP; }
int ext4_ioctl_group_extend(struct file *, unsigned long) { return -EOPNOTSUPP; }
int ext4_ioctl_group_add(struct file *, unsigned long) { return -EOPNOTSUPP; }
int ext4_ioctl_resize_fs(struct file *, unsigned long) { return -EOPNOTSUPP; }
