#!/bin/sh
# Writes the example machine's hard disk as a DOS would have it: a FAT16 DOS
# partition (type 06h, 32 MiB from 1 MiB) holding the files of the example's
# C:, then a partition of the type the product writes (51h), so that
# `hvprep --disk 80=IMAGE` configures the DOS inside the image and finds the
# driver needed. Usage: make_example_image.sh IMAGE FILES_DIRECTORY
set -eu
image=$1
files=$2
PATH=$PATH:/usr/sbin:/sbin
rm -f "$image"
truncate -s 48M "$image"
printf 'label: dos\nlabel-id: 0x48560001\n2048,65536,6,*\n67584,,51\n' | sfdisk -q "$image"
# A fixed volume serial number: the image is the same on every build.
mkfs.fat -F 16 -i 48560001 -n EXAMPLE --offset=2048 "$image" 32768 >/dev/null 2>&1
MTOOLS_SKIP_CHECK=1 mcopy -m -i "$image@@1048576" "$files"/* ::/
