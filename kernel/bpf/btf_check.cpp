// BTF checking: the header and string-section checks, the meta pass over
// each type record on its own, and the type pass that follows references,
// detects loops with an explicit resolve stack and computes sizes.
#include "nolvo/btf.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/mm_util.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"

namespace {

// Turns a raw BTF blob into a checked object, or refuses it with an errno and, if a log was asked
// for, a line saying why. btf_parse fixes the order: header, strings, presence of types, meta
// pass, type pass. The passes share one btf_check_env and reach kind-specific code through
// kind_table. The meta pass fills btf->types; the type pass works from that array and fills
// resolved_ids and resolved_sizes, which btf_sized_type reads during the pass as well as after
// loading. An error at any step frees the whole object.
struct resolve_entry {
  const btf_type *t;
  u32 id;
  // Where to resume in a structure or section. A value of 3 means the type of member 2 was pushed
  // and has since been resolved, so member 2 is checked first and the walk goes on at member 3.
  u16 next_member;
};

// Working state of a single btf_parse call. It is allocated zeroed, which makes the starting state
// phase 0, MODE_ANY and an empty stack.
struct btf_check_env {
  struct btf *btf;
  // One state byte per type id, slot 0 for void included.
  u8 *visit;
  resolve_entry stack[BTF_RESOLVE_DEPTH];
  // Number of entries in use; the type being resolved is stack[top - 1].
  u32 top;
  struct verify_log *log;
  // The id printed in front of a log line. The log functions are not given an id, so code that
  // moves on to another type has to set this first.
  u32 log_type_id;
  // 0 during the meta pass, 1 during the type pass. log_member and log_secinfo use it to decide
  // whether the owning type must be printed again.
  int phase;
  u32 mode;  // 0 undecided, 1 pointer, 2 struct-or-array
};

// UNVISITED has to be 0, as the visit array comes zeroed. VISITING means the type is on the stack,
// so pushing it again is a loop. RESOLVED means its resolved id and size may be relied on.
enum : u8 { UNVISITED, VISITING, RESOLVED };
// The values of env->mode, which decides in is_sink where a descent stops. MODE_ANY must be 0 to
// match the zeroed environment.
enum : u32 { MODE_ANY, MODE_PTR, MODE_STRUCT };

// Stands in types[0] of each object, so that id 0 reads as void. It is recognised by its address,
// not by its contents, and its kind reads as 0.
const btf_type void_type = {};

// Indexed by kind number, so the order must match kind_table.
const char *const kind_names[BTF_KIND_COUNT] = {
    "UNKNOWN", "INT", "PTR", "ARRAY", "STRUCT", "UNION", "ENUM", "FWD", "TYPEDEF",
    "VOLATILE", "CONST", "RESTRICT", "FUNC", "FUNC_PROTO", "VAR", "DATASEC",
};

// Per-kind behaviour. check_meta returns the number of bytes that follow the record, or a negative
// errno. resolve looks at the top stack entry and either pushes a type it depends on, pops itself
// as resolved, or fails. The kflag variant of the member check serves structures whose member
// offsets also carry a bitfield size.
struct kind_ops {
  s32 (*check_meta)(btf_check_env *env, const btf_type *t, u32 left);
  int (*resolve)(btf_check_env *env, resolve_entry *e);
  int (*check_member)(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt);
  int (*check_kflag_member)(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt);
  void (*log_details)(btf_check_env *env, const btf_type *t);
};
const kind_ops &ops_of(const btf_type *t);

bool logging(btf_check_env *env) { return env->log && log_needed(env->log); }

__printf(2, 3) void out(btf_check_env *env, const char *fmt, ...) {
  if (!logging(env)) return;
  va_list ap;
  va_start(ap, fmt);
  log_vprint(env->log, fmt, ap);
  va_end(ap);
}

// One line for a type: "[id] KIND name details message".
__printf(4, 5) void log_type(btf_check_env *env, const btf_type *t, bool details, const char *fmt, ...) {
  if (!logging(env)) return;
  const struct btf *btf = env->btf;
  out(env, "[%u] %s %s%s", env->log_type_id, kind_names[btf_kind(t)], btf_name_of(btf, t->name_off),
      details ? " " : "");
  // For several kinds the details are read from the bytes behind the record. Callers must pass
  // details as false until they know that those bytes are present.
  if (details) ops_of(t).log_details(env, t);
  if (fmt && *fmt) {
    va_list ap;
    va_start(ap, fmt);
    // A longer message is cut to 159 characters and its terminator.
    char msg[160];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    out(env, " %s", msg);
  }
  out(env, "\n");
}

// In the type pass the owner's line is printed first, since the lines from the meta pass are far
// above in the log. In the meta pass struct_meta has just printed it.
__printf(4, 5) void log_member(btf_check_env *env, const btf_type *s, const btf_member *m, const char *fmt, ...) {
  if (!logging(env)) return;
  if (env->phase == 1) log_type(env, s, true, nullptr);
  const char *name = btf_name_of(env->btf, m->name_off);
  if (btf_kflag(s))
    out(env, "\t%s type_id=%u bitfield_size=%u bits_offset=%u", name, m->type, btf_member_bitfield_size(s, m),
        btf_member_bit_offset(s, m));
  else
    out(env, "\t%s type_id=%u bits_offset=%u", name, m->type, m->offset);
  if (fmt && *fmt) {
    va_list ap;
    va_start(ap, fmt);
    char msg[160];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    out(env, " %s", msg);
  }
  out(env, "\n");
}

__printf(4, 5) void log_secinfo(btf_check_env *env, const btf_type *s, const btf_var_secinfo *v, const char *fmt,
                                ...) {
  if (!logging(env)) return;
  if (env->phase == 1) log_type(env, s, true, nullptr);
  out(env, "\t type_id=%u offset=%u size=%u", v->type, v->offset, v->size);
  if (fmt && *fmt) {
    va_list ap;
    va_start(ap, fmt);
    char msg[160];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    out(env, " %s", msg);
  }
  out(env, "\n");
}

// ---- names ----------------------------------------------------------------------------------------

bool is_letter(u8 c) {
  // Bytes from 0xc0 up count as letters in the Latin-1 sense; 0xd7 and 0xf7 are the multiplication
  // and division signs there.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xc0 && c != 0xd7 && c != 0xf7);
}

// Accepts an identifier: "a1" passes, "1a" does not, and "a.b" passes only with dots set, as VAR
// and DATASEC do for names like ".data". The empty string fails on its first character, so callers
// that allow anonymous types must test name_off before calling.
bool name_valid(const struct btf *btf, u32 off, bool dots) {
  const char *src = btf_string_at(btf, off);
  if (!src) return false;
  auto ok = [dots](u8 c, bool first) {
    return is_letter(c) || c == '_' || (dots && c == '.') || (!first && c >= '0' && c <= '9');
  };
  const char *end = btf->strings + btf->hdr.str_len;
  if (!ok((u8)*src, true)) return false;
  u32 i = 1;
  for (; i < BTF_NAME_MAX && src + i < end && src[i]; i++)
    if (!ok((u8)src[i], false)) return false;
  // The loop also stops at the length limit and at the end of the section; only a terminator found
  // at that point makes the name valid.
  return src + i < end && !src[i];
}

// Offset 0, the anonymous name, passes here.
bool name_offset_valid(const struct btf *btf, u32 off) {
  return off <= BTF_MAX_NAME_OFFSET && off < btf->hdr.str_len;
}

bool is_modifier(const btf_type *t) {
  u32 k = btf_kind(t);
  return k == BTF_KIND_TYPEDEF || k == BTF_KIND_VOLATILE || k == BTF_KIND_CONST || k == BTF_KIND_RESTRICT;
}

// The kinds that go through the resolve stack. FUNC and FUNC_PROTO refer to other types too, but
// check_func and check_proto handle them and they never get a resolved entry.
bool needs_resolve(const btf_type *t) {
  switch (btf_kind(t)) {
  case BTF_KIND_PTR: case BTF_KIND_ARRAY: case BTF_KIND_STRUCT: case BTF_KIND_UNION: case BTF_KIND_TYPEDEF:
  case BTF_KIND_VOLATILE: case BTF_KIND_CONST: case BTF_KIND_RESTRICT: case BTF_KIND_VAR: case BTF_KIND_DATASEC:
    return true;
  default:
    return false;
  }
}

// Kinds that may not be a member, an element or an index. VAR is listed although btf_sized_type
// can find a size through it, because a variable is not a type to embed.
bool no_size_kind(const btf_type *t) {
  u32 k = btf_kind(t);
  return btf_is_void(t) || k == BTF_KIND_FWD || k == BTF_KIND_FUNC || k == BTF_KIND_FUNC_PROTO ||
         k == BTF_KIND_VAR || k == BTF_KIND_DATASEC;
}

// ---- meta checks ------------------------------------------------------------------------------------

bool short_tail(btf_check_env *env, const btf_type *t, u32 left, u32 need) {
  if (left >= need) return false;
  // Logged without details, because these would read the very bytes that are missing.
  log_type(env, t, false, "meta_left:%u meta_needed:%u", left, need);
  return true;
}

// Expects env and t in the enclosing function and returns from it.
#define FAIL(details, ...)                   \
  do {                                       \
    log_type(env, t, details, __VA_ARGS__);  \
    return -EINVAL;                          \
  } while (0)

s32 int_meta(btf_check_env *env, const btf_type *t, u32 left) {
  if (short_tail(env, t, left, 4)) return -EINVAL;
  if (btf_vlen(t)) FAIL(true, "vlen != 0");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  u32 d = btf_int_data(t);
  // The top four bits of the int word have no meaning here and must be clear.
  if (d & 0xf0000000) FAIL(false, "Invalid int_data:%x", d);
  u32 bits = btf_int_bits(d) + btf_int_offset(d);
  if (bits > BTF_INT_BITS_MAX) FAIL(true, "nr_bits exceeds %u", BTF_INT_BITS_MAX);
  // The bits, counted from the int's own offset, must fit its byte size: 32 bits at offset 0 need
  // (32 + 7) / 8 = 4 bytes, while 33 need 5 and are refused in a 4-byte int.
  if ((bits + 7) / 8 > t->size_or_type) FAIL(true, "nr_bits exceeds type_size");
  u32 enc = btf_int_encoding(d);
  // The encoding is none or exactly one flag; a combination such as 3 is refused with -ENOTSUPP.
  if (enc && enc != 1 && enc != 2 && enc != 4) {
    log_type(env, t, true, "Unsupported encoding");
    return -ENOTSUPP;
  }
  log_type(env, t, true, nullptr);
  return 4;
}

// Serves PTR, TYPEDEF, VOLATILE, CONST and RESTRICT. Of these only a typedef has a name, and it
// must have one. The target may be 0, as in a pointer to void. Whether the target exists is left
// to ref_resolve, since its record may come later in the section.
s32 ref_meta(btf_check_env *env, const btf_type *t, u32) {
  if (btf_vlen(t)) FAIL(true, "vlen != 0");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  if (t->size_or_type > BTF_MAX_TYPE) FAIL(true, "Invalid type_id");
  if (btf_kind(t) == BTF_KIND_TYPEDEF) {
    if (!t->name_off || !name_valid(env->btf, t->name_off, false)) FAIL(true, "Invalid name");
  } else if (t->name_off) {
    FAIL(true, "Invalid name");
  }
  log_type(env, t, true, nullptr);
  return 0;
}

s32 array_meta(btf_check_env *env, const btf_type *t, u32 left) {
  if (short_tail(env, t, left, sizeof(btf_array))) return -EINVAL;
  if (t->name_off) FAIL(true, "Invalid name");
  if (btf_vlen(t)) FAIL(true, "vlen != 0");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  if (t->size_or_type) FAIL(true, "size != 0");
  const btf_array *a = btf_array_of(t);
  // Id 0 is refused because void can be neither the element nor the index type.
  if (!a->type || a->type > BTF_MAX_TYPE) FAIL(true, "Invalid elem");
  if (!a->index_type || a->index_type > BTF_MAX_TYPE) FAIL(true, "Invalid index");
  log_type(env, t, true, nullptr);
  return sizeof(btf_array);
}

s32 struct_meta(btf_check_env *env, const btf_type *t, u32 left) {
  bool is_union = btf_kind(t) == BTF_KIND_UNION;
  u32 n = btf_vlen(t), need = n * sizeof(btf_member);
  if (short_tail(env, t, left, need)) return -EINVAL;
  if (t->name_off && !name_valid(env->btf, t->name_off, false)) FAIL(true, "Invalid name");
  // Printed before the walk so that the member lines below follow their owner.
  log_type(env, t, true, nullptr);
  u32 prev = 0;
  const btf_member *m = btf_members(t);
  for (u32 i = 0; i < n; i++, m++) {
    if (!name_offset_valid(env->btf, m->name_off)) {
      log_member(env, t, m, "Invalid member name_offset:%u", m->name_off);
      return -EINVAL;
    }
    if (m->name_off && !name_valid(env->btf, m->name_off, false)) {
      log_member(env, t, m, "Invalid name");
      return -EINVAL;
    }
    if (!m->type || m->type > BTF_MAX_TYPE) {
      log_member(env, t, m, "Invalid type_id");
      return -EINVAL;
    }
    // For a structure, offsets may repeat but not go down; for a union each one is 0. Only the
    // start is held against the size here: bit 33 rounds up to byte 5. A start equal to the size
    // passes, which leaves room for a trailing member of size 0. The end is checked in
    // member_check, once the member's size is known.
    u32 off = btf_member_bit_offset(t, m);
    if ((is_union && off) || off < prev) {
      log_member(env, t, m, "Invalid member bits_offset");
      return -EINVAL;
    }
    // Rounded up without the sum, which wraps for offsets near the top.
    if (off / 8 + (off % 8 != 0) > t->size_or_type) {
      log_member(env, t, m, "Member bits_offset exceeds its struct size");
      return -EINVAL;
    }
    log_member(env, t, m, nullptr);
    prev = off;
  }
  return (s32)need;
}

// Each enumerator needs a name, though the enum itself may be anonymous. An enum without
// enumerators passes.
s32 enum_meta(btf_check_env *env, const btf_type *t, u32 left) {
  u32 n = btf_vlen(t), need = n * sizeof(btf_enum);
  if (short_tail(env, t, left, need)) return -EINVAL;
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  u32 sz = t->size_or_type;
  if (sz != 1 && sz != 2 && sz != 4 && sz != 8) FAIL(true, "Unexpected size");
  if (t->name_off && !name_valid(env->btf, t->name_off, false)) FAIL(true, "Invalid name");
  log_type(env, t, true, nullptr);
  const btf_enum *e = btf_enums(t);
  for (u32 i = 0; i < n; i++, e++) {
    if (!name_offset_valid(env->btf, e->name_off)) {
      out(env, "\tInvalid name_offset:%u\n", e->name_off);
      return -EINVAL;
    }
    if (!e->name_off || !name_valid(env->btf, e->name_off, false)) FAIL(true, "Invalid name");
    out(env, "\t%s val=%d\n", btf_name_of(env->btf, e->name_off), e->val);
  }
  return (s32)need;
}

// The kind flag is not refused here, since it tells a forward union from a forward struct.
s32 fwd_meta(btf_check_env *env, const btf_type *t, u32) {
  if (btf_vlen(t)) FAIL(true, "vlen != 0");
  if (t->size_or_type) FAIL(true, "type != 0");
  if (!t->name_off || !name_valid(env->btf, t->name_off, false)) FAIL(true, "Invalid name");
  log_type(env, t, true, nullptr);
  return 0;
}

s32 func_meta(btf_check_env *env, const btf_type *t, u32) {
  if (!t->name_off || !name_valid(env->btf, t->name_off, false)) FAIL(true, "Invalid name");
  // A function has no members; its vlen field carries the linkage instead, 0 or 1.
  if (btf_vlen(t) > 1) FAIL(true, "Invalid func linkage");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  log_type(env, t, true, nullptr);
  return 0;
}

// Checks only that the parameter array is present. Parameter ids and names wait for check_proto,
// as they may refer to later records. Logging them already is fine because btf_name_of copes with
// an offset out of range.
s32 proto_meta(btf_check_env *env, const btf_type *t, u32 left) {
  u32 need = btf_vlen(t) * sizeof(btf_param);
  if (short_tail(env, t, left, need)) return -EINVAL;
  if (t->name_off) FAIL(true, "Invalid name");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  log_type(env, t, true, nullptr);
  return (s32)need;
}

s32 var_meta(btf_check_env *env, const btf_type *t, u32 left) {
  if (short_tail(env, t, left, sizeof(btf_var))) return -EINVAL;
  if (btf_vlen(t)) FAIL(true, "vlen != 0");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  if (!t->name_off || !name_valid(env->btf, t->name_off, true)) FAIL(true, "Invalid name");
  if (!t->size_or_type || t->size_or_type > BTF_MAX_TYPE) FAIL(true, "Invalid type_id");
  if (((const btf_var *)(t + 1))->linkage > 1) FAIL(true, "Linkage not supported");
  log_type(env, t, true, nullptr);
  return sizeof(btf_var);
}

s32 datasec_meta(btf_check_env *env, const btf_type *t, u32 left) {
  u32 n = btf_vlen(t), need = n * sizeof(btf_var_secinfo);
  if (short_tail(env, t, left, need)) return -EINVAL;
  if (!n) FAIL(true, "vlen == 0");
  if (!t->size_or_type) FAIL(true, "size == 0");
  if (btf_kflag(t)) FAIL(true, "Invalid btf_info kind_flag");
  if (!t->name_off || !name_valid(env->btf, t->name_off, true)) FAIL(true, "Invalid name");
  log_type(env, t, true, nullptr);
  u32 size = t->size_or_type, last_end = 0;
  // 64 bits wide because up to 65535 sizes of 32 bits each are added.
  u64 sum = 0;
  const btf_var_secinfo *v = btf_secinfos(t);
  for (u32 i = 0; i < n; i++, v++) {
    // The first failing test gives the message. An offset is compared with the end of the entry
    // before it, so after an entry ending at 4 an entry at 2 is refused, while one at 8 passes and
    // leaves a gap.
    const char *msg = nullptr;
    if (!v->type || v->type > BTF_MAX_TYPE)
      msg = "Invalid type_id";
    else if (v->offset < last_end || v->offset >= size)
      msg = "Invalid offset";
    else if (!v->size || v->size > size)
      msg = "Invalid size";
    else if (v->offset + v->size > size)
      msg = "Invalid offset+size";
    if (msg) {
      log_secinfo(env, t, v, "%s", msg);
      return -EINVAL;
    }
    log_secinfo(env, t, v, nullptr);
    last_end = v->offset + v->size;
    sum += v->size;
  }
  if (sum > size) FAIL(true, "Invalid btf_info size");
  return (s32)need;
}

#undef FAIL

// ---- details ------------------------------------------------------------------------------------------

void int_details(btf_check_env *env, const btf_type *t) {
  // Indexed by the encoding, whose flags are 1, 2 and 4; slot 3 is filler. Larger values are
  // caught below, because int_meta also logs details of ints that it refuses.
  static const char *const enc[] = {"(none)", "SIGNED", "CHAR", "UNKN", "BOOL"};
  u32 d = btf_int_data(t), e = btf_int_encoding(d);
  out(env, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size_or_type, btf_int_offset(d), btf_int_bits(d),
      e <= 4 ? enc[e] : "UNKN");
}
void ref_details(btf_check_env *env, const btf_type *t) { out(env, "type_id=%u", t->size_or_type); }
void array_details(btf_check_env *env, const btf_type *t) {
  const btf_array *a = btf_array_of(t);
  out(env, "type_id=%u index_type_id=%u nr_elems=%u", a->type, a->index_type, a->nelems);
}
void sized_details(btf_check_env *env, const btf_type *t) {
  out(env, "size=%u vlen=%u", t->size_or_type, btf_vlen(t));
}
void fwd_details(btf_check_env *env, const btf_type *t) { out(env, "%s", btf_kflag(t) ? "union" : "struct"); }
void var_details(btf_check_env *env, const btf_type *t) {
  out(env, "type_id=%u linkage=%u", t->size_or_type, ((const btf_var *)(t + 1))->linkage);
}
void proto_details(btf_check_env *env, const btf_type *t) {
  u32 n = btf_vlen(t);
  const btf_param *p = btf_params(t);
  out(env, "return=%u args=(", t->size_or_type);
  if (!n) {
    out(env, "void");
  } else if (n == 1 && !p[0].type) {
    out(env, "vararg");
  } else {
    out(env, "%u %s", p[0].type, btf_name_of(env->btf, p[0].name_off));
    for (u32 i = 1; i < n; i++) {
      if (i == n - 1 && !p[i].type)
        out(env, ", vararg");
      else
        out(env, ", %u %s", p[i].type, btf_name_of(env->btf, p[i].name_off));
    }
  }
  out(env, ")");
}

// ---- the resolve stack ----------------------------------------------------------------------------------

bool is_sink(btf_check_env *env, const btf_type *t) {
  u32 k = btf_kind(t);
  // A sink is a type at which the descent stops without needing it resolved. In struct mode a
  // pointer is a sink, as its size does not depend on its target; in pointer mode a structure is
  // one. So struct node { struct node *next; } is no loop from either side, while a structure that
  // contains itself, a pointer chain that closes or a typedef circle is still found. Modifiers are
  // never sinks.
  switch (env->mode) {
  case MODE_PTR: return k != BTF_KIND_PTR && !is_modifier(t);
  case MODE_STRUCT:
    return k != BTF_KIND_ARRAY && k != BTF_KIND_STRUCT && k != BTF_KIND_UNION && !is_modifier(t);
  default: return !needs_resolve(t);
  }
}

bool resolved(btf_check_env *env, u32 id) { return env->visit[id] == RESOLVED; }

// Returns -E2BIG when the stack is full and -EEXIST when the type is already on it. resolve_one
// turns these codes into the depth and loop messages.
int push(btf_check_env *env, const btf_type *t, u32 id) {
  if (env->top >= BTF_RESOLVE_DEPTH) return -E2BIG;
  if (env->visit[id] != UNVISITED) return -EEXIST;
  env->visit[id] = VISITING;
  env->stack[env->top++] = {t, id, 0};
  // The first pointer, array or structure pushed fixes the mode. Modifiers and variables leave it
  // open, since what lies behind them decides.
  if (env->mode == MODE_ANY) {
    u32 k = btf_kind(t);
    if (k == BTF_KIND_PTR)
      env->mode = MODE_PTR;
    else if (k == BTF_KIND_ARRAY || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION)
      env->mode = MODE_STRUCT;
  }
  return 0;
}

// The only place that marks a type RESOLVED. It closes the top entry, so the caller must be the
// resolver of that entry and must not use the entry afterwards.
void pop_resolved(btf_check_env *env, u32 rid, u32 rsize) {
  resolve_entry *e = &env->stack[--env->top];
  env->btf->resolved_ids[e->id] = rid;
  env->btf->resolved_sizes[e->id] = rsize;
  env->visit[e->id] = RESOLVED;
}

// 1: pushed (the caller returns 0 to let the loop continue), 0: nothing to do, <0: error.
int descend(btf_check_env *env, resolve_entry *e, u32 id, u16 resume) {
  const btf_type *t = btf_type_at(env->btf, id);
  if (is_sink(env, t) || resolved(env, id)) return 0;
  // The entry stays valid after the push because the stack is a fixed array. Pointers, modifiers,
  // variables and arrays resume at 0: their resolver simply starts over and finds the pushed type
  // resolved.
  e->next_member = resume;
  int err = push(env, t, id);
  return err ? err : 1;
}

int refuse_resolve(btf_check_env *env, resolve_entry *e) {
  log_type(env, e->t, true, "Unsupported resolve");
  return -EINVAL;
}

// Shared by PTR, the modifiers and VAR. It may run several times for one entry: each run either
// pushes what is still unresolved or goes through to the pop.
int ref_resolve(btf_check_env *env, resolve_entry *e) {
  const btf_type *t = e->t;
  u32 tid = t->size_or_type;
  const btf_type *target = btf_type_at(env->btf, tid);
  bool is_var = btf_kind(t) == BTF_KIND_VAR;
  // Nothing may refer to a variable or section this way, and a variable may not be void.
  if (!target || btf_kind(target) == BTF_KIND_VAR || btf_kind(target) == BTF_KIND_DATASEC ||
      (is_var && btf_is_void(target))) {
    log_type(env, t, true, "Invalid type_id");
    return -EINVAL;
  }
  int r = descend(env, e, tid, 0);
  if (r) return r < 0 ? r : 0;
  // The modifier may have been resolved in struct mode, where the pointer behind it was a sink and
  // stayed unresolved. Take pointer A to const C to pointer B and back to A: with C already
  // resolved the descent would stop there, so B is pushed here and its step to A finds the loop.
  if ((btf_kind(t) == BTF_KIND_PTR || is_var) && is_modifier(target)) {
    u32 rid = env->btf->resolved_ids[tid];
    const btf_type *rt = btf_type_at(env->btf, rid);
    if (rt && btf_kind(rt) == BTF_KIND_PTR) {
      r = descend(env, e, rid, 0);
      if (r) return r < 0 ? r : 0;
    }
  }
  u32 id = tid;
  // A target without a size is still fine for a pointer or modifier if it ends in void, a forward
  // declaration or a function prototype. A variable needs storage and is refused.
  if (!btf_sized_type(env->btf, &id, nullptr)) {
    if (is_var) {
      log_type(env, t, true, "Invalid type_id");
      return -EINVAL;
    }
    const btf_type *base = target;
    if (resolved(env, tid) && needs_resolve(target)) {
      id = env->btf->resolved_ids[tid];
      base = btf_type_at(env->btf, id);
    }
    u32 k = btf_kind(base);
    if (!btf_is_void(base) && k != BTF_KIND_FWD && k != BTF_KIND_FUNC_PROTO) {
      log_type(env, t, true, "Invalid type_id");
      return -EINVAL;
    }
  }
  // btf_sized_type has moved id past the modifiers, so the final type is stored. With typedef 5 to
  // const 4 to int 1, both 4 and 5 record 1, and later queries need one lookup instead of a walk.
  // The size stays 0 because it is read from the final type.
  pop_resolved(env, id, 0);
  return 0;
}

bool bad_member_type(const btf_type *t) {
  return !t || no_size_kind(t);
}

// Resolves the index type first, then the element type. Each push ends the run, and the next run
// starts at the top again.
int array_resolve(btf_check_env *env, resolve_entry *e) {
  const btf_type *t = e->t;
  const btf_array *a = btf_array_of(t);
  const btf_type *it = btf_type_at(env->btf, a->index_type);
  if (bad_member_type(it)) {
    log_type(env, t, true, "Invalid index");
    return -EINVAL;
  }
  int r = descend(env, e, a->index_type, 0);
  if (r) return r < 0 ? r : 0;
  u32 id = a->index_type;
  it = btf_sized_type(env->btf, &id, nullptr);
  // The index must be, behind modifiers, a plain int of a whole and usual width.
  if (!it || btf_kind(it) != BTF_KIND_INT || !btf_int_is_regular(it)) {
    log_type(env, t, true, "Invalid index");
    return -EINVAL;
  }
  const btf_type *et = btf_type_at(env->btf, a->type);
  if (bad_member_type(et)) {
    log_type(env, t, true, "Invalid elem");
    return -EINVAL;
  }
  r = descend(env, e, a->type, 0);
  if (r) return r < 0 ? r : 0;
  id = a->type;
  u32 esize = 0;
  et = btf_sized_type(env->btf, &id, &esize);
  if (!et) {
    log_type(env, t, true, "Invalid elem");
    return -EINVAL;
  }
  if (btf_kind(et) == BTF_KIND_INT && !btf_int_is_regular(et)) {
    log_type(env, t, true, "Invalid array of int");
    return -EINVAL;
  }
  // Dividing avoids the product that might wrap: 0x40000000 elements allow at most 3 bytes each,
  // so 4-byte elements are refused. Zero elements skip the division and give size 0.
  if (a->nelems && esize > 0xffffffffu / a->nelems) {
    log_type(env, t, true, "Array size overflows U32_MAX");
    return -EINVAL;
  }
  // The size stored is that of the whole array. For int a[3][4] the inner array stores 16, and the
  // outer one reads this as its element size and stores 48.
  pop_resolved(env, id, esize * a->nelems);
  return 0;
}

// The kind flag of the structure, not of the member's type, picks the check. The member's type
// must already be resolved or be a sink, since the checks ask for its size.
int member_check(btf_check_env *env, const btf_type *s, const btf_member *m) {
  const btf_type *mt = btf_type_at(env->btf, m->type);
  const kind_ops &o = ops_of(mt);
  return btf_kflag(s) ? o.check_kflag_member(env, s, m, mt) : o.check_member(env, s, m, mt);
}

int struct_resolve(btf_check_env *env, resolve_entry *e) {
  const btf_type *t = e->t;
  const btf_member *m = btf_members(t);
  u32 n = btf_vlen(t);
  // The member that caused the last push was left unchecked because its size was not known. It has
  // to be checked now, as the loop starts behind it.
  if (e->next_member) {
    int err = member_check(env, t, &m[e->next_member - 1]);
    if (err) return err;
  }
  for (u32 i = e->next_member; i < n; i++) {
    const btf_type *mt = btf_type_at(env->btf, m[i].type);
    if (bad_member_type(mt)) {
      log_member(env, t, &m[i], "Invalid member");
      return -EINVAL;
    }
    // i + 1 fits in 16 bits because a type has at most 65535 members.
    int r = descend(env, e, m[i].type, (u16)(i + 1));
    if (r) return r < 0 ? r : 0;
    int err = member_check(env, t, &m[i]);
    if (err) return err;
  }
  // Nothing to record: a structure's size stands in its own record. resolve_one later insists on
  // both values being 0.
  pop_resolved(env, 0, 0);
  return 0;
}

// An entry whose variable is resolved: the variable's type must have a size
// that fits in the entry.
int secinfo_check(btf_check_env *env, const btf_type *t, const btf_var_secinfo *v) {
  // Starts from the type the variable refers to.
  u32 id = btf_type_at(env->btf, v->type)->size_or_type, size = 0;
  if (!btf_sized_type(env->btf, &id, &size)) {
    log_secinfo(env, t, v, "Invalid type");
    return -EINVAL;
  }
  // An entry may be larger than its variable's type but not smaller.
  if (v->size < size) {
    log_secinfo(env, t, v, "Invalid size");
    return -EINVAL;
  }
  return 0;
}

int datasec_resolve(btf_check_env *env, resolve_entry *e) {
  const btf_type *t = e->t;
  const btf_var_secinfo *v = btf_secinfos(t);
  // Resuming: the variable of the entry before has just been resolved.
  if (e->next_member) {
    int err = secinfo_check(env, t, &v[e->next_member - 1]);
    if (err) return err;
  }
  for (u32 i = e->next_member; i < btf_vlen(t); i++) {
    const btf_type *vt = btf_type_at(env->btf, v[i].type);
    if (!vt || btf_kind(vt) != BTF_KIND_VAR) {
      log_secinfo(env, t, &v[i], "Not a VAR kind member");
      return -EINVAL;
    }
    // A section is only ever resolved from the bottom of the stack, so each
    // variable starts a descent of its own: the mode an earlier variable's
    // type fixed would leave this one, or the array or modifier behind it,
    // unresolved, with no size (or a size of 0) to check the entry against.
    env->mode = MODE_ANY;
    int r = descend(env, e, v[i].type, (u16)(i + 1));
    if (r) return r < 0 ? r : 0;
    int err = secinfo_check(env, t, &v[i]);
    if (err) return err;
  }
  pop_resolved(env, 0, 0);
  return 0;
}

// ---- member checks ------------------------------------------------------------------------------------

#define MFAIL(msg)                     \
  do {                                 \
    log_member(env, s, m, "%s", msg);  \
    return -EINVAL;                    \
  } while (0)

// bad_member_type turns away the kinds that use this entry before member_check runs, so it is a
// backstop that keeps the table free of null pointers.
int refuse_member(btf_check_env *env, const btf_type *s, const btf_member *, const btf_type *) {
  log_type(env, s, true, "Unsupported check_member");
  return -EINVAL;
}
int refuse_kflag_member(btf_check_env *env, const btf_type *s, const btf_member *, const btf_type *) {
  log_type(env, s, true, "Unsupported check_kflag_member");
  return -EINVAL;
}

int int_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt) {
  u32 d = btf_int_data(mt);
  // Added in 64 bits, because two 32-bit offsets could wrap and pass as a small position.
  u64 p = (u64)m->offset + btf_int_offset(d);
  if (p > 0xffffffffu) MFAIL("bits_offset exceeds U32_MAX");
  // Bits are counted from the start of the byte they begin in. A 4-bit int at bit 36 begins 4 bits
  // into byte 4, so copy is 8 and the structure needs 5 bytes.
  u32 copy = (u32)(p % 8) + btf_int_bits(d);
  if (copy > BTF_INT_BITS_MAX) MFAIL("nr_copy_bits exceeds 128");
  u32 bytes = (u32)(p / 8), ssize = s->size_or_type;
  // The first test keeps the subtraction from going below zero.
  if (bytes > ssize || ssize - bytes < (copy + 7) / 8) MFAIL("Member exceeds struct_size");
  return 0;
}

