// The ACPI machine-language interpreter: the namespace, loading definition
// blocks, evaluating objects and the object records callers receive.
#pragma once

#include "nolvo/acpi.h"

typedef struct acpi_namespace_node *acpi_handle;
typedef u32 acpi_size;
typedef u32 acpi_object_type;

// Object types.
#define ACPI_TYPE_ANY 0u
#define ACPI_TYPE_INTEGER 1u
#define ACPI_TYPE_STRING 2u
#define ACPI_TYPE_BUFFER 3u
#define ACPI_TYPE_PACKAGE 4u
#define ACPI_TYPE_FIELD_UNIT 5u
#define ACPI_TYPE_DEVICE 6u
#define ACPI_TYPE_EVENT 7u
#define ACPI_TYPE_METHOD 8u
#define ACPI_TYPE_MUTEX 9u
#define ACPI_TYPE_REGION 10u
#define ACPI_TYPE_POWER 11u
#define ACPI_TYPE_PROCESSOR 12u
#define ACPI_TYPE_THERMAL 13u
#define ACPI_TYPE_BUFFER_FIELD 14u
#define ACPI_TYPE_DDB_HANDLE 15u
#define ACPI_TYPE_DEBUG_OBJECT 16u
#define ACPI_TYPE_LOCAL_REFERENCE 0x14u

// Status values of the interpreter beyond the common ones.
#define AE_AML_BAD_OPCODE 0x2001u
#define AE_AML_NO_OPERAND 0x2002u
#define AE_AML_OPERAND_TYPE 0x2003u
#define AE_AML_OPERAND_VALUE 0x2004u
#define AE_AML_DIVIDE_BY_ZERO 0x2010u
#define AE_AML_BAD_NAME 0x2011u
#define AE_AML_REGION_LIMIT 0x2013u
#define AE_AML_PACKAGE_LIMIT 0x2014u
#define AE_AML_BUFFER_LIMIT 0x2026u
#define AE_AML_LOOP_TIMEOUT 0x2021u
#define AE_AML_TOO_DEEP 0x2022u
#define AE_AML_BAD_LENGTH 0x2023u
#define AE_ALREADY_EXISTS 7u
#define AE_NO_HANDLER 0x1aU
#define AE_LIMIT 16u
#define AE_BUFFER_OVERFLOW 11u
#define AE_NULL_ENTRY 10u

// An object as evaluation hands it out.  A result is one allocation holding
// the object and everything it points to; the caller frees it with kfree.
union acpi_object {
  acpi_object_type type;
  struct {
    acpi_object_type type;
    u64 value;
  } integer;
  struct {
    acpi_object_type type;
    u32 length;  // without the terminating zero
    char *pointer;
  } string;
  struct {
    acpi_object_type type;
    u32 length;
    u8 *pointer;
  } buffer;
  struct {
    acpi_object_type type;
    u32 count;
    union acpi_object *elements;
  } package;
  struct {
    acpi_object_type type;
    acpi_object_type actual_type;
    acpi_handle handle;
  } reference;
  struct {
    acpi_object_type type;
    u32 proc_id;
    u32 pblk_address;
    u32 pblk_length;
  } processor;
  struct {
    acpi_object_type type;
    u32 system_level;
    u32 resource_order;
  } power_resource;
};

struct acpi_object_list {
  u32 count;
  union acpi_object *pointer;
};

// A result buffer: with ACPI_ALLOCATE_BUFFER as length the interpreter
// allocates `pointer` (the caller frees it) and sets the length.
struct acpi_buffer {
  acpi_size length;
  void *pointer;
};
#define ACPI_ALLOCATE_BUFFER ((acpi_size)-1)

// The root of the namespace (none before the interpreter starts).
extern acpi_handle acpi_gbl_root_node;

