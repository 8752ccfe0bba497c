// BPF programs attached to version-2 control groups: the per-group state
// (attached lists, attach flags, effective arrays), the attach, detach,
// replace and query entry points, the run hooks that the network stack, the
// device check and the sysctl files call, and the cgroup storage maps.
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/list.h"
#include "nolvo/percpu-refcount.h"
#include "nolvo/types.h"
#include "nolvo/workqueue.h"

#ifndef __user
#define __user
#endif

struct bpf_prog;
struct bpf_prog_aux;
struct bpf_prog_list_array;
struct bpf_map;
struct bpf_link;
struct cgroup;
struct sock;
struct skbuff;
struct sockaddr;
struct sysctl_table;
struct sysctl_table_header;
union bpf_call_attr;

inline constexpr u32 CGROUP_BPF_ATTACH_TYPES = 38;
inline constexpr u32 CGROUP_ATTACH_OVERRIDE = 1, CGROUP_ATTACH_MULTI = 2, CGROUP_ATTACH_REPLACE = 4;
inline constexpr u32 CGROUP_BPF_MAX_PROGS = 64;

// Attach types of the control-group hooks.
enum cgroup_attach_type : u32 {
  CG_INET_INGRESS = 0, CG_INET_EGRESS = 1, CG_INET_SOCK_CREATE = 2, CG_SOCK_OPS = 3, CG_DEVICE = 6,
  CG_INET4_BIND = 8, CG_INET6_BIND = 9, CG_INET4_CONNECT = 10, CG_INET6_CONNECT = 11,
  CG_INET4_POST_BIND = 12, CG_INET6_POST_BIND = 13, CG_UDP4_SENDMSG = 14, CG_UDP6_SENDMSG = 15,
  CG_SYSCTL = 18, CG_UDP4_RECVMSG = 19, CG_UDP6_RECVMSG = 20, CG_GETSOCKOPT = 21, CG_SETSOCKOPT = 22,
  CG_INET4_GETPEERNAME = 29, CG_INET6_GETPEERNAME = 30, CG_INET4_GETSOCKNAME = 31, CG_INET6_GETSOCKNAME = 32,
  CG_INET_SOCK_RELEASE = 34,
};

// Storage kinds: shared (map type 19) and per-processor (map type 21).
enum cgroup_storage_kind : u32 { CGROUP_STORAGE_SHARED = 0, CGROUP_STORAGE_PERCPU = 1, CGROUP_STORAGE_KINDS = 2 };

// A control group's BPF state (part of every group).
struct cgroup_bpf_state {
  struct bpf_prog_list_array *effective[CGROUP_BPF_ATTACH_TYPES];  // RCU-published
  struct list_head attached[CGROUP_BPF_ATTACH_TYPES];              // cgroup_prog_entry, attach order
  u32 flags[CGROUP_BPF_ATTACH_TYPES];                               // OVERRIDE/MULTI of the current entries
  struct list_head storages;
  struct percpu_ref refs;
  struct work_item release_work;
  struct bpf_prog_list_array *scratch;
  bool set_up;
};

// Attached entries in all groups; the hooks' callers skip the hooks while it is 0.
extern atomic_t cgroup_bpf_enabled_key;
static inline bool cgroup_bpf_enabled(void) { return atomic_read(&cgroup_bpf_enabled_key) > 0; }

// ---- the control-group core's side (group mutex held for the first three) ----------------------

int cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
                      struct bpf_link *link, u32 type, u32 flags);
int cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_link *link, u32 type);
int cgroup_bpf_query(struct cgroup *cgrp, const union bpf_call_attr *attr, union bpf_call_attr __user *uattr);
// The same three, taking the control-group mutex themselves.
int cgroup_bpf_attach_under_mutex(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
                                  struct bpf_link *link, u32 type, u32 flags);
int cgroup_bpf_detach_under_mutex(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_link *link, u32 type);
int cgroup_bpf_query_under_mutex(struct cgroup *cgrp, const union bpf_call_attr *attr,
                                 union bpf_call_attr __user *uattr);
// At group creation (0 or -ENOMEM) and when the group goes offline.
int cgroup_bpf_setup_new(struct cgroup *cgrp);
void cgroup_bpf_begin_release(struct cgroup *cgrp);
// Undoes cgroup_bpf_setup_new for a group whose creation failed later on.
void cgroup_bpf_cancel_setup(struct cgroup *cgrp);

// ---- the bpf() side ---------------------------------------------------------------------------

long cgroup_bpf_prog_attach(const union bpf_call_attr *attr, u32 prog_type, struct bpf_prog *prog);
long cgroup_bpf_prog_detach(const union bpf_call_attr *attr, u32 prog_type);
long cgroup_bpf_link_attach(const union bpf_call_attr *attr, struct bpf_prog *prog);
long cgroup_bpf_prog_query(const union bpf_call_attr *attr, union bpf_call_attr __user *uattr);

// ---- the socket's group ------------------------------------------------------------------------

// The version-2 group recorded with a socket at creation (with a reference),
// or the default hierarchy's root when none is recorded or the socket
// carries a net_cls class id.
struct cgroup *sock_cgroup_ptr(const struct sock *sk);

