#!/bin/sh
# Runs a test program as root in a mount namespace of its own whose /etc is
# an overlay over the real one: the program may write /etc/flashmere (the
# trust settings the windows read, from there only) while the real /etc
# stays untouched. What it wrote goes with the namespace and the scratch
# folder.
#
#   under-private-etc.sh PROGRAM [ARGUMENT...]
set -e
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/up" "$scratch/work"
unshare -m sh -c 'mount --make-rprivate / &&
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/up,workdir=$1/work" /etc &&
    shift && exec "$@"' sh "$scratch" "$@"