acpi_status acpi_initialize_namespace(void);
// Start-up of the interpreter itself: the namespace root with its
// predefined scopes and names.  AE_OK or AE_NO_MEMORY.
acpi_status acpi_initialize_subsystem(void);
// Takes the root table array over as the table manager's permanent one;
// AE_SUPPORT when it already was.
acpi_status acpi_reallocate_root_table(void);
// Set unless "acpi=strict": the interpreter tolerates the firmware errors
// that are common in the field (a method reading a Local it never set
// reads Integer 0).
extern bool acpi_gbl_enable_interpreter_slack;
// Set (the parameter acpi.aml_debug_output): values stored into the AML
// Debug object are printed.
extern u8 acpi_gbl_enable_aml_debug_object;
// The highest Windows _OSI level firmware asked for and was told is supported.
extern u8 acpi_gbl_osi_data;
// Start-up switches of the interpreter ("acpi_no_static_ssdt", "acpi_no_auto_serialize",
// "acpica_no_return_repair").
extern bool acpi_gbl_disable_ssdt_table_install, acpi_gbl_auto_serialize_methods, acpi_gbl_disable_auto_repair;

// Loads one definition block (DSDT or SSDT) into the namespace; a table that
// fails leaves no object of its own behind.  The bytes are copied.
acpi_status acpi_load_table(const struct acpi_table_header *table);
// Loads the DSDT and every SSDT of the root table array.
acpi_status acpi_load_tables(void);
// Runs _INI of every device that is present, parents first; a device
// neither present nor functioning is left out with its subtree.
acpi_status acpi_initialize_objects(void);

acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
                                 struct acpi_buffer *result);
acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
                                       struct acpi_buffer *result, acpi_object_type type);
acpi_status acpi_get_handle(acpi_handle parent, const char *pathname, acpi_handle *out);
acpi_status acpi_get_parent(acpi_handle handle, acpi_handle *out);
acpi_status acpi_get_type(acpi_handle handle, acpi_object_type *out);
#define ACPI_FULL_PATHNAME 0
#define ACPI_SINGLE_NAME 1
// Writes the name ("XXXX") or the full path ("\_SB_.PCI0") into the buffer.
acpi_status acpi_get_name(acpi_handle handle, u32 name_type, struct acpi_buffer *out);

typedef acpi_status (*acpi_walk_callback)(acpi_handle handle, u32 depth, void *context, void **ret);
// Walks the subtree below `start` depth first, calling `down` before a
// node's children and `up` after them; AE_CTRL_DEPTH skips the children,
// AE_CTRL_TERMINATE ends the walk.
#define AE_CTRL_DEPTH 0x4006u
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth, acpi_walk_callback down,
                                acpi_walk_callback up, void *context, void **ret);

// Where a region's accesses go: a handler gets the direction (0 read, 1
// write), the address within the space, the width in bits and the value.
// Handlers are installed on a scope (the root, a device, processor or
// thermal zone; a null handle is the root) and serve the regions below it
// that no nearer scope's handler of the same space serves; installing one
// runs _REG (space, 1) of those regions, removing it _REG (space, 0).
// System memory, system I/O and PCI configuration space have the built-in
// services where no handler is installed.
#define ACPI_READ 0u
#define ACPI_WRITE 1u
typedef acpi_status (*acpi_adr_space_handler)(u32 function, u64 address, u32 bit_width, u64 *value,
                                              void *handler_context, void *region_context);
