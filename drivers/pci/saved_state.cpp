// Saving a function's configuration and putting it back: the 64-byte
// header and the writable registers of its PCI Express, PCI-X, LTR and
// virtual-channel capabilities, kept in save buffers made when the
// function is registered; detached copies of that state for drivers.
#include "nolvo/kernel.h"
#include "nolvo/bitops.h"
#include "nolvo/delay.h"
#include "nolvo/errno.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "pci_internal.h"

// ---- save buffers ------------------------------------------------------------------------------

struct pci_cap_save_buffer *pci_find_saved_cap(struct pci_dev *dev, u16 cap, bool extended) {
  // The ID alone is not enough: standard and extended capabilities are numbered separately, so one
  // value can exist in both spaces. The first match wins. Null means no buffer was added; the PCI
  // Express, PCI-X and virtual-channel savers turn that into -ENOMEM, while the restorers skip the
  // capability.
  struct pci_cap_save_buffer *b;
  list_for_each_entry(b, &dev->saved_caps, node) {
    if (b->cap_id == cap && b->is_extended == (extended ? 1 : 0)) return b;
  }
  return nullptr;
}

int pci_add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size) {
  // Bookkeeping and data share one zeroed allocation, freed as one. The data area is rounded up to
  // whole dwords, so a request for 14 bytes gets 16, but b->size keeps the unrounded figure
  // because later checks compare it exactly.
  struct pci_cap_save_buffer *b =
      (struct pci_cap_save_buffer *)kzalloc(sizeof(*b) + ((size + 3) & ~3u), GFP_KERNEL);
  if (!b) return -ENOMEM;
  b->cap_id = cap;
  b->is_extended = extended ? 1 : 0;
  b->size = size;
  list_add_tail(&b->node, &dev->saved_caps);
  return 0;
}

// Counts 16-bit words, so the PCI Express buffer is 14 bytes long. It ties the allocation, the
// register table and both loops over it together.
static constexpr int PCIE_SAVED_WORDS = 7;

// ---- virtual channels --------------------------------------------------------------------------

static const char *vc_name(u16 id) {
  return id == PCI_EXT_CAP_ID_MFVC ? "MFVC" : id == PCI_EXT_CAP_ID_VC ? "VC" : "VC9";
}

// Waits for `mask` of the word at `pos` to clear, as for pending
// transactions: true when it did.
static bool vc_wait_clear(struct pci_dev *dev, int pos, u16 mask) { return pci_wait_for_pending(dev, pos, mask); }

// Used on restore once the table entries are written: setting bit 0 of the port control word asks
// the hardware to take up the new table, and bit 0 of the status word clears when that is done. A
// timeout is only logged, and the restore goes on.
static void vc_load_arb_table(struct pci_dev *dev, int pos) {
  u16 ctrl;
  pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
  pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl | 1);
  if (!vc_wait_clear(dev, pos + PCI_VC_PORT_STATUS, 1)) pci_err(dev, "VC arbitration table failed to load\n");
}

