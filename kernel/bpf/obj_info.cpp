// The object-information command: the size rule shared by every record,
// and the map, link and type-description records behind a descriptor.
#include "nolvo/bpf_map.h"
#include "nolvo/btf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/string.h"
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

constexpr u32 MAP_F_STORED_HIDDEN = 0x8 | 0x10;

// min(info_len, known), after checking that the bytes beyond the known
// size are zero; or a negative error.
long working_length(const bpf_attr_info &a, u32 known) {
  int err = bpf_user_tail_is_zero((const void __user *)(unsigned long)a.info, known, a.info_len);
  if (err) return err;
  return a.info_len < known ? a.info_len : known;
}

long write_out(const void *rec, u32 n, const bpf_attr_info &a, void __user *uattr) {
  if (_copy_to_user((void __user *)(unsigned long)a.info, rec, n)) return -EFAULT;
  if (_copy_to_user((u8 __user *)uattr + 4, &n, sizeof(n))) return -EFAULT;
  return 0;
}

long map_info(const struct bpf_map *map, const bpf_attr_info &a, void __user *uattr) {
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
  return write_out(&info, (u32)n, a, uattr);
}

long link_info(const struct bpf_link *link, const bpf_attr_info &a, void __user *uattr) {
  long n = working_length(a, sizeof(bpf_link_info));
  if (n < 0) return n;
  bpf_link_info info = {};
  if (_copy_from_user(&info, (const void __user *)(unsigned long)a.info, (u32)n)) return -EFAULT;
  info.type = link->link_type;
  info.id = link->id;
  info.prog_id = link->prog ? link->prog->aux->id : 0;
  if (link->ops && link->ops->fill_link_info) {
    int err = link->ops->fill_link_info(link, &info);
    if (err) return err;
  }
  return write_out(&info, (u32)n, a, uattr);
}

}  // namespace

long bpf_cmd_obj_info(union bpf_call_attr *attr, void __user *uattr) {
  if (memchr_inv(attr->raw + 16, 0, BPF_ATTR_SIZE - 16)) return -EINVAL;
  const auto &a = *(const bpf_attr_info *)attr->raw;
  struct file *file = fget(a.bpf_fd);
  if (!file) return -EBADFD;
  fput(file);
  int fd = (int)a.bpf_fd;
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
  // Smallest form: the program record waits for run statistics and function records, so a program is refused.
  return -EINVAL;
}
