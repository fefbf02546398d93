"""TARVOK's Space Invaders arcade machine for Python, and the game as a
reinforcement-learning environment with Gymnasium's interface.

    import tarvok
    env = tarvok.InvadersEnv("invaders.rom")
    observation, info = env.reset(seed=1)
    observation, reward, terminated, truncated, info = env.step(1)   # FIRE

The machine is the exact Intel 8080 and the arcade board as built unless
``exact=False`` asks for TARVOK's own processor model.
"""

import enum
import os

import numpy as np

from . import _tarvok

__all__ = ["Arcade", "Key", "InvadersEnv", "VectorEnv", "Discrete", "Box", "StateError", "ACTION_MEANINGS"]

StateError = _tarvok.StateError


class Key(enum.IntFlag):
    """The cabinet's inputs, as bits of a frame's keys."""

    COIN = _tarvok.KEY_COIN
    START1 = _tarvok.KEY_START1
    START2 = _tarvok.KEY_START2
    FIRE = _tarvok.KEY_FIRE
    LEFT = _tarvok.KEY_LEFT
    RIGHT = _tarvok.KEY_RIGHT


def _rom_bytes(rom):
    """The image's bytes, from bytes or from a path."""
    if isinstance(rom, (bytes, bytearray, memoryview)):
        data = bytes(rom)
    elif isinstance(rom, (str, os.PathLike)):
        with open(rom, "rb") as f:
            data = f.read(65537)
    else:
        raise TypeError(f"rom must be a path or bytes, not {type(rom).__name__}")
    if len(data) != 8192:
        raise ValueError(f"the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not {len(data)}")
    return data


class Arcade(_tarvok.Arcade):
    """One Space Invaders machine: ``run_frame(keys)``, ``picture()``,
    ``memory()``, ``frame``, ``save_state()`` and ``load_state(state)``."""

    def __init__(self, rom, *, exact=True, lives=3, bonus_life=1500, two_players=False, color=False):
        super().__init__(_rom_bytes(rom), exact=exact, lives=lives, bonus_life=bonus_life,
                         two_players=two_players, color=color)

    def run_frame(self, keys=0):
        super().run_frame(int(keys))


# ---------------------------------------------------------------------------
# Spaces: Gymnasium's when it is installed, else small ones with the same
# attributes and methods, so that code written for Gymnasium runs unchanged.

class Discrete:
    """A space of the integers 0 to n - 1."""

    def __init__(self, n, seed=None):
        self.n = int(n)
        self.shape = ()
        self.dtype = np.dtype(np.int64)
        self.start = 0
        self.seed(seed)

    def seed(self, seed=None):
        self.np_random = np.random.default_rng(seed)
        return [seed]

    def sample(self):
        return int(self.np_random.integers(self.n))

    def contains(self, x):
        if isinstance(x, (int, np.integer)) and not isinstance(x, bool):
            return 0 <= int(x) < self.n
        if isinstance(x, np.ndarray) and x.shape == () and np.issubdtype(x.dtype, np.integer):
            return 0 <= int(x) < self.n
        return False

    def __contains__(self, x):
        return self.contains(x)

    def __repr__(self):
        return f"Discrete({self.n})"

    def __eq__(self, other):
        return isinstance(other, Discrete) and other.n == self.n


class Box:
    """A space of arrays of one shape and dtype, each element within [low, high]."""

    def __init__(self, low, high, shape, dtype=np.uint8, seed=None):
        self.shape = tuple(shape)
        self.dtype = np.dtype(dtype)
        self.low = np.full(self.shape, low, dtype=self.dtype)
        self.high = np.full(self.shape, high, dtype=self.dtype)
        self.seed(seed)

    def seed(self, seed=None):
        self.np_random = np.random.default_rng(seed)
        return [seed]

    def sample(self):
        return self.np_random.integers(self.low, self.high, size=self.shape, endpoint=True, dtype=self.dtype)

    def contains(self, x):
        return (isinstance(x, np.ndarray) and x.shape == self.shape and x.dtype == self.dtype
                and bool(np.all(x >= self.low)) and bool(np.all(x <= self.high)))

    def __contains__(self, x):
        return self.contains(x)

    def __repr__(self):
        return f"Box({self.low.min()}, {self.high.max()}, {self.shape}, {self.dtype})"


