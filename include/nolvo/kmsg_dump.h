// Kernel-log dumpers: clients called at oops, panic and shutdown to save
// the log, with iterators over the stored records that work only while
// their dump operation runs.
#pragma once

#include "nolvo/list.h"
#include "nolvo/types.h"

enum kmsg_dump_reason {
  KMSG_DUMP_UNDEF = 0,
  KMSG_DUMP_PANIC = 1,
  KMSG_DUMP_OOPS = 2,
  KMSG_DUMP_EMERG = 3,
  KMSG_DUMP_SHUTDOWN = 4,
  KMSG_DUMP_MAX = 5,
};

struct kmsg_dump_client {
  struct list_head list;
  void (*dump)(struct kmsg_dump_client *dumper, enum kmsg_dump_reason reason);
  enum kmsg_dump_reason max_reason;  // 0: oops and worse (every reason with always_kmsg_dump)
  bool active;
  bool registered;
  u64 cur_seq;   // the next record the line iterator returns
  u64 next_seq;  // the end of what the buffer iterator still returns
};

// 0, -EINVAL without a dump operation, -EBUSY when already registered.
int kmsg_dump_register(struct kmsg_dump_client *dumper);
// 0, or -EINVAL when not registered; waits until a running dump is over.
int kmsg_dump_unregister(struct kmsg_dump_client *dumper);
void kmsg_dump_run(enum kmsg_dump_reason reason);
bool kmsg_dump_get_line(struct kmsg_dump_client *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_line_locked(struct kmsg_dump_client *dumper, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dump_client *dumper, bool syslog, char *buf, size_t size, size_t *len);
void kmsg_dump_rewind(struct kmsg_dump_client *dumper);
void kmsg_dump_rewind_locked(struct kmsg_dump_client *dumper);
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);
extern bool always_kmsg_dump;
