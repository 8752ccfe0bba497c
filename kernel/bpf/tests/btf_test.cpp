// Type descriptions: the header, string and per-record checks, reference
// resolution with its loop and depth limits, and the loaded objects (load
// command, ids, descriptors, information record, type queries), on blobs
// built here, on the blob clang writes for a small BPF object and on the
// blob pahole writes from an i386 object's DWARF; the value printer and the
// map element views built on it.
#include "nolvo/bpf_map.h"
#include "nolvo/bpf_verifier.h"
#include "nolvo/btf.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/fdtable.h"
#include "nolvo/file.h"
#include "nolvo/filter.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/mm_util.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/sprintf.h"
#include "nolvo/string.h"
#include "nolvo/task_work.h"
#include "nolvo/workqueue.h"
#include "../bpf_array.h"
#include "nolvo/bpf_prog.h"
#include "btf_fixture.h"
#include "pahole_btf_fixture.h"

namespace {

// User address at which the tests that need user memory map their window. An offset into the
// window becomes a user address through win.user() and an object the test can read or write
// directly through win.obj().
constexpr unsigned long WIN = 0x41000000UL;
// The window is 32 KiB. The log takes the upper half, bytes 16384 to 32767, so LOG_OFF plus
// LOG_BYTES must not pass WIN_PAGES * 4096. The lower pages carry attributes, information records
// and blobs.
constexpr u32 WIN_PAGES = 8, LOG_OFF = 4 * 4096, LOG_BYTES = 4 * 4096;

// Kind numbers run from INT = 1 to DATASEC = 15 and go into bits 24 and up of a record's info
// word. Their order is the encoding: a name put in the middle would renumber the kinds behind it.
enum : u32 { INT = 1, PTR, ARRAY, STRUCT, UNION, ENUM, FWD, TYPEDEF, VOLATILE, CONST, RESTRICT, FUNC, PROTO, VAR,
             DATASEC };

// A blob under construction: type words, strings and header overrides.
struct blob {
  // A blob must fit in 512 type words and 1024 string bytes, since appending does not check for
  // room. The case with 33 nested structs needs 33 * 6 + 4 = 202 words.
  u32 w[512];
  u32 nw = 0;
  char s[1024];
  // Starts at 1 because byte 0 is the NUL of the empty string: a record with name offset 0 is
  // anonymous.
  u32 ns = 1;
  // 24 is the size of the known header. A larger value makes build() leave zero bytes between the
  // header fields and the sections.
  u32 hdr_len = 24;
  bool strings_first = false;
  constexpr blob() : w{}, s{} {}
  // Empty again, for reuse in place.
  blob &clear() {
    // Resetting the counters is enough: build() copies nw words and ns bytes, so older contents
    // beyond them do not reach the output.
    nw = 0;
    ns = 1;
    s[0] = 0;
    hdr_len = 24;
    strings_first = false;
    return *this;
  }
  // Appends the text with its NUL and returns the offset at which it starts, ready to serve as a
  // name field. Equal names are not merged, so a name used twice in a record list is either stored
  // twice or its offset is kept in a variable.
  u32 str(const char *x) {
    u32 off = ns, n = (u32)strlen(x) + 1;
    memcpy(s + ns, x, n);
    ns += n;
    return off;
  }
  // Appends the three words every record begins with: name offset, info, and a size or a type id
  // depending on the kind. Ids are not stored but follow from the order of calls: the first record
  // is 1, the second 2, and 0 stands for void. With kflag set, bit 31 of info is set as well.
  blob &type(u32 name, u32 kind, u32 vlen, u32 size_or_type, bool kflag = false) {
    w[nw++] = name;
    w[nw++] = kind << 24 | vlen | (kflag ? 0x80000000u : 0);
    w[nw++] = size_or_type;
    return *this;
  }
  // Appends one raw word behind the last record. The caller supplies what the kind needs: one word
  // for INT and VAR, pairs for enum values and prototype arguments, triples for members, arrays
  // and section entries. A wrong count shifts the start of the next record.
  blob &word(u32 x) {
    w[nw++] = x;
    return *this;
  }
  // The trailing word reads, from the top, encoding 1 (signed), bit offset 0 and 32 bits, which
  // fills the 4 bytes given as the size.
  blob &i32(const char *name = "int") { return type(str(name), INT, 0, 4).word(1u << 24 | 32); }
  // The blob's bytes in `out`; the length.
  u32 build(u8 *out) const {
    // Section offsets count from the end of the header, not from the start of the blob. A lone
    // i32() gives 16 bytes of types and 5 of strings ("\0int\0"), so str_off is 16 and the whole
    // blob is 24 + 16 + 5 = 45 bytes.
    btf_header h = {BTF_MAGIC, 1, 0, hdr_len, 0, nw * 4, 0, ns};
    if (strings_first)
      h.type_off = ns;
    else
      h.str_off = nw * 4;
    // Zeroing hdr_len bytes first gives a longer header its zero tail. The copy then stops at 24
    // bytes, the size of `h`, or earlier for a shorter header.
    memset(out, 0, hdr_len);
    memcpy(out, &h, hdr_len < 24 ? hdr_len : 24);
    u8 *p = out + hdr_len;
    memcpy(p + h.type_off, w, nw * 4);
    memcpy(p + h.str_off, s, ns);
    return hdr_len + nw * 4 + ns;
  }
};

// Outcome of one parse. `log` points into the test's window and not at a copy, so it has to be
// read before the next parse() overwrites it.
struct result {
  int err;
  char *log;
};

// Checks `len` bytes at `bytes` with a level-1 log in the window.
result parse(const ktest_user_window &win, const u8 *bytes, u32 len, u32 log_bytes = LOG_BYTES) {
  struct verify_log log = {};
  log.level = 1;
  log.size = log_bytes;
  log.user_buf = (char __user *)win.user(LOG_OFF);
  // Clears the whole log area, so that text from an earlier parse cannot satisfy a later search
  // and the log ends in a NUL.
  memset(&win.obj<char>(LOG_OFF), 0, LOG_BYTES);
  // The parser gets its own heap copy, which leaves the fixtures and `buf` untouched. One byte is
  // allocated for a length of 0, which the cut loops do pass.
  void *data = kvmalloc(len ? len : 1, GFP_KERNEL);
  if (!data) return {-ENOMEM, nullptr};
  memcpy(data, bytes, len);
  // The copy goes over to btf_parse() here: parse() does not free `data` itself on success or on
  // failure.
  struct btf *btf = btf_parse(data, len, &log);
  int err = IS_ERR(btf) ? (int)PTR_ERR(btf) : 0;
  // Only the verdict and the log are wanted, so an accepted description is released at once. Tests
  // that query one call btf_parse() themselves.
  if (!err) btf_free(btf);
  return {err, &win.obj<char>(LOG_OFF)};
}

// Shared output area for built blobs and for the altered fixture copies, which is why the fixture
// tests assert that their blob fits in 8192 bytes.
u8 buf[8192];
// Blobs are 3 KiB each: the header checks build theirs one after another in
// this one, off the kernel stack.
blob scratch;

// One row of the record table: `make` fills an empty blob, and `want` is the error expected from
// parsing it, 0 for acceptance. The makers capture nothing, so they convert to plain function
// pointers and the table can be constant.
struct blob_case {
  const char *name;
  void (*make)(blob &b);
  int want;
  const char *line;  // a text the log must hold, or null
};

// Records whose own fields are wrong, and the layouts and names around them.
const blob_case meta_cases[] = {
    {"hdr_len 32, zero tail", [](blob &b) { b.hdr_len = 32; b.i32(); }, 0, "hdr_len: 32"},
    {"one-NUL strings", [](blob &b) { b.type(0, INT, 0, 4).word(32); }, 0, nullptr},
    {"strings first", [](blob &b) { b.strings_first = true; b.i32(); }, -EINVAL, "String section is not at the end"},
    {"typedef without name", [](blob &b) { b.i32().type(0, TYPEDEF, 0, 1); }, -EINVAL, "[2] TYPEDEF (anon) type_id=1 Invalid name"},
    {"pointer with name", [](blob &b) { b.i32().type(b.str("p"), PTR, 0, 1); }, -EINVAL, "[2] PTR p type_id=1 Invalid name"},
    {"int 64 bits in 4 bytes", [](blob &b) { b.type(b.str("x"), INT, 0, 4).word(64); }, -EINVAL,
     "[1] INT x size=4 bits_offset=0 nr_bits=64 encoding=(none) nr_bits exceeds type_size"},
    {"int encoding 3", [](blob &b) { b.type(b.str("x"), INT, 0, 4).word(3u << 24 | 32); }, -ENOTSUPP,
     "Unsupported encoding"},
    {"int over 128 bits", [](blob &b) { b.type(0, INT, 0, 32).word(8u << 16 | 128); }, -EINVAL, "nr_bits exceeds 128"},
    {"int reserved bits", [](blob &b) { b.type(0, INT, 0, 4).word(0x10000020); }, -EINVAL,
     "[1] INT (anon) Invalid int_data:10000020"},
    {"union member at bit 8", [](blob &b) { b.i32().type(b.str("u"), UNION, 2, 4).word(0).word(1).word(0).word(0).word(1).word(8); },
     -EINVAL, "\t(anon) type_id=1 bits_offset=8 Invalid member bits_offset"},
    {"members 0, 32, 32", [](blob &b) {
       // Two members may share an offset: offsets must not decrease, but they need not grow. The
       // last int covers bits 32 to 63 and just fits the 8-byte struct. The next row, with 32
       // before 0, is refused.
       b.i32().type(b.str("s"), STRUCT, 3, 8).word(0).word(1).word(0).word(0).word(1).word(32).word(0).word(1).word(32);
     }, 0, nullptr},
    {"members 32, 0", [](blob &b) { b.i32().type(b.str("s"), STRUCT, 2, 8).word(0).word(1).word(32).word(0).word(1).word(0); },
     -EINVAL, "Invalid member bits_offset"},
    {"enum of size 3", [](blob &b) { b.type(b.str("e"), ENUM, 0, 3); }, -EINVAL, "[1] ENUM e size=3 vlen=0 Unexpected size"},
    {"enum without values", [](blob &b) { b.type(b.str("e"), ENUM, 0, 4); }, 0, nullptr},
    {"enum values logged", [](blob &b) { u32 n = b.str("A"); b.type(b.str("e"), ENUM, 1, 4).word(n).word((u32)-5); }, 0,
     "\tA val=-5"},
    {"var named .a.b", [](blob &b) { b.i32().type(b.str(".a.b"), VAR, 0, 1).word(0); }, 0, nullptr},
    {"struct named a.b", [](blob &b) { b.type(b.str("a.b"), STRUCT, 0, 0); }, -EINVAL, "Invalid name"},
    {"datasec overlap", [](blob &b) {
       // Ids here are int 1, a 2, c 3 and the section 4. A section entry is a triple of variable
       // id, offset and size.
       b.i32().type(b.str("a"), VAR, 0, 1).word(0).type(b.str("c"), VAR, 0, 1).word(0);
       // The first entry covers bytes 0 to 3 and the second starts at 2, inside it. The log line
       // names variable 3, the entry at fault.
       b.type(b.str(".data"), DATASEC, 2, 8).word(2).word(0).word(4).word(3).word(2).word(4);
     }, -EINVAL, "\t type_id=3 offset=2 size=4 Invalid offset"},
    {"datasec past its end", [](blob &b) {
       // Offset 6 plus size 4 ends at 10, past the 8 bytes of the section, although the offset
       // alone lies inside it.
       b.i32().type(b.str("a"), VAR, 0, 1).word(0).type(b.str(".data"), DATASEC, 1, 8).word(2).word(6).word(4);
     }, -EINVAL, "Invalid offset+size"},
    {"datasec entries fit", [](blob &b) {
       b.i32().type(b.str("a"), VAR, 0, 1).word(0).type(b.str("c"), VAR, 0, 1).word(0);
       // The accepted counterpart: the first entry ends at 4, where the second starts, and the
       // second ends at 8, exactly the section size.
       b.type(b.str(".data"), DATASEC, 2, 8).word(2).word(0).word(4).word(3).word(4).word(4);
     }, 0, nullptr},
    {"name of 128", [](blob &b) {
       // 128 characters is the longest accepted name; the NUL comes on top, hence 129 bytes. The
       // row after this one goes one character further and is refused.
       char n[129];
       memset(n, 'a', 128);
       n[128] = 0;
       b.type(b.str(n), STRUCT, 0, 0);
     }, 0, nullptr},
    {"name of 129", [](blob &b) {
       char n[130];
       memset(n, 'a', 129);
       n[129] = 0;
       b.type(b.str(n), STRUCT, 0, 0);
     }, -EINVAL, "Invalid name"},
    {"name starting with a digit", [](blob &b) { b.type(b.str("9a"), STRUCT, 0, 0); }, -EINVAL, "Invalid name"},
    {"func linkage 2", [](blob &b) { b.type(0, PROTO, 0, 0).type(b.str("f"), FUNC, 2, 1); }, -EINVAL,
     "[2] FUNC f type_id=1 Invalid func linkage"},
    {"reserved info bits", [](blob &b) { b.i32().w[1] |= 1u << 20; }, -EINVAL, "[1] Invalid btf_info:1100000"},
    {"kind 0", [](blob &b) { b.type(0, 0, 0, 0); }, -EINVAL, "[1] Invalid kind:0"},
    {"name offset past strings", [](blob &b) { b.type(500, STRUCT, 0, 0); }, -EINVAL, "[1] Invalid name_offset:500"},
    {"last record cut short", [](blob &b) { b.i32().word(0).word(0); }, -EINVAL, "[2] meta_left:8 meta_needed:12"},
    {"struct tail cut short", [](blob &b) { b.i32().type(0, STRUCT, 2, 8).word(0).word(1).word(0); }, -EINVAL,
     "[2] STRUCT (anon) meta_left:12 meta_needed:24"},
    // References between records.
    {"struct holding a pointer to itself", [](blob &b) {
       // The struct is record 1 and its member is the pointer, record 2, which points back to 1.
       // The cycle is allowed because a pointer's size does not depend on its target. The typedef
       // loops below have no such break.
       b.type(b.str("A"), STRUCT, 1, 4).word(0).word(2).word(0).type(0, PTR, 0, 1);
     }, 0, nullptr},
    {"typedef naming itself", [](blob &b) { b.type(b.str("t"), TYPEDEF, 0, 1); }, -EEXIST, "[1] TYPEDEF t type_id=1 Loop detected"},
    {"two typedefs naming each other", [](blob &b) { b.type(b.str("t"), TYPEDEF, 0, 2).type(b.str("u"), TYPEDEF, 0, 1); },
     -EEXIST, "Loop detected"},
    {"33 nested structs, outermost first", [](blob &b) {
       // Struct i holds struct i + 1, and the int at the end gets id 34. Resolving record 1 has to
       // go down through records not yet resolved, which passes the limit of 32.
       for (u32 i = 1; i <= 33; i++) b.type(0, STRUCT, 1, 4).word(0).word(i + 1).word(0);
       b.i32();
     }, -E2BIG, "[1] STRUCT (anon) size=4 vlen=1 Exceeded max resolving depth:32"},
    {"33 nested structs, innermost first", [](blob &b) {
       b.i32();
       // The same nesting in the opposite order: struct i holds struct i - 1, which has been
       // resolved by the time i is reached. The limit therefore applies to pending references, not
       // to how deeply the types nest.
       for (u32 i = 2; i <= 34; i++) b.type(0, STRUCT, 1, 4).word(0).word(i - 1).word(0);
     }, 0, nullptr},
    {"pointers to fwd, void and prototype", [](blob &b) {
       // Pointers 2, 3 and 5 refer to the forward declaration, to void and to the prototype. None
       // of these has a size, which is allowed behind a pointer but not for a variable, as the
       // next row shows.
       b.type(b.str("f"), FWD, 0, 0).type(0, PTR, 0, 1).type(0, PTR, 0, 0).type(0, PROTO, 0, 0).type(0, PTR, 0, 4);
     }, 0, nullptr},
    {"var of a fwd", [](blob &b) { b.type(b.str("f"), FWD, 0, 0).type(b.str("v"), VAR, 0, 1).word(0); }, -EINVAL,
     "[2] VAR v type_id=1 linkage=0 Invalid type_id"},
    {"array of 0", [](blob &b) { b.i32().type(0, ARRAY, 0, 0).word(1).word(1).word(0); }, 0, nullptr},
    {"array past 4 GiB", [](blob &b) { b.i32().type(0, ARRAY, 0, 0).word(1).word(1).word(0x40000001); }, -EINVAL,
     "Array size overflows U32_MAX"},
    {"array indexed by 3 bytes", [](blob &b) {
       // The element type, int, is fine. The index type is record 2, a 24-bit integer in 3 bytes,
       // and that is what gets refused.
       b.i32().type(b.str("i3"), INT, 0, 3).word(24).type(0, ARRAY, 0, 0).word(1).word(2).word(4);
     }, -EINVAL, "Invalid index"},
    {"member past the struct end", [](blob &b) { b.i32().type(b.str("s"), STRUCT, 1, 8).word(0).word(1).word(48); },
     -EINVAL, "\t(anon) type_id=1 bits_offset=48 Member exceeds struct_size"},
    {"kflag bitfield 3 at bit 5", [](blob &b) {
       // With kflag set, a member's last word holds the bit-field width in its top 8 bits and the
       // bit offset in the lower 24. Here 3 bits start at bit 5 and end before bit 8, well inside
       // the int.
       b.i32().type(b.str("s"), STRUCT, 1, 4, true).word(0).word(1).word(3u << 24 | 5);
     }, 0, nullptr},
    {"kflag bitfield wider than int", [](blob &b) {
       // The struct has 64 bits, so 33 bits would fit in it. The refusal comes from the member's
       // type, an int with 32.
       b.i32().type(b.str("s"), STRUCT, 1, 8, true).word(0).word(1).word(33u << 24);
     }, -EINVAL, "\t(anon) type_id=1 bitfield_size=33 bits_offset=0 Invalid member bitfield_size"},
    {"vararg with a name", [](blob &b) { u32 n = b.str("x"); b.i32().type(0, PROTO, 2, 1).word(n).word(1).word(n).word(0); },
     -EINVAL, "Invalid arg#2"},
    {"vararg", [](blob &b) { u32 n = b.str("x"); b.i32().type(0, PROTO, 2, 1).word(n).word(1).word(0).word(0); }, 0,
     "[2] FUNC_PROTO (anon) return=1 args=(1 x, vararg)"},
    {"void in the middle", [](blob &b) {
       u32 n = b.str("x");
       // Arguments are pairs of name and type. A void type is accepted as the last pair, where it
       // marks varargs; here it is the second of three.
       b.i32().type(0, PROTO, 3, 1).word(n).word(1).word(n).word(0).word(n).word(1);
     }, -EINVAL, "Invalid arg#2"},
    {"func with an unnamed argument", [](blob &b) {
       // The log blames record 3: the prototype may leave its argument unnamed, but a function
       // that uses the prototype may not.
       b.i32().type(0, PROTO, 1, 1).word(0).word(1).type(b.str("f"), FUNC, 1, 2);
     }, -EINVAL, "[3] FUNC f type_id=2 Invalid arg#1"},
    {"func of a non-prototype", [](blob &b) { b.i32().type(b.str("f"), FUNC, 0, 1); }, -EINVAL, "Invalid type_id"},
    {"member of fwd type", [](blob &b) { b.type(b.str("f"), FWD, 0, 0).type(b.str("s"), STRUCT, 1, 4).word(0).word(1).word(0); },
     -EINVAL, "Invalid member"},
    // A member offset near the top of the word: rounding up must not wrap.
    {"member offset at the top", [](blob &b) { b.i32().type(b.str("s"), STRUCT, 1, 4).word(0).word(1).word(0xfffffff9); },
     -EINVAL, "\t(anon) type_id=1 bits_offset=4294967289 Member bits_offset exceeds its struct size"},
    // Entry ends that wrap past 4 GiB: the sum of the sizes catches them.
    {"datasec sizes past its size", [](blob &b) {
       b.i32().type(b.str("a"), VAR, 0, 1).word(0).type(b.str("c"), VAR, 0, 1).word(0);
       // The first entry ends at 0x80000000 + 0x80000000, which is 0 in 32 bits, so the second
       // entry at offset 0 does not appear to overlap it. The two sizes add up to 0x100000000,
       // more than the section's 0xf0000000.
       b.type(b.str(".data"), DATASEC, 2, 0xf0000000).word(2).word(0x80000000).word(0x80000000);
       b.word(3).word(0).word(0x80000000);
     }, -EINVAL, "[4] DATASEC .data size=4026531840 vlen=2 Invalid btf_info size"},
    // Sections placed before their variables: each entry is still checked
    // against its variable's resolved size, whatever the earlier entries were.
    {"datasec first, entry smaller than its var", [](blob &b) {
       // The section is record 2 and refers forward to variable 3. Its entry gives 2 bytes to a
       // 4-byte int.
       b.i32().type(b.str(".data"), DATASEC, 1, 8).word(3).word(0).word(2);
       b.type(b.str("a"), VAR, 0, 1).word(0);
     }, -EINVAL, "\t type_id=3 offset=0 size=2 Invalid size"},
    {"datasec first, array var after a pointer var", [](blob &b) {
       // Entries of 4 bytes each for variables 3 and 4. The first fits its pointer; the second
       // stands for an array of 100 ints, 400 bytes. A size carried over from the pointer would
       // let it pass.
       b.i32().type(b.str(".data"), DATASEC, 2, 8).word(3).word(0).word(4).word(4).word(4).word(4);
       b.type(b.str("a"), VAR, 0, 5).word(0).type(b.str("c"), VAR, 0, 6).word(0);
       b.type(0, PTR, 0, 1).type(0, ARRAY, 0, 0).word(1).word(1).word(100);
     }, -EINVAL, "\t type_id=4 offset=4 size=4 Invalid size"},
    {"datasec first, typedef var after a struct var", [](blob &b) {
       b.i32().type(b.str(".data"), DATASEC, 2, 8).word(3).word(0).word(4).word(4).word(4).word(4);
       b.type(b.str("a"), VAR, 0, 5).word(0).type(b.str("c"), VAR, 0, 6).word(0);
       // Both variables really take 4 bytes, one through a struct and one through a typedef of
       // int, so this section must load. It guards against refusing good entries when the
       // variables come later.
       b.type(b.str("s"), STRUCT, 1, 4).word(0).word(1).word(0).type(b.str("t"), TYPEDEF, 0, 1);
     }, 0, nullptr},
};

// Plain substring search, trying `want` at each position before the NUL of `text`. An empty log
// therefore contains nothing.
bool contains(const char *text, const char *want) {
  size_t n = strlen(want);
  for (const char *p = text; *p; p++)
    if (!memcmp(p, want, n)) return true;
  return false;
}

void record_checks(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  for (const auto &c : meta_cases) {
    // A fresh blob for each row, so record ids start again at 1 and a row does not depend on the
    // ones before it.
    blob b;
    c.make(b);
    u32 len = b.build(buf);
    result r = parse(win, buf, len);
    // The error and the log text are tested separately, so a row that is refused for another
    // reason than the intended one still fails.
    if (r.err != c.want) KT_FAIL(t, "%s: %d, want %d; log:\n%s", c.name, r.err, c.want, r.log);
    if (c.line && !contains(r.log, c.line)) KT_FAIL(t, "%s: no \"%s\" in:\n%s", c.name, c.line, r.log);
  }
}

// Header and section layout, on the built blob with its bytes changed.
void header_checks(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  // Each row damages a good blob in one place. Header fields lie at these offsets: magic 0,
  // version 2, flags 3, hdr_len 4, type_off 8, type_len 12, str_off 16, str_len 20.
  struct hcase {
    const char *name;
    u32 off, value, width;  // a field written over the header (width 0: none)
    s32 len_delta;          // bytes taken off (negative) or added (zeros)
    int want;
    const char *line;
  } cases[] = {
      {"seven bytes", 0, 0, 0, -1000, -EINVAL, "hdr_len not found"},
      {"hdr_len past the data", 4, 4096, 4, 0, -EINVAL, "btf_header not found"},
      {"bad magic", 0, 0xeb9e, 2, 0, -EINVAL, "Invalid magic"},
      {"version 2", 2, 2, 1, 0, -ENOTSUPP, "Unsupported version"},
      {"flags 1", 3, 1, 1, 0, -ENOTSUPP, "Unsupported flags"},
      {"str_off past the data", 16, 4000, 4, 0, -EINVAL, "Invalid section offset"},
      {"gap before strings", 16, 32, 4, 4, -EINVAL, "Unsupported section found"},
      {"overlapping sections", 16, 8, 4, 0, -EINVAL, "Section overlap found"},
      {"bytes after the strings", 0, 0, 0, 4, -EINVAL, "Unsupported section found"},
      {"string section too long", 20, 400, 4, 0, -EINVAL, "Total section length too long"},
  };
  for (const auto &c : cases) {
    blob &b = scratch.clear();
    // The base blob has 28 bytes of types (16 for the int, 12 for the pointer) and 5 of strings,
    // so its true str_off is 28. The table builds on that: str_off 32 leaves a gap of 4, and
    // str_off 8 lands inside the types.
    b.i32().type(0, PTR, 0, 1);
    u32 len = b.build(buf);
    // A negative delta stands for a fixed length of 7, whatever its amount: hdr_len occupies bytes
    // 4 to 7, so its last byte is cut off.
    if (c.len_delta < 0) len = 7;
    // The added zeros are trailing junk in one row. In the gap row they make room for strings
    // moved 4 bytes up, so the gap is the only thing wrong there.
    if (c.len_delta > 0) {
      memset(buf + len, 0, (u32)c.len_delta);
      len += (u32)c.len_delta;
    }
    // Copies the low bytes of `value`, which come first on this little-endian machine. Width 1
    // changes the version or the flags without touching the field beside it.
    if (c.width) memcpy(buf + c.off, &c.value, c.width);
    result r = parse(win, buf, len);
    if (r.err != c.want) KT_FAIL(t, "%s: %d, want %d; log:\n%s", c.name, r.err, c.want, r.log);
    if (!contains(r.log, c.line)) KT_FAIL(t, "%s: no \"%s\" in:\n%s", c.name, c.line, r.log);
  }
  // hdr_len 32 with a non-zero byte past the known header.
  blob &b = scratch.clear();
  b.hdr_len = 32;
  b.i32();
  u32 len = b.build(buf);
  // Byte 30 lies in the extra header part, bytes 24 to 31. A longer header is accepted while that
  // part is zero, as the first row of the record table shows, and refused otherwise.
  buf[30] = 1;
  KT_EXPECT_EQ(t, parse(win, buf, len).err, -E2BIG);
  // A header and nothing else.
  btf_header h = {BTF_MAGIC, 1, 0, 24, 0, 0, 0, 0};
  result r = parse(win, (const u8 *)&h, 24);
  KT_EXPECT_EQ(t, r.err, -EINVAL);
  KT_EXPECT_TRUE(t, contains(r.log, "No data"));
  // Types empty at offset 2 behind two string bytes, then no types at all.
  struct {
    btf_header h;
    char s[2];
  } odd = {{BTF_MAGIC, 1, 0, 24, 2, 0, 0, 2}, {0, 0}};
  // The length is written as 26, header plus two string bytes, because the struct's own size
  // includes padding up to a multiple of 4.
  r = parse(win, (const u8 *)&odd, 26);
  KT_EXPECT_EQ(t, r.err, -EINVAL);
  KT_EXPECT_TRUE(t, contains(r.log, "Unaligned type_off"));
  // With an aligned type_off the same blob gets one check further and fails for having no types.
  odd.h.type_off = 0;
  r = parse(win, (const u8 *)&odd, 26);
  KT_EXPECT_TRUE(t, contains(r.log, "No type found"));
  // A string section whose last byte is not NUL.
  blob &e = scratch.clear();
  e.i32();
  len = e.build(buf);
  // The last byte of the blob is the NUL that ends "int"; overwriting it leaves the string section
  // unterminated.
  buf[len - 1] = 'x';
  r = parse(win, buf, len);
  KT_EXPECT_EQ(t, r.err, -EINVAL);
  KT_EXPECT_TRUE(t, contains(r.log, "Invalid string section"));
}

// clang's blob loads, answers the type queries, and survives every cut
// and every single-byte change without harm.
void clang_blob(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  u32 len = sizeof(btf_fixture_blob);
  KT_ASSERT_TRUE(t, len <= sizeof(buf));
  // This first pass goes through parse() to have a log. The description queried below is loaded a
  // second time, because parse() frees its own.
  result r = parse(win, btf_fixture_blob, len);
  KT_ASSERT_EQ(t, r.err, 0);
  void *data = kvmalloc(len, GFP_KERNEL);
  memcpy(data, btf_fixture_blob, len);
  struct btf *btf = btf_parse(data, len, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(btf));
  int outer = btf_find_named_type(btf, "outer", BTF_KIND_STRUCT);
  int node = btf_find_named_type(btf, "node", BTF_KIND_STRUCT);
  KT_ASSERT_TRUE(t, outer > 0);
  KT_ASSERT_TRUE(t, node > 0);
  // The lookup matches name and kind together: "outer" exists as a struct, so asking for a union
  // of that name finds nothing.
  KT_EXPECT_EQ(t, btf_find_named_type(btf, "outer", BTF_KIND_UNION), -ENOENT);
  const btf_type *nt = btf_type_at(btf, (u32)node);
  // next (8 bytes on the BPF target), count, two bit-fields, tag[6].
  KT_EXPECT_EQ(t, nt->size_or_type, 24u);
  const btf_member *list = nullptr;
  const btf_type *ot = btf_type_at(btf, (u32)outer);
  // Finds the member by its name and not by its position, so the size checks do not depend on
  // where `list` stands in the struct.
  for (u32 i = 0; i < btf_vlen(ot); i++)
    if (!strcmp(btf_name_of(btf, btf_members(ot)[i].name_off), "list")) list = &btf_members(ot)[i];
  KT_ASSERT_TRUE(t, list != nullptr);
  u32 size = 0, nelems = 0, elem_id = 0;
  const btf_type *elem = nullptr;
  // For an array this returns the array's own record and fills in the total size, the element type
  // with its id, and the element count: 6 nodes of 24 bytes make 144.
  const btf_type *arr = btf_total_size(btf, btf_type_at(btf, list->type), &size, &elem, &elem_id, &nelems, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(arr));
  KT_EXPECT_EQ(t, size, 6 * 24u);
  KT_EXPECT_EQ(t, nelems, 6u);
  KT_EXPECT_TRUE(t, elem == nt);
  KT_EXPECT_EQ(t, elem_id, (u32)node);
  // btf_sized_type() takes the id by address, so it is given a local copy.
  u32 id = list->type, sz = 0;
  KT_EXPECT_TRUE(t, btf_sized_type(btf, &id, &sz) == arr);
  KT_EXPECT_EQ(t, sz, 144u);
  int handler = btf_find_named_type(btf, "handler_t", BTF_KIND_TYPEDEF);
  KT_ASSERT_TRUE(t, handler > 0);
  // Goes from the typedef through the pointer to the function prototype it names; the argument
  // count shows that the right record was reached.
  const btf_type *proto = btf_pointee_func_proto(btf, (u32)handler);
  KT_ASSERT_TRUE(t, proto != nullptr);
  KT_EXPECT_EQ(t, btf_vlen(proto), 2u);
  int locked = btf_find_named_type(btf, "locked", BTF_KIND_STRUCT);
  KT_ASSERT_TRUE(t, locked > 0);
  // The offset is in bytes. A struct without a lock answers -ENOENT, which callers can tell from
  // the errors for a misplaced or repeated lock.
  KT_EXPECT_EQ(t, btf_spin_lock_offset(btf, btf_type_at(btf, (u32)locked)), 4);
  KT_EXPECT_EQ(t, btf_spin_lock_offset(btf, nt), -ENOENT);
  const btf_type *lt = btf_type_at(btf, (u32)locked);
  // The last two arguments are the byte offset and size the member must have. Member 2 starts at
  // 8, behind the lock at 4, so the same question with offset 4 has to fail.
  KT_EXPECT_TRUE(t, btf_member_is_plain_int(btf, lt, &btf_members(lt)[0], 0, 4));
  KT_EXPECT_FALSE(t, btf_member_is_plain_int(btf, lt, &btf_members(lt)[2], 4, 4));
  KT_EXPECT_TRUE(t, btf_member_is_plain_int(btf, lt, &btf_members(lt)[2], 8, 4));
  KT_EXPECT_TRUE(t, btf_find_named_type(btf, "run", BTF_KIND_FUNC) > 0);
  btf_free(btf);
  // Every cut and every inverted byte: an answer, never a crash.
  u32 accepted = 0;
  // Every length from 0 to len - 1 must be refused. Counting the acceptances gives one check at
  // the end in place of one per cut.
  for (u32 n = 0; n < len; n++)
    if (!parse(win, btf_fixture_blob, n).err) accepted++;
  KT_EXPECT_EQ(t, accepted, 0u);
  for (u32 i = 0; i < len; i++) {
    // The fixture is copied again for each round, so exactly one byte differs from the good blob.
    memcpy(buf, btf_fixture_blob, len);
    buf[i] ^= 0xff;
    int err = parse(win, buf, len).err;
    // Some changes leave a valid blob, so both 0 and a negative error are fine. A positive value
    // would be neither, and getting through the loop at all is the main check.
    if (err > 0) KT_FAIL(t, "byte %u: %d", i, err);
  }
}

// pahole's blob from the DWARF of an i386 object loads and answers with the
// i386 layout; its values print; no cut loads, no changed byte crashes.
void pahole_blob(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  u32 len = sizeof(pahole_btf_fixture_blob);
  // The changed copies are made in `buf`, so the fixture has to fit in it.
  KT_ASSERT_TRUE(t, len <= sizeof(buf));
  result r = parse(win, pahole_btf_fixture_blob, len);
  // The failure is reported with its log before the assertion below ends the test.
  if (r.err) KT_FAIL(t, "pahole's blob: %d, log: %s", r.err, r.log);
  KT_ASSERT_EQ(t, r.err, 0);
  void *data = kvmalloc(len, GFP_KERNEL);
  KT_ASSERT_TRUE(t, data != nullptr);
  memcpy(data, pahole_btf_fixture_blob, len);
  struct btf *btf = btf_parse(data, len, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(btf));
  int node = btf_find_named_type(btf, "node", BTF_KIND_STRUCT);
  int outer = btf_find_named_type(btf, "outer", BTF_KIND_STRUCT);
  int colour = btf_find_named_type(btf, "colour", BTF_KIND_ENUM);
  KT_ASSERT_TRUE(t, node > 0 && outer > 0 && colour > 0);
  // A 4-byte pointer, count, the bit field's int with the tag after it.
  KT_EXPECT_EQ(t, btf_type_at(btf, (u32)node)->size_or_type, 16u);
  // Holds the id for btf_sized_type(), which takes it by address; `size` receives the byte size of
  // the struct.
  u32 id = (u32)outer, size = 0;
  KT_EXPECT_TRUE(t, btf_sized_type(btf, &id, &size) != nullptr);
  KT_EXPECT_EQ(t, size, 32u);
  KT_EXPECT_TRUE(t, btf_find_named_type(btf, "colour_t", BTF_KIND_TYPEDEF) > 0);
  char out[64] = {};
  struct seq_file m = {};
  m.buf = out;
  // One byte is held back so that the printed text can be closed with a NUL.
  m.size = sizeof(out) - 1;
  // The enum value is negative: the printer has to compare it as a signed number to find the name
  // GREEN.
  s32 green = -2;
  btf_show_value(btf, (u32)colour, &green, &m);
  // `count` is the number of bytes printed. Should it reach the end of `out`, the NUL goes into
  // the last byte instead of behind it.
  out[m.count < sizeof(out) ? m.count : sizeof(out) - 1] = 0;
  KT_EXPECT_STREQ(t, out, "GREEN");
  btf_free(btf);
  u32 accepted = 0;
  for (u32 n = 0; n < len; n++)
    if (!parse(win, pahole_btf_fixture_blob, n).err) accepted++;
  KT_EXPECT_EQ(t, accepted, 0u);
  for (u32 i = 0; i < len; i++) {
    memcpy(buf, pahole_btf_fixture_blob, len);
    buf[i] ^= 0xff;
    int err = parse(win, buf, len).err;
    if (err > 0) KT_FAIL(t, "byte %u: %d", i, err);
  }
}

// Loads a built blob from the window's second page: its descriptor, or the error.
int load_built(ktest_user_window &win, blob &b) {
  u32 len = b.build(&win.obj<u8>(4096));
  // The log fields stay zero, which asks for no log. The blob in the window is overwritten by the
  // next load, and the descriptor is the caller's to close.
  union bpf_call_attr attr = {};
  auto &a = *(bpf_attr_btf_load *)attr.raw;
  a.btf = win.user(4096);
  a.btf_size = len;
  return (int)bpf_cmd_btf_load(&attr, nullptr);
}

// Finishes work that closing a descriptor leaves behind. The order matters: the final file puts
// run first, from task work or the delayed list, and they can queue map teardown on system_wq,
// which is therefore flushed last.
void settle() {
  task_work_run_all();
  flush_delayed_fput();
  flush_workqueue(system_wq);  // maps drop their references from there
}

// The load command, ids and descriptors, and the information record.
void objects(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  blob b;
  // The lock struct is record 1 and its field refers forward to the integer, record 2. The records
  // after it are two = 3, at2 = 4 and locked = 5.
  b.type(b.str("bpf_spin_lock"), STRUCT, 1, 4).word(0).word(2).word(0).i32("u32");
  b.type(b.str("two"), STRUCT, 2, 8).word(0).word(1).word(0).word(0).word(1).word(32);
  // Bit 16 puts the lock at byte 2, which is not a multiple of 4. In `locked` it sits at bit 32,
  // byte 4.
  b.type(b.str("at2"), STRUCT, 1, 8).word(0).word(1).word(16);
  b.type(b.str("locked"), STRUCT, 2, 8).word(0).word(2).word(0).word(0).word(1).word(32);
  u32 len = b.build(&win.obj<u8>(4096));
  union bpf_call_attr attr = {};
  auto &a = *(bpf_attr_btf_load *)attr.raw;
  a.btf = win.user(4096);
  // One byte over the limit is refused by its stated size; the blob behind the address is far
  // smaller.
  a.btf_size = BTF_MAX_SIZE + 1;
  KT_EXPECT_EQ(t, bpf_cmd_btf_load(&attr, nullptr), -E2BIG);
  a.btf_size = len;
  a.btf_log_buf = win.user(LOG_OFF);
  a.btf_log_level = 1;
  // 127 is one below the smallest log size. 128 is accepted as a size, but this blob's log does
  // not fit in it, so the load fails with -ENOSPC and not -EINVAL.
  a.btf_log_size = 127;
  KT_EXPECT_EQ(t, bpf_cmd_btf_load(&attr, nullptr), -EINVAL);
  a.btf_log_size = 128;
  KT_EXPECT_EQ(t, bpf_cmd_btf_load(&attr, nullptr), -ENOSPC);
  // A log that cannot be written is lost, and the load with it.
  a.btf_log_size = 4096;
  a.btf_log_buf = 0xc0000000u;
  KT_EXPECT_EQ(t, bpf_cmd_btf_load(&attr, nullptr), -EFAULT);
  a.btf_log_buf = win.user(LOG_OFF);
  // Buffer and size are good again, so the level alone causes this refusal.
  a.btf_log_level = 8;
  a.btf_log_size = 4096;
  KT_EXPECT_EQ(t, bpf_cmd_btf_load(&attr, nullptr), -EINVAL);
  // Address, size and level are cleared together, which means no log; a log request has to be
  // complete or absent.
  a.btf_log_buf = 0;
  a.btf_log_size = 0;
  a.btf_log_level = 0;
  int fd = (int)bpf_cmd_btf_load(&attr, nullptr);
  KT_ASSERT_GE(t, fd, 0);
  // Takes a reference of its own, dropped by the btf_put() further down. The descriptor keeps the
  // object alive after that.
  struct btf *btf = btf_get_by_fd(fd);
  KT_ASSERT_TRUE(t, !IS_ERR(btf));
  u32 id = btf_obj_id(btf);
  KT_EXPECT_GT(t, id, 0u);
  // Three distinct refusals: type 3 has two locks, type 4 has one at an unaligned byte, and type 2
  // is an integer and no struct.
  KT_EXPECT_EQ(t, btf_spin_lock_offset(btf, btf_type_at(btf, 3)), -E2BIG);
  KT_EXPECT_EQ(t, btf_spin_lock_offset(btf, btf_type_at(btf, 4)), -EINVAL);
  KT_EXPECT_EQ(t, btf_spin_lock_offset(btf, btf_type_at(btf, 2)), -EINVAL);

  // Information: a short record reads only the buffer address.
  u8 *info = &win.obj<u8>(2048);
  // The information calls write the length they used back to the user's attribute, into the second
  // word, which is why the checks read uattr + 4.
  u8 *uattr = &win.obj<u8>(0);
  memset(info, 0, 32);
  *(u64 *)info = win.user(3 * 4096);
  *(u32 *)(info + 8) = 4096;
  // A fill pattern that a stray write would disturb. It shows here that nothing was copied, and
  // below that copying stopped after 10 bytes.
  memset(&win.obj<u8>(3 * 4096), 0xaa, 64);
  // The record holds the buffer address at 0, its size at 8 and the object id at 12. With a length
  // of 8 the size is not read, so no blob bytes are copied.
  KT_EXPECT_EQ(t, btf_get_info(btf, &attr, win.user_addr(uattr), win.user(2048), 8), 0);
  KT_EXPECT_EQ(t, *(u32 *)(uattr + 4), 8u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 8), 4096u);  // not written back
  KT_EXPECT_EQ(t, win.obj<u8>(3 * 4096), 0xaa);
  // A buffer smaller than the blob: the first bytes and the full size.
  *(u32 *)(info + 8) = 10;
  KT_EXPECT_EQ(t, btf_get_info(btf, &attr, win.user_addr(uattr), win.user(2048), 32), 0);
  // The caller offered 32 bytes, but the record has 16, and that is the length reported back.
  KT_EXPECT_EQ(t, *(u32 *)(uattr + 4), 16u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 8), len);
  KT_EXPECT_EQ(t, *(u32 *)(info + 12), id);
  KT_EXPECT_MEMEQ(t, &win.obj<u8>(3 * 4096), &win.obj<u8>(4096), 10);
  KT_EXPECT_EQ(t, win.obj<u8>(3 * 4096 + 10), 0xaa);
  btf_put(btf);

  // The same through the information command, with the size rule.
  struct info_attr {
    // Layout of the information command's attribute. info_len lies at byte 4, the place where the
    // used length is written back.
    u32 fd, info_len;
    u64 info;
  };
  union bpf_call_attr iattr = {};
  auto &ia = *(info_attr *)iattr.raw;
  ia.fd = (u32)fd;
  ia.info = win.user(2048);
  // Longer than the 16-byte record. This is allowed as long as the bytes beyond it are zero, so
  // the record is cleared over its full 300 bytes first.
  ia.info_len = 300;
  memset(info, 0, 300);
  *(u64 *)info = win.user(3 * 4096);
  *(u32 *)(info + 8) = 4096;
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&iattr, win.user_addr(uattr)), 0);
  KT_EXPECT_EQ(t, *(u32 *)(uattr + 4), 16u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 12), id);
  KT_EXPECT_MEMEQ(t, &win.obj<u8>(3 * 4096), &win.obj<u8>(4096), len);
  // The last of the 300 bytes: the zero check has to cover the whole stated length, not just the
  // bytes next to the record.
  info[299] = 1;
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&iattr, win.user_addr(uattr)), -E2BIG);
  ia.info_len = 4097;
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&iattr, win.user_addr(uattr)), -E2BIG);
  ia.fd = 1000;
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&iattr, win.user_addr(uattr)), -EBADFD);
  // A map without a type description reports no type ids, whatever the record held.
  union bpf_call_attr mattr = {};
  mattr.create.map_type = 2;  // array
  mattr.create.key_size = 4;
  mattr.create.value_size = 8;
  mattr.create.max_entries = 3;
  int mfd = (int)bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, mfd, 0);
  ia.fd = (u32)mfd;
  ia.info_len = 80;
  // Filled with a non-zero pattern, so the zero ids checked below must have been written by the
  // call.
  memset(info, 0x55, 80);
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&iattr, win.user_addr(uattr)), 0);
  KT_EXPECT_EQ(t, *(u32 *)(uattr + 4), 80u);
  // Offsets in the map's record: type at 0, value size at 12, entry count at 16, then the BTF
  // object id at 64, the key type id at 68 and the value type id at 72.
  KT_EXPECT_EQ(t, *(u32 *)(info + 0), 2u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 12), 8u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 16), 3u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 64), 0u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 68), 0u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 72), 0u);
  __close_fd(current_task->files, (unsigned int)mfd);
  // A map described by the object: sizes must match, the ids are reported.
  mattr.create.btf_fd = (u32)fd;
  mattr.create.key_type_id = 2;
  mattr.create.value_type_id = 2;
  KT_EXPECT_EQ(t, bpf_cmd_map_create(&mattr, nullptr), -EINVAL);  // 8-byte value, 4-byte type
  mattr.create.value_size = 4;
  mfd = (int)bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, mfd, 0);
  ia.fd = (u32)mfd;
  KT_EXPECT_EQ(t, bpf_cmd_obj_info(&iattr, win.user_addr(uattr)), 0);
  KT_EXPECT_EQ(t, *(u32 *)(info + 64), id);
  KT_EXPECT_EQ(t, *(u32 *)(info + 68), 2u);
  KT_EXPECT_EQ(t, *(u32 *)(info + 72), 2u);
  __close_fd(current_task->files, (unsigned int)mfd);
  // A value with a lock: its offset is kept; read-only for programs is refused.
  mattr.create.value_size = 8;
  mattr.create.value_type_id = 5;
  // Taking a lock means writing to the value, so a map that programs may only read cannot hold
  // one. The same attribute without the flag succeeds next.
  mattr.create.map_flags = MAP_F_PROG_READ_ONLY;
  KT_EXPECT_EQ(t, bpf_cmd_map_create(&mattr, nullptr), -EACCES);
  mattr.create.map_flags = 0;
  mfd = (int)bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, mfd, 0);
  // The lookup takes a map reference, so it is dropped here in addition to closing the descriptor.
  struct bpf_map *map = bpf_map_by_fd(mfd);
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  KT_EXPECT_EQ(t, map->spin_lock_off, 4);
  bpf_map_put(map);
  __close_fd(current_task->files, (unsigned int)mfd);
  mattr.create.map_type = 3;  // program array: a lock has no place there
  mattr.create.value_size = 8;
  KT_EXPECT_LT(t, bpf_cmd_map_create(&mattr, nullptr), 0);
  mattr.create.map_type = 2;
  mattr.create.value_size = 4;
  mattr.create.value_type_id = 2;
  mattr.create.key_type_id = 0;  // a void key needs the kind's own check
  KT_EXPECT_EQ(t, bpf_cmd_map_create(&mattr, nullptr), -EINVAL);

  // By id, the next id, and the id gone with the last descriptor.
  attr = {};
  attr.ids.start_id = id;
  // A second descriptor for the same object, found by its id. Both must be closed before the
  // object can go away.
  int fd2 = (int)bpf_cmd_btf_fd_by_id(&attr, nullptr);
  KT_ASSERT_GE(t, fd2, 0);
  // The search returns the first id above start_id, so starting at id - 1 must give this object's
  // id.
  attr.ids.start_id = id - 1;
  KT_EXPECT_EQ(t, bpf_cmd_btf_next_id(&attr, win.user_addr(uattr)), 0);
  KT_EXPECT_EQ(t, *(u32 *)(uattr + 4), id);
  KT_EXPECT_EQ(t, PTR_ERR(btf_get_by_fd(1000)), -EBADF);
  __close_fd(current_task->files, (unsigned int)fd);
  __close_fd(current_task->files, (unsigned int)fd2);
  // Maps created above also held references to the object, and these are dropped from the work
  // queue. Without waiting, the lookup below could still find the id.
  settle();
  attr = {};
  attr.ids.start_id = id;
  KT_EXPECT_EQ(t, bpf_cmd_btf_fd_by_id(&attr, nullptr), -ENOENT);
}

