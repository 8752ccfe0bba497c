// The registry, templates and the crypto manager: registration checks,
// lookup by name and driver name, module requests, internal algorithms, a
// failed self-test (-ELIBBAD and "unknown"), the manager's name parser,
// instance naming, spawns removed with the algorithm they use, request
// queues, counters, scatter walks and the /proc/crypto lines.
#include "../internal.h"
#include "crypto/aead.h"
#include "crypto/scatterwalk.h"
#include "crypto/skcipher.h"
#include "kat_util.h"
#include "nolvo/gfp.h"
#include "nolvo/kmod.h"
#include "nolvo/kstrtox.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_seq.h"
#include "nolvo/sprintf.h"

namespace {

// ---- a test cipher -----------------------------------------------------

struct ktc_ctx {
  // Holds 16 bytes, matching the cia_max_keysize that make_cipher sets. ktc_setkey copies without
  // its own bound check and relies on that limit.
  u8 key[16];
  unsigned int keylen;
  // True when the key pointer given to ktc_setkey already met the algorithm's alignment mask.
  // t_cipher_keys reads it back to see whether a misaligned key was realigned on the way in.
  bool key_aligned;
};

int ktc_setkey(struct crypto_transform *tfm, const u8 *key, unsigned int keylen) {
  struct ktc_ctx *ctx = (struct ktc_ctx *)crypto_tfm_ctx(tfm);
  memcpy(ctx->key, key, keylen);
  ctx->keylen = keylen;
  // With mask 3, an address ending in binary 01 leaves 1 after the AND and gives false. With mask
  // 0 the result is true for any address.
  ctx->key_aligned = !((unsigned long)key & crypto_tfm_alg_alignmask(tfm));
  return 0;
}
// XOR with the key and a constant undoes itself, so one function serves as both cia_encrypt and
// cia_decrypt.
void ktc_crypt(struct crypto_transform *tfm, u8 *dst, const u8 *src) {
  struct ktc_ctx *ctx = (struct ktc_ctx *)crypto_tfm_ctx(tfm);
  // The inner conditional keeps the modulo from dividing by zero while keylen is 0. In that state
  // key[0] is used for each byte.
  for (int i = 0; i < 16; i++) dst[i] = src[i] ^ ctx->key[i % (ctx->keylen ? ctx->keylen : 1)] ^ 0x5a;
}

// Builds a complete record but does not register it. The registry links records by address, so a
// caller must keep the returned copy in place from crypto_register_alg until
// crypto_unregister_alg; most cases use static variables for this.
struct crypto_alg make_cipher(const char *name, const char *driver, int priority, u32 extra_flags = 0,
                              u32 alignmask = 0) {
  struct crypto_alg a = {};
  a.cra_flags = CRYPTO_ALG_TYPE_CIPHER | extra_flags;
  a.cra_blocksize = 16;
  a.cra_ctxsize = sizeof(struct ktc_ctx);
  a.cra_alignmask = alignmask;
  a.cra_priority = priority;
  strscpy(a.cra_name, name, CRYPTO_MAX_ALG_NAME);
  strscpy(a.cra_driver_name, driver, CRYPTO_MAX_ALG_NAME);
  a.cra_cipher.cia_min_keysize = 1;
  a.cra_cipher.cia_max_keysize = 16;
  a.cra_cipher.cia_setkey = ktc_setkey;
  a.cra_cipher.cia_encrypt = ktc_crypt;
  a.cra_cipher.cia_decrypt = ktc_crypt;
  return a;
}

// A live registry entry with this driver name, or null.
struct crypto_alg *find_entry(const char *driver) {
  // The semaphore covers only the walk and no reference is taken, so the result serves to tell
  // present from absent. The callers here only compare it with null. Dead entries are skipped
  // because a removed algorithm may stay on the list.
  struct crypto_alg *q, *found = nullptr;
  down_read(&crypto_alg_sem);
  list_for_each_entry(q, &crypto_alg_list, cra_list) {
    if (!crypto_is_dead(q) && !strcmp(q->cra_driver_name, driver)) {
      found = q;
      break;
    }
  }
  up_read(&crypto_alg_sem);
  return found;
}

// ---- module requests ---------------------------------------------------

char requested[8][64];
// Counts requests beyond the eight that are stored too, so a check on the count still notices a
// surplus.
unsigned int nrequested;
// Stands in for the module loader. Returning -ENOENT tells the lookup that nothing was loaded, so
// it goes on to its next step and finally fails, leaving the names in requested in the order they
// were asked for.
int record_request(const char *name) {
  if (nrequested < 8) strscpy(requested[nrequested], name, sizeof(requested[0]));
  nrequested++;
  return -ENOENT;
}
void record_requests() {
  // Only the count is reset. Old strings stay in requested, so a name may be read only at an index
  // below nrequested.
  nrequested = 0;
  request_module_hook = record_request;
}
// Pairs with record_requests. A hook left in place would keep catching the module requests of
// later cases.
void stop_recording() { request_module_hook = nullptr; }

// ---- cases -------------------------------------------------------------

void t_register_checks(struct ktest *t) {
  // Rows sit just past a limit, except the last, which sits on it: block size 160 and mask 63 pass
  // for the compress type while 161 and 127 fail, and ciphers already fail at 17 and 31. Mask 5 is
  // binary 101, not a run of low one bits, so it describes no alignment.
  static const struct {
    const char *name, *driver;
    u32 flags, blocksize, alignmask;
    int priority, err;
  } cases[] = {
      {"", "kt-empty", CRYPTO_ALG_TYPE_CIPHER, 16, 0, 0, -EINVAL},
      {"kt-nodriver", "", CRYPTO_ALG_TYPE_CIPHER, 16, 0, 0, -EINVAL},
      {"kt-mask5", "kt-mask5-d", CRYPTO_ALG_TYPE_COMPRESS, 16, 5, 0, -EINVAL},
      {"kt-mask127", "kt-mask127-d", CRYPTO_ALG_TYPE_COMPRESS, 16, 127, 0, -EINVAL},
      {"kt-bs161", "kt-bs161-d", CRYPTO_ALG_TYPE_COMPRESS, 161, 0, 0, -EINVAL},
      {"kt-cmask31", "kt-cmask31-d", CRYPTO_ALG_TYPE_CIPHER, 16, 31, 0, -EINVAL},
      {"kt-cbs17", "kt-cbs17-d", CRYPTO_ALG_TYPE_CIPHER, 17, 0, 0, -EINVAL},
      {"kt-prio", "kt-prio-d", CRYPTO_ALG_TYPE_CIPHER, 16, 0, -1, -EINVAL},
      // A driver name that is another algorithm's generic name.
      {"kt-clash", "aes", CRYPTO_ALG_TYPE_CIPHER, 16, 0, 0, -EEXIST},
      // A generic name that is another algorithm's driver name.
      {"aes-generic", "kt-clash2", CRYPTO_ALG_TYPE_CIPHER, 16, 0, 0, -EEXIST},
      {"kt-ok", "kt-ok-d", CRYPTO_ALG_TYPE_COMPRESS, 160, 63, 0, 0},
  };
  for (const auto &c : cases) {
    struct crypto_alg alg = make_cipher(c.name, c.driver, c.priority);
    // make_cipher always sets the cipher type, block size 16 and mask 0 here, so the row's own
    // values have to replace them before registering.
    alg.cra_flags = c.flags;
    alg.cra_blocksize = c.blocksize;
    alg.cra_alignmask = c.alignmask;
    // KT_EXPECT_EQ yields whether the check held, which lets the note name the failing row only
    // when it is needed.
    if (!KT_EXPECT_EQ(t, crypto_register_alg(&alg), c.err)) ktest_note("%s/%s", c.name, c.driver);
    if (!c.err) {
      // The same record twice: refused, and the registered record keeps
      // its test result and the references held on it.
      struct crypto_alg *held = crypto_alg_mod_lookup(c.driver, 0, 0);
      KT_EXPECT_EQ(t, held, &alg);
      KT_EXPECT_EQ(t, crypto_register_alg(&alg), -EEXIST);
      // The registry holds one reference and the lookup above added a second. A repeated
      // registration that reinitialised the record would drop the count back to 1.
      KT_EXPECT_EQ(t, refcount_read(&alg.cra_refcnt), IS_ERR(held) ? 1u : 2u);
      // A second lookup succeeds only if the record still counts as tested, so this catches a
      // refused registration that cleared the flag on its way out.
      struct crypto_alg *again = crypto_alg_mod_lookup(c.driver, 0, 0);
      KT_EXPECT_EQ(t, again, &alg);
      if (!IS_ERR(again)) crypto_mod_put(again);
      if (!IS_ERR(held)) crypto_mod_put(held);
      // alg lives in the loop body, so it must leave the registry before the iteration ends, and
      // only after both lookup references have been put.
      crypto_unregister_alg(&alg);
    }
  }
}

void t_lookup_rules(struct ktest *t) {
  static struct crypto_alg a, b, internal;
  a = make_cipher("kt-dup", "kt-dup-a", 100);
  b = make_cipher("kt-dup", "kt-dup-b", 100);
  internal = make_cipher("kt-internal", "kt-internal-d", 100, CRYPTO_ALG_INTERNAL);
  KT_ASSERT_EQ(t, crypto_register_alg(&a), 0);
  KT_ASSERT_EQ(t, crypto_register_alg(&b), 0);
  KT_ASSERT_EQ(t, crypto_register_alg(&internal), 0);
  // Equal priorities: the later registration by name; drivers exactly.
  struct crypto_alg *alg = crypto_alg_mod_lookup("kt-dup", 0, 0);
  KT_EXPECT_EQ(t, alg, &b);
  if (!IS_ERR(alg)) crypto_mod_put(alg);
  alg = crypto_alg_mod_lookup("kt-dup-a", 0, 0);
  KT_EXPECT_EQ(t, alg, &a);
  if (!IS_ERR(alg)) crypto_mod_put(alg);
  // Internal algorithms only when the caller names the bit.
  record_requests();
  // CRYPTO_NOLOAD in the mask asks the lookup not to try modules, so the internal algorithm is
  // simply reported as absent.
  KT_EXPECT_EQ(t, crypto_alg_mod_lookup("kt-internal", 0, CRYPTO_NOLOAD), ERR_PTR(-ENOENT));
  stop_recording();
  // The bit is given in both type and mask. The mask makes it count in the comparison and the type
  // says it must be set.
  alg = crypto_alg_mod_lookup("kt-internal", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
  KT_EXPECT_EQ(t, alg, &internal);
  if (!IS_ERR(alg)) crypto_mod_put(alg);
  KT_EXPECT_EQ(t, crypto_has_alg("kt-dup", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), 1);
  crypto_unregister_alg(&a);
  crypto_unregister_alg(&b);
  crypto_unregister_alg(&internal);
  KT_EXPECT_TRUE(t, find_entry("kt-dup-a") == nullptr);
}

void t_module_requests(struct ktest *t) {
  // n is the exact number of requests expected, and first and second are their names in order. The
  // "-all" request is left out only when the mask holds CRYPTO_ALG_NEED_FALLBACK and the type has
  // it clear, as the third row shows; with the bit set in both, both requests are made.
  static const struct {
    u32 type, mask;
    unsigned int n;
    const char *first, *second;
  } cases[] = {
      {0, 0, 2, "crypto-kt-nothing", "crypto-kt-nothing-all"},
      {0, CRYPTO_NOLOAD, 0, nullptr, nullptr},
      {0, CRYPTO_ALG_NEED_FALLBACK, 1, "crypto-kt-nothing", nullptr},
      {CRYPTO_ALG_NEED_FALLBACK, CRYPTO_ALG_NEED_FALLBACK, 2, "crypto-kt-nothing", "crypto-kt-nothing-all"},
  };
  for (const auto &c : cases) {
    record_requests();
    // The manager declines a name without an argument list: no "cryptomgr".
    KT_EXPECT_EQ(t, crypto_alg_mod_lookup("kt-nothing", c.type, c.mask), ERR_PTR(-ENOENT));
    stop_recording();
    // The count is checked before the names, since entries past nrequested may be left over from
    // an earlier row.
    if (!KT_EXPECT_EQ(t, nrequested, c.n)) ktest_note("type %#x mask %#x", c.type, c.mask);
    if (c.first) KT_EXPECT_STREQ(t, requested[0], c.first);
    if (c.second) KT_EXPECT_STREQ(t, requested[1], c.second);
  }
  KT_EXPECT_EQ(t, crypto_alg_mod_lookup(nullptr, 0, 0), ERR_PTR(-ENOENT));
  // Registering an algorithm while the manager listens asks for no module:
  // the manager takes its test, and nobody answers the "loaded" event.
  static struct crypto_alg quiet;
  quiet = make_cipher("kt-quiet", "kt-quiet-d", 100);
  record_requests();
  KT_EXPECT_EQ(t, crypto_register_alg(&quiet), 0);
  stop_recording();
  KT_EXPECT_EQ(t, nrequested, 0u);
  crypto_unregister_alg(&quiet);
  // "cryptomgr" only when no listener answers.
  record_requests();
  KT_EXPECT_EQ(t, crypto_probing_notify(7, nullptr), NOTIFY_DONE);
  stop_recording();
  KT_EXPECT_EQ(t, nrequested, 1u);
  KT_EXPECT_STREQ(t, requested[0], "cryptomgr");
}

// A listener above the manager that reports a failed test for one name.
const char failing_driver[] = "kt-failing-d";
int failing_notify(struct notifier_block *nb, unsigned long msg, void *data) {
  // Anything but the registration of the one chosen driver gets NOTIFY_DONE and so passes to the
  // listeners below. That is how kt-passing still receives the manager's test while this listener
  // is installed.
  if (msg != CRYPTO_MSG_ALG_REGISTER) return NOTIFY_DONE;
  struct crypto_alg *alg = (struct crypto_alg *)data;
  if (strcmp(alg->cra_driver_name, failing_driver)) return NOTIFY_DONE;
  // The result is posted before the event is reported as taken, so the registration that sent the
  // event finds its test already finished.
  crypto_alg_tested(alg->cra_driver_name, -EINVAL);
  return CRYPTO_NOTIFY_TAKEN;
}

// Calls the show operation directly on one entry instead of walking the list. The entry therefore
// need not be registered, which t_proc_lines uses for a larval.
void show_entry(struct crypto_alg *alg, char *buf, size_t size) {
  ktest_seq_show(buf, size, [&](struct seq_file *m) { crypto_seq_ops.show(m, &alg->cra_list); });
}

void t_failed_selftest(struct ktest *t) {
  // Priority 10 places this listener ahead of the manager, which would otherwise take the test
  // first.
  static struct notifier_block nb = {failing_notify, nullptr, 10};
  static struct crypto_alg failing, passing;
  failing = make_cipher("kt-failing", failing_driver, 100);
  passing = make_cipher("kt-passing", "kt-passing-d", 100);
  KT_ASSERT_EQ(t, crypto_register_notifier(&nb), 0);
  // Registration itself returns 0 although the test fails. The failure appears only in later
  // lookups.
  KT_EXPECT_EQ(t, crypto_register_alg(&failing), 0);
  KT_EXPECT_EQ(t, crypto_register_alg(&passing), 0);
  // The listener is needed only while the two registrations run. Removing it here keeps it out of
  // the lookups below and out of later cases.
  KT_EXPECT_EQ(t, crypto_unregister_notifier(&nb), 0);
  record_requests();
  // The name exists but is unusable, so the error is -ELIBBAD and not -ENOENT, both by name and by
  // driver name. Because the name was found, no module is requested either.
  KT_EXPECT_EQ(t, crypto_alg_mod_lookup("kt-failing", 0, 0), ERR_PTR(-ELIBBAD));
  KT_EXPECT_EQ(t, crypto_alg_mod_lookup(failing_driver, 0, 0), ERR_PTR(-ELIBBAD));
  stop_recording();
  KT_EXPECT_EQ(t, nrequested, 0u);
  char buf[512];
  show_entry(&failing, buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "selftest     : unknown\n") != nullptr);
  show_entry(&passing, buf, sizeof(buf));
  KT_EXPECT_TRUE(t, strstr(buf, "selftest     : passed\n") != nullptr);
  // A result nobody waits for is logged and changes nothing.
  ktest_capture_buffer<512> log;
  log.start();
  crypto_alg_tested("kt-failing-d", 0);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("alg: Unexpected test result for kt-failing-d: 0"));
  // If a late success set this flag, an algorithm that had failed its test would become usable.
  KT_EXPECT_FALSE(t, failing.cra_flags & CRYPTO_ALG_TESTED);
  crypto_unregister_alg(&failing);
  crypto_unregister_alg(&passing);
}

