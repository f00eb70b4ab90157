"""Runs Python in a fresh interpreter, for what a process does only once:
the import, the thread pool built at its first use, the environment read then."""
import json
import os
import subprocess
import sys

import pytest

# `make sanitize` sets VANTREL_SANITIZED=1 when it runs these tests against
# the sanitized build. AddressSanitizer reserves terabytes of address space
# for its shadow memory, so a test that caps the address space (RLIMIT_AS)
# cannot run there: mark it @skip_if_sanitized.
SANITIZED = os.environ.get("VANTREL_SANITIZED") == "1"
skip_if_sanitized = pytest.mark.skipif(
    SANITIZED, reason="caps the address space, which AddressSanitizer's shadow memory needs")


def address_cap(nbytes):
    """The child's line that caps its address space at nbytes; none under the
    sanitizer, where the child still runs under its timeout, uncapped."""
    if SANITIZED:
        return ""
    return f"import resource; resource.setrlimit(resource.RLIMIT_AS, ({nbytes}, {nbytes}))\n"


def _child_env(env):
    child_env = {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}
    for key, value in (env or {}).items():
        if value is None:
            child_env.pop(os.fsencode(key), None)
        else:
            child_env[os.fsencode(key)] = value if isinstance(value, bytes) else os.fsencode(value)
    return child_env


def start_python(*args, env=None):
    """Starts this interpreter with `args` and returns it running, its
    standard output and standard error piped; `env` as for run_python_output."""
    return subprocess.Popen([sys.executable, *args], env=_child_env(env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def run_python_output(*args, env=None, timeout=120, cwd=None):
    """Runs this interpreter with `args` (what follows `python` on a command
    line) and returns its standard output and standard error as text; a child
    that exits with a failure fails the test and shows its standard error.

    `env` changes the inherited environment: a value of None removes the
    variable, a bytes value is passed as it is (it need not be UTF-8). `cwd`
    is the child's working directory (this one's when None)."""
    proc = subprocess.run([sys.executable, *args], env=_child_env(env), capture_output=True, timeout=timeout,
                          cwd=cwd)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout.decode(), proc.stderr.decode(errors="replace")


def run_python(*args, env=None, timeout=120, cwd=None):
    """As run_python_output, returning the standard output alone."""
    return run_python_output(*args, env=env, timeout=timeout, cwd=cwd)[0]


# The child of calls_in_capped_child: each call in turn, its ValueError text
# (None when accepted) and the seconds of processor time it took: its work,
# which other programs on a busy machine stretch on the wall clock, not here.
_CALLS = r"""
import json, sys, time
import vantrel
calls = {"validate": vantrel.validate_spec, "bank": vantrel.ModelBank,
         "load": lambda h: vantrel.ModelBank.load_bytes(bytes.fromhex(h))}
out = []
for how, what in json.load(open(sys.argv[1])):
    start = time.process_time()
    try:
        calls[how](what)
        text = None
    except ValueError as e:
        text = str(e)
    out.append([text, time.process_time() - start])
print(json.dumps(out))
"""


def calls_in_capped_child(folder, calls, cap=2 << 30, timeout=120):
    """Runs each call, ("validate", spec text), ("bank", specs text) or
    ("load", state bytes), in one child held to `cap` bytes of address space,
    with one pool thread and one polars thread so that the cap measures the
    models rather than thread stacks; returns [ValueError text or None,
    seconds of processor time] per call. A call that exhausts the cap or
    hangs fails the test instead of the machine."""
    path = folder / "calls.json"
    path.write_text(json.dumps([[how, what.hex() if isinstance(what, bytes) else what] for how, what in calls]))
    env = {"VANTREL_MAX_THREADS": "1", "POLARS_MAX_THREADS": "1"}
    return json.loads(run_python("-c", address_cap(cap) + _CALLS, str(path), env=env, timeout=timeout))
