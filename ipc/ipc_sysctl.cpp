// The IPC settings: the System V limits under "kernel" and the POSIX
// message-queue limits under "fs/mqueue", each acting on the caller's IPC
// namespace (an entry names the field of the initial namespace; the
// handler moves it to the caller's).
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/printk.h"
#include "nolvo/sysctl.h"
#include "util.h"

namespace {

// The same field of the caller's namespace as the entry names in the initial one.
struct sysctl_table caller_copy(const struct sysctl_table *entry) {
  // A private copy is changed because the table is shared by callers from different namespaces.
  struct sysctl_table copy = *entry;
  // The byte distance of the field from the start of init_ipc_ns is also its distance in the
  // caller's namespace. This holds only for entries whose data points into init_ipc_ns.
  size_t offset = (size_t)((char *)entry->data - (char *)&init_ipc_ns);
  copy.data = (char *)current_ipc_ns() + offset;
  return copy;
}

// Serves shmmax and shmall, whose entries set no extra1 or extra2 and so have no bounds.
int ipc_doulongvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct sysctl_table copy = caller_copy(entry);
  return proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
}

// The bounds in extra1 and extra2 survive the copy, so the same range applies in each namespace.
int ipc_dointvec_minmax(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct sysctl_table copy = caller_copy(entry);
  return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

// Used for queues_max, where no range is enforced.
int ipc_dointvec(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct sysctl_table copy = caller_copy(entry);
  return proc_dointvec(&copy, write, buffer, lenp, ppos);
}

// A successful access that finds 1 sweeps the orphaned segments.
int ipc_rmid_forced(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  // The namespace is needed directly as well, since the sweep works on the whole of it and not on
  // one field.
  struct ipc_namespace *ns = current_ipc_ns();
  struct sysctl_table copy = caller_copy(entry);
  int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
  if (err < 0) return err;
  // Tested after the handler has run, so a write of 1 takes effect at once; a read while the value
  // is 1 sweeps too.
  if (ns->shm_rmid_forced) shm_destroy_orphans(ns);
  return err;
}

// Kept for programs that still write it: reads give 0, writes change nothing.
int ipc_auto_msgmni(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  int dummy = 0;
  // This entry has null data, so caller_copy's offset arithmetic does not apply; the value is
  // parsed into a local that is then dropped. The bounds 0 and 1 still reject other numbers.
  struct sysctl_table copy = *entry;
  copy.data = &dummy;
  if (write) pr_info_once("writing to auto_msgmni has no effect");
  return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

// The four values are written as given; a set limit out of range puts the old one back.
int ipc_sem(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos) {
  struct ipc_namespace *ns = current_ipc_ns();
  // Saved beforehand because proc_dointvec stores straight into the namespace, and the range can
  // only be tested afterwards.
  int saved = ns->sem_sets_limit;
  struct sysctl_table copy = caller_copy(entry);
  int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
  if (err || !write) return err;
  // Writing -1 as the set limit, for instance, restores the saved value and returns -ERANGE.
  if (ns->sem_sets_limit < 0 || ns->sem_sets_limit > ipc_id_limit) {
    ns->sem_sets_limit = saved;
    return -ERANGE;
  }
  return 0;
}

// The bounds are objects rather than literals because the tables hold their addresses in extra1
// and extra2.
const int int_max_bound = INT_MAX;
const int one_bound = 1;
// These ceilings equal MQ_HARD_MSGS and MQ_HARD_MSGSIZE in mqueue.cpp. Callers without privilege
// are checked only against the namespace limits, so keeping the pairs equal stops a raised limit
// from exceeding the hard one.
const int msg_max_min = 1, msg_max_max = 65536;
const int msgsize_min = 128, msgsize_max = 16777216;

// The "sem" entry covers four ints starting at sem_set_size_limit, so the fields after it in the
// namespace belong to the entry and their order matters. The empty last element ends the table.
struct sysctl_table ipc_kern_table[] = {
    {.name = "shmmax", .data = &init_ipc_ns.shmmax, .maxlen = sizeof(init_ipc_ns.shmmax), .mode = 0644,
     .handler = ipc_doulongvec},
    {.name = "shmall", .data = &init_ipc_ns.shmall, .maxlen = sizeof(init_ipc_ns.shmall), .mode = 0644,
     .handler = ipc_doulongvec},
    {.name = "shmmni", .data = &init_ipc_ns.shmmni, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &ipc_id_limit},
    {.name = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_rmid_forced, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&one_bound},
    {.name = "msgmax", .data = &init_ipc_ns.msgmax, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&int_max_bound},
    {.name = "msgmni", .data = &init_ipc_ns.msgmni, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = &ipc_id_limit},
    {.name = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .handler = ipc_auto_msgmni,
     .extra1 = SYSCTL_ZERO, .extra2 = (void *)&one_bound},
    {.name = "msgmnb", .data = &init_ipc_ns.msgmnb, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = (void *)&int_max_bound},
    {.name = "sem", .data = &init_ipc_ns.sem_set_size_limit, .maxlen = 4 * sizeof(int), .mode = 0644,
     .handler = ipc_sem},
    {},
};

// The defaults share the ranges of their limits but may be set above them; mqueue_get_inode takes
// the smaller of the two when it creates a queue.
struct sysctl_table mq_sysctl_table[] = {
    {.name = "queues_max", .data = &init_ipc_ns.mq_limit_queues, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec},
    {.name = "msg_max", .data = &init_ipc_ns.mq_limit_msgs, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = (void *)&msg_max_min, .extra2 = (void *)&msg_max_max},
    {.name = "msgsize_max", .data = &init_ipc_ns.mq_limit_msgsize, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = (void *)&msgsize_min, .extra2 = (void *)&msgsize_max},
    {.name = "msg_default", .data = &init_ipc_ns.mq_default_msgs, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = (void *)&msg_max_min, .extra2 = (void *)&msg_max_max},
    {.name = "msgsize_default", .data = &init_ipc_ns.mq_default_msgsize, .maxlen = sizeof(int), .mode = 0644,
     .handler = ipc_dointvec_minmax, .extra1 = (void *)&msgsize_min, .extra2 = (void *)&msgsize_max},
    {},
};

} // namespace

void ipc_sysctl_register(void) {
  // Both tables have static storage, which they need because they stay registered after this
  // returns.
  register_sysctl("kernel", ipc_kern_table);
  register_sysctl("fs/mqueue", mq_sysctl_table);
}
