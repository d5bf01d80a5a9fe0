#!/usr/bin/python3
"""What a phased release costs the update channel at fleet scale, by simulation.

A fleet of agents on the schedule the agent keeps: each machine starts once a working day
(Monday to Friday) at a time spread evenly over the working day (08:00 to 16:00) and runs
until 18:00; it checks 10 s after its start and then every 30 minutes. One release is
published on a Monday at 00:00 with a phased rollout over 7 days: each machine draws u in
[0, 1) once and installs at its first check at or after since + u x 7 days. Every check asks
for latest.json; the installing check also downloads the release, the delta when the machine
keeps the archive of the release it runs (a fraction of the fleet, 1.0 by default), the whole
archive otherwise; the new version starts a minute later and checks 10 s after that.
A download's bytes count in the minute it starts (at tens of MB/s a download of the whole
archive takes seconds; slower links spread it, which lowers the peaks).

Prints the channel's peak requests and bytes per minute and the total bytes, with and without
deltas.

Usage: fleet_simulation.py --archive BYTES --delta BYTES [--machines N] [--kept-fraction F]
                           [--manifest BYTES] [--seed N]
"""

import argparse
import random

MINUTE = 60
DAY = 24 * 60 * MINUTE
DAYS = 10  # the rollout's week and the working days after it, until every machine installed
ROLLOUT_DAYS = 7


def simulate(machines, archive, delta, kept_fraction, manifest, seed, use_deltas):
    rng = random.Random(seed)
    minutes = DAYS * DAY // MINUTE
    requests = [0] * minutes
    volume = [0] * minutes
    installs = 0
    total = 0
    for _ in range(machines):
        eligible = rng.random() * ROLLOUT_DAYS * DAY
        keeps = rng.random() < kept_fraction
        installed = False
        for day in range(DAYS):
            if day % 7 in (5, 6):  # Saturday and Sunday
                continue
            start = day * DAY + 8 * 3600 + rng.random() * 8 * 3600
            end = day * DAY + 18 * 3600
            check = start + 10
            while check < end:
                minute = int(check // MINUTE)
                requests[minute] += 1
                volume[minute] += manifest
                total += manifest
                if not installed and check >= eligible:
                    size = delta if use_deltas and keeps else archive
                    requests[minute] += 1
                    volume[minute] += size
                    total += size
                    installed = True
                    installs += 1
                    # The new version starts a minute later and checks 10 s after that.
                    check += MINUTE + 10
                    continue
                check += 30 * MINUTE
    return requests, volume, total, installs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", type=int, required=True, help="bytes of the archive")
    parser.add_argument("--delta", type=int, required=True, help="bytes of the delta")
    parser.add_argument("--machines", type=int, default=100_000)
    parser.add_argument("--kept-fraction", type=float, default=1.0,
                        help="share of machines that keep the archive the delta starts from")
    parser.add_argument("--manifest", type=int, default=700, help="bytes of latest.json")
    parser.add_argument("--seed", type=int, default=1)
    options = parser.parse_args()
    print(f"{options.machines} machines, archive {options.archive / 1e6:.1f} MB, delta "
          f"{options.delta / 1e6:.3f} MB, {options.kept_fraction:.0%} keep the archive, "
          f"7-day phased rollout from Monday 00:00")
    for label, use in (("without deltas", False), ("with deltas", True)):
        requests, volume, total, installs = simulate(
            options.machines, options.archive, options.delta, options.kept_fraction,
            options.manifest, options.seed, use)
        peak_requests = max(requests)
        peak_bytes = max(volume)
        print(f"  {label:<15} peak {peak_requests:6d} requests/min ({peak_requests / 60:5.0f}/s), "
              f"peak {peak_bytes / 1e6:9.1f} MB/min ({peak_bytes * 8 / 60 / 1e6:8.1f} Mbit/s), "
              f"total {total / 1e9:9.1f} GB, {installs} installed")


if __name__ == "__main__":
    main()
