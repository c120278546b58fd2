"""The benchmark times its rows in interleaved rounds and reports the minimum over them.

Nothing here looks at how fast anything is: a virtual clock stands in for the real one where the
order and the arithmetic are checked, and the quick run is checked only for the shape of what it
reports.
"""

import dataclasses
import json
import sys

import pytest

from support import loaded_bench

pytest.importorskip("cachetools")

# Every row that enters a target's ratio, the memory rows aside.
RATIO_ROWS = {
    "plain.base", "plain.area", "plain.area_kw", "memo.base", "memo.area", "memo.area_kw",
    "lru.base", "lru.area", "lru.area_kw", "cache.base", "cachetools.base", "cachetools.area",
    "cachetools.area_kw", "cachetools_cache.area",
    "corvane.base", "corvane.area", "corvane.area_kw", "corvane.area_wrapped", "corvane.area_tagged",
    "corvane.miss", "memo.miss", "lru.miss",
    "corvane.update_chain", "corvane.update_fanout", "corvane.clear_cache", "corvane.clear_cache_empty",
    "corvane.cached_values", "corvane.dependency_graph", "corvane.validation_state",
}
MEMORY_ROWS = {"memory.corvane", "memory.lru_cache", "memory.dict_memo", "memory.sweep.swept", "memory.sweep.fresh",
               "memory.sweep.unused"}


@pytest.fixture(scope="module")
def bench():
    with loaded_bench("corvane_bench_rounds") as module:
        yield module


@pytest.fixture(scope="module")
def doc(bench, tmp_path_factory):
    path = tmp_path_factory.mktemp("bench") / "quick.json"
    assert bench.main(["--quick", "--json", str(path)]) == 0
    return json.loads(path.read_text())


class VirtualClock:
    """Time advances only when a statement says so; every step is logged."""

    def __init__(self, costs):
        self.now = 0.0
        self.log = []
        self.costs = costs  # name -> seconds per execution, one entry per round
        self.done = {name: 0 for name in costs}

    def __call__(self):
        return self.now

    def tick(self, name, per_round_executions):
        rnd = self.done[name] // per_round_executions
        self.done[name] += 1
        self.log.append(name)
        self.now += self.costs[name][rnd]

    def setup(self, name):
        self.log.append(f"setup {name}")
        self.now += 1000.0  # never part of a timed run


def test_every_workload_once_per_round_in_round_robin_order(bench):
    costs = {"a": [3.0, 1.0, 2.0], "b": [5.0, 6.0, 4.0], "c": [2.0, 2.0, 7.0]}
    clock = VirtualClock(costs)
    env = {"_clock": clock}
    runs = [
        bench.Run("a", "a", "_clock.tick('a', 2)", setup="_clock.setup('a')", env=env, number=2),
        bench.Run("b", "b", "_clock.tick('b', 2)", setup="_clock.setup('b')", env=env, repeat=2),
        bench.Run("c", "c", "_clock.tick('c', 1)", setup="_clock.setup('c')", env=env, ops=4),
    ]
    finished = []
    per_round = bench.measure(runs, 3, clock=clock, progress=finished.append)

    one_round = ["setup a", "a", "a", "setup b", "b", "setup b", "b", "setup c", "c"]
    assert clock.log == one_round * 3
    assert finished == [1, 2, 3]
    # ns per operation of each round: the round's timed seconds over its iterations; setups excluded.
    assert per_round["a"] == pytest.approx([3e9, 1e9, 2e9])
    assert per_round["b"] == pytest.approx([5e9, 6e9, 4e9])
    assert per_round["c"] == pytest.approx([0.5e9, 0.5e9, 1.75e9])


def test_the_row_is_the_minimum_of_its_rounds(bench):
    clock = VirtualClock({"x": [4.0, 2.0, 3.0], "y": [1.0, 5.0, 0.5]})
    env = {"_clock": clock}
    runs = [bench.Run(n, f"row {n}", f"_clock.tick({n!r}, 1)", env=env, section="s", extra={"n": 1})
            for n in ("x", "y")]
    res = bench.Results()
    res.add_measured(runs, bench.measure(runs, 3, clock=clock))
    assert res.by_name["x"]["value"] == pytest.approx(2e9)
    assert res.by_name["y"]["value"] == pytest.approx(0.5e9)
    for name in ("x", "y"):
        row = res.by_name[name]
        assert row["rounds"] == 3 and len(row["per_round"]) == 3
        assert row["value"] == min(row["per_round"])
        assert row["n"] == 1


