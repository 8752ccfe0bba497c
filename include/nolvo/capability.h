// Capabilities: the 41 numbered privileges, the 64-bit sets that hold them
// (two 32-bit words, low word first; bit n is capability n), the checks
// every privileged action makes, and the capability rules behind them
// (namespace walk, set changes, id-change fix-ups, file capabilities).
#pragma once

#include "nolvo/types.h"

#ifndef __user
#define __user
#endif

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_AUDIT_READ 37
#define CAP_PERFMON 38
#define CAP_BPF 39
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40

typedef u64 kernel_cap_t;
constexpr kernel_cap_t CAP_EMPTY_SET = 0;
constexpr kernel_cap_t CAP_FULL_SET = 0x000001ffffffffffULL;  // capabilities 0-40
// The filesystem set: 0-4, 9, 27 and 32.
constexpr kernel_cap_t CAP_FS_SET = 0x0800021fULL | (1ULL << 32);
constexpr kernel_cap_t cap_bit(int cap) { return 1ULL << cap; }
constexpr bool cap_raised(kernel_cap_t set, int cap) { return (set >> cap) & 1; }
constexpr bool cap_issubset(kernel_cap_t a, kernel_cap_t b) { return !(a & ~b); }

// Securebits.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECBIT_NOROOT (1u << SECURE_NOROOT)
#define SECBIT_NO_SETUID_FIXUP (1u << SECURE_NO_SETUID_FIXUP)
#define SECBIT_KEEP_CAPS (1u << SECURE_KEEP_CAPS)
#define SECBIT_KEEP_CAPS_LOCKED (1u << (SECURE_KEEP_CAPS + 1))
#define SECBIT_NO_CAP_AMBIENT_RAISE (1u << SECURE_NO_CAP_AMBIENT_RAISE)

struct cred;
struct file;
struct inode;
struct task_struct;
struct user_namespace;
struct dentry;

// ---- checks ----------------------------------------------------------------
// The recording checks mark the task as having used a privilege when they
// succeed; a capability above 40 is a kernel bug.

// Held in the initial user namespace by the current task's subjective credentials.
bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
// Held by the credentials the file was opened with (not recording).
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
// Held by a task's objective credentials (not recording).
bool has_capability(struct task_struct *t, int cap);
bool task_has_capability_in_ns(struct task_struct *t, struct user_namespace *ns, int cap);
bool task_has_capability_in_ns_quiet(struct task_struct *t, struct user_namespace *ns, int cap);
bool task_has_capability_quiet(struct task_struct *t, int cap);
// Held in the caller's own namespace, with the inode's owner and group mapped there.
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
bool inode_owner_mapped_in_userns(struct user_namespace *ns, const struct inode *inode);
// Whether the task's recorded tracer may let it gain privileges in ns.
bool ptracer_has_capability(struct task_struct *t, struct user_namespace *ns);

// Whether file capabilities are honoured ("no_file_caps" clears it).
extern int file_capabilities_on;

// ---- the capability rules ----------------------------------------------------

// Whether the credentials hold cap in the target namespace: 0 or -EPERM.
int cap_test(const struct cred *cred, struct user_namespace *target, int cap, unsigned int opts);
#define CAP_OPT_NONE 0u
#define CAP_OPT_NOAUDIT 0x1u
#define CAP_OPT_INSETID 0x4u
// The effective, inheritable and permitted sets of a task's objective credentials.
void cap_get_sets(struct task_struct *t, kernel_cap_t *effective, kernel_cap_t *inheritable,
                  kernel_cap_t *permitted);
// The capset rules: checks the requested sets against `old` and stores
// them in `new_cred` (the ambient set shrinks to fit): 0 or -EPERM.
int cap_set_sets(struct cred *new_cred, const struct cred *old, kernel_cap_t effective, kernel_cap_t inheritable,
                 kernel_cap_t permitted);
