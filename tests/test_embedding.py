"""The module in a program that embeds the interpreter: one that finalises the interpreter
and initialises it again imports a working module in every interpreter life, with types
of that life, and a sub-interpreter is still refused in each. The program is built with
the running interpreter's pythonX.Y-config --embed, by the compiler for that interpreter's
architecture (support.c_compiler), and run as a child process."""

import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import _tarnwell
from support import c_compiler, row_bytes, write_store

LIVES = 3

# argv[1]: the code each interpreter life runs, after "LIFE = n"; argv[2]: the code a
# sub-interpreter runs in each life. Exits 0 when every life ran its code to the end.
EMBEDDING_PROGRAM = r"""
#include <Python.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int run(const char* prefix, const char* code) {
  size_t size = strlen(prefix) + strlen(code) + 1;
  char* text = malloc(size);
  if (text == NULL) return -1;
  snprintf(text, size, "%s%s", prefix, code);
  int status = PyRun_SimpleString(text);
  free(text);
  return status;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int lives = atoi(argv[3]);
  for (int life = 1; life <= lives; ++life) {
    Py_Initialize();
    char prefix[32];
    snprintf(prefix, sizeof prefix, "LIFE = %d\n", life);
    if (run(prefix, argv[1]) != 0) {
      fprintf(stderr, "life %d: its code failed\n", life);
      return 1;
    }
    PyThreadState* main_thread = PyThreadState_Get();
    PyThreadState* sub = Py_NewInterpreter();
    if (sub == NULL) {
      fprintf(stderr, "life %d: no sub-interpreter\n", life);
      return 1;
    }
    int sub_status = run(prefix, argv[2]);
    Py_EndInterpreter(sub);
    PyThreadState_Swap(main_thread);
    if (sub_status != 0) {
      fprintf(stderr, "life %d: the sub-interpreter's code failed\n", life);
      return 1;
    }
    if (Py_FinalizeEx() != 0) {
      fprintf(stderr, "life %d: finalising failed\n", life);
      return 1;
    }
  }
  return 0;
}
"""

LIFE_CODE = """
import sys
import threading
sys.path.insert(0, MODULE_DIRECTORY)
import _tarnwell

assert isinstance(_tarnwell.Store, type) and isinstance(_tarnwell.View, type), vars(_tarnwell)
store = _tarnwell.Store(STORE_DIRECTORY, 2, 4, 8)
assert store.fetch([7, 0, 4]) == EXPECTED_ROWS
view = _tarnwell.View(VIEW_PATH)
assert view.read_records([3, 1]) == EXPECTED_RECORDS

# The internal fault of this life: the view used from a thread other than its owner.
faults = []
def use_elsewhere():
    try:
        view.len()
    except BaseException as fault:
        faults.append(type(fault))
thread = threading.Thread(target=use_elsewhere)
thread.start()
thread.join()
fault_class, = faults
assert fault_class.__name__ == "InternalFault" and not issubclass(fault_class, Exception)

# Importing again in the same life gives the same module.
first = sys.modules.pop("_tarnwell")
import _tarnwell
assert _tarnwell is first

del store, view
print("life", LIFE, "ok", id(_tarnwell), id(_tarnwell.Store), id(_tarnwell.View),
      id(fault_class), flush=True)
"""

SUB_INTERPRETER_CODE = """
import sys
sys.path.insert(0, MODULE_DIRECTORY)
try:
    import _tarnwell
    print("life", LIFE, "sub-interpreter imported the module", flush=True)
except ImportError as error:
    print("life", LIFE, "sub-interpreter refused:", "sub-interpreters" in str(error),
          flush=True)
"""


def python_config():
    """This interpreter's pythonX.Y-config: beside it, under its plain name or with the
    architecture in front (the one name Debian's libpythonX.Y-dev ships, as in the aarch64
    build's arm64 tree), else on PATH; None when there is none."""
    version = sysconfig.get_python_version()
    names = [f"python{version}-config"]
    if multiarch := sysconfig.get_config_var("MULTIARCH"):
        names.append(f"{multiarch}-python{version}-config")
    for name in names:
        config = os.path.join(sys.base_prefix, "bin", name)
        if os.access(config, os.X_OK):
            return config
    return shutil.which(names[0])


def embedding_build_command(source, program):
    """The command that builds `source` into `program` against this interpreter, or skips
    the test when this interpreter has no embedding configuration or there is no compiler."""
    version = sysconfig.get_python_version()
    config = python_config()
    if config is None:
        pytest.skip(f"no python{version}-config to build an embedding program with")
    compiler = c_compiler()
    if compiler is None:
        pytest.skip("no C compiler to build an embedding program with")
    flags = []
    for options in (["--cflags"], ["--embed", "--ldflags"]):
        result = subprocess.run([config, *options], capture_output=True, text=True)
        if result.returncode != 0:
            pytest.skip(f"{config} {' '.join(options)} failed: {result.stderr.strip()}")
        flags.append(result.stdout.split())
    return [*compiler, str(source), *flags[0], "-o", str(program), *flags[1]]