int int_kflag_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt) {
  // With the kind flag the position and width come from the member, so the int itself must be a
  // regular one without an offset.
  if (!btf_int_is_regular(mt)) MFAIL("Invalid member base type");
  u32 off = btf_member_bit_offset(s, m), bf = btf_member_bitfield_size(s, m), width;
  u32 nr = btf_int_bits(btf_int_data(mt));
  // A bitfield may begin at any bit but not be wider than its int; a width of 0 marks an ordinary
  // member, which must start on a byte. A 3-bit field at bit 35 gives copy 3 + 3 = 6 in byte 4.
  if (bf) {
    if (bf > nr) MFAIL("Invalid member bitfield_size");
    width = bf;
  } else {
    if (off % 8) MFAIL("Invalid member offset");
    width = nr;
  }
  u32 copy = off % 8 + width;
  if (copy > BTF_INT_BITS_MAX) MFAIL("nr_copy_bits exceeds 128");
  u32 bytes = off / 8, ssize = s->size_or_type;
  if (bytes > ssize || ssize - bytes < (copy + 7) / 8) MFAIL("Member exceeds struct_size");
  return 0;
}

int enum_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt) {
  u32 off = m->offset;
  if (off % 8) MFAIL("Member is not byte aligned");
  if (off / 8 > s->size_or_type || s->size_or_type - off / 8 < mt->size_or_type) MFAIL("Member exceeds struct_size");
  return 0;
}