// The value printer on one blob of every printed shape: each row names a
// type, the bytes and the text it must print.
void value_printer(struct ktest *t) {
  // The number behind each record is its type id, fixed by the order of these calls. Rows and
  // later records refer to those numbers, so a new type belongs at the end.
  blob b;
  b.i32();                                                                   // [1] int
  b.type(b.str("pair"), STRUCT, 2, 8).word(0).word(1).word(0).word(0).word(1).word(32);  // [2] {int, int}
  b.type(b.str("char"), INT, 0, 1).word(1u << 24 | 8);                      // [3] char (signed)
  b.type(0, ARRAY, 0, 0).word(3).word(1).word(4);                           // [4] char[4]
  b.type(0, ARRAY, 0, 0).word(2).word(1).word(2);                           // [5] pair[2]
  b.type(0, PTR, 0, 1);                                                     // [6] int *
  b.type(0, ARRAY, 0, 0).word(6).word(1).word(2);                           // [7] int *[2]
  // Width 3 at bit 2. The row for it stores 5 << 2 = 20, so the printer must shift right by 2 and
  // mask 3 bits to get 0x5.
  b.type(b.str("bits"), STRUCT, 1, 4, true).word(0).word(1).word(3u << 24 | 2);  // [8] {int x:3 at bit 2}
  // One row sets byte 7 to 1 and byte 8 to 2: the upper half is 2 and the lower half
  // 0x0100000000000000. The lower half must keep its leading zero, giving 0x20100000000000000.
  b.type(b.str("u128"), INT, 0, 16).word(128);                              // [9] unsigned __int128
  u32 one = b.str("ONE");
  b.type(b.str("e"), ENUM, 1, 4).word(one).word(1);                         // [10] enum {ONE = 1}
  b.type(b.str("outer"), STRUCT, 2, 12).word(0).word(2).word(0).word(0).word(1).word(64);  // [11] {pair, int}
  b.type(b.str("v"), VAR, 0, 1).word(1);                                    // [12] int v
  b.type(b.str(".data"), DATASEC, 1, 4).word(12).word(0).word(4);           // [13] section .data {v}
  b.type(b.str("u"), UNION, 0, 0);                                          // [14] empty union
  b.type(b.str("t"), TYPEDEF, 0, 2);                                        // [15] typedef pair t
  // Both members start at bit 0. The row byte 0x0d is binary 01101: its low 3 bits are 5 and its
  // low 5 bits are 13, hence "0x5,0xd".
  b.type(b.str("ub"), UNION, 2, 4, true).word(0).word(1).word(3u << 24).word(0).word(1).word(5u << 24);  // [16] {int a:3; int b:5}
  b.type(b.str("holder"), STRUCT, 1, 4).word(0).word(16).word(0);          // [17] {ub}
  b.type(b.str("hu"), STRUCT, 2, 4).word(0).word(14).word(0).word(0).word(1).word(0);  // [18] {u, int}
  static u8 raw[2048];
  u32 len = b.build(raw);
  void *data = kvmalloc(len, GFP_KERNEL);
  KT_ASSERT_TRUE(t, data != nullptr);
  memcpy(data, raw, len);
  struct btf *btf = btf_parse(data, len, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(btf));
  struct row {
    u32 id;
    // The value as it lies in memory, low byte first, with unlisted bytes zero: {1, 0, 0, 0, 2} is
    // the pair 1 and 2. 16 bytes are enough for the largest type here, the 128-bit integer.
    u8 bytes[16];
    const char *want;
  } rows[] = {
      {1, {5}, "5"},
      {2, {1, 0, 0, 0, 2}, "{1,2,}"},
      {11, {1, 0, 0, 0, 2, 0, 0, 0, 3}, "{{1,2,},3,}"},
      {15, {1, 0, 0, 0, 2}, "{1,2,}"},
      {4, {'h', 'i', 0, 'x'}, "['h','i',]"},
      {4, {'a', 'b', 'c', 'd'}, "['a','b','c','d',]"},
      {4, {'a', 7, 0}, "['a',7,]"},
      {5, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4}, "[1,2,},3,4,},]"},
      {8, {5 << 2}, "{0x5,}"},
      {9, {0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0}, "0x20100000000000000"},
      {9, {0xff}, "0xff"},
      {10, {1}, "ONE"},
      {10, {0xfe, 0xff, 0xff, 0xff}, "-2"},
      {13, {9}, "section (\".data\") = {9"},
      {14, {0}, "{}"},
      // A union's bit fields are members: "," after each; "|" only after an empty union.
      {17, {0x0d}, "{{0x5,0xd,},}"},
      {18, {5}, "{{}|5,}"},
  };
  for (const row &r : rows) {
    char out[128] = {};
    struct seq_file m = {};
    m.buf = out;
    // Keeps the last byte of `out` free for the NUL written after printing.
    m.size = sizeof(out) - 1;
    btf_show_value(btf, r.id, r.bytes, &m);
    out[m.count < sizeof(out) ? m.count : sizeof(out) - 1] = 0;
    if (strcmp(out, r.want)) KT_FAIL(t, "type %u: got '%s', want '%s'", r.id, out, r.want);
  }
  // Two pointers print from their own 4 bytes each: two items, hashed.
  {
    char out[128] = {};
    struct seq_file m = {};
    m.buf = out;
    m.size = sizeof(out) - 1;
    // On this 32-bit target the array elements are 4 bytes apart, so the two pointers fill the
    // array type's value exactly.
    int *ptrs[2] = {(int *)0x1000, (int *)0x2000};
    btf_show_value(btf, 7, ptrs, &m);
    out[m.count < sizeof(out) ? m.count : sizeof(out) - 1] = 0;
    // The hashed text cannot be known beforehand, so the shape is tested instead: a '[' first, one
    // comma per element and one "0x" per element.
    u32 commas = 0, hex = 0;
    for (const char *p = out; *p; p++) {
      if (*p == ',') commas++;
      if (p[0] == '0' && p[1] == 'x') hex++;
    }
    KT_EXPECT_EQ(t, commas, 2u);
    KT_EXPECT_EQ(t, hex, 2u);
    KT_EXPECT_EQ(t, out[0], '[');
  }
  btf_free(btf);
}

