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
  the observations' copies); the same with an agent that takes a while to
  choose each environment's action (a busy wait standing in for its network);
- the memory one environment takes.

With --pool, only VectorEnv(n).step on two threads against one environment
for n = 2, 8 and 16.

    PYTHONPATH=build/python /usr/bin/python3 bench/env_bench.py ../shared/roms/invaders.rom [--quick] [--pool]
"""
import argparse
import collections
import resource
import statistics
import time

import numpy as np

import tarvok

ROUNDS = 5


def compare(cases, rounds=ROUNDS):
    """Runs the cases' rounds interleaved (A B C A B C ...), so that a shared
    machine's load falls on all of them alike. Each case: (name, step
    function, calls a round, environment steps a call). Prints each median
    in environment steps per second with its spread, and the median of the
    per-round ratios to the first case."""
    for _, step, _, _ in cases:
        step()  # warm
    figures = [[] for _ in cases]
    for _ in range(rounds):
        for k, (_, step, calls, per) in enumerate(cases):
            started = time.perf_counter()
            for _ in range(calls):
                step()
            figures[k].append(calls * per / (time.perf_counter() - started))
    medians = []
    for k, (name, _, _, _) in enumerate(cases):
        median = statistics.median(figures[k])
        ratio = statistics.median(a / b for a, b in zip(figures[k], figures[0]))
        medians.append(median)
        text = f"  {name:<56} {median:>8.0f} steps/s ({min(figures[k]):.0f}-{max(figures[k]):.0f})"
        print(text + (f"  {ratio:.2f} x" if k else ""), flush=True)
    return medians


def stepper(env, actions):
    """One environment's step with random actions, reset at each episode's end."""
    env.reset(seed=0)
    counter = [0]

    def one():
        counter[0] += 1
        _, _, terminated, truncated, _ = env.step(actions[counter[0] & 0xFFFF])
        if terminated or truncated:
            env.reset()
    return one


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


def thinking(microseconds):
    """An agent's choice of its next actions, standing for a policy network's
    forward pass: the calling thread busy for this long (holding the GIL, as
    Python code does)."""
    if not microseconds:
        return lambda: None
    seconds = microseconds * 1e-6

    def think():
        until = time.perf_counter() + seconds
        while time.perf_counter() < until:
            pass
    return think


def vector_sync(rom, n, threads=None, direct=False, think_us=0, **options):
    vector = tarvok.VectorEnv(n, rom=rom, threads=threads, **options)
    vector.reset(seed=0)
    rows = np.random.default_rng(0).integers(6, size=(256, n))
    counter = [0]
    step = vector._batch.step if direct else vector.step  # direct: the C++ call alone, without the Python side
    think = thinking(think_us * n)

    def go():
        counter[0] += 1
        think()
        step(rows[counter[0] & 255])
    return go


def vector_async(rom, n, batch_size, threads=None, think_us=0, **options):
    """send/recv as an agent overlapping its work: each recv's environments
    are sent again as soon as their actions are chosen (think_us: how long
    choosing takes an environment), while the others step."""
    vector = tarvok.VectorEnv(n, rom=rom, threads=threads, batch_size=batch_size, **options)
    vector.reset(seed=0)
    actions = np.random.default_rng(0).integers(6, size=(256, batch_size))
    vector.send(np.zeros(n, dtype=np.int64), np.arange(n))
    counter = [0]
    think = thinking(think_us * batch_size)

    def go():
        counter[0] += 1
        infos = vector.recv()[4]
        think()
        vector.send(actions[counter[0] & 255], infos["env_id"])
    return go


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom")
    parser.add_argument("--quick", action="store_true", help="fewer steps a round")
    parser.add_argument("--pool", action="store_true", help="only the pool's step against one environment, n = 2, 8, 16")
    parser.add_argument("--rounds", type=int, default=ROUNDS, help=f"rounds of each case ({ROUNDS})")
    args = parser.parse_args()
    rom = args.rom
    calls = 1000 if args.quick else 4000
    actions = np.random.default_rng(0).integers(6, size=1 << 16).tolist()
    pre = dict(preprocess=True)

    def one(**options):
        return stepper(tarvok.InvadersEnv(rom, **options), actions)

    if args.pool:
        for name, options in (("preprocessed", pre), ("RGB", {})):
            print(f"VectorEnv(n), {name}, 2 threads, step (environment steps per second), ratios to one environment:")
            compare([("one environment", one(**options), calls, 1)]
                    + [(f"step, n = {n}", vector_sync(rom, n, threads=2, **options), calls // n, n) for n in (2, 8, 16)],
                    rounds=args.rounds)
        return

    print("One environment (frameskip 4, sticky actions, random actions, resets included), ratios to RGB:")
    compare([("RGB (256 x 224 x 3), as today", one(), calls, 1),
             ("RAM only (the emulation and the Python call)", one(obs_type="ram"), calls, 1),
             ("preprocessed in C++, grey from video memory", one(**pre), calls, 1),
             ("preprocessed in C++, grey through the RGB picture", one(grey_via_picture=True, **pre), calls, 1),
             ("preprocessed in C++ with the colour overlay", one(color=True, **pre), calls, 1)])
    print("The same preprocessing in Python with NumPy on RGB observations, ratio to it:")
    cases = [("NumPy", stepper(NumpyPreprocessing(rom), actions), calls // 50, 1),
             ("C++", one(**pre), calls, 1)]
    compare(cases)

    for name, options in (("RGB", {}), ("preprocessed", pre)):
        print(f"VectorEnv(2), {name} (environment steps per second), ratios to one environment:")
        compare([("one environment", one(**options), calls, 1),
                 ("step, 2 threads", vector_sync(rom, 2, **options), calls // 2, 2),
                 ("step, 1 thread (no parallel work: the batching's cost)", vector_sync(rom, 2, threads=1, **options),
                  calls // 2, 2),
                 ("the C++ step alone, 2 threads (no Python-side checks)",
                  vector_sync(rom, 2, direct=True, **options), calls // 2, 2),
                 ("send/recv, batch_size 1, 2 threads", vector_async(rom, 2, 1, **options), calls, 1)])
    for think_us in (10, 30):
        print(f"VectorEnv(2), preprocessed, 2 threads, the agent choosing for {think_us} us an environment "
              "(its network standing in), ratio to step:")
        compare([("step", vector_sync(rom, 2, think_us=think_us, **pre), calls // 2, 2),
                 ("send/recv, batch_size 1", vector_async(rom, 2, 1, think_us=think_us, **pre), calls, 1)])
    print("VectorEnv(8), preprocessed, 2 threads: send/recv with batch_size 4 against step, ratios to step:")
    compare([("step", vector_sync(rom, 8, threads=2, **pre), calls // 8, 8),
             ("send/recv, batch_size 4", vector_async(rom, 8, 4, threads=2, **pre), calls // 4, 4)])
    print("VectorEnv(2), RAM observations (nothing copied):")
    compare([("one environment", one(obs_type="ram"), calls, 1),
             ("step, 2 threads", vector_sync(rom, 2, obs_type="ram"), calls // 2, 2),
             ("step, 1 thread", vector_sync(rom, 2, threads=1, obs_type="ram"), calls // 2, 2)])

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