void t_unregister_unregistered(struct ktest *t) {
  static struct crypto_alg never;
  never = make_cipher("kt-never", "kt-never-d", 100);
  ktest_capture_buffer<2048> log;
  log.start();
  crypto_unregister_alg(&never);
  log.stop();
  KT_EXPECT_TRUE(t, log.has("Algorithm kt-never-d is not registered"));
  // The refused call must not mark the record dead, since it never belonged to the registry.
  KT_EXPECT_FALSE(t, never.cra_flags & CRYPTO_ALG_DEAD);
}

void t_proc_lines(struct ktest *t) {
  struct crypto_alg *aes = crypto_alg_mod_lookup("aes", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(aes));
  // The reference is put before the entry is shown because the expected text has "refcnt : 1", the
  // registry's own reference. Holding on to the lookup's reference would print 2.
  crypto_mod_put(aes);
  char buf[512];
  show_entry(aes, buf, sizeof(buf));
  KT_EXPECT_STREQ(t, buf,
                  "name         : aes\n"
                  "driver       : aes-generic\n"
                  "module       : kernel\n"
                  "priority     : 100\n"
                  "refcnt       : 1\n"
                  "selftest     : passed\n"
                  "internal     : no\n"
                  "type         : cipher\n"
                  "blocksize    : 16\n"
                  "min keysize  : 16\n"
                  "max keysize  : 32\n"
                  "\n");
  struct crypto_larval_rec *larval = crypto_larval_alloc("kt-larval", CRYPTO_ALG_TYPE_SKCIPHER, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(larval));
  larval->alg.cra_driver_name[0] = 0;
  show_entry(&larval->alg, buf, sizeof(buf));
  // 0x15 is the skcipher type 0x5 combined with the larval bit 0x10. For a larval the flags line
  // ends the entry, with no block size or key sizes after it.
  KT_EXPECT_TRUE(t, strstr(buf, "type         : larval\nflags        : 0x15\n\n") != nullptr);
  // This larval was never put on the registry list, so it can be freed directly.
  kfree(larval);
}