def test_all_timed_rows_share_one_schedule(bench, monkeypatch):
    calls = []
    real = bench.measure

    def recording(runs, rounds, **kw):
        calls.append(([r.name for r in runs], rounds))
        return real(runs, rounds, **kw)

    monkeypatch.setattr(bench, "measure", recording)
    order = bench.bench_timed(bench.QUICK, bench.Results())
    assert len(calls) == 1, "one interleaved schedule, not a series per group"
    names, rounds = calls[0]
    assert rounds == bench.QUICK.rounds
    assert names == order
    assert RATIO_ROWS <= set(names)
    assert {n for n in names if n.startswith("growth.compute_")} and \
        {n for n in names if n.startswith("growth.lru_compute_")} and \
        {n for n in names if n.startswith("growth.invalidate_")}


def test_every_row_reports_its_rounds_and_the_minimum(bench, doc):
    # The spreadsheet, aggregates, travel and interpreters sections have rounds of their own (their own
    # tests below).
    rows = {r["name"]: r for r in doc["rows"] if not r["name"].startswith(("sheet.", "agg.", "travel.", "interp."))}
    assert RATIO_ROWS | MEMORY_ROWS <= set(rows)
    rounds = bench.QUICK.rounds
    assert rounds >= 2
    assert doc["timing"]["rounds"] == rounds
    order = doc["timing"]["order"]
    assert len(order) == len(set(order))
    for name, row in rows.items():
        assert {"name", "label", "value", "unit", "rounds"} <= set(row), name
        if name in MEMORY_ROWS:
            assert row["rounds"] == 1
            continue
        assert row["rounds"] == rounds, name
        assert len(row["per_round"]) == rounds, name
        assert row["value"] == min(row["per_round"]), name
        assert name in order or name.endswith("_per_entry"), name
    assert set(order) == {n for n in rows if n not in MEMORY_ROWS and not n.endswith("_per_entry")}


def test_the_targets_are_still_reported(doc):
    assert doc["targets"]
    for t in doc["targets"]:
        assert {"measure", "ratio", "status"} <= set(t)


def test_the_sweep_rows_measure_cleared_instances(doc):
    sweep = doc["memory_children"]["sweep"]
    assert set(sweep) == {"swept", "fresh", "unused"}
    assert sweep["swept"]["rates"] > sweep["fresh"]["rates"] == 1
    assert all(got["keys_left"] == 0 and got["traced_per_instance"] > 0 for got in sweep.values())
    assert any(t["measure"].startswith("after clear_cache()") for t in doc["targets"])


def test_the_small_instances_section_measures_every_kind(doc):
    small = doc["small_instances"]
    assert set(small) == {"corvane", "dict_memo", "lru_cache"}
    for kind, got in small.items():
        assert got["warm_b"] > 0 and got["empty_b"] >= 0, kind
        assert 0 < got["traced_share"], kind
        for step in ("create_s", "warm_s", "hits_s", "free_s"):
            assert got[step] > 0, (kind, step)
    # The lru_cache keeps every instance alive, and has no update of its own.
    assert small["lru_cache"]["left_b"] is None and "update_s" not in small["lru_cache"]
    assert small["corvane"]["update_s"] > 0 and small["dict_memo"]["recompute_s"] > 0


