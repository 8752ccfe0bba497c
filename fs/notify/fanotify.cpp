// fanotify: the administrator's notification groups.  Marks cover whole
// mounts, whole filesystems or single inodes; events carry either an open
// descriptor of the object (classic mode) or file identifiers (filesystem
// id and handles, with the parent's handle and the entry name when asked).
// There are no permission events: a mark asking for them is refused and
// writing answers to the group file always fails.
#include "nolvo/fsnotify_backend.h"

#include "nolvo/anon_inodes.h"
#include "nolvo/bug.h"
#include "nolvo/capability.h"
#include "nolvo/cred.h"
#include "nolvo/dcache.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/exportfs.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/fs.h"
#include "nolvo/fs_open.h"
#include "nolvo/fs_perm.h"
#include "nolvo/init.h"
#include "nolvo/memcontrol.h"
#include "nolvo/mount.h"
#include "nolvo/namei.h"
#include "nolvo/path.h"
#include "nolvo/poll.h"
#include "nolvo/printk.h"
#include "nolvo/ratelimit.h"
#include "nolvo/read_write.h"
#include "nolvo/sched.h"
#include "nolvo/sched/task.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/stat.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_struct.h"
#include "nolvo/x86/ptrace.h"

namespace {

// Creation flags.
enum : unsigned int {
  FAN_CLOEXEC = 0x1,
  FAN_NONBLOCK = 0x2,
  FAN_CLASS_MASK = 0xc,
  FAN_UNLIMITED_QUEUE = 0x10,
  FAN_UNLIMITED_MARKS = 0x20,
  FAN_ENABLE_AUDIT = 0x40,
  FAN_REPORT_TID = 0x100,
  FAN_REPORT_FID = 0x200,
  FAN_REPORT_DIR_FID = 0x400,
  FAN_REPORT_NAME = 0x800,
  // A nonzero value of these three bits selects identifier mode. It is tested throughout in place
  // of a separate mode field, and without it events carry an open descriptor.
  FAN_FID_MODE = 0xe00,
  // Bit 0x40, FAN_ENABLE_AUDIT, is absent from this mask, so asking for it fails with -EINVAL like
  // an unknown flag.
  FAN_ALL_INIT_FLAGS = 0xf3f,
};
// Bits of event_f_flags that creation refuses. The two lowest bits are not in it, so the access
// mode value 3 needs a test of its own.
constexpr unsigned int FAN_EVENT_FLAGS_REFUSED = 0xffe363fc;
// Mark flags.
enum : unsigned int {
  FAN_MARK_ADD = 0x1,
  FAN_MARK_REMOVE = 0x2,
  FAN_MARK_DONT_FOLLOW = 0x4,
  FAN_MARK_ONLYDIR = 0x8,
  FAN_MARK_MOUNT = 0x10,
  FAN_MARK_IGNORED_MASK = 0x20,
  FAN_MARK_IGNORED_SURV_MODIFY = 0x40,
  FAN_MARK_FLUSH = 0x80,
  FAN_MARK_FILESYSTEM = 0x100,
  FAN_MARK_ALL = 0x1ff,
};
// Mark mask bits that are refused outright; the complement, 0x48001fff, is what a caller may ask
// for.
constexpr u32 FAN_MASK_REFUSED = 0xb7ffe000;
// Events that need identifier mode and are refused on mount marks. The directory entry events
// below are a subset (0x3c0 of 0xfc4), so classic groups cannot ask for them either.
constexpr u32 FAN_INODE_EVENTS = 0xfc4;
constexpr u32 FAN_DIRENT_EVENTS = 0x3c0;  // moves, create, delete
// The three masks differ in two high bits. FAN_FID_KEPT has 0x40000000 and 0x08000000,
// FAN_CLASSIC_KEPT has neither, and FAN_USER_MASK drops 0x08000000 again before the mask reaches
// the reader.
constexpr u32 FAN_FID_KEPT = 0x48075fff, FAN_CLASSIC_KEPT = 0x00075fff, FAN_USER_MASK = 0x40075fff;
constexpr unsigned int FAN_DEFAULT_QUEUE = 16384, FAN_DEFAULT_MARKS = 8192, FAN_MAX_GROUPS = 128;
// Bounds the cost of queueing an event: a merge looks at no more than this many queued entries,
// newest first.
constexpr int FAN_MERGE_DEPTH = 128;

// The kind tells which structure encloses the common head, and so which container_of and which
// allocator belong to it. A wrong kind would free memory to the wrong cache.
enum fanotify_event_kind : int { FANOTIFY_EVENT_FID = 0, FANOTIFY_EVENT_NAME = 1, FANOTIFY_EVENT_PATH = 2,
                                 FANOTIFY_EVENT_OVERFLOW = 4 };

constexpr u8 FAN_FH_EXT = 0x1;
constexpr int FAN_FH_INLINE = 12;

// An encoded file handle. Handles of up to 12 bytes sit in buf, longer ones in an owned allocation
// marked by FAN_FH_EXT. A missing object and a failed encoding both have len 0, and a handle with
// len 0 gets no record in the output.
struct fanotify_fh {
  u8 type;  // 0: no object; 0xff: encoding failed
  u8 len;
  u8 flags;
  u8 pad;
  union {
    unsigned char buf[FAN_FH_INLINE];
    unsigned char *ext;
  };
};

// Common head of the queued events. The notification core sees just fse, and to_event gets back
// from there. The pid is a counted reference, dropped in fanotify_free_event.
struct fanotify_event {
  struct fsnotify_event fse;
  u32 mask;
  int kind;
  struct pid *pid;
};

// Classic event. It holds a reference on the path from delivery until it is freed, so the object
// can still be opened when the listener reads.
struct fanotify_path_event {
  struct fanotify_event head;
  struct path path;
};

struct fanotify_fid_event {
  struct fanotify_event head;
  struct fsnotify_fsid fsid;
  struct fanotify_fh object_fh;
};

// Holds up to two handles and a name. The size varies with the name, so it comes from kmalloc and
// not from a cache; name_len is one byte, which limits names to 255.
struct fanotify_name_event {
  struct fanotify_event head;
  struct fsnotify_fsid fsid;
  struct fanotify_fh dir_fh;
  struct fanotify_fh child_fh;
  u8 name_len;
  char name[];
};

// The user records.
struct fanotify_event_metadata {
  // Length of the whole event including the records after this header, so a reader can step to the
  // next event by adding it.
  u32 event_len;
  u8 vers;
  u8 reserved;
  u16 metadata_len;
  u64 mask;
  s32 fd;
  s32 pid;
} __attribute__((packed));
static_assert(sizeof(struct fanotify_event_metadata) == 24);

// Header of one identifier record. The handle bytes follow it, then the name with its terminator
// if there is one, then zero padding to a multiple of 4; len covers all of that.
struct fanotify_fid_record_header {
  u8 info_type;
  u8 pad;
  u16 len;
  u32 fsid[2];
  u32 handle_bytes;
  s32 handle_type;
};
static_assert(sizeof(struct fanotify_fid_record_header) == 20);

enum : u8 { FAN_INFO_FID = 1, FAN_INFO_DFID_NAME = 2, FAN_INFO_DFID = 3 };

struct kmem_cache *fanotify_mark_cache;
struct kmem_cache *fanotify_path_cache;
struct kmem_cache *fanotify_fid_cache;

const unsigned char *fh_bytes(const struct fanotify_fh *fh) { return (fh->flags & FAN_FH_EXT) ? fh->ext : fh->buf; }
// Clearing the flag makes a second call harmless, as the outside buffer is then no longer
// considered owned.
void fh_release(struct fanotify_fh *fh) {
  if (fh->flags & FAN_FH_EXT) kfree(fh->ext);
  fh->flags = 0;
}

// Handles without bytes are equal when their types match, since zero bytes are compared. Two
// events that both lack a child handle can therefore still merge.
bool fh_equal(const struct fanotify_fh *a, const struct fanotify_fh *b) {
  return a->type == b->type && a->len == b->len && !memcmp(fh_bytes(a), fh_bytes(b), a->len);
}

// Encodes the inode's handle (longer than 12 bytes: in a buffer of its
// own); a failure leaves type 0xff and no bytes.
void encode_fh(struct fanotify_fh *fh, struct inode *inode) {
  *fh = {};
  // The handle stays zeroed: type 0, len 0, nothing to free.
  if (!inode) return;
  int words = 0;
  // The first call passes room for zero words and is made for the size, which comes back in words.
  // Its type is used just for the warning when that size is unusable.
  int type = exportfs_encode_inode_fh(inode, nullptr, &words, nullptr);
  int bytes = words * 4;
  int err = 0;
  if (bytes < 4 || bytes > MAX_HANDLE_SZ) {
    err = -ENOENT;
  } else {
    u32 tmp[MAX_HANDLE_SZ / 4];
    int got = words;
    type = exportfs_encode_inode_fh(inode, tmp, &got, nullptr);
    // The length must match the one from the sizing call, because bytes was computed from it and
    // decides how much of tmp is copied.
    if (type <= 0 || type == FILEID_INVALID || got != words) {
      err = -EINVAL;
    } else if (bytes > FAN_FH_INLINE) {
      // Charged to the active memory group, which fanotify_deliver sets before it encodes
      // anything.
      fh->ext = (unsigned char *)kmalloc((size_t)bytes, GFP_KERNEL_ACCOUNT);
      if (!fh->ext) {
        err = -ENOMEM;
      } else {
        memcpy(fh->ext, tmp, (size_t)bytes);
        fh->flags = FAN_FH_EXT;
      }
    } else {
      memcpy(fh->buf, tmp, (size_t)bytes);
    }
  }
  if (err) {
    // A filesystem that fails for each event would otherwise fill the log; at most 10 warnings
    // pass in one interval.
    static DEFINE_RATELIMIT_RECORD(rs, 5 * 100, 10);
    if (__ratelimit(&rs))
      pr_warn("fanotify: failed to encode fid (type=%d, len=%d, err=%i)\n", type, bytes, err);
    fh->type = FILEID_INVALID;
    fh->len = 0;
    return;
  }
  fh->type = (u8)type;
  fh->len = (u8)bytes;
}

struct fanotify_event *to_event(struct fsnotify_event *e) { return container_of(e, struct fanotify_event, fse); }

// Says whether two events may become one. The cheap fields come first; object_id is just a
// truncated address, so the full identity is compared afterwards. Events from different tasks stay
// apart because the pid pointers differ.
bool events_equal(struct fanotify_event *a, struct fanotify_event *b) {
  if (a->fse.object_id != b->fse.object_id || a->kind != b->kind || a->pid != b->pid) return false;
  // Only this one bit of the masks must agree. Merging ORs the masks, so joining a directory event
  // with another kind would make the flag wrong for one of them.
  if ((a->mask ^ b->mask) & FSN_IS_DIR) return false;
  switch (a->kind) {
  case FANOTIFY_EVENT_PATH: {
    auto *pa = container_of(a, struct fanotify_path_event, head), *pb = container_of(b, struct fanotify_path_event, head);
    return pa->path.mnt == pb->path.mnt && pa->path.dentry == pb->path.dentry;
  }
  case FANOTIFY_EVENT_FID: {
    auto *fa = container_of(a, struct fanotify_fid_event, head), *fb = container_of(b, struct fanotify_fid_event, head);
    return !memcmp(&fa->fsid, &fb->fsid, sizeof(fa->fsid)) && fh_equal(&fa->object_fh, &fb->object_fh);
  }
  case FANOTIFY_EVENT_NAME: {
    auto *na = container_of(a, struct fanotify_name_event, head), *nb = container_of(b, struct fanotify_name_event, head);
    return !memcmp(&na->fsid, &nb->fsid, sizeof(na->fsid)) && fh_equal(&na->dir_fh, &nb->dir_fh) &&
           fh_equal(&na->child_fh, &nb->child_fh) && na->name_len == nb->name_len &&
           !memcmp(na->name, nb->name, na->name_len);
  }
  default: return false;
  }
}

// Returns 1 when a queued event took over the new one's bits; the new event is then not queued and
// its creator frees it. A return of 0 lets it be queued.
int fanotify_merge(struct fsnotify_group *group, struct fsnotify_event *event) {
  struct fanotify_event *fresh = to_event(event);
  int depth = 0;
  struct fsnotify_event *old;
  list_for_each_entry_reverse(old, &group->event_queue, list) {
    if (++depth > FAN_MERGE_DEPTH) break;
    // The overflow event stands for lost events and has no object to compare. It still counts
    // towards the depth.
    if (old == group->overflow_event) continue;
    struct fanotify_event *e = to_event(old);
    if (events_equal(e, fresh)) {
      // For example, a queued 0x20 and a fresh 0x2 leave one event with 0x22, so the reader learns
      // what happened but not in which order.
      e->mask |= fresh->mask;
      return 1;
    }
  }
  return 0;
}

// Releases what the event owns, then the memory, by the allocator that made it: the path and fid
// kinds from their caches, the name kind by kmalloc. The overflow event came from kzalloc and
// takes the default branch.
void fanotify_free_event(struct fsnotify_event *fse) {
  struct fanotify_event *event = to_event(fse);
  if (event->pid) put_pid(event->pid);
  switch (event->kind) {
  case FANOTIFY_EVENT_PATH: {
    auto *pe = container_of(event, struct fanotify_path_event, head);
    path_put(&pe->path);
    kmem_cache_free(fanotify_path_cache, pe);
    break;
  }
  case FANOTIFY_EVENT_FID: {
    auto *fe = container_of(event, struct fanotify_fid_event, head);
    fh_release(&fe->object_fh);
    kmem_cache_free(fanotify_fid_cache, fe);
    break;
  }
  case FANOTIFY_EVENT_NAME: {
    auto *ne = container_of(event, struct fanotify_name_event, head);
    fh_release(&ne->dir_fh);
    fh_release(&ne->child_fh);
    kfree(ne);
    break;
  }
  default: kfree(event);
  }
}

// Yields null for data that is neither a path nor an inode, so callers must test the result.
struct inode *event_data_inode(const void *data, int data_kind) {
  if (data_kind == FSN_DATA_PATH) return d_inode(((const struct path *)data)->dentry);
  if (data_kind == FSN_DATA_INODE) return (struct inode *)data;
  return nullptr;
}

// Turns one filesystem event into a queued one in four steps: reject what the group cannot report,
// combine the masks of the marks that matched, choose which objects to identify, then allocate,
// fill and queue. A return of 0 also covers events that were filtered out.
int fanotify_deliver(struct fsnotify_group *group, u32 mask, const void *data, int data_kind, struct inode *dir,
                     const struct hashed_name *file_name, u32 cookie, struct fsnotify_iter *iter) {
  unsigned int fid_mode = group->fanotify.init_flags & FAN_FID_MODE;
  struct inode *data_inode = event_data_inode(data, data_kind);
  if (!fid_mode) {
    // A classic event is read by opening the object, which takes a path and not just an inode.
    if (data_kind != FSN_DATA_PATH || !data_inode) return 0;
    if (!S_ISREG(data_inode->i_mode) && !S_ISDIR(data_inode->i_mode)) return 0;
  } else if (!(fid_mode & FAN_REPORT_FID) && !dir && !(mask & FSN_IS_DIR)) {
    // The group wants directory handles alone, and here there is neither a parent nor a directory
    // as the object, so nothing could be identified.
    return 0;
  }
  u32 marks_mask = 0, ignored = 0;
  const struct fsnotify_fsid *fsid = nullptr;
  for (int i = 0; i < FSN_ITER_SLOTS; i++) {
    struct fsnotify_mark *mark = fsnotify_iter_mark(iter, i);
    if (!mark) continue;
    // The first connector that carries a filesystem id supplies it. It was stored when the mark
    // was added in identifier mode.
    if (!fsid && mark->connector && (mark->connector->flags & FSN_CONN_FSID)) fsid = &mark->connector->fsid;
    // Collected before the two tests below, so a mark's ignored bits count even when its ordinary
    // mask does not apply to this event.
    ignored |= mark->ignored_mask;
    if ((mask & FSN_IS_DIR) && !(mark->mask & FSN_IS_DIR)) continue;
    // A mark on the parent directory contributes to events on its children only if it asked for
    // them.
    if (i == FSN_ITER_PARENT && !(mark->mask & FSN_ON_CHILD)) continue;
    marks_mask |= mark->mask;
  }
  // With marks for 0x22 and an ignored mask of 0x20, an event 0x20 gives 0 and is dropped, while
  // an event 0x2 passes.
  u32 test = mask & marks_mask & ~ignored;
  if (fid_mode) {
    // The directory and child bits are only qualifiers; without a real event bit next to them
    // there is nothing to report.
    if (!(test & ~(FSN_IS_DIR | FSN_ON_CHILD))) return 0;
    test &= FAN_FID_KEPT;
    // The id is copied through this pointer below, so identifier events cannot go on without it.
    if (!fsid) return 0;
  } else {
    test &= FAN_CLASSIC_KEPT;
  }
  if (!test) return 0;

  // Entry events such as a create are about the directory they happen in; other events are about
  // the object itself.
  struct inode *id = (mask & FAN_DIRENT_EVENTS) ? dir : data_inode;
  // The directory to report is the parent for an entry event, the object itself if it is a
  // directory, and otherwise the parent, which may be null.
  struct inode *dirid = (mask & FAN_DIRENT_EVENTS)                   ? dir
                        : (data_inode && S_ISDIR(data_inode->i_mode)) ? data_inode
                                                                      : dir;
  struct inode *child = nullptr;
  bool ondir = test & FSN_IS_DIR;
  if ((fid_mode & FAN_REPORT_DIR_FID) && dirid) {
    // Writing to file f in directory d with both handle kinds requested starts with id f and dirid
    // d, and ends with child f and id d. For a create in d, id and dirid are both d, so there is
    // no child.
    if ((fid_mode & FAN_REPORT_FID) && id != dirid && !ondir) child = id;
    id = dirid;
  }
  bool name_event = false;
  // Without names, the name layout is still used when two handles must be stored, with the name
  // left out. With names, it is used for entry events and for objects that are not directories; an
  // event on a directory itself gets the fid layout.
  if (!(fid_mode & FAN_REPORT_NAME)) {
    name_event = child != nullptr;
    file_name = nullptr;
  } else if ((test & FAN_DIRENT_EVENTS) || !ondir) {
    name_event = true;
  }
  struct fanotify_event *event = nullptr;
  // The event is charged to the listener's memory group, not to the task
  // whose file operation made it; an unlimited queue never drops one.
  gfp_t gfp = GFP_KERNEL_ACCOUNT | (group->queue_limit == 0xffffffffu ? __GFP_NOFAIL : __GFP_RETRY_MAYFAIL);
  // Must stay in force until the handles are encoded, as these may allocate too, and must be
  // restored on every path, or the task's later allocations would be charged to the listener.
  struct mem_cgroup *old_memcg = memcg_set_active(group->charge_group);
  if (name_event && (file_name || child)) {
    size_t len = file_name ? file_name->len : 0;
    // name_len is a u8, so a longer length would wrap around.
    if (len > 255) len = 255;
    auto *ne = (struct fanotify_name_event *)kmalloc(sizeof(struct fanotify_name_event) + len + 1, gfp);
    if (ne) {
      ne->head.kind = FANOTIFY_EVENT_NAME;
      // fsid cannot be null here: name_event is set only in identifier mode, which returned above
      // when no id was found.
      ne->fsid = *fsid;
      encode_fh(&ne->dir_fh, id);
      // A null child gives an empty handle, and plan_info then plans no object record.
      encode_fh(&ne->child_fh, child);
      ne->name_len = (u8)len;
      if (len) memcpy(ne->name, file_name->name, len);
      ne->name[len] = 0;
      event = &ne->head;
    }
  } else if (fid_mode) {
    auto *fe = (struct fanotify_fid_event *)kmem_cache_alloc(fanotify_fid_cache, gfp);
    if (fe) {
      fe->head.kind = FANOTIFY_EVENT_FID;
      fe->fsid = *fsid;
      encode_fh(&fe->object_fh, id);
      event = &fe->head;
    }
  } else {
    auto *pe = (struct fanotify_path_event *)kmem_cache_alloc(fanotify_path_cache, gfp);
    if (pe) {
      pe->head.kind = FANOTIFY_EVENT_PATH;
      pe->path = *(const struct path *)data;
      // The event outlives this call, so it needs a reference of its own; fanotify_free_event
      // drops it.
      path_get(&pe->path);
      event = &pe->head;
    }
  }
  memcg_set_active(old_memcg);
  if (!event) {
    // The event is lost, but the listener is told so through the event that was allocated at group
    // creation.
    fsnotify_queue_overflow_event(group);
    return -ENOMEM;
  }
  // The memory was not zeroed, so the list part, mask and pid must all be set before queueing. The
  // object id is the low 32 bits of the inode's address, a quick first test for events_equal.
  fsnotify_init_event(&event->fse, (u32)(unsigned long)id);
  event->mask = test;
  event->pid = get_task_pid(current_task, (group->fanotify.init_flags & FAN_REPORT_TID) ? PIDTYPE_PID : PIDTYPE_TGID);
  // A nonzero result means the event was not taken, for example because it was merged, so it and
  // its references are released here.
  if (fsnotify_queue_event(group, &event->fse, fanotify_merge)) fanotify_free_event(&event->fse);
  return 0;
}

// Gives back the count and the user reference that fanotify_init_call stored in the group.
void fanotify_free_group_data(struct fsnotify_group *group) {
  struct user_struct *user = group->fanotify.user;
  if (user) {
    atomic_dec(&user->fanotify_groups);
    user_struct_put(user);
  }
}

void fanotify_free_mark(struct fsnotify_mark *mark) { kmem_cache_free(fanotify_mark_cache, mark); }

const struct fsnotify_ops fanotify_ops = {
    .deliver_event = fanotify_deliver,
    .deliver_to_mark = nullptr,
    .free_group_data = fanotify_free_group_data,
    .mark_dying = nullptr,
    .free_event = fanotify_free_event,
    .free_mark = fanotify_free_mark,
};

// ---- the file ----

u32 fid_record_len(const struct fanotify_fh *fh, size_t name_len) {
  // Matches plan_info, which plans no record for an empty handle.
  if (!fh->len) return 0;
  // Rounds up to 4 bytes. An 8-byte handle with the name "ab" takes 20 + 8 + 3 = 31 and becomes
  // 32; with "abcd" it takes 33 and becomes 36.
  return (u32)((sizeof(struct fanotify_fid_record_header) + fh->len + (name_len ? name_len + 1 : 0) + 3) & ~3u);
}

// What the event's file-id records are: the directory record (with a name or not) and the object record.
struct info_plan {
  // The pointers refer into the event itself, so a plan is valid only while that event exists.
  const struct fsnotify_fsid *fsid;
  const struct fanotify_fh *dir_fh;
  const char *dir_name;
  size_t dir_name_len;
  const struct fanotify_fh *obj_fh;
  u8 obj_type;
  const char *obj_name;
  size_t obj_name_len;
  u32 len;
};

// Decides which records an event produces. Both event_len and copy_event use it, so the length
// checked against the reader's buffer is the length written. An overflow event matches neither
// kind and gets no records, just the 24-byte header.
void plan_info(struct fsnotify_group *group, struct fanotify_event *event, struct info_plan *p) {
  *p = {};
  unsigned int fid_mode = group->fanotify.init_flags & FAN_FID_MODE;
  if (!fid_mode) return;
  if (event->kind == FANOTIFY_EVENT_NAME) {
    auto *ne = container_of(event, struct fanotify_name_event, head);
    p->fsid = &ne->fsid;
    // A directory handle that failed to encode gets no record, and the name is dropped with it.
    if (ne->dir_fh.len) {
      p->dir_fh = &ne->dir_fh;
      p->dir_name = ne->name_len ? ne->name : nullptr;
      p->dir_name_len = ne->name_len;
    }
    if (ne->child_fh.len) p->obj_fh = &ne->child_fh;
  } else if (event->kind == FANOTIFY_EVENT_FID) {
    auto *fe = container_of(event, struct fanotify_fid_event, head);
    p->fsid = &fe->fsid;
    if (fe->object_fh.len) p->obj_fh = &fe->object_fh;
  }
  if (p->dir_fh) p->len += fid_record_len(p->dir_fh, p->dir_name_len);
  if (p->obj_fh) {
    // Next to a directory record, or in a group that asked for object handles alone, the handle is
    // plainly the object's.
    if (fid_mode == FAN_REPORT_FID || p->dir_fh) {
      p->obj_type = FAN_INFO_FID;
    } else if ((fid_mode & FAN_REPORT_NAME) && (event->mask & FSN_IS_DIR)) {
      // An event on a directory itself has no entry name, so the record names it as "." within
      // itself. The reader then gets the same record type as for other named events.
      p->obj_type = FAN_INFO_DFID_NAME;
      p->obj_name = ".";
      p->obj_name_len = 1;
    } else if ((event->mask & FAN_DIRENT_EVENTS) || (event->mask & FSN_IS_DIR)) {
      p->obj_type = FAN_INFO_DFID;
    } else {
      p->obj_type = FAN_INFO_FID;
    }
    p->len += fid_record_len(p->obj_fh, p->obj_name_len);
  }
}

u32 event_len(struct fsnotify_group *group, struct fanotify_event *event) {
  struct info_plan p;
  plan_info(group, event, &p);
  return (u32)sizeof(struct fanotify_event_metadata) + p.len;
}

// Writes one record and returns true on success. The user buffer must have room for fid_record_len
// bytes, which fanotify_read has checked for the whole event.
bool copy_fid_record(char __user *buf, u8 type, const struct fsnotify_fsid *fsid, const struct fanotify_fh *fh,
                     const char *name, size_t name_len) {
  u32 len = fid_record_len(fh, name_len);
  struct fanotify_fid_record_header hdr = {type, 0, (u16)len, {fsid->val[0], fsid->val[1]}, fh->len, fh->type};
  // Zeroed, so the name's terminator and the padding need no code and no stack contents reach the
  // user. The extra 260 bytes hold the longest name, 255, plus its terminator and up to 3 bytes of
  // padding.
  unsigned char tail[MAX_HANDLE_SZ + 260] = {};
  memcpy(tail, fh_bytes(fh), fh->len);
  if (name_len) memcpy(tail + fh->len, name, name_len);
  // For an 8-byte handle and the name "ab", len is 32, so the tail is 12 bytes: 8 of handle, 2 of
  // name, the terminator and one of padding.
  return !_copy_to_user(buf, &hdr, sizeof(hdr)) && !_copy_to_user(buf + sizeof(hdr), tail, len - sizeof(hdr));
}

// Writes one event and returns its length or a negative error. The caller must have checked the
// buffer size and keeps ownership of the event.
ssize_t copy_event(struct fsnotify_group *group, struct fanotify_event *event, char __user *buf) {
  struct info_plan p;
  plan_info(group, event, &p);
  u32 len = (u32)sizeof(struct fanotify_event_metadata) + p.len;
  struct fanotify_event_metadata md = {};
  md.event_len = len;
  md.vers = 3;
  md.metadata_len = sizeof(md);
  md.mask = event->mask & FAN_USER_MASK;
  // The number is translated for the reading task's pid namespace. The overflow event has no pid
  // and shows 0.
  md.pid = event->pid ? pid_vnr(event->pid) : 0;
  md.fd = -1;
  int fd = -1;
  struct file *f = nullptr;
  if (event->kind == FANOTIFY_EVENT_PATH) {
    auto *pe = container_of(event, struct fanotify_path_event, head);
    if (pe->path.mnt && pe->path.dentry) {
      // Only reserves the number. The file is installed after the last copy has succeeded, so
      // until then a failure can be undone without the process having seen the descriptor.
      fd = get_unused_fd_flags(group->fanotify.event_file_flags);
      if (fd < 0) return fd;
      f = dentry_open(&pe->path, group->fanotify.event_file_flags, current_cred());
      if (IS_ERR(f)) {
        put_unused_fd((unsigned int)fd);
        return PTR_ERR(f);
      }
      // Set before the descriptor is installed, so the listener cannot use the file without this
      // mode.
      f->f_mode |= FM_NO_NOTIFY;
      md.fd = fd;
    }
  }
  bool ok = !_copy_to_user(buf, &md, sizeof(md));
  char __user *at = buf + sizeof(md);
  // The directory record comes first, and the object record follows at the rounded length of the
  // first.
  if (ok && p.dir_fh) {
    ok = copy_fid_record(at, p.dir_name ? FAN_INFO_DFID_NAME : FAN_INFO_DFID, p.fsid, p.dir_fh, p.dir_name,
                         p.dir_name_len);
    at += fid_record_len(p.dir_fh, p.dir_name_len);
  }
  if (ok && p.obj_fh) ok = copy_fid_record(at, p.obj_type, p.fsid, p.obj_fh, p.obj_name, p.obj_name_len);
  if (!ok) {
    if (f) {
      put_unused_fd((unsigned int)fd);
      fput(f);
    }
    return -EFAULT;
  }
  // Nothing may fail after this: the descriptor table now owns the file and other threads can use
  // it.
  if (f) fd_install((unsigned int)fd, f);
  return len;
}

// Copies as many whole events as fit and sleeps only when none has been copied yet. An event is
// never split between two reads.
ssize_t fanotify_read(struct file *file, char __user *buf, size_t count, loff_t *pos) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  char __user *start = buf;
  ssize_t ret = 0;
  struct wait_entry wait;
  init_waitqueue_func_entry(&wait, woken_wake_function, current_task);
  // The entry is queued before the event list is examined, so a wakeup that arrives between the
  // check and the sleep is not missed.
  add_wait_queue(&group->notification_waitq, &wait);
  while (true) {
    struct fsnotify_event *fse = fsnotify_peek_first_event(group);
    if (fse) {
      struct fanotify_event *event = to_event(fse);
      u32 len = event_len(group, event);
      // Checked before the event is removed, so one that does not fit stays queued for a later
      // read with a larger buffer.
      if (len > count) {
        ret = -EINVAL;
        break;
      }
      // From here the event is consumed, whether or not the copy below succeeds.
      fsnotify_remove_queued_event(group, fse);
      ret = copy_event(group, event, buf);
      fsnotify_event_free(group, fse);
      // The object could no longer be opened because its handle was stale; the event is skipped
      // and the loop goes on with the next one.
      if (ret == -EOPENSTALE) ret = 0;
      if (ret < 0) break;
      buf += ret;
      count -= (size_t)ret;
      ret = 0;
      continue;
    }
    if (buf != start) break;
    if (file->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (task_signal_pending(current_task)) {
      ret = -ERESTARTSYS;
      break;
    }
    wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
  }
  remove_wait_queue(&group->notification_waitq, &wait);
  // Bytes already copied win over a later error, except for -EFAULT. With 60 bytes of room and
  // three 24-byte events, two are copied, the third does not fit in the remaining 12, and the
  // result is 48.
  if (buf != start && ret != -EFAULT) ret = buf - start;
  return ret;
}

ssize_t fanotify_write(struct file *file, const char __user *buf, size_t count, loff_t *pos) { return -EINVAL; }

unsigned int fanotify_poll(struct file *file, struct poll_table *table) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  // Registers on the queue before testing it, so an event that arrives in between still wakes the
  // poller.
  poll_wait(file, &group->notification_waitq, table);
  return fsnotify_queue_empty(group) ? 0 : 0x41;
}