int enum_kflag_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *) {
  u32 off = btf_member_bit_offset(s, m), bf = btf_member_bitfield_size(s, m), width;
  if (bf) {
    if (bf > 32) MFAIL("Invalid member bitfield_size");
    width = bf;
  } else {
    if (off % 8) MFAIL("Member is not byte aligned");
    width = 32;
  }
  // Rounds the last bit up to bytes: a 4-bit field at bit 30 ends at bit 34, and (34 + 7) / 8 = 5
  // bytes are needed.
  if (((u64)off + width + 7) / 8 > s->size_or_type) MFAIL("Member exceeds struct_size");
  return 0;
}

// PTR, ARRAY, STRUCT and UNION members: byte-aligned and inside the structure.
int whole_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt) {
  u32 off = btf_member_bit_offset(s, m), size;
  if (off % 8) MFAIL("Member is not byte aligned");
  switch (btf_kind(mt)) {
  // The pointer size also appears in size_of_direct and btf_total_size; the three must agree.
  case BTF_KIND_PTR: size = 4; break;
  case BTF_KIND_ARRAY: {
    // An array's record holds no total size, so it is fetched from resolved_sizes. It is filled by
    // now because an array is not a sink in struct mode.
    u32 id = m->type;
    size = 0;
    btf_sized_type(env->btf, &id, &size);
    break;
  }
  default: size = mt->size_or_type;
  }
  u32 bytes = off / 8;
  if (bytes > s->size_or_type || s->size_or_type - bytes < size) MFAIL("Member exceeds struct_size");
  return 0;
}

