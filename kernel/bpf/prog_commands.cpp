// The bpf() commands that connect loaded programs to the kernel or run them:
// attach, detach and query a hook, create, update and detach links, raw
// tracepoints, test runs, iterators, binding a map to a program, and the
// query of another task's descriptor.  The dispatcher has checked each
// command's unused attribute bytes (and the query's capability) already.
#include "nolvo/anon_inodes.h"
#include "nolvo/bpf.h"
#include "nolvo/bpf_cgroup.h"
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_trampoline.h"
#include "nolvo/capability.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/perf_event.h"
#include "nolvo/fcntl.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/sched/task.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "net/dev_xdp.h"
#include "net/netns_bpf.h"

namespace {

// Turns user requests into calls on the hook, link and iterator code, and above all keeps the
// reference counts right on the way. Each command views the raw attribute bytes as its own record,
// turns descriptors into counted programs, links or maps, and picks a handler by attach type or
// program type. When an attach, link creation or link update succeeds, the program reference
// passes to the hook or link; on failure it is dropped here. References taken just for the
// duration of a command are dropped on every path.
struct attr_attach {
  u32 target_fd, attach_bpf_fd, attach_type, attach_flags, replace_bpf_fd;
};
static_assert(sizeof(attr_attach) == 20, "user ABI record");

// Packed because the fields add up to 16 + 8 + 4 = 28 bytes; the natural 8-byte alignment of
// prog_ids would pad the record to 32 and break the size check.
struct attr_query {
  u32 target_fd, attach_type, query_flags, attach_flags;
  u64 prog_ids;
  u32 prog_cnt;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(attr_query) == 28, "user ABI record");

struct attr_test_run {
  u32 prog_fd, retval, data_size_in, data_size_out;
  u64 data_in, data_out;
  u32 repeat, duration, ctx_size_in, ctx_size_out;
  u64 ctx_in, ctx_out;
  u32 flags, cpu;
};
static_assert(sizeof(attr_test_run) == 72, "user ABI record");

struct attr_link_create {
  u32 prog_fd, target_fd, attach_type, flags;
  u32 target_btf_id, iter_info_hi, iter_info_len;
};
static_assert(sizeof(attr_link_create) == 28, "user ABI record");

struct attr_link_update {
  u32 link_fd, new_prog_fd, flags, old_prog_fd;
};
static_assert(sizeof(attr_link_update) == 16, "user ABI record");

// Packed for the same reason: 8 + 4 bytes would otherwise be padded to 16.
struct attr_raw_tp {
  u64 name;
  u32 prog_fd;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(attr_raw_tp) == 12, "user ABI record");

struct attr_task_fd_query {
  u32 pid, fd, flags, buf_len;
  u64 buf;
  u32 prog_id, fd_type;
  u64 probe_offset, probe_addr;
};
static_assert(sizeof(attr_task_fd_query) == 48, "user ABI record");

// Highest valid index into attach_prog_type, which therefore has 38 entries. Any attach type from
// user space must be compared with it before indexing.
constexpr u32 ATTACH_TYPE_MAX = 37;
constexpr u32 LINK_UPDATE_REPLACE = 0x4;

// The program type each attach type requires; 0: not usable with attach,
// detach or the generic link routing.
constexpr u8 attach_prog_type[ATTACH_TYPE_MAX + 1] = {
    8, 8, 9, 13, 14, 14, 15, 16, 18, 18, 18, 18, 9, 9, 18, 18, 20, 22, 23, 18,
    18, 25, 25, 0, 0, 0, 0, 0, 26, 18, 18, 18, 18, 0, 9, 0, 30, 6,
};

const u8 *attr_bytes(const union bpf_call_attr *attr) { return attr->raw; }
// Gives a view of the caller's attribute, not a copy, so it is valid only as long as attr is.
template <typename T> const T &as(const union bpf_call_attr *attr) { return *(const T *)attr_bytes(attr); }

// Program types whose attach, detach and link requests go to the cgroup code. A type added to the
// table but not here or in another branch ends in -EINVAL.
bool cgroup_prog_type(u32 type) {
  return type == 8 || type == 9 || type == 13 || type == 15 || type == 18 || type == 23 || type == 25;
}

}  // namespace

// Types 9, 18, 25 and 30 must use the attach type declared at load. Type 8 needs CAP_NET_ADMIN and
// is held to its declared type only if enforce_expected_attach is set. Any other type gets 0, so
// callers still have to compare the program type with the table.
int bpf_prog_attach_type_ok(const struct bpf_prog *prog, u32 attach_type) {
  u32 type = prog->type;
  if (type > 30) return 0;
  if (type == 9 || type == 18 || type == 25 || type == 30) return attach_type == prog->expected_attach ? 0 : -EINVAL;
  if (type == 8) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    if (prog->enforce_expected_attach && attach_type != prog->expected_attach) return -EINVAL;
  }
  return 0;
}