long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  if (cmd != 0x541b) return -ENOTTY;
  // Counts the fixed header of each queued event: three events give 72.
  u32 total = group->queue_len * (u32)sizeof(struct fanotify_event_metadata);
  return _copy_to_user((void __user *)arg, &total, sizeof(total)) ? -EFAULT : 0;
}

// The order matters: the group is shut down before the queue is flushed, so that delivery does not
// refill it, and destroyed last, because the earlier steps still use it.
int fanotify_release(struct inode *inode, struct file *file) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  fsnotify_group_shutdown(group);
  fsnotify_flush_queue(group);
  wake_up(&group->fanotify.access_waitq);
  fsnotify_group_destroy(group);
  return 0;
}

void fanotify_show_fdinfo(struct seq_file *m, struct file *file) {
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  seq_printf(m, "fanotify flags:%x event-flags:%x\n", group->fanotify.init_flags, group->fanotify.event_file_flags);
  // Keeps the list and the marks' connectors steady against the add and remove calls, which take
  // the same mutex.
  mutex_lock(&group->mark_mutex);
  struct fsnotify_mark *mark;
  list_for_each_entry(mark, &group->marks, group_link) {
    // A mark that has lost its connector no longer has an object to print.
    if (!mark->connector) continue;
    unsigned int mflags = (mark->flags & FSN_MARK_IGNORED_SURV_MODIFY) ? 0x40 : 0;
    switch (mark->connector->type) {
    case FSN_OBJ_INODE: {
      // Fails for an inode that is being freed; such a mark is left out. The reference is held
      // while the handle is encoded.
      struct inode *inode = igrab(fsnotify_conn_inode(mark->connector));
      if (!inode) break;
      seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ", inode->i_ino,
                 (unsigned int)inode->i_sb->s_dev, mflags, mark->mask, mark->ignored_mask);
      fsnotify_show_fhandle(m, inode);
      // fsnotify_show_fhandle ends without a newline and may print nothing when encoding fails, so
      // the line is closed here.
      seq_puts(m, "\n");
      iput(inode);
      break;
    }
    case FSN_OBJ_MOUNT:
      seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                 fsnotify_conn_mount(mark->connector)->mnt_id, mflags, mark->mask, mark->ignored_mask);
      break;
    case FSN_OBJ_SB:
      seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n",
                 (unsigned int)fsnotify_conn_sb(mark->connector)->s_dev, mflags, mark->mask, mark->ignored_mask);
      break;
    default: break;
    }
    if (seq_has_overflowed(m)) break;
  }
  mutex_unlock(&group->mark_mutex);
}

