// The uncore types of Knights Landing/Mill, Skylake-SP, Icelake server and
// Snowridge: their MSR, PCI and MMIO set-ups for the model table and the
// types the tests look at.
#pragma once

#include "uncore_server.h"

// Knights Landing/Mill (uncore_knl.cpp).
int knl_uncore_cpu_init(void);
int knl_uncore_pci_init(void);
extern struct uncore_unit_type knl_uncore_ubox, knl_uncore_cha, knl_uncore_pcu;
extern struct uncore_unit_type knl_uncore_imc_uclk, knl_uncore_imc_dclk, knl_uncore_edc_uclk, knl_uncore_edc_eclk,
    knl_uncore_m2pcie, knl_uncore_irp;

// Skylake-SP (uncore_skx.cpp).
int skx_uncore_cpu_init(void);
int skx_uncore_pci_init(void);
extern struct uncore_unit_type skx_uncore_ubox, skx_uncore_cha, skx_uncore_iio, skx_uncore_irp, skx_uncore_pcu,
    skx_uncore_iio_free_running;
extern struct uncore_unit_type skx_uncore_imc, skx_uncore_m2m, skx_uncore_upi, skx_uncore_m3upi, skx_uncore_m2pcie;
// The "cha" box count: the bits set in the capability register of the
// configuration agent's function (0 without one).
int skx_count_chabox(void);
// The MSR that names the root bus of each I/O stack (a byte per stack),
// valid when bit 63 is set.
constexpr u32 SKX_MSR_CPU_BUS_NUMBER = 0x300;
constexpr u64 SKX_MSR_CPU_BUS_VALID_BIT = 1ull << 63;

// Icelake server and Snowridge (uncore_icx.cpp).
int icx_uncore_cpu_init(void);
int icx_uncore_pci_init(void);
int icx_uncore_mmio_init(void);
int snr_uncore_cpu_init(void);
int snr_uncore_pci_init(void);
int snr_uncore_mmio_init(void);
extern struct uncore_unit_type icx_uncore_ubox, icx_uncore_cha, icx_uncore_iio, icx_uncore_irp, icx_uncore_m2pcie,
    icx_uncore_pcu, icx_uncore_iio_free_running;
extern struct uncore_unit_type icx_uncore_m2m, icx_uncore_upi, icx_uncore_m3upi;
extern struct uncore_unit_type icx_uncore_imc, icx_uncore_imc_free_running;
extern struct uncore_unit_type snr_uncore_ubox, snr_uncore_cha, snr_uncore_iio, snr_uncore_irp, snr_uncore_m2pcie,
    snr_uncore_pcu, snr_uncore_iio_free_running;
extern struct uncore_unit_type snr_uncore_m2m, snr_uncore_pcie3;
extern struct uncore_unit_type snr_uncore_imc, snr_uncore_imc_free_running;
int icx_count_chabox(void);
// The register offset of Icelake-server "cha" box n (0-39).
u32 icx_cha_msr_offset(int n);

// Constraints Knights Landing and Icelake server share: the Skylake-SP
// "cha" (events 0x11 and 0x36 on counter 0) and "m2pcie" (event 0x23 on
// counters 0-1).
extern const struct counter_constraint skx_cha_constraints[], skx_m2pcie_constraints[];

// The bus-to-die map of one processor: every bus of the segment of each
// function with device id `ubox_did` (the die's utility box) belongs to
// die 0.  0, or -ENODEV without such a function (-ENOMEM).
int uncore_skx_map_buses(u16 ubox_did);
// The box operations of the MSR "iio_free_running" boxes.
extern const struct uncore_box_ops skx_iio_freerunning_ops;
// The PCI set-up of these models: the bus map from the functions of
// `ubox_did`, then the driver with its device table and the PCI types.
int uncore_skx_pci_init(u16 ubox_did, struct pci_driver_record *drv, const struct pci_id_entry *ids,
                        struct uncore_unit_type **types);
