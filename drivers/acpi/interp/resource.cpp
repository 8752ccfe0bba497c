// Resource templates: decoding the descriptors a _CRS or _PRS buffer holds,
// encoding interrupt descriptors for _SRS, and the PCI routing table from
// _PRT.  Templates come from firmware: every descriptor length is checked
// against the buffer and the sizes its type allows.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// Turns firmware resource templates into acpi_resource records and back, and flattens _PRT into an
// array of routing entries. Decoding runs as a stream: each descriptor is unpacked into one record
// on the stack, and the caller's callback gets it before the next is read. Encoding takes a run of
// such records, writes descriptor bytes to a fixed stack buffer and passes them to _SRS. Decoded
// records borrow paths, pin tables and vendor data from the template, so those pointers are good
// only while the walked buffer lives. No state is kept between calls.
static inline u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
// The casts come before the shifts: p[3] << 24 as a plain int would reach the sign bit for bytes
// from 0x80 up. Reading byte by byte also avoids alignment trouble, since template fields often
// start at odd offsets.
static inline u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline u64 le64(const u8 *p) { return (u64)le32(p) | (u64)le32(p + 4) << 32; }

// Any n other than 2 or 4 reads eight bytes, so callers pass 2, 4 or 8 and check the length first.
static u64 le_n(const u8 *p, u32 n) {
  return n == 2 ? le16(p) : n == 4 ? le32(p) : le64(p);
}

// Address descriptors: Word (2), DWord (4) and QWord (8) fields.
static bool decode_address(const u8 *d, u32 len, u32 n, struct acpi_resource *r) {
  // Three flag bytes and five fields of n bytes: 13 bytes for Word, 23 for DWord, 43 for QWord. A
  // longer descriptor is accepted, and what follows the fields is not read.
  if (len < 3 + 5 * n) return false;
  struct acpi_resource_address64 *a = &r->data.address;
  a->resource_type = d[0];
  a->producer_consumer = d[1] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
  a->decode = (d[1] >> 1) & 1;
  a->min_address_fixed = (d[1] >> 2) & 1;
  a->max_address_fixed = (d[1] >> 3) & 1;
  a->specific = d[2];
  const u8 *f = d + 3;
  // The five fields lie side by side in a fixed order and are widened to 64 bits, so one record
  // layout serves all three widths. With n = 4 the maximum is read at d + 11.
  a->granularity = le_n(f, n);
  a->minimum = le_n(f + n, n);
  a->maximum = le_n(f + 2 * n, n);
  a->translation_offset = le_n(f + 3 * n, n);
  a->address_length = le_n(f + 4 * n, n);
  return true;
}

// The resource source at [at, end) of a descriptor: an index and a path
// that must end with its zero inside the descriptor (an empty span is no
// source).
static bool decode_source(const u8 *desc, u32 at, u32 end, u8 index, struct acpi_resource_source *src) {
  // The index is stored even when no path follows. A missing source shows as a null string_ptr,
  // left from the walker's memset, not as index 0.
  src->index = index;
  if (at >= end) return true;
  const u8 *z = (const u8 *)memchr(desc + at, 0, end - at);
  if (!z) return false;
  src->string_ptr = (const char *)(desc + at);
  // The length leaves out the terminator: the bytes 'A', 'B', 0 give 2. The string itself stays in
  // the template.
  src->string_length = (u16)(z - (desc + at));
  return true;
}

