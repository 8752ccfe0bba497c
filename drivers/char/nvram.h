// The CMOS memory device: the pieces its tests drive directly.
#pragma once

#include "nolvo/types.h"

#define NVRAM_BYTES 114
#define NVRAM_MINOR 144

struct file_ops;
struct seq_file;

// The platform operations, in slot order.
struct nvram_platform_ops {
  ssize_t (*size_query)(void);
  unsigned char (*byte_read)(int index);
  void (*byte_write)(unsigned char value, int index);
  ssize_t (*read)(char *buf, size_t count, loff_t *pos);
  ssize_t (*write)(const char *buf, size_t count, loff_t *pos);
  void (*clear_all)(void);
  void (*checksum_update)(void);
};
extern const struct nvram_platform_ops nvram_platform_ops;

bool nvram_checksum_valid(void);
extern const struct file_ops nvram_misc_fops;
// The text of /proc/driver/nvram for the bytes n[0..113].
void nvram_show_decoded(struct seq_file *seq, const unsigned char *n, bool valid);
