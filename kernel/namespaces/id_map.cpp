// Id maps: the conversions between a namespace's ids and kernel ids, and
// the per-process "uid_map", "gid_map", "projid_map" and "setgroups" files
// on kernel buffers.  A map is written once; readers take extent_count
// first and then the extents, which a writer stores before the count.
#include "nolvo/kernel.h"
#include "nolvo/bsearch.h"
#include "nolvo/capability.h"
#include "nolvo/ctype.h"
#include "nolvo/cred.h"
#include "nolvo/slab.h"
#include "nolvo/sort.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"

// ---- conversions -------------------------------------------------------------------

struct id_range_key {
  u32 id, count;
  bool up;  // search by kernel id
};

// 0 when the extent holds the whole key range; else which side the key lies on.
static int id_range_cmp(const void *k, const void *e) {
  const struct id_range_key *key = (const struct id_range_key *)k;
  const struct id_extent *el = (const struct id_extent *)e;
  u32 first = key->up ? el->kernel_first : el->first;
  // Inclusive ends avoid computing one past the last id. An extent with first 1000 and count 10
  // ends at 1009, so a key of 1005 with count 10 ends at 1014 and does not match, although it
  // begins inside.
  u32 last = first + el->count - 1;
  u32 key_last = key->id + key->count - 1;
  if (key->id >= first && key->id <= last && key_last >= first && key_last <= last) return 0;
  return key->id < first ? -1 : 1;
}

// The count, read once, selects the storage: small maps are scanned in the inline array, larger
// ones searched in `forward`, sorted by first id, or `reverse`, sorted by kernel id. An unwritten
// map has count 0 and finds nothing.
static const struct id_extent *id_map_find(const struct id_map *map, u32 id, u32 count, bool up) {
  u32 extents = READ_ONCE(map->extent_count);
  barrier();
  struct id_range_key key = {id, count, up};
  if (extents <= ID_MAP_INLINE_EXTENTS) {
    for (u32 i = 0; i < extents; i++)
      if (!id_range_cmp(&key, &map->extent[i])) return &map->extent[i];
    return nullptr;
  }
  return (const struct id_extent *)bsearch(&key, up ? map->reverse : map->forward, extents, sizeof(struct id_extent),
                                           id_range_cmp);
}

// The kernel id of the first id of a range that one extent holds whole, or -1.
static u32 map_id_range_down(const struct id_map *map, u32 id, u32 count) {
  const struct id_extent *e = id_map_find(map, id, count, false);
  // With first 0, kernel_first 100000 and count 65536, id 1000 becomes 101000. The value -1 is
  // free to mean failure because id_map_write accepts no extent that reaches it.
  return e ? id - e->first + e->kernel_first : (u32)-1;
}

static u32 map_id_up(const struct id_map *map, u32 id) {
  const struct id_extent *e = id_map_find(map, id, 1, true);
  return e ? id - e->kernel_first + e->first : (u32)-1;
}

u32 make_kuid(struct user_namespace *ns, u32 uid) { return map_id_range_down(&ns->uid_map, uid, 1); }
u32 make_kgid(struct user_namespace *ns, u32 gid) { return map_id_range_down(&ns->gid_map, gid, 1); }
u32 make_kprojid(struct user_namespace *ns, u32 projid) { return map_id_range_down(&ns->projid_map, projid, 1); }
u32 from_kuid(struct user_namespace *ns, u32 kuid) { return map_id_up(&ns->uid_map, kuid); }
u32 from_kgid(struct user_namespace *ns, u32 kgid) { return map_id_up(&ns->gid_map, kgid); }
u32 from_kprojid(struct user_namespace *ns, u32 kprojid) { return map_id_up(&ns->projid_map, kprojid); }

// Replaces an unmapped id with the overflow id, for callers that must report some id and cannot
// pass on a failure.
u32 from_kuid_munged(struct user_namespace *ns, u32 kuid) {
  u32 uid = from_kuid(ns, kuid);
  return uid == (u32)-1 ? (u32)overflowuid : uid;
}
u32 from_kgid_munged(struct user_namespace *ns, u32 kgid) {
  u32 gid = from_kgid(ns, kgid);
  return gid == (u32)-1 ? (u32)overflowgid : gid;
}
u32 from_kprojid_munged(struct user_namespace *ns, u32 kprojid) {
  u32 projid = from_kprojid(ns, kprojid);
  return projid == (u32)-1 ? OVERFLOW_PROJID : projid;
}

// ---- the map files --------------------------------------------------------------------