int whole_kflag_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *mt) {
  if (btf_member_bitfield_size(s, m)) MFAIL("Invalid member bitfield_size");
  return whole_member(env, s, m, mt);
}

// Checks the member as if it had the type behind its modifiers. The copy carries that type's id
// because whole_member looks an array's size up by m->type; with the modifier's id in place the
// member and the type passed along would disagree.
int modifier_member_common(btf_check_env *env, const btf_type *s, const btf_member *m, bool kflag) {
  u32 id = m->type;
  const btf_type *rt = btf_sized_type(env->btf, &id, nullptr);
  if (!rt) MFAIL("Invalid member");
  btf_member copy = *m;
  copy.type = id;
  const kind_ops &o = ops_of(rt);
  return kflag ? o.check_kflag_member(env, s, &copy, rt) : o.check_member(env, s, &copy, rt);
}
int modifier_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *) {
  return modifier_member_common(env, s, m, false);
}
int modifier_kflag_member(btf_check_env *env, const btf_type *s, const btf_member *m, const btf_type *) {
  return modifier_member_common(env, s, m, true);
}

#undef MFAIL

// Indexed by kind number, so the order is fixed. Slot 0 has no check_meta, and check_metas must
// refuse kind 0 before it calls through the table. Void uses the slot too, when it is logged.
const kind_ops kind_table[BTF_KIND_COUNT] = {
    /* UNKN */ {nullptr, refuse_resolve, refuse_member, refuse_kflag_member, sized_details},
    /* INT */ {int_meta, refuse_resolve, int_member, int_kflag_member, int_details},
    /* PTR */ {ref_meta, ref_resolve, whole_member, whole_kflag_member, ref_details},
    /* ARRAY */ {array_meta, array_resolve, whole_member, whole_kflag_member, array_details},
    /* STRUCT */ {struct_meta, struct_resolve, whole_member, whole_kflag_member, sized_details},
    /* UNION */ {struct_meta, struct_resolve, whole_member, whole_kflag_member, sized_details},
    /* ENUM */ {enum_meta, refuse_resolve, enum_member, enum_kflag_member, sized_details},
    /* FWD */ {fwd_meta, refuse_resolve, refuse_member, refuse_kflag_member, fwd_details},
    /* TYPEDEF */ {ref_meta, ref_resolve, modifier_member, modifier_kflag_member, ref_details},
    /* VOLATILE */ {ref_meta, ref_resolve, modifier_member, modifier_kflag_member, ref_details},
    /* CONST */ {ref_meta, ref_resolve, modifier_member, modifier_kflag_member, ref_details},
    /* RESTRICT */ {ref_meta, ref_resolve, modifier_member, modifier_kflag_member, ref_details},
    /* FUNC */ {func_meta, refuse_resolve, refuse_member, refuse_kflag_member, ref_details},
    /* FUNC_PROTO */ {proto_meta, refuse_resolve, refuse_member, refuse_kflag_member, proto_details},
    /* VAR */ {var_meta, ref_resolve, refuse_member, refuse_kflag_member, var_details},
    /* DATASEC */ {datasec_meta, datasec_resolve, refuse_member, refuse_kflag_member, sized_details},
};

