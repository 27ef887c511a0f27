#!/usr/bin/env bash
# Builds the Debian packages flashmere and flashmere-sim from a clean copy of
# the tree (the files git tracks, as they are now), so nothing from a build
# directory or an untracked file slips in.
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
git -C "$root" ls-files -z | tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -

# The entry's date is the last commit's, so the same tree gives the same
# packages.
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
date=$(git log -1 --format=%cD 2>/dev/null || date -R)
cat > "$src/debian/changelog" <<CHANGELOG
flashmere ($version) unstable; urgency=medium

  * Flashmere $version.

 -- $maintainer  $date
CHANGELOG

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(cd "$src" && dpkg-buildpackage -us -uc -b)

rm -f "$out"/flashmere*_"$version"_*.deb "$out"/flashmere_"$version"_*.buildinfo "$out"/flashmere_"$version"_*.changes
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes "$out"/
ls -l "$out"
