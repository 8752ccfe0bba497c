// The generic start routine.
#include <nolvo/kernel.h>
#include <nolvo/bootparam.h>
#include <nolvo/init.h>
#include <nolvo/ktest.h>
#include <nolvo/startup.h>
#include <nolvo/x86/processor.h>

#define UTS_RELEASE "0.1.0"

const char nolvo_release[] = UTS_RELEASE;
const char nolvo_banner[] =
    "Nolvo version " UTS_RELEASE " (nolvo@pelcorn) (gcc version " __VERSION__ ") #1 Pelcorn\n";

// Early-option pass: words are separated by spaces and matched against the
// early set-up words.  This is the least the early consoles need until the
// command-line parser with quoting and parameters is built.
static __initdata char early_options[BOOT_CMDLINE_SIZE];

void __init parse_early_options(char *cmdline) {
  char *p = cmdline;
  while (*p) {
    while (*p == ' ') p++;
    if (!*p) break;
    char *word = p;
    while (*p && *p != ' ') p++;
    if (*p) *p++ = 0;
    for (const setup_word *w = __setup_start; w < __setup_end; w++) {
      if (!w->early || !w->handler) continue;
      size_t n = strlen(w->key);
      if (n && w->key[n - 1] == '=') {
        if (!strncmp(word, w->key, n)) w->handler(word + n);
      } else if (!strcmp(word, w->key)) {
        w->handler(word + n);
      }
    }
  }
}

void __noreturn __init kernel_main_start(void) {
  local_irq_disable();
  printk(KERN_NOTICE "%s", nolvo_banner);
  printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline);
  strscpy(early_options, boot_cmdline, sizeof(early_options));
  parse_early_options(early_options);

  ktest_run_selected(boot_cmdline);

  printk(KERN_NOTICE "Start-up is complete as far as it is built; halting.\n");
  for (;;) native_halt();
}
