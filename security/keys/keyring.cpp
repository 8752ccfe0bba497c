// Keyrings: keys whose payload is a set of links to other keys, kept in an
// associative array by index key (type, domain, description).
#include "internal.h"
#include "nolvo/bitops.h"
#include "nolvo/cred.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/user_namespace.h"

// Stores a keyring's links in an associative array ordered by a hashed index key, and searches,
// edits and sweeps them. A search tests the starting keyring, then goes down through nested
// keyrings under RCU to a limited depth. A change is made in stages under the keyring's semaphore:
// prepare an edit, reserve quota, run the checks, then commit or discard. Links to keyrings also
// take this global mutex, so that two links made at the same time cannot close a cycle between
// them. Named keyrings are kept on a list per user namespace under a separate spinlock.
static DEFINE_MUTEX(keyring_serialise_link_lock);
// Makes the loop check and the assignment in keyring_restrict one step. Otherwise two keyrings
// being restricted by each other at the same moment could both pass the check.
static DECLARE_RWSEM(keyring_serialise_restrict_sem);
// Guards the keyring_list of the user namespaces and the name_link of the keyrings on them.
static DEFINE_SPINLOCK(keyring_name_lock);

// Tag bit in a leaf pointer saying that the key is a keyring, so a walk can pass over other keys
// without reading them. Alignment leaves the bit free in a real pointer, and it must be masked off
// before the pointer is used.
#define KEYRING_PTR_SUBTYPE 0x2ul
// Counts the levels below the starting keyring, which itself is level 0.
#define KEYRING_SEARCH_MAX_DEPTH 6

static inline bool keyring_ptr_is_keyring(const void *p) { return (unsigned long)p & KEYRING_PTR_SUBTYPE; }
static inline struct key *keyring_ptr_to_key(const void *p) {
  return (struct key *)((unsigned long)p & ~KEYRING_PTR_SUBTYPE);
}
static inline void *keyring_key_to_ptr(struct key *key) {
  if (key->index.type == &key_type_keyring) return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
  return key;
}

// ---- index keys ------------------------------------------------------------------------------

static u64 mult_64x32_and_fold(u64 x, u32 y) {
  // Multiplies 64 by 32 bits and adds the bits above 64 back in at the bottom instead of losing
  // them. For x = 0xffffffff00000000 and y = 2, hi is 0x1fffffffe, so the result is
  // 0xfffffffe00000000 + 1.
  u64 hi = (u64)(u32)(x >> 32) * y;
  u64 lo = (u64)(u32)x * y;
  return lo + ((u64)(u32)hi << 32) + (hi >> 32);
}

static u32 hash_key_type_and_desc(const struct keyring_index_key *index_key) {
  const unsigned seed = 9207;
  const char *d = index_key->description;
  unsigned n = index_key_len(index_key);
  // The length enters the hash first. This separates a short last piece, which is padded with
  // zeros below, from a longer description that really ends in zero bytes.
  u64 acc = mult_64x32_and_fold((u64)(unsigned long)index_key->type, n + 13);
  acc = mult_64x32_and_fold(acc, seed);
  acc = mult_64x32_and_fold(acc, (u32)(unsigned long)index_key->domain);
  acc = mult_64x32_and_fold(acc, seed);
  for (unsigned off = 0; off < n; off += 4) {
    u32 piece = 0;
    for (unsigned i = 0; i < 4 && off + i < n; i++) piece |= (u32)(u8)d[off + i] << (8 * i);
    acc = mult_64x32_and_fold(acc, piece);
    acc = mult_64x32_and_fold(acc, seed);
  }
  u32 hash = (u32)acc ^ (u32)(acc >> 32);
  if (index_key->type != &key_type_keyring) {
    // A low nibble of zero is reserved for keyrings, so other keys are moved off it by mixing in
    // the top nibble and forcing bit 0: 0x60000120 becomes 0x60000127.
    if ((hash & 0xf) == 0) hash |= (hash >> 28) | 1;
  } else {
    // Keyrings must end in a zero nibble, which walk_keyring_branch relies on. The nibble about to
    // be cleared is first added to the one above: 0x123 + 0x1230 = 0x1353, which becomes 0x1350.
    if ((hash & 0xf) != 0) hash = (hash + (hash << 4)) & ~0xfu;
  }
  return hash;
}

// Type, description and length must be set beforehand, and the index has to be computed again if
// one of them changes. The length is read first because len_prefix is then overwritten with the
// length and the first two characters: "ab" gives 0x62610002.
void key_set_index(struct keyring_index_key *index_key) {
  unsigned n = index_key_len(index_key);
  u32 lp = n & 0xffff;
  if (n >= 1) lp |= (u32)(u8)index_key->description[0] << 16;
  if (n >= 2) lp |= (u32)(u8)index_key->description[1] << 24;
  index_key->len_prefix = lp;
  // Must come before the hash, which covers the domain pointer.
  if (!index_key->domain) index_key->domain = &key_default_domain;
  index_key->hash = hash_key_type_and_desc(index_key);
}