const struct file_ops fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .ioctl = fanotify_ioctl,
    .release = fanotify_release,
    .show_fdinfo = fanotify_show_fdinfo,
};

// Creates the group and its file and returns the descriptor. Ownership moves twice: first the
// group takes over the user reference, then the file takes over the group. Which cleanup is right
// after a failure depends on how far this has got.
long fanotify_init_call(unsigned int flags, unsigned int event_f_flags) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  unsigned int fid_mode = flags & FAN_FID_MODE;
  unsigned int cls = flags & FAN_CLASS_MASK;
  // Besides unknown bits, this refuses both class bits together, access mode 3, a class combined
  // with identifier mode, and names without directory handles, as a name means something only
  // relative to its directory.
  if ((flags & ~FAN_ALL_INIT_FLAGS) || cls == FAN_CLASS_MASK || (event_f_flags & FAN_EVENT_FLAGS_REFUSED) ||
      (event_f_flags & O_ACCMODE) == 3 || (fid_mode && cls) ||
      ((flags & FAN_REPORT_NAME) && !(flags & FAN_REPORT_DIR_FID)))
    return -EINVAL;
  struct user_struct *user = user_struct_get(current_cred()->user);
  if (atomic_read(&user->fanotify_groups) > (int)FAN_MAX_GROUPS) {
    user_struct_put(user);
    return -EMFILE;
  }
  struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_ops);
  if (IS_ERR(group)) {
    user_struct_put(user);
    return PTR_ERR(group);
  }
  // The group now owns the user reference, so later failures must go through the group's
  // destruction and not call user_struct_put.
  group->fanotify.user = user;
  group->fanotify.init_flags = flags;
  atomic_inc(&user->fanotify_groups);
  group->charge_group = get_mem_cgroup_from_mm(current_task->mm);
  INIT_LIST_HEAD(&group->fanotify.access_list);
  __init_waitqueue_head(&group->fanotify.access_waitq, "&group->fanotify_data.access_waitq", nullptr);
  long ret;
  // Allocated ahead so that lost events can be reported even when memory has run out. Zeroing
  // leaves pid null.
  struct fanotify_event *overflow = (struct fanotify_event *)kzalloc(sizeof(*overflow), GFP_KERNEL);
  if (!overflow) {
    ret = -ENOMEM;
    goto fail;
  }
  fsnotify_init_event(&overflow->fse, 0);
  overflow->mask = FSN_OVERFLOW;
  overflow->kind = FANOTIFY_EVENT_OVERFLOW;
  group->overflow_event = &overflow->fse;
  group->fanotify.event_file_flags = event_f_flags;
  // Class 0x4 gives priority 1, class 0x8 gives 2, and neither gives 0.
  group->priority = cls == 0x4 ? 1 : cls == 0x8 ? 2 : 0;
  if (flags & FAN_UNLIMITED_QUEUE) {
    ret = -EPERM;
    if (!capable(CAP_SYS_ADMIN)) goto fail;
    // This value also makes fanotify_deliver allocate events with __GFP_NOFAIL.
    group->queue_limit = 0xffffffffu;
  } else {
    group->queue_limit = FAN_DEFAULT_QUEUE;
  }
  if (flags & FAN_UNLIMITED_MARKS) {
    ret = -EPERM;
    if (!capable(CAP_SYS_ADMIN)) goto fail;
    group->fanotify.mark_limit = 0xffffffffu;
  } else {
    group->fanotify.mark_limit = FAN_DEFAULT_MARKS;
  }
  {
    unsigned int fflags = O_RDWR | ((flags & FAN_CLOEXEC) ? O_CLOEXEC : 0) | ((flags & FAN_NONBLOCK) ? O_NONBLOCK : 0);
    struct file *file = anon_inode_getfile("[fanotify]", &fanotify_fops, group, fflags);
    if (IS_ERR(file)) {
      ret = PTR_ERR(file);
      goto fail;
    }
    file->f_mode |= FM_NO_NOTIFY;
    int fd = get_unused_fd_flags(fflags);
    if (fd < 0) {
      // Dropping the file runs fanotify_release, which destroys the group. Going to fail here
      // would destroy it a second time.
      fput(file);
      return fd;
    }
    fd_install((unsigned int)fd, file);
    return fd;
  }
