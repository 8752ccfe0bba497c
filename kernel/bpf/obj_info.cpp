// The object-information command: the size rule shared by every record,
// and the program, map, link and type-description records behind a
// descriptor, with the program's instructions made fit to leave the kernel.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_offload.h"
#include "nolvo/bpf_prog.h"
#include "nolvo/cred.h"
#include "nolvo/btf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/user_namespace.h"
#include "nolvo/user_struct.h"
#include "nolvo/uaccess.h"

namespace {

struct bpf_attr_info {
  u32 bpf_fd, info_len;
  u64 info;
};
static_assert(sizeof(bpf_attr_info) == 16, "user ABI record");

struct bpf_map_info {
  u32 type, id, key_size, value_size, max_entries, map_flags;
  char name[16];
  u32 ifindex, kernel_value_type_id;
  u64 netns_dev, netns_ino;
  u32 btf_id, key_type_id, value_type_id, pad;
};
static_assert(sizeof(bpf_map_info) == 80 && __builtin_offsetof(bpf_map_info, btf_id) == 64, "user ABI record");

struct bpf_link_info {
  u32 type, id, prog_id, pad;
  u8 kind[16];
};
static_assert(sizeof(bpf_link_info) == 32, "user ABI record");

struct bpf_prog_info {
  u32 type, id;
  u8 tag[8];
  u32 jited_prog_len, xlated_prog_len;
  u64 jited_prog_insns, xlated_prog_insns;
  u64 load_time;
  u32 created_by_uid, nr_map_ids;
  u64 map_ids;
  char name[16];
  u32 ifindex, flag_bits;
  u64 netns_dev, netns_ino;
  u32 nr_jited_ksyms, nr_jited_func_lens;
  u64 jited_ksyms, jited_func_lens;
  u32 btf_id, func_info_rec_size;
  u64 func_info;
  u32 nr_func_info, nr_line_info;
  u64 line_info, jited_line_info;
  u32 nr_jited_line_info, line_info_rec_size, jited_line_info_rec_size, nr_prog_tags;
  u64 prog_tags, run_time_ns, run_cnt;
};
static_assert(sizeof(bpf_prog_info) == 208 && __builtin_offsetof(bpf_prog_info, flag_bits) == 84 &&
                  __builtin_offsetof(bpf_prog_info, btf_id) == 128 &&
                  __builtin_offsetof(bpf_prog_info, nr_jited_line_info) == 168 &&
                  __builtin_offsetof(bpf_prog_info, prog_tags) == 184,
              "user ABI record");

// These two bits are kept in map->map_flags but masked out of the report: stored flags of 0x19 are
// reported as 0x1.
constexpr u32 MAP_F_STORED_HIDDEN = 0x8 | 0x10;

// min(info_len, known), after checking that the bytes beyond the known
// size are zero; or a negative error.
long working_length(const bpf_attr_info &a, u32 known) {
  // Lets callers with a shorter or longer record work. For the 80-byte map record, an info_len of
  // 40 gives 40, and an info_len of 100 gives 80 once bytes 80 to 99 are found to be zero.
  int err = bpf_user_tail_is_zero((const void __user *)(unsigned long)a.info, known, a.info_len);
  if (err) return err;
  return a.info_len < known ? a.info_len : known;
}

// The record goes out first and then n, stored over info_len at offset 4, so the caller learns how
// much of its buffer holds an answer. n must not exceed the record, which working_length ensures.
long write_out(const void *rec, u32 n, const bpf_attr_info &a, void __user *uattr) {
  if (_copy_to_user((void __user *)(unsigned long)a.info, rec, n)) return -EFAULT;
  if (_copy_to_user((u8 __user *)uattr + 4, &n, sizeof(n))) return -EFAULT;
  return 0;
}

long map_info(struct bpf_map *map, const bpf_attr_info &a, void __user *uattr) {
  long n = working_length(a, sizeof(bpf_map_info));
  if (n < 0) return n;
  bpf_map_info info = {};
  info.type = map->map_type;
  info.id = map->id;
  info.key_size = map->key_size;
  info.value_size = map->value_size;
  info.max_entries = map->max_entries;
  info.map_flags = map->map_flags & ~MAP_F_STORED_HIDDEN;
  memcpy(info.name, map->name, sizeof(info.name));
  if (map->btf) {
    info.btf_id = btf_obj_id(map->btf);
    info.key_type_id = map->key_btf_id;
    info.value_type_id = map->value_btf_id;
    info.kernel_value_type_id = map->kernel_value_btf_id;
  }
  if (bpf_map_is_dev_bound(map)) {
    int err = offload_map_info_fill(map, &info.ifindex, &info.netns_dev, &info.netns_ino);
    if (err) return err;
  }
  return write_out(&info, (u32)n, a, uattr);
}

long link_info(const struct bpf_link *link, const bpf_attr_info &a, void __user *uattr) {
  long n = working_length(a, sizeof(bpf_link_info));
  if (n < 0) return n;
  bpf_link_info info = {};
  // The record starts as the caller's own bytes, so whatever is not set below, such as pad or kind
  // bytes the callback leaves alone, goes back as it came.
  if (_copy_from_user(&info, (const void __user *)(unsigned long)a.info, (u32)n)) return -EFAULT;
  info.type = link->link_type;
  info.id = link->id;
  info.prog_id = link->prog ? link->prog->aux->id : 0;
  if (link->ops && link->ops->fill_link_info) {
    // The callback writes the part that depends on the link type into the 16 bytes of kind. A
    // network namespace link uses the first 8, which puts netns_ino at offset 16 of the record and
    // attach_type at 20.
    int err = link->ops->fill_link_info(link, info.kind);
    if (err) return err;
  }
  return write_out(&info, (u32)n, a, uattr);
}

void __user *user_ptr(u64 addr) { return (void __user *)(unsigned long)addr; }

// A copy of the instructions fit to leave the kernel: helper addresses,
// internal calls and guarded loads become their plain forms, and map
// addresses become map ids (with the offset inside a map's value area).
struct bpf_insn *sanitised_insns(const struct bpf_prog *prog) {
  u32 n = prog->len;
  auto *insns = (struct bpf_insn *)kvmalloc((size_t)n * sizeof(struct bpf_insn), GFP_USER);
  if (!insns) return nullptr;
  // All rewriting is done on this copy, so the running program is unaffected. The caller frees it
  // with kvfree; a null result means that memory ran out.
  memcpy(insns, prog->insnsi, (size_t)n * sizeof(struct bpf_insn));
  struct bpf_prog_aux *aux = prog->aux;
  for (u32 i = 0; i < n; i++) {
    struct bpf_insn *insn = &insns[i];
    switch (insn->code) {
      case 0xf5:
        // Finished here without passing through the 0x85 case, which would replace the 12 with 0.
        insn->code = 0x85;
        insn->imm = 12;
        continue;
      case 0x85:
        insn->imm = 0;
        continue;
      case 0xe5:
        insn->code = 0x85;
        insn->imm = 0;
        continue;
      case 0x21: case 0x29: case 0x31: case 0x39:
        // The size bits 0x18 are kept and the rest becomes 0x61, the plain load: 0x39 gives 0x18 |
        // 0x61 = 0x79, and 0x21 gives 0x61.
        insn->code = (u8)((insn->code & 0x18) | 0x61);
        continue;
      case 0x18:
        break;
      default:
        continue;
    }
    if (i + 1 >= n) continue;
    u32 addr = (u32)insn->imm;
    mutex_lock(&aux->used_maps_mutex);
    bool done = false;
    for (u32 m = 0; m < aux->used_map_cnt && !done; m++) {
      struct bpf_map *map = aux->used_maps[m];
      if ((u32)(unsigned long)map == addr) {
        insn->src_reg = 1;
        insn->imm = (s32)map->id;
        insns[i + 1].imm = 0;
        done = true;
      }
    }
    for (u32 m = 0; m < aux->used_map_cnt && !done; m++) {
      struct bpf_map *map = aux->used_maps[m];
      u32 off;
      if (map->ops->map_direct_value_meta && !map->ops->map_direct_value_meta(map, addr, &off)) {
        insn->src_reg = 2;
        insn->imm = (s32)map->id;
        insns[i + 1].imm = (s32)off;
        done = true;
      }
    }
    mutex_unlock(&aux->used_maps_mutex);
    i++;  // the second half carries no code of its own
  }
  return insns;
}

// The remembered capacity rule: set the count, and say whether both are non-zero.
bool offer(u32 *field, u32 count) {
  // The old value must be read before it is overwritten. If the caller asked for 4 and there are
  // 10, the field becomes 10 and the result is true; if either is 0, the field still gets the
  // count but the result is false.
  u32 asked = *field;
  *field = count;
  return asked && count;
}

long prog_info(struct bpf_prog *prog, const bpf_attr_info &a, void __user *uattr) {
  long n = working_length(a, sizeof(bpf_prog_info));
  if (n < 0) return n;
  bpf_prog_info info = {};
  // The record is input as well as output: its counts, record sizes and buffer addresses are the
  // caller's. Fields past n stay zero, so a caller with a shorter record is treated as asking for
  // none of them.
  if (_copy_from_user(&info, user_ptr(a.info), (u32)n)) return -EFAULT;
  struct bpf_prog_aux *aux = prog->aux;
  info.type = prog->type;
  info.id = aux->id;
  memcpy(info.tag, prog->tag, sizeof(info.tag));
  info.load_time = aux->load_time;
  info.created_by_uid = from_kuid_munged(current_user_ns(), aux->user ? aux->user->uid : 0);
  memcpy(info.name, aux->name, sizeof(info.name));
  info.flag_bits &= ~1u;

  mutex_lock(&aux->used_maps_mutex);
  u32 want = info.nr_map_ids;
  info.nr_map_ids = aux->used_map_cnt;
  // At most want ids are written, while nr_map_ids reports the full number: room for 2 with 5 maps
  // in use gives 2 ids and a count of 5.
  u32 take = want < aux->used_map_cnt ? want : aux->used_map_cnt;
  u32 __user *ids = (u32 __user *)user_ptr(info.map_ids);
  for (u32 i = 0; i < take; i++) {
    u32 id = aux->used_maps[i]->id;
    if (_copy_to_user(ids + i, &id, sizeof(id))) {
      mutex_unlock(&aux->used_maps_mutex);
      return -EFAULT;
    }
  }
  mutex_unlock(&aux->used_maps_mutex);

  // A caller that asks for entries or names a record size must use the kernel's size, as entries
  // are copied whole without conversion. Both fields zero skips the test, and the real size is
  // reported below either way.
  if ((info.func_info_rec_size || info.nr_func_info) && info.func_info_rec_size != sizeof(struct bpf_func_info))
    return -EINVAL;
  if ((info.line_info_rec_size || info.nr_line_info) && info.line_info_rec_size != sizeof(struct bpf_line_info))
    return -EINVAL;
  if ((info.jited_line_info_rec_size || info.nr_jited_line_info) && info.jited_line_info_rec_size != 8)
    return -EINVAL;
  info.func_info_rec_size = sizeof(struct bpf_func_info);
  info.line_info_rec_size = sizeof(struct bpf_line_info);
  info.jited_line_info_rec_size = 8;

  bpf_prog_read_stats(prog, &info.run_cnt, &info.run_time_ns);

  // Callers without the capability still get the identity, map ids and run statistics filled in
  // above. Zero lengths and counts tell them that no code or debug data was copied.
  if (!bpf_capable()) {
    info.jited_prog_len = info.xlated_prog_len = 0;
    info.nr_jited_ksyms = info.nr_jited_func_lens = 0;
    info.nr_func_info = info.nr_line_info = info.nr_jited_line_info = 0;
    return write_out(&info, (u32)n, a, uattr);
  }

  u32 asked = info.xlated_prog_len;
  // An instruction is 8 bytes, so 10 of them report 80. A caller with room for 24 gets the first
  // 24 bytes and still learns 80.
  info.xlated_prog_len = prog->len * (u32)sizeof(struct bpf_insn);
  if (asked && info.xlated_prog_len) {
    if (prog->blinded) {
      // For a blinded program the length is still reported, and the zero address says that no
      // instructions were copied.
      info.xlated_prog_insns = 0;
      return write_out(&info, (u32)n, a, uattr);
    }
    struct bpf_insn *insns = sanitised_insns(prog);
    if (!insns) return -ENOMEM;
    u32 len = asked < info.xlated_prog_len ? asked : info.xlated_prog_len;
    bool fault = _copy_to_user(user_ptr(info.xlated_prog_insns), insns, len) != 0;
    kvfree(insns);
    if (fault) return -EFAULT;
  }

  if (bpf_prog_is_dev_bound(prog)) {
    int err = prog_offload_info_fill(prog, &info.ifindex, &info.netns_dev, &info.netns_ino, &info.jited_prog_len,
                                     info.jited_prog_insns);
    if (err) return err;
    return write_out(&info, (u32)n, a, uattr);
  }

  // Compiled code and its symbol addresses are reported by size only.
  if (offer(&info.jited_prog_len, prog->jited_len)) info.jited_prog_insns = 0;
  if (offer(&info.nr_jited_ksyms, 1)) info.jited_ksyms = 0;
  if (offer(&info.nr_jited_func_lens, 1)) info.jited_func_lens = 0;

  if (aux->btf) info.btf_id = btf_obj_id(aux->btf);
  // offer overwrites the count, so the caller's capacity is saved first to limit the copy.
  want = info.nr_func_info;
  if (offer(&info.nr_func_info, aux->func_info_cnt)) {
    u32 cnt = want < aux->func_info_cnt ? want : aux->func_info_cnt;
    if (_copy_to_user(user_ptr(info.func_info), aux->func_info, cnt * sizeof(struct bpf_func_info))) return -EFAULT;
  }
  want = info.nr_line_info;
  if (offer(&info.nr_line_info, aux->nr_linfo)) {
    u32 cnt = want < aux->nr_linfo ? want : aux->nr_linfo;
    if (_copy_to_user(user_ptr(info.line_info), aux->linfo, cnt * sizeof(struct bpf_line_info))) return -EFAULT;
  }
  if (aux->jited_linfo) {
    if (offer(&info.nr_jited_line_info, aux->nr_linfo)) info.jited_line_info = 0;
  } else {
    // Without compiled line data the count must be cleared, or the caller's own number would go
    // back as an answer.
    info.nr_jited_line_info = 0;
  }

  want = info.nr_prog_tags;
  // One tag is reported, so room for one is enough and a larger request still writes a single tag.
  info.nr_prog_tags = 1;
  if (want && _copy_to_user(user_ptr(info.prog_tags), prog->tag, sizeof(prog->tag))) return -EFAULT;
  return write_out(&info, (u32)n, a, uattr);
}

}  // namespace