// Hands the array the index key in 32-bit steps: hash, length prefix, type, domain and then the
// description. Since the hash comes first, it decides the position near the root. The order has to
// agree with keyring_diff_objects.
static unsigned long keyring_get_key_chunk(const void *data, int level) {
  const struct keyring_index_key *index_key = (const struct keyring_index_key *)data;
  switch (level / 32) {
  case 0: return index_key->hash;
  case 1: return index_key->len_prefix;
  case 2: return (unsigned long)index_key->type;
  case 3: return (unsigned long)index_key->domain;
  default: {
    // The first two characters are already in the length prefix, so the description resumes at its
    // third. Level 128 gives offset 2 and level 160 gives offset 6.
    int off = 2 + 4 * (level / 32 - 4);
    int n = index_key_len(index_key);
    unsigned long chunk = 0;
    // Characters beyond the end are left out: at level 128, "abcd" yields just 0x6364.
    // Descriptions of different length have already been told apart by the prefix.
    for (int i = 0; i < 4 && off + i < n; i++) chunk = (chunk << 8) | (u8)index_key->description[off + i];
    return chunk;
  }
  }
}

static unsigned long keyring_get_object_key_chunk(const void *object, int level) {
  return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index, level);
}

static bool index_keys_equal(const struct keyring_index_key *a, const struct keyring_index_key *b) {
  // The lengths are compared before memcmp, which keeps it within both descriptions. Type and
  // domain count as equal only when their pointers are.
  return a->type == b->type && a->domain == b->domain && index_key_len(a) == index_key_len(b) &&
         memcmp(a->description, b->description, index_key_len(a)) == 0;
}

static bool keyring_compare_object(const void *object, const void *data) {
  return index_keys_equal(&keyring_ptr_to_key(object)->index, (const struct keyring_index_key *)data);
}

static int keyring_diff_objects(const void *object, const void *data) {
  const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index;
  const struct keyring_index_key *b = (const struct keyring_index_key *)data;
  int n = index_key_len(a) > index_key_len(b) ? index_key_len(a) : index_key_len(b);
  // Four fixed chunks, plus one for every four characters or part of four after the first two.
  // With 7 characters that is 4 + 2 = 6.
  int chunks = 4 + (n > 2 ? (n - 2 + 3) / 4 : 0);
  for (int k = 0; k < chunks; k++) {
    unsigned long x = keyring_get_key_chunk(a, k * 32) ^ keyring_get_key_chunk(b, k * 32);
    // Returns the lowest differing bit, numbered across the chunks. Hashes that differ only by
    // 0x100 give 8; a first difference in bit 0 of the length prefix gives 32.
    if (x) return k * 32 + __builtin_ctzl(x);
  }
  return -1;
}

// Drops the reference that keyring_link_commit took for the link, once the tag bit is masked off.
static void keyring_free_object(void *object) { key_put(keyring_ptr_to_key(object)); }

static const struct assoc_array_ops keyring_assoc_array_ops = {
    .key_chunk = keyring_get_key_chunk,
    .object_key_chunk = keyring_get_object_key_chunk,
    .object_matches = keyring_compare_object,
    .first_difference = keyring_diff_objects,
    .release_object = keyring_free_object,
};

// ---- the keyring type ------------------------------------------------------------------------

static int keyring_preparse(struct key_prep *prep) { return prep->datalen != 0 ? -EINVAL : 0; }
static void keyring_free_preparse(struct key_prep *prep) {}

static int keyring_instantiate(struct key *keyring, struct key_prep *prep) {
  assoc_array_init(&keyring->payload.ring.keys);
  // Done for every keyring, so that one left off the list has an empty entry which keyring_destroy
  // can recognise.
  INIT_LIST_HEAD(&keyring->payload.ring.name_link);
  const char *d = keyring->index.description;
  // Unnamed and dot-named keyrings are not listed, so keyring_find_named cannot find them.
  if (d && d[0] && d[0] != '.') {
    struct user_namespace *ns = current_user_ns();
    spin_lock(&keyring_name_lock);
    list_add_tail(&keyring->payload.ring.name_link, &ns->keyring_list);
    spin_unlock(&keyring_name_lock);
  }
  return 0;
}

// Takes no lock, unlike keyring_clear, so the caller must keep other changes out. A null edit
// means there was nothing to clear. If the edit cannot be prepared, links and quota stay as they
// were.
void keyring_revoke_links(struct key *keyring) {
  struct assoc_array_edit *edit = assoc_array_clear_begin(&keyring->payload.ring.keys, &keyring_assoc_array_ops);
  if (IS_ERR(edit)) return;
  if (edit) assoc_array_edit_commit(edit);
  key_payload_reserve(keyring, 0);
}

static void keyring_revoke(struct key *keyring) { keyring_revoke_links(keyring); }