// Does the same for the port arbitration table of one VC, whose registers repeat every
// PCI_CAP_VC_PER_VC_SIZEOF bytes. It reads the control dword back and adds the load bit, so the
// caller must already have written the restored control value.
static void vc_load_port_arb_table(struct pci_dev *dev, int pos, int res) {
  int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
  int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
  u32 ctrl;
  pci_read_config_dword(dev, ctrl_pos, &ctrl);
  pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
  if (!vc_wait_clear(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
    pci_err(dev, "VC%d port arbitration table failed to load\n", res);
}

// These are the port types with a PCI Express link on their secondary side; vc_do_buffer calls
// vc_enable for them alone.
static bool pcie_downstream_port(const struct pci_dev *dev) {
  int type = pci_pcie_type(dev);
  return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

// Enables VC `res` on both ends of the link.
static void vc_enable(struct pci_dev *dev, u16 cap_id, int pos, int res) {
  int ctrl_pos = pos + PCI_VC_RES_CTRL + res * PCI_CAP_VC_PER_VC_SIZEOF;
  int status_pos = pos + PCI_VC_RES_STATUS + res * PCI_CAP_VC_PER_VC_SIZEOF;
  u32 ctrl;
  pci_read_config_dword(dev, ctrl_pos, &ctrl);
  // The ID stays in its register position so that it can be compared directly with the masked
  // control dword of the other function; only the messages shift it down.
  u32 id = ctrl & PCI_VC_RES_CTRL_ID;
  struct pci_dev *link = nullptr;
  int ctrl_pos2 = 0, status_pos2 = 0;
  if (cap_id != PCI_EXT_CAP_ID_VC9 && !pci_is_root_bus(dev->bus) && dev->bus->bridge_dev) {
    struct pci_dev *up = dev->bus->bridge_dev;
    int pos2 = pci_find_ext_capability(up, PCI_EXT_CAP_ID_VC);
    if (pos2) {
      u32 cap1;
      pci_read_config_dword(up, pos2 + PCI_VC_PORT_CAP1, &cap1);
      int evcc2 = (int)(cap1 & 7);
      // Entry 0 is the default VC, so the search starts at 1. The match is by VC ID and not by
      // index, since two functions may hold the same ID in different entries. If none matches,
      // link stays null and only this function is written.
      for (int i = 1; i <= evcc2; i++) {
        int cp = pos2 + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
        u32 ctrl2;
        pci_read_config_dword(up, cp, &ctrl2);
        if ((ctrl2 & PCI_VC_RES_CTRL_ID) == id) {
          link = up;
          ctrl_pos2 = cp;
          status_pos2 = pos2 + PCI_VC_RES_STATUS + i * PCI_CAP_VC_PER_VC_SIZEOF;
          break;
        }
      }
    }
  }
  if (link) {
    u32 ctrl2;
    pci_read_config_dword(link, ctrl_pos2, &ctrl2);
    // A VC that is already on is switched off first, so that the write after it is a real change
    // from off to on.
    if (ctrl2 & PCI_VC_RES_CTRL_ENABLE) pci_write_config_dword(link, ctrl_pos2, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
    pci_write_config_dword(link, ctrl_pos2, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
  }
  pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
  // Negotiation finishes only when both ends have the VC enabled, so the waits come after both
  // control writes. Waiting between them could only time out.
  if (!vc_wait_clear(dev, status_pos, PCI_VC_RES_STATUS_NEGO)) pci_err(dev, "VC%d negotiation stuck pending\n", id >> 24);
  if (link && !vc_wait_clear(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
    pci_err(link, "VC%d negotiation stuck pending\n", id >> 24);
}

static void vc_table(struct pci_dev *dev, int at, u8 *buf, int size, bool save) {
  // Moves whole dwords, so size has to be a multiple of 4. The sizes computed in vc_do_buffer are:
  // the smallest port table, 32 phases of 1 bit, is 4 bytes.
  for (int i = 0; i < size / 4; i++) {
    u32 v;
    if (save) {
      pci_read_config_dword(dev, at + i * 4, &v);
      memcpy(buf + i * 4, &v, 4);
    } else {
      memcpy(&v, buf + i * 4, 4);
      pci_write_config_dword(dev, at + i * 4, v);
    }
  }
}

// One walk serves sizing (no buffer: returns the size), saving and restoring.
static int vc_do_buffer(struct pci_dev *dev, u16 cap_id, int pos, u8 *buf, bool save) {
  // Buffer layout: a 4-byte slot for the port control word, the VC arbitration table if there is
  // one, then for each VC its port arbitration table followed by its control dword. len grows by
  // the same steps in every mode, which is what makes the sizing result valid for the other two.
  // One VC without tables needs 4 + 4 = 8 bytes.
  u32 cap1;
  int len = 0;
  const bool sizing = !buf;
  pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
  // evcc counts the VCs beyond VC 0, hence the evcc + 1 rounds below. parb_size is the width in
  // bits of one port table entry: a field value of 2 gives 1 << 2 = 4 bits.
  int evcc = (int)(cap1 & 7), lpevcc = (int)((cap1 >> 4) & 7), parb_size = 1 << ((cap1 >> 10) & 3);
  if (buf) {
    u16 ctrl;
    if (save) {
      pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
      memcpy(buf, &ctrl, 2);
    } else {
      memcpy(&ctrl, buf, 2);
      pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl);
    }
    // The control word fills only 2 bytes, but its slot is 4 so that the tables and dwords after
    // it stay aligned to 4.
    buf += 4;
  }
  len += 4;
  if (lpevcc) {
    u32 cap2;
    pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
    int vcarb_offset = (int)((cap2 >> 24) & 0xff) * 16;
    if (vcarb_offset) {
      // The largest phase count offered decides the size, at 4 bits per phase. With lpevcc 1 and
      // 32 phases that is 2 * 32 * 4 / 8 = 32 bytes. No phase bit set gives size 0, and the table
      // is left out of the buffer.
      int phases = (cap2 & 8) ? 128 : (cap2 & 4) ? 64 : (cap2 & 2) ? 32 : 0;
      int size = (lpevcc + 1) * phases * 4 / 8;
      if (size && buf) {
        vc_table(dev, pos + vcarb_offset, buf, size, save);
        if (!save) vc_load_arb_table(dev, pos);
        buf += size;
      }
      len += size;
    }
  }
  for (int i = 0; i < evcc + 1; i++) {
    u32 cap;
    pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + i * PCI_CAP_VC_PER_VC_SIZEOF, &cap);
    int parb_offset = (int)((cap >> 24) & 0xff) * 16;
    if (parb_offset) {
      // Again the largest offered count wins; 0x18 covers two capability bits that both stand for
      // 128 phases. With 4-bit entries, 128 phases take 4 * 128 / 8 = 64 bytes.
      int phases = (cap & 0x20) ? 256 : (cap & 0x18) ? 128 : (cap & 4) ? 64 : (cap & 2) ? 32 : 0;
      int size = parb_size * phases / 8;
      if (size && buf) {
        vc_table(dev, pos + parb_offset, buf, size, save);
        buf += size;
      }
      len += size;
    }
    if (buf) {
      int ctrl_pos = pos + PCI_VC_RES_CTRL + i * PCI_CAP_VC_PER_VC_SIZEOF;
      u32 ctrl;
      if (save) {
        pci_read_config_dword(dev, ctrl_pos, &ctrl);
        memcpy(buf, &ctrl, 4);
      } else {
        u32 now;
        memcpy(&ctrl, buf, 4);
        pci_read_config_dword(dev, ctrl_pos, &now);
        // The enable bit stays as the hardware has it until both ends agree.
        u32 val = (ctrl & ~PCI_VC_RES_CTRL_ENABLE) | (now & PCI_VC_RES_CTRL_ENABLE);
        // The control dword goes in after the table and before the load request, because the
        // request is built from the value read back from this register.
        pci_write_config_dword(dev, ctrl_pos, val);
        if (val & PCI_VC_RES_CTRL_ARB_SELECT) vc_load_port_arb_table(dev, pos, i);
        if (((ctrl ^ now) & PCI_VC_RES_CTRL_ENABLE) && pci_is_pcie(dev) && pcie_downstream_port(dev))
          vc_enable(dev, cap_id, pos, i);
      }
      buf += 4;
    }
    len += 4;
  }
  return sizing ? len : 0;
}

static const u16 vc_caps[3] = {PCI_EXT_CAP_ID_MFVC, PCI_EXT_CAP_ID_VC, PCI_EXT_CAP_ID_VC9};

// The first walk measures the capability as it reads now. If that differs from the size fixed at
// allocation, the second walk could run past the buffer or misplace fields, so nothing is copied
// in either direction.
static int vc_save_or_restore(struct pci_dev *dev, u16 cap_id, int pos, struct pci_cap_save_buffer *b, bool save) {
  int len = vc_do_buffer(dev, cap_id, pos, nullptr, save);
  if ((u32)len != b->size) {
    pci_err(dev, "VC save buffer size does not match @0x%x\n", pos);
    return -ENOMEM;
  }
  return vc_do_buffer(dev, cap_id, pos, (u8 *)b->data, save);
}

// An absent capability is no failure. One that is present without a usable buffer ends the save at
// once, so the IDs after it in vc_caps are not saved either.
static int pci_save_vc_state(struct pci_dev *dev) {
  for (u16 id : vc_caps) {
    int pos = pci_find_ext_capability(dev, id);
    if (!pos) continue;
    struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, id, true);
    if (!b) {
      pci_err(dev, "%s buffer not found in %s\n", vc_name(id), "pci_save_vc_state");
      return -ENOMEM;
    }
    int ret = vc_save_or_restore(dev, id, pos, b, true);
    if (ret) {
      pci_err(dev, "%s save unsuccessful %s\n", vc_name(id), "pci_save_vc_state");
      return ret;
    }
  }
  return 0;
}

// Best effort, unlike the save: a missing capability or buffer is skipped, and a size mismatch is
// logged without stopping the remaining IDs.
static void pci_restore_vc_state(struct pci_dev *dev) {
  for (u16 id : vc_caps) {
    int pos = pci_find_ext_capability(dev, id);
    struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, id, true);
    if (!pos || !b) continue;
    vc_save_or_restore(dev, id, pos, b, false);
  }
}

// ---- made at registration, freed at release ----------------------------------------------------

void pci_allocate_cap_save_buffers(struct pci_dev *dev) {
  // A capability an early fixup revealed may bring its buffer already.
  if (pci_is_pcie(dev) && !pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false) &&
      pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, false, PCIE_SAVED_WORDS * 2))
    pci_err(dev, "unable to preallocate PCI Express save buffer\n");
  // Holds just the PCI-X command word. As with the other buffers, a failed allocation is only
  // logged here and shows up later, when a save looks for the buffer.
  if (pci_find_capability(dev, PCI_CAP_ID_PCIX) && pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, false, 2))
    pci_err(dev, "unable to preallocate PCI-X save buffer\n");
  if (pci_is_pcie(dev) && pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR) &&
      pci_add_cap_save_buffer(dev, PCI_EXT_CAP_ID_LTR, true, 4))
    pci_err(dev, "unable to allocate suspend buffer for LTR\n");
  for (u16 id : vc_caps) {
    int pos = pci_find_ext_capability(dev, id);
    if (!pos) continue;
    // Without a buffer the walk only measures, so the save argument has no effect. The length
    // found here is the one that vc_save_or_restore insists on later.
    int len = vc_do_buffer(dev, id, pos, nullptr, false);
    if (pci_add_cap_save_buffer(dev, id, true, (unsigned int)len))
      pci_err(dev, "unable to preallocate %s save buffer\n", vc_name(id));
  }
}

