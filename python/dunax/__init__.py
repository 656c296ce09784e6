"""A Python client of dunax device servers, over the shared library.

    import dunax
    with dunax.Client() as c:
        for v in c.get("REACTOR3", ["FIC101.PV:REAL", "BATCH.COUNT:LONG"]):
            print(v.name, v.value, v.status.text, v.time.isoformat())
        c.put("REACTOR3", {"FIC101.SP:REAL": 42.5})
        with c.monitor("REACTOR3", ["FIC101.PV:REAL"], count=5) as updates:
            for update in updates:
                print([(v.name, v.value) for v in update])
        c.history("REACTOR3", "FIC101.PV:REAL", time.time() - 600)

The library is loaded with ctypes from $DUNAX_LIBRARY when that is set,
else from a build tree beside this package (build/libdunax.so), else as
"libdunax.so.17" from the system's library path. The library reads its
settings (DUNAXDEF, DUNAX_SERVICES_FILE, ...) from the environment of the
process, as every other program of the installation does.
"""

import ctypes
import datetime
import os
import struct
import threading
import time
import weakref
from collections import namedtuple

__all__ = ["Client", "DunaxError", "Monitor", "TagStatus", "Value", "load_library"]

NAME_LEN = 32
ERRBLK_ENTRIES = 10

_TYPES = {"REAL": (1, 4), "SHORT": (2, 2), "ASCII": (3, 32), "LONG": (4, 4),
          "DOUBLE": (5, 8), "TIME": (6, 8)}
_TYPE_STRUCT = 7
_ACCESS_SYNC = 0
_TT_UNS = 11
_DEADBAND_ABS = 1
_READ_NOTHING = 4418          # READ: nothing arrived within its wait
_ADDRESS_SIZE = 64
_HEADER_MSGSRC = 156          # offset of the message source in a message header
_ACK_MESSAGE_SIZE = 292 + 12  # a header and one template item
_DEVICE_ENTRY_SIZE = 480
_ENTRY_DLGP = 96              # offset of the device server's address in a device entry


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


class _Deadband(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("value", ctypes.c_float)]


assert ctypes.sizeof(_Deadband) == 8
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
            V, I32, U32, S = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint32, ctypes.c_char_p
            optional = {
                "DUNAX_CLIENT_PUT": [I32, I32, I32, V, S, I32, I32, U32, S, V, P(_TemplateItem), V,
                                     P(I32), P(P(_TagStatus)), P(P(_Timestamp)), P(_ErrBlk)],
                "DUNAX_CLIENT_DECLARE": [I32, I32, I32, V, V, S, I32, I32, I32, U32, S, V,
                                         P(_TemplateItem), V, P(P(_TagStatus)), P(_ErrBlk)],
                "DUNAX_CLIENT_READ": [I32, P(I32), P(S), P(I32), P(I32), P(I32), P(I32), P(V),
                                      P(P(I32)), P(P(_TemplateItem)), P(V), P(P(_TagStatus)),
                                      P(P(_Timestamp)), P(P(I32)), P(V), P(_ErrBlk)],
                "DUNAX_CLIENT_ACKMSG": [V, P(_ErrBlk)],
                "DUNAX_CLIENT_CANCEL": [I32, I32, I32, V, S, I32, I32, U32, S, V,
                                        P(P(_TagStatus)), P(_ErrBlk)],
                "DUNAX_CLIENT_GETHIST": [I32, I32, I32, V, S, I32, U32, S, V, P(_TemplateItem),
                                         P(I32), P(_Timestamp), P(_Timestamp), P(V),
                                         P(P(_TagStatus)), P(P(_Timestamp)), P(_ErrBlk)],
                "DUNAX_CLIENT_CONNECT": [S, P(_ErrBlk)],
                "DUNAX_CLIENT_GET_DEVCON": [S, V, P(_ErrBlk)],
            }
            for name, args in optional.items():
                if hasattr(lib, name):
                    f = getattr(lib, name)
                    f.argtypes = args
                    f.restype = V if name == "DUNAX_CLIENT_GET_DEVCON" else None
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


def _tag_list(tags, type):
    """(parsed, names, template) of a request: parsed is [(name, (type name,
    (code, length)))], names the equal-width name block."""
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
    return parsed, names, tpl


def _type_name(code, length):
    if code == 3:
        return "ASCII:%d" % length
    for name, (c, _) in _TYPES.items():
        if c == code:
            return name
    return "TYPE%d" % code