#define ACPI_ADR_SPACE_PCI_CONFIG 2
#define ACPI_ADR_SPACE_EC 3
#define ACPI_ADR_SPACE_SMBUS 4
#define ACPI_ADR_SPACE_CMOS 5
#define ACPI_ADR_SPACE_GPIO 8
#define ACPI_ADR_SPACE_GSBUS 9
// The handler of the GeneralPurposeIo space begins its context with this
// record: before each access of a field that
// follows a Connection the interpreter stores the connection's resource
// template there (good for that access only).  Such an access is one call
// per field: `address` is the first pin-table index (the field's bits
// since its Connection), `bit_width` its width, and bit i of the value belongs to
// pin-table index i (a field ends within the first 64).
//
// The GenericSerialBus space's handler begins its context with the same
// record (the connection of the field, and `access_length` its AccessAs
// byte count). Its fields are reached through a data buffer, passed as
// `value` (really a byte pointer): byte 0 status, byte 1 length, data from
// byte 2 (2 + 1 bytes for send/receive and byte, 2 + 2 for word and
// process call, 2 + 32 for block and block process call, 2 +
// access_length for the byte-count attributes, 2 alone for quick). The
// function holds the attribute in bits 16-31 and read or write in bit 0;
// `address` is the field's byte offset (the command), `bit_width` its width.
#define ACPI_GSB_ATTRIB_QUICK 0x02
#define ACPI_GSB_ATTRIB_SEND_RECEIVE 0x04
#define ACPI_GSB_ATTRIB_BYTE 0x06
#define ACPI_GSB_ATTRIB_WORD 0x08
#define ACPI_GSB_ATTRIB_BLOCK 0x0a
#define ACPI_GSB_ATTRIB_MULTIBYTE 0x0b
#define ACPI_GSB_ATTRIB_WORD_CALL 0x0c
#define ACPI_GSB_ATTRIB_BLOCK_CALL 0x0d
#define ACPI_GSB_ATTRIB_RAW_BYTES 0x0e
#define ACPI_GSB_ATTRIB_RAW_PROCESS 0x0f
struct acpi_connection_info {
  const u8 *connection;
  u16 length;
  u8 access_length;
};
#define ACPI_NUM_ADR_SPACES 11
#define ACPI_DEFAULT_HANDLER nullptr
// `setup` is accepted for the callers' sake and not called.  Install:
// AE_BAD_PARAMETER (space, handler, or a scope that is not one),
// AE_ALREADY_EXISTS (this scope already has one for the space),
// AE_NO_MEMORY.  Remove: AE_NOT_EXIST unless this scope has this handler.
acpi_status acpi_install_address_space_handler(acpi_handle scope, u8 space, acpi_adr_space_handler handler,
                                               void *setup, void *context);
acpi_status acpi_remove_address_space_handler(acpi_handle scope, u8 space, acpi_adr_space_handler handler);

// The interpreter's namespace record, shared with its tests.
struct aml_object;
struct acpi_namespace_node {
  u32 name;  // four characters, first in the low byte
  u8 type;
  u8 flags;
  u16 owner;  // table that created it
  struct acpi_namespace_node *parent, *child, *peer;
  struct aml_object *object;
  struct acpi_data_entry *data;         // attached data, one per key
  struct acpi_notify_entry *notify[2];  // system (0x00-0x7f) and device (0x80-0xff) handlers
  struct acpi_space_handler *space_handlers;  // address-space handlers installed on this scope
};

// Loads a definition block below a root of its own (a scratch namespace
// with the predefined scopes), for callers that must not touch the
// system's namespace; regions of a scratch namespace reach no hardware.
acpi_status acpi_ns_create_scratch(acpi_handle *root);
acpi_status acpi_ns_load_into(acpi_handle root, const struct acpi_table_header *table);
void acpi_ns_delete_scratch(acpi_handle root);
// Counts of the last load (nodes created), for the tests.
extern u32 acpi_ns_node_count;
// Deepest stack the interpreter used, in bytes, since the last reset.
extern u32 acpi_interp_stack_peak;

// ---- resources ------------------------------------------------------------------

