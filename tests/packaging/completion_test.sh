#!/usr/bin/bash
# The bash completion of zelm, typed as a person types it: an interactive
# bash in a pseudo-terminal (script(1)) is sent the words and a TAB, so that
# bash itself splits the line (at '=' and ':' too) and calls the completion,
# which asks the built tool. After each TAB a key bound with `bind -x` saves
# the line as readline left it, and a wrapper around the completion function
# saves its candidates and the word that readline replaces with them.
#   completion_test.sh ZELM COMPLETION_SCRIPT plain
#       bash --norc, the completion sourced: bash alone
#   completion_test.sh ZELM COMPLETION_SCRIPT bash-completion
#       bash --norc with bash-completion, which loads the completion on first
#       use from its completions directory (exit 77, skipped, without it)
set -uo pipefail

zelm=$1
completion=$(realpath "$2")
mode=$3
bash_completion=/usr/share/bash-completion/bash_completion

if [[ $mode == bash-completion && ! -r $bash_completion ]]; then
    echo "skipped: bash-completion is not installed ($bash_completion is missing)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelm-completion.XXXXXX")
shell_pid=
cleanup() {
    exec 3>&- 2> /dev/null
    [[ -n $shell_pid ]] && kill "$shell_pid" 2> /dev/null
    [[ -n $shell_pid ]] && wait "$shell_pid" 2> /dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# The plug-in directory: plug-ins by the tool's rule (x_manager.so, .dll,
# .dylib), and files and a directory that are none.
mkdir -p "$work/plugins/dir_manager.so" "$work/cwd/sub" "$work/tmp" "$work/run" "$work/home" "$work/bin" \
    "$work/bash-completion/completions"
touch "$work/plugins/"{b_manager.so,a_manager.so,c_manager.dll,notes.txt,plain.so,"with space_manager.so"} \
    "$work/cwd/"{local_manager.so,data.bin}
printf '#!/bin/sh\n' > "$work/bin/zelmtest-command"
chmod +x "$work/bin/zelmtest-command"
chmod 700 "$work/run"
ln -s "$completion" "$work/bash-completion/completions/zelm"

# What the interactive shell runs first: a terminal that hands every key to
# readline, the completion (or bash-completion, which finds it), and the
# recorders.
if [[ $mode == plain ]]; then
    load="source $(printf '%q' "$completion")"
else
    load="source $bash_completion"
fi
cat > "$work/setup" << EOF
stty raw -echo
$load
work=$(printf '%q' "$work")
EOF
cat >> "$work/setup" << 'EOF'
# Wraps the completion function, once it is loaded, to save its candidates.
_test_wrap() {
    declare -F _zelm_unwrapped > /dev/null && return
    declare -F _zelm > /dev/null || return
    eval "$(declare -f _zelm | sed '1s/^_zelm /_zelm_unwrapped /')"
    _zelm() {
        _zelm_unwrapped "$@"
        local status=$? candidate
        printf '%s' "$2" > "$work/word"
        for candidate in "${COMPREPLY[@]}"; do
            printf '%s\n' "$candidate"
        done > "$work/reply"
        return $status
    }
}
_test_line() {
    printf '%s' "$READLINE_LINE" > "$work/line"
    READLINE_LINE=
    READLINE_POINT=0
    _test_wrap
    : > "$work/done"
}
bind -x '"\C-t": _test_line'
_test_wrap
EOF

mkfifo "$work/keys"
env -i PATH="$(dirname "$zelm"):$work/bin:/usr/bin:/bin" HOME="$work/home" TERM=dumb INPUTRC=/dev/null \
    LC_ALL=C.UTF-8 TMPDIR="$work/tmp" ZELM_PLUGIN_DIR="$work/plugins" \
    BASH_COMPLETION_USER_DIR="$work/bash-completion" \
    script -qfec "cd $(printf '%q' "$work/cwd") && bash --norc --noprofile -i" /dev/null \
    < "$work/keys" > "$work/screen" 2>&1 &
shell_pid=$!
exec 3> "$work/keys"

failures=0

# Waits, a bounded time, for the shell to have handled what it was sent.
wait_done() {
    local tries
    for ((tries = 0; tries < 1000; ++tries)); do
        [[ -e $work/done ]] && return
        sleep 0.01
    done
    echo "FAIL: the shell did not answer; its terminal showed:"
    tail -c 2000 "$work/screen"
    exit 1
}

# Runs a command line in the shell.
shell_run() {
    rm -f "$work/done"
    printf '%s; : > %q\r' "$1" "$work/done" >&3
    wait_done
}

# Types `zelm WORDS` and a TAB.
press_tab() {
    rm -f "$work/done" "$work/reply" "$work/word" "$work/line"
    printf 'zelm %s\t\024' "$1" >&3
    wait_done
}

# expect 'WORDS' [CANDIDATE...]: the completion's candidates after `zelm
# WORDS`, in any order, each as the whole last word it makes: readline
# replaces only the part after the last word break (as ':' or '='), which the
# candidates therefore leave out.
expect() {
    local actual expected last=${1##* } kept
    press_tab "$1"
    if [[ -e $work/reply ]]; then
        kept=${last%"$(< "$work/word")"}
        actual=$(sed "s|^|$kept|" "$work/reply" | sort | paste -sd' ')
    else
        actual="(the completion was not called)"
    fi
    expected=$(printf '%s\n' "${@:2}" | sed '/^$/d' | sort | paste -sd' ')
    if [[ $actual != "$expected" ]]; then
        echo "FAIL: zelm $1<TAB> offers '$actual', expected '$expected'"
        ((++failures))
    fi
}

# expect_line 'WORDS' 'LINE': the command line is `zelm LINE` after `zelm
# WORDS` and a TAB.
expect_line() {
    press_tab "$1"
    local actual
    actual=$(< "$work/line")
    if [[ $actual != "zelm $2" ]]; then
        echo "FAIL: zelm $1<TAB> makes the line '$actual', expected 'zelm $2'"
        ((++failures))
    fi
}

shell_run "source $(printf '%q' "$work/setup")"

# The first TAB finds the completion: sourced, or loaded by bash-completion.
expect_line 'wh' 'who '

# Commands: every name that `zelm --help` lists, an alias as a word of its own.
mapfile -t commands < <("$zelm" --help | sed -n '/^Subcommands:/,/^$/s/^  \([^ ].*\)/\1/p' |
    sed 's/  .*//; s/, /\n/g')
expect '' "${commands[@]}"
expect 'w' write who
expect 'ow' owner
expect_line 'ow' 'owner '
expect 'reg ' get set

# Options of the tool and of its commands, as their help lists them (with
# types such as "N:UINT in [1 - 256]", "(Env:ZELM_CLUSTER)", "Needs: --isolate").
for command in "${commands[@]}" 'reg get' 'reg set'; do
    [[ $command == reg ]] || expect "$command --hel" --help
done
expect '-' -h --help --version --cluster --host-id --cluster-ttl
expect 'scan -' -h --help -p --plugin --json -j --jobs --isolate --timeout
expect 'hold -' -h --help --for --wait
expect 'owner -' -h --help --json
expect 'reg get --h' --help --hex
expect 'reg set @1 0 1 -' -h --help --operand
expect 'stream a_manager.so @1 0 -' -h --help -n --bytes --size -o --output
expect 'lock-id --m' --manager-path
# A command that takes no argument (left) offers its options.
expect 'clean ' -h --help --older-than --dry-run
expect 'info @1 ' -h --help --live

# Plug-in files: bare names from the plug-in directory, names with a '/' as
# paths.
plugins=(a_manager.so b_manager.so c_manager.dll 'with\ space_manager.so')
expect 'who ' "${plugins[@]}"
expect 'owner ' "${plugins[@]}"
expect 'info ' "${plugins[@]}"
expect 'reg get a' a_manager.so
expect_line 'info with' 'info with\ space_manager.so '
expect 'scan -p ' "${plugins[@]}"
expect 'scan --plugin=b' --plugin=b_manager.so
expect 'scan -p a_manager.so b' b_manager.so
expect 'scan -p a_manager.so --j' --jobs --json
expect 'info ./' ./data.bin ./local_manager.so ./sub
expect_line 'info ./l' 'info ./local_manager.so '

# Option values, given as one word or two, and arguments that take none.
expect 'scan --jobs '
expect 'scan --jobs 2 s' sub
expect 'scan --jobs=2 s' sub
expect_line 'scan --jobs=2 s' 'scan --jobs=2 sub/'
expect 'scan --jobs=2 --is' --isolate
expect 'plugins s' sub
expect 'stream a_manager.so @1 0 --output d' data.bin
expect 'stream a_manager.so @1 0 --output=d' --output=data.bin
expect_line 'stream a_manager.so @1 0 --output=d' 'stream a_manager.so @1 0 --output=data.bin '
expect 'stream a_manager.so @1 0 -o ' data.bin local_manager.so sub
expect 'lock-id --manager-path ./d' ./data.bin
expect 'info model=sim-counter --l' --live
expect "info 'model=sim counter' --l" --live

# Global options before the command, whose values bash splits at ':' and '='.
expect '--host-id bench-1 --cluster http://10.0.0.5:2379 sc' scan
expect '--cluster=http://10.0.0.5:2379 --host-id=bench-1 i' info
expect '--cluster '
shell_run 'export ZELM_CLUSTER=http://10.0.0.5:2379'
expect '--cluster h' http://10.0.0.5:2379
expect '--cluster http://10.0.0.5:' http://10.0.0.5:2379
expect_line '--cluster http://10.0.0.5:2' '--cluster http://10.0.0.5:2379 '
expect_line '--cluster=h' '--cluster=http://10.0.0.5:2379 '
shell_run 'unset ZELM_CLUSTER'

# hold's command after "--", and that command's files.
expect 'hold @1 -- zelmtest-c' zelmtest-command
expect_line 'hold @1 -- zelmtest-command ./d' 'hold @1 -- zelmtest-command ./data.bin '

# Devices: the rows of the last scan's table, as @N, from the file that the
# tool keeps under TMPDIR, or XDG_RUNTIME_DIR when that is set. No TAB scans.
expect 'info @'
rows=()
scan_rows() {
    local count row
    count=$(env -u ZELM_PLUGIN_DIR TMPDIR="$work/tmp" "$@" "$zelm" scan 2> /dev/null | tail -n +2 | grep -c .)
    rows=()
    for ((row = 1; row <= count; ++row)); do
        rows+=("@$row")
    done
    if ((count == 0)); then
        echo "FAIL: zelm scan found no device of the bundled families"
        ((++failures))
    fi
}
scan_rows env -u XDG_RUNTIME_DIR
expect 'info @' "${rows[@]}"
expect_line "info @${#rows[@]}" "info @${#rows[@]} "
expect 'who ' "${plugins[@]}" "${rows[@]}"
expect 'reg get b_manager.so ' "${rows[@]}"
expect 'reg get "b_manager.so" ' "${rows[@]}"
expect 'reg get @1 '
expect 'info -- @' "${rows[@]}"
shell_run "export XDG_RUNTIME_DIR=$(printf '%q' "$work/run")"
expect 'info @'
scan_rows env XDG_RUNTIME_DIR="$work/run"
expect 'info @' "${rows[@]}"

# The plug-in directory that `zelm --help` names, here the build's own.
shell_run 'unset ZELM_PLUGIN_DIR'
expect 'hold sim' sim_manager.so

# The user's shell is as it was: no option (such as set -f) and IFS left
# changed, both as in this script.
shell_run "{ printf '%s\n' \"\$-\"; declare -p IFS; } > $(printf '%q' "$work/state")"
mapfile -t state < "$work/state"
if [[ ${state[0]} == *f* || ${state[1]} != "$(declare -p IFS)" ]]; then
    echo "FAIL: the completion changed the shell: options '${state[0]}', ${state[1]}"
    ((++failures))
fi

printf 'exit\r' >&3
exec 3>&-
wait "$shell_pid"
shell_pid=

if ((failures > 0)); then
    echo "$failures completion(s) failed ($mode)"
    exit 1
fi
echo "every completion as expected ($mode)"
