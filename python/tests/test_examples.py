"""The examples run: a few hundred steps of PPO training (no claim that it
learns), a checkpoint, a plot, and a game played from it as an animation."""
import os
import pathlib
import subprocess
import sys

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
                 "--rollout", "64", "--epochs", "1", "--eval-episodes", "0")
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


def test_ppo_without_torch_says_how_to_install_it(rom_path, tmp_path):
    # A module named torch that cannot be imported stands for a machine without PyTorch.
    (tmp_path / "torch.py").write_text("raise ImportError('no torch here')\n")
    env = dict(os.environ, PYTHONPATH=f"{tmp_path}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    result = subprocess.run([sys.executable, str(EXAMPLES / "train_ppo.py"), str(rom_path), "--out", str(tmp_path)],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode != 0
    assert "python3-torch" in result.stderr
