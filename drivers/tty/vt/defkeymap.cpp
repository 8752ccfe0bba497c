// The built-in US PC keyboard layout: seven keymaps (plain, shift, AltGr,
// control, shift+control, alt, control+alt), the function-key strings and
// the Latin-1 accent table.
#include "nolvo/keyboard.h"
#include "nolvo/string.h"

namespace {

// The printable keys of the main block: key code, unshifted and shifted character.
struct printable_key {
  u8 code;
  // Equal to what the plain and shift layers send; the other layers start from the plain one.
  char plain, shifted;
};
constexpr printable_key printable_keys[] = {
    {2, '1', '!'},   {3, '2', '@'},   {4, '3', '#'},   {5, '4', '$'},  {6, '5', '%'},  {7, '6', '^'},
    {8, '7', '&'},   {9, '8', '*'},   {10, '9', '('},  {11, '0', ')'}, {12, '-', '_'}, {13, '=', '+'},
    {16, 'q', 'Q'},  {17, 'w', 'W'},  {18, 'e', 'E'},  {19, 'r', 'R'}, {20, 't', 'T'}, {21, 'y', 'Y'},
    {22, 'u', 'U'},  {23, 'i', 'I'},  {24, 'o', 'O'},  {25, 'p', 'P'}, {26, '[', '{'}, {27, ']', '}'},
    {30, 'a', 'A'},  {31, 's', 'S'},  {32, 'd', 'D'},  {33, 'f', 'F'}, {34, 'g', 'G'}, {35, 'h', 'H'},
    {36, 'j', 'J'},  {37, 'k', 'K'},  {38, 'l', 'L'},  {39, ';', ':'}, {40, '\'', '"'}, {41, '`', '~'},
    {43, '\\', '|'}, {44, 'z', 'Z'},  {45, 'x', 'X'},  {46, 'c', 'C'}, {47, 'v', 'V'}, {48, 'b', 'B'},
    {49, 'n', 'N'},  {50, 'm', 'M'},  {51, ',', '<'},  {52, '.', '>'}, {53, '/', '?'}, {57, ' ', ' '},
    {86, '<', '>'},
};

// Keys that give the same keysym in every map (until a map overrides it).
struct fixed_key {
  u8 code;
  u16 sym;
};
// The second argument of K indexes a table of the type's handler: KT_FN 20 on key 102 is function
// string 20, KT_CUR 3 on key 103 picks the A of "BDCA" in k_cur.
constexpr fixed_key fixed_keys[] = {
    {1, K(KT_LATIN, 0x1b)},  {14, K(KT_LATIN, 0x7f)}, {15, K(KT_LATIN, 0x09)}, {28, K(KT_SPEC, 1)},
    {29, K(KT_SHIFT, KG_CTRL)}, {42, K(KT_SHIFT, KG_SHIFT)}, {54, K(KT_SHIFT, KG_SHIFT)},
    {55, K(KT_PAD, 12)},     {56, K(KT_SHIFT, KG_ALT)},  {58, K(KT_SPEC, 7)},     {69, K(KT_SPEC, 8)},
    {70, K(KT_SPEC, 9)},     {71, K(KT_PAD, 7)},       {72, K(KT_PAD, 8)},      {73, K(KT_PAD, 9)},
    {74, K(KT_PAD, 11)},     {75, K(KT_PAD, 4)},       {76, K(KT_PAD, 5)},      {77, K(KT_PAD, 6)},
    {78, K(KT_PAD, 10)},     {79, K(KT_PAD, 1)},       {80, K(KT_PAD, 2)},      {81, K(KT_PAD, 3)},
    {82, K(KT_PAD, 0)},      {83, K(KT_PAD, 16)},      {96, K(KT_PAD, 14)},     {97, K(KT_SHIFT, KG_CTRL)},
    {98, K(KT_PAD, 13)},     {100, K(KT_SHIFT, KG_ALTGR)}, {102, K(KT_FN, 20)}, {103, K(KT_CUR, 3)},
    {104, K(KT_FN, 24)},     {105, K(KT_CUR, 1)},      {106, K(KT_CUR, 2)},     {107, K(KT_FN, 23)},
    {108, K(KT_CUR, 0)},     {109, K(KT_FN, 25)},      {110, K(KT_FN, 21)},     {111, K(KT_FN, 22)},
};

// F1..F10 are key codes 59..68, F11 and F12 are 87 and 88.
constexpr u8 function_key_code(unsigned int n) { return n < 10 ? (u8)(59 + n) : (u8)(87 + n - 10); }

// Shift+control has no layer of its own, as its map is built from the control layer.
enum class layer { plain, shift, altgr, control, alt, control_alt };

// Wrapping the array lets a constexpr function return it by value.
struct keymap {
  u16 e[NR_KEYS];
};

// Later steps overwrite earlier ones: holes, fixed keys, printable keys, function keys, then the
// exceptions of the layer. Moving an exception up would lose it.
constexpr keymap build(layer l) {
  keymap m{};
  for (auto &e : m.e) e = K_HOLE;
  for (const auto &f : fixed_keys) m.e[f.code] = f.sym;
  for (const auto &p : printable_keys) {
    // Letters get the type KT_LETTER, by which key_code knows the keys that Caps Lock affects.
    // Digits and punctuation are KT_LATIN and ignore it.
    bool letter = p.plain >= 'a' && p.plain <= 'z';
    unsigned char c = (unsigned char)(l == layer::shift ? p.shifted : p.plain);
    u16 sym = (u16)(letter ? K(KT_LETTER, c) : K(KT_LATIN, c));
    if (l == layer::control || l == layer::control_alt) {
      // Keeps the low five bits: 'c' is 0x63 and gives 0x03. Other keys keep their plain character
      // here until the table for the control layer below replaces some of them.
      if (letter) sym = (u16)K(KT_LATIN, c & 0x1f);
      if (l == layer::control_alt) sym = (u16)K(KT_META, KVAL(sym));
    } else if (l == layer::alt) {
      // k_meta later turns this into ESC and the character, or sets its top bit, as the VT's meta
      // mode says.
      sym = (u16)K(KT_META, c);
    }
    m.e[p.code] = sym;
  }
  for (unsigned int n = 0; n < 12; n++) {
    u16 sym = (u16)K(KT_FN, n);
    // Shift+F1 to F10 use function strings 10 to 19; F11 and F12 have no shifted string and become
    // holes.
    if (l == layer::shift) sym = n < 10 ? (u16)K(KT_FN, n + 10) : (u16)K_HOLE;
    // F1 asks for console 0 and F12 for console 11, in place of the function strings.
    if (l == layer::alt || l == layer::control_alt) sym = (u16)K(KT_CONS, n);
    m.e[function_key_code(n)] = sym;
  }
  // Replaces the function strings that fixed_keys gave these two keys.
  if (l == layer::shift) {
    m.e[104] = (u16)K(KT_SPEC, 11);  // scroll back
    m.e[109] = (u16)K(KT_SPEC, 10);  // scroll forward
  }
  if (l == layer::control) {
    // Control codes for keys that are not letters: key 3 ('2') gives NUL and key 26 ('[') gives
    // ESC. Key 14 sends 0x08 here instead of 0x7f. The control+alt layer does not get these.
    const fixed_key ctl[] = {{3, K(KT_LATIN, 0)},     {7, K(KT_LATIN, 0x1e)},  {12, K(KT_LATIN, 0x1f)},
                             {14, K(KT_LATIN, 0x08)}, {26, K(KT_LATIN, 0x1b)}, {27, K(KT_LATIN, 0x1d)},
                             {43, K(KT_LATIN, 0x1c)}, {57, K(KT_LATIN, 0)}};
    for (const auto &f : ctl) m.e[f.code] = f.sym;
  }
  if (l == layer::alt) {
    // Entry d is the keypad key that bears the digit d. With Alt held, 6 and 5 reach k_ascii,
    // which builds 65, and releasing Alt sends the character.
    const u8 pad_digit_keys[10] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
    for (unsigned int d = 0; d < 10; d++) m.e[pad_digit_keys[d]] = (u16)K(KT_ASCII, d);
    m.e[105] = (u16)K(KT_SPEC, 16);  // previous console
    m.e[106] = (u16)K(KT_SPEC, 17);  // next console
  }
  if (l == layer::control_alt) {
    m.e[111] = (u16)K(KT_SPEC, 12);  // control-alt-delete
    m.e[83] = (u16)K(KT_SPEC, 12);
  }
  return m;
}

// The maps are writable because vt_do_kdskbent stores through key_maps. They are static memory,
// and entry 0 stays K_HOLE, not K_FREEABLE, which keeps that function from passing them to kfree.
keymap plain_map = build(layer::plain);
keymap shift_map = build(layer::shift);
keymap altgr_map = build(layer::altgr);
keymap ctrl_map = build(layer::control);
// Same contents as ctrl_map but an array of its own, so that a change to one leaves the other
// alone.
keymap shift_ctrl_map = build(layer::control);
keymap alt_map = build(layer::alt);
keymap ctrl_alt_map = build(layer::control_alt);

// Function strings 0..29 (each starts with ESC); the rest are empty.
constexpr const char *default_function_strings[] = {
    "[[A", "[[B", "[[C", "[[D", "[[E", "[17~", "[18~", "[19~", "[20~", "[21~", "[23~", "[24~", "[25~", "[26~", "[28~",
    "[29~", "[31~", "[32~", "[33~", "[34~", "[1~", "[2~", "[3~", "[4~", "[5~", "[6~", "[M", "", "", "[P",
};

// Accent, base and result: the Latin-1 compositions.
struct accent_group {
  char accent;
  const char *bases;
  // results[i] belongs to bases[i]. The loop that fills the table stops at the NUL of bases, so
  // results must be at least as long: for '^' and 'a' both are at index 5, giving 0xe2.
  const u8 *results;
};
constexpr u8 grave_r[] = {0xc0, 0xc8, 0xcc, 0xd2, 0xd9, 0xe0, 0xe8, 0xec, 0xf2, 0xf9};
constexpr u8 acute_r[] = {0xc1, 0xc9, 0xcd, 0xd3, 0xda, 0xdd, 0xe1, 0xe9, 0xed, 0xf3, 0xfa, 0xfd};
constexpr u8 circ_r[] = {0xc2, 0xca, 0xce, 0xd4, 0xdb, 0xe2, 0xea, 0xee, 0xf4, 0xfb};
constexpr u8 tilde_r[] = {0xc3, 0xd1, 0xd5, 0xe3, 0xf1, 0xf5};
// One entry shorter than the acute set, as Latin-1 has a small y with diaeresis but no capital
// one.
constexpr u8 diaer_r[] = {0xc4, 0xcb, 0xcf, 0xd6, 0xdc, 0xe4, 0xeb, 0xef, 0xf6, 0xfc, 0xff};
constexpr u8 comma_r[] = {0xc7, 0xe7};
constexpr u8 ring_r[] = {0xc5, 0xe5};
constexpr u8 slash_r[] = {0xd8, 0xf8};
constexpr u8 s_r[] = {0xdf};
constexpr u8 a_r[] = {0xc6, 0xe6};
constexpr u8 minus_r[] = {0xd0, 0xf0, 0xf7};
constexpr u8 thorn_r[] = {0xde, 0xfe};
constexpr u8 x_r[] = {0xd7};
constexpr u8 bang_r[] = {0xa1};
constexpr u8 quest_r[] = {0xbf};
constexpr u8 c_r[] = {0xa9, 0xa2};
constexpr accent_group accent_groups[] = {
    {'`', "AEIOUaeiou", grave_r},  {'\'', "AEIOUYaeiouy", acute_r}, {'^', "AEIOUaeiou", circ_r},
    {'~', "ANOano", tilde_r},      {'"', "AEIOUaeiouy", diaer_r},   {',', "Cc", comma_r},
    {'o', "Aa", ring_r},           {'/', "Oo", slash_r},            {'s', "s", s_r},
    {'a', "Ee", a_r},              {'-', "Dd:", minus_r},           {'t', "Hh", thorn_r},
    {'x', "x", x_r},               {'!', "!", bang_r},              {'?', "?", quest_r},
    {'c', "o|", c_r},
};

}  // namespace

