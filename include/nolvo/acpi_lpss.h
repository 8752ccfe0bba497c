// The glue of Intel low-power-subsystem (LPSS) controllers described by
// ACPI: one descriptor per kind of controller, the private data of each
// claimed device (the ACPI device's driver data) and its private-area
// registers.
#pragma once

#include "nolvo/types.h"

struct acpi_device;
struct clk;
struct property_entry;

#define LPSS_CLK 0x1u          // the device gets a clock
#define LPSS_CLK_GATE 0x2u     // the clock has a gate
#define LPSS_CLK_DIVIDER 0x4u  // the clock has a fractional divider
#define LPSS_LTR 0x8u          // latency tolerance is supported

// Private-area registers, from MMIO base + the descriptor's private offset.
#define LPSS_CLK_REG 0x00
#define LPSS_CLK_GATE_BIT 0
#define LPSS_CLK_DIVIDER_M_SHIFT 1
#define LPSS_CLK_DIVIDER_N_SHIFT 16
#define LPSS_CLK_DIVIDER_M_WIDTH 15
#define LPSS_CLK_DIVIDER_N_WIDTH 15
#define LPSS_CLK_UPDATE_BIT 31
#define LPSS_CLK_SIZE 0x04
#define LPSS_RESETS 0x04
#define LPSS_RESETS_RESET_FUNC 0x1u
#define LPSS_RESETS_RESET_APB 0x2u
#define LPSS_GENERAL 0x08
#define LPSS_GENERAL_LTR_MODE_SW 0x4u
#define LPSS_GENERAL_UART_RTS_OVRD 0x8u
#define LPSS_SW_LTR 0x10
#define LPSS_AUTO_LTR 0x14
#define LPSS_LTR_SNOOP_REQ 0x8000u
#define LPSS_LTR_SNOOP_LAT_1US 0x800u
#define LPSS_LTR_SNOOP_LAT_32US 0xC00u
#define LPSS_LTR_SNOOP_LAT_SHIFT 5
#define LPSS_LTR_SNOOP_LAT_CUTOFF 3000
#define LPSS_LTR_MAX_VAL 0x3FF
#define LPSS_LTR_SIZE 0x18
#define LPSS_TX_INT 0x20
#define LPSS_TX_INT_MASK 0x2u
// Outside the private area, from MMIO base.
#define LPSS_UART_CPR 0xF4
#define LPSS_UART_CPR_AFCE 0x10u
#define LPSS_I2C_ENABLE 0x6C

struct lpss_private_data;

struct lpss_device_desc {
  unsigned int flags;
  const char *clk_con_id;
  unsigned int prv_offset;
  size_t prv_size_override;  // 0: the resource's size
  const struct property_entry *properties;
  void (*setup)(struct lpss_private_data *pdata);
};

struct lpss_private_data {
  struct acpi_device *adev;
  void *mmio_base;
  resource_size_t mmio_size;
  unsigned int fixed_clk_rate;
  struct clk *clk;
  const struct lpss_device_desc *dev_desc;
};
