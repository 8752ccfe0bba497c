// LED triggers.
#include "nolvo/leds.h"

// Smallest form: no LED devices exist yet, so a trigger is only accepted
// and its events light nothing; the LED class service brings devices and
// the lists of LEDs that follow each trigger.
int led_trigger_register(struct led_trigger *) { return 0; }

void led_trigger_unregister(struct led_trigger *) {}

void led_trigger_event(struct led_trigger *, unsigned int) {}