char function_buffer_builtin[256];  // the size the keyboard assumes

// The index into key_maps is the mask of held modifiers: 1 shift, 2 AltGr, 4 control, 8 alt, so 12
// is control+alt. The other slots stay null, and key_code treats them as unbound.
void keyboard_default_tables(void) {
  for (auto &m : key_maps) m = nullptr;
  key_maps[0] = plain_map.e;
  key_maps[1] = shift_map.e;
  key_maps[2] = altgr_map.e;
  key_maps[4] = ctrl_map.e;
  key_maps[5] = shift_ctrl_map.e;
  key_maps[8] = alt_map.e;
  key_maps[12] = ctrl_alt_map.e;
  // Must agree with the number of slots filled above, since vt_do_kdskbent counts up and down from
  // here.
  keymap_count = 7;

  // The strings packed in index order, each with its NUL; empty ones are none.
  char *p = function_buffer_builtin;
  // Index 0 is stored as ESC [ [ A NUL, five bytes. The strings here take 153 of the 256 bytes,
  // and vt_do_kdskbsent relies on the index order and on there being no gaps.
  for (unsigned int i = 0; i < MAX_FUNC_STRINGS; i++) {
    function_strings[i] = nullptr;
    if (i >= ARRAY_SIZE(default_function_strings) || !default_function_strings[i][0]) continue;
    function_strings[i] = p;
    *p++ = 0x1b;
    unsigned int n = (unsigned int)strlen(default_function_strings[i]);
    memcpy(p, default_function_strings[i], n + 1);
    p += n + 1;
  }

  // The groups unfold into 68 single triples. The results are Latin-1 codes, which are equal to
  // the Unicode code points.
  accent_count = 0;
  for (const auto &g : accent_groups)
    for (unsigned int i = 0; g.bases[i]; i++)
      accent_table[accent_count++] = {(u32)(unsigned char)g.accent, (u32)(unsigned char)g.bases[i], g.results[i]};
}
