#!/bin/sh
# A first case in ten commands, on a generated disk group of five members
# with member 2 lost: analyse, export a LUN with a map (stopped and
# continued), look at the map, mount the LUNs read-only, check the parity.
# Run it in an empty folder; corvane-cli, corvane-mksample, ddrescuelog
# (gddrescue) and fusermount3 (fuse3) come from PATH.
set -eu

corvane-mksample --out group --members 5 --lun-stripes 16,4 --drop-member 2
corvane-cli analyze group/member[0134].img
# Stopped after a second (as Ctrl-C would: exit 130, the map saved)...
timeout --preserve-status -s INT 1 corvane-cli export group/member[0134].img --lun 0:0 --to lun.img --map lun.map || [ $? -eq 130 ]
# ...and continued where the map says.
corvane-cli export group/member[0134].img --lun 0:0 --to lun.img --map lun.map
ddrescuelog -t lun.map
mkdir luns
corvane-cli mount group/member[0134].img luns
sha256sum luns/lun-0-0.img lun.img
fusermount3 -u luns
corvane-cli verify group/member[0134].img
