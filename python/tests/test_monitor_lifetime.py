"""A subscription does not outlive the client that made it."""

import dunax


def test_closing_the_client_cancels_its_running_monitor(plant, sim_output):
    c = dunax.Client()
    try:
        m = c.monitor(plant, ["RISING:REAL"], list_id=21)
        assert next(m)
    finally:
        c.close()
    assert not m.active
    assert "CANCEL list 21, 1 tags, 1 cancelled" in sim_output() or _wait(
        lambda: "CANCEL list 21, 1 tags, 1 cancelled" in sim_output()), sim_output()
    assert list(m) == []  # nothing is read through a closed client


def _wait(predicate, tries=250):
    lib = dunax.load_library()
    for _ in range(tries):
        if predicate():
            return True
        lib.DUNAX_CLIENT_MSLEEP(20)
    return predicate()
