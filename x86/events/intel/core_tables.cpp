// Intel core PMU model data: counter constraint tables, PEBS constraint
// tables, companion-register rules and cache-event tables per processor
// class, from the vendor's published event lists.  The row counts of each
// table are fixed by the model table in core.cpp; the values are processor
// data.
#include "intel_core.h"

// ---- constraint helpers ---------------------------------------------------

namespace {

constexpr int weight_of(u64 m) { return __builtin_popcountll(m); }

constexpr counter_constraint constraint(u64 code, u64 counters, u64 match, int flags = 0, unsigned range = 0) {
  counter_constraint c{};
  c.counters = counters;
  c.code = code;
  c.match_mask = match;
  c.weight = weight_of(counters);
  c.overlap = 0;
  c.flags = flags;
  c.range = range;
  return c;
}

constexpr u64 EV = 0xFFull;                 // event select alone
constexpr u64 UEV = 0xFFFFull;              // event and unit mask
constexpr u64 FIX = 0x3FF84FFFFull;         // all raw bits and the two transaction bits
constexpr u64 RAW = 0xFF84FFFFull;          // all raw bits (the PEBS substitutes)

constexpr counter_constraint EVENT(u64 code, u64 n) { return constraint(code, n, EV); }
constexpr counter_constraint UEVENT(u64 code, u64 n) { return constraint(code, n, UEV); }
constexpr counter_constraint RANGE(u64 first, u64 last, u64 n) { return constraint(first, n, EV, 0, (unsigned)(last - first)); }
constexpr counter_constraint EXCL(u64 code, u64 n) { return constraint(code, n, EV, PERF_X86_EVENT_EXCL); }
constexpr counter_constraint FIXED(u64 code, int n) { return constraint(code, 1ull << (32 + n), FIX); }
constexpr counter_constraint METRIC(int i) { return constraint(0x8000ull + ((u64)i << 8), 1ull << (48 + i), FIX); }
constexpr counter_constraint PEBS(u64 code, u64 n, int flags = 0) { return constraint(code, n, EV, flags); }
constexpr counter_constraint UPEBS(u64 code, u64 n, int flags = 0) { return constraint(code, n, UEV, flags); }
constexpr counter_constraint SUBST(u64 code, u64 n) { return constraint(code, n, RAW); }
constexpr counter_constraint END() {
  counter_constraint c{};
  c.weight = -1;
  return c;
}

constexpr int LD = PERF_X86_EVENT_PEBS_LDLAT;
constexpr int ST = PERF_X86_EVENT_PEBS_ST;
constexpr int LDX = PERF_X86_EVENT_PEBS_LD_HSW;
constexpr int STX = PERF_X86_EVENT_PEBS_ST_HSW;
constexpr int NA = PERF_X86_EVENT_PEBS_NA_HSW;

constexpr extra_msr_rule RULE(u32 event, u32 msr, u64 cfg, u64 valid, int slot) {
  extra_msr_rule r{};
  r.event = event;
  r.msr = msr;
  r.config_mask = cfg;
  r.valid_mask = valid;
  r.slot = slot;
  r.accessible = false;
  return r;
}

}  // namespace

#define FIXED3 FIXED(0x00c0, 0), FIXED(0x003c, 1), FIXED(0x0300, 2)

// ---- counter constraint tables ---------------------------------------------

const counter_constraint intel_core_constraints[] = {
    EVENT(0x11, 0x2), EVENT(0x12, 0x2), EVENT(0x13, 0x2),
    EVENT(0x14, 0x1), EVENT(0x19, 0x2), EVENT(0xc1, 0x1), END(),
};

const counter_constraint intel_core2_constraints[] = {
    FIXED3,
    EVENT(0x10, 0x1), EVENT(0x11, 0x2), EVENT(0x12, 0x2), EVENT(0x13, 0x2), EVENT(0x14, 0x1),
    EVENT(0x18, 0x1), EVENT(0x19, 0x2), EVENT(0xa1, 0x1), EVENT(0xc9, 0x1), EVENT(0xcb, 0x1),
    END(),
};

