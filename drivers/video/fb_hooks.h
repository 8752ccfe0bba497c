// The "video=" parser, for the tests that feed it values.
#pragma once

int fb_video_setup(char *options);
void fb_options_clear(void);