def _type_of(value):
    if isinstance(value, bool):
        raise ValueError("a bool is no tag value; give an int")
    if isinstance(value, int):
        return "LONG"
    if isinstance(value, float):
        return "DOUBLE"
    if isinstance(value, str):
        return "ASCII"
    if isinstance(value, datetime.datetime):
        return "TIME"
    raise ValueError("no data type for a %s; name one as TAG:TYPE" % value.__class__.__name__)


def _decode(code, raw):
    if code == 1:
        return ctypes.c_float.from_buffer_copy(raw).value
    if code == 5:
        return ctypes.c_double.from_buffer_copy(raw).value
    if code == 4:
        return ctypes.c_int32.from_buffer_copy(raw).value
    if code == 2:
        return ctypes.c_int16.from_buffer_copy(raw).value
    if code == 6:
        return _time(_Timestamp.from_buffer_copy(raw))
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def _encode(code, length, value, name):
    try:
        if code in (1, 5):
            if isinstance(value, (bool, str)) or not isinstance(value, (int, float)):
                raise TypeError
            return struct.pack("<f" if code == 1 else "<d", float(value))
        if code in (2, 4):
            if isinstance(value, bool) or not isinstance(value, int):
                raise TypeError
            return struct.pack("<h" if code == 2 else "<i", value)
        if code == 6:
            return bytes(_stamp(value))
        if not isinstance(value, str):
            raise TypeError
        raw = value.encode("utf-8")
        if len(raw) >= length:
            raise ValueError("%s: the text has %d bytes, ASCII:%d holds %d"
                             % (name, len(raw), length, length - 1))
        return raw.ljust(length, b"\0")
    except (TypeError, struct.error, OverflowError):
        raise ValueError("%s: %r is not a value of type %s" % (name, value, _type_name(code, length)))