static struct id_map *id_map_of(struct user_namespace *ns, enum id_map_kind kind) {
  switch (kind) {
    case ID_MAP_UID:
      return &ns->uid_map;
    case ID_MAP_GID:
      return &ns->gid_map;
    default:
      return &ns->projid_map;
  }
}

static u32 id_up(struct user_namespace *ns, enum id_map_kind kind, u32 kid) {
  return map_id_up(id_map_of(ns, kind), kid);
}

int id_map_show(struct user_namespace *ns, enum id_map_kind kind, struct user_namespace *seq_ns, u32 index,
                char *buf, size_t size) {
  const struct id_map *map = id_map_of(ns, kind);
  u32 extents = READ_ONCE(map->extent_count);
  barrier();
  // Returning 0 marks the end of the entries.
  if (index >= extents) return 0;
  const struct id_extent *e = extents <= ID_MAP_INLINE_EXTENTS ? &map->extent[index] : &map->forward[index];
  // A reader inside the namespace sees the lower ids as its parent numbers them.
  struct user_namespace *lower_ns = seq_ns;
  // Translating into the namespace's own ids would merely repeat the first column, hence the
  // parent. A lower id that has no number in the chosen namespace is printed as 4294967295.
  if (lower_ns == ns && lower_ns->parent) lower_ns = lower_ns->parent;
  return scnprintf(buf, size, "%10u %10u %10u\n", e->first, id_up(lower_ns, kind, e->kernel_first), e->count);
}

// The extents being written: inline while there are at most five.
struct id_map_draft {
  u32 count;
  struct id_extent inline_extents[ID_MAP_INLINE_EXTENTS];
  struct id_extent *forward, *reverse;
  // Goes by the pointer and not by the count, so it keeps working once draft_add has moved the
  // extents to the allocated array.
  struct id_extent *at(u32 i) { return forward ? &forward[i] : &inline_extents[i]; }
};

static bool ranges_overlap(u32 a, u32 a_count, u32 b, u32 b_count) {
  // Both ends are inclusive, so 0 to 9 and 10 to 19 do not overlap. This relies on nonzero counts
  // that do not wrap, which id_map_write checks beforehand.
  u32 a_last = a + a_count - 1, b_last = b + b_count - 1;
  return a <= b_last && b <= a_last;
}

static bool draft_overlaps(struct id_map_draft *draft, const struct id_extent *e) {
  for (u32 i = 0; i < draft->count; i++) {
    const struct id_extent *prev = draft->at(i);
    if (ranges_overlap(prev->first, prev->count, e->first, e->count) ||
        ranges_overlap(prev->kernel_first, prev->count, e->kernel_first, e->count))
      return true;
  }
  return false;
}

static int draft_add(struct id_map_draft *draft, const struct id_extent *e) {
  // True just once, when the sixth extent arrives. The array is allocated at its maximum size, so
  // it never has to grow again.
  if (draft->count == ID_MAP_INLINE_EXTENTS) {
    struct id_extent *arr = (struct id_extent *)kmalloc_array(ID_MAP_MAX_EXTENTS, sizeof(*arr), GFP_KERNEL);
    if (!arr) return -ENOMEM;
    memcpy(arr, draft->inline_extents, sizeof(draft->inline_extents));
    draft->forward = arr;
  }
  *draft->at(draft->count++) = *e;
  return 0;
}

// A decimal number of at most 32 bits: false for no digits or an overflow.
static bool parse_u32_decimal(const char **s, u32 *out) {
  const char *p = *s;
  u64 v = 0;
  if (!isdigit(*p)) return false;
  for (; isdigit(*p); p++) {
    v = v * 10 + (u64)(*p - '0');
    // Checked after each digit, so the 64-bit value cannot overflow itself. On failure neither *s
    // nor *out has been changed.
    if (v > 0xffffffffull) return false;
  }
  *s = p;
  *out = (u32)v;
  return true;
}

static const char *skip_blanks(const char *p) {
  while (*p && isspace(*p)) p++;
  return p;
}

// One line: first, lower id and count, each but the last followed by
// blanks, and only blanks after the last.
static bool parse_extent_line(const char *line, struct id_extent *e) {
  const char *p = skip_blanks(line);
  if (!parse_u32_decimal(&p, &e->first) || !isspace(*p)) return false;
  p = skip_blanks(p);
  // Until id_map_write translates it, this field holds an id of the parent namespace and not a
  // kernel id.
  if (!parse_u32_decimal(&p, &e->kernel_first) || !isspace(*p)) return false;
  p = skip_blanks(p);
  if (!parse_u32_decimal(&p, &e->count)) return false;
  return *skip_blanks(p) == '\0';
}

