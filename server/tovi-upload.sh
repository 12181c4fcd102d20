#!/usr/bin/env bash
# shellcheck disable=SC2016  # the scripts run where the files go are single-quoted on purpose
# Uploads a release to the distribution server so that no client ever sees
# half of it and nothing a client may be downloading changes:
#   tovi-upload.sh MIRROR DEST
# MIRROR is the local copy of the server's /app/tovi folder as
#   tovi-publish publish --per-release … --out MIRROR/tovi.inf
# leaves it: one folder per version and the signed files beside them.
# DEST is [USER@HOST:]/srv/tovi/www/app/tovi (over ssh as the publishing
# account; without "HOST:" a local folder).
#  1. Everything is checked before anything is sent: a package at MIRROR's
#     top (not --per-release) is refused, and so is a version folder the
#     server holds with other bytes. One it holds alike is skipped.
#  2. Each new version folder goes to a hidden temporary folder beside its
#     place (never served), then takes its name in one rename.
#  3. Last, each signed file at MIRROR's top (the information files) is
#     written under a hidden temporary name and renamed over the old one.
# Exit 0 when uploaded, 1 when refused or failed (nothing of a refused
# upload is sent), 2 for usage. Needs bash, tar, sha256sum on both ends.
set -euo pipefail

usage() { echo "usage: tovi-upload.sh MIRROR [USER@HOST:]DEST_FOLDER" >&2; exit 2; }
fail() { echo "tovi-upload: $*" >&2; exit 1; }
[ $# -eq 2 ] || usage
mirror=${1%/}
dest=$2
[ -d "$mirror" ] || fail "$mirror: no such folder"
host=""
if [[ "$dest" =~ ^([^/:]+):(/.*)$ ]]; then
  host=${BASH_REMATCH[1]}
  dest=${BASH_REMATCH[2]}
fi
[[ "$dest" == /* ]] || fail "$dest: the destination must be an absolute path"
dest=${dest%/}

# on_dest SCRIPT ARG...: runs SCRIPT with bash where the files go, with
# this script's stdin.
on_dest() {
  local script=$1
  shift
  if [ -n "$host" ]; then
    local cmd a
    cmd="bash -c $(printf '%q' "set -euo pipefail; umask 022; $script") _"
    for a in "$@"; do cmd+=" $(printf '%q' "$a")"; done
    ssh -o BatchMode=yes -- "$host" "$cmd"
  else
    bash -c "set -euo pipefail; umask 022; $script" _ "$@"
  fi
}

is_version() { [[ "$1" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]]; }
digests() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum); }

versions=() files=()
for path in "$mirror"/* "$mirror"/.[!.]*; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  name=${path##*/}
  [ ! -L "$path" ] || fail "$path: a link; upload plain files only"
  if [ -d "$path" ]; then
    is_version "$name" || fail "$path: a folder that is not a version's"
    [ -z "$(find "$path" ! -type f ! -type d)" ] || fail "$path: holds something other than files"
    versions+=("$name")
  elif [[ "$name" == .* ]]; then
    fail "$path: a hidden file"
  elif [[ "$name" == *.zip || "$name" == *.idx ]]; then
    fail "$path: a package beside the information files would be overwritten in place; publish with --per-release"
  else
    files+=("$name")
  fi
done
[ ${#files[@]} -gt 0 ] || fail "$mirror: no information file to upload"

on_dest 'mkdir -p -- "$1"' "$dest" || fail "$dest: cannot be made"

# 1. The server's copy of each version, compared before anything is sent.
new=()
for v in "${versions[@]}"; do
  theirs=$(on_dest '[ ! -d "$1/$2" ] || (cd "$1/$2" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)' \
    "$dest" "$v") || fail "$dest/$v: cannot be read"
  if [ -z "$theirs" ]; then
    new+=("$v")
  elif [ "$theirs" = "$(digests "$mirror/$v")" ]; then
    echo "$v: on the server already, alike"
  else
    fail "$dest/$v: the server holds this version with other files; a version's folder never changes (publish a new version)"
  fi
done

# 2. New versions: into a hidden folder, then one rename each.
for v in "${new[@]}"; do
  tar -C "$mirror" -cf - -- "$v" | on_dest '
    tmp=$(mktemp -d "$1/.upload-XXXXXX")
    trap '\''rm -rf -- "$tmp"'\'' EXIT
    tar -C "$tmp" --no-same-owner --no-same-permissions -xf -
    [ ! -e "$1/$2" ] || { echo "$1/$2 appeared meanwhile" >&2; exit 1; }
    mv -T -- "$tmp/$2" "$1/$2"' "$dest" "$v" || fail "$v: the upload failed; nothing of it is served"
  echo "$v: uploaded"
done

# 3. The signed files last, each replaced in one rename.
for f in "${files[@]}"; do
  on_dest '
    tmp=$(mktemp "$1/.$2.upload-XXXXXX")
    trap '\''rm -f -- "$tmp"'\'' EXIT
    cat >"$tmp"
    chmod 644 "$tmp"
    mv -f -T -- "$tmp" "$1/$2"' "$dest" "$f" <"$mirror/$f" || fail "$f: the upload failed; the server's copy is unchanged"
  echo "$f: uploaded"
done