void pci_free_cap_save_buffers(struct pci_dev *dev) {
  struct pci_cap_save_buffer *b, *tmp;
  // The safe form of the iterator fetches the next node beforehand, since b is freed inside the
  // loop.
  list_for_each_entry_safe(b, tmp, &dev->saved_caps, node) {
    list_del(&b->node);
    kfree(b);
  }
}

// ---- saving ------------------------------------------------------------------------------------

static const int pcie_saved_regs[PCIE_SAVED_WORDS] = {PCI_EXP_DEVCTL,  PCI_EXP_LNKCTL,  PCI_EXP_SLTCTL, PCI_EXP_RTCTL,
                                                      PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2};

static int pci_save_pcie_state(struct pci_dev *dev) {
  if (!pci_is_pcie(dev)) return 0;
  struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false);
  if (!b) {
    pci_err(dev, "buffer not found in %s\n", "pci_save_pcie_state");
    return -ENOMEM;
  }
  u16 *cap = (u16 *)b->data;
  for (int i = 0; i < PCIE_SAVED_WORDS; i++) {
    // Cleared first so that the saved word is defined even if the accessor stores nothing for a
    // register.
    cap[i] = 0;
    pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
  }
  return 0;
}

static void pci_restore_pcie_state(struct pci_dev *dev) {
  struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_CAP_ID_EXP, false);
  if (!b || !pci_is_pcie(dev)) return;
  const u16 *cap = (const u16 *)b->data;
  // Registers the port type lacks are skipped by the accessor.
  for (int i = 0; i < PCIE_SAVED_WORDS; i++) pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