void t_cipher_keys(struct ktest *t) {
  static struct crypto_alg aligned;
  aligned = make_cipher("kt-aligned", "kt-aligned-d", 100, 0, 3);
  KT_ASSERT_EQ(t, crypto_register_alg(&aligned), 0);
  struct crypto_transform *tfm = crypto_alloc_cipher("kt-aligned", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  // The array is aligned to 4 so that key + 1 is certain to be misaligned under mask 3. Without
  // the attribute, key + 1 could happen to be aligned and the check would prove nothing.
  u8 key[20] __attribute__((aligned(4))) = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The test cipher accepts 1 to 16 bytes, so 17 and 0 fall just outside either end.
  KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 17), -EINVAL);
  KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key, 0), -EINVAL);
  // A misaligned key of a valid length reaches the algorithm aligned.
  KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key + 1, 16), 0);
  struct ktc_ctx *ctx = (struct ktc_ctx *)crypto_tfm_ctx(tfm);
  KT_EXPECT_TRUE(t, ctx->key_aligned);
  KT_EXPECT_MEMEQ(t, ctx->key, key + 1, 16);
  crypto_free_tfm(tfm);
  crypto_unregister_alg(&aligned);

  struct crypto_transform *aes = crypto_alloc_cipher("aes", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(aes));
  u8 big[33] = {};
  KT_EXPECT_EQ(t, crypto_cipher_setkey(aes, big, 33), -EINVAL);
  // 20 lies inside the 16 to 32 range that AES declares, so a range check alone would let it
  // through. The refusal has to come from the AES key setup, which takes only 16, 24 or 32 bytes;
  // 33 above is out of range altogether.
  KT_EXPECT_EQ(t, crypto_cipher_setkey(aes, big, 20), -EINVAL);
  crypto_free_tfm(aes);

  struct crypto_transform *comp = crypto_alloc_comp("compress_null", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(comp));
  u8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {};
  // dlen carries the room in dst going in and the number of bytes written coming out. Eight bytes
  // do not fit in 7, so the first call fails, and dlen is set again before the next.
  unsigned int dlen = 7;
  KT_EXPECT_EQ(t, crypto_comp_compress(comp, src, 8, dst, &dlen), -EINVAL);
  dlen = 8;
  KT_EXPECT_EQ(t, crypto_comp_decompress(comp, src, 8, dst, &dlen), 0);
  KT_EXPECT_EQ(t, dlen, 8u);
  KT_EXPECT_MEMEQ(t, dst, src, 8);
  crypto_free_tfm(comp);
}