// ---- run hooks ---------------------------------------------------------------------------------

// What address programs see behind their context.
struct bpf_sock_addr_kern {
  struct sock *sk;
  struct sockaddr *uaddr;
  u64 tmp_reg;   // scratch the rewritten context stores use
  void *t_ctx;   // the UDP send path's source-address record, or null
};

// Packets of a socket: type 0 (ingress) 0 or -EPERM; type 1 (egress) 0 pass,
// 1 drop with congestion notice, 2 pass with notice, -EPERM drop.
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct skbuff *skb, u32 type);
// The egress programs for a packet its own full socket sends (0 when none run).
int cgroup_bpf_inet_egress(struct sock *sk, struct skbuff *skb);
// Socket creation, post-bind, release: 0 or -EPERM.
int __cgroup_bpf_run_filter_sk(struct sock *sk, u32 type);
// Address hooks (bind, connect, UDP send/receive, getpeername, getsockname): 0 or -EPERM.
int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, u32 type, void *t_ctx);
// The same with the socket locked around the run (UDP sends and receives); 0 when nothing is attached.
int cgroup_bpf_sock_addr_locked(struct sock *sk, struct sockaddr *uaddr, u32 type, void *t_ctx);
// TCP events; record is the filled socket-operations record: 0 or -EPERM.
int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, void *record, u32 type);
// Device access: 0 allow, 1 deny.
int cgroup_bpf_check_dev(short dev_type, u32 major, u32 minor, short access, u32 type);
// Sysctl reads and writes: 0 or -EPERM; a program's new value replaces *buf (kmalloc'd) and *lenp.
int cgroup_bpf_run_sysctl(struct sysctl_table_header *head, const struct sysctl_table *table, int write,
                          void **buf, size_t *lenp, s64 *ppos, u32 type);
// setsockopt: 0 go on (level, name, length and *kernel_optval possibly changed;
// a non-null *kernel_optval is the caller's to kfree), 1 skip and succeed, negative error.
int cgroup_bpf_run_setsockopt(struct sock *sk, int *level, int *optname, char __user *optval, int *optlen,
                              char **kernel_optval);
// getsockopt: the result for the caller.
int cgroup_bpf_run_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen,
                              int max_optlen, int retval);

static inline bool cgroup_bpf_sock_enabled(void) { return cgroup_bpf_enabled(); }
#define BPF_CGROUP_RUN_SK_ADDR(sk, uaddr, type, t_ctx) \
  (cgroup_bpf_enabled() ? __cgroup_bpf_run_filter_sock_addr(sk, uaddr, type, t_ctx) : 0)
#define BPF_CGROUP_RUN_SK(sk, type) (cgroup_bpf_enabled() ? __cgroup_bpf_run_filter_sk(sk, type) : 0)
#define BPF_CGROUP_RUN_SKB(sk, skb, type) (cgroup_bpf_enabled() ? __cgroup_bpf_run_filter_skb(sk, skb, type) : 0)

// ---- program types ----------------------------------------------------------------------------

struct helper_proto;
struct bpf_prog_type;
// "bpf_get_current_uid_gid", "bpf_get_current_cgroup_id" and "bpf_get_local_storage", or null.
const struct helper_proto *cgroup_common_func_proto(s32 id, const struct bpf_prog *prog);
// The device (15), sysctl (23) and socket-option (25) program types.
extern const struct bpf_prog_type cg_dev_prog_type, cg_sysctl_prog_type, cg_sockopt_prog_type;

// ---- storage -----------------------------------------------------------------------------------

struct bpf_cgroup_storage;
// The storages of the program now running (local-storage helper).
void *bpf_cgroup_storage_current(u32 kind);
// Publishes a test run's storages for the current task (0, or -EBUSY when no slot is free), and withdraws them.
int bpf_cgroup_storage_publish(void *shared, void *percpu);
void bpf_cgroup_storage_withdraw(void);

enum cgroup_storage_kind cgroup_storage_kind_of(const struct bpf_map *map);
int cgroup_storage_assign(struct bpf_prog_aux *aux, struct bpf_map *map);
struct bpf_cgroup_storage *cgroup_storage_alloc(struct bpf_prog *prog, enum cgroup_storage_kind kind);
void cgroup_storage_free(struct bpf_cgroup_storage *storage);
void cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgrp, u32 type);
void cgroup_storage_unlink(struct bpf_cgroup_storage *storage);
struct bpf_cgroup_storage *cgroup_storage_lookup_for(struct bpf_map *map, u64 cgroup_id, u32 type);
// The value area a program reaches for the storage.
void *cgroup_storage_value(struct bpf_cgroup_storage *storage);
// Unlinks and frees every storage of a group (its release).
void cgroup_storages_release(struct list_head *storages);
int percpu_cgroup_storage_copy_all(struct bpf_map *map, void *key, void *value);
int percpu_cgroup_storage_update_all(struct bpf_map *map, void *key, void *value, u64 flags);
extern const struct bpf_map_kind_ops cgroup_storage_map_ops;