static void keyring_destroy(struct key *keyring) {
  // A null next marks a keyring that was never instantiated. An empty entry means it was not
  // listed, or was already taken off by user_ns_keys_release.
  if (keyring->payload.ring.name_link.next && !list_empty(&keyring->payload.ring.name_link)) {
    spin_lock(&keyring_name_lock);
    list_del_init(&keyring->payload.ring.name_link);
    spin_unlock(&keyring_name_lock);
  }
  // The keyring owns its restriction together with the reference to the key in it.
  if (keyring->restriction) {
    key_put(keyring->restriction->key);
    kfree(keyring->restriction);
    keyring->restriction = nullptr;
  }
  assoc_array_drop_all(&keyring->payload.ring.keys, &keyring_assoc_array_ops);
}

static void keyring_describe(const struct key *keyring, struct seq_file *m) {
  seq_puts(m, keyring->index.description ? keyring->index.description : "[anon]");
  if (key_is_positive(keyring)) {
    if (keyring->payload.ring.keys.leaf_total)
      seq_printf(m, ": %lu", (unsigned long)keyring->payload.ring.keys.leaf_total);
    else
      seq_puts(m, ": empty");
  }
}

struct keyring_read_iterator_context {
  // Both are byte counts, while the buffer holds 4-byte serials, hence the division by 4 when
  // storing.
  size_t buflen, count;
  s32 *buffer;
};

static int keyring_read_iterator(const void *object, void *data) {
  struct keyring_read_iterator_context *ctx = (struct keyring_read_iterator_context *)data;
  if (ctx->count >= ctx->buflen) return 1;
  ctx->buffer[ctx->count / 4] = keyring_ptr_to_key(object)->serial;
  ctx->count += 4;
  return 0;
}

static long keyring_read(const struct key *keyring, char *buffer, size_t buflen) {
  // A length that is not a multiple of 4 cannot hold whole serials.
  if (buflen & 3) return -EINVAL;
  unsigned long nr = keyring->payload.ring.keys.leaf_total;
  if (buffer && buflen) {
    struct keyring_read_iterator_context ctx = {buflen, 0, (s32 *)buffer};
    assoc_array_walk_all(&keyring->payload.ring.keys, keyring_read_iterator, &ctx);
  }
  // The size needed for all links, even when fewer were written. Three links and an 8-byte buffer
  // store two serials and return 12, which keyctl_read_key recognises as too large for the caller.
  return (long)(nr * 4);
}

struct key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
};

struct key *keyring_alloc(const char *description, u32 uid, u32 gid, const struct cred *cred, u32 perm,
                          unsigned long flags, struct key_link_restriction *restrict_link, struct key *dest) {
  struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags, restrict_link);
  if (IS_ERR(keyring)) return keyring;
  // A keyring needs no payload, so it is instantiated at once and linked into dest in the same
  // step. On failure the reference from key_alloc is dropped; on success it passes to the caller.
  int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
  if (ret < 0) {
    key_put(keyring);
    return (struct key *)ERR_PTR(ret);
  }
  return keyring;
}

// ---- searching ----------------------------------------------------------------------------------

bool key_default_cmp(const struct key *key, const struct key_match_data *match) {
  return strcmp(key->index.description, (const char *)match->raw_data) == 0;
}

bool key_identity_cmp(const struct key *key, const struct key_match_data *match) {
  return key == (const struct key *)match->raw_data;
}

// The standard iterator: 1 found, 0 go on, or the skipped result.
static int keyring_search_iterator(const void *object, void *iterator_data) {
  struct keyring_search_context *ctx = (struct keyring_search_context *)iterator_data;
  const struct key *key = keyring_ptr_to_key(object);
  // Flags and state are read once, so the tests below work on one value of each even if another
  // CPU changes the key meanwhile.
  unsigned long kflags = READ_ONCE(key->flags);
  s16 state = READ_ONCE(key->state);
  if (key->index.type != ctx->index_key.type) return 0;
  // State is tested before the match. In an iterating search, a revoked or expired key of the
  // right type can therefore leave its error behind even if it would not have matched. A key found
  // later overwrites that error.
  if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
    s64 expiry = READ_ONCE(key->expiry);
    if (kflags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) {
      ctx->result = (struct key *)ERR_PTR(-EKEYREVOKED);
      return ctx->skipped_ret;
    }
    if (expiry && ctx->now >= expiry) {
      // With SKIP_EXPIRED the key is passed over silently and the result recorded so far is kept.
      if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED)) ctx->result = (struct key *)ERR_PTR(-EKEYEXPIRED);
      return ctx->skipped_ret;
    }
  }
  if (!ctx->match_data.cmp(key, &ctx->match_data)) return 0;
  if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
      key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
    ctx->result = (struct key *)ERR_PTR(-EACCES);
    return ctx->skipped_ret;
  }
  // A negative state is the error the key was rejected with, and it becomes the search result.
  if ((ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) && state < 0) {
    ctx->result = (struct key *)ERR_PTR(state);
    return ctx->skipped_ret;
  }
  // No reference is taken here; keyring_search_rcu does that. The possession mark comes from the
  // starting keyring and extends to what is found through it.
  ctx->result = make_key_ref(key, ctx->possessed);
  return 1;
}

