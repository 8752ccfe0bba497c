// Evaluation helpers: typed results, references, the common methods with
// fixed argument shapes (_OST, _REG, _DSM, _EJ0, _LCK) and path-prefixed
// logging.
#include "nolvo/kernel.h"
#include "nolvo/acpi.h"
#include "nolvo/acpi_interp.h"
#include "nolvo/acpi_utils.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sprintf.h"
#include "nolvo/sched.h"
#include "nolvo/errno.h"

// Wraps the interpreter's object evaluation for callers that want C values instead of raw ACPI
// objects, and turns firmware packages, OEM table headers and location buffers into plain
// structures. The method helpers build their argument arrays on the stack and go through
// acpi_evaluate_object, directly or by way of acpi_execute_simple_method. Results of unknown size
// use ACPI_ALLOCATE_BUFFER; they are either released here with kfree once the needed values are
// copied out, or handed to the caller, who then owns them. Failures come back as an ACPI status, a
// null pointer, false or a negative errno, depending on the return type.
acpi_status acpi_evaluate_integer(acpi_handle handle, const char *path, struct acpi_object_list *args, u64 *out) {
  if (!out) return AE_BAD_PARAMETER;
  // The result lands in this fixed stack buffer, so nothing has to be freed on any return path.
  union acpi_object obj[2];
  struct acpi_buffer b = {sizeof(obj), obj};
  acpi_status s = acpi_evaluate_object(handle, path, args, &b);
  if (s) return s;
  // The type is checked before the union is read as an integer, and *out stays untouched on every
  // failure.
  if (obj[0].type != ACPI_TYPE_INTEGER) return AE_BAD_DATA;
  *out = obj[0].integer.value;
  return AE_OK;
}

// Collects the handles from a package of references. The list is all or nothing for the caller:
// any failure past the null check leaves count at 0, even if some handles were already written.
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *path, struct acpi_object_list *args,
                                    struct acpi_handle_list *list) {
  if (!list) return AE_BAD_PARAMETER;
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, path, args, &b);
  if (s) {
    list->count = 0;
    return s;
  }
  union acpi_object *o = (union acpi_object *)b.pointer;
  if (o->type != ACPI_TYPE_PACKAGE || !o->package.count) s = AE_BAD_DATA;
  else if (o->package.count > ACPI_MAX_HANDLES) s = AE_NO_MEMORY;
  // The status is part of the loop condition, so an earlier error skips the loop and the first bad
  // element ends it.
  for (u32 i = 0; !s && i < o->package.count; i++) {
    union acpi_object *e = &o->package.elements[i];
    if (e->type != ACPI_TYPE_LOCAL_REFERENCE) s = AE_BAD_DATA;
    else if (!e->reference.handle) s = AE_NULL_ENTRY;
    else list->handles[i] = e->reference.handle;
  }
  list->count = s ? 0 : o->package.count;
  // Only handle values were copied out, so the package itself can go on success and failure alike.
  kfree(b.pointer);
  return s;
}

// Passes one integer argument and discards any return value, since no result buffer is supplied.
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg) {
  union acpi_object a;
  a.integer.type = ACPI_TYPE_INTEGER;
  a.integer.value = arg;
  struct acpi_object_list args = {1, &a};
  return acpi_evaluate_object(handle, method, &args, nullptr);
}

acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code, struct acpi_buffer *status_buf) {
  union acpi_object a[3];
  a[0].integer = {ACPI_TYPE_INTEGER, source_event};
  a[1].integer = {ACPI_TYPE_INTEGER, status_code};
  // The third argument is always present; without a status buffer it becomes a buffer of length
  // zero, so the method still gets three arguments.
  a[2].buffer.type = ACPI_TYPE_BUFFER;
  a[2].buffer.length = status_buf ? status_buf->length : 0;
  a[2].buffer.pointer = status_buf ? (u8 *)status_buf->pointer : nullptr;
  struct acpi_object_list args = {3, a};
  return acpi_evaluate_object(handle, "_OST", &args, nullptr);
}

