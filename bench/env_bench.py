#!/usr/bin/env python3
"""Speed of the environments (not a test): steps per second of one
environment and of a VectorEnv, each the median of several rounds, and the
memory one environment takes.

    PYTHONPATH=build/python /usr/bin/python3 bench/env_bench.py ../shared/roms/invaders.rom
"""
import resource
import statistics
import sys
import time

import numpy as np

import tarvok


def rate(step, steps, rounds=5):
    figures = []
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(steps):
            step()
        figures.append(steps / (time.perf_counter() - started))
    return statistics.median(figures), min(figures), max(figures)


def main():
    rom = sys.argv[1]
    env = tarvok.InvadersEnv(rom)
    env.reset(seed=0)
    actions = np.random.default_rng(0).integers(6, size=1 << 16)
    counter = iter(range(1 << 62))

    def one():
        _, _, terminated, truncated, _ = env.step(int(actions[next(counter) & 0xFFFF]))
        if terminated or truncated:
            env.reset()

    single = rate(one, 3000)
    print(f"one environment, frameskip 4, rgb: {single[0]:.0f} steps/s (median; {single[1]:.0f}-{single[2]:.0f}),"
          f" {4 * single[0]:.0f} frames/s")
    for n in (2, 4):
        vector = tarvok.VectorEnv(n, rom=rom)
        vector.reset(seed=0)
        batch = np.zeros(n, dtype=np.int64)
        steps = rate(lambda: vector.step(batch), 1500)
        print(f"VectorEnv({n}): {steps[0] * n:.0f} environment steps/s (median; {steps[1] * n:.0f}-{steps[2] * n:.0f}),"
              f" {steps[0] * n / single[0]:.2f} x one environment")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    envs = []
    for _ in range(50):
        e = tarvok.InvadersEnv(rom)
        e.reset(seed=0)
        envs.append(e)
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"memory: {(after - before) / 50:.0f} KiB per environment (50 environments, peak resident set)")


if __name__ == "__main__":
    main()