// GPIO connection descriptors: offsets count from the tag byte; the pin
// table, the controller's path and the vendor data must lie in order
// inside the descriptor.
static bool decode_gpio(const u8 *desc, u32 total, struct acpi_resource_gpio *g) {
  // The last fixed field, the vendor length at d + 18, ends at desc + 23, so a shorter descriptor
  // could not even supply the offsets read below.
  if (total < 23) return false;
  const u8 *d = desc + 3;
  g->revision_id = d[0];
  g->connection_type = d[1];
  g->producer_consumer = le16(d + 2) & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
  u16 flags = le16(d + 4);
  // The same flag word is read in two ways: interrupt pins take trigger, polarity and wake from
  // it, other connections take the I/O restriction from its low two bits.
  if (g->connection_type == ACPI_RESOURCE_GPIO_TYPE_INT) {
    g->triggering = flags & 1 ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
    g->polarity = (u8)((flags >> 1) & 3);
    g->wake_capable = (flags >> 4) & 1;
  } else {
    g->io_restriction = (u8)(flags & 3);
  }
  g->shareable = (flags >> 3) & 1;
  g->pin_config = d[6];
  g->drive_strength = le16(d + 7);
  g->debounce_timeout = le16(d + 9);
  u32 pins = le16(d + 11), name = le16(d + 14), vendor = le16(d + 16), vendor_len = le16(d + 18);
  // The path runs up to the vendor data, or to the descriptor's end when the vendor length is
  // zero; the vendor offset is then ignored.
  u32 name_end = vendor_len ? vendor : total;
  // The pin table is the gap between pins and name at two bytes a pin, so the gap must be even and
  // not negative: pins at 23 and name at 27 give 2 pins. A table starting before 23 would overlap
  // the fixed fields. The offsets are 16-bit values held in u32, so vendor + vendor_len cannot
  // wrap.
  if (pins < 23 || name < pins || (name - pins) % 2 || name > total || name_end > total || name_end < name ||
      vendor + vendor_len > total)
    return false;
  g->pin_table_length = (u16)((name - pins) / 2);
  g->pin_table = desc + pins;
  g->vendor_length = (u16)vendor_len;
  g->vendor_data = vendor_len ? desc + vendor : nullptr;
  return decode_source(desc, name, name_end, d[13], &g->resource_source);
}

// Serial-bus connection descriptors: the common header, the type's data,
// then the controller's path to the end.
static bool decode_serial_bus(const u8 *desc, u32 total, struct acpi_resource_common_serialbus *b) {
  // Twelve bytes cover the tag, the length and the header up to the type data length; the type's
  // own data starts right after them.
  if (total < 12) return false;
  const u8 *d = desc + 3;
  b->revision_id = d[0];
  b->type = d[2];
  b->slave_mode = d[3] & 1;
  b->producer_consumer = (d[3] >> 1) & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
  b->connection_sharing = (d[3] >> 2) & 1;
  b->type_specific_flags = le16(d + 4);
  b->type_revision_id = d[6];
  b->type_data_length = le16(d + 7);
  // With 6 bytes of type data the path starts at offset 18. Type data that fills the descriptor
  // exactly is accepted and means there is no path.
  if (12u + b->type_data_length > total) return false;
  b->type_data = desc + 12;
  return decode_source(desc, 12u + b->type_data_length, total, d[1], &b->resource_source);
}

