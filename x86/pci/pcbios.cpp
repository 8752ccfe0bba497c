// The 32-bit PCI BIOS: the BIOS32 service directory in the ROM area, the
// service call that locates the PCI BIOS, its presence call and the
// configuration calls, each made through a far call in the kernel's code
// segment.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/mm.h"
#include "nolvo/pci.h"
#include "nolvo/printk.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/pci_x86.h"
#include "nolvo/gfp.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/set_memory.h"

namespace {

// The BIOS32 service directory header, on a 16-byte boundary.
struct bios32_header {
  u32 signature;  // "_32_"
  u32 entry;      // physical entry point
  u8 revision;
  // The checksum runs over length * 16 bytes, so a length of 1 covers just this 16-byte header.
  u8 length;      // in paragraphs
  u8 checksum;
  u8 reserved[5];
};
static_assert(sizeof(bios32_header) == 16);

constexpr u32 BIOS32_SIGNATURE = 0x5f32335f;  // "_32_"
constexpr u32 PCI_SERVICE = 0x49435024;       // "$PCI"
constexpr u32 PCI_SIGNATURE = 0x20494350;     // "PCI "

// A far-call pointer: 32-bit offset, then the code segment.
struct far_pointer {
  // The far call reads six bytes from memory, this offset and then the selector, so the two must
  // stay adjacent and in this order. The offset is a kernel virtual address, not a physical one.
  unsigned long address;
  unsigned short segment;
} __attribute__((packed));

// Both offsets start at 0 and are filled in order: pci_bios_find sets this one from the directory,
// then check_pcibios uses it to learn the other. No call may go through either before that.
far_pointer bios32_entry = {0, __KERNEL_CS};
far_pointer pcbios_entry = {0, __KERNEL_CS};
// Becomes true once the ROM area has been made executable. The interrupt routing calls return
// early while it is false.
bool pcibios_calls_enabled;

// Each value is loaded whole into AX, so AH carries 0xb1 and AL the function number.
enum : u16 {
  PCIBIOS_PCI_BIOS_PRESENT = 0xb101,
  PCIBIOS_READ_CONFIG_BYTE = 0xb108,
  PCIBIOS_READ_CONFIG_WORD = 0xb109,
  PCIBIOS_READ_CONFIG_DWORD = 0xb10a,
  PCIBIOS_WRITE_CONFIG_BYTE = 0xb10b,
  PCIBIOS_WRITE_CONFIG_WORD = 0xb10c,
  PCIBIOS_WRITE_CONFIG_DWORD = 0xb10d,
  PCIBIOS_GET_ROUTING_OPTIONS = 0xb10e,
  PCIBIOS_SET_PCI_HW_INT = 0xb10f,
};

// The buffer the routing-options call fills, 32-bit form.
struct __packed irq_routing_options {
  // Holds the room in the buffer before the call and is read again afterwards, where 0 means there
  // is no table to build.
  u16 size;
  u32 offset;
  u16 segment;
};
// Without packing, offset would move from byte 2 to byte 4 and the structure would grow to 12
// bytes, which the BIOS would misread.
static_assert(sizeof(irq_routing_options) == 8);

// The service's entry point (base + offset), or 0.
unsigned long bios32_service(u32 service) {
  u8 return_code;
  unsigned long address, length, entry;
  unsigned long flags;
  local_irq_save(flags);
  // EDI points at the far pointer and EAX names the service. The cld restores the clear direction
  // flag that compiled code relies on, whatever the BIOS left there.
  __asm__ __volatile__("lcall *(%%edi); cld"
                       : "=a"(return_code), "=b"(address), "=c"(length), "=d"(entry)
                       : "0"(service), "1"(0), "D"(&bios32_entry)
                       : "memory");
  local_irq_restore(flags);
  switch (return_code) {
  // Both parts are physical: a base of 0xf0000 with an entry offset of 0xd000 gives 0xfd000. The
  // caller has to add the kernel's mapping offset before calling it.
  case 0: return address + entry;
  case 0x80: printk(KERN_WARNING "bios32_service(0x%lx): not present\n", (unsigned long)service); return 0;
  default:
    printk(KERN_WARNING "bios32_service(0x%lx): returned 0x%x -- BIOS bug!\n", (unsigned long)service, return_code);
    return 0;
  }
}

bool check_pcibios(void) {
  unsigned long pcibios = bios32_service(PCI_SERVICE);
  if (!pcibios) return false;
  pcbios_entry.address = pcibios + __PAGE_OFFSET;
  u32 signature, eax, ebx, ecx;
  unsigned long flags;
  local_irq_save(flags);
  // Carry reports failure. When it is clear, AH is zeroed, so the status taken from AH below is
  // nonzero only if the call failed; when it is set, the jump keeps the BIOS's error code.
  __asm__ __volatile__("lcall *(%%edi); cld\n\t"
                       "jc 1f\n\t"
                       "xor %%ah, %%ah\n"
                       "1:"
                       : "=d"(signature), "=a"(eax), "=b"(ebx), "=c"(ecx)
                       : "1"(PCIBIOS_PCI_BIOS_PRESENT), "D"(&pcbios_entry)
                       : "memory", "cc");
  local_irq_restore(flags);
  // AX holds the status above the mechanism bits, and BX the revision in BCD: 0x0210 is printed as
  // 2.10.
  u8 status = (u8)(eax >> 8), hw_mech = (u8)eax, major = (u8)(ebx >> 8), minor = (u8)ebx;
  // A bus number that is already set, for instance by "lastbus=3", wins over the one the BIOS
  // reports in CL.
  if (pcibios_last_bus < 0) pcibios_last_bus = (int)(ecx & 0xff);
  if (status || signature != PCI_SIGNATURE) {
    printk(KERN_ERR "PCI: BIOS BUG #%x[%08x] found\n", status, signature);
    return false;
  }
  printk(KERN_INFO "PCI: PCI BIOS revision %x.%02x entry at 0x%lx, last bus=%d\n", major, minor, pcibios,
         pcibios_last_bus);
  // The answer can only narrow the probe: a clear bit drops that mechanism, while a set bit does
  // not bring back one that was turned off earlier.
  if (!(hw_mech & 0x01)) pci_probe_flags &= ~PCI_PROBE_CONF1;
  if (!(hw_mech & 0x02)) pci_probe_flags &= ~PCI_PROBE_CONF2;
  return true;
}

int pci_bios_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value) {
  // Bus and devfn must each fit in one byte of BX, and the call reaches just the first 256
  // registers. A refused read leaves *value untouched.
  if (!value || bus > 255 || devfn > 255 || reg < 0 || reg > 255) return -EINVAL;
  // The BIOS call has no place for a segment, so a nonzero one is reported but does not change the
  // access.
  WARN_ON(seg);
  u16 function;
  // The result comes back in CL, CX or ECX depending on the width; the mask drops the upper bits,
  // which a narrow read need not define.
  u32 mask;
  switch (len) {
  case 1: function = PCIBIOS_READ_CONFIG_BYTE; mask = 0xff; break;
  case 2: function = PCIBIOS_READ_CONFIG_WORD; mask = 0xffff; break;
  case 4: function = PCIBIOS_READ_CONFIG_DWORD; mask = 0xffffffffu; break;
  default: return -EINVAL;
  }
  // Bus 1, device 2, function 3 has devfn 0x13 and so gives 0x0113.
  u32 bx = (bus << 8) | devfn, result, ecx;
  unsigned long flags;
  local_irq_save(flags);
  // The far pointer sits in ESI here, because EDI has to carry the register number.
  __asm__ __volatile__("lcall *(%%esi); cld\n\t"
                       "jc 1f\n\t"
                       "xor %%ah, %%ah\n"
                       "1:"
                       : "=c"(ecx), "=a"(result)
                       : "1"(function), "b"(bx), "D"((long)reg), "S"(&pcbios_entry)
                       : "memory", "cc");
  local_irq_restore(flags);
  *value = ecx & mask;
  // AH is 0 on success or a positive PCIBIOS code. Negative values come from the argument checks
  // alone, so callers can tell the two apart.
  return (int)((result >> 8) & 0xff);
}

