"""The pool: asynchronous send/recv and Gymnasium's step_async/step_wait
against environments stepped alone; one object used from two threads; the
threads option; integers, floats and booleans as keys and actions."""
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np

import pytest

import tarvok

OPTIONS = dict(repeat_action_probability=0.0, noop_max=0, max_num_frames_per_episode=160, preprocess=True)


def single_trajectories(rom_path, actions):
    """What each environment gives stepped alone, with the pool's next-step
    autoreset (sticky actions and no-op starts off: every environment's
    trajectory is then its actions' alone, whatever its seed)."""
    results = []
    for row in actions:
        env = tarvok.InvadersEnv(rom_path, **OPTIONS)
        steps = [(env.reset(seed=0)[0], 0.0, False, False)]
        pending = False
        for action in row:
            if pending:
                steps.append((env.reset()[0], 0.0, False, False))
                pending = False
            else:
                observation, reward, terminated, truncated, _ = env.step(int(action))
                steps.append((observation, reward, terminated, truncated))
                pending = terminated or truncated
        results.append(steps)
    return results


@pytest.mark.parametrize("num_envs, batch_size, threads", [(3, 1, 2), (4, 2, 2), (3, 3, 1), (2, 1, 1)])
def test_send_recv_equals_each_environment_alone(rom_path, num_envs, batch_size, threads):
    steps, spare = 70, 40  # episodes of 40 steps: autoresets included; spare steps keep every environment busy
    actions = np.random.default_rng(num_envs).integers(6, size=(num_envs, steps + spare))
    expected = single_trajectories(rom_path, actions)
    vector = tarvok.VectorEnv(num_envs, rom=rom_path, batch_size=batch_size, threads=threads, **OPTIONS)
    first, _ = vector.reset(seed=9)
    for i in range(num_envs):
        assert np.array_equal(first[i], expected[i][0][0])
    done = [0] * num_envs
    vector.send(actions[:, 0], np.arange(num_envs))
    while min(done) < steps:
        observations, rewards, terminated, truncated, infos = vector.recv()
        ids = infos["env_id"]
        assert len(ids) == batch_size == len(observations) == len(rewards)
        for k, i in enumerate(ids):
            done[i] += 1
            observation, reward, term, trunc = expected[i][done[i]]
            assert np.array_equal(observations[k], observation), f"environment {i}, step {done[i]}"
            assert (rewards[k], terminated[k], truncated[k]) == (reward, term, trunc)
        again = [i for i in ids if done[i] < steps + spare]
        assert again == list(ids), "no environment ran that far ahead of the others"
        vector.send([actions[i, done[i]] for i in again], again)
    assert any(expected[i][k][3] for i in range(num_envs) for k in range(1, steps)), "an episode ended on the way"


def test_step_async_and_step_wait_equal_step(rom_path):
    a = tarvok.VectorEnv(3, rom=rom_path, **OPTIONS)
    b = tarvok.VectorEnv(3, rom=rom_path, **OPTIONS)
    assert np.array_equal(a.reset(seed=4)[0], b.reset(seed=4)[0])
    actions = np.random.default_rng(1).integers(6, size=(50, 3))
    for row in actions:
        one = a.step(row)
        b.step_async(row)
        two = b.step_wait()
        for x, y in zip(one[:4], two[:4]):
            assert np.array_equal(x, y)
        assert one[4].keys() == two[4].keys()
    assert a.single_action_space.n == 6
    assert a.single_observation_space.shape == (4, 84, 84)


def test_misuse_of_send_and_recv(rom_path):
    vector = tarvok.VectorEnv(3, rom=rom_path, batch_size=2)
    with pytest.raises(RuntimeError, match="reset"):
        vector.send([0], [0])
    vector.reset(seed=0)
    with pytest.raises(RuntimeError, match="stepping"):
        vector.recv()  # nothing sent
    vector.send([1], [1])
    with pytest.raises(RuntimeError, match="stepping"):
        vector.recv()  # one sent, batch_size 2
    with pytest.raises(ValueError, match="still stepping"):
        vector.send([1], [1])
    with pytest.raises(RuntimeError, match="recv"):
        vector.step([0, 0, 0])
    with pytest.raises(RuntimeError, match="recv"):
        vector.reset()
    for ids in ([3], [-1], [0, 0], [True], [0.0], np.array([3]), np.array([-1]), np.array([0, 0]),
                np.array([[0]]), np.array([0.0]), np.array([True])):
        with pytest.raises(ValueError, match="env_id"):
            vector.send([0] * len(ids), ids)
    with pytest.raises(ValueError, match="one action"):
        vector.send([0, 0], [0])
    vector.send([2], [0])
    observations, *_, infos = vector.recv()
    assert sorted(infos["env_id"]) == [0, 1] and observations.shape == (2, 256, 224, 3)
    vector.step([0, 0, 0])