static int pci_save_pcix_state(struct pci_dev *dev) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  if (!pos) return 0;
  struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
  if (!b) {
    pci_err(dev, "buffer not found in %s\n", "pci_save_pcix_state");
    return -ENOMEM;
  }
  pci_read_config_word(dev, pos + PCI_X_CMD, (u16 *)b->data);
  return 0;
}

static void pci_restore_pcix_state(struct pci_dev *dev) {
  int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
  struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
  if (!pos || !b) return;
  pci_write_config_word(dev, pos + PCI_X_CMD, *(const u16 *)b->data);
}

static void pci_save_ltr_state(struct pci_dev *dev) {
  // Extended capabilities lie above the first 256 bytes, so a function without that space has no
  // LTR to look for. Nothing is returned: a missing buffer loses the two latency words but does
  // not make pci_save_state fail.
  if (!pci_is_pcie(dev) || dev->config_space_size <= PCI_CFG_SPACE_SIZE) return;
  int ltr = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
  if (!ltr) return;
  struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_EXT_CAP_ID_LTR, true);
  if (!b) {
    pci_err(dev, "no suspend buffer for LTR; ASPM issues possible after resume\n");
    return;
  }
  u16 *cap = (u16 *)b->data;
  pci_read_config_word(dev, ltr + PCI_LTR_MAX_SNOOP_LAT, &cap[0]);
  pci_read_config_word(dev, ltr + PCI_LTR_MAX_NOSNOOP_LAT, &cap[1]);
}

