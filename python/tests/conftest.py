import os
import pathlib

import pytest

ROMS = pathlib.Path(os.environ.get("TARVOK_SHARED_ROMS", pathlib.Path(__file__).parents[2] / ".." / "shared" / "roms"))


@pytest.fixture(scope="session")
def rom_path():
    path = ROMS / "invaders.rom"
    if not path.exists():
        pytest.skip(f"{path} is absent: these tests need the game's image")
    return path
