// The I/O-cookie accessors: port or memory instructions by the cookie's
// range (or a register model's callbacks), their string forms, the reports
// of invalid cookies, and copies to and from I/O memory.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/spinlock.h"
#include "nolvo/pci.h"
#include "nolvo/io.h"
#include "nolvo/iomap.h"
#include "nolvo/printk.h"

// Gives callers one set of calls for port and memory registers by decoding the cookie they pass.
// ioread8/16/32 and iowrite8/16/32 first look for a registered model whose cookie range holds the
// address and hand the access to its callbacks. Otherwise the cookie's numeric value selects a
// memory access, a port instruction or a report through bad_io_access. A model has to be added
// before the accesses meant for it. The copy routines at the end take I/O memory addresses and do
// no decoding. This counter is the number of reports still allowed.
int bad_io_access_reports = 10;

void bad_io_access(unsigned long port, const char *access) {
  if (bad_io_access_reports > 0) {
    bad_io_access_reports--;
    WARN(1, "Bad IO access at port %#lx (%s)\n", port, access);
  }
}

// ---- register models ---------------------------------------------------------------------------

static struct iomap_model *iomap_models[IOMAP_MODELS_MAX];
static int iomap_model_count;

static inline bool in_model(const struct iomap_model *m, unsigned long a) {
  // The unsigned subtraction tests both ends at once: with cookie 0x1000 and len 0x100, address
  // 0x10ff gives 0xff and is inside, while 0xfff wraps to a huge number and is outside.
  return a - (unsigned long)m->cookie < m->len;
}

struct iomap_model *iomap_model_of(const void *cookie) {
  if (__builtin_expect(!iomap_model_count, 1)) return nullptr;
  for (struct iomap_model *m : iomap_models)
    if (m && in_model(m, (unsigned long)cookie)) return m;
  return nullptr;
}

int iomap_model_add(struct iomap_model *m) {
  // Interrupts stay off so that a handler on this CPU cannot run while the slots and the count
  // disagree.
  unsigned long flags = arch_local_irq_save();
  int free_slot = -1;
  for (int i = 0; i < IOMAP_MODELS_MAX; i++) {
    struct iomap_model *o = iomap_models[i];
    if (!o) {
      if (free_slot < 0) free_slot = i;
    } else if (in_model(o, (unsigned long)m->cookie) || in_model(m, (unsigned long)o->cookie)) {
      // Two non-empty ranges overlap exactly when one holds the start of the other. The -2
      // discards a free slot found earlier, so an overlap ends in -EBUSY just as a full table
      // does.
      free_slot = -2;
      break;
    }
  }
  if (free_slot >= 0) {
    iomap_models[free_slot] = m;
    iomap_model_count++;
  }
  arch_local_irq_restore(flags);
  return free_slot >= 0 ? 0 : -EBUSY;
}

void iomap_model_remove(struct iomap_model *m) {
  unsigned long flags = arch_local_irq_save();
  for (struct iomap_model *&slot : iomap_models)
    if (slot == m) {
      slot = nullptr;
      iomap_model_count--;
    }
  arch_local_irq_restore(flags);
}

void *iomap_model_map(resource_size_t start, unsigned long len, unsigned long kind) {
  if (__builtin_expect(!iomap_model_count, 1)) return nullptr;
  // The offset is checked before it is subtracted from the length, so nothing wraps. With
  // bus_start 0xe000 and a model of 0x100 bytes, a request at 0xe0f0 for 0x10 bytes fits and gets
  // cookie + 0xf0; one for 0x11 bytes does not.
  for (struct iomap_model *m : iomap_models)
    if (m && (m->kind & kind & (IORESOURCE_IO | IORESOURCE_MEM)) && start >= m->bus_start &&
        start - m->bus_start < m->len && len <= m->len - (start - m->bus_start))
      return (u8 *)m->cookie + (start - m->bus_start);
  return nullptr;
}

static inline bool cookie_is_mmio(const void *addr) { return (unsigned long)addr >= PIO_RESERVED; }
// The lower bound is strict, so PIO_OFFSET itself counts as neither port nor memory.
static inline bool cookie_is_port(const void *addr) {
  return (unsigned long)addr > PIO_OFFSET && (unsigned long)addr < PIO_RESERVED;
}
// This gives the port back only while the low 16 bits of PIO_OFFSET are zero: 0x3f8 is mapped to
// PIO_OFFSET + 0x3f8 and masked back to 0x3f8.
static inline u16 cookie_port(const void *addr) { return (u16)((unsigned long)addr & 0xffff); }