static void pci_restore_ltr_state(struct pci_dev *dev) {
  int ltr = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_LTR);
  struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, PCI_EXT_CAP_ID_LTR, true);
  if (!ltr || !b) return;
  const u16 *cap = (const u16 *)b->data;
  pci_write_config_word(dev, ltr + PCI_LTR_MAX_SNOOP_LAT, cap[0]);
  pci_write_config_word(dev, ltr + PCI_LTR_MAX_NOSNOOP_LAT, cap[1]);
}

int pci_save_state(struct pci_dev *dev) {
  // Sixteen dwords cover the 64-byte header. The flag is raised as soon as they are read, so an
  // error from a capability below still leaves the state marked as saved.
  for (int i = 0; i < 16; i++) pci_read_config_dword(dev, i * 4, &dev->saved_header[i]);
  dev->config_saved = true;
  int ret = pci_save_pcie_state(dev);
  if (ret) return ret;
  ret = pci_save_pcix_state(dev);
  if (ret) return ret;
  pci_save_ltr_state(dev);
  return pci_save_vc_state(dev);
}

// ---- restoring ---------------------------------------------------------------------------------

static void restore_dword(struct pci_dev *dev, int index, int retry, bool force) {
  // Unless forced, a dword that already holds the saved value is not written. With retry 0 there
  // is one write and no check; with retry 10 there are up to 11 writes, each but the last followed
  // by a read back and, on a mismatch, a 1 ms sleep. The sleep means that callers must be able to
  // block.
  u32 val = dev->saved_header[index], now;
  pci_read_config_dword(dev, index * 4, &now);
  if (!force && now == val) return;
  for (;;) {
    pci_write_config_dword(dev, index * 4, val);
    if (retry-- <= 0) return;
    pci_read_config_dword(dev, index * 4, &now);
    if (now == val) return;
    msleep(1);
  }
}

static void restore_range(struct pci_dev *dev, int start, int end, int retry, bool force) {
  // Runs from the highest dword down. Dword 1 holds the command register, so addresses in higher
  // dwords are back before memory and I/O decoding can be switched on.
  for (int index = end; index >= start; index--) restore_dword(dev, index, retry, force);
}

static void pci_restore_config_space(struct pci_dev *dev) {
  if (dev->header_type == PCI_HEADER_TYPE_NORMAL) {
    restore_range(dev, 10, 15, 0, false);
    // The BARs may need a moment after a reset before they take a value.
    restore_range(dev, 4, 9, 10, false);
    restore_range(dev, 0, 3, 0, false);
  } else if (dev->header_type == PCI_HEADER_TYPE_BRIDGE) {
    restore_range(dev, 12, 15, 0, false);
    // The prefetchable window's halves are always rewritten together.
    restore_range(dev, 9, 11, 0, true);
    restore_range(dev, 0, 8, 0, false);
  } else {
    restore_range(dev, 0, 15, 0, false);
  }
}

static void pci_restore_rebar_state(struct pci_dev *dev) {
  int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_REBAR);
  if (!pos) return;
  u32 ctrl;
  pci_read_config_dword(dev, pos + 8, &ctrl);
  // The number of resizable BARs is taken from the first control register. Entries are 8 bytes
  // apart, and the step sits in the loop header so that a skipped entry still advances pos.
  unsigned int nbars = (ctrl & 0xe0) >> 5;
  for (unsigned int i = 0; i < nbars; i++, pos += 8) {
    pci_read_config_dword(dev, pos + 8, &ctrl);
    unsigned int bar = ctrl & 7;
    if (bar > PCI_STD_RESOURCE_END) continue;
    resource_size_t size = pci_resource_len(dev, (int)bar);
    // The size comes from the resource, not from a saved register. The field counts powers of two
    // from 1 MiB: 256 MiB has its top bit at 28, giving 28 - 20 = 8. An empty resource or one
    // below 1 MiB gives 0.
    int order = size ? (int)__fls(size) - 20 : 0;
    if (order < 0) order = 0;
    ctrl = (ctrl & ~0x1f00u) | ((u32)order << 8);
    pci_write_config_dword(dev, pos + 8, ctrl);
  }
}

