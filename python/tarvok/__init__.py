"""TARVOK's Space Invaders arcade machine for Python, and the game as a
reinforcement-learning environment with Gymnasium's interface.

    import tarvok
    env = tarvok.InvadersEnv("invaders.rom")
    observation, info = env.reset(seed=1)
    observation, reward, terminated, truncated, info = env.step(1)   # FIRE

The machine is the exact Intel 8080 and the arcade board as built unless
``exact=False`` asks for TARVOK's own processor model. ``preprocess=True``
gives the standard preprocessing of arcade research (84 x 84 grayscale, the
maximum of each step's last two frames, a stack of four), done in C++.
"""

import copy
import enum
import errno
import os
import stat

import numpy as np

from . import _tarvok

__all__ = ["Arcade", "Key", "InvadersEnv", "VectorEnv", "Discrete", "Box", "StateError", "ACTION_MEANINGS"]

StateError = _tarvok.StateError
MAX_THREADS = _tarvok.MAX_THREADS
MAX_STACK = _tarvok.MAX_STACK


class Key(enum.IntFlag):
    """The cabinet's inputs, as bits of a frame's keys."""

    COIN = _tarvok.KEY_COIN
    START1 = _tarvok.KEY_START1
    START2 = _tarvok.KEY_START2
    FIRE = _tarvok.KEY_FIRE
    LEFT = _tarvok.KEY_LEFT
    RIGHT = _tarvok.KEY_RIGHT


def _integer(value, what, low, high):
    """An integer from low to high, checked one way everywhere: Python and
    NumPy integers pass; booleans, floats (even 1.0) and the rest do not."""
    if type(value) is int and low <= value <= high:  # the common case, first: it is on every step
        return value
    if isinstance(value, np.ndarray) and value.shape == () and np.issubdtype(value.dtype, np.integer):
        value = value[()]
    space = f" (not in Discrete({high + 1}))" if what == "action" else ""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{what} must be an integer from {low} to {high}, not {value!r}{space}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {value}{space}")
    return int(value)


def _integers(values, what, low, high, count, count_message):
    """A one-dimensional batch of such integers, as int64."""
    if isinstance(values, np.ndarray):
        if values.dtype == np.bool_ or not np.issubdtype(values.dtype, np.integer):
            raise ValueError(f"{what} must be integers, not an array of {values.dtype}")
        checked = values  # in its own type: a uint64 above 2**63 would read as negative in int64
        array = values.astype(np.int64, copy=False)
    else:
        try:
            items = list(values)
        except TypeError:
            raise ValueError(f"{what} must be a sequence of integers, not {values!r}") from None
        array = checked = np.array([_integer(v, what, low, high) for v in items], dtype=np.int64)
    if array.ndim != 1 or (count is not None and array.shape[0] != count):
        raise ValueError(count_message)
    bad = (checked < low) | (checked > high)
    if bad.any():
        raise ValueError(f"{what} {checked[bad][0]} (item {int(np.argmax(bad))}) is not from {low} to {high}"
                         + (" (not in Discrete(6))" if what == "action" else ""))
    return np.ascontiguousarray(array)


def _rom_bytes(rom):
    """The image's bytes, from bytes or from a path."""
    if isinstance(rom, (bytes, bytearray, memoryview)):
        data = bytes(rom)
    elif isinstance(rom, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(rom))
        if stat.S_ISDIR(os.stat(path).st_mode):  # a missing file raises FileNotFoundError here
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        # Read as the command line reads its images: a FIFO is given 10 s for
        # its bytes, never an endless wait.
        data = _tarvok.read_image(path, 65536)
    else:
        raise TypeError(f"rom must be a path or bytes, not {type(rom).__name__}")
    if len(data) != 8192:
        raise ValueError(f"the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not {len(data)}")
    return data


def _rebuild_arcade(rom, options, state):
    machine = Arcade(rom, **options)
    machine.load_state(state)
    return machine