acpi_status acpi_evaluate_reg(acpi_handle handle, u8 space_id, u32 function) {
  union acpi_object a[2];
  a[0].integer = {ACPI_TYPE_INTEGER, space_id};
  a[1].integer = {ACPI_TYPE_INTEGER, function};
  struct acpi_object_list args = {2, a};
  return acpi_evaluate_object(handle, "_REG", &args, nullptr);
}

// Only asks whether the name resolves relative to the handle. The type of the object found is not
// checked.
bool acpi_has_method(acpi_handle handle, const char *name) {
  acpi_handle h;
  return acpi_get_handle(handle, name, &h) == AE_OK;
}

void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...) {
  char path[5 * 64 + 2] = "<n/a>";
  struct acpi_buffer b = {sizeof(path), path};
  // The path lookup can sleep, so in interrupt context it is skipped and the placeholder stays.
  // After a failed lookup the placeholder is written again, as the buffer contents can't be relied
  // on.
  if (!in_interrupt() && acpi_get_name(handle, ACPI_FULL_PATHNAME, &b)) strcpy(path, "<n/a>");
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  // Messages longer than 255 characters are cut off here.
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  printk("%sACPI: %s: %s", level, path, msg);
}

// Returns the method's result object, which the caller must release with kfree, or null on
// failure. The guid must point to 16 bytes.
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *guid, u64 rev, u64 func,
                                     union acpi_object *argv4) {
  union acpi_object a[4];
  a[0].buffer.type = ACPI_TYPE_BUFFER;
  a[0].buffer.length = 16;
  a[0].buffer.pointer = (u8 *)guid;
  a[1].integer = {ACPI_TYPE_INTEGER, rev};
  a[2].integer = {ACPI_TYPE_INTEGER, func};
  if (argv4) {
    // A shallow copy: anything argv4 points to still belongs to the caller and must stay valid
    // during the evaluation.
    a[3] = *argv4;
  } else {
    // With no fourth argument given, an empty package takes its place, so the method always
    // receives four.
    a[3].package.type = ACPI_TYPE_PACKAGE;
    a[3].package.count = 0;
    a[3].package.elements = nullptr;
  }
  struct acpi_object_list args = {4, a};
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, "_DSM", &args, &b);
  if (s) {
    // A device without _DSM is an ordinary case and stays silent; other failures are logged.
    if (s != AE_NOT_FOUND) acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _DSM (0x%x)\n", s);
    return nullptr;
  }
  return (union acpi_object *)b.pointer;
}

// Evaluates function 0, whose result is a bit mask of supported functions, and checks that every
// bit in funcs is set. With a mask of 0x5, funcs 0x4 gives true and funcs 0x2 gives false.
bool acpi_check_dsm(acpi_handle handle, const u8 *guid, u64 rev, u64 funcs) {
  if (!funcs) return false;
  union acpi_object *o = acpi_evaluate_dsm(handle, guid, rev, 0, nullptr);
  if (!o) return false;
  u64 mask = 0;
  bool ok = true;
  if (o->type == ACPI_TYPE_INTEGER) {
    mask = o->integer.value;
  } else if (o->type == ACPI_TYPE_BUFFER) {
    // Assembles the mask with the lowest byte first, so bytes 01 02 give 0x201. Bytes past the
    // eighth are ignored, and the cast to u64 is needed because shifts reach 56.
    for (u32 i = 0; i < o->buffer.length && i < 8; i++) mask |= (u64)o->buffer.pointer[i] << (i * 8);
  } else {
    ok = false;
  }
  kfree(o);
  // Bit 0 clear means no functions are supported for this guid and revision, so the other bits are
  // not considered.
  if (!ok || !(mask & 1)) return false;
  return (mask & funcs) == funcs;
}