// Hands the records to cb in template order. AE_CTRL_TERMINATE from cb ends the walk as a success;
// another nonzero status is returned as it is. Records before a malformed descriptor have already
// been delivered when AE_AML_BAD_LENGTH comes back. The record is stack memory reused for the next
// descriptor, so cb must copy what it wants to keep.
acpi_status acpi_walk_resource_buffer(const u8 *data, u32 len, acpi_walk_resource_callback cb, void *context) {
  if (!data || !cb) return AE_BAD_PARAMETER;
  u32 at = 0;
  while (at < len) {
    struct acpi_resource r;
    // Cleared for each descriptor: the decoders leave absent parts unset, and the IRQ and DMA
    // lists count up from zero.
    memset(&r, 0, sizeof(r));
    r.length = sizeof(r);
    u8 tag = data[at];
    const u8 *d;
    u32 dl;
    // Bit 7 set marks a large descriptor: tag, 16-bit length, data. Clear marks a small one, with
    // the type in bits 3 to 6 and the length in bits 0 to 2.
    if (tag & 0x80) {
      if (len - at < 3) return AE_AML_BAD_LENGTH;
      dl = le16(data + at + 1);
      d = data + at + 3;
      // Compared with what is left, not by adding to at; the check above keeps len - at - 3 from
      // going below zero.
      if (dl > len - at - 3) return AE_AML_BAD_LENGTH;
      // Stepping on before decoding lets the default case simply continue; otherwise an unknown
      // tag would be read again and again.
      at += 3 + dl;
      switch (tag & 0x7f) {
      case 0x01:
        if (dl < 9) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_MEMORY24;
        r.data.memory24 = {(u8)(d[0] & 1), le16(d + 1), le16(d + 3), le16(d + 5), le16(d + 7)};
        break;
      case 0x02:
        if (dl < 12) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_GENERIC_REGISTER;
        r.data.generic_reg = {d[0], d[1], d[2], d[3], le64(d + 4)};
        break;
      // Vendor descriptors are reported by type only; their bytes are not passed on.
      case 0x04: r.type = ACPI_RESOURCE_TYPE_VENDOR; break;
      case 0x05:
        if (dl < 17) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_MEMORY32;
        r.data.memory32 = {(u8)(d[0] & 1), le32(d + 1), le32(d + 5), le32(d + 9), le32(d + 13)};
        break;
      case 0x06:
        if (dl < 9) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_FIXED_MEMORY32;
        r.data.fixed_memory32 = {(u8)(d[0] & 1), le32(d + 1), le32(d + 5)};
        break;
      case 0x07:
        r.type = ACPI_RESOURCE_TYPE_ADDRESS32;
        if (!decode_address(d, dl, 4, &r)) return AE_AML_BAD_LENGTH;
        break;
      case 0x08:
        r.type = ACPI_RESOURCE_TYPE_ADDRESS16;
        if (!decode_address(d, dl, 2, &r)) return AE_AML_BAD_LENGTH;
        break;
      case 0x0a:
        r.type = ACPI_RESOURCE_TYPE_ADDRESS64;
        if (!decode_address(d, dl, 8, &r)) return AE_AML_BAD_LENGTH;
        break;
      case 0x09: {
        if (dl < 2) return AE_AML_BAD_LENGTH;
        u32 n = d[1];
        // Tested with the firmware's own count, before it is cut to the record's room: a list
        // running past the descriptor makes the template bad. n comes from one byte, so 2 + 4 * n
        // is at most 1022.
        if (dl < 2 + 4 * n) return AE_AML_BAD_LENGTH;
        struct acpi_resource_extended_irq *x = &r.data.extended_irq;
        r.type = ACPI_RESOURCE_TYPE_EXTENDED_IRQ;
        x->producer_consumer = d[0] & 1 ? ACPI_CONSUMER : ACPI_PRODUCER;
        x->triggering = (d[0] >> 1) & 1 ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
        x->polarity = (d[0] >> 2) & 1;
        x->shareable = (d[0] >> 3) & 1;
        x->wake_capable = (d[0] >> 4) & 1;
        // Beyond the record's room the list is cut short.
        x->interrupt_count = (u8)(n > 16 ? 16 : n);
        for (u32 i = 0; i < x->interrupt_count; i++) x->interrupts[i] = le32(d + 2 + 4 * i);
        break;
      }
      case 0x0c:
        r.type = ACPI_RESOURCE_TYPE_GPIO;
        // d - 3 goes back to the tag byte, from which the descriptor's offsets count, and dl + 3
        // is the size including the header.
        if (!decode_gpio(d - 3, dl + 3, &r.data.gpio)) return AE_AML_BAD_LENGTH;
        break;
      case 0x0e:
        r.type = ACPI_RESOURCE_TYPE_SERIAL_BUS;
        if (!decode_serial_bus(d - 3, dl + 3, &r.data.common_serial_bus)) return AE_AML_BAD_LENGTH;
        break;
      default: continue;  // descriptors nobody reads here are skipped
      }
    } else {
      // For example 0x47 is type 8 with 7 data bytes, an I/O port descriptor.
      dl = tag & 7;
      d = data + at + 1;
      if (dl > len - at - 1) return AE_AML_BAD_LENGTH;
      at += 1 + dl;
      switch ((tag >> 3) & 0xf) {
      case 0x04: {
        if (dl < 2) return AE_AML_BAD_LENGTH;
        struct acpi_resource_irq *q = &r.data.irq;
        r.type = ACPI_RESOURCE_TYPE_IRQ;
        q->descriptor_length = (u8)dl;
        u16 mask = le16(d);
        // The flags byte is optional: tag 0x22 carries the mask alone, 0x23 the mask and flags.
        u8 fl = dl >= 3 ? d[2] : 0x01;  // without flags: edge, active high
        q->triggering = fl & 1 ? ACPI_EDGE_SENSITIVE : ACPI_LEVEL_SENSITIVE;
        q->polarity = (fl >> 3) & 1;
        q->shareable = (fl >> 4) & 1;
        q->wake_capable = (fl >> 5) & 1;
        // The mask becomes a list in rising order: 0x0220 gives interrupts 5 and 9, and an empty
        // mask gives a count of 0.
        for (u32 i = 0; i < 16; i++)
          if (mask & (1u << i)) q->interrupts[q->interrupt_count++] = (u8)i;
        break;
      }
      case 0x05: {
        if (dl < 2) return AE_AML_BAD_LENGTH;
        struct acpi_resource_dma *m = &r.data.dma;
        r.type = ACPI_RESOURCE_TYPE_DMA;
        m->type = (d[1] >> 5) & 3;
        m->bus_master = (d[1] >> 2) & 1;
        m->transfer = d[1] & 3;
        for (u32 i = 0; i < 8; i++)
          if (d[0] & (1u << i)) m->channels[m->channel_count++] = (u8)i;
        break;
      }
      case 0x06:
        r.type = ACPI_RESOURCE_TYPE_START_DEPENDENT;
        r.data.start_dpf.descriptor_length = (u8)dl;
        if (dl) {
          r.data.start_dpf.compatibility_priority = d[0] & 3;
          r.data.start_dpf.performance_robustness = (d[0] >> 2) & 3;
        } else {
          // Without the priority byte both fields take the value 1.
          r.data.start_dpf.compatibility_priority = 1;
          r.data.start_dpf.performance_robustness = 1;
        }
        break;
      case 0x07: r.type = ACPI_RESOURCE_TYPE_END_DEPENDENT; break;
      case 0x08:
        if (dl < 7) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_IO;
        r.data.io = {(u8)(d[0] & 1), d[5], d[6], le16(d + 1), le16(d + 3)};
        break;
      case 0x09:
        if (dl < 3) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_FIXED_IO;
        // Ten address bits are kept: 0x07f8 is recorded as 0x3f8.
        r.data.fixed_io = {(u16)(le16(d) & 0x3ff), d[2]};
        break;
      case 0x0a:
        if (dl < 5) return AE_AML_BAD_LENGTH;
        r.type = ACPI_RESOURCE_TYPE_FIXED_DMA;
        r.data.fixed_dma = {le16(d), le16(d + 2), d[4]};
        break;
      case 0x0e: r.type = ACPI_RESOURCE_TYPE_VENDOR; break;
      case 0x0f:
        r.type = ACPI_RESOURCE_TYPE_END_TAG;
        // cb sees the end tag too, but its status no longer counts. Bytes after the tag are not
        // looked at.
        cb(&r, context);
        return AE_OK;
      default: continue;
      }
    }
    acpi_status s = cb(&r, context);
    if (s == AE_CTRL_TERMINATE) return AE_OK;
    if (s) return s;
  }
  return AE_AML_BAD_LENGTH;  // no end tag
}

