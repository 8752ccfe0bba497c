// The SCSI layer's files under /proc/scsi: the "scsi" listing with its
// add and remove commands, one directory per host driver with text hooks
// and one file per host of such a driver.
#pragma once

#include "nolvo/types.h"

struct proc_dir_entry;
struct scsi_host;
struct scsi_host_driver_ops;

extern struct proc_dir_entry *proc_scsi;  // "/proc/scsi", once made
extern int scsi_logging_level;            // scsi_mod.scsi_logging_level, dev.scsi.logging_level

// A proc write of at most one page copied into a fresh page and
// terminated: the page (free_page it) or an error pointer.
char *scsi_proc_copy_text(const char *buf, size_t length);

void scsi_proc_hostdir_add(struct scsi_host *host);
void scsi_proc_hostdir_remove(const struct scsi_host_driver_ops *hostt);
void scsi_proc_host_add(struct scsi_host *host);
void scsi_proc_host_remove(struct scsi_host *host);

int scsi_init_procfs(void);
void scsi_exit_procfs(void);
