// The "pci=" command-line option: a comma-separated list of words, each
// offered to the platform first and then to the core's own table.
#include "nolvo/kernel.h"
#include "nolvo/cmdline.h"
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/x86/pci_x86.h"
#include "pci_internal.h"

// Splits the boot option at its commas and turns the words into the global settings defined here.
// pci_setup offers each non-empty word to pci_option_parse, and whatever comes back non-null goes
// to pci_core_option, which compares it with the known names in turn. The settings are plain
// globals, so a later word overrides an earlier one. The two text settings point into static
// buffers here; the alignment text can also be replaced through pci_set_alignment_request_text.
unsigned int pci_scan_flags;
unsigned long hotplug_bus_reserve = 1;
int pcie_tuning_mode = PCIE_BUS_DEFAULT;
bool pci_early_dump;
bool pci_ari_disabled;
bool pci_ats_off;
bool pci_domains_unsupported;
// Stays -1 until a realloc word sets it: 0 for "realloc=off", 2 for "realloc" or "realloc=on".
// Another value after the equals sign leaves it unchanged.
int pci_realloc_setting = -1;
unsigned long pci_cardbus_io_size = 256;
unsigned long pci_cardbus_mem_size = 64ul << 20;
unsigned long pci_hotplug_io_size = 256;
unsigned long pci_hotplug_mmio_size = 2ul << 20;
unsigned long pci_hotplug_mmio_pref_size = 2ul << 20;

static char alignment_text[256];
static char acs_redirect_text[256];
const char *pci_alignment_request_text;
const char *pci_acs_redirect_text;

// Replaces the alignment requests with `len` bytes of `text` (a final
// newline dropped): 0, or -EINVAL when they do not fit.
int pci_set_alignment_request_text(const char *text, size_t len) {
  // The newline goes before the length check, so 256 bytes ending in one still fit: 255 characters
  // and the terminator. Longer text is refused with the old requests intact, unlike the boot
  // option, where strlcpy cuts it short.
  if (len && text[len - 1] == '\n') len--;
  if (len >= sizeof(alignment_text)) return -EINVAL;
  char copy[sizeof(alignment_text)];
  memcpy(copy, text, len);
  copy[len] = 0;
  strlcpy(alignment_text, copy, sizeof(alignment_text));
  pci_alignment_request_text = alignment_text;
  return 0;
}

// On a match, value points into word itself just past the key, so it lives only as long as word
// does. "hpiosize=512" gives "512".
static bool prefix(const char *word, const char *key, const char **value) {
  size_t n = strlen(key);
  if (strncmp(word, key, n)) return false;
  if (value) *value = word + n;
  return true;
}

void pci_core_option(char *str) {
  const char *v;
  if (!strcmp(str, "nomsi")) {
    pci_msi_forbid_all();
  } else if (prefix(str, "noats", nullptr)) {
    pci_ats_off = true;
    printk(KERN_INFO "PCIe: ATS is disabled\n");
  } else if (!strcmp(str, "noaer") || prefix(str, "ecrc=", nullptr)) {
    // Accepted; nothing here acts on them.
  } else if (!strcmp(str, "earlydump")) {
    pci_early_dump = true;
  } else if (prefix(str, "realloc=", &v)) {
    if (!strcmp(v, "off"))
      pci_realloc_setting = 0;
    else if (!strcmp(v, "on"))
      pci_realloc_setting = 2;
  } else if (!strcmp(str, "realloc")) {
    pci_realloc_setting = 2;
  } else if (!strcmp(str, "nodomains")) {
    pci_domains_unsupported = true;
  } else if (prefix(str, "noari", nullptr)) {
    pci_ari_disabled = true;
  } else if (prefix(str, "cbiosize=", &v)) {
    pci_cardbus_io_size = (unsigned long)memparse(v, nullptr);
  } else if (prefix(str, "cbmemsize=", &v)) {
    pci_cardbus_mem_size = (unsigned long)memparse(v, nullptr);
  } else if (prefix(str, "resource_alignment=", &v)) {
    strlcpy(alignment_text, v, sizeof(alignment_text));
    pci_alignment_request_text = alignment_text;
  } else if (prefix(str, "hpiosize=", &v)) {
    pci_hotplug_io_size = (unsigned long)memparse(v, nullptr);
  } else if (prefix(str, "hpmmiosize=", &v)) {
    pci_hotplug_mmio_size = (unsigned long)memparse(v, nullptr);
  } else if (prefix(str, "hpmmioprefsize=", &v)) {
    pci_hotplug_mmio_pref_size = (unsigned long)memparse(v, nullptr);
  } else if (prefix(str, "hpmemsize=", &v)) {
    pci_hotplug_mmio_size = (unsigned long)memparse(v, nullptr);
    // Sets both windows. Words apply in order, so a following "hpmmiosize=" can still change the
    // first one alone.
    pci_hotplug_mmio_pref_size = pci_hotplug_mmio_size;
  } else if (prefix(str, "hpbussize=", &v)) {
    // Base 0 accepts decimal, octal and 0x forms. A bus number has eight bits, so 300 falls back
    // to 1 while 0x20 gives 32.
    hotplug_bus_reserve = simple_strtoul(v, nullptr, 0);
    if (hotplug_bus_reserve > 255) hotplug_bus_reserve = 1;
  } else if (prefix(str, "pcie_bus_tune_off", nullptr)) {
    pcie_tuning_mode = PCIE_BUS_TUNE_OFF;
  } else if (prefix(str, "pcie_bus_safe", nullptr)) {
    pcie_tuning_mode = PCIE_BUS_SAFE;
  } else if (prefix(str, "pcie_bus_perf", nullptr)) {
    pcie_tuning_mode = PCIE_BUS_PERFORMANCE;
  } else if (prefix(str, "pcie_bus_peer2peer", nullptr)) {
    pcie_tuning_mode = PCIE_BUS_PEER2PEER;
  } else if (prefix(str, "pcie_scan_all", nullptr)) {
    pci_scan_flags |= PCI_SCAN_ALL_PCIE_DEVS;
  } else if (prefix(str, "disable_acs_redir=", &v)) {
    strlcpy(acs_redirect_text, v, sizeof(acs_redirect_text));
    pci_acs_redirect_text = acs_redirect_text;
  } else {
    printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
  }
}

static int __init pci_setup(char *str) {
  while (str && *str) {
    char *k = strchr(str, ',');
    // The comma is overwritten with a terminator, so the option string is modified in place. In
    // "noats,,realloc" the middle word is empty and is skipped; after the last word k is null and
    // the loop ends.
    if (k) *k++ = 0;
    if (*str) {
      char *rest = pci_option_parse(str);
      if (rest) pci_core_option(rest);
    }
    str = k;
  }
  return 1;
}
__setup("pci=", pci_setup);