def test_environments_of_one_vector_start_differently(rom_path):
    vector = tarvok.VectorEnv(8, rom=rom_path, noop_max=30)
    observations, infos = vector.reset(seed=3)
    assert len(set(infos["frame_number"])) > 1, "different seeds give different no-op starts"
    again = tarvok.VectorEnv(8, rom=rom_path, noop_max=30).reset(seed=3)[1]
    assert list(again["frame_number"]) == list(infos["frame_number"])


# ---------------------------------------------------------------------------
# Two threads, one object

def contend(call, deadline=30.0):
    """Runs `call` in a second thread while this one calls it too; returns the
    first RuntimeError this thread gets, and how many calls succeeded."""
    stop = threading.Event()
    calls = [0, 0]
    failures = []

    def other():
        while not stop.is_set():
            try:
                call()
                calls[1] += 1
            except RuntimeError as e:
                if "busy" not in str(e):
                    failures.append(e)
        return None

    thread = threading.Thread(target=other)
    thread.start()
    error = None
    started = time.monotonic()
    try:
        while error is None and time.monotonic() - started < deadline:
            try:
                call()
                calls[0] += 1
            except RuntimeError as e:
                error = e
    finally:
        stop.set()
        thread.join(deadline)
    assert not thread.is_alive(), "the other thread ended"
    assert not failures, failures
    return error, calls[0] + calls[1]


def test_one_arcade_from_two_threads(rom_path):
    machine = tarvok.Arcade(rom_path)
    error, frames = contend(lambda: machine.run_frame(0))
    assert error is not None and "Arcade is busy" in str(error)
    alone = tarvok.Arcade(rom_path)
    for _ in range(frames):
        alone.run_frame(0)
    assert machine.frame == frames and np.array_equal(machine.memory(), alone.memory()), "nothing corrupted"


def test_one_environment_from_two_threads(rom_path):
    env = tarvok.InvadersEnv(rom_path, repeat_action_probability=0.0, max_num_frames_per_episode=0)
    env.reset(seed=1)
    error, steps = contend(lambda: env.step(0))
    assert error is not None and "InvadersEnv is busy" in str(error)
    alone = tarvok.InvadersEnv(rom_path, repeat_action_probability=0.0, max_num_frames_per_episode=0)
    alone.reset(seed=1)
    for _ in range(steps):
        expected = alone.step(0)
    assert np.array_equal(env._env.observe(), expected[0]), "nothing corrupted"


def test_one_vector_from_two_threads(rom_path):
    vector = tarvok.VectorEnv(2, rom=rom_path, obs_type="ram")
    vector.reset(seed=1)
    error, _ = contend(lambda: vector.step([0, 0]))
    assert error is not None and "VectorEnv is busy" in str(error)
    vector.step([1, 1])  # the pool still works


@pytest.mark.parametrize("threads", [-1, 0, tarvok.MAX_THREADS + 1, 2**40, 1.5, True, "2"])
def test_threads_out_of_bounds(rom_path, threads):
    with pytest.raises(ValueError, match="threads"):
        tarvok.VectorEnv(2, rom=rom_path, threads=threads)
    if threads in (-1, 0, tarvok.MAX_THREADS + 1) and not isinstance(threads, bool):  # the C++ side checks too
        with pytest.raises(ValueError, match="threads"):
            tarvok._tarvok.Batch(2, rom_path.read_bytes(), tarvok.VectorEnv(1, rom=rom_path)._options, threads)


@pytest.mark.parametrize("threads", [1, tarvok.MAX_THREADS])
def test_threads_at_the_bounds(rom_path, threads):
    vector = tarvok.VectorEnv(2, rom=rom_path, threads=threads, obs_type="ram")
    assert vector._batch.threads == threads
    vector.reset(seed=0)
    vector.step([0, 1])