def _stamp(when):
    """A _Timestamp of a datetime (naive: local time) or of seconds since 1970."""
    if isinstance(when, datetime.datetime):
        secs = when.timestamp()
    elif isinstance(when, (int, float)) and not isinstance(when, bool):
        secs = float(when)
    else:
        raise ValueError("a time is a datetime or seconds since 1970: %r" % (when,))
    if not 0 <= secs < 2 ** 32:
        raise ValueError("time out of range: %r" % (when,))
    whole = int(secs)
    return _Timestamp(min(int(round((secs - whole) * 1000)), 999), whole)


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
        self._monitor = None
        Client._active = self

    def close(self):
        if getattr(self, "_open", False):
            running = self._monitor() if self._monitor is not None else None
            if running is not None:
                try:
                    running.close()
                except DunaxError:
                    pass
                self._monitor = None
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
        self._check_open()
        parsed, names, tpl = _tag_list(tags, type)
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
            v = _decode(code, ctypes.string_at(values.value + offset, length))
            offset += length
            out.append(Value(name, tname, v, self._status(statuses[i]), _time(stamps[i])))
        return out

    def _check_open(self):
        if not self._open:
            raise RuntimeError("the client is closed")

    def _needs(self, export, what):
        if not hasattr(self._lib, export):
            raise NotImplementedError("%s: this library has no %s" % (what, export))

    def put(self, device, values, type=None, timeout=50, unit=0, priority=5, list_id=1):
        """Writes tag values: values maps names (each with an optional ":TYPE")
        to values. A name without a type takes `type`, else one from its value
        (float DOUBLE, int LONG, str ASCII:32, datetime TIME). Returns a list
        of Value in the order of values, each with the value written and its
        own TagStatus (a tag the device refuses has a bad one); raises
        DunaxError when the request as a whole fails."""
        self._check_open()
        self._needs("DUNAX_CLIENT_PUT", "put")
        items = list(values.items())
        if not items:
            raise ValueError("no tags")
        specs = []
        for tag, v in items:
            name, sep, ty = tag.partition(":")
            if not sep:
                ty = type or _type_of(v)
            specs.append(name + ":" + ty)
        parsed, names, tpl = _tag_list(specs, "DOUBLE")
        data = b"".join(_encode(code, length, v, name)
                        for (name, (_, (code, length))), (_, v) in zip(parsed, items))
        buf = ctypes.create_string_buffer(data, len(data))
        optypes = (ctypes.c_int32 * len(parsed))()
        statuses = ctypes.POINTER(_TagStatus)()
        stamps = ctypes.POINTER(_Timestamp)()
        blk = _ErrBlk()
        self._lib.DUNAX_CLIENT_PUT(_ACCESS_SYNC, priority, timeout, None, device.encode(), unit,
                                   list_id, len(parsed), names, None, tpl, buf, optypes,
                                   ctypes.byref(statuses), ctypes.byref(stamps), ctypes.byref(blk))
        self._raise_if_failed("put to " + device, blk)
        return [Value(name, tname, v, self._status(statuses[i]), _time(stamps[i]))
                for i, ((name, (tname, _)), (_, v)) in enumerate(zip(parsed, items))]

    def monitor(self, device, tags, type="DOUBLE", deadband=0.0, count=None, seconds=None,
                frequency=0, timeout=50, unit=0, priority=5, list_id=1):
        """Subscribes to tags and returns a Monitor: iterate it for updates,
        each a list of Value of the tags the update carries. Every update is
        acknowledged to the device server. The iteration ends after `count`
        updates or `seconds` seconds when given; the subscription is
        cancelled when the iteration ends, on close(), on leaving a with
        block or when the Monitor is collected. One Monitor per client at a
        time; a get or put while it runs may consume updates."""
        self._check_open()
        self._needs("DUNAX_CLIENT_DECLARE", "monitor")
        running = self._monitor() if self._monitor is not None else None
        if running is not None and running.active:
            raise RuntimeError("a monitor is already running on this client")
        m = Monitor(self, device, tags, type, deadband, count, seconds, frequency, timeout, unit,
                    priority, list_id)
        # Held weakly: a Monitor nobody holds is collected and so cancelled.
        self._monitor = weakref.ref(m)
        return m

    def history(self, device, tags, start, end=None, count=100, type="DOUBLE", timeout=50,
                unit=0, priority=5):
        """Stored values of tags between start and end (datetimes or seconds
        since 1970; end defaults to now), at most `count` per tag, from the
        device's history device server. Returns a list of Value, tag by tag
        in the order of tags, each tag's values in the server's order;
        raises DunaxError when the request fails."""
        self._check_open()
        self._needs("DUNAX_CLIENT_GETHIST", "history")
        if not isinstance(count, int) or count <= 0:
            raise ValueError("count must be a positive int")
        parsed, names, tpl = _tag_list(tags, type)
        n = len(parsed)
        t0 = _stamp(start)
        t1 = _stamp(end if end is not None else datetime.datetime.now(datetime.timezone.utc))
        counts = (ctypes.c_int32 * n)(*([count] * n))
        starts = (_Timestamp * n)(*([t0] * n))
        ends = (_Timestamp * n)(*([t1] * n))
        values = ctypes.c_void_p()
        statuses = ctypes.POINTER(_TagStatus)()
        stamps = ctypes.POINTER(_Timestamp)()
        blk = _ErrBlk()
        self._lib.DUNAX_CLIENT_GETHIST(_ACCESS_SYNC, priority, timeout, None, device.encode(),
                                       unit, n, names, None, tpl, counts, starts, ends,
                                       ctypes.byref(values), ctypes.byref(statuses),
                                       ctypes.byref(stamps), ctypes.byref(blk))
        self._raise_if_failed("history of " + device, blk)
        out = []
        offset = 0
        j = 0
        for p, (name, (tname, (code, length))) in enumerate(parsed):
            c = counts[p]
            if c < 0 or c > count:
                raise DunaxError("history of " + device, [], "the reply reports %d values of %s, "
                                 "%d were asked for" % (c, name, count))
            for _ in range(c):
                v = _decode(code, ctypes.string_at(values.value + offset, length))
                offset += length
                out.append(Value(name, tname, v, self._status(statuses[j]), _time(stamps[j])))
                j += 1
        return out


