// Fixed hardware: switching the machine into ACPI mode, the PM1 control
// bits, and entering a sleep state from its \_Sx package.
#include "aml.h"
#include "nolvo/kernel.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"

// PM1 control bits.
#define PM1_SCI_EN 0x0001u
#define PM1_GBL_RLS 0x0004u
#define PM1_SLP_TYP_SHIFT 10
#define PM1_SLP_TYP_MASK 0x1c00u
#define PM1_SLP_EN 0x2000u

static u32 pm1_read(u32 port) {
  u32 v = 0;
  if (port) acpi_os_read_port(port, &v, 16);
  return v;
}

static u32 pm1_control(void) { return pm1_read(acpi_gbl_FADT.pm1a_control_block) | pm1_read(acpi_gbl_FADT.pm1b_control_block); }

static void pm1_write(u32 a, u32 b) {
  if (acpi_gbl_FADT.pm1a_control_block) acpi_os_write_port(acpi_gbl_FADT.pm1a_control_block, a, 16);
  if (acpi_gbl_FADT.pm1b_control_block) acpi_os_write_port(acpi_gbl_FADT.pm1b_control_block, b, 16);
}

acpi_status acpi_enable(void) {
  if (!acpi_gbl_FADT.pm1a_control_block) return AE_NO_HANDLER;
  if (pm1_control() & PM1_SCI_EN) return AE_OK;  // already in ACPI mode
  if (!acpi_gbl_FADT.smi_command || !acpi_gbl_FADT.acpi_enable) return AE_ERROR;
  acpi_os_write_port(acpi_gbl_FADT.smi_command, acpi_gbl_FADT.acpi_enable, 8);
  // The firmware gets up to three seconds to switch.
  for (int i = 0; i < 3000; i++) {
    if (pm1_control() & PM1_SCI_EN) return AE_OK;
    acpi_os_stall(1000);
  }
  return AE_NO_HARDWARE_RESPONSE;
}

bool acpi_in_acpi_mode(void) { return acpi_gbl_FADT.pm1a_control_block && (pm1_control() & PM1_SCI_EN); }

acpi_status acpi_get_sleep_type_data(u8 state, u8 *a, u8 *b) {
  if (state > 5 || !a || !b) return AE_BAD_PARAMETER;
  char path[] = "\\_S0_";
  path[3] = (char)('0' + state);
  struct acpi_buffer r = {ACPI_ALLOCATE_BUFFER, nullptr};
  acpi_status s = acpi_evaluate_object(nullptr, path, nullptr, &r);
  if (s) return s;
  union acpi_object *o = (union acpi_object *)r.pointer;
  s = AE_AML_OPERAND_TYPE;
  // Either one package element per register or both in the first.
  if (o->type == ACPI_TYPE_PACKAGE && o->package.count >= 1 && o->package.elements[0].type == ACPI_TYPE_INTEGER) {
    *a = (u8)(o->package.elements[0].integer.value & 7);
    *b = (u8)((o->package.elements[0].integer.value >> 8) & 7);
    if (o->package.count >= 2 && o->package.elements[1].type == ACPI_TYPE_INTEGER)
      *b = (u8)(o->package.elements[1].integer.value & 7);
    s = AE_OK;
  }
  kfree(r.pointer);
  return s;
}

static acpi_status call_with(const char *path, u64 arg) {
  union acpi_object a;
  a.integer.type = ACPI_TYPE_INTEGER;
  a.integer.value = arg;
  struct acpi_object_list args = {1, &a};
  acpi_status s = acpi_evaluate_object(nullptr, path, &args, nullptr);
  return s == AE_NOT_FOUND ? AE_OK : s;
}

static u8 sleep_a, sleep_b;

acpi_status acpi_enter_sleep_state_prep(u8 state) {
  acpi_status s = acpi_get_sleep_type_data(state, &sleep_a, &sleep_b);
  if (s) return s;
  s = call_with("\\_PTS", state);
  if (s) return s;
  // System status indicator: 1 working, 3 sleeping, 4 sleeping with context saved.
  call_with("\\_SI._SST", state == 0 ? 1 : state == 5 ? 0 : 3);
  return AE_OK;
}