// ---- the manager's parser ----------------------------------------------

struct parsed {
  // calls separates a name the parser refused, where the template is never reached, from one that
  // was parsed and then declined by record_create.
  unsigned int calls, nattrs;
  u32 type, mask;
  struct {
    u16 kind;
    u32 num;
    char name[CRYPTO_MAX_ALG_NAME];
  } attrs[33];
} seen;

// Copies what the parser passed into seen and then fails on purpose. With -ENOENT no instance is
// built, so each lookup ends in an error and the case can look at the attributes alone.
int record_create(struct crypto_template_rec *tmpl, struct crypto_attr **tb) {
  seen.calls++;
  struct crypto_attr_type *algt = crypto_get_attr_type(tb);
  if (!IS_ERR(algt)) {
    seen.type = algt->type;
    seen.mask = algt->mask;
  }
  seen.nattrs = 0;
  // Entry 0 of tb holds the type attribute, so arguments start at 1 and go into attrs one place
  // lower. A null entry ends the list.
  for (unsigned int i = 1; tb[i] && i < 33; i++, seen.nattrs++) {
    seen.attrs[i - 1].kind = tb[i]->rta_type;
    if (tb[i]->rta_type == CRYPTOA_U32)
      crypto_attr_u32(tb[i], &seen.attrs[i - 1].num);
    else
      strscpy(seen.attrs[i - 1].name, crypto_attr_alg_name(tb[i]), CRYPTO_MAX_ALG_NAME);
  }
  return -ENOENT;
}

