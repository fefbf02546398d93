#!/usr/bin/env python3
"""Proximal policy optimisation on TARVOK's Space Invaders, with PyTorch.

The environment is the standard preprocessed one (84 x 84 grayscale, the
maximum of each step's last two frames, a stack of four, clipped rewards,
sticky actions and no-op starts), stepped in C++ by a VectorEnv. The
network is also told the action it chose last: the cabinet's fire button
shoots when it goes down, so holding it fires once, and whether it is held
shows nowhere in the frames. The agent chooses the cannon's direction every
--hold steps (4) and holds it between, while it chooses the fire button
every step: a random walk of single steps stays where it is, and the game
rewards going where the invaders are. Training stops after --minutes of wall
time or --steps environment steps, whichever comes first; then the policy
and a random agent (and, for --hold above 1, a random agent holding its
direction as long) each play the same --eval-episodes seeded games, and a learning
curve (mean score of the last episodes against environment steps, with the
random agents' means as lines) is written beside the checkpoint.

    PYTHONPATH=build/python /usr/bin/python3 examples/train_ppo.py ../shared/roms/invaders.rom --out /tmp/ppo

PyTorch is optional for TARVOK and needed here (Debian: apt install
python3-torch; the plot needs python3-matplotlib).
"""
import argparse
import io
import json
import math
import os
import stat
import sys
import time

import numpy as np

import tarvok

INSTALL = ("this example needs PyTorch: on Debian, `apt install python3-torch` "
           "(or `pip install torch`); nothing else in TARVOK needs it")


def need_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        sys.exit(INSTALL)


ENV_OPTIONS = dict(preprocess=True, repeat_action_probability=0.25, noop_max=30)


def make_model(torch, actions=6, stack=4):
    nn = torch.nn

    class Agent(nn.Module):
        """A small convolutional network with a policy head and a value head,
        small enough to train on one or two processor cores: the 84 x 84
        frames are averaged down to 42 x 42 first; the last action chosen
        (one-hot), and whether its direction is held this step (--hold),
        join the features before the hidden layer."""

        def __init__(self):
            super().__init__()
            self.body = nn.Sequential(
                nn.AvgPool2d(2),
                nn.Conv2d(stack, 16, 4, stride=2), nn.ReLU(),
                nn.Conv2d(16, 32, 4, stride=2), nn.ReLU(),
                nn.Conv2d(32, 32, 3, stride=2), nn.ReLU(),
                nn.Flatten())
            self.hidden = nn.Sequential(nn.Linear(32 * 4 * 4 + actions + 1, 256), nn.ReLU())
            self.actions = actions
            self.policy = nn.Linear(256, actions)
            self.value = nn.Linear(256, 1)
            for layer in list(self.body) + list(self.hidden) + [self.policy, self.value]:
                if isinstance(layer, (nn.Conv2d, nn.Linear)):
                    nn.init.orthogonal_(layer.weight, np.sqrt(2))
                    nn.init.zeros_(layer.bias)
            nn.init.orthogonal_(self.policy.weight, 0.01)
            nn.init.orthogonal_(self.value.weight, 1.0)

        def forward(self, observations, previous_actions, holding):
            last = nn.functional.one_hot(previous_actions, self.actions).float()
            features = self.hidden(torch.cat([self.body(observations.float() / 255.0), last,
                                              holding.float().unsqueeze(-1)], dim=1))
            return self.policy(features), self.value(features).squeeze(-1)

    return Agent()


def load_agent(path):
    """The policy of a checkpoint, ready to play, and what its run was
    (steps, curve, arguments ...). A file that is not such a checkpoint ends
    the program with a message; nothing in it is run (weights only)."""
    import torch
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            sys.exit(f"{path}: not a regular file (a checkpoint is one)")
        checkpoint = torch.load(path, map_location="cpu", weights_only=True)
        about = json.loads(checkpoint["about"])
        agent = make_model(torch)
        agent.load_state_dict(checkpoint["model"])
    except OSError as error:
        sys.exit(f"{path}: {error.strerror}")
    except Exception as error:  # torch, pickle and json each raise their own
        reason = (str(error).strip().splitlines() or [type(error).__name__])[0][:200]
        sys.exit(f"{path}: not a checkpoint of train_ppo.py ({reason})")
    agent.eval()
    return agent, about


