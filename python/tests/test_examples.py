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
