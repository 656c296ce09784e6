"""A Python client of dunax device servers, over the shared library.

    import dunax
    with dunax.Client() as c:
        for v in c.get("REACTOR3", ["FIC101.PV:REAL", "BATCH.COUNT:LONG"]):
            print(v.name, v.value, v.status.text, v.time.isoformat())

The library is loaded with ctypes from $DUNAX_LIBRARY when that is set,
else from a build tree beside this package (build/libdunax.so), else as
"libdunax.so.17" from the system's library path. The library reads its
settings (DUNAXDEF, DUNAX_SERVICES_FILE, ...) from the environment of the
process, as every other program of the installation does.
"""

import ctypes
import datetime
import os
import threading
from collections import namedtuple

__all__ = ["Client", "DunaxError", "TagStatus", "Value", "load_library"]

NAME_LEN = 32
ERRBLK_ENTRIES = 10

_TYPES = {"REAL": (1, 4), "SHORT": (2, 2), "ASCII": (3, 32), "LONG": (4, 4),
          "DOUBLE": (5, 8), "TIME": (6, 8)}
_TYPE_STRUCT = 7
_ACCESS_SYNC = 0


class _ErrBlk(ctypes.Structure):
    _fields_ = [("facility", ctypes.c_int32 * ERRBLK_ENTRIES),
                ("code", ctypes.c_int32 * ERRBLK_ENTRIES)]

    def entries(self):
        out = []
        for i in range(ERRBLK_ENTRIES):
            if self.code[i] == -1:
                break
            out.append((self.facility[i], self.code[i]))
        return out

    def failed(self):
        return self.code[0] > 0


class _TagStatus(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int32), ("facility", ctypes.c_int32),
                ("driver", ctypes.c_int32)]


class _Timestamp(ctypes.Structure):
    _fields_ = [("milliseconds", ctypes.c_uint32), ("seconds", ctypes.c_uint32)]


class _TemplateItem(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int16), ("dtype", ctypes.c_int16),
                ("length", ctypes.c_int32), ("count", ctypes.c_int32)]


assert ctypes.sizeof(_ErrBlk) == 80 and ctypes.sizeof(_TagStatus) == 12
assert ctypes.sizeof(_Timestamp) == 8 and ctypes.sizeof(_TemplateItem) == 12

TagStatus = namedtuple("TagStatus", "status facility driver text")
TagStatus.__doc__ = "A tag's outcome: status 0 is good; text tells the rest."
Value = namedtuple("Value", "name type value status time")
Value.__doc__ = ("One tag of a reply: its name, data type, value (float, int, str or "
                 "datetime), TagStatus and time (an aware datetime).")


class DunaxError(Exception):
    """A request failed. `block` is the status block as (facility, code) pairs,
    newest first; `text` is its formatted text, one line per entry."""

    def __init__(self, what, block, text):
        self.what = what
        self.block = block
        self.text = text
        super().__init__("%s failed:\n%s" % (what, text))


_lib = None
_lib_lock = threading.Lock()


def _default_library():
    env = os.environ.get("DUNAX_LIBRARY")
    if env:
        return env
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, "..", "..", "build", "libdunax.so")
    if os.path.exists(built):
        return os.path.normpath(built)
    return "libdunax.so.17"


def load_library(path=None):
    """Loads (once) and returns the library as a ctypes.CDLL."""
    global _lib
    with _lib_lock:
        if _lib is None:
            lib = ctypes.CDLL(path or _default_library())
            P = ctypes.POINTER
            lib.DUNAX_CLIENT_INIT.argtypes = [ctypes.c_char_p, P(_ErrBlk)]
            lib.DUNAX_CLIENT_INIT.restype = None
            lib.DUNAX_CLIENT_EXIT.argtypes = [P(_ErrBlk)]
            lib.DUNAX_CLIENT_EXIT.restype = None
            lib.DUNAX_CLIENT_DISCONNECT_TIME.argtypes = [ctypes.c_uint32]
            lib.DUNAX_CLIENT_DISCONNECT_TIME.restype = ctypes.c_uint32
            lib.DUNAX_CLIENT_FMTBLK.argtypes = [ctypes.c_char_p, P(_ErrBlk),
                                                P(ctypes.c_char_p), P(_ErrBlk)]
            lib.DUNAX_CLIENT_FMTBLK.restype = ctypes.c_char_p
            lib.DUNAX_CLIENT_FMTSTS.argtypes = [ctypes.c_char_p, ctypes.c_int32, P(_TagStatus),
                                                P(ctypes.c_char_p), P(_ErrBlk)]
            lib.DUNAX_CLIENT_FMTSTS.restype = ctypes.c_char_p
            lib.DUNAX_CLIENT_GET.argtypes = [
                ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p,
                ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p,
                ctypes.c_void_p, P(_TemplateItem), P(ctypes.c_void_p), P(P(_TagStatus)),
                P(P(_Timestamp)), P(_ErrBlk)]
            lib.DUNAX_CLIENT_GET.restype = None
            _lib = lib
        return _lib


def _text(raw):
    return (raw or b"").decode("utf-8", "replace").strip("\r\n")


def _parse_type(text):
    u = text.upper()
    if u.startswith("ASCII:"):
        n = u[6:]
        if not n.isdigit() or not 1 <= int(n) <= 4096:
            raise ValueError("ASCII length must be 1 to 4096: %r" % text)
        return u, (3, int(n))
    if u not in _TYPES:
        raise ValueError("unknown data type %r (REAL, DOUBLE, LONG, SHORT, TIME, ASCII[:N])" % text)
    return (u if u != "ASCII" else "ASCII:32"), _TYPES[u]


