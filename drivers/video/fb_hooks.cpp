// The frame-buffer hooks of the core image: the client notifier chain,
// the "video=" boot options and their lookup by driver name.
#include "nolvo/kernel.h"
#include "nolvo/notifier.h"
#include "nolvo/setup.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/vt.h"
#include "fb_hooks.h"

#define FB_MAX_OPTIONS 32

static char *video_option_slots[FB_MAX_OPTIONS];
char *fb_mode_option;
static bool video_offb_only;

static struct blocking_notifier_head fb_notifier_list;
static bool fb_notifier_ready;

static void fb_notifier_init() {
  if (!fb_notifier_ready) {
    blocking_notifier_head_init(&fb_notifier_list);
    fb_notifier_ready = true;
  }
}

int fb_register_client(struct notifier_block *nb) {
  fb_notifier_init();
  return blocking_notifier_chain_register(&fb_notifier_list, nb);
}

int fb_unregister_client(struct notifier_block *nb) {
  fb_notifier_init();
  return blocking_notifier_chain_unregister(&fb_notifier_list, nb);
}

int fb_notifier_call_chain(unsigned long event, void *data) {
  fb_notifier_init();
  return blocking_notifier_call_chain(&fb_notifier_list, event, data);
}

int fb_video_setup(char *options) {
  if (!options || !*options) return 1;
  if (!strncmp(options, "ofonly", 6)) {
    video_offb_only = true;
    return 1;
  }
  if (strchr(options, ':')) {
    for (auto &slot : video_option_slots)
      if (!slot) {
        slot = options;
        break;
      }
    return 1;
  }
  fb_mode_option = options;
  return 1;
}
__setup("video=", fb_video_setup);

int fb_get_options(const char *name, char **option) {
  size_t n = name ? strlen(name) : 0;
  int result = 0;
  char *options = nullptr;
  if (n && video_offb_only && strncmp(name, "offb", 4)) {
    result = 1;
  } else if (n) {
    for (auto *slot : video_option_slots)
      if (slot && !strncmp(name, slot, n) && slot[n] == ':') options = slot + n + 1;
  }
  if (!options && option && fb_mode_option) options = kstrdup(fb_mode_option, GFP_KERNEL);
  if (options && !strncmp(options, "off", 3)) result = 1;
  if (option) *option = options;
  return result;
}

void fb_options_clear(void) {
  for (auto &slot : video_option_slots) slot = nullptr;
  fb_mode_option = nullptr;
  video_offb_only = false;
}
