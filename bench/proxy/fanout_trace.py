#!/usr/bin/env python3
"""Where the fan-outs of a traced keelhubd log spent their time.

    bench/proxy/fanout_trace.py LOG...

LOG is a keelhubd log with tracing on (fanout_testbed_bench.sh --trace).
Each "getComputersProperties" shows as one worker per computer, from its
"Connecting to remote machine" line to its "Done getting remote properties"
line; the workers of one fan-out are those started before the previous
fan-out's last one ended. Per fan-out, in milliseconds:

    start-spread  first to last worker start (serial work in the caller)
    nic           worker start to its "Connecting to ...:311" (address choice)
    worker        each worker's own time (median / max)
    span          first start to last end
"""
import re
import statistics
import sys
from datetime import datetime

LINE = re.compile(r"^(\S+Z) vorn: \[(\d+)/([0-9A-F]+)\] (.*)$")
START = re.compile(r"^getRemoteProperties\((\S+)\): Connecting to remote machine")
DONE = re.compile(r"^getRemoteProperties\((\S+)\): Done getting remote properties \(took ([0-9.]+) ms\)")
CONNECT = re.compile(r"^get_remote_properties: Connecting to (\S+):311")


def ms(stamp):
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp() * 1000.0


def fanouts(path):
    groups, current, last_end = [], None, None
    with open(path, errors="replace") as f:
        for text in f:
            m = LINE.match(text.rstrip("\n"))
            if not m:
                continue
            t, thread, message = ms(m.group(1)), m.group(3), m.group(4)
            if START.match(message):
                if current is None or (last_end is not None and t > last_end and current["ends"]):
                    current = {"starts": {}, "connects": {}, "ends": [], "took": []}
                    groups.append(current)
                current["starts"][thread] = t
            elif current is not None and CONNECT.match(message) and thread in current["starts"]:
                current["connects"].setdefault(thread, t)
            elif current is not None and (d := DONE.match(message)) and thread in current["starts"]:
                current["ends"].append(t)
                current["took"].append(float(d.group(2)))
                last_end = max(current["ends"])
    return [g for g in groups if g["ends"]]


def main(paths):
    for path in paths:
        groups = fanouts(path)
        print(f"{path}: {len(groups)} fan-outs")
        for i, g in enumerate(groups):
            starts = sorted(g["starts"].values())
            nic = [g["connects"][k] - g["starts"][k] for k in g["connects"]]
            print(
                f"  #{i} workers={len(starts)} start-spread={starts[-1] - starts[0]:.0f}"
                f" nic={statistics.median(nic) if nic else 0:.0f}/{max(nic) if nic else 0:.0f}"
                f" worker={statistics.median(g['took']):.0f}/{max(g['took']):.0f}"
                f" span={max(g['ends']) - starts[0]:.0f}"
            )


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    main(sys.argv[1:])