static int extent_first_cmp(const void *a, const void *b) {
  u32 x = ((const struct id_extent *)a)->first, y = ((const struct id_extent *)b)->first;
  return x < y ? -1 : x > y;
}

static int extent_kernel_cmp(const void *a, const void *b) {
  u32 x = ((const struct id_extent *)a)->kernel_first, y = ((const struct id_extent *)b)->kernel_first;
  return x < y ? -1 : x > y;
}

static bool new_map_permitted(struct user_namespace *ns, enum id_map_kind kind, int cap_setid,
                              const struct cred *opener, struct id_map_draft *draft) {
  if (kind == ID_MAP_UID) {
    // Mapping the parent's root.
    for (u32 i = 0; i < draft->count; i++) {
      // Comparing the first id is enough, because a range that does not wrap can contain 0 only at
      // its start. Extents do not overlap, so at most one can match.
      if (draft->at(i)->kernel_first != 0) continue;
      if (opener->userns == ns) {
        // An opener inside the new namespace is judged by what was recorded about the creator; any
        // other opener needs CAP_SETFCAP in the parent.
        if (!ns->creator_had_setfcap) return false;
      } else if (cap_test(opener, ns->parent, CAP_SETFCAP, CAP_OPT_NONE)) {
        return false;
      }
      break;
    }
  }
  // The owner may map itself (and its group, once setgroups is denied).
  if (draft->count == 1 && draft->at(0)->count == 1 && ns->owner == opener->euid) {
    u32 lower = draft->at(0)->kernel_first;
    if (kind == ID_MAP_UID && make_kuid(ns->parent, lower) == opener->euid) return true;
    if (kind == ID_MAP_GID && !(ns->flags & USERNS_SETGROUPS_ALLOWED) && make_kgid(ns->parent, lower) == opener->egid)
      return true;
  }
  // Project ids have no capability of their own and need no further check.
  if (cap_setid < 0) return true;
  // Both the task that writes and the one that opened the file need the capability, so passing an
  // open file to a more privileged writer gains nothing.
  return ns_capable(ns->parent, cap_setid) && cap_test(opener, ns->parent, cap_setid, CAP_OPT_NONE) == 0;
}