const counter_constraint intel_nehalem_constraints[] = {
    FIXED3,
    EVENT(0x40, 0x3), EVENT(0x41, 0x3), EVENT(0x42, 0x3), EVENT(0x43, 0x3),
    EVENT(0x48, 0x3), EVENT(0x4e, 0x3), EVENT(0x51, 0x3), EVENT(0x63, 0x3),
    END(),
};

const counter_constraint intel_westmere_constraints[] = {
    FIXED3, EVENT(0x51, 0x3), EVENT(0x60, 0x1), EVENT(0x63, 0x3), EVENT(0xb3, 0x1), END(),
};

const counter_constraint intel_atom_constraints[] = {FIXED3, END()};

const counter_constraint intel_slm_constraints[] = {FIXED3, END()};

const counter_constraint intel_snb_constraints[] = {
    FIXED3,
    UEVENT(0x0148, 0x4), UEVENT(0x0279, 0xf), UEVENT(0x019c, 0xf), UEVENT(0x04a3, 0xf),
    UEVENT(0x05a3, 0xf), UEVENT(0x06a3, 0x4), UEVENT(0x08a3, 0x4), UEVENT(0x0ca3, 0x4),
    UEVENT(0x01c0, 0x2), EVENT(0xcd, 0x8),
    EXCL(0xd0, 0xf), EXCL(0xd1, 0xf), EXCL(0xd2, 0xf),
    END(),
};

const counter_constraint intel_ivb_constraints[] = {
    FIXED3,
    UEVENT(0x0148, 0x4), UEVENT(0x0279, 0xf), UEVENT(0x019c, 0xf), UEVENT(0x029c, 0xf),
    UEVENT(0x0ca3, 0x4), UEVENT(0x04a3, 0xf), UEVENT(0x05a3, 0xf), UEVENT(0x06a3, 0xf),
    UEVENT(0x01c0, 0x2), EVENT(0xcd, 0x8),
    EXCL(0xd0, 0xf), EXCL(0xd1, 0xf), EXCL(0xd2, 0xf), EXCL(0xd3, 0xf),
    END(),
};

const counter_constraint intel_hsw_constraints[] = {
    FIXED3,
    UEVENT(0x0148, 0x4), UEVENT(0x01c0, 0x2), EVENT(0xcd, 0x8),
    UEVENT(0x08a3, 0x4), UEVENT(0x0ca3, 0x4), UEVENT(0x04a3, 0xf),
    EXCL(0xd0, 0xf), EXCL(0xd1, 0xf), EXCL(0xd2, 0xf), EXCL(0xd3, 0xf),
    END(),
};

const counter_constraint intel_bdw_constraints[] = {
    FIXED3,
    UEVENT(0x0148, 0x4), EVENT(0xa3, 0x4), UEVENT(0x08a3, 0x4), UEVENT(0x0ca3, 0x4),
    UEVENT(0x04a3, 0xf), UEVENT(0x01c0, 0x2),
    END(),
};

const counter_constraint intel_skl_constraints[] = {
    FIXED3,
    UEVENT(0x01c0, 0x2),
    EXCL(0xd0, 0xf), EXCL(0xd1, 0xf), EXCL(0xd2, 0xf), EXCL(0xcd, 0xf), EXCL(0xc6, 0xf),
    END(),
};

const counter_constraint intel_icl_constraints[] = {
    FIXED(0x00c0, 0), FIXED(0x01c0, 0), FIXED(0x003c, 1), FIXED(0x0300, 2), FIXED(0x0400, 3),
    METRIC(0), METRIC(1), METRIC(2), METRIC(3),
    UEVENT(0x0148, 0x4),
    RANGE(0x03, 0x0a, 0xf), RANGE(0x1f, 0x28, 0xf), EVENT(0x32, 0xf), RANGE(0x48, 0x54, 0xf),
    RANGE(0x60, 0x8b, 0xf), UEVENT(0x04a3, 0xff), UEVENT(0x10a3, 0xff), UEVENT(0x14a3, 0xff),
    EVENT(0xa3, 0xf), RANGE(0xa8, 0xb0, 0xf), RANGE(0xb7, 0xbd, 0xf), RANGE(0xd0, 0xe6, 0xf),
    RANGE(0xf0, 0xf4, 0xf),
    END(),
};

