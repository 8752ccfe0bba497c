// SFF ATA controllers: taskfile registers, the host state machine, polling
// and interrupts, resets and classification; the bus-master DMA engine and
// the set-up of PCI IDE functions.
#pragma once

#include "nolvo/ata.h"

struct pci_dev;
struct pci_id_entry;
struct scsi_host_driver_ops;

// Status and device-control bits.
enum : u8 {
  ATA_BUSY = 0x80,
  ATA_DRDY = 0x40,
  ATA_DF = 0x20,
  ATA_DRQ = 0x08,
  ATA_ERR = 0x01,
  ATA_NIEN = 0x02,
  ATA_SRST = 0x04,
  ATA_HOB = 0x80,
  ATA_DEVCTL_OBS = 0x08,
};

// Host state machine states.
enum : unsigned int { HSM_IDLE = 0, HSM_FIRST = 1, HSM_DATA = 2, HSM_LAST = 3, HSM_ERR = 4 };

// Bus-master register offsets and bits.
enum : unsigned int {
  ATA_DMA_CMD = 0,
  ATA_DMA_STATUS = 2,
  ATA_DMA_TABLE_OFS = 4,
  ATA_DMA_START = 0x01,
  ATA_DMA_WR = 0x08,
  ATA_DMA_ERR = 0x02,
  ATA_DMA_INTR = 0x04,
  ATA_DMA_SIMPLEX = 0x80,
};
constexpr unsigned int ATA_PRD_ENTRIES = 256;
constexpr unsigned int ATA_PRD_TBL_SZ = ATA_PRD_ENTRIES * sizeof(struct ata_bmdma_prd);
constexpr u32 ATA_PRD_EOT = 0x80000000u;
// Port flag: the simplex bit of the engine is not honoured.
constexpr unsigned long ATA_FLAG_IGN_SIMPLEX = 0x8000;

extern struct ata_port_operations ata_sff_port_ops;
extern struct ata_port_operations ata_bmdma_port_ops;
extern struct ata_port_operations ata_bmdma32_port_ops;

// Register access and waits.
u8 ata_sff_check_status(struct ata_port *ap);
void ata_sff_pause(struct ata_port *ap);
void ata_sff_dma_pause(struct ata_port *ap);
int ata_sff_busy_sleep(struct ata_port *ap, unsigned long tmout_pat, unsigned long tmout);
int ata_sff_wait_ready(struct ata_link *link, unsigned long deadline);
void ata_sff_dev_select(struct ata_port *ap, unsigned int device);
void ata_sff_irq_on(struct ata_port *ap);
void ata_sff_tf_load(struct ata_port *ap, const void *tf);
void ata_sff_tf_read(struct ata_port *ap, void *tf);
void ata_sff_exec_command(struct ata_port *ap, const void *tf);
unsigned int ata_sff_data_xfer(struct ata_queued_cmd *qc, unsigned char *buf, unsigned int buflen, int rw);
unsigned int ata_sff_data_xfer32(struct ata_queued_cmd *qc, unsigned char *buf, unsigned int buflen, int rw);
// The state machine: nonzero asks the poller to run again.
int ata_sff_hsm_move(struct ata_port *ap, struct ata_queued_cmd *qc, u8 status, int in_wq);
bool ata_sff_queue_work(struct work_item *work);
bool ata_sff_queue_delayed_work(struct delayed_work_item *dwork, unsigned long delay);
void ata_sff_queue_pio_task(struct ata_link *link, unsigned long delay_ms);
void ata_sff_flush_pio_task(struct ata_port *ap);
// Select a device for a command: waits for the bus to go idle around it.
void ata_dev_select(struct ata_port *ap, unsigned int device);
void ata_sff_port_setup(struct ata_port *ap);
unsigned int ata_sff_qc_issue(struct ata_queued_cmd *qc);
bool ata_sff_qc_fill_rtf(struct ata_queued_cmd *qc);
unsigned int ata_sff_port_intr(struct ata_port *ap, struct ata_queued_cmd *qc);
int ata_sff_interrupt(int irq, void *dev_instance);
void ata_sff_lost_interrupt(struct ata_port *ap);
void ata_sff_freeze(struct ata_port *ap);
void ata_sff_thaw(struct ata_port *ap);
int ata_sff_prereset(struct ata_link *link, unsigned long deadline);
unsigned int ata_sff_dev_classify(struct ata_device *dev, int present, u8 *r_err);
int ata_sff_wait_after_reset(struct ata_link *link, unsigned int devmask, unsigned long deadline);
int ata_sff_softreset(struct ata_link *link, unsigned int *classes, unsigned long deadline);
int sata_sff_hardreset(struct ata_link *link, unsigned int *classes, unsigned long deadline);
void ata_sff_postreset(struct ata_link *link, unsigned int *classes);
void ata_sff_drain_fifo(struct ata_queued_cmd *qc);
void ata_sff_error_handler(struct ata_port *ap);
void ata_sff_std_ports(struct ata_ioports *ioaddr);

