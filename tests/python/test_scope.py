"""Scope: frames, shadowing and restore, function isolation with global write-through, closure
captures and write-back, snapshots, the saved state and pickling, and the in-use refusals."""

import copy
import gc
import pickle
import weakref

import pytest

from velmor._vorn import Scope


def bound(scope):
    return scope.items()


def test_new_scope_holds_its_symbols_in_frame_zero():
    s = Scope({"x": 1, "y": 2})
    assert (s.depth(), s.current_frame_token(), s.owner_frame("x")) == (1, 1, 0)
    assert s.globals_snapshot() == {"x": 1, "y": 2}
    assert s.snapshot() == {}
    assert Scope().items() == {} and Scope(None).depth() == 1


def test_module_level_binding_records_nothing_per_frame():
    s = Scope({"x": 1})
    s.set("x", 10)
    s.set("new", 2)
    s._set("y", 3)
    s._set_param("p", 4)
    state = s.__getstate__()
    # A replaced frame-0 name keeps its one shadow entry; a new one appends (name, absent).
    assert state["shadow_stack"] == [[("x", None), ("new", None), ("y", None), ("p", None)]]
    assert state["modified_names"] == [[]] and state["param_names"] == [[]]
    assert s._modified_names() == []


def test_shadow_and_restore():
    s = Scope({"x": 1})
    s.push_frame()
    s.set("x", 2)
    s.set("fresh", 3)
    assert (s.get("x"), s.owner_frame("x")) == (2, 1)
    s.pop_frame()
    assert (s.get("x"), s.owner_frame("x")) == (1, 0)
    assert not s.contains("fresh")


@pytest.mark.parametrize(
    "read, block_read, expected_inside, expected_after",
    [
        (None, False, 2, 1),  # function frame: assignment makes a local
        ("get", False, 2, 2),  # the function read the global: assignment writes through
        ("resolve", True, 2, 2),  # the read happened in a block frame already popped
        ("mark_global_read", False, 2, 2),
    ],
)
def test_function_frame_isolation_and_write_through(read, block_read, expected_inside, expected_after):
    s = Scope({"g": 1})
    s.push_frame_with_captures({})
    if read:
        if block_read:
            s.push_frame()
        getattr(s, read)("g")
        if block_read:
            s.pop_frame()
    s._set("g", 2)
    assert s.get("g") == expected_inside
    assert s.owner_frame("g") == (0 if read else 1)
    s.pop_frame()
    assert s.get("g") == expected_after


def test_block_frame_is_transparent_to_assignment():
    s = Scope({"x": 1})
    s.push_frame()
    s._set("x", 2)
    s.pop_frame()
    assert s.get("x") == 2


def test_name_of_an_enclosing_function_is_never_a_global_read():
    s = Scope()
    s.push_frame_with_captures({"a": 1})
    s.push_frame_with_captures({})
    assert s.get("a") == 1
    s._set("a", 2)
    assert s.owner_frame("a") == 2
    s.pop_frame()
    assert s.get("a") == 1


def test_new_name_in_a_block_inside_a_function_belongs_to_the_block():
    s = Scope()
    s.push_frame_with_captures({})
    s.push_frame()
    s._set("t", 1)
    assert s.owner_frame("t") == 2
    s.pop_frame()
    assert not s.contains("t")


def test_captures_are_written_back_except_parameters():
    s = Scope()
    s.push_frame_with_captures({"a": 1})
    s._set_param("p", 3)
    s._set("a", 5)
    captured = {"a": 0, "b": 0, "p": 0}
    s.sync_to_captures(captured)
    assert captured == {"a": 5, "b": 0, "p": 0}


def test_modified_names_leave_out_parameters():
    s = Scope()
    s.push_frame()
    s._set_param("p", 1)
    s._set("p", 2)
    s._set("q", 3)
    assert s._modified_names() == ["q"]


def test_tokens_are_never_reused():
    s = Scope()
    s.push_frame()
    assert s.current_frame_token() == 2
    s.pop_frame()
    s.push_frame()
    assert s.current_frame_token() == 3


