// What the System V kinds share inside ipc/: the get protocol, lookups and
// checks of the identifier tables, the user layouts of the permission
// header, references, the /proc/sysvipc views, and each kind's namespace
// set-up and the entry points the multiplexed call reaches.
#pragma once

#include "nolvo/ipc.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"

struct seq_file;
struct pid_namespace;
struct sec_nsec64;

// Get flags and control commands common to the three kinds.
#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_PRIVATE 0
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_LIMITS 3
// The command bit that selects the 64-bit user layouts.
#define IPC_VERSION_64 256

// ---- the get protocol ----------------------------------------------------------------------

struct ipc_get_params {
  int key;
  int flags;            // bits 0-8 mode of a new object, IPC_CREAT, IPC_EXCL
  unsigned long count;  // semaphores, or the segment size in bytes
};

struct ipc_get_ops {
  // With the table's rwsem held for writing: the new identifier or an error.
  int (*create)(struct ipc_namespace *ns, struct ipc_get_params *params);
  int (*associate_check)(struct ipc_perm_header *hdr, int flags);
  int (*reuse_check)(struct ipc_perm_header *hdr, struct ipc_get_params *params);  // may be null
};

// ---- user layouts of the permission header ----------------------------------------------------

struct ipc64_perm {
  s32 key;
  u32 uid, gid, cuid, cgid;
  u16 mode;
  u16 pad1;
  u16 seq;
  u16 pad2;
  u32 unused1, unused2;
};
static_assert(sizeof(ipc64_perm) == 36 && __builtin_offsetof(ipc64_perm, mode) == 20 &&
              __builtin_offsetof(ipc64_perm, seq) == 24);

struct ipc_old_perm {
  s32 key;
  u16 uid, gid, cuid, cgid;
  u16 mode;
  u16 seq;
};
static_assert(sizeof(ipc_old_perm) == 16 && __builtin_offsetof(ipc_old_perm, mode) == 12);

// ---- the tables ----------------------------------------------------------------------------------

static inline int ipc_index_of(int id) { return id & ((1 << ipc_id_shift) - 1); }
static inline struct ipc_id_table *sem_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SEM_TABLE]; }
static inline struct ipc_id_table *msg_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_MSG_TABLE]; }
static inline struct ipc_id_table *shm_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SHM_TABLE]; }

void ipc_table_init(struct ipc_id_table *ids);
// Destroys the index map and the key table of an emptied table.
void ipc_table_destroy(struct ipc_id_table *ids);
int ipc_table_insert(struct ipc_id_table *ids, struct ipc_perm_header *hdr, int limit);
void ipc_table_remove(struct ipc_id_table *ids, struct ipc_perm_header *hdr);
void ipc_key_make_private(struct ipc_id_table *ids, struct ipc_perm_header *hdr);
int ipc_get_or_create(struct ipc_namespace *ns, struct ipc_id_table *ids, const struct ipc_get_ops *ops,
                      struct ipc_get_params *params);
// The object at the identifier's index (-EINVAL when empty); the sequence is not checked.
struct ipc_perm_header *ipc_lookup_index(struct ipc_id_table *ids, int id);
// The same, also -EINVAL when the sequence differs.
struct ipc_perm_header *ipc_lookup_checked(struct ipc_id_table *ids, int id);
// The object, when the caller owns or created it or has CAP_SYS_ADMIN in
// the namespace's owner: -EINVAL or -EPERM otherwise.
struct ipc_perm_header *ipc_ctl_lookup_owner(struct ipc_namespace *ns, struct ipc_id_table *ids, int id);
int ipc_set_perm(const struct ipc64_perm *in, struct ipc_perm_header *hdr);
// IPC_RMID or IPC_SET by the owner, creator or an administrator, under the
// table's rwsem: `remove` the object, or set its permissions from `perm`
// and let `changed` stamp its change time.
long ipc_ctl_remove_or_set(struct ipc_namespace *ns, struct ipc_id_table *ids, int id, int cmd,
                           const struct ipc64_perm *perm,
                           void (*remove)(struct ipc_namespace *ns, struct ipc_perm_header *hdr),
                           void (*changed)(struct ipc_perm_header *hdr));
// 0 granted, -1 refused; flags as a mode request (0444 read, 0222 write, 0111 execute).
int ipc_check_access(struct ipc_namespace *ns, struct ipc_perm_header *hdr, short flags);
int ipc_split_version(int *cmd);
void ipc_perm_to_user64(const struct ipc_perm_header *hdr, struct ipc64_perm *out);
void ipc_perm64_to_old(const struct ipc64_perm *in, struct ipc_old_perm *out);
bool ipc_get_ref(struct ipc_perm_header *hdr);
void ipc_put_ref(struct ipc_perm_header *hdr, rcu_callback_t free_fn);
int ipc_table_max_index(struct ipc_id_table *ids);
// Calls the free function for every object of the table (rwsem held for writing).
void ipc_free_all(struct ipc_namespace *ns, struct ipc_id_table *ids,
                  void (*free_fn)(struct ipc_namespace *ns, struct ipc_perm_header *hdr));

// ---- /proc/sysvipc ---------------------------------------------------------------------------------

// Makes "sysvipc/NAME" (mode 0444) listing the table with one show call per object.
void ipc_proc_register(const char *path, const char *header, int table,
                       int (*show)(struct seq_file *m, void *object));
// The PID namespace and the user namespace of the file's opener.
struct pid_namespace *ipc_proc_pid_ns(struct seq_file *m);
struct user_namespace *ipc_proc_user_ns(struct seq_file *m);

// ---- the kinds -----------------------------------------------------------------------------------------

void sem_namespace_setup(struct ipc_namespace *ns);
void sem_namespace_teardown(struct ipc_namespace *ns);
void msg_namespace_setup(struct ipc_namespace *ns);
void msg_namespace_teardown(struct ipc_namespace *ns);
void shm_namespace_setup(struct ipc_namespace *ns);
void shm_namespace_teardown(struct ipc_namespace *ns);
void shm_destroy_orphans(struct ipc_namespace *ns);
void sem_proc_register(void);
void msg_proc_register(void);
void shm_proc_register(void);
void ipc_sysctl_register(void);
int mq_ns_init(struct ipc_namespace *ns);
void mq_ns_clear_sb(struct ipc_namespace *ns);
void mq_ns_put_mount(struct ipc_namespace *ns);
// The message-queue lock: the last namespace reference is dropped under it.
extern spinlock_t mq_lock;

// Entry points of the multiplexed call.
long sem_get(int key, int nsems, int flags);
long sem_timed_op(int id, void __user *sops, unsigned int nsops, const struct sec_nsec64 *timeout);
long sem_control(int id, int num, int cmd, unsigned long arg, int version);
long sem_control_old(int id, int num, int cmd, unsigned long arg);
long msg_get(int key, int flags);
long msg_send_call(int id, void __user *buf, size_t size, int flags);
long msg_receive_call(int id, void __user *buf, size_t size, long type, int flags);
long msg_control(int id, int cmd, void __user *buf, int version);
long msg_control_old(int id, int cmd, void __user *buf);
long shm_get(int key, size_t size, int flags);
long shm_attach(int id, void __user *addr, int flags, unsigned long *result, unsigned long alignment);
long shm_detach(void __user *addr);
long shm_control(int id, int cmd, void __user *buf, int version);
long shm_control_old(int id, int cmd, void __user *buf);
