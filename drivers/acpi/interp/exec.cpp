// The AML executor: one pass over the byte code that both parses and runs
// it.  Loading a definition block runs its table-level terms, which create
// the namespace; methods keep their bodies and run when evaluated.
//
// Every length, count, index and name read from the byte code is checked
// against the enclosing package; nesting, method calls, loops and the total
// number of opcodes of one evaluation are bounded, so bad byte code ends its
// own evaluation with an error and nothing else.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/jiffies.h"

// Largest stack use in bytes seen so far, measured from walk_init down to a nested enter. enter
// raises it and no code here lowers it, so it is a high-water mark over many evaluations, not a
// figure for the last one.
u32 acpi_interp_stack_peak;
// May be null: notify_op tests it before the call, and without a hook the operands are still
// parsed and the notification is dropped. The call happens inside the running evaluation and gets
// the low 32 bits of the value.
void (*aml_notify_hook)(struct acpi_namespace_node *node, u32 value);

namespace {

// FLOW_NORMAL has to stay zero, because frames start zeroed and term_list, if_op and while_op test
// flow as a plain truth value. A non-zero flow stops the enclosing term lists until while_op
// clears it or the frame ends.
enum : u8 { FLOW_NORMAL, FLOW_RETURN, FLOW_BREAK, FLOW_CONTINUE };

// State of one evaluation, shared by the frames of nested method calls through their w pointer, so
// the limits cover the whole call tree. depth and calls go down again on the way out, while steps
// only grows. With scratch set, notifications and delays are left out and field accesses are
// passed the flag.
struct walk {
  struct acpi_namespace_node *root;
  bool scratch;
  u8 int_width;
  // Stamped on the nodes that create adds. aml_load_block sets it; aml_eval_node leaves it zero,
  // so names made by a method started there carry owner 0.
  u16 owner;
  u32 depth;
  u32 calls;
  u32 steps;
  uintptr_t stack_top;
};

// Upper limit on the names one method call may create; create returns AE_LIMIT for the next one.
#define FRAME_TEMPS 32

// One running body: a method, or the table-level terms of a block. p moves through the byte code;
// handlers narrow end to the package they are in and put the outer value back afterwards, so a
// nested operand cannot read past its package. args, locals and ret own a reference to what they
// hold.
struct frame {
  struct walk *w;
  const u8 *p, *end;
  struct acpi_namespace_node *scope;
  struct aml_object *args[7];
  struct aml_object *locals[8];
  struct aml_object *ret;
  u8 flow;
  bool in_method;
  // Taken from the block that defined the running method, so a method from a 32-bit block keeps
  // 32-bit arithmetic even when a 64-bit one calls it.
  u8 int_width;
  u32 ntemps;
  // Nodes created while a method runs, in order of creation. Table-level code leaves this empty,
  // which is why its names outlive the frame.
  struct acpi_namespace_node *temps[FRAME_TEMPS];
};

enum : u8 { T_NONE, T_LOCAL, T_ARG, T_DEBUG, T_NODE, T_REF };
// A parsed destination. Parsing and storing are separate because the byte code puts the target
// after the operands, and because Divide must parse two targets before it stores. node is
// borrowed; for T_REF the holder must call put_target, unless it hands the reference on as ref_of
// does.
struct target {
  u8 kind;
  u8 idx;
  struct acpi_namespace_node *node;
  struct aml_object *ref;  // T_REF: the reference object, owned
};

// A name as parsed, before any lookup. segs points into the byte code and is not copied, so it
// lives no longer than the block. root and up exclude each other: parse_name counts '^' only when
// there was no leading backslash.
struct name {
  bool root;
  u32 up;
  u32 nseg;
  const u8 *segs;
};

// Integers are held in 64 bits, and results are cut to the frame's width with this. In a 32-bit
// frame 0 - 1 gives 0xffffffff instead of 64 set bits.
inline u64 mask(struct frame *f) { return f->int_width == 32 ? 0xffffffffull : ~0ull; }

// Builds the value byte by byte, so p needs no alignment and the byte order of the CPU does not
// matter. The segment _SB_ becomes 0x5f42535f, the key used for child lookups.
inline u32 rd32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

// Called by expr and term_list on entry. depth is raised before the limits are tested, so the
// caller must run leave on failure too; skipping it would leave the shared depth one too high for
// the rest of the evaluation.
acpi_status enter(struct frame *f) {
  struct walk *w = f->w;
  if (++w->depth > AML_MAX_DEPTH) return AE_AML_TOO_DEEP;
  if (++w->steps > AML_MAX_STEPS) return AE_AML_LOOP_TIMEOUT;
  // Assumes a stack that grows downwards: the distance is counted only when this frame lies below
  // the address saved by walk_init.
  uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
  if (w->stack_top > sp && w->stack_top - sp > acpi_interp_stack_peak) acpi_interp_stack_peak = (u32)(w->stack_top - sp);
  return AE_OK;
}
inline void leave(struct frame *f) { f->w->depth--; }

// PkgLength: the length counts its own bytes; the package must lie within
// the enclosing one.  On success *pkg_end is its end.
acpi_status pkg_length(struct frame *f, const u8 **pkg_end) {
  const u8 *start = f->p;
  if (f->p >= f->end) return AE_AML_BAD_LENGTH;
  // The top two bits tell how many bytes follow. With none, the low six bits are the length.
  // Otherwise the low four bits are its lowest part and each further byte adds eight bits above:
  // 0x4a 0x05 gives 0x0a | 0x05 << 4 = 90, which leaves 88 bytes after the two length bytes.
  u8 lead = *f->p++;
  u32 n = lead >> 6, len;
  if (!n) {
    len = lead & 0x3f;
  } else {
    // Bits 4 and 5 carry no length in the longer form, so a lead byte with either set is refused
    // instead of being silently read as a shorter package.
    if (lead & 0x30) return AE_AML_BAD_LENGTH;
    if ((u32)(f->end - f->p) < n) return AE_AML_BAD_LENGTH;
    len = lead & 0x0f;
    for (u32 i = 0; i < n; i++) len |= (u32)*f->p++ << (4 + 8 * i);
  }
  // The lower bound stops a package from ending before its own length bytes, which would move p
  // backwards; the upper bound keeps it inside the enclosing package. Handlers rely on both when
  // they compute end - p as an unsigned number.
  if (len < (u32)(f->p - start) || len > (u32)(f->end - start)) return AE_AML_BAD_LENGTH;
  *pkg_end = start + len;
  return AE_OK;
}

// The same encoding as a plain value (field widths).
acpi_status encoded_value(struct frame *f, u32 *value) {
  // Unlike pkg_length this does not compare the value with the bytes left, since a field width
  // counts bits of a region and not bytes of byte code. field_op bounds the running sum itself.
  if (f->p >= f->end) return AE_AML_BAD_LENGTH;
  u8 lead = *f->p++;
  u32 n = lead >> 6;
  if (!n) {
    *value = lead & 0x3f;
    return AE_OK;
  }
  if ((u32)(f->end - f->p) < n) return AE_AML_BAD_LENGTH;
  u32 v = lead & 0x0f;
  for (u32 i = 0; i < n; i++) v |= (u32)*f->p++ << (4 + 8 * i);
  *value = v;
  return AE_OK;
}

inline bool lead_char(u8 c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool name_char(u8 c) { return lead_char(c) || (c >= '0' && c <= '9'); }
// Zero is not in this set although parse_name accepts it after a prefix: in operand position a
// zero byte is the integer 0, and in target position it means no target.
inline bool name_start(u8 c) { return lead_char(c) || c == '\\' || c == '^' || c == 0x2e || c == 0x2f; }

// Reads the prefix, then the form of the path: 0 for no segments, 0x2e for two, 0x2f for a count
// in the next byte, anything else for a single one. p moves past the name only after the segments
// have been checked, and no lookup is done here.
acpi_status parse_name(struct frame *f, struct name *nm) {
  nm->root = false;
  nm->up = 0;
  if (f->p < f->end && *f->p == '\\') {
    nm->root = true;
    f->p++;
  } else {
    while (f->p < f->end && *f->p == '^') {
      nm->up++;
      f->p++;
    }
  }
  if (f->p >= f->end) return AE_AML_BAD_NAME;
  u8 c = *f->p;
  if (c == 0) {
    nm->nseg = 0;
    f->p++;
  } else if (c == 0x2e) {
    nm->nseg = 2;
    f->p++;
  } else if (c == 0x2f) {
    f->p++;
    if (f->p >= f->end) return AE_AML_BAD_NAME;
    nm->nseg = *f->p++;
    // The counted form with zero segments is refused; the null name has its own encoding, handled
    // above.
    if (!nm->nseg) return AE_AML_BAD_NAME;
  } else {
    nm->nseg = 1;
  }
  // nseg is at most 255, so nseg * 4 cannot overflow. Checking the whole run here lets resolve and
  // create read four bytes per segment without looking at end.
  if ((u32)(f->end - f->p) < nm->nseg * 4) return AE_AML_BAD_NAME;
  nm->segs = f->p;
  for (u32 i = 0; i < nm->nseg * 4; i++) {
    u8 ch = f->p[i];
    if (!(i % 4 ? name_char(ch) : lead_char(ch))) return AE_AML_BAD_NAME;
  }
  f->p += nm->nseg * 4;
  return AE_OK;
}

// Finds a name; a single segment without prefix is searched for in the
// scope and then in each scope above it.
acpi_status resolve(struct frame *f, const struct name *nm, struct acpi_namespace_node **out) {
  struct acpi_namespace_node *n = nm->root ? f->w->root : f->scope;
  for (u32 i = 0; i < nm->up; i++) {
    // More '^' than there are parents is an error; the walk does not stop at the root.
    if (!n->parent) return AE_NOT_FOUND;
    n = n->parent;
  }
  // A prefix alone names the scope it leads to, so a backslash by itself gives the root.
  if (!nm->nseg) {
    *out = n;
    return AE_OK;
  }
  if (nm->nseg == 1 && !nm->root && !nm->up) {
    u32 s = rd32(nm->segs);
    // The nearest scope wins, so a name in an inner scope hides one of the same spelling further
    // out. Paths with a prefix or several segments skip this search and must match exactly,
    // segment by segment.
    for (struct acpi_namespace_node *sc = n; sc; sc = sc->parent) {
      struct acpi_namespace_node *c = aml_ns_child(sc, s);
      if (c) {
        *out = c;
        return AE_OK;
      }
    }
    return AE_NOT_FOUND;
  }
  for (u32 i = 0; i < nm->nseg; i++) {
    n = aml_ns_child(n, rd32(nm->segs + 4 * i));
    if (!n) return AE_NOT_FOUND;
  }
  *out = n;
  return AE_OK;
}

// Creates the last segment of a name below the scope the rest names.
acpi_status create(struct frame *f, const struct name *nm, u8 type, struct acpi_namespace_node **out) {
  // A name without segments has nothing to create, and nseg - 1 would wrap around.
  if (!nm->nseg) return AE_AML_BAD_NAME;
  struct name parent = *nm;
  parent.nseg--;
  struct acpi_namespace_node *scope;
  acpi_status s;
  // A bare segment is created in the current scope itself. Going through resolve would search
  // upwards and could pick an outer object of the same name as the parent.
  if (!parent.nseg && !parent.root && !parent.up) {
    scope = f->scope;
  } else {
    struct acpi_namespace_node *n = nm->root ? f->w->root : f->scope;
    for (u32 i = 0; i < parent.up; i++) {
      if (!n->parent) return AE_NOT_FOUND;
      n = n->parent;
    }
    for (u32 i = 0; i < parent.nseg; i++) {
      n = aml_ns_child(n, rd32(parent.segs + 4 * i));
      if (!n) return AE_NOT_FOUND;
    }
    scope = n;
  }
  // Tested before the node is added: a node made with no room in temps would stay in the namespace
  // after the method returned.
  if (f->in_method && f->ntemps >= FRAME_TEMPS) return AE_LIMIT;
  s = aml_ns_add(scope, rd32(nm->segs + 4 * (nm->nseg - 1)), type, f->w->owner, out);
  if (s) return s;
  if (f->in_method) f->temps[f->ntemps++] = *out;
  return AE_OK;
}

// The text form of a name, for references resolved later.
char *name_text(const struct name *nm) {
  // One byte for the root prefix, one per '^', five per segment (four characters and a dot) and
  // one for the terminator. For \_SB_.PCI0 that is 1 + 0 + 10 + 1 = 12 bytes, of which 11 are
  // used.
  u32 len = 1 + nm->up + nm->nseg * 5 + 1;
  char *t = (char *)kmalloc(len, GFP_KERNEL), *q = t;
  if (!t) return nullptr;
  if (nm->root) *q++ = '\\';
  for (u32 i = 0; i < nm->up; i++) *q++ = '^';
  for (u32 i = 0; i < nm->nseg; i++) {
    if (i) *q++ = '.';
    memcpy(q, nm->segs + 4 * i, 4);
    q += 4;
  }
  *q = 0;
  return t;
}

acpi_status expr(struct frame *f, struct aml_object **out);
acpi_status term_list(struct frame *f, const u8 *end);
acpi_status call(struct walk *w, struct acpi_namespace_node *node, struct aml_object **args, u32 argc,
                 struct aml_object **out);

// A TermArg that must be an integer.
acpi_status int_arg(struct frame *f, u64 *v) {
  // The operand object is released here, so callers get a plain number and own nothing.
  struct aml_object *o;
  acpi_status s = expr(f, &o);
  if (s) return s;
  s = aml_to_integer(o, v);
  aml_put(o);
  return s;
}

// ---- values of names -------------------------------------------------------------

acpi_status node_value(struct walk *w, struct acpi_namespace_node *n, struct aml_object **out) {
  struct aml_object *o = n->object;
  // A node without a value, such as a Device or ThermalZone made by scope_op, is handed out as a
  // reference to the node itself.
  if (!o) {
    struct aml_object *r = aml_alloc(AML_REF_NODE);
    if (!r) return AE_NO_MEMORY;
    r->ref.node = n;
    // The reference keeps a bare node pointer, so the node is flagged before the pointer leaves
    // this function. Other places that build an AML_REF_NODE do the same.
    n->flags |= 1;  // pinned
    *out = r;
    return AE_OK;
  }
  switch (o->type) {
  case ACPI_TYPE_FIELD_UNIT: return aml_field_read(o, out, w->scratch);
  case ACPI_TYPE_BUFFER_FIELD: return aml_bfield_read(o, out);
  // Evaluating a method this way passes no arguments. name_expr deals with calls that have some;
  // deref_of gets here when a name stored as text turns out to be a method.
  case ACPI_TYPE_METHOD: return call(w, n, nullptr, 0, out);
  case ACPI_TYPE_DEVICE:
  case ACPI_TYPE_PROCESSOR:
  case ACPI_TYPE_THERMAL:
  case ACPI_TYPE_POWER:
  case ACPI_TYPE_MUTEX:
  case ACPI_TYPE_EVENT:
  case ACPI_TYPE_REGION: {
    struct aml_object *r = aml_alloc(AML_REF_NODE);
    if (!r) return AE_NO_MEMORY;
    r->ref.node = n;
    n->flags |= 1;
    *out = r;
    return AE_OK;
  }
  // Hands out the stored object itself with one more reference, not a copy. Code that changes a
  // value must therefore copy it first, as store does for Locals and Args.
  default: *out = aml_get(o); return AE_OK;
  }
}

// The value behind a reference (DerefOf, and operands that hold one).
acpi_status deref(struct walk *w, struct aml_object *r, struct aml_object **out) {
  if (r->type == AML_REF_NODE) {
    // Methods are refused rather than run, so following a reference to a node has no call as a
    // side effect.
    if (!r->ref.node->object) return AE_AML_OPERAND_TYPE;
    if (r->ref.node->object->type == ACPI_TYPE_METHOD) return AE_AML_OPERAND_TYPE;
    return node_value(w, r->ref.node, out);
  }
  if (r->type == AML_REF_INDEX) {
    struct aml_object *t = r->index.target;
    if (t->type == ACPI_TYPE_PACKAGE) {
      // index_op checked the index when the reference was made, but the bound is tested again at
      // use: store_node can replace the bytes of a string or buffer with fewer while the reference
      // is still held.
      if (r->index.index >= t->pkg.count) return AE_AML_PACKAGE_LIMIT;
      struct aml_object *e = t->pkg.elem[r->index.index];
      // Package slots beyond the initialisers stay null, so reading one is an error and not a
      // zero.
      if (!e) return AE_AML_NO_OPERAND;
      *out = aml_get(e);
      return AE_OK;
    }
    // Strings and buffers share the buf layout; both give the addressed byte as an integer.
    if (r->index.index >= t->buf.len) return AE_AML_BUFFER_LIMIT;
    *out = aml_int(t->buf.data[r->index.index]);
    return *out ? AE_OK : AE_NO_MEMORY;
  }
  return AE_AML_OPERAND_TYPE;
}

// ---- targets -------------------------------------------------------------------

void put_target(struct target *t) {
  if (t->kind == T_REF) aml_put(t->ref);
  // Resetting the kind makes a second call harmless. It also suits callers that come here after a
  // failed parse_target, which leaves the kind at T_NONE.
  t->kind = T_NONE;
}

// Turns the operand at p into a place to store to, without reading or writing that place. The kind
// is set last, once the rest has succeeded, so a failed parse owns nothing.
acpi_status parse_target(struct frame *f, struct target *t) {
  t->kind = T_NONE;
  if (f->p >= f->end) return AE_AML_NO_OPERAND;
  u8 op = *f->p;
  // A zero byte stands for no target; store then succeeds without doing anything.
  if (op == 0x00) {
    f->p++;
    return AE_OK;
  }
  if (op >= 0x60 && op <= 0x67) {
    f->p++;
    t->kind = T_LOCAL;
    t->idx = op - 0x60;
    return AE_OK;
  }
  if (op >= 0x68 && op <= 0x6e) {
    f->p++;
    t->kind = T_ARG;
    t->idx = op - 0x68;
    return AE_OK;
  }
  if (op == 0x5b && f->p + 1 < f->end && f->p[1] == 0x31) {
    f->p += 2;
    t->kind = T_DEBUG;
    return AE_OK;
  }
  if (name_start(op)) {
    struct name nm;
    acpi_status s = parse_name(f, &nm);
    if (s) return s;
    s = resolve(f, &nm, &t->node);
    if (s) return s;
    // A method cannot be a destination; without this test a store to its name would get as far as
    // store_node before failing.
    if (t->node->object && t->node->object->type == ACPI_TYPE_METHOD) return AE_AML_OPERAND_TYPE;
    t->kind = T_NODE;
    return AE_OK;
  }
  // Index, DerefOf, RefOf or a call giving a reference.
  struct aml_object *r;
  // The remaining forms are expressions that must produce a reference. Its ownership moves into
  // the target, and another kind of result is dropped here.
  acpi_status s = expr(f, &r);
  if (s) return s;
  if (r->type != AML_REF_INDEX && r->type != AML_REF_NODE) {
    aml_put(r);
    return AE_AML_OPERAND_TYPE;
  }
  t->kind = T_REF;
  t->ref = r;
  return AE_OK;
}

acpi_status to_buffer(struct frame *f, struct aml_object *v, struct aml_object **out);
acpi_status to_string_implicit(struct frame *f, struct aml_object *v, struct aml_object **out);

// Stores into a named object, converting to the type it holds.
acpi_status store_node(struct frame *f, struct acpi_namespace_node *n, struct aml_object *v) {
  struct aml_object *o = n->object;
  acpi_status s;
  // The first store to a node without a value attaches a copy and so fixes its type. Later stores
  // take the branches below and convert to that type.
  if (!o) {
    if (n->type == ACPI_TYPE_DEVICE || n->type == ACPI_TYPE_ANY) return AE_AML_OPERAND_TYPE;
    struct aml_object *c = aml_copy(v, 0);
    if (!c) return AE_NO_MEMORY;
    aml_ns_attach(n, c);
    return AE_OK;
  }
  switch (o->type) {
  case ACPI_TYPE_FIELD_UNIT: return aml_field_write(o, v, f->w->scratch);
  case ACPI_TYPE_BUFFER_FIELD: {
    // Strings and buffers are handed over as bytes; other values go through an integer first. The
    // second and third arguments of aml_bfield_write carry one or the other.
    if (v->type == ACPI_TYPE_BUFFER || v->type == ACPI_TYPE_STRING) return aml_bfield_write(o, 0, v);
    u64 x;
    s = aml_to_integer(v, &x);
    return s ? s : aml_bfield_write(o, x, nullptr);
  }
  case ACPI_TYPE_INTEGER: {
    u64 x;
    s = aml_to_integer(v, &x);
    // Written in place, so every node that shares this object sees the new value, as the two names
    // of an Alias do.
    if (!s) o->integer = x & mask(f);
    return s;
  }
  case ACPI_TYPE_STRING:
  case ACPI_TYPE_BUFFER: {
    struct aml_object *c;
    s = o->type == ACPI_TYPE_STRING ? to_string_implicit(f, v, &c) : to_buffer(f, v, &c);
    if (s) return s;
    // The object stays (buffer fields point at it); its bytes change.
    if (c->refs == 1) {
      kfree(o->buf.data);
      o->buf = c->buf;
      // The pointer is cleared before c is released, otherwise the bytes now owned by o would be
      // freed with it.
      c->buf.data = nullptr;
      c->buf.len = 0;
      aml_put(c);
    } else {
      struct aml_object *d = o->type == ACPI_TYPE_STRING ? aml_string((const char *)c->buf.data, c->buf.len)
                                                         : aml_buffer(c->buf.len, c->buf.data);
      aml_put(c);
      if (!d) return AE_NO_MEMORY;
      // Freed only after the duplicate exists. This order also covers storing an object into
      // itself, where the old bytes are the source.
      kfree(o->buf.data);
      o->buf = d->buf;
      d->buf.data = nullptr;
      aml_put(d);
    }
    return AE_OK;
  }
  // A package is not converted into: the node gets a copy of the new value whatever its type, and
  // references to elements of the old package go on holding that package.
  case ACPI_TYPE_PACKAGE: {
    struct aml_object *c = aml_copy(v, 0);
    if (!c) return AE_NO_MEMORY;
    aml_ns_attach(n, c);
    return AE_OK;
  }
  default: return AE_AML_OPERAND_TYPE;
  }
}

// Writes through a reference that is either a node or an index; callers have tested the type.
// Reaching a node this way converts exactly as a store by name would.
acpi_status store_ref(struct frame *f, struct aml_object *r, struct aml_object *v) {
  if (r->type == AML_REF_NODE) return store_node(f, r->ref.node, v);
  struct aml_object *t = r->index.target;
  if (t->type == ACPI_TYPE_PACKAGE) {
    if (r->index.index >= t->pkg.count) return AE_AML_PACKAGE_LIMIT;
    struct aml_object *c = aml_copy(v, 0);
    if (!c) return AE_NO_MEMORY;
    // The old element is released after the copy is made, because v may be that element or be
    // reached through it.
    aml_put(t->pkg.elem[r->index.index]);
    t->pkg.elem[r->index.index] = c;
    return AE_OK;
  }
  if (r->index.index >= t->buf.len) return AE_AML_BUFFER_LIMIT;
  u64 x;
  acpi_status s = aml_to_integer(v, &x);
  // Only the low byte is kept, so storing 0x1234 into a buffer or string element writes 0x34.
  if (!s) t->buf.data[r->index.index] = (u8)x;
  return s;
}

// Values stored into the Debug object, printed when acpi.aml_debug_output is set.
static void aml_debug_print(struct aml_object *v) {
  // Storing to Debug succeeds whether or not the output is enabled, so byte code behaves the same
  // with it on or off.
  if (!acpi_gbl_enable_aml_debug_object || !v) return;
  switch (v->type) {
  case ACPI_TYPE_INTEGER: pr_info("[ACPI Debug]  Integer 0x%016llX\n", (unsigned long long)v->integer); break;
  case ACPI_TYPE_STRING: pr_info("[ACPI Debug]  String [0x%02X] \"%.*s\"\n", v->buf.len, (int)v->buf.len, (const char *)v->buf.data); break;
  case ACPI_TYPE_BUFFER: pr_info("[ACPI Debug]  Buffer [0x%02X]\n", v->buf.len); break;
  case ACPI_TYPE_PACKAGE: pr_info("[ACPI Debug]  Package [0x%02X Elements]\n", v->pkg.count); break;
  default: pr_info("[ACPI Debug]  Object type 0x%x\n", v->type); break;
  }
}

// Writes v to a parsed target. v stays with the caller, which commonly returns the same object as
// the result of the operator.
acpi_status store(struct frame *f, struct target *t, struct aml_object *v) {
  switch (t->kind) {
  case T_NONE: return AE_OK;
  case T_DEBUG: aml_debug_print(v); return AE_OK;
  case T_LOCAL: {
    struct aml_object *c = aml_copy(v, 0);
    if (!c) return AE_NO_MEMORY;
    // Released after the copy, since v may be the object this Local already holds. A Local that
    // holds a reference is simply overwritten; unlike an Arg it is not written through.
    aml_put(f->locals[t->idx]);
    f->locals[t->idx] = c;
    return AE_OK;
  }
  case T_ARG: {
    struct aml_object *a = f->args[t->idx];
    // An argument passed by reference is written through to what it refers to, so the caller's
    // object changes. An ordinary argument is replaced in this frame only.
    if (a && (a->type == AML_REF_NODE || a->type == AML_REF_INDEX)) return store_ref(f, a, v);
    struct aml_object *c = aml_copy(v, 0);
    if (!c) return AE_NO_MEMORY;
    aml_put(a);
    f->args[t->idx] = c;
    return AE_OK;
  }
  case T_NODE: return store_node(f, t->node, v);
  case T_REF: return store_ref(f, t->ref, v);
  }
  return AE_AML_OPERAND_TYPE;
}

// The current value of a target (Increment, Decrement).
acpi_status load_target(struct frame *f, struct target *t, struct aml_object **out) {
  struct aml_object *o = nullptr;
  switch (t->kind) {
  case T_LOCAL: o = f->locals[t->idx]; break;
  case T_ARG: o = f->args[t->idx]; break;
  case T_NODE: return node_value(f->w, t->node, out);
  case T_REF: return deref(f->w, t->ref, out);
  default: return AE_AML_OPERAND_TYPE;
  }
  if (!o) return AE_AML_NO_OPERAND;
  // Increment and Decrement work on the value behind a reference held in a Local or Arg. store
  // later writes through an Arg but replaces a Local with the number.
  if (o->type == AML_REF_NODE || o->type == AML_REF_INDEX) return deref(f->w, o, out);
  *out = aml_get(o);
  return AE_OK;
}

// ---- conversions ------------------------------------------------------------------

acpi_status to_buffer(struct frame *f, struct aml_object *v, struct aml_object **out) {
  // Returns an extra reference when no conversion is needed, so the result may be shared with v
  // and must not be changed in place.
  if (v->type == ACPI_TYPE_BUFFER) {
    *out = aml_get(v);
    return AE_OK;
  }
  if (v->type == ACPI_TYPE_STRING) {
    *out = aml_buffer(v->buf.len + (v->buf.len ? 1 : 0), v->buf.data);
    return *out ? AE_OK : AE_NO_MEMORY;
  }
  u64 x;
  acpi_status s = aml_to_integer(v, &x);
  if (s) return s;
  *out = aml_buffer(f->int_width / 8, &x);
  return *out ? AE_OK : AE_NO_MEMORY;
}

void hex_digits(char *q, u64 x, u32 digits) {
  static const char hx[] = "0123456789ABCDEF";
  // Highest digit first, with leading zeros kept. For x = 0x2f and two digits the shifts are 4 and
  // 0, giving 2 and F. No terminator is written, so callers pass the length on.
  for (u32 i = 0; i < digits; i++) q[i] = hx[(x >> (4 * (digits - 1 - i))) & 0xf];
}

acpi_status to_string_implicit(struct frame *f, struct aml_object *v, struct aml_object **out) {
  // As in to_buffer, a value that already has the type comes back as an extra reference and not as
  // a copy.
  if (v->type == ACPI_TYPE_STRING) {
    *out = aml_get(v);
    return AE_OK;
  }
  if (v->type == ACPI_TYPE_BUFFER) {
    // Bytes as "XX XX ..." hexadecimal pairs.
    u32 n = v->buf.len;
    if (n * 3 > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
    char *t = (char *)kmalloc(n * 3 + 1, GFP_KERNEL);
    if (!t) return AE_NO_MEMORY;
    u32 q = 0;
    for (u32 i = 0; i < n; i++) {
      if (i) t[q++] = ',';
      t[q++] = '0';
      t[q++] = 'x';
      hex_digits(t + q, v->buf.data[i], 2);
      q += 2;
      if (q + 5 > n * 3 + 1) break;
    }
    *out = aml_string(t, q);
    kfree(t);
    return *out ? AE_OK : AE_NO_MEMORY;
  }
  u64 x;
  acpi_status s = aml_to_integer(v, &x);
  if (s) return s;
  char t[16];
  // Four bits per digit, so 0x1a becomes 0000001A in a 32-bit frame and 16 digits in a 64-bit one.
  // That exactly fills t, which holds no terminator.
  u32 d = f->int_width / 4;
  hex_digits(t, x, d);
  *out = aml_string(t, d);
  return *out ? AE_OK : AE_NO_MEMORY;
}

// Compares two operands the way LEqual, LLess and LGreater do: -1, 0, 1.
acpi_status compare(struct frame *f, struct aml_object *a, struct aml_object *b, int *res) {
  // The first operand decides how both are compared: b is converted to the type of a, so swapping
  // the operands can change the conversion used.
  if (a->type == ACPI_TYPE_STRING || a->type == ACPI_TYPE_BUFFER) {
    struct aml_object *c;
    acpi_status s = a->type == ACPI_TYPE_STRING ? to_string_implicit(f, b, &c) : to_buffer(f, b, &c);
    if (s) return s;
    u32 n = a->buf.len < c->buf.len ? a->buf.len : c->buf.len;
    int r = memcmp(a->buf.data, c->buf.data, n);
    // With an equal common part the shorter one is the smaller: AB compares below ABC.
    if (!r) r = a->buf.len < c->buf.len ? -1 : a->buf.len > c->buf.len ? 1 : 0;
    aml_put(c);
    *res = r < 0 ? -1 : r > 0;
    return AE_OK;
  }
  u64 x, y;
  acpi_status s = aml_to_integer(a, &x);
  if (!s) s = aml_to_integer(b, &y);
  if (s) return s;
  *res = x < y ? -1 : x > y;
  return AE_OK;
}

// Builds integer results and cuts them to the frame's width, which lets operators compute in plain
// 64-bit arithmetic.
acpi_status result(struct frame *f, u64 v, struct aml_object **out) {
  *out = aml_int(v & mask(f));
  return *out ? AE_OK : AE_NO_MEMORY;
}

// Evaluates a binary integer operator with its target.
acpi_status binary(struct frame *f, u8 op, struct aml_object **out) {
  u64 a, b;
  // Both operands are evaluated before the target is parsed, because that is their order in the
  // byte code; p must pass them in turn.
  acpi_status s = int_arg(f, &a);
  if (!s) s = int_arg(f, &b);
  if (s) return s;
  u64 r = 0;
  switch (op) {
  case 0x72: r = a + b; break;
  case 0x74: r = a - b; break;
  case 0x77: r = a * b; break;
  // A shift by 64 or more is undefined in C++, so it is handled apart. In a 32-bit frame a left
  // shift by 32 to 63 also ends as zero, through the mask in result.
  case 0x79: r = b >= 64 ? 0 : a << b; break;
  // Masked before the shift: masking afterwards would let bits above the width slide down into the
  // visible part.
  case 0x7a: r = b >= 64 ? 0 : (a & mask(f)) >> b; break;
  case 0x7b: r = a & b; break;
  case 0x7c: r = ~(a & b); break;
  case 0x7d: r = a | b; break;
  case 0x7e: r = ~(a | b); break;
  case 0x7f: r = a ^ b; break;
  case 0x85:
    if (!b) return AE_AML_DIVIDE_BY_ZERO;
    r = a % b;
    break;
  }
  struct target t;
  s = parse_target(f, &t);
  if (s) return s;
  // The masked result is both stored and returned. If the store fails, *out stays set and expr
  // releases it.
  s = result(f, r, out);
  if (!s) s = store(f, &t, *out);
  put_target(&t);
  return s;
}

acpi_status concat(struct frame *f, struct aml_object **out) {
  struct aml_object *a, *b, *c = nullptr;
  acpi_status s = expr(f, &a);
  if (s) return s;
  s = expr(f, &b);
  if (s) {
    aml_put(a);
    return s;
  }
  struct aml_object *ca = nullptr, *cb = nullptr;
  // The first operand fixes the type of the result. A string takes b in its string form; anything
  // else turns both into buffers, so two integers in a 32-bit frame give 8 bytes.
  if (a->type == ACPI_TYPE_STRING) {
    ca = aml_get(a);
    s = to_string_implicit(f, b, &cb);
  } else {
    s = to_buffer(f, a, &ca);
    if (!s) s = to_buffer(f, b, &cb);
  }
  if (!s) {
    u32 n = ca->buf.len + cb->buf.len;
    if (n > AML_MAX_BUFFER) {
      s = AE_AML_BUFFER_LIMIT;
    } else {
      c = ca->type == ACPI_TYPE_STRING ? aml_string(nullptr, n) : aml_buffer(n, nullptr);
      if (!c) {
        s = AE_NO_MEMORY;
      } else {
        memcpy(c->buf.data, ca->buf.data, ca->buf.len);
        memcpy(c->buf.data + ca->buf.len, cb->buf.data, cb->buf.len);
      }
    }
  }
  // The converted forms are references of their own, even when they are the same object as a or b,
  // so they are released separately.
  aml_put(ca);
  aml_put(cb);
  aml_put(a);
  aml_put(b);
  if (s) return s;
  struct target t;
  s = parse_target(f, &t);
  if (!s) s = store(f, &t, c);
  put_target(&t);
  if (s) {
    aml_put(c);
    return s;
  }
  *out = c;
  return AE_OK;
}

// ---- data objects ---------------------------------------------------------------

acpi_status buffer_op(struct frame *f, struct aml_object **out) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  const u8 *save = f->end;
  // Narrowed so that the size expression cannot run past the buffer's own package; what is left
  // between p and end afterwards is the initial data.
  f->end = end;
  u64 size;
  s = int_arg(f, &size);
  f->end = save;
  if (s) return s;
  u32 init = (u32)(end - f->p);
  // Compared while still 64 bits wide, because the cast on the next line would let a huge size
  // pass as a small one.
  if (size > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
  // The larger of the declared size and the data counts: size 8 with 3 bytes gives an 8-byte
  // buffer, size 2 with 5 bytes gives 5.
  u32 n = (u32)size > init ? (u32)size : init;
  struct aml_object *b = aml_buffer(n, nullptr);
  if (!b) return AE_NO_MEMORY;
  memcpy(b->buf.data, f->p, init);
  f->p = end;
  *out = b;
  return AE_OK;
}

// The two package forms differ only in the count: one byte, or with var an integer expression.
// Elements are read until the package ends, not until the count is reached.
acpi_status package_op(struct frame *f, bool var, struct aml_object **out) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  const u8 *save = f->end;
  f->end = end;
  u64 count;
  if (var) {
    s = int_arg(f, &count);
  } else if (f->p < end) {
    count = *f->p++;
  } else {
    s = AE_AML_BAD_LENGTH;
  }
  struct aml_object *p = nullptr;
  if (!s && count > AML_MAX_PACKAGE) s = AE_AML_PACKAGE_LIMIT;
  if (!s && !(p = aml_package((u32)count))) s = AE_NO_MEMORY;
  for (u32 i = 0; !s && f->p < end; i++) {
    struct aml_object *e = nullptr;
    // A name in a package is not evaluated. It becomes a reference to the node, or its path as
    // text if nothing of that name exists yet, which deref_of looks up later. Packages can thus
    // mention objects defined further down.
    if (name_start(*f->p)) {
      struct name nm;
      struct acpi_namespace_node *n;
      s = parse_name(f, &nm);
      if (s) break;
      if (resolve(f, &nm, &n) == AE_OK) {
        e = aml_alloc(AML_REF_NODE);
        if (e) {
          e->ref.node = n;
          n->flags |= 1;
        }
      } else if ((e = aml_alloc(AML_REF_NAME))) {
        e->name.scope = f->scope;
        // The scope is needed for the later lookup of the text, so it is flagged like a referenced
        // node.
        f->scope->flags |= 1;
        e->name.path = name_text(&nm);
        if (!e->name.path) {
          aml_put(e);
          e = nullptr;
        }
      }
      if (!e) s = AE_NO_MEMORY;
    } else {
      s = expr(f, &e);
    }
    if (s) break;
    // Initialisers beyond the count are still parsed, to keep p in step, and then dropped. When
    // there are fewer than the count, the remaining slots stay null.
    if (i < p->pkg.count)
      p->pkg.elem[i] = e;
    else
      aml_put(e);
  }
  f->end = save;
  // p is set to the end of the package on failure as well as on success.
  f->p = end;
  if (s) {
    aml_put(p);
    return s;
  }
  *out = p;
  return AE_OK;
}

// ---- named objects --------------------------------------------------------------

acpi_status attach_new(struct frame *f, const struct name *nm, struct aml_object *o) {
  // Takes over the caller's reference to o whatever the outcome, and turns a null o into
  // AE_NO_MEMORY, so callers can pass the result of an allocation straight in.
  if (!o) return AE_NO_MEMORY;
  struct acpi_namespace_node *n;
  acpi_status s = create(f, nm, o->type, &n);
  if (s) {
    aml_put(o);
    return s;
  }
  aml_ns_attach(n, o);
  return AE_OK;
}

// Scope, Device, Processor, PowerResource, ThermalZone: a body of terms
// run in the object's scope.
acpi_status scope_op(struct frame *f, u8 kind) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  const u8 *save = f->end;
  f->end = end;
  struct name nm;
  s = parse_name(f, &nm);
  struct acpi_namespace_node *n = nullptr;
  // ACPI_TYPE_ANY stands for Scope, which must name something that exists. The other kinds create
  // their node.
  if (!s && kind == ACPI_TYPE_ANY) {
    s = resolve(f, &nm, &n);
  } else if (!s) {
    struct aml_object *o = nullptr;
    if (kind == ACPI_TYPE_PROCESSOR) {
      // The fixed bytes after the name, six here and three for a power resource, are checked
      // together before they are read.
      if ((u32)(end - f->p) < 6) s = AE_AML_BAD_LENGTH;
      else if ((o = aml_alloc(ACPI_TYPE_PROCESSOR))) {
        o->processor.id = f->p[0];
        o->processor.pblk = rd32(f->p + 1);
        o->processor.pblk_len = f->p[5];
        f->p += 6;
      }
    } else if (kind == ACPI_TYPE_POWER) {
      if ((u32)(end - f->p) < 3) s = AE_AML_BAD_LENGTH;
      else if ((o = aml_alloc(ACPI_TYPE_POWER))) {
        o->power.level = f->p[0];
        o->power.order = (u32)f->p[1] | (u32)f->p[2] << 8;
        f->p += 3;
      }
    }
    if (!s) s = create(f, &nm, kind, &n);
    // Attaching hands o over to the node, so the local pointer is cleared and the put below
    // releases an object only when create failed.
    if (!s && o) {
      aml_ns_attach(n, o);
      o = nullptr;
    }
    aml_put(o);
  }
  if (!s) {
    struct acpi_namespace_node *outer = f->scope;
    // Names in the body are created and looked up relative to the new node. The outer scope comes
    // back even when the body fails.
    f->scope = n;
    s = term_list(f, end);
    f->scope = outer;
  }
  f->end = save;
  f->p = end;
  return s;
}

// Defines the method without looking at its body. Errors in the body therefore show up when it is
// run, not when the block is loaded.
acpi_status method_op(struct frame *f) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  const u8 *save = f->end;
  f->end = end;
  struct name nm;
  s = parse_name(f, &nm);
  f->end = save;
  if (s) return s;
  if (f->p >= end) return AE_AML_BAD_LENGTH;
  struct aml_object *o = aml_alloc(ACPI_TYPE_METHOD);
  if (o) {
    o->method.flags = *f->p++;
    // Points into the loaded block and is not a copy, so the byte code has to stay in memory as
    // long as the method can be called.
    o->method.start = f->p;
    o->method.len = (u32)(end - f->p);
    // Remembered here because the caller of the method may come from a block with another integer
    // width.
    o->method.int_width = f->int_width;
  }
  f->p = end;
  return attach_new(f, &nm, o);
}

