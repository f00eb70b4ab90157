"""Saving a bank or a refresh-time sampler to a file the way a careless or
hostile user would: saves killed mid-way and saves still running in another
process, special files at the path, the longest legal names, and files whose
permissions were narrowed. Both savers share one file writer; each case runs
with both."""
import collections
import contextlib
import errno
import os
import random
import re
import signal
import socket
import stat
import struct
import time

import polars as pl
import pytest

import vantrel
from bank_data import prices, spec, specs_text
from child_python import run_python, start_python

ModelBank = vantrel.ModelBank
RefreshTime = vantrel.RefreshTime

Saver = collections.namedtuple("Saver", "save load data")


@pytest.fixture(params=["bank", "sampler"])
def saver(request, tmp_path_factory):
    """A saver, how its file loads back, and the bytes it saves."""
    if request.param == "bank":
        obj = ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x1", "x2"],
                                        halflife=20, group="sym")))
        obj.fit_predict(prices(rows=200, seed=1))
        load = ModelBank.load_bytes
    else:
        obj = RefreshTime(["a", "b"], "s", "t", "v")
        obj.feed(pl.DataFrame({"s": ["a", "b", "a"], "t": [1.0, 2.0, 3.0], "v": [1.5, 2.5, 3.5]}))
        load = lambda data: RefreshTime.load_bytes(data, ["a", "b"], "s", "t", "v")  # noqa: E731
    reference = tmp_path_factory.mktemp("reference") / "state"
    obj.save(str(reference))
    return Saver(obj.save, load, reference.read_bytes())


def holds_the_state(saver, path):
    data = path.read_bytes()
    assert data == saver.data
    saver.load(data)


# ---- temporary files of saves killed mid-way ----

# Saves the bank in the file given, over and over, to the target, until the
# stop file exists.
SAVING_CHILD = """
import os, sys
import vantrel
state, target, stop = sys.argv[1:]
with open(state, "rb") as f:
    bank = vantrel.ModelBank.load_bytes(f.read())
print("ready", flush=True)
while not os.path.exists(stop):
    bank.save(target)
"""


@pytest.fixture(scope="module")
def big_state(tmp_path_factory):
    """A bank state of some tens of megabytes, so that a save takes a while:
    many groups, each keeping a window of rows."""
    rows = 120_000
    symbols = [f"S{i:05d}" for i in range(6000)]
    bank = ModelBank(specs_text(spec("w", {"type": "ew_ridge", "window": 50}, targets=["y"],
                                     features=["x1", "x2"], halflife=20, group="sym")))
    bank.fit_predict(prices(rows=rows, seed=2, symbols=symbols))
    path = tmp_path_factory.mktemp("big") / "big.state"
    bank.save(str(path))
    return path


def small_bank():
    return ModelBank(specs_text(spec("r", {"type": "ew_ridge"}, targets=["y"], features=["x1"], halflife=5)))


def temporaries(directory, name):
    return sorted(n for n in os.listdir(directory) if n.startswith("." + name + ".tmp"))


# A save's temporary name, as the README gives it: the process id, the save's
# number in its process and sixteen lowercase hex digits the process drew at
# random.
TEMP_NAME = re.compile(r"\.(?P<name>.+)\.tmp(?P<pid>[0-9]+)-(?P<n>[0-9]+)-(?P<tag>[0-9a-f]{16})")


def temp_name(name, pid, n, tag="0123456789abcdef"):
    """A temporary name of the target's, as another process's save makes it."""
    return f".{name}.tmp{pid}-{n}-{tag}"


def start_saving(state, target):
    stop = target.parent.parent / "stop"
    proc = start_python("-c", SAVING_CHILD, str(state), str(target), str(stop))
    assert proc.stdout.readline() == b"ready\n", proc.stderr.read().decode(errors="replace")
    return proc, stop


