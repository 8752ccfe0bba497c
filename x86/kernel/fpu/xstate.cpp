// XSAVE components: boot-time enumeration and checks, the offset and size
// tables, the initial image, and the lookups into an image.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "internal.h"

// At boot, fpu_init_xstate keeps the components that the processor reports and the kernel
// supports, then switches them on through CR4, XCR0 and the XSS MSR. It asks CPUID for the image
// size after that, because the answer depends on what is enabled, and then fills the size and
// offset tables. get_xsave_addr, xstate_fill_init_components and xstate_save_supervisor turn
// component numbers into addresses through those tables, so they need the setup to have finished.
// A zero xfeatures_enabled means that XSAVE is not in use.
u64 xfeatures_enabled;
// Entries 0 and 1 are fixed by the FXSAVE layout: x87 state comes first, and the 256 bytes of XMM
// registers start at 160. The value ~0u marks a component that has no offset, being disabled or
// supervisor-only.
u32 xstate_user_offsets[XFEATURE_MAX] = {0, 160, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                         ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
// Offsets in the image the kernel saves for itself. They equal the user offsets in the standard
// format but differ in the compacted one, which leaves no room for disabled components.
u32 xstate_kernel_offsets[XFEATURE_MAX] = {0, 160, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                           ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
u32 xstate_sizes[XFEATURE_MAX] = {160, 256, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                  ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
// Offsets in an image that XSAVES wrote with the supervisor components alone.
// xstate_save_supervisor moves data from here to xstate_kernel_offsets.
u32 xstate_supervisor_offsets[XFEATURE_MAX] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u,
                                               ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};

namespace {

// Names of the components; entry 11 stands for every unknown one.
constexpr const char *xfeature_names[12] = {
    "x87 floating point registers",
    "SSE registers",
    "AVX registers",
    "MPX bounds registers",
    "MPX CSR",
    "AVX-512 opmask",
    "AVX-512 Hi256",
    "AVX-512 ZMM_Hi256",
    "Processor Trace (unused)",
    "Protection Keys User registers",
    "PASID state",
    "unknown xstate feature",
};

// The processor feature each component needs.
constexpr u16 xfeature_required[11] = {
    X86_FEATURE_FPU,     X86_FEATURE_SSE,     X86_FEATURE_AVX,      X86_FEATURE_MPX,
    X86_FEATURE_MPX,     X86_FEATURE_AVX512F, X86_FEATURE_AVX512F,  X86_FEATURE_AVX512F,
    X86_FEATURE_INTEL_PT, X86_FEATURE_PKU,    X86_FEATURE_ENQCMD,
};

// The sizes the kernel expects the processor to report, and the names the
// size warning uses; 0 = the kernel has no layout for the component.
struct xstate_layout {
  const char *header_name;
  u32 size;
};
constexpr xstate_layout xstate_layouts[XFEATURE_MAX] = {
    {nullptr, 0},         {nullptr, 0},
    {"XFEATURE_YMM", 256}, {"XFEATURE_BNDREGS", 64}, {"XFEATURE_BNDCSR", 64},
    {"XFEATURE_OPMASK", 64}, {"XFEATURE_ZMM_Hi256", 512}, {"XFEATURE_Hi16_ZMM", 1024},
    {nullptr, 0},         {"XFEATURE_PKRU", 8},       {"XFEATURE_PASID", 8},
    {nullptr, 0},         {nullptr, 0},               {nullptr, 0},
    {nullptr, 0},         {nullptr, 0},
};

// Shared by several WARN_ONCE sites that can each fire separately, so the leaves are still printed
// a single time.
bool xstate_leaves_dumped;

// The bound comes first because shifting a 64-bit value by 64 or more is undefined. Numbers from
// XFEATURE_MAX to 63 get past it, so table lookups need a bound of their own.
inline bool enabled(unsigned int nr) { return nr < 64 && (xfeatures_enabled >> nr) & 1; }

// Dumps the XSAVE CPUID leaves once, with the first consistency warning.
void xstate_dump_leaves(void) {
  if (xstate_leaves_dumped) return;
  xstate_leaves_dumped = true;
  for (u32 i = 0; i < 26; i++) {
    u32 a, b, c, d;
    cpuid_count(0xd, i, &a, &b, &c, &d);
    pr_warn("CPUID[%02x, %02x]: eax=%08x ebx=%08x ecx=%08x edx=%08x\n", 0xd, i, a, b, c, d);
  }
}

#define XSTATE_WARN_ON(cond)                                                       \
  do {                                                                             \
    if (WARN_ONCE(cond, "XSAVE consistency problem, dumping leaves")) xstate_dump_leaves(); \
  } while (0)

void xstate_cpuid(unsigned int nr, u32 *a, u32 *b, u32 *c) {
  u32 d;
  cpuid_count(0xd, nr, a, b, c, &d);
}

bool xfeature_is_supervisor(unsigned int nr) {
  u32 a, b, c;
  xstate_cpuid(nr, &a, &b, &c);
  // ECX bit 0 is set for a component managed through XSS and clear for one managed through XCR0.
  return c & 1;
}

bool xfeature_is_aligned(unsigned int nr) {
  WARN_ON(nr >= XFEATURE_MAX);
  if (!enabled(nr)) {
    WARN_ONCE(1, "Checking alignment of disabled xfeature %d\n", nr);
    return false;
  }
  u32 a, b, c;
  xstate_cpuid(nr, &a, &b, &c);
  // ECX bit 1 asks for a 64-byte boundary in the compacted format. Standard offsets are fixed and
  // do not depend on it.
  return (c >> 1) & 1;
}

u32 xfeature_size(unsigned int nr) {
  u32 a, b, c;
  xstate_cpuid(nr, &a, &b, &c);
  return a;
}

// The standard-format offset of a component; the supervisor ones have none.
int xfeature_uncompacted_offset(unsigned int nr) {
  if (nr == XFEATURE_PT_UNIMPLEMENTED_SO_FAR || nr == XFEATURE_PASID || nr == XFEATURE_LBR) {
    if (WARN_ONCE(1, "No fixed offset for xstate %d\n", nr)) xstate_dump_leaves();
    return -1;
  }
  u32 a, b, c;
  xstate_cpuid(nr, &a, &b, &c);
  return (int)b;
}

void check_xstate_against_layout(unsigned int nr) {
  u32 size = xfeature_size(nr);
  const xstate_layout &l = xstate_layouts[nr];
  // Without an expected size there is nothing to compare, so this warns and stops. Neither outcome
  // changes the set of enabled components.
  if (!l.size) {
    WARN_ONCE(1, "no structure for xstate: %d\n", nr);
    XSTATE_WARN_ON(1);
    return;
  }
  if (size != l.size) {
    if (WARN_ONCE(1, "%s: struct is %zu bytes, cpu state %d bytes\n", l.header_name, (size_t)l.size,
                  (int)size))
      xstate_dump_leaves();
  }
}

// Walks the enabled components the way the processor lays them out and
// compares the result with the size the processor reported.
void xstate_check_consistency(void) {
  bool compacted = boot_cpu_has(X86_FEATURE_XSAVES);
  u32 size = XSAVE_EXTENDED_OFFSET;
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!enabled(i)) continue;
    check_xstate_against_layout(i);
    if (!compacted) XSTATE_WARN_ON(xfeature_is_supervisor(i));
    // A running size of 840 before an aligned component becomes 896.
    if (xfeature_is_aligned(i)) size = ALIGN_UP(size, 64u);
    // Compacted components follow one another, so their sizes add up. In the standard format the
    // end of the last component is the total: 1024 bytes at offset 1664 end at 2688. That relies
    // on offsets rising with the component number.
    if (compacted) size += xfeature_size(i);
    else size = (u32)(xfeature_uncompacted_offset(i) + (int)xfeature_size(i));
  }
  XSTATE_WARN_ON(size != fpu_kernel_xstate_size);
}

void __init xstate_disable(void) {
  // With this at zero, get_xsave_addr returns null and the enable routines return early. The
  // feature bit is cleared as well, so that later boot_cpu_has checks agree with CR4.
  xfeatures_enabled = 0;
  cr4_clear_bits(X86_CR4_OSXSAVE);
  cpu_setup_clear_feature(X86_FEATURE_XSAVE);
}

// Must run before xstate_setup_kernel_offsets, which copies these user offsets or adds up these
// sizes.
void __init xstate_setup_tables(void) {
  u32 last_user_offset = XSAVE_EXTENDED_OFFSET;
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!enabled(i)) continue;
    u32 a, b, c;
    xstate_cpuid(i, &a, &b, &c);
    // Stored before the supervisor test, since the compacted offsets need the sizes of supervisor
    // components too.
    xstate_sizes[i] = a;
    if (c & 1) continue;  // supervisor: no standard offset
    xstate_user_offsets[i] = b;
    WARN_ONCE(b < last_user_offset, "x86/fpu: misordered xstate at %d\n", i);
    last_user_offset = b;
  }
}

