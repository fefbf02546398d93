#!/usr/bin/env python3
"""Plays a game with a checkpoint of examples/train_ppo.py and writes it as an
animated picture (GIF, or APNG when the name ends in .png) that any browser
or image viewer opens.

    PYTHONPATH=build/python /usr/bin/python3 examples/watch_agent.py ../shared/roms/invaders.rom \\
        /tmp/ppo/checkpoint.pt --out game.gif

Needs PyTorch (Debian: python3-torch) and Pillow (python3-pil).
"""
import argparse
import io
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_ppo  # noqa: E402  (the model and the environment's options)

import tarvok  # noqa: E402


def save_animation(frames, path, every):
    """The pictures (Pillow images, one every `every` steps) as an animated
    GIF, or APNG for a .png name, written whole (train_ppo.write_whole: a
    symbolic link's target replaced, a device or FIFO written as it is)."""
    milliseconds = round(1000 * 4 * every / 60)
    kind = "PNG" if str(path).lower().endswith(".png") else "GIF"
    animation = io.BytesIO()  # made whole first: GIF and APNG writers seek back
    frames[0].save(animation, format=kind, save_all=True, append_images=frames[1:], duration=milliseconds, loop=0,
                   optimize=kind == "GIF")
    try:
        train_ppo.write_whole(path, animation.getvalue())
    except OSError as error:
        sys.exit(f"{path}: {error.strerror or error}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom", help="the 8 KiB Space Invaders image")
    parser.add_argument("checkpoint", help="checkpoint.pt written by train_ppo.py")
    parser.add_argument("--out", default="game.gif", help="the animation (.gif, or .png for APNG)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--max-steps", type=int, default=5000, help="stop after this many steps")
    parser.add_argument("--every", type=int, default=2, help="keep one step in this many (each step is 4 frames)")
    args = parser.parse_args()
    for option in ("max_steps", "every"):
        if getattr(args, option) < 1:
            parser.error(f"--{option.replace('_', '-')} must be 1 or more, not {getattr(args, option)}")
    if args.seed < 0:
        parser.error(f"--seed must be 0 or more, not {args.seed}")

    train_ppo.need_torch()
    import torch
    try:
        from PIL import Image
    except ImportError:
        sys.exit("this example needs Pillow: on Debian, `apt install python3-pil`")
    torch.set_num_threads(1)
    agent, checkpoint = train_ppo.load_agent(args.checkpoint)
    env = tarvok.InvadersEnv(args.rom, render_mode="rgb_array", color=True, **train_ppo.ENV_OPTIONS)
    observation, _ = env.reset(seed=args.seed)
    choose = train_ppo.agent_policy(agent, torch, checkpoint["arguments"].get("hold", 1))(args.seed)
    frames = [Image.fromarray(env.render())]
    total, done, steps = 0.0, False, 0
    while not done and steps < args.max_steps:
        observation, reward, terminated, truncated, info = env.step(choose(observation))
        total += reward
        steps += 1
        done = terminated or truncated
        if steps % args.every == 0 or done:
            frames.append(Image.fromarray(env.render()))
    save_animation(frames, args.out, args.every)
    print(f"score {info['score']} in {steps} steps (checkpoint of {checkpoint['steps']} training steps); "
          f"{len(frames)} pictures in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