// The instruction changes both the pointer and the count, hence the in-out operands; the memory
// clobber tells the compiler that the buffer has new contents.
static inline void insb(u16 port, void *dst, unsigned long count) {
  __asm__ __volatile__("rep insb" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void insw(u16 port, void *dst, unsigned long count) {
  __asm__ __volatile__("rep insw" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void insl(u16 port, void *dst, unsigned long count) {
  __asm__ __volatile__("rep insl" : "+D"(dst), "+c"(count) : "d"(port) : "memory");
}
static inline void outsb(u16 port, const void *src, unsigned long count) {
  __asm__ __volatile__("rep outsb" : "+S"(src), "+c"(count) : "d"(port));
}
static inline void outsw(u16 port, const void *src, unsigned long count) {
  __asm__ __volatile__("rep outsw" : "+S"(src), "+c"(count) : "d"(port));
}
static inline void outsl(u16 port, const void *src, unsigned long count) {
  __asm__ __volatile__("rep outsl" : "+S"(src), "+c"(count) : "d"(port));
}

u8 ioread8(const void *addr) {
  // Models are asked before the numeric ranges, so a model's cookie may lie in either of them. The
  // callback gets the offset from its cookie and the access width in bytes.
  if (struct iomap_model *m = iomap_model_of(addr)) return (u8)m->read(m, (unsigned long)addr - (unsigned long)m->cookie, 1);
  if (cookie_is_mmio(addr)) return readb(addr);
  if (cookie_is_port(addr)) return inb(cookie_port(addr));
  bad_io_access((unsigned long)addr, "return inb(port)");
  // All ones is also what a read from an absent PCI device gives.
  return 0xff;
}

u16 ioread16(const void *addr) {
  if (struct iomap_model *m = iomap_model_of(addr)) return (u16)m->read(m, (unsigned long)addr - (unsigned long)m->cookie, 2);
  if (cookie_is_mmio(addr)) return readw(addr);
  if (cookie_is_port(addr)) return inw(cookie_port(addr));
  bad_io_access((unsigned long)addr, "return inw(port)");
  return 0xffff;
}

u32 ioread32(const void *addr) {
  if (struct iomap_model *m = iomap_model_of(addr)) return (u32)m->read(m, (unsigned long)addr - (unsigned long)m->cookie, 4);
  if (cookie_is_mmio(addr)) return readl(addr);
  if (cookie_is_port(addr)) return inl(cookie_port(addr));
  bad_io_access((unsigned long)addr, "return inl(port)");
  return 0xffffffffu;
}

u16 ioread16be(const void *addr) {
  // readw takes the low byte first, so register bytes 12 34 arrive as 0x3412 and the swap turns
  // them into 0x1234.
  if (cookie_is_mmio(addr)) return __builtin_bswap16(readw(addr));
  if (cookie_is_port(addr)) return __builtin_bswap16(inw(cookie_port(addr)));
  bad_io_access((unsigned long)addr, "return pio_read16be(port)");
  return 0xffff;
}

u32 ioread32be(const void *addr) {
  if (cookie_is_mmio(addr)) return __builtin_bswap32(readl(addr));
  if (cookie_is_port(addr)) return __builtin_bswap32(inl(cookie_port(addr)));
  bad_io_access((unsigned long)addr, "return pio_read32be(port)");
  return 0xffffffffu;
}

void iowrite8(u8 val, void *addr) {
  if (struct iomap_model *m = iomap_model_of(addr)) {
    m->write(m, (unsigned long)addr - (unsigned long)m->cookie, val, 1);
    return;
  }
  if (cookie_is_mmio(addr))
    writeb(val, addr);
  else if (cookie_is_port(addr))
    outb(val, cookie_port(addr));
  else
    bad_io_access((unsigned long)addr, "outb(val,port)");
}

void iowrite16(u16 val, void *addr) {
  if (struct iomap_model *m = iomap_model_of(addr)) {
    m->write(m, (unsigned long)addr - (unsigned long)m->cookie, val, 2);
    return;
  }
  if (cookie_is_mmio(addr))
    writew(val, addr);
  else if (cookie_is_port(addr))
    outw(val, cookie_port(addr));
  else
    bad_io_access((unsigned long)addr, "outw(val,port)");
}

void iowrite32(u32 val, void *addr) {
  if (struct iomap_model *m = iomap_model_of(addr)) {
    m->write(m, (unsigned long)addr - (unsigned long)m->cookie, val, 4);
    return;
  }
  if (cookie_is_mmio(addr))
    writel(val, addr);
  else if (cookie_is_port(addr))
    outl(val, cookie_port(addr));
  else
    bad_io_access((unsigned long)addr, "outl(val,port)");
}

void iowrite16be(u16 val, void *addr) {
  // Swapping first makes the little-endian store put the high byte at the lower address: 0x1234
  // goes out as 0x3412, that is bytes 12 and 34.
  if (cookie_is_mmio(addr))
    writew(__builtin_bswap16(val), addr);
  else if (cookie_is_port(addr))
    outw(__builtin_bswap16(val), cookie_port(addr));
  else
    bad_io_access((unsigned long)addr, "pio_write16be(val,port)");
}

void iowrite32be(u32 val, void *addr) {
  if (cookie_is_mmio(addr))
    writel(__builtin_bswap32(val), addr);
  else if (cookie_is_port(addr))
    outl(__builtin_bswap32(val), cookie_port(addr));
  else
    bad_io_access((unsigned long)addr, "pio_write32be(val,port)");
}

// The string forms move count elements between a buffer and one register.
template <typename T, T (*mmio_read)(const void *), void (*port_ins)(u16, void *, unsigned long)>
static inline void cookie_read_rep(const void *addr, void *dst, unsigned long count, const char *what) {
  // A memory register is read in a loop with addr held fixed, while a port leaves the count to one
  // rep instruction. For an invalid cookie dst is left as it was.
  if (cookie_is_mmio(addr)) {
    T *d = (T *)dst;
    while (count--) *d++ = mmio_read(addr);
  } else if (cookie_is_port(addr)) {
    port_ins(cookie_port(addr), dst, count);
  } else {
    bad_io_access((unsigned long)addr, what);
  }
}

template <typename T, void (*mmio_write)(T, void *), void (*port_outs)(u16, const void *, unsigned long)>
static inline void cookie_write_rep(void *addr, const void *src, unsigned long count, const char *what) {
  // Only the buffer pointer moves on. With an invalid cookie the whole buffer is dropped after a
  // single call to bad_io_access.
  if (cookie_is_mmio(addr)) {
    const T *s = (const T *)src;
    while (count--) mmio_write(*s++, addr);
  } else if (cookie_is_port(addr)) {
    port_outs(cookie_port(addr), src, count);
  } else {
    bad_io_access((unsigned long)addr, what);
  }
}

static u8 mmio_read8(const void *a) { return readb(a); }
static u16 mmio_read16(const void *a) { return readw(a); }
static u32 mmio_read32(const void *a) { return readl(a); }
static void mmio_write8(u8 v, void *a) { writeb(v, a); }
static void mmio_write16(u16 v, void *a) { writew(v, a); }
static void mmio_write32(u32 v, void *a) { writel(v, a); }

void ioread8_rep(const void *addr, void *dst, unsigned long count) {
  cookie_read_rep<u8, mmio_read8, insb>(addr, dst, count, "insb(port,dst,count)");
}
void ioread16_rep(const void *addr, void *dst, unsigned long count) {
  cookie_read_rep<u16, mmio_read16, insw>(addr, dst, count, "insw(port,dst,count)");
}
void ioread32_rep(const void *addr, void *dst, unsigned long count) {
  cookie_read_rep<u32, mmio_read32, insl>(addr, dst, count, "insl(port,dst,count)");
}
void iowrite8_rep(void *addr, const void *src, unsigned long count) {
  cookie_write_rep<u8, mmio_write8, outsb>(addr, src, count, "outsb(port, src, count)");
}
void iowrite16_rep(void *addr, const void *src, unsigned long count) {
  cookie_write_rep<u16, mmio_write16, outsw>(addr, src, count, "outsw(port, src, count)");
}
void iowrite32_rep(void *addr, const void *src, unsigned long count) {
  cookie_write_rep<u32, mmio_write32, outsl>(addr, src, count, "outsl(port, src,count)");
}

void *ioport_map(unsigned long port, unsigned int nr) {
  // x86 port numbers have 16 bits; cookie_port would cut a larger one down to a different port.
  if (port > 0xffff) return nullptr;
  return (void *)(port + PIO_OFFSET);
}

// ioport_map only computes a number, so there is nothing to release.
void ioport_unmap(void *addr) {}

// ---- copies ------------------------------------------------------------------------------------

void __iowrite32_copy(void *to, const void *from, size_t count) {
  // count is in 32-bit words, not bytes, and both pointers move on with each word.
  volatile u32 *dst = (volatile u32 *)to;
  const u32 *src = (const u32 *)from;
  while (count--) writel(*src++, dst++);
}

void __ioread32_copy(void *to, const void *from, size_t count) {
  u32 *dst = (u32 *)to;
  const volatile u32 *src = (const volatile u32 *)from;
  while (count--) *dst++ = readl(src++);
}

// Each 64-bit element goes out as two 32-bit writes, the half at the lower address first, so the
// device does not get a single 64-bit access.
void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }

void memcpy_fromio(void *to, const volatile void *from, size_t n) {
  u8 *d = (u8 *)to;
  const volatile u8 *s = (const volatile u8 *)from;
  if (!n) return;
  // The I/O address decides the alignment. With s at 0x1001 and n 10, the reads are one byte at
  // 0x1001, two at 0x1002, four at 0x1004, two at 0x1008 and one at 0x100a.
  if ((unsigned long)s & 1) {
    *d++ = readb(s++);
    n--;
  }
  if (n > 1 && ((unsigned long)s & 2)) {
    u16 v = readw(s);
    // Aligning the I/O side can leave the buffer misaligned, so the value is copied in rather than
    // stored through a wider pointer.
    __builtin_memcpy(d, &v, 2);
    d += 2;
    s += 2;
    n -= 2;
  }
  while (n > 3) {
    u32 v = readl(s);
    __builtin_memcpy(d, &v, 4);
    d += 4;
    s += 4;
    n -= 4;
  }
  if (n > 1) {
    u16 v = readw(s);
    __builtin_memcpy(d, &v, 2);
    d += 2;
    s += 2;
    n -= 2;
  }
  if (n) *d = readb(s);
}

void memcpy_toio(volatile void *to, const void *from, size_t n) {
  volatile u8 *d = (volatile u8 *)to;
  const u8 *s = (const u8 *)from;
  if (!n) return;
  // Here the destination is the I/O side and sets the alignment. With d at 0x2003 and n 6, the
  // writes are one byte at 0x2003, four at 0x2004 and one at 0x2008.
  if ((unsigned long)d & 1) {
    writeb(*s++, d++);
    n--;
  }
  if (n > 1 && ((unsigned long)d & 2)) {
    u16 v;
    __builtin_memcpy(&v, s, 2);
    writew(v, d);
    d += 2;
    s += 2;
    n -= 2;
  }
  while (n > 3) {
    u32 v;
    __builtin_memcpy(&v, s, 4);
    writel(v, d);
    d += 4;
    s += 4;
    n -= 4;
  }
  if (n > 1) {
    u16 v;
    __builtin_memcpy(&v, s, 2);
    writew(v, d);
    d += 2;
    s += 2;
    n -= 2;
  }
  if (n) writeb(*s, d);
}

// Only the low byte of val is used, and the range is stored byte by byte whatever its size or
// alignment.
void memset_io(volatile void *addr, int val, size_t n) {
  volatile u8 *d = (volatile u8 *)addr;
  while (n--) *d++ = (u8)val;
}

// An empty signature matches without reading anything.
int check_signature(const volatile void *io_addr, const unsigned char *signature, int length) {
  const volatile u8 *p = (const volatile u8 *)io_addr;
  for (; length > 0; length--) {
    // The first byte that differs ends the reads, so the I/O memory after it is not touched.
    if (readb(p) != *signature) return 0;
    p++;
    signature++;
  }
  return 1;
}