// The generic architectural table of version 2 and later: the Atom rows.
const counter_constraint intel_gen_constraints[] = {FIXED3, END()};

const counter_constraint intel_v1_constraints[] = {END()};

// ---- PEBS constraint tables ------------------------------------------------

const counter_constraint intel_core2_pebs[] = {
    UPEBS(0x00c0, 0x1), UPEBS(0xfec1, 0x1), UPEBS(0x00c5, 0x1), UPEBS(0x1fc7, 0x1),
    PEBS(0xcb, 0x1), SUBST(0x108000c0, 0x1), END(),
};

const counter_constraint intel_atom_pebs[] = {
    UPEBS(0x00c0, 0x1), UPEBS(0x00c5, 0x1), UPEBS(0x1fc7, 0x1), PEBS(0xcb, 0x1),
    SUBST(0x108000c0, 0x1), END(),
};

const counter_constraint intel_slm_pebs[] = {SUBST(0x108000c0, 0x1), PEBS(0x00, 0x1), END()};

const counter_constraint intel_glm_pebs[] = {PEBS(0x00, 0x1), END()};

const counter_constraint intel_nehalem_pebs[] = {
    UPEBS(0x100b, 0xf, LD), PEBS(0x0f, 0xf), UPEBS(0x010c, 0xf, ST), PEBS(0xc0, 0xf),
    UPEBS(0x01c2, 0xf), UPEBS(0x02c5, 0xf), PEBS(0xc7, 0xf), UPEBS(0x1fc7, 0xf),
    PEBS(0xcb, 0xf), UPEBS(0x20c8, 0xf), UPEBS(0x02c4, 0xf), SUBST(0x108000c0, 0xf),
    END(),
};

const counter_constraint intel_westmere_pebs[] = {
    UPEBS(0x100b, 0xf, LD), PEBS(0x0f, 0xf), UPEBS(0x010c, 0xf, ST), PEBS(0xc0, 0xf),
    PEBS(0xc2, 0xf), PEBS(0xc4, 0xf), PEBS(0xc5, 0xf), PEBS(0xc7, 0xf),
    PEBS(0xcb, 0xf), PEBS(0xf7, 0xf), UPEBS(0x20c8, 0xf), SUBST(0x108000c0, 0xf),
    END(),
};

const counter_constraint intel_snb_pebs[] = {
    UPEBS(0x01c0, 0x2), UPEBS(0x01cd, 0x8, LD), UPEBS(0x02cd, 0x8, ST), PEBS(0xc2, 0xf),
    PEBS(0xc4, 0xf), PEBS(0xc5, 0xf), PEBS(0xd0, 0xf), PEBS(0xd1, 0xf),
    SUBST(0x108001c2, 0xf), END(),
};

const counter_constraint intel_ivb_pebs[] = {
    UPEBS(0x01c0, 0x2), UPEBS(0x01cd, 0x8, LD), UPEBS(0x02cd, 0x8, ST), PEBS(0xc2, 0xf),
    PEBS(0xc4, 0xf), PEBS(0xc5, 0xf), PEBS(0xd0, 0xf), PEBS(0xd1, 0xf),
    PEBS(0xd2, 0xf), SUBST(0x108001c2, 0xf), END(),
};

const counter_constraint intel_hsw_pebs[] = {
    UPEBS(0x01c0, 0x2), SUBST(0x108001c2, 0xf), UPEBS(0x01c2, 0xf), UPEBS(0x01cd, 0x8, LD),
    PEBS(0xc4, 0xf), PEBS(0xc5, 0xf), UPEBS(0x11d0, 0xf, LDX), UPEBS(0x12d0, 0xf, STX),
    UPEBS(0x21d0, 0xf, LDX), UPEBS(0x41d0, 0xf, LDX), UPEBS(0x42d0, 0xf, STX), UPEBS(0x81d0, 0xf, LDX),
    UPEBS(0x82d0, 0xf, STX), PEBS(0xd1, 0xf, LDX), PEBS(0xd2, 0xf, LDX), PEBS(0xd3, 0xf, LDX),
    END(),
};

