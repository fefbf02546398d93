"""The examples run: a few hundred steps of PPO training (no claim that it
learns), a checkpoint, a plot, and a game played from it as an animation."""
import os
import pathlib
import stat
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"


def run(*arguments, timeout=300):
    return subprocess.run([sys.executable, *map(str, arguments)], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))


def test_random_agent(rom_path):
    result = run(EXAMPLES / "random_agent.py", rom_path, "--episodes", "1")
    assert result.returncode == 0, result.stderr
    assert "episode 1: score" in result.stdout


def test_ppo_smoke_run_and_watching_it(rom_path, tmp_path):
    pytest.importorskip("torch", reason="PyTorch is optional (Debian: python3-torch); the PPO example needs it")
    result = run(EXAMPLES / "train_ppo.py", rom_path, "--out", tmp_path, "--steps", "128", "--envs", "2",
                 "--rollout", "64", "--epochs", "1", "--eval-episodes", "0", "--hold", "4")
    assert result.returncode == 0, result.stderr
    assert "128 environment steps" in result.stdout
    assert (tmp_path / "checkpoint.pt").stat().st_size > 0
    if "matplotlib is missing" not in result.stdout:
        assert (tmp_path / "learning_curve.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    pytest.importorskip("PIL", reason="watch_agent.py writes its animation with Pillow (python3-pil)")
    animation = tmp_path / "game.gif"
    result = run(EXAMPLES / "watch_agent.py", rom_path, tmp_path / "checkpoint.pt", "--out", animation,
                 "--max-steps", "20")
    assert result.returncode == 0, result.stderr
    assert animation.read_bytes()[:6] == b"GIF89a"
    # Through a symbolic link its target is replaced; a FIFO (as a device) is written as it is.
    link, target, fifo = tmp_path / "link.png", tmp_path / "target.png", tmp_path / "fifo"
    target.write_bytes(b"old")
    link.symlink_to(target)
    os.mkfifo(fifo)
    reader = subprocess.Popen(["cat", str(fifo)], stdout=subprocess.PIPE)
    for out in (link, fifo):
        result = run(EXAMPLES / "watch_agent.py", rom_path, tmp_path / "checkpoint.pt", "--out", out,
                     "--max-steps", "4")
        assert result.returncode == 0, result.stderr
    try:
        read = reader.communicate(timeout=60)[0]
    finally:
        reader.kill()
    assert link.is_symlink() and target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and read[:6] == b"GIF89a"
    assert not list(tmp_path.glob("*.partial"))


def test_ppo_out_that_is_not_a_folder_says_so(rom_path, tmp_path):
    pytest.importorskip("torch", reason="PyTorch is optional (Debian: python3-torch); the PPO example needs it")
    out = tmp_path / "a-file"
    out.write_bytes(b"kept")
    result = run(EXAMPLES / "train_ppo.py", rom_path, "--out", out, "--steps", "1", "--eval-episodes", "0")
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    assert result.stderr.startswith(f"{out}: ") and "--out is the folder" in result.stderr
    assert out.read_bytes() == b"kept"


def malicious_checkpoint(path, marker):
    """A checkpoint whose unpickling would create `marker` (run code)."""
    import torch

    class Payload:
        def __reduce__(self):
            return (pathlib.Path.touch, (marker,))
    torch.save({"model": Payload(), "about": "{}"}, path)


@pytest.mark.parametrize("kind", ["fifo", "folder", "garbage", "empty", "runs code", "other network", "missing"])
def test_watching_a_file_that_is_no_checkpoint_says_so(rom_path, tmp_path, kind):
    torch = pytest.importorskip("torch", reason="PyTorch is optional (Debian: python3-torch); the example needs it")
    path, marker = tmp_path / "checkpoint.pt", tmp_path / "marker"
    if kind == "fifo":
        os.mkfifo(path)  # nobody writes it: reading it would wait forever
    elif kind == "folder":
        path.mkdir()
    elif kind == "garbage":
        path.write_bytes(bytes(range(256)) * 64)
    elif kind == "empty":
        path.write_bytes(b"")
    elif kind == "runs code":
        malicious_checkpoint(path, marker)
    elif kind == "other network":
        torch.save({"model": torch.nn.Linear(2, 2).state_dict(), "about": "{}"}, path)
    result = run(EXAMPLES / "watch_agent.py", rom_path, path, "--out", tmp_path / "game.gif", timeout=60)
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    assert result.stderr.startswith(f"{path}: "), result.stderr
    assert not marker.exists(), "nothing in a checkpoint is run"
    assert not (tmp_path / "game.gif").exists()


@pytest.mark.parametrize("option, value", [("every", "0"), ("max-steps", "0"), ("seed", "-1")])
def test_watching_refuses_a_bad_value_naming_it(rom_path, tmp_path, option, value):
    result = run(EXAMPLES / "watch_agent.py", rom_path, tmp_path / "checkpoint.pt", f"--{option}={value}")
    assert result.returncode == 2 and f"--{option} must be" in result.stderr, result.stderr


@pytest.mark.parametrize("hold", [1, 3])
def test_the_trained_policy_holds_its_direction_and_chooses_fire_each_step(hold):
    torch = pytest.importorskip("torch", reason="PyTorch is optional (Debian: python3-torch); the PPO example needs it")
    import importlib.util
    spec = importlib.util.spec_from_file_location("train_ppo", EXAMPLES / "train_ppo.py")
    train_ppo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(train_ppo)
    told = []

    def agent(observation, previous, holding):  # any action alike
        told.append((int(previous[0]), bool(holding[0])))
        return torch.zeros(1, 6), torch.zeros(1)

    choose = train_ppo.agent_policy(agent, torch, hold)(5)
    steps = 60
    actions = [choose(np.zeros((4, 84, 84), np.uint8)) for _ in range(steps)]
    moves = [train_ppo.MOVES[a] for a in actions]
    fires = [a in (1, 4, 5) for a in actions]  # FIRE, RIGHTFIRE, LEFTFIRE
    for k in range(0, steps, hold):
        assert moves[k:k + hold] == [moves[k]] * hold, moves
    assert len(set(moves)) == 3
    if hold > 1:
        assert any(len(set(fires[k:k + hold])) == 2 for k in range(0, steps, hold)), "fire chosen within a hold"
    # Each step the network is told the action before and whether the direction is held; a game starts with none.
    assert told == [(p, k % hold != 0) for k, p in enumerate([0] + actions[:-1])]
    # The random agent that holds its direction does the same.
    random_moves = [train_ppo.MOVES[a] for a in map(train_ppo.held_random_policy(hold)(5), [None] * steps)]
    assert all(random_moves[k:k + hold] == [random_moves[k]] * hold for k in range(0, steps, hold))


@pytest.mark.parametrize("option, value", [
    ("minutes", "0"), ("minutes", "nan"), ("steps", "0"), ("envs", "0"), ("envs", "65537"), ("rollout", "0"),
    ("epochs", "0"), ("minibatches", "0"), ("minibatches", "1025"), ("threads", "0"), ("hold", "0"), ("lr", "0"),
    ("lr", "inf"), ("entropy", "-0.001"), ("gamma", "-0.01"), ("gamma", "1.01"), ("gae-lambda", "-0.01"),
    ("gae-lambda", "1.01"), ("seed", "-1"), ("eval-seed", "-1"), ("eval-episodes", "-1")])
def test_ppo_refuses_a_bad_value_naming_it(rom_path, tmp_path, option, value):
    # --minibatches 1025 is one more than the default 8 environments x 128 steps.
    result = run(EXAMPLES / "train_ppo.py", rom_path, "--out", tmp_path, f"--{option}={value}")
    assert result.returncode == 2
    assert f"--{option} must be" in result.stderr and value in result.stderr
    assert not (tmp_path / "log.jsonl").exists(), "refused before anything ran"


@pytest.mark.parametrize("bounds", [
    ["--gamma", "0", "--gae-lambda", "1", "--entropy", "0", "--seed", "0", "--eval-seed", "0", "--envs", "1",
     "--rollout", "2", "--minibatches", "2", "--hold", "1", "--threads", "1"],
    ["--gamma", "1", "--gae-lambda", "0", "--envs", "2", "--rollout", "1", "--minibatches", "1"]])
def test_ppo_takes_the_values_at_its_bounds(rom_path, tmp_path, bounds):
    torch = pytest.importorskip("torch", reason="PyTorch is optional (Debian: python3-torch); the PPO example needs it")
    result = run(EXAMPLES / "train_ppo.py", rom_path, "--out", tmp_path, "--steps", "1", "--epochs", "1",
                 "--eval-episodes", "0", *bounds)
    assert result.returncode == 0, result.stderr
    model = torch.load(tmp_path / "checkpoint.pt")["model"]
    assert all(torch.isfinite(weights).all() for weights in model.values()), "one update left the network sound"


def test_ppo_without_torch_says_how_to_install_it(rom_path, tmp_path):
    # A module named torch that cannot be imported stands for a machine without PyTorch.
    (tmp_path / "torch.py").write_text("raise ImportError('no torch here')\n")
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    result = subprocess.run([sys.executable, str(EXAMPLES / "train_ppo.py"), str(rom_path), "--out", str(tmp_path)],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode != 0
    assert "python3-torch" in result.stderr


# ---------------------------------------------------------------------------
# The examples' checks that need no PyTorch: they run everywhere

def without_torch(tmp_path):
    """An environment in which `import torch` fails, whether PyTorch is installed or not."""
    shadow = tmp_path / "no-torch"
    shadow.mkdir()
    (shadow / "torch.py").write_text("raise ImportError('no torch here')\n")
    return dict(os.environ, PYTHONPATH=f"{shadow}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")


@pytest.mark.parametrize("values", [
    ["--minibatches", "1024"],  # the default 8 environments x 128 steps
    ["--envs", "3", "--rollout", "5", "--minibatches", "15"],
    ["--gamma", "0"], ["--gae-lambda", "0"], ["--gamma", "1", "--gae-lambda", "1"],
    ["--envs", "65536", "--minibatches", "1"], ["--entropy", "0", "--seed", "0", "--eval-seed", "0"],
    ["--eval-episodes", "0", "--hold", "1", "--threads", "1", "--steps", "1", "--epochs", "1", "--minutes", "0.001"]],
    ids=" ".join)
def test_ppo_takes_the_values_at_its_bounds_without_torch(rom_path, tmp_path, values):
    # Accepted: the run goes past the checks of its options to PyTorch, which is missing here.
    result = subprocess.run([sys.executable, str(EXAMPLES / "train_ppo.py"), str(rom_path), "--out",
                             str(tmp_path / "run"), *values], capture_output=True, text=True, timeout=120,
                            env=without_torch(tmp_path))
    assert result.returncode == 1 and "python3-torch" in result.stderr, result.stderr
    assert "must be" not in result.stderr


def load_example(name):
    import importlib.util
    sys.path.insert(0, str(EXAMPLES))
    try:
        spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    finally:
        sys.path.remove(str(EXAMPLES))
    return module


def special_output(path, kind):
    """An output that is no regular file, made in the test's own folder: a
    FIFO (with a reader collecting what is written) or a character device
    node of the null device. Returns read(), which gives the bytes the FIFO's
    reader got (None for the device)."""
    if kind == "fifo":
        os.mkfifo(path)
        reader = subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE)

        def read():
            try:
                return reader.communicate(timeout=60)[0]
            finally:
                reader.kill()
        return read
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("making a device node needs root (CAP_MKNOD)")
    return lambda: None


class Anything:
    """Stands for a library object: any attribute is a callable that does nothing."""

    def __init__(self, on_call=None):
        self._on_call = on_call

    def __getattr__(self, name):
        return Anything()

    def __call__(self, *arguments, **keywords):
        return (Anything(), Anything()) if self._on_call is None else self._on_call(*arguments, **keywords)


def write_checkpoint(train_ppo, path):
    torch = Anything()
    torch.save = lambda value, out: out.write(b"CHECKPOINT" + repr(sorted(value)).encode())
    args = type("Arguments", (), {"out": str(path.parent)})()
    assert train_ppo.save(torch, Anything(), args, 1, [], None, 1.0) == str(path)
    return b"CHECKPOINT"


def write_plot(train_ppo, path, monkeypatch):
    pyplot = Anything()
    figure = Anything()
    figure.savefig = lambda out, format: out.write(b"\x89PNG\r\n\x1a\nplot")
    pyplot.subplots = lambda **keywords: (figure, Anything())
    matplotlib = Anything()
    matplotlib.pyplot = pyplot
    monkeypatch.setitem(sys.modules, "matplotlib", matplotlib)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", pyplot)
    train_ppo.plot([(1, 2.0)], 1.0, str(path), "title", (4, 1.0))
    return b"\x89PNG\r\n\x1a\nplot"


def write_animation(watch_agent, path):
    image = pytest.importorskip("PIL.Image", reason="the animation is made with Pillow (python3-pil)")
    frames = [image.fromarray(np.full((8, 8, 3), k * 60, np.uint8)) for k in range(3)]
    watch_agent.save_animation(frames, str(path), 2)
    return b"GIF89a"


@pytest.mark.parametrize("what", ["checkpoint", "plot", "animation"])
@pytest.mark.parametrize("kind", ["fifo", "device", "link", "file"])
def test_example_outputs_of_every_kind(tmp_path, monkeypatch, what, kind):
    # A FIFO or a device is written as it is; a symbolic link's target is
    # replaced; a regular file is replaced whole, no partial file left.
    train_ppo = load_example("train_ppo")
    read = lambda: None  # noqa: E731
    path = tmp_path / ("checkpoint.pt" if what == "checkpoint" else f"{what}.out")  # the checkpoint's name is fixed
    if kind in ("fifo", "device"):
        read = special_output(path, kind)
    elif kind == "link":
        (tmp_path / "target").write_bytes(b"old")
        path.symlink_to(tmp_path / "target")
    else:
        path.write_bytes(b"old")
    replaced = os.stat(path).st_ino if kind in ("link", "file") else None
    if what == "checkpoint":
        start = write_checkpoint(train_ppo, path)
    elif what == "plot":
        start = write_plot(train_ppo, path, monkeypatch)
    else:
        start = write_animation(load_example("watch_agent"), path)
    if kind == "fifo":
        assert stat.S_ISFIFO(os.lstat(path).st_mode) and read().startswith(start)
    elif kind == "device":
        assert stat.S_ISCHR(os.lstat(path).st_mode)
    elif kind == "link":
        assert path.is_symlink() and (tmp_path / "target").read_bytes().startswith(start)
    else:
        assert stat.S_ISREG(os.lstat(path).st_mode) and path.read_bytes().startswith(start)
    if replaced is not None:
        assert os.stat(path).st_ino != replaced, "a new file renamed over the old, never the old rewritten in place"
    assert not [p.name for p in tmp_path.iterdir() if p.name not in (path.name, "target")], "no partial file left"
