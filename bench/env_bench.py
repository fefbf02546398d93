#!/usr/bin/env python3
"""Speed of the environments (not a test): steps per second, each figure the
median of several rounds (the machine may be shared: read the spread too).

- one environment with RGB observations, and with the standard preprocessing
  done in C++ (84 x 84 grayscale, maximum of two frames, stack of four), its
  grey frames built straight from video memory or through the RGB picture;
- the same preprocessing done the usual way, in Python with NumPy on top of
  RGB observations, and the speed ratio;
- VectorEnv(2): synchronous step, asynchronous send/recv with batch_size 1,
  and where the pool's time goes (one thread against two, the Python side,
  the observations' copies);
- the memory one environment takes.

    PYTHONPATH=build/python /usr/bin/python3 bench/env_bench.py ../shared/roms/invaders.rom [--quick]
"""
import argparse
import collections
import resource
import statistics
import time

import numpy as np

import tarvok

ROUNDS = 5


def rate(step, steps, rounds=ROUNDS):
    """Median, lowest and highest calls per second over the rounds."""
    step()  # warm
    figures = []
    for _ in range(rounds):
        started = time.perf_counter()
        for _ in range(steps):
            step()
        figures.append(steps / (time.perf_counter() - started))
    return statistics.median(figures), min(figures), max(figures)


def show(name, figure, per=1, baseline=None):
    median, low, high = (f * per for f in figure)
    text = f"{name:<58} {median:>8.0f} steps/s  ({low:.0f}-{high:.0f})"
    if baseline is not None:
        text += f"  {median / baseline:.2f} x"
    print(text, flush=True)
    return median


def single(rom, steps, **options):
    env = tarvok.InvadersEnv(rom, **options)
    env.reset(seed=0)
    actions = np.random.default_rng(0).integers(6, size=1 << 16).tolist()
    counter = [0]

    def one():
        counter[0] += 1
        _, _, terminated, truncated, _ = env.step(actions[counter[0] & 0xFFFF])
        if terminated or truncated:
            env.reset()
    return rate(one, steps)


class NumpyPreprocessing:
    """The reference pipeline written the usual way: frameskip in Python on a
    frame-by-frame RGB environment, luma of the last two frames, their
    maximum, an area resize (OpenCV's INTER_AREA as two weight matrices) and a
    stack of four in a deque."""

    def __init__(self, rom, size=84, stack=4):
        self.env = tarvok.InvadersEnv(rom, frameskip=1, repeat_action_probability=0.25)
        self.rows = self.area(256, size)
        self.columns = self.area(224, size).T
        self.frames = collections.deque(maxlen=stack)
        self.luma = np.array([0.299, 0.587, 0.114], dtype=np.float32)

    @staticmethod
    def area(source, destination):
        """The weights of area averaging, destination x source."""
        weights = np.zeros((destination, source), dtype=np.float32)
        scale = source / destination
        for d in range(destination):
            start, end = d * scale, (d + 1) * scale
            for s in range(int(start), min(int(np.ceil(end)), source)):
                weights[d, s] = (min(end, s + 1) - max(start, s)) / scale
        return weights

    def frame(self, pictures):
        grey = np.maximum(*(np.rint(p @ self.luma) for p in pictures))
        return np.rint(self.rows @ grey @ self.columns).astype(np.uint8)

    def reset(self, **kwargs):
        picture, info = self.env.reset(**kwargs)
        first = self.frame([picture, picture])
        for _ in range(self.frames.maxlen):
            self.frames.append(first)
        return np.stack(self.frames), info

    def step(self, action):
        total, last = 0.0, []
        for k in range(4):
            picture, reward, terminated, truncated, info = self.env.step(action)
            total += reward
            if k >= 2:
                last.append(picture)
            if terminated or truncated:
                break
        self.frames.append(self.frame(last if len(last) == 2 else [picture, picture]))
        return np.stack(self.frames), total, terminated, truncated, info