const counter_constraint intel_bdw_pebs[] = {
    UPEBS(0x01c0, 0x2), SUBST(0x108001c2, 0xf), UPEBS(0x01c2, 0xf), UPEBS(0x01cd, 0x8, LD),
    PEBS(0xc4, 0xf), PEBS(0xc5, 0xf), UPEBS(0x11d0, 0xf, LDX), UPEBS(0x12d0, 0xf, STX),
    UPEBS(0x21d0, 0xf, LDX), UPEBS(0x41d0, 0xf, LDX), UPEBS(0x42d0, 0xf, STX), UPEBS(0x81d0, 0xf, LDX),
    UPEBS(0x82d0, 0xf, STX), PEBS(0xd1, 0xf, LDX), PEBS(0xd2, 0xf, LDX), PEBS(0xd3, 0xf, LDX),
    END(),
};

const counter_constraint intel_skl_pebs[] = {
    UPEBS(0x01c0, 0x2), SUBST(0x108001c0, 0x2), SUBST(0x108000c0, 0x0f), UPEBS(0x01cd, 0xf, LD),
    UPEBS(0x22d0, 0xf, LDX), UPEBS(0x11d0, 0xf, LDX), UPEBS(0x12d0, 0xf, STX), UPEBS(0x21d0, 0xf, LDX),
    UPEBS(0x41d0, 0xf, LDX), UPEBS(0x42d0, 0xf, STX), UPEBS(0x81d0, 0xf, LDX), UPEBS(0x82d0, 0xf, STX),
    PEBS(0xd1, 0xf, LDX), PEBS(0xd2, 0xf, LDX), PEBS(0xd3, 0xf, LDX), PEBS(0xcd, 0xf, NA),
    END(),
};

const counter_constraint intel_icl_pebs[] = {
    FIXED(0x01c0, 0), UPEBS(0x01c0, 0x1), FIXED(0x0400, 3), UPEBS(0x01cd, 0xff, LD),
    UPEBS(0x02cd, 0x1, ST), RANGE(0xd1, 0xd4, 0xf), UPEBS(0x11d0, 0xf, LDX), UPEBS(0x12d0, 0xf, STX),
    UPEBS(0x21d0, 0xf, LDX), UPEBS(0x41d0, 0xf, LDX), UPEBS(0x42d0, 0xf, STX), UPEBS(0x81d0, 0xf, LDX),
    END(),
};

// ---- companion-register rules ---------------------------------------------

namespace {
constexpr u64 SNB_RSP = 0x3F807F8FFFull;
constexpr u64 SNBEP_RSP = 0x3FFFFF8FFFull;
constexpr u64 SKL_RSP = 0x3FFFFF8FFFull;
}  // namespace

#define OFFCORE0(valid) RULE(0x01b7, 0x1a6, 0xffff, valid, 0)
#define OFFCORE1(valid) RULE(0x01bb, 0x1a7, 0xffff, valid, 1)
#define LDLAT(ev) RULE(ev, 0x3f6, 0xffff, 0xffff, 3)
#define RULES_END RULE(0, 0, 0, 0, 0)

const extra_msr_rule intel_nehalem_rules[] = {OFFCORE0(0xffff), LDLAT(0x100b), RULES_END};
const extra_msr_rule intel_westmere_rules[] = {OFFCORE0(0xffff), OFFCORE1(0xffff), LDLAT(0x100b), RULES_END};
const extra_msr_rule intel_slm_rules[] = {OFFCORE0(0x768005ffffull), OFFCORE1(0x368005ffffull), RULES_END};
const extra_msr_rule intel_glm_rules[] = {OFFCORE0(0x3fffffffffull), OFFCORE1(0x3fffffffffull), RULES_END};
const extra_msr_rule intel_tnt_rules[] = {OFFCORE0(0x800ff0ffffff9fffull), OFFCORE1(0xff0ffffff9fffull), RULES_END};
const extra_msr_rule intel_snb_rules[] = {OFFCORE0(SNB_RSP), OFFCORE1(SNB_RSP), LDLAT(0x01cd), RULES_END};
const extra_msr_rule intel_snbep_rules[] = {OFFCORE0(SNBEP_RSP), OFFCORE1(SNBEP_RSP), LDLAT(0x01cd), RULES_END};
const extra_msr_rule intel_hsw_rules[] = {OFFCORE0(SNBEP_RSP), OFFCORE1(SNBEP_RSP), LDLAT(0x01cd), RULES_END};
const extra_msr_rule intel_knl_rules[] = {OFFCORE0(0x799ffbb6e7ull), OFFCORE1(0x399ffbffe7ull), RULES_END};
const extra_msr_rule intel_skl_rules[] = {
    OFFCORE0(SKL_RSP), OFFCORE1(SKL_RSP), LDLAT(0x01cd), RULE(0x01c6, 0x3f7, 0xffff, 0x7fff17, 4), RULES_END,
};
const extra_msr_rule intel_icl_rules[] = {
    OFFCORE0(0x3fffff9fffull), OFFCORE1(0x3fffff9fffull), LDLAT(0x01cd), RULE(0x01c6, 0x3f7, 0xffff, 0x7fff17, 4),
    RULES_END,
};

