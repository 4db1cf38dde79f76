# shellcheck shell=bash
# What the checks in a new minimal Debian 12 root share (scripts/check-fresh,
# scripts/check-deb): sourced, not run. A root is bootstrapped with
# debootstrap's minbase (what every Debian system has, and apt; no make, no
# compiler) from the Debian archive, with /proc, pseudo-terminals and
# /dev/shm mounted as on a booted system; every step is bounded in time, with
# its output in a log whose end is shown when it fails; the root, and what is
# mounted in it, is removed on every exit.
#
# When the Debian mirror cannot be reached, nothing is learnt: the check says
# so and fails, or with --allow-unreachable-mirror (for CI, whose verdict
# should be the project's) says so and exits 0.
#
# The sourcing script sets, before sourcing:
#   check     its name, for messages
#   checked   what it checks, said when the mirror could not be reached
# and then calls parse_root_options "$@", make_root SPACE_MB and
# bootstrap_root LIMIT.
#
# Environment: DEBIAN_MIRROR (default http://deb.debian.org/debian),
# DEBIAN_SECURITY_MIRROR (default http://deb.debian.org/debian-security),
# TMPDIR.

: "${check:?names the sourcing script}" "${checked:?says what the sourcing script checks}"
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
allow_unreachable_mirror=false

fail() {
    echo "$check: $*" >&2
    exit 1
}

# The options every such check takes; root only (debootstrap and chroot).
parse_root_options() {
    local option
    for option in "$@"; do
        case $option in
        --allow-unreachable-mirror) allow_unreachable_mirror=true ;;
        *) fail "unknown option: $option" ;;
        esac
    done
    [[ $(id -u) -eq 0 ]] || fail "must run as root (it runs debootstrap and chroot)"
    sh "$source_dir/scripts/install-deps" --fresh
}

# Makes the work directory, removed on every exit, in TMPDIR (or /tmp) when
# it has SPACE_MB free: $work, the root to be $new_root in it, $logs, and
# in_root, which runs a command line inside the root.
make_root() {
    local space_needed=$1 parent=${TMPDIR:-/tmp} space
    space=$(df -Pm "$parent" | awk 'NR == 2 { print $4 }')
    ((space >= space_needed)) ||
        fail "$parent has $space MB free, the new root needs $space_needed MB: set TMPDIR to a directory with more room"
    work=$(mktemp -d "$parent/zelm-$check.XXXXXX")
    new_root=$work/root
    logs=$work/logs
    mkdir -p "$logs"
    # Runs a command line inside the root, as root, with nothing of this
    # environment.
    # shellcheck disable=SC2034 # used by the sourcing script
    in_root=(chroot "$new_root" /usr/bin/env -i HOME=/root LANG=C.UTF-8
             PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin sh -c)
    trap remove_root EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# Unmounts whatever is mounted in the root before removing it; removal never
# crosses into another file system, so a mount that could not be undone is
# left alone rather than emptied.
remove_root() {
    local mount_point
    while read -r mount_point; do
        umount "$mount_point" 2>/dev/null || umount -l "$mount_point" || true
    done < <(awk -v root="$new_root/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r)
    rm -rf --one-file-system "$work" || echo "$check: could not remove $work" >&2
}

# What debootstrap, wget and apt say when the mirror cannot be reached or
# does not answer as a mirror should.
mirror_failure='Temporary failure resolving|Could not resolve|Could not connect|Connection (timed out|refused)'
mirror_failure+='|Network is unreachable|No route to host|Failed to fetch|Couldn.t download|Failed getting release file'
mirror_failure+='|Failure while downloading|Hash Sum mismatch|unable to resolve host'

# Runs a bounded step with its output in $logs/NAME.log, whose end is shown
# when it fails; prints how long it took. A failure that the log shows to be
# the mirror's is reported as such.
step() {
    local name=$1 limit=$2 started=$SECONDS status=0 reason
    shift 2
    echo "== $name"
    timeout --kill-after=30 "$limit" "$@" > "$logs/$name.log" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        tail -n 60 "$logs/$name.log" >&2
        if reason=$(grep -m1 -E "$mirror_failure" "$logs/$name.log"); then
            echo "$check: $name: the Debian mirror could not be reached: $reason" >&2
            echo "$check: NOT CHECKED: $checked" >&2
            $allow_unreachable_mirror && exit 0
            exit 1
        fi
        [[ $status -eq 124 ]] && fail "$name: did not finish within $limit s"
        fail "$name: failed with status $status"
    fi
    echo "   $name took $((SECONDS - started)) s"
}

# Bootstraps the root (step "bootstrap", within LIMIT s) with the archive's
# bookworm, its updates and security updates as apt's sources, and mounts
# what a booted system has mounted and programs use: /proc (owners of locks),
# pseudo-terminals and /dev/shm.
bootstrap_root() {
    local limit=$1
    step bootstrap "$limit" debootstrap --variant=minbase bookworm "$new_root" "$mirror"
    cat > "$new_root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security_mirror bookworm-security main
SOURCES
    # Names resolve in the root as they do here; localhost as on every
    # installed Debian system, whose installer writes /etc/hosts (debootstrap
    # does not).
    cp -L /etc/resolv.conf "$new_root/etc/resolv.conf"
    [[ -e $new_root/etc/hosts ]] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' > "$new_root/etc/hosts"
    mount -t proc proc "$new_root/proc"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$new_root/dev/pts"
    mkdir -p "$new_root/dev/shm"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$new_root/dev/shm"
}