static int search_keyring(struct key *keyring, struct keyring_search_context *ctx) {
  // A direct lookup visits at most the one leaf with an equal index key. Other lookups offer each
  // leaf to the iterator until it returns non-zero.
  if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_DIRECT) {
    const void *object = assoc_array_find_leaf(&keyring->payload.ring.keys, &keyring_assoc_array_ops,
                                               &ctx->index_key);
    return object ? ctx->iterator(object, ctx) : 0;
  }
  return assoc_array_walk_all(&keyring->payload.ring.keys, ctx->iterator, ctx);
}

struct nested_walk {
  struct keyring_search_context *ctx;
  // Number of entries in use in path, which lists the nested keyrings from the start down to the
  // current one.
  int depth;
  bool found;
  // Ends the whole walk without a match; set when the nesting is too deep for the cycle check.
  bool stop;
  struct key *path[KEYRING_SEARCH_MAX_DEPTH + 1];
};

static bool search_nested(struct key *keyring, struct nested_walk *w);

static int nested_iterator(const void *object, void *data) {
  struct nested_walk *w = (struct nested_walk *)data;
  // Ordinary keys were already dealt with by search_keyring, so just keyrings are followed here.
  if (!keyring_ptr_is_keyring(object)) return 0;
  struct key *child = keyring_ptr_to_key(object);
  if (w->depth >= KEYRING_SEARCH_MAX_DEPTH) {
    // A normal search quietly ignores deeper levels. The cycle check must fail instead, because a
    // cycle could be hidden in the part that was not visited.
    if (w->ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
      w->ctx->result = (struct key *)ERR_PTR(-ELOOP);
      w->stop = true;
    }
    return 1;  // skip the rest of this keyring
  }
  // A nested keyring that the caller may not search is passed over and does not fail the search.
  if (!(w->ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
      key_task_permission(make_key_ref(child, w->ctx->possessed), w->ctx->cred, KEY_NEED_SEARCH) < 0)
    return 0;
  w->path[w->depth++] = child;
  bool found = search_nested(child, w);
  // Depth is left alone on a match, so that path still names the keyrings leading to the key for
  // keyring_search_tree.
  if (found) return 1;
  w->depth--;
  return w->stop ? 1 : 0;
}

// Visits only the leaves that can be keyrings: their hashes end in a zero
// nibble, so below the root node they all sit under its slot 0 (or under a
// root shortcut whose first nibble is zero); the root node's own leaves
// may be anything.
static int walk_keyring_branch(const struct assoc_array *keys, int (*iterator)(const void *object, void *data),
                               void *data) {
  struct assoc_array_ptr *root = READ_ONCE(keys->root_ptr);
  if (!root) return 0;
  if (assoc_array_ptr_is_shortcut(root)) {
    // The first nibble is shared by everything below a root shortcut, so a non-zero one means
    // there are no keyrings here.
    if (assoc_array_ptr_to_shortcut(root)->key_words[0] & 0xf) return 0;
    return assoc_array_walk_all(keys, iterator, data);
  }
  struct assoc_array_node *node = assoc_array_ptr_to_node(root);
  for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
    struct assoc_array_ptr *p = READ_ONCE(node->slots[i]);
    if (p && assoc_array_ptr_is_leaf(p)) {
      int ret = iterator(assoc_array_ptr_to_leaf(p), data);
      if (ret) return ret;
    }
  }
  struct assoc_array_ptr *branch = READ_ONCE(node->slots[0]);
  // A leaf in slot 0 has already been visited by the loop above.
  if (!branch || assoc_array_ptr_is_leaf(branch)) return 0;
  // A temporary array header lets the ordinary walker cover this branch alone. Its leaf count of 0
  // is not the true number of leaves.
  struct assoc_array sub = {branch, 0};
  return assoc_array_walk_all(&sub, iterator, data);
}

static bool search_nested(struct key *keyring, struct nested_walk *w) {
  unsigned long kflags = READ_ONCE(keyring->flags);
  if (kflags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) return false;
  // The keyring's own links are tried first, so a match here wins over one in a keyring nested
  // below it.
  if (search_keyring(keyring, w->ctx) > 0) {
    w->found = true;
    return true;
  }
  if (!(w->ctx->flags & KEYRING_SEARCH_RECURSE)) return false;
  int saved = w->depth;
  walk_keyring_branch(&keyring->payload.ring.keys, nested_iterator, w);
  if (w->found) return true;
  w->depth = saved;
  return false;
}