acpi_status region_op(struct frame *f) {
  struct name nm;
  acpi_status s = parse_name(f, &nm);
  if (s) return s;
  if (f->p >= f->end) return AE_AML_BAD_LENGTH;
  u8 space = *f->p++;
  u64 off, len;
  // Offset and length are expressions, worked out once when the region is defined; later changes
  // to the objects they used do not move it.
  s = int_arg(f, &off);
  if (!s) s = int_arg(f, &len);
  if (s) return s;
  struct aml_object *o = aml_alloc(ACPI_TYPE_REGION);
  struct acpi_namespace_node *n;
  if (!o) return AE_NO_MEMORY;
  o->region.space = space;
  o->region.offset = off;
  o->region.length = len;
  s = create(f, &nm, ACPI_TYPE_REGION, &n);
  if (s) {
    aml_put(o);
    return s;
  }
  // Set after create, since the node does not exist before. The object and its node then point at
  // each other.
  o->region.node = n;
  aml_ns_attach(n, o);
  return AE_OK;
}

// Field, IndexField and BankField: a list of named units over a region.
acpi_status field_op(struct frame *f, u8 kind) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  const u8 *save = f->end;
  f->end = end;
  struct name a, b;
  struct acpi_namespace_node *na = nullptr, *nb = nullptr;
  u64 bank_value = 0;
  s = parse_name(f, &a);
  if (!s) s = resolve(f, &a, &na);
  // kind 0 names a region; kind 1 names a region and a field unit and then gives a bank value;
  // kind 2 names two field units. The first case therefore reads one name and the others two.
  if (!s && kind) {
    s = parse_name(f, &b);
    if (!s) s = resolve(f, &b, &nb);
  }
  if (!s && kind == 1) s = int_arg(f, &bank_value);
  if (!s && f->p >= end) s = AE_AML_BAD_LENGTH;
  if (!s) {
    bool ok = kind == 2 ? (na->object && na->object->type == ACPI_TYPE_FIELD_UNIT && nb->object &&
                           nb->object->type == ACPI_TYPE_FIELD_UNIT)
                        : (na->object && na->object->type == ACPI_TYPE_REGION &&
                           (kind == 0 || (nb->object && nb->object->type == ACPI_TYPE_FIELD_UNIT)));
    if (!ok) s = AE_AML_OPERAND_TYPE;
  }
  if (s) {
    f->end = save;
    f->p = end;
    return s;
  }
  // The access type is in bits 0-3, the lock rule in bit 4 and the update rule in bits 5-6: 0x35
  // means access 5, locked, update 1. An AccessAs entry replaces only the access type for the
  // units after it.
  u8 flags = *f->p++;
  u8 access = flags & 0xf;
  u8 attrib = 0, access_length = 0;
  // Running position in bits from the start of the region. An unnamed gap of 8 bits followed by a
  // 3-bit unit puts that unit at 8 and the next one at 11.
  u32 bit = 0;
  struct aml_object *conn = nullptr;
  // Counts bits since the last Connection, not since the start of the region, and is stored as
  // each unit's pin_index.
  u32 conn_bit = 0;
  while (!s && f->p < end) {
    u8 c = *f->p;
    u32 width;
    if (c == 0x00) {
      f->p++;
      s = encoded_value(f, &width);
      // Written as a subtraction so that the test itself cannot overflow; bit stays at or below
      // 0x7fffffff.
      if (!s && width > 0x7fffffffu - bit) s = AE_AML_REGION_LIMIT;
      if (!s) {
        bit += width;
        conn_bit += width;
      }
    } else if (c == 0x01 || c == 0x03) {
      u32 n = c == 0x01 ? 3 : 4;
      if ((u32)(end - f->p) < n) {
        s = AE_AML_BAD_LENGTH;
        break;
      }
      // AccessAs: the access type, and the attribute the units after it
      // are reached with (bits 6-7 of the type byte pick the byte-count
      // attributes, their count in the next byte; the extended form has
      // the attribute and its count in bytes of their own).
      access = f->p[1] & 0xf;
      if (c == 0x03) {
        attrib = f->p[2];
        access_length = f->p[3];
      } else if (f->p[1] >> 6) {
        // Entry 0 is a filler, because the branch is taken only for a non-zero index from 1 to 3.
        static const u8 counted[] = {0, ACPI_GSB_ATTRIB_MULTIBYTE, ACPI_GSB_ATTRIB_RAW_BYTES,
                                     ACPI_GSB_ATTRIB_RAW_PROCESS};
        attrib = counted[f->p[1] >> 6];
        access_length = f->p[2];
      } else {
        attrib = f->p[2];
        access_length = 0;
      }
      f->p += n;
    } else if (lead_char(c)) {
      if ((u32)(end - f->p) < 4) {
        s = AE_AML_BAD_NAME;
        break;
      }
      struct name nm = {false, 0, 1, f->p};
      for (int i = 1; i < 4; i++)
        if (!name_char(f->p[i])) s = AE_AML_BAD_NAME;
      f->p += 4;
      // The width follows the four name characters in the same variable-length form as the gaps.
      if (!s) s = encoded_value(f, &width);
      if (!s && (width > 0x7fffffffu - bit || !width)) s = width ? AE_AML_REGION_LIMIT : AE_OK;
      // A named unit of zero width creates nothing and moves nothing. On an error, continue brings
      // the loop to its own test of s, which ends it.
      if (s || !width) continue;
      // Checked per unit and not once at the top, since an AccessAs entry can change the value
      // halfway through the list.
      if (access > 5) {
        s = AE_AML_OPERAND_VALUE;
        break;
      }
      struct aml_object *o = aml_alloc(ACPI_TYPE_FIELD_UNIT);
      if (!o) {
        s = AE_NO_MEMORY;
        break;
      }
      o->field.kind = kind;
      o->field.access = access;
      o->field.lock = (flags >> 4) & 1;
      o->field.update = (flags >> 5) & 3;
      o->field.bit_offset = bit;
      o->field.bit_width = width;
      o->field.bank_value = bank_value;
      // Each unit takes its own reference to the connection, so replacing conn for later units
      // does not affect the earlier ones.
      o->field.conn = aml_get(conn);
      o->field.pin_index = conn_bit;
      o->field.attrib = attrib;
      o->field.access_length = access_length;
      if (kind == 2) {
        // For kind 2 the first name is the index unit and the second the data unit. For the others
        // the first is the region, and other is the bank unit or null.
        o->field.other = na;
        o->field.data = nb;
      } else {
        o->field.region = na;
        o->field.other = nb;
      }
      s = attach_new(f, &nm, o);
      bit += width;
      conn_bit += width;
    } else if (c == 0x02) {
      // Connection: a resource template, inline or a named buffer, for
      // the units that follow.
      f->p++;
      struct aml_object *buf = nullptr;
      // 0x11 is the opcode that expr_inner gives to buffer_op, so an inline template is built like
      // an ordinary buffer. Anything else must be the name of an existing buffer.
      if (f->p < end && *f->p == 0x11) {
        s = expr(f, &buf);
      } else {
        struct name cn;
        struct acpi_namespace_node *cnode = nullptr;
        s = parse_name(f, &cn);
        if (!s) s = resolve(f, &cn, &cnode);
        if (!s) buf = aml_get(cnode->object);
      }
      if (!s && (!buf || buf->type != ACPI_TYPE_BUFFER)) s = AE_AML_OPERAND_TYPE;
      if (s) {
        aml_put(buf);
        break;
      }
      aml_put(conn);
      conn = buf;
      conn_bit = 0;
    } else {
      s = AE_AML_BAD_OPCODE;
    }
  }
  // Drops this function's reference; the units keep theirs.
  aml_put(conn);
  f->end = save;
  f->p = end;
  return s;
}