def _time(ts):
    return datetime.datetime.fromtimestamp(ts.seconds + ts.milliseconds / 1000.0,
                                           tz=datetime.timezone.utc)


class Client:
    """One client of the library per process at a time (the library keeps its
    state per process). Use as a context manager or call close()."""

    _active = None

    def __init__(self, name=None, library=None):
        self._lib = load_library(library)
        if Client._active is not None:
            raise RuntimeError("a dunax.Client is already open in this process")
        name = name or "PY_%d" % os.getpid()
        if not 0 < len(name) < NAME_LEN:
            raise ValueError("the application name has 1 to 31 characters")
        blk = _ErrBlk()
        self._lib.DUNAX_CLIENT_INIT(name.encode(), ctypes.byref(blk))
        self._raise_if_failed("starting the library", blk)
        # Nothing is left in flight when a short program ends.
        self._lib.DUNAX_CLIENT_DISCONNECT_TIME(0)
        self._open = True
        Client._active = self

    def close(self):
        if getattr(self, "_open", False):
            blk = _ErrBlk()
            self._lib.DUNAX_CLIENT_EXIT(ctypes.byref(blk))
            self._open = False
            Client._active = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def _format_block(self, blk):
        out = ctypes.c_char_p()
        st = _ErrBlk()
        return _text(self._lib.DUNAX_CLIENT_FMTBLK(b"python", ctypes.byref(blk), ctypes.byref(out),
                                                   ctypes.byref(st)))

    def _raise_if_failed(self, what, blk):
        if blk.failed():
            raise DunaxError(what, blk.entries(), self._format_block(blk))

    def _status(self, st):
        if st.status == 0:
            return TagStatus(0, st.facility, st.driver, "good")
        out = ctypes.c_char_p()
        blk = _ErrBlk()
        one = _TagStatus(st.status, st.facility, st.driver)
        text = _text(self._lib.DUNAX_CLIENT_FMTSTS(b"python", 1, ctypes.byref(one),
                                                   ctypes.byref(out), ctypes.byref(blk)))
        return TagStatus(st.status, st.facility, st.driver, text)

    def get(self, device, tags, type="DOUBLE", timeout=50, unit=0, priority=5, list_id=1):
        """Reads the current values of tags of a logical device.

        tags: names, each with an optional ":TYPE" (REAL, DOUBLE, LONG, SHORT,
        TIME, ASCII or ASCII:N); the others take `type`. timeout is in tenths
        of a second (0: no limit). Returns a list of Value in the order of
        tags; raises DunaxError when the request fails."""
        if not self._open:
            raise RuntimeError("the client is closed")
        if isinstance(tags, str):
            tags = [tags]
        default = _parse_type(type)
        parsed = []
        for t in tags:
            name, sep, ty = t.partition(":")
            if not name:
                raise ValueError("empty tag name")
            parsed.append((name, _parse_type(ty) if sep else default))
        if not parsed:
            raise ValueError("no tags")
        longest = max(len(n.encode()) for n, _ in parsed)
        names = b"".join(n.encode().ljust(longest, b" ") + b"\0" for n, _ in parsed)
        tpl = (_TemplateItem * (len(parsed) + 1))()
        tpl[0] = _TemplateItem(_TYPE_STRUCT, 0, len(parsed), 1)
        for i, (_, (_, (code, length))) in enumerate(parsed):
            tpl[i + 1] = _TemplateItem(code, 0, length, 1)
        values = ctypes.c_void_p()
        statuses = ctypes.POINTER(_TagStatus)()
        stamps = ctypes.POINTER(_Timestamp)()
        blk = _ErrBlk()
        self._lib.DUNAX_CLIENT_GET(_ACCESS_SYNC, priority, timeout, None, device.encode(), unit, 0,
                                   list_id, len(parsed), names, None, tpl, ctypes.byref(values),
                                   ctypes.byref(statuses), ctypes.byref(stamps), ctypes.byref(blk))
        self._raise_if_failed("get from " + device, blk)
        out = []
        offset = 0
        for i, (name, (tname, (code, length))) in enumerate(parsed):
            raw = ctypes.string_at(values.value + offset, length)
            offset += length
            if code == 1:
                v = ctypes.c_float.from_buffer_copy(raw).value
            elif code == 5:
                v = ctypes.c_double.from_buffer_copy(raw).value
            elif code == 4:
                v = ctypes.c_int32.from_buffer_copy(raw).value
            elif code == 2:
                v = ctypes.c_int16.from_buffer_copy(raw).value
            elif code == 6:
                v = _time(_Timestamp.from_buffer_copy(raw))
            else:
                v = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
            out.append(Value(name, tname, v, self._status(statuses[i]), _time(stamps[i])))
        return out

    def _needs(self, export, what):
        if not hasattr(self._lib, export):
            raise NotImplementedError("%s: this library has no %s" % (what, export))
        raise NotImplementedError("%s is not in this binding yet" % what)

    def put(self, device, values, **kw):
        """Writes tag values (needs a library with DUNAX_CLIENT_PUT)."""
        self._needs("DUNAX_CLIENT_PUT", "put")

    def monitor(self, device, tags, **kw):
        """An iterator of updates (needs a library with DUNAX_CLIENT_DECLARE)."""
        self._needs("DUNAX_CLIENT_DECLARE", "monitor")

    def history(self, device, tags, start, end, **kw):
        """Stored values of a time range (needs a library with DUNAX_CLIENT_GETHIST)."""
        self._needs("DUNAX_CLIENT_GETHIST", "history")
