// The boot model table: family 6 models and the MSR, PCI and MMIO
// set-ups each one runs.  Rows are grouped by family.
#include "uncore.h"
#include "uncore_server.h"
#include "uncore_skx.h"

const struct uncore_model_row uncore_model_table[] = {
    // Nehalem/Westmere client.
    {0x1A, nhm_uncore_cpu_init, nullptr, nullptr}, {0x1E, nhm_uncore_cpu_init, nullptr, nullptr},
    {0x25, nhm_uncore_cpu_init, nullptr, nullptr}, {0x2C, nhm_uncore_cpu_init, nullptr, nullptr},
    // Nehalem-EX and Westmere-EX.
    {0x2E, nhmex_uncore_cpu_init, nullptr, nullptr}, {0x2F, nhmex_uncore_cpu_init, nullptr, nullptr},
    // SandyBridge to Broadwell client, with the memory controller's
    // free-running counters.
    {0x2A, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr}, {0x3A, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr},
    {0x3C, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr}, {0x45, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr},
    {0x46, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr}, {0x3D, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr},
    {0x47, snb_uncore_cpu_init, snb_uncore_pci_init, nullptr},
    // Skylake client.
    {0x4E, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr}, {0x5E, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr},
    {0x8E, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr}, {0x9E, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr},
    {0xA5, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr}, {0xA6, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr},
    // SandyBridge-EP to Broadwell-EP/DE servers: MSR and PCI boxes.
    {0x2D, snbep_uncore_cpu_init, snbep_uncore_pci_init, nullptr}, {0x3E, ivbep_uncore_cpu_init, ivbep_uncore_pci_init, nullptr},
    {0x3F, hswep_uncore_cpu_init, hswep_uncore_pci_init, nullptr}, {0x4F, bdx_uncore_cpu_init, bdx_uncore_pci_init, nullptr},
    {0x56, bdx_uncore_cpu_init, bdx_uncore_pci_init, nullptr},
    // Knights Landing/Mill.
    {0x57, knl_uncore_cpu_init, knl_uncore_pci_init, nullptr}, {0x85, knl_uncore_cpu_init, knl_uncore_pci_init, nullptr},
    // Skylake-SP.
    {0x55, skx_uncore_cpu_init, skx_uncore_pci_init, nullptr},
    // Icelake server, with the memory controller's memory-mapped boxes.
    {0x6A, icx_uncore_cpu_init, icx_uncore_pci_init, icx_uncore_mmio_init},
    {0x6C, icx_uncore_cpu_init, icx_uncore_pci_init, icx_uncore_mmio_init},
    // Snowridge.
    {0x86, snr_uncore_cpu_init, snr_uncore_pci_init, snr_uncore_mmio_init},
    // Icelake client (the Skylake-class types).
    {0x7D, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr}, {0x7E, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr},
    {0x9D, skl_uncore_cpu_init, skl_uncore_pci_init, nullptr},
    // Tigerlake client (its MSR types are Skylake's), the memory controller on MMIO.
    {0x8C, skl_uncore_cpu_init, nullptr, tgl_uncore_mmio_init}, {0x8D, skl_uncore_cpu_init, nullptr, tgl_uncore_mmio_init},
};
const int uncore_model_table_size = sizeof(uncore_model_table) / sizeof(uncore_model_table[0]);