void pci_restore_state(struct pci_dev *dev) {
  if (!dev->config_saved) return;
  // LTR first: the PCI Express control words may switch it on.
  pci_restore_ltr_state(dev);
  pci_restore_pcie_state(dev);
  pci_ats_restore(dev);
  pci_restore_vc_state(dev);
  // BAR sizes have to be back before the header, because the size decides which address bits of a
  // BAR can be written.
  pci_restore_rebar_state(dev);
  pci_restore_config_space(dev);
  pci_restore_pcix_state(dev);
  // MSI-X tables sit in memory behind a BAR, so the BARs and the command register must be restored
  // before this.
  pci_restore_msi_state(dev);
  pci_acs_apply(dev);
  pci_sriov_restore(dev);
  // One save serves one restore: a second call returns at the top until pci_save_state or
  // pci_load_saved_state raises the flag again.
  dev->config_saved = false;
}

// ---- detached copies ---------------------------------------------------------------------------

struct pci_state_snapshot *pci_store_saved_state(struct pci_dev *dev) {
  if (!dev->config_saved) return nullptr;
  // The additional entry is room for the terminator, which the zeroed allocation supplies. The
  // device's own buffers and its saved flag are left as they are.
  size_t size = sizeof(struct pci_state_snapshot) + sizeof(struct pci_saved_cap_entry);
  struct pci_cap_save_buffer *b;
  list_for_each_entry(b, &dev->saved_caps, node) size += sizeof(struct pci_saved_cap_entry) + b->size;
  struct pci_state_snapshot *state = (struct pci_state_snapshot *)kzalloc(size, GFP_KERNEL);
  if (!state) return nullptr;
  memcpy(state->header, dev->saved_header, sizeof(state->header));
  u8 *p = state->caps;
  list_for_each_entry(b, &dev->saved_caps, node) {
    struct pci_saved_cap_entry e = {b->cap_id, b->is_extended, 0, b->size};
    // Entries are packed without padding, so after a 2-byte or 14-byte payload the next one may be
    // misaligned. That is why both sides copy entries with memcpy instead of using a struct
    // pointer.
    memcpy(p, &e, sizeof(e));
    memcpy(p + sizeof(e), b->data, b->size);
    p += sizeof(e) + b->size;
  }
  // The zero entry that ends the list is already there.
  return state;
}

int pci_load_saved_state(struct pci_dev *dev, struct pci_state_snapshot *state) {
  // The flag is dropped first and raised only after the last entry. A failure halfway leaves some
  // buffers overwritten, but pci_restore_state then does nothing. A null snapshot returns 0 and
  // simply leaves the device with no saved state.
  dev->config_saved = false;
  if (!state) return 0;
  memcpy(dev->saved_header, state->header, sizeof(dev->saved_header));
  const u8 *p = state->caps;
  for (;;) {
    struct pci_saved_cap_entry e;
    memcpy(&e, p, sizeof(e));
    if (!e.cap_id && !e.is_extended && !e.size) break;
    struct pci_cap_save_buffer *b = pci_find_saved_cap(dev, e.cap_id, e.is_extended != 0);
    // The snapshot has to fit this function's buffers exactly. Checking before the copy keeps a
    // foreign or differently sized entry from overrunning b->data.
    if (!b || b->size != e.size) return -EINVAL;
    memcpy(b->data, p + sizeof(e), e.size);
    p += sizeof(e) + e.size;
  }
  dev->config_saved = true;
  return 0;
}

int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_state_snapshot **state) {
  int ret = pci_load_saved_state(dev, *state);
  // The snapshot is consumed whether or not the load succeeded, and the caller's pointer is
  // cleared, so a failed load cannot be repeated with it.
  kfree(*state);
  *state = nullptr;
  return ret;
}
