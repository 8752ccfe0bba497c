// The BTF value printer: one value, described by a type of a BTF object,
// written compactly into a sequential file: no names, no indentation, every
// value shown, "," after each item below the top level ("|" after an empty
// union), "{" and "[" opening aggregates that are not array elements; and
// the text view of one element of a map whose key and value have BTF,
// with one line per CPU for the per-CPU kinds.
#include "nolvo/bpf_map.h"
#include "nolvo/btf.h"
#include "nolvo/ctype.h"
#include "nolvo/percpu.h"
#include "nolvo/rcupdate.h"
#include "nolvo/seq_file.h"
#include "nolvo/string.h"

namespace {

constexpr u32 CHAR_MODE = 2, MAX_OPEN_WALK = 10;

struct show_state {
  struct seq_file *seq;
  const struct btf *btf;
  u8 depth;
  bool array_member, array_terminated;
  u16 array_encoding;
  const btf_type *type;
};

void show_type(show_state *s, u32 id, const u8 *data, u8 bits);

const char *delim(const show_state *s) {
  if (!s->depth) return "";
  return s->type && btf_kind(s->type) == BTF_KIND_UNION ? "|" : ",";
}

// "[" when an array is met on the way, "{" for a structure or union, else nothing.
const char *opening(const show_state *s, u32 id) {
  if (s->array_member) return "";
  const btf_type *t = btf_type_at(s->btf, id);
  bool array = false;
  for (u32 i = 0; t && i < MAX_OPEN_WALK; i++) {
    u32 k = btf_kind(t);
    if (k == BTF_KIND_ARRAY) {
      array = true;
      t = btf_type_at(s->btf, btf_array_of(t)->type);
    } else if (k == BTF_KIND_TYPEDEF || k == BTF_KIND_VOLATILE || k == BTF_KIND_CONST || k == BTF_KIND_RESTRICT) {
      t = btf_type_at(s->btf, t->size_or_type);
    } else if (k == BTF_KIND_PTR) {
      return array ? "[" : "";
    } else {
      break;
    }
  }
  if (array) return "[";
  if (t && (btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_UNION)) return "{";
  return "";
}

void start_aggregate(show_state *s, u32 id) {
  seq_printf(s->seq, "%s", opening(s, id));
  s->depth++;
}

// The type current here is the aggregate's own only when it showed no member.
void end_aggregate(show_state *s, const char *bracket) {
  s->depth--;
  seq_printf(s->seq, "%s%s", bracket, delim(s));
}

// A bit field (or a 128-bit value) of `width` bits at bit `off` of data.
void show_bits(show_state *s, const u8 *data, u32 off, u32 width) {
  u8 buf[16] = {};
  u32 bytes = (off + width + 7) / 8;
  if (bytes > 16) bytes = 16;
  memcpy(buf, data, bytes);
  u64 lo = 0, hi = 0;
  for (int i = 7; i >= 0; i--) lo = lo << 8 | buf[i];
  for (int i = 15; i >= 8; i--) hi = hi << 8 | buf[i];
  if (off >= 64) {
    lo = hi >> (off - 64);
    hi = 0;
  } else if (off) {
    lo = lo >> off | hi << (64 - off);
    hi >>= off;
  }
  if (width < 64) {
    lo &= (1ull << width) - 1;
    hi = 0;
  } else if (width < 128) {
    hi &= width == 64 ? 0 : (1ull << (width - 64)) - 1;
  }
  if (hi)
    seq_printf(s->seq, "0x%llx%016llx%s", (unsigned long long)hi, (unsigned long long)lo, delim(s));
  else
    seq_printf(s->seq, "0x%llx%s", (unsigned long long)lo, delim(s));
}

void show_int(show_state *s, const btf_type *t, const u8 *data, u8 bits) {
  u32 info = btf_int_data(t), nr = btf_int_bits(info), off = btf_int_offset(info);
  bool sign = btf_int_encoding(info) & 1;
  if (off || bits || nr % 8) {
    show_bits(s, data, bits + off, nr);
    return;
  }
  switch (nr) {
    case 8:
      if (s->array_encoding == CHAR_MODE) {
        if (s->array_terminated) return;
        if (!*data) {
          s->array_terminated = true;
          return;
        }
        if (isprint(*data)) {
          seq_printf(s->seq, "'%c'%s", *data, delim(s));
          return;
        }
      }
      if (sign)
        seq_printf(s->seq, "%d%s", (int)(s8)*data, delim(s));
      else
        seq_printf(s->seq, "%u%s", (unsigned)*data, delim(s));
      return;
    case 16: {
      u16 v;
      memcpy(&v, data, 2);
      if (sign)
        seq_printf(s->seq, "%d%s", (int)(s16)v, delim(s));
      else
        seq_printf(s->seq, "%u%s", (unsigned)v, delim(s));
      return;
    }
    case 32: {
      u32 v;
      memcpy(&v, data, 4);
      if (sign)
        seq_printf(s->seq, "%d%s", (int)v, delim(s));
      else
        seq_printf(s->seq, "%u%s", v, delim(s));
      return;
    }
    case 64: {
      u64 v;
      memcpy(&v, data, 8);
      if (sign)
        seq_printf(s->seq, "%lld%s", (long long)v, delim(s));
      else
        seq_printf(s->seq, "%llu%s", (unsigned long long)v, delim(s));
      return;
    }
    default:
      show_bits(s, data, 0, nr);
  }
}

void show_members(show_state *s, const btf_type *t, u32 id, const u8 *data, u8 bits) {
  start_aggregate(s, id);
  const btf_member *m = btf_members(t);
  for (u32 i = 0; i < btf_vlen(t); i++) {
    u32 off = btf_member_bit_offset(t, &m[i]) + bits, width = btf_member_bitfield_size(t, &m[i]);
    s->array_member = false;
    if (width) {
      // The member's own type is current while it prints, so a union's
      // bit fields end in "," like its other members.
      s->type = btf_type_at(s->btf, m[i].type);
      show_bits(s, data + off / 8, off % 8, width);
      s->type = nullptr;
      continue;
    }
    show_type(s, m[i].type, data + off / 8, (u8)(off % 8));
  }
  s->array_member = false;
  end_aggregate(s, "}");
}

void show_array(show_state *s, const btf_type *t, u32 id, const u8 *data) {
  const btf_array *a = btf_array_of(t);
  u32 elem_id = a->type, elem_size = 0;
  const btf_type *elem = btf_strip_modifiers(s->btf, elem_id, nullptr);
  u16 saved = s->array_encoding;
  if (elem && btf_kind(elem) == BTF_KIND_INT && elem->size_or_type == 1)
    s->array_encoding = CHAR_MODE;
  else
    s->array_encoding = elem && btf_kind(elem) == BTF_KIND_INT ? (u16)btf_int_encoding(btf_int_data(elem)) : 0;
  u32 sized_id = elem_id;
  btf_sized_type(s->btf, &sized_id, &elem_size);
  start_aggregate(s, id);
  bool terminated = s->array_terminated;
  s->array_terminated = false;
  for (u32 i = 0; i < a->nelems && !s->array_terminated; i++) {
    s->array_member = true;
    show_type(s, elem_id, data + (size_t)i * elem_size, 0);
  }
  s->array_member = false;
  s->array_terminated = terminated;
  s->array_encoding = saved;
  end_aggregate(s, "]");
}

void show_enum(show_state *s, const btf_type *t, const u8 *data) {
  s32 v = 0;
  u32 size = t->size_or_type;
  if (size == 1)
    v = (s8)*data;
  else if (size == 2) {
    s16 h;
    memcpy(&h, data, 2);
    v = h;
  } else {
    memcpy(&v, data, 4);
  }
  const btf_enum *e = btf_enums(t);
  for (u32 i = 0; i < btf_vlen(t); i++) {
    if (e[i].val != v) continue;
    seq_printf(s->seq, "%s%s", btf_name_of(s->btf, e[i].name_off), delim(s));
    return;
  }
  seq_printf(s->seq, "%d%s", v, delim(s));
}

void show_datasec(show_state *s, const btf_type *t, const u8 *data) {
  seq_printf(s->seq, "section (\"%s\") = {%s", btf_name_of(s->btf, t->name_off), delim(s));
  const btf_var_secinfo *v = btf_secinfos(t);
  for (u32 i = 0; i < btf_vlen(t); i++) {
    if (i) seq_printf(s->seq, ",");
    show_type(s, v[i].type, data + v[i].offset, 0);
  }
}

void show_type(show_state *s, u32 id, const u8 *data, u8 bits) {
  const btf_type *t = btf_type_at(s->btf, id);
  if (!t) return;
  s->type = t;
  switch (btf_kind(t)) {
    case BTF_KIND_INT:
      show_int(s, t, data, bits);
      break;
    case BTF_KIND_PTR: {
      void *p;
      memcpy(&p, data, sizeof(p));
      seq_printf(s->seq, "0x%p%s", p, delim(s));
      break;
    }
    case BTF_KIND_ARRAY:
      show_array(s, t, id, data);
      break;
    case BTF_KIND_STRUCT:
    case BTF_KIND_UNION:
      show_members(s, t, id, data, bits);
      break;
    case BTF_KIND_ENUM:
      show_enum(s, t, data);
      break;
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_RESTRICT:
    case BTF_KIND_VAR: {
      u32 next = s->btf->resolved_ids ? s->btf->resolved_ids[id] : 0;
      if (!next) btf_strip_modifiers(s->btf, t->size_or_type, &next);
      show_type(s, next, data, bits);
      break;
    }
    case BTF_KIND_DATASEC:
      show_datasec(s, t, data);
      break;
    default:
      seq_printf(s->seq, "<unsupported kind:%u>", btf_kind(t));
  }
  s->type = nullptr;
}

}  // namespace