fail:
  fsnotify_group_destroy(group);
  return ret;
}

// Finds the group's mark on the object or makes one, then adds bits to it. The mutex covers both
// the search and the insertion, so two concurrent calls cannot each create a mark for the same
// object.
int add_to_mark(struct fsnotify_group *group, struct fsnotify_mark_connector **slot, unsigned int type, u32 mask,
                unsigned int flags, const struct fsnotify_fsid *fsid) {
  mutex_lock(&group->mark_mutex);
  struct fsnotify_mark *mark = fsnotify_find_mark(slot, group);
  int ret = 0;
  if (!mark) {
    if ((unsigned int)atomic_read(&group->mark_count) > group->fanotify.mark_limit) {
      ret = -ENOSPC;
      goto out;
    }
    mark = (struct fsnotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL);
    if (!mark) {
      ret = -ENOMEM;
      goto out;
    }
    fsnotify_init_mark(mark, group);
    ret = fsnotify_add_mark_held(mark, slot, type, false, fsid);
    if (ret) {
      // Drops the reference from initialization; the mark was not attached, so nothing else needs
      // undoing.
      fsnotify_put_mark(mark);
      goto out;
    }
  }
  if (type == FSN_OBJ_INODE && (flags & FAN_MARK_IGNORED_MASK) && !(flags & FAN_MARK_IGNORED_SURV_MODIFY)) {
    struct inode *inode = fsnotify_conn_inode(mark->connector);
    // An ignored mask that does not survive modification is not set while the inode is open for
    // writing. The call still returns 0.
    if (inode && atomic_read(&inode->i_writecount) > 0) goto put;
  }
  {
    u32 old = mark->mask;
    if (flags & FAN_MARK_IGNORED_MASK) {
      mark->ignored_mask |= mask;
      if (flags & FAN_MARK_IGNORED_SURV_MODIFY) mark->flags |= FSN_MARK_IGNORED_SURV_MODIFY;
    } else {
      mark->mask |= mask;
    }
    // An old mask of 0x2 and a request for 0x22 give 0x20. Changes to the ignored mask add nothing
    // here, and the object's combined mask is recomputed only if it lacks an added bit.
    u32 added = mark->mask & ~old;
    if (added & ~fsnotify_object_mask(mark->connector)) fsnotify_object_mask_update(mark->connector);
  }
put:
  // Balances the reference taken by the search or by initialization; an attached mark lives on.
  fsnotify_put_mark(mark);
out:
  mutex_unlock(&group->mark_mutex);
  return ret;
}

