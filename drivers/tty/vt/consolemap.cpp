// Console character maps: the four byte translation tables, the Unicode
// map directories that turn code points into glyphs (shared between VTs
// and merged when equal), their inverse tables, and the default map of
// the built-in font.
#include "nolvo/kernel.h"
#include "nolvo/console.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"

namespace {

// The three sizes cover the 16-bit code points: 5 bits choose a row table, 5 a page and 6 an
// entry, and 32 * 32 * 64 = 65536.
constexpr unsigned int UNI_DIRS = 32, UNI_ROWS = 32, UNI_GLYPHS = 64;
// Marks an entry without a glyph. It lies above 511, so the "g < 512" tests turn it away along
// with glyph numbers that are too large.
constexpr u16 UNI_NONE = 0xffff;

// IBM code page 437, with the graphic characters of the control bytes.
constexpr u16 cp437[256] = {
    0x0000, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642, 0x2640,
    0x266a, 0x266b, 0x263c, 0x25b6, 0x25c0, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8, 0x2191, 0x2193,
    0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002a, 0x002b, 0x002c, 0x002d, 0x002e, 0x002f, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003a, 0x003b, 0x003c, 0x003d, 0x003e, 0x003f, 0x0040,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004a, 0x004b, 0x004c, 0x004d,
    0x004e, 0x004f, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005a,
    0x005b, 0x005c, 0x005d, 0x005e, 0x005f, 0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006a, 0x006b, 0x006c, 0x006d, 0x006e, 0x006f, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007a, 0x007b, 0x007c, 0x007d, 0x007e, 0x2302, 0x00c7, 0x00fc,
    0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4,
    0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6, 0x00dc, 0x00a2,
    0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba, 0x00bf,
    0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514, 0x2534, 0x252c,
    0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c, 0x2588, 0x2584,
    0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4, 0x03a6, 0x0398,
    0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00f7,
    0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

// The VT100 graphics set: identity but for these bytes.
constexpr u16 vt100_graphics[][2] = {
    {0x2b, 0x2192}, {0x2c, 0x2190}, {0x2d, 0x2191}, {0x2e, 0x2193}, {0x30, 0x2588}, {0x5f, 0x00a0},
    {0x60, 0x25c6}, {0x61, 0x2592}, {0x62, 0x2409}, {0x63, 0x240c}, {0x64, 0x240d}, {0x65, 0x240a},
    {0x66, 0x00b0}, {0x67, 0x00b1}, {0x68, 0x2591}, {0x69, 0x240b}, {0x6a, 0x2518}, {0x6b, 0x2510},
    {0x6c, 0x250c}, {0x6d, 0x2514}, {0x6e, 0x253c}, {0x6f, 0x23ba}, {0x70, 0x23bb}, {0x71, 0x2500},
    {0x72, 0x23bc}, {0x73, 0x23bd}, {0x74, 0x251c}, {0x75, 0x2524}, {0x76, 0x2534}, {0x77, 0x252c},
    {0x78, 0x2502}, {0x79, 0x2264}, {0x7a, 0x2265}, {0x7b, 0x03c0}, {0x7c, 0x2260}, {0x7d, 0x00a3},
    {0x7e, 0x00b7},
};

// The built-in font's further code points, after the first one of each glyph.
struct font_extra {
  u8 glyph;
  // How many of cps count. The unused ones are zero and must not be inserted, or U+0000 would get
  // this glyph.
  u8 n;
  u16 cps[4];
};
// Several code points may share a glyph, which is how letters the font lacks are approximated:
// U+00C0 to U+00C3 show glyph 0x41, the plain A.
constexpr font_extra font_extras[] = {
    {0x04, 1, {0x25c6}}, {0x0f, 1, {0x00a4}}, {0x10, 1, {0x25ba}}, {0x11, 1, {0x25c4}},
    {0x22, 1, {0x00a8}}, {0x27, 1, {0x00b4}}, {0x2c, 1, {0x00b8}}, {0x2d, 1, {0x00ad}},
    {0x41, 4, {0x00c0, 0x00c1, 0x00c2, 0x00c3}}, {0x43, 1, {0x00a9}}, {0x44, 1, {0x00d0}},
    {0x45, 3, {0x00c8, 0x00ca, 0x00cb}}, {0x49, 4, {0x00cc, 0x00cd, 0x00ce, 0x00cf}}, {0x4b, 1, {0x212a}},
    {0x4f, 4, {0x00d2, 0x00d3, 0x00d4, 0x00d5}}, {0x52, 1, {0x00ae}}, {0x55, 3, {0x00d9, 0x00da, 0x00db}},
    {0x59, 1, {0x00dd}}, {0x5f, 2, {0x23bd, 0xf804}}, {0x61, 1, {0x00e3}}, {0x6f, 1, {0x00f5}},
    {0x78, 1, {0x00d7}}, {0x79, 1, {0x00fd}}, {0x7c, 1, {0x00a6}}, {0x8f, 1, {0x212b}},
    {0xe1, 1, {0x00df}}, {0xe6, 1, {0x03bc}}, {0xe8, 1, {0x00d8}}, {0xea, 1, {0x2126}},
    {0xeb, 1, {0x00f0}}, {0xed, 1, {0x00f8}}, {0xee, 1, {0x2208}}, {0xfe, 1, {0xfffd}},
};

} // namespace

// A map belongs to the VTs that point at it and is freed when the last one lets go. Code that
// wants to change one with several users must first give its VT a private copy.
struct unimap_dir {
  // For cp 0x2592 the indices are 4, 22 and 18. Row tables and pages are allocated at the first
  // insertion, so a null at either level means that nothing in that range is mapped.
  u16 **rows[UNI_DIRS];   // rows[cp >> 11][(cp >> 6) & 31][cp & 63]
  unsigned int users;
  // Sum of (glyph << 20) + cp over the insertions, so their order does not matter. Equal sums are
  // just a hint: dir_equal goes on to compare the pages.
  unsigned long checksum;
  // Glyph to byte, one table of 256 for each translation table. Null until built, and
  // inverse_translate then falls back to the glyph number.
  unsigned char *inverse[4];
  // Glyph to code point for 512 glyphs, with 0 where no code point leads to the glyph.
  u16 *inverse_unicode;
};

// Byte to code point, or 0xf000 plus a glyph number, which glyph_for_code takes as that glyph
// without looking at the map.
unsigned short translation_tables[4][256];
// The table each VT chose last in select_translation; it decides which inverse table
// inverse_translate reads.
static unsigned char vt_table_choice[MAX_NR_CONSOLES];
// Not counted in users. It is cleared whenever its map is about to be changed in place or freed,
// so a non-null value is a live map with the default contents.
static struct unimap_dir *default_unimap;

static int translation_tables_init(void) {
  for (unsigned int i = 0; i < 256; i++) {
    translation_tables[LAT1_MAP][i] = (u16)i;
    translation_tables[GRAF_MAP][i] = (u16)i;
    translation_tables[IBMPC_MAP][i] = cp437[i];
    // The direct form: byte 0x41 becomes 0xf041 and so glyph 0x41, whatever map the VT has.
    // byte_to_code and code_to_byte recognise this value as "not set by the user".
    translation_tables[USER_MAP][i] = (u16)(0xf000 | i);
  }
  // Has to follow the loop, whose identity fill would overwrite these entries.
  for (const auto &e : vt100_graphics) translation_tables[GRAF_MAP][e[0]] = e[1];
  return 0;
}

static bool tables_ready;
// Fills the tables at first use. The flag matters beyond saving time, since a second fill would
// wipe a user map stored by the screen map setters.
static void tables_ensure() {
  if (!tables_ready) {
    translation_tables_init();
    tables_ready = true;
  }
}

// The index is reduced to 0..3, so 5 selects table 1. A null vc still gets the table, but no
// choice is recorded. The result points at the live table, so later changes of the user map show
// through it.
unsigned short *select_translation(struct vc_record *vc, int table) {
  tables_ensure();
  table &= 3;
  if (vc && vc->number < MAX_NR_CONSOLES) vt_table_choice[vc->number] = (unsigned char)table;
  return translation_tables[table];
}

// The VT holds the address of a slot and the slot holds the map, so a map is exchanged by writing
// the slot. Either pointer may be null.
static struct unimap_dir *vc_map(const struct vc_record *vc) {
  return vc->unimap_location ? *vc->unimap_location : nullptr;
}

unsigned int unimap_users(const struct vc_record *vc) {
  struct unimap_dir *d = vc_map(vc);
  return d ? d->users : 0;
}

// Negative results tell the misses apart: -1 for control codes, -2 for zero-width ones, -3 when
// the VT has no map, -4 when the map has no glyph or cp needs more than 16 bits.
int glyph_for_code(const struct vc_record *vc, u32 cp) {
  if (cp > 0xffff) return -4;
  if (cp < 0x20) return -1;
  if (cp == 0xfeff || (cp >= 0x200b && cp <= 0x200f)) return -2;
  // Accepts 0xf000 to 0xf1ff, where the low nine bits are the glyph. It comes before the map
  // lookup, so direct glyphs work on a VT without a map.
  if ((cp & ~0x1ffu) == 0xf000) return (int)(cp & 0x1ff);
  struct unimap_dir *d = vc_map(vc);
  if (!d) return -3;
  u16 **row = d->rows[cp >> 11];
  if (!row) return -4;
  u16 *page = row[(cp >> 6) & 31];
  if (!page) return -4;
  u16 g = page[cp & 63];
  return g < 512 ? g : -4;
}

// Falls back to the glyph number itself whenever the table needed is absent. Glyphs from 256 up
// have no slot in the byte tables and come back unchanged as well.
u32 inverse_translate(const struct vc_record *vc, int glyph, bool use_unicode) {
  if (glyph < 0 || glyph >= 512) return 0;
  struct unimap_dir *d = vc_map(vc);
  if (!d) return (u32)glyph;
  if (use_unicode) return d->inverse_unicode ? d->inverse_unicode[glyph] : (u32)glyph;
  unsigned char *inv = d->inverse[vt_table_choice[vc->number % MAX_NR_CONSOLES]];
  if (!inv || glyph >= 256) return (u32)glyph;
  return inv[glyph];
}

// An untouched entry gives the byte back, so 0xe9 is U+00E9. If the user map holds 0x0439 for that
// byte, the result is 0x0439.
u32 byte_to_code(unsigned char b) {
  tables_ensure();
  u16 e = translation_tables[USER_MAP][b];
  return e == (0xf000 | b) ? b : e;
}

// The reverse search of byte_to_code. When several bytes carry the same code point the lowest one
// is returned, and -1 means that none does.
int code_to_byte(u32 cp) {
  tables_ensure();
  for (unsigned int b = 0; b < 256; b++) {
    u16 e = translation_tables[USER_MAP][b];
    if (e == cp || (e == (0xf000 | b) && b == cp)) return (int)b;
  }
  return -1;
}

// ---- directories -------------------------------------------------------------

static void dir_free_contents(struct unimap_dir *d) {
  for (unsigned int i = 0; i < UNI_DIRS; i++) {
    if (!d->rows[i]) continue;
    for (unsigned int j = 0; j < UNI_ROWS; j++) kfree(d->rows[i][j]);
    kfree(d->rows[i]);
    // The null matters because vc_private_empty_map goes on using the directory after this call,
    // and dir_insert allocates again where it finds null.
    d->rows[i] = nullptr;
  }
  for (auto &inv : d->inverse) {
    kfree(inv);
    inv = nullptr;
  }
  kfree(d->inverse_unicode);
  d->inverse_unicode = nullptr;
}

// The default must be forgotten before the memory goes, or con_set_default_unimap would hand out a
// freed map. The user count is not looked at here; callers pass a map that no other VT holds.
static void dir_free(struct unimap_dir *d) {
  if (!d) return;
  if (d == default_unimap) default_unimap = nullptr;
  dir_free_contents(d);
  kfree(d);
}

// Creates the row table and page on the way and replaces an earlier glyph of the same cp. After
// -ENOMEM the entries already present are intact.
static int dir_insert(struct unimap_dir *d, u16 cp, u16 glyph) {
  u16 ***rowp = &d->rows[cp >> 11];
  if (!*rowp) {
    *rowp = (u16 **)kcalloc(UNI_ROWS, sizeof(u16 *), GFP_ATOMIC);
    if (!*rowp) return -ENOMEM;
  }
  u16 **pagep = &(*rowp)[(cp >> 6) & 31];
  if (!*pagep) {
    *pagep = (u16 *)kmalloc_array(UNI_GLYPHS, sizeof(u16), GFP_ATOMIC);
    if (!*pagep) return -ENOMEM;
    // Glyph 0 is a valid value, so a zeroed page would read as 64 mapped code points.
    for (unsigned int k = 0; k < UNI_GLYPHS; k++) (*pagep)[k] = UNI_NONE;
  }
  (*pagep)[cp & 63] = glyph;
  // Glyph 0x41 for U+00C0 adds 0x41000c0.
  d->checksum += ((unsigned long)glyph << 20) + cp;
  return 0;
}

// Calls fn(cp, glyph) for every mapped pair, in row, page, entry order.
template <typename Fn> static void dir_walk(const struct unimap_dir *d, Fn fn) {
  for (unsigned int i = 0; i < UNI_DIRS; i++) {
    if (!d->rows[i]) continue;
    for (unsigned int j = 0; j < UNI_ROWS; j++) {
      const u16 *p = d->rows[i][j];
      if (!p) continue;
      // The indices put the code point together again: 4, 22 and 18 give 0x2000 + 0x580 + 0x12 =
      // 0x2592.
      for (unsigned int k = 0; k < UNI_GLYPHS; k++)
        if (p[k] != UNI_NONE) fn((u16)((i << 11) | (j << 6) | k), p[k]);
    }
  }
}

// The bare table lookup, for a directory that need not belong to a VT. It knows nothing of control
// codes or the direct range, which dir_build_inverse handles before calling it.
static int dir_glyph(const struct unimap_dir *d, u16 cp) {
  u16 **row = d->rows[cp >> 11];
  if (!row || !row[(cp >> 6) & 31]) return -1;
  u16 g = row[(cp >> 6) & 31][cp & 63];
  return g < 512 ? g : -1;
}

static void dir_build_inverse(struct unimap_dir *d, unsigned int t) {
  tables_ensure();
  // An existing buffer is filled again, since update_user_maps rebuilds tables already in use. If
  // the allocation fails the pointer stays null and lookups return glyph numbers.
  if (!d->inverse[t]) d->inverse[t] = (unsigned char *)kmalloc(256, GFP_ATOMIC);
  unsigned char *inv = d->inverse[t];
  if (!inv) return;
  memset(inv, 0, 256);
  for (unsigned int b = 0; b < 256; b++) {
    // The glyph as a VT with this map shows the code point: control and
    // zero-width code points have none.
    u16 cp = translation_tables[t][b];
    int g;
    if (cp < 0x20 || cp == 0xfeff || (cp >= 0x200b && cp <= 0x200f)) g = -1;
    else if ((cp & ~0x1ffu) == 0xf000) g = cp & 0x1ff;
    else g = dir_glyph(d, cp);
    // An entry below 32 is empty or a control byte and may be replaced, so the first printable
    // byte wins. In the Latin-1 table of the default map, byte 0x41 claims glyph 0x41 and byte
    // 0xc0, which shows the same glyph, comes too late.
    if (g >= 0 && g < 256 && inv[g] < 32) inv[g] = (unsigned char)b;
  }
}

static void dir_build_inverse_unicode(struct unimap_dir *d) {
  if (!d->inverse_unicode) d->inverse_unicode = (u16 *)kmalloc(512 * sizeof(u16), GFP_ATOMIC);
  u16 *inv = d->inverse_unicode;
  if (!inv) return;
  memset(inv, 0, 512 * sizeof(u16));
  // The walk goes up in code point order, so a glyph with several code points keeps the lowest one
  // from 32 up: U+0041 rather than U+00C0 for glyph 0x41.
  dir_walk(d, [inv](u16 cp, u16 g) {
    if (g < 512 && inv[g] < 32) inv[g] = cp;
  });
}

static void dir_build_all_inverse(struct unimap_dir *d) {
  for (unsigned int t = 0; t < 4; t++) dir_build_inverse(d, t);
  dir_build_inverse_unicode(d);
}

static bool dir_equal(const struct unimap_dir *a, const struct unimap_dir *b) {
  // A cheap way out for most unequal pairs, as every VT's map may be compared after a change.
  if (a->checksum != b->checksum) return false;
  for (unsigned int i = 0; i < UNI_DIRS; i++) {
    // Once both are known to be present or both absent, testing one of them is enough.
    if (!a->rows[i] != !b->rows[i]) return false;
    if (!a->rows[i]) continue;
    for (unsigned int j = 0; j < UNI_ROWS; j++) {
      const u16 *p = a->rows[i][j], *q = b->rows[i][j];
      if (!p != !q) return false;
      if (p && memcmp(p, q, UNI_GLYPHS * sizeof(u16))) return false;
    }
  }
  return true;
}

// Gives the VT an empty map of its own: a new one when it has none or
// shares it, else its own map emptied.
static int vc_private_empty_map(struct vc_record *vc) {
  struct unimap_dir *d = vc_map(vc);
  if (d && d->users == 1) {
    // The map is about to lose the default contents, so other VTs must no longer be given it as
    // the default.
    if (d == default_unimap) default_unimap = nullptr;
    d->checksum = 0;
    dir_free_contents(d);
    return 0;
  }
  // The old map has other users, so it survives losing this one. The count is put back if the new
  // directory can't be allocated, which leaves the VT as it was.
  if (d) d->users--;
  struct unimap_dir *n = (struct unimap_dir *)kzalloc(sizeof(*n), GFP_ATOMIC);
  if (!n) {
    if (d) d->users++;
    return -ENOMEM;
  }
  n->users = 1;
  *vc->unimap_location = n;
  return 0;
}

// Replaces the VT's map by an equal one another allocated VT uses, or
// builds its inverse tables.  True when it merged.
static bool vc_merge_map(struct vc_record *vc) {
  struct unimap_dir *d = vc_map(vc);
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct vc_record *o = vc_cons[i].vc;
    if (!o || o == vc || !o->unimap_location) continue;
    struct unimap_dir *od = *o->unimap_location;
    // A VT on the same directory is no candidate: merging with it would free the map that both
    // use.
    if (!od || od == d || !dir_equal(od, d)) continue;
    od->users++;
    *vc->unimap_location = od;
    // Frees without regard to users, so the caller must have made the map private first.
    dir_free(d);
    return true;
  }
  dir_build_all_inverse(d);
  return false;
}