// Logs a missing method and a failed one differently, but returns the status unchanged in both
// cases.
acpi_status acpi_evaluate_ej0(acpi_handle handle) {
  acpi_status s = acpi_execute_simple_method(handle, "_EJ0", 1);
  if (s == AE_NOT_FOUND)
    acpi_handle_printk(KERN_WARNING, handle, "No _EJ0 support for device\n");
  else if (s)
    acpi_handle_printk(KERN_WARNING, handle, "Eject failed (0x%x)\n", s);
  return s;
}

acpi_status acpi_evaluate_lck(acpi_handle handle, int lock) {
  // The double negation reduces any nonzero lock value to 1, so 4 is passed as 1.
  acpi_status s = acpi_execute_simple_method(handle, "_LCK", !!lock);
  // A missing _LCK is not logged, yet the caller still sees AE_NOT_FOUND.
  if (s && s != AE_NOT_FOUND)
    acpi_handle_printk(KERN_WARNING, handle, lock ? "Locking device failed (0x%x)\n" : "Unlocking device failed (0x%x)\n",
                       s);
  return s;
}

bool acpi_sleep_state_supported(u8 state) {
  u8 a, b;
  // The two type values are discarded; only whether the lookup succeeds matters here.
  if (acpi_get_sleep_type_data(state, &a, &b)) return false;
  if (!(acpi_gbl_FADT.flags & ACPI_FADT_HW_REDUCED)) return true;
  // Hardware-reduced firmware sleeps through the FADT's sleep registers.
  return acpi_gbl_FADT.sleep_control.address && acpi_gbl_FADT.sleep_status.address;
}

// ---- packages ------------------------------------------------------------------------------------