class Arcade:
    """One Space Invaders machine: ``run_frame(keys)``, ``picture()``,
    ``memory()``, ``frame``, ``save_state()`` and ``load_state(state)``.
    It pickles and copies (``copy.copy`` and ``copy.deepcopy`` alike) as a new,
    independent machine in the same state."""

    def __init__(self, rom, *, exact=True, lives=3, bonus_life=1500, two_players=False, color=False):
        rom = _rom_bytes(rom)
        self._machine = _tarvok.Arcade(rom, exact=exact, lives=lives, bonus_life=bonus_life,
                                       two_players=two_players, color=color)
        self._rom = rom
        self._options = dict(exact=exact, lives=lives, bonus_life=bonus_life, two_players=two_players, color=color)

    def run_frame(self, keys=0):
        """Plays one frame with these keys (Key flags) held."""
        self._machine.run_frame(_integer(keys, "keys", 0, _tarvok.ALL_KEYS))

    def picture(self):
        """The picture, (256, 224, 3) uint8, as the window shows it at scale 1."""
        return self._machine.picture()

    def memory(self):
        """The 64 KiB of memory, a read-only view that follows the machine."""
        return self._machine.memory()

    frame = property(lambda self: self._machine.frame, doc="Frames run so far.")
    instructions = property(lambda self: self._machine.instructions, doc="Instructions run so far.")
    cycles = property(lambda self: self._machine.cycles, doc="Cycles run so far.")
    sounds_started = property(lambda self: self._machine.sounds_started,
                              doc="The sounds started in the last frame, a bit each.")
    exact = property(lambda self: self._machine.exact, doc="The exact Intel 8080 and board, or TARVOK's own model.")

    def save_state(self):
        """The machine's state as bytes (the command line's --save-state format)."""
        return self._machine.save_state()

    def load_state(self, state):
        """Loads a state of this ROM and model; a refused one raises StateError and changes nothing."""
        self._machine.load_state(state)

    def __reduce__(self):
        return _rebuild_arcade, (self._rom, dict(self._options), self.save_state())

    def __deepcopy__(self, memo):
        return _rebuild_arcade(self._rom, dict(self._options), self.save_state())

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

    def __eq__(self, other):
        return (isinstance(other, Box) and other.shape == self.shape and other.dtype == self.dtype
                and np.array_equal(other.low, self.low) and np.array_equal(other.high, self.high))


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
_PICTURE = (256, 224)


def _screen_size(value):
    if isinstance(value, (tuple, list)):
        if len(value) != 2:
            raise ValueError(f"screen_size must be a size or a (height, width) pair, not {value!r}")
        height, width = value
    else:
        height = width = value
    return (_integer(height, "screen_size's height", 1, _PICTURE[0]),
            _integer(width, "screen_size's width", 1, _PICTURE[1]))


def _environment_options(rom, *, exact=True, obs_type="rgb", frameskip=4, repeat_action_probability=0.25,
                         max_num_frames_per_episode=108_000, noop_max=30, terminal_on_life_loss=False,
                         full_action_space=False, lives=3, bonus_life=1500, two_players=False, color=False,
                         preprocess=False, screen_size=None, grayscale_obs=None, stack_size=None, max_pool=None,
                         reward_clip=False, grey_via_picture=False):
    """The C++ side's options from Gymnasium's names, checked; and the shape
    of one observation."""
    if obs_type not in ("rgb", "grayscale", "ram"):
        raise ValueError(f'obs_type must be "rgb", "grayscale" or "ram", not {obs_type!r}')
    if full_action_space:
        raise ValueError("the game has six actions; full_action_space=True offers no more")
    preprocess = bool(preprocess)
    if grayscale_obs is None:
        grey = preprocess or obs_type == "grayscale"
    else:
        if obs_type == "grayscale" and not grayscale_obs:
            raise ValueError('grayscale_obs=False contradicts obs_type="grayscale"')
        grey = bool(grayscale_obs)
    if screen_size is None:
        size = (84, 84) if preprocess else None
    else:
        size = _screen_size(screen_size)
    stack = (4 if preprocess else None) if stack_size is None else _integer(stack_size, "stack_size", 1, MAX_STACK)
    pool = preprocess if max_pool is None else bool(max_pool)
    picture_options = size is not None or stack is not None or pool or grayscale_obs is not None
    if obs_type == "ram":
        if picture_options:
            raise ValueError('screen_size, grayscale_obs, stack_size and max_pool apply to pictures, not to obs_type "ram"')
        kind = "ram"
    else:
        kind = "grayscale" if grey else "rgb"
    frameskip = _integer(frameskip, "frameskip", 1, 1_000_000)
    if isinstance(repeat_action_probability, bool) or not 0 <= float(repeat_action_probability) <= 1:
        raise ValueError(f"repeat_action_probability must be from 0 to 1, not {repeat_action_probability!r}")
    options = dict(exact=bool(exact), lives=lives, bonus_life=bonus_life, two_players=bool(two_players),
                   color=bool(color), obs_type=kind, frameskip=frameskip,
                   repeat_action_probability=float(repeat_action_probability),
                   max_num_frames_per_episode=_integer(max_num_frames_per_episode or 0, "max_num_frames_per_episode",
                                                       0, 2**62),
                   noop_max=_integer(noop_max, "noop_max", 0, 1_000_000),
                   terminal_on_life_loss=bool(terminal_on_life_loss),
                   height=size[0] if size else 0, width=size[1] if size else 0, max_pool=pool,
                   stack_size=stack or 0, reward_clip=bool(reward_clip), grey_via_picture=bool(grey_via_picture))
    if kind == "ram":
        shape = (1024,)
    elif size is None and stack is None and not pool:
        shape = _PICTURE + ((3,) if kind == "rgb" else ())
    else:
        shape = ((stack,) if stack else ()) + (size or _PICTURE) + ((3,) if kind == "rgb" else ())
    return _rom_bytes(rom), options, shape


