#!/usr/bin/env bash
# Builds the Debian packages flashmere and flashmere-sim from a clean copy of
# the tree, so nothing from a build directory slips in: in a git checkout the
# files git tracks, as they are now (no untracked file either); in an exported
# tree (a release tarball, no .git) every file but build directories and
# what a package build leaves in debian/.
#
#   scripts/package.sh [OUTDIR]     packages into OUTDIR (default build-deb/)
#
# The package version is the project's (project() in CMakeLists.txt); the
# changelog entry is written from it here, so there is one number to change.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

version=$(sed -n 's/^project(Flashmere VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package.sh: no project version in CMakeLists.txt" >&2
  exit 2
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
src="$stage/flashmere-$version"
mkdir "$src"
# A checkout of its own: not merely inside another repository's work tree.
in_git=0
if command -v git >/dev/null 2>&1 && top=$(git -C "$root" rev-parse --show-toplevel 2>/dev/null) \
   && [ "$(cd "$top" && pwd -P)" = "$(pwd -P)" ]; then
  in_git=1
fi
if [ "$in_git" = 1 ]; then
  git -C "$root" ls-files -z | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  # build*/ also covers the default output folder build-deb/.
  tar -C "$root" --anchored --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
      --exclude=./debian/.debhelper --exclude=./debian/tmp --exclude=./debian/flashmere \
      --exclude=./debian/flashmere-sim --exclude=./debian/files --exclude='./debian/*.substvars' \
      --exclude='./debian/*.debhelper.log' --exclude=./debian/debhelper-build-stamp \
      --exclude=./debian/changelog --exclude="./${out#"$root"/}" \
      -cf - . | tar -C "$src" -xf -
fi

# The entry's date is the last commit's (in an exported tree, its newest
# file's, which an export sets to the commit's), so the same tree gives the
# same packages.
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
if [ "$in_git" = 1 ]; then
  date=$(git -C "$root" log -1 --format=%cD)
else
  newest=$(find "$src" -type f -printf '%T@\n' | sort -n | tail -1)
  date=$(date -R -u -d "@${newest%.*}")
fi
cat > "$src/debian/changelog" <<CHANGELOG
flashmere ($version) unstable; urgency=medium

  * Flashmere $version.

 -- $maintainer  $date
CHANGELOG

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
# The log is kept beside the packages (the package test reads it for
# warnings).
log="$stage/flashmere_${version}_$(dpkg --print-architecture).build"
(cd "$src" && dpkg-buildpackage -us -uc -b) 2>&1 | tee "$log"

rm -f "$out"/flashmere*_"$version"_*.deb "$out"/flashmere_"$version"_*.buildinfo "$out"/flashmere_"$version"_*.changes \
      "$out"/flashmere_"$version"_*.build
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes "$log" "$out"/
ls -l "$out"