def play(rom, policy, seeds, env_options=None):
    """Full games (sticky actions on, no-op starts), one a seed; their scores."""
    scores = []
    for seed in seeds:
        env = tarvok.InvadersEnv(rom, **(env_options or ENV_OPTIONS))
        observation, _ = env.reset(seed=int(seed))
        choose = policy(int(seed))
        total, done = 0.0, False
        while not done:
            observation, _, terminated, truncated, info = env.step(choose(observation))
            done = terminated or truncated
        scores.append(float(info["score"]))
    return scores


# Where each action moves the cannon: NOOP and FIRE nowhere, RIGHT and
# RIGHTFIRE right, LEFT and LEFTFIRE left.
MOVES = (0, 0, 1, 2, 1, 2)


def random_policy(seed):
    generator = np.random.default_rng(seed + 7_000_000)
    return lambda observation: int(generator.integers(6))


def held_random_policy(hold):
    """A random agent that holds its direction as the trained one does: a
    random direction every `hold` steps, the fire button at random each step."""
    def make(seed):
        generator = np.random.default_rng(seed + 7_000_000)
        state = {"move": 0, "left": 0}

        def choose(observation):
            if state["left"] == 0:
                state["move"], state["left"] = int(generator.integers(3)), hold
            state["left"] -= 1
            return [a for a in range(6) if MOVES[a] == state["move"]][int(generator.integers(2))]
        return choose
    return make


def allowed(torch, previous, holding):
    """The actions open to each environment: all of them, or while a
    direction is held, the two that move the same way as the last action
    (fire or not)."""
    moves = torch.tensor(MOVES)
    same = moves.unsqueeze(0) == moves[previous].unsqueeze(1)
    return same | ~holding.unsqueeze(1)


def policy_distribution(torch, logits, previous, holding):
    closed = torch.finfo(logits.dtype).min  # finite: entropy stays a number
    return torch.distributions.Categorical(logits=logits.masked_fill(~allowed(torch, previous, holding), closed))


def agent_policy(agent, torch, hold=1):
    """The trained policy: it chooses the cannon's direction every `hold`
    steps (holding it between) and the fire button every step."""
    def make(seed):
        generator = torch.Generator().manual_seed(seed)
        previous = torch.zeros(1, dtype=torch.long)  # a game starts with no button held
        left = [0]  # steps the direction chosen last is still held for

        def choose(observation):
            holding = torch.tensor([left[0] > 0])
            with torch.no_grad():
                logits, _ = agent(torch.from_numpy(observation).unsqueeze(0), previous, holding)
                probabilities = policy_distribution(torch, logits, previous, holding).probs
                previous[0] = int(torch.multinomial(probabilities, 1, generator=generator))
            left[0] = left[0] - 1 if holding[0] else hold - 1
            return int(previous[0])
        return choose
    return make


class Progress:
    """One line, rewritten: a bar of the time budget, episodes, speed, score."""

    def __init__(self, seconds, steps):
        self.seconds, self.steps, self.started = seconds, steps, time.monotonic()

    def show(self, steps, episodes, mean_score):
        elapsed = time.monotonic() - self.started
        done = max(elapsed / self.seconds, steps / self.steps)
        bar = "#" * int(30 * min(done, 1.0))
        score = "-" if mean_score is None else f"{mean_score:.0f}"
        sys.stderr.write(f"\r[{bar:<30}] {100 * min(done, 1):3.0f}% {elapsed / 60:5.1f} min  {steps} steps  "
                         f"{steps / max(elapsed, 1e-9):.0f} steps/s  {episodes} episodes  mean score {score}  ")
        sys.stderr.flush()


def write_whole(path, data):
    """Writes the bytes as the file at path; a run killed meanwhile leaves the
    old file (or none), never half of the new one. A symbolic link's target is
    what is replaced; a device, FIFO or socket is written as it is."""
    target = os.path.realpath(path)
    try:
        special = not stat.S_ISREG(os.stat(target).st_mode)
    except FileNotFoundError:
        special = False
    if special:
        with open(target, "wb") as out:
            out.write(data)
        return
    temporary = target + ".partial"
    try:
        with open(temporary, "wb") as out:
            out.write(data)
        os.replace(temporary, target)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def plot(curve, random_mean, path, title, held_random=None):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("no plot: matplotlib is missing (Debian: apt install python3-matplotlib)")
        return
    steps = [c[0] for c in curve]
    scores = [c[1] for c in curve]
    figure, axes = plt.subplots(figsize=(6, 3.6), dpi=80)
    axes.plot(steps, scores, label="PPO: mean score of the last 20 episodes")
    if random_mean is not None:
        axes.axhline(random_mean, color="grey", linestyle="--", label=f"random agent's mean ({random_mean:.0f})")
    if held_random is not None:
        hold, mean = held_random
        axes.axhline(mean, color="grey", linestyle=":",
                     label=f"random agent holding its direction {hold} steps ({mean:.0f})")
    axes.set_xlabel("environment steps (4 frames each)")
    axes.set_ylabel("episode score")
    axes.set_title(title, fontsize=10)
    axes.legend(loc="upper left", fontsize=8)
    axes.grid(alpha=0.3)
    figure.tight_layout()
    picture = io.BytesIO()
    figure.savefig(picture, format="png")
    write_whole(path, picture.getvalue())
    print(f"learning curve: {path}")