def test_threads_that_cannot_start_are_an_exception(rom_path):
    # In a process whose address space has no room for more thread stacks.
    program = f"""
import os, resource, tarvok
pages = int(open("/proc/self/statm").read().split()[0])
resource.setrlimit(resource.RLIMIT_AS, (pages * os.sysconf("SC_PAGE_SIZE") + 96 * 2**20, resource.RLIM_INFINITY))
try:
    tarvok.VectorEnv(2, rom={str(rom_path)!r}, threads=200, obs_type="ram")
except RuntimeError as e:
    print("RuntimeError:", e)
"""
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert "RuntimeError: could not start" in result.stdout


# ---------------------------------------------------------------------------
# Keys and actions: one rule everywhere

GOOD = [1, np.int64(1), np.uint8(1), np.array(1)]
BAD = [True, np.bool_(True), 1.0, 1.5, np.float32(1), "1", None, -1, 99]


@pytest.mark.parametrize("value", BAD, ids=repr)
def test_bad_keys_and_actions_everywhere(rom_path, value):
    machine = tarvok.Arcade(rom_path)
    with pytest.raises(ValueError):
        machine.run_frame(value if value != 99 else 0x80)
    env = tarvok.InvadersEnv(rom_path, obs_type="ram")
    env.reset(seed=0)
    with pytest.raises(ValueError):
        env.step(value)
    vector = tarvok.VectorEnv(2, rom=rom_path, obs_type="ram")
    vector.reset(seed=0)
    with pytest.raises(ValueError):
        vector.step([0, value])
    with pytest.raises(ValueError):
        vector.send([value], [0])
    if isinstance(value, (float, np.floating, bool, np.bool_)):  # arrays of floats or booleans
        with pytest.raises(ValueError):
            vector.step(np.array([value, value]))
    assert machine.frame == 0 and env._env.episode_frame_number == 0


def test_a_refused_action_is_named_with_its_own_value(rom_path):
    vector = tarvok.VectorEnv(2, rom=rom_path, obs_type="ram")
    vector.reset(seed=0)
    for actions, shown in [(np.array([0, 2**63], dtype=np.uint64), "9223372036854775808 (item 1)"),
                           (np.array([2**64 - 1, 0], dtype=np.uint64), "18446744073709551615 (item 0)"),
                           (np.array([6, 0], dtype=np.uint8), "6 (item 0)"),
                           (np.array([0, -1], dtype=np.int8), "-1 (item 1)")]:
        with pytest.raises(ValueError, match=f"^action {re.escape(shown)}"):
            vector.step(actions)


@pytest.mark.parametrize("value", GOOD, ids=repr)
def test_integers_as_keys_and_actions_everywhere(rom_path, value):
    machine = tarvok.Arcade(rom_path)
    machine.run_frame(value)
    env = tarvok.InvadersEnv(rom_path, obs_type="ram")
    env.reset(seed=0)
    env.step(value)
    vector = tarvok.VectorEnv(2, rom=rom_path, obs_type="ram")
    vector.reset(seed=0)
    vector.step([value, value])
    vector.step(np.array([1, 1], dtype=np.int8))
    vector.send([value], [np.int64(1)])
    vector.send([value], [0])
    vector.recv()
    assert machine.frame == 1


# ---------------------------------------------------------------------------
# Closing, and Ctrl-C while waiting