#define ACPI_RESOURCE_TYPE_IRQ 0u
#define ACPI_RESOURCE_TYPE_DMA 1u
#define ACPI_RESOURCE_TYPE_START_DEPENDENT 2u
#define ACPI_RESOURCE_TYPE_END_DEPENDENT 3u
#define ACPI_RESOURCE_TYPE_IO 4u
#define ACPI_RESOURCE_TYPE_FIXED_IO 5u
#define ACPI_RESOURCE_TYPE_VENDOR 6u
#define ACPI_RESOURCE_TYPE_END_TAG 7u
#define ACPI_RESOURCE_TYPE_MEMORY24 8u
#define ACPI_RESOURCE_TYPE_MEMORY32 9u
#define ACPI_RESOURCE_TYPE_FIXED_MEMORY32 10u
#define ACPI_RESOURCE_TYPE_ADDRESS16 11u
#define ACPI_RESOURCE_TYPE_ADDRESS32 12u
#define ACPI_RESOURCE_TYPE_ADDRESS64 13u
#define ACPI_RESOURCE_TYPE_EXTENDED_ADDRESS64 14u
#define ACPI_RESOURCE_TYPE_EXTENDED_IRQ 15u
#define ACPI_RESOURCE_TYPE_GENERIC_REGISTER 16u
#define ACPI_RESOURCE_TYPE_GPIO 17u
#define ACPI_RESOURCE_TYPE_FIXED_DMA 18u
#define ACPI_RESOURCE_TYPE_SERIAL_BUS 19u

#define ACPI_LEVEL_SENSITIVE 0u
#define ACPI_EDGE_SENSITIVE 1u
#define ACPI_ACTIVE_HIGH 0u
#define ACPI_ACTIVE_LOW 1u
#define ACPI_EXCLUSIVE 0u
#define ACPI_SHARED 1u
#define ACPI_MEMORY_RANGE 0u
#define ACPI_IO_RANGE 1u
#define ACPI_BUS_NUMBER_RANGE 2u
#define ACPI_PRODUCER 0u
#define ACPI_CONSUMER 1u

struct acpi_resource_irq {
  u8 descriptor_length;  // 2 or 3
  u8 triggering, polarity, shareable, wake_capable;
  u8 interrupt_count;
  u8 interrupts[16];
};
struct acpi_resource_dma {
  u8 type, bus_master, transfer;
  u8 channel_count;
  u8 channels[8];
};
struct acpi_resource_start_dependent {
  u8 descriptor_length, compatibility_priority, performance_robustness;
};
struct acpi_resource_io {
  u8 io_decode, alignment, address_length;
  u16 minimum, maximum;
};
struct acpi_resource_fixed_io {
  u16 address;
  u8 address_length;
};
struct acpi_resource_memory24 {
  u8 write_protect;
  u16 minimum, maximum, alignment, address_length;
};
struct acpi_resource_memory32 {
  u8 write_protect;
  u32 minimum, maximum, alignment, address_length;
};
struct acpi_resource_fixed_memory32 {
  u8 write_protect;
  u32 address, address_length;
};
// Word, DWord and QWord address descriptors, all in 64-bit form.
struct acpi_resource_address64 {
  u8 resource_type, producer_consumer, decode, min_address_fixed, max_address_fixed;
  u8 specific;  // memory: write, caching and range bits; I/O: range and translation bits
  u64 granularity, minimum, maximum, translation_offset, address_length;
};
struct acpi_resource_extended_irq {
  u8 producer_consumer, triggering, polarity, shareable, wake_capable;
  u8 interrupt_count;
  u32 interrupts[16];
};
struct acpi_resource_generic_register {
  u8 space_id, bit_width, bit_offset, access_size;
  u64 address;
};
struct acpi_resource_fixed_dma {
  u16 request_lines;
  u16 channels;
  u8 width;
};
// The controller a connection descriptor names: its namespace path (not
// terminated within the template: string_length bytes, the zero excluded).
struct acpi_resource_source {
  u8 index;
  u16 string_length;
  const char *string_ptr;
};
// GpioInt (connection_type 0) and GpioIo (1) connections; pointers reach
// into the template and are good only while it is walked.
#define ACPI_RESOURCE_GPIO_TYPE_INT 0u
#define ACPI_RESOURCE_GPIO_TYPE_IO 1u
#define ACPI_PIN_CONFIG_DEFAULT 0u
#define ACPI_PIN_CONFIG_PULLUP 1u
#define ACPI_PIN_CONFIG_PULLDOWN 2u
#define ACPI_PIN_CONFIG_NOPULL 3u
#define ACPI_IO_RESTRICT_NONE 0u
#define ACPI_IO_RESTRICT_INPUT 1u
#define ACPI_IO_RESTRICT_OUTPUT 2u
#define ACPI_IO_RESTRICT_NONE_PRESERVE 3u
#define ACPI_ACTIVE_BOTH 2u
struct acpi_resource_gpio {
  u8 revision_id, connection_type, producer_consumer, pin_config, shareable, wake_capable, io_restriction,
      triggering, polarity;
  u16 drive_strength, debounce_timeout, pin_table_length, vendor_length;
  struct acpi_resource_source resource_source;
  const u8 *pin_table;  // pin_table_length little-endian 16-bit pins
  const u8 *vendor_data;
};
static inline u16 acpi_gpio_pin(const struct acpi_resource_gpio *g, unsigned int i) {
  return (u16)(g->pin_table[2 * i] | g->pin_table[2 * i + 1] << 8);
}
// Generic serial-bus connections (I2C 1, SPI 2, UART 3, CSI-2 4): the
// common part, with the type's own data left raw.
struct acpi_resource_common_serialbus {
  u8 revision_id, type, producer_consumer, slave_mode, connection_sharing, type_revision_id;
  u16 type_specific_flags, type_data_length;
  const u8 *type_data;
  struct acpi_resource_source resource_source;
};
struct acpi_resource {
  u32 type;
  u32 length;  // of this record
  union {
    struct acpi_resource_irq irq;
    struct acpi_resource_dma dma;
    struct acpi_resource_start_dependent start_dpf;
    struct acpi_resource_io io;
    struct acpi_resource_fixed_io fixed_io;
    struct acpi_resource_memory24 memory24;
    struct acpi_resource_memory32 memory32;
    struct acpi_resource_fixed_memory32 fixed_memory32;
    struct acpi_resource_address64 address;
    struct acpi_resource_extended_irq extended_irq;
    struct acpi_resource_generic_register generic_reg;
    struct acpi_resource_fixed_dma fixed_dma;
    struct acpi_resource_gpio gpio;
    struct acpi_resource_common_serialbus common_serial_bus;
  } data;
};