def test_unbound_names():
    s = Scope()
    assert s.remove("nope") is False
    assert s.set_existing("nope", 1) is False and not s.contains("nope")
    assert s.get("nope") is None and s.owner_frame("nope") is None
    with pytest.raises(KeyError) as err:
        del s["nope"]
    assert err.value.args == ("nope",)
    for lookup in (s.resolve, s._resolve, s.__getitem__):
        with pytest.raises(NameError, match=r"^name 'nope' is not defined$"):
            lookup("nope")


def test_item_protocol_follows_the_scoping_rule():
    s = Scope({"g": 1})
    s.push_frame_with_captures({})
    s["g"] = 2  # no read: a local of the function
    assert s["g"] == 2
    del s["g"]
    s.pop_frame()
    assert s["g"] == 1


@pytest.mark.parametrize("outer", [True, False])
def test_outer_binding_survives_set_remove_set_in_one_frame(outer):
    s = Scope({"x": 1} if outer else None)
    s.push_frame()
    s.set("x", 2)
    s.remove("x")
    s.set("x", 3)
    assert s.get("x") == 3
    s.pop_frame()
    assert s.get("x") == (1 if outer else None)
    assert s.contains("x") is outer


def test_set_remove_pop_brings_the_outer_value_back():
    s = Scope({"x": 1})
    s.push_frame()
    s.set("x", 2)
    s.remove("x")
    s.pop_frame()
    assert s.get("x") == 1


def test_pop_at_depth_one_is_a_no_op():
    s = Scope({"x": 1})
    assert s.pop_frame() is None
    assert (s.depth(), s.get("x")) == (1, 1)


def test_unbinding_moves_the_last_binding_into_the_hole():
    s = Scope({"a": 1, "b": 2, "c": 3, "d": 4})
    s.remove("b")
    assert list(s.items()) == ["a", "d", "c"]
    s.set("a", 10)
    assert list(s.items()) == ["a", "d", "c"]


def test_snapshots_split_by_owner_frame():
    s = Scope({"g": 1})
    s.push_frame_with_captures({"c": 2})
    s.set("l", 3)
    assert s.snapshot() == {"c": 2, "l": 3}
    assert s.globals_snapshot() == {"g": 1}
    assert s._symbols == s.items() == {"g": 1, "c": 2, "l": 3}
    assert sorted(s.current_frame_names()) == ["c", "l"]


def test_update_binds_in_the_current_frame():
    s = Scope({"x": 1})
    s.push_frame()
    s.update({"x": 2, "y": 3})
    s.pop_frame()
    assert s.items() == {"x": 1}


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.get(1),
        lambda s: s.set(b"x", 1),
        lambda s: s.update([("x", 1)]),
        lambda s: s.push_frame_with_captures(None),
        lambda s: s.sync_to_captures([]),
        lambda s: Scope([("x", 1)]),
        lambda s: s[1],
    ],
)
def test_wrong_argument_types_raise_type_error(call):
    s = Scope()
    with pytest.raises(TypeError):
        call(s)
    assert s.depth() == 1 and s.items() == {}


def test_non_str_key_keeps_the_items_before_it():
    s = Scope()
    with pytest.raises(TypeError):
        s.push_frame_with_captures({"a": 1, 2: 2, "c": 3})
    assert s.depth() == 2 and s.items() == {"a": 1}
    s._set("a", 5)  # the frame stayed isolated
    with pytest.raises(TypeError):
        Scope({"k": 1, 3: 3})


def test_arguments_by_keyword_and_text_signatures():
    s = Scope(symbols={"x": 1})
    s.set(name="y", value=2)
    assert s.get(name="y") == 2
    assert Scope.get.__text_signature__ == "($self, name)"
    assert Scope.__text_signature__ == "(symbols=None)"
    with pytest.raises(TypeError, match="unexpected keyword argument 'nom'"):
        s.get(nom="x")


def test_class_shape():
    assert Scope.__module__ == "velmor._vorn"
    with pytest.raises(TypeError):

        class Sub(Scope):
            pass

    with pytest.raises(AttributeError):
        Scope().anything = 1


# --- re-entrant use ---


class Reenter:
    """Calls back into the scope when it is released."""

    seen = []

    def __init__(self, action):
        self.action = action

    def __del__(self):
        try:
            self.action()
        except RuntimeError as e:
            Reenter.seen.append(str(e))


