// Netfilter packet loggers: back ends register per family and logger type;
// each namespace binds one logger per family (by code or through
// net/netfilter/nf_log/<family>); filters log through the binding or ask
// for a logger of a type.  A line buffer composes log messages.
#pragma once

#include "net/netfilter.h"
#include "nolvo/compiler.h"
#include "nolvo/types.h"

struct module;

inline constexpr u8 NF_LOG_TYPE_LOG = 0, NF_LOG_TYPE_ULOG = 1, NF_LOG_TYPE_MAX = 2;

struct nf_loginfo {
  u8 type;
  union {
    struct {
      u32 copy_len;
      u16 group;
      u16 qthreshold;
      u16 flags;
    } ulog;
    struct {
      u8 level;
      u8 logflags;
    } log;
  } u;
};

typedef void nf_logfn(struct net_namespace *net, u8 pf, unsigned int hooknum, const struct skbuff *skb,
                      const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
                      const char *prefix);

struct nf_logger {
  char *name;
  u8 type;
  nf_logfn *logfn;
  struct module *me;
};

// For logger back ends: log in every namespace, not only the initial one.
extern int sysctl_nf_log_all_netns;

int nf_log_register(u8 pf, struct nf_logger *logger);
void nf_log_unregister(struct nf_logger *logger);
int nf_log_set(struct net_namespace *net, u8 pf, const struct nf_logger *logger);
void nf_log_unset(struct net_namespace *net, const struct nf_logger *logger);
int nf_log_bind_pf(struct net_namespace *net, u8 pf, const struct nf_logger *logger);
void nf_log_unbind_pf(struct net_namespace *net, u8 pf);
int nf_logger_find_get(int pf, u8 type);
void nf_logger_put(int pf, u8 type);
void nf_logger_request_module(int pf, u8 type);

__printf(8, 9) void nf_log_packet(struct net_namespace *net, u8 pf, unsigned int hooknum,
                                  const struct skbuff *skb, const struct net_device *in,
                                  const struct net_device *out, const struct nf_loginfo *li, const char *fmt, ...);
__printf(8, 9) void nf_log_trace(struct net_namespace *net, u8 pf, unsigned int hooknum,
                                 const struct skbuff *skb, const struct net_device *in, const struct net_device *out,
                                 const struct nf_loginfo *li, const char *fmt, ...);

struct nf_log_buf;
struct nf_log_buf *nf_log_buf_open(void);
__printf(2, 3) int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...);
void nf_log_buf_close(struct nf_log_buf *m);