long bpf_cmd_prog_attach(union bpf_call_attr *attr, void __user *) {
  const auto &a = as<attr_attach>(attr);
  if (a.attach_flags & ~0x7u) return -EINVAL;
  // The range test has to come first, as it protects the table read; a zero entry marks an attach
  // type this command does not serve.
  if (a.attach_type > ATTACH_TYPE_MAX || !attach_prog_type[a.attach_type]) return -EINVAL;
  u32 type = attach_prog_type[a.attach_type];
  // Takes a reference and insists on the type from the table, so a program of another type fails
  // here. Any refusal by bpf_prog_attach_type_ok below, -EPERM included, is reported as -EINVAL.
  struct bpf_prog *prog = bpf_prog_get_type_dev((int)a.attach_bpf_fd, type, false);
  if (IS_ERR(prog)) return PTR_ERR(prog);
  long err;
  // Socket-lookup programs (type 30) attach through links only.
  if (bpf_prog_attach_type_ok(prog, a.attach_type))
    err = -EINVAL;
  else if (type == 22)
    err = netns_bpf_prog_attach(attr, prog);
  else if (type > 25)
    err = -EINVAL;
  else if (cgroup_prog_type(type))
    err = cgroup_bpf_prog_attach(attr, type, prog);
  else
    err = -EINVAL;
  // On success the reference now belongs to the hook, so only a failed attach gives it back.
  if (err) bpf_prog_put(prog);
  return err;
}

// No program is looked up here; the handlers receive the raw attribute and the type derived from
// the table. A zero table entry matches no branch and ends in -EINVAL.
long bpf_cmd_prog_detach(union bpf_call_attr *attr, void __user *) {
  const auto &a = as<attr_attach>(attr);
  if (a.attach_type > ATTACH_TYPE_MAX) return -EINVAL;
  u32 type = attach_prog_type[a.attach_type];
  if (type == 22) return netns_bpf_prog_detach(attr, type);
  if (type > 25) return -EINVAL;  // socket lookup included: it has no direct attachment
  if (cgroup_prog_type(type)) return cgroup_bpf_prog_detach(attr, type);
  if (type == 14 || type == 16) return -EOPNOTSUPP;
  return -EINVAL;
}

long bpf_cmd_prog_query(union bpf_call_attr *attr, void __user *uattr) {
  const auto &a = as<attr_query>(attr);
  if (a.query_flags & ~0x1u) return -EINVAL;
  u32 t = a.attach_type;
  // Chosen by attach type alone, without the table: 12 falls in the range 8 to 15 and goes to the
  // cgroup code, while 16 matches nothing and gives -EINVAL.
  bool cgroup = t <= 3 || t == 6 || (t >= 8 && t <= 15) || (t >= 18 && t <= 22) || (t >= 29 && t <= 32) || t == 34;
  if (t == ATTACH_FLOW_DISSECTOR || t == ATTACH_SK_LOOKUP)
    return netns_bpf_prog_query(attr, (union bpf_call_attr __user *)uattr);
  if (cgroup) return cgroup_bpf_prog_query(attr, (union bpf_call_attr __user *)uattr);
  return -EINVAL;
}

long bpf_cmd_prog_test_run(union bpf_call_attr *attr, void __user *uattr) {
  const auto &a = as<attr_test_run>(attr);
  // A context size and its pointer must be both set or both zero: 16 bytes with a null pointer is
  // refused, and so is a pointer with size 0.
  if ((a.ctx_size_in && !a.ctx_in) || (!a.ctx_size_in && a.ctx_in)) return -EINVAL;
  if ((a.ctx_size_out && !a.ctx_out) || (!a.ctx_size_out && a.ctx_out)) return -EINVAL;
  struct bpf_prog *prog = bpf_prog_by_fd((int)a.prog_fd);
  if (IS_ERR(prog)) return PTR_ERR(prog);
  long err = -ENOTSUPP;
  const struct bpf_prog_ops *ops = prog->aux->ops;
  // Not every program kind can be test-run; an ops table without test_run, such as
  // bpf_offload_prog_ops, leaves the answer at -ENOTSUPP.
  if (ops && ops->test_run) err = ops->test_run(prog, attr, (union bpf_call_attr __user *)uattr);
  bpf_prog_put(prog);
  return err;
}