bool keyring_search_tree(struct key *keyring, struct keyring_search_context *ctx) {
  if (ctx->index_key.description) {
    // key_set_index reads the length from this field, so it has to be in place before the call.
    ctx->index_key.len_prefix = (u32)strlen(ctx->index_key.description);
    key_set_index(&ctx->index_key);
  }
  struct nested_walk w = {};
  w.ctx = ctx;
  // The starting keyring may itself be the key that is wanted, and no walk over its links would
  // find it.
  if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
      index_keys_equal(&keyring->index, &ctx->index_key)) {
    // The value 2 lets the switch tell a keyring that was rejected, which ends the search, from
    // one that did not match, which lets it go on.
    ctx->skipped_ret = 2;
    switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
    case 1: goto found;
    case 2: return false;
    default: break;
    }
  }
  // From here a rejected key just lets the walk continue, while its error stays in the result in
  // case nothing better is found.
  ctx->skipped_ret = 0;
  if (!search_nested(keyring, &w)) return false;
found:
  if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
    // The match, the starting keyring and the nested keyrings on the path between them are marked
    // as used.
    struct key *k = key_ref_to_ptr(ctx->result);
    WRITE_ONCE(k->last_used, ctx->now);
    WRITE_ONCE(keyring->last_used, ctx->now);
    for (int i = 0; i < w.depth; i++) WRITE_ONCE(w.path[i]->last_used, ctx->now);
  }
  return true;
}

struct key *keyring_search_rcu(struct key *keyring_ref, struct keyring_search_context *ctx) {
  struct key *keyring = key_ref_to_ptr(keyring_ref);
  ctx->iterator = keyring_search_iterator;
  ctx->possessed = is_key_possessed(keyring_ref);
  // Stays in place when no key is found and none leaves an error, so callers can tell plain
  // absence from a key that could not be used.
  ctx->result = (struct key *)ERR_PTR(-EAGAIN);
  if (keyring->index.type != &key_type_keyring) return (struct key *)ERR_PTR(-ENOTDIR);
  if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
    int err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
    if (err < 0) return (struct key *)ERR_PTR(err);
  }
  ctx->now = key_now();
  rcu_read_lock();
  // The reference must be taken before the read section ends, because afterwards the link may be
  // removed and the key freed.
  if (keyring_search_tree(keyring, ctx)) key_get(key_ref_to_ptr(ctx->result));
  rcu_read_unlock();
  return ctx->result;
}

struct key *keyring_search(struct key *keyring, struct key_type *type, const char *description, bool recurse) {
  struct keyring_search_context ctx = {};
  ctx.index_key.type = type;
  ctx.index_key.description = description;
  ctx.cred = current_cred();
  ctx.match_data.cmp = key_default_cmp;
  ctx.match_data.raw_data = description;
  ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
  ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | (recurse ? (unsigned)KEYRING_SEARCH_RECURSE : 0u);
  // A type may replace the exact comparison or the lookup kind set above. match_free pairs with a
  // successful match_prepare, so it is not called when that fails.
  if (type->match_prepare) {
    int ret = type->match_prepare(&ctx.match_data);
    if (ret < 0) return (struct key *)ERR_PTR(ret);
  }
  struct key *key = keyring_search_rcu(keyring, &ctx);
  if (type->match_free) type->match_free(&ctx.match_data);
  return key;
}

struct key *keyring_find_for_update(struct key *keyring_ref, const struct keyring_index_key *index_key) {
  struct key *keyring = key_ref_to_ptr(keyring_ref);
  // Neither a lock nor RCU is taken here, so the caller must keep the keyring from changing. The
  // returned key carries a reference.
  const void *object = assoc_array_find_leaf(&keyring->payload.ring.keys, &keyring_assoc_array_ops, index_key);
  if (!object) return nullptr;
  struct key *key = keyring_ptr_to_key(object);
  // A revoked or invalidated key counts as absent.
  if (key->flags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) return nullptr;
  key_get(key);
  return make_key_ref(key, is_key_possessed(keyring_ref));
}

struct key *keyring_find_named(const char *name, bool uid_keyring) {
  if (!name) return (struct key *)ERR_PTR(-EINVAL);
  struct user_namespace *ns = current_user_ns();
  struct key *found = (struct key *)ERR_PTR(-ENOKEY);
  spin_lock(&keyring_name_lock);
  struct key *keyring;
  list_for_each_entry(keyring, &ns->keyring_list, payload.ring.name_link) {
    if (!kuid_has_mapping(ns, keyring->uid)) continue;
    if (key_test_flag(keyring, KEY_FLAG_REVOKED)) continue;
    if (strcmp(keyring->index.description, name) != 0) continue;
    // A lookup for a user's own keyring depends on the UID_KEYRING flag, not on permissions. Other
    // lookups need search permission, tested as if the keyring were not possessed.
    if (uid_keyring) {
      if (!key_test_flag(keyring, KEY_FLAG_UID_KEYRING)) continue;
    } else if (key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0) {
      continue;
    }
    // A keyring whose count has reached zero stays listed until keyring_destroy removes it. It
    // must not be revived, so the search moves on.
    if (!refcount_inc_not_zero(&keyring->usage)) continue;
    keyring->last_used = key_now();
    found = keyring;
    break;
  }
  spin_unlock(&keyring_name_lock);
  return found;
}

