"""Make and apply Quorvanta patches of single files, through libquorvanta.

A thin layer over the C library (quorvanta.h), loaded with ctypes:

    import quorvanta
    quorvanta.create_file("app-1.0.bin", "app-1.1.bin", "app.patch")
    quorvanta.apply_file("app-1.0.bin", "app.patch", "app-1.1.bin")
    new = quorvanta.apply_bytes(old, patch)

    # A release tree: one bundle that turns a folder tree into another.
    quorvanta.create_tree("app-1.0", "app-1.1", "update.qvt")
    quorvanta.apply_tree("installed", "update.qvt")

    # A patch applied while it downloads:
    with quorvanta.Applier("app.bin", "app.bin") as applier:
        for piece in download():
            applier.feed(piece)

Every failure raises QuorvantaError (Cancelled when a progress function
stopped the call), carrying the library's code and message. An old file
that already is the file the patch makes is no failure: apply_file then
returns True (and apply_bytes gives its bytes back).

The library is the one named by the environment variable QUORVANTA_LIBRARY
(a path), or else libquorvanta 2 as the system's loader finds it.
"""

import ctypes
import ctypes.util
import os
import sys

__all__ = [
    "Applier",
    "Cancelled",
    "QuorvantaError",
    "apply_bytes",
    "apply_file",
    "apply_tree",
    "create_file",
    "create_tree",
    "recover_tree",
    "verify_tree",
    "library_version",
    "strerror",
    "ALREADY_UP_TO_DATE",
    "PHASE_INDEX",
    "PHASE_MATCH",
    "PHASE_CHECK",
    "PHASE_APPLY",
    "PHASE_SAVE",
    "PHASE_TREE_READ",
    "PHASE_TREE_MAKE",
    "PHASE_TREE_BUILD",
]

# The major version of libquorvanta this module speaks to: the layout of
# its options and the form of its functions.
LIBRARY_MAJOR = 2

# What a call is doing when it calls a progress function (QV_PHASE_*).
PHASE_INDEX = 1
PHASE_MATCH = 2
PHASE_CHECK = 3
PHASE_APPLY = 4
PHASE_SAVE = 5
PHASE_TREE_READ = 6
PHASE_TREE_MAKE = 7
PHASE_TREE_BUILD = 8

# The library's codes (QV_ERROR_*), by number.
CODE_NAMES = {
    1: "CANT_OPEN",
    2: "CANT_READ",
    3: "CANT_WRITE",
    4: "NOT_A_PATCH",
    5: "DAMAGED",
    6: "WRONG_OLD_FILE",
    7: "TOO_BIG",
    8: "NOTHING_IN_COMMON",
    9: "INPUT_CHANGED",
    10: "OUT_OF_MEMORY",
    11: "INVALID_ARGUMENT",
    12: "INTERNAL",
    13: "CANCELLED",
}
CANCELLED = 13
# Not a failure: an apply's old file already is the file the patch makes
# (QV_ALREADY_UP_TO_DATE).
ALREADY_UP_TO_DATE = 14


class QuorvantaError(Exception):
    """A call of the library failed: `code` is its QV_ERROR_ number, `name`
    the code's name (such as "DAMAGED"), `message` the library's line."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.name = CODE_NAMES.get(code, "UNKNOWN")
        self.message = message


class Cancelled(QuorvantaError):
    """A progress function asked the call to stop; nothing was saved."""


def _library_names():
    named = os.environ.get("QUORVANTA_LIBRARY")
    if named:
        return [named]
    if sys.platform == "win32":
        names = ["libquorvanta.dll", "quorvanta.dll"]
    elif sys.platform == "darwin":
        names = ["libquorvanta.%d.dylib" % LIBRARY_MAJOR]
    else:
        names = ["libquorvanta.so.%d" % LIBRARY_MAJOR]
    found = ctypes.util.find_library("quorvanta")
    if found and found not in names:
        names.append(found)
    return names


def _load():
    failures = []
    for name in _library_names():
        try:
            return ctypes.CDLL(name)
        except OSError as error:
            failures.append("%s: %s" % (name, error))
    raise ImportError(
        "quorvanta: libquorvanta %d was not found (install it, or name it in QUORVANTA_LIBRARY): %s"
        % (LIBRARY_MAJOR, "; ".join(failures))
    )


_lib = _load()

# A library of another major version may lack the functions below, or take
# other arguments: it is refused before any is called.
if not hasattr(_lib, "qv_version_number") or _lib.qv_version_number() // 10000 != LIBRARY_MAJOR:
    _lib.qv_version.restype = ctypes.c_char_p
    raise ImportError(
        "quorvanta: the library found is libquorvanta %s; this module needs version %d"
        % (_lib.qv_version().decode(), LIBRARY_MAJOR)
    )

_PROGRESS = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_ulonglong, ctypes.c_ulonglong
)
_READ = ctypes.CFUNCTYPE(
    ctypes.c_size_t, ctypes.c_void_p, ctypes.c_ulonglong, ctypes.c_void_p, ctypes.c_size_t
)
_WRITE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


class _Options(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("checksum", ctypes.c_int),
        ("verify", ctypes.c_int),
        ("threads", ctypes.c_int),
        ("gzip", ctypes.c_int),
        ("whole_file", ctypes.c_int),
        ("progress", _PROGRESS),
        ("user", ctypes.c_void_p),
        ("xz", ctypes.c_int),
        ("best", ctypes.c_int),
        ("ignore", ctypes.POINTER(ctypes.c_char_p)),
        ("rollback", ctypes.c_int),
    ]


class _Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("message", ctypes.c_char * 1024)]


def _declare(name, result, *arguments):
    function = getattr(_lib, name)
    function.restype = result
    function.argtypes = list(arguments)
    return function


_version = _declare("qv_version", ctypes.c_char_p)
_version_number = _declare("qv_version_number", ctypes.c_uint)
_strerror = _declare("qv_strerror", ctypes.c_char_p, ctypes.c_int)
_options_init = _declare("qv_options_init_size", None, ctypes.POINTER(_Options), ctypes.c_size_t)
_create_file = _declare(
    "qv_create_file", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.POINTER(_Options), ctypes.POINTER(_Error))
_apply_file = _declare(
    "qv_apply_file", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.POINTER(_Options), ctypes.POINTER(_Error))
_apply_buffer = _declare(
    "qv_apply_buffer", ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
    ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t), ctypes.POINTER(_Options),
    ctypes.POINTER(_Error))
_free = _declare("qv_free", None, ctypes.c_void_p)
_applier_new = _declare(
    "qv_applier_new", ctypes.c_int, ctypes.POINTER(_Options), ctypes.POINTER(ctypes.c_void_p),
    ctypes.POINTER(_Error))
_applier_old_file = _declare(
    "qv_applier_old_file", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(_Error))
_applier_old_buffer = _declare(
    "qv_applier_old_buffer", ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
    ctypes.POINTER(_Error))
_applier_old_reader = _declare(
    "qv_applier_old_reader", ctypes.c_int, ctypes.c_void_p, ctypes.c_ulonglong, _READ, ctypes.c_void_p,
    ctypes.POINTER(_Error))
_applier_new_file = _declare(
    "qv_applier_new_file", ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(_Error))
_applier_new_writer = _declare(
    "qv_applier_new_writer", ctypes.c_int, ctypes.c_void_p, _WRITE, ctypes.c_void_p, ctypes.POINTER(_Error))
_applier_feed = _declare(
    "qv_applier_feed", ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(_Error))
_applier_finish = _declare("qv_applier_finish", ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Error))
_applier_free = _declare("qv_applier_free", None, ctypes.c_void_p)
_create_tree = _declare(
    "qv_create_tree", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.POINTER(_Options), ctypes.POINTER(_Error))
_apply_tree = _declare(
    "qv_apply_tree", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.POINTER(_Options), ctypes.POINTER(_Error))
_verify_tree = _declare(
    "qv_verify_tree", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_Options),
    ctypes.POINTER(_Error))
_recover_tree = _declare(
    "qv_recover_tree", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
    ctypes.POINTER(_Options), ctypes.POINTER(_Error))


def library_version():
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _version().decode()


def strerror(code):
    """The library's fixed text for a code."""
    return _strerror(code).decode()


def _path(path):
    """A path as the library takes it: bytes, in the file system's encoding."""
    return os.fsencode(path)


class _Call:
    """What one call of the library needs beside its arguments: its options,
    the callbacks that must live as long as it does, and the first exception
    one of them raised, which the call raises in place of its own error."""

    def __init__(self, progress=None, **fields):
        self.options = _Options()
        _options_init(ctypes.byref(self.options), ctypes.sizeof(self.options))
        for name, value in fields.items():
            setattr(self.options, name, int(value))
        self.raised = None
        self.keep = []
        if progress is not None:
            def tell(_user, phase, done, total):
                if self.raised is not None:
                    return 1
                try:
                    return 1 if progress(phase, done, total) else 0
                except BaseException as error:  # raised again once the call returns
                    self.raised = error
                    return 1

            self.options.progress = self.callback(_PROGRESS, tell)

    def callback(self, kind, function):
        made = kind(function)
        self.keep.append(made)
        return made

    def check(self, code, error):
        """Raises what the call ended with, if it failed."""
        if self.raised is not None:
            raised, self.raised = self.raised, None
            raise raised
        if code != 0 and code != ALREADY_UP_TO_DATE:
            message = error.message.decode("utf-8", "replace")
            raise (Cancelled if code == CANCELLED else QuorvantaError)(code, message)


def create_file(old_path, new_path, patch_path, *, checksum=True, verify=True, threads=0, gzip=False,
                whole_file=False, xz=False, best=False, progress=None):
    """Writes to `patch_path` the patch that rebuilds the file at `new_path`
    from the one at `old_path`: `best` for the smallest, from a slower
    search, stored as xz with `xz`. `progress(phase, done, total)` is called
    as the work goes on; a true answer stops it (Cancelled), as does an
    exception it raises (which is raised again here)."""
    call = _Call(progress, checksum=checksum, verify=verify, threads=threads, gzip=gzip, whole_file=whole_file,
                 xz=xz, best=best)
    error = _Error()
    code = _create_file(_path(old_path), _path(new_path), _path(patch_path), ctypes.byref(call.options),
                        ctypes.byref(error))
    call.check(code, error)


def apply_file(old_path, patch_path, new_path, *, progress=None):
    """Rebuilds into `new_path` (which may be `old_path`) the file the patch
    at `patch_path` makes from the one at `old_path`. Returns True when the
    file at `old_path` already was that file (updated before): it is then
    left as it is, or copied to `new_path`; False otherwise."""
    call = _Call(progress)
    error = _Error()
    code = _apply_file(_path(old_path), _path(patch_path), _path(new_path), ctypes.byref(call.options),
                       ctypes.byref(error))
    call.check(code, error)
    return code == ALREADY_UP_TO_DATE


def _optional_path(path):
    """A path that may be left out (None) as the library takes it."""
    return None if path is None else _path(path)


def create_tree(old_dir, new_dir, bundle_path, *, threads=0, ignore=(), progress=None):
    """Writes to `bundle_path` the bundle that turns the tree at `old_dir`
    into the tree at `new_dir`, replacing a file there. `ignore` holds
    patterns of names left out of both trees (as `quorvanta create-tree
    --ignore` takes them). Progress: PHASE_TREE_READ, PHASE_TREE_MAKE, then
    PHASE_SAVE."""
    call = _Call(progress, threads=threads)
    patterns = [os.fsencode(pattern) for pattern in ignore]
    if patterns:
        listed = (ctypes.c_char_p * (len(patterns) + 1))(*patterns, None)
        call.keep.append(listed)
        call.options.ignore = listed
    error = _Error()
    code = _create_tree(_path(old_dir), _path(new_dir), _path(bundle_path), ctypes.byref(call.options),
                        ctypes.byref(error))
    call.check(code, error)


def apply_tree(tree_dir, bundle_path, *, to_dir=None, threads=0, progress=None):
    """Turns the tree at `tree_dir` into the bundle's new tree, all or
    nothing, also across a crash (a tree that already is the new tree is
    left as it is); with `to_dir`, `tree_dir` is left alone and the new tree
    is built as the new folder `to_dir`. Progress: PHASE_TREE_BUILD, whose
    end is the last chance to stop."""
    call = _Call(progress, threads=threads)
    error = _Error()
    code = _apply_tree(_path(tree_dir), _path(bundle_path), _optional_path(to_dir), ctypes.byref(call.options),
                       ctypes.byref(error))
    call.check(code, error)


def verify_tree(tree_dir, bundle_path, *, threads=0, progress=None):
    """Every check of apply_tree, each new file rebuilt in memory and
    checked; nothing is written. A failure raises QuorvantaError."""
    call = _Call(progress, threads=threads)
    error = _Error()
    code = _verify_tree(_path(tree_dir), _path(bundle_path), ctypes.byref(call.options), ctypes.byref(error))
    call.check(code, error)


def recover_tree(tree_dir, bundle_path=None, *, to_dir=None, rollback=False, threads=0, progress=None):
    """Ends an update of `tree_dir` (or of the new tree being built as
    `to_dir`) that was cut short: forward to the new tree from the same
    bundle, or with `rollback` back to the old tree (no bundle needed)."""
    call = _Call(progress, threads=threads, rollback=rollback)
    error = _Error()
    code = _recover_tree(_path(tree_dir), _optional_path(bundle_path), _optional_path(to_dir),
                         ctypes.byref(call.options), ctypes.byref(error))
    call.check(code, error)


def _buffer(data):
    """A pointer to bytes-like `data` and its length, and what must stay
    alive while the pointer is used. Bytes and writable buffers are not
    copied; other read-only buffers are."""
    if isinstance(data, bytes):
        return ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), len(data), data
    view = memoryview(data).cast("B")
    if len(view) == 0:
        return ctypes.c_void_p(), 0, None
    if view.readonly:
        held = bytes(view)
        return ctypes.cast(ctypes.c_char_p(held), ctypes.c_void_p), len(held), held
    held = (ctypes.c_char * len(view)).from_buffer(view)
    return ctypes.cast(held, ctypes.c_void_p), len(view), (held, view)


def apply_bytes(old, patch, *, progress=None):
    """The new file, as bytes, that `patch` rebuilds from the bytes `old`."""
    call = _Call(progress)
    old_pointer, old_size, old_held = _buffer(old)
    patch_pointer, patch_size, patch_held = _buffer(patch)
    data = ctypes.c_void_p()
    size = ctypes.c_size_t()
    error = _Error()
    code = _apply_buffer(old_pointer, old_size, patch_pointer, patch_size, ctypes.byref(data), ctypes.byref(size),
                         ctypes.byref(call.options), ctypes.byref(error))
    try:
        call.check(code, error)
        return ctypes.string_at(data, size.value)
    finally:
        _free(data)
        del old_held, patch_held


class Applier:
    """Applies a patch fed to it in pieces, as it arrives.

    `old` is the old file: a path (str or os.PathLike), bytes-like data
    (kept by reference while the applier lives), or a binary file object
    that can seek. `new` is where the new file goes: a path (saved only once
    the patch has been checked to its end; it may be the old file's path), a
    function or a binary file object with `write`, which gets the new
    file's bytes as they are rebuilt (they are the new file only once
    `finish` returns), or None to have `finish` return the new file as
    bytes.

    Use it as a context manager: leaving the block normally finishes the
    apply (unless `finish` was called); leaving it with an exception
    discards the new file. Any failure raises QuorvantaError, and every
    later call raises the same again.
    """

    def __init__(self, old, new=None, *, progress=None):
        self._call = _Call(progress)
        self._held = []
        self._collected = None
        self._finished = False
        self._handle = ctypes.c_void_p()
        error = _Error()
        self._call.check(_applier_new(ctypes.byref(self._call.options), ctypes.byref(self._handle),
                                      ctypes.byref(error)), error)
        try:
            self._give_old(old)
            self._give_new(new)
        except BaseException:
            self.close()
            raise

    def _run(self, function, *arguments):
        if self._handle is None:
            raise ValueError("quorvanta.Applier: closed")
        error = _Error()
        self._call.check(function(self._handle, *arguments, ctypes.byref(error)), error)

    def _give_old(self, old):
        if isinstance(old, (str, os.PathLike)):
            self._run(_applier_old_file, _path(old))
        elif isinstance(old, (bytes, bytearray, memoryview)):
            pointer, size, held = _buffer(old)
            self._held.append(held)
            self._run(_applier_old_buffer, pointer, size)
        elif hasattr(old, "seek") and (hasattr(old, "readinto") or hasattr(old, "read")):
            size = old.seek(0, os.SEEK_END)

            def read(_user, offset, buffer, length):
                try:
                    old.seek(offset)
                    data = old.read(length)
                    ctypes.memmove(buffer, data, len(data))
                    return len(data)
                except BaseException as error:
                    self._call.raised = self._call.raised or error
                    return 0

            self._run(_applier_old_reader, size, self._call.callback(_READ, read), None)
        else:
            raise TypeError("quorvanta.Applier: the old file is a path, bytes or a binary file object that can seek")

    def _give_new(self, new):
        if new is None:
            self._collected = bytearray()
            write = self._collected.extend
        elif isinstance(new, (str, os.PathLike)):
            self._run(_applier_new_file, _path(new))
            return
        elif callable(new):
            write = new
        elif hasattr(new, "write"):
            write = new.write
        else:
            raise TypeError("quorvanta.Applier: the new file is a path, a function, a file object or None")

        def take(_user, data, length):
            try:
                write(ctypes.string_at(data, length))
                return 0
            except BaseException as error:
                self._call.raised = self._call.raised or error
                return 1

        self._run(_applier_new_writer, self._call.callback(_WRITE, take), None)

    def feed(self, data):
        """The next bytes of the patch, as it is stored (plain, gzip or xz)."""
        pointer, size, held = _buffer(data)
        try:
            self._run(_applier_feed, pointer, size)
        finally:
            del held

    def finish(self):
        """The patch has ended: checks it to its end and saves the new file.
        Returns the new file as bytes when `new` was None, else None."""
        self._run(_applier_finish)
        self._finished = True
        if self._collected is not None:
            return bytes(self._collected)
        return None

    def close(self):
        """Releases the applier; a new file not saved is discarded."""
        if self._handle is not None:
            _applier_free(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            if kind is None and not self._finished:
                self.finish()
        finally:
            self.close()
        return False

    def __del__(self):
        self.close()