struct crypto_template_rec record_tmpl = {.create = record_create, .name = "ktparse"};

void t_manager_parser(struct ktest *t) {
  KT_ASSERT_EQ(t, crypto_register_template(&record_tmpl), 0);
  KT_EXPECT_EQ(t, crypto_register_template(&record_tmpl), -EEXIST);
  // Commas split only at the outermost level, so "a(b(c,d))" stays one argument. Plain digits
  // become numbers, and a leading zero means octal: "010" is 1 * 8 + 0 = 8. "0x10" stays a name,
  // and text after the final closing parenthesis is ignored.
  static const struct {
    const char *name;
    unsigned int nattrs;
    const char *a1, *a2, *a3;  // "#N" is a number attribute
  } cases[] = {
      {"ktparse(ctr(aes-generic),ghash-generic)", 2, "ctr(aes-generic)", "ghash-generic", nullptr},
      {"ktparse(gcm(aes))", 1, "gcm(aes)", nullptr, nullptr},
      {"ktparse(16,0x10,010)", 3, "#16", "0x10", "#8"},
      {"ktparse(a(b(c,d)),e)trailing", 2, "a(b(c,d))", "e", nullptr},
  };
  record_requests();
  for (const auto &c : cases) {
    memset(&seen, 0, sizeof(seen));
    KT_EXPECT_EQ(t, crypto_alg_mod_lookup(c.name, CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK), ERR_PTR(-ENOENT));
    // When either check fails, attrs may not hold the expected entries, so the row is noted and
    // the comparisons below are skipped.
    if (!KT_EXPECT_EQ(t, seen.calls, 1u) || !KT_EXPECT_EQ(t, seen.nattrs, c.nattrs)) {
      ktest_note("%s", c.name);
      continue;
    }
    // The larval's flags, its larval bit included.
    KT_EXPECT_EQ(t, seen.type, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_LARVAL);
    // The caller did not name CRYPTO_ALG_INTERNAL, so the lookup adds it to the mask to keep
    // internal algorithms out, and the template sees the widened mask.
    KT_EXPECT_EQ(t, seen.mask, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_INTERNAL);
    const char *want[3] = {c.a1, c.a2, c.a3};
    for (unsigned int i = 0; i < c.nattrs; i++) {
      if (want[i][0] == '#') {
        KT_EXPECT_EQ(t, seen.attrs[i].kind, CRYPTOA_U32);
        KT_EXPECT_EQ(t, seen.attrs[i].num, (u32)simple_strtol(want[i] + 1, nullptr, 10));
      } else {
        KT_EXPECT_EQ(t, seen.attrs[i].kind, CRYPTOA_ALG);
        KT_EXPECT_STREQ(t, seen.attrs[i].name, want[i]);
      }
    }
  }
  // 31 arguments are parsed, 32 are refused.
  for (unsigned int n = 31; n <= 32; n++) {
    char name[CRYPTO_MAX_ALG_NAME];
    int len = snprintf(name, sizeof(name), "ktparse(");
    for (unsigned int i = 0; i < n; i++) len += snprintf(name + len, sizeof(name) - len, i ? ",%u" : "%u", i % 10);
    snprintf(name + len, sizeof(name) - len, ")");
    memset(&seen, 0, sizeof(seen));
    KT_EXPECT_EQ(t, crypto_alg_mod_lookup(name, 0, 0), ERR_PTR(-ENOENT));
    KT_EXPECT_EQ(t, seen.calls, n == 31 ? 1u : 0u);
    if (n == 31) KT_EXPECT_EQ(t, seen.nattrs, 31u);
  }
  // These lack a template name, a closing parenthesis or an argument, or contain a character that
  // a name may not have. The parser must stop before record_create runs, so calls stays 0.
  static const char *const refused[] = {"(aes)", "ktparse(aes", "ktparse(aes;x)", "ktparse()", "ktparse(a,)",
                                        "ktparse(b(c)", "kt parse(x)"};
  for (const char *name : refused) {
    memset(&seen, 0, sizeof(seen));
    KT_EXPECT_EQ(t, crypto_alg_mod_lookup(name, 0, 0), ERR_PTR(-ENOENT));
    if (!KT_EXPECT_EQ(t, seen.calls, 0u)) ktest_note("%s", name);
  }
  stop_recording();
  // record_tmpl is static and the registry links to it, so leaving it registered would make the
  // first registration fail if the case ran again.
  crypto_unregister_template(&record_tmpl);
}

