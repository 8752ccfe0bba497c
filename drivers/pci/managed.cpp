// Managed enabling: one record per device among its managed resources,
// which undoes on driver detach what the managed calls did (regions,
// memory-write-and-invalidate, the legacy interrupt mask, enabling).
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "pci_internal.h"

// Ties what a driver does to a device to one devres record, so that detaching can reverse it.
// pcim_state_get creates the record on first need, while pcim_state_find only looks it up, with
// pcim_release serving as search key as well as destructor. The other functions leave marks in the
// record, and pcim_release acts on those marks alone, apart from the device's own MSI flags.
struct pci_managed_state {
  bool enabled : 1;
  bool pinned : 1;
  bool saved_intx : 1;
  bool intx_to_restore : 1;
  bool mwi_set : 1;
  u32 requested_bars;
};

void pcim_release(struct device *gendev, void *res) {
  struct pci_dev *dev = to_pci_dev(gendev);
  struct pci_managed_state *this_ = (struct pci_managed_state *)res;
  // MSI goes first: disabling it can switch INTx back on, which would override the INTx state
  // restored further down.
  if (dev->msi_on) pci_disable_msi(dev);
  if (dev->msix_on) pci_disable_msix(dev);
  for (int i = 0; i < PCI_NUM_RESOURCES; i++)
    if (this_->requested_bars & (1u << i)) pci_release_region(dev, i);
  if (this_->mwi_set) pci_clear_mwi(dev);
  if (this_->intx_to_restore) pci_intx(dev, this_->saved_intx);
  if (this_->enabled && !this_->pinned) pci_disable_device(dev);
}

struct pci_managed_state *pcim_state_find(struct pci_dev *pdev) {
  // A null next means the list head was never set up, since an empty list points to itself, so it
  // can't be searched.
  if (!pdev->dev.devres_list.next) return nullptr;
  return (struct pci_managed_state *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
}

struct pci_managed_state *pcim_state_get(struct pci_dev *pdev) {
  struct pci_managed_state *dr = pcim_state_find(pdev);
  if (dr) return dr;
  struct pci_managed_state *new_dr =
      (struct pci_managed_state *)devres_alloc(pcim_release, sizeof(*new_dr), GFP_KERNEL | __GFP_ZERO);
  if (!new_dr) return nullptr;
  return (struct pci_managed_state *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
}

void pcim_state_clear_enabled(struct pci_managed_state *dr) { dr->enabled = false; }

void pcim_state_note_intx(struct pci_managed_state *dr, int enable) {
  // Only the first change counts, as later ones no longer see the driver's starting state. A first
  // call with enable 0 saves 1, so release turns INTx on.
  if (dr->intx_to_restore) return;
  dr->intx_to_restore = true;
  dr->saved_intx = !enable;
}

void pcim_state_note_bar(struct pci_managed_state *dr, int bar, bool requested) {
  if (requested)
    dr->requested_bars |= 1u << bar;
  else
    dr->requested_bars &= ~(1u << bar);
}

bool pcim_bar_requested(struct pci_dev *pdev, int bar) {
  struct pci_managed_state *dr = pcim_state_find(pdev);
  return dr && (dr->requested_bars & (1u << bar));
}

int pcim_enable_device(struct pci_dev *pdev) {
  struct pci_managed_state *dr = pcim_state_get(pdev);
  if (!dr) return -ENOMEM;
  // A repeated call must not enable again, because release disables only once.
  if (dr->enabled) return 0;
  int rc = pci_enable_device(pdev);
  if (!rc) {
    pdev->managed = 1;
    dr->enabled = true;
  }
  return rc;
}

void pcim_pin_device(struct pci_dev *pdev) {
  struct pci_managed_state *dr = pcim_state_find(pdev);
  WARN_ON(!dr || !dr->enabled);
  if (dr) dr->pinned = true;
}

bool pci_is_managed(struct pci_dev *pdev) { return pdev->managed; }

int pcim_set_mwi(struct pci_dev *dev) {
  if (!pci_is_managed(dev)) return -ENOMEM;
  struct pci_managed_state *dr = pcim_state_find(dev);
  if (!dr) return -ENOMEM;
  dr->mwi_set = true;
  return pci_set_mwi(dev);
}
