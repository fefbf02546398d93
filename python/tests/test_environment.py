"""The game as an environment: Gymnasium's contract, determinism, rewards,
endings, saved and restored futures, the vector of environments, bad input."""
import numpy as np
import pytest

import tarvok

SHAPES = {"rgb": (256, 224, 3), "grayscale": (256, 224), "ram": (1024,)}


@pytest.fixture
def make(rom_path):
    def make(**kwargs):
        return tarvok.InvadersEnv(rom_path, **kwargs)
    return make


@pytest.mark.parametrize("obs_type", ["rgb", "grayscale", "ram"])
def test_the_interface(make, obs_type):
    env = make(obs_type=obs_type)
    assert env.metadata["render_fps"] == 60
    assert env.action_space.n == 6
    assert env.get_action_meanings() == ["NOOP", "FIRE", "RIGHT", "LEFT", "RIGHTFIRE", "LEFTFIRE"]
    assert env.observation_space.shape == SHAPES[obs_type]
    assert env.observation_space.dtype == np.uint8
    observation, info = env.reset(seed=3)
    assert observation.shape == SHAPES[obs_type] and observation.dtype == np.uint8
    assert env.observation_space.contains(observation)
    assert set(info) == {"lives", "frame_number", "episode_frame_number", "score"}
    assert info["lives"] == 3 and info["score"] == 0 and info["episode_frame_number"] == 0
    result = env.step(env.action_space.sample())
    assert len(result) == 5
    observation, reward, terminated, truncated, info = result
    assert env.observation_space.contains(observation)
    assert isinstance(reward, float) and isinstance(terminated, bool) and isinstance(truncated, bool)
    assert info["episode_frame_number"] == 4, "frameskip 4 by default"
    env.close()


def test_render_and_observation_agree(make):
    # Observations are made from video memory, render() is the window's picture.
    for color in (False, True):
        env = make(render_mode="rgb_array", color=color)
        gray = make(obs_type="grayscale", color=color, render_mode="rgb_array")
        observation, _ = env.reset(seed=1)
        gray.reset(seed=1)
        for step in range(40):
            assert np.array_equal(env.render(), observation)
            picture = gray.render().astype(int)
            luma = (299 * picture[..., 0] + 587 * picture[..., 1] + 114 * picture[..., 2] + 500) // 1000
            assert np.array_equal(gray._env.observe(), luma)
            observation = env.step([1, 0, 2, 2, 1, 0, 3, 3][step % 8])[0]
            gray.step([1, 0, 2, 2, 1, 0, 3, 3][step % 8])
    assert make().render() is None
    gray, _ = make(obs_type="grayscale").reset(seed=1)
    assert set(np.unique(gray)) <= {0, 255}, "a black and white picture stays black and white"


def trajectory(env, seed, steps=300):
    observation, info = env.reset(seed=seed)
    frames = [observation]
    rewards = []
    starts = info["frame_number"]
    actions = np.random.default_rng(99)
    for _ in range(steps):
        observation, reward, terminated, truncated, info = env.step(int(actions.integers(6)))
        frames.append(observation)
        rewards.append(reward)
        if terminated or truncated:
            break
    return starts, np.array(frames), rewards


def test_the_same_seed_gives_the_same_trajectory(make):
    first = trajectory(make(), 7)
    second = trajectory(make(), 7)
    assert first[0] == second[0]
    assert np.array_equal(first[1], second[1]) and first[2] == second[2]
    starts = {trajectory(make(), seed, steps=1)[0] for seed in range(8)}
    assert len(starts) > 1, "different seeds give different no-op starts"


def test_rewards_add_up_to_the_score(make):
    env = make(repeat_action_probability=0.0)
    env.reset(seed=5)
    total = 0.0
    for step in range(1500):
        # Fire, let go (the game fires once a press), move.
        _, reward, terminated, truncated, info = env.step([1, 0, 2, 2, 1, 0, 3, 3][step % 8])
        total += reward
        assert total == info["score"]
        if terminated or truncated:
            break
    assert total > 0, "the policy hits invaders"


def test_losing_every_life_ends_the_episode(make):
    env = make(repeat_action_probability=0.0)
    _, info = env.reset(seed=2)
    lives = [info["lives"]]
    for _ in range(20000):
        _, _, terminated, truncated, info = env.step(0)
        lives.append(info["lives"])
        if terminated:
            break
    assert terminated and not truncated
    assert info["lives"] == 0 and lives[0] == 3
    assert sorted(set(lives), reverse=True) == [3, 2, 1, 0]