try:  # Gymnasium is optional: Debian does not package it
    import gymnasium as _gym
    _Env = _gym.Env
    _spaces = _gym.spaces
except ImportError:  # pragma: no cover - depends on the machine
    _gym = None
    _Env = object
    _spaces = None


def _discrete(n):
    return _spaces.Discrete(n) if _spaces else Discrete(n)


def _box(shape):
    return _spaces.Box(0, 255, shape, np.uint8) if _spaces else Box(0, 255, shape, np.uint8)


ACTION_MEANINGS = ("NOOP", "FIRE", "RIGHT", "LEFT", "RIGHTFIRE", "LEFTFIRE")
_OBSERVATION_SHAPES = {"rgb": (256, 224, 3), "grayscale": (256, 224), "ram": (1024,)}


def _environment_arguments(rom, exact, lives, bonus_life, two_players, color, obs_type, frameskip,
                           repeat_action_probability, max_num_frames_per_episode, noop_max, terminal_on_life_loss,
                           full_action_space):
    if obs_type not in _OBSERVATION_SHAPES:
        raise ValueError(f'obs_type must be "rgb", "grayscale" or "ram", not {obs_type!r}')
    if full_action_space:
        raise ValueError("the game has six actions; full_action_space=True offers no more")
    return dict(rom=_rom_bytes(rom), exact=exact, lives=lives, bonus_life=bonus_life, two_players=two_players,
                color=color, obs_type=obs_type, frameskip=int(frameskip),
                repeat_action_probability=float(repeat_action_probability),
                max_num_frames_per_episode=int(max_num_frames_per_episode or 0), noop_max=int(noop_max),
                terminal_on_life_loss=bool(terminal_on_life_loss))


class InvadersEnv(_Env):
    """Space Invaders with Gymnasium's environment interface.

    Each step repeats the action for ``frameskip`` frames and sums the change
    of player 1's score; with probability ``repeat_action_probability`` each
    frame takes the previous frame's action instead (sticky actions). ``reset``
    plays the attract mode for a seeded random number of frames (up to
    ``noop_max``), inserts a coin and starts a one-player game, and returns the
    first frame of play. The episode is terminated when the game is over (or a
    life is lost, with ``terminal_on_life_loss``) and truncated after
    ``max_num_frames_per_episode`` frames (30 minutes).
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 60}

    def __init__(self, rom, *, exact=True, obs_type="rgb", frameskip=4, repeat_action_probability=0.25,
                 max_num_frames_per_episode=108_000, noop_max=30, terminal_on_life_loss=False,
                 full_action_space=False, lives=3, bonus_life=1500, two_players=False, color=False,
                 render_mode=None):
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f'render_mode must be None or "rgb_array", not {render_mode!r}')
        self._arguments = _environment_arguments(rom, exact, lives, bonus_life, two_players, color, obs_type,
                                                 frameskip, repeat_action_probability, max_num_frames_per_episode,
                                                 noop_max, terminal_on_life_loss, full_action_space)
        self._env = _tarvok.Environment(**self._arguments)
        self.render_mode = render_mode
        self.obs_type = obs_type
        self.action_space = _discrete(len(ACTION_MEANINGS))
        self.observation_space = _box(_OBSERVATION_SHAPES[obs_type])
        self._seeds = np.random.default_rng()
        self._started = False

    def get_action_meanings(self):
        return list(ACTION_MEANINGS)

    def _info(self):
        return {"lives": self._env.lives, "frame_number": self._env.frame_number,
                "episode_frame_number": self._env.episode_frame_number, "score": self._env.score}

    def reset(self, *, seed=None, options=None):
        if _gym is not None:
            super().reset(seed=seed)
        if seed is not None:
            self._seeds = np.random.default_rng(seed)
            self.action_space.seed(seed)
        episode_seed = int(self._seeds.integers(0, 2**63))
        observation = self._env.reset(episode_seed)
        self._started = True
        return observation, self._info()

    def step(self, action):
        if not self._started:
            raise RuntimeError("call reset() before step()")
        if not self.action_space.contains(action):
            raise ValueError(f"action {action!r} is not in {self.action_space}")
        observation, reward, terminated, truncated = self._env.step(int(action))
        return observation, float(reward), terminated, truncated, self._info()

    def render(self):
        if self.render_mode == "rgb_array":
            return self._env.picture()
        return None

    def close(self):
        pass

    def clone_state(self):
        """The whole environment's state as bytes: restore_state gives the same future."""
        return self._env.clone_state()

    def restore_state(self, state):
        self._env.restore_state(bytes(state))
        self._started = True

    @property
    def score(self):
        return self._env.score

    @property
    def lives(self):
        return self._env.lives