const kind_ops &ops_of(const btf_type *t) { return kind_table[btf_kind(t)]; }

// ---- the passes ---------------------------------------------------------------------------------------

int check_header(btf_check_env *env) {
  struct btf *btf = env->btf;
  u32 d = btf->data_size;
  // The length of the header is itself a header field and ends at byte 8, so it can be read only
  // when that much data exists.
  if (d < 8) {
    out(env, "hdr_len not found\n");
    return -EINVAL;
  }
  const u8 *raw = (const u8 *)btf->data;
  u32 h = ((const btf_header *)raw)->hdr_len;
  if (d < h) {
    out(env, "btf_header not found\n");
    return -EINVAL;
  }
  // A header longer than the known one is accepted as long as the extra bytes are zero, since then
  // it asks for nothing this code does not understand.
  if (h > sizeof(btf_header) && memchr_inv(raw + sizeof(btf_header), 0, h - sizeof(btf_header))) {
    out(env, "Unsupported btf_header\n");
    return -E2BIG;
  }
  // A shorter header leaves the fields it lacks at zero.
  memset(&btf->hdr, 0, sizeof(btf->hdr));
  memcpy(&btf->hdr, raw, h < sizeof(btf_header) ? h : sizeof(btf_header));
  const btf_header &hd = btf->hdr;
  out(env, "magic: 0x%x\n", hd.magic);
  out(env, "version: %u\n", hd.version);
  out(env, "flags: 0x%x\n", hd.flags);
  out(env, "hdr_len: %u\n", hd.hdr_len);
  out(env, "type_off: %u\n", hd.type_off);
  out(env, "type_len: %u\n", hd.type_len);
  out(env, "str_off: %u\n", hd.str_off);
  out(env, "str_len: %u\n", hd.str_len);
  out(env, "btf_total_size: %u\n", d);
  if (hd.magic != BTF_MAGIC) {
    out(env, "Invalid magic\n");
    return -EINVAL;
  }
  if (hd.version != BTF_VERSION) {
    out(env, "Unsupported version\n");
    return -ENOTSUPP;
  }
  if (hd.flags) {
    out(env, "Unsupported flags\n");
    return -ENOTSUPP;
  }
  if (d == h) {
    out(env, "No data\n");
    return -EINVAL;
  }
  u32 total = d - h;
  u32 o1 = hd.type_off, l1 = hd.type_len, o2 = hd.str_off, l2 = hd.str_len;
  // Puts the two sections in order of offset. On equal offsets the shorter goes first, so that an
  // empty section counts as lying before the other.
  if (o1 > o2 || (o1 == o2 && l1 > l2)) {
    u32 to = o1, tl = l1;
    o1 = o2, l1 = l2, o2 = to, l2 = tl;
  }
  // Together the sections must cover all data behind the header, without a gap or an overlap. With
  // 50 bytes, types at 0 of length 40 and strings at 40 of length 10 pass; strings at 44 leave a
  // gap and strings at 36 overlap. The bound on the second section is tested before o2 + l2 is
  // formed, so that sum cannot wrap.
  const char *msg = nullptr;
  if (o1 > total)
    msg = "Invalid section offset";
  else if (o1)
    msg = "Unsupported section found";
  else if (l1 > total)
    msg = "Total section length too long";
  else if (o2 > total)
    msg = "Invalid section offset";
  else if (o2 > l1)
    msg = "Unsupported section found";
  else if (o2 < l1)
    msg = "Section overlap found";
  else if (total - o2 < l2)
    msg = "Total section length too long";
  else if (o2 + l2 != total)
    msg = "Unsupported section found";
  if (msg) {
    out(env, "%s\n", msg);
    return -EINVAL;
  }
  return 0;
}