// Unpacks a package into a flat record: one format letter per element
// ('N' number, 'S' string, 'B' buffer, 'R' reference); values and
// pointers first, then the strings and buffers they point to.
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format, struct acpi_buffer *buffer) {
  if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
    pr_warn("ACPI: Invalid package argument\n");
    return AE_BAD_PARAMETER;
  }
  if (!format || !format->pointer || format->length < 1) {
    pr_warn("ACPI: Invalid format argument\n");
    return AE_BAD_PARAMETER;
  }
  if (!buffer) {
    pr_warn("ACPI: Invalid buffer argument\n");
    return AE_BAD_PARAMETER;
  }
  // The format length includes the terminating null, so "NS" has length 3 and describes two
  // elements. Package elements beyond the format are ignored.
  u32 count = format->length - 1;
  if (count > package->package.count) {
    pr_warn("ACPI: Format specifies more objects [%d] than exist in package [%d].\n", count, package->package.count);
    return AE_BAD_DATA;
  }
  const char *fmt = (const char *)format->pointer;
  // The first pass only validates and measures: head counts the fixed slots, tail the data they
  // point to. For "NS" with an integer and a 3-character string on a 64-bit system, head is 16,
  // tail is 4 and the total is 20.
  u32 head = 0, tail = 0;
  for (u32 i = 0; i < count; i++) {
    union acpi_object *e = &package->package.elements[i];
    switch (e->type) {
      case ACPI_TYPE_INTEGER:
        if (fmt[i] == 'N') {
          head += sizeof(u64);
        } else if (fmt[i] == 'S') {
          head += sizeof(char *);
          tail += sizeof(u64) + 1;
        } else {
          pr_warn("ACPI: Invalid package element [%d]: got number, expecting [%c]\n", i, fmt[i]);
          return AE_BAD_DATA;
        }
        break;
      case ACPI_TYPE_STRING:
      case ACPI_TYPE_BUFFER: {
        u32 len = e->type == ACPI_TYPE_STRING ? e->string.length : e->buffer.length;
        if (fmt[i] == 'S') {
          head += sizeof(char *);
          tail += len + 1;
        } else if (fmt[i] == 'B') {
          head += sizeof(u8 *);
          tail += len;
        } else {
          pr_warn("ACPI: Invalid package element [%d] got string/buffer, expecting [%c]\n", i, fmt[i]);
          return AE_BAD_DATA;
        }
        break;
      }
      case ACPI_TYPE_LOCAL_REFERENCE:
        if (fmt[i] == 'R') {
          head += sizeof(void *);
        } else {
          pr_warn("ACPI: Invalid package element [%d] got reference, expecting [%c]\n", i, fmt[i]);
          return AE_BAD_DATA;
        }
        break;
      // Other element types, such as nested packages, are refused. Nothing has been allocated yet,
      // so every return in this pass needs no cleanup.
      default: return AE_SUPPORT;
    }
  }
  u32 size = head + tail;
  if (buffer->length == ACPI_ALLOCATE_BUFFER) {
    buffer->pointer = kzalloc(size, GFP_KERNEL);
    if (!buffer->pointer) return AE_NO_MEMORY;
    buffer->length = size;
  } else {
    if (buffer->length < size) {
      // Reports the required size, so the caller can retry with a buffer of that length.
      buffer->length = size;
      return AE_BUFFER_OVERFLOW;
    }
    // A caller's own buffer must match the size exactly; a larger one is refused too.
    if (buffer->length != size || !buffer->pointer) return AE_BAD_PARAMETER;
  }
  // The second pass fills both areas at once, h moving through the slots and t through the data.
  // It must advance by the same amounts the first pass counted, so a change to one switch needs
  // the same change in the other.
  u8 *h = (u8 *)buffer->pointer, *t = h + head;
  for (u32 i = 0; i < count; i++) {
    union acpi_object *e = &package->package.elements[i];
    switch (e->type) {
      case ACPI_TYPE_INTEGER:
        if (fmt[i] == 'N') {
          memcpy(h, &e->integer.value, sizeof(u64));
          h += sizeof(u64);
        } else {
          // The value's own bytes, not its decimal text.
          memcpy(h, &t, sizeof(u8 *));
          h += sizeof(u8 *);
          memcpy(t, &e->integer.value, sizeof(u64));
          t[sizeof(u64)] = 0;
          t += sizeof(u64) + 1;
        }
        break;
      case ACPI_TYPE_STRING:
      case ACPI_TYPE_BUFFER: {
        bool str = e->type == ACPI_TYPE_STRING;
        u32 len = str ? e->string.length : e->buffer.length;
        const void *src = str ? (const void *)e->string.pointer : (const void *)e->buffer.pointer;
        // The slot stores an address inside this same buffer, so the record stops being valid if
        // it is moved or freed.
        memcpy(h, &t, sizeof(u8 *));
        h += sizeof(u8 *);
        memcpy(t, src, len);
        t += len;
        // Only 'S' gets a terminator, matching the extra byte counted earlier; 'B' data is copied
        // bare, and its length is not recorded.
        if (fmt[i] == 'S') *t++ = 0;
        break;
      }
      case ACPI_TYPE_LOCAL_REFERENCE:
        memcpy(h, &e->reference.handle, sizeof(void *));
        h += sizeof(void *);
        break;
    }
  }
  return AE_OK;
}

// ---- tables by OEM ---------------------------------------------------------------------------------

int acpi_match_platform_list(const struct acpi_platform_list *plat) {
  // Failure is negative because index 0 is a valid match.
  if (acpi_disabled) return -ENODEV;
  // An entry with an empty oem_id ends the list.
  for (int idx = 0; plat[idx].oem_id[0]; idx++) {
    struct acpi_table_header hdr;
    if (acpi_get_table_header(plat[idx].table, 0, &hdr)) continue;
    // The header's ID fields have fixed widths of 6 and 8 bytes and need not be null-terminated,
    // hence the bounded compares.
    if (strncmp(plat[idx].oem_id, hdr.oem_id, 6) || strncmp(plat[idx].oem_table_id, hdr.oem_table_id, 8)) continue;
    u32 rev = hdr.oem_revision;
    switch (plat[idx].pred) {
      case ACPI_ALL_VERSIONS: return idx;
      // The bound is inclusive, here and in the greater-than case: an entry with revision 5
      // accepts a table of revision 5 under both. A failed comparison moves on to the next entry.
      case ACPI_REV_LESS_THAN: if (rev <= plat[idx].oem_revision) return idx; break;
      case ACPI_REV_EQUAL: if (rev == plat[idx].oem_revision) return idx; break;
      case ACPI_REV_GREATER_THAN: if (rev >= plat[idx].oem_revision) return idx; break;
    }
  }
  return -ENODEV;
}