class VectorEnv:
    """``num_envs`` environments stepped together in C++ on a pool of threads,
    with Gymnasium's vector interface: batched observations, rewards,
    terminations and truncations, ``infos`` as a dict of arrays, and an
    environment whose episode ended reset by the next step."""

    metadata = {"render_modes": [], "autoreset_mode": "NextStep"}

    def __init__(self, num_envs, *, threads=None, **kwargs):
        env_options = dict(exact=True, obs_type="rgb", frameskip=4, repeat_action_probability=0.25,
                           max_num_frames_per_episode=108_000, noop_max=30, terminal_on_life_loss=False,
                           full_action_space=False, lives=3, bonus_life=1500, two_players=False, color=False)
        unknown = set(kwargs) - set(env_options) - {"rom"}
        if unknown:
            raise TypeError(f"unknown arguments: {', '.join(sorted(unknown))}")
        if "rom" not in kwargs:
            raise TypeError("VectorEnv needs rom=")
        env_options.update({k: v for k, v in kwargs.items() if k != "rom"})
        arguments = _environment_arguments(kwargs["rom"], **env_options)
        threads = threads or min(int(num_envs), os.cpu_count() or 1)
        self._batch = _tarvok.Batch(num_envs=int(num_envs), threads=int(threads), **arguments)
        self.num_envs = int(num_envs)
        self.single_action_space = _discrete(len(ACTION_MEANINGS))
        self.single_observation_space = _box(_OBSERVATION_SHAPES[env_options["obs_type"]])
        if _spaces:
            self.action_space = _spaces.MultiDiscrete(np.full(self.num_envs, len(ACTION_MEANINGS)))
            self.observation_space = _spaces.Box(0, 255, (self.num_envs,) + self.single_observation_space.shape,
                                                 np.uint8)
        else:
            self.action_space = None
            self.observation_space = Box(0, 255, (self.num_envs,) + self.single_observation_space.shape, np.uint8)
        self._seeds = np.random.default_rng()
        self._started = False

    def reset(self, *, seed=None, options=None):
        if seed is not None:
            self._seeds = np.random.default_rng(seed)
        self._started = True
        return self._batch.reset(int(self._seeds.integers(0, 2**63)))

    def step(self, actions):
        if not self._started:
            raise RuntimeError("call reset() before step()")
        return self._batch.step(np.asarray(actions, dtype=np.int64))

    def close(self):
        pass


if _gym is not None:  # pragma: no cover - depends on the machine
    try:
        _gym.register(id="tarvok/Invaders-v0", entry_point="tarvok:InvadersEnv")
    except Exception:  # already registered by an earlier import
        pass