int check_strings(btf_check_env *env) {
  struct btf *btf = env->btf;
  const btf_header &hd = btf->hdr;
  // Summed in 64 bits so that large fields cannot wrap around to the right total.
  if ((u64)hd.hdr_len + hd.str_off + hd.str_len != btf->data_size) {
    out(env, "String section is not at the end\n");
    return -EINVAL;
  }
  const char *s = (const char *)btf->nohdr_data + hd.str_off;
  // The first byte must be zero so that offset 0 is the empty name. The last byte must be zero so
  // that a string starting anywhere in the section ends inside it, which strcmp and the log rely
  // on.
  if (!hd.str_len || hd.str_len > BTF_MAX_SIZE || s[0] || s[hd.str_len - 1]) {
    out(env, "Invalid string section\n");
    return -EINVAL;
  }
  btf->strings = s;
  return 0;
}

int add_type(btf_check_env *env, const btf_type *t) {
  struct btf *btf = env->btf;
  // types holds one slot more than nr_types counts, because void takes slot 0. Two free places by
  // this difference therefore mean one usable slot. The first call grows from 0 to 16 slots,
  // enough for void and 15 types, and the next growth comes with type 16.
  if (btf->types_size - btf->nr_types < 2) {
    if (btf->types_size == BTF_TYPE_SLOTS_MAX) {
      out(env, "Exceeded max num of types\n");
      return -E2BIG;
    }
    u32 grow = btf->types_size <= 63 ? 16 : btf->types_size / 4;
    u32 size = btf->types_size + grow;
    if (size > BTF_TYPE_SLOTS_MAX) size = BTF_TYPE_SLOTS_MAX;
    const btf_type **n = (const btf_type **)kvzalloc(size * sizeof(btf_type *), GFP_KERNEL);
    if (!n) return -ENOMEM;
    if (btf->types)
      memcpy(n, btf->types, (btf->nr_types + 1) * sizeof(*n));
    else
      n[0] = &void_type;
    kvfree(btf->types);
    btf->types = n;
    btf->types_size = size;
  }
  btf->types[++btf->nr_types] = t;
  return 0;
}

