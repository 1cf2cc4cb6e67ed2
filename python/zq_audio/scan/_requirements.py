"""What the scan needs beyond the zq_audio package itself, checked before any
of it is imported, so that an interpreter without it is told which packages
to install instead of a ModuleNotFoundError from deep inside the scan."""

import importlib.util
import sys

# (module imported, distribution that provides it): the extra zq_audio[scan]
# in pyproject.toml declares the same distributions.
REQUIRED = (("numpy", "numpy"), ("dask", "dask"), ("distributed", "distributed"), ("tqdm", "tqdm"),
            # the local pool's per-run TLS credentials (distributed's Security.temporary)
            ("cryptography", "cryptography"))
# Debian's packages of the same modules.
DEBIAN = "python3-numpy python3-distributed python3-tqdm python3-cryptography"


class ScanDependencyError(ModuleNotFoundError):
    """The scan's dependencies are not all importable."""


def missing():
    """The distributions of REQUIRED whose module this interpreter cannot import."""
    return [dist for module, dist in REQUIRED if importlib.util.find_spec(module) is None]


def require():
    """Raises ScanDependencyError naming what to install when anything is missing."""
    absent = missing()
    if absent:
        raise ScanDependencyError(
            "zq_audio.scan needs %s, which %s cannot import: install them with pip install 'zq_audio[scan]' "
            "(from PyPI), or on Debian with apt-get install %s and use /usr/bin/python3 or a venv made with "
            "--system-site-packages" % (", ".join(absent), sys.executable, DEBIAN), name=absent[0])
