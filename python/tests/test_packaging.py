"""The package as people install it: pip from the source tree, offline,
into a virtual environment over Debian's interpreter, then imported from
there and pointed at the C libraries the two documented ways."""

import os
import shutil
import subprocess
import sys

import pytest

import zq_audio
from conftest import BUILD_DIR, SOURCE_DIR
from zq_audio.scan._requirements import REQUIRED

USE_IT = """
import importlib.metadata, os, sys, zq_audio
import zq_audio._native as n
print(os.path.dirname(zq_audio.__file__))
print(importlib.metadata.version("zq_audio"))
print(os.path.isfile(os.path.join(os.path.dirname(zq_audio.__file__), "py.typed")))
print(n.native().events_lib._name)
print(len(zq_audio.detect_file(sys.argv[1])))
"""


def project_version():
    """The CMake project's version, as pip normalises it (2022.10.05 -> 2022.10.5)."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(") and "VERSION" in line:
                return ".".join(str(int(p)) for p in line.split("VERSION")[1].split()[0].split("."))
    raise AssertionError("no project version in CMakeLists.txt")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A venv with --system-site-packages (numpy, pytest from Debian) and
    zq_audio pip-installed into it from a copy of python/, so the build
    leaves nothing in the source tree."""
    root = tmp_path_factory.mktemp("pip")
    source = root / "src"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__"))
    env_dir = root / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)],
                          capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no venv for %s (Debian: python3-venv): %s" % (sys.executable, made.stderr.strip()))
    python = str(env_dir / "bin" / "python")
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
                                "--disable-pip-version-check", str(source)], capture_output=True, text=True,
                               timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return env_dir