// The text view of one map element through the map's BTF, for every map
// kind that prints: one line for the shared kinds, one line per CPU inside
// braces for the per-CPU kinds, nothing for a key that holds no element.
void map_views(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  blob b;
  b.i32();                                                                                // [1] int
  b.type(b.str("pair"), STRUCT, 2, 8).word(0).word(1).word(0).word(0).word(1).word(32);  // [2] {int, int}
  int btf_fd = load_built(win, b);
  KT_ASSERT_GE(t, btf_fd, 0);
  // One row: the map to create, the element to store and the key to print. The per-CPU texts list
  // cpu0 alone, and `value` holds one slice, so these rows fit a run with a single CPU.
  struct row {
    u32 map_type, value_id, value_size, key;
    s32 value[2];
    // When it differs from `key`, nothing may be printed. For array kinds such a probe lies past
    // the 3 entries; for hash kinds it is a key that was not inserted.
    u32 probe;  // the key printed
    const char *want;
  } rows[] = {
      {MAP_ARRAY, 2, 8, 1, {3, 4}, 1, "1: {3,4,}\n"},
      {MAP_ARRAY, 2, 8, 1, {3, 4}, 5, ""},
      {MAP_HASH, 2, 8, 7, {3, 4}, 7, "7: {3,4,}\n"},
      {MAP_HASH, 2, 8, 7, {3, 4}, 8, ""},
      {MAP_LRU_HASH, 1, 4, 7, {-2}, 7, "7: -2\n"},
      {MAP_PERCPU_ARRAY, 2, 8, 2, {3, 4}, 2, "2: {\n\tcpu0: {3,4,}\n}\n"},
      {MAP_PERCPU_ARRAY, 1, 4, 0, {-2}, 0, "0: {\n\tcpu0: -2\n}\n"},
      {MAP_PERCPU_ARRAY, 1, 4, 0, {-2}, 3, ""},
      {MAP_PERCPU_HASH, 2, 8, 7, {3, 4}, 7, "7: {\n\tcpu0: {3,4,}\n}\n"},
      {MAP_PERCPU_HASH, 1, 4, 7, {-2}, 7, "7: {\n\tcpu0: -2\n}\n"},
      {MAP_PERCPU_HASH, 1, 4, 7, {-2}, 9, ""},
      {MAP_LRU_PERCPU_HASH, 2, 8, 7, {3, 4}, 7, "7: {\n\tcpu0: {3,4,}\n}\n"},
      {MAP_LRU_PERCPU_HASH, 2, 8, 7, {3, 4}, 1, ""},
  };
  for (const row &r : rows) {
    union bpf_call_attr mattr = {};
    mattr.create.map_type = r.map_type;
    mattr.create.key_size = 4;
    mattr.create.value_size = r.value_size;
    mattr.create.max_entries = 3;
    mattr.create.btf_fd = (u32)btf_fd;
    mattr.create.key_type_id = 1;
    mattr.create.value_type_id = r.value_id;
    int mfd = (int)bpf_cmd_map_create(&mattr, nullptr);
    if (mfd < 0) {
      KT_FAIL(t, "map type %u: create %d", r.map_type, mfd);
      // A map kind that cannot be created fails its own row, and the remaining kinds are still
      // tested.
      continue;
    }
    struct bpf_map *map = bpf_map_by_fd(mfd);
    KT_ASSERT_TRUE(t, !IS_ERR(map));
    u32 key = r.key;
    s32 value[2] = {r.value[0], r.value[1]};  // one CPU's slice, rounded up to 8 bytes
    // Writes the element through the common value-writing path, so per-CPU kinds take their slices
    // from `value` and the others take value_size bytes.
    int err = bpf_map_write_value(map, nullptr, &key, value, 0);
    KT_EXPECT_EQ(t, err, 0);
    char out[128] = {};
    struct seq_file m = {};
    m.buf = out;
    m.size = sizeof(out) - 1;
    u32 probe = r.probe;
    // The text view is a table entry that a map kind may lack, so it is checked before the call.
    KT_ASSERT_TRUE(t, map->ops->map_seq_show_elem != nullptr);
    map->ops->map_seq_show_elem(map, &probe, &m);
    out[m.count < sizeof(out) ? m.count : sizeof(out) - 1] = 0;
    if (strcmp(out, r.want)) KT_FAIL(t, "map type %u key %u: got '%s', want '%s'", r.map_type, probe, out, r.want);
    bpf_map_put(map);
    __close_fd(current_task->files, (unsigned int)mfd);
  }
  __close_fd(current_task->files, (unsigned int)btf_fd);
  // Maps hold references to the description, so their teardown is waited for after the last
  // descriptor is closed.
  settle();
}