// The evaluated template is freed before returning, and with it the paths, pin tables and type
// data the records point to; cb has to copy them if they are needed later.
acpi_status acpi_walk_resources(acpi_handle handle, const char *method, acpi_walk_resource_callback cb,
                                void *context) {
  if (!handle || !method || !cb) return AE_BAD_PARAMETER;
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, method, nullptr, &b);
  if (s) return s;
  union acpi_object *o = (union acpi_object *)b.pointer;
  if (o->type != ACPI_TYPE_BUFFER) s = AE_TYPE;
  else s = acpi_walk_resource_buffer(o->buffer.pointer, o->buffer.length, cb, context);
  kfree(b.pointer);
  return s;
}

// The three address widths share data.address as decode_address filled it, so copying that member
// is the whole conversion.
acpi_status acpi_resource_to_address64(struct acpi_resource *res, struct acpi_resource_address64 *out) {
  if (!res || !out) return AE_BAD_PARAMETER;
  switch (res->type) {
  case ACPI_RESOURCE_TYPE_ADDRESS16:
  case ACPI_RESOURCE_TYPE_ADDRESS32:
  case ACPI_RESOURCE_TYPE_ADDRESS64: *out = res->data.address; return AE_OK;
  default: return AE_BAD_PARAMETER;
  }
}

