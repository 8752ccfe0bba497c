# Boot tests of mm/ (included by tools/CMakeLists.txt; the functions are
# in cmake/boot-tests.cmake, described in tools/README.md).
include_guard(GLOBAL)

if(EXISTS ${NOLVO_BUSYBOX})
  if(NOLVO_SFDISK AND NOLVO_SGDISK)
    nolvo_boot_test(busybox_writeback --timeout 120 --memory 256M --initrd ${PROJECT_BINARY_DIR}/user/parts.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/writeback.sh"
        --expect "^bdi: 1 ra=128 link=7:0$" --expect "^setra: 128$" --expect "^ra-write: 1024$"
        --expect "^max_ratio 101 refused$" --expect "^dirty_bytes 4096 refused$"
        --expect "^bytes-set: ratio=0 bytes=2097152$" --expect "^ratio-set: ratio=20 bytes=0$"
        --expect "^flushed: dirty=0 writeback=0$" --expect "^backing file holds the data$"
        --expect "^stats: 1 written=all$" --expect "^throttled: near-limit$" --expect "^writeback-done$"
        --reject "BUG:" --reject "WARNING:" --reject "not registered"
        --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  endif()

  # A 64 KiB tmpfs of four inodes through busybox: mode and type, filled by
  # yes to "No space left on device", the fourth inode refused, a remount
  # below its use refused with the kernel's reason, space reserved by
  # fallocate and given back by truncate, and df's view of it.
  nolvo_boot_test(busybox_tmpfs_limits --timeout 60 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/tmpfs.sh"
      --expect "^mode=700$" --expect "^type=1021994$"
      --expect "No space left on device$" --expect "^fill-bytes=65536$"
      --expect "^touch: /m/d: No space left on device$"
      --expect "tmpfs: Too small a size for current use$" --expect "^shrink-status=[1-9]"
      --expect "^remount-status=0$"
      --expect "^fallocate-status=0 size=16384$" --expect "^truncate-size=100$"
      --expect "^tmpfs +64 +12 +52 +19% /m$"
      --expect "^tmpfs-done$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # The initial root: tmpfs when the boot names no root, ramfs with rootfstype=ramfs.
  nolvo_boot_test(busybox_tmpfs_root --timeout 30 --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- stat -f -c %t /"
      --expect "^1021994$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # yes fills the tmpfs root (half of the RAM) until the write fails.
  nolvo_boot_test(busybox_tmpfs_root_full --timeout 60 --memory 48M --initrd ${PROJECT_BINARY_DIR}/user/busybox.cpio.gz
      --cmdline "rdinit=/bin/busybox console=ttyS0 -- sh -c \"exec yes > /f\""
      --expect "^yes: .*No space left on device$"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100$")
endif()

# Out of memory at 64 MiB (user/scripts/oom.sh): the kernel kills the
# anonymous hog (whose last allocation may be a data page or a page table)
# and bash answers after it; a bash with oom_score_adj -1000
# is spared though it would score above the hog; a tmpfs larger than the memory fills
# until a write fails or its writer is killed.
if(EXISTS ${NOLVO_BASH} AND EXISTS ${NOLVO_BUSYBOX})
  set(NOLVO_OOM_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/oom.sh)
  nolvo_boot_suite(oom_hog_killed ARCHIVE user/oom.cpio.gz BUSYBOX APPLETS yes SCRIPT
      ${PROJECT_BINARY_DIR}/user/hog PEERS bash
      FILES t/oom.sh=${NOLVO_OOM_SCRIPT} DEVICES null zero console ttyS0
      DEPENDS user_hog
      TIMEOUT 90 MEMORY 64M CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/oom.sh hog"
      EXPECT "hog invoked oom-killer: gfp_mask=0x[0-9a-f]+\\(GFP_[A-Z_|]+\\), order=0, oom_score_adj=0$"
             "\\[  pid  \\]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n.*\\[ +[0-9]+\\] +0 +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +0 +0 hog$"
             "oom-kill:constraint=CONSTRAINT_NONE,nodemask=\\(null\\),global_oom,task_memcg=/,task=hog,pid=[0-9]+,uid=0$"
             "Out of memory: Killed process [0-9]+ \\(hog\\) total-vm:[0-9]+kB, anon-rss:[0-9]+kB"
             "^hog-status=137$"
             "^bash answers$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
      REJECT "BUG:"
             "Oops")
  nolvo_boot_test(oom_score_adj_spares_shell --timeout 90 --memory 64M --initrd ${PROJECT_BINARY_DIR}/user/oom.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/oom.sh spare"
      --expect "Out of memory: Killed process [0-9]+ \\(hog\\)"
      --expect "^shell spared, hog status 137$"
      --reject "Killed process [0-9]+ \\(bash\\)" --reject "BUG:" --reject "Oops"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(oom_tmpfs_beyond_ram --timeout 90 --memory 64M --initrd ${PROJECT_BINARY_DIR}/user/oom.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/oom.sh tmpfs"
      --expect "(No space left on device|Out of memory: Killed process [0-9]+ \\(yes\\))"
      --expect "^yes-ended [0-9]+$" --reject "BUG:" --reject "Oops"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  # The hog shares the first program's address space: the first program is
  # neither signalled nor reaped, and frees the memory itself.
  nolvo_boot_test(oom_space_shared_with_init --timeout 90 --memory 64M --initrd ${PROJECT_BINARY_DIR}/user/oom.cpio.gz
      --cmdline "rdinit=/t/hog console=ttyS0 -- pinned"
      --expect "Out of memory: Killed process [0-9]+ \\(hog\\)"
      --expect "oom killer [0-9]+ \\(hog\\) has mm pinned by 1 \\(hog\\)"
      --expect "^pinned hog killed, first program alive$"
      --reject "oom_reaper:" --reject "BUG:" --reject "Oops"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
endif()

# Debian's i386 stress-ng with the libraries it loads (tools/setup.sh
# unpacks them) under a busybox script that runs its stressors one by one:
# one boot per share of the list in user/scripts/stress-ng.sh, each stressor
# a counted case.
set(NOLVO_STRESS_SCRIPT ${PROJECT_SOURCE_DIR}/user/scripts/stress-ng.sh)
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_STRESS_NG}/libs.done)
  nolvo_boot_suite(stress_ng NO_TEST BUSYBOX SCRIPT ${NOLVO_STRESS_SCRIPT} PEERS stress-ng
      DEVICES null zero full random urandom kmsg tty console ptmx ttyS0)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NOLVO_STRESS_SCRIPT})
  file(STRINGS ${NOLVO_STRESS_SCRIPT} shares REGEX "^share_[0-9]+=")
  foreach(share ${shares})
    string(REGEX REPLACE "^share_([0-9]+)=.*" "\\1" number "${share}")
    nolvo_boot_test(stress_ng_${number} --tap --timeout 170 --memory 512M --qemu-args "${NOLVO_GUEST_WORK_CLOCK}"
        --initrd ${PROJECT_BINARY_DIR}/user/stress-ng.cpio.gz
        --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/stress-ng.sh ${number}"
        --reject "BUG:" --reject "WARNING:" --reject "Oops" --reject "\\[#[0-9]+\\]"
        --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000[01]00)")
    set_tests_properties(boot.stress_ng_${number} PROPERTIES TIMEOUT 200 LABELS "boot;stress")
  endforeach()
  # Compaction from user space: the thread, compact_memory and its
  # counters, the settings, and stress-ng's vm stressor verifying its pages
  # while memory is compacted under it.
  nolvo_boot_suite(compaction_user ARCHIVE user/compaction.cpio.gz BUSYBOX SCRIPT user/scripts/compaction.sh
      PEERS stress-ng DEVICES null zero urandom kmsg console ttyS0
      TIMEOUT 120 MEMORY 96M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/compaction.sh"
      REJECT "BUG:"
             "WARNING:"
             "Oops"
             "\\[#[0-9]+\\]"
             "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000[01]00)"
      ARGS --tap)
  set_tests_properties(boot.compaction_user PROPERTIES TIMEOUT 150 LABELS "boot;stress")
endif()

# Swap on QEMU pc's IDE disk at 64 MiB (user/scripts/swap.sh): a fresh
# image from the host's mkswap each run (tools/swap-ide-test.sh); busybox's
# swapon, /proc/swaps and free, a patterned hog of 1.5 times the memory
# and tmpfs data read back intact, swapoff bringing everything back; and
# stress-ng's page-swap stressor with verification.
if(EXISTS ${NOLVO_BUSYBOX} AND NOLVO_MKSWAP)
  set(swap_stress_ng)
  if(EXISTS ${NOLVO_STRESS_NG}/libs.done)
    set(swap_stress_ng usr/bin/stress-ng=${NOLVO_STRESS_NG}/usr/bin/stress-ng lib/i386-linux-gnu=${NOLVO_STRESS_NG}/libs/
        lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2)
  endif()
  nolvo_boot_suite(swap NO_TEST BUSYBOX SCRIPT user/scripts/swap.sh
      FILES t/swap_hog=${PROJECT_BINARY_DIR}/user/swap_hog ${swap_stress_ng}
      DEVICES null zero urandom console ttyS0
      DEPENDS user_swap_hog)
  set(swap_reject --reject "BUG:" --reject "WARNING:" --reject "Oops" --reject "Read-error" --reject "Write-error"
      --reject "swap_info_get" --reject "Killed process")
  add_test(NAME boot.swap_ide
      COMMAND sh ${NOLVO_TOOLS}/swap-ide-test.sh ${PROJECT_BINARY_DIR}/swap-run-ide 128 --
              ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.swap_ide
              --results ${NOLVO_RESULTS}/boot.swap_ide.count --timeout 240 --memory 64M
              --initrd ${PROJECT_BINARY_DIR}/user/swap.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/swap.sh ide"
              --expect "Adding 131068k swap on /dev/sda.  Priority:-1 extents:1 across:131068k $"
              --expect "^swapon=0$"
              --expect "^Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority$"
              --expect "^/dev/sda {32}partition\t131068\t\t[0-9]+\t\t-1$"
              --expect "^Swap: +131068 +0 +131068$"
              --expect "^swap total=131068 free=131068$"
              --expect "^vma_ra_enabled=true$" --expect "^yes refused$" --expect "^vma_ra_enabled=false$"
              --expect "^page-cluster=[23]$"
              --expect "^swap_hog: 96 MiB written, 0 pages differ$" --expect "^hog-status=0$"
              --expect "^swap_hog: 48 MiB written, 0 pages differ$" --expect "^tmpfs data intact$"
              --expect "^swap in use before swapoff$" --expect "^compact_memory scanned with swap in use$"
              --expect "^swapoff=0$" --expect "^swap total=0 free=0$"
              --expect "^tmpfs data intact after swapoff$" --expect "^all of the swap free again$"
              ${swap_reject}
              --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  set_tests_properties(boot.swap_ide PROPERTIES TIMEOUT 300 LABELS boot)
  # The memory controller from user space (user/scripts/memcg.sh) at
  # 128 MiB with swap on the IDE disk: the cgroup2 files of a group, a hog
  # of twice its memory.max held there by reclaim into swap, and the first
  # hierarchy's files.
  nolvo_boot_suite(memcg NO_TEST BUSYBOX SCRIPT user/scripts/memcg.sh
      FILES t/swap_hog=${PROJECT_BINARY_DIR}/user/swap_hog t/hog=${PROJECT_BINARY_DIR}/user/hog
          t/memcg_notify=${PROJECT_BINARY_DIR}/user/memcg_notify
      DEVICES null zero console ttyS0 DEPENDS user_swap_hog user_hog user_memcg_notify)
  # A group's own OOM kill is expected there: the other swap rejections hold.
  set(memcg_reject --reject "BUG:" --reject "WARNING:" --reject "Oops" --reject "Read-error" --reject "Write-error"
      --reject "swap_info_get" --reject "Out of memory: Killed process")
  add_test(NAME boot.memcg
      COMMAND sh ${NOLVO_TOOLS}/swap-ide-test.sh ${PROJECT_BINARY_DIR}/swap-run-memcg 128 --
              ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.memcg
              --results ${NOLVO_RESULTS}/boot.memcg.count --timeout 240 --memory 128M
              --initrd ${PROJECT_BINARY_DIR}/user/memcg.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/memcg.sh v2"
              --expect "^swapon=0$" --expect "^root-controllers=cpu io memory pids rdma$"
              --expect "^root-memory-files=memory.stat $" --expect "^subtree=memory$"
              --expect "^g-memory-files=memory.current memory.events memory.events.local memory.high memory.low memory.max memory.min memory.oom.group memory.stat memory.swap.current memory.swap.events memory.swap.high memory.swap.max $"
              --expect "^max-new=max high-new=max min-new=0$" --expect "^max-1M=1048576$" --expect "^max-bogus=1$"
              --expect "^oom-group-2=1$" --expect "^oom-group=1$" --expect "^swap-max-new=max$"
              --expect "^events-new=low 0 high 0 max 0 oom 0 oom_kill 0 $"
              --expect "^swap_hog: 32 MiB written, 0 pages differ$" --expect "^hog-status=0$"
              --expect "^peak-held=yes$" --expect "^max-events=counted$" --expect "^swap-used=scanned$"
              --expect "^stat-keys=anon file kernel_stack percpu sock shmem file_mapped file_dirty file_writeback inactive_anon active_anon inactive_file active_file unevictable slab_reclaimable slab_unreclaimable slab workingset_refault_anon workingset_refault_file workingset_activate_anon workingset_activate_file workingset_restore_anon workingset_restore_file workingset_nodereclaim pgfault pgmajfault pgrefill pgscan pgsteal pgactivate pgdeactivate pglazyfree pglazyfreed $"
              --expect "^high-write=0$" --expect "^rmdir=0$"
              --expect "Memory cgroup out of memory: Killed process [0-9]+ \\(hog\\)"
              --expect "^hog-status=137$" --expect "^oom-events=oom 1 oom_kill 1 $"
              --expect "^swap-kept-off=0$" --expect "^shell-survives$"
              --expect "Tasks in /p are going to be killed due to memory.oom.group set$"
              --expect "^group-hog-status=137$" --expect "^group-left=0$"
              --expect "^swap_hog: 24 MiB written, 0 pages differ$" --expect "^high-hog-status=0$"
              --expect "^high-events=1 oom-kills=0$"
              --expect "^s-swapped=yes$" --expect "^swap-out-charged-to-group$"
              --expect "^memcg-done$"
              ${memcg_reject}
              --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  set_tests_properties(boot.memcg PROPERTIES TIMEOUT 300 LABELS boot)
  # The first hierarchy's files, on a boot of their own.
  add_test(NAME boot.memcg_v1
      COMMAND sh ${NOLVO_TOOLS}/swap-ide-test.sh ${PROJECT_BINARY_DIR}/swap-run-memcg-v1 128 --
              ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.memcg_v1
              --results ${NOLVO_RESULTS}/boot.memcg_v1.count --timeout 240 --memory 128M
              --initrd ${PROJECT_BINARY_DIR}/user/memcg.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/memcg.sh v1"
              --expect "^swapon=0$" --expect "^v1-mount=0$"
              --expect "^memory.usage_in_bytes: registered$" --expect "^memory.usage_in_bytes: signalled 1$"
              --expect "^memory.pressure_level: registered$" --expect "^memory.pressure_level: signalled [1-9][0-9]*$"
              --expect "^memory.stat: refused 22$"
              --expect "^moved-with-0=stays$" --expect "^moved-with-3=follows$" --expect "^left-behind=less$"
              --expect "^v1-files=memory.failcnt memory.force_empty memory.kmem.failcnt memory.kmem.limit_in_bytes memory.kmem.max_usage_in_bytes memory.kmem.tcp.failcnt memory.kmem.tcp.limit_in_bytes memory.kmem.tcp.max_usage_in_bytes memory.kmem.tcp.usage_in_bytes memory.kmem.usage_in_bytes memory.limit_in_bytes memory.max_usage_in_bytes memory.memsw.failcnt memory.memsw.limit_in_bytes memory.memsw.max_usage_in_bytes memory.memsw.usage_in_bytes memory.move_charge_at_immigrate memory.oom_control memory.pressure_level memory.soft_limit_in_bytes memory.stat memory.swappiness memory.usage_in_bytes memory.use_hierarchy $"
              --expect "^limit-100000=98304$" --expect "^limit-unlimited=8796093018112$"
              --expect "^move-charge-5=1$" --expect "^move-charge=3$"
              --expect "^root-limit=1$" --expect "^root-force-empty=1$" --expect "^root-oom-control=1$"
              --expect "^root-swappiness=30$" --expect "^oom-control=oom_kill_disable 0 under_oom 0 oom_kill 0 $"
              --expect "^use-hierarchy=0 0$" --expect "^v1-stat-swap=1$"
              --expect "^memcg-done$" ${swap_reject}
              --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  set_tests_properties(boot.memcg_v1 PROPERTIES TIMEOUT 300 LABELS boot)
  # Kernel memory charged to memory groups (user/scripts/memcg_kmem.sh) at
  # 128 MiB without swap: tmpfs files and sockets of a group in its
  # memory.stat, its own OOM kill when only kernel memory fills its
  # memory.max; on the first hierarchy the kmem counter and its limit.
  nolvo_boot_suite(memcg_kmem ARCHIVE user/memcg_kmem.cpio.gz BUSYBOX SCRIPT user/scripts/memcg_kmem.sh
      FILES t/memcg_sock=${PROJECT_BINARY_DIR}/user/memcg_sock DEVICES null zero console ttyS0
      DEPENDS user_memcg_sock
      TIMEOUT 200 MEMORY 128M CMDLINE "rdinit=/bin/sh console=ttyS0 -- /t/memcg_kmem.sh v2"
      EXPECT "^files-slab=grew$"
             "^rm-slab=less$"
             "^slab-grew=yes$"
             "^sock-held=yes$"
             "^sock-after=back$"
             "Memory cgroup out of memory: Killed process [0-9]+ \\(sh\\)"
             "^files-status=137$"
             "^oom-events=oom 1 oom_kill 1 $"
             "^held=yes$"
             "^shell-survives$"
             "^rmdir=0$"
             "^memcg-done$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
      REJECT "BUG:"
             "WARNING:"
             "Oops")
  set_tests_properties(boot.memcg_kmem PROPERTIES TIMEOUT 240)
  nolvo_boot_test(memcg_kmem_v1 --timeout 200 --memory 128M --initrd ${PROJECT_BINARY_DIR}/user/memcg_kmem.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 -- /t/memcg_kmem.sh v1"
      --expect "^kmem-new=0$" --expect "^kmem-usage=moved$" --expect "^kmem-within-usage=yes$"
      --expect "^kmem-limited=3$" --expect "^kmem-failcnt=counted$" --expect "^kmem-held=yes$"
      --expect "^slab-grew=yes$" --expect "^sock-held=yes$" --expect "^sock-after=back$"
      --expect "^shell-survives$" --expect "^rmdir=0$" --expect "^memcg-done$"
      --reject "BUG:" --reject "WARNING:" --reject "Oops" --reject "Out of memory"
      --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  set_tests_properties(boot.memcg_kmem_v1 PROPERTIES TIMEOUT 240)
  # The extent-mapped test filesystem from user space: direct reads and
  # writes through busybox dd, swap files accepted and refused, an access
  # list through the attribute calls deciding an unprivileged open.
  nolvo_boot_suite(xtoyfs NO_TEST BUSYBOX SCRIPT user/scripts/xtoyfs.sh
      FILES t/extent_probe=${PROJECT_BINARY_DIR}/user/extent_probe DEVICES null zero console ttyS0
      DEPENDS user_extent_probe)
  add_test(NAME boot.xtoyfs_direct_swap
      COMMAND sh ${NOLVO_TOOLS}/xtoyfs-test.sh ${PROJECT_BINARY_DIR}/xtoyfs-run --
              ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.xtoyfs_direct_swap
              --results ${NOLVO_RESULTS}/boot.xtoyfs_direct_swap.count --timeout 120 --memory 64M
              --initrd ${PROJECT_BINARY_DIR}/user/xtoyfs.cpio.gz
              --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 xtoyfs.boot=1 -- /t/xtoyfs.sh"
              --expect "^mount=0$" --expect "^dd-read=0$" --expect "^dd-write=0$"
              --expect "^fiemap=0 extents=3$" --expect "^extent 0 logical 0 physical 65536 length 8192 flags 0x0$"
              --expect "^extent 1 logical 16384 physical 131072 length 16384 flags 0x800$"
              --expect "^extent 2 logical 32768 physical 196608 length 4096 flags 0x1$"
              --expect "^seek_hole 0 -> 8192$" --expect "^seek_data 0 -> 0$"
              --expect "^seek_hole 8192 -> 8192$" --expect "^seek_data 8192 -> 32768$"
              --expect "^seek_hole 36864 -> 36864$" --expect "^seek_data 36864 -> -6$"
              --expect "^seek_hole 40960 -> -6$"
              --expect "^swapon-hole refused$" --expect "swapon: file has unallocated extents"
              --expect "^swapon /mnt/swap_hole = -22$"
              --expect "Adding 60k swap on /mnt/swap_one.  Priority:-1 extents:1 across:60k $"
              --expect "^swapon-one=0$" --expect "^/mnt/swap_one {20,}file\t+60\t+0\t+-1$"
              --expect "^swapoff=0$" --expect "^acl-set=0$" --expect "^acl-get=44 same=1$"
              --expect "^acl-open=0$" --expect "^plain-open=-13$"
              --expect "^umount=0$" --expect "^xtoyfs script done$"
              --reject "BUG:" --reject "WARNING:" --reject "Oops"
              --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  set_tests_properties(boot.xtoyfs_direct_swap PROPERTIES TIMEOUT 200 LABELS boot)
  if(swap_stress_ng)
    # The stressor pages out on its own; 96M leaves room for the kernel and
    # the unpacked archive with stress-ng and its libraries (64M no longer does).
    add_test(NAME boot.swap_stress_ng_pageswap
        COMMAND sh ${NOLVO_TOOLS}/swap-ide-test.sh ${PROJECT_BINARY_DIR}/swap-run-stress 128 --
                ${NOLVO_RUNNER} --kernel ${NOLVO_BOOT} --name boot.swap_stress_ng_pageswap
                --results ${NOLVO_RESULTS}/boot.swap_stress_ng_pageswap.count --timeout 240 --memory 96M
                --initrd ${PROJECT_BINARY_DIR}/user/swap.cpio.gz
                --cmdline "rdinit=/bin/sh console=ttyS0 ata_generic.all_generic_ide=1 -- /t/swap.sh stress"
                --expect "^swapon=0$" --expect "successful run completed"
                --expect "^stress-status=0$" --expect "^swapoff=0$"
                ${swap_reject} --reject "verification failed|fail:"
                --expect "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
    set_tests_properties(boot.swap_stress_ng_pageswap PROPERTIES TIMEOUT 300 LABELS "boot;stress")
  endif()
endif()

# Memory exhaustion from user space: stress-ng's bigheap, mmapmany and shm
# stressors at 512 MiB as children of the first program.  The OOM killer
# ends their workers; the first program lives on and reports.
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_STRESS_NG}/libs.done)
  nolvo_boot_suite(memory_exhaustion ARCHIVE user/exhaustion.cpio.gz BUSYBOX SCRIPT user/scripts/memory-exhaustion.sh
      PEERS stress-ng DEVICES null zero urandom kmsg console ttyS0
      TIMEOUT 170 MEMORY 512M CMDLINE "rdinit=/bin/sh console=ttyS0 quiet -- /t/memory-exhaustion.sh"
      EXPECT "Out of memory: Killed process [0-9]+ \\(stress-ng-bighe\\)"
             "^stressor bigheap ended with status 0$"
             "Out of memory: Killed process [0-9]+ \\(stress-ng-mmapm\\)"
             "^stressor mmapmany ended with status 0$"
             "^stressor shm ended with status [0-9]+$"
             "^init still here$"
             "invoked oom-killer"
             "Out of memory: Killed process [0-9]+ \\(stress-ng"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$"
      REJECT "BUG:"
             "WARNING:"
             "Oops"
             "\\[#[0-9]+\\]")
  set_tests_properties(boot.memory_exhaustion PROPERTIES TIMEOUT 200)
endif()

# Debian's ipcmk, ipcs, lsipc and ipcrm (unpacked by tools/setup.sh with
# the libraries they load) over System V IPC: ipcmk, ipcs, ipcs -l, lsipc
# and ipcrm -a in a new IPC namespace, busybox's unshare -i, and a queue
# file of a mounted "mqueue".
if(EXISTS ${NOLVO_BUSYBOX} AND EXISTS ${NOLVO_IPC_SCHED_TOOLS}/libs.done)
  set(ipc_sched_specs)
  foreach(program ipcmk ipcs ipcrm lsipc unshare choom)
    list(APPEND ipc_sched_specs usr/bin/${program}=${NOLVO_IPC_SCHED_TOOLS}/usr/bin/${program})
  endforeach()
  nolvo_boot_suite(choom_peer ARCHIVE user/sysvipc-peers.cpio.gz BUSYBOX SCRIPT user/scripts/sysvipc-peers.sh
      FILES ${ipc_sched_specs} lib/i386-linux-gnu=${NOLVO_IPC_SCHED_TOOLS}/libs/
          lib/ld-linux.so.2=symlink:i386-linux-gnu/ld-linux.so.2 DEVICES null kmsg
      DEPENDS ${NOLVO_IPC_SCHED_TOOLS}/libs.done
      TIMEOUT 60 CMDLINE
          "rdinit=/bin/sh console=ttyS0 quiet -- -c \"/bin/busybox mkdir /proc\; /bin/busybox mount -t proc proc /proc\; choom -n 1000 -- /bin/busybox cat /proc/self/oom_score_adj\; choom -n 1000 -- /bin/sh -c 'choom -p $$'\; choom -p 1\""
      EXPECT "^1000$"
             "^pid [0-9]+'s current OOM score: [0-9]+\npid [0-9]+'s current OOM score adjust value: 1000$"
             "^pid 1's current OOM score: 0\npid 1's current OOM score adjust value: 0$"
             "Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000000$")
  nolvo_boot_test(sysvipc_peers --timeout 90 --initrd ${PROJECT_BINARY_DIR}/user/sysvipc-peers.cpio.gz
      --cmdline "rdinit=/bin/sh console=ttyS0 quiet -- /t/sysvipc-peers.sh"
      --expect "^Message queue id: 0$" --expect "^Semaphore id: 0$" --expect "^Shared memory id: 0$"
      --expect "^------ Message Queues --------$"
      --expect "^0x[0-9a-f]{8} 0 +root +644 +0 +0 +$"
      --expect "^0x[0-9a-f]{8} 0 +root +644 +4096 +0 +$"
      --expect "^0x[0-9a-f]{8} 0 +root +644 +3 +$"
      --expect "^max queues system wide = 32000$"
      --expect "^max size of message \\(bytes\\) = 8192$"
      --expect "^max number of segments = 4096$"
      --expect "^max seg size \\(kbytes\\) = 4177919$"
      --expect "^max semaphores per array = 32000$"
      --expect "^semaphore max value = 32767$"
      --expect "^MSGMNI +Number of message queues +32000 +1 "
      --expect "^SEMMNS +Total number of semaphores +1024000000 +3 "
      --expect "^ipcrm-status 0$" --expect "^objects-left 0$" --expect "^unshare-status 0$"
      --expect "^outer-queues 1$" --expect "^inner-queues 0$"
      --expect "^QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     $"
      --expect "^-rw-r--r-- +1 root +root +80 .* q$"
      --expect "^notices 1$"
      --expect "^sysvipc-peers-done$"
      --reject "Kernel panic - not syncing: (?!Attempted to kill init! exitcode=0x00000000)")
endif()