// ---- linking --------------------------------------------------------------------------------

int keyring_link_lock(struct key *keyring, const struct keyring_index_key *index_key) {
  // Nothing is locked when this fails, so keyring_link_end must not be called then.
  if (keyring->index.type != &key_type_keyring) return -ENOTDIR;
  down_write(&keyring->sem);
  // Taken after the keyring's semaphore and released before it. Other code that needs both must
  // keep this order.
  if (index_key->type == &key_type_keyring) mutex_lock(&keyring_serialise_link_lock);
  return 0;
}

int keyring_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                       struct assoc_array_edit **_edit) {
  BUG_ON(index_key_len(index_key) == 0);
  BUG_ON(*_edit != nullptr);
  if (key_test_flag(keyring, KEY_FLAG_REVOKED)) return -EKEYREVOKED;
  struct assoc_array_edit *edit =
      assoc_array_insert_begin(&keyring->payload.ring.keys, &keyring_assoc_array_ops, index_key, nullptr);
  if (IS_ERR(edit)) return (int)PTR_ERR(edit);
  // A new link is charged 4 bytes, the size of one serial. A link that replaces one with the same
  // index key costs nothing. Quota is reserved now because a refusal can still be undone before
  // the commit.
  if (!edit->replaced_leaf) {
    int ret = key_payload_reserve(keyring, keyring->data_len + 4u);
    if (ret < 0) {
      assoc_array_edit_discard(edit);
      return ret;
    }
  }
  *_edit = edit;
  return 0;
}

void keyring_link_commit(struct key *keyring, struct key *key, struct assoc_array_edit **_edit) {
  // The reference belongs to the link and is dropped by keyring_free_object.
  key_get(key);
  // The edit was prepared with a null leaf and gets the real, tagged pointer here, after the
  // caller's checks.
  assoc_array_insert_fill(*_edit, keyring_key_to_ptr(key));
  assoc_array_edit_commit(*_edit);
  *_edit = nullptr;
}

void keyring_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                      struct assoc_array_edit *edit) {
  // An edit is left over only when it was not committed. The 4 bytes reserved for it are given
  // back, unless it was to replace a link.
  if (edit) {
    if (!edit->replaced_leaf) key_payload_reserve(keyring, keyring->data_len - 4u);
    assoc_array_edit_discard(edit);
  }
  if (index_key->type == &key_type_keyring) mutex_unlock(&keyring_serialise_link_lock);
  up_write(&keyring->sem);
}

int keyring_restriction_check(struct key *keyring, struct key_type *type, const union key_payload *payload) {
  if (!keyring->restriction || !keyring->restriction->check) return 0;
  return keyring->restriction->check(keyring, type, payload, keyring->restriction->key);
}

static int keyring_detect_cycle_iterator(const void *object, void *iterator_data) {
  struct keyring_search_context *ctx = (struct keyring_search_context *)iterator_data;
  const struct key *key = keyring_ptr_to_key(object);
  // Another keyring can have an equal index key, so the address decides whether this is the one.
  if (key != (const struct key *)ctx->match_data.raw_data) return 0;
  ctx->result = (struct key *)ERR_PTR(-EDEADLK);
  return 1;
}

int keyring_link_check_live(struct key *keyring, struct key *key) {
  // A key that holds no links cannot close a cycle.
  if (key->index.type != &key_type_keyring) return 0;
  struct keyring_search_context ctx = {};
  ctx.index_key = keyring->index;
  // The search starts at key and looks for keyring. If A already links to B, linking A into B
  // finds B below A and fails with -EDEADLK.
  ctx.match_data.raw_data = keyring;
  ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
  ctx.iterator = keyring_detect_cycle_iterator;
  // Permissions are ignored because a cycle matters even where the caller may not look. Use times
  // stay unchanged, since nobody is using these keys.
  ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
              KEYRING_SEARCH_DETECT_TOO_DEEP | KEYRING_SEARCH_RECURSE;
  ctx.result = nullptr;
  rcu_read_lock();
  struct nested_walk w = {};
  w.ctx = &ctx;
  if (key == keyring) ctx.result = (struct key *)ERR_PTR(-EDEADLK);
  else search_nested(key, &w);
  rcu_read_unlock();
  if (ctx.result == (struct key *)ERR_PTR(-EAGAIN)) return 0;
  return IS_ERR(ctx.result) ? (int)PTR_ERR(ctx.result) : 0;
}