void __init xstate_setup_kernel_offsets(void) {
  bool compacted = boot_cpu_has(X86_FEATURE_XSAVES);
  u32 next = XSAVE_EXTENDED_OFFSET;
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!enabled(i)) continue;
    if (!compacted) {
      xstate_kernel_offsets[i] = xstate_user_offsets[i];
      continue;
    }
    // Starting at 576, AVX takes 256 bytes and the next unaligned component lands at 832, wherever
    // the standard format would put it.
    if (xfeature_is_aligned(i)) next = ALIGN_UP(next, 64u);
    xstate_kernel_offsets[i] = next;
    next += xstate_sizes[i];
  }
  // The second pass restarts at the same base and counts supervisor components alone, which is how
  // XSAVES packs them when its mask names no others.
  next = XSAVE_EXTENDED_OFFSET;
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!(xfeatures_enabled & XFEATURE_MASK_SUPERVISOR_SUPPORTED & (1ULL << i))) continue;
    if (xfeature_is_aligned(i)) next = ALIGN_UP(next, 64u);
    xstate_supervisor_offsets[i] = next;
    next += xstate_sizes[i];
  }
}

// The initial image: every extended component zero, the legacy area as the
// processor itself initialises it.
void __init xstate_setup_init_image(void) {
  struct xsave_image *x = &fpu_init_image.image.xsave;
  if (boot_cpu_has(X86_FEATURE_XSAVES)) {
    // XRSTORS faults on an image whose XCOMP_BV lacks the compacted-format bit, so the header is
    // prepared first.
    x->header.xcomp_bv = xfeatures_enabled | XCOMP_BV_COMPACTED_FORMAT;
    fpu_xrstors(x, ~0ULL);
  } else {
    fpu_xrstor(x, ~0ULL);
  }
  // The restore above put the registers into their initial state. FXSAVE reads them back because
  // some initial values, such as the x87 control word, are not zero.
  fpu_fxsave(&x->i387);
}

