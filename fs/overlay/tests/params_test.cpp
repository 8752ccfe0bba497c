// Overlay mount options: the table of option texts with the settings or the
// error they give under the default module parameters, the lower-directory
// list with its escapes, and the option text of the mount tables.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/seq_file.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "../params.h"

namespace {

// Settings after parsing: r redirect_dir, f follow_redirects, i index,
// n nfs_export, m metacopy, v volatile, w a work directory kept.
struct opt_case {
  const char *text;
  int result;
  const char *flags;
};

const opt_case opt_cases[] = {
    {"lowerdir=/a:/b", 0, "rf"},                                  // followed by default, so on without upper
    {"lowerdir=/a,upperdir=/u,workdir=/w", 0, "fw"},
    {"lowerdir=/a,workdir=/w", 0, "rf"},                           // a work directory without upper is dropped
    {"lowerdir=/a,index=on", 0, "rf"},                             // index means nothing without upper
    {"lowerdir=/a,volatile", 0, "rf"},
    {"lowerdir=/a,upperdir=/u,workdir=/w,volatile", 0, "fvw"},
    {"lowerdir=/a,bogus", -EINVAL, ""},
    {"lowerdir=/a,redirect_dir=bogus", -EINVAL, ""},
    {"lowerdir=/a,upperdir=/u,workdir=/w,redirect_dir=on", 0, "rfw"},
    {"lowerdir=/a,upperdir=/u,workdir=/w,redirect_dir=nofollow", 0, "w"},
    {"lowerdir=/a,redirect_dir=follow", 0, "rf"},                 // following implies redirects without upper
    {"lowerdir=/a,upperdir=/u,workdir=/w,metacopy=on", 0, "rfmw"},
    {"lowerdir=/a,upperdir=/u,workdir=/w,metacopy=on,redirect_dir=off", -EINVAL, ""},
    {"lowerdir=/a,upperdir=/u,workdir=/w,index=off,nfs_export=on", -EINVAL, ""},
    {"lowerdir=/a,upperdir=/u,workdir=/w,nfs_export=on", 0, "finw"},  // export turns the index on
    {"lowerdir=/a,nfs_export=on", 0, "rf"},                        // followed redirects without upper
    {"lowerdir=/a,upperdir=/u,workdir=/w,nfs_export=on,metacopy=on", -EINVAL, ""},
    {"lowerdir=/a,upperdir=/u,workdir=/w,index=on,metacopy=on", 0, "rfimw"},
    {"lowerdir=/a,,lowerdir=/b", 0, "rf"},                         // empty pieces skipped, last value wins
};

bool has(const char *flags, char c) { return strchr(flags, c) != nullptr; }

void option_table(struct ktest *t) {
  for (const opt_case &c : opt_cases) {
    char text[128];
    strscpy(text, c.text, sizeof(text));
    struct ovl_mount_opts o;
    int ret = ovl_parse_opt(text, &o);
    KT_EXPECT_EQ(t, ret, c.result);
    if (!ret) {
      bool got[] = {o.redirect_dir, o.follow_redirects, o.index, o.nfs_export, o.metacopy, o.is_volatile,
                    o.workdir != nullptr};
      const char letters[] = "rfinmvw";
      for (int i = 0; i < 7; i++)
        if (got[i] != has(c.flags, letters[i])) ktest_note("%s: '%c' is %d\n", c.text, letters[i], got[i]);
      for (int i = 0; i < 7; i++) KT_EXPECT_EQ(t, got[i], has(c.flags, letters[i]));
    }
    ovl_free_opts(&o);
  }
}

void later_value_and_escapes(struct ktest *t) {
  char text[] = "lowerdir=/x,lowerdir=/a\\:b:/c\\,d,upperdir=/u";
  struct ovl_mount_opts o;
  KT_EXPECT_EQ(t, ovl_parse_opt(text, &o), 0);
  KT_EXPECT_STREQ(t, o.lowerdir, "/a\\:b:/c\\,d");
  KT_EXPECT_EQ(t, ovl_split_lowerdirs(o.lowerdir), 2);
  KT_EXPECT_STREQ(t, o.lowerdir, "/a:b");
  KT_EXPECT_STREQ(t, o.lowerdir + strlen(o.lowerdir) + 1, "/c,d");
  ovl_free_opts(&o);
  char plain[] = "a:b:c";
  KT_EXPECT_EQ(t, ovl_split_lowerdirs(plain), 3);
  char esc[] = "/u\\,x\\\\y";
  ovl_unescape(esc);
  KT_EXPECT_STREQ(t, esc, "/u,x\\y");
}

void xino_on_32_bits(struct ktest *t) {
  const char *texts[] = {"lowerdir=/a:/b,xino=on", "lowerdir=/a:/b,xino=auto"};
  for (const char *s : texts) {
    char text[64];
    strscpy(text, s, sizeof(text));
    struct ovl_mount_opts o;
    KT_EXPECT_EQ(t, ovl_parse_opt(text, &o), 0);
    int xino_bits = -1;
    ovl_xino_fallback(&o, &xino_bits);
    KT_EXPECT_EQ(t, o.xino, OVL_XINO_OFF);
    KT_EXPECT_EQ(t, xino_bits, 0);
    ovl_free_opts(&o);
  }
}

void shown_options(struct ktest *t) {
  struct {
    const char *text;
    int xino_bits;
    const char *shown;
  } cases[] = {
      {"lowerdir=/a:/b", 0, ",lowerdir=/a:/b"},
      {"upperdir=/u p,workdir=/w,lowerdir=/l,default_permissions,volatile", 0,
       ",lowerdir=/l,upperdir=/u\\040p,workdir=/w,default_permissions,volatile"},
      {"lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=on,index=on,metacopy=on", 0,
       ",lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=on,index=on,metacopy=on"},
      {"lowerdir=/l,upperdir=/u,workdir=/w,nfs_export=on", 0, ",lowerdir=/l,upperdir=/u,workdir=/w,index=on,nfs_export=on"},
      {"lowerdir=/l\\,x:/m", 0, ",lowerdir=/l\\134\\054x:/m"},
  };
  for (auto &c : cases) {
    char text[128], out[256];
    strscpy(text, c.text, sizeof(text));
    struct ovl_mount_opts o;
    KT_EXPECT_EQ(t, ovl_parse_opt(text, &o), 0);
    struct seq_file m = {};
    m.buf = out;
    m.size = sizeof(out);
    ovl_show_opts(&m, &o, c.xino_bits);
    out[m.count < sizeof(out) ? m.count : sizeof(out) - 1] = 0;
    KT_EXPECT_STREQ(t, out, c.shown);
    ovl_free_opts(&o);
  }
}

const struct ktest_case cases[] = {
    KTEST_CASE(option_table),
    KTEST_CASE(later_value_and_escapes),
    KTEST_CASE(xino_on_32_bits),
    KTEST_CASE(shown_options),
};

}  // namespace

KTEST_SUITE(overlay_params, cases);