// Clears bits and destroys the mark once none are left. The bits in umask were not the caller's
// own choice, so they are neither removed on request nor counted when deciding whether the mark is
// empty.
int remove_from_mark(struct fsnotify_group *group, struct fsnotify_mark_connector **slot, u32 mask,
                     unsigned int flags, u32 umask) {
  mutex_lock(&group->mark_mutex);
  struct fsnotify_mark *mark = fsnotify_find_mark(slot, group);
  if (!mark) {
    mutex_unlock(&group->mark_mutex);
    return -ENOENT;
  }
  u32 removed = mask & ~umask;
  u32 before = (flags & FAN_MARK_IGNORED_MASK) ? mark->ignored_mask : mark->mask;
  if (flags & FAN_MARK_IGNORED_MASK)
    mark->ignored_mask &= ~removed;
  else
    mark->mask &= ~removed;
  if ((before & removed) & fsnotify_object_mask(mark->connector)) fsnotify_object_mask_update(mark->connector);
  // A file's mark with 0x2 and FSN_ON_CHILD that loses 0x2 keeps just the child bit; umask hides
  // it and the mark goes.
  bool destroy = !((mark->mask | mark->ignored_mask) & ~umask);
  // Detached while the mutex is held, so no other call can find the mark; the kill follows after
  // unlocking. The reference from the search keeps it valid until the final put.
  if (destroy) fsnotify_mark_detach(mark);
  mutex_unlock(&group->mark_mutex);
  if (destroy) fsnotify_mark_kill(mark);
  fsnotify_put_mark(mark);
  return 0;
}

