"""Runs Python code in a fresh interpreter, for what one process can do only
once (the bank pool is built once per process) or must not share (fork,
environment variables read at start, standard error)."""
import json
import os
import subprocess
import sys


def run_python(script, *args, env=None, unset=(), timeout=300):
    """Runs `script` with `args` in a child interpreter; `env` entries are added
    to this process's environment and `unset` names removed from it. Returns the
    completed process (text mode)."""
    child_env = {k: v for k, v in os.environ.items() if k not in unset}
    child_env.update(env or {})
    return subprocess.run([sys.executable, "-c", script, *args], env=child_env, capture_output=True, text=True,
                          timeout=timeout)


def run_json(script, *args, **kwargs):
    """Runs `script` as run_python does, requires it to succeed, and returns the
    JSON document it printed on its last line of standard output."""
    proc = run_python(script, *args, **kwargs)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])
