#!/usr/bin/env bash
# Builds the image the damaged-files tests read: an MBR with an ext4, a
# FAT32 and an NTFS partition holding the same small tree, and a fourth
# partition with no file system. Each file system is made in its own file
# by its own tools (mke2fs -d, mkfs.vfat + mcopy, mkfs.ntfs + ntfscp), then
# copied into place.
# Usage: files_image.sh DIR   (writes DIR/lun.img; prints the partition starts)
set -euo pipefail
DIR=${1:?usage: files_image.sh DIR}
MiB=$((1024 * 1024))
mkdir -p "$DIR/tree/docs" "$DIR/tree/big"
cd "$DIR"
# Deterministic contents: the same names and sizes on every run.
for i in 1 2 3 4 5 6; do
  head -c $((i * 40000)) /dev/zero | tr '\0' "$i" >"tree/docs/f$i.bin"
done
head -c 3000000 /dev/zero | tr '\0' 'L' >tree/big/large.bin
printf 'hello' >tree/small.txt

mke2fs -q -F -t ext4 -b 4096 -d tree ext4.img 32M >/dev/null
truncate -s 64M fat.img
mkfs.vfat -F 32 -s 1 fat.img >/dev/null
mcopy -s -i fat.img tree/docs tree/big tree/small.txt ::/
truncate -s 16M ntfs.img
mkfs.ntfs -F -Q -q -c 4096 ntfs.img >/dev/null 2>&1
for f in docs/f1.bin docs/f2.bin docs/f3.bin big/large.bin small.txt; do
  ntfscp -q ntfs.img "tree/$f" "$(basename "$f")"
done
head -c $((4 * MiB)) /dev/zero | tr '\0' 'R' >raw.img

rm -f lun.img
truncate -s $((124 * MiB)) lun.img
sfdisk -q lun.img <<'TABLE'
label: dos
start=2048, size=65536, type=83
start=67584, size=131072, type=c
start=198656, size=32768, type=7
start=231424, size=8192, type=83
TABLE
put() { dd if="$1" of=lun.img bs=1M seek="$2" conv=notrunc,sparse status=none; }
put ext4.img 1
put fat.img 33
put ntfs.img 97
put raw.img 113
echo "ext4 $((1 * MiB)) fat32 $((33 * MiB)) ntfs $((97 * MiB)) raw $((113 * MiB))"
