"""The standard preprocessing done in C++, against a reference made of the
same operations on the raw pictures (OpenCV's grayscale and area resize, the
maximum of two frames, the stack), and its options and spaces."""
import collections
import functools

import numpy as np
import pytest

import tarvok

POLICY = [1, 0, 2, 2, 1, 0, 3, 3, 4, 5, 0, 1]  # fire, let go, move: hits invaders, so the screen changes


def luma(rgb):
    """BT.601 luma, rounded, as the module's grayscale observations are defined."""
    r, g, b = (rgb[..., k].astype(np.int64) for k in range(3))
    return ((299 * r + 587 * g + 114 * b + 500) // 1000).astype(np.uint8)


@pytest.mark.parametrize("color, size", [(False, 84), (True, 84), (False, (110, 84)), (True, (100, 200))])
def test_equals_the_reference_pipeline(rom_path, color, size):
    cv2 = pytest.importorskip("cv2", reason="the reference resize is OpenCV's (Debian: python3-opencv)")
    height, width = (size, size) if isinstance(size, int) else size
    common = dict(repeat_action_probability=0.0, color=color, noop_max=30)
    env = tarvok.InvadersEnv(rom_path, preprocess=True, screen_size=size, **common)
    raw = tarvok.InvadersEnv(rom_path, frameskip=1, **common)  # the same game, frame by frame, in RGB
    observation, _ = env.reset(seed=5)
    picture, _ = raw.reset(seed=5)

    def reference_frame(*pictures):
        grey = np.maximum.reduce([cv2.cvtColor(p, cv2.COLOR_RGB2GRAY) for p in pictures])
        return cv2.resize(grey, (width, height), interpolation=cv2.INTER_AREA)

    stack = collections.deque([reference_frame(picture)] * 4, maxlen=4)
    assert observation.shape == (4, height, width) == env.observation_space.shape
    worst, moving = 0, 0
    for step in range(250):
        action = POLICY[step % len(POLICY)]
        observation, reward, terminated, truncated, _ = env.step(action)
        frames, raw_reward = [], 0.0
        for _ in range(4):
            picture, r, raw_terminated, _, _ = raw.step(action)
            frames.append(picture)
            raw_reward += r
        assert reward == raw_reward and terminated == raw_terminated
        stack.append(reference_frame(frames[-2], frames[-1]))
        reference = np.stack(stack)
        worst = max(worst, int(np.abs(reference.astype(int) - observation.astype(int)).max()))
        assert worst <= 1, f"step {step}: {worst} grey levels from OpenCV's"
        moving += not np.array_equal(observation[0], observation[3])
        if terminated:
            break
    assert step > 200 and moving > 100, "the game went on, its stacks holding different frames"


@pytest.mark.parametrize("size", [84, (110, 84), (256, 84), (37, 200)])
def test_grey_straight_from_video_memory_equals_grey_through_the_picture(rom_path, size):
    # Without the overlay the resize follows the bytes of video memory that
    # changed since the last frame: jumping back to an earlier state and to a
    # new episode must give the same frames as building each from scratch.
    for color in (False, True):
        kinds = [tarvok.InvadersEnv(rom_path, preprocess=True, screen_size=size, color=color, grey_via_picture=via)
                 for via in (False, True)]
        first = [env.reset(seed=3)[0] for env in kinds]
        assert np.array_equal(first[0], first[1])
        for step in range(90):
            if step == 20:
                saved = [env.clone_state() for env in kinds]
            if step == 50:
                for env, state in zip(kinds, saved):
                    env.restore_state(state)
            if step == 70:
                for env in kinds:
                    env.reset(seed=8)
            a, b = (env.step(POLICY[step % len(POLICY)])[0] for env in kinds)
            assert np.array_equal(a, b), f"colour {color}, step {step}"


def test_full_size_grey_and_the_maximum_of_two_frames(rom_path):
    env = tarvok.InvadersEnv(rom_path, screen_size=(256, 224), grayscale_obs=True, max_pool=True,
                             repeat_action_probability=0.0)
    raw = tarvok.InvadersEnv(rom_path, frameskip=1, repeat_action_probability=0.0)
    env.reset(seed=1)
    raw.reset(seed=1)
    for step in range(40):
        observation = env.step(POLICY[step % len(POLICY)])[0]
        pictures = [raw.step(POLICY[step % len(POLICY)])[0] for _ in range(4)]
        assert np.array_equal(observation, np.maximum(luma(pictures[2]), luma(pictures[3])))


def test_the_stack_restarts_at_reset(rom_path):
    env = tarvok.InvadersEnv(rom_path, preprocess=True, stack_size=3)
    first, _ = env.reset(seed=2)
    assert first.shape == (3, 84, 84)
    assert all(np.array_equal(first[0], frame) for frame in first)
    for step in range(30):
        observation = env.step(POLICY[step % len(POLICY)])[0]
    assert not all(np.array_equal(observation[0], frame) for frame in observation)
    again, _ = env.reset(seed=2)
    assert np.array_equal(again, first), "no frame of the last episode stays in the stack"


def test_reward_clip_keeps_the_raw_reward_in_info(rom_path):
    env = tarvok.InvadersEnv(rom_path, preprocess=True, reward_clip=True, repeat_action_probability=0.0)
    _, info = env.reset(seed=4)
    raw_total = 0.0
    rewards = set()
    for step in range(400):
        _, reward, terminated, _, info = env.step(POLICY[step % len(POLICY)])
        rewards.add(reward)
        assert reward == np.sign(info["raw_reward"])
        raw_total += info["raw_reward"]
        assert raw_total == info["score"]
        if terminated:
            break
    assert rewards == {0.0, 1.0} and raw_total > 10, "points of 10 and more are clipped to 1"
    assert "raw_reward" not in tarvok.InvadersEnv(rom_path).reset(seed=0)[1]


def test_a_life_lost_ends_the_preprocessed_episode(rom_path):
    env = tarvok.InvadersEnv(rom_path, preprocess=True, terminal_on_life_loss=True, repeat_action_probability=0.0)
    env.reset(seed=2)
    for _ in range(5000):
        observation, _, terminated, _, info = env.step(0)
        if terminated:
            break
    assert terminated and info["lives"] == 2 and observation.shape == (4, 84, 84)


@pytest.mark.parametrize("options, shape", [
    ({}, (256, 224, 3)),
    ({"obs_type": "grayscale"}, (256, 224)),
    ({"obs_type": "ram"}, (1024,)),
    ({"preprocess": True}, (4, 84, 84)),
    ({"preprocess": True, "screen_size": (110, 84), "stack_size": 1}, (1, 110, 84)),
    ({"preprocess": True, "grayscale_obs": False}, (4, 84, 84, 3)),
    ({"screen_size": 64}, (64, 64, 3)),
    ({"obs_type": "grayscale", "screen_size": (256, 224)}, (256, 224)),
    ({"stack_size": 2}, (2, 256, 224, 3)),
    ({"preprocess": True, "color": True, "screen_size": (1, 1)}, (4, 1, 1)),
])
def test_observation_spaces_are_what_is_returned(rom_path, options, shape):
    env = tarvok.InvadersEnv(rom_path, **options)
    assert env.observation_space.shape == shape and env.observation_space.dtype == np.uint8
    observation, _ = env.reset(seed=0)
    assert observation.shape == shape and env.observation_space.contains(observation)
    assert env.observation_space.contains(env.step(1)[0])
    vector = tarvok.VectorEnv(2, rom=rom_path, **options)
    assert vector.single_observation_space.shape == shape
    assert vector.observation_space.shape == (2,) + shape
    assert vector.reset(seed=0)[0].shape == (2,) + shape


@pytest.mark.parametrize("options, message", [
    ({"screen_size": 0}, "screen_size"),
    ({"screen_size": (257, 84)}, "screen_size"),
    ({"screen_size": (84, 225)}, "screen_size"),
    ({"screen_size": (84, 84, 1)}, "screen_size"),
    ({"screen_size": 84.0}, "screen_size"),
    ({"stack_size": 0}, "stack_size"),
    ({"stack_size": 65}, "stack_size"),
    ({"stack_size": True}, "stack_size"),
    ({"obs_type": "ram", "preprocess": True}, "ram"),
    ({"obs_type": "grayscale", "grayscale_obs": False}, "grayscale"),
])
def test_bad_preprocessing_options(rom_path, options, message):
    with pytest.raises(ValueError, match=message):
        tarvok.InvadersEnv(rom_path, **options)


def test_the_largest_options_work(rom_path):
    env = tarvok.InvadersEnv(rom_path, screen_size=(256, 224), stack_size=64, obs_type="grayscale")
    assert env.reset(seed=0)[0].shape == (64, 256, 224)


def area_average(grey, height, width):
    """The exact area average of a (256, 224) frame resized to (height,
    width): each destination pixel the mean of the source area it covers,
    partly covered pixels weighted by how much of them it covers."""
    return area_weights(height, 256) @ grey.astype(np.float64) @ area_weights(width, 224).T


@functools.lru_cache(maxsize=None)
def area_weights(destination, source):
    """Row i: how much of each source pixel destination pixel i covers, over its area."""
    scale = source / destination
    w = np.zeros((destination, source))
    for i in range(destination):
        low, high = i * scale, (i + 1) * scale
        for s in range(int(low), min(source, int(np.ceil(high)))):
            w[i, s] = max(0.0, min(s + 1, high) - max(s, low))
    return w / scale


@pytest.mark.parametrize("color", [False, True])
@pytest.mark.parametrize("size", [84, (110, 84), (37, 200), (100, 199)])
def test_resized_grey_rounds_to_the_nearest_level(rom_path, color, size):
    # OpenCV's INTER_AREA rounds the area average to the nearest level; one
    # that truncates would stay within a level of it and pass the reference test.
    height, width = (size, size) if isinstance(size, int) else size
    common = dict(repeat_action_probability=0.0, color=color, frameskip=1)
    resized = tarvok.InvadersEnv(rom_path, screen_size=size, grayscale_obs=True, stack_size=1, **common)
    full = tarvok.InvadersEnv(rom_path, obs_type="grayscale", **common)
    observation, grey = resized.reset(seed=2)[0], full.reset(seed=2)[0]
    rounded_up = 0
    for step in range(120):
        exact = area_average(grey, height, width)
        fraction = exact - np.floor(exact)
        # Nearest; an exact half (within the float sums' error) either way.
        below, above = np.floor(exact + 0.5 - 1e-6), np.floor(exact + 0.5 + 1e-6)
        assert np.all((observation[0] == below) | (observation[0] == above)), f"step {step}"
        rounded_up += int(np.count_nonzero((fraction > 0.5 + 1e-6) & (observation[0] == np.ceil(exact))))
        action = POLICY[step % len(POLICY)]
        observation, grey = resized.step(action)[0], full.step(action)[0]
    assert rounded_up > 100, "the frames held levels that round up"


@pytest.mark.parametrize("options", [dict(preprocess=True), dict(preprocess=True, grayscale_obs=False, stack_size=3),
                                     dict(stack_size=2, obs_type="grayscale")])
def test_right_after_restore_the_stack_is_the_saved_one_oldest_first(rom_path, options):
    env = tarvok.InvadersEnv(rom_path, repeat_action_probability=0.0, **options)
    env.reset(seed=6)
    for step in range(25):  # a step count that leaves the ring's oldest frame mid-way round
        observation = env.step(POLICY[step % len(POLICY)])[0]
    frames = len(observation)
    assert all(not np.array_equal(observation[k], observation[k + 1]) for k in range(frames - 1)), "frames differ"
    state = env.clone_state()
    for step in range(7):
        env.step(POLICY[step % len(POLICY)])
    env.restore_state(state)
    assert np.array_equal(env._env.observe(), observation)
    other = tarvok.InvadersEnv(rom_path, repeat_action_probability=0.0, **options)
    other.reset(seed=1)
    other.restore_state(state)
    assert np.array_equal(other._env.observe(), observation), "into another environment too"
    following = env.step(2)[0]
    assert np.array_equal(following[:-1], observation[1:]), "the oldest frame goes first"
