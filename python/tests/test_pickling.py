"""Pickling and copying the machine and the environments, and running them
in other processes: spawn-started workers and a Dask cluster on loopback."""
import copy
import hashlib
import multiprocessing
import pickle

import numpy as np
import pytest

import tarvok

ACTIONS = [1, 0, 2, 2, 1, 0, 3, 3, 4, 5]
COPIES = {"pickle": lambda x: pickle.loads(pickle.dumps(x)), "deepcopy": copy.deepcopy, "copy": copy.copy}


def future(env, steps=60):
    """The next steps' observations, rewards and endings, then the next
    episode's start (drawn from the environment's own seeds)."""
    out = []
    for k in range(steps):
        observation, reward, terminated, truncated, info = env.step(ACTIONS[k % len(ACTIONS)])
        out.append((observation, reward, terminated, truncated, info))
        if terminated or truncated:
            break
    out.append(env.reset())
    out.append(env.action_space.sample())
    return out


def same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        if isinstance(x, tuple):
            for u, v in zip(x, y):
                assert np.array_equal(u, v) if isinstance(u, np.ndarray) else u == v
        else:
            assert x == y


@pytest.mark.parametrize("how", COPIES)
@pytest.mark.parametrize("options", [{}, {"preprocess": True, "reward_clip": True, "max_num_frames_per_episode": 500}])
def test_an_environment_copied_mid_episode_goes_on_as_the_original(rom_path, how, options):
    env = tarvok.InvadersEnv(rom_path, **options)
    env.reset(seed=21)
    env.action_space.sample()
    for k in range(80):
        env.step(ACTIONS[k % len(ACTIONS)])
    twin = COPIES[how](env)
    assert twin is not env and twin._env is not env._env
    assert twin.observation_space == env.observation_space and twin.action_space == env.action_space
    expected = future(env)
    same(future(twin), expected)
    # Independent: stepping one leaves the other where it was.
    third = COPIES[how](env)
    env.step(1)
    assert third._env.episode_frame_number == env._env.episode_frame_number - 4


def test_an_environment_not_yet_reset_copies(rom_path):
    env = tarvok.InvadersEnv(rom_path, obs_type="ram")
    twin = pickle.loads(pickle.dumps(env))
    with pytest.raises(RuntimeError, match="reset"):
        twin.step(0)
    assert np.array_equal(twin.reset(seed=3)[0], env.reset(seed=3)[0])


@pytest.mark.parametrize("how", COPIES)
def test_a_machine_copied_goes_on_as_the_original(rom_path, how):
    machine = tarvok.Arcade(rom_path, lives=5, color=True)
    for frame in range(300):
        machine.run_frame(tarvok.Key.COIN if frame == 100 else tarvok.Key.START1 if frame == 150 else 0)
    twin = COPIES[how](machine)
    assert twin is not machine and twin.frame == 300
    for frame in range(100):
        keys = tarvok.Key.FIRE if frame % 10 == 0 else tarvok.Key.LEFT
        machine.run_frame(keys)
        twin.run_frame(keys)
    assert np.array_equal(machine.picture(), twin.picture()), "colour kept: the options travel too"
    assert np.array_equal(machine.memory(), twin.memory())
    assert twin._options["lives"] == 5
    machine.run_frame(0)
    assert twin.frame == 400 and machine.frame == 401


def test_a_vector_pickles_as_its_options(rom_path):
    vector = tarvok.VectorEnv(3, rom=rom_path, threads=1, batch_size=2, preprocess=True)
    twin = pickle.loads(pickle.dumps(vector))
    assert (twin.num_envs, twin.threads, twin.batch_size) == (3, 1, 2)
    assert twin.single_observation_space.shape == (4, 84, 84)
    a, b = vector.reset(seed=5)[0], twin.reset(seed=5)[0]
    assert np.array_equal(a, b)
    for actions in np.random.default_rng(0).integers(6, size=(20, 3)):
        assert np.array_equal(vector.step(actions)[0], twin.step(actions)[0])


def run_episode(arguments):
    """A seeded episode in whatever process runs it: its return and the last observation's hash."""
    rom, seed = arguments
    env = tarvok.InvadersEnv(rom, preprocess=True, max_num_frames_per_episode=2000)
    env.reset(seed=seed)
    total, done, steps = 0.0, False, 0
    actions = np.random.default_rng(seed)
    while not done:
        observation, reward, terminated, truncated, _ = env.step(int(actions.integers(6)))
        total += reward
        done = terminated or truncated
        steps += 1
    return total, steps, hashlib.sha256(observation.tobytes()).hexdigest()


def continue_pickled(pickled):
    """Unpickles an environment in another process and plays it on."""
    env = pickle.loads(pickled)
    return [env.step(a)[:2] for a in ACTIONS * 3]


def test_spawned_worker_processes_give_the_same_trajectories(rom_path):
    jobs = [(str(rom_path), seed) for seed in (1, 2, 3)]
    env = tarvok.InvadersEnv(rom_path, preprocess=True)
    env.reset(seed=8)
    for k in range(30):
        env.step(ACTIONS[k % len(ACTIONS)])
    pickled = pickle.dumps(env)
    context = multiprocessing.get_context("spawn")
    with context.Pool(2) as pool:
        remote = pool.map(run_episode, jobs)
        continued = pool.apply(continue_pickled, (pickled,))
    assert remote == [run_episode(job) for job in jobs]
    local = continue_pickled(pickled)
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(continued, local))


def test_seeded_episodes_on_a_dask_cluster(rom_path):
    distributed = pytest.importorskip("distributed", reason="Dask's distributed scheduler is absent "
                                      "(Debian: python3-distributed)")
    seeds = [4, 5, 6, 7]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, protocol="tcp://") as cluster, \
            distributed.Client(cluster) as client:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        futures = client.map(run_episode, [(str(rom_path), seed) for seed in seeds])
        remote = client.gather(futures, errors="raise")
        # An environment shipped to a worker mid-episode, by pickling, goes on there.
        env = tarvok.InvadersEnv(rom_path, preprocess=True)
        env.reset(seed=8)
        continued = client.submit(continue_pickled, pickle.dumps(env)).result()
    assert remote == [run_episode((str(rom_path), seed)) for seed in seeds]
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1]
               for a, b in zip(continued, continue_pickled(pickle.dumps(env))))