def wait_mid_save(proc, directory, name):
    """The name of the child's temporary file, once one is there."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        mine = [t for t in temporaries(directory, name) if f".tmp{proc.pid}-" in t]
        if mine:
            return mine[0]
        assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
    pytest.fail("the child was never seen mid-save")


@pytest.fixture
def work(tmp_path):
    directory = tmp_path / "work"
    directory.mkdir()
    return directory


# Loads the state in the file given and saves it to the target, once.
SAVING_ONCE = """
import sys
import vantrel
state, target = sys.argv[1:]
with open(state, "rb") as f:
    vantrel.ModelBank.load_bytes(f.read()).save(target)
"""

# A bank file holds its mark from byte 1 on: its document's "magic" entry.
MARK_END = 1 + len(b"\xa5magic\xacvantrel-bank")


def marked(big_state, path):
    """Whether a killed save's file holds the mark, which a save writes only
    once it holds its lock: what a later save can tell for a dead save's."""
    head = path.read_bytes()[:MARK_END]
    assert big_state.read_bytes().startswith(path.read_bytes())
    return len(head) == MARK_END


def a_leftover(big_state, path):
    """Whether a later save removes a killed save's file: one that holds the
    mark, or an empty one, which holds nothing."""
    return marked(big_state, path) or path.stat().st_size == 0


def save_in_fresh_process(directory, target):
    """Saves a small bank to the target from a new process: a program's
    first save of it."""
    state = directory.parent / "small.state"
    state.write_bytes(small_bank().save_bytes())
    run_python("-c", SAVING_ONCE, str(state), str(target))
    return state.read_bytes()


def kill(proc):
    proc.kill()
    proc.wait()


def test_saves_killed_run_after_run_never_pile_up(big_state, work):
    """A service killed mid-save and restarted, again and again: each run's
    first save removes what the runs before it left, however new, so the
    folder holds at most the last run's file; a fresh process's save then
    leaves the target alone. A run killed within the mark leaves a file no
    save can tell from another program's, which stays."""
    target = work / "bank.state"
    rng = random.Random(11)
    unmarked = set()
    kills_mid_save = 0
    for run in range(6):
        proc, _ = start_saving(big_state, target)
        try:
            time.sleep(rng.choice([0, rng.uniform(0, 0.5)]))  # in its first save or a later one
            wait_mid_save(proc, work, target.name)
            time.sleep(rng.uniform(0, 0.003))
        finally:
            kill(proc)
        mine = {t for t in temporaries(work, target.name) if f".tmp{proc.pid}-" in t}
        assert set(temporaries(work, target.name)) - mine == unmarked, run
        kills_mid_save += len(mine)
        unmarked |= {t for t in mine if not a_leftover(big_state, work / t)}
        if target.exists():
            assert target.read_bytes() == big_state.read_bytes()
    assert kills_mid_save >= 2  # the kills did land mid-save
    data = save_in_fresh_process(work, target)
    assert sorted(os.listdir(work)) == sorted([target.name, *unmarked])
    assert target.read_bytes() == data