long bpf_cmd_raw_tp_open(union bpf_call_attr *attr, void __user *) {
  const auto &a = as<attr_raw_tp>(attr);
  struct bpf_prog *prog = bpf_prog_by_fd((int)a.prog_fd);
  if (IS_ERR(prog)) return PTR_ERR(prog);
  long err;
  switch (prog->type) {
    case 17:
    case 24: {
      char name[128];
      // The copied text is never examined. The copy only separates an unreadable pointer (-EFAULT)
      // from a readable name (-ENOENT).
      long n = strncpy_from_user(name, (const char __user *)(unsigned long)a.name, sizeof(name) - 1);
      err = n < 0 ? -EFAULT : -ENOENT;  // no raw tracepoint exists to be found
      break;
    }
    case 26:
    case 28:
    case 29:
      // These program types carry their target from load time, so a name is refused and the attach
      // is made with target 0, 0.
      if (a.name)
        err = -EINVAL;
      else if (prog->type == 26 && prog->expected_attach == 23)
        err = -ENOENT;  // no raw tracepoint exists to be found
      else
        err = bpf_tracing_attach(prog, 0, 0);
      if (err >= 0) return err;  // the link holds the program
      break;
    default:
      err = -EINVAL;
  }
  bpf_prog_put(prog);
  return err;
}

// Returns the handler's non-negative result, or an error. The type check runs first and its own
// code is passed on, so unlike attach, -EPERM reaches the caller here.
long bpf_cmd_link_create(union bpf_call_attr *attr, void __user *) {
  const auto &a = as<attr_link_create>(attr);
  struct bpf_prog *prog = bpf_prog_by_fd((int)a.prog_fd);
  if (IS_ERR(prog)) return PTR_ERR(prog);
  long ret = bpf_prog_attach_type_ok(prog, a.attach_type);
  if (!ret) {
    u32 t = a.attach_type;
    // Handled ahead of the table because no table entry holds type 28, and the comparison below
    // would refuse it.
    if (prog->type == 28)
      ret = a.attach_type != prog->expected_attach ? -EINVAL
            : t == BPF_TRACE_ITER ? bpf_iter_attach_link(attr, prog)
            : bpf_tracing_attach(prog, a.target_fd, a.target_btf_id);
    else if (t > ATTACH_TYPE_MAX || !attach_prog_type[t] || attach_prog_type[t] != prog->type)
      ret = -EINVAL;
    else if (prog->type == 26)
      ret = t != prog->expected_attach || t != BPF_TRACE_ITER ? -EINVAL : bpf_iter_attach_link(attr, prog);
    else if (prog->type == 6)
      ret = xdp_link_attach((const struct xdp_link_request *)attr->raw, prog);
    else if (prog->type == 22 || prog->type == 30)
      ret = netns_bpf_link_create(attr, prog);
    else if (cgroup_prog_type(prog->type))
      ret = cgroup_bpf_link_attach(attr, prog);
    else
      ret = -EINVAL;
  }
  // Zero and positive results count as success and leave the program reference with the new link.
  if (ret < 0) bpf_prog_put(prog);
  return ret;
}

// Holds up to three references: the link, the new program and, if replacement is asked for, the
// program expected to be there now.
long bpf_cmd_link_update(union bpf_call_attr *attr, void __user *) {
  const auto &a = as<attr_link_update>(attr);
  if (a.flags & ~LINK_UPDATE_REPLACE) return -EINVAL;
  struct bpf_link *link = bpf_link_by_fd((int)a.link_fd);
  if (IS_ERR(link)) return PTR_ERR(link);
  struct bpf_prog *new_prog = bpf_prog_by_fd((int)a.new_prog_fd);
  if (IS_ERR(new_prog)) {
    bpf_link_drop(link);
    return PTR_ERR(new_prog);
  }
  struct bpf_prog *old_prog = nullptr;
  long err = 0;
  // old_prog_fd counts only with the replace flag. Without it a non-zero value is an error, so a
  // caller who forgot the flag does not get an unconditional update.
  if (a.flags & LINK_UPDATE_REPLACE) {
    old_prog = bpf_prog_by_fd((int)a.old_prog_fd);
    if (IS_ERR(old_prog)) {
      err = PTR_ERR(old_prog);
      // Cleared because it holds an error code, not a program, and the release below tests only
      // for null.
      old_prog = nullptr;
    }
  } else if (a.old_prog_fd) {
    err = -EINVAL;
  }
  if (!err) err = link->ops->update_prog ? link->ops->update_prog(link, new_prog, old_prog) : -EINVAL;
  if (old_prog) bpf_prog_put(old_prog);
  // After a successful update the link owns new_prog. The reference to old_prog was only for the
  // comparison and is dropped either way.
  if (err) bpf_prog_put(new_prog);
  bpf_link_drop(link);
  return err;
}