def test_a_life_lost_can_end_the_episode(make):
    env = make(terminal_on_life_loss=True, repeat_action_probability=0.0)
    env.reset(seed=2)
    for _ in range(20000):
        _, _, terminated, _, info = env.step(0)
        if terminated:
            break
    assert terminated and info["lives"] == 2


def test_truncation_at_the_frame_limit(make):
    env = make(max_num_frames_per_episode=200)
    env.reset(seed=1)
    truncated = False
    steps = 0
    while not truncated:
        _, _, terminated, truncated, info = env.step(2)
        steps += 1
        assert not terminated
    assert steps == 50 and info["episode_frame_number"] == 200


def test_clone_and_restore_give_the_same_future(make):
    env = make()
    env.reset(seed=11)
    for _ in range(50):
        env.step(1)
    state = env.clone_state()
    first = [env.step(a)[:2] for a in [1, 2, 3, 4, 5] * 20]
    env.restore_state(state)
    second = [env.step(a)[:2] for a in [1, 2, 3, 4, 5] * 20]
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(first, second))
    other = make()
    other.reset(seed=0)
    other.restore_state(state)
    third = [other.step(a)[:2] for a in [1, 2, 3, 4, 5] * 20]
    assert all(np.array_equal(a[0], b[0]) for a, b in zip(first, third)), "into another environment too"


def test_vector_env_equals_environments_one_by_one(rom_path):
    kwargs = dict(rom=rom_path, repeat_action_probability=0.0, noop_max=0, max_num_frames_per_episode=400)
    vector = tarvok.VectorEnv(2, **kwargs)
    singles = [tarvok.InvadersEnv(**kwargs) for _ in range(2)]
    observations, infos = vector.reset(seed=1)
    assert observations.shape == (2, 256, 224, 3)
    assert set(infos) == {"lives", "frame_number", "episode_frame_number", "score"}
    for i, env in enumerate(singles):
        single, _ = env.reset(seed=i)
        assert np.array_equal(observations[i], single)
    actions = np.random.default_rng(4)
    ended = False
    for step in range(120):
        batch_actions = actions.integers(6, size=2)
        observations, rewards, terminated, truncated, infos = vector.step(batch_actions)
        assert rewards.shape == terminated.shape == truncated.shape == (2,)
        for i, env in enumerate(singles):
            if ended:  # the step after an ending resets (Gymnasium's next-step autoreset)
                single, _ = env.reset(seed=0)
                reward, term, trunc = 0.0, False, False
            else:
                single, reward, term, trunc, _ = env.step(int(batch_actions[i]))
            assert np.array_equal(observations[i], single), f"step {step}, environment {i}"
            assert (rewards[i], terminated[i], truncated[i]) == (reward, term, trunc)
        ended = bool(truncated.any() or terminated.any())
    assert vector.num_envs == 2


@pytest.mark.parametrize("action", [-1, 6, 1.5, "FIRE", None])
def test_actions_outside_the_space(make, action):
    env = make()
    env.reset(seed=0)
    with pytest.raises(ValueError):
        env.step(action)


def test_bad_construction(rom_path):
    with pytest.raises(FileNotFoundError):
        tarvok.InvadersEnv("/nonexistent.rom")
    with pytest.raises(ValueError, match="8192 bytes"):
        tarvok.InvadersEnv(b"\0" * 4096)
    with pytest.raises(ValueError, match="obs_type"):
        tarvok.InvadersEnv(rom_path, obs_type="pixels")
    with pytest.raises(ValueError, match="frameskip"):
        tarvok.InvadersEnv(rom_path, frameskip=0)
    vector = tarvok.VectorEnv(2, rom=rom_path)
    vector.reset(seed=0)
    with pytest.raises(ValueError, match="not in Discrete"):
        vector.step([0, 9])
    with pytest.raises(ValueError, match="one action for each"):
        vector.step([0, 1, 2])


def test_a_state_of_another_environment_is_refused(make, rom_path):
    env = make()
    env.reset(seed=0)
    with pytest.raises(ValueError):
        env.restore_state(b"rubbish")
    own = tarvok.InvadersEnv(rom_path, exact=False)
    own.reset(seed=0)
    with pytest.raises(ValueError, match="own model"):
        env.restore_state(own.clone_state())


# ---------------------------------------------------------------------------
# Behaviours a user would notice at once if they broke

def test_sticky_actions_repeat_the_action_applied_in_the_previous_frame(make):
    always = make(repeat_action_probability=1.0, obs_type="ram")
    idle = make(repeat_action_probability=0.0, obs_type="ram")
    always.reset(seed=6)
    idle.reset(seed=6)
    for step in range(150):
        moved, _, _, _, info = always.step([1, 2, 4, 5, 3][step % 5])
        still, *_ = idle.step(0)
        assert np.array_equal(moved, still), "with probability 1 the agent's actions never take effect"
    assert info["score"] == 0