// The fix-up after an id change of `kind`: 0 or -EINVAL.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8
int cap_fix_setuid(struct cred *new_cred, const struct cred *old, int kind);
// Trace access by the current task to `child` (mode bit 0x8: filesystem
// credentials), and a trace-me request to `parent`: 0 or -EPERM.
#define PTRACE_MODE_FSCREDS 0x08u
int cap_ptrace_access(struct task_struct *child, unsigned int mode);
int cap_trace_me_check(struct task_struct *parent);
// Changing the scheduling of another task: 0 or -EPERM.
int cap_nice_check(struct task_struct *p);
// The capability options of the process-control call; -ENOSYS for others.
int cap_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
// 1 when the current task holds CAP_SYS_ADMIN in the initial namespace (not recording).
int current_is_sys_admin_quiet(void);
// Mapping below dac_mmap_min_addr needs CAP_SYS_RAWIO: 0 or -EPERM.
extern unsigned long dac_mmap_min_addr;
int cap_mmap_addr_check(unsigned long addr);
// The "mmap_min_addr" sysctl over dac_mmap_min_addr.
struct sysctl_table;
int mmap_min_addr_handler(const struct sysctl_table *entry, int write, void *buffer, size_t *lenp, s64 *ppos);
int cap_mmap_file_check(struct file *file, unsigned long prot, unsigned long flags);
// Asks the attached device program, when there is one: 0 or -EPERM.
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);

// ---- file capabilities ("security.capability") --------------------------------

#define XATTR_NAME_CAPS "security.capability"
#define VFS_CAP_REVISION_MASK 0xff000000u
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u
#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_REVISION_3 0x03000000u
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define XATTR_CAPS_SZ_3 24

// The attribute as stored (little-endian words).
struct vfs_cap_data {
  u32 magic_etc;
  struct {
    u32 permitted, inheritable;
  } data[2];
};
struct vfs_ns_cap_data {
  u32 magic_etc;
  struct {
    u32 permitted, inheritable;
  } data[2];
  u32 rootid;
};
static_assert(sizeof(vfs_cap_data) == XATTR_CAPS_SZ_2 && sizeof(vfs_ns_cap_data) == XATTR_CAPS_SZ_3);

// Decoded file capabilities.
struct cpu_vfs_cap_data {
  u32 magic_etc;
  kernel_cap_t permitted, inheritable;
  u32 rootid;  // kernel uid
};

// Decodes an attribute value of `size` bytes stored by a filesystem whose
// user namespace is fs_ns, for the current task: 0, -EINVAL for a
// malformed value, -ENODATA when its root id is foreign to the caller.
int cap_file_caps_decode(const void *value, int size, struct user_namespace *fs_ns, struct cpu_vfs_cap_data *out);
// Reads and decodes a file's capabilities: 0, -ENODATA when it has none
// (or its filesystem keeps no attributes), or an error.
int cap_file_caps_read(struct inode *inode, struct cpu_vfs_cap_data *out);
// Whether the file carries a non-empty attribute: 1, 0 (also when the
// filesystem keeps no attributes) or the error of reading it; and its
// removal (0 when the filesystem keeps no attributes).
int inode_file_caps_present(struct inode *inode);
int cap_inode_drop_setcap(struct inode *inode);
// The value the caller sees when it reads the attribute: from a raw value
// of `size` bytes, the converted value in *out (allocated zeroed, free with
// kfree) and its size, or an error.
int cap_xattr_convert_for_caller(const void *raw, int size, struct user_namespace *fs_ns, void **out);
// Reads "security.capability" of the inode for the caller ("capability"
// is the only name handled): the size, with the value in *buffer when
// `alloc`, or an error.
int cap_xattr_read_for_caller(struct inode *inode, const char *name, void **buffer, bool alloc);
// Converts a value the caller writes to the inode: its new size (the value
// possibly replaced by a fresh allocation in *value, free with kfree) or an
// error.
int cap_xattr_convert_on_write(struct inode *inode, void **value, size_t size);
// Whether the caller may set or remove the attribute `name`: 0, -EPERM or -EINVAL.
int cap_inode_setxattr_check(struct inode *inode, const char *name);
int cap_inode_removexattr_check(struct inode *inode, const char *name);

// The two capability calls' header (version, pid) and data element.
struct cap_user_header {
  u32 version;
  s32 pid;
};
struct cap_user_data {
  u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_user_header) == 8 && sizeof(cap_user_data) == 12);
#define CAP_VERSION_1 0x19980330u
#define CAP_VERSION_2 0x20071026u
#define CAP_VERSION_3 0x20080522u
// Reads the header's version and sets the number of data elements: 0,
// -EFAULT, or -EINVAL (the preferred version written back).
int capability_header_check(struct cap_user_header __user *header, unsigned int *count);

struct saved_regs;
extern "C" {
long sys_capget(struct saved_regs *regs);
long sys_capset(struct saved_regs *regs);
}