// Empties the slot before the map can be freed. A second call finds the slot empty and does
// nothing.
void unimap_release(struct vc_record *vc) {
  if (!vc->unimap_location) return;
  struct unimap_dir *d = *vc->unimap_location;
  if (!d) return;
  *vc->unimap_location = nullptr;
  if (--d->users == 0) dir_free(d);
}

int unimap_clear(struct vc_record *vc) {
  console_lock();
  int err = vc->unimap_location ? vc_private_empty_map(vc) : -EINVAL;
  console_unlock();
  return err;
}

// Adds pairs to the VT's map, copying it first when it is shared. A pair that fails does not stop
// the others; the last error is returned once the rest have been tried.
int unimap_set_kernel(struct vc_record *vc, unsigned int count, const u16 (*pairs)[2]) {
  if (!count) return 0;
  if (!vc->unimap_location || !*vc->unimap_location) return -EINVAL;
  struct unimap_dir *old = *vc->unimap_location;
  int err = 0;
  if (old->users > 1) {
    if (vc_private_empty_map(vc)) return -ENOMEM;
    struct unimap_dir *n = *vc->unimap_location;
    int ierr = 0;
    // The old map is still alive here, because it had more than one user and lost just this VT.
    dir_walk(old, [&](u16 cp, u16 g) {
      if (!ierr) ierr = dir_insert(n, cp, g);
    });
    if (ierr) {
      // Undoes the split: the VT gets the shared map and its count back, and the partial copy is
      // dropped.
      old->users++;
      *vc->unimap_location = old;
      dir_free(n);
      return ierr;
    }
  } else if (old == default_unimap) {
    // This VT is the sole user and changes the map in place, so the next request for the default
    // has to build a new one.
    default_unimap = nullptr;
  }
  struct unimap_dir *d = *vc->unimap_location;
  for (unsigned int i = 0; i < count; i++) {
    int e = dir_insert(d, pairs[i][0], pairs[i][1]);
    if (e) err = e;
  }
  // Also needed when nothing merges, since it then rebuilds the inverse tables from the new
  // contents.
  vc_merge_map(vc);
  return err;
}