def test_a_finaliser_cannot_reenter_a_running_operation():
    Reenter.seen = []
    s = Scope()
    s.set("x", Reenter(lambda: s.set("y", 1)))
    s.set("x", 2)
    assert Reenter.seen == ["Already mutably borrowed"]
    assert s.items() == {"x": 2}


def test_collector_breaks_cycles_through_a_scope():
    class Holder:
        pass

    s = Scope()
    h = Holder()
    h.scope = s
    s.set("h", h)
    s.push_frame()
    s.set("h", 1)  # the holder is now kept by frame 1's shadow list only
    ref = weakref.ref(h)
    del s, h
    gc.collect()
    assert ref() is None


# --- saved state ---


def test_saved_state_of_a_new_scope():
    state = Scope({"x": 1}).__getstate__()
    assert list(state) == ["symbols", "frame_names", "shadow_stack", "modified_names", "param_names"]
    assert state == {
        "symbols": {"x": 1},
        "frame_names": [["x"]],
        "shadow_stack": [[("x", None)]],
        "modified_names": [[]],
        "param_names": [[]],
    }


def test_pickle_round_trip_keeps_order_and_owners():
    s = Scope({"a": 1, "b": 2, "c": 3, "d": 4})
    s.remove("b")
    copied = pickle.loads(pickle.dumps(s))
    assert list(copied.items().items()) == list(s.items().items())
    assert [copied.owner_frame(n) for n in copied.items()] == [0, 0, 0]
    assert list(copy.deepcopy(s).items()) == ["a", "d", "c"]


def test_saved_state_of_a_frame_that_hid_a_binding():
    s = Scope({"x": 1})
    s.push_frame()
    s.set("x", 2)
    assert s.__getstate__()["shadow_stack"] == [[("x", None)], [("x", 1)]]
    restored = pickle.loads(pickle.dumps(s))
    assert (restored.depth(), restored.get("x")) == (2, 2)
    restored.pop_frame()
    assert restored.get("x") == 1


def test_a_saved_none_survives_pickling():
    s = Scope({"x": None})
    s.push_frame()
    s.set("x", 5)
    restored = pickle.loads(pickle.dumps(s))
    restored.pop_frame()
    assert restored.contains("x") and restored.get("x") is None


def test_restored_frames_get_fresh_tokens_and_keep_working():
    s = Scope()
    for _ in range(3):
        s.push_frame()
    restored = pickle.loads(pickle.dumps(s))
    assert restored.depth() == 4
    tokens = []
    while restored.depth() > 1:
        tokens.append(restored.current_frame_token())
        restored.pop_frame()
    assert tokens == sorted(tokens, reverse=True) and len(set(tokens)) == 3
    assert restored.current_frame_token() == 1


def good_state():
    return Scope({"x": 1}).__getstate__()


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda st: st.pop("param_names"), KeyError),
        (lambda st: st.update(symbols=[]), TypeError),
        (lambda st: st.update(symbols={1: 1}), TypeError),
        (lambda st: st.update(frame_names=[[1]]), TypeError),
        (lambda st: st.update(frame_names=[("x",)]), TypeError),
        (lambda st: st.update(shadow_stack=[[["x", None]]]), TypeError),
        (lambda st: st.update(shadow_stack=[[("x",)]]), IndexError),
        # Inconsistent depths, or no frame at all: every stack needs one entry per frame.
        (lambda st: st.update(param_names=[[], []]), ValueError),
        (lambda st: st.update(shadow_stack=[]), ValueError),
        (lambda st: st.update(frame_names=[], shadow_stack=[], modified_names=[], param_names=[]), ValueError),
    ],
)
def test_a_refused_state_changes_nothing(change, error):
    s = Scope({"keep": 1})
    s.push_frame()
    before = s.__getstate__()
    state = good_state()
    change(state)
    with pytest.raises(error):
        s.__setstate__(state)
    assert s.__getstate__() == before and s.depth() == 2
    s.pop_frame()
    assert s.items() == {"keep": 1}


def test_setstate_wants_a_dict():
    with pytest.raises(TypeError, match="state"):
        Scope().__setstate__([])
