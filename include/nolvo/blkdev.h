// The block layer's services the page cache calls: submission plugs and
// the I/O control group's congestion.
#pragma once

// Requests queued between the start and the finish of a plug are submitted together.
struct blk_plug {
  int depth;
};

void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);

// The line of a block major in /proc/devices ("%3d %s\n"), nothing when unused.
struct seq_file;
void block_major_list_show(struct seq_file *f, unsigned int major);
