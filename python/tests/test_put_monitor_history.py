"""Writing, subscribing and history against the real simulated device server."""

import datetime
import gc

import pytest

import dunax

GOOD = dunax.TagStatus(0, 0, 0, "good")


@pytest.fixture(scope="module")
def client(plant):
    with dunax.Client() as c:
        yield c


def wait_for(predicate, tries=250):
    """Polls predicate (each try itself waits on the library) a bounded number of times."""
    for _ in range(tries):
        got = predicate()
        if got:
            return got
        dunax.load_library().DUNAX_CLIENT_MSLEEP(20)
    return predicate()


@pytest.mark.parametrize("values, read_back", [
    ({"SETPOINT:REAL": 42.25, "MODE:LONG": 3}, {"SETPOINT:REAL": 42.25, "MODE:LONG": 3}),
    ({"SETPOINT": 7.5, "MODE": -12}, {"SETPOINT:DOUBLE": 7.5, "MODE:LONG": -12}),  # types of the values
    ({"NOTE": "half full"}, {"NOTE:ASCII": "half full"}),
    ({"MODE:SHORT": -300}, {"MODE:LONG": -300}),
])
def test_put_writes_what_get_reads_back(client, plant, values, read_back):
    written = client.put(plant, values)
    assert [(w.name, w.value, w.status) for w in written] == [
        (k.partition(":")[0], v, GOOD) for k, v in values.items()]
    got = client.get(plant, list(read_back))
    assert [(g.name, g.value) for g in got] == [(k.partition(":")[0], v) for k, v in read_back.items()]


def test_a_refused_tag_has_its_status_and_the_others_are_written(client, plant):
    fixed, mode, missing = client.put(plant, {"COUNT:LONG": 9, "MODE:LONG": 11, "NO.SUCH.TAG:LONG": 1})
    assert (fixed.status.status, fixed.status.facility, fixed.status.driver) == (1, 0, 4)
    assert fixed.status.text
    assert mode.status == GOOD
    assert missing.status.status != 0
    count, mode_now = client.get(plant, ["COUNT:LONG", "MODE:LONG"])
    assert (count.value, mode_now.value) == (7, 11)


def test_a_failing_put_raises_with_the_block(client):
    with pytest.raises(dunax.DunaxError) as e:
        client.put("NOWHERE", {"MODE:LONG": 1})
    assert e.value.block and e.value.block[0][1] > 0
    assert e.value.text.splitlines()[0].startswith("DUNAX_CLIENT_PUT_DEVICE_UNKNOWN")


@pytest.mark.parametrize("values, problem", [
    ({}, "no tags"),
    ({"MODE:LONG": "3"}, "not a value of type LONG"),
    ({"MODE:SHORT": 40000}, "not a value of type SHORT"),
    ({"MODE:LONG": 2 ** 31}, "not a value of type LONG"),
    ({"SETPOINT:REAL": True}, "not a value of type REAL"),
    ({"MODE": True}, "bool"),
    ({"MODE": [1]}, "no data type"),
    ({"NOTE:ASCII:4": "four"}, "ASCII:4 holds 3"),
    ({"NOTE:TIME": -1}, "time out of range"),
])
def test_bad_values_are_refused_before_any_request(client, plant, values, problem):
    with pytest.raises(ValueError, match=problem):
        client.put(plant, values)


def test_monitor_yields_acknowledged_updates_and_cancels_at_the_end(client, plant, sim_output):
    with client.monitor(plant, ["RISING:REAL", "COUNT:LONG"], count=3, list_id=5) as m:
        updates = list(m)
    assert len(updates) == 3
    for u in updates:
        assert {v.name for v in u} <= {"RISING", "COUNT"} and u
        for v in u:
            assert v.status == GOOD and v.time.tzinfo is not None
            assert v.type == {"RISING": "REAL", "COUNT": "LONG"}[v.name]
    assert [v.value for v in updates[0] if v.name == "COUNT"] == [7]
    assert wait_for(lambda: "CANCEL list 5, 2 tags, 2 cancelled" in sim_output()), sim_output()
    assert "ACK from" in sim_output()
    assert list(m) == []  # a finished monitor stays finished


def test_a_monitor_dropped_early_is_cancelled(client, plant, sim_output):
    m = client.monitor(plant, ["RISING:REAL"], list_id=6)
    assert next(m)[0].name == "RISING"
    del m
    gc.collect()
    assert wait_for(lambda: "CANCEL list 6, 1 tags, 1 cancelled" in sim_output()), sim_output()
    # The client takes a new monitor once the old one is gone.
    with client.monitor(plant, ["COUNT:LONG"], count=1, list_id=7) as again:
        assert [[v.value for v in u] for u in again] == [[7]]


def test_a_monitor_ends_after_its_seconds_and_one_runs_at_a_time(client, plant):
    with client.monitor(plant, ["COUNT:LONG"], seconds=0.5, list_id=8) as m:
        with pytest.raises(RuntimeError, match="already running"):
            client.monitor(plant, ["COUNT:LONG"], list_id=9)
        first = next(m)  # a subscription sends the current value at once
        assert [v.value for v in first] == [7]
        rest = list(m)  # a constant sends nothing more; the iteration ends by its time
    assert all(all(v.value == 7 for v in u) for u in rest)


def test_a_monitor_of_an_unknown_device_raises(client):
    with pytest.raises(dunax.DunaxError):
        client.monitor("NOWHERE", ["X"], count=1)


def test_history_returns_stored_values_with_statuses_and_times(client):
    start = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=60)
    got = wait_for(lambda: (lambda v: v if len(v) == 8 else None)(
        client.history("HPLANT", ["RISING:REAL", "COUNT:LONG"], start, count=4)))
    assert got, "the history ring did not fill"
    assert [v.name for v in got] == ["RISING"] * 4 + ["COUNT"] * 4
    assert [v.value for v in got[4:]] == [7] * 4
    end = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=1)
    for v in got:
        assert v.status == GOOD
        assert start <= v.time <= end
    rising = got[:4]
    assert sorted(v.time for v in rising) == [v.time for v in rising] or \
        sorted(v.time for v in rising) == [v.time for v in rising][::-1]


def test_history_of_a_range_before_the_ring_is_empty(client):
    then = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)
    assert client.history("HPLANT", "COUNT:LONG", then, then + datetime.timedelta(hours=1)) == []


@pytest.mark.parametrize("device, tags, kw, error", [
    ("PLANT", "COUNT:LONG", {}, dunax.DunaxError),   # no history device server configured
    ("NOWHERE", "COUNT:LONG", {}, dunax.DunaxError),
    ("HPLANT", "COUNT:LONG", {"count": 0}, ValueError),
    ("HPLANT", [], {}, ValueError),
])
def test_history_failures(client, device, tags, kw, error):
    with pytest.raises(error):
        client.history(device, tags, 0, 60, **kw)