acpi_status create_field_op(struct frame *f, u8 op) {
  struct aml_object *src;
  acpi_status s = expr(f, &src);
  if (s) return s;
  u64 index, bits = 0;
  s = int_arg(f, &index);
  // Only this form has a width operand. The others have a fixed width, filled in below.
  if (!s && op == 0x13) s = int_arg(f, &bits);
  struct name nm;
  if (!s) s = parse_name(f, &nm);
  if (!s && src->type != ACPI_TYPE_BUFFER) s = AE_AML_OPERAND_TYPE;
  if (s) {
    aml_put(src);
    return s;
  }
  // Most forms count the index in bytes; 0x8d and 0x13 already give it in bits. With 0x8a and
  // index 4 the field covers bits 32 to 63, so the buffer needs at least 8 bytes.
  u64 bit_off = index * 8;
  switch (op) {
  case 0x8a: bits = 32; break;
  case 0x8b: bits = 16; break;
  case 0x8c: bits = 8; break;
  case 0x8d: bits = 1; bit_off = index; break;
  case 0x8f: bits = 64; break;
  case 0x13: bit_off = index; break;
  }
  // The limits on index and bits come with the range test because together they keep both values
  // within 32 bits for the casts below.
  if (!bits || index > 0x7ffffff || bits > 0x7ffffff || bit_off + bits > (u64)src->buf.len * 8) {
    aml_put(src);
    return AE_AML_BUFFER_LIMIT;
  }
  struct aml_object *o = aml_alloc(ACPI_TYPE_BUFFER_FIELD);
  if (!o) {
    aml_put(src);
    return AE_NO_MEMORY;
  }
  // The reference to src moves into the field, which keeps the buffer object alive. store_node
  // changes a buffer's bytes in place so that such fields see the new contents.
  o->bfield.buffer = src;
  o->bfield.bit_offset = (u32)bit_off;
  o->bfield.bit_width = (u32)bits;
  return attach_new(f, &nm, o);
}