// ---- physical location -----------------------------------------------------------------------------

acpi_status acpi_decode_pld_buffer(const u8 *in, u32 length, struct acpi_pld_info **out) {
  // On success the caller owns *out and must free it; on failure *out is not written.
  if (!in || !out || length < 16) return AE_BAD_PARAMETER;
  struct acpi_pld_info *p = (struct acpi_pld_info *)kzalloc(sizeof(*p), GFP_KERNEL);
  if (!p) return AE_NO_MEMORY;
  // Zeroed first, so the fifth word reads as 0 when the input is shorter than 20 bytes. Copying
  // into words also avoids unaligned reads from the input.
  u32 w[5] = {};
  memcpy(w, in, length >= 20 ? 20 : 16);
  p->revision = w[0] & 0x7f;
  p->ignore_color = (w[0] >> 7) & 1;
  p->red = (u8)(w[0] >> 8);
  p->green = (u8)(w[0] >> 16);
  p->blue = (u8)(w[0] >> 24);
  p->width = (u16)w[1];
  p->height = (u16)(w[1] >> 16);
  p->user_visible = w[2] & 1;
  p->dock = (w[2] >> 1) & 1;
  p->lid = (w[2] >> 2) & 1;
  p->panel = (w[2] >> 3) & 7;
  p->vertical_position = (w[2] >> 6) & 3;
  p->horizontal_position = (w[2] >> 8) & 3;
  p->shape = (w[2] >> 10) & 0xf;
  p->group_orientation = (w[2] >> 14) & 1;
  // The cast keeps just bits 15 to 22. With w[2] equal to 0x00018000 the token is 3 and the
  // position below is 0.
  p->group_token = (u8)(w[2] >> 15);
  p->group_position = (u8)(w[2] >> 23);
  p->bay = (w[2] >> 31) & 1;
  p->ejectable = w[3] & 1;
  p->ospm_eject_required = (w[3] >> 1) & 1;
  p->cabinet_number = (u8)(w[3] >> 2);
  p->card_cage_number = (u8)(w[3] >> 10);
  p->reference = (w[3] >> 18) & 1;
  p->rotation = (w[3] >> 19) & 0xf;
  p->order = (w[3] >> 23) & 0x1f;
  // The offsets need both the fifth word and revision 2 or later; otherwise they keep the zero
  // from the allocation.
  if (length >= 20 && p->revision >= 2) {
    p->vertical_offset = (u16)w[4];
    p->horizontal_offset = (u16)(w[4] >> 16);
  }
  *out = p;
  return AE_OK;
}

acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld) {
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, "_PLD", nullptr, &b);
  if (s) return s;
  union acpi_object *o = (union acpi_object *)b.pointer;
  // The order of these tests matters: the count is checked before elements[0] is touched, and its
  // type before its length. Just the first element is decoded.
  if (o->type != ACPI_TYPE_PACKAGE || !o->package.count || o->package.elements[0].type != ACPI_TYPE_BUFFER ||
      o->package.elements[0].buffer.length < 16) {
    s = AE_TYPE;
  } else {
    s = acpi_decode_pld_buffer(o->package.elements[0].buffer.pointer, o->package.elements[0].buffer.length, pld);
  }
  // The decoded record holds copies of the fields and no pointers into this buffer, so it outlives
  // the free.
  kfree(b.pointer);
  return s;
}