// Bus-master DMA.
unsigned int ata_bmdma_qc_prep(struct ata_queued_cmd *qc);
unsigned int ata_bmdma_dumb_qc_prep(struct ata_queued_cmd *qc);
unsigned int ata_bmdma_qc_issue(struct ata_queued_cmd *qc);
unsigned int ata_bmdma_port_intr(struct ata_port *ap, struct ata_queued_cmd *qc);
int ata_bmdma_interrupt(int irq, void *dev_instance);
void ata_bmdma_error_handler(struct ata_port *ap);
void ata_bmdma_post_internal_cmd(struct ata_queued_cmd *qc);
void ata_bmdma_irq_clear(struct ata_port *ap);
void ata_bmdma_setup(struct ata_queued_cmd *qc);
void ata_bmdma_start(struct ata_queued_cmd *qc);
void ata_bmdma_stop(struct ata_queued_cmd *qc);
u8 ata_bmdma_status(struct ata_port *ap);
int ata_bmdma_port_start(struct ata_port *ap);
int ata_bmdma_port_start32(struct ata_port *ap);
// Fill `prd` (room for ATA_PRD_ENTRIES) from a DMA-mapped list: the entries written.
unsigned int ata_bmdma_fill_prd(struct ata_bmdma_prd *prd, struct scatterlist *sg, unsigned int n_elem, bool dumb);

// PCI IDE functions.
// A 32-bit DMA mask, streaming and coherent: 0 or the error.
int ata_pci_set_dma32(struct pci_dev *pdev);
int ata_pci_bmdma_clear_simplex(struct pci_dev *pdev);
void ata_pci_bmdma_init(struct ata_host *host);
int ata_pci_sff_init_host(struct ata_host *host);
int ata_pci_sff_prepare_host(struct pci_dev *pdev, const struct ata_port_info *const *ppi, struct ata_host **r_host);
int ata_pci_bmdma_prepare_host(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                               struct ata_host **r_host);
int ata_pci_sff_activate_host(struct ata_host *host, int (*irq_handler)(int, void *),
                              const struct scsi_host_driver_ops *sht);
int ata_pci_sff_init_one(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                         const struct scsi_host_driver_ops *sht, void *host_priv, int hflags);
int ata_pci_bmdma_init_one(struct pci_dev *pdev, const struct ata_port_info *const *ppi,
                           const struct scsi_host_driver_ops *sht, void *host_priv, int hflags);

// Reset-signature classes, from LBA mid and high.
unsigned int ata_dev_classify(const struct ata_taskfile *tf);
// Freezing a port: interrupts off and its commands to error handling.
int ata_port_freeze(struct ata_port *ap);
struct ata_queued_cmd *ata_qc_from_tag(struct ata_port *ap, unsigned int tag);
void ata_ehi_push_desc(struct ata_eh_info *ehi, const char *fmt, ...) __printf(2, 3);
void __ata_ehi_push_desc(struct ata_eh_info *ehi, const char *fmt, ...) __printf(2, 3);
void ata_ehi_clear_desc(struct ata_eh_info *ehi);
const char *ata_get_cmd_descript(u8 command);

