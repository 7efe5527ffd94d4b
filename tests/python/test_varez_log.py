"""The internal-error (varez) log: when it is on, the records it writes, their names, and the
50 it keeps."""
import json
import os
import re
import stat

import pytest

from velmor._vorn import is_varez_log_enabled, log_varez_error_py


@pytest.fixture
def state(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    monkeypatch.setenv("VELMOR_CONFIG", str(tmp_path / "velmor.toml"))
    monkeypatch.setenv("VELMOR_VAREZ_LOG", "yes")
    return tmp_path / "state" / "velmor" / "varez"


def records(directory):
    names = sorted(os.listdir(directory)) if directory.exists() else []
    return [(name, (directory / name).read_text()) for name in names]


@pytest.mark.parametrize(
    "env, config, enabled",
    [
        ("YES", "[diagnostics]\nlog_varez_errors = false\n", True),
        ("", "[diagnostics]\nlog_varez_errors = true\n", False),
        ("maybe", None, False),
        ("off", None, False),
        (None, None, True),
        (None, "[diagnostics]\nlog_varez_errors = false\n", False),
        (None, "[diagnostics]\nlog_varez_errors = 'no'\n", True),
        (None, "not [ toml", True),
    ],
)
def test_enabled(state, tmp_path, monkeypatch, env, config, enabled):
    if env is None:
        monkeypatch.delenv("VELMOR_VAREZ_LOG")
    else:
        monkeypatch.setenv("VELMOR_VAREZ_LOG", env)
    if config is not None:
        (tmp_path / "velmor.toml").write_text(config)
    assert is_varez_log_enabled() is enabled
    log_varez_error_py("m")
    assert len(records(state)) == (1 if enabled else 0)


def test_a_minimal_record(state):
    assert log_varez_error_py("VarezError: broken") is None
    [(name, text)] = records(state)
    record = json.loads(text)
    assert list(record) == ["version", "timestamp", "velmor_version", "python_version", "platform", "error",
                            "location"]
    assert record["version"] == 1 and record["velmor_version"] == "0.1.3" and record["python_version"] is None
    assert re.fullmatch(r"[a-z0-9_]+-[a-z0-9_]+", record["platform"])
    assert record["error"] == {"message": "VarezError: broken"} and record["location"] == {}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00", record["timestamp"])
    digits = re.sub(r"\D", "", record["timestamp"])[:14]
    assert re.fullmatch(rf"varez_{digits[:8]}_{digits[8:]}_[0-9a-f]{{6}}\.json", name)
    assert '  "location": {}\n}' in text and not text.endswith("\n")
    assert stat.S_IMODE(os.stat(state / name).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700


def test_a_full_record(state):
    log_varez_error_py(
        "m", cause="c", details={"n": 3, "b": True, "f": 1.5, "big": 2**70, "s": "t", "bad": Unrepresentable()},
        filename="a.vlm", line=4, column=2, context="x = 1",
        traceback_frames=[("f", "a.vlm", 3), (None, None, None)], python_traceback="tb", python_version="3.11")
    [record] = [json.loads(text) for _, text in records(state)]
    assert record["error"] == {"message": "m", "cause": "c",
                               "details": {"n": 3, "b": True, "f": "1.5", "big": "1180591620717411303424", "s": "t"}}
    assert record["location"] == {"filename": "a.vlm", "line": 4, "column": 2, "context": "x = 1"}
    assert record["traceback"] == [{"function": "f", "filename": "a.vlm", "line": 3}, {}]
    assert record["python_traceback"] == "tb" and record["python_version"] == "3.11"
    log_varez_error_py("m", traceback_frames=[])
    # Records of one second sort by their random part: tell them apart by their content.
    [plain] = [r for r in (json.loads(text) for _, text in records(state)) if "cause" not in r["error"]]
    assert "traceback" not in plain


class Unrepresentable:
    def __repr__(self):
        raise ValueError("no")


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"line": -1}, OverflowError),
        ({"column": 2**32}, OverflowError),
        ({"details": {1: 2}}, TypeError),
        ({"traceback_frames": "abc"}, TypeError),
        ({"traceback_frames": [("f", "a")]}, TypeError),
        ({"cause": 5}, TypeError),
    ],
)
def test_argument_errors_write_nothing(state, kwargs, error):
    with pytest.raises(error):
        log_varez_error_py("m", **kwargs)
    assert records(state) == []


def test_fifty_newest_are_kept(state):
    state.mkdir(parents=True)
    for i in range(54):
        (state / f"varez_20000101_0000{i:02d}_000000.json").write_text("{}")
    (state / ".tmp_varez_x.json").write_text("")
    (state / "varez_keep.txt").write_text("")
    log_varez_error_py("m")
    names = sorted(os.listdir(state))
    assert len([n for n in names if n.endswith(".json") and n.startswith("varez_")]) == 50
    assert "varez_20000101_000004_000000.json" not in names and "varez_20000101_000005_000000.json" in names
    assert ".tmp_varez_x.json" in names and "varez_keep.txt" in names


def test_an_unwritable_state_directory_is_silent(tmp_path, monkeypatch):
    blocker = tmp_path / "file"
    blocker.write_text("")
    monkeypatch.setenv("XDG_STATE_HOME", str(blocker))
    monkeypatch.setenv("VELMOR_VAREZ_LOG", "1")
    assert log_varez_error_py("m") is None