// Counts past the end of the array: with room for 2 pairs and 3 mapped, it stores 2, sets *count
// to 3 and returns -ENOMEM, so the caller learns the size to ask for.
int unimap_get_kernel(struct vc_record *vc, unsigned int wanted, unsigned int *count, u16 (*pairs)[2]) {
  struct unimap_dir *d = vc_map(vc);
  unsigned int n = 0;
  if (d)
    dir_walk(d, [&](u16 cp, u16 g) {
      if (g >= 512) return;
      if (n < wanted) {
        pairs[n][0] = cp;
        pairs[n][1] = g;
      }
      n++;
    });
  *count = n;
  return n > wanted ? -ENOMEM : 0;
}

int con_set_default_unimap(struct vc_record *vc) {
  if (!vc->unimap_location) return -EINVAL;
  if (default_unimap) {
    struct unimap_dir *old = *vc->unimap_location;
    // Leaves before the count is touched, as the VT is already one of the users.
    if (old == default_unimap) return 0;
    default_unimap->users++;
    unimap_release(vc);
    *vc->unimap_location = default_unimap;
    (void)old;
    return 0;
  }
  int err = vc_private_empty_map(vc);
  if (err) return err;
  struct unimap_dir *d = *vc->unimap_location;
  for (unsigned int g = 0; g < 256; g++) {
    // Glyph 0xe1 serves both beta and sharp s. Beta is entered here, and font_extras adds U+00DF,
    // which the cp437 table has in this place.
    u16 first = g == 0xe1 ? 0x03b2 : cp437[g];
    int e = dir_insert(d, first, (u16)g);
    if (e) err = e;
  }
  for (const auto &x : font_extras)
    for (unsigned int k = 0; k < x.n; k++) {
      int e = dir_insert(d, x.cps[k], x.glyph);
      if (e) err = e;
    }
  vc_merge_map(vc);
  // Read back from the slot, because the merge may have freed d and put another VT's equal map
  // there.
  default_unimap = *vc->unimap_location;
  return err;
}

