// The interpreter's inner records: operand objects, the namespace helpers
// and the state of one evaluation.
#pragma once

#include "nolvo/acpi_interp.h"

// Bounds on untrusted byte code.
#define AML_MAX_NODES 16384        // per namespace
#define AML_MAX_NS_DEPTH 48        // levels below the root
#define AML_MAX_DEPTH 16           // nested terms, across method calls (about 170 bytes of stack each)
#define AML_MAX_CALLS 16           // nested method calls
#define AML_MAX_LOOP 0x10000u      // iterations of one While
#define AML_MAX_STEPS 4000000u     // opcodes of one evaluation
#define AML_MAX_BUFFER 0x10000u    // bytes of one buffer or string
#define AML_MAX_PACKAGE 4096u      // elements of one package

// Internal kinds beyond the object types: references.
#define AML_REF_NODE 0x80u      // a named object
#define AML_REF_INDEX 0x81u     // an element of a package or a byte of a buffer
#define AML_REF_NAME 0x82u      // a name not yet resolved (package element)

struct aml_object {
  u32 refs;
  u8 type;
  u8 flags;
  union {
    u64 integer;
    struct {
      u32 len;  // strings: without the terminating zero (kept)
      u8 *data;
    } buf;
    struct {
      u32 count;
      struct aml_object **elem;
    } pkg;
    struct {
      const u8 *start;
      u32 len;
      u8 flags;  // argument count, serialised, sync level
      u8 int_width;
      acpi_status (*native)(struct aml_object **args, struct aml_object **ret);
    } method;
    struct {
      u8 space;
      u8 pci_known;  // the PCI address below was worked out
      u8 reg_connected;  // _REG (space, 1) ran for the handler that serves it
      u16 pci_seg, pci_bus, pci_dev, pci_fn;
      u64 offset, length;
      struct acpi_namespace_node *node;
    } region;
    struct {
      u8 kind;     // 0 plain, 1 bank, 2 index
      u8 access;   // access type 0..5
      u8 lock;     // the global lock is taken around accesses
      u8 update;   // 0 preserve, 1 write as ones, 2 write as zeros
      u32 bit_offset, bit_width;
      struct acpi_namespace_node *region;  // plain and bank
      struct acpi_namespace_node *other;   // bank register or index register
      struct acpi_namespace_node *data;    // index fields: the data register
      u64 bank_value;
      struct aml_object *conn;  // the Connection's resource template (a buffer), or null
      u32 pin_index;            // bits since that Connection: the first pin-table index
      u8 attrib;                // AccessAs attribute (GenericSerialBus protocols), 0: none
      u8 access_length;         // its byte count (AttribBytes, AttribRawBytes, AttribRawProcessBytes)
    } field;
    struct {
      struct aml_object *buffer;
      u32 bit_offset, bit_width;
    } bfield;
    struct {
      struct acpi_namespace_node *node;
    } ref;
    struct {
      struct aml_object *target;  // package or buffer
      u32 index;
    } index;
    struct {
      struct acpi_namespace_node *scope;
      char *path;
    } name;
    struct {
      u8 sync;
      u16 held;
    } mutex;
    struct {
      u32 id, pblk, pblk_len;
    } processor;
    struct {
      u32 level, order;
    } power;
    struct {
      u32 count;
    } event;
  };
};

// An address-space handler installed on a scope.
struct acpi_space_handler {
  struct acpi_space_handler *next;
  u8 space;
  acpi_adr_space_handler handler;
  void *context;
};

// Objects: new ones come with one reference.
struct aml_object *aml_alloc(u8 type);
struct aml_object *aml_int(u64 value);
struct aml_object *aml_buffer(u32 len, const void *data);
struct aml_object *aml_string(const char *s, u32 len);
struct aml_object *aml_package(u32 count);
static inline struct aml_object *aml_get(struct aml_object *o) {
  if (o) o->refs++;
  return o;
}
void aml_put(struct aml_object *o);
// A copy that shares nothing mutable with the original (a Store).
struct aml_object *aml_copy(struct aml_object *o, unsigned int depth);

acpi_status aml_to_external(struct aml_object *o, struct acpi_buffer *result);
struct aml_object *aml_from_external(const union acpi_object *in, u32 depth);

// Namespace.
struct acpi_namespace_node *aml_ns_child(struct acpi_namespace_node *scope, u32 name);
acpi_status aml_ns_add(struct acpi_namespace_node *scope, u32 name, u8 type, u16 owner,
                       struct acpi_namespace_node **out);
void aml_ns_remove(struct acpi_namespace_node *node);
void aml_ns_attach(struct acpi_namespace_node *node, struct aml_object *obj);
struct acpi_namespace_node *aml_ns_root_of(struct acpi_namespace_node *node);
void aml_ns_remove_owner(struct acpi_namespace_node *root, u16 owner);
bool aml_ns_is_scratch(struct acpi_namespace_node *root);
void aml_forget_tables(struct acpi_namespace_node *root);
// A path in text form ("\\_SB.PCI0.ISA_" or "^LNKA"), no search upwards.
acpi_status aml_ns_lookup_text(struct acpi_namespace_node *scope, const char *path,
                               struct acpi_namespace_node **out);

acpi_status aml_ns_resolve_ref(struct acpi_namespace_node *scope, const char *path,
                               struct acpi_namespace_node **out);

// Evaluation of a node with operands; the result has one reference.
acpi_status aml_eval_node(struct acpi_namespace_node *node, struct aml_object **args, u32 argc,
                          struct aml_object **result);
acpi_status aml_load_block(struct acpi_namespace_node *root, const u8 *aml, u32 len, u8 int_width, u16 owner);

// Field and region access.
acpi_status aml_field_read(struct aml_object *field, struct aml_object **out, bool scratch);
acpi_status aml_field_write(struct aml_object *field, struct aml_object *value, bool scratch);
// A field of a GenericSerialBus region: reached through a data buffer
// (status, length, data), which a write gives back with the outcome.
bool aml_field_is_serial_bus(struct aml_object *field);
acpi_status aml_field_write_serial_bus(struct aml_object *field, struct aml_object *value, bool scratch,
                                       struct aml_object **result);
acpi_status aml_bfield_read(struct aml_object *bf, struct aml_object **out);
acpi_status aml_bfield_write(struct aml_object *bf, u64 value, struct aml_object *src);
acpi_status aml_to_integer(struct aml_object *o, u64 *out);

// The firmware's global lock: a short bounded attempt to take it, or its release.
bool aml_global_lock(bool take);
void aml_free_node_extras(struct acpi_namespace_node *node);
// _REG (space, 1) of the regions a table just loaded into the system's
// namespace whose space has a handler above them (interpreter lock held).
void aml_regions_connect(struct acpi_namespace_node *root);
acpi_status aml_events_setup(void);

// The lock that serialises the interpreter.
void aml_lock(void);
void aml_unlock(void);

// Native _OSI.
acpi_status aml_osi(struct aml_object **args, struct aml_object **ret);