def test_a_fresh_process_removes_every_killed_save_and_nothing_else(big_state, work, tmp_path):
    """Saves killed at once in several processes leave several full-size
    files; the next save, a fresh process's first, removes them all at once
    and keeps what no save of ours left: a link and a FIFO under a temporary
    name, a file of that name without the mark, and the temporary files of
    another target."""
    target = work / "bank.state"
    procs = [start_saving(big_state, target)[0] for _ in range(4)]
    try:
        for proc in procs:
            deadline = time.monotonic() + 120
            while not any(f".tmp{proc.pid}-" in t and (work / t).stat().st_size >= MARK_END
                          for t in temporaries(work, target.name)):
                assert time.monotonic() < deadline, "the child was never seen mid-save"
                assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
            proc.send_signal(signal.SIGSTOP)  # held mid-save until the others are
    finally:
        for proc in procs:
            kill(proc)
    left = temporaries(work, target.name)
    assert len(left) >= len(procs)
    assert all(marked(big_state, work / name) for name in left)
    # Each process drew its own random part.
    tags = {m["pid"]: m["tag"] for m in (TEMP_NAME.fullmatch(name) for name in left)}
    assert sorted(tags) == sorted(str(proc.pid) for proc in procs)
    assert len(set(tags.values())) == len(procs)

    elsewhere = tmp_path / "elsewhere.state"
    elsewhere.write_bytes(big_state.read_bytes())
    kept = {temp_name("bank.state", 1, 0): "link", temp_name("bank.state", 1, 1): "fifo",
            temp_name("bank.state", 1, 2): "unmarked", temp_name("other.state", 1, 0): "marked",
            temp_name("bank.state", 1, "3x"): "marked", temp_name("bank.state", 1, 4)[1:]: "marked",
            ".bank.state.tmp1-5": "marked"}
    for name, what in kept.items():
        if what == "link":
            (work / name).symlink_to(elsewhere)
        elif what == "fifo":
            os.mkfifo(work / name)
        else:
            (work / name).write_bytes(b"\x00" * 100 if what == "unmarked" else big_state.read_bytes()[:4096])
    data = save_in_fresh_process(work, target)
    assert sorted(os.listdir(work)) == sorted([target.name, *kept])
    assert target.read_bytes() == data
    assert elsewhere.read_bytes() == big_state.read_bytes()
    assert stat.S_ISFIFO(os.lstat(work / temp_name("bank.state", 1, 1)).st_mode)