def test_the_spreadsheet_section_times_every_kind_on_real_changes(doc):
    sheet = doc["spreadsheet"]
    kinds = {"corvane", "dirty_flags", "recompute_all", "lru_cache"}
    assert set(sheet["times"]) == kinds
    for kind, steps in sheet["times"].items():
        assert set(steps) == {"first", "change_1", "change_50"}, kind
        assert all(len(v) == doc["config"]["sheet_rounds"] and min(v) > 0 for v in steps.values()), kind
    # Each change reaches formulas, the larger one more of them.
    small, large = sheet["changes"]["0.01"], sheet["changes"]["0.5"]
    assert 0 < small["reached"] < large["reached"] and small["inputs"] <= large["inputs"]
    assert set(sheet["memory"]) == kinds - {"recompute_all"}
    rows = {r["name"]: r for r in doc["rows"] if r["name"].startswith("sheet.")}
    timed = {f"sheet.{k}.{step}" for k in kinds for step in ("first", "change_1", "change_50")}
    assert set(rows) == timed | {f"sheet.{k}.memory" for k in sheet["memory"]}
    for name in timed:
        assert rows[name]["value"] == min(rows[name]["per_round"]), name


AGGREGATE_TIMED = {f"agg.{kind}.{row}" for kind in ("tracked", "wired") for row in ("update_total", "first_total")} \
    | {"agg.plain.update_total"}
AGGREGATE_EDGES = {"agg.edge.external", "agg.edge.external_resident", "agg.edge.same_instance",
                   "agg.edge.same_instance_resident"}


def test_sections_run_alone_with_the_targets_of_their_rows(bench, tmp_path):
    path = tmp_path / "aggregates.json"
    assert bench.main(["--quick", "--sections", "aggregates", "--json", str(path)]) == 0
    got = json.loads(path.read_text())
    assert got["sections"] == ["aggregates"]
    assert "threads" not in got and "timing" not in got and "spreadsheet" not in got
    rows = {r["name"]: r for r in got["rows"]}
    assert set(rows) == AGGREGATE_TIMED | AGGREGATE_EDGES
    agg = got["aggregates"]
    assert agg["timing"] == [n for n in rows if n in AGGREGATE_TIMED]
    for name in AGGREGATE_TIMED:
        assert rows[name]["rounds"] == agg["rounds"] == len(rows[name]["per_round"]), name
        assert rows[name]["value"] == min(rows[name]["per_round"]), name
    assert set(agg["memory_children"]) == set(bench.AGGREGATE_EDGE_KINDS)
    # Edges within one instance are recorded today; what they cost is seen.
    assert rows["agg.edge.same_instance"]["value"] > 0
    # The rows' faults are the ones the checks saw, and every target on a faulty row is not met.
    assert {n for n, r in rows.items() if r.get("fault")} == \
        set(agg["stale"]) | ({"agg.edge.external", "agg.edge.external_resident"} if agg["edges_stale"] else set())
    assert all(not n.startswith(("agg.wired.", "agg.plain.")) for n in agg["stale"])
    assert got["targets"] and all(t["measure"].lstrip().startswith("aggregates:") for t in got["targets"])
    for t in got["targets"]:
        if t["fault"]:
            assert t["met"] is not True and t["status"].startswith(t["fault"]), t


def test_sections_are_checked(bench, capsys):
    with pytest.raises(SystemExit):
        bench.main(["--quick", "--sections", "aggregates,nosuch"])
    assert "nosuch" in capsys.readouterr().err


# (the tracked kind's stand-in, the wired kind's stand-in, what the rows and targets must say)
AGGREGATE_CASES = {
    # A total that keeps its old value: its rows are stale and their targets not met; the run goes on.
    "stale tracked total": (("Instrument", "UntrackedBook"), None, "stale"),
    # A total that follows its parts: nothing is marked.
    "current tracked total": (("WiredInstrument", "WiredBook"), None, None),
    # A hand-wired total that does not follow: this script is wrong, and says so.
    "unwired hand-wired total": (None, ("Instrument", "WiredBook"), SystemExit),
}