long bpf_cmd_link_detach(union bpf_call_attr *attr, void __user *) {
  struct bpf_link *link = bpf_link_by_fd((int)attr->words[0]);
  if (IS_ERR(link)) return PTR_ERR(link);
  // Detaching is optional for a link kind; the reference taken above is dropped whether or not it
  // worked.
  long err = link->ops->detach ? link->ops->detach(link) : -EOPNOTSUPP;
  bpf_link_drop(link);
  return err;
}

// ---- iterators, map binding, other tasks' descriptors ---------------------------------------

long bpf_cmd_iter_create(union bpf_call_attr *attr, void __user *) {
  if (attr->words[1]) return -EINVAL;
  struct bpf_link *link = bpf_link_by_fd((int)attr->words[0]);
  if (IS_ERR(link)) return PTR_ERR(link);
  long err = bpf_iter_open_file(link);
  bpf_link_drop(link);
  return err;
}

// Makes the program hold a map that its instructions need not refer to. The words are the program
// descriptor, the map descriptor and a flags word that must be zero.
long bpf_cmd_prog_bind_map(union bpf_call_attr *attr, void __user *) {
  if (attr->words[2]) return -EINVAL;
  struct bpf_prog *prog = bpf_prog_by_fd((int)attr->words[0]);
  if (IS_ERR(prog)) return PTR_ERR(prog);
  struct bpf_map *map = bpf_map_by_fd((int)attr->words[1]);
  if (IS_ERR(map)) {
    bpf_prog_put(prog);
    return PTR_ERR(map);
  }
  struct bpf_prog_aux *aux = prog->aux;
  long err = 0;
  // Covers both the duplicate search and the swap, so two callers cannot add the same map twice or
  // lose each other's entry.
  mutex_lock(&aux->used_maps_mutex);
  bool present = false;
  for (u32 i = 0; i < aux->used_map_cnt; i++)
    if (aux->used_maps[i] == map) present = true;
  // Binding a map twice succeeds without change; the extra map reference is dropped because the
  // program already holds one.
  if (present) {
    bpf_map_put(map);
  } else {
    // The array is replaced, not grown in place: with two maps, a three-slot array is filled, the
    // new map goes in slot 2 and the count becomes 3. If allocation fails, the old array and count
    // are untouched.
    auto **maps = (struct bpf_map **)kmalloc_array(aux->used_map_cnt + 1, sizeof(struct bpf_map *), GFP_KERNEL);
    if (!maps) {
      bpf_map_put(map);
      err = -ENOMEM;
    } else {
      if (aux->used_map_cnt) memcpy(maps, aux->used_maps, aux->used_map_cnt * sizeof(*maps));
      maps[aux->used_map_cnt] = map;
      struct bpf_map **old = aux->used_maps;
      aux->used_maps = maps;
      aux->used_map_cnt++;
      kfree(old);
    }
  }
  mutex_unlock(&aux->used_maps_mutex);
  bpf_prog_put(prog);
  return err;
}

// Every path returns an error; the value tells how far the query got: -ENOENT for no task or no
// descriptor table, -EBADF for no such descriptor.
long bpf_cmd_task_fd_query(union bpf_call_attr *attr, void __user *) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  const auto &a = as<attr_task_fd_query>(attr);
  if (a.flags) return -EINVAL;
  // find_vpid returns a pid without a reference, so the RCU section must last until get_pid_task
  // has taken its own on the task.
  rcu_read_lock();
  struct task_struct *task = get_pid_task(find_vpid((int)a.pid), PIDTYPE_PID);
  rcu_read_unlock();
  if (!task) return -ENOENT;
  long err;
  // The table is held while the descriptor is looked up, so an exit
  // meanwhile cannot free it under the lookup.
  struct files_table *files = files_table_get_ref(task);
  if (!files) {
    err = -ENOENT;
  } else {
    struct file *file = fget_from_task(task, a.fd);
    files_table_put_ref(files);
    if (!file) {
      err = -EBADF;
    } else {
      // A link would describe itself only as a raw tracepoint, and none can be made; a
      // performance-event file describes no program here.
      err = IS_ERR(perf_event_from_file(file)) ? -ENOTSUPP : -EOPNOTSUPP;
      fput(file);
    }
  }
  task_ref_put(task);
  return err;
}
