// Cache dropping (/proc/sys/vm/drop_caches).
#pragma once

struct super_block;

// The setting's last value, and whether the log line is silenced.
extern int drop_caches_value;
extern int drop_caches_quiet;

// Drops the clean, unmapped, unlocked pages of every inode of the instance.
void drop_pagecache_of_sb(struct super_block *sb, void *unused);
// Bit 1: the page caches of every instance; bit 2: everything the shrinkers can free.
void drop_caches_apply(int value);