// ---- control ---------------------------------------------------------------------

acpi_status if_op(struct frame *f) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  const u8 *save = f->end;
  f->end = end;
  u64 pred;
  s = int_arg(f, &pred);
  if (!s && pred) s = term_list(f, end);
  f->end = save;
  // After Break, Continue or Return p is left where it is: the enclosing lists stop on flow, and
  // while_op or the end of the frame decides where to go on.
  if (s || f->flow) return s;
  f->p = end;
  // The Else is taken here together with its If, also when the If ran, so that term_list does not
  // meet it as a term of its own.
  if (f->p < f->end && *f->p == 0xa1) {
    f->p++;
    const u8 *else_end;
    s = pkg_length(f, &else_end);
    if (s) return s;
    if (!pred) {
      f->end = else_end;
      s = term_list(f, else_end);
      f->end = save;
    }
    if (!f->flow) f->p = else_end;
  }
  return s;
}

acpi_status while_op(struct frame *f) {
  const u8 *end;
  acpi_status s = pkg_length(f, &end);
  if (s) return s;
  // The predicate is evaluated afresh on each pass, so its position is kept and p goes back to it.
  const u8 *save = f->end, *pred_at = f->p;
  unsigned long start = jiffies;
  f->end = end;
  for (u32 iter = 0;; iter++) {
    // Both a count and a time limit, since a few slow passes with delays can take as long as many
    // quick ones. The signed difference keeps working when jiffies wraps.
    if (iter >= AML_MAX_LOOP || (long)(jiffies - start) > 30 * HZ) {
      s = AE_AML_LOOP_TIMEOUT;
      break;
    }
    f->p = pred_at;
    u64 pred;
    s = int_arg(f, &pred);
    if (s || !pred) break;
    s = term_list(f, end);
    if (s) break;
    // Break and Continue are used up by the innermost loop. Return is left standing, so the
    // enclosing lists stop as well.
    if (f->flow == FLOW_BREAK) {
      f->flow = FLOW_NORMAL;
      break;
    }
    if (f->flow == FLOW_CONTINUE) f->flow = FLOW_NORMAL;
    if (f->flow == FLOW_RETURN) break;
  }
  f->end = save;
  if (!f->flow) f->p = end;
  return s;
}