@pytest.mark.parametrize("case", AGGREGATE_CASES)
def test_a_total_that_keeps_its_old_value_is_never_timed_silently(bench, monkeypatch, case):
    tracked, wired, expect = AGGREGATE_CASES[case]
    for kind, stand_in in (("tracked", tracked), ("wired", wired)):
        if stand_in:
            monkeypatch.setitem(bench.AGGREGATE_BOOKS, kind, tuple(getattr(bench, c) for c in stand_in))
    cfg = dataclasses.replace(bench.QUICK, aggregate_instruments=40, aggregate_changes=2, aggregate_rounds=2)
    res = bench.Results()
    if expect is SystemExit:
        with pytest.raises(SystemExit, match="wired book's total follows an update"):
            bench.time_aggregates(cfg, res)
        return
    got = bench.time_aggregates(cfg, res)
    faults = {name: res.by_name[name].get("fault") for name in AGGREGATE_TIMED}
    assert faults == {name: expect if name.startswith("agg.tracked.") else None for name in AGGREGATE_TIMED}
    assert set(got["stale"]) == {n for n, f in faults.items() if f}
    scored = [t for t in bench.targets(res) if t.op is not None]
    assert len(scored) == 2
    for t in scored:
        assert t.fault == expect
        if expect:
            assert t.met is False and t.status == f"{expect}, not met"
        else:
            assert t.status in ("met", "missed")


TRAVEL_KINDS = ("corvane", "memo", "cached_property")
TRAVEL_ROWS = {f"travel.{kind}.{row}" for kind in TRAVEL_KINDS
               for row in ("bytes_per_entry", "bytes_per_instance", "dumps", "loads", "round_trip")} \
    | {"travel.corvane.deepcopy", "travel.memo.deepcopy"}


def test_the_travel_section_runs_alone_with_the_targets_of_its_rows(bench, tmp_path):
    path = tmp_path / "travel.json"
    assert bench.main(["--quick", "--sections", "travel", "--json", str(path)]) == 0
    got = json.loads(path.read_text())
    assert got["sections"] == ["travel"] and "threads" not in got and "timing" not in got
    rows = {r["name"]: r for r in got["rows"]}
    assert set(rows) == TRAVEL_ROWS
    travel = got["travel"]
    # Today's corvane instances arrive warm, by pickle and by deepcopy: nothing is marked.
    assert travel["faults"] == {"pickle": {}, "deepcopy": {}}
    assert not any(r.get("fault") for r in rows.values())
    for name, row in rows.items():
        if "bytes" in name:
            assert row["rounds"] == 1 and row["value"] > 0, name
        else:
            # The pickling is timed in child processes, a round of them per kind; the deep copies here.
            rounds = travel["rounds"] if name.endswith("deepcopy") else travel["children"]
            assert row["rounds"] == rounds == len(row["per_round"]), name
            assert row["value"] == min(row["per_round"]), name
    for kind in TRAVEL_KINDS:
        steps = [rows[f"travel.{kind}.{step}"]["per_round"] for step in ("dumps", "loads")]
        assert rows[f"travel.{kind}.round_trip"]["per_round"] == pytest.approx([d + l for d, l in zip(*steps)])
        entries = rows[f"travel.{kind}.bytes_per_entry"]
        assert entries["value"] * travel["entries_per_instance"] == \
            pytest.approx(rows[f"travel.{kind}.bytes_per_instance"]["value"]), kind
    assert got["targets"] and all(t["measure"].lstrip().startswith("instances that travel:") for t in got["targets"])
    assert sum(1 for t in got["targets"] if t["target"] is not None) == 4


def tampered_state(edit):
    """A corvane traveller whose carried state `edit` changes on the way out."""

    def reduce_ex(self, protocol):
        made = super(type(self), self).__reduce_ex__(protocol)
        return (*made[:2], edit(made[2]), *made[3:])

    return {"__reduce_ex__": reduce_ex}


def key_count(meta):
    return int.from_bytes(meta[1:5], "little")


def with_values_changed(state):
    """(tag, attributes, meta, entries, prints): every stored value in entries, one more. Meta is
    the version, the number of keys, a code per key (4 for a stored value, 8 for none carried),
    then 8 bytes per edge; entries holds each key's shape, its arguments, then its value."""
    meta, entries = state[2], list(state[3])
    pos = 0
    for code in meta[5:5 + key_count(meta)]:
        if code == 8:
            continue
        pos += 1 + len(entries[pos][1])
        if code & 4:
            entries[pos] += 1
            pos += 1
    return (*state[:3], tuple(entries), *state[4:])


