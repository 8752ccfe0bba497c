// The kernel records behind the device, sysctl and socket-option program
// contexts, which the run hooks fill and the context rewriting reads.
#pragma once

#include "nolvo/types.h"

struct sysctl_table;
struct sysctl_table_header;
struct sock;

// The device context as programs see it: the record is used as it is.
struct bpf_cgroup_dev_ctx {
  u32 access_type;  // access mask << 16 | device type
  u32 major;
  u32 minor;
};
static_assert(sizeof(bpf_cgroup_dev_ctx) == 12, "program context");

struct bpf_sysctl_kern {
  struct sysctl_table_header *head;
  const struct sysctl_table *table;
  void *cur_val;
  size_t cur_len;
  void *new_val;
  size_t new_len;
  int new_updated;
  int write;
  s64 *ppos;
  u64 tmp_reg;  // the rewritten store to the file position saves a register here
};

struct bpf_sockopt_kern {
  struct sock *sk;
  u8 *optval;
  u8 *optval_end;
  s32 level;
  s32 optname;
  s32 optlen;
  s32 retval;
};
static_assert(sizeof(bpf_sockopt_kern) == 28, "all 32-bit fields");
