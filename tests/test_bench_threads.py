"""The benchmark's threads mode runs and writes its own section of the JSON document.

Nothing here looks at how fast anything is: the counts are the smoke run's, and only the shape of
what the mode reports is checked.
"""

import json
import math
import sys

import pytest

from support import loaded_bench

pytest.importorskip("cachetools")


@pytest.fixture(scope="module")
def bench():
    with loaded_bench("corvane_bench") as module:
        yield module


@pytest.fixture(scope="module")
def doc(bench, tmp_path_factory):
    path = tmp_path_factory.mktemp("bench") / "threads.json"
    assert bench.main(["--threads", "--quick", "--json", str(path)]) == 0
    return json.loads(path.read_text())


def test_threads_mode_runs_alone(doc):
    assert "threads" in doc
    for single_thread_part in ("rows", "memory_children", "targets"):
        assert single_thread_part not in doc


def test_every_workload_at_every_number_of_threads(bench, doc):
    section = doc["threads"]
    counts = list(bench.QUICK.thread_counts)
    assert section["thread_counts"] == counts
    assert [w["name"] for w in section["workloads"]] == [f"threads.{w.name}" for w in bench.THREAD_WORKLOADS]
    for w in section["workloads"]:
        rows = w["by_threads"]
        assert [r["threads"] for r in rows] == counts
        for r in rows:
            assert math.isfinite(r["calls_per_second"]) and r["calls_per_second"] > 0, w["name"]
            assert r["scaling"] == pytest.approx(r["calls_per_second"] / rows[0]["calls_per_second"])
        assert rows[0]["scaling"] == 1


def test_the_gil_state_decides_whether_the_targets_count(doc):
    section = doc["threads"]
    gil_off = not (sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True)
    assert section["counted"] == (bool(doc["environment"]["free_threaded_build"]) and gil_off)
    assert bool(section["gil"]["Py_GIL_DISABLED"]) == doc["environment"]["free_threaded_build"]
    statuses = {t["status"] for t in section["targets"]}
    assert statuses <= ({"met", "missed"} if section["counted"] else {"for scale"})
    assert section["targets"]


def test_the_shared_instance_mixes_report_throughput_and_conflicts(doc):
    rows = {r["name"]: r for r in doc["threads"]["shared"]}
    assert set(rows) == {"shared.hits", "shared.readers_writer", "shared.dataclass", "shared.dataclass_rlock"}
    for r in rows.values():
        assert math.isfinite(r["calls_per_second"]) and r["calls_per_second"] > 0
        # Requests wait for each other's holds: nothing raises, with or without a lock.
        assert r["raised_fraction"] == 0, r
        assert r.get("writes_raised_fraction", 0) == 0, r
    assert not rows["shared.hits"]["writer"]
    for name in ("shared.readers_writer", "shared.dataclass", "shared.dataclass_rlock"):
        assert rows[name]["writer"] and rows[name]["writes"] >= 1