def build_program(directory, name, text):
    """Builds the C program `text` into `directory`/`name` and returns its path."""
    source = directory / f"{name}.c"
    source.write_text(text)
    program = directory / name
    # The compiler runs without a preloaded sanitizer runtime: it is not under test.
    build_environment = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    build = subprocess.run(embedding_build_command(source, program), capture_output=True,
                           text=True, timeout=300, env=build_environment)
    assert build.returncode == 0, build.stderr
    return program


def test_every_interpreter_life_gets_a_working_module(tmp_path):
    program = build_program(tmp_path, "embed", EMBEDDING_PROGRAM)
    store = write_store(tmp_path / "store", 2, 4, 8)
    view = os.path.join(store, "shard_001.bin")
    with open(os.path.join(store, "shard_001.manifest.json"), "w") as manifest:
        manifest.write('{"slot_bytes": 8}')
    constants = "".join(f"{name} = {value!r}\n" for name, value in [
        ("MODULE_DIRECTORY", os.path.dirname(_tarnwell.__file__)),
        ("STORE_DIRECTORY", store),
        ("VIEW_PATH", view),
        ("EXPECTED_ROWS", b"".join(row_bytes(r, 8) for r in [7, 0, 4])),
        ("EXPECTED_RECORDS", b"".join(row_bytes(r, 8) for r in [7, 5])),
    ])
    environment = dict(os.environ, PYTHONHOME=sys.base_prefix)
    result = subprocess.run(
        [str(program), constants + LIFE_CODE, constants + SUB_INTERPRETER_CODE, str(LIVES)],
        capture_output=True, text=True, timeout=120, env=environment)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""

    lines = result.stdout.splitlines()
    assert len(lines) == 2 * LIVES, lines
    identities = []
    for life in range(1, LIVES + 1):
        words = lines[2 * life - 2].split()
        assert words[:3] == ["life", str(life), "ok"], lines
        identities.append(words[3:])
        assert lines[2 * life - 1] == f"life {life} sub-interpreter refused: True"
    # The module, its types and the fault class are new in every life, not the objects of
    # a life that ended.
    for position in range(4):
        assert len({ids[position] for ids in identities}) == LIVES, identities


# Finalises the interpreter, then lives on for a while as an embedding program does.
# argv[1]: the code the interpreter runs first.
FINALISE_AND_LIVE_ON_PROGRAM = r"""
#include <Python.h>

#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Py_Initialize();
  if (PyRun_SimpleString(argv[1]) != 0) return 1;
  if (Py_FinalizeEx() != 0) return 1;
  usleep(300 * 1000);
  return 0;
}
"""

# A daemon thread fetches 4,000,000 rows again and again (a call that waits for pool
# jobs, asking for pending signals every few milliseconds with the lock released). Its
# request is local and compact, so that finalising is quick and the fetch in flight
# outlives it.
FETCH_IN_FLIGHT_CODE = """
import array, sys, threading
sys.path.insert(0, MODULE_DIRECTORY)
import _tarnwell
store = _tarnwell.Store(STORE_DIRECTORY, 4, 1000, 16)
fetched_once = threading.Event()
def fetch_for_ever():
    request = array.array("q", range(4000)) * 1000
    while True:
        store.fetch(request)
        fetched_once.set()
threading.Thread(target=fetch_for_ever, daemon=True).start()
fetched_once.wait()
"""


def test_daemon_thread_inside_fetch_ends_cleanly_when_the_interpreter_is_finalised(tmp_path):
    # The waiting fetch must take the lock back with its own thread state, which ends the
    # thread once the interpreter is finalising; asking for a state anew after it has
    # finalised crashed the program.
    program = build_program(tmp_path, "finalise", FINALISE_AND_LIVE_ON_PROGRAM)
    store = write_store(tmp_path / "store", 4, 1000, 16)
    constants = (f"MODULE_DIRECTORY = {os.path.dirname(_tarnwell.__file__)!r}\n"
                 f"STORE_DIRECTORY = {store!r}\n")
    environment = dict(os.environ, PYTHONHOME=sys.base_prefix)
    for run in range(5):
        result = subprocess.run([str(program), constants + FETCH_IN_FLIGHT_CODE],
                                capture_output=True, text=True, timeout=120, env=environment)
        assert (result.returncode, result.stderr) == (0, ""), f"run {run}"