// ---- cache-event tables ----------------------------------------------------
// [cache][operation][result]: caches L1D, L1I, LL, DTLB, ITLB, BPU, NODE;
// operations read, write, prefetch; results access, miss.  0 means the
// event is not supported, all ones that the combination is not valid.

namespace {
constexpr u64 X = ~0ull;
}

#define OPS(ra, rm, wa, wm, pa, pm) {{ra, rm}, {wa, wm}, {pa, pm}}

const cache_table intel_core2_cache = {{
    OPS(0x0140, 0x0f40, 0x0241, 0x0f41, 0x104e, 0),      // L1D
    OPS(0x0080, 0x0081, X, X, 0, 0),                     // L1I
    OPS(0x4f29, 0x4129, 0x4f2a, 0x412a, 0, 0),           // LL
    OPS(0x0f40, 0x0208, 0x0f41, 0x0808, 0, 0),           // DTLB
    OPS(0x00c0, 0x1282, X, X, X, X),                     // ITLB
    OPS(0x00c4, 0x00c5, X, X, X, X),                     // BPU
    OPS(X, X, X, X, X, X),                               // NODE
}};

const cache_table intel_atom_cache = {{
    OPS(0x2140, 0, 0x2240, 0, 0, 0),
    OPS(0x0380, 0x0280, X, X, 0, 0),
    OPS(0x4f29, 0x4129, 0x4f2a, 0x412a, 0, 0),
    OPS(0x2140, 0x0508, 0x2240, 0x0608, 0, 0),
    OPS(0x00c0, 0x0282, X, X, X, X),
    OPS(0x00c4, 0x00c5, X, X, X, X),
    OPS(X, X, X, X, X, X),
}};

const cache_table intel_nehalem_cache = {{
    OPS(0x010b, 0x0151, 0x020b, 0x0251, 0x014e, 0x024e),
    OPS(0x0380, 0x0280, X, X, 0, 0),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
    OPS(0x010b, 0x0108, 0x020b, 0x010c, 0, 0),
    OPS(0x01c0, 0x20c8, X, X, X, X),
    OPS(0x00c4, 0x03e8, X, X, X, X),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
}};

const cache_table intel_westmere_cache = {{
    OPS(0x010b, 0x0151, 0x020b, 0x0251, 0x014e, 0x024e),
    OPS(0x0380, 0x0280, X, X, 0, 0),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
    OPS(0x010b, 0x0108, 0x020b, 0x010c, 0, 0),
    OPS(0x01c0, 0x0185, X, X, X, X),
    OPS(0x00c4, 0x03e8, X, X, X, X),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
}};

const cache_table intel_slm_cache = {{
    OPS(0, 0x0104, 0, 0, 0, 0),
    OPS(0x0380, 0x0280, X, X, 0, 0),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
    OPS(0, 0x0804, 0, 0, 0, 0),
    OPS(0x00c0, 0x40205, X, X, X, X),
    OPS(0x00c4, 0x00c5, X, X, X, X),
    OPS(X, X, X, X, X, X),
}};

const cache_table intel_glm_cache = {{
    OPS(0x81d0, 0, 0x82d0, 0, 0, 0),
    OPS(0x0380, 0x0280, X, X, 0, 0),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
    OPS(0x81d0, 0, 0x82d0, 0, 0, 0),
    OPS(0x00c0, 0x0481, X, X, X, X),
    OPS(0x00c4, 0x00c5, X, X, X, X),
    OPS(X, X, X, X, X, X),
}};