// ---- instances and spawns ----------------------------------------------

void t_instance_names(struct ktest *t) {
  static struct crypto_alg named;
  struct crypto_instance_rec *inst = (struct crypto_instance_rec *)kzalloc(sizeof(*inst), GFP_KERNEL);
  KT_ASSERT_TRUE(t, inst != nullptr);
  // The limit of 128 includes the terminating zero: 122 + 5 = 127 characters fit, while 123 + 5 =
  // 128 do not. The range therefore covers both sides of the edge.
  for (unsigned int len = 122; len <= 125; len++) {
    memset(&named, 0, sizeof(named));
    memset(named.cra_name, 'n', len);
    // A short driver name leaves cra_name as the only one that can overflow. The lines after the
    // loop swap the roles, with a driver name of 124 + 5 = 129 characters.
    memset(named.cra_driver_name, 'd', 3);
    // "ctr(" + name + ")" needs len + 5 characters.
    KT_EXPECT_EQ(t, crypto_inst_setname(inst, "ctr", &named), len + 5 < CRYPTO_MAX_ALG_NAME ? 0 : -ENAMETOOLONG);
  }
  memset(named.cra_name, 0, sizeof(named.cra_name));
  strscpy(named.cra_name, "x", 2);
  memset(named.cra_driver_name, 'd', 124);
  KT_EXPECT_EQ(t, crypto_inst_setname(inst, "ctr", &named), -ENAMETOOLONG);
  kfree(inst);
}

void t_spawns_removed(struct ktest *t) {
  static struct crypto_alg a, b, c;
  // Priorities rise from a to c, so each later registration would win a lookup for "ktc" unless
  // type flags rule it out, as they do for the asynchronous c.
  a = make_cipher("ktc", "ktc-a", 100);
  b = make_cipher("ktc", "ktc-b", 200);
  c = make_cipher("ktc", "ktc-c", 300, CRYPTO_ALG_ASYNC);
  KT_ASSERT_EQ(t, crypto_register_alg(&a), 0);
  struct crypto_skcipher *tfm = crypto_alloc_skcipher("ctr(ktc)", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(tfm));
  KT_EXPECT_STREQ(t, crypto_skcipher_driver_name(tfm), "ctr(ktc-a)");
  crypto_free_skcipher(tfm);
  // Freeing the transform does not remove the instance. It stays registered for reuse, and the
  // next step depends on that.
  KT_EXPECT_TRUE(t, find_entry("ctr(ktc-a)") != nullptr);

  // A better "ktc" replaces the instance built on the old one.
  KT_ASSERT_EQ(t, crypto_register_alg(&b), 0);
  KT_EXPECT_TRUE(t, find_entry("ctr(ktc-a)") == nullptr);
  // The synchronous allocation rebuilds the instance on ktc-b and hands its no-async condition
  // down to the spawn. That condition matters when c is registered.
  struct crypto_sync_skcipher *sync = crypto_alloc_sync_skcipher("ctr(ktc)", 0, 0);
  KT_ASSERT_TRUE(t, !IS_ERR(sync));
  KT_EXPECT_STREQ(t, crypto_skcipher_driver_name(&sync->base), "ctr(ktc-b)");
  crypto_free_sync_skcipher(sync);
  // Names the parts by driver name, which gives a chain of three: gcm_base on ctr(ktc-b) on ktc-b.
  // Removing the bottom one must take both instances with it.
  struct crypto_aead *gcm = crypto_alloc_aead("gcm_base(ctr(ktc-b),ghash-generic)", 0, 0);
  KT_EXPECT_TRUE(t, !IS_ERR(gcm));
  if (!IS_ERR(gcm)) crypto_free_aead(gcm);
  KT_EXPECT_TRUE(t, find_entry("gcm_base(ctr(ktc-b),ghash-generic)") != nullptr);

  // An asynchronous replacement: the synchronous instance's spawn mask
  // keeps it on ktc-b.
  KT_ASSERT_EQ(t, crypto_register_alg(&c), 0);
  KT_EXPECT_TRUE(t, find_entry("ctr(ktc-b)") != nullptr);
  KT_EXPECT_TRUE(t, find_entry("gcm_base(ctr(ktc-b),ghash-generic)") != nullptr);

  // Unregistering ktc-b removes what is built on it, depth first.
  crypto_unregister_alg(&b);
  KT_EXPECT_TRUE(t, find_entry("ctr(ktc-b)") == nullptr);
  KT_EXPECT_TRUE(t, find_entry("gcm_base(ctr(ktc-b),ghash-generic)") == nullptr);
  crypto_unregister_alg(&c);
  crypto_unregister_alg(&a);
  record_requests();
  // With every "ktc" gone, "ctr(ktc)" cannot be built again. A leftover instance would be returned
  // here instead of the error.
  KT_EXPECT_EQ(t, crypto_alloc_skcipher("ctr(ktc)", 0, 0), ERR_PTR(-ENOENT));
  stop_recording();
}