# name: (base class, namespace)
TRAVEL_STAND_INS = {
    # The class's own reduction wins and carries no store: every entry is computed again.
    "ColdTraveller": ("TravelCorvane", {"__reduce__": lambda self: (type(self), (self.quantity,))}),
    "WrongTraveller": ("TravelCorvane", tampered_state(with_values_changed)),
    # The edge from a() to b() is dropped on the way.
    "StaleTraveller": ("TravelCorvane", tampered_state(
        lambda s: (s[0], s[1], s[2][:5 + key_count(s[2])], *s[3:]))),
    # A dict memo whose memo does not travel.
    "ForgetfulMemo": ("TravelMemo", {"__getstate__": lambda self: {"quantity": self.quantity, "_memo": {}}}),
}

# (stand-in for the corvane kind, for the dict memo, what the corvane rows and targets must say)
TRAVEL_CASES = {
    "cold on arrival": ("ColdTraveller", None, "cold"),
    "other values on arrival": ("WrongTraveller", None, "wrong"),
    "an edge lost on the way": ("StaleTraveller", None, "stale"),
    # A dict memo that does not arrive as it left: this script is wrong, and says so.
    "a dict memo that forgets": (None, "ForgetfulMemo", SystemExit),
}


@pytest.mark.parametrize("case", TRAVEL_CASES)
def test_a_traveller_that_does_not_arrive_warm_is_never_timed_silently(bench, monkeypatch, case):
    corvane, memo, expect = TRAVEL_CASES[case]
    for kind, name in (("corvane", corvane), ("memo", memo)):
        if name:
            base, namespace = TRAVEL_STAND_INS[name]
            # Made here, found by pickle in the benchmark's module as any of its classes.
            cls = type(name, (getattr(bench, base),), dict(namespace, __module__=bench.__name__, __qualname__=name))
            monkeypatch.setattr(bench, name, cls, raising=False)
            monkeypatch.setitem(bench.TRAVEL_KINDS, kind, cls)
    cfg = dataclasses.replace(bench.QUICK, travel_instances=20, travel_copies=2, travel_rounds=2)
    res = bench.Results()
    if expect is SystemExit:
        with pytest.raises(SystemExit, match="the memo instances arrive as they left"):
            bench.bench_travel(cfg, res)
        return
    got = bench.bench_travel(cfg, res)
    faults = {name: res.by_name[name].get("fault") for name in TRAVEL_ROWS}
    assert faults == {name: expect if name.startswith("travel.corvane.") else None for name in TRAVEL_ROWS}
    assert got["faults"]["pickle"] == got["faults"]["deepcopy"] == {expect: "before the rounds"}
    scored = [t for t in bench.targets(res) if t.op is not None]
    assert len(scored) == 4
    assert all(t.fault == expect and t.met is False and t.status == f"{expect}, not met" for t in scored)


def test_the_interpreters_section_runs_alone_with_its_target(bench, tmp_path):
    pytest.importorskip("concurrent.interpreters", reason="needs concurrent.interpreters")
    path = tmp_path / "interpreters.json"
    assert bench.main(["--quick", "--sections", "interpreters", "--json", str(path)]) == 0
    got = json.loads(path.read_text())
    assert got["sections"] == ["interpreters"] and "threads" not in got and "timing" not in got
    rows = {r["name"]: r for r in got["rows"]}
    workers = bench.QUICK.interp_workers
    assert set(rows) == {f"interp.{kind}.{w}" for kind in bench.INTERP_KINDS for w in workers}
    # Every worker reported the total that the same work gives here: nothing is marked.
    assert not any(r.get("fault") for r in rows.values()) and all(r["value"] > 0 for r in rows.values())
    scored = [t for t in got["targets"] if t["target"] is not None]
    # The scaling of interpreters counts with the GIL; without it, it is quoted beside the threads'.
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    assert [(t["target"], t["ratio"]) for t in scored] == (
        [(3.0, rows[f"interp.interpreters.{workers[-1]}"]["value"] / rows["interp.interpreters.1"]["value"])]
        if gil else [])
    assert len(got["targets"]) == 3