typedef acpi_status (*acpi_walk_resource_callback)(struct acpi_resource *res, void *context);
// Decodes the resource template a method ("_CRS", "_PRS", ...) returns and
// calls back for each descriptor up to and including the end tag.
acpi_status acpi_walk_resources(acpi_handle handle, const char *method, acpi_walk_resource_callback cb,
                                void *context);
// The same over a template already in hand.
acpi_status acpi_walk_resource_buffer(const u8 *data, u32 len, acpi_walk_resource_callback cb, void *context);
acpi_status acpi_resource_to_address64(struct acpi_resource *res, struct acpi_resource_address64 *out);
// Encodes the records (ending with an end tag) and calls _SRS with them.
acpi_status acpi_set_current_resources(acpi_handle handle, struct acpi_buffer *resources);

// One _PRT entry; the table ends with an entry of length 0.
struct acpi_pci_routing_table {
  u32 length;
  u32 pin;
  u64 address;       // device in the high word, 0xffff below
  u32 source_index;  // the GSI when source is empty
  acpi_handle source_handle;
  char source[64];   // full path of the link device, or empty
};
acpi_status acpi_get_irq_routing_table(acpi_handle handle, struct acpi_buffer *out);
// AE_ALREADY_EXISTS when the range of system I/O (1) or memory (0)
// overlaps an operation region, with a warning when asked.
acpi_status acpi_check_address_range(u32 space, u64 address, u64 length, bool warn);
// The address space and start address of an operation region; AE_TYPE for
// any other object.
acpi_status acpi_region_space_address(acpi_handle handle, u32 *space, u64 *address);

// ---- fixed hardware and sleep -------------------------------------------------