long bpf_cmd_obj_info(union bpf_call_attr *attr, void __user *uattr) {
  if (memchr_inv(attr->raw + 16, 0, BPF_ATTR_SIZE - 16)) return -EINVAL;
  const auto &a = *(const bpf_attr_info *)attr->raw;
  // This lookup only tells a descriptor that is not open, -EBADFD, from one of an unsupported
  // kind, which ends in -EINVAL. The reference is not kept, because the lookups below take their
  // own.
  struct file *file = fget(a.bpf_fd);
  if (!file) return -EBADFD;
  fput(file);
  int fd = (int)a.bpf_fd;
  // The kinds are tried in turn, and an error pointer means trying the next. Once one matches, its
  // result is returned even if it is an error, after the reference is dropped.
  if (struct bpf_map *map = bpf_map_by_fd(fd); !IS_ERR(map)) {
    long err = map_info(map, a, uattr);
    bpf_map_put(map);
    return err;
  }
  if (struct bpf_link *link = bpf_link_by_fd(fd); !IS_ERR(link)) {
    long err = link_info(link, a, uattr);
    bpf_link_drop(link);
    return err;
  }
  if (struct btf *btf = btf_get_by_fd(fd); !IS_ERR(btf)) {
    long err = working_length(a, sizeof(bpf_btf_info));
    if (err >= 0) err = btf_get_info(btf, attr, uattr, a.info, (u32)err);
    btf_put(btf);
    return err;
  }
  if (struct bpf_prog *prog = bpf_prog_by_fd(fd); !IS_ERR(prog)) {
    long err = prog_info(prog, a, uattr);
    bpf_prog_put(prog);
    return err;
  }
  return -EINVAL;
}