acpi_status acpi_enter_sleep_state(u8 state) {
  if (state > 5) return AE_BAD_PARAMETER;
  if (!acpi_gbl_FADT.pm1a_control_block) return AE_NO_HANDLER;
  u32 a = pm1_read(acpi_gbl_FADT.pm1a_control_block) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN);
  u32 b = pm1_read(acpi_gbl_FADT.pm1b_control_block) & ~(PM1_SLP_TYP_MASK | PM1_SLP_EN);
  a |= (u32)sleep_a << PM1_SLP_TYP_SHIFT;
  b |= (u32)sleep_b << PM1_SLP_TYP_SHIFT;
  // The type first, then the type with the enable bit.
  pm1_write(a, b);
  pm1_write(a | PM1_SLP_EN, b | PM1_SLP_EN);
  // S5 ends here; other states return after wake-up.
  for (int i = 0; i < 1000; i++) acpi_os_stall(100);
  return state == 5 ? AE_ERROR : AE_OK;
}

// The bit registers callers read and set by id.
#define PM1_BM_STS 0x0010u
#define PM2_ARB_DIS 0x01u

static u32 pm1_status_read(void) {
  return pm1_read(acpi_gbl_FADT.pm1a_event_block) | pm1_read(acpi_gbl_FADT.pm1b_event_block);
}

static u32 control_bit(u32 id) {
  switch (id) {
  case ACPI_BITREG_SCI_ENABLE: return PM1_SCI_EN;
  case ACPI_BITREG_BUS_MASTER_RLD: return 0x0002u;
  case ACPI_BITREG_GLOBAL_LOCK_RELEASE: return PM1_GBL_RLS;
  case ACPI_BITREG_SLEEP_ENABLE: return PM1_SLP_EN;
  default: return 0;
  }
}

acpi_status acpi_read_bit_register(u32 id, u32 *value) {
  if (!value) return AE_BAD_PARAMETER;
  *value = 0;
  if (id == ACPI_BITREG_BUS_MASTER_STATUS) {
    *value = pm1_status_read() & PM1_BM_STS ? 1 : 0;
    return AE_OK;
  }
  if (id == ACPI_BITREG_ARB_DISABLE) {
    if (!acpi_gbl_FADT.pm2_control_block || !acpi_gbl_FADT.pm2_control_length) return AE_NOT_EXIST;
    u32 v = 0;
    acpi_os_read_port(acpi_gbl_FADT.pm2_control_block, &v, 8);
    *value = v & PM2_ARB_DIS ? 1 : 0;
    return AE_OK;
  }
  u32 bit = control_bit(id);
  if (!bit) return AE_BAD_PARAMETER;
  *value = pm1_control() & bit ? 1 : 0;
  return AE_OK;
}

acpi_status acpi_write_bit_register(u32 id, u32 value) {
  if (id == ACPI_BITREG_BUS_MASTER_STATUS) {
    // Status bits clear when written with 1; the others are left alone.
    if (!value) return AE_OK;
    if (acpi_gbl_FADT.pm1a_event_block) acpi_os_write_port(acpi_gbl_FADT.pm1a_event_block, PM1_BM_STS, 16);
    if (acpi_gbl_FADT.pm1b_event_block) acpi_os_write_port(acpi_gbl_FADT.pm1b_event_block, PM1_BM_STS, 16);
    return AE_OK;
  }
  if (id == ACPI_BITREG_ARB_DISABLE) {
    if (!acpi_gbl_FADT.pm2_control_block || !acpi_gbl_FADT.pm2_control_length) return AE_NOT_EXIST;
    u32 v = 0;
    acpi_os_read_port(acpi_gbl_FADT.pm2_control_block, &v, 8);
    acpi_os_write_port(acpi_gbl_FADT.pm2_control_block, value ? v | PM2_ARB_DIS : v & ~PM2_ARB_DIS, 8);
    return AE_OK;
  }
  u32 bit = control_bit(id);
  if (!bit) return AE_BAD_PARAMETER;
  u32 a = pm1_read(acpi_gbl_FADT.pm1a_control_block), b = pm1_read(acpi_gbl_FADT.pm1b_control_block);
  pm1_write(value ? a | bit : a & ~bit, value ? b | bit : b & ~bit);
  return AE_OK;
}