acpi_status notify_op(struct frame *f) {
  struct target t;
  acpi_status s = parse_target(f, &t);
  if (s) return s;
  u64 v;
  s = int_arg(f, &v);
  // The target may be a name or a reference to a node; a reference into a package or buffer has no
  // node and is refused.
  struct acpi_namespace_node *n = t.kind == T_NODE ? t.node : t.kind == T_REF && t.ref->type == AML_REF_NODE ? t.ref->ref.node : nullptr;
  if (!s && !n) s = AE_AML_OPERAND_TYPE;
  if (!s && aml_notify_hook && !f->w->scratch) aml_notify_hook(n, (u32)v);
  put_target(&t);
  return s;
}

// Gives the node behind a target, or null for Locals, Args, Debug, index references and no target.
// The result is borrowed and is not released by the caller.
struct acpi_namespace_node *target_node(struct target *t) {
  if (t->kind == T_NODE) return t->node;
  if (t->kind == T_REF && t->ref->type == AML_REF_NODE) return t->ref->ref.node;
  return nullptr;
}

acpi_status mutex_op(struct frame *f, bool acquire, struct aml_object **out) {
  struct target t;
  acpi_status s = parse_target(f, &t);
  if (s) return s;
  struct acpi_namespace_node *n = target_node(&t);
  put_target(&t);
  if (!n || !n->object || n->object->type != ACPI_TYPE_MUTEX) return AE_AML_OPERAND_TYPE;
  if (acquire) {
    if ((u32)(f->end - f->p) < 2) return AE_AML_BAD_LENGTH;
    f->p += 2;  // timeout: one interpreter runs at a time, so it never waits
    // held is a nesting count. Refusing at 0xffff keeps it from going past the value a 16-bit
    // counter could hold.
    if (n->object->mutex.held == 0xffff) return AE_LIMIT;
    n->object->mutex.held++;
    return result(f, 0, out);
  }
  // A release without a matching acquire is an error, so the count cannot fall below zero.
  if (!n->object->mutex.held) return AE_NOT_ACQUIRED;
  n->object->mutex.held--;
  return AE_OK;
}

// Match (package, op, value, op, value, start): index of the first element
// for which both comparisons hold, or Ones.
bool match_one(struct frame *f, u8 op, struct aml_object *e, struct aml_object *v) {
  // Operator 0 matches whatever the element is, so a search with one condition gives 0 for the
  // other.
  if (op == 0) return true;
  int r;
  // An element that cannot be compared with v counts as no match, and the search goes on.
  if (compare(f, e, v, &r)) return false;
  switch (op) {
  case 1: return r == 0;
  case 2: return r <= 0;
  case 3: return r < 0;
  case 4: return r >= 0;
  case 5: return r > 0;
  }
  return false;
}

acpi_status match_op(struct frame *f, struct aml_object **out) {
  struct aml_object *pkg = nullptr, *v1 = nullptr, *v2 = nullptr;
  u8 op1 = 0, op2 = 0;
  u64 start = 0;
  acpi_status s = expr(f, &pkg);
  if (!s && f->p < f->end) op1 = *f->p++;
  else if (!s) s = AE_AML_BAD_LENGTH;
  if (!s) s = expr(f, &v1);
  if (!s && f->p < f->end) op2 = *f->p++;
  else if (!s) s = AE_AML_BAD_LENGTH;
  if (!s) s = expr(f, &v2);
  if (!s) s = int_arg(f, &start);
  if (!s && (pkg->type != ACPI_TYPE_PACKAGE || op1 > 5 || op2 > 5)) s = AE_AML_OPERAND_TYPE;
  // All ones is the answer for no match; result cuts it to the frame's width.
  u64 found = ~0ull;
  for (u64 i = start; !s && i < pkg->pkg.count; i++) {
    struct aml_object *e = pkg->pkg.elem[i];
    // Empty slots and elements of other types than integer, string or buffer are skipped and still
    // count towards the index.
    if (!e || e->type > ACPI_TYPE_BUFFER) continue;
    if (match_one(f, op1, e, v1) && match_one(f, op2, e, v2)) {
      found = i;
      break;
    }
  }
  aml_put(pkg);
  aml_put(v1);
  aml_put(v2);
  return s ? s : result(f, found, out);
}

acpi_status index_op(struct frame *f, struct aml_object **out) {
  struct aml_object *src;
  acpi_status s = expr(f, &src);
  if (s) return s;
  // Indexing through a reference works on the object behind it. The reference is released after
  // that object has been fetched.
  if (src->type == AML_REF_NODE || src->type == AML_REF_INDEX) {
    struct aml_object *d;
    s = deref(f->w, src, &d);
    aml_put(src);
    if (s) return s;
    src = d;
  }
  u64 i;
  s = int_arg(f, &i);
  if (!s && src->type != ACPI_TYPE_PACKAGE && src->type != ACPI_TYPE_BUFFER && src->type != ACPI_TYPE_STRING)
    s = AE_AML_OPERAND_TYPE;
  if (!s) {
    u32 lim = src->type == ACPI_TYPE_PACKAGE ? src->pkg.count : src->buf.len;
    if (i >= lim) s = src->type == ACPI_TYPE_PACKAGE ? AE_AML_PACKAGE_LIMIT : AE_AML_BUFFER_LIMIT;
  }
  struct aml_object *r = nullptr;
  if (!s && !(r = aml_alloc(AML_REF_INDEX))) s = AE_NO_MEMORY;
  if (s) {
    aml_put(src);
    return s;
  }
  // The reference takes over src, so a package or buffer that came from a temporary value stays
  // alive as long as the index does.
  r->index.target = src;
  r->index.index = (u32)i;
  struct target t;
  s = parse_target(f, &t);
  if (!s) s = store(f, &t, r);
  put_target(&t);
  if (s) {
    aml_put(r);
    return s;
  }
  *out = r;
  return AE_OK;
}