def test_a_marked_or_empty_leftover_of_either_saver_goes_at_the_first_save(saver, work):
    """A bank's and a sampler's leftover go alike, just made and with their
    times set ahead: age plays no part. So does an empty one, as a save
    killed before its first byte leaves."""
    target = work / "x.state"
    names = [temp_name("x.state", 1, 0), temp_name("x.state", 99999999, 7, "ffffffffffffffff"),
             temp_name("x.state", 2, 0)]
    for name in names[:2]:
        (work / name).write_bytes(saver.data[:len(saver.data) // 2 + 1])
    (work / names[2]).write_bytes(b"")
    os.utime(work / names[1], (time.time() + 86400, time.time() + 86400))
    saver.save(str(target))
    assert os.listdir(work) == [target.name]
    holds_the_state(saver, target)


def test_a_users_file_named_like_a_temporary_file_is_kept(saver, work):
    """A whole state file a user named as temporary files were once named
    (".{name}.tmp{pid}-{n}"), and names near those a save makes, which end in
    sixteen lowercase hex digits: none is a save's, so all stay, whatever
    they hold."""
    target = work / "bank.state"
    names = [".bank.state.tmp5-3", ".bank.state.tmp1-0-0123456789abcde", ".bank.state.tmp1-0-0123456789abcdef0",
             ".bank.state.tmp1-0-0123456789ABCDEF", ".bank.state.tmp1-0-0123456789abcdeg",
             ".bank.state.tmp1-0123456789abcdef", ".bank.state.tmp-0-0123456789abcdef",
             ".bank.state.tmp1-0-0123456789abcdef.bak", "bank.state.tmp1-0-0123456789abcdef"]
    for name in names:
        (work / name).write_bytes(saver.data)
    saver.save(str(target))
    assert sorted(os.listdir(work)) == sorted([target.name, *names])
    for name in names:
        holds_the_state(saver, work / name)
    holds_the_state(saver, target)


def stopped_mid_write(proc, directory, name):
    """Stops the saving child with bytes in its temporary file (a save that
    has begun writing holds its file); gives the file's name."""
    for _ in range(100):
        wait_mid_save(proc, directory, name)
        proc.send_signal(signal.SIGSTOP)
        _, status = os.waitpid(proc.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status)
        mine = [t for t in temporaries(directory, name) if f".tmp{proc.pid}-" in t]
        if len(mine) == 1 and os.stat(directory / mine[0]).st_size > 0:
            return mine[0]
        proc.send_signal(signal.SIGCONT)
    pytest.fail("the child was never stopped mid-write")


@contextlib.contextmanager
def saving_stopped_mid_write(big_state, target):
    """A child saving the big state to the target over and over, stopped
    mid-write: gives its temporary file's name. Resumed at the end, the
    stopped save must complete (its rename finds its file), and the child
    stops saving."""
    proc, stop = start_saving(big_state, target)
    try:
        yield stopped_mid_write(proc, target.parent, target.name)
        stop.touch()
        proc.send_signal(signal.SIGCONT)
        assert proc.wait(timeout=120) == 0, proc.stderr.read().decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGCONT)
            kill(proc)


def test_a_save_running_in_another_process_keeps_its_file(big_state, work):
    target = work / "bank.state"
    with saving_stopped_mid_write(big_state, target) as name:
        small = small_bank()
        small.save(str(target))
        assert temporaries(work, target.name) == [name]
        assert target.read_bytes() == small.save_bytes()
    assert target.read_bytes() == big_state.read_bytes()
    assert os.listdir(work) == [target.name]


# ---- what is at the path ----

def fifo_at(path):
    os.mkfifo(path)
    return path


def test_a_fifo_a_link_to_one_or_a_socket_is_refused_and_kept(saver, tmp_path, monkeypatch):
    fifo = fifo_at(tmp_path / "pipe")
    link = tmp_path / "to_pipe"
    link.symlink_to(fifo)
    # A socket's path must be short: bound relative to its folder.
    monkeypatch.chdir(tmp_path)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.bind("sock")
        for path, why in ((fifo, "not a regular file"),
                          (link, f"it leads to {os.path.realpath(fifo)}, which is not a regular file"),
                          (tmp_path / "sock", "not a regular file")):
            # The check looks and never opens: opening the FIFO would block.
            with pytest.raises(OSError) as e:
                saver.save(str(path))
            assert type(e.value) is OSError
            assert str(e.value) == f"{path}: {why}"
        assert stat.S_ISSOCK(os.lstat(tmp_path / "sock").st_mode)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert link.is_symlink() and os.readlink(link) == str(fifo)
    assert sorted(os.listdir(tmp_path)) == ["pipe", "sock", "to_pipe"]


def test_a_directory_is_refused_as_before(saver, tmp_path):
    (tmp_path / "d" / "inside").mkdir(parents=True)
    with pytest.raises(IsADirectoryError) as e:
        saver.save(str(tmp_path / "d"))
    assert str(e.value) == f"{tmp_path / 'd'}: Is a directory (os error 21)"
    assert os.listdir(tmp_path) == ["d"]
    assert os.listdir(tmp_path / "d") == ["inside"]


# ---- long names ----

@pytest.mark.parametrize("name", ["n" * 243, "n" * 244, "n" * 250, "n" * 255, "\u00e9" * 127],
                         ids=["243", "244", "250", "255", "254-two-byte"])
def test_every_name_that_can_be_opened_can_be_saved_to(saver, tmp_path, name):
    assert len(name.encode()) <= 255
    target = tmp_path / name
    saver.save(str(target))
    saver.save(str(target))
    holds_the_state(saver, target)
    assert os.listdir(tmp_path) == [name]


def test_a_name_too_long_to_open_fails_and_leaves_nothing(saver, tmp_path):
    target = str(tmp_path / ("n" * 256))
    with pytest.raises(OSError) as e:
        saver.save(target)
    assert str(e.value) == target + ": File name too long (os error 36)"
    assert os.listdir(tmp_path) == []


# ---- permissions ----

@pytest.fixture
def creation_mask():
    """Sets the process's file-creation mask for the test."""
    masks = []

    def set_mask(mask):
        masks.append(os.umask(mask))

    yield set_mask
    for mask in reversed(masks):
        os.umask(mask)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444, 0o700])
def test_a_replaced_file_keeps_its_permission_bits(saver, tmp_path, creation_mask, mode):
    creation_mask(0o022)
    target = tmp_path / "state"
    target.write_bytes(b"old")
    target.chmod(mode)
    link = tmp_path / "link"
    link.symlink_to(target)
    for path in (target, link):
        saver.save(str(path))
        assert stat.S_IMODE(os.stat(target).st_mode) == mode
        holds_the_state(saver, target)
    assert link.is_symlink()