int pci_bios_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value) {
  if (bus > 255 || devfn > 255 || reg < 0 || reg > 255) return -EINVAL;
  WARN_ON(seg);
  u16 function;
  switch (len) {
  case 1: function = PCIBIOS_WRITE_CONFIG_BYTE; break;
  case 2: function = PCIBIOS_WRITE_CONFIG_WORD; break;
  case 4: function = PCIBIOS_WRITE_CONFIG_DWORD; break;
  default: return -EINVAL;
  }
  u32 bx = (bus << 8) | devfn, result;
  unsigned long flags;
  local_irq_save(flags);
  // Same protocol as the read, with ECX carrying the data in; the function code decides how many
  // of its low bytes are written.
  __asm__ __volatile__("lcall *(%%esi); cld\n\t"
                       "jc 1f\n\t"
                       "xor %%ah, %%ah\n"
                       "1:"
                       : "=a"(result)
                       : "0"(function), "c"(value), "b"(bx), "D"((long)reg), "S"(&pcbios_entry)
                       : "memory", "cc");
  local_irq_restore(flags);
  return (int)((result >> 8) & 0xff);
}

} // namespace

const struct raw_config_ops config_bios = {pci_bios_read, pci_bios_write};
// A successful pci_bios_find does not set this; both routing calls need it as well as
// pcibios_calls_enabled.
bool pcibios_present;

