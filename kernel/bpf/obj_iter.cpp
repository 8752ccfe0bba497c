// The iterator targets over BPF objects: "bpf_map" and "bpf_prog" walk the
// live maps and programs by id, "bpf_map_elem" walks the elements of the
// one map its link names, with the sequence its map kind supplies.
#include "nolvo/bpf_iter.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/seq_file.h"

namespace {

// ---- "bpf_map" and "bpf_prog": live objects by ascending id ---------------------------------------

// How a walk by id finds and lets go of its objects.
struct id_walk {
  // On entry *id is the lowest id to consider. On a hit it holds the id of the object found, so a
  // caller steps past that object by adding one.
  void *(*next_live)(u32 *id);  // with a new reference, or null
  void (*put)(void *obj);
};

void *next_live_map(u32 *id) { return bpf_map_next_live(id); }
void put_map(void *obj) { bpf_map_put((struct bpf_map *)obj); }
void *next_live_prog(u32 *id) { return bpf_prog_next_live(id); }
void put_prog(void *obj) { bpf_prog_put((struct bpf_prog *)obj); }

constexpr struct id_walk map_walk = {next_live_map, put_map};
constexpr struct id_walk prog_walk = {next_live_prog, put_prog};

// Position of one open walk. It keeps an id and no pointer, so an object may go away between two
// reads without leaving a stale pointer here.
struct id_seq_priv {
  u32 next_id;
};

template <const struct id_walk *W>
void *id_seq_start(struct seq_file *seq, loff_t *pos) {
  auto *priv = (struct id_seq_priv *)bpf_iter_seq_private(seq);
  // next_id still names the last object reached, so a start after a stop resumes at that id, or at
  // the next live one if the object has gone meanwhile.
  void *obj = W->next_live(&priv->next_id);
  if (obj && *pos == 0) ++*pos;
  return obj;
}

template <const struct id_walk *W>
void *id_seq_next(struct seq_file *seq, void *v, loff_t *pos) {
  auto *priv = (struct id_seq_priv *)bpf_iter_seq_private(seq);
  ++*pos;
  // The step past the current id must come before the search, or the object held in v would be
  // found again. With ids 3 and 7 live, leaving 3 searches from 4 and stores 7.
  ++priv->next_id;
  W->put(v);
  return W->next_live(&priv->next_id);
}

// Context: the metadata and the object (null at the final call).
int id_seq_show_one(struct seq_file *seq, void *obj, bool in_stop) {
  // The object sits at byte 8, the offset that both targets declare in ctx_arg_info, so the two
  // must change together.
  u64 ctx[2] = {0, bpf_iter_slot(obj)};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

int id_seq_show(struct seq_file *seq, void *v) { return id_seq_show_one(seq, v, false); }

template <const struct id_walk *W>
void id_seq_stop(struct seq_file *seq, void *v) {
  // A null v means the walk ran out of objects, and the program gets its final call. Otherwise the
  // walk paused at an object whose reference, taken by start or next, is returned here.
  if (!v)
    (void)id_seq_show_one(seq, nullptr, true);
  else
    W->put(v);
}

const struct seq_ops map_seq_ops = {
    .start = id_seq_start<&map_walk>,
    .stop = id_seq_stop<&map_walk>,
    .next = id_seq_next<&map_walk>,
    .show = id_seq_show,
};
const struct seq_ops prog_seq_ops = {
    .start = id_seq_start<&prog_walk>,
    .stop = id_seq_stop<&prog_walk>,
    .next = id_seq_next<&prog_walk>,
    .show = id_seq_show,
};

const struct bpf_iter_seq_info map_seq_info = {&map_seq_ops, nullptr, nullptr, sizeof(struct id_seq_priv)};
const struct bpf_iter_seq_info prog_seq_info = {&prog_seq_ops, nullptr, nullptr, sizeof(struct id_seq_priv)};

// The argument is typed as possibly null because the final call passes no object.
const struct bpf_iter_target_info map_target = {
    .target = "bpf_map",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &map_seq_info,
};

const struct bpf_iter_target_info prog_target = {
    .target = "bpf_prog",
    .attach_target = nullptr,
    .detach_target = nullptr,
    .show_fdinfo = nullptr,
    .fill_link_info = nullptr,
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{8, REG_BTF_ID_OR_NULL, 0}},
    .seq_info = &prog_seq_info,
};

// ---- "bpf_map_elem" -------------------------------------------------------------------------------

constexpr u32 MAP_HASH = 1, MAP_ARRAY = 2, MAP_PERCPU_HASH = 5, MAP_PERCPU_ARRAY = 6, MAP_LRU_HASH = 9,
              MAP_LRU_PERCPU_HASH = 10;

}  // namespace