// Handles the whole map in one call: it parses the text into a draft, checks permission,
// translates the lower ids and then publishes. The live map is not touched until the checks have
// passed, so a failure leaves it unwritten and a later attempt is possible.
long id_map_write(struct user_namespace *ns, enum id_map_kind kind, const struct cred *opener, const char *buf,
                  size_t count, s64 *ppos) {
  struct user_namespace *parent = ns->parent;
  struct user_namespace *writer = current_user_ns();
  // The initial namespace has no parent, so its maps cannot be written here.
  if ((writer != ns && writer != parent) || !parent) return -EPERM;
  // A map cannot be continued by a second write, so the offset must be 0 and the text shorter than
  // 4096 bytes.
  if (*ppos != 0 || count >= 4096) return -EINVAL;
  char *kbuf = (char *)kmemdup_nul(buf, count, GFP_KERNEL);
  if (!kbuf) return -ENOMEM;

  int cap_setid = kind == ID_MAP_UID ? CAP_SETUID : kind == ID_MAP_GID ? CAP_SETGID : -1;
  struct id_map *map = id_map_of(ns, kind);
  const struct id_map *parent_map = id_map_of(parent, kind);
  struct id_map_draft draft = {};
  long ret = -EPERM;
  mutex_lock(&userns_state_mutex);
  if (map->extent_count) goto out;  // written once
  if (cap_setid >= 0 && cap_test(opener, ns, CAP_SYS_ADMIN, CAP_OPT_NONE)) goto out;

  ret = -EINVAL;
  for (char *line = kbuf, *next; line; line = next) {
    next = strchr(line, '\n');
    if (next) {
      *next++ = '\0';
      // A newline at the very end does not start another line. An empty line in the middle does,
      // and parsing then rejects it.
      if (!*next) next = nullptr;
    }
    struct id_extent e;
    if (!parse_extent_line(line, &e)) goto out;
    if (e.first == 0xffffffffu || e.kernel_first == 0xffffffffu) goto out;
    // Also catches a count of 0, as the sum then equals the start. A first id of 4294967290 with
    // count 10 sums to 4 and is refused.
    if (e.first + e.count <= e.first || e.kernel_first + e.count <= e.kernel_first) goto out;  // wraps
    if (draft_overlaps(&draft, &e)) goto out;
    if (draft.count == ID_MAP_MAX_EXTENTS) goto out;
    int err = draft_add(&draft, &e);
    if (err) {
      ret = err;
      goto out;
    }
    // The table is full but text remains, so the input holds too many lines.
    if (draft.count == ID_MAP_MAX_EXTENTS && next) goto out;
  }
  if (!draft.count) goto out;

  ret = -EPERM;
  // Must come before the translation below, because the check compares the lower ids as the parent
  // numbers them.
  if (!new_map_permitted(ns, kind, cap_setid, opener, &draft)) goto out;
  // The lower ids as written are the parent's: make them kernel ids.
  for (u32 i = 0; i < draft.count; i++) {
    struct id_extent *e = draft.at(i);
    // The range must lie within one extent of the parent. If the parent maps 0 to 100000 with
    // count 65536, the line "0 1000 10" gets the kernel id 101000.
    u32 lower = map_id_range_down(parent_map, e->kernel_first, e->count);
    if (lower == (u32)-1) goto out;
    e->kernel_first = lower;
  }
  if (draft.count > ID_MAP_INLINE_EXTENTS) {
    sort(draft.forward, draft.count, sizeof(struct id_extent), extent_first_cmp, nullptr);
    ret = -ENOMEM;
    draft.reverse = (struct id_extent *)kmemdup(draft.forward, draft.count * sizeof(struct id_extent), GFP_KERNEL);
    if (!draft.reverse) goto out;
    // Sorted only after the translation, since the kernel ids are the key.
    sort(draft.reverse, draft.count, sizeof(struct id_extent), extent_kernel_cmp, nullptr);
    map->forward = draft.forward;
    map->reverse = draft.reverse;
    // The map owns the arrays now; clearing the pointers keeps the kfree calls at the end from
    // releasing them.
    draft.forward = draft.reverse = nullptr;
  } else {
    memcpy(map->extent, draft.inline_extents, draft.count * sizeof(struct id_extent));
  }
  barrier();
  // Must be the last store: a reader that sees a nonzero count goes straight to the extents. Until
  // then lookups fail.
  WRITE_ONCE(map->extent_count, draft.count);
  *ppos = (s64)count;
  ret = (long)count;

out:
  mutex_unlock(&userns_state_mutex);
  kfree(draft.forward);
  kfree(draft.reverse);
  kfree(kbuf);
  return ret;
}

// ---- "setgroups" ---------------------------------------------------------------------

int setgroups_show(struct user_namespace *ns, char *buf, size_t size) {
  bool allowed = READ_ONCE(ns->flags) & USERNS_SETGROUPS_ALLOWED;
  return scnprintf(buf, size, "%s\n", allowed ? "allow" : "deny");
}

// Whether the text is the word followed only by blanks.
static bool word_then_blanks(const char *text, const char *word) {
  size_t n = strlen(word);
  // The rest is looked at only if the word matched in full, so a shorter text is not read past its
  // end. "deny\n" matches "deny", but "denyx" does not.
  return !strncmp(text, word, n) && *skip_blanks(text + n) == '\0';
}

long setgroups_write(struct user_namespace *ns, const char *buf, size_t count, s64 *ppos) {
  char kbuf[8];
  // At most 7 bytes fit beside the terminator, enough for "allow" with a newline.
  if (*ppos != 0 || count >= sizeof(kbuf)) return -EINVAL;
  memcpy(kbuf, buf, count);
  kbuf[count] = '\0';
  bool allow;
  if (word_then_blanks(kbuf, "allow"))
    allow = true;
  else if (word_then_blanks(kbuf, "deny"))
    allow = false;
  else
    return -EINVAL;
  long ret = -EPERM;
  // The same mutex as in id_map_write, so the gid map cannot appear between the test and the
  // change of the flag, and new_map_permitted sees a settled flag.
  mutex_lock(&userns_state_mutex);
  // Allowing never sets the flag; it succeeds only while setgroups is still allowed and then
  // changes nothing.
  if (allow) {
    // Once denied, setgroups stays denied.
    if (!(ns->flags & USERNS_SETGROUPS_ALLOWED)) goto out;
  } else {
    // Denying is only meaningful before the gid map exists.
    if (ns->gid_map.extent_count) goto out;
    ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
  }
  *ppos = (s64)count;
  ret = (long)count;
out:
  mutex_unlock(&userns_state_mutex);
  return ret;
}