def check_arguments(parser, args):
    """Refuses (status 2, naming the option) a value that could only end in a
    crash, a run that does nothing, or a training that silently goes wrong."""
    def need(ok, option, what):
        if not ok:
            parser.error(f"--{option} must be {what}, not {getattr(args, option.replace('-', '_'))}")
    need(math.isfinite(args.minutes) and args.minutes > 0, "minutes", "a number of minutes above 0")
    for option in ("steps", "envs", "rollout", "epochs", "minibatches", "threads", "hold"):
        need(getattr(args, option) >= 1, option, "1 or more")
    need(args.envs <= 65536, "envs", "65536 or fewer")
    need(args.minibatches <= args.envs * args.rollout, "minibatches",
         f"at most the steps of a rollout (--envs x --rollout = {args.envs * args.rollout})")
    need(math.isfinite(args.lr) and args.lr > 0, "lr", "a number above 0")
    need(math.isfinite(args.entropy) and args.entropy >= 0, "entropy", "a number from 0 up")
    for option in ("gamma", "gae-lambda"):
        need(0 <= getattr(args, option.replace("-", "_")) <= 1, option, "from 0 to 1")
    for option in ("seed", "eval-seed", "eval-episodes"):
        need(getattr(args, option.replace("-", "_")) >= 0, option, "0 or more")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("rom", help="the 8 KiB Space Invaders image")
    parser.add_argument("--out", default="ppo-run", help="folder for the checkpoint, log and plot")
    parser.add_argument("--minutes", type=float, default=30.0, help="wall time of training at most")
    parser.add_argument("--steps", type=int, default=10_000_000, help="environment steps at most")
    parser.add_argument("--envs", type=int, default=8)
    parser.add_argument("--rollout", type=int, default=128, help="steps of each environment per update")
    parser.add_argument("--epochs", type=int, default=2, help="passes over each rollout")
    parser.add_argument("--no-episodic-life", dest="episodic_life", action="store_false",
                        help="returns run across a lost cannon to the game's end")
    parser.add_argument("--minibatches", type=int, default=4)
    parser.add_argument("--lr", type=float, default=2.5e-4)
    parser.add_argument("--entropy", type=float, default=0.01, help="the entropy bonus's weight")
    parser.add_argument("--gamma", type=float, default=0.99, help="the discount a step")
    parser.add_argument("--gae-lambda", type=float, default=0.95, help="GAE's lambda")
    parser.add_argument("--hold", type=int, default=4,
                        help="steps the cannon's direction is held for: the agent chooses where to go every HOLD "
                             "steps, and whether to fire every step")
    parser.add_argument("--threads", type=int, default=min(2, os.cpu_count() or 1), help="PyTorch's threads")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--eval-episodes", type=int, default=30, help="0: no evaluation")
    parser.add_argument("--eval-seed", type=int, default=10_000, help="the first evaluation game's seed")
    args = parser.parse_args()

    check_arguments(parser, args)
    need_torch()
    import torch
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    try:
        os.makedirs(args.out, exist_ok=True)
        log = open(os.path.join(args.out, "log.jsonl"), "a")
    except OSError as error:
        sys.exit(f"{args.out}: {error.strerror} (--out is the folder of the checkpoint, log and plot)")

    def record(**entry):
        log.write(json.dumps(entry) + "\n")
        log.flush()

    eval_seeds = range(args.eval_seed, args.eval_seed + args.eval_episodes)
    started = time.monotonic()
    random_mean = None
    if args.eval_episodes > 0:
        random_scores = play(args.rom, random_policy, eval_seeds)
        random_mean = float(np.mean(random_scores))
        print(f"random agent: mean score {random_mean:.1f} over {len(random_scores)} games "
              f"({time.monotonic() - started:.0f} s)")
        record(event="random", scores=random_scores, mean=random_mean)
    held_random = None
    if args.eval_episodes > 0 and args.hold > 1:
        # What holding the direction is worth without any learning.
        held_scores = play(args.rom, held_random_policy(args.hold), eval_seeds)
        held_random = (args.hold, float(np.mean(held_scores)))
        print(f"random agent holding its direction {args.hold} steps: mean score {held_random[1]:.1f}")
        record(event="random holding", hold=args.hold, scores=held_scores, mean=held_random[1])

    envs = tarvok.VectorEnv(args.envs, rom=args.rom, reward_clip=True, **ENV_OPTIONS)
    agent = make_model(torch)
    optimizer = torch.optim.Adam(agent.parameters(), lr=args.lr, eps=1e-5)
    n, t_max = args.envs, args.rollout
    shape = envs.single_observation_space.shape
    observations = torch.zeros((t_max, n) + shape, dtype=torch.uint8)
    actions = torch.zeros((t_max, n), dtype=torch.long)
    previous_actions = torch.zeros((t_max, n), dtype=torch.long)  # the action chosen before each step's
    holdings = torch.zeros((t_max, n), dtype=torch.bool)  # the step holds the last direction
    logprobs, rewards, dones, values = (torch.zeros((t_max, n)) for _ in range(4))
    valid = torch.zeros((t_max, n), dtype=torch.bool)  # not an autoreset step
    gamma, lam, clip, entropy_weight, value_weight = args.gamma, args.gae_lambda, 0.1, args.entropy, 0.5

    observation, infos = envs.reset(seed=args.seed)
    lives = infos["lives"]
    observation = torch.from_numpy(observation)
    done = torch.zeros(n)
    previous = torch.zeros(n, dtype=torch.long)
    left = torch.zeros(n, dtype=torch.long)  # steps each environment still holds its direction for
    pending_reset = np.zeros(n, dtype=bool)  # the next step of these is their autoreset
    budget = args.minutes * 60
    progress = Progress(budget, args.steps)
    train_started = time.monotonic()
    steps, episodes, scores, curve, update = 0, 0, [], [], 0
    while time.monotonic() - train_started < budget and steps < args.steps:
        update += 1
        fraction = min(1.0, max((time.monotonic() - train_started) / budget, steps / args.steps))
        optimizer.param_groups[0]["lr"] = args.lr * (1.0 - 0.9 * fraction)
        for t in range(t_max):
            holding = left > 0
            observations[t], dones[t], previous_actions[t], holdings[t] = observation, done, previous, holding
            with torch.no_grad():
                logits, value = agent(observation, previous, holding)
                distribution = policy_distribution(torch, logits, previous, holding)
                action = distribution.sample()
            actions[t], logprobs[t], values[t] = action, distribution.log_prob(action), value
            next_observation, reward, terminated, truncated, info = envs.step(action.numpy())
            # A step that was an autoreset belongs to no episode: it is stored
            # with reward 0 and marks nothing.
            rewards[t] = torch.from_numpy(np.where(pending_reset, 0.0, reward).astype(np.float32))
            valid[t] = torch.from_numpy(~pending_reset)
            ended = (terminated | truncated) & ~pending_reset
            for i in np.flatnonzero(ended):
                episodes += 1
                scores.append(float(info["score"][i]))
            if ended.any():
                mean = float(np.mean(scores[-20:]))
                curve.append((steps + n, mean))
            # Episodic life: a cannon lost ends the returns the value looks ahead
            # to (the game itself goes on), as arcade agents are usually trained.
            life_lost = (info["lives"] < lives) & ~pending_reset if args.episodic_life else np.zeros(n, dtype=bool)
            lives = info["lives"]
            # After an autoreset step a new game starts with no button held.
            was_reset = torch.from_numpy(pending_reset)
            previous = torch.where(was_reset, torch.zeros_like(action), action)
            pending_reset = terminated | truncated
            observation = torch.from_numpy(next_observation)
            done = torch.from_numpy((pending_reset | life_lost).astype(np.float32))
            # A new direction after a hold's last step, and at every new game.
            left = torch.where(holding, left - 1, torch.full_like(left, args.hold - 1))
            left = torch.where(was_reset, torch.zeros_like(left), left)
            steps += n
        with torch.no_grad():
            _, next_value = agent(observation, previous, left > 0)
            advantages = torch.zeros_like(rewards)
            last = torch.zeros(n)
            for t in reversed(range(t_max)):
                following = next_value if t == t_max - 1 else values[t + 1]
                not_done = 1.0 - (done if t == t_max - 1 else dones[t + 1])
                delta = rewards[t] + gamma * following * not_done - values[t]
                last = delta + gamma * lam * not_done * last
                advantages[t] = last
            returns = advantages + values
        b_obs = observations.reshape((-1,) + shape)
        b_actions, b_logprobs, b_previous = actions.reshape(-1), logprobs.reshape(-1), previous_actions.reshape(-1)
        b_holding = holdings.reshape(-1)
        b_advantages, b_returns = advantages.reshape(-1), returns.reshape(-1)
        usable = torch.nonzero(valid.reshape(-1)).squeeze(-1)
        size = len(usable)
        for _ in range(args.epochs):
            # Equal minibatches (autoreset steps left out, so the size varies).
            for index in torch.tensor_split(usable[torch.randperm(size)], args.minibatches):
                if len(index) < 2:  # too few steps left to normalise advantages by
                    continue
                logits, value = agent(b_obs[index], b_previous[index], b_holding[index])
                distribution = policy_distribution(torch, logits, b_previous[index], b_holding[index])
                ratio = (distribution.log_prob(b_actions[index]) - b_logprobs[index]).exp()
                advantage = b_advantages[index]
                advantage = (advantage - advantage.mean()) / (advantage.std() + 1e-8)
                policy_loss = torch.max(-advantage * ratio, -advantage * ratio.clamp(1 - clip, 1 + clip)).mean()
                value_loss = 0.5 * ((value - b_returns[index]) ** 2).mean()
                loss = policy_loss + value_weight * value_loss - entropy_weight * distribution.entropy().mean()
                optimizer.zero_grad()
                loss.backward()
                torch.nn.utils.clip_grad_norm_(agent.parameters(), 0.5)
                optimizer.step()
        mean_score = float(np.mean(scores[-20:])) if scores else None
        progress.show(steps, episodes, mean_score)
        record(event="update", update=update, steps=steps, episodes=episodes, mean_score=mean_score,
               seconds=time.monotonic() - train_started)
        if update % 20 == 0:
            save(torch, agent, args, steps, curve, random_mean, time.monotonic() - train_started)
    seconds = time.monotonic() - train_started
    sys.stderr.write("\n")
    checkpoint = save(torch, agent, args, steps, curve, random_mean, seconds)
    print(f"trained {seconds / 60:.1f} min: {steps} environment steps ({4 * steps} frames), {episodes} episodes; "
          f"checkpoint {checkpoint}")

    agent.eval()
    if args.eval_episodes == 0:
        plot(curve, None, os.path.join(args.out, "learning_curve.png"), f"PPO: {steps:,} steps")
        return
    trained_scores = play(args.rom, agent_policy(agent, torch, args.hold), eval_seeds)
    trained_mean = float(np.mean(trained_scores))
    print(f"trained agent: mean score {trained_mean:.1f} over {len(trained_scores)} games; random agent "
          f"{random_mean:.1f}: {trained_mean / max(random_mean, 1e-9):.2f} x"
          + (f"; holding its direction {held_random[1]:.1f}: {trained_mean / max(held_random[1], 1e-9):.2f} x"
             if held_random else ""))
    record(event="evaluation", trained=trained_scores, trained_mean=trained_mean, random_mean=random_mean,
           held_random_mean=held_random[1] if held_random else None, steps=steps, seconds=seconds)
    plot(curve, random_mean, os.path.join(args.out, "learning_curve.png"),
         f"PPO on TARVOK's Space Invaders: {steps:,} steps in {seconds / 60:.0f} min\n"
         f"evaluation over {len(trained_scores)} games: {trained_mean:.0f}, random agent {random_mean:.0f}",
         held_random)


def save(torch, agent, args, steps, curve, random_mean, seconds):
    """The network's weights and, as JSON, what the run was: a checkpoint that
    loads with torch.load(weights_only=True), which runs no code from the file."""
    path = os.path.join(args.out, "checkpoint.pt")
    about = {"steps": steps, "curve": curve, "random_mean": random_mean, "seconds": seconds, "arguments": vars(args)}
    checkpoint = io.BytesIO()
    torch.save({"model": agent.state_dict(), "about": json.dumps(about)}, checkpoint)
    write_whole(path, checkpoint.getvalue())
    return path


if __name__ == "__main__":
    main()
