"""States of the older format (version 1, before states carried the mixer's
voices) still load: a machine's, and an environment's whose machine part is
one. The sizes come from the states themselves, not from constants."""
import zlib

import numpy as np
import pytest

import tarvok

VERSION_AT = 16  # the format version, after 16 bytes of magic


def version_one(machine_state):
    """The same machine as TARVOK wrote it in format version 1: the fields up
    to the sound part (the voices-kept flag, 129 bytes before the checksum,
    and the 128 bytes of voices after it), then their checksum."""
    fields = bytearray(machine_state[:len(machine_state) - 4 - 129])
    fields[VERSION_AT] = 1
    return bytes(fields) + zlib.crc32(bytes(fields)).to_bytes(4, "little")


def test_a_version_one_machine_state_loads(rom_path):
    machine = tarvok.Arcade(rom_path)
    for _ in range(300):
        machine.run_frame(0)
    state = machine.save_state()
    assert int.from_bytes(state[VERSION_AT:VERSION_AT + 4], "little") == 2
    old = version_one(state)
    assert len(old) == 65628
    other = tarvok.Arcade(rom_path)
    other.load_state(old)
    assert other.frame == 300
    assert other.save_state() == state, "saved again, in today's format (no voices without a mixer)"
    damaged = bytearray(old)
    damaged[1000] ^= 1
    with pytest.raises(tarvok.StateError, match="checksum"):
        other.load_state(bytes(damaged))


@pytest.mark.parametrize("obs_type", ["ram", "grayscale"])
def test_an_environment_state_with_a_version_one_machine_restores(rom_path, obs_type):
    env = tarvok.InvadersEnv(rom_path, obs_type=obs_type, repeat_action_probability=0.0)
    env.reset(seed=5)
    for step in range(40):
        env.step(step % 6)
    state = env.clone_state()
    machine = len(tarvok.Arcade(rom_path).save_state())
    old = version_one(state[:machine]) + state[machine:]
    assert len(old) == len(state) - 129

    other = tarvok.InvadersEnv(rom_path, obs_type=obs_type, repeat_action_probability=0.0)
    other.reset(seed=9)
    other.restore_state(old)
    assert other.clone_state() == state, "the same environment, in today's format"
    for step in range(30):
        a, b = env.step(step % 6), other.step(step % 6)
        assert np.array_equal(a[0], b[0]) and a[1:4] == b[1:4]