int check_metas(btf_check_env *env) {
  struct btf *btf = env->btf;
  const u8 *cur = (const u8 *)btf->nohdr_data + btf->hdr.type_off;
  const u8 *end = cur + btf->hdr.type_len;
  // Ids are not stored in the data: a type's id is its position, counted from 1.
  env->log_type_id = 1;
  while (cur < end) {
    u32 left = (u32)(end - cur);
    if (left < sizeof(btf_type)) {
      out(env, "[%u] meta_left:%u meta_needed:%zu\n", env->log_type_id, left, sizeof(btf_type));
      return -EINVAL;
    }
    const btf_type *t = (const btf_type *)cur;
    // Refuses the bits of info outside the member count, the kind and the kind flag. What remains
    // of the kind is four bits wide, so it cannot index past the sixteen entries of kind_table.
    if (t->info & 0x70ff0000) {
      out(env, "[%u] Invalid btf_info:%x\n", env->log_type_id, t->info);
      return -EINVAL;
    }
    if (btf_kind(t) == BTF_KIND_UNKN) {
      out(env, "[%u] Invalid kind:%u\n", env->log_type_id, 0u);
      return -EINVAL;
    }
    if (!name_offset_valid(btf, t->name_off)) {
      out(env, "[%u] Invalid name_offset:%u\n", env->log_type_id, t->name_off);
      return -EINVAL;
    }
    // Gets only the bytes behind the record, and returns how many belong to it. The next record
    // starts right after them.
    s32 tail = ops_of(t).check_meta(env, t, left - sizeof(btf_type));
    if (tail < 0) return tail;
    // Added only after its check passed, so the type pass sees no record that the meta pass
    // refused.
    int err = add_type(env, t);
    if (err) return err;
    cur += sizeof(btf_type) + tail;
    env->log_type_id++;
  }
  return 0;
}

// Resolves one type and all it depends on without recursion. Each turn runs the resolver of the
// top entry, which pushes a dependency, pops itself or fails. The loop ends when the first entry
// has been popped.
int resolve_one(btf_check_env *env, const btf_type *t, u32 id) {
  u32 saved = env->log_type_id;
  env->mode = MODE_ANY;
  env->top = 0;
  int err = push(env, t, id);
  while (!err && env->top) {
    resolve_entry *e = &env->stack[env->top - 1];
    // Messages should name the type at work, which may lie deep below the one asked for. The
    // caller's value is put back only on success, as an error ends the load.
    env->log_type_id = e->id;
    err = ops_of(e->t).resolve(env, e);
  }
  env->log_type_id = id;
  if (err == -E2BIG) log_type(env, t, true, "Exceeded max resolving depth:%u", BTF_RESOLVE_DEPTH);
  if (err == -EEXIST) log_type(env, t, true, "Loop detected");
  if (err) return err;
  struct btf *btf = env->btf;
  // Checks the result against the kind: structures and sections record nothing, references end at
  // something that is neither a modifier nor a variable or section, and an array's size equals
  // element size times count.
  bool ok = resolved(env, id);
  u32 rid = btf->resolved_ids[id], rsize = btf->resolved_sizes[id];
  switch (btf_kind(t)) {
  case BTF_KIND_STRUCT: case BTF_KIND_UNION: case BTF_KIND_DATASEC:
    ok = ok && !rid && !rsize;
    break;
  case BTF_KIND_PTR: case BTF_KIND_TYPEDEF: case BTF_KIND_VOLATILE: case BTF_KIND_CONST: case BTF_KIND_RESTRICT:
  case BTF_KIND_VAR: {
    const btf_type *rt = btf_type_at(btf, rid);
    ok = ok && rt && !is_modifier(rt) && btf_kind(rt) != BTF_KIND_VAR && btf_kind(rt) != BTF_KIND_DATASEC;
    break;
  }
  case BTF_KIND_ARRAY: {
    const btf_array *a = btf_array_of(t);
    u32 eid = a->type, esize = 0;
    const btf_type *et = ok ? btf_sized_type(btf, &eid, &esize) : nullptr;
    ok = et && !is_modifier(et) && (u64)a->nelems * esize == rsize;
    break;
  }
  default: ok = false;
  }
  if (!ok) {
    log_type(env, t, true, "Invalid resolve state");
    return -EINVAL;
  }
  env->log_type_id = saved;
  return 0;
}

// Prototypes are not put on the resolve stack, so their return and parameter types are resolved
// here on demand; these may have higher ids than the prototype, which check_types has not reached
// yet. Id 0 as return type means void.
int check_proto(btf_check_env *env, const btf_type *t) {
  struct btf *btf = env->btf;
  u32 ret = t->size_or_type;
  if (ret) {
    const btf_type *rt = btf_type_at(btf, ret);
    if (!rt) {
      log_type(env, t, true, "Invalid return type");
      return -EINVAL;
    }
    if (needs_resolve(rt) && !resolved(env, ret)) {
      int err = resolve_one(env, rt, ret);
      if (err) return err;
    }
    if (!btf_sized_type(btf, &ret, nullptr)) {
      log_type(env, t, true, "Invalid return type");
      return -EINVAL;
    }
  }
  u32 n = btf_vlen(t);
  if (!n) return 0;
  const btf_param *p = btf_params(t);
  // A last parameter of type 0 marks variable arguments. It must have no name, and it is left out
  // of the loop, where void would be refused for lack of a size.
  if (!p[n - 1].type) {
    if (p[n - 1].name_off) {
      log_type(env, t, true, "Invalid arg#%u", n);
      return -EINVAL;
    }
    n--;
  }
  for (u32 i = 0; i < n; i++) {
    u32 id = p[i].type;
    const btf_type *at = btf_type_at(btf, id);
    bool bad = !at || (p[i].name_off && (!name_offset_valid(btf, p[i].name_off) ||
                                         !name_valid(btf, p[i].name_off, false)));
    if (!bad && needs_resolve(at) && !resolved(env, id)) {
      int err = resolve_one(env, at, id);
      if (err) return err;
    }
    if (bad || !btf_sized_type(btf, &id, nullptr)) {
      log_type(env, t, true, "Invalid arg#%u", i + 1);
      return -EINVAL;
    }
  }
  return 0;
}

// The target must be a prototype itself, with no modifier between. Names are optional in a bare
// prototype, but a function needs one for each parameter except the variable-argument marker.
int check_func(btf_check_env *env, const btf_type *t) {
  const btf_type *proto = btf_type_at(env->btf, t->size_or_type);
  if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
    log_type(env, t, true, "Invalid type_id");
    return -EINVAL;
  }
  const btf_param *p = btf_params(proto);
  for (u32 i = 0; i < btf_vlen(proto); i++) {
    if (p[i].type && !p[i].name_off) {
      log_type(env, t, true, "Invalid arg#%u", i + 1);
      return -EINVAL;
    }
  }
  return 0;
}

int check_types(btf_check_env *env) {
  struct btf *btf = env->btf;
  // One extra slot for void, so that ids can index the arrays directly.
  u32 n = btf->nr_types + 1;
  btf->resolved_ids = (u32 *)kvzalloc(n * sizeof(u32), GFP_KERNEL);
  btf->resolved_sizes = (u32 *)kvzalloc(n * sizeof(u32), GFP_KERNEL);
  env->visit = (u8 *)kvzalloc(n, GFP_KERNEL);
  // Whatever was allocated is released by btf_parse on the error path: visit there, the other two
  // in btf_free.
  if (!btf->resolved_ids || !btf->resolved_sizes || !env->visit) return -ENOMEM;
  env->phase = 1;
  for (u32 id = 1; id <= btf->nr_types; id++) {
    const btf_type *t = btf->types[id];
    env->log_type_id = id;
    int err = 0;
    // An earlier descent may have resolved this type already.
    if (needs_resolve(t) && !resolved(env, id)) err = resolve_one(env, t, id);
    if (!err && btf_kind(t) == BTF_KIND_FUNC_PROTO) err = check_proto(env, t);
    if (!err && btf_kind(t) == BTF_KIND_FUNC) err = check_func(env, t);
    if (err) return err;
  }
  return 0;
}

}  // namespace

// Accepts null and a partly built object. The types, strings and nohdr_data pointers lead into
// data, so one kvfree covers what they point to. It does not take the object out of the id space;
// for a published object btf_put does that first.
void btf_free(struct btf *btf) {
  if (!btf) return;
  kvfree(btf->types);
  kvfree(btf->resolved_sizes);
  kvfree(btf->resolved_ids);
  kvfree(btf->data);
  kfree(btf);
}

