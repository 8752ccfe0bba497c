// The hardware RNG core's state and pieces its tests look at.
#pragma once

#include "nolvo/hw_random.h"

struct file_ops;
struct task_struct;
struct misc_device;

extern u16 hwrng_default_quality;
extern u16 hwrng_current_quality;
extern int hwrng_user_selected;
extern size_t hwrng_buffered;
extern struct task_struct *hwrng_fill;
extern const struct file_ops hwrng_chrdev_ops;
extern struct misc_device hwrng_miscdev;
// The current generator's name, or null.
const char *hwrng_current_name(void);
// The text of "rng_available", "rng_current" and "rng_selected", and a
// store into "rng_current".
ssize_t hwrng_show_available(char *buf);
ssize_t hwrng_show_current(char *buf);
ssize_t hwrng_show_selected(char *buf);
ssize_t hwrng_store_current(const char *buf, size_t len);

// The chips' register and instruction accesses (the hardware by default).
struct geode_rng_access {
  u32 (*read32)(unsigned long base, unsigned int offset);
};
extern const struct geode_rng_access *geode_rng_io;
int geode_rng_data_present(struct hwrng *rng, int wait);
int geode_rng_data_read(struct hwrng *rng, u32 *data);

struct via_rng_access {
  u32 (*xstore)(u32 *addr, u32 edx);  // the EAX the instruction leaves
  int (*msr_read)(u32 msr, u64 *value);
  int (*msr_write)(u32 msr, const u64 *value);
  // The processor's family, model, stepping and XSTORE-enabled feature bit.
  void (*cpu_id)(unsigned int *family, unsigned int *model, unsigned int *stepping, bool *rng_enabled);
};
extern const struct via_rng_access *via_rng_io;
int via_rng_init(struct hwrng *rng);
int via_rng_data_present(struct hwrng *rng, int wait);
int via_rng_data_read(struct hwrng *rng, u32 *data);
