# User-space tests of the SCSI disk driver on the boot's RAM LUN host.
# A removable 1 MiB disk: media events as its medium is ejected and
# changed, opens without a medium, and the persistent-reservation ioctls.
nolvo_user_test(scsi_media removable "scsi_ramlun.targets=1 scsi_ramlun.disk_blocks=2048 scsi_ramlun.removable=1")
