// The table of character-device inodes.
#include "nolvo/errno.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fsnotify.h"
#include "nolvo/cdev.h"
#include "inode_internal.h"

const struct file_ops chrdev_default_file_ops = {.open = chrdev_file_open};