// ---- shared routines ---------------------------------------------------

void t_crypto_inc_xor(struct ktest *t) {
  // The counters are big-endian, so the carry moves from the last byte towards the first: 00ffff
  // becomes 010000, and all ones wrap to zero. Sizes 1, 3, 5 and 6 exercise counters that are not
  // a whole number of 32-bit words.
  static const struct {
    unsigned int size;
    const char *before, *after;
  } cases[] = {
      {3, "00ffff", "010000"},
      {16, "ffffffffffffffffffffffffffffffff", "00000000000000000000000000000000"},
      {5, "00ffffffff", "0100000000"},
      {6, "00fffffffffe", "00ffffffffff"},
      {1, "ff", "00"},
      {8, "00000001ffffffff", "0000000200000000"},
  };
  for (const auto &c : cases) {
    u8 buf[17], want[16];
    kat::hex_to(c.before, buf + 1);  // misaligned
    kat::hex_to(c.after, want);
    crypto_inc(buf + 1, c.size);
    if (!KT_EXPECT_MEMEQ(t, buf + 1, want, c.size)) ktest_note("%s", c.before);
  }
  u8 a[11], b[11], out[13];
  for (int i = 0; i < 11; i++) a[i] = (u8)(i * 37), b[i] = (u8)(i * 91 + 1);
  // Runs through each length from 0 to 11 on a misaligned destination. The 0xee byte just after
  // the output must survive; at length 11 that is out[12], the last element.
  for (unsigned int len = 0; len <= 11; len++) {
    memset(out, 0xee, sizeof(out));
    __crypto_xor(out + 1, a, b, len);
    for (unsigned int i = 0; i < len; i++) KT_EXPECT_EQ(t, out[1 + i], (u8)(a[i] ^ b[i]));
    KT_EXPECT_EQ(t, out[1 + len], (u8)0xee);
  }
}

void t_queue(struct ktest *t) {
  struct crypto_queue_rec q;
  struct crypto_async_request reqs[7] = {};
  crypto_init_queue(&q, 5);
  KT_EXPECT_TRUE(t, crypto_dequeue_request(&q) == nullptr);
  for (int i = 0; i < 5; i++) KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[i]), -EINPROGRESS);
  // Without the backlog flag a request over the limit is refused and not linked, so qlen stays 5.
  // A backlog pointer equal to the list head means that nothing is backlogged.
  KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[5]), -ENOSPC);
  KT_EXPECT_EQ(t, q.qlen, 5u);
  KT_EXPECT_EQ(t, q.backlog, &q.list);
  reqs[5].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
  reqs[6].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
  // Here -EBUSY still means queued. Both requests are linked past the limit, bringing qlen to 7,
  // and backlog points to the first of them.
  KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[5]), -EBUSY);
  KT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[6]), -EBUSY);
  KT_EXPECT_EQ(t, q.backlog, &reqs[5].list);
  KT_EXPECT_EQ(t, crypto_dequeue_request(&q), &reqs[0]);
  // Each dequeue moves the backlog pointer on by one, because the freed place goes to the oldest
  // backlogged request, reqs[5].
  KT_EXPECT_EQ(t, q.backlog, &reqs[6].list);
  crypto_enqueue_request_head(&q, &reqs[0]);
  // Seven were queued, one was taken and one put back at the head, so 7 - 1 + 1 = 7, and the same
  // request comes out next.
  KT_EXPECT_EQ(t, q.qlen, 7u);
  KT_EXPECT_EQ(t, crypto_dequeue_request(&q), &reqs[0]);
}

void t_attributes(struct ktest *t) {
  // Lays out an attribute as the parser would pass it, a 4-byte header with its payload directly
  // behind. The length counts both: 4 + 8 = 12 for the type and mask pair, and 4 + 4 = 8 for the
  // number.
  struct {
    struct crypto_attr attr;
    struct crypto_attr_type data;
  } type = {{12, CRYPTOA_TYPE}, {CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_ASYNC, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC}};
  struct {
    struct crypto_attr attr;
    struct crypto_attr_u32 data;
  } num = {{8, CRYPTOA_U32}, {42}};
  struct crypto_attr *none[2] = {nullptr, nullptr};
  struct crypto_attr *tb[3] = {&type.attr, &num.attr, nullptr};
  u32 mask = 0xdead, v = 0;
  KT_EXPECT_EQ(t, crypto_get_attr_type(none), ERR_PTR(-ENOENT));
  KT_EXPECT_EQ(t, crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask), -EINVAL);
  // The requester wants no asynchronous algorithm: the inherited mask has it.
  type.data.type = CRYPTO_ALG_TYPE_AEAD;
  KT_EXPECT_EQ(t, crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask), 0);
  // Only bits that the requester's mask covers and its type leaves clear are handed down. The
  // starting value 0xdead must be replaced, not merged.
  KT_EXPECT_EQ(t, mask, CRYPTO_ALG_ASYNC);
  KT_EXPECT_EQ(t, crypto_attr_u32(tb[1], &v), 0);
  KT_EXPECT_EQ(t, v, 42u);
  KT_EXPECT_EQ(t, crypto_attr_u32(tb[2], &v), -ENOENT);
  KT_EXPECT_EQ(t, crypto_attr_alg_name(tb[1]), ERR_PTR(-EINVAL));
  // A length of 8 leaves room for only 4 payload bytes, too few for the type and mask pair, so the
  // attribute is refused although its kind is right.
  type.attr.rta_len = 8;
  KT_EXPECT_EQ(t, crypto_get_attr_type(tb), ERR_PTR(-EINVAL));
}