void btf_show_value(const struct btf *btf, u32 id, const void *data, struct seq_file *m) {
  show_state s = {};
  s.seq = m;
  s.btf = btf;
  show_type(&s, id, (const u8 *)data, 0);
}

namespace {

// The element's value: through the kind's system-call lookup where it has one (the LRU hash's
// leaves the element unmarked), else the program lookup; for the per-CPU kinds, the value area.
void *show_lookup(struct bpf_map *map, void *key) {
  return map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
                                            : map->ops->map_lookup_elem(map, key);
}

// An array prints its index; a one-entry array of a data section has no key type and prints none.
void show_key(struct bpf_map *map, void *key, struct seq_file *m) {
  if (map->map_type == MAP_ARRAY) {
    if (map->key_btf_id) seq_printf(m, "%u: ", *(const u32 *)key);
    return;
  }
  btf_show_value(map->btf, map->key_btf_id, key, m);
  seq_printf(m, ": ");
}

}  // namespace

void bpf_map_show_elem_btf(struct bpf_map *map, void *key, struct seq_file *m) {
  rcu_read_lock();
  void *value = show_lookup(map, key);
  if (value && map->btf) {
    show_key(map, key, m);
    btf_show_value(map->btf, map->value_btf_id, value, m);
    seq_printf(m, "\n");
  }
  rcu_read_unlock();
}

// The per-CPU kinds: the key, then one line per possible CPU with that CPU's value.
void bpf_map_show_elem_btf_percpu(struct bpf_map *map, void *key, struct seq_file *m) {
  rcu_read_lock();
  void *pptr = show_lookup(map, key);
  if (pptr && map->btf) {
    if (map->map_type == MAP_PERCPU_ARRAY) {
      seq_printf(m, "%u: {\n", *(const u32 *)key);
    } else {
      btf_show_value(map->btf, map->key_btf_id, key, m);
      seq_printf(m, ": {\n");
    }
    int cpu;
    for_each_possible_cpu(cpu) {
      seq_printf(m, "\tcpu%d: ", cpu);
      btf_show_value(map->btf, map->value_btf_id, per_cpu_ptr(pptr, cpu), m);
      seq_printf(m, "\n");
    }
    seq_printf(m, "}\n");
  }
  rcu_read_unlock();
}