// A SuperName that may not exist (CondRefOf): found or not, never an error.
acpi_status cond_ref_of(struct frame *f, struct aml_object **out) {
  struct acpi_namespace_node *n = nullptr;
  acpi_status s;
  bool found = false;
  if (f->p < f->end && name_start(*f->p)) {
    struct name nm;
    s = parse_name(f, &nm);
    if (s) return s;
    // A failed lookup is an ordinary answer here, whereas parse_target would turn it into an
    // error. That is why names are handled apart from the other forms.
    found = resolve(f, &nm, &n) == AE_OK;
  } else {
    struct target t;
    s = parse_target(f, &t);
    if (s) return s;
    n = target_node(&t);
    found = t.kind != T_NONE;
    put_target(&t);
  }
  struct target t;
  // The destination is parsed even when nothing was found: its bytes follow in the byte code and p
  // has to pass them.
  s = parse_target(f, &t);
  if (s) return s;
  if (found && n) {
    struct aml_object *r = aml_alloc(AML_REF_NODE);
    if (!r) s = AE_NO_MEMORY;
    else {
      r->ref.node = n;
      n->flags |= 1;
      s = store(f, &t, r);
      aml_put(r);
    }
  }
  put_target(&t);
  return s ? s : result(f, found ? ~0ull : 0, out);
}

acpi_status ref_of(struct frame *f, struct aml_object **out) {
  struct target t;
  acpi_status s = parse_target(f, &t);
  if (s) return s;
  // A target that is already a reference is handed on with its ownership, so put_target must not
  // be called for it.
  if (t.kind == T_REF) {
    *out = t.ref;
    return AE_OK;
  }
  struct acpi_namespace_node *n = target_node(&t);
  if (!n) return AE_SUPPORT;
  struct aml_object *r = aml_alloc(AML_REF_NODE);
  if (!r) return AE_NO_MEMORY;
  r->ref.node = n;
  n->flags |= 1;
  *out = r;
  return AE_OK;
}

u8 object_type_of(struct aml_object *o) {
  if (!o) return 0;
  if (o->type == AML_REF_NODE) return o->ref.node->type;
  // A reference to a buffer or string element counts as an integer, since reading it gives a byte.
  if (o->type == AML_REF_INDEX) return o->index.target->type == ACPI_TYPE_PACKAGE ? 0 : ACPI_TYPE_INTEGER;
  return o->type < AML_REF_NODE ? o->type : 0;
}

acpi_status object_type(struct frame *f, struct aml_object **out) {
  struct target t;
  acpi_status s = parse_target(f, &t);
  if (s) return s;
  u8 type = 0;
  switch (t.kind) {
  case T_LOCAL: type = object_type_of(f->locals[t.idx]); break;
  case T_ARG: type = object_type_of(f->args[t.idx]); break;
  // Asks the node for its type without reading the value, so a field unit is not accessed.
  case T_NODE: type = t.node->type; break;
  case T_REF: {
    struct aml_object *d;
    if (deref(f->w, t.ref, &d) == AE_OK) {
      type = object_type_of(d);
      aml_put(d);
    }
    break;
  }
  case T_DEBUG: type = ACPI_TYPE_DEBUG_OBJECT; break;
  }
  put_target(&t);
  return result(f, type, out);
}

// ToInteger: strings in decimal or with "0x" in hexadecimal.
acpi_status to_integer_explicit(struct frame *f, struct aml_object *v, u64 *x) {
  // Only strings are parsed here. Digits are taken up to the first character that does not fit the
  // base: 0x1F gives 31 and 12ab gives 12. A string without leading digits gives 0, not an error.
  if (v->type != ACPI_TYPE_STRING) return aml_to_integer(v, x);
  const char *p = (const char *)v->buf.data;
  u64 r = 0;
  u32 base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  for (; *p; p++) {
    u32 d;
    if (*p >= '0' && *p <= '9') d = (u32)(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f') d = (u32)(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F') d = (u32)(*p - 'A' + 10);
    else break;
    r = r * base + d;
  }
  *x = r & mask(f);
  return AE_OK;
}

// Conversions with a target: ToBuffer, ToDecimalString, ToHexString,
// ToInteger, FromBCD, ToBCD, Not, FindSetLeftBit, FindSetRightBit.
acpi_status convert_op(struct frame *f, u8 op, struct aml_object **out) {
  // The value is converted first, then the target is parsed and gets the converted object. 0x28
  // and 0x29 arrive through ext_expr, the rest through expr_inner.
  struct aml_object *v;
  acpi_status s = expr(f, &v);
  if (s) return s;
  struct aml_object *r = nullptr;
  u64 x = 0;
  switch (op) {
  case 0x96: s = to_buffer(f, v, &r); break;
  case 0x98: s = to_string_implicit(f, v, &r); break;
  case 0x97: {
    if (v->type == ACPI_TYPE_STRING) {
      r = aml_get(v);
      break;
    }
    s = aml_to_integer(v, &x);
    if (s) break;
    char t[24];
    int n = 0;
    char rev[24];
    // Digits come out lowest first and are turned round below. do-while makes zero give one digit,
    // and a 64-bit value has at most 20, which fits in 24.
    do {
      rev[n++] = (char)('0' + x % 10);
      x /= 10;
    } while (x);
    for (int i = 0; i < n; i++) t[i] = rev[n - 1 - i];
    r = aml_string(t, (u32)n);
    if (!r) s = AE_NO_MEMORY;
    break;
  }
  case 0x99:
    s = to_integer_explicit(f, v, &x);
    if (!s) s = result(f, x, &r);
    break;
  default: {
    s = aml_to_integer(v, &x);
    if (s) break;
    u64 y = 0;
    if (op == 0x80) {
      y = ~x;
    } else if (op == 0x81) {
      x &= mask(f);
      // Counts positions from 1, with 0 for no set bit: 0x10 has 59 leading zeros in 64 bits, so
      // the answer is 5. Zero is tested first because clzll and ctzll are undefined for it.
      y = x ? 64 - (u64)__builtin_clzll(x) : 0;
    } else if (op == 0x82) {
      y = x ? (u64)__builtin_ctzll(x) + 1 : 0;
    } else if (op == 0x28) {  // FromBCD
      // Each hexadecimal digit is taken as a decimal one, lowest first: 0x42 gives 2 * 1 + 4 * 10
      // = 42.
      for (u64 m = 1; x; x >>= 4, m *= 10) y += (x & 0xf) * m;
    } else if (op == 0x29) {  // ToBCD
      // The reverse: 42 gives 2, then 4 << 4, together 0x42. Stopping at 64 keeps the shift within
      // the type, so digits beyond the sixteenth are dropped.
      for (u32 sh = 0; x && sh < 64; x /= 10, sh += 4) y |= (x % 10) << sh;
    }
    s = result(f, y, &r);
  }
  }
  aml_put(v);
  if (s) return s;
  struct target t;
  s = parse_target(f, &t);
  if (!s) s = store(f, &t, r);
  put_target(&t);
  if (s) {
    aml_put(r);
    return s;
  }
  *out = r;
  return AE_OK;
}

acpi_status mid_op(struct frame *f, struct aml_object **out) {
  struct aml_object *v;
  acpi_status s = expr(f, &v);
  if (s) return s;
  u64 idx = 0, len = 0;
  s = int_arg(f, &idx);
  if (!s) s = int_arg(f, &len);
  if (!s && v->type != ACPI_TYPE_STRING && v->type != ACPI_TYPE_BUFFER) s = AE_AML_OPERAND_TYPE;
  struct aml_object *r = nullptr;
  if (!s) {
    // Out-of-range requests are shortened rather than refused. With 5 bytes, index 3 and length 10
    // give 2 bytes, and index 9 gives an empty result. from never passes the end, so the
    // subtraction below cannot wrap.
    u32 from = idx > v->buf.len ? v->buf.len : (u32)idx;
    u32 n = len > v->buf.len - from ? v->buf.len - from : (u32)len;
    r = v->type == ACPI_TYPE_STRING ? aml_string((const char *)v->buf.data + from, n)
                                    : aml_buffer(n, v->buf.data + from);
    if (!r) s = AE_NO_MEMORY;
  }
  aml_put(v);
  if (s) return s;
  struct target t;
  s = parse_target(f, &t);
  if (!s) s = store(f, &t, r);
  put_target(&t);
  if (s) {
    aml_put(r);
    return s;
  }
  *out = r;
  return AE_OK;
}

acpi_status divide_op(struct frame *f, struct aml_object **out) {
  u64 a, b;
  acpi_status s = int_arg(f, &a);
  if (!s) s = int_arg(f, &b);
  if (s) return s;
  // Tested before the targets are parsed, so neither of them is written on a division by zero.
  if (!b) return AE_AML_DIVIDE_BY_ZERO;
  struct target rem, quo;
  s = parse_target(f, &rem);
  if (s) return s;
  s = parse_target(f, &quo);
  if (s) {
    put_target(&rem);
    return s;
  }
  struct aml_object *r;
  s = result(f, a % b, &r);
  if (!s) {
    // The remainder is stored first. If both targets name the same object, the quotient is what
    // remains, and the quotient is also the value of the operator.
    s = store(f, &rem, r);
    aml_put(r);
  }
  if (!s) s = result(f, a / b, out);
  if (!s) s = store(f, &quo, *out);
  put_target(&rem);
  put_target(&quo);
  return s;
}

// Increment and Decrement of a SuperName.
acpi_status step_op(struct frame *f, int by, struct aml_object **out) {
  struct target t;
  acpi_status s = parse_target(f, &t);
  if (s) return s;
  struct aml_object *v;
  s = load_target(f, &t, &v);
  u64 x = 0;
  if (!s) {
    s = aml_to_integer(v, &x);
    aml_put(v);
  }
  // by is sign-extended, so -1 becomes all ones and the addition wraps: decrementing 0 in a 32-bit
  // frame gives 0xffffffff.
  if (!s) s = result(f, x + (u64)(s64)by, out);
  if (!s) s = store(f, &t, *out);
  put_target(&t);
  return s;
}

acpi_status logical(struct frame *f, u8 op, struct aml_object **out) {
  struct aml_object *a, *b;
  acpi_status s = expr(f, &a);
  if (s) return s;
  // Both operands are evaluated even when the first settles the answer, since the second must be
  // passed in the byte code and may have side effects.
  s = expr(f, &b);
  if (s) {
    aml_put(a);
    return s;
  }
  bool r = false;
  if (op == 0x90 || op == 0x91) {
    u64 x, y;
    s = aml_to_integer(a, &x);
    if (!s) s = aml_to_integer(b, &y);
    r = op == 0x90 ? (x && y) : (x || y);
  } else {
    int c;
    s = compare(f, a, b, &c);
    r = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
  }
  aml_put(a);
  aml_put(b);
  // True is all ones in the frame's width, not 1.
  return s ? s : result(f, r ? ~0ull : 0, out);
}

