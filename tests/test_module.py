"""The module itself: initialisation, the callables' signatures and the class flags."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

import _tarnwell


def test_abi_version():
    assert _tarnwell.abi_version() == 1
    with pytest.raises(TypeError):
        _tarnwell.abi_version(1)


def test_tests_run_against_the_installed_stable_abi_module():
    assert _tarnwell.__file__.endswith(".abi3.so")
    # A run against a module that is not installed in site-packages names its folder: the
    # builds of the sanitizer run and of the run without liburing, the wheel unpacked for
    # an interpreter under emulation.
    expected_folder = os.environ.get("TARNWELL_TEST_MODULE_DIR")
    if expected_folder:
        assert os.path.samefile(os.path.dirname(_tarnwell.__file__), expected_folder), (
            _tarnwell.__file__, expected_folder)
    else:
        assert "site-packages" in _tarnwell.__file__.split(os.sep)


def test_reimport_returns_the_same_module_object():
    module = sys.modules.pop("_tarnwell")
    try:
        import _tarnwell as again

        assert again is module
    finally:
        sys.modules["_tarnwell"] = module


def test_module_attributes_in_order_and_empty_docstring():
    public = [name for name in vars(_tarnwell) if not name.startswith("_")]
    assert public == [
        "Store", "View", "read_keys", "abi_version", "rowids_for_seq", "rowids_for_seq_with_history",
        "rowids_into",
    ]
    assert _tarnwell.__doc__ == ""


@pytest.mark.parametrize(
    "callable_, signature, doc",
    [
        (lambda: _tarnwell.Store, "(dir, shards, rows_per_shard, width, threads=...)", ""),
        (lambda: _tarnwell.abi_version, "()", ""),
        (
            lambda: _tarnwell.Store.close,
            "($self)",
            "Compatibility no-op for the ctypes API (resources are dropped with the object).",
        ),
        (lambda: _tarnwell.Store.verify, "($self)", ""),
        (lambda: _tarnwell.Store.__reduce__, "($self)", ""),
    ],
)
def test_text_signatures_and_docstrings(callable_, signature, doc):
    target = callable_()
    assert target.__text_signature__ == signature
    # The interpreter shows an empty docstring proper as None on builtins, "" on types.
    assert (target.__doc__ or "") == doc


@pytest.mark.parametrize("name", ["verify", "__reduce__"])
def test_methods_without_arguments_refuse_arguments_and_another_self(tmp_path, name):
    method = getattr(_tarnwell.Store, name)
    store = _tarnwell.Store(str(tmp_path), 0, 0, 0, 0)
    with pytest.raises(TypeError):
        method(store, 1)
    with pytest.raises(TypeError):
        method(5)


def test_classes_are_final_without_dict_weakrefs_or_gc(tmp_path):
    Store = _tarnwell.Store
    with pytest.raises(TypeError):
        type("Sub", (Store,), {})
    assert Store.__module__ == "_tarnwell"
    assert Store.__name__ == "Store" and Store.__qualname__ == "Store"
    assert Store.__bases__ == (object,)
    store = Store(str(tmp_path), 0, 0, 0, 0)
    assert not gc.is_tracked(store)
    assert not hasattr(store, "__dict__")
    with pytest.raises(AttributeError):
        store.extra = 1
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(store)


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )


def test_import_under_warnings_as_errors():
    result = run_python(
        """
        import warnings
        warnings.simplefilter("error")
        import _tarnwell
        assert _tarnwell.Store.__module__ == "_tarnwell"
        # The filter used while creating the types must not leak into the caller's.
        assert warnings.filters[0][0] == "error", warnings.filters[:2]
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    result = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import _tarnwell"], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr


SUBINTERPRETER_CODE = """
try:
    import _tarnwell
    outcome = "imported"
except ImportError as error:
    outcome = "ImportError: " + str(error)
with open(OUTCOME_PATH, "w") as f:
    f.write(outcome)
"""


def test_a_second_interpreter_is_refused(tmp_path):
    # A legacy (shared-GIL) sub-interpreter runs the module's own initialisation, so this
    # exercises the module's refusal rather than the interpreter's isolation check.
    outcome = tmp_path / "outcome.txt"
    code = SUBINTERPRETER_CODE.replace("OUTCOME_PATH", repr(str(outcome)))
    result = run_python(
        f"""
        import _tarnwell
        try:
            import _interpreters as interpreters
            interpreter = interpreters.create("legacy")
        except ImportError:
            import _xxsubinterpreters as interpreters
            try:
                interpreter = interpreters.create(isolated=False)
            except TypeError:
                interpreter = interpreters.create()
        interpreters.run_string(interpreter, {code!r})
        interpreters.destroy(interpreter)
        print(_tarnwell.abi_version())
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1", "the first interpreter keeps working"
    text = outcome.read_text()
    assert text.startswith("ImportError: "), text
    assert "sub-interpreters" in text
