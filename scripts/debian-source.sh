#!/usr/bin/env bash
# Fetches one of Debian's source packages by name and pinned version through apt's ordinary
# source download (the archive's signed index vouches for it), checks the SHA-256 of its original
# archive against the value pinned by the caller, unpacks it with Debian's patches applied, and
# prints the folder. Everything lands in a cache outside the clone: a second call costs nothing.
# The machine's own apt setup is left as it is (a private source list and state folder).
# Usage: scripts/debian-source.sh NAME VERSION SUITE ORIG_SHA256 [DEBIAN_SHA256]
#   VERSION: a Debian version (7.88.1-10+deb12u15) with DEBIAN_SHA256, the SHA-256 of its Debian
#   archive (debian.tar.*, the revision's patches): the exact sources, pinned, unpacked into a
#   folder of that version. The suite's point releases replace its revisions, so a pinned one that
#   is no longer in the suite fails loudly instead of building something else; the pin is then
#   moved on deliberately. An upstream VERSION alone (5.0.0) takes the suite's newest revision of
#   it, unpacked into a folder per upstream version (older callers).
#   e.g. scripts/debian-source.sh curl 7.88.1-10+deb12u15 bookworm cdb38b72... 961b78bc...
# NERIO_CACHE_DIR sets the cache (default /var/tmp/nerio-updater-cache).
set -euo pipefail
name=$1 version=$2 suite=$3 orig_sha=$4 debian_sha=${5:-}
cache=${NERIO_CACHE_DIR:-/var/tmp/nerio-updater-cache}/debian-sources
upstream=${version%-*}
upstream=${upstream#*:}
if [ -n "$debian_sha" ]; then
    [[ "$version" == *-* ]] || { echo "debian-source.sh: a pinned Debian archive needs a Debian version" >&2; exit 1; }
    unpacked="$cache/$name-${version#*:}"
else
    # A folder per upstream version: what is unpacked once is used until the cache is emptied.
    unpacked="$cache/$name-$upstream"
fi
if [ -f "$unpacked/.nerio-verified" ]; then
    echo "$unpacked"
    exit 0
fi
mkdir -p "$cache/apt/$suite/lists/partial" "$cache/downloads"
# One fetch at a time on this machine: the index and download folders are shared by every package.
# A run that waited finds the package unpacked by the one before.
exec {lock}>"$cache/lock"
flock "$lock"
if [ -f "$unpacked/.nerio-verified" ]; then
    echo "$unpacked"
    exit 0
fi
for tool in apt-get dpkg-source; do
    command -v "$tool" >/dev/null || { echo "debian-source.sh: $tool is missing (apt-get install dpkg-dev)" >&2; exit 1; }
done

# The archive the machine already uses (deb822 or one-line form); Debian's main one otherwise.
uri=$(awk '/^URIs:/ && !/security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; exit}}' \
    /etc/apt/sources.list 2>/dev/null || true)
[ -n "$uri" ] || uri=http://deb.debian.org/debian
list="$cache/apt/$suite/sources.list"
printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' "$uri" "$suite" >"$list"
apt_options=(-o "Dir::Etc::sourcelist=$list" -o Dir::Etc::sourceparts=/dev/null
             -o "Dir::State::Lists=$cache/apt/$suite/lists" -o Debug::NoLocking=1 -q)

rm -f "$cache/downloads/${name}_${upstream}"[.-]*
apt-get "${apt_options[@]}" update >&2
if [[ "$version" != *-* ]]; then
    version=$(apt-cache "${apt_options[@]}" showsrc "$name" | sed -n 's/^Version: //p' | grep -F "$upstream-" |
        sort -V | tail -1)
    [ -n "$version" ] || { echo "debian-source.sh: $suite has no $name $upstream" >&2; exit 1; }
fi
(cd "$cache/downloads" && apt-get "${apt_options[@]}" source --download-only "$name=$version") >&2
# A fetched archive must have the pinned digest; one that has not is removed.
check_pinned() {
    local file=$1 pinned=$2 actual
    actual=$(sha256sum "$file" | cut -d' ' -f1)
    if [ "$actual" != "$pinned" ]; then
        echo "debian-source.sh: $file has SHA-256 $actual, pinned $pinned" >&2
        rm -f "$file"
        exit 1
    fi
}
check_pinned "$(ls "$cache/downloads/${name}_${upstream}.orig.tar."* | head -1)" "$orig_sha"
[ -z "$debian_sha" ] || check_pinned "$(ls "$cache/downloads/${name}_${version#*:}.debian.tar."* | head -1)" "$debian_sha"
rm -rf "$unpacked"
# The archive's signed index vouched for every file apt fetched; the .dsc's own signature is
# not checked again.
dpkg-source --no-check -x "$cache/downloads/${name}_${version#*:}.dsc" "$unpacked" >&2
# What was unpacked, for the record: the exact version and both archives' digests.
printf '%s %s %s %s\n' "$name" "$version" "$orig_sha" "${debian_sha:-unpinned}" >"$unpacked/.nerio-verified"
echo "$unpacked"
