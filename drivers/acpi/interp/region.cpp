// Operation regions and their fields: address-space handlers installed per
// scope with their _REG runs; system memory, system I/O and PCI
// configuration space through the OS services where no handler is
// installed; GenericSerialBus fields through their data buffers; buffer
// fields over buffers; integer conversion.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// ---- address-space handlers ----------------------------------------------------

// Scopes that hold handlers; while there are none a table load runs no _REG walk.
static u32 handler_scopes;

// The handler that serves a space below a scope: the nearest one up to the root.
static struct acpi_space_handler *find_handler(struct acpi_namespace_node *scope, u8 space) {
  for (struct acpi_namespace_node *n = scope; n; n = n->parent)
    for (struct acpi_space_handler *h = n->space_handlers; h; h = h->next)
      if (h->space == space) return h;
  return nullptr;
}

static struct acpi_space_handler *region_handler(struct aml_object *r) {
  struct acpi_namespace_node *n = r->region.node;
  return n && n->parent ? find_handler(n->parent, r->region.space) : nullptr;
}

// _REG (space, connect) of the scope holding a region, once per connection.
static void run_reg(struct aml_object *r, u32 connect) {
  if (!!r->region.reg_connected == !!connect) return;
  r->region.reg_connected = (u8)connect;
  struct acpi_namespace_node *m = aml_ns_child(r->region.node->parent, 0x4745525fu);  // "_REG"
  if (!m || !m->object || m->object->type != ACPI_TYPE_METHOD) return;
  struct aml_object *args[2] = {aml_int(r->region.space), aml_int(connect)};
  struct aml_object *ret = nullptr;
  if (args[0] && args[1] && !aml_eval_node(m, args, 2, &ret)) aml_put(ret);
  aml_put(args[0]);
  aml_put(args[1]);
}

struct reg_walk {
  struct acpi_space_handler *handler;  // null: every handled space (a table load)
  u32 connect;
};

static acpi_status reg_region(acpi_handle n, u32, void *ctx, void **) {
  struct reg_walk *w = (struct reg_walk *)ctx;
  struct aml_object *r = n->object;
  if (!r || r->type != ACPI_TYPE_REGION || r->region.node != n) return AE_OK;
  struct acpi_space_handler *h = region_handler(r);
  if (h && (!w->handler || h == w->handler)) run_reg(r, w->connect);
  return AE_OK;
}

static void reg_walk(struct acpi_namespace_node *scope, struct acpi_space_handler *h, u32 connect) {
  struct reg_walk w = {h, connect};
  acpi_walk_namespace(ACPI_TYPE_REGION, scope, AML_MAX_NS_DEPTH + 1, reg_region, nullptr, &w, nullptr);
}

void aml_regions_connect(struct acpi_namespace_node *root) {
  if (handler_scopes) reg_walk(root, nullptr, 1);
}

static bool handler_scope(acpi_handle n) {
  return !n->parent || n->type == ACPI_TYPE_DEVICE || n->type == ACPI_TYPE_PROCESSOR || n->type == ACPI_TYPE_THERMAL;
}

acpi_status acpi_install_address_space_handler(acpi_handle scope, u8 space, acpi_adr_space_handler handler, void *,
                                               void *context) {
  if (!scope) scope = acpi_gbl_root_node;
  if (!scope || space >= ACPI_NUM_ADR_SPACES || !handler || !handler_scope(scope)) return AE_BAD_PARAMETER;
  aml_lock();
  acpi_status s = AE_OK;
  for (struct acpi_space_handler *h = scope->space_handlers; h && !s; h = h->next)
    if (h->space == space) s = AE_ALREADY_EXISTS;
  struct acpi_space_handler *h = nullptr;
  if (!s) {
    h = (struct acpi_space_handler *)kzalloc(sizeof(*h), GFP_KERNEL);
    if (!h) s = AE_NO_MEMORY;
  }
  if (!s) {
    if (!scope->space_handlers) handler_scopes++;
    h->space = space;
    h->handler = handler;
    h->context = context;
    h->next = scope->space_handlers;
    scope->space_handlers = h;
    // A region served by a nearer handler before keeps its connection.
    reg_walk(scope, h, 1);
  }
  aml_unlock();
  return s;
}

