// Operand objects of the interpreter: allocation, references, copies, and
// the flat records that evaluation hands to callers.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

struct aml_object *aml_alloc(u8 type) {
  struct aml_object *o = (struct aml_object *)kzalloc(sizeof(*o), GFP_KERNEL);
  if (!o) return nullptr;
  o->refs = 1;
  o->type = type;
  return o;
}

struct aml_object *aml_int(u64 value) {
  struct aml_object *o = aml_alloc(ACPI_TYPE_INTEGER);
  if (o) o->integer = value;
  return o;
}

static struct aml_object *aml_bytes(u8 type, u32 len, const void *data, u32 extra) {
  if (len > AML_MAX_BUFFER) return nullptr;
  struct aml_object *o = aml_alloc(type);
  if (!o) return nullptr;
  o->buf.data = (u8 *)kzalloc(len + extra ? len + extra : 1, GFP_KERNEL);
  if (!o->buf.data) {
    kfree(o);
    return nullptr;
  }
  o->buf.len = len;
  if (data) memcpy(o->buf.data, data, len);
  return o;
}

struct aml_object *aml_buffer(u32 len, const void *data) { return aml_bytes(ACPI_TYPE_BUFFER, len, data, 0); }
struct aml_object *aml_string(const char *s, u32 len) { return aml_bytes(ACPI_TYPE_STRING, len, s, 1); }

struct aml_object *aml_package(u32 count) {
  if (count > AML_MAX_PACKAGE) return nullptr;
  struct aml_object *o = aml_alloc(ACPI_TYPE_PACKAGE);
  if (!o) return nullptr;
  o->pkg.elem = (struct aml_object **)kzalloc((count ? count : 1) * sizeof(void *), GFP_KERNEL);
  if (!o->pkg.elem) {
    kfree(o);
    return nullptr;
  }
  o->pkg.count = count;
  return o;
}

void aml_put(struct aml_object *o) {
  // Packages nest only as deep as their construction allowed; release
  // iteratively anyway where it is cheap.
  if (!o || --o->refs) return;
  switch (o->type) {
  case ACPI_TYPE_STRING:
  case ACPI_TYPE_BUFFER: kfree(o->buf.data); break;
  case ACPI_TYPE_PACKAGE:
    for (u32 i = 0; i < o->pkg.count; i++) aml_put(o->pkg.elem[i]);
    kfree(o->pkg.elem);
    break;
  case ACPI_TYPE_BUFFER_FIELD: aml_put(o->bfield.buffer); break;
  case ACPI_TYPE_FIELD_UNIT: aml_put(o->field.conn); break;
  case AML_REF_INDEX: aml_put(o->index.target); break;
  case AML_REF_NAME: kfree(o->name.path); break;
  default: break;
  }
  kfree(o);
}

struct aml_object *aml_copy(struct aml_object *o, unsigned int depth) {
  if (!o || depth > AML_MAX_DEPTH) return nullptr;
  switch (o->type) {
  case ACPI_TYPE_INTEGER: return aml_int(o->integer);
  case ACPI_TYPE_STRING: return aml_string((const char *)o->buf.data, o->buf.len);
  case ACPI_TYPE_BUFFER: return aml_buffer(o->buf.len, o->buf.data);
  case ACPI_TYPE_PACKAGE: {
    struct aml_object *p = aml_package(o->pkg.count);
    if (!p) return nullptr;
    for (u32 i = 0; i < o->pkg.count; i++) {
      if (!o->pkg.elem[i]) continue;
      p->pkg.elem[i] = aml_copy(o->pkg.elem[i], depth + 1);
      if (!p->pkg.elem[i]) {
        aml_put(p);
        return nullptr;
      }
    }
    return p;
  }
  case AML_REF_NAME: {
    struct aml_object *n = aml_alloc(AML_REF_NAME);
    if (!n) return nullptr;
    n->name.scope = o->name.scope;
    u32 l = (u32)strlen(o->name.path);
    n->name.path = (char *)kmalloc(l + 1, GFP_KERNEL);
    if (!n->name.path) {
      kfree(n);
      return nullptr;
    }
    memcpy(n->name.path, o->name.path, l + 1);
    return n;
  }
  default: return aml_get(o);
  }
}

// ---- flat results ------------------------------------------------------------

// Bytes a flat copy of `o` needs beyond its own record.
static acpi_status flat_size(struct aml_object *o, u32 depth, u32 *size) {
  if (depth > AML_MAX_DEPTH) return AE_AML_TOO_DEEP;
  if (!o) return AE_OK;
  switch (o->type) {
  case ACPI_TYPE_STRING: *size += (o->buf.len + 4) & ~3u; break;
  case ACPI_TYPE_BUFFER: *size += (o->buf.len + 3) & ~3u; break;
  case ACPI_TYPE_PACKAGE:
    *size += o->pkg.count * (u32)sizeof(union acpi_object);
    for (u32 i = 0; i < o->pkg.count; i++) {
      acpi_status s = flat_size(o->pkg.elem[i], depth + 1, size);
      if (s) return s;
    }
    break;
  default: break;
  }
  return *size > 0x100000 ? AE_NO_MEMORY : AE_OK;
}

static void flat_fill(struct aml_object *o, union acpi_object *out, u8 **heap) {
  memset(out, 0, sizeof(*out));
  if (!o) {
    out->type = ACPI_TYPE_ANY;
    return;
  }
  switch (o->type) {
  case ACPI_TYPE_INTEGER:
    out->integer.type = ACPI_TYPE_INTEGER;
    out->integer.value = o->integer;
    break;
  case ACPI_TYPE_STRING:
  case ACPI_TYPE_BUFFER:
    out->buffer.type = o->type;
    out->buffer.length = o->buf.len;
    out->buffer.pointer = *heap;
    memcpy(*heap, o->buf.data, o->buf.len);
    if (o->type == ACPI_TYPE_STRING) (*heap)[o->buf.len] = 0;
    *heap += o->type == ACPI_TYPE_STRING ? (o->buf.len + 4) & ~3u : (o->buf.len + 3) & ~3u;
    break;
  case ACPI_TYPE_PACKAGE: {
    out->package.type = ACPI_TYPE_PACKAGE;
    out->package.count = o->pkg.count;
    union acpi_object *el = (union acpi_object *)*heap;
    out->package.elements = el;
    *heap += o->pkg.count * sizeof(union acpi_object);
    for (u32 i = 0; i < o->pkg.count; i++) flat_fill(o->pkg.elem[i], &el[i], heap);
    break;
  }
  case AML_REF_NODE:
    out->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
    out->reference.handle = o->ref.node;
    out->reference.actual_type = o->ref.node ? o->ref.node->type : 0;
    break;
  case AML_REF_NAME: {
    struct acpi_namespace_node *n = nullptr;
    out->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
    if (aml_ns_resolve_ref(o->name.scope, o->name.path, &n) == AE_OK) {
      out->reference.handle = n;
      out->reference.actual_type = n->type;
    }
    break;
  }
  case ACPI_TYPE_PROCESSOR:
    out->processor.type = o->type;
    out->processor.proc_id = o->processor.id;
    out->processor.pblk_address = o->processor.pblk;
    out->processor.pblk_length = o->processor.pblk_len;
    break;
  case ACPI_TYPE_POWER:
    out->power_resource.type = o->type;
    out->power_resource.system_level = o->power.level;
    out->power_resource.resource_order = o->power.order;
    break;
  default: out->type = o->type; break;
  }
}

acpi_status aml_to_external(struct aml_object *o, struct acpi_buffer *result) {
  if (!result) return AE_OK;
  u32 extra = 0;
  acpi_status s = flat_size(o, 0, &extra);
  if (s) return s;
  u32 need = (u32)sizeof(union acpi_object) + extra;
  if (result->length == ACPI_ALLOCATE_BUFFER) {
    result->pointer = kzalloc(need, GFP_KERNEL);
    if (!result->pointer) return AE_NO_MEMORY;
  } else if (result->length < need || !result->pointer) {
    result->length = need;
    return AE_BUFFER_OVERFLOW;
  }
  result->length = need;
  u8 *heap = (u8 *)result->pointer + sizeof(union acpi_object);
  flat_fill(o, (union acpi_object *)result->pointer, &heap);
  return AE_OK;
}

// Caller records to operands.
struct aml_object *aml_from_external(const union acpi_object *in, u32 depth) {
  if (!in || depth > 4) return nullptr;
  switch (in->type) {
  case ACPI_TYPE_INTEGER: return aml_int(in->integer.value);
  case ACPI_TYPE_STRING: return aml_string(in->string.pointer, in->string.length);
  case ACPI_TYPE_BUFFER: return aml_buffer(in->buffer.length, in->buffer.pointer);
  case ACPI_TYPE_PACKAGE: {
    struct aml_object *p = aml_package(in->package.count);
    if (!p) return nullptr;
    for (u32 i = 0; i < in->package.count; i++) {
      p->pkg.elem[i] = aml_from_external(&in->package.elements[i], depth + 1);
      if (!p->pkg.elem[i]) {
        aml_put(p);
        return nullptr;
      }
    }
    return p;
  }
  case ACPI_TYPE_LOCAL_REFERENCE: {
    struct aml_object *r = aml_alloc(AML_REF_NODE);
    if (r) r->ref.node = in->reference.handle;
    return r;
  }
  default: return nullptr;
  }
}
