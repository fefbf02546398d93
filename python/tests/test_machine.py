"""The machine itself from Python: frames, picture, memory, save states."""
import os
import sys

import numpy as np
import pytest

import tarvok


def play(machine, frames, script=None):
    for _ in range(frames):
        machine.run_frame((script or {}).get(machine.frame + 1, 0))


def test_exact_by_default_and_the_models_differ(rom_path):
    exact, own = tarvok.Arcade(rom_path), tarvok.Arcade(rom_path, exact=False)
    assert exact.exact and not own.exact
    play(exact, 1300)
    play(own, 1300)
    assert exact.frame == own.frame == 1300
    assert exact.picture().shape == (256, 224, 3) and exact.picture().dtype == np.uint8
    assert not np.array_equal(exact.picture(), own.picture()), "TARVOK's own board draws a stray row here"


def test_keys_credit_and_start(rom_path):
    machine = tarvok.Arcade(str(rom_path))
    coins = {f: tarvok.Key.COIN for f in range(100, 190, 10)}
    play(machine, 290, coins)
    assert machine.memory()[0x20EB] == 0x09
    play(machine, 110, {300: tarvok.Key.START1})
    assert machine.memory()[0x20EB] == 0x08, "CREDIT 08 after a start, on the exact machine"


def test_memory_is_a_read_only_view(rom_path):
    machine = tarvok.Arcade(rom_path.read_bytes())
    memory = machine.memory()
    assert memory.shape == (65536,) and memory.dtype == np.uint8
    with pytest.raises(ValueError):
        memory[0x2000] = 1
    before = int(memory[0x20C0])
    play(machine, 200)
    assert np.array_equal(memory, machine.memory()), "a view, not a copy: it follows the machine"
    assert memory[:0x2000].tobytes() == rom_path.read_bytes()
    del machine
    assert memory[0] == rom_path.read_bytes()[0], "the view keeps its machine alive"
    assert before is not None


def test_save_and_load_give_the_same_future(rom_path):
    machine = tarvok.Arcade(rom_path, two_players=True, lives=5)
    script = {100: tarvok.Key.COIN, 130: tarvok.Key.START1}
    play(machine, 500, script)
    state = machine.save_state()
    assert isinstance(state, bytes)
    later = tarvok.Arcade(rom_path, two_players=True, lives=5)
    later.load_state(state)
    assert later.frame == 500
    for f in range(200):
        keys = tarvok.Key.FIRE if f % 20 == 0 else tarvok.Key.LEFT
        machine.run_frame(keys)
        later.run_frame(keys)
        assert machine.sounds_started == later.sounds_started
    assert np.array_equal(machine.picture(), later.picture())
    assert np.array_equal(machine.memory(), later.memory())
    assert (machine.instructions, machine.cycles) == (later.instructions, later.cycles)


@pytest.mark.parametrize("bad, message", [
    (b"", "not a TARVOK save state"),
    (b"TARVOK-STATE\n\0\0\0\1\0\0\0" + bytes(100), "truncated"),
])
def test_states_that_are_not_one(rom_path, bad, message):
    machine = tarvok.Arcade(rom_path)
    with pytest.raises(ValueError, match=message):
        machine.load_state(bad)


def test_a_state_of_another_model_or_rom(rom_path):
    own = tarvok.Arcade(rom_path, exact=False)
    with pytest.raises(tarvok.StateError, match="own model"):
        tarvok.Arcade(rom_path).load_state(own.save_state())
    other = bytearray(rom_path.read_bytes())
    other[0x1000] ^= 0xFF
    with pytest.raises(ValueError, match="another ROM"):
        tarvok.Arcade(rom_path).load_state(tarvok.Arcade(bytes(other)).save_state())


@pytest.mark.parametrize("rom, error", [
    (b"\0" * 100, ValueError),
    (b"\0" * 8193, ValueError),
    ("/nonexistent/invaders.rom", FileNotFoundError),
    ("/", IsADirectoryError),
    (42, TypeError),
])
def test_bad_images(rom, error):
    with pytest.raises(error):
        tarvok.Arcade(rom)


def test_an_image_file_at_its_size_limit_is_read_and_one_byte_more_refused(tmp_path):
    """A path is read up to 65,536 bytes (all an 8080 can address): a file of
    exactly that size is read, and then refused for its size; one byte more is
    refused unread."""
    at, over = tmp_path / "at.rom", tmp_path / "over.rom"
    at.write_bytes(bytes(65536))
    over.write_bytes(bytes(65537))
    with pytest.raises(ValueError, match=r"the Space Invaders image is 8192 bytes .*, not 65536$"):
        tarvok.Arcade(at)
    with pytest.raises(ValueError, match=r"over\.rom is larger than 65536 bytes$"):
        tarvok.Arcade(over)


def test_bad_options_and_keys(rom_path):
    with pytest.raises(ValueError, match="lives"):
        tarvok.Arcade(rom_path, lives=7)
    with pytest.raises(ValueError, match="bonus_life"):
        tarvok.Arcade(rom_path, bonus_life=2000)
    with pytest.raises(ValueError):
        tarvok.Arcade(rom_path).run_frame(0x80)


def test_an_image_from_a_pipe_is_read_and_one_nobody_writes_to_is_given_up(rom_path, tmp_path):
    """A FIFO is read as the command line reads its images: its bytes when a
    writer comes, a message within seconds when none does, never a hang."""
    import subprocess
    import threading
    import time
    fifo = tmp_path / "rom.fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(rom_path.read_bytes()))
    writer.start()
    machine = tarvok.Arcade(fifo)
    writer.join(timeout=30)
    assert machine.save_state() == tarvok.Arcade(rom_path).save_state()
    # Nothing writes: the reader gives up (in a child process, so a hang
    # cannot hold the suite; its own deadline is 10 s).
    code = f"import tarvok\ntry:\n    tarvok.Arcade({str(fifo)!r})\nexcept ValueError as e:\n    print('refused:', e)\n"
    started = time.monotonic()
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0 and "refused:" in done.stdout and "10 seconds" in done.stdout, done
    assert time.monotonic() - started < 120


def test_a_machine_whose_init_never_ran_raises_instead_of_crashing(rom_path):
    import subprocess
    calls = ["m.run_frame(0)", "m.save_state()", "m.picture()", "m.memory()", "m.frame", "m.load_state(b'')"]
    code = "import tarvok\nm = tarvok.Arcade.__new__(tarvok.Arcade)\n" + "".join(
        f"try:\n    {call}\nexcept Exception as e:\n    print('raised', type(e).__name__)\n" for call in calls)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0, done
    assert done.stdout.count("raised") == len(calls), done.stdout


def test_a_machine_stopped_inside_a_frame_has_no_state():
    image = bytearray(8192)
    image[0:2] = b"\xF3\x76"  # DI; HLT: nothing can resume it
    machine = tarvok.Arcade(bytes(image))
    with pytest.raises(Exception):
        machine.run_frame(0)
    with pytest.raises(tarvok.StateError, match="inside frame 1"):
        machine.save_state()
