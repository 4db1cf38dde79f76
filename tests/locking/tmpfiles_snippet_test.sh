#!/bin/sh
# The shipped systemd-tmpfiles snippet, applied under a scratch root: it must
# parse, make the lock directory root's with mode 1777, and take over one that
# a user made first. Without systemd-tmpfiles or root it is skipped, saying
# why in a line "skipped: REASON" (the test's skip expression).
set -eu
snippet=$1
skip() { echo "skipped: $1"; exit 0; }
command -v systemd-tmpfiles >/dev/null || skip "no systemd-tmpfiles here"
[ "$(id -u)" = 0 ] || skip "needs root to make root's directory"
id nobody >/dev/null 2>&1 || skip "no user nobody here"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -m 1777 "$root/tmp"
cp "$snippet" "$root/zelm.conf"

check() {
    systemd-tmpfiles --root="$root" --create "$root/zelm.conf"
    actual=$(stat -c '%a %U' "$root/tmp/rezored_izede")
    [ "$actual" = "1777 root" ] || { echo "$1: lock directory is '$actual', not '1777 root'"; exit 1; }
}
check "fresh"
chmod 0777 "$root/tmp/rezored_izede"
chown nobody "$root/tmp/rezored_izede"
check "made by another user first"