int key_link(struct key *keyring, struct key *key) {
  struct assoc_array_edit *edit = nullptr;
  int ret = keyring_link_lock(keyring, &key->index);
  if (ret < 0) return ret;
  ret = keyring_link_begin(keyring, &key->index, &edit);
  // The checks run with the locks held and the edit prepared, so what they find still holds at the
  // commit.
  if (ret == 0) ret = keyring_restriction_check(keyring, key->index.type, &key->payload);
  if (ret == 0) ret = keyring_link_check_live(keyring, key);
  if (ret == 0) keyring_link_commit(keyring, key, &edit);
  // Needed on success too. The commit has then set edit to null, so just the locks are released.
  keyring_link_end(keyring, &key->index, edit);
  return ret;
}

int key_unlink(struct key *keyring, struct key *key) {
  if (keyring->index.type != &key_type_keyring) return -ENOTDIR;
  down_write(&keyring->sem);
  // The link is found by the key's index. A null edit means that the keyring has no such link,
  // which is reported as -ENOENT.
  struct assoc_array_edit *edit =
      assoc_array_remove_begin(&keyring->payload.ring.keys, &keyring_assoc_array_ops, &key->index);
  int ret = 0;
  if (IS_ERR(edit)) ret = (int)PTR_ERR(edit);
  else if (!edit) ret = -ENOENT;
  else {
    assoc_array_edit_commit(edit);
    key_payload_reserve(keyring, keyring->data_len - 4u);
  }
  up_write(&keyring->sem);
  return ret;
}

int key_move(struct key *key, struct key *from, struct key *to, unsigned flags) {
  // Must come before the locking, which would otherwise take the same semaphore twice.
  if (from == to) return 0;
  if (from->index.type != &key_type_keyring || to->index.type != &key_type_keyring) return -ENOTDIR;
  // Locking in address order keeps two opposite moves between the same keyrings from waiting for
  // each other for ever.
  struct key *first = (unsigned long)from < (unsigned long)to ? from : to;
  struct key *second = first == from ? to : from;
  down_write(&first->sem);
  down_write(&second->sem);
  bool is_ring = key->index.type == &key_type_keyring;
  if (is_ring) mutex_lock(&keyring_serialise_link_lock);
  struct assoc_array_edit *from_edit = nullptr, *to_edit = nullptr;
  int ret;
  // Both edits are prepared before either is committed, so a failure up to that point leaves both
  // keyrings as they were.
  from_edit = assoc_array_remove_begin(&from->payload.ring.keys, &keyring_assoc_array_ops, &key->index);
  if (IS_ERR(from_edit)) {
    ret = (int)PTR_ERR(from_edit);
    from_edit = nullptr;
    goto out;
  }
  ret = -ENOENT;
  if (!from_edit) goto out;
  ret = keyring_link_begin(to, &key->index, &to_edit);
  if (ret < 0) goto out;
  ret = -EEXIST;
  // With EXCL a move must not displace a link with the same index key in the destination. Without
  // it, the old link is replaced.
  if (to_edit->replaced_leaf && (flags & KEYCTL_MOVE_EXCL)) goto out;
  ret = keyring_restriction_check(to, key->index.type, &key->payload);
  if (ret == 0) ret = keyring_link_check_live(to, key);
  if (ret < 0) goto out;
  // No step after this one is checked for failure. The source link goes first, so the caller must
  // hold its own reference to keep the key alive until the destination link takes one.
  assoc_array_edit_commit(from_edit);
  from_edit = nullptr;
  key_payload_reserve(from, from->data_len - 4u);
  keyring_link_commit(to, key, &to_edit);
  ret = 0;
out:
  if (from_edit) assoc_array_edit_discard(from_edit);
  if (to_edit) {
    if (!to_edit->replaced_leaf) key_payload_reserve(to, to->data_len - 4u);
    assoc_array_edit_discard(to_edit);
  }
  if (is_ring) mutex_unlock(&keyring_serialise_link_lock);
  up_write(&second->sem);
  up_write(&first->sem);
  return ret;
}

int keyring_clear(struct key *keyring) {
  if (keyring->index.type != &key_type_keyring) return -ENOTDIR;
  down_write(&keyring->sem);
  struct assoc_array_edit *edit = assoc_array_clear_begin(&keyring->payload.ring.keys, &keyring_assoc_array_ops);
  int ret = 0;
  if (IS_ERR(edit)) ret = (int)PTR_ERR(edit);
  else {
    // A null edit means the keyring was already empty. The charge is set to zero either way.
    if (edit) assoc_array_edit_commit(edit);
    key_payload_reserve(keyring, 0);
  }
  up_write(&keyring->sem);
  return ret;
}

// ---- restrictions ---------------------------------------------------------------------------

static int restrict_link_reject(struct key *keyring, const struct key_type *type, const union key_payload *payload,
                                struct key *restriction_key) {
  return -EPERM;
}

static bool keyring_restriction_loops(struct key *keyring, struct key_link_restriction *restriction) {
  // Follows the chain of restriction keys. If A is restricted by B and B is now to be restricted
  // by A, the walk goes from A to B, meets the keyring itself and reports a loop.
  for (struct key *k = restriction->key; k && k->index.type == &key_type_keyring;
       k = k->restriction ? k->restriction->key : nullptr) {
    if (k == keyring) return true;
  }
  return false;
}