// Shares the source's map instead of copying its contents. The split happens later, when one of
// the two VTs changes it.
int con_copy_unimap(struct vc_record *dst, struct vc_record *src) {
  if (!src->unimap_location || !*src->unimap_location) return -EINVAL;
  if (dst->unimap_location && *dst->unimap_location == *src->unimap_location) return 0;
  unimap_release(dst);
  struct unimap_dir *d = *src->unimap_location;
  d->users++;
  *dst->unimap_location = d;
  return 0;
}

// ---- screen maps ---------------------------------------------------------------

static void update_user_maps(void) {
  struct unimap_dir *prev = nullptr;
  for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
    struct vc_record *vc = vc_cons[i].vc;
    if (!vc) continue;
    struct unimap_dir *d = vc_map(vc);
    if (d && d != prev) {
      dir_build_inverse(d, USER_MAP);
      dir_build_inverse_unicode(d);
    }
    prev = d;
  }
}

// Each byte is sent straight to a font position: bytes[0x41] = 0x42 stores 0xf042, which shows
// glyph 0x42.
int screen_map_set_kernel(const unsigned char *bytes) {
  tables_ensure();
  console_lock();
  for (unsigned int i = 0; i < 256; i++) translation_tables[USER_MAP][i] = (u16)(0xf000 | bytes[i]);
  update_user_maps();
  console_unlock();
  return 0;
}

// Entries are stored as given, so they may be code points to look up in the map or values in the
// direct glyph range.
int unicode_screen_map_set_kernel(const unsigned short *table) {
  tables_ensure();
  console_lock();
  for (unsigned int i = 0; i < 256; i++) translation_tables[USER_MAP][i] = table[i];
  update_user_maps();
  console_unlock();
  return 0;
}

int unicode_screen_map_get_kernel(unsigned short *table) {
  tables_ensure();
  console_lock();
  for (unsigned int i = 0; i < 256; i++) table[i] = translation_tables[USER_MAP][i];
  console_unlock();
  return 0;
}

// Reports the glyph that the foreground VT shows for each byte. Bytes without a glyph, or with one
// above 255, read as 0.
int screen_map_get_kernel(unsigned char *bytes) {
  tables_ensure();
  console_lock();
  struct vc_record *vc = vc_cons[fg_console].vc;
  for (unsigned int i = 0; i < 256; i++) {
    int g = vc ? glyph_for_code(vc, translation_tables[USER_MAP][i]) : -1;
    bytes[i] = g >= 0 && g < 256 ? (unsigned char)g : 0;
  }
  console_unlock();
  return 0;
}