// Scans 0xe0000-0xfffff for the directory, calls the BIOS32 service for
// the PCI BIOS and checks its presence: the mechanism, or null.
const struct raw_config_ops *pci_bios_find(void) {
  for (unsigned long phys = 0xe0000; phys <= 0xffff0; phys += 16) {
    struct bios32_header hdr;
    if (copy_from_kernel_nofault(&hdr, __va(phys), sizeof(hdr))) continue;
    if (hdr.signature != BIOS32_SIGNATURE) continue;
    unsigned int length = hdr.length * 16u;
    // An empty range would sum to 0 and pass the checksum, so it is rejected first.
    if (!length) continue;
    u8 sum = 0;
    bool readable = true;
    for (unsigned int i = 0; i < length; i++) {
      u8 b;
      if (copy_from_kernel_nofault(&b, (const u8 *)__va(phys) + i, 1)) {
        readable = false;
        break;
      }
      sum = (u8)(sum + b);
    }
    if (!readable || sum) continue;
    if (hdr.revision != 0) {
      printk(KERN_INFO "PCI: unsupported BIOS32 revision %d at 0x%p\n", hdr.revision, __va(phys));
      continue;
    }
    // Such an entry lies outside the 0xa0000-0xfffff range made executable below. It ends the
    // search instead of moving on to the next paragraph.
    if (hdr.entry >= 0x100000) {
      printk(KERN_WARNING "PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n", __va(hdr.entry));
      return nullptr;
    }
    bios32_entry.address = hdr.entry + __PAGE_OFFSET;
    // The ROM area holds the code the far calls enter.
    x86_pages_make_executable((unsigned long)__va(0xa0000), 0x60);
    pcibios_calls_enabled = true;
    // The first usable directory decides: if its PCI BIOS fails the check, the scan stops.
    if (check_pcibios()) return &config_bios;
    break;
  }
  return nullptr;
}

// ---- interrupt routing calls ---------------------------------------------------------------------

struct pirq_routing_table *pcibios_get_irq_routing_table(void) {
  if (!pcibios_present || !pcibios_calls_enabled) return nullptr;
  // The page is just a landing buffer and is freed before returning, so the table handed back must
  // not point into it.
  unsigned long page = __get_free_page(GFP_KERNEL);
  if (!page) return nullptr;
  struct irq_routing_options opt = {(u16)PAGE_SIZE, (u32)page, __KERNEL_DS};
  u32 ret, map;
  unsigned long flags;
  local_irq_save(flags);
  // The BIOS reaches opt through ES, so ES is given the DS selector for the call and restored
  // after it. Neither cld nor the pop changes carry, so jc still sees the BIOS's result.
  __asm__ __volatile__("push %%es\n\t"
                       "push %%ds\n\t"
                       "pop %%es\n\t"
                       "lcall *(%%esi); cld\n\t"
                       "pop %%es\n\t"
                       "jc 1f\n\t"
                       "xor %%ah, %%ah\n"
                       "1:"
                       : "=a"(ret), "=b"(map), "+m"(opt)
                       : "0"(PCIBIOS_GET_ROUTING_OPTIONS), "1"(0), "D"(&opt), "S"(&pcbios_entry)
                       : "memory", "cc");
  local_irq_restore(flags);
  struct pirq_routing_table *rt = nullptr;
  if (ret & 0xff00)
    printk(KERN_ERR "PCI: Error %02x when fetching IRQ routing table.\n", (ret >> 8) & 0xff);
  else if (opt.size)
    rt = pirq_build_bios_table((const void *)page, opt.size, (u16)map);
  free_page(page);
  return rt;
}

bool pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq) {
  if (!pcibios_present || !pcibios_calls_enabled) return false;
  u32 ret;
  unsigned long flags;
  local_irq_save(flags);
  // CH takes the IRQ and CL the pin, numbered from 0x0a for INTA#: pin 0 with IRQ 11 gives CX =
  // 0x0b0a.
  __asm__ __volatile__("lcall *(%%esi); cld\n\t"
                       "jc 1f\n\t"
                       "xor %%ah, %%ah\n"
                       "1:"
                       : "=a"(ret)
                       : "0"(PCIBIOS_SET_PCI_HW_INT), "b"((dev->bus->number << 8) | dev->devfn),
                         "c"(((unsigned)irq << 8) | (unsigned)(pin + 10)), "S"(&pcbios_entry)
                       : "memory", "cc");
  local_irq_restore(flags);
  return !(ret & 0xff00);
}