#define AE_NO_HARDWARE_RESPONSE 0x0019u
// Bit registers by id: PM1 status, PM1 control, then PM2 control.
#define ACPI_BITREG_BUS_MASTER_STATUS 0x01u  // write 1 to clear
#define ACPI_BITREG_SCI_ENABLE 0x0Eu
#define ACPI_BITREG_BUS_MASTER_RLD 0x0Fu
#define ACPI_BITREG_GLOBAL_LOCK_RELEASE 0x10u
#define ACPI_BITREG_SLEEP_ENABLE 0x12u
#define ACPI_BITREG_ARB_DISABLE 0x13u  // bus-master arbitration off

// Switches the machine into ACPI mode through the SMI command port.
acpi_status acpi_enable(void);
bool acpi_in_acpi_mode(void);
// The SLP_TYP values of \_Sx for the two PM1 control registers.
acpi_status acpi_get_sleep_type_data(u8 state, u8 *type_a, u8 *type_b);
acpi_status acpi_enter_sleep_state_prep(u8 state);
acpi_status acpi_enter_sleep_state(u8 state);
acpi_status acpi_read_bit_register(u32 id, u32 *value);
acpi_status acpi_write_bit_register(u32 id, u32 value);

// _OSI interfaces.
acpi_status acpi_install_interface(const char *name);
acpi_status acpi_remove_interface(const char *name);
acpi_status acpi_install_interface_handler(bool (*handler)(const char *, bool));
acpi_status acpi_update_interfaces(u8 action);

// ---- events ------------------------------------------------------------------------

#define ACPI_EVENT_PMTIMER 0u
#define ACPI_EVENT_GLOBAL 1u
#define ACPI_EVENT_POWER_BUTTON 2u
#define ACPI_EVENT_SLEEP_BUTTON 3u
#define ACPI_EVENT_RTC 4u
#define ACPI_NUM_FIXED_EVENTS 5u
#define ACPI_EVENT_FLAG_ENABLED 0x1u
#define ACPI_EVENT_FLAG_WAKE_ENABLED 0x2u
#define ACPI_EVENT_FLAG_STATUS_SET 0x4u
#define ACPI_EVENT_FLAG_ENABLE_SET 0x8u
#define ACPI_EVENT_FLAG_HAS_HANDLER 0x10u
#define ACPI_EVENT_FLAG_MASKED 0x20u
// Kinds of the global event handler's calls.
#define ACPI_EVENT_TYPE_GPE 0u
#define ACPI_EVENT_TYPE_FIXED 1u
typedef void (*acpi_gbl_event_handler)(u32 event_type, acpi_handle device, u32 event_number, void *context);
// One handler told of every GPE and fixed event dispatched (from the
// interrupt); AE_ALREADY_EXISTS when one is installed.
acpi_status acpi_install_global_event_handler(acpi_gbl_event_handler handler, void *context);
// The number of GPEs of the FADT's blocks.
u32 acpi_current_gpe_count(void);
#define ACPI_INTERRUPT_HANDLED 0x1u
#define ACPI_REENABLE_GPE 0x80000000u

// Installs the SCI handler with every event masked.
acpi_status acpi_events_initialize(void);
u32 acpi_sci_dispatch(void *context);
acpi_status acpi_install_fixed_event_handler(u32 event, u32 (*handler)(void *), void *context);
acpi_status acpi_remove_fixed_event_handler(u32 event, u32 (*handler)(void *));
acpi_status acpi_enable_event(u32 event, u32 flags);
acpi_status acpi_disable_event(u32 event, u32 flags);
acpi_status acpi_clear_event(u32 event);
acpi_status acpi_get_event_status(u32 event, u32 *status);
acpi_status acpi_enable_gpe(acpi_handle device, u32 number);
acpi_status acpi_disable_gpe(acpi_handle device, u32 number);
acpi_status acpi_clear_gpe(acpi_handle device, u32 number);
acpi_status acpi_get_gpe_status(acpi_handle device, u32 number, u32 *status);
#define ACPI_GPE_EDGE_TRIGGERED 0u  // a raw handler's trigger type
#define ACPI_GPE_LEVEL_TRIGGERED 1u
acpi_status acpi_install_gpe_raw_handler(acpi_handle device, u32 number, u32 type,
                                         u32 (*handler)(acpi_handle, u32, void *), void *context);