void t_scatterwalk(struct ktest *t) {
  u8 *pages = (u8 *)__get_free_pages(GFP_KERNEL, 1);
  KT_ASSERT_TRUE(t, pages != nullptr);
  for (int i = 0; i < 8192; i++) pages[i] = (u8)(i * 7);
  struct scatterlist sg[2], tmp[2];
  sg_init_table(sg, 2);
  // Entry 0 covers bytes 4000 to 4099 and so crosses the page boundary at 4096. Entry 1 covers
  // 5000 to 5299, leaving a gap that a walk must jump.
  crypto_sg_set_buf(&sg[0], pages + 4000, 100);
  crypto_sg_set_buf(&sg[1], pages + 5000, 300);
  KT_EXPECT_EQ(t, scatterwalk_ffwd(tmp, sg, 0), &sg[0]);
  // Skipping exactly 100 bytes ends on an entry boundary, so the original entry is returned and
  // tmp is not needed.
  KT_EXPECT_EQ(t, scatterwalk_ffwd(tmp, sg, 100), &sg[1]);
  // 130 bytes is 30 into the second entry, leaving 300 - 30 = 270 in tmp[0] and nothing after it.
  // Skipping 40 below leaves 60 of the first entry, and tmp then has to link on to sg[1].
  struct scatterlist *split = scatterwalk_ffwd(tmp, sg, 130);
  KT_EXPECT_EQ(t, split, &tmp[0]);
  KT_EXPECT_EQ(t, tmp[0].length, 270u);
  KT_EXPECT_TRUE(t, sg_next(&tmp[0]) == nullptr);
  split = scatterwalk_ffwd(tmp, sg, 40);
  KT_EXPECT_EQ(t, tmp[0].length, 60u);
  KT_EXPECT_EQ(t, sg_next(&tmp[0]), &sg[1]);

  // Ten bytes from four before the page boundary, then across entries.
  u8 got[120];
  // Offset 92 is byte 4092. Eight bytes reach the end of entry 0 at 4099, four on each side of the
  // page boundary, and the last two come from 5000.
  scatterwalk_map_and_copy(got, sg, 92, 10, 0);
  KT_EXPECT_MEMEQ(t, got, pages + 4092, 8);
  KT_EXPECT_MEMEQ(t, got + 8, pages + 5000, 2);
  struct scatter_walk w0, w2;
  scatterwalk_start(&w0, sg);
  scatterwalk_start(&w2, sg);
  scatterwalk_copychunks(got, &w0, 110, 0);
  u8 *before = (u8 *)kmalloc(8192, GFP_KERNEL);
  KT_ASSERT_TRUE(t, before != nullptr);
  memcpy(before, pages, 8192);
  // Direction 2 only advances the walk, so the null buffer is never used. It must end at the same
  // entry and offset as the real read of 110 bytes, and the snapshot shows that the pages did not
  // change.
  scatterwalk_copychunks(nullptr, &w2, 110, 2);
  KT_EXPECT_EQ(t, w0.sg, w2.sg);
  KT_EXPECT_EQ(t, w0.offset, w2.offset);
  KT_EXPECT_MEMEQ(t, before, pages, 8192);
  kfree(before);
  // Writing back lands where reading came from.
  u8 mark[10];
  memset(mark, 0xa5, sizeof(mark));
  // Offset 95 is byte 4095, so five bytes fill 4095 to 4099 and five go to 5000. A final argument
  // of 1 writes into the list, where 0 reads from it.
  scatterwalk_map_and_copy(mark, sg, 95, 10, 1);
  KT_EXPECT_MEMEQ(t, pages + 4095, mark, 5);
  KT_EXPECT_MEMEQ(t, pages + 5000, mark, 5);
  // The order must match the 1 given to __get_free_pages, since both pages are released together.
  free_pages((unsigned long)pages, 1);
}

const struct ktest_case crypto_registry_cases[] = {
    KTEST_CASE(t_register_checks),  KTEST_CASE(t_lookup_rules),     KTEST_CASE(t_module_requests),
    KTEST_CASE(t_failed_selftest),  KTEST_CASE(t_unregister_unregistered), KTEST_CASE(t_proc_lines),
    KTEST_CASE(t_cipher_keys),      KTEST_CASE(t_manager_parser),   KTEST_CASE(t_instance_names),
    KTEST_CASE(t_spawns_removed),   KTEST_CASE(t_crypto_inc_xor),   KTEST_CASE(t_queue),
    KTEST_CASE(t_attributes),       KTEST_CASE(t_scatterwalk),
};

} // namespace

KTEST_SUITE(crypto_registry, crypto_registry_cases);