acpi_status sizeof_op(struct frame *f, struct aml_object **out) {
  struct target t;
  acpi_status s = parse_target(f, &t);
  if (s) return s;
  struct aml_object *v = nullptr;
  if (t.kind == T_LOCAL || t.kind == T_ARG) {
    v = aml_get(t.kind == T_LOCAL ? f->locals[t.idx] : f->args[t.idx]);
    // Size is that of the object behind a reference. d starts as null, so v is null after a failed
    // deref and nothing is left to release.
    if (v && (v->type == AML_REF_NODE || v->type == AML_REF_INDEX)) {
      struct aml_object *d = nullptr;
      s = deref(f->w, v, &d);
      aml_put(v);
      v = d;
    }
  } else if (t.kind == T_NODE || t.kind == T_REF) {
    s = load_target(f, &t, &v);
  } else {
    s = AE_AML_OPERAND_TYPE;
  }
  put_target(&t);
  if (s) return s;
  if (!v) return AE_AML_NO_OPERAND;
  u64 n = 0;
  if (v->type == ACPI_TYPE_STRING || v->type == ACPI_TYPE_BUFFER) n = v->buf.len;
  else if (v->type == ACPI_TYPE_PACKAGE) n = v->pkg.count;
  else s = AE_AML_OPERAND_TYPE;
  aml_put(v);
  return s ? s : result(f, n, out);
}

acpi_status deref_of(struct frame *f, struct aml_object **out) {
  struct aml_object *r;
  acpi_status s = expr(f, &r);
  if (s) return s;
  if (r->type == AML_REF_NODE || r->type == AML_REF_INDEX) {
    s = deref(f->w, r, out);
  } else if (r->type == AML_REF_NAME) {
    struct acpi_namespace_node *n;
    // The package element was stored as text because the name did not exist then; the lookup
    // starts from the scope it was written in.
    s = aml_ns_resolve_ref(r->name.scope, r->name.path, &n);
    if (!s) s = node_value(f->w, n, out);
  } else {
    s = AE_AML_OPERAND_TYPE;
  }
  aml_put(r);
  return s;
}

acpi_status store_op(struct frame *f, bool copy, struct aml_object **out) {
  struct aml_object *v;
  acpi_status s = expr(f, &v);
  if (s) return s;
  struct target t;
  s = parse_target(f, &t);
  if (!s) {
    // Copying to a plain named object replaces it and so may change its type, where store would
    // convert. Field units and buffer fields stay what they are and take the ordinary path.
    if (copy && t.kind == T_NODE && t.node->object && t.node->object->type != ACPI_TYPE_FIELD_UNIT &&
        t.node->object->type != ACPI_TYPE_BUFFER_FIELD && v->type <= ACPI_TYPE_PACKAGE) {
      struct aml_object *c = aml_copy(v, 0);
      if (!c) s = AE_NO_MEMORY;
      else aml_ns_attach(t.node, c);
    } else if (t.kind == T_NODE && aml_field_is_serial_bus(t.node->object)) {
      // The data buffer comes back with the outcome: that is the result.
      struct aml_object *back = nullptr;
      s = aml_field_write_serial_bus(t.node->object, v, f->w->scratch, &back);
      if (!s) {
        aml_put(v);
        v = back;
      }
    } else {
      s = store(f, &t, v);
    }
    put_target(&t);
  }
  if (s) {
    aml_put(v);
    return s;
  }
  *out = v;
  // The result is the source value, not the form it was converted to for the target. A store can
  // thus be used as an operand of another store.
  return AE_OK;
}

acpi_status name_op(struct frame *f) {
  struct name nm;
  acpi_status s = parse_name(f, &nm);
  if (s) return s;
  struct aml_object *v;
  s = expr(f, &v);
  if (s) return s;
  // References to nodes and elements are refused as the value of a name.
  if (v->type == AML_REF_NODE || v->type == AML_REF_INDEX) {
    aml_put(v);
    return AE_AML_OPERAND_TYPE;
  }
  return attach_new(f, &nm, v);
}

acpi_status alias_op(struct frame *f) {
  struct name src, al;
  acpi_status s = parse_name(f, &src);
  if (!s) s = parse_name(f, &al);
  struct acpi_namespace_node *n, *a;
  if (!s) s = resolve(f, &src, &n);
  if (s) return s;
  if (!n->object) return AE_AML_OPERAND_TYPE;
  s = create(f, &al, n->type, &a);
  // Both nodes hold the same object, so a store that changes it in place, such as one to an
  // integer, is seen through either name.
  if (!s) aml_ns_attach(a, aml_get(n->object));
  return s;
}

acpi_status external_op(struct frame *f) {
  struct name nm;
  acpi_status s = parse_name(f, &nm);
  if (s) return s;
  if ((u32)(f->end - f->p) < 2) return AE_AML_BAD_LENGTH;
  // Skips the two bytes after the name. Nothing is created, so the name is found only if some
  // block really defines it.
  f->p += 2;
  return AE_OK;
}

acpi_status simple_named(struct frame *f, u8 type) {
  struct name nm;
  acpi_status s = parse_name(f, &nm);
  if (s) return s;
  struct aml_object *o = aml_alloc(type);
  if (o && type == ACPI_TYPE_MUTEX) {
    if (f->p >= f->end) {
      aml_put(o);
      return AE_AML_BAD_LENGTH;
    }
    // Only the low four bits are kept. The byte is present for a mutex and absent for an event.
    o->mutex.sync = *f->p++ & 0xf;
  }
  return attach_new(f, &nm, o);
}

// A name in an operand position: a method call, a field read or the value.
acpi_status name_expr(struct frame *f, struct aml_object **out) {
  struct name nm;
  acpi_status s = parse_name(f, &nm);
  if (s) return s;
  struct acpi_namespace_node *n;
  s = resolve(f, &nm, &n);
  if (s) return s;
  if (n->object && n->object->type == ACPI_TYPE_METHOD) {
    // The byte code does not say how many arguments follow a name; the count comes from the method
    // itself. It has to be defined before the call is parsed, or the arguments could not be told
    // from the next terms.
    u32 argc = n->object->method.flags & 7;
    struct aml_object *args[7] = {};
    for (u32 i = 0; i < argc && !s; i++) s = expr(f, &args[i]);
    if (!s) s = call(f->w, n, args, argc, out);
    // args starts as nulls, so the slots not reached after a failed argument are null here.
    for (u32 i = 0; i < argc; i++) aml_put(args[i]);
    return s;
  }
  return node_value(f->w, n, out);
}

acpi_status ext_expr(struct frame *f, struct aml_object **out) {
  if (f->p >= f->end) return AE_AML_BAD_OPCODE;
  u8 op = *f->p++;
  switch (op) {
  case 0x12: return cond_ref_of(f, out);
  case 0x13: {
    acpi_status s = create_field_op(f, 0x13);
    // Creating a field has no value, but expr treats a missing result as an error, so a zero is
    // returned and dropped by term.
    return s ? s : result(f, 0, out);
  }
  case 0x23: return mutex_op(f, true, out);
  case 0x25: {  // Wait (event, timeout): events are counted, never waited for
    struct target t;
    acpi_status s = parse_target(f, &t);
    if (s) return s;
    struct acpi_namespace_node *n = target_node(&t);
    put_target(&t);
    // The timeout is parsed to move p past it and has no effect on the answer: 0 if a signal was
    // pending and taken, all ones otherwise.
    u64 timeout;
    s = int_arg(f, &timeout);
    if (s) return s;
    if (!n || !n->object || n->object->type != ACPI_TYPE_EVENT) return AE_AML_OPERAND_TYPE;
    bool got = n->object->event.count > 0;
    if (got) n->object->event.count--;
    return result(f, got ? 0 : ~0ull, out);
  }
  case 0x28:
  case 0x29: return convert_op(f, op, out);
  case 0x30: return result(f, 0x20200925, out);
  case 0x33: return result(f, acpi_os_get_timer(), out);
  case 0x31: return AE_AML_OPERAND_TYPE;  // Debug only as a target
  default: return AE_AML_BAD_OPCODE;
  }
}

