"""The bank pool's size and thread names, each case in a fresh interpreter
(the pool is built once per process)."""
import json
import os

import pytest

from child_python import run_python

REFUSAL = ("VANTREL_MAX_THREADS={} is not a number of threads; "
           "set a non-negative integer (0 is one thread per core) or unset it")

# Runs in the child: the first call's outcome, the pool names present in
# /proc/self/task/*/comm, and the calling thread's name.
CHILD = r"""
import json, os, sys
from vantrel import _vantrel

def names():
    out = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            out.append(f.read().strip())
    return out

if len(sys.argv) > 1:
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
try:
    result = {"size": _vantrel.thread_pool_size()}
except ValueError as e:
    result = {"error": str(e)}
all_names = names()
result["pool_names"] = sorted(n for n in all_names if n.startswith("vantrel-"))
with open(f"/proc/self/task/{os.getpid()}/comm") as f:
    result["main_name"] = f.read().strip()
print(json.dumps(result))
"""


def run_child(value, *args, script=CHILD):
    # None leaves the variable unset.
    return json.loads(run_python("-c", script, *args, env={"VANTREL_MAX_THREADS": value}))


def expected_names(n):
    return sorted(f"vantrel-{i}" for i in range(n))


@pytest.mark.parametrize("value", [None, "0", "+0", "  0 "])
def test_unset_or_zero_is_one_thread_per_available_processor(value):
    n = len(os.sched_getaffinity(0))
    got = run_child(value)
    assert got["size"] == n
    assert got["pool_names"] == expected_names(n)


@pytest.mark.parametrize("value", [None, "0"])
def test_processor_count_honours_cpu_affinity(value):
    got = run_child(value, "one-cpu")
    assert got["size"] == 1
    assert got["pool_names"] == ["vantrel-0"]


@pytest.mark.parametrize("value", [" 8 ", "+8", "008", "\u3000 8\n"])
def test_explicit_count_names_threads_0_to_n_minus_1(value):
    got = run_child(value)
    assert got["size"] == 8
    assert got["pool_names"] == expected_names(8)
    assert not got["main_name"].startswith("vantrel-")


@pytest.mark.parametrize("value", [
    "", "   ", "+", "-1", "-0", "8 threads", "0x10", "1e3", "4.0", "1.5", "++8",
    "18446744073709551616", " 9\u00a0x",
])
def test_refused_values_show_the_value_as_given(value):
    got = run_child(value)
    assert got["error"] == REFUSAL.format(value)
    assert got["pool_names"] == []


def test_non_utf8_value_is_shown_with_replacement_characters():
    got = run_child(b"\xff8\xe2\x82")
    assert got["error"] == REFUSAL.format("\ufffd8\ufffd")


def test_refusal_leaves_no_pool_and_count_is_fixed_once_built():
    script = r"""
import json, os
from vantrel import _vantrel
out = []
for value in ["two", "2", "5", "junk"]:
    os.environ["VANTREL_MAX_THREADS"] = value
    try:
        out.append(_vantrel.thread_pool_size())
    except ValueError as e:
        out.append(str(e))
print(json.dumps(out))
"""
    assert run_child(None, script=script) == [REFUSAL.format("two"), 2, 2, 2]


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run the child as another user")
def test_threads_that_cannot_start_raise_and_a_later_call_builds_the_pool():
    # As an unprivileged user under a process limit, only a few of the eight
    # threads can start; once the limit is lifted the next call builds the pool.
    script = r"""
import json, os, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
resource.setrlimit(resource.RLIMIT_NPROC, (3, hard))
os.setgid(65534)
os.setuid(65534)
from vantrel import _vantrel
out = []
try:
    out.append(_vantrel.thread_pool_size())
except BaseException as e:
    out.append([isinstance(e, Exception), str(e)])
resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
out.append(_vantrel.thread_pool_size())
print(json.dumps(out))
"""
    first, size = run_child("8", script=script)
    # An internal failure, not an ordinary error; the reason after the colon is the system's.
    is_exception, message = first
    assert not is_exception
    assert message.startswith("could not spawn the bank's threads: ")
    assert size == 8