// Takes over data in all cases: it is freed here on failure and belongs to the object on success.
// log stays with the caller. Returns an object with one reference, owned by the caller, or an
// ERR_PTR.
struct btf *btf_parse(void *data, u32 size, struct verify_log *log) {
  auto *btf = (struct btf *)kzalloc(sizeof(struct btf), GFP_KERNEL);
  auto *env = (btf_check_env *)kzalloc(sizeof(btf_check_env), GFP_KERNEL);
  if (!btf || !env) {
    kfree(env);
    kfree(btf);
    kvfree(data);
    return (struct btf *)ERR_PTR(-ENOMEM);
  }
  btf->data = data;
  btf->data_size = size;
  env->btf = btf;
  env->log = log;
  int err = check_header(env);
  if (!err) {
    // Section offsets count from the end of the header, so this must be set before the strings or
    // types are touched.
    btf->nohdr_data = (u8 *)data + btf->hdr.hdr_len;
    err = check_strings(env);
  }
  if (!err && btf->hdr.type_off % 4) {
    out(env, "Unaligned type_off\n");
    err = -EINVAL;
  }
  if (!err && !btf->hdr.type_len) {
    out(env, "No type found\n");
    err = -EINVAL;
  }
  if (!err) err = check_metas(env);
  if (!err) err = check_types(env);
  // Asked only after success, so that an error found by the checks is not replaced by one from the
  // log.
  if (!err && log) err = log_result(log);
  kvfree(env->visit);
  kfree(env);
  if (err) {
    btf_free(btf);
    return (struct btf *)ERR_PTR(err);
  }
  refcount_set(&btf->refcnt, 1);
  return btf;
}

// ---- size queries -------------------------------------------------------------------------------------

bool btf_is_void(const btf_type *t) { return t == &void_type; }

const char *btf_kind_name(const btf_type *t) { return t ? kind_names[btf_kind(t)] : "UNKNOWN"; }

// Regular means starting at bit 0 and 8, 16, 32, 64 or 128 bits wide.
bool btf_int_is_regular(const btf_type *t) {
  u32 d = btf_int_data(t), bits = btf_int_bits(d);
  if (btf_int_offset(d) || bits % 8) return false;
  u32 b = bits / 8;
  return b == 1 || b == 2 || b == 4 || b == 8 || b == 16;
}

namespace {
// Handles the kinds whose size needs no further reference. Null for a modifier or variable tells
// btf_sized_type to look behind it.
const btf_type *size_of_direct(const struct btf *btf, const btf_type *t, u32 id, u32 *size) {
  switch (btf_kind(t)) {
  case BTF_KIND_INT: case BTF_KIND_STRUCT: case BTF_KIND_UNION: case BTF_KIND_ENUM: case BTF_KIND_DATASEC:
    *size = t->size_or_type;
    return t;
  case BTF_KIND_ARRAY: *size = btf->resolved_sizes[id]; return t;
  case BTF_KIND_PTR: *size = 4; return t;
  default: return nullptr;
  }
}
}  // namespace

// Finds the type that gives *id its size and moves *id to it when modifiers or a variable are in
// the way. On null, *id and *out_size are untouched. One lookup is enough because resolved_ids
// holds the final type. For a reference not yet resolved that entry is 0, which reads as void and
// gives null, so the type pass must resolve first.
const btf_type *btf_sized_type(const struct btf *btf, u32 *id, u32 *out_size) {
  const btf_type *t = btf_type_at(btf, *id);
  if (!t || btf_is_void(t)) return nullptr;
  u32 k = btf_kind(t);
  if (k == BTF_KIND_FWD || k == BTF_KIND_FUNC || k == BTF_KIND_FUNC_PROTO) return nullptr;
  u32 size = 0;
  const btf_type *r = size_of_direct(btf, t, *id, &size);
  if (!r && (is_modifier(t) || k == BTF_KIND_VAR)) {
    u32 rid = btf->resolved_ids[*id];
    const btf_type *rt = btf_type_at(btf, rid);
    if (!rt || btf_is_void(rt)) return nullptr;
    u32 rk = btf_kind(rt);
    if (rk == BTF_KIND_FWD || rk == BTF_KIND_FUNC || rk == BTF_KIND_FUNC_PROTO) return nullptr;
    r = size_of_direct(btf, rt, rid, &size);
    if (!r) return nullptr;
    *id = rid;
  }
  if (r && out_size) *out_size = size;
  return r;
}

// Walks through arrays and modifiers to the innermost type, multiplying the counts. For int
// a[3][5] it stores 60 as the size, 15 as the element count and the int as the element, and
// returns the outer array. t must not be null. The outputs are optional, and errors come back as
// an ERR_PTR, not as null.
const btf_type *btf_total_size(const struct btf *btf, const btf_type *t, u32 *out_size, const btf_type **elem_type,
                               u32 *elem_id, u32 *total_nelems, u32 *mod_id) {
  const btf_type *first_array = nullptr;
  u32 nelems = 1, eid = 0, mid = 0, size = 0;
  bool mod_met = false;
  for (u32 depth = 0;; depth++) {
    // Bounds the walk at 32 steps, whatever the chain looks like.
    if (depth >= 32) return (const btf_type *)ERR_PTR(-EINVAL);
    u32 k = btf_is_void(t) ? (u32)BTF_KIND_UNKN : btf_kind(t);
    if (k == BTF_KIND_ARRAY) {
      if (!first_array) first_array = t;
      const btf_array *a = btf_array_of(t);
      // A count of 0 is let through and makes the total 0. It also has to be kept out of the
      // division on the next round.
      if (nelems && a->nelems > 0xffffffffu / nelems) return (const btf_type *)ERR_PTR(-EINVAL);
      nelems *= a->nelems;
      eid = a->type;
      t = btf_type_at(btf, a->type);
    } else if (is_modifier(t)) {
      // Ends up as the id behind the last modifier met. *mod_id is left alone if there was none,
      // so the caller should preset it.
      mid = t->size_or_type;
      mod_met = true;
      t = btf_type_at(btf, mid);
    } else if (k == BTF_KIND_INT || k == BTF_KIND_STRUCT || k == BTF_KIND_UNION || k == BTF_KIND_ENUM) {
      size = t->size_or_type;
      break;
    } else if (k == BTF_KIND_PTR) {
      size = 4;
      break;
    } else {
      return (const btf_type *)ERR_PTR(-EINVAL);
    }
    if (!t) return (const btf_type *)ERR_PTR(-EINVAL);
  }
  if (size && nelems > 0xffffffffu / size) return (const btf_type *)ERR_PTR(-EINVAL);
  if (out_size) *out_size = nelems * size;
  if (total_nelems) *total_nelems = nelems;
  if (elem_type) *elem_type = t;
  if (elem_id) *elem_id = eid;
  if (mod_id && mod_met) *mod_id = mid;
  return first_array ? first_array : t;
}

// Id 0 is valid and gives the void type; only an id above nr_types gives null. Both cases matter
// to callers.
const btf_type *btf_type_at(const struct btf *btf, u32 id) {
  if (id > btf->nr_types) return nullptr;
  return btf->types[id];
}

const char *btf_string_at(const struct btf *btf, u32 off) {
  if (off >= btf->hdr.str_len) return nullptr;
  return btf->strings + off;
}

// For log lines and comparisons: it never returns null, but gives a bracketed text that cannot be
// a valid name.
const char *btf_name_of(const struct btf *btf, u32 off) {
  if (!off) return "(anon)";
  const char *s = btf_string_at(btf, off);
  return s ? s : "(invalid-name-offset)";
}