acpi_status acpi_remove_gpe_handler(acpi_handle device, u32 number, u32 (*handler)(acpi_handle, u32, void *));
acpi_status acpi_disable_all_gpes(void);
#define ACPI_GPE_ENABLE 0u
#define ACPI_GPE_DISABLE 1u
acpi_status acpi_set_gpe(acpi_handle device, u32 number, u8 action);
acpi_status acpi_mask_gpe(acpi_handle device, u32 number, bool mask);
acpi_status acpi_mark_gpe_for_wake(acpi_handle device, u32 number);
acpi_status acpi_setup_gpe_for_wake(acpi_handle wake_device, acpi_handle gpe_device, u32 number);
acpi_status acpi_set_gpe_wake_mask(acpi_handle device, u32 number, u8 action);
acpi_status acpi_get_gpe_device(u32 index, acpi_handle *device);
acpi_status acpi_update_all_gpes(void);

// Power-off: the preparation (logged, \_PTS, events masked), then S5.
void acpi_power_off_prepare(void);
void acpi_power_off(void);
// On the reboot chain: tells the firmware of every reboot and power-off
// through \_TTS (5).
extern struct notifier_block acpi_tts_notifier;

// ---- device information, attached data, notifications ----------------------------

struct acpi_pnp_device_id {
  u32 length;  // with the terminator
  char string[16];
};
#define ACPI_VALID_ADR 0x02u
#define ACPI_VALID_HID 0x04u
#define ACPI_VALID_UID 0x08u
#define ACPI_VALID_CID 0x20u
#define ACPI_VALID_CLS 0x40u
#define ACPI_MAX_CIDS 8
struct acpi_device_info {
  u32 name;
  acpi_object_type type;
  u8 param_count;
  u16 valid;
  u64 address;
  struct acpi_pnp_device_id hardware_id, unique_id, class_code;
  u32 cid_count;
  struct acpi_pnp_device_id compatible_ids[ACPI_MAX_CIDS];
};
// Allocates the record (the caller frees it).
acpi_status acpi_get_object_info(acpi_handle handle, struct acpi_device_info **out);
// Calls back for each device whose _HID or _CID is `hid` and whose _STA
// says present (all devices when `hid` is null).
acpi_status acpi_get_devices(const char *hid, acpi_walk_callback cb, void *context, void **ret);

typedef void (*acpi_object_handler)(acpi_handle handle, void *data);
acpi_status acpi_attach_data(acpi_handle handle, acpi_object_handler key, void *data);
acpi_status acpi_detach_data(acpi_handle handle, acpi_object_handler key);
acpi_status acpi_get_data(acpi_handle handle, acpi_object_handler key, void **data);
acpi_status acpi_get_data_full(acpi_handle handle, acpi_object_handler key, void **data,
                               void (*callback)(void *));

#define ACPI_SYSTEM_NOTIFY 0x1u
#define ACPI_DEVICE_NOTIFY 0x2u
#define ACPI_ALL_NOTIFY 0x3u
typedef void (*acpi_notify_handler)(acpi_handle handle, u32 value, void *context);
// On the root, a handler gets the notifications of every object.
acpi_status acpi_install_notify_handler(acpi_handle handle, u32 type, acpi_notify_handler handler, void *context);
acpi_status acpi_remove_notify_handler(acpi_handle handle, u32 type, acpi_notify_handler handler);

acpi_status acpi_acquire_global_lock(u16 timeout_ms, u32 *handle);
acpi_status acpi_release_global_lock(u32 handle);
const char *acpi_format_exception(acpi_status status);
// Logs an error with the status's name: "ACPI Exception: NAME, message".
__attribute__((format(printf, 4, 5))) void acpi_exception(const char *module, u32 line, acpi_status status,
                                                          const char *fmt, ...);
