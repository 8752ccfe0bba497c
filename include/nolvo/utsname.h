// UTS namespaces: the six identification strings uname reports, private
// to the tasks that cloned or unshared with CLONE_NEW_UTS_NS.
#pragma once

#include "nolvo/refcount.h"
#include "nolvo/rwsem.h"
#include "nolvo/user_namespace.h"

#define UTS_SYSNAME "Nolvo"
#define UTS_RELEASE "0.1.0"
#define UTS_VERSION "#1 Pelcorn"
#define UTS_MACHINE "i386"
#define UTS_NODENAME "(none)"
#define UTS_DOMAINNAME "(none)"

#define NEW_UTS_LEN 64

struct new_utsname {
  char sysname[NEW_UTS_LEN + 1];
  char nodename[NEW_UTS_LEN + 1];
  char release[NEW_UTS_LEN + 1];
  char version[NEW_UTS_LEN + 1];
  char machine[NEW_UTS_LEN + 1];
  char domainname[NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);

struct uts_namespace {
  refcount_t ref_count;
  struct new_utsname name;
  struct user_namespace *owner_ns;
  struct user_ns_counts *creator_count;
  struct namespace_header ns;
};

extern struct uts_namespace init_uts_ns;
extern const struct ns_kind_ops utsns_kind_ops;
// Guards every copy of the strings.
extern struct rwsem uts_lock;

// With CLONE_NEW_UTS_NS a copy of old owned by userns, else old with a
// reference: the namespace or an error pointer (-ENOSPC, -ENOMEM).
struct uts_namespace *uts_copy(u64 flags, struct user_namespace *userns, struct uts_namespace *old);
void uts_free(struct uts_namespace *ns);
static inline struct uts_namespace *uts_ns_get(struct uts_namespace *ns) {
  refcount_inc(&ns->ref_count);
  return ns;
}
static inline void uts_ns_put(struct uts_namespace *ns) {
  if (refcount_dec_and_test(&ns->ref_count)) uts_free(ns);
}
// The current task's strings (its namespace set's UTS namespace).
struct new_utsname *utsname(void);

// The "kernel" sysctl entries "ostype", "osrelease", "version", "hostname"
// and "domainname" (each entry's data names the initial namespace's string;
// the handler uses the caller's).
extern struct sysctl_table uts_kern_table[];
#define UTS_PROC_HOSTNAME 3
#define UTS_PROC_DOMAINNAME 4
int uts_string_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
// Wakes the pollers of "hostname" or "domainname" (after sethostname or setdomainname).
void uts_sysctl_poll_wake(int index);
// Creates the namespace cache ("uts_namespace").
void uts_ns_setup(void);