int bpf_iter_map_elem_show(struct seq_file *seq, struct bpf_map *map, void *key, void *value, bool in_stop) {
  // Key and value land at bytes 16 and 24, the offsets map_elem_target declares for its two
  // buffers.
  u64 ctx[4] = {0, bpf_iter_slot(map), bpf_iter_slot(key), bpf_iter_slot(value)};
  return bpf_iter_seq_run(seq, ctx, in_stop);
}

namespace {

// On success the user reference taken here moves into aux->map and stays until map_elem_detach.
// The failures after the lookup give it back first.
int map_elem_attach(struct bpf_prog *prog, const struct bpf_iter_link_info *linfo, struct bpf_iter_aux_info *aux) {
  if (!linfo->map_fd) return -EBADF;
  struct bpf_map *map = bpf_map_by_fd_with_uref((int)linfo->map_fd);
  if (IS_ERR(map)) return (int)PTR_ERR(map);
  bool percpu = false;
  switch (map->map_type) {
  case MAP_PERCPU_HASH:
  case MAP_PERCPU_ARRAY:
  case MAP_LRU_PERCPU_HASH: percpu = true; break;
  case MAP_HASH:
  case MAP_ARRAY:
  case MAP_LRU_HASH: break;
  default: bpf_map_drop_user_ref(map); return -EINVAL;
  }
  // Per-processor values are padded to eight bytes: a 12-byte value gives the program 16 bytes to
  // access, while in an ordinary map it stays 12.
  u32 value_size = percpu ? ((map->value_size + 7) & ~7u) * 1 : map->value_size;  // one processor
  // The key is the read-only buffer and the value the read-write one, so the program's furthest
  // access to each is held against this map's real sizes.
  if (prog->aux->max_rdonly_access > map->key_size || prog->aux->max_rdwr_access > value_size) {
    bpf_map_drop_user_ref(map);
    return -EACCES;
  }
  aux->map = map;
  return 0;
}

void map_elem_detach(struct bpf_iter_aux_info *aux) { bpf_map_drop_user_ref(aux->map); }

void map_elem_show_fdinfo(const struct bpf_iter_aux_info *aux, struct seq_file *seq) {
  seq_printf(seq, "map_id:\t%u\n", aux->map->id);
}

int map_elem_fill_link_info(const struct bpf_iter_aux_info *aux, void *kind) {
  ((struct bpf_iter_link_kind_info *)kind)->map_id = aux->map->id;
  return 0;
}

const struct bpf_iter_target_info map_elem_target = {
    .target = "bpf_map_elem",
    .attach_target = map_elem_attach,
    .detach_target = map_elem_detach,
    .show_fdinfo = map_elem_show_fdinfo,
    .fill_link_info = map_elem_fill_link_info,
    .ctx_arg_info_size = 2,
    .ctx_arg_info = {{16, REG_RDONLY_BUF_OR_NULL, 0}, {24, REG_RDWR_BUF_OR_NULL, 0}},
    .seq_info = nullptr,
};

int __init obj_iter_init(void) {
  int err = bpf_iter_register_target(&map_target);
  if (!err) err = bpf_iter_register_target(&map_elem_target);
  if (!err) err = bpf_iter_register_target(&prog_target);
  return err;
}
device_initcall(obj_iter_init);

}  // namespace