def thread_count():
    """The pool threads of this process (they are named so; other libraries' threads come and go)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as name:
                count += name.read().strip() == "tarvok pool"
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return count


def threads_become(count, deadline=30.0):
    """Whether this process's pool threads come to number `count` (a thread
    joined may show in /proc for a moment after)."""
    until = time.monotonic() + deadline
    while thread_count() != count and time.monotonic() < until:
        time.sleep(0.01)
    return thread_count() == count


def test_close_releases_the_threads_and_later_calls_raise(rom_path):
    before = thread_count()
    vector = tarvok.VectorEnv(4, rom=rom_path, threads=4, obs_type="ram")
    assert thread_count() == before + 3, "the caller is the pool's fourth thread"
    vector.reset(seed=0)
    vector.send([1, 2], [0, 1])  # closed with steps in flight
    assert not vector.closed
    vector.close()
    assert vector.closed and threads_become(before)
    for call in (lambda: vector.reset(seed=1), lambda: vector.step([0] * 4), lambda: vector.send([0], [2]),
                 lambda: vector.recv(), lambda: vector.step_async([0] * 4), lambda: vector.step_wait(),
                 lambda: vector._batch.step(np.zeros(4, np.int64))):
        with pytest.raises(RuntimeError, match="closed VectorEnv"):
            call()
    vector.close()  # twice: nothing happens
    assert vector.closed and threads_become(before)
    again = pickle.loads(pickle.dumps(vector))  # its options make a new, open pool
    again.reset(seed=0)
    again.step([0] * 4)
    again.close()


def test_ctrl_c_in_recv_interrupts_and_loses_nothing(rom_path):
    # Steps long enough that the batch takes seconds; SIGINT soon after it starts.
    options = dict(rom=rom_path, obs_type="ram", frameskip=6000, lives=6, repeat_action_probability=0.0,
                   max_num_frames_per_episode=0, threads=2)
    count = 64
    actions = np.arange(count) % 6
    vector = tarvok.VectorEnv(count, **options)
    vector.reset(seed=5)
    main = threading.get_ident()
    timer = threading.Timer(0.05, lambda: signal.pthread_kill(main, signal.SIGINT))
    started = time.monotonic()
    vector.send(actions)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vector.recv()
        interrupted = time.monotonic()
    finally:
        timer.join()
    results = vector.recv()  # the steps went on meanwhile; none is lost
    whole = time.monotonic() - started
    print(f"interrupted after {interrupted - started:.2f} s of a batch of {whole:.2f} s")
    assert interrupted - started < whole / 3, "recv waited for most of the batch before the interrupt ended it"
    plain = tarvok.VectorEnv(count, **options)
    plain.reset(seed=5)
    expected = plain.step(actions)
    order = np.argsort(results[4]["env_id"])
    assert list(results[4]["env_id"][order]) == list(range(count))
    for got, want in zip(results[:4], expected[:4]):
        assert np.array_equal(got[order], want)
    assert vector._batch.in_flight == 0
    vector.step(actions)


# ---------------------------------------------------------------------------
# What the vector's infos and spaces say

def test_vector_reward_clip_reports_the_raw_reward(rom_path):
    policy = [1, 0, 2, 2, 1, 0, 3, 3]
    vector = tarvok.VectorEnv(2, rom=rom_path, reward_clip=True, repeat_action_probability=0.0, obs_type="ram")
    _, infos = vector.reset(seed=3)
    scores = infos["score"].copy()
    raw_seen = set()
    for step in range(300):
        _, rewards, terminated, truncated, infos = vector.step([policy[step % 8], policy[(step + 3) % 8]])
        assert list(infos["raw_reward"]) == list(infos["score"] - scores)
        assert list(rewards) == list(np.sign(infos["raw_reward"]))
        raw_seen.update(int(r) for r in infos["raw_reward"])
        scores = infos["score"].copy()
        assert not (terminated.any() or truncated.any())
    assert max(raw_seen) >= 10, "points of 10 and more, each reported as 1"
    plain = tarvok.VectorEnv(2, rom=rom_path, obs_type="ram")
    plain.reset(seed=0)
    assert "raw_reward" not in plain.step([1, 1])[4]


def test_vector_episode_frame_number_counts_from_each_episodes_start(rom_path):
    vector = tarvok.VectorEnv(3, rom=rom_path, obs_type="ram", noop_max=30, max_num_frames_per_episode=40,
                              frameskip=4)
    _, infos = vector.reset(seed=2)
    assert list(infos["episode_frame_number"]) == [0, 0, 0]
    assert len(set(infos["frame_number"])) > 1, "different starts: frame numbers differ, episode frames do not"
    starts = infos["frame_number"].copy()
    for step in range(1, 11):
        _, _, _, truncated, infos = vector.step([0, 1, 2])
        assert list(infos["episode_frame_number"]) == [4 * step] * 3
        assert list(infos["frame_number"] - starts) == [4 * step] * 3
    assert truncated.all()
    infos = vector.step([0, 1, 2])[4]  # the autoreset step
    assert list(infos["episode_frame_number"]) == [0, 0, 0]
    assert list(vector.step([0, 1, 2])[4]["episode_frame_number"]) == [4, 4, 4]


def test_vector_reset_with_a_seed_seeds_the_single_action_space(rom_path):
    def samples(seed):
        vector = tarvok.VectorEnv(2, rom=rom_path, obs_type="ram")
        vector.reset(seed=seed)
        return [vector.single_action_space.sample() for _ in range(30)]
    assert samples(11) == samples(11)
    assert samples(11) != samples(12)