def run_in(env_dir, sample, env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZQ_AUDIO_LIBRARY_DIR")}
    env.update(env_changes)
    result = subprocess.run([str(env_dir / "bin" / "python"), "-c", USE_IT, sample], capture_output=True, text=True,
                            env=env, cwd=str(env_dir), timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.split("\n")


def test_pip_installed_package_with_the_library_folder_named(venv, sample):
    lib_dir = os.environ["ZQ_AUDIO_LIBRARY_DIR"]
    where, version, typed, loaded, count, _ = run_in(venv, sample, {"ZQ_AUDIO_LIBRARY_DIR": lib_dir})
    assert where.startswith(str(venv))
    assert version == project_version() == zq_audio.__version__
    assert typed == "True"
    assert loaded == os.path.join(lib_dir, "libzq_events.so")
    assert int(count) == len(zq_audio.detect_file(sample))


def test_pip_installed_package_finds_libraries_installed_into_the_same_venv(venv, sample):
    # What 'cmake --install build --prefix <venv>' puts there: lib/ and share/zq_audio.bin.
    lib_dir = os.environ["ZQ_AUDIO_LIBRARY_DIR"]
    for name in os.listdir(lib_dir):
        if ".so" in name and os.path.isfile(os.path.join(lib_dir, name)):
            shutil.copy(os.path.join(lib_dir, name), venv / "lib" / name)
    (venv / "share").mkdir(exist_ok=True)
    shutil.copy(os.path.join(BUILD_DIR, "share", "zq_audio.bin"), venv / "share" / "zq_audio.bin")
    _, _, _, loaded, count, _ = run_in(venv, sample, {})
    assert loaded == str(venv / "lib" / "libzq_events.so")
    assert int(count) == len(zq_audio.detect_file(sample))


TYPED_USE = '''
import array
from typing import Dict, List, Optional

import numpy as np
import zq_audio


def use() -> None:
    with zq_audio.Engine(sample_rate=16000, frame_ms=40) as engine:
        engine.thresholds = {"siren": 0.9, 4: 0.95}
        engine.thresholds = np.float32(0.5)
        engine.thresholds = [0.5] * 7
        engine.thresholds = "siren=0.9"
        current: Dict[str, float] = engine.thresholds
        frame: zq_audio.Result = engine.process(np.zeros(640, dtype=np.int16))
        engine.process(array.array("h", [0] * 640))
        events: List[zq_audio.Event] = engine.process_stream(b"\\0" * 3200, merge_gap=0.5)
        with engine.stream(open_events=True) as stream:
            events += stream.feed(b"\\0") + stream.close()
        for e in events:
            label: Optional[str] = e.label
            print(e.start_ms + e.duration_ms, label, current, frame)
'''

TYPED_MISUSE = {
    'print(zq_audio.Engine().process_stream([0])[0].label.upper())': "union-attr",  # None for loud incidents
    'count: int = zq_audio.Engine().thresholds': "assignment",
    'zq_audio.Engine().process_stream([0], merge_gap="1")': "arg-type",
}


def test_installed_type_hints_reach_users(venv, tmp_path):
    # mypy reads an installed package's hints only when it ships py.typed.
    python = str(venv / "bin" / "python")
    if subprocess.run([python, "-c", "import mypy"], capture_output=True).returncode != 0:
        pytest.skip("mypy is not installed (Debian: mypy)")
    (tmp_path / "use.py").write_text(TYPED_USE)
    (tmp_path / "misuse.py").write_text("import zq_audio\n" + "\n".join(TYPED_MISUSE) + "\n")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    checked = subprocess.run([python, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir",
                              str(tmp_path / "cache"), "use.py", "misuse.py"], capture_output=True, text=True,
                             cwd=str(tmp_path), env=env, timeout=300)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert not [e for e in errors if not e.startswith("misuse.py")], checked.stdout
    found = {int(e.split(":")[1]): e.rsplit("[", 1)[-1].rstrip("]") for e in errors}
    assert found == {line: code for line, code in enumerate(TYPED_MISUSE.values(), start=2)}, checked.stdout


@pytest.fixture(scope="module")
def plain_venv(tmp_path_factory):
    """A venv without Debian's site-packages, the package installed the way
    the README says: offline, with pip's build isolation fed from the wheels
    Debian ships (python3-setuptools-whl, python3-wheel-whl)."""
    root = tmp_path_factory.mktemp("plain")
    source = root / "src"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source, ignore=shutil.ignore_patterns(
        "tests", "tests_scan", "build", "*.egg-info", "__pycache__"))
    env_dir = root / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", str(env_dir)], capture_output=True, text=True)
    if made.returncode != 0:
        pytest.skip("no venv for %s (Debian: python3-venv): %s" % (sys.executable, made.stderr.strip()))
    installed = subprocess.run([str(env_dir / "bin" / "pip"), "install", "--no-index", "--find-links",
                                "/usr/share/python-wheels", "--disable-pip-version-check", str(source)],
                               capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return env_dir


def test_plain_venv_installs_offline_and_declares_licence_and_scan_extra(plain_venv, sample):
    python = str(plain_venv / "bin" / "python")
    metadata = subprocess.run([python, "-c", "import importlib.metadata as m; d = m.metadata('zq_audio'); "
                               "print(d['License']); print(sorted(d.get_all('Requires-Dist')))"],
                              capture_output=True, text=True, cwd=str(plain_venv), timeout=60)
    assert metadata.returncode == 0, metadata.stderr
    licence, requires = metadata.stdout.splitlines()
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        assert 'set(ZQ_LICENSE_SPDX "%s")' % licence in f.read()
    # The extra names the modules the scan checks for, by their distributions.
    for module, dist in REQUIRED:
        assert "'%s ; extra == \"scan\"'" % dist in requires or "\"%s ; extra == 'scan'\"" % dist in requires, requires
    # The package itself works without numpy.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    used = subprocess.run([python, "-c", "import sys, zq_audio; print(len(zq_audio.detect_file(sys.argv[1])))",
                           sample], capture_output=True, text=True, cwd=str(plain_venv), env=env, timeout=300)
    assert used.returncode == 0 and int(used.stdout) == len(zq_audio.detect_file(sample)), used.stderr


def test_scan_without_its_dependencies_names_what_to_install(plain_venv, tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    ran = subprocess.run([str(plain_venv / "bin" / "python"), "-m", "zq_audio.scan", "-o", str(tmp_path / "out"),
                          str(tmp_path)], capture_output=True, text=True, cwd=str(tmp_path), env=env, timeout=120)
    assert ran.returncode == 2, ran.stdout + ran.stderr
    assert ran.stderr.count("\n") == 1 and "Traceback" not in ran.stderr, ran.stderr
    assert "zq_audio.scan needs numpy, dask, distributed, tqdm, cryptography" in ran.stderr, ran.stderr
    assert "pip install 'zq_audio[scan]'" in ran.stderr and "python3-distributed" in ran.stderr, ran.stderr
    assert not (tmp_path / "out").exists()


def test_scan_extra_is_met_by_debian_packages(venv):
    # With Debian's python3-numpy, python3-distributed and python3-tqdm seen
    # through --system-site-packages, the extra resolves offline.
    source = venv.parent / "src"
    installed = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation",
                                "--no-index", "--disable-pip-version-check", "%s[scan]" % source],
                               capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr
