"""The binding against a real simulated device server."""

import datetime

import pytest

import dunax


@pytest.fixture(scope="module")
def client(plant):
    with dunax.Client() as c:
        yield c


def test_get_returns_plain_values_with_status_and_time(client, plant):
    before = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=5)
    vals = client.get(plant, ["LEVEL:REAL", "COUNT:LONG", "SMALL:SHORT", "LABEL:ASCII:16", "LEVEL"])
    assert [(v.name, v.type, v.value) for v in vals] == [
        ("LEVEL", "REAL", 12.5), ("COUNT", "LONG", 7), ("SMALL", "SHORT", -3),
        ("LABEL", "ASCII:16", "tank one"), ("LEVEL", "DOUBLE", 12.5)]
    for v in vals:
        assert v.status == dunax.TagStatus(0, 0, 0, "good")
        assert v.time.tzinfo is not None and v.time > before
    assert isinstance(vals[1].value, int) and isinstance(vals[0].value, float)


def test_a_bad_tag_has_its_status_and_text(client, plant):
    good, bad = client.get(plant, ["COUNT:LONG", "NO.SUCH.TAG"])
    assert good.status.status == 0
    assert bad.status.status != 0
    assert (bad.status.facility, bad.status.driver) == (0, 1)
    assert bad.status.text


def test_a_failing_device_tag_has_the_devices_pair_in_its_status(client, plant):
    broken, good = client.get(plant, ["BROKEN:REAL", "COUNT:LONG"])
    assert good.status.status == 0
    assert (broken.status.status, broken.status.facility, broken.status.driver) == (1, 1, 5)
    assert broken.status.text


@pytest.mark.parametrize("device, tags, identifier", [
    ("NOWHERE", ["X"], "DUNAX_CLIENT_GET_DEVICE_UNKNOWN"),
])
def test_failures_raise_with_the_block_and_its_text(client, device, tags, identifier):
    with pytest.raises(dunax.DunaxError) as e:
        client.get(device, tags)
    assert e.value.block and e.value.block[0][1] > 0
    assert all(isinstance(f, int) and isinstance(c, int) for f, c in e.value.block)
    assert e.value.text.splitlines()[0].startswith(identifier)
    assert len(e.value.text.splitlines()) == len(e.value.block)


@pytest.mark.parametrize("tags, problem", [
    (["X:QUAD"], "unknown data type"),
    (["X:ASCII:0"], "ASCII length"),
    ([":REAL"], "empty tag name"),
    ([], "no tags"),
])
def test_bad_arguments_are_refused_before_any_request(client, plant, tags, problem):
    with pytest.raises(ValueError, match=problem):
        client.get(plant, tags)


def test_one_client_at_a_time(plant, client):
    with pytest.raises(RuntimeError):
        dunax.Client()