def test_grayscale_weights_the_overlay_as_luma(make):
    # Lit pixels of the red band (rows 32-55, red 255, 40, 40) read 104 and of
    # the green band (40, 255, 40) 166; with red and blue swapped the red would read 65.
    for options in ({"obs_type": "grayscale"}, {"screen_size": (256, 224), "grayscale_obs": True}):
        env = make(color=True, repeat_action_probability=0.0, **options)
        observation, _ = env.reset(seed=0)
        assert set(np.unique(observation[184:240])) == {0, 166}
        for step in range(200):
            observation = env.step([1, 0, 2, 2, 1, 0, 3, 3][step % 8])[0]
            if observation[32:56].any():
                break
        assert set(np.unique(observation[32:56])) == {0, 104}, options


def test_a_score_that_wraps_past_9999_gives_the_right_reward(make, rom_path):
    import zlib
    env = make(repeat_action_probability=0.0)
    env.reset(seed=1)
    state = bytearray(env.clone_state())
    machine = len(tarvok.Arcade(rom_path).save_state())
    memory = 53  # where memory starts in a machine state
    state[memory + 0x20F8], state[memory + 0x20F9] = 0x90, 0x99  # BCD 9,990
    state[machine - 4:machine] = zlib.crc32(bytes(state[:machine - 4])).to_bytes(4, "little")
    env.restore_state(bytes(state))
    assert env.score == 9990
    for step in range(400):
        _, reward, terminated, _, info = env.step([1, 0, 2, 2, 1, 0, 3, 3][step % 8])
        if reward or terminated:
            break
    assert reward in (10, 20, 30), "an invader's points"
    assert info["score"] == 9990 + reward - 10000, "9,990 -> 0,0x0: the counter wrapped"


def test_reset_with_a_seed_seeds_the_action_space(make):
    env, other = make(obs_type="ram"), make(obs_type="ram")
    env.reset(seed=77)
    first = [env.action_space.sample() for _ in range(20)]
    env.reset(seed=77)
    assert [env.action_space.sample() for _ in range(20)] == first
    other.reset(seed=77)
    assert [other.action_space.sample() for _ in range(20)] == first
    other.reset(seed=78)
    assert [other.action_space.sample() for _ in range(20)] != first


# ---------------------------------------------------------------------------
# Saved states of the environment: every field checked

def machine_bytes(rom_path):
    return len(tarvok.Arcade(rom_path).save_state())


def resealed(state, machine):
    """The state with the checksum of its environment part made right again."""
    import zlib
    state = bytearray(state)
    state[-4:] = zlib.crc32(bytes(state[machine:-4])).to_bytes(4, "little")
    return bytes(state)


def with_field(state, machine, offset, size, value):
    state = bytearray(state)
    state[machine + offset:machine + offset + size] = value.to_bytes(size, "little")
    return resealed(state, machine)


def frame_of(state):
    frame_at = 16 + 12 + 25 + 65536 + 2  # magic, header, processor, memory, the two input bytes
    return int.from_bytes(state[frame_at:frame_at + 8], "little")


@pytest.fixture
def saved(make, rom_path):
    """An environment some steps into an episode, its state, and where the machine's part ends."""
    env = make(repeat_action_probability=0.0, obs_type="ram")
    env.reset(seed=3)
    for action in [1, 2, 2, 4, 3]:
        env.step(action)
    return env, env.clone_state(), machine_bytes(rom_path)


# field: (offset after the machine's state, size, values accepted, values refused)
FIELDS = {
    "previous action": (8, 1, [0, 5], [6, 255]),
    "cannons at the start": (9, 1, [0, 3, 6], [1, 2, 7, 255]),
}


@pytest.mark.parametrize("field", FIELDS)
def test_each_field_of_a_state_on_both_sides_of_its_bounds(saved, field):
    env, state, machine = saved
    offset, size, good, bad = FIELDS[field]
    for value in good:
        env.restore_state(with_field(state, machine, offset, size, value))
    for value in bad:
        with pytest.raises(tarvok.StateError):
            env.restore_state(with_field(state, machine, offset, size, value))


