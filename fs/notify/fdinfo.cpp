// The handle part of the notification files' descriptor-information lines.
#include "nolvo/fsnotify_backend.h"

#include "nolvo/exportfs.h"
#include "nolvo/printk.h"
#include "nolvo/seq_file.h"

// The buffer has the maximum size, so one call is enough, without the sizing call of encode_fh.
void fsnotify_show_fhandle(struct seq_file *m, struct inode *inode) {
  u32 fh[MAX_HANDLE_SZ / 4];
  int words = MAX_HANDLE_SZ / 4;
  int type = exportfs_encode_inode_fh(inode, fh, &words, nullptr);
  if (type < 0 || type == FILEID_INVALID) {
    pr_warn_once("Can't encode file handler for inotify: %d\n", type);
    return;
  }
  // The encoder wrote the used length back in 4-byte units: 2 words become 8 bytes, shown as 16
  // hex digits.
  int bytes = words * 4;
  seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
  const unsigned char *p = (const unsigned char *)fh;
  for (int i = 0; i < bytes; i++) seq_printf(m, "%02x", p[i]);
}