class Monitor:
    """Updates of a subscription; see Client.monitor."""

    _READ_TENTHS = 5  # each wait, so that count and seconds are kept to soon

    def __init__(self, client, device, tags, type, deadband, count, seconds, frequency, timeout,
                 unit, priority, list_id):
        lib = client._lib
        self._client = client
        self._lib = lib
        self.device = device
        self._unit, self._priority, self._timeout, self._list_id = unit, priority, timeout, list_id
        self._count = count
        self._until = None if seconds is None else time.monotonic() + seconds
        self.updates = 0
        self.active = False
        self._parsed, self._names, self._tpl = _tag_list(tags, type)
        self._types = {name: (tname, code, length) for name, (tname, (code, length)) in self._parsed}
        n = len(self._parsed)
        bands = (_Deadband * n)(*([_Deadband(_DEADBAND_ABS, float(deadband))] * n))
        blk = _ErrBlk()
        # READ takes messages from the registered devices only.
        lib.DUNAX_CLIENT_CONNECT(device.encode(), ctypes.byref(blk))
        client._raise_if_failed("connecting " + device, blk)
        declared = ctypes.POINTER(_TagStatus)()
        lib.DUNAX_CLIENT_DECLARE(_ACCESS_SYNC, priority, timeout, None, None, device.encode(), unit,
                                 frequency, list_id, n, self._names, None, self._tpl, bands,
                                 ctypes.byref(declared), ctypes.byref(blk))
        client._raise_if_failed("subscribing to " + device, blk)
        self.active = True
        self.declared = [client._status(declared[i]) for i in range(n)]
        # Acknowledgements go to the source of the updates: the device server.
        entry = (ctypes.c_char * _DEVICE_ENTRY_SIZE)()
        lib.DUNAX_CLIENT_GET_DEVCON(device.encode(), entry, ctypes.byref(blk))
        self._ack = (ctypes.c_char * _ACK_MESSAGE_SIZE)()
        ctypes.memmove(ctypes.addressof(self._ack) + _HEADER_MSGSRC,
                       ctypes.addressof(entry) + _ENTRY_DLGP, _ADDRESS_SIZE)

    def __iter__(self):
        return self

    def __next__(self):
        failures = 0
        while self.active:
            if self._count is not None and self.updates >= self._count:
                break
            if self._until is not None and time.monotonic() >= self._until:
                break
            update = self._read()
            if update is None:
                continue
            if isinstance(update, DunaxError):
                failures += 1
                if failures >= 3:
                    self.close()
                    raise update
                continue
            self.updates += 1
            return update
        self.close()
        raise StopIteration

    def _read(self):
        P = ctypes.POINTER
        tt, unit, list_id, ntags, freq = (ctypes.c_int32() for _ in range(5))
        dev, names = ctypes.c_char_p(), ctypes.c_void_p()
        intids, optypes = P(ctypes.c_int32)(), P(ctypes.c_int32)()
        tpl = P(_TemplateItem)()
        values, deadbands = ctypes.c_void_p(), ctypes.c_void_p()
        st, ts = P(_TagStatus)(), P(_Timestamp)()
        blk = _ErrBlk()
        r = ctypes.byref
        self._lib.DUNAX_CLIENT_READ(self._READ_TENTHS, r(tt), r(dev), r(unit), r(list_id),
                                    r(ntags), r(freq), r(names), r(intids), r(tpl), r(values),
                                    r(st), r(ts), r(optypes), r(deadbands), r(blk))
        if blk.failed():
            if blk.code[0] == _READ_NOTHING:
                return None
            return DunaxError("reading updates", blk.entries(), self._client._format_block(blk))
        if (tt.value != _TT_UNS or list_id.value != self._list_id or not values.value or not st
                or not ts or not tpl or not names.value):
            return None
        self._lib.DUNAX_CLIENT_ACKMSG(self._ack, ctypes.byref(blk))
        n = ntags.value
        width = len(ctypes.string_at(names.value)) + 1 if n > 0 else 0
        out = []
        offset = 0
        for p in range(n):
            raw_name = ctypes.string_at(names.value + p * width, width - 1)
            name = raw_name.split(b"\0", 1)[0].decode("utf-8", "replace").rstrip(" ")
            item = tpl[p + 1]
            tname, code, length = self._types.get(name, (None, item.type, item.length))
            if item.type != code or item.length != length:
                code, length = item.type, item.length
                tname = _type_name(code, length)
            v = _decode(code, ctypes.string_at(values.value + offset, length))
            offset += item.length
            out.append(Value(name, tname, v, self._client._status(st[p]), _time(ts[p])))
        return out

    def close(self):
        """Cancels the subscription (once); later iteration ends at once."""
        if not self.active:
            return
        self.active = False
        if not self._client._open:
            return
        cancelled = ctypes.POINTER(_TagStatus)()
        blk = _ErrBlk()
        self._lib.DUNAX_CLIENT_CANCEL(_ACCESS_SYNC, self._priority, self._timeout, None,
                                      self.device.encode(), self._unit, self._list_id,
                                      len(self._parsed), self._names, None,
                                      ctypes.byref(cancelled), ctypes.byref(blk))
        self._client._raise_if_failed("cancelling the subscription to " + self.device, blk)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
