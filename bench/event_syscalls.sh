#!/usr/bin/env bash
# System calls and context switches per event on each side of one quor_event_bench
# configuration, counted by perf stat on the kernel's tracepoints (cheap enough not to change
# the run much, unlike strace): once over the whole run and once per subscriber process (through
# --child-wrapper); the publisher's share is the difference.
#
#   bash bench/event_syscalls.sh BENCH --only quor|zmq --proxies P --payload B [--count N] [...]
#
# Prefix it with taskset -c 0 to pin everything. Needs perf (Debian: linux-perf) and root.
set -euo pipefail
bench=$1
shift
count=200000
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  [ "${args[$i]}" = "--count" ] && count=${args[$((i + 1))]}
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
events="context-switches,raw_syscalls:sys_enter"
for s in sendmsg sendto recvfrom futex epoll_wait epoll_ctl poll read write; do
  events+=",syscalls:sys_enter_$s"
done
perf stat -x, -o "$dir/all.csv" -e "$events" -- "$bench" "$@" \
  --child-wrapper "perf stat -x, --append -o $dir/subs.csv -e $events --" | grep " x "
python3 - "$dir" "$count" <<'EOF'
import collections, sys
folder, count = sys.argv[1], int(sys.argv[2])
def load(path):
    sums = collections.Counter()
    for line in open(path):
        fields = line.strip().split(',')
        if line.startswith('#') or len(fields) < 3:
            continue
        try:
            sums[fields[2].replace('syscalls:sys_enter_', '').replace('raw_syscalls:sys_enter', 'all')] += float(fields[0])
        except ValueError:
            pass
    return sums
everything, subs = load(f'{folder}/all.csv'), load(f'{folder}/subs.csv')
names = ['all', 'sendmsg', 'sendto', 'recvfrom', 'futex', 'epoll_wait', 'epoll_ctl', 'poll', 'read', 'write',
         'context-switches']
print('per event    ' + ''.join(f'{n[:10]:>11}' for n in names))
print('publisher    ' + ''.join(f'{(everything[n] - subs[n]) / count:11.3f}' for n in names))
print('subscribers  ' + ''.join(f'{subs[n] / count:11.3f}' for n in names))
EOF
