#!/usr/bin/env python3
"""A random agent on TARVOK's Space Invaders: a few episodes, their scores and
the steps per second.

    PYTHONPATH=build/python /usr/bin/python3 examples/random_agent.py roms/invaders/invaders.rom
"""
import argparse
import time

import tarvok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom", help="the 8 KiB Space Invaders image")
    parser.add_argument("--episodes", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    env = tarvok.InvadersEnv(args.rom)
    env.action_space.seed(args.seed)
    steps = 0
    started = time.perf_counter()
    for episode in range(args.episodes):
        observation, info = env.reset(seed=args.seed + episode)
        total, done = 0.0, False
        while not done:
            observation, reward, terminated, truncated, info = env.step(env.action_space.sample())
            total += reward
            steps += 1
            done = terminated or truncated
        print(f"episode {episode + 1}: score {total:.0f} in {info['episode_frame_number']} frames")
    elapsed = time.perf_counter() - started
    print(f"{steps} steps in {elapsed:.2f} s: {steps / elapsed:.0f} steps/s ({4 * steps / elapsed:.0f} frames/s)")
    env.close()


if __name__ == "__main__":
    main()