// Encodes IRQ, extended-IRQ, DMA, I/O and memory records (what link
// devices and PnP devices are programmed with).
acpi_status acpi_set_current_resources(acpi_handle handle, struct acpi_buffer *resources) {
  // Steps through the records by their length until an END_TAG record, which must be there. _SRS
  // runs only after the whole list has been encoded, so an unsupported type or a full buffer
  // leaves the device's settings alone.
  if (!handle || !resources || !resources->pointer) return AE_BAD_PARAMETER;
  u8 out[256];
  u32 n = 0;
  // Writes the low byte first. It does not check for room, so each branch tests n before its first
  // call.
  auto put = [&](u32 v, int bytes) {
    for (int i = 0; i < bytes; i++) out[n++] = (u8)(v >> (8 * i));
  };
  const u8 *p = (const u8 *)resources->pointer;
  for (u32 off = 0;;) {
    // A last record claiming more than is left puts off beyond length. The subtraction then wraps
    // to a large number, and the second test catches it.
    if (resources->length - off < sizeof(struct acpi_resource) || resources->length < off) return AE_BAD_PARAMETER;
    const struct acpi_resource *r = (const struct acpi_resource *)(p + off);
    if (r->type == ACPI_RESOURCE_TYPE_END_TAG) break;
    if (r->type == ACPI_RESOURCE_TYPE_IRQ) {
      const struct acpi_resource_irq *q = &r->data.irq;
      u16 mask = 0;
      for (u32 i = 0; i < q->interrupt_count && i < 16; i++)
        if (q->interrupts[i] < 16) mask |= (u16)(1u << q->interrupts[i]);
      // The two bytes held back are for the end tag, so closing the template needs no check of its
      // own.
      if (n + 4 > sizeof(out) - 2) return AE_LIMIT;
      // Small type 4 with three data bytes: the flags are written even when they equal the
      // default.
      out[n++] = 0x23;
      out[n++] = (u8)mask;
      out[n++] = (u8)(mask >> 8);
      out[n++] = (u8)((q->triggering == ACPI_EDGE_SENSITIVE) | q->polarity << 3 | q->shareable << 4 |
                      q->wake_capable << 5);
    } else if (r->type == ACPI_RESOURCE_TYPE_EXTENDED_IRQ) {
      const struct acpi_resource_extended_irq *x = &r->data.extended_irq;
      u32 cnt = x->interrupt_count > 8 ? 8 : x->interrupt_count;
      if (n + 5 + 4 * cnt > sizeof(out) - 2) return AE_LIMIT;
      out[n++] = 0x89;
      // Counts the flags, the count byte and the interrupts: one interrupt gives 6. With at most 8
      // interrupts it reaches 34, so the high length byte is 0.
      out[n++] = (u8)(2 + 4 * cnt);
      out[n++] = 0;
      out[n++] = (u8)(1 | (x->triggering == ACPI_EDGE_SENSITIVE) << 1 | x->polarity << 2 | x->shareable << 3 |
                      x->wake_capable << 4);
      out[n++] = (u8)cnt;
      for (u32 i = 0; i < cnt; i++) {
        memcpy(out + n, &x->interrupts[i], 4);
        n += 4;
      }
    } else if (r->type == ACPI_RESOURCE_TYPE_DMA) {
      const struct acpi_resource_dma *d = &r->data.dma;
      u8 mask = 0;
      for (u32 i = 0; i < d->channel_count && i < 8; i++)
        if (d->channels[i] < 8) mask |= (u8)(1u << d->channels[i]);
      if (n + 3 > sizeof(out) - 2) return AE_LIMIT;
      put(0x2a, 1);
      put(mask, 1);
      // Same layout as the decoder reads: type 1, bus master, transfer 2 gives 0x26.
      put((u32)((d->transfer & 3) | (d->bus_master ? 4 : 0) | (d->type & 3) << 5), 1);
    } else if (r->type == ACPI_RESOURCE_TYPE_IO) {
      const struct acpi_resource_io *io = &r->data.io;
      if (n + 8 > sizeof(out) - 2) return AE_LIMIT;
      put(0x47, 1);
      put(io->io_decode & 1, 1);
      put(io->minimum, 2);
      put(io->maximum, 2);
      put(io->alignment, 1);
      put(io->address_length, 1);
    } else if (r->type == ACPI_RESOURCE_TYPE_FIXED_IO) {
      if (n + 4 > sizeof(out) - 2) return AE_LIMIT;
      put(0x4b, 1);
      put(r->data.fixed_io.address, 2);
      put(r->data.fixed_io.address_length, 1);
    } else if (r->type == ACPI_RESOURCE_TYPE_MEMORY24) {
      const struct acpi_resource_memory24 *m = &r->data.memory24;
      if (n + 12 > sizeof(out) - 2) return AE_LIMIT;
      put(0x81, 1);
      // The length counts what follows it: one flag byte and four 16-bit values.
      put(9, 2);
      put(m->write_protect & 1, 1);
      put(m->minimum, 2);
      put(m->maximum, 2);
      put(m->alignment, 2);
      put(m->address_length, 2);
    } else if (r->type == ACPI_RESOURCE_TYPE_MEMORY32) {
      const struct acpi_resource_memory32 *m = &r->data.memory32;
      if (n + 20 > sizeof(out) - 2) return AE_LIMIT;
      put(0x85, 1);
      put(17, 2);
      put(m->write_protect & 1, 1);
      put(m->minimum, 4);
      put(m->maximum, 4);
      put(m->alignment, 4);
      put(m->address_length, 4);
    } else if (r->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
      const struct acpi_resource_fixed_memory32 *m = &r->data.fixed_memory32;
      if (n + 12 > sizeof(out) - 2) return AE_LIMIT;
      put(0x86, 1);
      put(9, 2);
      put(m->write_protect & 1, 1);
      put(m->address, 4);
      put(m->address_length, 4);
    } else {
      return AE_SUPPORT;
    }
    // A zero length would leave off where it is and loop for ever.
    if (!r->length) return AE_BAD_PARAMETER;
    off += r->length;
  }
  // The end tag, with checksum 0, which ACPI accepts as valid.
  out[n++] = 0x79;
  out[n++] = 0;
  union acpi_object arg;
  arg.buffer.type = ACPI_TYPE_BUFFER;
  arg.buffer.length = n;
  arg.buffer.pointer = out;
  struct acpi_object_list args = {1, &arg};
  return acpi_evaluate_object(handle, "_SRS", &args, nullptr);
}