def _rebuild(cls, arguments):
    return cls(**arguments)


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

    Preprocessing (Gymnasium's AtariPreprocessing and FrameStackObservation,
    done in C++): ``preprocess=True`` turns on ``screen_size=84``,
    ``grayscale_obs=True``, the maximum of each step's last two frames
    (``max_pool``) and ``stack_size=4``; each can also be given alone.
    ``reward_clip=True`` makes the reward -1, 0 or +1 (``info["raw_reward"]``
    keeps the score's change).

    It pickles and copies with its whole state (options, machine, episode,
    stack, random generators): the copy goes on as the original would.
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 60}

    def __init__(self, rom, *, render_mode=None, **options):
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f'render_mode must be None or "rgb_array", not {render_mode!r}')
        rom, self._options, shape = _environment_options(rom, **options)
        self._rom = rom
        self._env = _tarvok.Environment(rom, self._options)
        self.render_mode = render_mode
        self.obs_type = self._options["obs_type"]
        self.action_space = _discrete(len(ACTION_MEANINGS))
        self.observation_space = _box(shape)
        self._seeds = np.random.default_rng()
        self._started = False

    def get_action_meanings(self):
        return list(ACTION_MEANINGS)

    def reset(self, *, seed=None, options=None):
        if _gym is not None:
            super().reset(seed=seed)
        if seed is not None:
            seed = _integer(seed, "seed", 0, 2**64 - 1)
            self._seeds = np.random.default_rng(seed)
            self.action_space.seed(seed)
        episode_seed = int(self._seeds.integers(0, 2**63))
        observation, info = self._env.reset(episode_seed)
        self._started = True
        return observation, info

    def step(self, action):
        if not self._started:
            raise RuntimeError("call reset() before step()")
        action = _integer(action, "action", 0, len(ACTION_MEANINGS) - 1)
        return self._env.step(action)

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

    # Pickling and copying: the options rebuild the machine, the state puts it
    # where it was; everything else is copied deeply, so that even copy.copy
    # gives an environment that shares nothing with this one.
    def __getstate__(self):
        state = copy.deepcopy({k: v for k, v in self.__dict__.items() if k != "_env"})
        state["_env_state"] = self._env.clone_state() if self._started else None
        return state

    def __setstate__(self, state):
        state = dict(state)
        env_state = state.pop("_env_state")
        self.__dict__.update(state)
        self._env = _tarvok.Environment(self._rom, self._options)
        if env_state is not None:
            self._env.restore_state(env_state)

    @property
    def score(self):
        return self._env.score

    @property
    def lives(self):
        return self._env.lives