def numpy_baseline(rom, steps):
    env = NumpyPreprocessing(rom)
    env.reset(seed=0)
    actions = np.random.default_rng(0).integers(6, size=1 << 16).tolist()
    counter = [0]

    def one():
        counter[0] += 1
        _, _, terminated, truncated, _ = env.step(actions[counter[0] & 0xFFFF])
        if terminated or truncated:
            env.reset()
    return rate(one, steps)


def vector_sync(rom, n, steps, threads=None, direct=False, **options):
    vector = tarvok.VectorEnv(n, rom=rom, threads=threads, **options)
    vector.reset(seed=0)
    rows = np.random.default_rng(0).integers(6, size=(256, n))
    counter = [0]
    if direct:  # the C++ call alone, without the Python side's checks
        batch = vector._batch

        def go():
            counter[0] += 1
            batch.step(rows[counter[0] & 255])
    else:
        def go():
            counter[0] += 1
            vector.step(rows[counter[0] & 255])
    return rate(go, steps)


def vector_async(rom, n, batch_size, steps, threads=None, **options):
    """send/recv as an agent overlapping its work: each recv's environments are sent again at once."""
    vector = tarvok.VectorEnv(n, rom=rom, threads=threads, batch_size=batch_size, **options)
    vector.reset(seed=0)
    actions = np.random.default_rng(0).integers(6, size=(256, batch_size))
    vector.send(np.zeros(n, dtype=np.int64), np.arange(n))
    counter = [0]

    def go():
        counter[0] += 1
        infos = vector.recv()[4]
        vector.send(actions[counter[0] & 255], infos["env_id"])
    figure = rate(go, steps)
    while vector._batch.in_flight:
        vector._batch.recv(vector._batch.in_flight, False)
    return tuple(f * batch_size for f in figure)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom")
    parser.add_argument("--quick", action="store_true", help="fewer steps a round")
    args = parser.parse_args()
    rom = args.rom
    k = 4 if args.quick else 1
    steps = 4000 // k
    pre = dict(preprocess=True)

    print("One environment (frameskip 4, sticky actions, random actions, resets included):")
    rgb = show("RGB (256 x 224 x 3), as today", single(rom, steps))
    show("RAM only (the emulation and the Python call)", single(rom, steps, obs_type="ram"), baseline=rgb)
    prep = show("preprocessed in C++, grey from video memory", single(rom, steps, **pre), baseline=rgb)
    show("preprocessed in C++, grey through the RGB picture", single(rom, steps, grey_via_picture=True, **pre),
         baseline=rgb)
    show("preprocessed in C++ with the colour overlay", single(rom, steps, color=True, **pre), baseline=rgb)
    numpy = show("the same preprocessing in Python with NumPy", numpy_baseline(rom, steps // 8))
    print(f"  C++ preprocessing against NumPy's: {prep / numpy:.1f} x")

    print("VectorEnv(2) (environment steps per second; ratio to one environment of the same kind):")
    for name, options, one in (("RGB", {}, rgb), ("preprocessed", pre, prep)):
        show(f"{name}: step, 2 threads", vector_sync(rom, 2, steps // 2, **options), per=2, baseline=one)
        show(f"{name}: step, 1 thread", vector_sync(rom, 2, steps // 2, threads=1, **options), per=2, baseline=one)
        show(f"{name}: the C++ step alone, 2 threads", vector_sync(rom, 2, steps // 2, direct=True, **options),
             per=2, baseline=one)
        show(f"{name}: send/recv, batch_size 1, 2 threads", vector_async(rom, 2, 1, steps, **options), baseline=one)
    show("RAM only: step, 2 threads (no observation copied)", vector_sync(rom, 2, steps // 2, obs_type="ram"), per=2)
    show("RAM only: step, 1 thread", vector_sync(rom, 2, steps // 2, threads=1, obs_type="ram"), per=2)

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