acpi_status expr_inner(struct frame *f, struct aml_object **out) {
  if (f->p >= f->end) return AE_AML_NO_OPERAND;
  u8 op = *f->p;
  // Names are tested before p is moved, because parse_name has to see the first character itself.
  if (name_start(op)) return name_expr(f, out);
  f->p++;
  switch (op) {
  case 0x00: return result(f, 0, out);
  case 0x01: return result(f, 1, out);
  case 0xff: return result(f, ~0ull, out);
  case 0x0a:
  case 0x0b:
  case 0x0c:
  case 0x0e: {
    u32 n = op == 0x0a ? 1 : op == 0x0b ? 2 : op == 0x0c ? 4 : 8;
    if ((u32)(f->end - f->p) < n) return AE_AML_BAD_LENGTH;
    u64 v = 0;
    for (u32 i = 0; i < n; i++) v |= (u64)f->p[i] << (8 * i);
    f->p += n;
    return result(f, v, out);
  }
  case 0x0d: {
    const u8 *z = f->p;
    while (z < f->end && *z) z++;
    // The terminator must lie within the package; a string running into the end is refused rather
    // than cut.
    if (z >= f->end) return AE_AML_BAD_LENGTH;
    u32 n = (u32)(z - f->p);
    if (n > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
    *out = aml_string((const char *)f->p, n);
    f->p = z + 1;
    return *out ? AE_OK : AE_NO_MEMORY;
  }
  case 0x11: return buffer_op(f, out);
  case 0x12: return package_op(f, false, out);
  case 0x13: return package_op(f, true, out);
  case 0x5b: return ext_expr(f, out);
  case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67:
  case 0x68: case 0x69: case 0x6a: case 0x6b: case 0x6c: case 0x6d: case 0x6e: {
    struct aml_object *v = op < 0x68 ? f->locals[op - 0x60] : f->args[op - 0x68];
    // A Local read before anything was stored in it: Integer 0 when
    // firmware errors are tolerated.
    if (!v && op < 0x68 && acpi_gbl_enable_interpreter_slack) {
      *out = aml_int(0);
      return *out ? AE_OK : AE_NO_MEMORY;
    }
    // Reading an argument the caller did not supply ends up here too, since call leaves its slot
    // null.
    if (!v) return AE_AML_NO_OPERAND;
    // An argument passed by reference reads through.
    if (op >= 0x68 && v->type == AML_REF_NODE && v->ref.node->object &&
        v->ref.node->object->type <= ACPI_TYPE_BUFFER_FIELD && v->ref.node->object->type != ACPI_TYPE_METHOD)
      return deref(f->w, v, out);
    *out = aml_get(v);
    return AE_OK;
  }
  case 0x70: return store_op(f, false, out);
  case 0x9d: return store_op(f, true, out);
  case 0x71: return ref_of(f, out);
  case 0x72: case 0x74: case 0x77: case 0x79: case 0x7a: case 0x7b: case 0x7c: case 0x7d: case 0x7e:
  case 0x7f: case 0x85:
    return binary(f, op, out);
  case 0x73: return concat(f, out);
  case 0x75: return step_op(f, 1, out);
  case 0x76: return step_op(f, -1, out);
  case 0x78: return divide_op(f, out);
  case 0x80: case 0x81: case 0x82: case 0x96: case 0x97: case 0x98: case 0x99:
    return convert_op(f, op, out);
  case 0x83: return deref_of(f, out);
  case 0x87: return sizeof_op(f, out);
  case 0x88: return index_op(f, out);
  case 0x89: return match_op(f, out);
  case 0x8e: return object_type(f, out);
  case 0x90: case 0x91: case 0x93: case 0x94: case 0x95: return logical(f, op, out);
  case 0x92: {
    // LNot, or LNotEqual / LLessEqual / LGreaterEqual.
    if (f->p < f->end && (*f->p == 0x93 || *f->p == 0x94 || *f->p == 0x95)) {
      // The comparison opcode is taken together with the negation and logical is called directly.
      // For other operands the branch below negates the truth of one integer.
      u8 inner = *f->p++;
      struct aml_object *r;
      acpi_status s = logical(f, inner, &r);
      if (s) return s;
      u64 v = r->integer;
      aml_put(r);
      return result(f, v ? 0 : ~0ull, out);
    }
    u64 v;
    acpi_status s = int_arg(f, &v);
    return s ? s : result(f, v ? 0 : ~0ull, out);
  }
  case 0x9c: {  // ToString (buffer, length, target)
    struct aml_object *v;
    acpi_status s = expr(f, &v);
    if (s) return s;
    u64 len;
    s = int_arg(f, &len);
    struct aml_object *r = nullptr;
    if (!s) {
      struct aml_object *b = nullptr;
      s = to_buffer(f, v, &b);
      if (!s) {
        // Stops at a zero byte, at the given length or at the end of the buffer, whichever comes
        // first.
        u32 n = 0;
        while (n < b->buf.len && n < len && b->buf.data[n]) n++;
        r = aml_string((const char *)b->buf.data, n);
        if (!r) s = AE_NO_MEMORY;
        aml_put(b);
      }
    }
    aml_put(v);
    if (s) return s;
    struct target t;
    s = parse_target(f, &t);
    if (!s) s = store(f, &t, r);
    put_target(&t);
    if (s) {
      aml_put(r);
      return s;
    }
    *out = r;
    return AE_OK;
  }
  case 0x9e: return mid_op(f, out);
  case 0x8a: case 0x8b: case 0x8c: case 0x8d: case 0x8f: {
    acpi_status s = create_field_op(f, op);
    return s ? s : result(f, 0, out);
  }
  default: return AE_AML_BAD_OPCODE;
  }
}

acpi_status expr(struct frame *f, struct aml_object **out) {
  *out = nullptr;
  // leave runs even if enter refuses, because enter has already raised the depth.
  acpi_status s = enter(f);
  if (!s) s = expr_inner(f, out);
  leave(f);
  // Gives callers one rule: success means a non-null object they own, failure means null. Handlers
  // may therefore leave a half-finished result in *out when they fail.
  if (s && *out) {
    aml_put(*out);
    *out = nullptr;
  } else if (!s && !*out) {
    s = AE_AML_NO_OPERAND;
  }
  return s;
}

// One term of a term list.
acpi_status term(struct frame *f) {
  // The caller has checked that p is inside the list. Extended opcodes with no case here fall
  // through to the second switch and are evaluated by expr.
  u8 op = *f->p;
  acpi_status s = AE_OK;
  if (op == 0x5b && f->p + 1 < f->end) {
    u8 ext = f->p[1];
    switch (ext) {
    case 0x01: f->p += 2; return simple_named(f, ACPI_TYPE_MUTEX);
    case 0x02: f->p += 2; return simple_named(f, ACPI_TYPE_EVENT);
    case 0x80: f->p += 2; return region_op(f);
    case 0x81: f->p += 2; return field_op(f, 0);
    case 0x86: f->p += 2; return field_op(f, 2);
    case 0x87: f->p += 2; return field_op(f, 1);
    case 0x82: f->p += 2; return scope_op(f, ACPI_TYPE_DEVICE);
    case 0x83: f->p += 2; return scope_op(f, ACPI_TYPE_PROCESSOR);
    case 0x84: f->p += 2; return scope_op(f, ACPI_TYPE_POWER);
    case 0x85: f->p += 2; return scope_op(f, ACPI_TYPE_THERMAL);
    case 0x27: f->p += 2; return mutex_op(f, false, nullptr);
    case 0x21:
    case 0x22: {
      f->p += 2;
      u64 v;
      s = int_arg(f, &v);
      if (s) return s;
      // The operand has been evaluated by now, so p is right, but a scratch namespace does not
      // spend the time.
      if (f->w->scratch) return AE_OK;
      if (ext == 0x21)
        acpi_os_stall(v > 255 ? 255 : (u32)v);
      else
        acpi_os_sleep(v > 2000 ? 2000 : v);
      return AE_OK;
    }
    case 0x24:
    case 0x26: {  // Signal, Reset
      f->p += 2;
      struct target t;
      s = parse_target(f, &t);
      if (s) return s;
      struct acpi_namespace_node *n = target_node(&t);
      put_target(&t);
      if (!n || !n->object || n->object->type != ACPI_TYPE_EVENT) return AE_AML_OPERAND_TYPE;
      if (ext == 0x24) n->object->event.count++;
      else n->object->event.count = 0;
      return AE_OK;
    }
    case 0x32: {  // Fatal (type, code, argument)
      f->p += 2;
      if ((u32)(f->end - f->p) < 5) return AE_AML_BAD_LENGTH;
      f->p += 5;
      u64 arg;
      s = int_arg(f, &arg);
      // Only logged: the evaluation carries on with the next term.
      if (!s) pr_err("ACPI: Fatal opcode executed\n");
      return s;
    }
    default: break;
    }
  }
  switch (op) {
  case 0x06: f->p++; return alias_op(f);
  case 0x08: f->p++; return name_op(f);
  case 0x10: f->p++; return scope_op(f, ACPI_TYPE_ANY);
  case 0x14: f->p++; return method_op(f);
  case 0x15: f->p++; return external_op(f);
  case 0xa0: f->p++; return if_op(f);
  case 0xa1: {  // an Else with no If before it
    f->p++;
    // if_op takes the Else that follows an If, so one met here has no condition to go with and its
    // body is skipped.
    const u8 *end;
    s = pkg_length(f, &end);
    if (!s) f->p = end;
    return s;
  }
  case 0xa2: f->p++; return while_op(f);
  case 0xa3:
  case 0xcc: f->p++; return AE_OK;
  case 0xa5: f->p++; f->flow = FLOW_BREAK; return AE_OK;
  case 0x9f: f->p++; f->flow = FLOW_CONTINUE; return AE_OK;
  case 0xa4: {
    f->p++;
    struct aml_object *v;
    s = expr(f, &v);
    if (s) return s;
    // Return has a meaning only in a method. At table level the value is dropped and loading ends
    // with an error.
    if (!f->in_method) {
      aml_put(v);
      return AE_AML_BAD_OPCODE;
    }
    aml_put(f->ret);
    f->ret = v;
    f->flow = FLOW_RETURN;
    return AE_OK;
  }
  case 0x86: f->p++; return notify_op(f);
  default: {
    struct aml_object *v;
    s = expr(f, &v);
    // Terms used for their effect still give a value, which is dropped here. After a failure expr
    // has set v to null.
    aml_put(v);
    return s;
  }
  }
}

acpi_status term_list(struct frame *f, const u8 *end) {
  // A list counts towards the depth and step limits like an expression, so deeply nested empty
  // blocks are bounded too. It ends at the end of the bytes, on an error or when flow is set.
  acpi_status s = enter(f);
  while (!s && f->p < end && !f->flow) s = term(f);
  leave(f);
  return s;
}

// Drops what the frame holds but not ret, which call has moved out or released by then.
void end_frame(struct frame *f) {
  for (auto &a : f->args) aml_put(a);
  for (auto &l : f->locals) aml_put(l);
  // Names the method created go with it, newest first.
  while (f->ntemps) aml_ns_remove(f->temps[--f->ntemps]);
}

acpi_status call(struct walk *w, struct acpi_namespace_node *node, struct aml_object **args, u32 argc,
                 struct aml_object **out) {
  struct aml_object *m = node->object;
  *out = nullptr;
  if (!m || m->type != ACPI_TYPE_METHOD) return AE_TYPE;
  // calls counts the methods now active, not the total made; it is lowered when each one returns.
  if (w->calls >= AML_MAX_CALLS) return AE_AML_TOO_DEEP;
  if (m->method.native) {
    struct aml_object *a[7] = {};
    // Native methods get seven slots with null for missing arguments. The references stay with the
    // caller.
    for (u32 i = 0; i < argc && i < 7; i++) a[i] = args[i];
    acpi_status s = m->method.native(a, out);
    if (!s && !*out) s = (*out = aml_int(0)) ? AE_OK : AE_NO_MEMORY;
    return s;
  }
  // Taken from the heap because its arrays alone hold 47 pointers and calls nest. Zeroing matters
  // as well: empty slots, FLOW_NORMAL and ntemps all start as zero.
  struct frame *f = (struct frame *)kzalloc(sizeof(*f), GFP_KERNEL);
  if (!f) return AE_NO_MEMORY;
  f->w = w;
  f->p = m->method.start;
  f->end = m->method.start + m->method.len;
  // The scope is the method's own node, so names it creates go below it and lookups start there
  // before moving outwards.
  f->scope = node;
  f->in_method = true;
  f->int_width = m->method.int_width;
  u32 want = m->method.flags & 7;
  // The count the method declares decides how many slots are filled. Surplus arguments are ignored
  // and missing ones are null.
  for (u32 i = 0; i < want; i++) f->args[i] = aml_get(i < argc ? args[i] : nullptr);
  w->calls++;
  // The method may be deleted by its own byte code (never by its names):
  // hold the object while it runs.
  aml_get(m);
  acpi_status s = term_list(f, f->end);
  aml_put(m);
  w->calls--;
  if (!s) {
    *out = f->ret ? f->ret : aml_int(0);
    // The result now belongs to the caller, so ret is cleared before the put below. A method that
    // returned nothing gives Integer 0.
    f->ret = nullptr;
    if (!*out) s = AE_NO_MEMORY;
  }
  aml_put(f->ret);
  end_frame(f);
  kfree(f);
  return s;
}

void walk_init(struct walk *w, struct acpi_namespace_node *root) {
  memset(w, 0, sizeof(*w));
  w->root = root;
  w->scratch = aml_ns_is_scratch(root);
  // Base for the stack measurement in enter; it is the frame of this function, close to that of
  // the caller.
  w->stack_top = (uintptr_t)__builtin_frame_address(0);
}

} // namespace

acpi_status aml_eval_node(struct acpi_namespace_node *node, struct aml_object **args, u32 argc,
                          struct aml_object **result) {
  struct walk w;
  // Each evaluation from outside starts with fresh counters, so the limits are per evaluation.
  walk_init(&w, aml_ns_root_of(node));
  if (node->object && node->object->type == ACPI_TYPE_METHOD) return call(&w, node, args, argc, result);
  if (!node->object) return AE_TYPE;
  switch (node->object->type) {
  case ACPI_TYPE_FIELD_UNIT:
  case ACPI_TYPE_BUFFER_FIELD:
  case ACPI_TYPE_INTEGER:
  case ACPI_TYPE_STRING:
  case ACPI_TYPE_BUFFER:
  case ACPI_TYPE_PACKAGE: return node_value(&w, node, result);
  // Evaluated from outside, these give their own records (the processor
  // id and block, the power resource's level and order), not a reference.
  case ACPI_TYPE_PROCESSOR:
  case ACPI_TYPE_POWER: *result = aml_get(node->object); return AE_OK;
  default: return AE_TYPE;
  }
}

acpi_status aml_load_block(struct acpi_namespace_node *root, const u8 *aml, u32 len, u8 int_width, u16 owner) {
  struct walk w;
  walk_init(&w, root);
  w.owner = owner;
  struct frame *f = (struct frame *)kzalloc(sizeof(*f), GFP_KERNEL);
  if (!f) return AE_NO_MEMORY;
  f->w = &w;
  f->p = aml;
  // The byte code is used in place. Methods defined by the block keep pointers into it after this
  // returns.
  f->end = aml + len;
  f->scope = root;
  f->int_width = int_width;
  // in_method stays false, so names are not recorded in temps and remain in the namespace. That
  // includes those created before an error, which nothing here takes back.
  acpi_status s = term_list(f, f->end);
  if (!s && f->flow) s = AE_AML_BAD_OPCODE;  // Break or Continue outside a loop
  end_frame(f);
  kfree(f);
  return s;
}