// Fetches the filesystem id for identifier events and checks that it can serve listeners: it must
// not be zero, must be the same at the filesystem's root, and the filesystem must be able to
// decode handles.
int object_fsid(const struct path *path, struct fsnotify_fsid *fsid) {
  struct statfs_record st;
  int err = vfs_statfs(path, &st);
  if (err) return err;
  fsid->val[0] = st.f_fsid[0];
  fsid->val[1] = st.f_fsid[1];
  if (!fsid->val[0] && !fsid->val[1]) return -ENODEV;
  // Borrows the mount and root from the caller's path, so no references are taken or dropped.
  struct path root = {path->mnt, path->dentry->d_sb->s_root};
  err = vfs_statfs(&root, &st);
  if (err) return err;
  // Parts of one filesystem can report different ids, and then the id stored for the mark would
  // not fit all of its objects.
  if (st.f_fsid[0] != fsid->val[0] || st.f_fsid[1] != fsid->val[1]) return -EXDEV;
  if (!exportfs_can_decode(path->dentry->d_sb)) return -EOPNOTSUPP;
  return 0;
}

long fanotify_mark_call(int fanotify_fd, unsigned int flags, u32 mask, u32 mask_high, int dfd,
                        const char __user *pathname) {
  unsigned int op = flags & (FAN_MARK_ADD | FAN_MARK_REMOVE | FAN_MARK_FLUSH);
  if (mask_high || (flags & ~FAN_MARK_ALL)) return -EINVAL;
  if ((flags & FAN_MARK_MOUNT) && (flags & FAN_MARK_FILESYSTEM)) return -EINVAL;
  // Exactly one operation must be given; a combination such as add with remove, 0x3, equals none
  // of the three and is refused.
  if (op != FAN_MARK_ADD && op != FAN_MARK_REMOVE && op != FAN_MARK_FLUSH) return -EINVAL;
  if ((op == FAN_MARK_ADD || op == FAN_MARK_REMOVE) && !mask) return -EINVAL;
  if (op == FAN_MARK_FLUSH && (flags & ~(FAN_MARK_FLUSH | FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM))) return -EINVAL;
  if (mask & FAN_MASK_REFUSED) return -EINVAL;
  if (flags & FAN_MARK_IGNORED_MASK) mask &= ~(FSN_IS_DIR | FSN_ON_CHILD);
  struct fd_ref f = __fdget((unsigned int)fanotify_fd);
  struct file *file = fd_file(f);
  if (!file) return -EBADF;
  long ret = -EINVAL;
  // Not to be used until f_op is checked below: for another kind of file this pointer is something
  // else entirely.
  struct fsnotify_group *group = (struct fsnotify_group *)file->private_data;
  unsigned int mark_type = (flags & FAN_MARK_MOUNT)        ? FSN_OBJ_MOUNT
                           : (flags & FAN_MARK_FILESYSTEM) ? FSN_OBJ_SB
                                                           : FSN_OBJ_INODE;
  unsigned int fid_mode;
  struct path path = {};
  struct fsnotify_fsid fsid = {};
  struct inode *inode;
  u32 umask = 0;
  if (file->f_op != &fanotify_fops) goto out_file;
  fid_mode = group->fanotify.init_flags & FAN_FID_MODE;
  if ((mask & FAN_INODE_EVENTS) && (!fid_mode || mark_type == FSN_OBJ_MOUNT)) goto out_file;
  if (op == FAN_MARK_FLUSH) {
    // Clears the group's marks of one type and needs no object, so it is done before the path
    // lookup.
    fsnotify_group_clear_marks(group, 1u << mark_type);
    ret = 0;
    goto out_file;
  }
  // A null pathname means that the object is the one open at dfd.
  if (!pathname) {
    struct fd_ref d = fdget_raw_light((unsigned int)dfd);
    struct file *dfile = fd_file(d);
    ret = -EBADF;
    if (!dfile) goto out_file;
    ret = 0;
    if ((flags & FAN_MARK_ONLYDIR) && !d_is_dir(dfile->f_path.dentry))
      ret = -ENOTDIR;
    else {
      path = dfile->f_path;
      // fdput ends the hold on the file, so the path needs a reference of its own for the rest of
      // the call.
      path_get(&path);
    }
    fdput(d);
    if (ret) goto out_file;
  } else {
    unsigned int lf = 0;
    if (!(flags & FAN_MARK_DONT_FOLLOW)) lf |= LF_FOLLOW;
    if (flags & FAN_MARK_ONLYDIR) lf |= LF_DIRECTORY;
    ret = user_path_at(dfd, pathname, lf, &path);
    if (ret) goto out_file;
  }
  inode = d_inode(path.dentry);
  // Watching an object requires the right to read it.
  ret = inode_permission(inode, AM_READ);
  if (ret) goto out_path;
  if (fid_mode) {
    ret = object_fsid(&path, &fsid);
    if (ret) goto out_path;
  }
  // Child events make sense only for a mark on a directory inode. Elsewhere the caller's bit is
  // dropped, but groups that report directory handles get it set on add; umask tells a later
  // removal that the caller did not ask for it.
  if (mark_type != FSN_OBJ_INODE || !S_ISDIR(inode->i_mode)) {
    mask &= ~FSN_ON_CHILD;
    umask = FSN_ON_CHILD;
    if ((fid_mode & FAN_REPORT_DIR_FID) && op == FAN_MARK_ADD && !(flags & FAN_MARK_IGNORED_MASK))
      mask |= FSN_ON_CHILD;
  }
  {
    // The slot lies inside the mount, superblock or inode, so the path must stay referenced until
    // the mark has been changed.
    struct fsnotify_mark_connector **slot = mark_type == FSN_OBJ_MOUNT ? &path.mnt->mnt_fsnotify_marks
                                            : mark_type == FSN_OBJ_SB  ? &path.dentry->d_sb->s_fsnotify_marks
                                                                       : &inode->i_fsnotify_marks;
    if (op == FAN_MARK_ADD)
      ret = add_to_mark(group, slot, mark_type, mask, flags, fid_mode ? &fsid : nullptr);
    else
      ret = remove_from_mark(group, slot, mask, flags, umask);
  }
out_path:
  path_put(&path);
out_file:
  fdput(f);
  return ret;
}

}  // namespace

extern "C" long sys_fanotify_init(struct saved_regs *regs) {
  return fanotify_init_call((unsigned int)regs->bx, (unsigned int)regs->cx);
}

// The mask is 64 bits wide in two registers (low, high).
extern "C" long sys_fanotify_mark(struct saved_regs *regs) {
  return fanotify_mark_call((int)regs->bx, (unsigned int)regs->cx, (u32)regs->dx, (u32)regs->si, (int)regs->di,
                            (const char __user *)regs->bp);
}

// SLAB_PANIC stops the boot if a cache cannot be made, so users of the caches need no null checks.
// The mark cache is accounted by its flag, while the event allocations ask for accounting
// themselves.
static int __init fanotify_user_setup(void) {
  fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0, SLAB_PANIC | SLAB_ACCOUNT,
                                          nullptr);
  fanotify_path_cache = kmem_cache_create("fanotify_path_event", sizeof(struct fanotify_path_event), 0, SLAB_PANIC,
                                          nullptr);
  fanotify_fid_cache =
      kmem_cache_create("fanotify_fid_event", sizeof(struct fanotify_fid_event), 0, SLAB_PANIC, nullptr);
  return 0;
}
device_initcall(fanotify_user_setup);