bool arch_lbr_present(void) { return boot_cpu_has(X86_FEATURE_ARCH_LBR); }

} // namespace

void xstate_print_config(void) {
  static const u64 masks[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x200, 0x400};
  for (u64 m : masks) {
    const char *name;
    if (cpu_has_xfeatures(m, &name)) pr_info("x86/fpu: Supporting XSAVE feature 0x%03Lx: '%s'\n", m, name);
  }
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!enabled(i)) continue;
    pr_info("x86/fpu: xstate_offset[%d]: %4d, xstate_sizes[%d]: %4d\n", i,
            (int)xstate_kernel_offsets[i], i, (int)xstate_sizes[i]);
  }
  pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %d bytes, using '%s' format.\n",
          xfeatures_enabled, (int)fpu_kernel_xstate_size,
          boot_cpu_has(X86_FEATURE_XSAVES) ? "compacted" : "standard");
}

void xstate_enable_on_cpu(void) {
  if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xfeatures_enabled) return;
  if (WARN_ONCE(xfeatures_enabled & XFEATURE_MASK_PT, "x86/fpu: Found unsupported supervisor xstates: 0x%llx\n",
                xfeatures_enabled & XFEATURE_MASK_PT))
    xfeatures_enabled &= ~XFEATURE_MASK_PT;
  // Must precede the XCR0 write in the call below, because XSETBV is an invalid opcode while
  // CR4.OSXSAVE is clear.
  cr4_set_bits(X86_CR4_OSXSAVE);
  xstate_reenable_after_resume();
}

// Also the second half of xstate_enable_on_cpu. Called alone, it relies on CR4.OSXSAVE being set
// already.
void xstate_reenable_after_resume(void) {
  if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xfeatures_enabled) return;
  fpu_xsetbv(0, xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED);
  if (boot_cpu_has(X86_FEATURE_XSAVES)) {
    // The independent components are added according to the processor feature, not according to
    // xfeatures_enabled.
    u64 xss = (xfeatures_enabled & XFEATURE_MASK_SUPERVISOR_SUPPORTED) |
              (arch_lbr_present() ? XFEATURE_MASK_INDEPENDENT : 0);
    msr_write_safe(MSR_IA32_XSS, &xss);
  }
}