// Transfer-mode codes and masks.
enum : u8 { XFER_PIO_0 = 0x08, XFER_PIO_4 = 0x0c, XFER_MW_DMA_0 = 0x20, XFER_UDMA_0 = 0x40 };
u8 ata_xfer_mask2mode(unsigned int xfer_mask);
unsigned int ata_xfer_mode2mask(u8 xfer_mode);
int ata_xfer_mode2shift(u8 xfer_mode);
bool ata_id_is_cfa(const u16 *id);
unsigned int ata_id_xfermask(const u16 *id);
// Whether PIO on the device must use IORDY flow control.
bool ata_pio_need_iordy(const struct ata_device *dev);

// The SCSI host template of a bus-master SFF driver: one command at a
// time, PRD regions never crossing 64 KiB (needs nolvo/scsi.h).
#define ATA_BMDMA_SHT(drv_name, sg_entries)                                                        \
  {                                                                                                 \
    .name = drv_name, .ioctl = ata_scsi_ioctl, .queuecommand = ata_scsi_queuecmd,                   \
    .slave_configure = ata_scsi_slave_config, .slave_destroy = ata_scsi_slave_destroy,              \
    .change_queue_depth = ata_scsi_change_queue_depth, .dma_need_drain = ata_scsi_dma_need_drain,      \
    .bios_param = ata_std_bios_param, .unlock_native_capacity = ata_scsi_unlock_native_capacity,        \
    .proc_name = drv_name, .can_queue = 1, .this_id = -1, .sg_tablesize = (sg_entries),             \
    .dma_boundary = 0xffff, .cmd_per_lun = 1, .sdev_groups = ata_common_sdev_groups,                \
  }
// The standard mode setting of a link: masks, the driver's timing hooks,
// SET FEATURES on each device.
int ata_do_set_mode(struct ata_link *link, struct ata_device **r_failed_dev);

// The device runs Ultra DMA (a device without DMA, mode 0xff, does not).
static inline bool ata_dev_uses_udma(const struct ata_device *dev) {
  return ata_dma_enabled(dev) && dev->dma_mode >= XFER_UDMA_0;
}

// Chipset timing hooks (exported for their tests).
void pata_cs5520_set_piomode(struct ata_port *ap, struct ata_device *adev);
int pata_cs5536_cable_detect(struct ata_port *ap);
void pata_cs5536_set_piomode(struct ata_port *ap, struct ata_device *adev);
void pata_cs5536_set_dmamode(struct ata_port *ap, struct ata_device *adev);
extern int (*cs5536_msr_read)(u32 msr, u32 *val);
extern int (*cs5536_msr_write)(u32 msr, u32 val);
void pata_sc1200_set_piomode(struct ata_port *ap, struct ata_device *adev);
void pata_sc1200_set_dmamode(struct ata_port *ap, struct ata_device *adev);
unsigned int pata_sc1200_qc_issue(struct ata_queued_cmd *qc);
int pata_sc1200_qc_defer(struct ata_queued_cmd *qc);
extern int (*sc1200_clock)(void);
int pata_cs5535_cable_detect(struct ata_port *ap);
void pata_cs5535_set_piomode(struct ata_port *ap, struct ata_device *adev);
void pata_cs5535_set_dmamode(struct ata_port *ap, struct ata_device *adev);
extern int (*cs5535_msr_read)(u32 msr, u32 *val);
extern int (*cs5535_msr_write)(u32 msr, u32 val);
void pata_cs5530_set_piomode(struct ata_port *ap, struct ata_device *adev);
void pata_cs5530_set_dmamode(struct ata_port *ap, struct ata_device *adev);
unsigned int pata_cs5530_qc_issue(struct ata_queued_cmd *qc);
// ata_generic: the host's private data is its PCI ID entry.
enum : unsigned long { ATA_GEN_CLASS_MATCH = 1, ATA_GEN_FORCE_DMA = 2, ATA_GEN_INTEL_IDER = 4 };
int ata_generic_set_mode(struct ata_link *link, struct ata_device **r_failed);