int keyring_restrict(struct key *keyring_ref, const char *type_name, const char *restriction) {
  struct key *keyring = key_ref_to_ptr(keyring_ref);
  if (keyring->index.type != &key_type_keyring) return -ENOTDIR;
  struct key_type *type = nullptr;
  struct key_link_restriction *restrict_link;
  // Without a type name the keyring gets a check that refuses every new link. Links already
  // present are not touched.
  if (!type_name) {
    restrict_link = (struct key_link_restriction *)kzalloc(sizeof(*restrict_link), GFP_KERNEL);
    if (!restrict_link) return -ENOMEM;
    restrict_link->check = restrict_link_reject;
  } else {
    type = key_type_find(type_name);
    if (IS_ERR(type)) return -ENOKEY;
    if (!type->restriction_lookup) {
      key_type_release(type);
      return -ENOENT;
    }
    restrict_link = type->restriction_lookup(restriction);
    if (IS_ERR(restrict_link)) {
      key_type_release(type);
      return (int)PTR_ERR(restrict_link);
    }
  }
  int ret = 0;
  down_write(&keyring->sem);
  down_write(&keyring_serialise_restrict_sem);
  // A keyring accepts one restriction through this function; a second attempt fails with -EEXIST
  // instead of loosening or replacing the first.
  if (keyring->restriction) ret = -EEXIST;
  else if (keyring_restriction_loops(keyring, restrict_link)) ret = -EDEADLK;
  else keyring->restriction = restrict_link;
  up_write(&keyring_serialise_restrict_sem);
  up_write(&keyring->sem);
  if (ret < 0) {
    // The restriction was not installed, so it still belongs to this function. Once installed,
    // keyring_destroy frees it.
    key_put(restrict_link->key);
    kfree(restrict_link);
  }
  if (type) key_type_release(type);
  return ret;
}

// ---- the collector's side ---------------------------------------------------------------------

static int keyring_gc_select_iterator(const void *object, void *data) {
  // Returning 1 stops the walk at the first dead key, which is enough to know that a sweep is
  // worthwhile.
  return key_is_dead(keyring_ptr_to_key(object), *(s64 *)data) ? 1 : 0;
}

static bool keyring_gc_keep(void *object, void *data) {
  struct key *key = keyring_ptr_to_key(object);
  if (key_is_dead(key, *(s64 *)data)) return false;
  // This reference belongs to the kept link in the collected array.
  key_get(key);
  return true;
}

void keyring_gc(struct key *keyring, s64 limit) {
  if (keyring->flags & ((1ul << KEY_FLAG_INVALIDATED) | (1ul << KEY_FLAG_REVOKED))) return;
  rcu_read_lock();
  // A read-only pass comes first, so a keyring without dead links is left without taking its
  // semaphore for writing.
  int dead = assoc_array_walk_all(&keyring->payload.ring.keys, keyring_gc_select_iterator, &limit);
  rcu_read_unlock();
  if (!dead) return;
  down_write(&keyring->sem);
  unsigned long before = keyring->payload.ring.keys.leaf_total;
  if (assoc_array_collect(&keyring->payload.ring.keys, &keyring_assoc_array_ops, keyring_gc_keep, &limit) == 0) {
    // If 5 links shrink to 3, dropped is 2 and the charge falls by 8 bytes. When the collection
    // fails, the charge is left alone.
    unsigned long dropped = before - keyring->payload.ring.keys.leaf_total;
    key_payload_reserve(keyring, keyring->data_len - 4 * dropped);
  }
  up_write(&keyring->sem);
}

void keyring_restriction_gc(struct key *keyring, struct key_type *dead_type) {
  if (!dead_type || !keyring->restriction || keyring->restriction->keytype != dead_type) return;
  down_write(&keyring->sem);
  struct key *rkey = keyring->restriction->key;
  // The old check belongs to a type that is going away and must not be called again. Refusing
  // every link keeps the keyring restricted instead of opening it up.
  keyring->restriction->check = restrict_link_reject;
  keyring->restriction->key = nullptr;
  keyring->restriction->keytype = nullptr;
  up_write(&keyring->sem);
  // Dropped after the semaphore is released, so that the work of a final put is not done under it.
  key_put(rkey);
}

void user_ns_keys_release(struct user_namespace *ns) {
  // Entries are taken off with list_del_init, which leaves them empty. A keyring that outlives the
  // namespace then passes the test in keyring_destroy without touching the old list head.
  spin_lock(&keyring_name_lock);
  while (!list_empty(&ns->keyring_list)) list_del_init(ns->keyring_list.next);
  spin_unlock(&keyring_name_lock);
  key_put(ns->user_keyring_register);
  ns->user_keyring_register = nullptr;
}
