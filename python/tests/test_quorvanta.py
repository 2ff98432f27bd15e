"""The Python module as an updater uses it, against the library it loads:
create then apply gives the new file back every way; the streaming Applier
rebuilds what apply_file rebuilds whatever the pieces, and refuses every cut
and hostile patch with apply_file's code, leaving nothing; every call
stopped at each phase leaves nothing."""

import io
import os
import random
import struct
import subprocess
import sys

import pytest

import quorvanta

KEPT = b"what stood here before"


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def edited_pair(seed, size):
    """An old file and a new one of moved and kept pieces of it, with new
    bytes (a literal record) in the middle."""
    old = noise(seed, size)
    third = size // 3
    new = old[:third] + noise(seed + 1, 300) + old[2 * third:] + old[third:third + third // 2]
    return old, new


@pytest.fixture
def pair(tmp_path):
    old, new = edited_pair(5, 150000)
    (tmp_path / "old.bin").write_bytes(old)
    (tmp_path / "new.bin").write_bytes(new)
    return old, new


def entries(folder):
    return sorted(os.listdir(folder))


def made_patch(tmp_path, **options):
    target = tmp_path / "made.patch"
    quorvanta.create_file(tmp_path / "old.bin", tmp_path / "new.bin", target, **options)
    patch = target.read_bytes()
    target.unlink()
    return patch


def stream(old, patch, new, piece):
    """Feeds `patch` to an Applier in pieces of `piece` bytes; the result of
    finish(). A failure raises."""
    with quorvanta.Applier(old, new) as applier:
        for at in range(0, len(patch), piece):
            applier.feed(patch[at:at + piece])
        return applier.finish()


def code_of(call):
    with pytest.raises(quorvanta.QuorvantaError) as raised:
        call()
    assert raised.value.message
    assert "\n" not in raised.value.message
    return raised.value.code


def test_the_library_and_the_module_are_of_one_version():
    from importlib import metadata

    assert quorvanta.library_version().split(".")[0] == str(quorvanta.LIBRARY_MAJOR)
    assert metadata.version("quorvanta") == quorvanta.library_version()
    assert quorvanta.strerror(quorvanta.CANCELLED)
    assert quorvanta.strerror(99) == "unknown error code"


@pytest.mark.parametrize(
    "options", [{}, {"checksum": False}, {"gzip": True}, {"verify": False, "threads": 1}, {"best": True, "xz": True}]
)
def test_create_then_apply_gives_the_new_file_back(tmp_path, pair, options):
    old, new = pair
    patch = made_patch(tmp_path, **options)
    (tmp_path / "p").write_bytes(patch)
    quorvanta.apply_file(tmp_path / "old.bin", tmp_path / "p", tmp_path / "out.bin")
    assert (tmp_path / "out.bin").read_bytes() == new
    assert quorvanta.apply_bytes(old, patch) == new
    assert quorvanta.apply_bytes(bytearray(old), memoryview(patch)) == new


@pytest.mark.parametrize("kind", ["plain", "checksums", "gzip", "xz", "in place"])
@pytest.mark.parametrize("piece", [1, 7, 4096, None])
def test_the_applier_rebuilds_what_apply_file_rebuilds(tmp_path, pair, kind, piece):
    old, new = pair
    patch = made_patch(tmp_path, checksum=kind != "plain", gzip=kind == "gzip", xz=kind == "xz")
    piece = piece or len(patch)
    if kind == "in place":
        (tmp_path / "file.bin").write_bytes(old)
        assert stream(tmp_path / "file.bin", patch, tmp_path / "file.bin", piece) is None
        assert (tmp_path / "file.bin").read_bytes() == new
        return
    assert stream(tmp_path / "old.bin", patch, tmp_path / "out.bin", piece) is None
    assert (tmp_path / "out.bin").read_bytes() == new
    assert stream(old, patch, None, piece) == new
    with open(tmp_path / "old.bin", "rb") as old_file:
        taken = io.BytesIO()
        assert stream(old_file, patch, taken, piece) is None
        assert taken.getvalue() == new
    pieces = []
    assert stream(bytearray(old), patch, pieces.append, piece) is None
    assert b"".join(pieces) == new


def with_trailer(records, old_size):
    text = b"Quorvanta|old.bin|new.bin|" + str(old_size).encode() + b"|"
    return records + text + str(len(text)).encode().ljust(5)


def hostile_patches():
    many_copies = (b"\x01" + struct.pack("<II", 0, 70000)) * 31000
    return [
        with_trailer(b"\x01" + struct.pack("<II", 69990, 100), 70000),
        with_trailer(b"\x03\x00" + struct.pack("<I", 0xFFFFFFF0), 70000),
        with_trailer(b"\x00" + struct.pack("<I", 0xFFFFFFF0) + b"ab", 70000),
        with_trailer(b"\x02\x30abc", 70000),
        with_trailer(b"\x01", 70000),
        with_trailer(many_copies, 70000),
        with_trailer(b"\x00" + struct.pack("<I", 0), 99999999999),
        b"Quorvanta|a|b|1|99999",
        b"Quorvanta|a|b|1|-12  ",
        b"",
    ]


def test_every_cut_and_hostile_patch_is_refused_as_apply_file_refuses_it(tmp_path):
    old, new = edited_pair(6, 3000)
    (tmp_path / "old.bin").write_bytes(old)
    (tmp_path / "new.bin").write_bytes(new)
    patch = made_patch(tmp_path)
    gzip = made_patch(tmp_path, gzip=True)
    trailer = int(patch[-5:]) + 5
    damaged = [patch[:length] for length in range(len(patch))]
    damaged += [patch[:length] + patch[-trailer:] for length in range(len(patch) - trailer)]
    damaged += [gzip[:length] for length in range(len(gzip))]
    (tmp_path / "out.bin").write_bytes(KEPT)
    before = entries(tmp_path)
    for bad in damaged:
        (tmp_path / "bad.patch").write_bytes(bad)
        by_file = code_of(lambda: quorvanta.apply_file(tmp_path / "old.bin", tmp_path / "bad.patch",
                                                       tmp_path / "out.bin"))
        (tmp_path / "bad.patch").unlink()
        assert code_of(lambda: quorvanta.apply_bytes(old, bad)) == by_file
        assert code_of(lambda: stream(tmp_path / "old.bin", bad, tmp_path / "out.bin", 7)) == by_file
        assert code_of(lambda: stream(old, bad, None, max(len(bad), 1))) == by_file
        assert (tmp_path / "out.bin").read_bytes() == KEPT
        assert entries(tmp_path) == before

    hostile_old = noise(7, 70000)
    for bad in hostile_patches():
        by_bytes = code_of(lambda: quorvanta.apply_bytes(hostile_old, bad))
        assert code_of(lambda: stream(hostile_old, bad, lambda data: None, 4096)) == by_bytes
    assert entries(tmp_path) == before


def test_a_failure_carries_the_librarys_code_and_message(tmp_path, pair):
    with pytest.raises(quorvanta.QuorvantaError) as raised:
        quorvanta.apply_file(tmp_path / "missing.bin", tmp_path / "p", tmp_path / "out.bin")
    assert raised.value.code == 1 and raised.value.name == "CANT_OPEN"
    assert raised.value.message.startswith(str(tmp_path / "p") + ": can't open")

    (tmp_path / "other.bin").write_bytes(noise(8, 40000))
    with pytest.raises(quorvanta.QuorvantaError) as raised:
        quorvanta.create_file(tmp_path / "old.bin", tmp_path / "other.bin", tmp_path / "p")
    assert raised.value.name == "NOTHING_IN_COMMON"
    quorvanta.create_file(tmp_path / "old.bin", tmp_path / "other.bin", tmp_path / "p", whole_file=True)
    assert quorvanta.apply_bytes(pair[0], (tmp_path / "p").read_bytes()) == (tmp_path / "other.bin").read_bytes()

    # A failure stays: the applier says the same again.
    applier = quorvanta.Applier(pair[0], None)
    with pytest.raises(quorvanta.QuorvantaError) as first:
        applier.feed(b"\x01" * 10)
        applier.finish()
    with pytest.raises(quorvanta.QuorvantaError) as again:
        applier.finish()
    assert (again.value.code, again.value.message) == (first.value.code, first.value.message)
    applier.close()


def test_an_old_file_that_already_is_the_new_file_is_up_to_date(tmp_path, pair):
    """Applied a second time, the patch finds its own result: no failure,
    the file as it is, or copied where the new file was to go."""
    patch = tmp_path / "up.patch"
    quorvanta.create_file(tmp_path / "old.bin", tmp_path / "new.bin", patch)
    assert quorvanta.apply_file(tmp_path / "old.bin", patch, tmp_path / "old.bin") is False
    assert quorvanta.apply_file(tmp_path / "old.bin", patch, tmp_path / "old.bin") is True
    assert quorvanta.apply_file(tmp_path / "old.bin", patch, tmp_path / "copy.bin") is True
    assert (tmp_path / "old.bin").read_bytes() == pair[1]
    assert (tmp_path / "copy.bin").read_bytes() == pair[1]
    assert quorvanta.apply_bytes(pair[1], patch.read_bytes()) == pair[1]
    assert quorvanta.strerror(quorvanta.ALREADY_UP_TO_DATE) == "already up to date"


def test_leaving_the_block_with_an_exception_saves_nothing(tmp_path, pair):
    patch = made_patch(tmp_path)
    (tmp_path / "out.bin").write_bytes(KEPT)
    with pytest.raises(KeyboardInterrupt):
        with quorvanta.Applier(tmp_path / "old.bin", tmp_path / "out.bin") as applier:
            applier.feed(patch[: len(patch) // 2])
            raise KeyboardInterrupt
    assert (tmp_path / "out.bin").read_bytes() == KEPT
    assert entries(tmp_path) == ["new.bin", "old.bin", "out.bin"]


def phases_of(run):
    seen = []

    def log(phase, done, total):
        if not seen or seen[-1] != phase:
            seen.append(phase)

    run(log)
    return seen


@pytest.mark.parametrize("job", ["create", "apply_file", "apply_bytes", "Applier"])
def test_every_call_stopped_at_each_phase_leaves_nothing(tmp_path, pair, job):
    old, new = pair
    patch = made_patch(tmp_path)
    (tmp_path / "p").write_bytes(patch)
    (tmp_path / "out").write_bytes(KEPT)
    before = entries(tmp_path)
    runs = {
        "create": lambda progress: quorvanta.create_file(tmp_path / "old.bin", tmp_path / "new.bin", tmp_path / "out",
                                                         progress=progress),
        "apply_file": lambda progress: quorvanta.apply_file(tmp_path / "old.bin", tmp_path / "p", tmp_path / "out",
                                                            progress=progress),
        "apply_bytes": lambda progress: quorvanta.apply_bytes(old, patch, progress=progress),
        "Applier": lambda progress: stream_with(progress),
    }

    def stream_with(progress):
        with quorvanta.Applier(tmp_path / "old.bin", tmp_path / "out", progress=progress) as applier:
            for at in range(0, len(patch), 65536):
                applier.feed(patch[at:at + 65536])

    phases = phases_of(runs[job])
    expected = ([quorvanta.PHASE_INDEX, quorvanta.PHASE_MATCH, quorvanta.PHASE_CHECK] if job == "create"
                else [quorvanta.PHASE_APPLY]) + [quorvanta.PHASE_SAVE]
    assert phases == expected
    (tmp_path / "out").write_bytes(KEPT)
    for stop_at in phases:
        with pytest.raises(quorvanta.Cancelled) as raised:
            runs[job](lambda phase, done, total: phase == stop_at)
        assert raised.value.code == quorvanta.CANCELLED
        assert (tmp_path / "out").read_bytes() == KEPT
        assert entries(tmp_path) == before

        # An exception raised in the progress function stops the call too,
        # and is raised again from it.
        def fail_at(phase, done, total):
            if phase == stop_at:
                raise LookupError(phase)

        with pytest.raises(LookupError):
            runs[job](fail_at)
        assert (tmp_path / "out").read_bytes() == KEPT
        assert entries(tmp_path) == before


def test_appliers_on_threads_rebuild_what_each_does_alone(tmp_path):
    import threading

    jobs = []
    for job in range(4):
        old, new = edited_pair(20 + job, 100000)
        (tmp_path / "old.bin").write_bytes(old)
        (tmp_path / "new.bin").write_bytes(new)
        jobs.append((old, new, made_patch(tmp_path, gzip=job % 2 == 1)))
    failures = []

    def run(old, new, patch):
        for _ in range(3):
            if stream(old, patch, None, 1000) != new:
                failures.append(1)

    threads = [threading.Thread(target=run, args=job) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures


def test_the_example_applies_a_piped_patch(tmp_path, pair):
    old, new = pair
    patch = made_patch(tmp_path, gzip=True)
    example = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "stream_apply.py")
    run = subprocess.run([sys.executable, example, str(tmp_path / "old.bin"), str(tmp_path / "out.bin")],
                         input=patch, capture_output=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "out.bin").read_bytes() == new
    run = subprocess.run([sys.executable, example, str(tmp_path / "old.bin"), str(tmp_path / "cut.bin")],
                         input=patch[:-9], capture_output=True, timeout=120)
    assert run.returncode == 1
    assert b"(patch): damaged" in run.stderr
    assert not (tmp_path / "cut.bin").exists()


def snapshot(root):
    """Every file beneath `root`, by its path, with its bytes and whether it
    can be run."""
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as handle:
                files[os.path.relpath(path, root)] = (handle.read(), os.access(path, os.X_OK))
    return files


def put(root, name, data, mode=0o644):
    path = root / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)


@pytest.mark.skipif(sys.platform == "win32", reason="the Windows build has no release trees")
def test_a_tree_bundle_turns_the_old_tree_into_the_new_one(tmp_path):
    """create_tree then apply_tree gives the new tree back, in place and as
    a new folder, with ignored names left out and progress told; a tree the
    bundle was not made from is refused and left as it was; a rollback with
    no update cut short is refused."""
    old, new = tmp_path / "old", tmp_path / "new"
    body = noise(30, 60000)
    put(old, "keep", b"keep\n")
    put(old, "lib/data", body)
    put(old, "gone", b"gone\n")
    put(new, "keep", b"keep\n")
    put(new, "lib/data", body[:30000] + b"edited" + body[30000:])
    put(new, "moved/data", body)
    put(new, "bin/run", b"#!/bin/sh\n", 0o755)
    put(old, "cache.log", b"old log\n")
    put(new, "cache.log", b"new log\n")
    bundle = tmp_path / "update.qvt"
    phases = phases_of(lambda progress: quorvanta.create_tree(old, new, bundle, ignore=["*.log"], progress=progress))
    assert phases == [quorvanta.PHASE_TREE_READ, quorvanta.PHASE_TREE_MAKE, quorvanta.PHASE_SAVE]

    wanted = snapshot(new)
    wanted["cache.log"] = (b"old log\n", False)  # ignored: left as it is
    quorvanta.verify_tree(old, bundle)
    quorvanta.apply_tree(old, bundle, to_dir=tmp_path / "built")
    assert snapshot(tmp_path / "built") == {name: got for name, got in wanted.items() if name != "cache.log"}
    work = tmp_path / "work"
    os.rename(old, work)
    phases = phases_of(lambda progress: quorvanta.apply_tree(work, bundle, progress=progress))
    assert phases == [quorvanta.PHASE_TREE_BUILD]
    assert snapshot(work) == wanted
    quorvanta.apply_tree(work, bundle)  # the new tree already: left as it is
    assert snapshot(work) == wanted

    other = tmp_path / "other"
    put(other, "keep", b"something else\n")
    before = snapshot(other)
    assert code_of(lambda: quorvanta.apply_tree(other, bundle)) == 6  # WRONG_OLD_FILE
    assert code_of(lambda: quorvanta.verify_tree(other, bundle)) == 6
    assert snapshot(other) == before
    assert code_of(lambda: quorvanta.recover_tree(other, rollback=True)) == 11  # INVALID_ARGUMENT