void __init fpu_init_xstate(void) {
  if (!boot_cpu_has(X86_FEATURE_XSAVE)) {
    fpu_print_legacy_format();
    return;
  }
  // Leaves xfeatures_enabled at zero, so the lookups find nothing.
  if (boot_cpu_data.cpuid_level < 0xd) return;

  u32 a, b, c, d;
  cpuid_count(0xd, 0, &a, &b, &c, &d);
  // Subleaf 0 lists the user components in EDX:EAX and subleaf 1 the supervisor ones in EDX:ECX.
  // Both use the same bit numbering, so they fit in one mask.
  u64 xf = a | ((u64)d << 32);
  cpuid_count(0xd, 1, &a, &b, &c, &d);
  xf |= c | ((u64)d << 32);
  if ((xf & XFEATURE_MASK_FPSSE) != XFEATURE_MASK_FPSSE) {
    pr_err("x86/fpu: FP/SSE not present amongst the CPU's xstate features: 0x%llx.\n", xf);
    xstate_disable();
    return;
  }
  // Without MPX, for example, bits 3 and 4 are cleared. Bits past the end of the table are left to
  // the supported mask below.
  for (unsigned int i = 0; i < ARRAY_SIZE(xfeature_required); i++)
    if (!boot_cpu_has(xfeature_required[i])) xf &= ~(1ULL << i);
  xfeatures_enabled = xf & XFEATURE_MASK_SUPPORTED_ALL;

  xstate_enable_on_cpu();

  // EBX reports the size for the components now set in XCR0, so the enabling above has to come
  // first.
  u32 user_size = cpuid_ebx(0xd);
  u32 kernel_size = user_size;
  if (boot_cpu_has(X86_FEATURE_XSAVES)) {
    // XSS is first written without the independent components, because EBX of subleaf 1 counts
    // whatever XSS holds and the task image has no room reserved for them. They are put back once
    // the size is read.
    u64 xss = xfeatures_enabled & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
    msr_write_safe(MSR_IA32_XSS, &xss);
    cpuid_count(0xd, 1, &a, &b, &c, &d);
    kernel_size = b;
    if (arch_lbr_present()) {
      xss |= XFEATURE_MASK_INDEPENDENT;
      msr_write_safe(MSR_IA32_XSS, &xss);
    }
  }
  // Checked before the initial image is touched, so that no restore or save runs on a buffer that
  // is too small.
  if (kernel_size > FPU_IMAGE_MAX) {
    pr_warn("x86/fpu: xstate buffer too small (%zu < %d), disabling xsave\n", (size_t)FPU_IMAGE_MAX,
            (int)kernel_size);
    xstate_disable();
    return;
  }
  fpu_kernel_xstate_size = kernel_size;

  xstate_check_consistency();
  fpu_user_state_size = user_size;

  xstate_setup_tables();
  xstate_setup_init_image();
  xstate_setup_kernel_offsets();
  xstate_print_config();
}

// ---- lookups -----------------------------------------------------------------------

int cpu_has_xfeatures(u64 mask, const char **name_out) {
  u64 missing = mask & ~xfeatures_enabled;
  // Names the highest missing component or, if none is missing, the highest one requested. For
  // mask 0x6 with AVX disabled, missing is 0x4, the highest bit is 63 - 61 = 2, and the result is
  // 0 with "AVX registers". An empty mask returns 1 and names entry 0, avoiding
  // __builtin_clzll(0), which is undefined.
  u64 named = missing ? missing : mask;
  if (name_out) {
    unsigned int highest = named ? 63 - (unsigned int)__builtin_clzll(named) : 0;
    *name_out = xfeature_names[highest < 11 ? highest : 11];
  }
  return missing ? 0 : 1;
}
EXPORT_SYMBOL(cpu_has_xfeatures);

void *get_xsave_addr(union fpu_image *image, unsigned int nr) {
  if (!boot_cpu_has(X86_FEATURE_XSAVE) || !xfeatures_enabled) return nullptr;
  WARN_ONCE(!enabled(nr), "get of unsupported state");
  // A clear header bit means the component is in its initial state and its bytes may be stale, so
  // callers must take null as "initial values" too.
  if (nr >= 64 || !((image->xsave.header.xfeatures >> nr) & 1)) return nullptr;
  if (!enabled(nr) || nr >= XFEATURE_MAX) return nullptr;
  return (u8 *)image + xstate_kernel_offsets[nr];
}
EXPORT_SYMBOL(get_xsave_addr);

