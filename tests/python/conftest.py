"""Fixtures shared by the Python tests: the kivo module under test, and running Python programs
that import that same module, each with a time limit so that a hang fails instead of stalling CI."""

import os
import subprocess
import sys

import pytest

# Seconds one child program may take before its test fails.
CHILD_TIMEOUT = 300


@pytest.fixture(scope="session")
def kivo():
    """The module under test. A missing module is an error here, never a skip: CI must notice."""
    import kivo

    return kivo


@pytest.fixture(scope="session")
def child_env(kivo):
    """Environment in which child processes import the same kivo as this one."""
    env = dict(os.environ)
    root = os.path.dirname(os.path.dirname(os.path.abspath(kivo.__file__)))
    rest = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p and p != root]
    env["PYTHONPATH"] = os.pathsep.join([root] + rest)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


@pytest.fixture
def children():
    """Starts long-running child processes and always ends them when the test ends."""
    started = []

    def start(argv, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        started.append(process)
        return process

    yield start

    for process in started:
        if process.poll() is None:
            process.terminate()
    for process in started:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)


@pytest.fixture(scope="session")
def run_module(child_env):
    """run_module("pkg.mod", *args) runs `python -m pkg.mod args` to completion, output captured."""

    def run(module, *args, timeout=CHILD_TIMEOUT, **kwargs):
        kwargs.setdefault("capture_output", True)
        return subprocess.run([sys.executable, "-m", module, *map(str, args)], env=child_env,
                              stdin=subprocess.DEVNULL, text=True, timeout=timeout, **kwargs)

    return run