acpi_status acpi_remove_address_space_handler(acpi_handle scope, u8 space, acpi_adr_space_handler handler) {
  if (!scope) scope = acpi_gbl_root_node;
  if (!scope || space >= ACPI_NUM_ADR_SPACES) return AE_NOT_EXIST;
  aml_lock();
  struct acpi_space_handler **l = &scope->space_handlers;
  while (*l && ((*l)->space != space || (*l)->handler != handler)) l = &(*l)->next;
  struct acpi_space_handler *h = *l;
  if (h) {
    reg_walk(scope, h, 0);
    *l = h->next;
    if (!scope->space_handlers) handler_scopes--;
    kfree(h);
  }
  aml_unlock();
  return h ? AE_OK : AE_NOT_EXIST;
}

acpi_status aml_to_integer(struct aml_object *o, u64 *out) {
  if (!o) return AE_AML_NO_OPERAND;
  switch (o->type) {
  case ACPI_TYPE_INTEGER: *out = o->integer; return AE_OK;
  case ACPI_TYPE_STRING: {
    // Implicit conversion reads hexadecimal digits.
    u64 v = 0;
    const char *p = (const char *)o->buf.data;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    for (int i = 0; *p && i < 16; p++, i++) {
      u32 d;
      if (*p >= '0' && *p <= '9') d = (u32)(*p - '0');
      else if (*p >= 'a' && *p <= 'f') d = (u32)(*p - 'a' + 10);
      else if (*p >= 'A' && *p <= 'F') d = (u32)(*p - 'A' + 10);
      else break;
      v = v << 4 | d;
    }
    *out = v;
    return AE_OK;
  }
  case ACPI_TYPE_BUFFER: {
    u64 v = 0;
    for (u32 i = 0; i < o->buf.len && i < 8; i++) v |= (u64)o->buf.data[i] << (8 * i);
    *out = v;
    return AE_OK;
  }
  case ACPI_TYPE_BUFFER_FIELD: {
    struct aml_object *v;
    acpi_status s = aml_bfield_read(o, &v);
    if (s) return s;
    s = aml_to_integer(v, out);
    aml_put(v);
    return s;
  }
  case AML_REF_INDEX: {
    struct aml_object *t = o->index.target;
    if (t->type == ACPI_TYPE_PACKAGE) {
      if (o->index.index >= t->pkg.count || !t->pkg.elem[o->index.index]) return AE_AML_PACKAGE_LIMIT;
      struct aml_object *e = t->pkg.elem[o->index.index];
      if (e->type == AML_REF_INDEX) return AE_AML_OPERAND_TYPE;
      return aml_to_integer(e, out);
    }
    if (o->index.index >= t->buf.len) return AE_AML_BUFFER_LIMIT;
    *out = t->buf.data[o->index.index];
    return AE_OK;
  }
  case AML_REF_NODE: {
    struct aml_object *v = o->ref.node->object;
    if (v && (v->type == ACPI_TYPE_INTEGER || v->type == ACPI_TYPE_BUFFER || v->type == ACPI_TYPE_STRING))
      return aml_to_integer(v, out);
    return AE_AML_OPERAND_TYPE;
  }
  default: return AE_AML_OPERAND_TYPE;
  }
}

// ---- bits --------------------------------------------------------------------

static inline u32 get_bit(const u8 *b, u32 i) { return (b[i >> 3] >> (i & 7)) & 1; }
static inline void put_bit(u8 *b, u32 i, u32 v) {
  if (v) b[i >> 3] |= (u8)(1u << (i & 7));
  else b[i >> 3] &= (u8)~(1u << (i & 7));
}

acpi_status aml_bfield_read(struct aml_object *bf, struct aml_object **out) {
  struct aml_object *b = bf->bfield.buffer;
  u32 off = bf->bfield.bit_offset, w = bf->bfield.bit_width;
  if ((u64)off + w > (u64)b->buf.len * 8) return AE_AML_BUFFER_LIMIT;
  if (w <= 64) {
    u64 v = 0;
    for (u32 i = 0; i < w; i++) v |= (u64)get_bit(b->buf.data, off + i) << i;
    *out = aml_int(v);
  } else {
    *out = aml_buffer((w + 7) / 8, nullptr);
    if (*out)
      for (u32 i = 0; i < w; i++) put_bit((*out)->buf.data, i, get_bit(b->buf.data, off + i));
  }
  return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status aml_bfield_write(struct aml_object *bf, u64 value, struct aml_object *src) {
  struct aml_object *b = bf->bfield.buffer;
  u32 off = bf->bfield.bit_offset, w = bf->bfield.bit_width;
  if ((u64)off + w > (u64)b->buf.len * 8) return AE_AML_BUFFER_LIMIT;
  for (u32 i = 0; i < w; i++) {
    u32 v;
    if (src) v = i < src->buf.len * 8 ? get_bit(src->buf.data, i) : 0;
    else v = i < 64 ? (u32)(value >> i) & 1 : 0;
    put_bit(b->buf.data, off + i, v);
  }
  return AE_OK;
}

// ---- regions -----------------------------------------------------------------

static bool is_root_bridge(struct acpi_namespace_node *n) {
  static const u32 eisa[] = {0x030ad041u, 0x080ad041u};  // PNP0A03, PNP0A08
  static const char *const text[] = {"PNP0A03", "PNP0A08"};
  static const char *const ids[] = {"_HID", "_CID"};
  for (const char *id : ids) {
    struct acpi_namespace_node *c;
    if (aml_ns_lookup_text(n, id, &c)) continue;
    struct aml_object *v;
    if (aml_eval_node(c, nullptr, 0, &v)) continue;
    bool hit = false;
    for (int i = 0; i < 2; i++) {
      if (v->type == ACPI_TYPE_INTEGER && v->integer == eisa[i]) hit = true;
      if (v->type == ACPI_TYPE_STRING && !strcmp((const char *)v->buf.data, text[i])) hit = true;
    }
    aml_put(v);
    if (hit) return true;
  }
  return false;
}

static u64 int_of(struct acpi_namespace_node *n, const char *name, u64 dflt) {
  struct acpi_namespace_node *c;
  if (aml_ns_lookup_text(n, name, &c)) return dflt;
  struct aml_object *v;
  if (aml_eval_node(c, nullptr, 0, &v)) return dflt;
  u64 x = dflt;
  if (aml_to_integer(v, &x)) x = dflt;
  aml_put(v);
  return x;
}

// The PCI function of a configuration-space region: device and function
// from the _ADR of the device holding it, bus and segment from the root.
static void pci_address(struct aml_object *r) {
  struct acpi_namespace_node *n = r->region.node ? r->region.node->parent : nullptr;
  bool have_adr = false;
  for (; n && n->parent; n = n->parent) {
    if (!have_adr) {
      struct acpi_namespace_node *c;
      if (!aml_ns_lookup_text(n, "_ADR", &c)) {
        u64 adr = int_of(n, "_ADR", 0);
        r->region.pci_dev = (u16)((adr >> 16) & 0x1f);
        r->region.pci_fn = (u16)(adr & 7);
        have_adr = true;
        if (!is_root_bridge(n)) continue;
      }
    }
    if (is_root_bridge(n)) {
      r->region.pci_bus = (u16)int_of(n, "_BBN", 0);
      r->region.pci_seg = (u16)int_of(n, "_SEG", 0);
      break;
    }
  }
  r->region.pci_known = 1;
}

static acpi_status region_access(struct aml_object *r, bool scratch, u32 fn, u64 off, u32 bits, u64 *value) {
  u32 bytes = bits / 8;
  if (off > r->region.length || bytes > r->region.length - off) return AE_AML_REGION_LIMIT;
  u64 addr = r->region.offset + off;
  if (fn == ACPI_READ) *value = 0;
  if (scratch) return AE_OK;  // a scratch namespace reaches no hardware
  if (struct acpi_space_handler *h = region_handler(r)) {
    // A region created after the handler came (a later table) is connected first.
    run_reg(r, 1);
    return h->handler(fn, addr, bits, value, h->context, nullptr);
  }
  acpi_status s;
  switch (r->region.space) {
  case ACPI_ADR_SPACE_SYSTEM_MEMORY:
    return fn == ACPI_READ ? acpi_os_read_memory(addr, value, bits) : acpi_os_write_memory(addr, *value, bits);
  case ACPI_ADR_SPACE_SYSTEM_IO: {
    if (addr > 0xffff) return AE_AML_REGION_LIMIT;
    if (bits == 64) {
      u32 lo = 0, hi = 0;
      if (fn == ACPI_READ) {
        s = acpi_os_read_port((unsigned long)addr, &lo, 32);
        if (!s) s = acpi_os_read_port((unsigned long)addr + 4, &hi, 32);
        *value = (u64)hi << 32 | lo;
        return s;
      }
      s = acpi_os_write_port((unsigned long)addr, (u32)*value, 32);
      return s ? s : acpi_os_write_port((unsigned long)addr + 4, (u32)(*value >> 32), 32);
    }
    if (fn == ACPI_READ) {
      u32 v = 0;
      s = acpi_os_read_port((unsigned long)addr, &v, bits);
      *value = v;
      return s;
    }
    return acpi_os_write_port((unsigned long)addr, (u32)*value, bits);
  }
  case ACPI_ADR_SPACE_PCI_CONFIG: {
    if (!r->region.pci_known) pci_address(r);
    if (addr > 0xfff || bits == 64) return AE_AML_REGION_LIMIT;
    struct acpi_pci_id id = {r->region.pci_seg, r->region.pci_bus, r->region.pci_dev, r->region.pci_fn};
    return fn == ACPI_READ ? acpi_os_read_pci_configuration(&id, (u32)addr, value, bits)
                           : acpi_os_write_pci_configuration(&id, (u32)addr, *value, bits);
  }
  default:
    return AE_NO_HANDLER;
  }
}

static u32 access_bytes(u8 access) {
  switch (access) {
  case 2: return 2;
  case 3: return 4;
  case 4: return 8;
  default: return 1;
  }
}

// One access-width unit of a field at a byte offset.
static acpi_status unit_access(struct aml_object *fl, bool scratch, u32 fn, u32 byte_off, u32 bits, u64 *v) {
  struct aml_object *r;
  switch (fl->field.kind) {
  case 1: {  // bank: select the bank first
    struct aml_object *bank = fl->field.other->object, *bv = aml_int(fl->field.bank_value);
    if (!bv) return AE_NO_MEMORY;
    acpi_status s = aml_field_write(bank, bv, scratch);
    aml_put(bv);
    if (s) return s;
  }
    [[fallthrough]];
  case 0:
    r = fl->field.region->object;
    if (!r || r->type != ACPI_TYPE_REGION) return AE_AML_OPERAND_TYPE;
    return region_access(r, scratch, fn, byte_off, bits, v);
  case 2: {  // index: write the offset to the index register, then the data
    struct aml_object *idx = fl->field.other->object, *data = fl->field.data->object;
    struct aml_object *iv = aml_int(byte_off);
    if (!iv) return AE_NO_MEMORY;
    acpi_status s = aml_field_write(idx, iv, scratch);
    aml_put(iv);
    if (s) return s;
    if (fn == ACPI_READ) {
      struct aml_object *dv;
      s = aml_field_read(data, &dv, scratch);
      if (s) return s;
      s = aml_to_integer(dv, v);
      aml_put(dv);
      return s;
    }
    struct aml_object *dv = aml_int(*v);
    if (!dv) return AE_NO_MEMORY;
    s = aml_field_write(data, dv, scratch);
    aml_put(dv);
    return s;
  }
  }
  return AE_AML_OPERAND_TYPE;
}

// Index and bank fields reach their registers through other fields: bound
// the chain (a field cannot name itself through a loop forever).
static u32 field_nesting;

static struct acpi_table_facs *facs_map(void) {
  static struct acpi_table_facs *facs;
  if (!facs && acpi_gbl_FACS_address)
    facs = (struct acpi_table_facs *)acpi_os_map_memory(acpi_gbl_FACS_address, sizeof(*facs));
  return facs;
}

// The firmware's global lock around a locked field: a short bounded wait.
bool aml_global_lock(bool take) {
  struct acpi_table_facs *facs = facs_map();
  if (!facs) return true;
  if (!take) {
    if (acpi_global_lock_release(&facs->global_lock) && acpi_gbl_FADT.pm1a_control_block) {
      u32 v = 0;
      acpi_os_read_port(acpi_gbl_FADT.pm1a_control_block, &v, 16);
      acpi_os_write_port(acpi_gbl_FADT.pm1a_control_block, v | 4, 16);  // GBL_RLS
    }
    return true;
  }
  for (int i = 0; i < 1000; i++) {
    if (acpi_global_lock_acquire(&facs->global_lock)) return true;
    acpi_os_stall(10);
  }
  return false;
}

// A field of a GeneralPurposeIo region: one handler call for the whole
// field, its connection handed over in the handler's context, the
// address its first pin-table index (the bits since the Connection); the
// value holds the field's bits at their pin-table indices (so a field
// ends within the first 64).
static acpi_status connection_io(struct aml_object *fl, struct aml_object *r, bool scratch, u32 fn, u8 *data) {
  u32 off = fl->field.pin_index, w = fl->field.bit_width;
  if (off >= 64 || w > 64 - off) return AE_AML_REGION_LIMIT;
  u64 v = 0;
  for (u32 i = 0; fn == ACPI_WRITE && i < w; i++) v |= (u64)get_bit(data, i) << (off + i);
  acpi_status s = AE_OK;
  if (!scratch) {
    struct acpi_space_handler *h = region_handler(r);
    if (!h) return AE_NO_HANDLER;
    run_reg(r, 1);
    if (h->context) {
      struct acpi_connection_info *ci = (struct acpi_connection_info *)h->context;
      struct aml_object *c = fl->field.conn;
      ci->connection = c ? c->buf.data : nullptr;
      ci->length = c ? (u16)(c->buf.len > 0xffff ? 0xffff : c->buf.len) : 0;
      ci->access_length = 0;
    }
    s = h->handler(fn, off, w, &v, h->context, nullptr);
  }
  if (!s && fn == ACPI_READ)
    for (u32 i = 0; i < w; i++) put_bit(data, i, (u32)(v >> (off + i)) & 1);
  return s;
}

bool aml_field_is_serial_bus(struct aml_object *fl) {
  if (!fl || fl->type != ACPI_TYPE_FIELD_UNIT || fl->field.kind != 0) return false;
  struct aml_object *r = fl->field.region->object;
  return r && r->type == ACPI_TYPE_REGION && r->region.space == ACPI_ADR_SPACE_GSBUS;
}

// The data buffer of a GenericSerialBus field: status and length bytes,
// then as many data bytes as the field's protocol moves (a field without
// one: its own width).
static u32 serial_bus_length(struct aml_object *fl) {
  switch (fl->field.attrib) {
  case ACPI_GSB_ATTRIB_QUICK: return 2;
  case ACPI_GSB_ATTRIB_SEND_RECEIVE:
  case ACPI_GSB_ATTRIB_BYTE: return 3;
  case ACPI_GSB_ATTRIB_WORD:
  case ACPI_GSB_ATTRIB_WORD_CALL: return 4;
  case ACPI_GSB_ATTRIB_BLOCK:
  case ACPI_GSB_ATTRIB_BLOCK_CALL: return 2 + 32;
  case ACPI_GSB_ATTRIB_MULTIBYTE:
  case ACPI_GSB_ATTRIB_RAW_BYTES:
  case ACPI_GSB_ATTRIB_RAW_PROCESS: return 2u + fl->field.access_length;
  }
  return 2 + (u32)(((u64)fl->field.bit_width + 7) / 8);
}

// One handler call for the field with its data buffer (read or written in
// place), its connection handed over in the handler's context.
static acpi_status serial_bus_io(struct aml_object *fl, bool scratch, u32 fn, u8 *buffer) {
  if (scratch) return AE_OK;
  struct aml_object *r = fl->field.region->object;
  struct acpi_space_handler *h = region_handler(r);
  if (!h) return AE_NO_HANDLER;
  run_reg(r, 1);
  if (h->context) {
    struct acpi_connection_info *ci = (struct acpi_connection_info *)h->context;
    struct aml_object *c = fl->field.conn;
    ci->connection = c ? c->buf.data : nullptr;
    ci->length = c ? (u16)(c->buf.len > 0xffff ? 0xffff : c->buf.len) : 0;
    ci->access_length = fl->field.access_length;
  }
  u32 function = fn | (u32)fl->field.attrib << 16;
  return h->handler(function, fl->field.bit_offset / 8, fl->field.bit_width, (u64 *)buffer, h->context, nullptr);
}

static acpi_status serial_bus_read(struct aml_object *fl, struct aml_object **out, bool scratch) {
  u32 n = serial_bus_length(fl);
  if (n > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
  u8 *buffer = (u8 *)kzalloc(n, GFP_KERNEL);
  if (!buffer) return AE_NO_MEMORY;
  acpi_status s = serial_bus_io(fl, scratch, ACPI_READ, buffer);
  if (!s) {
    *out = aml_buffer(n, buffer);
    if (!*out) s = AE_NO_MEMORY;
  }
  kfree(buffer);
  return s;
}

acpi_status aml_field_write_serial_bus(struct aml_object *fl, struct aml_object *value, bool scratch,
                                       struct aml_object **result) {
  if (!aml_field_is_serial_bus(fl)) return AE_AML_OPERAND_TYPE;
  if (value->type != ACPI_TYPE_BUFFER) return AE_AML_OPERAND_TYPE;
  u32 n = serial_bus_length(fl);
  if (n > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
  u8 *buffer = (u8 *)kzalloc(n, GFP_KERNEL);
  if (!buffer) return AE_NO_MEMORY;
  memcpy(buffer, value->buf.data, value->buf.len < n ? value->buf.len : n);
  acpi_status s = serial_bus_io(fl, scratch, ACPI_WRITE, buffer);
  if (!s && result) {
    *result = aml_buffer(n, buffer);
    if (!*result) s = AE_NO_MEMORY;
  }
  kfree(buffer);
  return s;
}

static acpi_status field_io(struct aml_object *fl, bool scratch, u32 fn, u8 *data) {
  if (field_nesting >= 4) return AE_AML_TOO_DEEP;
  if (fl->field.kind == 0) {
    struct aml_object *r = fl->field.region->object;
    if (r && r->type == ACPI_TYPE_REGION && r->region.space == ACPI_ADR_SPACE_GPIO)
      return connection_io(fl, r, scratch, fn, data);
  }
  u32 ab = access_bytes(fl->field.access), a = ab * 8;
  u32 off = fl->field.bit_offset, w = fl->field.bit_width;
  if ((u64)off + w > 0x80000000ull) return AE_AML_REGION_LIMIT;
  bool locked = fl->field.lock && !scratch;
  if (locked && !aml_global_lock(true)) return AE_TIME;
  field_nesting++;
  acpi_status s = AE_OK;
  for (u32 u = off / a; !s && (u64)u * a < (u64)off + w; u++) {
    u32 lo = u * a > off ? u * a : off;
    u32 hi = (u + 1) * a < off + w ? (u + 1) * a : off + w;
    u64 v = 0;
    if (fn == ACPI_READ) {
      s = unit_access(fl, scratch, ACPI_READ, u * ab, a, &v);
      for (u32 i = lo; !s && i < hi; i++) put_bit(data, i - off, (u32)(v >> (i - u * a)) & 1);
      continue;
    }
    bool whole = lo == u * a && hi == (u + 1) * a;
    if (!whole) {
      if (fl->field.update == 0) s = unit_access(fl, scratch, ACPI_READ, u * ab, a, &v);
      else if (fl->field.update == 1) v = ~0ull;
    }
    for (u32 i = lo; !s && i < hi; i++) {
      u64 bit = 1ull << (i - u * a);
      v = get_bit(data, i - off) ? v | bit : v & ~bit;
    }
    if (!s) s = unit_access(fl, scratch, ACPI_WRITE, u * ab, a, &v);
  }
  field_nesting--;
  if (locked) aml_global_lock(false);
  return s;
}

acpi_status aml_field_read(struct aml_object *fl, struct aml_object **out, bool scratch) {
  if (!fl || fl->type != ACPI_TYPE_FIELD_UNIT) return AE_AML_OPERAND_TYPE;
  if (aml_field_is_serial_bus(fl)) return serial_bus_read(fl, out, scratch);
  u32 w = fl->field.bit_width, n = (w + 7) / 8;
  if (n > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
  u8 small[8] = {};
  u8 *data = n <= 8 ? small : (u8 *)kzalloc(n, GFP_KERNEL);
  if (!data) return AE_NO_MEMORY;
  acpi_status s = field_io(fl, scratch, ACPI_READ, data);
  if (!s) {
    if (n <= 8) {
      u64 v = 0;
      for (u32 i = 0; i < n; i++) v |= (u64)data[i] << (8 * i);
      *out = aml_int(v);
    } else {
      *out = aml_buffer(n, data);
    }
    if (!*out) s = AE_NO_MEMORY;
  }
  if (data != small) kfree(data);
  return s;
}

acpi_status aml_field_write(struct aml_object *fl, struct aml_object *value, bool scratch) {
  if (!fl || fl->type != ACPI_TYPE_FIELD_UNIT) return AE_AML_OPERAND_TYPE;
  if (aml_field_is_serial_bus(fl)) return aml_field_write_serial_bus(fl, value, scratch, nullptr);
  u32 w = fl->field.bit_width, n = (w + 7) / 8;
  if (n > AML_MAX_BUFFER) return AE_AML_BUFFER_LIMIT;
  u8 small[8] = {};
  u8 *data = n <= 8 ? small : (u8 *)kzalloc(n, GFP_KERNEL);
  if (!data) return AE_NO_MEMORY;
  acpi_status s = AE_OK;
  if (value->type == ACPI_TYPE_BUFFER || value->type == ACPI_TYPE_STRING) {
    memcpy(data, value->buf.data, value->buf.len < n ? value->buf.len : n);
  } else {
    u64 v;
    s = aml_to_integer(value, &v);
    for (u32 i = 0; i < n && i < 8; i++) data[i] = (u8)(v >> (8 * i));
  }
  if (!s) s = field_io(fl, scratch, ACPI_WRITE, data);
  if (data != small) kfree(data);
  return s;
}

// Whether a range of system I/O (space 1) or memory (space 0) overlaps an
// operation region of the namespace: AE_ALREADY_EXISTS when it does.
struct range_check {
  u32 space;
  u64 start, end;  // end exclusive
  bool warn;
  bool hit;
};

static acpi_status check_region(acpi_handle h, u32, void *ctx, void **) {
  struct range_check *c = (struct range_check *)ctx;
  struct aml_object *r = h->object;
  if (!r || r->type != ACPI_TYPE_REGION || r->region.space != c->space || !r->region.length) return AE_OK;
  u64 rs = r->region.offset, re = rs + r->region.length;
  if (re < rs || rs >= c->end || re <= c->start) return AE_OK;
  c->hit = true;
  if (c->warn)
    pr_warn("ACPI: %s range 0x%llx-0x%llx conflicts with OpRegion 0x%llx-0x%llx (%.4s)\n",
            c->space ? "SystemIO" : "SystemMemory", c->start, c->end - 1, rs, re - 1, (const char *)&h->name);
  return AE_OK;
}

acpi_status acpi_region_space_address(acpi_handle handle, u32 *space, u64 *address) {
  struct aml_object *r = handle ? handle->object : nullptr;
  if (!r || r->type != ACPI_TYPE_REGION) return AE_TYPE;
  *space = r->region.space;
  *address = r->region.offset;
  return AE_OK;
}

acpi_status acpi_check_address_range(u32 space, u64 address, u64 length, bool warn) {
  if (space > ACPI_ADR_SPACE_SYSTEM_IO || !length || address + length < address) return AE_BAD_PARAMETER;
  if (!acpi_gbl_root_node) return AE_OK;
  struct range_check c = {space, address, address + length, warn, false};
  aml_lock();
  acpi_walk_namespace(ACPI_TYPE_REGION, acpi_gbl_root_node, 64, check_region, nullptr, &c, nullptr);
  aml_unlock();
  return c.hit ? AE_ALREADY_EXISTS : AE_OK;
}