@pytest.mark.parametrize("mode, kept", [(0o4755, 0o755), (0o2750, 0o750), (0o6711, 0o711), (0o1644, 0o1644)])
def test_a_replaced_file_loses_setuid_and_setgid(saver, tmp_path, creation_mask, mode, kept):
    """A program that saves over a privileged file does not hand it on."""
    creation_mask(0o022)
    target = tmp_path / "state"
    target.write_bytes(b"old")
    target.chmod(mode)
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    saver.save(str(target))
    assert stat.S_IMODE(os.stat(target).st_mode) == kept
    holds_the_state(saver, target)


@pytest.mark.parametrize("mask, mode", [(0o022, 0o644), (0o077, 0o600), (0o000, 0o666)])
def test_a_new_file_takes_the_creation_mask(saver, tmp_path, creation_mask, mask, mode):
    creation_mask(mask)
    target = tmp_path / "state"
    saver.save(str(target))
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    holds_the_state(saver, target)


# A POSIX ACL as the kernel takes it in an extended attribute: version 2,
# then each entry's tag, permission bits and id, little-endian.
ACL_USER_OBJ, ACL_GROUP, ACL_GROUP_OBJ, ACL_MASK, ACL_OTHER = 0x01, 0x08, 0x04, 0x10, 0x20
NO_ID = 0xFFFFFFFF


def posix_acl(*entries):
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, who) for tag, perm, who in entries)


def access_acl(path):
    """The file's own ACL, None where its mode bits say all."""
    try:
        return os.getxattr(path, "system.posix_acl_access")
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


@pytest.mark.parametrize("default_acl, mode", [
    (None, 0o644),
    ([(ACL_USER_OBJ, 7, NO_ID), (ACL_GROUP_OBJ, 7, NO_ID), (ACL_OTHER, 5, NO_ID)], 0o664),
    ([(ACL_USER_OBJ, 7, NO_ID), (ACL_GROUP_OBJ, 5, NO_ID), (ACL_GROUP, 7, os.getgid()), (ACL_MASK, 7, NO_ID),
      (ACL_OTHER, 5, NO_ID)], 0o664),
], ids=["no-acl", "group-rwx", "named-group-rwx"])
def test_a_new_file_gets_what_a_plain_create_gives(saver, tmp_path, creation_mask, default_acl, mode):
    """Under umask 022 in a folder whose default ACL gives the group rwx, a
    plain create makes 0664 (the ACL, not the umask, decides): so must a
    save. Without a default ACL both give 0644."""
    folder = tmp_path / "folder"
    folder.mkdir()
    if default_acl is not None:
        try:
            os.setxattr(folder, "system.posix_acl_default", posix_acl(*default_acl))
        except OSError as e:
            if e.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                pytest.skip(f"the file system of {folder} keeps no ACLs")
            raise
    creation_mask(0o022)
    plain = folder / "plain"
    with open(plain, "w"):
        pass
    target = folder / "state"
    saver.save(str(target))
    assert stat.S_IMODE(os.stat(plain).st_mode) == mode
    assert stat.S_IMODE(os.stat(target).st_mode) == mode
    assert access_acl(target) == access_acl(plain)
    assert (access_acl(target) is None) == (len(default_acl or []) <= 3)
    holds_the_state(saver, target)
    assert sorted(os.listdir(folder)) == ["plain", "state"]


