import sys
import sysconfig
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS))

# The suite tests the package as installed, from a wheel or by `pip install .`: a copy found
# in the checkout (python/ on the path, an in-place build of the module) would hide a file that
# the wheel lacks.
IMPORTED = pytest.StashKey[list]()
SITE = {Path(sysconfig.get_path(key)).resolve() for key in ("purelib", "platlib")}


def installed_file(module):
    path = Path(module.__file__).resolve()
    if not any(path.is_relative_to(site) for site in SITE):
        raise pytest.UsageError(
            f"{module.__name__} was imported from {path}, not from this interpreter's "
            f"site-packages ({', '.join(map(str, sorted(SITE)))}): install the package "
            "(make install) and keep the checkout off the path")
    return path


def pytest_configure(config):
    sources = TESTS.parent / "python"
    if any(Path(entry or ".").resolve() == sources for entry in sys.path):
        raise pytest.UsageError(f"{sources} is on sys.path: the tests must import the installed "
                                "vadar_arrow")
    import vadar
    import vadar_arrow

    config.stash[IMPORTED] = [f"{m.__name__}: {installed_file(m)}" for m in (vadar, vadar_arrow)]


def pytest_report_header(config):
    return config.stash[IMPORTED]