void *xstate_current_component(unsigned int nr) {
  struct fpu_state *fpu = task_fpu(current_task);
  // The live registers may be newer than the image, so they are saved before the lookup. The
  // pointer returned leads into the task's own image.
  fpu_save_current(fpu);
  return get_xsave_addr(&fpu->image, nr);
}

bool xstate_is_compacted(void) { return boot_cpu_has(X86_FEATURE_XSAVES); }

int xstate_header_check(const struct xstate_header *hdr) {
  // Supervisor bits are refused even when the kernel has them enabled. XCOMP_BV must be zero, so a
  // compacted image is refused as well.
  if (hdr->xfeatures & ~(xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED)) return -EINVAL;
  if (hdr->xcomp_bv) return -EINVAL;
  for (u64 r : hdr->reserved)
    if (r) return -EINVAL;
  return 0;
}

void xstate_fill_init_components(struct fpu_state *fpu) {
  // XSAVEOPT can leave out a component that is in its initial state, which keeps old bytes in the
  // image. The code below writes the initial values there, so the image can be read as a whole.
  if (!boot_cpu_has(X86_FEATURE_XSAVEOPT)) return;
  struct xsave_image *x = &fpu->image.xsave;
  u64 present = x->header.xfeatures;
  if ((present & xfeatures_enabled) == xfeatures_enabled) return;
  if (!(present & (1ULL << XFEATURE_FP))) {
    struct fxsave_image *fx = &x->i387;
    fx->cwd = FCW_DEFAULT;
    fx->swd = 0;
    fx->twd = 0;
    fx->fop = 0;
    fx->fip = 0;
    fx->fcs = 0;
    fx->foo = 0;
    fx->fos = 0;
    memset(fx->st_space, 0, sizeof(fx->st_space));
  }
  if (!(present & (1ULL << XFEATURE_SSE))) memset(x->i387.xmm_space, 0, sizeof(x->i387.xmm_space));
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!(XFEATURE_MASK_USER_SUPPORTED & (1ULL << i)) || !enabled(i) || (present & (1ULL << i)))
      continue;
    // Source and target share one offset because the initial image has the kernel's own format.
    memcpy((u8 *)x + xstate_kernel_offsets[i], fpu_init_image.bytes + xstate_kernel_offsets[i],
           xstate_sizes[i]);
  }
}

void xstate_save_supervisor(union fpu_image *image) {
  if (WARN_ON(!boot_cpu_has(X86_FEATURE_XSAVES))) return;
  u64 mask = xfeatures_enabled & XFEATURE_MASK_SUPERVISOR_SUPPORTED;
  if (!mask) return;
  struct xsave_image *x = &image->xsave;
  fpu_xsaves(x, mask);
  x->header.xcomp_bv |= xfeatures_enabled;
  // The components were saved compacted after one another; move each to
  // its place in the full image, highest first so none is overwritten.
  for (int i = XFEATURE_MAX - 1; i >= 0; i--) {
    if (!(mask & (1ULL << i)) || !(x->header.xfeatures & (1ULL << i))) continue;
    // The target never lies below the source, since user components can only push it further up.
    // With AVX and PASID enabled, PASID moves from 576 to 832.
    memmove((u8 *)x + xstate_kernel_offsets[i], (u8 *)x + xstate_supervisor_offsets[i],
            xstate_sizes[i]);
  }
}

void xstate_save_dynamic_supervisor(union fpu_image *buffer, u64 mask) {
  // Bits outside the independent set are dropped silently, and if nothing is left the buffer stays
  // untouched.
  mask &= arch_lbr_present() ? XFEATURE_MASK_INDEPENDENT : 0;
  if (mask) fpu_xsaves(&buffer->xsave, mask);
}

void xstate_restore_dynamic_supervisor(union fpu_image *buffer, u64 mask) {
  mask &= arch_lbr_present() ? XFEATURE_MASK_INDEPENDENT : 0;
  if (mask) fpu_xrstors(&buffer->xsave, mask);
}

u32 xstate_component_cpuid(unsigned int nr) {
  // An out-of-range number only warns; the CPUID query still runs.
  WARN_ON(nr < 2 || nr > 15);
  return xfeature_size(nr);
}