// _PRT: packages of (address, pin, source, source index); the source is a
// reference to a link device or 0 for a hard-wired GSI.
acpi_status acpi_get_irq_routing_table(acpi_handle handle, struct acpi_buffer *out) {
  // The table is always allocated here, so the caller must ask for that; on success it owns
  // out->pointer and has to free it. On an error *out is left as it was.
  if (!handle || !out || out->length != ACPI_ALLOCATE_BUFFER) return AE_BAD_PARAMETER;
  struct acpi_buffer b = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(handle, "_PRT", nullptr, &b);
  if (s) return s;
  union acpi_object *o = (union acpi_object *)b.pointer;
  if (o->type != ACPI_TYPE_PACKAGE) {
    kfree(b.pointer);
    return AE_TYPE;
  }
  u32 count = o->package.count;
  // One entry more than the package holds. It stays zeroed, and its length of 0 stops a reader
  // that steps from entry to entry by length.
  struct acpi_pci_routing_table *t =
      (struct acpi_pci_routing_table *)kzalloc((count + 1) * sizeof(*t), GFP_KERNEL);
  if (!t) {
    kfree(b.pointer);
    return AE_NO_MEMORY;
  }
  // The first bad entry ends the loop with s set, and the partly filled table is freed below
  // instead of being returned.
  for (u32 i = 0; i < count && !s; i++) {
    union acpi_object *e = &o->package.elements[i];
    if (e->type != ACPI_TYPE_PACKAGE || e->package.count != 4) {
      s = AE_AML_OPERAND_TYPE;
      break;
    }
    union acpi_object *el = e->package.elements;
    if (el[0].type != ACPI_TYPE_INTEGER || el[1].type != ACPI_TYPE_INTEGER || el[3].type != ACPI_TYPE_INTEGER) {
      s = AE_AML_OPERAND_TYPE;
      break;
    }
    t[i].length = sizeof(t[i]);
    t[i].address = el[0].integer.value;
    t[i].pin = (u32)el[1].integer.value;
    // With an integer source, source_handle stays null and this number is the GSI itself; with a
    // link device it selects among the link's interrupts.
    t[i].source_index = (u32)el[3].integer.value;
    if (el[2].type == ACPI_TYPE_LOCAL_REFERENCE) {
      if (!el[2].reference.handle) {
        s = AE_NOT_FOUND;
        break;
      }
      t[i].source_handle = el[2].reference.handle;
      struct acpi_buffer nb = {sizeof(t[i].source), t[i].source};
      s = acpi_get_name(el[2].reference.handle, ACPI_FULL_PATHNAME, &nb);
    } else if (el[2].type == ACPI_TYPE_STRING) {
      // A path is resolved starting from handle, then read back in full, so a string and a
      // reference leave the same kind of handle and name in the entry.
      s = acpi_get_handle(handle, el[2].string.pointer, &t[i].source_handle);
      if (!s) {
        struct acpi_buffer nb = {sizeof(t[i].source), t[i].source};
        s = acpi_get_name(t[i].source_handle, ACPI_FULL_PATHNAME, &nb);
      }
    } else if (el[2].type != ACPI_TYPE_INTEGER) {
      s = AE_AML_OPERAND_TYPE;
    }
  }
  kfree(b.pointer);
  if (s) {
    kfree(t);
    return s;
  }
  out->pointer = t;
  out->length = (count + 1) * (u32)sizeof(*t);
  return AE_OK;
}