class VectorEnv:
    """``num_envs`` environments stepped in C++ on a pool of threads with the
    GIL released, with Gymnasium's vector interface (batched observations,
    rewards, terminations and truncations, ``infos`` as a dict of arrays, and
    an environment whose episode ended reset by its next step).

    Synchronously: ``step(actions)``, or ``step_async(actions)`` then
    ``step_wait()``. Asynchronously: ``send(actions, env_ids)`` starts those
    environments' steps and returns at once; ``recv()`` waits for the first
    ``batch_size`` to finish and returns their results with
    ``infos["env_id"]``, so the agent can choose the next actions of some
    environments while the others play. It pickles as its options (a new
    pool, not yet reset).
    """

    metadata = {"render_modes": [], "autoreset_mode": "NextStep"}

    def __init__(self, num_envs, *, threads=None, batch_size=None, **kwargs):
        if "rom" not in kwargs:
            raise TypeError("VectorEnv needs rom=")
        num_envs = _integer(num_envs, "num_envs", 1, 65536)
        rom, options, shape = _environment_options(**kwargs)
        if threads is None:
            threads = min(num_envs, os.cpu_count() or 1)
        threads = _integer(threads, "threads", 1, MAX_THREADS)
        batch_size = num_envs if batch_size is None else _integer(batch_size, "batch_size", 1, num_envs)
        self._arguments = dict(kwargs, rom=rom, num_envs=num_envs, threads=threads, batch_size=batch_size)
        self._options = options
        self._batch = _tarvok.Batch(num_envs=num_envs, rom=rom, options=options, threads=threads)
        self.num_envs = num_envs
        self.batch_size = batch_size
        self.threads = threads
        self.single_action_space = _discrete(len(ACTION_MEANINGS))
        self.single_observation_space = _box(shape)
        if _spaces:
            self.action_space = _spaces.MultiDiscrete(np.full(self.num_envs, len(ACTION_MEANINGS)))
            self.observation_space = _spaces.Box(0, 255, (self.num_envs,) + shape, np.uint8)
        else:
            self.action_space = None
            self.observation_space = Box(0, 255, (self.num_envs,) + shape, np.uint8)
        self._seeds = np.random.default_rng()
        self._started = False
        self._pending = None

    @property
    def closed(self):
        return self._batch.closed

    def _open(self, what):
        if self._batch.closed:
            raise RuntimeError(f"{what}() on a closed VectorEnv (close() released its threads)")

    def reset(self, *, seed=None, options=None):
        self._open("reset")
        if seed is not None:
            seed = _integer(seed, "seed", 0, 2**64 - 1)
            self._seeds = np.random.default_rng(seed)
            self.single_action_space.seed(seed)
        result = self._batch.reset(int(self._seeds.integers(0, 2**63)))
        self._started = True
        return result

    def _actions(self, actions, count):
        if (type(actions) is np.ndarray and actions.ndim == 1 and actions.shape[0] == count
                and (actions.dtype.kind == "i" or (actions.dtype.kind == "u" and actions.dtype.itemsize < 8))):
            return actions  # the C++ side converts it and checks the range: the fast path of every step
        return _integers(actions, "action", 0, len(ACTION_MEANINGS) - 1, count,
                         f"one action for each of the {count} environments, not {np.shape(actions)}")

    def step(self, actions):
        self._open("step")
        if not self._started:
            raise RuntimeError("call reset() before step()")
        return self._batch.step(self._actions(actions, self.num_envs))

    def send(self, actions, env_ids=None):
        """Starts the steps of these environments (all when env_ids is None)."""
        self._open("send")
        if not self._started:
            raise RuntimeError("call reset() before send()")
        if env_ids is None:
            env_ids = np.arange(self.num_envs)
        if type(env_ids) is np.ndarray and env_ids.dtype == np.int64 and env_ids.ndim == 1:
            ids = env_ids  # as recv() gives them: the C++ side checks each one's range, repeats and whether it is stepping
        else:
            ids = _integers(env_ids, "env_id", 0, self.num_envs - 1, None, "env_ids must be a list of environment numbers")
        self._batch.send(self._actions(actions, len(ids)), ids)

    def recv(self):
        """The first batch_size environments to finish: (observations,
        rewards, terminated, truncated, infos), infos["env_id"] their numbers.
        Ctrl-C interrupts the wait (KeyboardInterrupt); the steps go on in
        the pool's threads and the next recv() returns them."""
        self._open("recv")
        return self._batch.recv(self.batch_size, False)

    def step_async(self, actions):
        self._open("step_async")
        if not self._started:
            raise RuntimeError("call reset() before step_async()")
        self._batch.send(self._actions(actions, self.num_envs), np.arange(self.num_envs, dtype=np.int64))

    def step_wait(self):
        self._open("step_wait")
        observations, rewards, terminated, truncated, infos = self._batch.recv(self.num_envs, True)
        del infos["env_id"]
        return observations, rewards, terminated, truncated, infos

    def close(self, **kwargs):
        """Stops the pool's threads and frees the environments (a step
        running finishes first). Every later call raises RuntimeError; closing
        again does nothing."""
        self._batch.close()

    def __reduce__(self):
        return _rebuild, (VectorEnv, dict(self._arguments))


if _gym is not None:  # pragma: no cover - depends on the machine
    try:
        _gym.register(id="tarvok/Invaders-v0", entry_point="tarvok:InvadersEnv")
    except Exception:  # already registered by an earlier import
        pass