def test_a_temporary_file_is_its_owners_alone_until_it_is_whole(big_state, work, creation_mask):
    """Saving over a file only its owner may read, under a creation mask that
    lets others read a new file: the temporary file is 0600 while its bytes
    are written, and the saved file keeps its mode."""
    creation_mask(0o022)
    target = work / "bank.state"
    target.write_bytes(b"old")
    target.chmod(0o600)
    with saving_stopped_mid_write(big_state, target) as name:
        assert stat.S_IMODE(os.lstat(work / name).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600
    assert target.read_bytes() == big_state.read_bytes()
    assert os.listdir(work) == [target.name]


# ---- files of other programs under a temporary name ----

# Holds the file given as another program might: under an fcntl lock, under
# lockf, or open for writing with no lock. Once the go file exists, it
# writes on and prints how many names its file has.
HOLDING_CHILD = """
import fcntl, os, sys, time
path, how, go = sys.argv[1:]
fd = os.open(path, os.O_RDWR | os.O_APPEND)
if how == "fcntl":
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
elif how == "lockf":
    os.lockf(fd, os.F_TLOCK, 0)
print("ready", flush=True)
while not os.path.exists(go):
    time.sleep(0.01)
os.write(fd, b" more")
print(os.fstat(fd).st_nlink, flush=True)
"""


def test_files_of_other_programs_under_a_temporary_name_are_kept(saver, work):
    """What a save of bank.state once deleted: a user's regular file named as
    a temporary file of the target, the same name under an fcntl or lockf
    lock by another process, and the same name open for writing by one,
    which must go on writing to a file that has its name."""
    target = work / "bank.state"
    names = [temp_name("bank.state", 1, n) for n in range(4)]
    for name in names:
        (work / name).write_bytes(name.encode())
    go = work.parent / "go"
    holders = [start_python("-c", HOLDING_CHILD, str(work / name), how, str(go))
               for name, how in zip(names[1:], ["fcntl", "lockf", "write"])]
    try:
        for proc in holders:
            assert proc.stdout.readline() == b"ready\n", proc.stderr.read().decode(errors="replace")
        saver.save(str(target))
        saver.save(str(target))
        go.touch()
        for proc in holders:
            assert proc.stdout.readline() == b"1\n", proc.stderr.read().decode(errors="replace")
            assert proc.wait(timeout=60) == 0
    finally:
        for proc in holders:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    holds_the_state(saver, target)
    assert sorted(os.listdir(work)) == sorted([target.name, *names])
    for name in names:
        assert (work / name).read_bytes() == name.encode() + (b" more" if name != names[0] else b"")


# ---- links ----

def test_a_dangling_link_names_the_file_to_write(saver, tmp_path):
    """ln -s nowhere/x.state link: the folder it names is missing, so the
    save fails as a save into a missing folder does and makes nothing; a link
    to an absent file in a folder that exists has that file made. Both links
    stay."""
    (tmp_path / "missing").symlink_to("nowhere/x.state")
    with pytest.raises(FileNotFoundError) as e:
        saver.save(str(tmp_path / "missing"))
    assert str(e.value) == f"{tmp_path / 'missing'}: No such file or directory (os error 2)"
    assert os.listdir(tmp_path) == ["missing"]

    (tmp_path / "real").mkdir()
    (tmp_path / "link").symlink_to("real/x.state")
    saver.save(str(tmp_path / "link"))
    holds_the_state(saver, tmp_path / "real" / "x.state")
    assert os.listdir(tmp_path / "real") == ["x.state"]
    for link, to in (("missing", "nowhere/x.state"), ("link", "real/x.state")):
        assert (tmp_path / link).is_symlink() and os.readlink(tmp_path / link) == to


def test_a_link_loop_is_refused(saver, tmp_path):
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with pytest.raises(OSError) as e:
        saver.save(str(tmp_path / "a"))
    assert type(e.value) is OSError
    assert str(e.value) == f"{tmp_path / 'a'}: Too many levels of symbolic links (os error 40)"
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


@pytest.mark.parametrize("target, why", [("/", "not a file path"), ("..", "not a file path"),
                                         ("up", "..: not a file path")])
def test_a_path_without_a_file_name_is_named_once(saver, tmp_path, monkeypatch, target, why):
    (tmp_path / "up").symlink_to("..")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as e:
        saver.save(target)
    assert str(e.value) == f"{target}: {why}"
    assert os.listdir(tmp_path) == ["up"]