def test_a_state_whose_episode_starts_after_its_frame_is_refused(saved):
    env, state, machine = saved
    frame = frame_of(state)
    for start in (0, frame):
        env.restore_state(with_field(state, machine, 0, 8, start))
        assert env._env.episode_frame_number == frame - start
    for start in (frame + 1, 2**64 - 1):
        with pytest.raises(tarvok.StateError, match="episode"):
            env.restore_state(with_field(state, machine, 0, 8, start))
    env.restore_state(state)
    assert env._env.episode_frame_number == 20


def test_a_damaged_byte_of_the_environment_part_is_caught(saved):
    env, state, machine = saved
    for at in range(machine, len(state)):
        for flip in (0x01, 0x80):
            damaged = bytearray(state)
            damaged[at] ^= flip
            with pytest.raises(tarvok.StateError):
                env.restore_state(bytes(damaged))
    assert env._env.episode_frame_number == 20, "nothing refused changed the environment"


def test_the_generator_and_the_length_of_a_state(saved):
    env, state, machine = saved
    text_bytes = int.from_bytes(state[machine + 10:machine + 14], "little")
    for length in (text_bytes - 1, text_bytes + 1, 2**32 - 1):
        with pytest.raises(tarvok.StateError):
            env.restore_state(with_field(state, machine, 10, 4, length))
    # A generator's state of 8,193 bytes is refused for its length before it is read; 8,192 gets read.
    for length, refused_for in ((8192, "random generator\\)"), (8193, "random generator's length")):
        padded = state[:machine + 10] + length.to_bytes(4, "little") + b"1" * length + state[machine + 14 + text_bytes:]
        with pytest.raises(tarvok.StateError, match=refused_for):
            env.restore_state(resealed(padded, machine))
    for cut in (1, 3, 5, len(state) - machine - 1, len(state) - machine):  # 4: the earlier format (below)
        with pytest.raises(tarvok.StateError):
            env.restore_state(state[:-cut])
    with pytest.raises(tarvok.StateError):
        env.restore_state(state + b"\0")
    text = state[machine + 14:machine + 14 + text_bytes]
    for other in (text + b" ", b" " + text, text.replace(b" ", b"  ", 1)):  # read whole, and as written
        changed = state[:machine + 10] + len(other).to_bytes(4, "little") + other + state[machine + 14 + text_bytes:]
        with pytest.raises(tarvok.StateError, match="random generator"):
            env.restore_state(resealed(changed, machine))


def test_a_state_of_the_earlier_format_still_loads(make, saved):
    # Before the checksum: the same fields, each checked alone.
    env, state, machine = saved
    future = [env.step(a)[:2] for a in [1, 3, 5, 0] * 5]
    env.restore_state(state[:-4])
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1]
               for a, b in zip(future, [env.step(a)[:2] for a in [1, 3, 5, 0] * 5]))
    with pytest.raises(tarvok.StateError):
        env.restore_state(with_field(state, machine, 8, 1, 6)[:-4])


def test_an_environment_given_a_state_steps_without_reset(make, saved):
    env, state, _ = saved
    expected = [env.step(a) for a in [1, 2, 3]]
    fresh = make(repeat_action_probability=0.0, obs_type="ram")
    fresh.restore_state(state)
    for (observation, reward, *_), action in zip(expected, [1, 2, 3]):
        got = fresh.step(action)
        assert np.array_equal(got[0], observation) and got[1] == reward


def test_a_new_episode_never_repeats_the_last_episodes_action(rom_path):
    # With every action sticky the agent's actions never apply: only the
    # action carried over from before the reset could move the cannon. The
    # first reset of these unusual options plays the start; the second loads
    # it from the start cache.
    options = dict(obs_type="ram", noop_max=0, lives=5, bonus_life=1000, exact=False, max_num_frames_per_episode=0)
    mover = tarvok.InvadersEnv(rom_path, repeat_action_probability=0.0, **dict(options, lives=3, bonus_life=1500))
    mover.reset(seed=1)
    mover.step(3)  # LEFT: the last frame's action is 3
    moving = mover.clone_state()
    sticky = tarvok.InvadersEnv(rom_path, repeat_action_probability=1.0, **options)
    idle = tarvok.InvadersEnv(rom_path, repeat_action_probability=1.0, **options)
    sticky.restore_state(moving)
    before = sticky._env.ram()
    sticky.step(0)
    assert sticky._env.ram() != before, "the carried-over LEFT moves the cannon (the test's premise)"
    for start in ("played", "cached"):
        sticky.restore_state(moving)
        first, _ = sticky.reset(seed=4)
        expected, _ = idle.reset(seed=4)
        assert np.array_equal(first, expected)
        for _ in range(30):
            observation = sticky.step(2)[0]
            assert np.array_equal(observation, idle.step(2)[0]), f"a start {start}: LEFT repeated into the new episode"
