// Users of a counted switch (struct static_key, nolvo/once.h).
#pragma once

#include "nolvo/once.h"

// One more / one fewer user of the switch: a plain change of its count.
// Used before the static-switch machinery is initialised, they warn first
// and still count.
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