const cache_table intel_glp_cache = {{
    OPS(0x81d0, 0, 0x82d0, 0, 0, 0),
    OPS(0x0380, 0x0280, X, X, 0, 0),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0, 0),
    OPS(0x81d0, 0xe08, 0x82d0, 0xe49, 0, 0),
    OPS(0x00c0, 0x0481, X, X, X, X),
    OPS(0x00c4, 0x00c5, X, X, X, X),
    OPS(X, X, X, X, X, X),
}};

const cache_table intel_snb_cache = {{
    OPS(0xf1d0, 0x0151, 0xf2d0, 0x0851, 0, 0x024e),
    OPS(0, 0x0280, X, X, 0, 0),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
    OPS(0x81d0, 0x0108, 0x82d0, 0x0149, 0, 0),
    OPS(0x1085, 0x0185, X, X, X, X),
    OPS(0x00c4, 0x00c5, X, X, X, X),
    OPS(0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7, 0x01b7),
}};

const cache_table intel_hsw_cache = {{
    OPS(0x81d0, 0x151, 0x82d0, 0, 0, 0),
    OPS(0, 0x280, X, X, 0, 0),
    OPS(0x1b7, 0x1b7, 0x1b7, 0x1b7, 0, 0),
    OPS(0x81d0, 0x108, 0x82d0, 0x149, 0, 0),
    OPS(0x6085, 0x185, X, X, X, X),
    OPS(0xc4, 0xc5, X, X, X, X),
    OPS(0x1b7, 0x1b7, 0x1b7, 0x1b7, 0, 0),
}};

const cache_table intel_skl_cache = {{
    OPS(0x81d0, 0x151, 0x82d0, 0, 0, 0),
    OPS(0, 0x283, 0, 0, 0, 0),
    OPS(0x1b7, 0x1b7, 0x1b7, 0x1b7, 0, 0),
    OPS(0x81d0, 0xe08, 0x82d0, 0xe49, 0, 0),
    OPS(0x2085, 0xe85, X, X, X, X),
    OPS(0xc4, 0xc5, X, X, X, X),
    OPS(0x1b7, 0x1b7, 0x1b7, 0x1b7, 0, 0),
}};

// Companion (off-core response) values of the cache events that use 0x01B7.
const cache_table intel_nehalem_cache_extra = {{
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x3fff00077ull, 0x3fff00007ull, 0x3fff00088ull, 0x3fff00008ull, 0x3fff00070ull, 0x3fff00000ull),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x7fff0ffull, 0x6000ffull, 0x7fff0ffull, 0x6000ffull, 0x7fff0ffull, 0x6000ffull),
}};

const cache_table intel_slm_cache_extra = {{
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x10044ull, 0x1f80000044ull, 0x10022ull, 0x1f80000022ull, 0x10088ull, 0x1f80000088ull),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
}};

const cache_table intel_glm_cache_extra = {{
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x10015ull, 0x3180000015ull, 0x10042ull, 0x3180000042ull, 0x10028ull, 0x3180000028ull),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
}};

const cache_table intel_snb_cache_extra = {{
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x10055ull, 0x3fbfc00055ull, 0x10122ull, 0x3fbfc00122ull, 0x103b0ull, 0x3fbfc003b0ull),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x1bc000055ull, 0x23c000055ull, 0x1bc000122ull, 0x23c000122ull, 0x1bc0003b0ull, 0x23c0003b0ull),
}};

const cache_table intel_hsw_cache_extra = {{
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x3f803c0091ull, 0x3fb80000091ull, 0x3f803c0122ull, 0x3fb80000122ull, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x3f84000091ull, 0x23800000091ull, 0x3f84000122ull, 0x23800000122ull, 0, 0),
}};

const cache_table intel_skl_cache_extra = {{
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x1c0000091ull, 0x3fbc000091ull, 0x1c0000122ull, 0x3fbc000122ull, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0, 0, 0, 0, 0, 0),
    OPS(0x1f1c000091ull, 0x1e3c000091ull, 0x1f1c000122ull, 0x1e3c000122ull, 0, 0),
}};
