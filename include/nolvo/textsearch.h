// Text search: a registry of search algorithms (brought by modules named
// "ts_" plus the algorithm's name) and a uniform way to run them over one
// buffer or over blocks a callback delivers.
#pragma once

#include "nolvo/gfp.h"
#include "nolvo/list.h"
#include "nolvo/types.h"

struct module;
struct ts_config;

#define TS_AUTOLOAD 1u  // request the algorithm's module when it is unknown

// The search position and the block provider's scratch space.
struct ts_state {
  unsigned int offset;
  char cb[48];
};

struct ts_ops {
  const char *name;
  struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
  unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
  void (*destroy)(struct ts_config *conf);
  void *(*get_pattern)(struct ts_config *conf);
  unsigned int (*get_pattern_len)(struct ts_config *conf);
  struct module *owner;
  struct list_head list;
};

// A prepared search; the algorithm's private data follows it.
struct ts_config {
  struct ts_ops *ops;
  int flags;
  // The next block after `consumed` bytes into *dst: its length, 0 at the end.
  unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
                                 struct ts_state *state);
  void (*finish)(struct ts_config *conf, struct ts_state *state);
};

#define UINT_MAX_TS (~0u)

int textsearch_register(struct ts_ops *ops);
int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                     int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
                                        unsigned int len);

// The algorithm's private data.
static inline void *ts_config_priv(struct ts_config *conf) { return (u8 *)conf + sizeof(struct ts_config); }

// A configuration with `payload` bytes of private data, or an error pointer.
struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp);