// The array kinds' own type rules: an array's key is a 32-bit integer
// (through typedefs), and only a one-entry array of a data section goes
// without a key type; a program array prints each stored program's id.
void array_kinds_btf(struct ktest *t) {
  ktest_user_window win(t, WIN, WIN_PAGES);
  if (!win) return;
  blob b;
  b.i32();                                                                  // [1] int
  b.type(b.str("s"), STRUCT, 1, 4).word(b.str("a")).word(1).word(0);       // [2] struct s {int a}
  b.type(b.str("u32"), TYPEDEF, 0, 1);                                      // [3] typedef int u32
  b.type(b.str("v"), VAR, 0, 1).word(1);                                    // [4] int v
  b.type(b.str(".data"), DATASEC, 1, 4).word(4).word(0).word(4);            // [5] section .data {v}
  int btf_fd = load_built(win, b);
  KT_ASSERT_GE(t, btf_fd, 0);
  struct row {
    // A key_id of 0 means no key type. The rows allow that for value type 5, the data section, in
    // a plain array with one entry; two entries, an int value or a per-CPU array are refused.
    u32 map_type, entries, key_id, value_id;
    int want;
  } rows[] = {
      {MAP_ARRAY, 3, 1, 1, 0},
      {MAP_ARRAY, 3, 3, 1, 0},        // a typedef of a 32-bit integer
      {MAP_ARRAY, 3, 2, 1, -EINVAL},  // a structure is no index
      {MAP_ARRAY, 1, 0, 5, 0},        // global data
      {MAP_ARRAY, 2, 0, 5, -EINVAL},
      {MAP_ARRAY, 1, 0, 1, -EINVAL},
      {MAP_PERCPU_ARRAY, 3, 1, 1, 0},
      {MAP_PERCPU_ARRAY, 3, 2, 1, -EINVAL},
      {MAP_PERCPU_ARRAY, 1, 0, 5, -EINVAL},
  };
  for (const row &r : rows) {
    union bpf_call_attr mattr = {};
    mattr.create.map_type = r.map_type;
    mattr.create.key_size = 4;
    mattr.create.value_size = 4;
    mattr.create.max_entries = r.entries;
    mattr.create.btf_fd = (u32)btf_fd;
    mattr.create.key_type_id = r.key_id;
    mattr.create.value_type_id = r.value_id;
    int mfd = (int)bpf_cmd_map_create(&mattr, nullptr);
    // A successful create returns some descriptor number, so any value from 0 up is folded to 0
    // before it is compared.
    if ((mfd < 0 ? mfd : 0) != r.want)
      KT_FAIL(t, "map type %u, %u entries, key %u value %u: got %d, want %d", r.map_type, r.entries, r.key_id,
              r.value_id, mfd, r.want);
    if (mfd >= 0) __close_fd(current_task->files, (unsigned int)mfd);
  }

  union bpf_call_attr mattr = {};
  mattr.create.map_type = MAP_PROG_ARRAY;
  mattr.create.key_size = 4;
  mattr.create.value_size = 4;
  mattr.create.max_entries = 2;
  mattr.create.btf_fd = (u32)btf_fd;
  mattr.create.key_type_id = 1;
  // The value type is the typedef, record 3, which resolves to the 4 bytes given as value_size.
  mattr.create.value_type_id = 3;
  int mfd = (int)bpf_cmd_map_create(&mattr, nullptr);
  KT_ASSERT_GE(t, mfd, 0);
  struct bpf_map *map = bpf_map_by_fd(mfd);
  KT_ASSERT_TRUE(t, !IS_ERR(map));
  // A program with room for one instruction is enough: it is not run, and the map view needs just
  // its id.
  struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(1), 0);
  KT_ASSERT_TRUE(t, prog != nullptr);
  prog->type = 1;
  KT_EXPECT_EQ(t, bpf_prog_alloc_id(prog), 0);
  ((void **)array_of(map)->value)[1] = prog;  // the slot's reference
  char want[32];
  // Ids are handed out at run time, so the expected line is built from the one this program
  // received.
  snprintf(want, sizeof(want), "1: %u\n", prog->aux->id);
  // Covers three situations in a map of 2 entries: key 0 is an empty slot, key 1 holds the
  // program, and key 2 is out of range. The first and last print nothing.
  for (u32 key = 0; key < 3; key++) {
    char out[64] = {};
    struct seq_file m = {};
    m.buf = out;
    m.size = sizeof(out) - 1;
    if (!map->ops->map_seq_show_elem) {
      KT_FAIL(t, "a program array has no text view");
      break;
    }
    map->ops->map_seq_show_elem(map, &key, &m);
    out[m.count < sizeof(out) ? m.count : sizeof(out) - 1] = 0;
    const char *expect = key == 1 ? want : "";
    if (strcmp(out, expect)) KT_FAIL(t, "program array key %u: got '%s', want '%s'", key, out, expect);
  }
  u32 key = 1;
  // The program was stored straight into the slot and has no descriptor, so removing the element
  // is what releases it. It has to happen while the map is still held.
  KT_EXPECT_EQ(t, map->ops->map_delete_elem(map, &key), 0);  // drops the program
  bpf_map_put(map);
  __close_fd(current_task->files, (unsigned int)mfd);
  __close_fd(current_task->files, (unsigned int)btf_fd);
  settle();
}

const struct ktest_case cases[] = {
    KTEST_CASE(record_checks),
    KTEST_CASE(header_checks),
    KTEST_CASE(clang_blob),
    KTEST_CASE(pahole_blob),
    KTEST_CASE(objects),
    KTEST_CASE(value_printer),
    KTEST_CASE(map_views),
    KTEST_CASE(array_kinds_btf),
};

}  // namespace

KTEST_SUITE(bpf_btf, cases);
